// The sensor mesh's sampling run: the samples of the solid's singular cell, chunk by chunk in parallel, each chunk
// through three passes over the liquids around it (spacing survey, support estimate for mixed spacings,
// property accumulation), then the update's statistics and the export's rows on top of it.

#include "core/parallel/omp_wrappers.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/sensor_mesh.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace {

using Result = FluidPropertySensor::DensityPropertyResult;
using PropertyStatistics = std::array<SensorPlanePropertyStatistics, FluidPropertySensor::kNumMappers>;

/// Object masks of the query: the rigid subsamplings of every level, and the fluids among the neighbours.
constexpr std::uint32_t kSampleMask = 0x1c0u;
constexpr std::uint32_t kFluidMask = 0x18u;
/// Scales the sample area handed to the flow rate.
constexpr double kAreaFactor = 0.699999988079071;

/// What the passes read of one liquid (or one of its MPI companions), looked up once per run.
struct FluidEntry
{
    const ParticleSolver* solver = nullptr;
    SensorPlaneParticleData data;
    const SphSolver* sph = nullptr;
    double spacing = 0.0;
    double volume = 0.0;
    double supportRadius = 0.0;
    /// The cubic spline: 1/h, σ = C/(h/s)^d (kernel value times s^d), C for unit support and d.
    float inverseSupportRadius = 0.0f;
    float sigma = 0.0f;
    double unitConstant = 0.0;
    std::int64_t dimension = 3;
};

/// The run's fixed inputs, read by every thread.
struct RunSetup
{
    std::vector<FluidEntry> fluids;
    std::vector<std::uint32_t> active;
    const FluidPropertySensor* properties = nullptr;
    Math::quatf orientation;
    double sampleArea = 0.0;
    bool workerDomain = false;
    AABB domain;
    ParticleProvider::FilterMask filter { kFluidMask, 2u };
    const Math::vec3f* normals = nullptr;
    const float* kernelSums = nullptr;
    std::size_t chunkSize = 128;

    const FluidEntry* find(const ParticleColliderInterface* object) const
    {
        for (const FluidEntry& entry : fluids)
            if (static_cast<const ParticleColliderInterface*>(entry.solver) == object)
                return &entry;
        return nullptr;
    }
};

/// The cubic spline of the liquids' kernels, 0 from q = 1 on.
float cubicSpline(float q)
{
    return q < 1.0f ? Kernel::Smoothing::CubicSpline::shape(q) : 0.0f;
}

bool insideDomain(const AABB& box, const Math::vec3f& p)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(box.min()[axis] <= p[axis] && p[axis] < box.max()[axis]))
            return false;
    return true;
}

/// The rule of the support estimate and of the single-resolution accumulation: the node's radius, the fluid's.
struct NeighborRadius
{
    float operator()(float, float other) const { return other; }
};

/// The multi-resolution accumulation: one radius everywhere.
struct FixedRadius
{
    float radius;
    float operator()(float, float) const { return radius; }
};

/// The chunk size of a query over `samples` samples: 128 below 262144, else samples / 2048 up to 2048.
std::uint64_t chunkSizeFor(std::uint64_t samples)
{
    if (samples < 262144)
        return 128;
    return std::min<std::uint64_t>(samples / 2048, 2048);
}

/// The finalisation factor of property `k` (the mappers' finalizeValueFactor, without the virtual call).
float finalizeFactor(std::uint32_t k, float areaFactor, const Result& record)
{
    switch (static_cast<FluidPropertySensor::PropertyMapper>(k)) {
    case FluidPropertySensor::PropertyMapper::FlowRate:
        return areaFactor;
    case FluidPropertySensor::PropertyMapper::Density:
        return 1.0f;
    default:
        return static_cast<float>(1.0 / record.weightSum);
    }
}

