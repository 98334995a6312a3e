#pragma once

#include "core/objects/floating_point_range.h"
#include "core/units/unit.h"

#include <memory>

namespace Merix::Core::Properties {

/// The physical quantity of a numeric property: its unit and its value range. A property has a quantity
/// once it has a range. The range is owned: copies clone it.
class QuantityInfo
{
public:
    /// Dimensionless, without range.
    QuantityInfo();
    QuantityInfo(const Units::Unit& unit, const FloatingPointRange<double>& range);
    QuantityInfo(const QuantityInfo& other);
    QuantityInfo& operator=(QuantityInfo other);
    ~QuantityInfo();

    const Units::Unit& unit() const { return m_Unit; }
    /// Logs and throws std::runtime_error without a range.
    const RangeInterface& range() const;
    bool isInitialized() const { return m_Range != nullptr; }

    /// Equal units, and either both without range or equal ranges.
    bool operator==(const QuantityInfo& other) const;

private:
    Units::Unit m_Unit;
    std::unique_ptr<RangeInterface> m_Range;
};

} // namespace Merix::Core::Properties
