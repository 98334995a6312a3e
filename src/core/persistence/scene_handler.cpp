#include "core/persistence/scene_handler.h"

#include "core/persistence/abort_file_watcher.h"
#include "core/persistence/scene_file_refusal.h"
#include "core/persistence/scene_handler_shared.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/scene_setup_lock.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_helpers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_path.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <units.h>

// The scene handler's lifecycle: making, opening, replacing and deleting its scene, with the scene's reads of its
// handler. Its other jobs have files of their own: scene_handler_run.cpp (the run's start, steps and end, the
// post-processing pass), scene_handler_frame_ranges.cpp (which frames a walk or a run may take),
// scene_handler_record.cpp (the frame record, the frames a run replaces, crops, resets, the statistics histories and
// the scene folder's lock), scene_handler_frames.cpp (every frame load), scene_handler_shared.cpp (what they all read).

namespace Merix::Core {

using namespace SceneHandling;

namespace {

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

} // namespace

std::unique_ptr<Scene> SceneBuilder::create(SceneHandler* handler) const
{
    return std::make_unique<Scene>(handler);
}

SceneBuilder::~SceneBuilder() = default;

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
    if (path.isEmpty())
        return nullptr;
    // A change of the stored data cut short (a kill, a power cut) is finished or undone before any worker reads
    // anything: the scene file may be one of its staged files.
    SceneSerializer::recoverStoredDataOfSceneFile(path, this);
    if (!QFileInfo::exists(path))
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
    // A scene whose cache folder lies elsewhere keeps the journal of its crops and resets there.
    const QString cache = serializer.absoluteCacheDirectory();
    if (cache != QDir::cleanPath(dataDirectory)) {
        try {
            SceneSerializer::recoverStoredData(cache, &serializer);
        } catch (...) {
            giveUp();
            throw;
        }
    }
    // Files an earlier version's change left under staged names are named once, for each folder.
    SceneSerializer::tellUnjournaledStagedFiles(dataDirectory);
    if (cache != QDir::cleanPath(dataDirectory) && !Storage::Helpers::liesInside(cache, dataDirectory))
        SceneSerializer::tellUnjournaledStagedFiles(cache);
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
    // A run that saved no new frame replaced nothing.
    putBackHeldFrames();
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

void SceneHandler::armAbortFile()
{
    m_abortFile = std::make_unique<AbortFileWatcher>(&m_scene->serializer(), "ABORT.txt");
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