template <class Visitor>
void processChunk(const RunSetup& setup, const Visitor& visitor, std::vector<SensorPlaneSample>& samples,
    const RigidParticleSubsampling& cell, int chunkIndex, const auto& sampleFn)
{
    const BVHNode* node = visitor.m_node;
    const std::uint32_t begin = node->m_begin;
    const std::uint32_t count = node->m_end - begin;
    Result* results = visitor.m_scratch;
    for (std::uint32_t i = 0; i < count; ++i)
        results[i] = Result {};
    const Math::vec3f* own = visitor.m_object->m_bvh.m_container.m_positions.data();

    // Spacing survey: every fluid that passes the mask, connected or not; objects of other kinds are skipped.
    const ParticleSolver* smallest = nullptr;
    const ParticleSolver* largest = nullptr;
    visitor.forNeighbors(
        setup.filter,
        [&](const auto& neighbor) {
            const auto* solver = dynamic_cast<const ParticleSolver*>(neighbor.m_neighbor->m_object);
            if (!solver)
                return;
            const double s = solver->spacing();
            if (!smallest || smallest->spacing() > s)
                smallest = solver;
            if (!largest || s > largest->spacing())
                largest = solver;
        },
        SPHEngine::NeighorRadiusMax {});
    const bool multiResolution = smallest && largest && !(smallest->spacing() == largest->spacing());
    const double largestSupport = multiResolution ? largest->supportRadius() : 0.0;

    if (multiResolution) {
        visitor.forNeighbors(
            setup.filter,
            [&](const auto& neighbor) {
                const FluidEntry* fluid = setup.find(neighbor.m_neighbor->m_object);
                if (!fluid)
                    return;
                const Math::vec3f* theirs = neighbor.m_neighbor->m_bvh.m_container.m_positions.data();
                const double volume = fluid->volume;
                const double h = fluid->supportRadius;
                neighbor.processSphNeighborsSingle([&](Result& record, std::uint32_t i, std::uint32_t j) {
                    if (setup.workerDomain && !insideDomain(setup.domain, own[i]))
                        return;
                    const float r = (own[i] - theirs[j]).length();
                    const auto w = static_cast<double>(fluid->sigma * cubicSpline(r * fluid->inverseSupportRadius));
                    record.weightSum += w * volume;
                    record.inverseSupportRadius += w * volume * h;
                });
            },
            NeighborRadius {});
        for (std::uint32_t i = 0; i < count; ++i) {
            Result& record = results[i];
            double h = largestSupport;
            if (std::abs(record.weightSum) >= SensorMesh::kWeightThreshold)
                h = std::min(record.inverseSupportRadius / record.weightSum, largestSupport);
            record.weightSum = 0.0;
            record.inverseSupportRadius = 1.0 / h;
        }
    }

    // The samples as the mappers see them: world position, world normal and the surface's velocity there.
    samples.resize(count);
    const SensorPlaneFlowRateMapper& flowRate = setup.properties->flowRateMapper();
    for (std::uint32_t i = 0; i < count; ++i) {
        SensorPlaneSample& sample = samples[i];
        sample.position = own[begin + i];
        sample.normal = setup.orientation.rotatedVector(setup.normals[begin + i]);
        sample.surfaceVelocity = flowRate.surfaceVelocity(sample.position);
    }

    const std::uint32_t* active = setup.active.data();
    const std::size_t activeCount = setup.active.size();
    const FluidPropertySensor& properties = *setup.properties;
    const auto accumulate = [&](const auto& neighbor) {
        const FluidEntry* fluid = setup.find(neighbor.m_neighbor->m_object);
        if (!fluid)
            return;
        const Math::vec3f* theirs = neighbor.m_neighbor->m_bvh.m_container.m_positions.data();
        const FluidEntry entry = *fluid;
        const auto unitConstant = static_cast<float>(entry.unitConstant);
        const auto spacing = static_cast<float>(entry.spacing);
        neighbor.processSphNeighborsSingle([&](Result& record, std::uint32_t i, std::uint32_t j) {
            if (setup.workerDomain && !insideDomain(setup.domain, own[i]))
                return;
            const float r = (own[i] - theirs[j]).length();
            float w;
            if (multiResolution) {
                const auto k = static_cast<float>(record.inverseSupportRadius);
                const float sk = spacing * k;
                const float scale = entry.dimension == 2 ? sk * sk : (entry.dimension == 3 ? sk * sk * sk : sk);
                w = unitConstant * scale * cubicSpline(r * k);
            } else {
                w = entry.sigma * cubicSpline(r * entry.inverseSupportRadius);
            }
            record.weightSum += w;
            const auto restDensity = entry.sph ? static_cast<float>(entry.sph->getParticleRestDensity(j)) : 0.0f;
            record.density += restDensity * w;
            const SensorPlaneSample& sample = samples[i - begin];
            for (std::size_t a = 0; a < activeCount; ++a) {
                const std::uint32_t k = active[a];
                record.values[k] += properties.mappedValue(k, entry.data, j, sample) * w;
            }
            record.valid = true;
        });
    };
    if (multiResolution)
        visitor.forNeighbors(setup.filter, accumulate, FixedRadius { static_cast<float>(largestSupport) });
    else
        visitor.forNeighbors(setup.filter, accumulate, NeighborRadius {});

    for (std::uint32_t i = 0; i < count; ++i) {
        Result& record = results[i];
        const std::uint32_t index = begin + i;
        if (std::abs(record.weightSum) < SensorMesh::kWeightThreshold) {
            record.valid = false;
        } else if (record.valid) {
            const float kernelSum = setup.kernelSums ? setup.kernelSums[index] : 0.0f;
            // A cell without its own kernel sums stands for its plain area.
            const double area
                = kernelSum > 0.0f && std::isfinite(kernelSum) ? setup.sampleArea / kernelSum : setup.sampleArea;
            const auto areaFactor = static_cast<float>(area * kAreaFactor);
            for (std::size_t a = 0; a < activeCount; ++a) {
                const std::uint32_t k = active[a];
                record.values[k] *= finalizeFactor(k, areaFactor, record);
            }
        }
        sampleFn(chunkIndex, static_cast<std::uint64_t>(index), own[index], record);
    }
    (void)cell;
}

} // namespace

