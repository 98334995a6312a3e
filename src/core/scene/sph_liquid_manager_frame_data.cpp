#include "core/solvers/sph_liquid_manager.h"

#include "core/buffers/buffer_set.h"
#include "core/coupling/rigid_reaction_scale.h"
#include "core/sensors/force_sensor.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/particle_source.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace Merix::Core {

namespace {

/// Whether a node loads its frame: it plays back cached frames, or stored frames are replayed and it is not
/// inactive.
bool meetsLoadCondition(const Node& node, bool simulating)
{
    const Node::NodeState behavior = node.behavior();
    return behavior == Node::NodeState::cache || (!simulating && behavior != Node::NodeState::inactive);
}

/// Whether an active force sensor measures the particles of `solver`.
bool measuredByForceSensor(ParticleSolver& solver)
{
    bool measured = false;
    solver.particlesOutputSlot().forEachConnectedObject([&measured](const Spatial* consumer) {
        const auto* sensor = dynamic_cast<const ForceSensor*>(consumer);
        measured = measured || (sensor && sensor->behavior() == Node::NodeState::active);
    });
    return measured;
}

/// Empties a primary solver whose particles its worker object carries.
void emptyParticles(ParticleSolver& solver)
{
    try {
        solver.particleColumns().resize(0);
        solver.onNumParticlesChanged(true);
    } catch (const std::bad_alloc&) {
        qCritical().noquote() << solver.objectName()
                + QStringLiteral(" is trying to allocate more memory than the system provides.");
        throw;
    }
}

/// Puts a solver's column hook back when the gather ends, also when it ends by an exception: the replaced hook
/// refers to a column stream that lives only as long as the gather.
class ColumnHookRestorer
{
public:
    ColumnHookRestorer(ParticleSolver& solver, BufferSet::StreamAvailability replacement)
        : m_solver(solver)
        , m_previous(std::exchange(solver.m_columnAvailability, std::move(replacement)))
    { }
    ~ColumnHookRestorer() { m_solver.m_columnAvailability = std::move(m_previous); }
    ColumnHookRestorer(const ColumnHookRestorer&) = delete;
    ColumnHookRestorer& operator=(const ColumnHookRestorer&) = delete;

private:
    ParticleSolver& m_solver;
    BufferSet::StreamAvailability m_previous;
};

void logGatheringTime(ParticleSolver& solver, double milliseconds)
{
    if (StatisticRegisterItemBase* item
        = solver.getBaseByIdentifier(StatisticMetaInfo::Identifier("Gathering Results", StatisticType::None()))) {
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(milliseconds));
    }
}

} // namespace

void SphLiquidManager::loadFrameData(bool force)
{
    m_particleCount = 0;
    const bool simulating = scene() && sceneContext()->sceneState().m_isSimulating;
    const bool distributed = distributedRun();
    for (ParticleSolver* solver : m_solvers) {
        if (meetsLoadCondition(*solver, simulating)) {
            const Constants::ReturnType result = solver->loadFrameDataIfNecessary(force);
            if (result != Constants::ReturnType::ReturnFail && result != Constants::ReturnType::ReturnNotChanged
                && solver->consoleDebug())
                qInfo().noquote() << QStringLiteral("Loaded frame %1 of %2")
                                         .arg(solver->getCurrentObjectFrame())
                                         .arg(solver->objectName());
        }
        const bool hasWorker = solver->getAssociatedMpiWorkerObject() != nullptr;
        if (!distributed || hasWorker)
            m_particleCount += solver->getNumParticles();
        if (hasWorker && solver->getNumParticles() > 0)
            emptyParticles(*solver);
    }
    for (ParticleSource* source : m_sources)
        if (meetsLoadCondition(*source, simulating))
            source->loadFrameDataIfNecessary(force);
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* air = dynamic_cast<Air*>(object.get()); air && air->behavior() != Node::NodeState::inactive)
            air->loadFrameDataIfNecessary(force);
}

bool SphLiquidManager::saveSolverFrame(ParticleSolver* solver, const QString& cacheDir, bool force) const
{
    if (!QDir(cacheDir).mkpath(solver->objectName()))
        qWarning().noquote()
            << QStringLiteral("Cannot create the folder of %1 in %2.").arg(solver->objectName(), cacheDir);
    return solver->saveFrameDataIfNecessary(force) != Constants::ReturnType::ReturnFail;
}

void SphLiquidManager::saveSourceFrames(bool force) const
{
    for (ParticleSource* source : m_sources) {
        if (source->behavior() != Node::NodeState::active)
            continue;
        const int frame = source->getCurrentObjectFrame();
        if (source->saveFrameDataIfNecessary(force) == Constants::ReturnType::ReturnFail) {
            qCritical().noquote()
                << QStringLiteral("Saving frame %1 of %2 failed.").arg(frame).arg(source->objectName());
            continue;
        }
        source->updateFrameCachingInformation(frame);
    }
}

