// The wetting sensor's export of its solid's samples: the names of the measured values, the table of one row per
// sample, the CSV files of a frame range and the buffer set of the current frame.

#include "core/sensors/mesh_sensor.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"

#include <cstdint>

namespace Merix::Core {

namespace {

const std::string kCurrentName = "CurrentWetting";
const std::string kAccumulatedName = "AccumulatedWetting";
const std::string kTimeName = "WettingTime";

} // namespace

std::vector<std::string> MeshSensor::namesOfMeasuredValues() const
{
    std::vector<std::string> names { kCurrentName, kAccumulatedName };
    if (m_wettingTimeEnabled)
        names.push_back(kTimeName);
    return names;
}

std::unique_ptr<PositionalSensorData> MeshSensor::initForExport(const std::vector<std::string>& names) const
{
    std::vector<std::string> entries = namesOfMeasuredValues();
    entries.insert(entries.begin(), std::string());
    auto table = std::make_unique<PositionalSensorData>("WettingTime", entries);
    for (const std::string& name : names) {
        if (name.empty() || (name == kTimeName && !m_wettingTimeEnabled))
            continue;
        table->addValueColumn(name, false);
    }
    return table;
}

void MeshSensor::updateForExport(bool objectSpace, SphRigid* rigid, PositionalSensorData& table) const
{
    const Math::matrix44f toObject = MeshSensorHelper::worldToObject(*rigid);
    // Looked up here: the chunks below only read the entries.
    const SensorDataInfo current = table.sensorDataInfo(kCurrentName);
    const SensorDataInfo accumulated = table.sensorDataInfo(kAccumulatedName);
    const SensorDataInfo times = table.sensorDataInfo(kTimeName);

    const std::size_t chunks = rigid->getNumParticleChunks();
    if (chunks == 0)
        return;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(
        chunks,
        [&](std::size_t c) {
            const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(c);
            auto* cell = dynamic_cast<RigidParticleSubsampling*>(chunk.array);
            const auto* record = cell ? cell->findComponent<WetMapSamplingExtension>() : nullptr;
            const BufferSet* set = cell ? cell->particlesConst() : nullptr;
            const auto* idColumn = set ? set->getTypedBuffer<unsigned int>("ID", true) : nullptr;
            const auto* positionColumn = set ? set->getTypedBuffer<Math::vec3f>("Position", true) : nullptr;
            if (!record || !idColumn || !positionColumn)
                return;
            const unsigned int* ids = idColumn->typedData();
            const Math::vec3f* positions = positionColumn->typedData();
            const bool* wetNow = record->m_current.data();
            const bool* wetEver = record->m_accumulated.data();
            const BufferSet::AbstractBuffer* timeColumn = record->m_wettingTimes.buffer();
            const float* wetTimes
                = timeColumn && timeColumn->isEnabled() ? record->m_wettingTimes.data() : nullptr;
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                if (static_cast<std::int32_t>(ids[i]) < 0)
                    continue;
                const std::size_t row = chunk.globalBegin + (i - chunk.begin);
                table.setRowPosition(row, objectSpace ? toObject * positions[i] : positions[i]);
                if (current.isExported)
                    table.setRowValue(row, current.firstValueColumn, wetNow[i] ? 1.0f : 0.0f);
                if (accumulated.isExported)
                    table.setRowValue(row, accumulated.firstValueColumn, wetEver[i] ? 1.0f : 0.0f);
                if (times.isExported && wetTimes)
                    table.setRowValue(row, times.firstValueColumn, wetTimes[i]);
            }
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

void MeshSensor::refillForExport(bool objectSpace, SphRigid* rigid, PositionalSensorData& table) const
{
    table.setNumRows(0);
    table.setNumRows(rigid->getNumParticles());
    updateForExport(objectSpace, rigid, table);
}

void MeshSensor::exportSampleDataToCSV(int firstFrame, int lastFrame, bool objectSpace,
    const std::vector<std::string>& names, ProgressInterface* progress)
{
    SphRigid* rigid = connectedRigid();
    SceneContext* owner = sceneContext();
    if (!rigid || !owner)
        return;
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    // The table is reused over the frames: every frame starts from zeros, so that a sample left out (a negative
    // "ID") shows no value of the frame before.
    MeshSensorHelper::exportSampleDataFramesToCSV(
        *table, nullptr, rigid, firstFrame, lastFrame, progress, m_csvItem, owner,
        [&] { refillForExport(objectSpace, rigid, *table); }, QStringLiteral("Exporting sample data to CSV..."));
}

std::unique_ptr<BufferSet> MeshSensor::exportSampleDataToBufferSet(
    bool objectSpace, const std::vector<std::string>& names)
{
    SphRigid* rigid = connectedRigid();
    if (!rigid)
        return nullptr;
    rigid->regenerateParticles(false);
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    refillForExport(objectSpace, rigid, *table);
    return table->toBufferSet();
}

} // namespace Merix::Core
