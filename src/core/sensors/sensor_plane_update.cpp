#include "core/sensors/sensor_plane.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/float_recorder.h"
#include "core/timing/scene_state.h"
#include "core/utility/aabb.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/sph_kernel.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_node.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kPlaneZeroLength = 2.220446049250313e-15;
constexpr float kPlaneFloatMax = 3.4028235e38f;

/// The rotated axis, normalised in double; a vanishing one is refused as the vector types refuse it.
Math::vec3f checkedPlaneAxis(const Math::quatd& rotation, const Math::vec3d& axis)
{
    Math::vec3d v = rotation.rotatedVector(axis);
    const double length = std::sqrt(v.dot(v));
    if (length < kPlaneZeroLength)
        throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
    return Math::cast<float>(v / length);
}

float planeKernelShape(float q)
{
    if (q >= 1.0f)
        return 0.0f;
    return Kernel::Smoothing::CubicSpline::shape(q);
}

/// What the block evaluation reads of one connected liquid, resolved once per update.
struct PlaneLiquidInfo
{
    /// The particle sets of one liquid: the scene solver's own, its MPI worker object's, and those of the remote
    /// solver the worker object is linked to.
    enum Set { Own = 0, Worker = 1, Remote = 2 };
    static constexpr int kSets = 3;

    std::array<const ParticleProvider*, kSets> providers {};
    std::array<const Math::vec3f*, kSets> positions {};
    std::array<SensorPlaneParticleData, kSets> data {};
    const SphSolver* liquid = nullptr;
    double spacing = 0.0;
    double supportRadius = 0.0;
    float invH = 0.0f;
    float kernelNorm = 0.0f;
    float particleVolume = 0.0f;
    double sigma = 0.0;
    unsigned dimension = 3;
};

/// Everything one evaluation of the blocks reads, copied into the block map.
struct PlaneBlockContext
{
    SensorPlane* plane = nullptr;
    const FluidPropertySensor* component = nullptr;
    const BVHCollider* collider = nullptr;
    FieldWrapper<float>::FieldEntry* entries = nullptr;
    std::vector<PlaneLiquidInfo> liquids;
    std::array<std::uint32_t, FluidPropertySensor::kNumMappers> mappers {};
    std::size_t mapperCount = 0;
    Math::vec3f origin;
    Math::vec3f u;
    Math::vec3f v;
    Math::vec3f normal;
    double scaleX = 1.0;
    double scaleZ = 1.0;
    int width = 0;
    int height = 0;
    int blocksX = 0;
    float cellArea = 0.0f;
    double coarsestSupportRadius = 0.0;
    bool noSynchronizedData = false;
    AABB domain;
    bool relativeFlowRate = false;
};

bool insidePlaneDomain(const AABB& box, const Math::vec3f& p)
{
    for (int k = 0; k < 3; ++k)
        if (!(p[k] >= box.min()[k] && p[k] < box.max()[k]))
            return false;
    return true;
}

/// The connected liquid whose particle set `provider` is, and which of its sets; null for particles of other
/// solvers.
const PlaneLiquidInfo* planeLiquidOf(const PlaneBlockContext& context, const ParticleProvider* provider, int& set)
{
    for (const PlaneLiquidInfo& info : context.liquids)
        for (int k = 0; k < PlaneLiquidInfo::kSets; ++k)
            if (info.providers[static_cast<std::size_t>(k)]
                && provider == info.providers[static_cast<std::size_t>(k)]) {
                set = k;
                return &info;
            }
    return nullptr;
}

/// The cell ranges a particle at plane coordinates (pu, pv) reaches in the block at (x0, y0).
struct PlaneCellRange
{
    int i0, i1, j0, j1;
};

PlaneCellRange planeCellRange(const PlaneBlockContext& c, float pu, float pv, float ru, float rv, int x0, int y0)
{
    const auto w = static_cast<float>(c.width);
    const auto h = static_cast<float>(c.height);
    PlaneCellRange r;
    r.i0 = std::max(0, static_cast<int>((pu - ru) * w) - x0);
    r.i1 = std::min(SensorPlane::kBlockSize - 1, static_cast<int>(std::ceil((pu + ru) * w)) - x0);
    r.j0 = std::max(0, static_cast<int>((pv - rv) * h) - y0);
    r.j1 = std::min(SensorPlane::kBlockSize - 1, static_cast<int>(std::ceil((pv + rv) * h)) - y0);
    return r;
}

