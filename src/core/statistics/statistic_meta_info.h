#pragma once

#include "core/statistics/statistic_type.h"

#include <cstdint>
#include <string>

namespace Merix::Core {

/// What a logged statistic is: its identifier (name and reduction) and how its value is printed.
class StatisticMetaInfo
{
public:
    struct Identifier
    {
        std::string m_name;
        ReductionType m_reductionType = ReductionTypeNamespace::None;
    };

    /// Stands in for the time category of the statistic's unit until units exist: time values are
    /// stored in seconds or in milliseconds.
    enum class TimeUnit {
        NotATime,
        Seconds,
        Milliseconds,
    };

    explicit StatisticMetaInfo(Identifier identifier);

    /// The abbreviation of the reduction, ". " and the name; the name alone without a reduction.
    static std::string displayName(const Identifier& identifier);
    /// The explicit display name when one is set, otherwise displayName(identifier()).
    std::string displayName() const;

    const Identifier& identifier() const { return m_identifier; }
    void setDisplayName(const std::string& name) { m_displayName = name; }

    /// Digits after the point when a number is printed; negative means automatic.
    std::int32_t m_numFloatConversionDigits = -1;
    /// How many time units a time value shows; 0 means all down to the smallest.
    std::int32_t m_numOfTimeUnits = 0;
    TimeUnit m_timeUnit = TimeUnit::NotATime;

private:
    Identifier m_identifier;
    std::string m_displayName;
};

} // namespace Merix::Core
