#include "core/persistence/scene_handler.h"

#include "core/objects/spatial.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/abort_file_watcher.h"
#include "core/persistence/scene_file_refusal.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/scene_setup_lock.h"
#include "core/persistence/storage_walks.h"
#include "core/rendering/render_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/spatial/collider.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/manageable_data.h"
#include "core/utility/precise_timer.h"
#include "core/utility/progress_interface.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <units.h>

namespace Merix::Core {

namespace {

using Clock = std::chrono::system_clock;

/// The frame record written after a change of the stored frames; its failure as an exception that the change raises
/// after its own.
std::exception_ptr writeFrameRecord(SimulationManager& simulation)
{
    try {
        simulation.writeFrameInfoOrThrow();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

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

/// The MPI domain object is made by a distributed run, not saved with the scene. A scene whose data holds the
/// domain's folder gets it back before its frame records are read, also in one process: its statistics and the
/// saved decomposition can then be read, and the records of its frames find their object.
void adoptMpiDomainOfDistributedRun(Scene& scene)
{
    SimulationManager* simulation = scene.managerRoot() ? scene.managerRoot()->simulationManager() : nullptr;
    if (!simulation || simulation->mpiDomain())
        return;
    const QString simulationData = simulation->fullCachePath(false);
    const QString name = QStringLiteral("MpiDomain_1");
    if (simulationData.isEmpty() || !QFileInfo(simulationData + QLatin1Char('/') + name).isDir())
        return;
    if (!scene.createObject(QStringLiteral("Mpi domain"), name, Constants::InitMode::New, 0))
        qWarning().noquote() << QStringLiteral("The MPI domain of the distributed run in %1 could not be made again.")
                                    .arg(simulationData);
}

/// Statistics histories are written at most once per this much wall-clock time during a run.
constexpr double kStatisticsSaveIntervalMs = 100000.0;
constexpr double kMaxFrameRate = FrameMapper::kMaximumRunRate;

bool isWorkerZero()
{
    return MPI::World::Instance()->ownNodeRank() == 0;
}

void logTiming(StatisticRegisterItemBase* item, double milliseconds)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(milliseconds));
}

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

void markStructureChanged(Scene& scene)
{
    scene.changeFlag().setDirty();
    Q_EMIT scene.sceneChanged();
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

/// "the stored frames are <a> to <b>", or "no frame is stored".
QString storedFramesText(const FrameInfo& stored)
{
    return stored.holdsFrames() ? QStringLiteral("the stored frames are %1 to %2").arg(stored.first).arg(stored.last)
                                : QStringLiteral("no frame is stored");
}

/// The first file of a stored frame, of a frame number `counts` takes, that the walk of the scene's per-frame
/// simulation data meets; empty when the data holds no such frame.
QString firstStoredFrameFile(Scene& scene, const std::function<bool(std::int32_t)>& counts)
{
    ManagerRoot* root = scene.managerRoot();
    QString found;
    const auto look = [&found, &counts](const auto* item) {
        if (!item || !found.isEmpty())
            return;
        item->forAllExistingFiles(
            [&](const auto& values) {
                if (found.isEmpty() && counts(values.frame))
                    found = item->absolutePath(values);
            },
            nullptr);
    };
    Storage::forAllStorageUsers(&scene, root, root->simulationManager(), [&look](Storage::StorageUser* user) {
        for (const auto& item : user->storageMetaInfo()) {
            if (item->category() != Storage::Category::SimulationData)
                continue;
            look(dynamic_cast<const Storage::StorageItem<Storage::ModelFramePathValues>*>(item.get()));
            look(dynamic_cast<const Storage::StorageItem<Storage::FrameRigidValues>*>(item.get()));
        }
    });
    return found;
}

QString firstStoredFrameFile(Scene& scene)
{
    return firstStoredFrameFile(scene, [](std::int32_t) { return true; });
}

} // namespace

// --- Builder -----------------------------------------------------------------------------------------------

std::unique_ptr<Scene> SceneBuilder::create(SceneHandler* handler) const
{
    return std::make_unique<Scene>(handler);
}

SceneBuilder::~SceneBuilder() = default;

// --- Lifecycle ---------------------------------------------------------------------------------------------

SceneHandler::SceneHandler() = default;

SceneHandler::~SceneHandler()
{
    try {
        deleteCurrentScene();
    } catch (const std::exception& error) {
        // Refused the turn (destroyed from within another scene's work): the scene goes all the same.
        qCritical().noquote() << "The scene was deleted outside the engine's turn:" << error.what();
    }
    m_abortFile.reset();
    m_scene.reset();
}

Scene* SceneHandler::createAndInitScene(const SceneBuilder& builder)
{
    const SceneSetupLock setup;
    if (m_scene)
        throwCritical<std::runtime_error>("Old scene must be destroyed before calling createAndInitScene!");
    m_scene = builder.create(this);
    m_frameRecordFault.clear();
    m_scene->resetDefaultValues();
    m_managerRoot = m_scene->managerRoot();
    m_scene->createAndInitStaticObjects();
    m_managerRoot->simulationManager()->resetValues();
    registerStatisticsForScene();
    return m_scene.get();
}

Scene* SceneHandler::newDefaultInitializedScene(const SceneBuilder& builder, const FilePath& saveDir)
{
    if (m_scene)
        throwCritical<std::invalid_argument>("A scene is already set: delete it before creating a new one!");
    const QString sceneName = QStringLiteral("untitled");
    const QString dataDirectory = saveDir.m_path + QLatin1Char('/') + sceneName;
    const SceneSetupLock setup;
    bool madeDataDirectory = false;
    if (isWorkerZero() && !QFileInfo::exists(dataDirectory))
        madeDataDirectory = QDir().mkpath(dataDirectory);
    Scene* scene = createAndInitScene(builder);
    SceneSerializer& serializer = scene->serializer();
    serializer.setSaveDir(saveDir);
    serializer.setSceneFilePath(
        FilePath(serializer.saveDirectory() + QLatin1Char('/') + sceneName + QStringLiteral(".mxscene")));
    serializer.setCacheDir(FilePath(QStringLiteral(".")));
    if (madeDataDirectory)
        serializer.setCreatedUntitledDirectory(dataDirectory);
    scene->setInitialized();
    scene->onInitializationCallback();
    notifyManagersOfInitializedScene(scene);
    armAbortFile();
    return scene;
}

Scene* SceneHandler::openScene(
    const SceneBuilder& builder, const QString& path, Version* version, ProgressInterface* progress, bool flag)
{
    if (m_scene)
        throwCritical<std::invalid_argument>("A scene is already set: delete it before opening another one!");
    if (path.isEmpty() || !QFileInfo::exists(path))
        return nullptr;
    // A FIFO or a device would keep the reader waiting.
    if (const std::optional<SceneFileRefusal> refusal = sceneFileRefusal(path)) {
        logCritical(utf8(refusal->text));
        return nullptr;
    }
    const QFileInfo file(path);
    const QString sceneName = file.completeBaseName();
    // The data folder is "<folder of the file>/<scene name>": without a real name it would be the file's own
    // folder or its parent.
    if (sceneName.isEmpty() || sceneName == QStringLiteral(".") || sceneName == QStringLiteral("..")) {
        logCritical(utf8(QStringLiteral("Cannot open the scene file %1: its name gives no data folder.").arg(path)));
        return nullptr;
    }
    const QString sceneDirectory = file.absolutePath();
    const QString dataDirectory = sceneDirectory + QLatin1Char('/') + sceneName;
    SceneSetupLock setup;
    // The reader resolves the scene's cache folder against the data folder, so it is there while the file is read;
    // a refused file takes it away again when it was made for it.
    const bool madeDataDirectory
        = isWorkerZero() && !QFileInfo::exists(dataDirectory) && QDir(sceneDirectory).mkdir(sceneName);
    Scene* scene = createAndInitScene(builder);
    SceneSerializer& serializer = scene->serializer();
    serializer.setSaveDir(FilePath(sceneDirectory));
    serializer.setSceneFilePath(FilePath(path));
    serializer.setCacheDir(FilePath(dataDirectory));
    Version readVersion;
    Version* fileVersion = version ? version : &readVersion;
    const auto giveUp = [&]() -> Scene* {
        // The deletion waits for the engine's turn, which is never waited for under the set-up lock.
        setup.unlock();
        deleteCurrentScene();
        if (madeDataDirectory)
            QDir(sceneDirectory).rmdir(sceneName);
        return nullptr;
    };
    // A host that asks to stop (a Ctrl-C) is asked between the parts of the opening: a stopped opening leaves no scene.
    const auto stopAsked = [progress] { return progress && progress->getAbortRequested(); };
    const int result = serializer.readSceneFile(path, scene, fileVersion, progress, flag);
    // The file read is the scene's own: a link through which it was opened stays the user's choice when saving.
    serializer.noteSceneFileTarget();
    if (!fileVersion->isValid() || result != 1 || stopAsked())
        return giveUp();
    adoptMpiDomainOfDistributedRun(*scene);
    loadFrameRecord();
    scene->setInitialized();
    scene->onInitializationCallback();
    if (stopAsked())
        return giveUp();
    notifyManagersOfInitializedScene(scene);
    // Every worker needs the decomposition before the first step: the saved one of the current frame, or the
    // default over the scene's sources.
    if (MPI::World::Instance()->implementation().supportsDistributedComputation())
        MPI::World::Instance()->buildOrLoadWorkerTree(scene);
    if (!flag)
        loadStatisticsHistory();
    if (stopAsked())
        return giveUp();
    armAbortFile();
    return scene;
}

void SceneHandler::setScene(std::unique_ptr<Scene> scene)
{
    // The old scene's objects free data of the whole process (the colliders' reorder list) that another scene's work
    // may be using.
    const ParallelUtils::EngineTurn turn = engineTurn();
    // The watcher reads the old scene's serializer: it goes with that scene.
    m_abortFile.reset();
    std::unique_ptr<Scene> old = std::move(m_scene);
    m_scene = std::move(scene);
    m_managerRoot = m_scene ? m_scene->managerRoot() : nullptr;
    // The timings of the old scene go with it; stepping logs into those of the new one.
    m_saveTiming = m_postprocessTiming = m_loadTiming = nullptr;
    if (m_scene)
        registerStatisticsForScene();
    old.reset();
}

void SceneHandler::deleteCurrentScene()
{
    if (!m_scene)
        return;
    // As in setScene.
    const ParallelUtils::EngineTurn turn = engineTurn();
    m_abortFile.reset();
    std::unique_ptr<Scene> old = std::move(m_scene);
    m_managerRoot = nullptr;
    m_saveTiming = m_postprocessTiming = m_loadTiming = nullptr;
    old.reset();
}

SceneSerializer* SceneHandler::currentSceneSerializer() const
{
    return &requireScene().serializer();
}

bool SceneHandler::sceneChangedOnLoading(const Version& fileVersion) const
{
    if (!fileVersion.isValid())
        return false;
    const Version core = MerixCore::getVersion();
    return Version(fileVersion.major, fileVersion.minor, 0) < Version(core.major, core.minor, 0);
}

void SceneHandler::finalizeSceneUpgrade(const Version& fileVersion, const QString& path)
{
    if (!sceneChangedOnLoading(fileVersion))
        return;
    if (fileVersion.major <= 1)
        m_managerRoot->simulationManager()->convertToVersionTwo();
    requireScene().serializer().convertSimData();
    FileSystemHelper::renameDeprecatedFileExtension(path, QStringLiteral(".jxscene"), QStringLiteral(".mxscene"));
}

bool SceneHandler::conversionOfSimDataRequired() const
{
    return requireScene().serializer().conversionOfSimDataRequired();
}

void SceneHandler::notifyManagersOfInitializedScene(Scene* scene) const
{
    if (!m_managerRoot)
        return;
    for (Manager* manager : m_managerRoot->managers())
        manager->notifySceneInitialized(scene);
}

void SceneHandler::registerStatisticsForScene()
{
    if (!m_scene)
        throwCritical<std::runtime_error>("Trying to register a statistic, when scene is not set.");
    using Milliseconds = units::time::milliseconds;
    const auto timing = [this](const char* name) {
        const StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
        // A scene that another handler set up already has them.
        if (StatisticRegisterItemBase* registered = m_scene->getBaseByIdentifier(identifier))
            return registered;
        StatisticRegisterItemBase* item = m_scene->registerTiming<Milliseconds, float>(identifier, " ");
        item->setGranularImpl(true);
        return item;
    };
    m_saveTiming = timing("Save");
    m_postprocessTiming = timing("Postprocess");
    m_loadTiming = timing("Load");
}

Scene& SceneHandler::requireScene() const
{
    if (!m_scene)
        throwCritical<std::runtime_error>("Scene not set!");
    return *m_scene;
}

Node* SceneHandler::rigidBodyWorld() const
{
    return m_managerRoot ? m_managerRoot->simulationManager()->rigidBodyWorld() : nullptr;
}

void SceneHandler::armAbortFile()
{
    m_abortFile = std::make_unique<AbortFileWatcher>(&m_scene->serializer(), "ABORT.txt");
}

// --- Stepping and time synchronisation ---------------------------------------------------------------------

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