void evaluatePlaneBlock(
    const PlaneBlockContext& c, std::size_t b, SensorPlane::UpdateThreadData& data, const SensorPlane::PerCell& perCell)
{
    constexpr int kBlock = SensorPlane::kBlockSize;
    const int x0 = static_cast<int>(b % static_cast<std::size_t>(c.blocksX)) * kBlock;
    const int y0 = static_cast<int>(b / static_cast<std::size_t>(c.blocksX)) * kBlock;
    const auto cellCentre = [&c](int x, int y) {
        const float fx = (static_cast<float>(x) + 0.5f) / static_cast<float>(c.width) - 0.5f;
        const float fz = (static_cast<float>(y) + 0.5f) / static_cast<float>(c.height) - 0.5f;
        return c.origin + c.u * (fx * static_cast<float>(c.scaleX)) + c.v * (fz * static_cast<float>(c.scaleZ));
    };

    AABB box;
    for (const auto& [x, y] : { std::pair { x0, y0 }, std::pair { x0, y0 + kBlock }, std::pair { x0 + kBlock, y0 },
             std::pair { x0 + kBlock, y0 + kBlock } })
        box.insertPoint(cellCentre(x, y));

    for (auto& record : data.cellResults)
        record = FluidPropertySensor::DensityPropertyResult();
    data.selectedSubsets.clear();
    const bool outsideDomain = c.noSynchronizedData && !box.intersects(c.domain);
    if (!outsideDomain) {
        const auto r = static_cast<float>(c.coarsestSupportRadius);
        box = AABB(box.min() - Math::vec3f(r, r, r), box.max() + Math::vec3f(r, r, r));
        data.subsets.clear();
        const ParticleProvider::FilterMask mask { 0x18, c.noSynchronizedData ? 1u : 2u };
        c.collider->getParticlesInAABB(box, mask, &data.subsets);
        for (int j = 0; j < kBlock; ++j)
            for (int i = 0; i < kBlock; ++i)
                data.cellCentres[static_cast<std::size_t>(j * kBlock + i)] = cellCentre(x0 + i, y0 + j);
        for (const ParticleSubSet& subset : data.subsets) {
            int set = PlaneLiquidInfo::Own;
            if (planeLiquidOf(c, subset.m_provider, set))
                data.selectedSubsets.push_back(&subset);
        }
        // Coarsest first; a handful of entries.
        const auto spacingOf = [&c](const ParticleSubSet* s) {
            int set = PlaneLiquidInfo::Own;
            return planeLiquidOf(c, s->m_provider, set)->spacing;
        };
        std::stable_sort(data.selectedSubsets.begin(), data.selectedSubsets.end(),
            [&](const ParticleSubSet* a, const ParticleSubSet* bb) { return spacingOf(a) > spacingOf(bb); });
    }

    if (!data.selectedSubsets.empty()) {
        int set = PlaneLiquidInfo::Own;
        const PlaneLiquidInfo& coarsest = *planeLiquidOf(c, data.selectedSubsets.front()->m_provider, set);
        const double h = coarsest.supportRadius;
        const auto r2 = static_cast<float>(h * h);
        const auto ru = static_cast<float>(h / c.scaleX);
        const auto rv = static_cast<float>(h / c.scaleZ);
        const auto invScaleX = static_cast<float>(1.0 / c.scaleX);
        const auto invScaleZ = static_cast<float>(1.0 / c.scaleZ);
        const auto planeCoordinates = [&](const Math::vec3f& p, float& pu, float& pv) {
            const Math::vec3f d = p - c.origin;
            pu = d.dot(c.u) * invScaleX + 0.5f;
            pv = d.dot(c.v) * invScaleZ + 0.5f;
        };
        const bool multiResolution
            = coarsest.spacing != planeLiquidOf(c, data.selectedSubsets.back()->m_provider, set)->spacing;
        const auto visit = [&](const ParticleSubSet& subset, const auto& body) {
            int from = PlaneLiquidInfo::Own;
            const PlaneLiquidInfo& info = *planeLiquidOf(c, subset.m_provider, from);
            const Math::vec3f* positions = info.positions[static_cast<std::size_t>(from)];
            const SensorPlaneParticleData& particleData = info.data[static_cast<std::size_t>(from)];
            if (!positions)
                return;
            for (std::uint32_t k = 0; k < subset.m_indices.size(); ++k) {
                const std::uint32_t particle = subset.m_indices[k];
                const Math::vec3f& p = positions[particle];
                float pu = 0.0f;
                float pv = 0.0f;
                planeCoordinates(p, pu, pv);
                const PlaneCellRange range = planeCellRange(c, pu, pv, ru, rv, x0, y0);
                for (int j = range.j0; j <= range.j1; ++j)
                    for (int i = range.i0; i <= range.i1; ++i) {
                        const std::size_t cell = static_cast<std::size_t>(j * kBlock + i);
                        const Math::vec3f& centre = data.cellCentres[cell];
                        if (c.noSynchronizedData && !insidePlaneDomain(c.domain, centre))
                            continue;
                        const Math::vec3f diff = p - centre;
                        const float d2 = diff.dot(diff);
                        if (!(d2 < r2))
                            continue;
                        body(info, particleData, particle, cell, std::sqrt(d2));
                    }
            }
        };

        if (multiResolution) {
            for (const ParticleSubSet* subset : data.selectedSubsets)
                visit(*subset,
                    [&](const PlaneLiquidInfo& info, const SensorPlaneParticleData&, std::uint32_t, std::size_t cell,
                        float d) {
                        const float w = static_cast<float>(info.kernelNorm * planeKernelShape(d * info.invH))
                            * info.particleVolume;
                        auto& record = data.cellResults[cell];
                        record.weightSum += w;
                        record.inverseSupportRadius += w * info.supportRadius;
                    });
            for (auto& record : data.cellResults) {
                const double hc = std::abs(record.weightSum) >= kPlaneZeroLength
                    ? record.inverseSupportRadius / record.weightSum
                    : h;
                record.weightSum = 0.0;
                record.inverseSupportRadius = 1.0 / std::min(hc, h);
            }
        }

        // The sensor surface's velocity once per cell, not per particle.
        std::array<SensorPlaneSample, SensorPlane::kBlockCells> samples;
        if (c.mapperCount > 0) {
            const SensorPlaneFlowRateMapper& flowRate = c.component->flowRateMapper();
            for (std::size_t cell = 0; cell < SensorPlane::kBlockCells; ++cell) {
                samples[cell].position = data.cellCentres[cell];
                samples[cell].normal = c.normal;
                if (c.relativeFlowRate)
                    samples[cell].surfaceVelocity = flowRate.surfaceVelocity(samples[cell].position);
            }
        }
        for (const ParticleSubSet* subset : data.selectedSubsets)
            visit(*subset,
                [&](const PlaneLiquidInfo& info, const SensorPlaneParticleData& particleData, std::uint32_t particle,
                    std::size_t cell, float d) {
                    auto& record = data.cellResults[cell];
                    float w = 0.0f;
                    if (!multiResolution) {
                        w = info.kernelNorm * planeKernelShape(d * info.invH);
                    } else {
                        const auto k = static_cast<float>(record.inverseSupportRadius);
                        const float f = static_cast<float>(info.spacing) * k;
                        const float fd = info.dimension == 2 ? f * f : info.dimension == 3 ? f * f * f : f;
                        w = planeKernelShape(k * d) * static_cast<float>(info.sigma) * fd;
                    }
                    // The rest density of the particle in the set it came from.
                    const SphSolver* owner = particleData.liquid ? particleData.liquid : info.liquid;
                    const auto restDensity = static_cast<float>(owner->getParticleRestDensity(particle));
                    record.weightSum += w;
                    record.density += restDensity * w;
                    for (std::size_t m = 0; m < c.mapperCount; ++m) {
                        const std::uint32_t mapper = c.mappers[m];
                        record.values[mapper]
                            += w * c.component->mappedValue(mapper, particleData, particle, samples[cell]);
                    }
                    record.valid = true;
                });
    }

    for (int y = y0; y < std::min(y0 + kBlock, c.height); ++y)
        for (int x = x0; x < std::min(x0 + kBlock, c.width); ++x) {
            if (!c.entries[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + x].active)
                continue;
            auto& record = data.cellResults[static_cast<std::size_t>((y - y0) * kBlock + (x - x0))];
            if (std::abs(record.weightSum) < kPlaneZeroLength) {
                record.valid = false;
            } else if (record.valid) {
                for (std::size_t m = 0; m < c.mapperCount; ++m) {
                    const std::uint32_t mapper = c.mappers[m];
                    record.values[mapper] *= c.component->m_mappers[mapper]->finalizeValueFactor(c.cellArea, &record);
                }
            }
            perCell(x, y, record, data);
        }
}

} // namespace

