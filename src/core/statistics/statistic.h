#pragma once

#include "core/units/formatter.h"

#include <QtCore/QVariant>

#include <memory>
#include <string>
#include <utility>

namespace Merix::Core {

class StatisticMetaInfo;

namespace Units {
class Unit;
}

/// One logged value of one statistic: the shared meta info that says what it is, and the value in the
/// meta info's unit.
class Statistic
{
public:
    Statistic(std::shared_ptr<StatisticMetaInfo> metaInfo, QVariant value);
    virtual ~Statistic();
    Statistic(const Statistic&) = default;
    Statistic& operator=(const Statistic&) = default;

    /// The variant converts to a double.
    static bool isConvertibleToNumber(const QVariant& value);
    bool isConvertibleToNumber() const;

    /// The value without unit, UTF-8: fixed decimals when the meta info asks for them, else six significant
    /// digits for floating-point values, "(x, y, z)" for vectors, the variant's text otherwise; digits grouped
    /// in threes unless `representation` is RawText.
    static std::string formatValue(
        const QVariant& value, const StatisticMetaInfo& metaInfo, Units::TextualRepresentation representation);
    /// The value as a duration text ("1m:3.5s"), UTF-8.
    std::string formatTimeValue() const;

    /// (display name, value text with unit). Times print as durations whatever the unit asked for; other
    /// numbers are converted into `unit`. Units::Formatter's std::domain_error for an unknown representation
    /// passes through.
    std::pair<std::string, std::string> getPrintable(
        const Units::Unit& unit, Units::TextualRepresentation representation) const;
    /// getPrintable in the unit the value is stored in.
    std::pair<std::string, std::string> getPrintable(Units::TextualRepresentation representation) const;
    /// "<display name>: <value text>".
    std::string getText(Units::TextualRepresentation representation) const;

    const StatisticMetaInfo& metaInfo() const { return *m_metaInfo; }
    const std::shared_ptr<StatisticMetaInfo>& metaInfoPtr() const { return m_metaInfo; }
    void setMetaInfo(std::shared_ptr<StatisticMetaInfo> metaInfo) { m_metaInfo = std::move(metaInfo); }
    const QVariant& value() const { return m_value; }
    void setValue(const QVariant& value) { m_value = value; }

private:
    std::shared_ptr<StatisticMetaInfo> m_metaInfo;
    QVariant m_value;
};

} // namespace Merix::Core