    const SynchronizationResult result = synchronizeWithElapsedTime(
        time, simulate ? UpdateMode::Simulation : UpdateMode::Playback, UpdateSensors | ContinuousTime, whitelist);
    const bool frameChanged = result.modelFrameChanged || result.viewFrameChanged;
    const bool saveHistory
        = simulate && frameChanged && PreciseTimer::getTimeSince(m_lastStatisticsSave) > kStatisticsSaveIntervalMs;
    saveSceneStateAndStatistics(
        result.modelFrameChanged, false, true, saveHistory, [&whitelist, frameChanged](Node* node) {
            return whitelist.postprocess(node) && (node->storeStatisticsPerSubstep() || frameChanged);
        });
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

    // Frame data and keyframes.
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
        firstPart = PreciseTimer::getTimeSince(start);
        simulation.updateCollider();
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

SceneState& SceneHandler::synchronizedSceneState() const
{
    return requireScene().sceneState();
}

ParallelUtils::EngineTurn SceneHandler::engineTurn(
    const ParallelUtils::EngineTurn::Poll& poll, ParallelUtils::EngineTurn::Join join) const
{
    return ParallelUtils::EngineTurn(this, &SceneHandler::engineTurnName, poll, join);
}

void SceneHandler::refuseWhileColumnsViewed() const
{
    if (m_columnViewsCheck)
        m_columnViewsCheck();
}

std::pair<int, int> SceneHandler::walkableViewFrames(std::int64_t first, std::int64_t last) const
{
    const Scene& scene = requireScene();
    constexpr std::int64_t kLargestFrame = std::numeric_limits<std::int32_t>::max();
    for (const std::int64_t frame : { first, last })
        if (frame > kLargestFrame)
            throwCritical<std::out_of_range>(
                utf8(QStringLiteral("Frame %1 is beyond the last frame a scene can hold, %2.")
                         .arg(frame)
                         .arg(kLargestFrame)));
    // A reversed range would walk nothing and say nothing.
    if (last < first)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("The frames %1 to %2 are reversed: the first frame must not lie after the last.")
                     .arg(first)
                     .arg(last)));
    const SceneState& state = scene.sceneState();
    const FrameMapper& view = state.m_viewFrameMapper;
    // A run's frames are those it stored; a scene that never ran has its timeline, up to its simulation end.
    const FrameInfo stored = scene.frameInfo();
    int firstFrame = 0;
    int lastFrame = view.computeFrameNumber(scene.simulationEnd().toSeconds());
    if (stored.holdsFrames()) {
        const auto toView
            = [&](int frame) { return view.computeFrameNumber(state.m_simulationFrameMapper.computeFrameTime(frame)); };
        firstFrame = toView(stored.first);
        lastFrame = toView(stored.last);
    }
    firstFrame = std::max(firstFrame, 0);
    lastFrame = std::max(lastFrame, firstFrame);
    if (last < firstFrame || first > lastFrame)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("The frames %1 to %2 do not exist: the scene has the frames %3 to %4.")
                     .arg(first)
                     .arg(last)
                     .arg(firstFrame)
                     .arg(lastFrame)));
    const std::pair<int, int> clamped { static_cast<int>(std::max<std::int64_t>(first, firstFrame)),
        static_cast<int>(std::min<std::int64_t>(last, lastFrame)) };
    if (clamped.first != first || clamped.second != last)
        qInfo().noquote() << QStringLiteral("The frames %1 to %2 are clamped to %3 to %4: the scene has the frames %5 "
                                            "to %6.")
                                 .arg(first)
                                 .arg(last)
                                 .arg(clamped.first)
                                 .arg(clamped.second)
                                 .arg(firstFrame)
                                 .arg(lastFrame);
    return clamped;
}

