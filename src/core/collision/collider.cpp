#include "core/spatial/collider.h"

#include "core/domains/simulation_domain_boundary.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/per_thread_pool.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/sources/particle_source.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <units.h>

namespace Merix::Core {

namespace {

// Bits of the per-particle state byte beyond the whole values 1 (deleted) and 2 (scripted by a domain).
constexpr std::uint8_t kStateScripted = 0x02;
constexpr std::uint8_t kStateLeftScripting = 0x04;
constexpr std::uint8_t kStateRefine = 0x10;
constexpr std::uint8_t kStateScriptedOther = 0x40;

/// How many coarser solvers the fluid's refinement chain holds (a chain closed into a ring counts each solver once).
std::size_t resolutionLevel(ParticleSolver* fluid)
{
    return fluid->getRefinementLevel();
}

} // namespace

Collider::Collider(const QString& name)
{
    m_showTimings = false;
    setListedInScene(false);
    Sort& sort = InlineSingleton<Sort>::Instance();
    sort.sortingMethod = Sort::SortingMethod::FullyParallelSort;
    sort.validateSorting = false;
    QObject::setObjectName(name);
    if (consoleDebug())
        qInfo() << "A " << objectName() << " has been instantiated";
}

Collider::~Collider()
{
    // The scene owns the items; a collider that replaces this one registers the same names.
    if (Node* owner = sceneContext() ? &sceneContext()->sceneNode() : nullptr)
        owner->unregisterStatistics(m_sceneStatistics);
}

void Collider::setScene(Scene* scene)
{
    if (this->scene())
        return;
    Node::setScene(scene);
    registerStatistics();
}

void Collider::reset()
{
    m_activeRigidSamplingsOutdated = true;
    m_lastUpdateMask = 0;
    m_lastCollisionQueryTime = -1.0;
    resetSpecificContent();
    if (consoleDebug())
        qInfo() << "Reset " << objectName();
    m_numStepsSinceLastSimplification = 0;
}

void Collider::restartAtSavedFrame()
{
    const std::int32_t steps = m_numStepsSinceLastSimplification;
    reset();
    m_numStepsSinceLastSimplification = steps;
}

// Settings, statistics and memory.

Sort::SortingMethod Collider::sortingMethod()
{
    return InlineSingleton<Sort>::Instance().sortingMethod;
}

void Collider::setSortingMethod(Sort::SortingMethod method)
{
    InlineSingleton<Sort>::Instance().sortingMethod = method;
}

bool Collider::validateSorting()
{
    return InlineSingleton<Sort>::Instance().validateSorting;
}

void Collider::setValidateSorting(bool validate)
{
    InlineSingleton<Sort>::Instance().validateSorting = validate;
}

void Collider::addProperties()
{
    Node::addProperties();
    const auto add = [this](const char* name, const char* displayName, const char* description) {
        PropertyMetaInfo* info = addProperty(QString::fromLatin1(name), QString::fromLatin1(displayName),
            QStringLiteral("General"), QString::fromLatin1(description), false);
        info->m_Visibility = Visibility::Advanced;
    };
    add("sortingMethod", "sorting method", "Sets the sorting method that is used by Calvento.");
    add("validateSorting", "validate sorting", "Signals if the sorting should be verified to be correct.");
    add("rigidNeighborsPreAllocSize", "rigid neighbors alloc size",
        "Sets the minimum amount of neighbors for which memory is allocated in case a fluid particle has at least "
        "one rigid neighbor.");
    setShowInPropertyEditor("objectName", false);
}

void Collider::keepSceneStatistics(std::initializer_list<StatisticRegisterItemBase*> items)
{
    m_sceneStatistics.insert(m_sceneStatistics.end(), items.begin(), items.end());
}

void Collider::registerStatistics()
{
    Node* owner = sceneContext() ? &sceneContext()->sceneNode() : nullptr;
    if (!owner)
        return;
    using Identifier = StatisticMetaInfo::Identifier;
    Object::registerStatistics("Collider: ", owner);
    keepSceneStatistics({ m_memoryStatisticItem });
    m_mpiPartitioningTimingStatistic = owner->registerTiming<units::time::milliseconds, float>(
        Identifier("Collider: MPI Partitioning", StatisticType::None()), " ");
    m_mpiPartitioningTimingStatistic->setAdvancedImpl(true);
    m_mpiPartitioningTimingStatistic->setGranularImpl(true);
    keepSceneStatistics({ m_mpiPartitioningTimingStatistic });
    m_numStepsSinceLastSimplificationStatistic = owner->registerStatistic<units::dimensionless::scalar, float>(
        Identifier("Collider: m_NumStepsSinceLastSimplification", StatisticType::None()), " ");
    m_numStepsSinceLastSimplificationStatistic->setHiddenImpl(true);
    keepSceneStatistics({ m_numStepsSinceLastSimplificationStatistic });
}

void Collider::loadStatistics(float time, const std::string& prefix, Object* owner)
{
    const float stored = owner->loadStatistic(
        StatisticMetaInfo::Identifier(prefix + "m_NumStepsSinceLastSimplification", StatisticType::None()), time, 0.0f,
        true, true);
    m_numStepsSinceLastSimplification = std::bit_cast<std::int32_t>(stored);
}

void Collider::logNumStepsSinceLastSimplification()
{
    if (!m_numStepsSinceLastSimplificationStatistic)
        return;
    m_numStepsSinceLastSimplificationStatistic->updateForAverageReduction();
    m_numStepsSinceLastSimplificationStatistic->logFloat(std::bit_cast<float>(m_numStepsSinceLastSimplification));
}

Utility::MemoryConsumption Collider::memoryConsumption() const
{
    Utility::MemoryConsumption memory = Node::memoryConsumption();
    const GlobalReorderIds& ids = InlineSingleton<GlobalReorderIds>::Instance();
    memory.insertConsumer(QStringLiteral("id pairs"), static_cast<unsigned long>(ids.capacity() * sizeof(IdPair64)));
    return memory;
}

bool Collider::subscribeObject(Constants::ObjectType type, Spatial* object)
{
    if (!object)
        return false;
    switch (type) {
    case Constants::ObjectType::ObjectParticleRigid:
        if (auto* rigid = dynamic_cast<SphRigid*>(object)) {
            addRigidToCollider(rigid);
            return true;
        }
        return false;
    case Constants::ObjectType::ObjectSimulationBoundary:
        if (auto* domain = dynamic_cast<SimulationDomainBoundary*>(object)) {
            m_domainBoundaries.push_back(domain);
            return true;
        }
        return false;
    case Constants::ObjectType::ObjectParticleFluid:
        if (auto* solver = dynamic_cast<ParticleSolver*>(object)) {
            addFluidToCollider(solver);
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool Collider::unsubscribeObject(Constants::ObjectType type, Spatial* object)
{
    if (!object)
        return false;
    switch (type) {
    case Constants::ObjectType::ObjectParticleRigid:
        if (auto* rigid = dynamic_cast<SphRigid*>(object)) {
            removeRigidFromCollider(rigid);
            return true;
        }
        return false;
    case Constants::ObjectType::ObjectSimulationBoundary:
        if (auto* domain = dynamic_cast<SimulationDomainBoundary*>(object)) {
            std::erase(m_domainBoundaries, domain);
            return true;
        }
        return false;
    case Constants::ObjectType::ObjectParticleFluid:
        if (auto* solver = dynamic_cast<ParticleSolver*>(object)) {
            removeFluidFromCollider(solver);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void Collider::copyColliderValues(Collider* other)
{
    for (ParticleSolver* fluid : m_fluids)
        other->subscribeObject(Constants::ObjectType::ObjectParticleFluid, fluid);
    other->m_activeRigidSamplings.clear();
    for (SimulationDomainBoundary* domain : m_domainBoundaries)
        other->subscribeObject(Constants::ObjectType::ObjectSimulationBoundary, domain);
}

void Collider::addFluidToCollider(ParticleSolver* solver)
{
    m_fluids.push_back(solver);
    solver->m_collider = this;
    solver->m_colliderIndex = static_cast<std::uint32_t>(m_fluids.size() - 1);
    resetFluidColliderStatus(solver);
}

void Collider::addRigidToCollider(SphRigid* rigid)
{
    m_rigids.push_back(rigid);
    rigid->addResamplingListener(this);
    m_updateRequired = true;
    m_activeRigidSamplingsOutdated = true;
    rigid->forEachColliderCell([this](RigidParticleSubsampling* cell) {
        cell->m_collider = this;
        resetRigidColliderStatus(cell);
    });
}

void Collider::removeFluidFromCollider(ParticleSolver* solver)
{
    std::erase(m_fluids, solver);
}

void Collider::removeRigidFromCollider(SphRigid* rigid)
{
    std::erase(m_rigids, rigid);
    rigid->removeResamplingListener(this);
    m_updateRequired = true;
    m_activeRigidSamplingsOutdated = true;
}

void Collider::notifyResampling(SphRigid*)
{
    markRigidSamplingsOutdated();
}

double Collider::getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
{
    return static_cast<double>(cell.m_nearestExternalDistance) / (4.0 * static_cast<double>(cell.m_regionRadius));
}

void Collider::resetFluidColliderStatus(ParticleSolver* solver)
{
    solver->m_neighborsOutdated = false;
    solver->m_neighborsCached = false;
    solver->m_isActive = true;
    solver->m_positionsConsistent = false;
    solver->m_sortingConsistent = false;
    solver->m_mpiRedistributionRequested = false;
}

std::uint32_t Collider::solverNumber(const ParticleSolver* solver) const
{
    const auto it = std::find(m_fluids.begin(), m_fluids.end(), solver);
    return it == m_fluids.end() ? 0u : static_cast<std::uint32_t>(it - m_fluids.begin());
}

void Collider::setFluidRelatedFlags(const ParticleSolver& solver)
{
    if (!m_fluidThermalInteraction && solver.thermallyInteractsWithOtherObjects())
        m_fluidThermalInteraction = true;
}

void Collider::resetRigidRelatedFlags()
{
    m_rigidFilmActive = false;
    m_rigidThermalInteraction = false;
}

void Collider::setRigidRelatedFlags(RigidParticleSubsampling& cell)
{
    const SphRigid* rigid = cell.baseRigid();
    // A NaN film counts as a film.
    if (!m_rigidFilmActive && rigid->filmMax() != 0.0)
        m_rigidFilmActive = true;
    if (!m_rigidThermalInteraction && rigid->thermallyInteractsWithOtherObjects())
        m_rigidThermalInteraction = true;
}

void Collider::clearCachedNeighbors(ParticleColliderInterface* object)
{
    const std::size_t n = object->m_ownNeighbors.size();
    NeighborIndices* const own = object->m_ownNeighbors.data();
    ExternalNeighborInfo* const external = object->m_externalNeighbors.data();
    const std::size_t numExternal = object->m_externalNeighbors.size();
#pragma omp parallel
    {
        const auto [begin, end] = BufferSet::threadBlock<std::size_t>(n, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::size_t i = begin; i < end; ++i) {
            own[i].clear();
            if (i < numExternal)
                external[i].clear();
        }
    }
}

// The step.

bool Collider::updateGridForSimulation(double time, bool distributed, bool loadBalancing)
{
    ColliderUpdateFlags flags;
    flags.m_mpiPartitioning = distributed;
    flags.m_loadBalancing = loadBalancing;
    flags.m_updateSimulationBoundaries = true;
    return updateColliderGrid(kSimulationMask, time, flags);
}

bool Collider::updateGridForPostprocessing(double time)
{
    ColliderUpdateFlags flags;
    flags.m_loadBalancing = true;
    return updateColliderGrid(kPostprocessingMask, time, flags);
}

bool Collider::updateColliderGrid(std::uint32_t mask, double time, const ColliderUpdateFlags& flags)
{
    if (m_fluids.empty())
        return false;
    if (flags.m_mpiPartitioning)
        updateMpiPartitioning(flags.m_loadBalancing);
    updateObjectsWorldTransform();
    if (allEntitiesSynchronized(mask) && !flags.m_mpiPartitioning) {
        if (flags.m_updateSimulationBoundaries)
            updateSimulationBoundaries();
        return false;
    }
    updateActiveRigidSamplings(mask);
    if (flags.m_updateSimulationBoundaries)
        updateSimulationBoundaries();
    constructGrid(time, flags.m_mpiPartitioning);
    m_updateRequired = false;
    m_lastUpdateMask = mask;
    return true;
}

void Collider::updateNeighbors(double time, const ColliderUpdateFlags& flags)
{
    if (m_fluids.empty())
        return;
    const bool rebuilt = updateColliderGrid(kSimulationMask, time, flags);
    // A NaN on either side compares unequal and so runs the query.
    if (rebuilt || !(time == m_lastCollisionQueryTime)) {
        collisionQuery(time);
        m_lastCollisionQueryTime = time;
    }
}

void Collider::updateObjectsWorldTransform()
{
    for (ParticleSolver* fluid : m_fluids)
        fluid->updateWorldTransform();
    for (SphRigid* rigid : m_rigids)
        rigid->updateWorldTransform();
    for (SimulationDomainBoundary* domain : m_domainBoundaries)
        domain->updateWorldTransform();
}

bool Collider::allEntitiesSynchronized(std::uint32_t mask) const
{
    return !m_updateRequired && (mask & m_lastUpdateMask) == mask;
}

void Collider::updateActiveRigidSamplings(std::uint32_t mask)
{
    SphRigid::checkCombinedSamplingMemoryRequirements(
        m_rigids, [mask](const SphRigid* rigid) { return checkRigidColliderMask(rigid, mask); });
    for (SphRigid* rigid : m_rigids)
        if (checkRigidColliderMask(rigid, mask))
            rigid->regenerateParticles(false);
    if (!m_activeRigidSamplingsOutdated && (mask & m_lastUpdateMask) == mask)
        return;
    m_activeRigidSamplings.clear();
    m_activeRigids.clear();
    for (SphRigid* rigid : m_rigids) {
        const bool active = checkRigidColliderMask(rigid, mask);
        if (active)
            m_activeRigids.push_back(rigid);
        rigid->forEachColliderCell([this, active](RigidParticleSubsampling* cell) {
            if (active)
                m_activeRigidSamplings.push_back(cell);
            cell->m_isActive = active;
        });
    }
    m_numLazyActiveRigidSamplings = partitionLazyFirst(m_activeRigidSamplings,
        [](const RigidParticleSubsampling* cell) { return cell->baseRigid()->usesLazySampling(); });
    m_activeRigidSamplingsChanged = true;
    m_activeRigidSamplingsOutdated = false;
    onUpdatedActiveRigidSamplings();
}

void Collider::updateSimulationBoundaries()
{
    // Closed also when a fluid's missing column ends the pass.
    const ScopedPerformanceTiming timing(createScopedPerformanceTiming("Update Boundary Domains", true, false));

    const bool distributed = MPI::World::Instance()->implementation().supportsDistributedComputation();
    bool refinementSupported = false;
    bool anyFluidNeedsRefinement = false;
    for (ParticleSolver* fluid : m_fluids) {
        if (fluid->behavior() != NodeState::active || fluid->getAssociatedMpiWorkerObject()
            || fluid->m_isMpiRemoteObject)
            continue;
        const std::size_t marked = applyDomainsToFluid(fluid, distributed);
        if (!fluid->getAssociatedMpiWorkerObject() && fluid->fluidRefinementOutputSlot().size() > 0
            && fluid->supportsContinuousRefinement()) {
            refinementSupported = true;
            if (marked != 0)
                anyFluidNeedsRefinement = true;
        }
    }

    if (refinementSupported) {
        // A step that changed the solids' cells leaves the fluids alone.
        anyFluidNeedsRefinement = (m_simplificationDue || anyFluidNeedsRefinement) && !m_activeRigidSamplingsChanged;
        if (distributed) {
            MPI::World* world = MPI::World::Instance();
            const std::uint8_t own = anyFluidNeedsRefinement ? 1 : 0;
            std::uint8_t any = own;
            world->queueReduceGlobally(own, any,
                [](std::uint8_t sofar, std::uint8_t next) { return static_cast<std::uint8_t>(sofar | next); });
            world->waitForMessages("Reducing anyFluidNeedsRefinement");
            anyFluidNeedsRefinement = any != 0;
        }
    }
    if (anyFluidNeedsRefinement) {
        if (m_simplificationDue)
            m_numStepsSinceLastSimplification = 0;
        for (ParticleSolver* fluid : m_fluids) {
            if (!fluid->supportsContinuousRefinement() || fluid->getAssociatedMpiWorkerObject()
                || fluid->m_isMpiRemoteObject)
                continue;
            auto* coarse = dynamic_cast<SphSolver*>(fluid);
            auto* fine = dynamic_cast<SphSolver*>(fluid->finerSolver());
            if (coarse && fine)
                FluidResampling::performFluidRefinement(coarse, fine);
        }
    }
    if (!m_simplificationDue && m_numStepsSinceLastSimplification != kMaxStepsSinceSimplification)
        ++m_numStepsSinceLastSimplification;
    logNumStepsSinceLastSimplification();

    applyDomainsToSolids();
}

std::size_t Collider::applyDomainsToFluid(ParticleSolver* fluid, bool distributed)
{
    using Domain = SimulationDomainBoundary;
    std::vector<Domain*> domains;
    for (Domain* domain : m_domainBoundaries) {
        domain->transform();
        domain->prepareDomainQueries();
        const Domain::ActionType action = domain->actionToPerform();
        if (domain->behavior() == NodeState::active && action != Domain::refine_level1
            && action != Domain::refine_level2 && domain->handlesFluids())
            domains.push_back(domain);
    }
    const bool canRefine = fluid->fluidRefinementOutputSlot().size() > 0;
    if (canRefine && !fluid->m_frameDataDirty && fluid->supportsContinuousRefinement()) {
        const std::size_t level = resolutionLevel(fluid);
        FluidRefinementDomainSlot::Input& slot = fluid->m_phaseMaster->refinementDomainInputSlot();
        for (std::size_t k = 0; k < slot.size(); ++k) {
            Domain* domain
                = static_cast<const FluidRefinementDomainSlot::Output*>(slot.getConnection(k))->getSlotObject();
            const Domain::ActionType action = domain->actionToPerform();
            const std::size_t domainLevel = action == Domain::refine_level1 ? 1
                : action == Domain::refine_level2                           ? 2
                                                                            : 0;
            if (domain->behavior() == NodeState::active && domainLevel != 0 && level < domainLevel)
                domains.push_back(domain);
        }
        if (m_numStepsSinceLastSimplification > fluid->getActualStepsBetweenSimplifications()) {
            m_simplificationDue = true;
            fluid->setPositionsConsistentWithCollider(false, true);
        }
    }
    for (std::size_t k = 0; k < fluid->particleEmitterInputSlot().size(); ++k)
        static_cast<const ParticleEmitterSlot::Output*>(fluid->particleEmitterInputSlot().getConnection(k))
            ->getSlotObject()
            ->updateWorldTransform();

    BufferSet& particles = fluid->particleColumns();
    Math::vec3f* const positions = particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
    Math::vec3f* const velocities = particles.getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    std::uint8_t* const states = fluid->particleStates();
    const std::size_t n = particles.numItems();

    // Per domain: scripted, deleted, refined.
    std::vector<std::array<std::uint64_t, 3>> records(domains.size(), { 0, 0, 0 });
    // What the arbitration reads of each domain, resolved once here so the particle loop asks the domains one
    // block at a time and compares plain data.
    const Domain::BlockArbitration arbitration(domains);
    std::size_t numMarked = 0;
#pragma omp parallel
    {
        std::vector<std::array<std::uint64_t, 3>> own(domains.size(), { 0, 0, 0 });
        std::size_t marked = 0;
        Domain::BlockArbitration::Block verdicts;
        const std::uint8_t* const actions = verdicts.results.data();
        const std::int32_t* const winners = verdicts.winners.data();
        const Math::vec3f* const scripted = verdicts.scriptedVelocities.data();
        const auto [begin, end] = BufferSet::threadBlock<std::size_t>(n, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::size_t block = begin; block < end; block += Domain::kBlockSize) {
            const std::size_t count = std::min(Domain::kBlockSize, end - block);
            const bool acts = arbitration.handle(positions + block, velocities + block, count, verdicts);
            std::uint8_t* const blockStates = states + block;
            std::uint8_t scriptedBits = 0;
            for (std::size_t j = 0; j < count; ++j)
                scriptedBits |= static_cast<std::uint8_t>(blockStates[j] & (kStateScripted | kStateScriptedOther));
            if (!acts && scriptedBits == 0) {
                // No domain acts and nothing was scripted: every live particle keeps only its two marks.
                std::uint32_t blockMarked = 0;
                for (std::size_t j = 0; j < count; ++j) {
                    const std::uint8_t s = blockStates[j];
                    const auto kept = static_cast<std::uint8_t>(s & (kStateLeftScripting | kStateRefine));
                    blockStates[j] = s == ParticleSolver::kFlagDeleted ? s : kept;
                    blockMarked += static_cast<std::uint32_t>(kept >> 4) & 1u;
                }
                marked += blockMarked;
                continue;
            }
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t i = block + j;
                std::uint8_t s = blockStates[j];
                if (s == ParticleSolver::kFlagDeleted)
                    continue;
                auto action = static_cast<Domain::ActionTypeReturnValue>(actions[j]);
                const auto k = static_cast<std::size_t>(winners[j]);
                if (action == Domain::refine && !canRefine)
                    action = Domain::ignore;
                if (action == Domain::deleteParticles) {
                    ++own[k][1];
                    s = ParticleSolver::kFlagDeleted;
                } else if (action == Domain::scriptVelocity) {
                    ++own[k][0];
                    s = ParticleSolver::kFlagScripted;
                    velocities[i] = scripted[j];
                } else {
                    bool remains = false;
                    if ((s & (kStateScripted | kStateScriptedOther)) != 0) {
                        Math::vec3f w(0.0f, 0.0f, 0.0f);
                        if (fluid->particleShouldRemainScripted(static_cast<unsigned int>(i), w)) {
                            velocities[i] = w;
                            s |= ParticleSolver::kFlagHeldBySource;
                            remains = true;
                        } else {
                            s |= kStateLeftScripting;
                        }
                    }
                    if (!remains) {
                        s &= kStateLeftScripting | kStateRefine;
                        if (action == Domain::refine) {
                            s |= kStateRefine;
                            ++own[k][2];
                        }
                    }
                }
                states[i] = s;
                if ((s & kStateRefine) != 0)
                    ++marked;
            }
        }
#pragma omp critical(collider_domain_records)
        {
            numMarked += marked;
            for (std::size_t d = 0; d < own.size(); ++d)
                for (std::size_t c = 0; c < 3; ++c)
                    records[d][c] += own[d][c];
        }
    }

    std::uint64_t scripted = 0;
    std::uint64_t deleted = 0;
    for (std::size_t d = 0; d < domains.size(); ++d) {
        if (distributed) {
            MPI::World* world = MPI::World::Instance();
            std::array<std::uint64_t, 3> summed = records[d];
            for (std::size_t c = 0; c < 3; ++c)
                world->queueReduceGlobally(
                    records[d][c], summed[c], [](std::uint64_t sofar, std::uint64_t next) { return sofar + next; });
            world->waitForMessages("Reducing particles handled by domain");
            records[d] = summed;
        }
        domains[d]->postProcessParticleHandling(fluid, records[d][0], records[d][1]);
        scripted += records[d][0];
        deleted += records[d][1];
    }
    if (fluid->consoleDebug()) {
        if (deleted != 0)
            qInfo() << "Deleted " << deleted << "particles of " << fluid->objectName();
        if (scripted != 0)
            qInfo() << "Scripted " << scripted << "particles of " << fluid->objectName();
    }
    return numMarked;
}

void SimulationDomainBoundary::postProcessParticleHandling(
    ParticleSolver* fluid, unsigned long scripted, unsigned long deleted)
{
    recordHandledVolumes(fluid->particleVolume(), scripted, deleted);
}

void Collider::applyDomainsToSolids()
{
    std::vector<SimulationDomainBoundary*> domains;
    for (SphRigid* rigid : m_activeRigids) {
        if (rigid->behavior() != NodeState::active)
            continue;
        domains.clear();
        for (SimulationDomainBoundary* domain : rigid->m_dynamicBoundaryDomains)
            if (domain->behavior() == NodeState::active)
                domains.push_back(domain);
        // Once the last domain is gone one more pass clears the marks.
        if (rigid->m_numDomainDeletedParticles == 0 && domains.empty())
            continue;
        const std::size_t numChunks = rigid->getNumParticleChunks();
        // Chunks of one cell may fall to different threads: they note a changed mark per chunk, and the cells'
        // flags are cleared after the region, by one thread.
        m_chunkMarksChanged.assign(numChunks, 0);
        std::uint64_t numDeleted = 0;
#pragma omp parallel reduction(+ : numDeleted)
        {
            const auto [first, last]
                = BufferSet::threadBlock<std::size_t>(numChunks, OMP::get_num_threads(), OMP::get_thread_num());
            for (std::size_t c = first; c < last; ++c) {
                const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(c);
                auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
                BufferSet& particles = *cell->particles();
                const Math::vec3f* const positions = particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
                std::uint32_t* const ids = particles.getTypedBuffer<unsigned int>("ID")->typedData();
                for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                    const bool deleted = SimulationDomainBoundary::isDeletedByDomains(domains, positions[i]);
                    if (deleted != ((ids[i] & RigidParticleSubsampling::kDeletedByDomainBit) != 0)) {
                        ids[i] = deleted ? ids[i] | RigidParticleSubsampling::kDeletedByDomainBit
                                         : ids[i] & ~RigidParticleSubsampling::kDeletedByDomainBit;
                        m_chunkMarksChanged[c] = 1;
                    }
                    if (deleted)
                        ++numDeleted;
                }
            }
        }
        for (std::size_t c = 0; c < numChunks; ++c) {
            if (m_chunkMarksChanged[c] == 0)
                continue;
            auto* cell = static_cast<RigidParticleSubsampling*>(rigid->getParticleChunk(c).array);
            cell->m_neighborsCached = false;
            cell->setSortingConsistentWithCollider(false, false);
        }
        rigid->m_numDomainDeletedParticles = numDeleted;
    }
}

} // namespace Merix::Core
