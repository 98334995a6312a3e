#include "core/persistence/scene_handler.h"

#include "core/objects/spatial.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler_shared.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/spatial/collider.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <units.h>

// The run of the scene handler: its start (the checks of the scene's settings, the folder's lock, the distribution),
// each step and the frame it saves, its end, and the post-processing pass over stored frames.

namespace Merix::Core {

using namespace SceneHandling;

namespace {

/// The number of workers a launcher (mpirun and the like) started this process among; 1 without one.
long launchedWorkers()
{
    for (const char* variable : { "OMPI_COMM_WORLD_SIZE", "PMI_SIZE" }) {
        const QByteArray value = qgetenv(variable);
        bool ok = false;
        const long workers = value.toLong(&ok);
        if (ok && workers > 1)
            return workers;
    }
    return 1;
}

/// A scene without a worker tree would run with no particles on every worker and still report its frames done;
/// one started by a launcher without a distributing backend runs whole on every worker.
void prepareDistribution(const Scene& scene, const SimulationManager& simulation, const SensorManager& sensors)
{
    MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation()) {
        // An opened scene has its domain object on every worker (openScene makes it, and the first worker builds
        // or loads the tree); a host that builds its scene in the process builds the tree on every worker. A scene
        // with neither would run empty: its liquids' sources feed no worker object.
        if (!simulation.mpiDomain() && !world.hasWorkerTree())
            throwCritical<std::runtime_error>(
                "This scene was built in this process and has no worker tree: a run on several workers needs a "
                "saved scene opened on every worker. Save the scene, then start it with merix_mpi_run.");
        // Only a sensor that would read particles between frames is concerned; worker 0 says it once a run.
        if (scene.updateSensorsAtSubsteps() && world.ownNodeRank() == 0 && sensors.anySensorLacksMpiSubstepUpdates())
            qWarning("Not all sensors support substep updates in MPI mode. Read the manual for more information.");
        return;
    }
    static std::once_flag told;
    if (const long workers = launchedWorkers(); workers > 1)
        std::call_once(told, [workers] {
            qWarning().noquote() << QStringLiteral("This process is one of %1 workers started by a launcher, but no "
                                                   "distributing backend is installed: every worker simulates the "
                                                   "whole scene.")
                                        .arg(workers);
        });
}

/// Statistics histories are written at most once per this much wall-clock time during a run.
constexpr double kStatisticsSaveIntervalMs = 100000.0;
constexpr double kMaxFrameRate = FrameMapper::kMaximumRunRate;

} // namespace

SynchronizationResult SceneHandler::updateSimAndSynchronizeSceneState(
    bool simulate, const PostProcessingWhitelist& whitelist)
{
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    const Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    SceneState& state = scene.sceneState();
    OMP::set_num_threads(scene.threadInformation().simThreads());

    double time = 0.0;
    if (simulate) {
        if (state.m_isSimulating)
            replaceFramesAfterCurrent();
        time = stepSimulation();
    } else {
        const FrameMapper& view = state.m_viewFrameMapper;
        time = view.computeFrameTime(view.computeFrameNumber(state.m_time) + 1);
    }
    if (std::isnan(time))
        throwCritical<std::runtime_error>("Elapsed time is not a number (nan). Aborting the simulation.");

    // A step that reaches a new frame writes some of its files before the frame is saved and listed (a distributed
    // run's gather writes the liquids' as it comes in): a step that fails in between (a wait that met another worker's
    // failure, a record that was refused) takes them with it, as a failed save does, so that the folder holds what
    // the record lists. A frame that was saved stays: a step that fails after that (in its statistics) keeps it.
    const FrameInfo listed = scene.frameInfo();
    // Frames held after a run's start come back whole, the files of this one among them.
    const bool adds = simulate && state.m_isSimulating && isWorkerZero() && listed.holdsFrames()
        && state.m_simulationFrameMapper.computeFrameNumber(time) > listed.last && !m_heldReplacement;
    const double savedBefore = m_lastSavedFrameTime;
    SynchronizationResult result;
    try {
        result = synchronizeWithElapsedTime(
            time, simulate ? UpdateMode::Simulation : UpdateMode::Playback, UpdateSensors | ContinuousTime, whitelist);
        const bool frameChanged = result.modelFrameChanged || result.viewFrameChanged;
        const bool saveHistory
            = simulate && frameChanged && PreciseTimer::getTimeSince(m_lastStatisticsSave) > kStatisticsSaveIntervalMs;
        saveSceneStateAndStatistics(
            result.modelFrameChanged, false, true, saveHistory, [&whitelist, frameChanged](Node* node) {
                return whitelist.postprocess(node) && (node->storeStatisticsPerSubstep() || frameChanged);
            });
    } catch (...) {
        if (adds && m_lastSavedFrameTime == savedBefore)
            removeUnlistedFrame(listed.last + 1);
        throw;
    }
    if (simulate) {
        OMP::checkLoadAfterStep(scene.threadInformation().simThreads());
        SimulationManager& simulation = *m_managerRoot->simulationManager();
        simulation.incrementTotalTime(units::time::millisecond_t(PreciseTimer::getTimeSince(start)));
        if (isWorkerZero())
            simulation.deleteSynchronizedSimulationResults();
    }
    return result;
}