QString SceneHandler::engineTurnName(const void* handler)
{
    const Scene* scene = static_cast<const SceneHandler*>(handler)->currentScene();
    if (!scene)
        return QStringLiteral("A scene handler without a scene");
    return QStringLiteral("Scene \"%1\"").arg(QDir::toNativeSeparators(scene->serializer().sceneFilePath()));
}

void SceneHandler::forceFrameSynchronization()
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    synchronizeWithModelFrame(
        static_cast<unsigned>(state.m_simulationFrameMapper.computeFrameNumber(state.m_time)), true);
    markStructureChanged(scene);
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
    // Before the run writes anything: the solids sample when the first step meets them.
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

void SceneHandler::holdSceneFolder()
{
    if (const QString refusal = takeSceneFolder(); !refusal.isEmpty())
        throw std::runtime_error(utf8(refusal));
}

QString SceneHandler::takeSceneFolder()
{
    SceneSerializer& serializer = requireScene().serializer();
    const bool held = serializer.holdsDataFolder();
    const QString refusal = serializer.takeDataFolderLock();
    if (refusal.isEmpty() && !held && serializer.holdsDataFolder())
        readRecordsWrittenByOthers();
    return refusal;
}

void SceneHandler::requireCurrentFrameRecord()
{
    const SceneSerializer& serializer = requireScene().serializer();
    if (!serializer.saveDirectory().isEmpty() && !serializer.holdsDataFolder())
        readRecordsWrittenByOthers();
    requireFrameRecord();
}