void SensorMesh::collectConnectedLiquids()
{
    std::vector<SphLiquidSolver*>& liquids = m_fluidProperties.m_solvers;
    liquids.clear();
    particlesInputSlot().forEachConnectedObject([&liquids](ParticleProvider* provider) {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(provider);
        if (liquid && liquid->behavior() != NodeState::inactive)
            liquids.push_back(liquid);
    });
}

bool SensorMesh::propertyAvailable(const std::string& name) const
{
    const std::vector<SphLiquidSolver*>& liquids = m_fluidProperties.m_solvers;
    if (liquids.empty())
        return false;
    if (name == "Density")
        return true;
    for (const SphLiquidSolver* liquid : liquids) {
        if (!liquid->isParticleDataTypeLoaded(name, true))
            return false;
        if (name == "temperature") {
            const BufferSet::AbstractBuffer* column = liquid->particlesConst()->findBuffer("temperature");
            if (!liquid->thermodynamicsActive() || !column || !column->isEnabled())
                return false;
        }
    }
    return true;
}

template <class Prepare, class PerSample>
void SensorMesh::runSampling(bool workerDomain, const Prepare& prepare, const PerSample& perSample)
{
    m_fluidProperties.m_solvers.clear();
    SphRigid* rigid = connectedRigid();
    if (particlesInputSlot().size() == 0 || !rigid)
        return;
    collectConnectedLiquids();
    if (m_fluidProperties.m_solvers.empty())
        return;
    ensureHasRigidBuffers();

    RigidParticleSubsampling* cell = rigid->singularSubsampling(false);
    const auto* normals
        = cell ? cell->particlesConst()->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true) : nullptr;
    if (!normals || !normals->isEnabled()) {
        logCritical("Sensor mesh needs rigids normals, which are missing! This should never happen. Please contact "
                    "the TALMOR support.");
        return;
    }

    m_fluidProperties.m_owner = rigid;
    std::vector<std::uint32_t>& active = m_fluidProperties.m_activeMappers;
    active.clear();
    for (std::uint32_t k = 0; k < FluidPropertySensor::kNumMappers; ++k) {
        SensorPlanePropertyMapper& mapper = *m_fluidProperties.m_mappers[k];
        mapper.statistics() = SensorPlanePropertyStatistics {};
        if (propertyAvailable(mapper.fluidProperty()))
            active.push_back(k);
    }
    if (active.empty())
        return;

    rigid->updateWorldTransform();
    RunSetup setup;
    setup.active = active;
    setup.properties = &m_fluidProperties;
    setup.orientation = MeshSensorHelper::toFloat(rigid->globalOrientation());
    setup.sampleArea = rigid->spacing() * rigid->spacing();
    setup.workerDomain = workerDomain;
    setup.filter = ParticleProvider::FilterMask { kFluidMask, workerDomain ? 1u : 2u };

    auto* collider = dynamic_cast<BVHCollider*>(MeshSensorHelper::sceneCollider(*this));
    const SceneState* state = MeshSensorHelper::sceneState(*this);
    if (!collider || !state)
        return;
    // The collider's update may reorder the cell's columns: their items are read only after it.
    collider->updateGridForPostprocessing(state->m_time);
    normals = cell->particlesConst()->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true);
    const auto* kernelSums = cell->particlesConst()->getTypedBuffer<float>("AgnosticAdaptedKernelSum", true);
    setup.normals = normals && normals->isEnabled() ? normals->typedData() : nullptr;
    setup.kernelSums = kernelSums && kernelSums->isEnabled() ? kernelSums->typedData() : nullptr;
    if (!setup.normals)
        return;
    const BVHNode* node = collider->findNodeForRigid(rigid);
    if (!node)
        throwCritical<std::runtime_error>(
            "Could not find rigid " + rigid->objectName().toStdString() + " in collider!");

    MPI::World* world = MPI::World::Instance();
    if (workerDomain)
        if (ParticleWorldState* particles = MeshSensorHelper::sceneParticleWorldState(*this))
            for (SphLiquidSolver* liquid : m_fluidProperties.m_solvers)
                liquid->waitForPersistentMpiData(*particles);

    // The run's liquids with their MPI companions, whose particles count as the liquid's.
    for (SphLiquidSolver* liquid : m_fluidProperties.m_solvers) {
        ParticleSolver* local = liquid->getAssociatedMpiWorkerObject();
        for (const ParticleSolver* solver :
            { static_cast<ParticleSolver*>(liquid), local, local ? local->mpiRemoteObject() : nullptr }) {
            if (!solver || setup.find(solver))
                continue;
            FluidEntry entry;
            entry.solver = solver;
            entry.data = SensorPlaneParticleData::resolve(solver);
            entry.sph = dynamic_cast<const SphSolver*>(solver);
            entry.spacing = solver->spacing();
            entry.volume = solver->particleVolume();
            if (entry.sph) {
                const Kernel::CubicSplineKernel& kernel = entry.sph->cubicSplineKernels().own();
                entry.supportRadius = entry.sph->supportRadius();
                entry.inverseSupportRadius = kernel.inverseSupportRadius();
                entry.sigma = kernel.radiusAgnosticValueCoefficient();
                entry.unitConstant = kernel.sigma();
                entry.dimension = kernel.dimension();
            }
            setup.fluids.push_back(entry);
        }
    }

    SPHEngine::OptionalParams params;
    if (workerDomain) {
        setup.domain = world->ownWorkerNode().m_ownershipAABB;
        params.m_region = setup.domain;
    }
    SPHEngine::QueryObject query;
    query.initialize(collider, node, kSampleMask, params);
    // Only the singular cell's samples index "SensorMeshData"; other cells of the solid are left out.
    std::vector<SPHEngine::QueryObject::ParticleObject> kept;
    bool otherCells = false;
    for (const SPHEngine::QueryObject::ParticleObject& object : query.m_particleObjects) {
        if (object.m_object->m_object == static_cast<const ParticleColliderInterface*>(cell))
            kept.push_back({ object.m_object, 0 });
        else if (object.m_object->m_uniqueId == rigid->uniqueID())
            otherCells = true;
    }
    if (otherCells && !m_warnedSeveralCells) {
        m_warnedSeveralCells = true;
        qWarning().noquote() << "Sensor mesh" << objectName()
                             << "measures only the single cell of its solid; the solid's other cells are left out.";
    }
    query.m_particleObjects = std::move(kept);
    query.m_total
        = query.m_particleObjects.empty() ? 0 : query.m_particleObjects.front().m_object->m_bvh.root()->numElements();
    query.m_chunkSize = chunkSizeFor(query.m_total);
    query.m_chunkCount = (query.m_total + query.m_chunkSize - 1) / query.m_chunkSize;
    setup.chunkSize = query.m_chunkSize;

    prepare(static_cast<int>(query.m_chunkCount), static_cast<std::uint64_t>(rigid->getNumParticles()));
    if (query.m_chunkCount == 0)
        return;

    auto queue = SPHEngine::createQueue(
        [](int) {
            std::vector<SensorPlaneSample> samples;
            samples.reserve(2048);
            return samples;
        },
        OMP::get_max_threads());
    SPHEngine::NeighborlessQuery::queueProcessParticles<Result>(*queue, query, [&](const auto& visitor) {
        const auto chunkIndex = static_cast<int>(visitor.m_node->m_begin / setup.chunkSize);
        processChunk(setup, visitor, visitor.m_threadData->m_value, *cell, chunkIndex, perSample);
    });
    queue->execute();
}

