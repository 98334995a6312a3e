#include "core/statistics/statistic.h"

#include "core/statistics/statistic_meta_info.h"
#include "core/units/unit_types.h"
#include "core/utility/math/vec.h"
#include "core/utility/string_utils.h"

#include <sstream>

namespace Merix::Core {

Statistic::Statistic(std::shared_ptr<StatisticMetaInfo> metaInfo, QVariant value)
    : m_metaInfo(std::move(metaInfo))
    , m_value(std::move(value))
{ }

Statistic::~Statistic() = default;

bool Statistic::isConvertibleToNumber(const QVariant& value)
{
    QVariant copy = value;
    return value.canConvert(QMetaType::Double) && copy.convert(QMetaType::Double);
}

bool Statistic::isConvertibleToNumber() const
{
    return isConvertibleToNumber(m_value);
}

std::string Statistic::formatValue(
    const QVariant& value, const StatisticMetaInfo& metaInfo, Units::TextualRepresentation representation)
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
    if (representation != Units::RawText)
        text = StringUtils::addSpaces(text);
    return text.toStdString();
}

std::string Statistic::formatTimeValue() const
{
    const Units::Unit seconds = units::time::seconds();
    const Units::Unit& unit = m_metaInfo->unit();
    const int digits = m_metaInfo->m_numFloatConversionDigits;
    const double value = m_value.toDouble();
    // Timings are logged in milliseconds. Other time units (minutes, hours) are converted to seconds through
    // the unit: reading them as milliseconds would print hours 3.6e6 times too small.
    const bool milliseconds = unit == Units::Unit(units::time::milliseconds()) || unit.category() != seconds.category();
    if (milliseconds)
        return StringUtils::timeToString(
            value * 0.001, StringUtils::Auto, m_metaInfo->m_numOfTimeUnits, StringUtils::Milliseconds, 0)
            .toStdString();
    const double inSeconds = unit == seconds ? value : unit.convertTo(seconds, value);
    return StringUtils::timeToString(
        inSeconds, StringUtils::Auto, m_metaInfo->m_numOfTimeUnits, StringUtils::Seconds, digits >= 0 ? digits : 0)
        .toStdString();
}

std::pair<std::string, std::string> Statistic::getPrintable(
    const Units::Unit& unit, Units::TextualRepresentation representation) const
{
    const Units::Unit& stored = m_metaInfo->unit();
    if (stored.category() == Units::Unit(units::time::seconds()).category())
        return { m_metaInfo->displayName(), formatTimeValue() };
    const QVariant printed = isConvertibleToNumber() ? QVariant(stored.convertTo(unit, m_value.toDouble())) : m_value;
    return { m_metaInfo->displayName(),
        Units::Formatter::format(representation, formatValue(printed, *m_metaInfo, representation), unit) };
}

std::pair<std::string, std::string> Statistic::getPrintable(Units::TextualRepresentation representation) const
{
    return getPrintable(m_metaInfo->unit(), representation);
}

std::string Statistic::getText(Units::TextualRepresentation representation) const
{
    const auto [name, value] = getPrintable(representation);
    return name + ": " + value;
}

} // namespace Merix::Core
