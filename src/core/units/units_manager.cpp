#include "core/units/units_manager.h"

#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/quantity_wrapper.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

UnitsManager::~UnitsManager() = default;

const Units::Unit& UnitsManager::defaultUnit(const Units::Category& category) const
{
    const auto entry = m_defaultUnits.find(category);
    return entry != m_defaultUnits.end() ? entry->second : category.baseUnit();
}

const Units::Unit& UnitsManager::defaultUnit(const Units::Unit& unit) const
{
    return defaultUnit(unit.category());
}

const Units::Unit& UnitsManager::defaultUnit(const Properties::QuantityInfo& info) const
{
    return info.isInitialized() ? defaultUnit(info.unit()) : m_dimensionless;
}

const Units::Unit& UnitsManager::defaultUnit(const PropertyMetaInfo& info) const
{
    return defaultUnit(info.m_QuantityInfo);
}

const Units::Unit& UnitsManager::queryDefaultUnit(const std::string& categoryName) const
{
    return m_defaultUnits.at(Units::Registry::Instance().queryCategory(categoryName));
}

void UnitsManager::setDefaultUnit(const Units::Unit& unit)
{
    const Units::Category& category = unit.category();
    const auto entry = m_defaultUnits.find(category);
    if (entry == m_defaultUnits.end())
        throwCritical<std::out_of_range>("Category \"" + category.name() + "\" is not known to the units manager.");
    if (entry->second == unit)
        return;
    entry->second = unit;
    Q_EMIT unitChanged(unit);
}

ScalarQuantity UnitsManager::convertToDefault(const ScalarQuantity& quantity) const
{
    return quantity.convertTo(defaultUnit(quantity.unit()));
}

QuantityWrapper UnitsManager::convertToDefault(const QuantityWrapper& quantity) const
{
    return quantity.convertTo(defaultUnit(quantity.unit()));
}

ScalarQuantity UnitsManager::convertFromDefault(const Units::Unit& target, double value) const
{
    return ScalarQuantity(defaultUnit(target).convertTo(target, value), target);
}

void UnitsManager::copyDefaultUnitsFrom(const UnitsManager& other)
{
    if (&other != this)
        m_defaultUnits = other.m_defaultUnits;
}

} // namespace Merix::Core