void SensorMesh::processSensorSamples(bool workerDomain, const PrepareSamples& prepare, const ProcessSample& sample)
{
    runSampling(workerDomain, prepare, sample);
}

void SensorMesh::update(const SceneState* state, double dt)
{
    const auto start = std::chrono::system_clock::now();
    const bool distributed = state && !state->synchronizedMPIDataAvailable();
    std::vector<PropertyStatistics> perChunk;
    float* values = nullptr;
    std::size_t valueCount = 0;
    const std::int32_t selected = m_fluidProperties.m_propertyMapper;
    const std::vector<std::uint32_t>& active = m_fluidProperties.m_activeMappers;
    runSampling(
        distributed,
        [&](int chunks, std::uint64_t) {
            perChunk.assign(static_cast<std::size_t>(chunks), PropertyStatistics {});
            values = m_sensorData.data();
            valueCount = m_sensorData.buffer() ? m_sensorData.buffer()->size() : 0;
        },
        [&](int chunk, std::uint64_t index, const Math::vec3f&, const Result& record) {
            if (index >= valueCount)
                return;
            if (!record.valid) {
                values[index] = kNoNeighbors;
                return;
            }
            PropertyStatistics& statistics = perChunk[static_cast<std::size_t>(chunk)];
            for (const std::uint32_t k : active)
                statistics[k].fold(record.values[k]);
            values[index] = static_cast<float>(record.values[static_cast<std::size_t>(selected)]);
        });

    for (const PropertyStatistics& part : perChunk)
        for (const std::uint32_t k : active) {
            SensorPlanePropertyStatistics& total = m_fluidProperties.m_mappers[k]->statistics();
            total.min = std::min(part[k].min, total.min);
            if (part[k].max > total.max)
                total.max = part[k].max;
            total.sum += part[k].sum;
            total.count += part[k].count;
        }
    if (distributed)
        m_fluidProperties.mpiReduceStatistics();
    for (const auto& mapper : m_fluidProperties.m_mappers)
        mapper->statistics().finalize();
    const double time = state ? state->m_time : 0.0;
    if (const FloatRecorder* recorder = statisticsRecorder())
        for (const auto& mapper : m_fluidProperties.m_mappers)
            if (propertyAvailable(mapper->fluidProperty()))
                mapper->logStatistics(static_cast<float>(time), dt, *recorder);
    setStatisticsChanged();
    synchronizeSensorData();
    if (m_updateTiming) {
        m_updateTiming->updateForAverageReduction();
        m_updateTiming->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
    }
}

