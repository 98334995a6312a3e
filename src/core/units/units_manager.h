#pragma once

#include "core/units/unit.h"

#include <QtCore/QString>

#include <functional>
#include <map>
#include <string>

namespace Merix::Core {

/// The scene's default unit per physical category: the unit in which values of that category are shown,
/// typed in, imported and exported. Used from the thread that owns the scene; no lock.
class UnitsManager
{
public:
    UnitsManager();

    /// Sets up the 28 categories with their initial default units.
    void addProperties();

    /// The category's default unit; the category's base unit when the manager does not hold it.
    const Units::Unit& defaultUnit(const Units::Category& category) const;
    const Units::Unit& defaultUnit(const Units::Unit& unit) const;
    /// The registry's std::domain_error for an unknown category name passes through; a known category the
    /// manager does not hold throws std::out_of_range.
    const Units::Unit& queryDefaultUnit(const std::string& categoryName) const;
    /// Replaces the default unit of the unit's category. Logs and throws std::out_of_range for a category
    /// the manager does not hold; the manager is then unchanged.
    void setDefaultUnit(const Units::Unit& unit);

private:
    struct CategoryOrder
    {
        bool operator()(const Units::Category& a, const Units::Category& b) const { return a < b; }
    };
    using CategoryRef = std::reference_wrapper<const Units::Category>;

    template <class U>
    void initializeUnit(const QString& baseName, const QString& displayName);

    Units::Unit m_dimensionless;
    // Categories are the registry's process-wide objects, referenced and never copied.
    std::map<CategoryRef, Units::Unit, CategoryOrder> m_defaultUnits;
    std::map<QString, CategoryRef> m_propertyCategories;
};

} // namespace Merix::Core
