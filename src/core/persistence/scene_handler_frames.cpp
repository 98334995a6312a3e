#include "core/persistence/scene_handler.h"

#include "core/persistence/scene_handler_shared.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/render_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/spatial/collider.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// The frame loads of the scene handler: every load of a stored frame and every synchronisation of the scene with a
// time passes through synchronizeWithElapsedTime, which asks the views check first.

namespace Merix::Core {

using namespace SceneHandling;

namespace {

/// Runs `update`; a memory exhaustion is logged with the manager's name and passed on.
template <class F>
void guardAllocation(const char* managerName, F&& update)
{
    try {
        update();
    } catch (const std::bad_alloc&) {
        logCritical(std::string(managerName) + " is trying to allocate more memory than the system provides.");
        throw;
    }
}

} // namespace

SynchronizationResult SceneHandler::synchronizeWithElapsedTime(
    double time, UpdateMode mode, UpdateFlags flags, const PostProcessingWhitelist& whitelist)
{
    // Every frame load and step passes here: a view into the columns would read what the load frees or moves.
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    SceneState& state = scene.sceneState();
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    SensorManager& sensors = *m_managerRoot->sensorManager();
    const bool continuous = (flags & ContinuousTime) != 0;
    const bool withSensors = (flags & (UpdateSensors | UpdateSensorsAlways)) != 0;
    const bool simulating = mode == UpdateMode::Simulation;
    const double emissionStep = continuous ? time - state.m_time : 0.0;

    // Time.
    SynchronizationResult result;
    if (time != state.m_time || std::isnan(time)) {
        const int oldModelFrame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
        const int oldViewFrame = state.m_viewFrameMapper.computeFrameNumber(state.m_time);
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = time;
        state.m_timeValid = true;
        result.modelFrameChanged = state.m_simulationFrameMapper.computeFrameNumber(time) != oldModelFrame;
        result.viewFrameChanged = state.m_viewFrameMapper.computeFrameNumber(time) != oldViewFrame;
    } else {
        state.m_timeValid = true;
    }

    // Nodes with frame rates of their own.
    for (const auto& [id, node] : scene.nodes()) {
        if (!node->enableIndividualFramerate())
            continue;
        const FrameMapper& own = node->individualFrameMapper();
        if (state.m_previousTime < 0.0
            || own.computeFrameNumber(state.m_previousTime) != own.computeFrameNumber(state.m_time)) {
            result.modelFrameChanged = true;
            if (node->usesViewFramerate())
                result.viewFrameChanged = true;
        }
    }

    // Frame data and keyframes. The solids' poses of a stored frame come from their frame caches, which the first
    // load after opening fills: before the keyframed properties, which apply those poses.
    simulation.rigidManager()->cacheStoredFrames();
    bool frameChanged = false;
    m_unreadableFrame.clear();
    m_runBlockers.clear();
    if (simulating || !withSensors) {
        updateKeyFramedProperties();
        if (result.modelFrameChanged) {
            loadFrameData(!simulating, continuous);
            frameChanged = true;
        } else {
            frameChanged = result.viewFrameChanged;
            if (!simulating)
                loadFrameData(true, continuous);
        }
    } else {
        for (const auto& [id, node] : scene.nodes())
            node->clearStatisticsSnapshot();
        scene.clearStatisticsSnapshot();
        if (Node* world = rigidBodyWorld())
            world->clearStatisticsSnapshot();
        updateKeyFramedProperties();
        frameChanged = result.modelFrameChanged || result.viewFrameChanged;
        loadFrameData(true, continuous);
    }

    // Time step for the keyframed derivatives.
    double timeStep = state.m_timeStep;
    if (simulating) {
        if (simulation.requireSimulationCount() > 0)
            timeStep = simulation.computeAndSetTimestep();
    } else {
        const double viewFrameDuration = 1.0 / state.m_viewFrameMapper.findKeyByTime(time).rate;
        timeStep = simulation.getSimulationTimestep(time, viewFrameDuration);
    }
    updateKeyFramedDerivatives(timeStep);
    simulation.rigidManager()->updateAllWorldSpaceParticles();
    simulation.sphLiquidManager()->updateAllWorldSpaceParticles();

    // Which sensors run.
    sensors.updateAnySensorNeedsMpiRemoteBuffers();
    state.m_synchronizedMPIData = false;
    const bool always = (flags & UpdateSensorsAlways) != 0;
    // On a distributed run every worker holds worker 0's read errors, so all refuse the frame in step.
    const bool refuseFrame = !m_unreadableFrame.isEmpty();
    // Nothing is computed, drawn or written from a frame that is missing data.
    const bool runSensors
        = withSensors && !refuseFrame && (result.viewFrameChanged || scene.updateSensorsAtSubsteps() || always);

    double firstPart = 0.0;
    if (simulating) {
        simulation.emitParticlesBySources(state, emissionStep);
        simulation.postprocess(state);
        // Read from the step's lists before the collider hands particles over and re-sorts them.
        simulation.sphLiquidManager()->carryReactionScales(frameChanged, runSensors);
        firstPart = PreciseTimer::getTimeSince(start);
        // A run from a saved frame starts its neighbour search and its balancing afresh; a run meets the same at
        // every frame it saves, so that it equals a run from any of them. From lossy frames no run is the run that
        // wrote them, and the restart would cost every run for nothing.
        const bool restart = result.modelFrameChanged && simulation.framesRestoreExactly();
        if (restart)
            if (Collider* collider = scene.collider())
                collider->restartAtSavedFrame();
        simulation.updateCollider();
        if (MPI::World& world = *MPI::World::Instance();
            restart && world.implementation().supportsDistributedComputation())
            world.restartLoadBalancing();
        start = Clock::now();
        if (frameChanged) {
            simulation.synchronizeSimulationResults(true, result.modelFrameChanged, false);
            state.m_synchronizedMPIData = true;
        } else if (runSensors && sensors.anySensorNeedsMpiRemoteBuffers()) {
            simulation.synchronizeSimulationResults(false, false, false);
        }
        simulation.recomputeStatistics();
    }

    if (runSensors) {
        guardAllocation("Sensor manager", [&] {
            sensors.update(&state, continuous, scene.updateSensorsAtSubsteps() || always, PostProcessingWhitelist());
        });
        if (isWorkerZero() && result.viewFrameChanged && mode != UpdateMode::LoadFrame) {
            guardAllocation("Geometry manager", [&] { m_managerRoot->geometryManager()->update(whitelist); });
            guardAllocation("Render manager", [&] { m_managerRoot->renderManager()->update(whitelist); });
        }
    }

    // Memory statistics.
    if (simulating && result.viewFrameChanged) {
        for (const auto& [id, node] : scene.nodes())
            node->writeMemoryStatistic();
        scene.writeMemoryStatistic();
        if (Collider* collider = scene.collider())
            collider->writeMemoryStatistic();
    } else if (mode == UpdateMode::Playback) {
        const Manager* managers[]
            = { m_managerRoot->sensorManager(), m_managerRoot->geometryManager(), m_managerRoot->renderManager() };
        for (const Manager* manager : managers)
            for (const auto& object : manager->objects())
                if (whitelist.postprocess(object.get()) && object->behavior() == Node::NodeState::active)
                    object->writeMemoryStatistic();
    }

    logTiming(m_postprocessTiming, PreciseTimer::getTimeSince(start) + firstPart);
    // Logged critically where it was read; the scene holds what the other objects' frames gave.
    if (refuseFrame)
        throw InvalidFileError(utf8(m_unreadableFrame));
    return result;
}

bool SceneHandler::loadFrame(int frame, const FrameMapper& mapper, bool withSensors)
{
    const int before = mapper.computeFrameNumber(requireScene().sceneState().m_time);
    synchronizeWithElapsedTime(mapper.computeFrameTime(frame), UpdateMode::LoadFrame,
        withSensors ? UpdateSensors : NoUpdateFlags, PostProcessingWhitelist());
    return frame != before;
}

bool SceneHandler::synchronizeWithModelFrame(unsigned frame, bool withSensors)
{
    if (!m_scene)
        return false;
    return loadFrame(static_cast<int>(frame), m_scene->sceneState().m_simulationFrameMapper, withSensors);
}

bool SceneHandler::synchronizeWithViewFrame(unsigned frame, bool withSensors)
{
    if (!m_scene)
        return false;
    return loadFrame(static_cast<int>(frame), m_scene->sceneState().m_viewFrameMapper, withSensors);
}

void SceneHandler::loadStoredModelFrame(std::int64_t frame)
{
    Scene& scene = requireScene();
    refuseWhileColumnsViewed();
    requireFrameRecord();
    const FrameInfo stored = scene.frameInfo();
    const std::int64_t wanted = frame;
    // A scene that never ran (or was reset) stores nothing: loading would show an empty liquid as if it were data.
    if (stored.first < 0)
        throwCritical<std::out_of_range>(
            QStringLiteral("Frame %1 is not stored: the scene holds no frame.").arg(frame).toStdString());
    if (wanted < stored.first || wanted > stored.last)
        throwCritical<std::out_of_range>(QStringLiteral("Frame %1 is not stored: the scene holds frames %2 to %3.")
                                             .arg(frame)
                                             .arg(stored.first)
                                             .arg(stored.last)
                                             .toStdString());
    const SceneState& state = scene.sceneState();
    const double before = state.m_time;
    const bool wasValid = state.m_timeValid;
    try {
        synchronizeWithModelFrame(static_cast<unsigned>(frame), true);
    } catch (const InvalidFileError&) {
        const std::exception_ptr refusal = std::current_exception();
        if (wasValid) {
            try {
                synchronizeWithElapsedTime(before, UpdateMode::LoadFrame, UpdateSensors, PostProcessingWhitelist());
            } catch (const std::exception& error) {
                qCritical().noquote() << QStringLiteral("The frame before the refused one could not be loaded again: ")
                        + QString::fromUtf8(error.what());
            }
        }
        std::rethrow_exception(refusal);
    }
}

void SceneHandler::forceFrameSynchronization()
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    synchronizeWithModelFrame(
        static_cast<unsigned>(state.m_simulationFrameMapper.computeFrameNumber(state.m_time)), true);
    markStructureChanged(scene);
}

