#pragma once

#include "core/fields/tensor_field.h"
#include "core/objects/spatial.h"
#include "core/units/unit.h"

namespace Merix::Core {

/// A point cloud loaded from a file, placed in the scene, carrying one quantity per point. Its reading and
/// lookups are not built yet.
class PointCloudResource : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::Units::Unit positionalUnit READ positionalUnit WRITE setPositionalUnit)

public:
    explicit PointCloudResource(PluginFactory* factory);
    ~PointCloudResource() override;

    /// The unit of the point positions in the file.
    const Units::Unit& positionalUnit() const { return m_positionalUnit; }
    /// Stores the unit and marks the point data for reloading.
    void setPositionalUnit(const Units::Unit& unit);
    /// The point data must be read again before it is used.
    bool pointDataOutdated() const { return m_pointDataOutdated; }

    TensorFieldEnums::QuantityType quantityType() const { return m_quantityType; }
    const Units::Unit& quantityUnit() const { return m_quantityUnit; }
    /// Stores the unit of the quantity; a unit of another category than the current quantity's selects the
    /// quantity of its category. Shown properties and statistics follow.
    void setQuantityUnit(const Units::Unit& unit);

    /// Takes over a column name of an older file ("User_" + `columnName` in the cached point stream) as the
    /// quantity's component `componentIndex`; false when the cached stream cannot be opened. No cached stream
    /// is written yet, so it is always false.
    bool handleLegacyColumnNames(const QString& columnName, unsigned componentIndex, bool isTemperature);

private:
    Units::Unit m_positionalUnit;
    TensorFieldEnums::QuantityType m_quantityType = TensorFieldEnums::QuantityType::Temperature;
    Units::Unit m_quantityUnit;
    bool m_pointDataOutdated = true;
};

} // namespace Merix::Core
