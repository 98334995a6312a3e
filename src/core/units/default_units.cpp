#include "core/units/default_units.h"

#include "core/units/quantity_wrapper.h"

namespace Merix::Core {

DefaultUnits::DefaultUnits()
    : m_dimensionless(Units::Unit::dimensionless())
{ }

DefaultUnits::~DefaultUnits() = default;

const Units::Unit& DefaultUnits::defaultUnit(const Units::Category& category) const
{
    const auto entry = m_defaultUnits.find(category);
    return entry != m_defaultUnits.end() ? entry->second : category.baseUnit();
}

const Units::Unit& DefaultUnits::defaultUnit(const Units::Unit& unit) const
{
    return defaultUnit(unit.category());
}

const Units::Unit& DefaultUnits::queryDefaultUnit(const std::string& categoryName) const
{
    return m_defaultUnits.at(Units::Registry::Instance().queryCategory(categoryName));
}

ScalarQuantity DefaultUnits::convertToDefault(const ScalarQuantity& quantity) const
{
    return quantity.convertTo(defaultUnit(quantity.unit()));
}

QuantityWrapper DefaultUnits::convertToDefault(const QuantityWrapper& quantity) const
{
    return quantity.convertTo(defaultUnit(quantity.unit()));
}

ScalarQuantity DefaultUnits::convertFromDefault(const Units::Unit& target, double value) const
{
    return ScalarQuantity(defaultUnit(target).convertTo(target, value), target);
}

void DefaultUnits::copyDefaultUnitsFrom(const DefaultUnits& other)
{
    if (&other != this)
        m_defaultUnits = other.m_defaultUnits;
}

} // namespace Merix::Core
