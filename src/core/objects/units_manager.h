#pragma once

#include "core/objects/property_holder.h"
#include "core/units/default_units.h"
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
namespace Properties {
class QuantityInfo;
} // namespace Properties

/// The scene's default unit per physical category: the unit in which values of that category are shown,
/// typed in, imported and exported. The scene declares one property per category ("lengthUnit" ...); the
/// manager registers their records on it and keeps the units, which its readers reach as DefaultUnits. Used
/// from the thread that owns the scene; no lock.
class UnitsManager : public QObject, public PropertyHolder, public DefaultUnits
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

    /// The look-ups by category and by unit, as DefaultUnits answers them.
    using DefaultUnits::defaultUnit;
    /// Dimensionless for a description without a quantity.
    const Units::Unit& defaultUnit(const Properties::QuantityInfo& info) const;
    const Units::Unit& defaultUnit(const PropertyMetaInfo& info) const;
    /// Replaces the default unit of the unit's category and emits unitChanged when it differs. Logs and throws
    /// std::out_of_range for a category the manager does not hold; the manager is then unchanged.
    void setDefaultUnit(const Units::Unit& unit);

    /// Makes the other manager's default units the default values of this manager's unit properties.
    void setPropertyDefaultValuesFrom(const UnitsManager& other);

Q_SIGNALS:
    void unitChanged(Core::Units::Unit);

private:
    template <class U>
    void initializeUnit(const QString& baseName, const QString& displayName);

    std::map<QString, CategoryRef> m_propertyCategories;
};

} // namespace Merix::Core