void SceneHandler::readRecordsWrittenByOthers()
{
    if (!m_managerRoot->simulationManager()->frameInfoChangedOnDisk())
        return;
    // The histories are written with the frames whose record changed.
    loadFrameRecord();
    loadStatisticsHistory();
}

bool SceneHandler::runsFrom(std::int64_t frame) const
{
    const Scene& scene = requireScene();
    const FrameMapper& mapper = scene.sceneState().m_simulationFrameMapper;
    if (frame == mapper.computeFrameNumber(scene.simulationStart().toSeconds()))
        return true;
    const FrameInfo stored = scene.frameInfo();
    return stored.holdsFrames() && frame >= stored.first && frame <= stored.last;
}

void SceneHandler::requireStoredStartFrame(unsigned frame) const
{
    if (runsFrom(frame))
        return;
    throwCritical<std::out_of_range>(utf8(QStringLiteral("Cannot start a run from frame %1: it is not stored (%2).")
                                              .arg(frame)
                                              .arg(storedFramesText(requireScene().frameInfo()))));
}

void SceneHandler::requireStoredStepFrame() const
{
    const Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    // A step outside a run records no frame.
    if (!state.m_isSimulating || runsFrom(frame))
        return;
    throwCritical<std::out_of_range>(
        utf8(QStringLiteral("Cannot step on from frame %1: it is not stored (%2); start the run again from a stored "
                            "frame.")
                 .arg(frame)
                 .arg(storedFramesText(scene.frameInfo()))));
}

