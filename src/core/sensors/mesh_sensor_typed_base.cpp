#include "core/sensors/mesh_sensor_typed_base.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_provider_impl.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/file_system_helper.h"

#include <atomic>

namespace Merix::Core {

// The per-cell records start with the marker the sensors compare their samples to.
static_assert(MeshSensorBase::NO_MEASURED_DATA == kNoMeasuredSampleData);

namespace {

/// The record of type Ext of the cell a chunk lies in, or null (a cell nobody attached one to).
template <class Ext>
Ext* typedRecordOfChunk(const ParticleProvider::ParticleChunk& chunk)
{
    auto* cell = dynamic_cast<RigidParticleSubsampling*>(chunk.array);
    return cell ? cell->findComponent<Ext>() : nullptr;
}

/// Appends the reset of the current values of every sample of `rigid` to `queue`: one map over the chunks,
/// the record looked up once per chunk, then a barrier.
template <class Ext, class Queue>
void appendTypedRecordReset(SphRigid* rigid, Queue& queue)
{
    ParticleProvider::ParticleMapper::addOp(
        queue, *static_cast<const ParticleProvider*>(rigid),
        [](const SampleResetTargets& targets, std::size_t i) {
            if (targets.first)
                targets.first[i] = kNoMeasuredSampleData;
            if (targets.second)
                targets.second[i] = kNoMeasuredSampleData;
        },
        [](const ParticleProvider::ParticleChunk& chunk) {
            Ext* record = typedRecordOfChunk<Ext>(chunk);
            return record ? record->resetTargets() : SampleResetTargets {};
        },
        ParallelUtils::ScheduleHints::dynamic(1));
}

} // namespace

template <class Ext>
void MeshSensorTypedBase<Ext>::MapData::flushCurrent() const
{
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    appendTypedRecordReset<Ext>(rigid, list);
    list.execute();
}

template <class Ext>
void MeshSensorTypedBase<Ext>::MapData::flushCurrent(ParallelUtils::AbstractQueue& queue) const
{
    appendTypedRecordReset<Ext>(rigid, queue);
}

template <class Ext>
MeshSensorTypedBase<Ext>::MeshSensorTypedBase(const Units::Unit& unit, PluginFactory* factory)
    : MeshSensorBase(unit, factory)
{ }

template <class Ext>
MeshSensorTypedBase<Ext>::~MeshSensorTypedBase()
{
    m_mapData.reset();
}

template <class Ext>
void MeshSensorTypedBase<Ext>::onColoringChanged()
{
    setStatisticsChanged();
    if (m_mapData)
        if (SphRigid* rigid = connectedRigid())
            rigid->m_colorsOutdated = true;
}

template <class Ext>
void MeshSensorTypedBase<Ext>::onLiquidsChanged()
{
    updateLazy();
    setStatisticsChanged();
    if (SphRigid* rigid = connectedRigid())
        rigid->updateMeshColoringState();
}

template <class Ext>
void MeshSensorTypedBase<Ext>::removeRecords(SphRigid& rigid)
{
    MeshSensorHelper::forEachLevelZeroCell(rigid, [](RigidParticleSubsampling* cell) {
        while (cell->template findComponent<Ext>())
            cell->template removeComponent<Ext>();
    });
}

template <class Ext>
void MeshSensorTypedBase<Ext>::saveRecordState(SphRigid* rigid, std::uint32_t flag) const
{
    const std::string path = sampleStatePath(rigid);
    FileSystemHelper::ensureDirForFile(QString::fromStdString(path));
    rigid->serializeSubsamplingExtensionToDisk(path, flag, false);
}

template <class Ext>
void MeshSensorTypedBase<Ext>::loadRecordState(SphRigid* rigid, std::uint32_t flag)
{
    std::atomic<bool> anyRead = false;
    rigid->loadSubsamplingExtensionFromDisk(sampleStatePath(rigid), flag, [&anyRead](RigidParticleSubsampling& cell, bool read) {
        if (Ext* record = cell.template findComponent<Ext>())
            record->hasAccumulatedData = read;
        // Cells are reported from worker threads with dynamic sampling; any of them sets it to true.
        if (read)
            anyRead.store(true, std::memory_order_relaxed);
    });
    if (anyRead)
        rigid->updateRelevantSubsamplings();
}

template <class Ext>
double MeshSensorTypedBase<Ext>::getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
{
    const Ext* record = cell.findComponent<Ext>();
    return record && cell.isGenerated() && record->hasAccumulatedData ? 0.0 : 1.0;
}

template <class Ext>
bool MeshSensorTypedBase<Ext>::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically:
        return isVisible() && getColorMapper().m_keys.size() >= 2 && connectedRigid() && isConnectedRigidVisible()
            && particlesInputSlot().size() > 0 && m_mapData && m_mapData->maxValue > m_mapData->minValue;
    default:
        return true;
    }
}

template <class Ext>
void MeshSensorTypedBase<Ext>::colorizeRigidParticles(SphRigid* rigid)
{
    if (!rigid || rigid != connectedRigid())
        return;
    prepareLazyAccess();
    if (automaticRange() && m_mapData) {
        const float minimum = m_mapData->minValue;
        const float maximum = m_mapData->maxValue;
        // The setters report each key that changes; the middle is formed in single precision.
        setMinColoringRange(static_cast<double>(minimum));
        setMaxColoringRange(static_cast<double>(maximum));
        setMidColoringRange(static_cast<double>((maximum - minimum) * 0.5f + minimum));
    }
    const Color32 unmeasured = rigid->color();
    const ColorMapper& mapper = getColorMapper();

    struct ChunkColoring
    {
        const float* values = nullptr;
        Color32* colors = nullptr;
    };
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    ParticleProvider::ParticleMapper::addOp(
        list, *static_cast<const ParticleProvider*>(rigid),
        [&mapper, unmeasured](const ChunkColoring& chunk, std::size_t j) {
            if (!chunk.values || !chunk.colors)
                return;
            const float value = chunk.values[j];
            chunk.colors[j] = value == kNoMeasuredSampleData ? unmeasured : mapper.interpolateColor(value);
        },
        [this](const ParticleProvider::ParticleChunk& chunk) {
            Ext* record = typedRecordOfChunk<Ext>(chunk);
            if (!record)
                return ChunkColoring {};
            BufferSet::TypedBuffer<Color32>* colors
                = record->subsampling()->particleSet().template getTypedBuffer<Color32>("Color", true);
            return ChunkColoring { visualizedData(record).data(), colors ? colors->typedData() : nullptr };
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

template class MeshSensorTypedBase<ForceMapSamplingExtension>;
template class MeshSensorTypedBase<HeightMapSamplingExtension>;
template class MeshSensorTypedBase<ThermoMapSamplingExtension>;
template class MeshSensorTypedBase<YPlusMapSamplingExtension>;

} // namespace Merix::Core