bool SensorPlane::mapperAvailable(std::size_t index) const
{
    const auto& solvers = m_fluidPropertySensor.m_solvers;
    if (solvers.empty() || index >= m_fluidPropertySensor.m_mappers.size())
        return false;
    const std::string name = m_fluidPropertySensor.m_mappers[index]->fluidProperty();
    if (name == "Density")
        return true;
    for (const SphLiquidSolver* liquid : solvers) {
        if (!liquid->isParticleDataTypeLoaded(name, true))
            return false;
        if (name == "temperature") {
            // Heat transport on: the liquid's thermal column is enabled.
            const BufferSet::AbstractBuffer* column = liquid->particlesConst()->findBuffer(name);
            if (!column || !column->isEnabled())
                return false;
        }
    }
    return true;
}

void SensorPlane::updateDeferred(
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state, double dt)
{
    setStatisticsChanged();
    const bool dataAvailable = mapperAvailable(static_cast<std::size_t>(m_fluidPropertySensor.m_propertyMapper));
    auto list = std::make_unique<UpdateList>(OMP::get_max_threads(), CreateUpdateThreadData {});
    const bool noSynchronizedData = state && !state->synchronizedMPIDataAvailable();
    const double time = state ? state->m_time : (scene() ? sceneContext()->sceneState().m_time : 0.0);
    const double threshold = m_densityThreshold;
    const std::size_t selected = static_cast<std::size_t>(m_fluidPropertySensor.m_propertyMapper);

    const PerCell perCell = [this, noSynchronizedData, dataAvailable, threshold, selected](int x, int y,
                                const FluidPropertySensor::DensityPropertyResult& record, UpdateThreadData& data) {
        if (!record.valid)
            return;
        if (!noSynchronizedData && dataAvailable) {
            FieldEntry& entry = m_field->at(x, y);
            entry.valid = true;
            entry.value = static_cast<float>(record.values[selected]);
            entry.visible = record.density > threshold;
            if (entry.visible) {
                data.visibleMin = std::min(data.visibleMin, static_cast<double>(entry.value));
                data.visibleMax = std::max(data.visibleMax, static_cast<double>(entry.value));
            }
        }
        for (const std::uint32_t m : m_fluidPropertySensor.m_activeMappers)
            data.mapperStats[m].fold(record.values[m]);
    };
    const PerThread perThread = [this](UpdateThreadData& data) {
        for (const std::uint32_t m : m_fluidPropertySensor.m_activeMappers) {
            SensorPlanePropertyStatistics& s = m_fluidPropertySensor.m_mappers[m]->statistics();
            const SensorPlanePropertyStatistics& t = data.mapperStats[m];
            s.min = std::min(s.min, t.min);
            s.max = std::max(s.max, t.max);
            s.sum += t.sum;
            s.count += t.count;
        }
        m_minValue = std::min(m_minValue, static_cast<float>(data.visibleMin));
        m_maxValue = std::max(m_maxValue, static_cast<float>(data.visibleMax));
    };
    const auto start = [this, dataAvailable, time] {
        if (dataAvailable || m_lastDataWarningTime == time)
            return;
        qWarning().noquote() << "\"" + objectName() + "\""
                             << ": Selected particle data to visualize not available for at least one connected "
                                "solver";
        m_lastDataWarningTime = time;
    };
    updateField(
        list, noSynchronizedData, [] {}, perCell, perThread, start);
    if (!noSynchronizedData)
        regenerateImage(list.get());
    list->addMaster([this, time, dt] {
        if (const FloatRecorder* recorder = statisticsRecorder())
            for (std::size_t m = 0; m < m_fluidPropertySensor.m_mappers.size(); ++m)
                if (mapperAvailable(m))
                    m_fluidPropertySensor.m_mappers[m]->logStatistics(static_cast<float>(time), dt, *recorder);
        Q_EMIT sensorDataChanged();
    });
    queues.push_back(std::move(list));
}

