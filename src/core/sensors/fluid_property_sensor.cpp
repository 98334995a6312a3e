#include "core/sensors/fluid_property_sensor.h"

#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QMetaEnum>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace Merix::Core {

static_assert(sizeof(SensorPlanePropertyStatistics) == 40, "the reduction sends 40 bytes per mapper");
static_assert(std::is_trivially_copyable_v<SensorPlanePropertyStatistics>);

FluidPropertySensor::ExportSensorSamplesCSVInterface::~ExportSensorSamplesCSVInterface() = default;

FluidPropertySensor::FluidPropertySensor(Spatial* owner)
    : m_owner(owner)
{
    m_mappers.reserve(kNumMappers);
    m_mappers.push_back(std::make_unique<SensorPlaneFlowRateMapper>(this));
    m_mappers.push_back(
        std::make_unique<SensorPlaneVelocityMagnitudeMapper>(this, Math::vec3f(1.0f, 1.0f, 1.0f), true));
    for (const Math::vec3f& axis :
        { Math::vec3f(1.0f, 0.0f, 0.0f), Math::vec3f(0.0f, 1.0f, 0.0f), Math::vec3f(0.0f, 0.0f, 1.0f) })
        m_mappers.push_back(std::make_unique<SensorPlaneVelocityMagnitudeMapper>(this, axis, false));
    m_mappers.push_back(std::make_unique<SensorPlaneDensityMapper>(this));
    m_mappers.push_back(std::make_unique<SensorPlanePressureMapper>(this));
    m_mappers.push_back(std::make_unique<SensorPlaneTemperatureMapper>(this));
    m_mappers.push_back(std::make_unique<SensorPlaneTangentialVelocityMapper>(this));
    m_mappers.push_back(std::make_unique<SensorPlaneNormalVelocityMapper>(this));
}

FluidPropertySensor::~FluidPropertySensor() = default;

void FluidPropertySensor::updatePropertiesBasedOnTimestep(double dt)
{
    if (!m_owner || !m_owner->scene())
        return;
    Keyframes::keyframeVelocities(
        m_owner, &m_linearVelocity, &m_angularVelocity, &m_scaleVelocity, m_owner->currentSceneState().m_time, dt);
}

Math::vec3d FluidPropertySensor::pointVelocity(const Math::vec3d& point) const
{
    // The stored pose: the owners' worker threads ask concurrently while nothing moves the owner.
    const Math::vec3d centre = m_owner ? m_owner->storedGlobalPosition() : Math::vec3d(0.0, 0.0, 0.0);
    const Math::vec3d r = point - centre;
    const Math::vec3d& v = m_linearVelocity;
    const Math::vec3d& w = m_angularVelocity;
    const Math::vec3d& s = m_scaleVelocity;
    return Math::vec3d(v[0] + (w[1] * r[2] - w[2] * r[1]) + s[0] * r[0],
        v[1] + (w[2] * r[0] - w[0] * r[2]) + s[1] * r[1], v[2] + (w[0] * r[1] - w[1] * r[0]) + s[2] * r[2]);
}

void FluidPropertySensor::registerStatistics(Object* object)
{
    for (const auto& mapper : m_mappers)
        mapper->registerStats(object);
}

void FluidPropertySensor::mpiReduceStatistics()
{
    MPI::World* world = MPI::World::Instance();
    if (!world->implementation().supportsDistributedComputation())
        return;
    const auto future = world->queueRunInMPIThread([this, world] {
        std::vector<SensorPlanePropertyStatistics> records;
        records.reserve(m_mappers.size());
        for (const auto& mapper : m_mappers)
            records.push_back(mapper->statistics());
        const std::size_t workers = world->workerNodes().size();
        if (workers >= 2) {
            const std::size_t bytes = records.size() * sizeof(SensorPlanePropertyStatistics);
            std::vector<SensorPlanePropertyStatistics> all(workers * records.size());
            world->implementation().gatherData(reinterpret_cast<const unsigned char*>(records.data()), bytes,
                reinterpret_cast<unsigned char*>(all.data()), 0);
            if (world->ownNodeRank() == 0) {
                for (std::size_t worker = 1; worker < workers; ++worker)
                    for (std::size_t k = 0; k < records.size(); ++k) {
                        const SensorPlanePropertyStatistics& other = all[worker * records.size() + k];
                        SensorPlanePropertyStatistics& record = records[k];
                        record.min = std::min(record.min, other.min);
                        record.max = std::max(record.max, other.max);
                        record.sum += other.sum;
                        record.count += other.count;
                    }
            }
            world->implementation().broadcastData(reinterpret_cast<unsigned char*>(records.data()), bytes, 0);
        }
        for (std::size_t k = 0; k < records.size(); ++k)
            m_mappers[k]->statistics() = records[k];
    });
    world->waitForMessages(future, "Reduce sensor statistics");
}

std::vector<std::string> FluidPropertySensor::namesOfMeasuredValues()
{
    std::vector<std::string> names;
    const int index = staticMetaObject.indexOfEnumerator("PropertyMapper");
    if (index < 0)
        return names;
    const QMetaEnum enumeration = staticMetaObject.enumerator(index);
    for (int k = 0; k < enumeration.keyCount(); ++k)
        names.emplace_back(enumeration.key(k));
    return names;
}

PositionalSensorData FluidPropertySensor::exportTable()
{
    std::vector<std::string> names = namesOfMeasuredValues();
    // An entry for every name the callbacks may look up, so that no lookup inserts one while samples arrive.
    names.emplace_back();
    return PositionalSensorData("SensorPlaneData", names);
}

void FluidPropertySensor::exportData(bool localCoordinates, const std::vector<std::string>& valueNames,
    ExportSensorSamplesCSVInterface* owner, PositionalSensorData& table) const
{
    // The value column of each mapper, -1 for none; fixed once the owner has sized the table, so that the
    // sample callback reads neither the names nor the table's map.
    std::array<std::int64_t, kNumMappers> columns;
    columns.fill(-1);
    const auto isActive = [this](std::size_t mapper) {
        return std::find(m_activeMappers.begin(), m_activeMappers.end(), mapper) != m_activeMappers.end();
    };
    const auto resize = [&](std::size_t samples) {
        for (std::size_t k = 0; k < kNumMappers && k < valueNames.size(); ++k) {
            if (valueNames[k].empty() || !isActive(k))
                continue;
            table.addValueColumn(valueNames[k], false);
            columns[k] = static_cast<std::int64_t>(table.sensorDataInfo(valueNames[k]).firstValueColumn);
        }
        table.setNumRows(samples);
    };
    const auto sample = [&](std::size_t row, const Math::vec3f& position, const DensityPropertyResult& result) {
        table.numRows();
        table.setRowPosition(row, position);
        for (const std::uint32_t k : m_activeMappers) {
            if (k >= kNumMappers || columns[k] < 0)
                continue;
            const float value = result.valid ? static_cast<float>(result.values[k]) : 0.0f;
            table.setRowValue(row, static_cast<std::size_t>(columns[k]), value);
        }
    };
    owner->gatherCSVSensorData(localCoordinates, resize, sample);
}

} // namespace Merix::Core
