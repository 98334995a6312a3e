#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Merix::Core {

namespace {

using Result = YPlusSensor::YPlusSensorResult;
using YPlusStats = YPlusSensor::YPlusStatistics;

struct YPlusResultListCreator
{
    std::vector<Result> operator()(int) const { return {}; }
};

} // namespace

// Statistics.

void YPlusStats::addYPlusStatsAtRelativePosition(const double& yPlus)
{
    minimum = std::min(minimum, yPlus);
    maximum = std::max(maximum, yPlus);
    sum += yPlus;
    hasData = true;
    ++count;
}

YPlusStats& YPlusStats::operator+=(const YPlusStats& other)
{
    minimum = std::min(minimum, other.minimum);
    maximum = std::max(maximum, other.maximum);
    sum += other.sum;
    visualizedMin = std::min(visualizedMin, other.visualizedMin);
    visualizedMax = std::max(visualizedMax, other.visualizedMax);
    count += other.count;
    hasData = hasData || other.hasData;
    return *this;
}

void YPlusStats::finalizeStatistics(bool reduceOverWorkers)
{
    if (reduceOverWorkers) {
        *this = MeshSensorHelper::reduceOverWorkers(*this, "Reduce y+ sensor statistics");
    }
    if (hasData) {
        sum /= static_cast<double>(count);
    } else {
        minimum = maximum = sum = 0.0;
        visualizedMin = visualizedMax = 0.0;
    }
}

void YPlusStats::write(YPlusSensor* sensor)
{
    const std::vector<StatisticRegisterItemBase*>& items = sensor->yPlusStatistics();
    if (items.size() != 3)
        return;
    const double values[] = { minimum, maximum, sum };
    for (std::size_t k = 0; k < 3; ++k) {
        items[k]->updateForAverageReduction();
        items[k]->logFloat(static_cast<float>(values[k]));
    }
}

void YPlusSensor::registerStatistics()
{
    MeshSensorTypedBase::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Scalar = units::dimensionless::scalar;
    m_statisticItems = { registerStatistic<Scalar, float>(Identifier("y+", StatisticType::Minimum()), " "),
        registerStatistic<Scalar, float>(Identifier("y+", StatisticType::Maximum()), " "),
        registerStatistic<Scalar, float>(Identifier("y+", StatisticType::Average()), " ") };
}

// Measurement.

BVHCollider* YPlusSensor::fetchCollider() const
{
    return dynamic_cast<BVHCollider*>(MeshSensorHelper::sceneCollider(*this));
}

void YPlusSensor::update(const SceneState* state, double)
{
    if (!hasInitializedScene())
        return;
    SphRigid* rigid = connectedRigid();
    if (rigid && state && particlesInputSlot().size() > 0 && rigid->behavior() != NodeState::inactive) {
        m_collider = fetchCollider();
        const bool waitForMpiData = !state->synchronizedMPIDataAvailable();
        const auto measure = [&](YPlusStats& statistics, SphRigid* solid) {
            std::vector<YPlusStats> slots;
            updateStats(
                waitForMpiData, solid, [&slots](unsigned long n) { slots.resize(n); },
                [](YPlusMapSamplingExtension* record, unsigned long i) {
                    if (float* current = record->m_currentYPlus.data())
                        current[i] = NO_MEASURED_DATA;
                },
                [&](unsigned long slot, YPlusMapSamplingExtension* record, unsigned long i, Math::vec3f,
                    YPlusSensorResult* result) {
                    float* current = record->m_currentYPlus.data();
                    if (!current)
                        return;
                    YPlusStats& partial = slots[slot];
                    if (result->valid) {
                        partial.addYPlusStatsAtRelativePosition(result->yPlus);
                        current[i] = static_cast<float>(result->yPlus);
                    }
                    const float shown = visualizedData(record).data()[i];
                    if (shown != NO_MEASURED_DATA) {
                        partial.visualizedMin = std::min(partial.visualizedMin, static_cast<double>(shown));
                        partial.visualizedMax = std::max(partial.visualizedMax, static_cast<double>(shown));
                    }
                });
            for (const YPlusStats& partial : slots)
                statistics += partial;
        };
        MeshSensorHelper::update<YPlusSensor, MapData, YPlusStats>(
            waitForMpiData, this, m_mapData.get(), m_collider, rigid, 0, state, measure);
        clearLazyUpdateRequired();
        return;
    }
    clearMeasurementDisplay();
}