void SensorPlane::updateField(const std::unique_ptr<UpdateList>& list, bool noSynchronizedData,
    const std::function<void()>& prepare, const PerCell& perCell, const PerThread& perThread,
    const std::function<void()>& start)
{
    // A list left half-built by an error must not run when it is destroyed.
    try {
        prepareUpdate();
        if (!m_field || m_field->width() != m_cellsX || m_field->height() != m_cellsZ)
            reinitializeField();
        else if (!noSynchronizedData && !m_field->data().empty())
            FieldWrapper<float>::reset(list.get(), 0.0f);
        m_maxValue = 0.0f;
        m_minValue = 0.0f;
        if (m_fluidPropertySensor.m_solvers.empty()) {
            regenerateImage(list.get());
            return;
        }
        start();
        std::vector<std::uint32_t>& active = m_fluidPropertySensor.m_activeMappers;
        active.clear();
        for (std::uint32_t i = 0; i < FluidPropertySensor::kNumMappers; ++i) {
            m_fluidPropertySensor.m_mappers[i]->statistics() = SensorPlanePropertyStatistics();
            if (mapperAvailable(i))
                active.push_back(i);
        }
        if (!active.empty()) {
            m_maxValue = -kPlaneFloatMax;
            m_minValue = kPlaneFloatMax;
            Collider* sceneCollider = scene() ? sceneContext()->collider() : nullptr;
            if (sceneCollider)
                sceneCollider->updateGridForPostprocessing(sceneContext()->sceneState().m_time);
            updateWorldTransform();
            const Math::quatd& rotation = storedGlobalOrientation();
            PlaneBlockContext context;
            context.u = checkedPlaneAxis(rotation, Math::vec3d(1.0, 0.0, 0.0));
            context.v = checkedPlaneAxis(rotation, Math::vec3d(0.0, 0.0, 1.0));
            Math::vec3d n = rotation.rotatedVector(Math::vec3d(0.0, 1.0, 0.0));
            n.normalize();
            context.normal = Math::cast<float>(n);
            context.cellArea = static_cast<float>(cellSize() * cellSize());
            prepare();

            if (noSynchronizedData)
                for (SphLiquidSolver* liquid : m_fluidPropertySensor.m_solvers)
                    liquid->waitForPersistentMpiData(sceneContext()->particleWorldState());

            const int width = m_field->width();
            const int height = m_field->height();
            const auto blocksX = static_cast<int>(std::ceil(static_cast<float>(width) * 0.0625f));
            const auto blocksZ = static_cast<int>(std::ceil(static_cast<float>(height) * 0.0625f));
            const std::size_t blocks = static_cast<std::size_t>(blocksX) * static_cast<std::size_t>(blocksZ);
            const auto* collider = dynamic_cast<const BVHCollider*>(sceneCollider);
            if (blocks > 0 && collider) {
                context.plane = this;
                context.component = &m_fluidPropertySensor;
                context.collider = collider;
                context.entries = m_field->data().data();
                context.origin = Math::cast<float>(storedGlobalPosition());
                context.scaleX = scale()[0];
                context.scaleZ = scale()[2];
                context.width = width;
                context.height = height;
                context.blocksX = blocksX;
                context.noSynchronizedData = noSynchronizedData;
                context.relativeFlowRate = m_fluidPropertySensor.flowRateIsRelative();
                if (noSynchronizedData) {
                    MPI::World* world = MPI::World::Instance();
                    context.domain = world->ownWorkerNode().m_ownershipAABB;
                }
                context.mapperCount = active.size();
                std::copy(active.begin(), active.end(), context.mappers.begin());
                double coarsest = -1.0;
                for (SphLiquidSolver* liquid : m_fluidPropertySensor.m_solvers) {
                    PlaneLiquidInfo info;
                    info.liquid = liquid;
                    info.spacing = liquid->spacing();
                    info.supportRadius = liquid->supportRadius();
                    info.invH = static_cast<float>(1.0 / info.supportRadius);
                    info.dimension = liquid->dimensionExponent();
                    const unsigned dimensionIndex = std::clamp(info.dimension, 1u, 3u) - 1u;
                    info.sigma = Kernel::Smoothing::CubicSpline::kSigma[dimensionIndex];
                    info.particleVolume = static_cast<float>(liquid->particleVolume());
                    info.kernelNorm = static_cast<float>(info.sigma
                        / std::pow(info.supportRadius, static_cast<double>(info.dimension)) * liquid->particleVolume());
                    const auto addSet = [&info](int set, const ParticleSolver* solver) {
                        const auto k = static_cast<std::size_t>(set);
                        info.providers[k] = solver;
                        const auto* column = solver->particlesConst()->getTypedBuffer<Math::vec3f>("Position", true);
                        info.positions[k] = column ? column->typedData() : nullptr;
                        info.data[k] = SensorPlaneParticleData::resolve(solver);
                    };
                    addSet(PlaneLiquidInfo::Own, liquid);
                    if (ParticleSolver* worker = liquid->getAssociatedMpiWorkerObject()) {
                        addSet(PlaneLiquidInfo::Worker, worker);
                        if (ParticleSolver* remote = worker->mpiRemoteObject())
                            addSet(PlaneLiquidInfo::Remote, remote);
                    }
                    if (info.spacing > coarsest) {
                        coarsest = info.spacing;
                        context.coarsestSupportRadius = info.supportRadius;
                    }
                    context.liquids.push_back(info);
                }
                list->mapWithLocalData(
                    blocks,
                    [context = std::move(context), perCell](
                        std::size_t b, UpdateThreadData& data) { evaluatePlaneBlock(context, b, data, perCell); },
                    ParallelUtils::ScheduleHints::dynamic(1));
            }
            list->addFold([perThread](UpdateThreadData& data) { perThread(data); }, ParallelUtils::FoldUnordered);
        }
        list->addBarrier();
        list->addMaster([this, noSynchronizedData] {
            if (noSynchronizedData)
                m_fluidPropertySensor.mpiReduceStatistics();
            for (const auto& mapper : m_fluidPropertySensor.m_mappers)
                mapper->statistics().finalize();
        });
    } catch (...) {
        list->setWasExecuted(true);
        throw;
    }
}

