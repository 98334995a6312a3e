#pragma once

#include "core/objects/property_holder.h"
#include "core/units/quantity.h"
#include "core/units/unit.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <string>

namespace Merix::Core {

class Object;
class PropertyMetaInfo;
class QuantityWrapper;
namespace Properties {
class QuantityInfo;
} // namespace Properties

/// The scene's default unit per physical category: the unit in which values of that category are shown,
/// typed in, imported and exported. The scene declares one property per category ("lengthUnit" ...); the
/// manager registers their records on it and keeps the units. Used from the thread that owns the scene;
/// no lock.
class UnitsManager : public QObject, public PropertyHolder
{
    Q_OBJECT

public:
    /// No category until addProperties(); `owner` (the scene) receives the records.
    explicit UnitsManager(Object* owner);
    ~UnitsManager() override;

    /// Registers the 28 unit properties on the owner with their initial default units.
    void addProperties() override;
    /// The collapsed top-level group "Units".
    void addPropertyGroups() override;
    /// "Units" as a collapsed child of `parentGroup`.
    void addPropertyGroups(const QString& parentGroup) override;

    /// The category's default unit; the category's base unit when the manager does not hold it.
    const Units::Unit& defaultUnit(const Units::Category& category) const;
    const Units::Unit& defaultUnit(const Units::Unit& unit) const;
    /// Dimensionless for a description without a quantity.
    const Units::Unit& defaultUnit(const Properties::QuantityInfo& info) const;
    const Units::Unit& defaultUnit(const PropertyMetaInfo& info) const;
    /// The registry's std::domain_error for an unknown category name passes through; a known category the
    /// manager does not hold throws std::out_of_range.
    const Units::Unit& queryDefaultUnit(const std::string& categoryName) const;
    /// Replaces the default unit of the unit's category and emits unitChanged when it differs. Logs and throws
    /// std::out_of_range for a category the manager does not hold; the manager is then unchanged.
    void setDefaultUnit(const Units::Unit& unit);

    ScalarQuantity convertToDefault(const ScalarQuantity& quantity) const;
    QuantityWrapper convertToDefault(const QuantityWrapper& quantity) const;
    /// `value`, given in the default unit of `target`'s category, as a quantity in `target`.
    ScalarQuantity convertFromDefault(const Units::Unit& target, double value) const;

    /// Takes the other manager's default units (no signal; records untouched).
    void copyDefaultUnitsFrom(const UnitsManager& other);
    /// Makes the other manager's default units the default values of this manager's unit properties.
    void setPropertyDefaultValuesFrom(const UnitsManager& other);

Q_SIGNALS:
    void unitChanged(Core::Units::Unit);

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
