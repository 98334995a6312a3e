#pragma once

#include "core/buffers/buffer_set.h"
#include "core/fields/tensor_field.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/units/unit.h"

#include <string>

namespace Merix::Core {

/// A point cloud loaded from a file, placed in the scene, carrying one quantity per point; offered to solids and
/// sources on a "TensorField" output. Its reading and lookups are not built yet: it holds no points, so every
/// lookup gives the fallback.
class PointCloudResource : public Spatial, public TensorFieldInterface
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

    TensorFieldEnums::QuantityType quantityType() const override { return m_quantityType; }
    std::string quantityName() const override;
    TensorFieldSlot::Output& tensorFieldOutputSlot() { return m_tensorFieldOutput; }
    /// The unit in which the engine holds the quantity internally: °C for temperatures, W/m² for heat fluxes,
    /// otherwise the quantity's own unit.
    Units::Unit internalQuantityUnit() const;
    /// Fills `count` items of `target` with the cloud's scalar at each world position of `positions`, in the
    /// internal unit: `fallback` (internal unit) is taken into the cloud's unit and stands wherever the cloud has
    /// no data; each value is converted back and stored as float. The particles are processed in parallel.
    void exportScalarToBuffer(double fallback, unsigned long count,
        BufferSet::TempTypedBufferRef<const Math::vec3f> positions, BufferSet::TypedBufferRef<float>& target) const;
    const Units::Unit& quantityUnit() const { return m_quantityUnit; }
    /// Stores the unit of the quantity; a unit of another category than the current quantity's selects the
    /// quantity of its category. Shown properties and statistics follow.
    void setQuantityUnit(const Units::Unit& unit);

    /// Takes over a column name of an older file ("User_" + `columnName` in the cached point stream) as the
    /// quantity's component `componentIndex`; false when the cached stream cannot be opened. No cached stream
    /// is written yet, so it is always false.
    bool handleLegacyColumnNames(const QString& columnName, unsigned componentIndex, bool isTemperature);

private:
    /// The cloud's scalar at a world position, in the cloud's unit; `fallback` where it has no data (so far
    /// everywhere).
    double scalarAt(const Math::vec3f& position, double fallback) const
    {
        static_cast<void>(position);
        return fallback;
    }

    TensorFieldSlot::Output m_tensorFieldOutput { this, this };
    Units::Unit m_positionalUnit;
    TensorFieldEnums::QuantityType m_quantityType = TensorFieldEnums::QuantityType::Temperature;
    Units::Unit m_quantityUnit;
    bool m_pointDataOutdated = true;
};

} // namespace Merix::Core
