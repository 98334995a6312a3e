#pragma once

#include "core/buffers/buffer_set.h"
#include "core/sensors/mesh_sensor_base.h"
#include "core/solids/map_sampling_extensions.h"
#include "core/solvers/thermodynamics/thermo_map_sampling_extension.h"
#include "core/spatial/rigid_resampling_listener.h"

#include <cstdint>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
} // namespace ParallelUtils

namespace Merix::Core {

/// The common base of the force, height, thermal and y+ sensors over their per-cell record type `Ext`: the map
/// data of the connected solid with the value range of the last update, the reset of the samples' current
/// values before each update, the answers to the solid's lazy sampling, the legend decision and the colouring of
/// the solid's samples by the buffer that `visualizedData` names.
///
/// The concrete sensor keeps the map data: it creates it when a solid is connected (after attaching its records
/// to the solid's cells) and frees it when the solid goes, so that map data exists exactly while a solid is
/// connected, and connectedRigid() answers its `rigid`.
template <class Ext>
class MeshSensorTypedBase : public MeshSensorBase, public RigidResamplingListener
{
public:
    /// The connected solid and the range of the coloured quantity that the last update found.
    struct MapData
    {
        SphRigid* rigid = nullptr;
        float minValue = 0.0f;
        float maxValue = 0.0f;

        /// Marks every sample of the solid as not measured in its record's current values, one parallel pass
        /// over the solid's particle chunks that is done when the call returns; accumulated and averaged values
        /// stay. A cell without a record of this type is passed over. A failure of the pass reaches the caller.
        void flushCurrent() const;
        /// Appends the same pass, with a barrier behind it, to `queue`; it runs when the caller runs the queue.
        void flushCurrent(ParallelUtils::AbstractQueue& queue) const;
    };

    explicit MeshSensorTypedBase(const Units::Unit& unit, PluginFactory* factory = nullptr);
    /// Frees the map data before the mesh sensor base tears down its solid input.
    ~MeshSensorTypedBase() override;

    /// Marks the statistics changed and, with a solid, its particle colours outdated.
    void onColoringChanged() override;
    /// 0 for a generated cell whose record holds data that must survive (the cell stays sampled), else 1.
    double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const override;
    /// The sensors follow the solid's base level only.
    bool supportsAdaptiveSampling() const override { return false; }
    /// "Never": no; "Dynamically": only for a visible sensor with a mapper of at least two keys, a visible
    /// connected solid, a fluid and a measured range of positive width; otherwise yes.
    bool showColorGradient() const override;
    /// Paints every sample of the connected solid: the solid's own colour where nothing was measured, the
    /// mapper's colour of the value elsewhere. With the automatic range the keys follow the map data's range
    /// first. A solid other than the connected one is left alone.
    void colorizeRigidParticles(SphRigid* rigid) override;
    /// The record's buffer the samples are coloured by; read (never changed) from the colouring's worker
    /// threads, once per chunk.
    virtual const BufferSet::TypedBufferRef<float>& visualizedData(Ext* extension) = 0;

    MapData* mapData() const { return m_mapData.get(); }

protected:
    /// A liquid came or went: the data is out of date, the statistics changed and the connected solid looks
    /// again at which sensor colours it.
    void onLiquidsChanged();
    /// Removes every record of type Ext, with its columns, from the solid's level-0 cells.
    void removeRecords(SphRigid& rigid);
    /// Writes the records' columns carrying `flag` to the solid's per-frame sample state (its folder made first).
    void saveRecordState(SphRigid* rigid, std::uint32_t flag) const;
    /// Reads them back: each record learns whether its cell's data was there (a cell without a record is passed
    /// over), and the solid's relevant cells are brought up to date when any was.
    void loadRecordState(SphRigid* rigid, std::uint32_t flag);

    std::unique_ptr<MapData> m_mapData;
};

extern template class MeshSensorTypedBase<ForceMapSamplingExtension>;
extern template class MeshSensorTypedBase<HeightMapSamplingExtension>;
extern template class MeshSensorTypedBase<ThermoMapSamplingExtension>;
extern template class MeshSensorTypedBase<YPlusMapSamplingExtension>;

} // namespace Merix::Core
