#include "core/objects/property_value_check.h"

#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/range_interface.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaProperty>

#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

template <class V>
bool finiteComponents(const QVariant& value, int count)
{
    const V v = qvariant_cast<V>(value);
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(double(v[i])))
            return false;
    return true;
}

template <class E>
bool finiteAngles(const QVariant& value)
{
    const E e = qvariant_cast<E>(value);
    return std::isfinite(double(e.phi())) && std::isfinite(double(e.theta())) && std::isfinite(double(e.psi()));
}

/// Whether a composite value has only finite components; empty for a type that is no composite of numbers.
std::optional<bool> finiteComposite(const QVariant& value)
{
    const int type = value.userType();
    if (type == qMetaTypeId<Math::vec3d>())
        return finiteComponents<Math::vec3d>(value, 3);
    if (type == qMetaTypeId<Math::vec3f>())
        return finiteComponents<Math::vec3f>(value, 3);
    if (type == qMetaTypeId<Math::eulerd>())
        return finiteAngles<Math::eulerd>(value);
    if (type == qMetaTypeId<Math::eulerf>())
        return finiteAngles<Math::eulerf>(value);
    if (type == qMetaTypeId<Math::SymmetricMatrix33d>())
        return finiteComponents<Math::SymmetricMatrix33d>(value, 6);
    return std::nullopt;
}

/// A number as a message shows it: a whole number by its digits ("1048576", "1000000", never "1.04858e+06"), any
/// other by the shortest text that reads back as it ("0.1", "1000000.5", "1e-09").
std::string messageNumberText(double number)
{
    constexpr double kLargestWholeText = 1e15;
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < kLargestWholeText)
        return std::to_string(static_cast<long long>(number));
    return AtomicVariantSerializer::numberText(number).toStdString();
}

QString messageNumber(double number)
{
    return QString::fromStdString(messageNumberText(number));
}

QString rangeText(const Properties::RangeInterface& range)
{
    if (const auto* bounds = dynamic_cast<const Properties::FloatingPointRange<double>*>(&range))
        return QString::fromStdString(bounds->toString(&messageNumberText));
    return QString::fromStdString(range.toString());
}

} // namespace

bool isScalarNumberType(int type)
{
    switch (type) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

std::optional<QString> propertyValueRefusal(const Object& object, int index, const QVariant& value)
{
    const QMetaObject* metaObject = object.metaObject();
    if (index < 0 || index >= metaObject->propertyCount())
        return std::nullopt;
    const QMetaProperty meta = metaObject->property(index);
    const PropertyMetaInfo* metaInfo = object.propertyMetaInfo(index);
    const QString name = metaInfo ? metaInfo->merixpyName() : QString::fromLatin1(meta.name());
    if (const std::optional<bool> finite = finiteComposite(value)) {
        if (*finite)
            return std::nullopt;
        return QStringLiteral("The setting \"%1\" needs finite numbers.").arg(name);
    }
    if (!isScalarNumberType(value.userType()) || !isScalarNumberType(meta.userType()) || meta.isEnumType())
        return std::nullopt;
    const double number = value.toDouble();
    const bool infiniteDefault
        = metaInfo && metaInfo->m_DefaultValue.isValid() && std::isinf(metaInfo->m_DefaultValue.toDouble());
    if (std::isnan(number) || (std::isinf(number) && !infiniteDefault))
        return QStringLiteral("The setting \"%1\" needs a finite number, not %2.").arg(name, messageNumber(number));
    // The setting's own type must hold the number: a single-precision setting would turn it into an infinity or
    // 0, an unsigned one a negative number into a huge one.
    const int type = meta.userType();
    if (type == QMetaType::Float && std::isfinite(number)
        && (std::abs(number) > double(std::numeric_limits<float>::max())
            || (number != 0.0 && std::abs(number) < double(std::numeric_limits<float>::denorm_min())))) {
        return QStringLiteral("The value %1 of the setting \"%2\" is outside the range of single precision.")
            .arg(messageNumber(number), name);
    }
    const bool isUnsigned = type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::UShort;
    if (isUnsigned && number < 0.0)
        return QStringLiteral("The setting \"%1\" needs a number of at least 0, not %2.")
            .arg(name, messageNumber(number));
    if (metaInfo && metaInfo->m_QuantityInfo.isInitialized()) {
        const Properties::RangeInterface& range = metaInfo->m_QuantityInfo.range();
        if (range.isValid() && !range.isInside(value)) {
            return QStringLiteral("The value %1 of the setting \"%2\" is outside its range %3.")
                .arg(messageNumber(number), name, rangeText(range));
        }
    }
    return std::nullopt;
}

// Beside the check it answers: calls between this file and object.cpp run one way.
QString Object::refusalOfStoredValue(const QString& property, const QString&, const QVariant& value) const
{
    return propertyValueRefusal(*this, metaObject()->indexOfProperty(property.toUtf8().constData()), value)
        .value_or(QString());
}

} // namespace Merix::Core
