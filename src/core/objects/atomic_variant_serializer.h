#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

class QMetaEnum;
class QMetaProperty;

namespace Merix::Core {

/// The one-text form of a property value, as the scene file's "val" attributes and the encoded
/// keyframes store it. No text (an empty optional) differs from an empty text.
class AtomicVariantSerializer
{
public:
    AtomicVariantSerializer() = delete;

    /// An enumeration property by key name, anything else by the value's own type.
    static std::optional<QString> serialize(const QVariant& value, const QMetaProperty& property);
    /// The key name of the value (empty when no key has it); no text when it is no integer.
    static std::optional<QString> serializeEnum(const QVariant& value, const QMetaEnum& enumeration);
    /// float and double: `numberText`; FilePath, TimeDuration and Units::Unit by their own
    /// texts; other user types: no text; any other type by Qt's text conversion.
    static std::optional<QString> serializeEnumless(const QVariant& value);

    /// The shortest text in Qt's general notation, with six significant digits at least, that Qt's reader
    /// turns back into the same bits: a saved value reads back as it was, and the text of a value that six
    /// digits hold exactly is the one older files have. Infinities and NaN keep Qt's "inf", "-inf", "nan".
    static QString numberText(double value);
    static QString numberText(float value);

    /// Read by the property's type; invalid when the text cannot be read for it.
    static QVariant deserialize(const QString& text, const QMetaProperty& property);
    /// The key's number as an int; invalid for an unknown key.
    static QVariant deserializeEnum(const QString& text, const QMetaEnum& enumeration);
    /// bool, int, unsigned int, unsigned 64-bit, double, float, string and the user types FilePath,
    /// TimeDuration and Units::Unit; invalid for other types, for a truth value other than "true" or "false" (in
    /// any case), for a number text the type cannot hold, for a duration that is not a finite time of 0 or more in
    /// the engine's form, and for an unknown unit.
    static QVariant deserializeEnumless(const QString& text, QMetaType::Type type, int userType);
    static QVariant deserializeEnumless(const QString& text, QVariant::Type type, int userType);
};

} // namespace Merix::Core
