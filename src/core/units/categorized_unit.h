#pragma once

#include "core/units/unit_types.h"

namespace Merix::Core::Units {

/// A unit that must belong to the category of Dimension (a base_unit of the units library), so that a
/// receiver of a length unit cannot be handed a time. Instantiated for length only.
template <class Dimension>
class CategorizedUnit
{
public:
    /// Logs and throws std::runtime_error when the unit is of another category.
    CategorizedUnit(const Unit& unit);

    const Unit& unit() const { return m_unit; }

private:
    Unit m_unit;
};

extern template class CategorizedUnit<units::category::length_unit>;

} // namespace Merix::Core::Units