void YPlusSensor::updateStats(bool waitForMpiData, SphRigid* solid, const PrepareSlots& prepareSlots,
    const ResetSample& resetSample, const FinishSample& finishSample)
{
    BVHCollider* bvh = m_collider;
    if (!bvh || !solid)
        return;
    const std::pair<std::uint64_t, std::uint64_t> chunkRange = bvh->getRigidChunkIndexRange(*solid);
    const std::uint64_t firstChunk = chunkRange.first;
    const std::uint64_t endChunk = chunkRange.second;
    // One statistics slot per chunk: a chunk is measured by one thread, and the slots are summed in chunk order.
    const std::uint64_t chunks = endChunk > firstChunk ? endChunk - firstChunk : 0;
    prepareSlots(static_cast<unsigned long>(chunks));
    if (chunks == 0)
        return;

    std::vector<const SphLiquidSolver*> liquids;
    particlesInputSlot().forEachConnectedObject([&liquids](ParticleProvider* provider) {
        if (const auto* liquid = dynamic_cast<const SphLiquidSolver*>(provider))
            liquids.push_back(liquid);
    });
    const auto connectedLiquidOf = [&liquids](const ColliderObject* object) -> const SphLiquidSolver* {
        auto* solver = dynamic_cast<ParticleSolver*>(object->m_object);
        if (!solver)
            return nullptr;
        for (const SphLiquidSolver* liquid : liquids)
            if (solver == liquid || solver == const_cast<SphLiquidSolver*>(liquid)->getAssociatedMpiWorkerObject()
                || solver->getAssociatedMpiWorkerObject() == liquid)
                return dynamic_cast<const SphLiquidSolver*>(solver);
        return nullptr;
    };

    const ParticleProvider::FilterMask filter { 24u, waitForMpiData ? 1u : 2u };
    const AABB ownership = MPI::World::Instance()->ownWorkerNode().m_ownershipAABB;
    solid->updateWorldTransform();
    const Math::quatf orientation = MeshSensorHelper::toFloat(solid->globalOrientation());
    const double roughness = solid->wallFunctionRoughnessFactor();
    const auto radiusScale = static_cast<float>(m_radiusScale);
    const NormalOptions side = m_normalOptions;
    const std::vector<BVHCollider::RigidChunk>& rigidChunks = bvh->rigidChunks();

    ParallelUtils::OpList<unsigned char, YPlusResultListCreator> list(
        OMP::get_max_threads(), YPlusResultListCreator {});
    list.mapWithLocalData(
        chunks,
        [&](std::size_t k, std::vector<Result>& results) {
            const BVHCollider::RigidChunk& chunk = rigidChunks[firstChunk + k];
            RigidParticleSubsampling* cell = chunk.m_subsampling;
            YPlusMapSamplingExtension* record = cell->findComponent<YPlusMapSamplingExtension>();
            // A cell the sensor attached no record to is not measured.
            if (!record)
                return;
            const BVHNode* node = chunk.m_node;
            const std::uint32_t begin = node->m_begin;
            const Math::vec3f* samples = cell->positionRef().data();
            const unsigned int* ids = cell->particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
            const auto* normalColumn = cell->particlesConst()->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true);
            const Math::vec3f* normals
                = normalColumn && normalColumn->isEnabled() ? normalColumn->typedData() : nullptr;
            const auto counted
                = [&](std::uint32_t i) { return !waitForMpiData || MPI::ownsPosition(ownership, samples[i].data()); };
            for (std::uint32_t i = begin; i < node->m_end; ++i)
                if (counted(i))
                    resetSample(record, i);
            results.assign(node->m_end - begin, Result {});
            const auto radius = static_cast<float>(maxQueryRadius(cell, defaultPairwiseQueryRadiusFunc()));
            // Without normals (no normal user yet) no side can be told; outside the worker's box nothing is its own.
            const bool measurable = normals && (!waitForMpiData || node->m_aabb.intersects(ownership));
            const auto visit = [&](const ColliderObject* object) {
                if (object->m_type != ColliderObject::FluidObject)
                    return;
                const SphLiquidSolver* liquid = connectedLiquidOf(object);
                if (!liquid)
                    return;
                const BufferSet* particles = object->m_object->particlesConst();
                const Math::vec3f* fluid = particles->getTypedBuffer<Math::vec3f>("Position")->typedData();
                const Math::vec3f* velocities = particles->getTypedBuffer<Math::vec3f>("Velocity")->typedData();
                const std::uint8_t* flags = particles->getTypedBuffer<std::uint8_t>("Flags")->typedData();
                const auto& kernel = liquid->cubicSplineKernels().boundary();
                const float inverseH = kernel.inverseSupportRadius();
                const float c = kernel.radiusAgnosticValueCoefficient();
                const auto reporter = ParticleBVHQueries::makeSimdPairReporter(
                    [&](std::uint32_t f, std::uint32_t s, float) {
                        if (static_cast<std::int32_t>(ids[s]) < 0 || flags[f] == ParticleSolver::kFlagDeleted)
                            return;
                        const Math::vec3f d = samples[s] - fluid[f];
                        const float q = d.length() / radiusScale * inverseH;
                        float shape = 0.0f;
                        if (q < 0.5f) {
                            shape = 6.0f * (q * q * q - q * q) + 1.0f;
                        } else if (q < 1.0f) {
                            const float o = 1.0f - q;
                            shape = 2.0f * o * o * o;
                        }
                        const Math::vec3f n = orientation.rotatedVector(normals[s]);
                        const float t = d.dot(n);
                        if ((side == NormalOptions::OneSided && !(t > 0.0f))
                            || (side == NormalOptions::OneSided_Flipped && t > 0.0f))
                            return;
                        const float w = c * shape;
                        if (std::abs(w) < 1e-6f)
                            return;
                        const double y = YPlusComputer::computeYPlus(
                            liquid, static_cast<double>(std::abs(t)), velocities[f], n, roughness);
                        Result& result = results[s - begin];
                        result.valid = true;
                        result.yPlus += static_cast<double>(w) * y;
                        result.weight += w;
                    },
                    radius * radius);
                ParticleBVHQueries::findCollidingParticles_Simd(
                    object->m_bvh.root(), fluid, node, samples, radius, reporter);
            };
            if (measurable)
                bvh->traverseCollidingObjectLeaves(node->m_aabb, radius, filter, false, visit);
            for (std::uint32_t i = begin; i < node->m_end; ++i) {
                if (!counted(i) || static_cast<std::int32_t>(ids[i]) < 0)
                    continue;
                Result& result = results[i - begin];
                result.yPlus
                    = std::abs(result.weight) >= 1e-6f ? result.yPlus / static_cast<double>(result.weight) : 0.0;
                finishSample(k, record, i, samples[i], &result);
            }
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

// Export.

std::vector<std::string> YPlusSensor::namesOfMeasuredValues() const
{
    return { "CurrentY+", "EvaluatedNormal" };
}

std::unique_ptr<PositionalSensorData> YPlusSensor::initForExport(const std::vector<std::string>& names) const
{
    auto table = std::make_unique<PositionalSensorData>("Y+SensorData", namesOfMeasuredValues());
    for (const std::string& name : names)
        if (!name.empty())
            table->addValueColumn(name, name == "EvaluatedNormal");
    return table;
}

void YPlusSensor::updateForExport(bool local, PositionalSensorData& table, const YPlusMapSamplingExtension* record,
    unsigned long index, Math::vec3f& position, const Math::matrix44f& toLocal, YPlusSensorResult* result,
    SphRigid* solid) const
{
    if (local)
        position = toLocal * position;
    const std::uint64_t row = record->subsampling()->globalOffset() + index;
    if (row >= table.numRows())
        throwCritical<std::out_of_range>(table.tableName() + "::write: row out of range");
    table.setRowPosition(row, position);
    const SensorDataInfo& yPlus = table.sensorDataInfo("CurrentY+");
    if (yPlus.isExported)
        table.setRowValue(row, yPlus.firstValueColumn, static_cast<float>(result->yPlus));
    const SensorDataInfo& normal = table.sensorDataInfo("EvaluatedNormal");
    if (normal.isExported) {
        const auto* column
            = record->subsampling()->particlesConst()->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true);
        Math::vec3f n = column && column->isEnabled() ? column->typedData()[index] : Math::vec3f(0.0f, 0.0f, 0.0f);
        if (!local)
            n = MeshSensorHelper::toFloat(solid->storedGlobalOrientation()).rotatedVector(n);
        for (std::size_t k = 0; k < 3; ++k)
            table.setRowValue(row, normal.firstValueColumn + k, n[static_cast<int>(k)]);
    }
}

void YPlusSensor::measureForExport(bool local, PositionalSensorData& table, SphRigid* rigid)
{
    const Math::matrix44f toLocal = MeshSensorHelper::worldToObject(*rigid);
    rigid->updateWorldTransform();
    updateStats(
        false, rigid, [](unsigned long) {}, [](YPlusMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, YPlusMapSamplingExtension* record, unsigned long index, Math::vec3f position,
            YPlusSensorResult* result) {
            updateForExport(local, table, record, index, position, toLocal, result, rigid);
        });
}

void YPlusSensor::exportSampleDataToCSV(
    int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names, ProgressInterface* progress)
{
    SceneContext* owner = sceneContext();
    SphRigid* rigid = nullptr;
    rigidInputSlot().forEachConnectedObject([&rigid](SphRigid* peer) { rigid = rigid ? rigid : peer; });
    Collider* collider = MeshSensorHelper::sceneCollider(*this);
    if (!owner || !collider || !hasInitializedScene() || !rigid || particlesInputSlot().size() == 0
        || lastFrame < firstFrame)
        return;
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    m_collider = fetchCollider();
    MeshSensorHelper::exportSampleDataToCSV<YPlusMapSamplingExtension>(*table, this, collider, rigid, firstFrame,
        lastFrame, progress, csvExportItem(), owner, [&] { measureForExport(local, *table, rigid); });
}

std::unique_ptr<BufferSet> YPlusSensor::exportSampleDataToBufferSet(bool local, const std::vector<std::string>& names)
{
    SphRigid* rigid = nullptr;
    rigidInputSlot().forEachConnectedObject([&rigid](SphRigid* peer) { rigid = rigid ? rigid : peer; });
    if (!hasInitializedScene() || !MeshSensorHelper::sceneCollider(*this) || !rigid || particlesInputSlot().size() == 0)
        return nullptr;
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    m_collider = fetchCollider();
    rigid->regenerateParticles(false);
    table->setNumRows(rigid->getNumParticles());
    measureForExport(local, *table, rigid);
    return table->toBufferSet();
}

} // namespace Merix::Core