bool SceneHandler::checkRunRange(std::int64_t first, std::int64_t last)
{
    const Scene& scene = requireScene();
    requireCurrentFrameRecord();
    const QString stored = storedFramesText(scene.frameInfo());
    constexpr std::int64_t kLargestFrame = std::numeric_limits<std::int32_t>::max();
    // The frames a record can hold are not the frames it holds: both are named, so that "no frame is stored" reads
    // as what it is.
    for (const std::int64_t frame : { first, last })
        if (frame < 0 || frame > kLargestFrame)
            throwCritical<std::out_of_range>(utf8(QStringLiteral("Cannot run over frame %1: a frame number lies from 0 "
                                                                 "to %2, and %3.")
                                                      .arg(frame)
                                                      .arg(kLargestFrame)
                                                      .arg(stored)));
    // A reversed range would cut the record to its first frame and simulate nothing.
    if (last < first)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot run from frame %1 to frame %2: the last frame lies before the first (%3).")
                     .arg(first)
                     .arg(last)
                     .arg(stored)));
    requireStoredStartFrame(static_cast<unsigned>(first));
    requireStartFrameFiles(static_cast<int>(first));
    // Last: a refused range leaves no lock file behind. The record was read again above if another scene wrote it.
    if (first < last)
        holdSceneFolderForRun();
    return first < last;
}

void SceneHandler::holdSceneFolderForRun()
{
    // A host announces the run once checkRunRange returns: a folder that another process or another scene of this
    // process writes, or where no lock file can be made (a read-only folder or file system), is refused now. Worker 0
    // alone writes there; every worker refuses alike.
    QString refusal = takeSceneFolder();
    shareWorkerZeroText(refusal, "Sharing the refusal of the scene folder");
    if (!refusal.isEmpty())
        throw std::runtime_error(utf8(refusal));
}

void SceneHandler::requireStartFrameFiles(int frame) const
{
    const Scene& scene = requireScene();
    const FrameInfo stored = scene.frameInfo();
    // Alike on every worker: they all read the same record.
    if (!stored.holdsFrames() || frame < stored.first || frame > stored.last)
        return;
    // A record that lists the frame over a liquid's missing file would start the run without that liquid's particles
    // and write empty frames as results. Worker 0, which alone reads frames, decides for every worker.
    QString missing;
    if (isWorkerZero()) {
        const double time = scene.sceneState().m_simulationFrameMapper.computeFrameTime(frame);
        for (const auto& [id, node] : scene.nodes()) {
            const auto* solver = dynamic_cast<const ParticleSolver*>(node);
            if (!solver || solver->isMpiWorkerObject() || solver->m_isMpiRemoteObject
                || solver->behavior() != Node::NodeState::active || !solver->cacheData())
                continue;
            const int own = solver->objectFrameMapper().computeFrameNumber(time);
            // A liquid first stored after this frame did not take part in the run yet.
            const FrameInfo cached = solver->frameInfo();
            if (!cached.holdsFrames() || own < cached.first)
                continue;
            missing = solver->unopenableFrameFile(own);
            if (!missing.isEmpty())
                break;
        }
    }
    shareWorkerZeroText(missing, "Sharing the start frame's missing files");
    // One substitution for all: a path may hold "%".
    if (!missing.isEmpty())
        throwCritical<InvalidFileError>(utf8(QStringLiteral("Cannot start a run from frame %1: %2 (%3).")
                                                 .arg(QString::number(frame), missing, storedFramesText(stored))));
}

void SceneHandler::requireFrameRecord() const
{
    if (!m_frameRecordFault.isEmpty())
        throwCritical<InvalidFileError>(utf8(m_frameRecordFault));
}

