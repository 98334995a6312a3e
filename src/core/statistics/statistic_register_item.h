#pragma once

#include "core/statistics/statistic_register_item_base.h"

#include <memory>
#include <type_traits>

namespace Merix::Core {

/// A register item typed by a compile-time unit of the units library and the value type (`float`,
/// `Math::vec3f` or `Math::euler<float>`). The registering statistic user gives every component the unit
/// `Unit` right after construction.
template <class Unit, class T>
class StatisticRegisterItem : public StatisticRegisterItemBase
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, Math::vec3f> || std::is_same_v<T, Math::eulerf>,
        "Statistics log floats, vec3f or Euler angles");

public:
    using UnitType = Unit;
    using ValueType = T;

    using StatisticRegisterItemBase::StatisticRegisterItemBase;
    StatisticRegisterItem(const StatisticRegisterItem&) = default;
    ~StatisticRegisterItem() override = default;

    std::unique_ptr<StatisticRegisterItemBase> clone() const override
    {
        return std::make_unique<StatisticRegisterItem>(*this);
    }

    /// updateForAverageReduction() followed by the log operation of the value type.
    void log(const T& value)
    {
        updateForAverageReduction();
        if constexpr (std::is_same_v<T, float>)
            logFloat(value);
        else if constexpr (std::is_same_v<T, Math::vec3f>)
            logVec(value);
        else
            logEuler(value);
    }
};

/// The scalar item whose unit is known only at run time (statistics read back from files).
template <class T>
class StatisticRegisterItemRuntimeUnit : public StatisticRegisterItemBase
{
    static_assert(std::is_same_v<T, float>, "Run-time units exist for scalar statistics only");

public:
    using ValueType = T;

    using StatisticRegisterItemBase::StatisticRegisterItemBase;
    StatisticRegisterItemRuntimeUnit(const StatisticRegisterItemRuntimeUnit&) = default;
    ~StatisticRegisterItemRuntimeUnit() override = default;

    std::unique_ptr<StatisticRegisterItemBase> clone() const override
    {
        return std::make_unique<StatisticRegisterItemRuntimeUnit>(*this);
    }

    void log(T value)
    {
        updateForAverageReduction();
        logFloat(value);
    }
};

} // namespace Merix::Core
