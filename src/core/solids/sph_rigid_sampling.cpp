// The sampling driver of a boundary-particle solid: regeneration on demand with its limit check, the restoration
// from the cache that it tries first and its generation paths, the post-processing of a whole solid and of single
// cells, and the dynamic and adaptive sampling rules with the listeners that take part in them.

#include "core/solids/sph_rigid.h"

#include "core/context/frame_synchronizer.h"
#include "core/context/scene_context.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_cache_format.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solver_components/spacing_source_interface.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/lazy_update.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <new>
#include <string>

namespace Merix::Core {

namespace {

/// Runs the MPI synchronisation when the regeneration ends, also while an exception leaves it. A failure of the
/// synchronisation is logged and dropped: thrown from a destructor it would end the process.
class SamplingSyncGuard
{
public:
    explicit SamplingSyncGuard(SphRigid& solid)
        : m_solid(solid)
    { }
    ~SamplingSyncGuard()
    {
        try {
            m_solid.mpiSyncParticleSampling();
        } catch (const std::exception& error) {
            qCritical() << m_solid.objectName() << "Synchronizing the particle sampling failed:" << error.what();
        } catch (...) {
            qCritical() << m_solid.objectName() << "Synchronizing the particle sampling failed.";
        }
    }
    SamplingSyncGuard(const SamplingSyncGuard&) = delete;
    SamplingSyncGuard& operator=(const SamplingSyncGuard&) = delete;

private:
    SphRigid& m_solid;
};

std::uint64_t millisecondsSinceEpoch()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count())
        / 1000000u;
}

} // namespace

// The regeneration driver.

bool SphRigid::regenerateParticles(bool takeSceneTimestamp)
{
    if (!isParticleSamplingDirty())
        return false;
    // The old sampling's particle sets go: views held into them would read freed memory.
    if (SceneContext* owner = sceneContext())
        if (FrameSynchronizer* driver = owner->frameSynchronizer())
            driver->refuseWhileColumnsViewed();

    // Levels: one per connected liquid level with adaptive sampling, else the base level alone.
    const bool adaptive = usesAdaptiveSampling();
    const std::size_t numLevels = adaptive ? getNumConnectedSolverLevels() : 1;
    if (m_samplings.size() > numLevels)
        m_samplings.resize(numLevels);
    for (std::size_t level = m_samplings.size(); level < numLevels; ++level)
        m_samplings.push_back(std::make_unique<UniformRigidSampling>(this, level));
    // The first liquid's dimension decides which particles the sampling keeps and how their volumes are summed.
    updateSampledPlane();
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
        level->recreateKernel();
    m_samplings.front()->setServesAllLevels(!adaptive);

    const SamplingSyncGuard sync(*this);
    if (MPI::World::Instance()->ownNodeRank() != 0 || tryToLoadParticleSamplingFromDisk())
        return false;

    clearSphParticles();
    updateWorldTransform();
    const bool lazy = usesLazySampling();
    if (!lazy)
        ensureHasSingleSubsampling();
    updateStaticBoundaryDomains();
    try {
        if (!lazy)
            checkSamplingMemoryRequirements();
        // Made before the generation: once memory has run out, composing it could fail too.
        const QString outOfMemory
            = objectName() + QStringLiteral(" is trying to allocate more memory than the system provides.");
        try {
            generateBoundaryParticles();
        } catch (const std::bad_alloc&) {
            qCritical().noquote() << outOfMemory;
            throw;
        }
    } catch (const std::exception& error) {
        qCritical() << "Exception when generating particles for " << objectName() << ": " << error.what()
                    << "- Sampling aborted!";
        // The listeners are not told of an aborted sampling, yet levels and cells may be gone: the collider
        // must not keep them.
        notifyColliderOfResampling();
        if (ExecutableSettings::Instance()->hostModeFlag)
            throw;
        return false;
    }

    setDirtyParticleSampling(false);
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
        if (level->isSimulationLevel())
            for (RigidParticleSubsampling* cell : level->activeSubsamplings())
                cell->setSortingConsistentWithCollider(false, true);
    // The stamp names the sampling's inputs: "sceneSamplingTimestamp" is set whenever they change (a raised dirty
    // flag of an initialised solid), so a sampling made again from unchanged inputs keeps the stamp the saved scene,
    // the cache and the frames' extension data carry. A clock stamp here made a run of a scene saved before it
    // write a sampling and frames that a later process, opening the scene's older stamp, took as not matching.
    // Only a solid never stamped takes the clock.
    if (sceneSamplingTimestamp() == 0)
        setSceneSamplingTimestamp(millisecondsSinceEpoch());
    setSamplingTimestamp(sceneSamplingTimestamp());
    if (SceneContext* owner = sceneContext(); owner && serializeParticleSamplingToDisk()) {
        if (maySaveParticleSampling())
            saveParticleSampling(false);
        else
            m_samplingCacheBehind = true;
        owner->setUnsavedSampling(!takeSceneTimestamp);
    }
    const ThermoEnums::ThermodynamicSystemType type = thermodynamicSystemType();
    if ((type == kConstantTemperature || type == kConstantHeatflux)
        && (nonuniformThermalBoundaryCondition(TensorFieldEnums::Temperature)
            || nonuniformThermalBoundaryCondition(TensorFieldEnums::HeatFlux)))
        loadStaticThermalBoundary();
    invokeResamplingListeners();
    return true;
}