void SceneHandler::requireFrameRecord() const
{
    // A change of the stored data that passed its commit point and could not be finished then is finished first.
    requireScene().serializer().finishUnfinishedChange();
    if (!m_frameRecordFault.isEmpty())
        throwCritical<InvalidFileError>(utf8(m_frameRecordFault));
}

void SceneHandler::requireReadableFrame() const
{
    if (m_unreadableFrame.isEmpty() && m_runBlockers.isEmpty())
        return;
    const SceneState& state = requireScene().sceneState();
    QStringList causes;
    for (const QString* cause : { &m_unreadableFrame, &m_runBlockers })
        if (!cause->isEmpty())
            causes << *cause;
    throwCritical<InvalidFileError>(utf8(QStringLiteral("Cannot start a run from frame %1: ")
                                             .arg(state.m_simulationFrameMapper.computeFrameNumber(state.m_time))
        + causes.join(QLatin1Char('\n'))));
}

void SceneHandler::loadFrameData(bool force, bool continuous)
{
    const Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    m_unreadableFrameNotes.clear();
    m_runBlockerNotes.clear();
    // Another process's change of the stored data renames and removes frame files while they are read: a frame read
    // while its journal or mark is there, before or after, may hold files of both states, and is refused saying so.
    QString change = scene.serializer().otherProcessChange();
    m_managerRoot->simulationManager()->loadFrameData(force);
    m_managerRoot->geometryManager()->loadFrameData(force);
    m_managerRoot->sensorManager()->loadFrameData(force, continuous);
    scene.loadFrameStatistics(scene.sceneState());
    if (change.isEmpty())
        change = scene.serializer().otherProcessChange();
    if (!change.isEmpty()) {
        m_unreadableFrameNotes << QStringLiteral(
            "The stored data are being changed by another process, or a change of theirs was cut short (its journal %1 "
            "is there): the frame read now may hold files from before the change beside files from after it. Load it "
            "again once the change has ended (the scene's frame record is read again by reload_framedata), or open the "
            "scene again, which finishes or undoes a change cut short.")
                                      .arg(change);
        qCritical().noquote() << m_unreadableFrameNotes.back();
    }
    m_unreadableFrame = std::exchange(m_unreadableFrameNotes, {}).join(QLatin1Char('\n'));
    m_runBlockers = std::exchange(m_runBlockerNotes, {}).join(QLatin1Char('\n'));
    shareUnreadableFrame();
    logTiming(m_loadTiming, PreciseTimer::getTimeSince(start));
}

void SceneHandler::shareUnreadableFrame()
{
    // Only worker 0 reads frames: every worker takes its verdict, so all refuse a frame alike and none goes on
    // from the empty frame it was sent.
    // One text: the read errors, and after a NUL why no run may start from the frame (when anything says so).
    QString shared = m_unreadableFrame;
    if (!m_runBlockers.isEmpty())
        shared += QChar(0) + m_runBlockers;
    shareWorkerZeroText(shared, "Broadcasting the read errors of the loaded frame");
    const int split = shared.indexOf(QChar(0));
    m_unreadableFrame = split < 0 ? shared : shared.left(split);
    m_runBlockers = split < 0 ? QString() : shared.mid(split + 1);
}

void SceneHandler::updateKeyFramedProperties() const
{
    for (const auto& [id, node] : requireScene().nodes())
        node->updateProperties();
}

void SceneHandler::updateKeyFramedDerivatives(double timeStep) const
{
    for (const auto& [id, node] : requireScene().nodes())
        node->updatePropertiesBasedOnTimestep(timeStep);
}

} // namespace Merix::Core
