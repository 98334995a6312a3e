#include "core/solvers/particle_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"

#include <units.h>

#include <QtCore/QDebug>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <typeindex>

namespace Merix::Core {

namespace {

/// Tolerance of the dimension fit: particles this close to the clamped axes are moved onto them.
double dimensionTolerance(double spacing)
{
    return 0.5 * spacing - 9.999999974752427e-7;
}

/// Batches up to this size are copied on one thread, as the filtered copy does.
constexpr std::size_t kParallelCopyThreshold = 5000;

using ColumnPairs = std::vector<std::pair<const BufferSet::AbstractBuffer*, BufferSet::AbstractBuffer*>>;

/// The solver columns of the pairs: every new item of theirs is written by the copy.
std::vector<BufferSet::AbstractBuffer*> targetsOf(const ColumnPairs& pairs)
{
    std::vector<BufferSet::AbstractBuffer*> targets;
    for (const auto& pair : pairs)
        targets.push_back(pair.second);
    return targets;
}

/// (batch column, solver column) for every enabled batch column that the solver has enabled under the same name. A
/// pair of different element types is refused ("Buffer has wrong type!") before anything changes.
ColumnPairs pairColumns(const BufferSet& batch, BufferSet& particles)
{
    ColumnPairs pairs;
    for (const auto& column : batch.buffers()) {
        BufferSet::AbstractBuffer* target = particles.findBuffer(column->name());
        if (!column->isEnabled() || !target || !target->isEnabled())
            continue;
        if (target->typeIndex() != column->typeIndex())
            throwCritical<std::invalid_argument>("Buffer has wrong type!");
        pairs.emplace_back(column.get(), target);
    }
    return pairs;
}

/// Links `input` and `output` as the initialisation of a liquid does: only when the directions differ, both have
/// room, each accepts the other and they are not linked yet; no loop test (phases link both ways). Silent when
/// a condition fails.
void linkSpacingSlots(ConnectionSlotInterface* first, ConnectionSlotInterface* second)
{
    const auto hasRoom = [](const ConnectionSlotInterface* slot) {
        return slot->numAllowedConnections() == -1
            || slot->size() < static_cast<std::size_t>(slot->numAllowedConnections());
    };
    if (first->direction() == second->direction() || !hasRoom(first) || !hasRoom(second)
        || !first->testTypeCompatible(*second) || !second->testTypeCompatible(*first) || first->isConnectedTo(*second)
        || second->isConnectedTo(*first))
        return;
    first->addConnection(second);
    second->addConnection(first);
    first->invokeAddCallback(second);
    second->invokeAddCallback(first);
}

} // namespace

ParticleSolver::ParticleSolver(PluginFactory* factory)
    : m_particleEmitterInput(this, this)
    , m_deletedParticlesOutput(this, this)
    , m_particlesOutput(this, this)
    , m_particleSpacingOutput(this, this)
    , m_particleSpacingInput(this, this)
    , m_fluidRefinementInput(this, this)
    , m_fluidRefinementOutput(this, this)
    , m_refinementDomainInput(this, this)
{
    setFactory(factory);
    m_chunkSize = kDefaultChunkSize;

    m_particles.addUniqueBuffer<unsigned int>("ID", true, &m_ids, 0u);
    m_particles.addUniqueBuffer<std::uint8_t>("Flags", true, &m_flags, std::uint8_t { 0 });
    m_particles.addUniqueBuffer<Math::vec3f>("Position", true, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Math::vec3f>("Velocity", true, &m_velocities, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Color32>("Color", false, &m_colors, Color32());
    const auto addFlags = [this](const char* name, std::uint32_t bits) {
        BufferSet::AbstractBuffer* column = m_particles.getRawBuffer(name);
        column->setFlags(column->flags() | bits);
    };
    addFlags("ID", BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    addFlags("Flags", BufferSet::kFlagPersistent);
    addFlags("Position", BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    addFlags("Velocity", BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    m_particles.getRawBuffer("Position")->setUnit(Units::Unit(units::length::meters()));
    m_particles.getRawBuffer("Velocity")->setUnit(Units::Unit(units::velocity::meters_per_second()));

    m_objectMask = 3;
    m_buildColliderMask = 0xFFFFFFFFu;
    updateStoredNeighborMask();

    addBuiltInSlot(&m_particleEmitterInput);

    m_frameDataItem = registerStorage(
        Storage::modelFrameBased(this, Storage::Category::SimulationData).objectDir().frameFile("mxstate"));

    m_coloring = VelocityBased;
    updateColorGradientUnit();
    m_colorMapper = ColorMapper({ ColorMapper::ColorKey(Color32(63, 126, 189, 255), 0.0),
        ColorMapper::ColorKey(Color32(190, 213, 236, 255), 0.5),
        ColorMapper::ColorKey(Color32(255, 255, 255, 255), 1.0) });

    m_cfl = 1.0;
    m_maxTimestep = ParticleSolver::numericalTimestepLimit();
    m_neighborAllocSize = 40;

    addBuiltInSlot(&m_particlesOutput);
    addBuiltInSlot(&m_fluidRefinementInput);
    addBuiltInSlot(&m_fluidRefinementOutput);
    addBuiltInSlot(&m_particleSpacingOutput);
    addBuiltInSlot(&m_particleSpacingInput);
    addBuiltInSlot(&m_refinementDomainInput);
    addBuiltInSlot(&m_deletedParticlesOutput);
    // Spacing links are made by the scene's default connections, not offered to scripts.
    m_particleSpacingOutput.setUserAccessible(false);
    m_particleSpacingInput.setUserAccessible(false);

    m_frameDataItem->setParticleSolver(this);
    m_csvItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results).objectDir().frameFile("csv"));

    installConnectionCallbacks();

    m_deletedParticles = std::make_unique<DeletedParticlesSerializer>(this);
    m_particleHistory = std::make_unique<ParticleHistory>(this);
}

ParticleSolver::~ParticleSolver()
{
    if (m_associatedMpiWorkerObject) {
        m_associatedMpiWorkerObject->m_mpiSceneSolver = nullptr;
        m_associatedMpiWorkerObject->m_mpiRemoteObject = nullptr;
    }
    if (m_mpiSceneSolver)
        m_mpiSceneSolver->m_associatedMpiWorkerObject = nullptr;
}

void ParticleSolver::linkMpiCompanions(ParticleSolver* worker, ParticleSolver* remote)
{
    m_associatedMpiWorkerObject = worker;
    worker->m_mpiSceneSolver = this;
    worker->m_mpiRemoteObject = remote;
    remote->m_isMpiRemoteObject = true;
}

// Initialisation and preparation.

bool ParticleSolver::initInstance(Constants::InitMode mode)
{
    if (!Physical::initInstance(mode))
        return false;
    if (!supportsRefinement()) {
        removeBuiltInSlot(&m_fluidRefinementInput);
        removeBuiltInSlot(&m_fluidRefinementOutput);
        removeBuiltInSlot(&m_refinementDomainInput);
    }
    setPositionsConsistentWithCollider(false, true);

    if (auto* liquids = dynamic_cast<SphLiquidManager*>(manager())) {
        for (ParticleSolver* other : liquids->particleSolvers()) {
            if (other == this)
                continue;
            linkSpacingSlots(&m_particleSpacingInput, &other->m_particleSpacingOutput);
            linkSpacingSlots(&other->m_particleSpacingInput, &m_particleSpacingOutput);
        }
        if (ParticleSolver* master = liquids->getMasterSolver())
            master->synchronizeMultiphaseProperties();
    }

    const QString name = objectName();
    if (MPI::World::Instance()->implementation().supportsDistributedComputation() && !m_mpiRemoteObject
        && !name.contains(QStringLiteral("_remote")) && !name.contains(QStringLiteral("_local")) && scene())
        createMpiCompanions();

    if (mode == Constants::InitMode::FromData) {
        m_deletedParticles->deserialize();
        try {
            m_particleHistory->loadFromFile();
        } catch (const IoFailure&) {
            // Reported by the history, which kept its rows; the scene opens without the lineage of the file.
        }
    }
    return true;
}

void ParticleSolver::createMpiCompanions()
{
    const QString name = objectName();
    auto* worker
        = dynamic_cast<ParticleSolver*>(sceneContext()->duplicateObject(this, name + QStringLiteral("_local")));
    if (!worker)
        throwCritical<std::runtime_error>("Could not create the worker object of " + name.toStdString() + ".");
    m_associatedMpiWorkerObject = worker;
    worker->setRenderMode(RenderMode::invisible);
    worker->m_particlesOutput.deleteAllConnections(false);
    worker->m_fluidRefinementInput.deleteAllConnections(false);
    worker->m_fluidRefinementOutput.deleteAllConnections(false);

    auto* remote
        = dynamic_cast<ParticleSolver*>(sceneContext()->duplicateObject(this, name + QStringLiteral("_remote")));
    if (!remote)
        throwCritical<std::runtime_error>("Could not create the remote solver of " + name.toStdString() + ".");
    worker->m_mpiRemoteObject = remote;
    remote->m_particlesOutput.deleteAllConnections(false);
    remote->m_fluidRefinementInput.deleteAllConnections(false);
    remote->m_fluidRefinementOutput.deleteAllConnections(false);
    worker->m_mpiSceneSolver = this;
    remote->setRenderMode(RenderMode::invisible);

    remote->m_isMpiRemoteObject = true;
    worker->m_objectMask = m_objectMask & ~2u;
    remote->m_objectMask = m_objectMask & ~2u;
    remote->m_storedNeighborsFilter = {};
    m_objectMask &= ~1u;
    m_storedNeighborsFilter = {};

    worker->m_synchronizer.setupMpiParticleObject(worker);

    // The sources emit into the worker object from now on.
    std::vector<ParticleEmitterSlot::Output*> sources;
    for (std::size_t k = 0; k < m_particleEmitterInput.size(); ++k) {
        auto* slot = dynamic_cast<ParticleEmitterSlot::Output*>(m_particleEmitterInput.getConnection(k));
        if (!slot)
            throwCritical<std::runtime_error>("Invalid connection slot type!");
        sources.push_back(slot);
    }
    m_particleEmitterInput.deleteAllConnections(false);
    for (ParticleEmitterSlot::Output* source : sources)
        ConnectionSlotInterface::connect(source, &worker->m_particleEmitterInput);

    // The scene solver keeps only what the frame data holds.
    for (const auto& column : m_particles.buffers()) {
        if (column->isEnabled() && (column->flags() & BufferSet::kFlagPersistent) == 0) {
            m_particles.setBufferEnabled(column.get(), false);
            column->resize(0, 0);
        }
    }
}

void ParticleSolver::prepareForSimulation()
{
    Physical::prepareForSimulation();
    if (!m_simulationBuffersAdded) {
        addSimulationBuffers();
        m_simulationBuffersAdded = true;
        m_particles.setKeepSwapBuffers(true);
    }
    recomputeNextParticleID();
    m_neighborsReady = false;
    // The run's steps compute the working columns from here on.
    m_columnsNotInLoadedFrame.clear();

    // Worker objects form the same refinement chain as their scene solvers.
    if (isMpiWorkerObject() && m_fluidRefinementInput.size() == 0 && m_mpiSceneSolver
        && m_mpiSceneSolver->m_fluidRefinementInput.size() > 0) {
        ParticleSolver* coarser = m_mpiSceneSolver->coarserSolver();
        if (ParticleSolver* coarserWorker = coarser->m_associatedMpiWorkerObject)
            ConnectionSlotInterface::connect_throw(&coarserWorker->m_fluidRefinementOutput, &m_fluidRefinementInput);
    }
    if (ParticleSolver* coarser = coarserSolver())
        coarser->synchronizeMultiphaseProperties();

    if (!m_isMpiRemoteObject) {
        ParticleSolver* root = isMpiWorkerObject() && m_mpiSceneSolver ? m_mpiSceneSolver : this;
        root = root->findPhaseMaster();
        while (ParticleSolver* coarser = root->coarserSolver())
            root = coarser;
        m_phaseMaster = root;
        if (isMpiWorkerObject())
            m_mpiRemoteObject->m_phaseMaster = root;
    }
    updateStoredNeighborMask();

    if (scene()) {
        const double time = currentSceneState().m_time;
        if (m_deletedParticles->recordMissing())
            qWarning().noquote() << QStringLiteral(
                "%1: the records of particles deleted before %2 s are missing: "
                "\"deleted.mxstate\" could not be read. The run records its own deletions.")
                                        .arg(objectName())
                                        .arg(time);
        if (m_deletedParticles->getLastTimeStamp() > time)
            m_deletedParticles->cropBuffersAfter(time);
    }
}

Constants::ReturnType ParticleSolver::setBehavior(NodeState state)
{
    if (state != behavior() && isInitialized())
        setSortingConsistentWithCollider(false, true);
    return Physical::setBehavior(state);
}

void ParticleSolver::reset()
{
    resizeParticlesVector(0, true);
    m_nextParticleId = 0;
    m_numDeletedParticles = 0;
    m_reportedDeletedParticles = 0;
    m_reportedDeletionRecords = 0;
    m_workerDeletions.reset();
    m_summedDeletionRecords = 0;
    m_deletedParticles->clear();
}

void ParticleSolver::onFinishSimulationCallback()
{
    m_deletedParticles->serialize();
    m_particleHistory->saveToFile();
}

// Statistics and memory.

void ParticleSolver::registerStatistics()
{
    Object::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Milliseconds = units::time::milliseconds;
    const auto timing = [this](const char* name) {
        return registerTiming<Milliseconds, float>(Identifier(name, StatisticType::None()), " ");
    };
    const auto count = [this](const char* name) {
        return registerStatistic<units::dimensionless::scalar, float>(Identifier(name, StatisticType::None()), " ");
    };
    struct Entry
    {
        StatisticRegisterItemBase* item;
        bool advanced;
        bool granular;
    };
    const Entry entries[] = {
        { timing("Update Buffers Lazy"), true, false },
        { timing("GL BVH Build"), true, false },
        { timing("GL Down-sampling"), true, false },
        { count("Rendered Particles"), false, false },
        { timing("GL Coloring"), true, false },
        { count("Simulated Particles"), false, true },
        { registerTiming<units::time::seconds, float>(Identifier("Time Step", StatisticType::None()), " "), false,
            false },
        { timing("Gathering Results"), true, true },
    };
    m_statisticItems.clear();
    for (const Entry& entry : entries) {
        entry.item->setAdvancedImpl(entry.advanced);
        entry.item->setGranularImpl(entry.granular);
        m_statisticItems.push_back(entry.item);
    }
}

Utility::MemoryConsumption ParticleSolver::memoryConsumption() const
{
    Utility::MemoryConsumption memory = Object::memoryConsumption();
    memory.insertConsumer(QStringLiteral("particles"), static_cast<unsigned long>(m_particles.byteSize()));
    memory.insertConsumer(QStringLiteral("own neighbors"), static_cast<unsigned long>(computeByteSizeOfOwnNeighbors()));
    memory.insertConsumer(
        QStringLiteral("external neighbors"), static_cast<unsigned long>(computeByteSizeOfExternalNeighbors()));
    return memory;
}

StatisticType::Average ParticleSolver::particleBasedAverageStatistic() const
{
    const std::size_t own = getNumParticles();
    const std::uint64_t total = isMpiWorkerObject() ? m_globalNumParticles : own;
    if (total == 0)
        return StatisticType::Average(0.0);
    return StatisticType::Average(static_cast<double>(own) / static_cast<double>(total));
}

// Collider side and MPI accessors.

bool ParticleSolver::storeSelfNeighbors() const
{
    if (m_isMpiRemoteObject || m_associatedMpiWorkerObject)
        return false;
    return behavior() != NodeState::inactive;
}

bool ParticleSolver::needsParticleSynchronization() const
{
    return m_synchronizer.m_synchronizedSolver != nullptr || !m_synchronizer.m_listeners.empty();
}

MPI::ParticleObject* ParticleSolver::getMpiBigParticleObject()
{
    return m_synchronizer.m_useBigObject ? m_synchronizer.m_bigParticleObject.get()
                                         : m_synchronizer.m_defaultParticleObject.get();
}

void ParticleSolver::addSimulationBuffers()
{
    if (m_simulationBuffersAdded)
        return;
    BufferSet::AbstractBuffer* column = m_particles.addUniqueBuffer<Math::vec3f>(
        "Acceleration", false, &m_accelerations, Math::vec3f(0.0f, 0.0f, 0.0f));
    column->setFlags(column->flags() | BufferSet::kFlagParticleInfo);
    column->setUnit(Units::Unit(units::acceleration::meters_per_second_squared()));
    m_simulationBuffersAdded = true;
}

// Adding, resizing and identifying particles.

std::uint32_t ParticleSolver::maximumOverWorkers(std::uint32_t value, const std::string& context)
{
    MPI::World& world = *MPI::World::Instance();
    std::uint32_t maximum = value;
    world.queueSynchronizeWithAllNodes(
        [&world, value](const MPI::WorkerNode& node) {
            std::uint32_t sent = value;
            world.implementation().sendData(reinterpret_cast<unsigned char*>(&sent), sizeof(sent), node.m_rank);
        },
        [&world, &maximum](const MPI::WorkerNode& node) {
            std::uint32_t received = 0;
            world.implementation().receiveData(
                reinterpret_cast<unsigned char*>(&received), sizeof(received), node.m_rank);
            maximum = std::max(maximum, received);
        });
    world.waitForMessages(context);
    return maximum;
}

std::pair<unsigned int, unsigned int> ParticleSolver::addParticles(const BufferSet& particles, bool startScripted)
{
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return addParticles_withoutmpiFiltering(particles, startScripted, true);
    // A distributed scene solver keeps only its frame data: what a source connected to it, or a host, adds to it
    // belongs to its worker object, which simulates the particles of this worker's box.
    if (m_associatedMpiWorkerObject)
        return m_associatedMpiWorkerObject->addParticles(particles, startScripted);

    const auto candidates = static_cast<std::uint32_t>(particles.numItems());
    const std::uint32_t worldMaximum
        = maximumOverWorkers(candidates, "Add particles: Synchronize total generated particles.");
    if (candidates != worldMaximum) {
        logCritical("Number of particles created on different machines differ. Own: " + std::to_string(candidates)
            + " world max: " + std::to_string(worldMaximum));
    }

    const std::size_t old = m_particles.numItems();
    const Math::vec3f* positions
        = static_cast<const Math::vec3f*>(particles.getTypedBuffer<Math::vec3f>("Position")->data());
    const ColumnPairs pairs = pairColumns(particles, m_particles);

    const AABB box = world.ownWorkerNode().m_ownershipAABB;
    const auto owned = [positions, &box](std::size_t i) {
        const Math::vec3f& p = positions[i];
        for (int axis = 0; axis < 3; ++axis) {
            if (!(box.min()[axis] <= p[axis] && p[axis] < box.max()[axis]))
                return false;
        }
        return true;
    };
    const std::vector<BufferSet::AbstractBuffer*> targets = targetsOf(pairs);
    ParallelUtils::filter_copy(
        particles.numItems(), owned,
        [this, old, &targets](std::size_t kept, auto&) { m_particles.resizeForOverwrite(old + kept, targets); },
        [&pairs, old](std::size_t source, std::size_t out, auto&) {
            for (const auto& [from, to] : pairs)
                from->copy(to, source, old + out, 1);
        });
    const std::size_t added = m_particles.numItems() - old;

    // IDs in rank order: every worker learns the counts kept by the workers of lower rank.
    const std::uint32_t ownRank = world.ownNodeRank();
    std::vector<std::uint32_t> lowerCounts(ownRank, 0);
    const auto keptHere = static_cast<std::uint32_t>(added);
    world.queueSynchronizeWithAllNodes(
        [&world, keptHere, ownRank](const MPI::WorkerNode& node) {
            if (node.m_rank <= ownRank)
                return;
            std::uint32_t sent = keptHere;
            world.implementation().sendData(reinterpret_cast<unsigned char*>(&sent), sizeof(sent), node.m_rank);
        },
        [&world, &lowerCounts, ownRank](const MPI::WorkerNode& node) {
            if (node.m_rank >= ownRank)
                return;
            world.implementation().receiveData(
                reinterpret_cast<unsigned char*>(&lowerCounts[node.m_rank]), sizeof(std::uint32_t), node.m_rank);
        });
    world.waitForMessages("Add particles: Synchronize counts per worker.");
    std::uint32_t before = 0;
    for (const std::uint32_t count : lowerCounts)
        before += count;

    const unsigned int first = m_nextParticleId;
    m_nextParticleId = first + before;
    setCustomDataInAddedParticles(static_cast<int>(old), static_cast<int>(m_particles.numItems()), startScripted);
    m_nextParticleId = first + worldMaximum;
    onNumParticlesChanged(true);
    return { first, first + worldMaximum };
}

std::pair<unsigned int, unsigned int> ParticleSolver::addParticles_withoutmpiFiltering(
    const BufferSet& particles, bool startScripted, bool requestColliderUpdate)
{
    const std::size_t count = particles.numItems();
    if (count == 0)
        return { m_nextParticleId, m_nextParticleId };
    const ColumnPairs pairs = pairColumns(particles, m_particles);
    const std::size_t old = m_particles.numItems();
    m_particles.resizeForOverwrite(old + count, targetsOf(pairs));
    // Each thread copies its block of every paired column; on one thread below the parallel threshold.
    const int threads = count > kParallelCopyThreshold ? OMP::get_max_threads() : 1;
#pragma omp parallel num_threads(threads)
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        if (end > begin) {
            for (const auto& [from, to] : pairs)
                BufferSet::copyBuffer(to, from, old + begin, begin, end - begin);
        }
    }
    setCustomDataInAddedParticles(static_cast<int>(old), static_cast<int>(old + count), startScripted);
    const unsigned int first = m_nextParticleId;
    m_nextParticleId = first + static_cast<unsigned int>(count);
    onNumParticlesChanged(requestColliderUpdate);
    return { first, m_nextParticleId };
}

void ParticleSolver::setCustomDataInAddedParticles(int first, int end, bool startScripted)
{
    if (end <= first)
        return;
    const unsigned int nextId = m_nextParticleId;
#pragma omp parallel
    {
        const auto [begin, stop]
            = BufferSet::threadBlock<int>(end - first, OMP::get_num_threads(), OMP::get_thread_num());
        setCustomDataInAddedRange(static_cast<std::size_t>(first), static_cast<std::size_t>(first + begin),
            static_cast<std::size_t>(first + stop), nextId, startScripted);
    }
}

void ParticleSolver::setCustomDataInAddedRange(
    std::size_t first, std::size_t begin, std::size_t stop, unsigned int firstId, bool startScripted)
{
    if (stop <= begin)
        return;
    const double tolerance = dimensionTolerance(m_spacing);
    // Raw arrays: stores through the byte-sized flags would otherwise make every handle be reloaded per particle.
    Math::vec3f* const positions = m_positions.data();
    unsigned int* const ids = m_ids.data();
    std::uint8_t* const flags = m_flags.data();
    // The hook of a particle still runs before its fit; it touches only its own particle's data.
    setCustomDataInAddedParticleRange(begin, stop);
    const auto complete = [&](auto fits) {
        for (std::size_t i = begin; i < stop; ++i) {
            if (!fits(positions[i])) {
                flags[i] = kFlagDeleted;
                continue;
            }
            ids[i] = static_cast<unsigned int>(i - first) + firstId;
            if (startScripted && flags[i] != kFlagDeleted)
                flags[i] = kFlagScripted | kFlagHeldBySource;
        }
    };
    // One loop per dimension, chosen once.
    switch (m_solverDimension) {
    case TwoDimensional:
        complete([tolerance](Math::vec3f& p) {
            if (!(std::abs(p[2]) < tolerance))
                return false;
            p[2] = 0.0f;
            return true;
        });
        break;
    case OneDimensional:
        complete([tolerance](Math::vec3f& p) {
            if (!(std::abs(p[2]) < tolerance && std::abs(p[0]) < tolerance))
                return false;
            p[0] = 0.0f;
            p[2] = 0.0f;
            return true;
        });
        break;
    default:
        complete([](Math::vec3f&) { return true; });
        break;
    }
}

void ParticleSolver::recomputeNextParticleID()
{
    const std::size_t count = m_particles.numItems();
    unsigned int highest = 0;
#pragma omp parallel
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        unsigned int local = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (m_flags[i] != kFlagDeleted)
                local = std::max(local, m_ids[i]);
        }
#pragma omp critical(merix_recompute_next_particle_id)
        highest = std::max(highest, local);
    }
    m_nextParticleId = highest + 1;
    if (isMpiWorkerObject())
        m_nextParticleId
            = maximumOverWorkers(m_nextParticleId, "recomputeNextParticleID: Synchronize highest particle ID.");
    m_particleHistory->cropAfter(m_nextParticleId);
}

void ParticleSolver::resizeParticlesVector(std::size_t count, bool requestColliderUpdate)
{
    if (m_particles.numItems() == count)
        return;
    try {
        m_particles.resize(count);
    } catch (const std::bad_alloc&) {
        logCritical(objectName().toStdString() + " is trying to allocate more memory than the system provides.");
        throw;
    }
    onNumParticlesChanged(requestColliderUpdate);
}

void ParticleSolver::onNumParticlesChanged(bool requestColliderUpdate)
{
    setSortingConsistentWithCollider(false, requestColliderUpdate);
    m_colorsOutdated = true;
    if (m_statisticItems.size() > 5) {
        StatisticRegisterItemBase* simulated = m_statisticItems[5];
        simulated->updateForAverageReduction();
        simulated->logFloat(static_cast<float>(getNumParticles()));
    }
}

void ParticleSolver::reorderParticles(const uint2& order)
{
    m_particles.reorderItems(order, BufferSet::kFlagReordered, 0, true);
}

int ParticleSolver::findParticleIndexById(unsigned int id) const
{
    return BufferSet::findItemIndex(m_ids, [id](unsigned int item) { return item == id; });
}

// Parallel loops.

void ParticleSolver::waitForPersistentMpiData(ParticleWorldState& state)
{
    for (const auto& column : m_particles.buffers()) {
        if (column->isEnabled() && (column->flags() & BufferSet::kFlagPersistent) != 0)
            state.waitForNeighborData(fluidDataGroup(column->name()), nullptr);
    }
}

// The synchroniser.

ParticleSolver::SolverParticleSynchronizer::SolverParticleSynchronizer() = default;

ParticleSolver::SolverParticleSynchronizer::~SolverParticleSynchronizer()
{
    // The MPI thread may still run a pending exchange on the particle objects: it finishes before they go.
    MPI::World& world = *MPI::World::Instance();
    // Never throws (a destructor): after a stopped run the MPI thread has stopped, and a wait that times out says
    // so once; the later exchanges would only time out in turn.
    for (const auto& [name, future] : m_pendingExchanges)
        if (!world.waitForMessagesQuietly(future, "Waiting for " + name))
            break;
    m_pendingExchanges.clear();
    m_bigParticleObject.reset();
    m_defaultParticleObject.reset();
}

void ParticleSolver::SolverParticleSynchronizer::setupMpiParticleObject(ParticleSolver* worker)
{
    if (!MPI::World::Instance()->implementation().supportsDistributedComputation())
        return;
    m_synchronizedSolver = worker;
    const std::string name = worker->objectName().toStdString();
    BufferSet* remote = worker->m_mpiRemoteObject ? &worker->m_mpiRemoteObject->m_particles : nullptr;
    m_defaultParticleObject = std::make_unique<MPI::ParticleObject>(name, &worker->m_particles, remote);
    m_bigParticleObject = std::make_unique<MPI::ParticleObject>(name, &worker->m_particles, remote);
}

void ParticleSolver::SolverParticleSynchronizer::forEachSynchronizedSolver(
    const std::function<void(ParticleSolver*)>& fn)
{
    for (RequestBufferListener* listener : m_listeners)
        listener->listenerSolver()->forSelfAndBoundaryConditionSolvers(fn);
    if (m_synchronizedSolver && m_synchronizedSolver->m_mpiRemoteObject)
        fn(m_synchronizedSolver->m_mpiRemoteObject);
}

void ParticleSolver::SolverParticleSynchronizer::removeListener(RequestBufferListener* listener)
{
    std::erase(m_listeners, listener);
}

void ParticleSolver::SolverParticleSynchronizer::queueSyncNeighborParticles(const std::string& bufferName, Range range)
{
    for (RequestBufferListener* listener : m_listeners) {
        listener->onRequestBuffer(bufferName, range);
        listener->listenerSolver()->getParticleSynchronizer()->queueSyncNeighborParticles(bufferName, range);
    }
    if (!m_synchronizedSolver)
        return;
    const BufferSet::AbstractBuffer* column = m_synchronizedSolver->m_particles.findBuffer(bufferName);
    if (!column || !column->isEnabled())
        return;
    MPI::ParticleObject* object = nullptr;
    if (range == 1)
        object = m_defaultParticleObject.get();
    else if (range == 2)
        object = m_useBigObject ? m_bigParticleObject.get() : m_defaultParticleObject.get();
    if (!object)
        return;
    m_pendingExchanges[bufferName] = object->queueSyncNeighborParticles(bufferName);
}

void ParticleSolver::SolverParticleSynchronizer::waitForNeighborParticles(const std::string& bufferName)
{
    for (RequestBufferListener* listener : m_listeners)
        listener->listenerSolver()->getParticleSynchronizer()->waitForNeighborParticles(bufferName);
    const auto pending = m_pendingExchanges.find(bufferName);
    if (pending == m_pendingExchanges.end())
        return;
    MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation())
        world.waitForMessagesImpl(pending->second, "Waiting for " + bufferName);
    m_pendingExchanges.erase(pending);
}