void SphRigid::updateSampledPlane()
{
    m_samplesLiquidPlane = firstFluidDimension() == 2;
}

// Restoring the sampling from the cache, which a regeneration tries first.

bool SphRigid::loadParticleSampling()
{
    if (!serializeParticleSamplingToDisk())
        return false;
    const std::string path = getParticleSamplingFileName();
    if (path.empty())
        return false;
    std::ifstream file;
    if (!openDataFile(file, QString::fromStdString(path)))
        return false;
    std::int32_t version = 0;
    if (!readRaw(file, version) || (version != SAMPLING_FILE_VERSION && version != LAZYSAMPLING_FILE_VERSION)) {
        qWarning() << "Could not load " << QString::fromStdString(path);
        return false;
    }
    std::uint64_t timestamp = 0;
    const bool dynamic = version == LAZYSAMPLING_FILE_VERSION;
    if (!readRaw(file, timestamp) || timestamp != sceneSamplingTimestamp() || dynamic != usesLazySampling()) {
        if (consoleDebug())
            qInfo() << "Particle sampling for " << objectName() << "does not match the scene."
                    << " Scene sampling: " << sceneSamplingTimestamp() << ", particle timestamp: " << timestamp;
        return false;
    }

    // The collider must not keep the cells that the load replaces.
    clearSphParticles();
    UniformRigidSampling& base = *m_samplings.front();
    base.setServesAllLevels(!usesAdaptiveSampling());
    if (!base.loadParticleSampling(file, dynamic))
        return false;
    if (dynamic) {
        setupSamplingResources();
        for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
            if (level->levelIndex() != 0)
                level->generateSamplingObjects();
    } else {
        postProcessParticleGeneration(false, 0);
    }

    setSamplingTimestamp(timestamp);
    setDirtyParticleSampling(false);
    m_samplingCacheBehind = false;
    updateRelevantSubsamplings();
    invokeResamplingListeners();
    const ThermoEnums::ThermodynamicSystemType type = thermodynamicSystemType();
    if ((type == kConstantTemperature || type == kConstantHeatflux)
        && (nonuniformThermalBoundaryCondition(TensorFieldEnums::Temperature)
            || nonuniformThermalBoundaryCondition(TensorFieldEnums::HeatFlux)))
        loadStaticThermalBoundary();
    if (consoleDebug())
        qInfo() << "Loaded particle sampling for " << objectName() << "with sampling timestamp " << samplingTimestamp();
    return true;
}

bool SphRigid::tryToLoadParticleSamplingFromDisk()
{
    if (!m_tryLoadSamplingFromDisk)
        return false;
    m_tryLoadSamplingFromDisk = false;
    return loadParticleSampling();
}

// The generation paths.