void SceneHandler::loadFrameRecord()
{
    Scene& scene = requireScene();
    m_frameRecordFault.clear();
    QString problem;
    const Constants::ReturnType result = scene.loadFrameInfo(&problem);
    if (result == Constants::ReturnType::ReturnSuccess)
        return;
    const bool missing = result == Constants::ReturnType::ReturnCannotOpenFile && problem.isEmpty();
    const QString path = m_managerRoot->simulationManager()->frameInfoPath();
    const QString frame = firstStoredFrameFile(scene);
    if (frame.isEmpty()) {
        // Nothing is stored that the record could have listed.
        if (!missing)
            qWarning().noquote() << QStringLiteral("The frame record %1 cannot be read (%2); the scene's data holds no "
                                                   "frame, so it lists none.")
                                        .arg(path, problem);
        return;
    }
    if (missing) {
        // The record is written once a frame's files are: a first frame that was not written whole (a full disk, a
        // killed process) leaves files of the start frame and no record, and the run that writes it anew replaces
        // them.
        const FrameMapper& frames = scene.sceneState().m_simulationFrameMapper;
        const std::int32_t start = frames.computeFrameNumber(scene.simulationStart().toSeconds());
        if (firstStoredFrameFile(scene, [start](std::int32_t number) { return number != start; }).isEmpty()) {
            const QString note
                = QStringLiteral("The frame record %1 is missing, and the scene's data holds files of its "
                                 "first frame %2 alone (%3), as a first frame that was not written whole "
                                 "leaves them: the scene counts as never run, and its next run from "
                                 "frame %2 writes them anew.")
                      .arg(path)
                      .arg(start)
                      .arg(frame);
            qWarning().noquote() << note;
            return;
        }
    }
    m_frameRecordFault = QStringLiteral("The frame record %1 cannot be read: %2, and the scene's data holds frames "
                                        "(%3). Their range is not known, so the scene's data is not written (a run or "
                                        "crop would write a record without them): restore the record and read it "
                                        "again, or reset the simulation data to start anew.")
                             .arg(path, missing ? QStringLiteral("it is missing") : problem, frame);
    logCritical(utf8(m_frameRecordFault));
}

void SceneHandler::startSimulationRun()
{
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    requireCurrentFrameRecord();
    checkSettingsForRun();
    requireReadableFrame();
    holdSceneFolder();
    SceneState& state = requireScene().sceneState();
    state.m_isSimulating = true;
    state.m_isRunning = true;
    m_lastSavedFrameTime = state.m_time;
    // A hair after the current time, so that the current time's own row stays.
    cropStatisticsHistory(static_cast<float>(state.m_time + 1e-10), false, PostProcessingWhitelist());
    prepareCurrentSceneForSimulation(true);
}

void SceneHandler::prepareCurrentSceneForSimulation(bool full)
{
    refuseWhileColumnsViewed();
    const ParallelUtils::EngineTurn turn = engineTurn();
    const Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    if (full) {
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
        simulation.computeAndSetTimestep();
        m_managerRoot->sensorManager()->setLastUpdateTime(state.m_time);
        // A continued run goes on counting the steps towards the next simplification.
        if (collider)
            collider->loadStatistics(static_cast<float>(state.m_time), "Collider: ", &scene);
        simulation.preparePhysicalsForSimulation(true);
        const FrameInfo stored = scene.frameInfo();
        simulation.synchronizeSimulationResults(true, true, true);
        saveSceneStateAndStatistics(true, true, false, false);
        dropFramesAfterRunStart(stored);
    } else {
        simulation.preparePhysicalsForSimulation(false);
    }
    simulation.incrementTotalTime(units::time::millisecond_t(PreciseTimer::getTimeSince(start)));
}

void SceneHandler::dropFramesAfterRunStart(const FrameInfo& before)
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    // A run from the last stored frame, or from the start of a scene that stores none, replaces nothing.
    if (!isWorkerZero() || !before.holdsFrames() || before.last <= frame)
        return;
    Utility::DeleteRequest request;
    request.operation = Utility::DeleteRequest::DeleteAfter;
    request.time = state.m_time;
    request.modelFrame = frame;
    request.viewFrame = state.m_viewFrameMapper.computeFrameNumber(state.m_time);
    // The folders stay, emptied or not: the run writes its frames into them.
    const std::exception_ptr failed = deleteStoredData(scene, request);
    const std::exception_ptr unrecorded = writeFrameRecord(*m_managerRoot->simulationManager());
    if (failed)
        std::rethrow_exception(failed);
    if (unrecorded)
        std::rethrow_exception(unrecorded);
}

void SceneHandler::replaceFramesAfterCurrent()
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const FrameInfo stored = scene.frameInfo();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    if (!stored.holdsFrames() || stored.last <= frame)
        return;
    qInfo().noquote() << QStringLiteral("The run goes on from frame %1: the frames %2 to %3 stored after it are "
                                        "replaced.")
                             .arg(frame)
                             .arg(frame + 1)
                             .arg(stored.last);
    m_lastSavedFrameTime = state.m_time;
    // As a run's start does: the rows of the frames that go, then the frames.
    cropStatisticsHistory(static_cast<float>(state.m_time + 1e-10), false, PostProcessingWhitelist());
    dropFramesAfterRunStart(stored);
}

void SceneHandler::cropHistoryAfterLastSavedFrame()
{
    // A hair after the frame's time, as a run's start crop keeps the row of its own time.
    cropStatisticsHistory(static_cast<float>(m_lastSavedFrameTime + 1e-10), false, PostProcessingWhitelist());
}