double SceneHandler::stepSimulation()
{
    refuseWhileColumnsViewed();
    SceneState& state = requireScene().sceneState();
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    const double oldStep = state.m_timeStep;
    if (simulation.requireSimulationCount() <= 0)
        return simulation.computeNextElapsedTime(oldStep);
    simulation.updateExplicitForces(oldStep);
    const double newStep = simulation.computeAndSetTimestep();
    if (newStep != oldStep || std::isnan(newStep))
        updateKeyFramedDerivatives(newStep);
    return simulation.updateSimulationAfterExplicitForces(newStep);
}

void SceneHandler::checkSettingsForRun()
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    for (const FrameMapper* mapper : { &state.m_simulationFrameMapper, &state.m_viewFrameMapper })
        for (const FrameMapper::Entry& entry : mapper->entries())
            if (!(entry.rate <= kMaxFrameRate))
                throwCritical<std::runtime_error>(QStringLiteral("The frame rate %1 is above %2 frames per second: "
                                                                 "a run cannot step through frames that short.")
                                                      .arg(entry.rate)
                                                      .arg(kMaxFrameRate)
                                                      .toStdString());
    // The largest side of any placed object's box; solvers are boxed by their particles, which follow the spacing.
    double extent = 0.0;
    std::vector<ParticleSolver*> solvers;
    std::vector<SphRigid*> solids;
    for (const auto& [id, node] : scene.nodes()) {
        if (auto* solver = dynamic_cast<ParticleSolver*>(node)) {
            solvers.push_back(solver);
            continue;
        }
        if (auto* solid = dynamic_cast<SphRigid*>(node))
            solids.push_back(solid);
        auto* spatial = dynamic_cast<Spatial*>(node);
        if (!spatial || !spatial->updateAABB() || !spatial->aabb().isValid())
            continue;
        const Math::vec3f size = spatial->aabb().size();
        for (int axis = 0; axis < 3; ++axis)
            if (std::isfinite(size[axis]))
                extent = std::max(extent, static_cast<double>(size[axis]));
    }
    // Before the run writes anything: a solid that cannot have a surface would let the liquid through unseen.
    for (const SphRigid* solid : solids)
        if (solid->behavior() != Node::NodeState::inactive)
            if (const QString refusal = solid->runRefusal(); !refusal.isEmpty())
                throwCritical<std::runtime_error>(refusal.toStdString());
    // The solids sample when the first step meets them.
    SphRigid::checkCombinedSamplingMemoryRequirements(solids, [](const SphRigid*) { return true; });
    m_managerRoot->simulationManager()->sphLiquidManager()->refuseRunsBeyondPositionPrecision();
    if (!(extent > 0.0))
        return;
    for (const ParticleSolver* solver : solvers)
        if (solver->spacing() > extent)
            throwCritical<std::runtime_error>(
                QStringLiteral("The spacing of %1 (%2 m) exceeds the extent of the scene (%3 m): no particle fits.")
                    .arg(solver->objectName())
                    .arg(solver->spacing())
                    .arg(extent)
                    .toStdString());
}