void SensorMesh::gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample)
{
    SphRigid* rigid = connectedRigid();
    if (particlesInputSlot().size() == 0 || !rigid) {
        logCritical("Can't gather CSV data because connections are missing!");
        return;
    }
    Math::matrix44f toObject;
    runSampling(
        false,
        [&](int, std::uint64_t samples) {
            resize(static_cast<std::size_t>(samples));
            toObject = MeshSensorHelper::worldToObject(*rigid);
        },
        [&](int, std::uint64_t index, const Math::vec3f& position, const Result& record) {
            sample(static_cast<std::size_t>(index), localCoordinates ? toObject * position : position, record);
        });
}

void SensorMesh::exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
    const std::vector<std::string>& valueNames, ProgressInterface* progress)
{
    FrameSynchronizer* handler = MeshSensorHelper::sceneHandler(*this);
    if (!handler || lastFrame < firstFrame || !m_csvItem)
        return;
    m_fluidProperties.exportSampleDataToCSV(
        handler, *m_csvItem, firstFrame, lastFrame, localCoordinates, valueNames, this, progress);
    synchronizeSensorData();
}

std::unique_ptr<BufferSet> SensorMesh::exportSampleDataToBufferSet(
    bool localCoordinates, const std::vector<std::string>& valueNames)
{
    return m_fluidProperties.exportSampleDataToBufferSet(localCoordinates, valueNames, this);
}

} // namespace Merix::Core