// MPI particle counts and border particles.

void ParticleSolver::forSelfAndBoundaryConditionSolvers(const std::function<void(ParticleSolver*)>& fn)
{
    fn(this);
    m_synchronizer.forEachSynchronizedSolver(fn);
}

void ParticleSolver::updateBorderParticleIndices()
{
    if (!isMpiWorkerObject())
        return;
    ParallelUtils::filter_copy(
        getNumParticles(), [this](std::size_t i) { return particleHasRemoteNeighbors(i); },
        [this](std::size_t count, auto&) { m_borderParticleIndices.resize(count); },
        [this](std::size_t i, std::size_t at, auto&) { m_borderParticleIndices[at] = static_cast<std::uint32_t>(i); });
}

void ParticleSolver::reduceGlobalNumParticles_ThisThread()
{
    using Pair = std::array<std::uint64_t, 2>;
    const Pair own { getNumParticles(), m_numUnscriptedParticles };
    Pair sum = own;
    MPI::World& world = *MPI::World::Instance();
    const std::size_t workers = world.workerNodes().size();
    if (workers > 1 && world.implementation().supportsDistributedComputation()) {
        std::vector<Pair> gathered(workers);
        world.implementation().gatherData(reinterpret_cast<const unsigned char*>(own.data()), sizeof(Pair),
            reinterpret_cast<unsigned char*>(gathered.data()), 0);
        if (world.ownNodeRank() == 0) {
            sum = gathered.front();
            for (std::size_t i = 1; i < workers; ++i) {
                sum[0] += gathered[i][0];
                sum[1] += gathered[i][1];
            }
        }
        world.implementation().broadcastData(reinterpret_cast<unsigned char*>(sum.data()), sizeof(Pair), 0);
    }
    m_globalNumParticles = sum[0];
    m_globalNumUnscriptedParticles = sum[1];
}

std::uint64_t ParticleSolver::getGlobalNumUnscriptedParticles() const
{
    if (isMpiWorkerObject())
        return m_globalNumUnscriptedParticles;
    return std::min<std::uint64_t>(getNumParticles(), m_numUnscriptedParticles);
}

SpacingSourceInterface* spacingSourceOf(ParticleSolver* solver)
{
    return solver;
}

const SpacingSourceInterface* spacingSourceOf(const ParticleSolver* solver)
{
    return solver;
}

} // namespace Merix::Core