namespace {

/// Calls `function` on the scene, its rigid-body world and every node, and on the worker object of each that
/// has one.
template <class Function>
void forEachStatisticsOwner(Scene& scene, Node* world, const Function& function)
{
    std::vector<Object*> owners { &scene };
    if (world)
        owners.push_back(world);
    for (const auto& [id, node] : scene.nodes())
        owners.push_back(node);
    for (Object* owner : owners) {
        function(*owner);
        if (Object* worker = owner->getAssociatedMpiWorkerObject(); worker && worker != owner)
            function(*worker);
    }
}

/// The value the history holds for `name` in its row at `time`, when that row has one.
std::optional<float> recordedValueAt(const FloatRecorder& recorder, const std::string& name, float time)
{
    if (!recorder.hasSequence(name))
        return std::nullopt;
    const TemporalDataSequence<float>& data = *recorder.sequence(name).m_data;
    for (std::size_t k = data.values().size(); k-- > 0;) {
        const float at = data.timeOf(k);
        if (at < time)
            break;
        if (at == time && data.isDefined(data.values()[k]))
            return data.values()[k];
    }
    return std::nullopt;
}

/// Logs, for each statistic of `owner`, the value its history holds in its row at `time`: with `fillOnly` only where
/// the statistic holds no value now; otherwise in place of what it holds, and a statistic the row has no value of
/// holds none either (nothing changes without a row at `time`).
void logRecordedValues(Object& owner, float time, bool fillOnly)
{
    const FloatRecorder* recorder = owner.statisticsRecorder();
    if (!recorder)
        return;
    const std::vector<float>& rows = recorder->timestamps();
    if (!fillOnly && !std::binary_search(rows.begin(), rows.end(), time))
        return;
    const std::map<std::string, Statistic> logged = owner.statisticsSnapshots();
    for (const StatisticRegisterItemBase* registered : owner.registeredStatistics()) {
        // The item is the owner's own; only the registry hands it out as constant.
        auto* item = const_cast<StatisticRegisterItemBase*>(registered);
        const std::vector<std::string> names = item->displayNames();
        if (names.empty() || names.size() == 2 || names.size() > 4)
            continue;
        if (fillOnly
            && std::any_of(names.begin(), names.end(), [&](const std::string& name) { return logged.contains(name); }))
            continue;
        std::vector<float> values;
        for (const std::string& name : names) {
            const std::optional<float> value = recordedValueAt(*recorder, name, time);
            if (!value)
                break;
            values.push_back(*value);
        }
        if (values.size() != names.size()) {
            if (!fillOnly)
                item->clearSnapshot();
            continue;
        }
        if (values.size() == 1)
            item->logFloat(values[0]);
        else
            item->logVec(Math::vec3f(values[0], values[1], values[2]));
    }
}

/// Clears what `owner` logged of a step's time step: "Time Step" and the limits named "... Time Step" (the CFL
/// number's, friction's, the required one), and a solid's "Max. Velocity", the fastest of its boundary samples that
/// the collider's pass of a step measures.
void clearStepFigures(Object& owner)
{
    static const std::unordered_set<std::string> names { "Time Step", "CFL Time Step", "Friction Time Step",
        "Required Time Step" };
    const bool solid = dynamic_cast<const ParticleRigid*>(&owner) != nullptr;
    for (const StatisticRegisterItemBase* registered : owner.registeredStatistics()) {
        const std::vector<StatisticMetaInfo::Identifier> identifiers = registered->identifiers();
        if (identifiers.size() != 1)
            continue;
        const StatisticMetaInfo::Identifier& identifier = identifiers.front();
        if (names.contains(identifier.name())
            || (solid && identifier.name() == "Velocity"
                && identifier.reductionType() == ReductionTypeNamespace::Maximum))
            // The item is the owner's own; only the registry hands it out as constant.
            const_cast<StatisticRegisterItemBase*>(registered)->clearSnapshot();
    }
}

} // namespace