void SensorPlane::gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample)
{
    auto list = std::make_unique<UpdateList>(OMP::get_max_threads(), CreateUpdateThreadData {});
    Math::vec3f u;
    Math::vec3f v;
    int nx = 0;
    int nz = 0;
    const auto prepare = [&] {
        const Math::quatd& rotation = storedGlobalOrientation();
        u = checkedPlaneAxis(rotation, Math::vec3d(1.0, 0.0, 0.0));
        v = checkedPlaneAxis(rotation, Math::vec3d(0.0, 0.0, 1.0));
        nx = m_field->width();
        nz = m_field->height();
        resize(static_cast<std::size_t>(nx) * static_cast<std::size_t>(nz));
    };
    const PerCell perCell
        = [&](int x, int y, const FluidPropertySensor::DensityPropertyResult& record, UpdateThreadData&) {
              const std::size_t index = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + x;
              Math::vec3f position(static_cast<float>(x), static_cast<float>(y), 0.0f);
              if (!localCoordinates)
                  computeGlobalPositionFromBarycentricCoordinates(u, v,
                      (static_cast<float>(x) + 0.5f) / static_cast<float>(nx),
                      (static_cast<float>(y) + 0.5f) / static_cast<float>(nz), position);
              sample(index, position, record);
          };
    updateField(
        list, false, prepare, perCell, [](UpdateThreadData&) {}, [] {});
    list->execute();
}

} // namespace Merix::Core
