#include "core/statistics/statistic.h"

#include "core/statistics/statistic_meta_info.h"
#include "core/utility/math/vec.h"
#include "core/utility/string_utils.h"

#include <sstream>
#include <stdexcept>

namespace Merix::Core {

namespace {

bool isConvertibleToNumber(const QVariant& value)
{
    QVariant copy = value;
    return value.canConvert(QMetaType::Double) && copy.convert(QMetaType::Double);
}

} // namespace

Statistic::Statistic(std::shared_ptr<StatisticMetaInfo> metaInfo, QVariant value)
    : m_metaInfo(std::move(metaInfo))
    , m_value(std::move(value))
{ }

Statistic::~Statistic() = default;

std::string Statistic::formatValue(const QVariant& value, const StatisticMetaInfo& metaInfo, int representation)
{
    QString text;
    if (isConvertibleToNumber(value) && metaInfo.m_numFloatConversionDigits >= 0) {
        text = QString::number(value.toDouble(), 'f', metaInfo.m_numFloatConversionDigits);
    } else if (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) {
        text = QString::number(value.toDouble(), 'g', 6);
    } else if (value.userType() == qMetaTypeId<Math::vec3f>()) {
        const Math::vec3f v = value.value<Math::vec3f>();
        std::ostringstream stream;
        stream << '(' << v[0] << ", " << v[1] << ", " << v[2] << ')';
        text = QString::fromStdString(stream.str());
    } else {
        text = value.toString();
    }
    if (representation != RawText)
        text = StringUtils::addSpaces(text);
    return text.toStdString();
}

std::string Statistic::formatTimeValue() const
{
    const bool inSeconds = m_metaInfo->m_timeUnit == StatisticMetaInfo::TimeUnit::Seconds;
    const double seconds = inSeconds ? m_value.toDouble() : m_value.toDouble() * 0.001;
    const int decimals
        = inSeconds && m_metaInfo->m_numFloatConversionDigits >= 0 ? m_metaInfo->m_numFloatConversionDigits : 0;
    return StringUtils::timeToString(seconds, StringUtils::Auto, m_metaInfo->m_numOfTimeUnits,
        inSeconds ? StringUtils::Seconds : StringUtils::Milliseconds, decimals)
        .toStdString();
}

std::pair<std::string, std::string> Statistic::getPrintable(int representation) const
{
    if (m_metaInfo->m_timeUnit != StatisticMetaInfo::TimeUnit::NotATime)
        return { m_metaInfo->displayName(), formatTimeValue() };
    if (representation < PlainText || representation > Html)
        throw std::domain_error("Textural representation value unknown");
    // Values are printed in the unit they are stored in; a dimensionless unit appends nothing.
    const QVariant printed = isConvertibleToNumber(m_value) ? QVariant(m_value.toDouble()) : m_value;
    return { m_metaInfo->displayName(), formatValue(printed, *m_metaInfo, representation) };
}

} // namespace Merix::Core