void SceneHandler::startSimulationRun()
{
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    // Single steps prepared before and never taken replaced nothing.
    putBackHeldFrames();
    requireCurrentFrameRecord();
    checkSettingsForRun();
    requireReadableFrame();
    holdSceneFolder();
    SceneState& state = requireScene().sceneState();
    state.m_isSimulating = true;
    state.m_isRunning = true;
    m_lastSavedFrameTime = state.m_time;
    const FrameMapper& mapper = state.m_simulationFrameMapper;
    const FrameInfo stored = requireScene().frameInfo();
    if (!stored.holdsFrames() || mapper.computeFrameNumber(state.m_time) <= stored.first) {
        // A run from the first frame writes the history anew, its start row too, as the first run did: a statistic
        // first logged after the start then starts where it did then, not at the start row without value.
        const auto start = static_cast<float>(mapper.computeFrameTime(mapper.computeFrameNumber(state.m_time)));
        const float before = std::nextafter(start, -std::numeric_limits<float>::infinity());
        forEachCroppedHistory(false, PostProcessingWhitelist(), [start, before](Node* node) {
            FloatRecorder* recorder = node->statisticsRecorder();
            if (!recorder)
                return;
            // The start row the first run recorded is the one this run records: what the frames shown since
            // logged (a sensor's measurement at a loaded frame, a solid's speed) gives way to it.
            logRecordedValues(*node, start, false);
            if (Object* worker = node->getAssociatedMpiWorkerObject(); worker && worker != node)
                logRecordedValues(*worker, start, false);
            recorder->cropAfter(before);
            std::vector<std::string> emptied;
            for (const auto& [name, sequence] : recorder->sequences())
                if (!sequence.m_data || !sequence.m_data->hasValues())
                    emptied.push_back(name);
            for (const std::string& name : emptied)
                recorder->removeSequence(name);
        });
    } else {
        // A hair after the current time, so that the current time's own row stays.
        cropStatisticsHistory(static_cast<float>(state.m_time + 1e-10), false, PostProcessingWhitelist());
    }
    prepareCurrentSceneForSimulation(true);
}

void SceneHandler::prepareCurrentSceneForSimulation(bool full)
{
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    const Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    if (full) {
        putBackHeldFrames();
        requireFrameRecord();
        checkSettingsForRun();
    }
    SceneState& state = scene.sceneState();
    // A run from a frame that could not be read would start without its particles and overwrite the frames after it.
    requireReadableFrame();
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    if (full) {
        holdSceneFolder();
        OMP::checkLoadAtRunStart(scene.threadInformation().simThreads());
        prepareDistribution(scene, simulation, *m_managerRoot->sensorManager());
        Collider* collider = scene.collider();
        if (collider)
            collider->reset();
        const FrameMapper& mapper = state.m_simulationFrameMapper;
        const double frameStart = mapper.computeFrameTime(mapper.computeFrameNumber(state.m_time));
        if (frameStart != state.m_time) {
            state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
            state.m_time = frameStart;
        }
        state.m_timeValid = true;
        // Refuses a run whose step cannot be computed. A run that goes on from a stored frame then takes the step
        // the run that wrote it took next: what that was computed from (the last step's accelerations and
        // neighbours) is not stored with the frame.
        simulation.computeAndSetTimestep();
        if (const std::optional<double> step = scene.runTimeStepAt(state.m_time))
            state.m_timeStep = *step;
        m_managerRoot->sensorManager()->setLastUpdateTime(state.m_time);
        // A continued run goes on counting the steps towards the next simplification.
        if (collider)
            collider->loadStatistics(static_cast<float>(state.m_time), "Collider: ", &scene);
        const FrameInfo stored = scene.frameInfo();
        const int frame = mapper.computeFrameNumber(state.m_time);
        const bool firstFrame = !stored.holdsFrames() || frame <= stored.first;
        // Every object records the start row of a run from the first frame, so that every run from there records the
        // same rows.
        if (firstFrame)
            forEachStatisticsOwner(scene, rigidBodyWorld(), [](Object& owner) { owner.setStatisticsChanged(); });
        // A run that replaces the frames after its start holds the files its start frame and its first new frame
        // write (a distributed run's gather writes the liquids' start frame below), and saves the start frame without
        // the record: the record that ends at the first new frame goes in place with the replacement, at its one
        // commit point, once that frame is saved. Until then a run that fails, is stopped or killed leaves the
        // frames, their record and histories as they were (put back, or by the next opening).
        if (replacesFramesAfterCurrent(stored))
            holdFramesAfterCurrent(stored);
        try {
            prepareRunStart(firstFrame);
        } catch (...) {
            putBackHeldFrames();
            throw;
        }
        // As after every saved frame of the run: the gathered copy is no liquid of the steps.
        if (isWorkerZero())
            simulation.deleteSynchronizedSimulationResults();
        dropFramesAfterRunStart(stored);
    } else {
        simulation.preparePhysicalsForSimulation(false);
    }
    simulation.incrementTotalTime(units::time::millisecond_t(PreciseTimer::getTimeSince(start)));
}