void SphRigid::generateBoundaryParticles()
{
    const ScopedPerformanceTiming timing(createScopedPerformanceTiming("Sample Boundary", false, false));
    if (triangleMesh().getNumTriangles() == 0)
        return;
    if (m_particleSamplingMethod == Mesh_Independent) {
        if (usesLazySampling()) {
            generateBoundaryParticles_Lazy();
            return;
        }
        generateBoundaryParticles_Grid();
    } else {
        const auto start = std::chrono::steady_clock::now();
        sampleTriangles();
        if (StatisticRegisterItemBase* item
            = getBaseByIdentifier(StatisticMetaInfo::Identifier("Sampling Triangles", StatisticType::None()))) {
            item->updateForAverageReduction();
            item->logFloat(static_cast<float>(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
        }
        sampleVerticesAndEdges();
        removeDroppedObjectSpaceParticles(0);
    }
    postProcessParticleGeneration(true, 0);
}

void SphRigid::generateBoundaryParticles_Grid()
{
    if (SceneContext* owner = sceneContext())
        if (ProgressInterface* progress = owner->progressInterface()) {
            progress->setProgressText(QStringLiteral("Sampling boundary for ") + objectName());
            progress->setProgress(0);
        }
    setupSamplingResources();
    m_samplings.front()->generateBoundaryParticles_Grid();
    // The tree is needed again only by the next regeneration; its node pools go now.
    m_samplingMesh->m_bvh.clear(true, 4096);
}

void SphRigid::generateBoundaryParticles_Lazy()
{
    setupSamplingResources();
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
        level->generateSamplingObjects();
    m_colorsOutdated = true;
}

void SphRigid::generateBoundarySamplingForSubrigid(
    RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources)
{
    if (cell->sampling()->levelIndex() == 0 && loadBoundarySamplingForSubrigidFromDisk(cell))
        return;
    cell->m_dataOffset = -1;
    // The collider samples cells in parallel tasks, which an exception must not leave.
    try {
        generateBoundarySamplingForSubrigidImpl(cell, resources);
    } catch (const std::exception& error) {
        cell->particleSet().resize(0);
        qCritical() << "Exception when generating particles for " << objectName() << ": " << error.what()
                    << "- Sampling aborted!";
    }
    cell->postProcessParticleGeneration(true);
    m_colorsOutdated = true;
}

void SphRigid::generateBoundarySamplingForSubrigidImpl(
    RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources)
{
    cell->sampling()->generateBoundarySamplingForSubrigidImpl(cell, resources);
}

void SphRigid::postProcessParticleGeneration(bool assignIds, int level)
{
    synchronizeMassWithDensityAndVolume();
    m_colorsOutdated = true;
    if (getNumParticles() == 0)
        return;
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        updateWorldSpaceParticles(queues);
        ParallelUtils::mergedExecution(queues);
    }

    RigidParticleSubsampling* cell = singularSubsampling(false);
    const std::size_t count = cell->getNumParticles();
    const Math::vec3f* positions = cell->objectSpacePositions();
    AABB region;
    {
        const auto create = [](int) { return AABB(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        if (count > 0)
            list.mapWithLocalData(count, [positions](std::size_t i, AABB& box) { box.insertPoint(positions[i]); });
        list.addFold([&region](AABB& box) { region.merge(box); }, ParallelUtils::FoldOrdered);
        list.execute();
    }
    cell->setSamplingRegion(0, region, 1.0f);

    if (assignIds) {
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(getNumParticleChunks(), [this](std::size_t c) {
            const ParticleChunk chunk = getParticleChunk(c);
            auto* target = static_cast<RigidParticleSubsampling*>(chunk.array);
            unsigned int* ids = target->particleSet().getTypedBuffer<unsigned int>("ID")->typedData();
            for (std::size_t i = chunk.begin; i < chunk.end; ++i)
                ids[i] = static_cast<unsigned int>(i);
        });
        list.execute();
    }
    updateMassBuffers();
    m_thermoSolver->updateBoundaryConditionBuffers(false);
    if (const BufferSet::AbstractBuffer* normals = cell->particleSet().findBuffer("objectSpaceNormal");
        normals && normals->isEnabled())
        computeParticleNormals(level);
    if (enableMeshColoring())
        triangleMeshOutputSlot().forEachConnectedObject([](Node* peer) {
            const auto* meshSensor = dynamic_cast<const MeshSensorInterface*>(peer);
            if (auto* sensor = dynamic_cast<LazyUpdateTarget*>(peer);
                sensor && meshSensor && meshSensor->enableMeshColoring())
                sensor->updateLazy();
        });
}

void SphRigid::clearSphParticles()
{
    m_numDomainDeletedParticles = 0;
    if (usesLazySampling()) {
        if (SceneContext* owner = sceneContext())
            if (auto* collider = dynamic_cast<BVHCollider*>(owner->collider()))
                collider->invalidateCachedRigids();
        return;
    }
    RigidParticleSubsampling* cell = m_samplings.front()->numSubsamplings() > 0 ? getSubsampling(0) : nullptr;
    if (!cell)
        return;
    if (cell->m_collider)
        cell->m_collider->removeEntries(cell);
    cell->particleSet().resize(0);
}

std::uint64_t SphRigid::estimateNumSampledParticles() const
{
    const IndexedTriMesh& mesh = const_cast<SphRigid*>(this)->triangleMesh();
    const Math::vec3f* vertices = mesh.getPositions().data();
    const std::vector<TriangleIndexed>& triangles = mesh.getTriangles();
    const Math::vec3d& placement = scale();
    const auto scaled = [&](std::uint32_t v) {
        return Math::vec3f(static_cast<float>(vertices[v][0] * placement[0]),
            static_cast<float>(vertices[v][1] * placement[1]), static_cast<float>(vertices[v][2] * placement[2]));
    };
    const auto n = static_cast<std::int64_t>(triangles.size());
    double area = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : area)
    for (std::int64_t t = 0; t < n; ++t) {
        const TriangleIndexed& triangle = triangles[static_cast<std::size_t>(t)];
        const Math::vec3f a = scaled(triangle.first);
        const Math::vec3f cross = Math::vec3f::crossProduct(scaled(triangle.second) - a, scaled(triangle.third) - a);
        area += static_cast<double>(0.5f * cross.length());
    }
    const double s = spacing();
    const double estimate = area / (s * s);
    // Converting a NaN, an infinity or a value beyond the range is undefined: such an estimate counts as the
    // largest, which no limit admits.
    constexpr double kTop = 18446744073709551616.0; // 2^64
    if (!(estimate < kTop))
        return std::numeric_limits<std::uint64_t>::max();
    return estimate > 0.0 ? static_cast<std::uint64_t>(estimate) : 0;
}

std::uint64_t SphRigid::particleLimitInParticles() const
{
    return m_particleLimit > 0 ? static_cast<std::uint64_t>(m_particleLimit) * 1000000u : 0u;
}

void SphRigid::checkSamplingMemoryRequirements() const
{
    const std::uint64_t estimate = estimateNumSampledParticles();
    const std::uint64_t limit = particleLimitInParticles();
    if (limit >= estimate)
        return;
    const ParticleLimitException error(objectName().toStdString(), estimate, limit, std::string());
    logCritical(error.what());
    throw error;
}

void SphRigid::checkCombinedSamplingMemoryRequirements(
    const std::vector<SphRigid*>& solids, const std::function<bool(const SphRigid*)>& selected)
{
    std::uint64_t estimate = 0;
    std::uint64_t limit = 0;
    std::size_t count = 0;
    for (const SphRigid* solid : solids) {
        if (!solid->isParticleSamplingDirty() || solid->usesLazySampling() || !selected(solid))
            continue;
        const std::uint64_t own = solid->estimateNumSampledParticles();
        // Saturated: the sum of many estimates must not wrap around to a small number.
        estimate = own > std::numeric_limits<std::uint64_t>::max() - estimate
            ? std::numeric_limits<std::uint64_t>::max()
            : estimate + own;
        limit = std::max(limit, solid->particleLimitInParticles());
        ++count;
    }
    // A single solid is checked by its own limit when it is sampled.
    if (count < 2 || estimate <= limit)
        return;
    const ParticleLimitException error(std::to_string(count) + " solids", estimate, limit,
        " The boundary particles of solids sampled together count against the largest particle limit among them.");
    logCritical(error.what());
    throw error;
}

void SphRigid::onSaveSceneCallback()
{
    ParticleRigid::onSaveSceneCallback();
    if (!isParticleSamplingDirty())
        setSceneSamplingTimestamp(samplingTimestamp());
}

bool SphRigid::noBoundaryGap() const
{
    if (m_particleSpacingInput.size() == 0)
        return false;
    const SpacingSourceInterface* first = spacingSourceOf(firstFluid());
    return first && first->sourceNoBoundaryGap();
}

// Dynamic and adaptive sampling.

bool SphRigid::rigidTypeSupportsLazySampling() const
{
    return !thermodynamicsActive() && m_filmMax == 0.0 && m_particleNormalUserCount == 0;
}

bool SphRigid::checkResamplingListenerLazySupport() const
{
    return std::all_of(m_resamplingListeners.begin(), m_resamplingListeners.end(),
        [](const RigidResamplingListener* listener) { return listener->supportsLazySampling(); });
}

bool SphRigid::checkResamplingListenerAdaptiveSupport() const
{
    return std::all_of(m_resamplingListeners.begin(), m_resamplingListeners.end(),
        [](const RigidResamplingListener* listener) { return listener->supportsAdaptiveSampling(); });
}

bool SphRigid::usesLazySampling() const
{
    return m_allowLazySampling && m_particleSamplingMethod == Mesh_Independent && checkResamplingListenerLazySupport()
        && rigidTypeSupportsLazySampling();
}

unsigned int SphRigid::getNumConnectedSolverLevels() const
{
    if (m_particleSpacingInput.size() == 0)
        return 1;
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    m_particleSpacingInput.forEachConnectedObject([&](ParticleSolver* peer) {
        const SpacingSourceInterface* source = spacingSourceOf(peer);
        largest = std::max(largest, source->sourceSpacing());
        smallest = std::min(smallest, source->sourceSpacing());
    });
    const double levels = std::round(std::log2(largest / smallest)) + 1.0;
    // NaN fails both comparisons and gives 1; infinities land on the bounds.
    return static_cast<unsigned int>(levels >= 3.0 ? 3.0 : (levels >= 1.0 ? levels : 1.0));
}

bool SphRigid::usesAdaptiveSampling() const
{
    const ThermoEnums::ThermodynamicSystemType type = thermodynamicSystemType();
    return m_allowAdaptiveSampling && type != kConstantTemperature && type != kConstantHeatflux
        && getNumConnectedSolverLevels() > 1 && checkResamplingListenerAdaptiveSupport() && usesLazySampling();
}

std::function<void()> SphRigid::createSamplingTypeChangedGuard()
{
    if (!isInitialized())
        return {};
    const bool lazy = usesLazySampling();
    const bool adaptive = usesAdaptiveSampling();
    return [this, lazy, adaptive] {
        if (usesLazySampling() != lazy || usesAdaptiveSampling() != adaptive) {
            setDirtyParticleSampling(true);
            enableDisableProperties();
        }
    };
}

namespace {

/// Runs `change` between the creation and the call of the solid's sampling-type guard.
template <class F>
void guarded(SphRigid& solid, F&& change)
{
    const std::function<void()> guard = solid.createSamplingTypeChangedGuard();
    change();
    if (guard)
        guard();
}

} // namespace

void SphRigid::setAllowLazySampling(bool allow)
{
    guarded(*this, [&] {
        m_allowLazySampling = allow;
        enableDisableProperties();
    });
}

void SphRigid::setAllowAdaptiveSampling(bool allow)
{
    guarded(*this, [&] { m_allowAdaptiveSampling = allow; });
}

void SphRigid::addResamplingListener(RigidResamplingListener* listener)
{
    guarded(*this, [&] { m_resamplingListeners.push_back(listener); });
    // Which sampling settings apply follows the listeners even where the sampling type stays: a scene opened again
    // shows what the scene that saved it showed.
    if (isInitialized())
        enableDisableProperties();
}

void SphRigid::removeResamplingListener(RigidResamplingListener* listener)
{
    guarded(*this, [&] { std::erase(m_resamplingListeners, listener); });
    if (isInitialized())
        enableDisableProperties();
}

void SphRigid::invokeResamplingListeners()
{
    // New cells get their film columns from the next updateMassBuffers.
    m_filmMassBuffersEnabled = false;
    updateParticleNormals();
    // A listener may unsubscribe while it is told.
    const std::vector<RigidResamplingListener*> listeners = m_resamplingListeners;
    for (RigidResamplingListener* listener : listeners)
        listener->notifyResampling(this);
}

void SphRigid::updateRelevantSubsamplings()
{
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
        level->updateRelevantSubsamplings();
    if (SceneContext* owner = sceneContext(); owner && !owner->sceneState().m_isRunning) {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        updateWorldSpaceParticles(queues);
        ParallelUtils::mergedExecution(queues);
    }
    m_colorsOutdated = true;
}

void SphRigid::updateRelevantSubsamplingsByCollider()
{
    if (!usesLazySampling())
        return;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
        level->updateRelevantSubsamplingsByCollider();
    m_colorsOutdated = true;
}

SphRigid::WholeSurfaceScope::WholeSurfaceScope(SphRigid& solid)
    : m_solid(solid)
{
    solid.regenerateParticles(false);
    if (!solid.usesLazySampling() || solid.m_samplings.empty())
        return;
    UniformRigidSampling& level = *solid.m_samplings.front();
    std::vector<RigidParticleSubsampling*> missing;
    for (std::size_t i = 0; i < level.numSubsamplings(); ++i)
        if (RigidParticleSubsampling* cell = level.getSubsampling(i); cell && !cell->isGenerated())
            missing.push_back(cell);
    if (const std::exception_ptr error = generateCells(missing))
        std::rethrow_exception(error);
    level.listAllSubsamplingsWithParticles();
    m_listedAll = true;
}

SphRigid::WholeSurfaceScope::~WholeSurfaceScope()
{
    if (m_listedAll && !m_solid.m_samplings.empty())
        m_solid.m_samplings.front()->updateRelevantSubsamplingsByCollider();
}

} // namespace Merix::Core
