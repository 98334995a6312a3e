#pragma once

#include "core/units/quantity.h"
#include "core/units/unit.h"

#include <functional>
#include <map>
#include <string>

namespace Merix::Core {

class QuantityWrapper;

/// A default unit per physical category: the unit in which values of that category are shown, typed in,
/// imported and exported. What readers of the scene's default units need (look-ups and conversions); the
/// scene's UnitsManager derives from it, fills the categories it holds and keeps them as the scene's
/// properties. Used from the thread that owns the scene; no lock.
class DefaultUnits
{
public:
    DefaultUnits();
    DefaultUnits(const DefaultUnits&) = delete;
    DefaultUnits& operator=(const DefaultUnits&) = delete;
    ~DefaultUnits();

    /// The category's default unit; the category's base unit when it is not held.
    const Units::Unit& defaultUnit(const Units::Category& category) const;
    const Units::Unit& defaultUnit(const Units::Unit& unit) const;
    /// The registry's std::domain_error for an unknown category name passes through; a known category that is
    /// not held throws std::out_of_range.
    const Units::Unit& queryDefaultUnit(const std::string& categoryName) const;

    ScalarQuantity convertToDefault(const ScalarQuantity& quantity) const;
    QuantityWrapper convertToDefault(const QuantityWrapper& quantity) const;
    /// `value`, given in the default unit of `target`'s category, as a quantity in `target`.
    ScalarQuantity convertFromDefault(const Units::Unit& target, double value) const;

    /// Takes the other's default units (no signal; records untouched).
    void copyDefaultUnitsFrom(const DefaultUnits& other);

protected:
    struct CategoryOrder
    {
        bool operator()(const Units::Category& a, const Units::Category& b) const { return a < b; }
    };
    using CategoryRef = std::reference_wrapper<const Units::Category>;

    Units::Unit m_dimensionless;
    // Categories are the registry's process-wide objects, referenced and never copied.
    std::map<CategoryRef, Units::Unit, CategoryOrder> m_defaultUnits;
};

} // namespace Merix::Core