void SceneHandler::prepareRunStart(bool firstFrame)
{
    Scene& scene = requireScene();
    SceneState& state = scene.sceneState();
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    simulation.preparePhysicalsForSimulation(true, firstFrame);
    simulation.synchronizeSimulationResults(true, true, true);
    // A run from the first frame records the state it starts in: the statistics at that frame then read the
    // frame (a liquid at rest has no momentum), not the end of the first step. A later start frame keeps the
    // row its earlier run ended on, and its rows carry on each value that row holds until the run logs another
    // (a frame's load cleared the values logged once, such as a liquid's particle count).
    if (firstFrame) {
        simulation.recomputeStatistics();
        // The gathered copy of a distributed run's liquids, which the sensors measure, is in place here.
        const bool synchronized = std::exchange(state.m_synchronizedMPIData, true);
        try {
            m_managerRoot->sensorManager()->logRunStartState(state);
        } catch (const std::bad_alloc&) {
            // As a frame's sensor pass says it.
            state.m_synchronizedMPIData = synchronized;
            logCritical("Sensor manager is trying to allocate more memory than the system provides.");
            throw;
        } catch (...) {
            state.m_synchronizedMPIData = synchronized;
            throw;
        }
        state.m_synchronizedMPIData = synchronized;
        // The step's own figures (its time step, the limits it was chosen from, the solids' fastest samples)
        // belong to the rows of the steps: the check above computed them from what the last step or frame shown
        // left, and the first step computes its own from its forces. At the start no step has been taken.
        forEachStatisticsOwner(scene, rigidBodyWorld(), [](Object& owner) { clearStepFigures(owner); });
    } else
        forEachStatisticsOwner(scene, rigidBodyWorld(),
            [time = static_cast<float>(state.m_time)](Object& owner) { logRecordedValues(owner, time, true); });
    saveSceneStateAndStatistics(true, true, firstFrame, false);
}

void SceneHandler::finishSimulation()
{
    const ParallelUtils::EngineTurn turn = engineTurn();
    Scene& scene = requireScene();
    // A run that saved no new frame replaced nothing: what it would write at its end (the histories, the records of
    // deleted particles and the particles' lineage) is in memory as its files hold it.
    const bool heldFrames = m_heldReplacement != nullptr;
    putBackHeldFrames();
    scene.sceneState().m_isSimulating = false;
    scene.sceneState().m_isRunning = false;
    saveStatisticsHistory();
    if (!heldFrames)
        for (const auto& [id, node] : scene.nodes())
            node->onFinishSimulationCallback();
}

void SceneHandler::saveSceneStateAndStatistics(
    bool saveFrame, bool force, bool updateStatistics, bool saveHistory, const NodePredicate& predicate)
{
    const Clock::time_point start = Clock::now();
    if (saveFrame)
        saveFrameData(force);
    if (updateStatistics) {
        updateStatisticsForCurrentState(predicate);
        // Every saved frame extends the history files, so that a killed run keeps the rows of its saved frames;
        // the CSV files, written whole, wait for the full save.
        if (saveHistory)
            saveStatisticsHistory();
        else if (saveFrame && requireScene().sceneState().m_isSimulating)
            saveStatisticsHistoryFiles();
    }
    if (requireScene().sceneState().m_isSimulating)
        logTiming(m_saveTiming, PreciseTimer::getTimeSince(start));
}

void SceneHandler::saveFrameData(bool force)
{
    Scene& scene = requireScene();
    // Every worker measures the deletions of the steps after this frame from here (worker 0 alone writes).
    if (scene.sceneState().m_isSimulating)
        m_managerRoot->simulationManager()->sphLiquidManager()->keepDeletionBaseline();
    if (!isWorkerZero())
        return;
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    // A frame that a run adds is listed once every file of it is written; one whose save fails half-way (a full disk,
    // the record that could not be written) takes the files it wrote with it, so that the folder holds what the
    // record lists.
    const FrameInfo before = scene.frameInfo();
    // Frames held after a run's start come back whole where this save fails, the files of this one among them.
    const bool adds = state.m_isSimulating && (!before.holdsFrames() || frame > before.last) && !m_heldReplacement;
    try {
        simulation.saveFrameData(force);
        m_managerRoot->geometryManager()->saveFrameData(force);
        if (state.m_isSimulating)
            scene.updateFrameCachingInformation(frame);
        m_managerRoot->sensorManager()->saveFrameData(force);
        if (state.m_isSimulating)
            MPI::World::Instance()->checkFrameCommit();
        if (!m_recordWithReplacement)
            simulation.writeFrameInfoOrThrow();
        else if (m_heldReplacement && state.m_isSimulating && frame > m_heldReplacement->start)
            commitHeldReplacement(frame);
    } catch (...) {
        if (adds)
            removeUnlistedFrame(frame);
        throw;
    }
    if (state.m_isSimulating)
        m_lastSavedFrameTime = state.m_time;
}