void SceneHandler::finishSimulation()
{
    const ParallelUtils::EngineTurn turn = engineTurn();
    Scene& scene = requireScene();
    scene.sceneState().m_isSimulating = false;
    scene.sceneState().m_isRunning = false;
    saveStatisticsHistory();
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
    simulation.saveFrameData(force);
    m_managerRoot->geometryManager()->saveFrameData(force);
    const SceneState& state = scene.sceneState();
    if (state.m_isSimulating)
        scene.updateFrameCachingInformation(state.m_simulationFrameMapper.computeFrameNumber(state.m_time));
    m_managerRoot->sensorManager()->saveFrameData(force);
    simulation.writeFrameInfoOrThrow();
    if (state.m_isSimulating)
        m_lastSavedFrameTime = state.m_time;
}

void SceneHandler::loadFrameData(bool force, bool continuous)
{
    const Clock::time_point start = Clock::now();
    Scene& scene = requireScene();
    m_unreadableFrameNotes.clear();
    m_runBlockerNotes.clear();
    m_managerRoot->simulationManager()->loadFrameData(force);
    m_managerRoot->geometryManager()->loadFrameData(force);
    m_managerRoot->sensorManager()->loadFrameData(force, continuous);
    scene.loadFrameStatistics(scene.sceneState());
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

void SceneHandler::shareWorkerZeroText(QString& shared, const char* checkpoint)
{
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return;
    QByteArray text = world.ownNodeIndex() == 0 ? shared.toUtf8() : QByteArray();
    std::exception_ptr failure;
    world.queueRunInMPIThread([&world, &text, &failure] {
        try {
            MPI::WorldInterface& backend = world.implementation();
            auto length = static_cast<std::uint64_t>(text.size());
            backend.broadcastData(reinterpret_cast<unsigned char*>(&length), sizeof(length), 0);
            text.resize(static_cast<int>(length));
            if (length > 0)
                backend.broadcastData(
                    reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned long>(length), 0);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    world.waitForMessages(checkpoint);
    if (failure)
        std::rethrow_exception(failure);
    // With its length: the text may hold a NUL (the run blockers after the read errors), where a plain conversion
    // ends.
    shared = QString::fromUtf8(text.constData(), text.size());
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

// --- Post-processing ---------------------------------------------------------------------------------------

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

// --- Simulation data and statistics history ----------------------------------------------------------------

void SceneHandler::forEachStatisticsHistory(const std::function<void(Node*)>& save)
{
    Scene& scene = requireScene();
    if (!isWorkerZero())
        return;
    for (const auto& [id, node] : scene.nodes())
        save(node);
    if (Node* world = rigidBodyWorld())
        save(world);
    save(&scene);
}

void SceneHandler::saveStatisticsHistory()
{
    forEachStatisticsHistory([](Node* node) {
        node->saveStatisticsHistory(utf8(node->absoluteStatisticsFilePath()), utf8(node->absoluteStatisticsCsvPath()));
    });
    m_lastStatisticsSave = Clock::now();
}

void SceneHandler::saveStatisticsHistoryFiles()
{
    forEachStatisticsHistory(
        [](Node* node) { node->saveStatisticsHistoryFile(utf8(node->absoluteStatisticsFilePath())); });
}

void SceneHandler::loadStatisticsHistory()
{
    Scene& scene = requireScene();
    const auto load = [](Node* node) { node->loadStatisticsHistory(utf8(node->absoluteStatisticsFilePath())); };
    load(&scene);
    if (Node* world = rigidBodyWorld())
        load(world);
    for (const auto& [id, node] : scene.nodes())
        load(node);
}

void SceneHandler::clearStatisticsHistory()
{
    Scene& scene = requireScene();
    if (scene.clearStatisticsOnReset())
        scene.clearAllCachedStatistics(true);
    if (Node* world = rigidBodyWorld(); world && world->clearStatisticsOnReset())
        world->clearAllCachedStatistics(true);
    for (const auto& [id, node] : scene.nodes())
        if (node->clearStatisticsOnReset())
            node->clearAllCachedStatistics(false);
}

void SceneHandler::cropStatisticsHistory(float time, bool postprocessing, const PostProcessingWhitelist& whitelist)
{
    if (!std::isfinite(time))
        throwCritical<std::invalid_argument>(
            "Cannot crop the statistics history at a time that is not finite: " + std::to_string(time));
    forEachCroppedHistory(postprocessing, whitelist, [time](Node* node) {
        if (FloatRecorder* recorder = node->statisticsRecorder())
            recorder->cropAfter(time);
    });
}

void SceneHandler::forEachCroppedHistory(
    bool postprocessing, const PostProcessingWhitelist& whitelist, const std::function<void(Node*)>& visit) const
{
    Scene& scene = requireScene();
    if (!postprocessing || scene.gathersStatsInPostprocessing()) {
        visit(&scene);
        if (Node* world = rigidBodyWorld())
            visit(world);
    }
    for (const auto& [id, node] : scene.nodes())
        if (node->clearStatisticsOnReset() && whitelist.postprocess(node)
            && (!postprocessing || node->gathersStatsInPostprocessing()))
            visit(node);
}

std::exception_ptr SceneHandler::deleteStoredData(Scene& scene, const Utility::DeleteRequest& request)
{
    // Every owner is served, also after one whose files stayed: the first failure is the caller's to raise.
    std::exception_ptr failed;
    Utility::ManageableData::forAllManageableData(
        &scene, m_managerRoot, m_managerRoot->simulationManager(), [&](Utility::ManageableData* data) {
            try {
                data->deleteData(request);
            } catch (const std::runtime_error&) {
                if (!failed)
                    failed = std::current_exception();
            }
        });
    return failed;
}

void SceneHandler::crop(double time, Utility::DeleteRequest::Operation operation)
{
    const bool before = operation == Utility::DeleteRequest::DeleteBefore;
    const QString side = before ? QStringLiteral("before") : QStringLiteral("after");
    // A time that is no number is after and before every frame's, so it would delete all of them.
    if (!std::isfinite(time))
        throwCritical<std::invalid_argument>(
            "Cannot delete simulation data before or after a time that is not finite: " + std::to_string(time));
    // Frame 0 holds every time before 0 s: a crop there would cut at frame 0.
    if (time < 0.0)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot delete simulation data %1 %2 s: the scene's time starts at 0 s.")
                     .arg(side, QString::number(time))));
    if (!m_scene)
        return;
    refuseWhileColumnsViewed();
    Scene& scene = *m_scene;
    requireCurrentFrameRecord();
    const SceneState& state = scene.sceneState();
    Utility::DeleteRequest request;
    request.operation = operation;
    request.time = time;
    request.modelFrame = state.m_simulationFrameMapper.computeFrameNumber(time);
    request.viewFrame = state.m_viewFrameMapper.computeFrameNumber(time);
    // Deleting every frame is a reset's business; a crop keeps at least its boundary frame.
    const FrameInfo stored = scene.frameInfo();
    const FrameInfo kept = before ? stored.keptFrom(request.modelFrame) : stored.keptUpTo(request.modelFrame);
    if (stored.holdsFrames() && !kept.holdsFrames()) {
        const FrameMapper& frames = state.m_simulationFrameMapper;
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot delete simulation data %1 %2 s: %3 (%4 s to %5 s), and none would stay. Reset "
                                "the simulation data to delete every frame.")
                     .arg(side, QString::number(time), storedFramesText(stored))
                     .arg(frames.computeFrameTime(stored.first))
                     .arg(frames.computeFrameTime(stored.last))));
    }
    holdSceneFolder();
    SimulationManager* simulation = m_managerRoot->simulationManager();
    const std::exception_ptr failed = deleteStoredData(scene, request);
    Storage::Helpers::removeEmptyDirs(&scene);
    const std::exception_ptr unrecorded = writeFrameRecord(*simulation);
    if (scene.isInitialized())
        markStructureChanged(scene);
    if (failed)
        std::rethrow_exception(failed);
    if (unrecorded)
        std::rethrow_exception(unrecorded);
}