void SphLiquidManager::saveFrameData(bool force)
{
    // An unsaved scene has no cache directory; a relative path would place frames in the working directory.
    const QString cacheDir = fullCachePath(true);
    if (cacheDir.isEmpty())
        return;
    const bool distributed = distributedRun();
    // The sources first: a receiver's frame that holds an emission never stands on disk without the emission's
    // record, which a later run from that frame needs to remove it before emitting again (a run that failed or was
    // killed while its frame was written). In a distributed run the gather saved both.
    if (!distributed)
        saveSourceFrames(force);
    for (ParticleSolver* solver : m_solvers) {
        if (solver->behavior() != Node::NodeState::active || !solver->cacheData())
            continue;
        const int frame = solver->getCurrentObjectFrame();
        // In a distributed run the gathered results are saved by synchronizeSimulationResults.
        if (!distributed && !saveSolverFrame(solver, cacheDir, force)) {
            qCritical().noquote()
                << QStringLiteral("Saving frame %1 of %2 failed.").arg(frame).arg(solver->objectName());
            continue;
        }
        solver->updateFrameCachingInformation(frame);
    }
}

void SphLiquidManager::synchronizeSimulationResults(bool gather, bool save, bool saveFlag)
{
    if (!gather) {
        if (SceneContext* owner = sceneContext()) {
            ParticleWorldState& world = owner->particleWorldState();
            world.requestNeighborData(ParticleSolver::fluidNeighborDependency("Velocity", 1), nullptr);
            world.requestNeighborData(ParticleSolver::fluidNeighborDependency("Pressure", 1), nullptr);
        }
        return;
    }
    if (!distributedRun())
        return;
    MPI::World& world = *MPI::World::Instance();
    const bool root = world.ownNodeRank() == 0;
    const QString cacheDir = save ? fullCachePath(true) : QString();
    // As in saveFrameData: the emission records before the frames that hold the emissions. What the workers hold of
    // each emission is summed first, on every worker.
    if (save)
        for (ParticleSource* source : m_sources)
            if (source->behavior() == Node::NodeState::active)
                source->noteEmissionHeldAtFrame();
    if (root && !cacheDir.isEmpty())
        saveSourceFrames(saveFlag);
    for (ParticleSolver* solver : m_solvers) {
        solver->m_oneTimeEmission = false;
        ParticleSolver* worker = solver->getAssociatedMpiWorkerObject();
        if (!worker)
            continue;
        // Before the gather, whose start on worker 0 saves the frame and reports the deletions of all workers.
        if (save)
            solver->sumDeletedParticlesOverWorkers();
        const auto start = std::chrono::steady_clock::now();
        MPI::BufferStreamFunc stream;
        std::optional<ColumnHookRestorer> hook;
        if (save && root)
            hook.emplace(*solver, [&stream](BufferSet::AbstractBuffer* column, std::size_t items) {
                return stream(column->name(), items);
            });
        const auto started = [&] {
            if (save && !cacheDir.isEmpty())
                saveSolverFrame(solver, cacheDir, saveFlag);
        };
        world.gatherBufferSet(
            worker->particleColumns(), 0, root ? &solver->particleColumns() : nullptr, &stream, started, 8388608);
        if (root) {
            solver->onNumParticlesChanged(true);
            // The sensors measure the gathered particles at a frame: with the corrected gradients of the workers'
            // last solve, which came with them, as a run on one worker reads its own.
            if (auto* gathered = solver->findComponent<PressureSolverComponent>()) {
                const auto* solved = worker->findComponent<PressureSolverComponent>();
                const BufferSet::AbstractBuffer* column = gathered->kernelCorrection().buffer();
                gathered->takeCorrections(solved && solved->correctedGradients() && column && column->isEnabled());
            }
            hook.reset();
            logGatheringTime(
                *solver, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
}

void SphLiquidManager::carryReactionScales(bool frame, bool measuring)
{
    if (!distributedRun()) {
        if (!measuring)
            return;
        for (ParticleSolver* solver : m_solvers)
            if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver);
                liquid && !liquid->getAssociatedMpiWorkerObject())
                RigidReactionScale::carry(*liquid, measuredByForceSensor(*solver), false);
        return;
    }
    if (!frame)
        return;
    const bool root = MPI::World::Instance()->ownNodeRank() == 0;
    // Every worker decides alike from the scene, so that the gather's columns agree.
    for (ParticleSolver* solver : m_solvers) {
        auto* worker = dynamic_cast<SphLiquidSolver*>(solver->getAssociatedMpiWorkerObject());
        auto* gathered = dynamic_cast<SphLiquidSolver*>(solver);
        if (!worker || !gathered)
            continue;
        const bool carried = measuredByForceSensor(*solver);
        RigidReactionScale::carry(*worker, carried, true);
        if (root)
            RigidReactionScale::receive(*gathered, carried);
    }
}

void SphLiquidManager::deleteSynchronizedSimulationResults()
{
    for (ParticleSolver* solver : m_solvers)
        if (solver->getAssociatedMpiWorkerObject() && solver->getNumParticles() > 0)
            emptyParticles(*solver);
}

} // namespace Merix::Core