void SceneHandler::updateStatisticsForCurrentState(const NodePredicate& predicate)
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    scene.updateSceneStatistics(true);
    if (predicate(&scene))
        scene.updateStatisticsHistory(state);
    if (Node* world = rigidBodyWorld(); world && predicate(world))
        world->updateStatisticsHistory(state);
    for (const auto& [id, node] : scene.nodes())
        if (predicate(node))
            node->updateStatisticsHistory(state);
}

SceneHandler::PostprocessingRecords SceneHandler::keepPostprocessingRecords(
    const PostProcessingWhitelist& whitelist) const
{
    PostprocessingRecords kept;
    forEachCroppedHistory(true, whitelist, [&kept](Node* node) {
        if (const FloatRecorder* recorder = node->statisticsRecorder()) {
            auto copy = std::make_shared<FloatRecorder>();
            copy->appendRowsAfter(*recorder, -std::numeric_limits<float>::infinity());
            kept.entries.push_back({ node, std::move(copy), std::nullopt });
        }
    });
    for (const auto& [id, node] : requireScene().nodes())
        if (const auto* spatial = dynamic_cast<const Spatial*>(node); spatial && whitelist.postprocess(node))
            kept.entries.push_back({ node, nullptr, spatial->frameInfo() });
    return kept;
}

void SceneHandler::restoreUnreachedPostprocessingRecords(const PostprocessingRecords& kept, double reachedTime)
{
    Scene& scene = requireScene();
    const auto reached = static_cast<float>(reachedTime);
    bool framesChanged = false;
    // The pass may have deleted an object (a script's callback): only live objects are restored.
    std::unordered_set<const Node*> live { &scene, rigidBodyWorld() };
    for (const auto& [id, node] : scene.nodes())
        live.insert(node);
    for (const PostprocessingRecords::Entry& entry : kept.entries) {
        if (!live.contains(entry.node))
            continue;
        if (entry.history) {
            if (FloatRecorder* recorder = entry.node->statisticsRecorder())
                recorder->appendRowsAfter(*entry.history, reached);
        }
        auto* spatial = dynamic_cast<Spatial*>(entry.node);
        if (!entry.frames || !spatial || entry.frames->first < 0)
            continue;
        const FrameInfo now = spatial->frameInfo();
        const int first = now.first < 0 ? entry.frames->first : std::min(now.first, entry.frames->first);
        const int last = now.first < 0 ? entry.frames->last : std::max(now.last, entry.frames->last);
        if (first != now.first || last != now.last) {
            spatial->setCacheInformation(first, last, now.complete);
            framesChanged = true;
        }
    }
    if (framesChanged && isWorkerZero())
        m_managerRoot->simulationManager()->writeFrameInfoOrThrow();
}

void SceneHandler::postprocessingPrepare(int firstFrame, int lastFrame, const PostProcessingWhitelist& whitelist)
{
    if (!m_scene)
        return;
    const ParallelUtils::EngineTurn turn = engineTurn();
    requireCurrentFrameRecord();
    holdSceneFolder();
    for (Node* node : whitelist.getWhitelistedNodes(m_scene.get()))
        if (node->behavior() == Node::NodeState::active)
            node->preparePostprocessing(firstFrame, lastFrame);
    m_managerRoot->sensorManager()->setLastUpdateTime(m_scene->sceneState().m_time);
}

void SceneHandler::postprocessingCanceled(const PostProcessingWhitelist& whitelist) const
{
    if (!m_scene)
        return;
    const ParallelUtils::EngineTurn turn = engineTurn();
    for (Node* node : whitelist.getWhitelistedNodes(m_scene.get()))
        node->cancelPostprocessing();
}

void SceneHandler::postprocessingFinished(const PostProcessingWhitelist& whitelist) const
{
    if (!m_scene)
        return;
    const ParallelUtils::EngineTurn turn = engineTurn();
    // Every node finishes its pass; the first that could not keep its results is told after all of them.
    std::exception_ptr failed;
    for (Node* node : whitelist.getWhitelistedNodes(m_scene.get())) {
        try {
            node->finishPostprocessing();
        } catch (...) {
            if (!failed)
                failed = std::current_exception();
        }
    }
    if (failed)
        std::rethrow_exception(failed);
}

} // namespace Merix::Core