void SceneHandler::cropLeft(double time)
{
    crop(time, Utility::DeleteRequest::DeleteBefore);
}

void SceneHandler::cropRight(double time)
{
    crop(time, Utility::DeleteRequest::DeleteAfter);
}

void SceneHandler::resetSimulationData()
{
    Scene& scene = requireScene();
    refuseWhileColumnsViewed();
    holdSceneFolder();
    SimulationManager* simulation = m_managerRoot->simulationManager();
    if (scene.isInitialized())
        simulation->resetValues();
    const Utility::DeleteRequest request; // DeleteAll at 0 s, frames 0 and 0
    const std::exception_ptr failed = deleteStoredData(scene, request);
    Storage::Helpers::removeEmptyDirs(&scene);
    scene.setFrameInfo(FrameInfo {});
    clearStatisticsHistory();
    simulation->cleanSavedData();
    m_managerRoot->sensorManager()->cleanSavedData();
    m_managerRoot->geometryManager()->cleanSavedData();
    // Written once every object has forgotten its frames: a record written before would still list them, and a
    // later opening would then look for files the reset deleted.
    const std::exception_ptr unrecorded = writeFrameRecord(*simulation);
    // Every frame is gone: a record that could not be read has nothing left to list.
    if (!failed)
        m_frameRecordFault.clear();
    if (scene.isInitialized()) {
        synchronizeWithElapsedTime(
            scene.sceneState().m_time, UpdateMode::LoadFrame, UpdateSensorsAlways, PostProcessingWhitelist());
        markStructureChanged(scene);
    }
    if (failed)
        std::rethrow_exception(failed);
    if (unrecorded)
        std::rethrow_exception(unrecorded);
}

// The scene's two reads of its handler, defined here with the handler's type.
FrameSynchronizer* Scene::frameSynchronizer() const
{
    return m_sceneHandler;
}

void Scene::noteRunBlocker(const QString& message) const
{
    if (m_sceneHandler)
        m_sceneHandler->noteRunBlocker(message);
}

void Scene::noteUnreadableFrame(const QString& message) const
{
    if (m_sceneHandler)
        m_sceneHandler->noteUnreadableFrame(message);
}

} // namespace Merix::Core
