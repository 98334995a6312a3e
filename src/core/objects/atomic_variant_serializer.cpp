#include "core/objects/atomic_variant_serializer.h"

#include "core/objects/variant_ids.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/file_path.h"
#include "core/utility/string_utils.h"

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace Merix::Core {

namespace {

/// Whether Qt's number reader, the one every reader of scene files uses, gives back exactly these bits.
template <class T>
bool numberTextReadsBackExactly(const QString& text, T value)
{
    using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
    bool ok = false;
    T read;
    if constexpr (std::is_same_v<T, float>)
        read = text.toFloat(&ok);
    else
        read = text.toDouble(&ok);
    return ok && std::bit_cast<Bits>(read) == std::bit_cast<Bits>(value);
}

template <class T>
QString exactNumberTextOf(T value)
{
    const double wide = static_cast<double>(value);
    // Qt's texts "nan", "inf" and "-inf" read back as such; a NaN's payload has no text to keep.
    if (!std::isfinite(value))
        return QString::number(wide, 'g', 6);
    // Qt drops the sign of zero.
    if (value == T(0))
        return std::signbit(value) ? QStringLiteral("-0") : QStringLiteral("0");
    // Six digits at least, so that a value older files held exactly keeps its text. Seventeen always read back:
    // they name the double exactly, and a float widened to double is that double. Fewer may not for a float,
    // because Qt reads a float through a double and rounds twice, and it refuses a text just above the
    // largest float.
    for (int digits = 6; digits < 17; ++digits) {
        const QString text = QString::number(wide, 'g', digits);
        if (numberTextReadsBackExactly(text, value))
            return text;
    }
    return QString::number(wide, 'g', 17);
}

template <class T>
QVariant readNumber(const QString& text, T (QString::*read)(bool*, int) const)
{
    bool ok = false;
    const T value = (text.*read)(&ok, 10);
    return ok ? QVariant::fromValue(value) : QVariant();
}

template <class T>
QVariant readNumber(const QString& text, T (QString::*read)(bool*) const)
{
    bool ok = false;
    const T value = (text.*read)(&ok);
    return ok ? QVariant::fromValue(value) : QVariant();
}

/// A duration of 0 or more in the engine's time form ("1m:30s", "250ms", or seconds without a unit); anything
/// else ("10 parsecs", "", "nan s", "-5s") is none.
std::optional<TimeDuration> readDuration(const QString& text)
{
    double seconds = 0.0;
    try {
        seconds = StringUtils::stringToTime(text, true, true);
    } catch (const StringUtils::InvalidHumanReadableTime&) {
        return std::nullopt;
    }
    if (text.trimmed().isEmpty() || !std::isfinite(seconds) || seconds < 0.0)
        return std::nullopt;
    return TimeDuration(seconds);
}

} // namespace

QString AtomicVariantSerializer::numberText(double value)
{
    return exactNumberTextOf(value);
}

QString AtomicVariantSerializer::numberText(float value)
{
    return exactNumberTextOf(value);
}

std::optional<QString> AtomicVariantSerializer::serialize(const QVariant& value, const QMetaProperty& property)
{
    if (property.isEnumType())
        return serializeEnum(value, property.enumerator());
    return serializeEnumless(value);
}

std::optional<QString> AtomicVariantSerializer::serializeEnum(const QVariant& value, const QMetaEnum& enumeration)
{
    if (!value.canConvert<int>())
        return std::nullopt;
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return QString::fromUtf8(enumeration.valueToKey(number));
}

std::optional<QString> AtomicVariantSerializer::serializeEnumless(const QVariant& value)
{
    const int type = value.userType();
    if (type == QMetaType::Float)
        return numberText(value.toFloat());
    if (type == QMetaType::Double)
        return numberText(value.toDouble());
    if (type >= QMetaType::User) {
        const VariantIds& ids = *VariantIds::Instance();
        if (type == ids.m_FilePath)
            return value.value<FilePath>().m_path;
        if (type == ids.m_TimeDuration)
            return value.value<TimeDuration>().toString();
        if (type == ids.m_Unit)
            return QString::fromStdString(value.value<Units::Unit>().abbreviation());
        return std::nullopt;
    }
    return value.toString();
}

QVariant AtomicVariantSerializer::deserialize(const QString& text, const QMetaProperty& property)
{
    if (property.isEnumType())
        return deserializeEnum(text, property.enumerator());
    return deserializeEnumless(text, property.type(), property.userType());
}

QVariant AtomicVariantSerializer::deserializeEnum(const QString& text, const QMetaEnum& enumeration)
{
    bool ok = false;
    const int number = enumeration.keyToValue(text.toUtf8().constData(), &ok);
    return ok ? QVariant(number) : QVariant();
}

QVariant AtomicVariantSerializer::deserializeEnumless(const QString& text, QMetaType::Type type, int userType)
{
    switch (type) {
    case QMetaType::Bool:
        // Any other text ("yes", "1", "") is no truth value: reading it as false changed the setting without a word.
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return QVariant(true);
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return QVariant(false);
        return {};
    // A text that is no number of the type (an overflow such as "1e400" or "99999999999" included) gives no
    // value: reading it as 0 would change the setting without a word.
    case QMetaType::Int:
        return readNumber(text, &QString::toInt);
    case QMetaType::UInt:
        return readNumber(text, &QString::toUInt);
    case QMetaType::ULongLong:
        return readNumber(text, &QString::toULongLong);
    case QMetaType::Double:
        return readNumber(text, &QString::toDouble);
    case QMetaType::Float:
        return readNumber(text, &QString::toFloat);
    case QMetaType::QString:
        // The property's setter turns the bytes back into the text.
        return QVariant(text.toUtf8());
    case QMetaType::User: {
        const VariantIds& ids = *VariantIds::Instance();
        if (userType == 0)
            return {};
        if (userType == ids.m_FilePath)
            return QVariant::fromValue(FilePath(text));
        if (userType == ids.m_TimeDuration) {
            const std::optional<TimeDuration> duration = readDuration(text);
            return duration ? QVariant::fromValue(*duration) : QVariant();
        }
        if (userType == ids.m_Unit) {
            // A name no unit is registered under gives no value, as a number text that does not read.
            try {
                return QVariant::fromValue(Units::Registry::Instance().query(text.toStdString()));
            } catch (const std::domain_error&) {
                return {};
            }
        }
        return {};
    }
    default:
        return {};
    }
}

QVariant AtomicVariantSerializer::deserializeEnumless(const QString& text, QVariant::Type type, int userType)
{
    return deserializeEnumless(text, static_cast<QMetaType::Type>(type), userType);
}

} // namespace Merix::Core
