#include "core/buffers/buffer_set.h"
#include "core/objects/spatial.h"
#include "core/persistence/abort_file_watcher.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/storage_walks.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solvers/particle_solver.h"
#include "core/sources/particle_source.h"
#include "core/spatial/collider.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"
#include "core/utility/version.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <units.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;

namespace {

void pumpDeferredDeletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool anyWarningContains(const MessageCapture& capture, const QString& text)
{
    for (const QString& warning : capture.texts(QtWarningMsg))
        if (warning.contains(text))
            return true;
    return false;
}

/// A handler with a new default scene in a temporary folder.
struct DefaultScene : testing::Test
{
    DefaultScene() { scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path())); }
    ~DefaultScene() override
    {
        handler.deleteCurrentScene();
        pumpDeferredDeletions();
    }

    SceneState& state() { return scene->sceneState(); }
    SimulationManager& simulation() { return *handler.managerRoot()->simulationManager(); }
    QString frameInfoPath() { return simulation().fullCachePath(false) + QStringLiteral("frameInfo.xml"); }
    /// A placed node made through the scene, by plug-in name.
    Spatial* addGroup(const QString& name)
    {
        return qobject_cast<Spatial*>(
            scene->createObject(QStringLiteral("Transform group"), name, Constants::InitMode::New, 0));
    }
    void setRates(double view, double simulation)
    {
        scene->setViewFrameRate(view);
        scene->setSimulationFrameRate(simulation);
    }
    /// A main liquid "Liquid" of `spacing`.
    ParticleSolver* addLiquid(double spacing)
    {
        auto* liquid = dynamic_cast<ParticleSolver*>(
            scene->createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        if (liquid)
            liquid->setSpacing(spacing);
        return liquid;
    }
    /// Puts particles at rest at `positions` into `liquid`.
    static void addParticlesAt(ParticleSolver& liquid, const std::vector<Merix::Math::vec3f>& positions)
    {
        BufferSet batch;
        BufferSet::TypedBufferRef<Merix::Math::vec3f> position;
        batch.addUniqueBuffer<Merix::Math::vec3f>("Position", true, &position, {});
        batch.addUniqueBuffer<Merix::Math::vec3f>("Velocity", true, nullptr, {});
        batch.resize(positions.size());
        for (std::size_t n = 0; n < positions.size(); ++n)
            position[n] = positions[n];
        liquid.addParticles(batch, false);
    }
    /// The places of a cubic block of side^3 particles `pitch` apart from the origin.
    static std::vector<Merix::Math::vec3f> cubicBlock(std::size_t side, float pitch)
    {
        std::vector<Merix::Math::vec3f> places;
        for (std::size_t n = 0; n < side * side * side; ++n)
            places.emplace_back(pitch * static_cast<float>(n % side), pitch * static_cast<float>(n / side % side),
                pitch * static_cast<float>(n / (side * side)));
        return places;
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
};

/// Records what a post-processing pass tells it.
class ProgressRecorder : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return abortAt >= 0 && lastProgress >= abortAt; }
    void setProgress(int value) override { lastProgress = value; }
    void setProgressText(const QString& text) override { texts.push_back(text); }

    int abortAt = -1;
    int lastProgress = -1;
    std::vector<QString> texts;
};

} // namespace

// --- Lifecycle -----------------------------------------------------------------------------------------------

TEST_F(DefaultScene, ANewSceneIsUntitledInTheSaveFolderWithItsAbortFileArmed)
{
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(handler.currentScene(), scene);
    EXPECT_EQ(handler.managerRoot(), scene->managerRoot());
    EXPECT_TRUE(scene->isInitialized());
    const SceneSerializer& serializer = *handler.currentSceneSerializer();
    EXPECT_EQ(serializer.sceneFilePath(), temp.path() + QStringLiteral("/untitled.mxscene"));
    EXPECT_EQ(serializer.cacheDirectorySetting(), QStringLiteral("."));
    EXPECT_TRUE(QFileInfo(temp.path() + QStringLiteral("/untitled")).isDir());
    ASSERT_NE(handler.abortFile(), nullptr);
    EXPECT_EQ(QString::fromStdString(handler.abortFile()->abortFilePath().string()),
        temp.path() + QStringLiteral("/untitled/ABORT.txt"));
    for (const char* name : { "Save", "Postprocess", "Load" })
        EXPECT_NE(scene->getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None())), nullptr)
            << name;

    // A second scene is refused and the first stays.
    expectCriticalThrow<std::invalid_argument>(
        [&] { handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path())); },
        "A scene is already set: delete it before creating a new one!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { handler.openScene(SceneBuilder(), serializer.sceneFilePath(), nullptr, nullptr, false); },
        "A scene is already set: delete it before opening another one!");
    expectCriticalThrow<std::runtime_error>([&] { handler.createAndInitScene(SceneBuilder()); },
        "Old scene must be destroyed before calling createAndInitScene!");
    EXPECT_EQ(handler.currentScene(), scene);
}

TEST(SceneHandler, DeletingAndReplacingScenesTakesTheRootAndTheWatcherAlong)
{
    QTemporaryDir temp;
    SceneHandler handler;
    handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
    handler.deleteCurrentScene();
    pumpDeferredDeletions();
    EXPECT_EQ(handler.currentScene(), nullptr);
    EXPECT_EQ(handler.managerRoot(), nullptr) << "no pointer into the deleted scene";
    EXPECT_EQ(handler.abortFile(), nullptr) << "the watcher read the deleted scene's serializer";
    handler.deleteCurrentScene(); // nothing to delete

    Scene* bare = handler.createAndInitScene(SceneBuilder());
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(bare->isInitialized());
    EXPECT_TRUE(bare->staticObjectsCreated());

    auto replacement = std::make_unique<Scene>(&handler);
    Scene* next = replacement.get();
    handler.setScene(std::move(replacement));
    pumpDeferredDeletions();
    EXPECT_EQ(handler.currentScene(), next);
    EXPECT_EQ(handler.managerRoot(), next->managerRoot());
    handler.setScene(nullptr);
    EXPECT_EQ(handler.managerRoot(), nullptr);
    pumpDeferredDeletions();

    expectCriticalThrow<std::runtime_error>(
        [&] { handler.registerStatisticsForScene(); }, "Trying to register a statistic, when scene is not set.");
    expectCriticalThrow<std::runtime_error>([&] { handler.forceFrameSynchronization(); }, "Scene not set!");
    EXPECT_FALSE(handler.synchronizeWithModelFrame(3, false));
    EXPECT_FALSE(handler.synchronizeWithViewFrame(3, false));
    handler.crop(1.0, Utility::DeleteRequest::DeleteAfter); // nothing without a scene
}

TEST(SceneHandler, AReplacedSceneStepsWithTheHandlersTimingsOfItsOwn)
{
    QTemporaryDir temp;
    SceneHandler handler;
    handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
    handler.updateSimAndSynchronizeSceneState(true, {});

    // One bare replacement, one that already has the timings (as a scene another handler set up has).
    for (const bool preregistered : { false, true }) {
        SCOPED_TRACE(preregistered ? "timings already registered" : "bare scene");
        std::unique_ptr<Scene> replacement = SceneBuilder().create(&handler);
        replacement->resetDefaultValues();
        replacement->createAndInitStaticObjects();
        replacement->managerRoot()->simulationManager()->resetValues();
        const StatisticMetaInfo::Identifier save("Save", StatisticType::None());
        if (preregistered)
            replacement->registerTiming<units::time::milliseconds, float>(save, " ");
        Scene* next = replacement.get();
        handler.setScene(std::move(replacement));
        pumpDeferredDeletions();
        // The handler logs its save and load timings while it steps: into the new scene's items.
        for (int i = 0; i < 3; ++i)
            handler.updateSimAndSynchronizeSceneState(true, {});
        EXPECT_NEAR(next->sceneState().m_time, 0.03, 1e-12);
        for (const char* name : { "Save", "Postprocess", "Load" })
            EXPECT_NE(next->getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None())), nullptr)
                << name;
    }
    handler.deleteCurrentScene();
    pumpDeferredDeletions();
}

TEST(SceneHandler, TheUntitledFolderGoesWithItsSceneOnlyWhenNoOtherSceneUsesIt)
{
    QTemporaryDir temp;
    const QString untitled = temp.path() + QStringLiteral("/untitled");
    {
        SceneHandler first;
        first.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        SceneHandler second;
        second.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        ASSERT_TRUE(writeText(untitled + QStringLiteral("/data.bin"), "x"));
        // The second scene found the folder: deleting it never removes it, nor does the first while the
        // second lives.
        second.deleteCurrentScene();
        EXPECT_TRUE(QFileInfo(untitled).isDir());
        second.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        first.deleteCurrentScene();
        EXPECT_TRUE(QFileInfo(untitled).isDir());
        pumpDeferredDeletions();
    }
    EXPECT_TRUE(QFileInfo(untitled).isDir()) << "the last scene did not make the folder";

    QTemporaryDir fresh;
    {
        SceneHandler only;
        only.newDefaultInitializedScene(SceneBuilder(), FilePath(fresh.path()));
        EXPECT_TRUE(QFileInfo(fresh.path() + QStringLiteral("/untitled")).isDir());
    }
    pumpDeferredDeletions();
    EXPECT_FALSE(QFileInfo::exists(fresh.path() + QStringLiteral("/untitled")));
}

TEST(SceneHandler, OpeningFailsCleanlyAndRefusesNamelessFiles)
{
    QTemporaryDir temp;
    SceneHandler handler;
    MessageCapture capture;
    EXPECT_EQ(
        handler.openScene(SceneBuilder(), temp.path() + QStringLiteral("/missing.mxscene"), nullptr, nullptr, false),
        nullptr);
    EXPECT_EQ(handler.openScene(SceneBuilder(), QString(), nullptr, nullptr, false), nullptr);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty()) << "a missing file is normal use";

    // A readable file the reader refuses: the scene goes again, the refusal ends with its cause, and no data
    // folder is left beside it; a data folder that was there stays.
    const QString file = temp.path() + QStringLiteral("/b.c.mxscene");
    ASSERT_TRUE(writeText(file, "<scene/>"));
    Version version;
    EXPECT_EQ(handler.openScene(SceneBuilder(), file, &version, nullptr, false), nullptr);
    ASSERT_FALSE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(capture.texts(QtCriticalMsg).back(),
        QStringLiteral("b.c.mxscene:1: Not a scene file: the root element is \"scene\"."));
    EXPECT_FALSE(capture.contains(QtCriticalMsg, "Loading Scene: No plugin found to open the given scene file."));
    EXPECT_EQ(handler.currentScene(), nullptr);
    EXPECT_EQ(handler.abortFile(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/b.c")));
    ASSERT_TRUE(QDir(temp.path()).mkdir(QStringLiteral("b.c")));
    EXPECT_EQ(handler.openScene(SceneBuilder(), file, &version, nullptr, false), nullptr);
    EXPECT_TRUE(QFileInfo(temp.path() + QStringLiteral("/b.c")).isDir());

    // Names that would make the file's own folder or its parent the data folder.
    for (const char* name : { "/.mxscene", "/..mxscene", "/...mxscene" }) {
        const QString path = temp.path() + QString::fromUtf8(name);
        ASSERT_TRUE(writeText(path, "x"));
        capture.clear();
        EXPECT_EQ(handler.openScene(SceneBuilder(), path, nullptr, nullptr, false), nullptr) << name;
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u) << name;
    }
    pumpDeferredDeletions();
}

TEST(SceneHandler, AFolderAFifoOrADeviceIsRefusedWithItsCauseBeforeAnythingReadsIt)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/folder.mxscene");
    const QString fifo = temp.path() + QStringLiteral("/pipe.mxscene");
    const QString link = temp.path() + QStringLiteral("/link.mxscene");
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(fifo, link));
    // (path, cause). Were the FIFO read, the test would wait for a writer without end.
    const std::vector<std::pair<QString, QString>> cases {
        { folder, QStringLiteral("it is a folder.") },
        { fifo, QStringLiteral("it is a FIFO, not a regular file.") },
        { link, QStringLiteral("it is a FIFO, not a regular file.") },
        { QStringLiteral("/dev/null"), QStringLiteral("it is a device, not a regular file.") },
    };
    SceneHandler handler;
    MessageCapture capture;
    for (const auto& [path, cause] : cases) {
        capture.clear();
        EXPECT_EQ(handler.openScene(SceneBuilder(), path, nullptr, nullptr, false), nullptr) << path.toStdString();
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Cannot open the scene file \"%1\": %2").arg(path, cause) })
            << path.toStdString();
        EXPECT_EQ(handler.currentScene(), nullptr);
    }
    // Nothing was made beside the refused files.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size(), 3);
    pumpDeferredDeletions();
}

TEST(SceneHandler, ASceneChangedOnLoadingWhenItsMajorOrMinorIsOlder)
{
    SceneHandler handler;
    const Version core = MerixCore::getVersion();
    EXPECT_FALSE(handler.sceneChangedOnLoading(Version()));
    EXPECT_FALSE(handler.sceneChangedOnLoading(Version(core.major, core.minor, 0)));
    EXPECT_FALSE(handler.sceneChangedOnLoading(Version(core.major, core.minor, core.patch + 9)));
    EXPECT_FALSE(handler.sceneChangedOnLoading(Version(core.major, core.minor + 1, 0)));
    if (core.minor > 0) {
        EXPECT_TRUE(handler.sceneChangedOnLoading(Version(core.major, core.minor - 1, 99)));
    }
    if (core.major > 0) {
        EXPECT_TRUE(handler.sceneChangedOnLoading(Version(core.major - 1, core.minor + 5, 0)));
    }
}

TEST(SceneHandler, SaveDirectoriesMustExist)
{
    QTemporaryDir temp;
    SceneSerializer serializer;
    serializer.setSaveDir(FilePath(temp.path()));
    MessageCapture capture;
    const QString missing = temp.path() + QStringLiteral("/missing");
    serializer.setSaveDir(FilePath(missing));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not create save directory at ") + missing));
    EXPECT_EQ(serializer.saveDirectory(), temp.path());
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_FALSE(serializer.conversionOfSimDataRequired());

    // A cache folder that is not there is refused: frames go to the data directory instead of a lost path.
    serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/s.mxscene")));
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/s/cache")));
    serializer.setCacheDir(FilePath(QStringLiteral("cache")));
    EXPECT_EQ(serializer.cacheDirectorySetting(), QStringLiteral("cache"));
    serializer.setCacheDir(FilePath(QStringLiteral("gone")));
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Could not create cache directory at ") + temp.path() + QStringLiteral("/s/gone")));
    EXPECT_TRUE(serializer.cacheDirectorySetting().isEmpty());
    EXPECT_EQ(serializer.absoluteCacheDirectory(), temp.path() + QStringLiteral("/s"));
    EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/s/gone")));
}

// --- Abort file ----------------------------------------------------------------------------------------------

TEST(AbortFileWatcher, FindsReportsAndRemovesTheAbortFile)
{
    QTemporaryDir temp;
    SceneSerializer serializer;
    serializer.setSaveDir(FilePath(temp.path()));
    serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/run.mxscene")));
    const QString working = temp.path() + QStringLiteral("/run");
    const QString abortPath = working + QStringLiteral("/ABORT.txt");
    {
        MessageCapture capture;
        AbortFileWatcher watcher(&serializer, "ABORT.txt");
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "We are not able to find existing simulation working directory."));
        EXPECT_FALSE(watcher.checkAndDeleteIfFileIsPresent(true));
    }
    ASSERT_TRUE(QDir().mkpath(working));
    ASSERT_TRUE(writeText(abortPath, "stop"));
    MessageCapture capture;
    AbortFileWatcher watcher(&serializer, "ABORT.txt");
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_TRUE(anyWarningContains(capture, QStringLiteral("We have detected an abort file")));
    EXPECT_TRUE(QFileInfo::exists(abortPath)) << "construction leaves the file";
    EXPECT_TRUE(watcher.checkAndDeleteIfFileIsPresent(false));
    EXPECT_TRUE(watcher.checkAndDeleteIfFileIsPresent(true));
    EXPECT_FALSE(QFileInfo::exists(abortPath));
    EXPECT_FALSE(watcher.checkAndDeleteIfFileIsPresent(true));

    // A non-empty folder of that name counts as present and cannot be removed.
    ASSERT_TRUE(QDir().mkpath(abortPath + QStringLiteral("/inner")));
    capture.clear();
    EXPECT_TRUE(watcher.checkAndDeleteIfFileIsPresent(true));
    EXPECT_TRUE(anyWarningContains(capture, QStringLiteral("we were not able to remove")));
    EXPECT_TRUE(watcher.checkAndDeleteIfFileIsPresent(false));

    // After a save-as the watcher looks in the new working folder.
    serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/other.mxscene")));
    EXPECT_FALSE(watcher.checkAndDeleteIfFileIsPresent(false));
    watcher.setAborted(true);
    EXPECT_TRUE(watcher.aborted());
}

TEST(StorageHelpers, RemovesEmptyFoldersBelowItemBasePathsOnly)
{
    QTemporaryDir temp;
    Scene scene;
    scene.serializer().setSaveDir(FilePath(temp.path()));
    scene.serializer().setSceneFilePath(FilePath(temp.path() + QStringLiteral("/s.mxscene")));
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/s/cache")));
    scene.serializer().setCacheDir(FilePath(QStringLiteral("cache")));
    RigidManager* rigids = scene.managerRoot()->simulationManager()->rigidManager();
    rigids->registerStorage(Storage::modelFrameBased(rigids, Storage::Category::SimulationData)
                                .managerDir()
                                .frameFile(QStringLiteral("mxrigidstate")));
    const QString root = temp.path() + QStringLiteral("/s/cache");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/SimData/RigidData/a/b")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/other/empty")));
    Storage::Helpers::removeEmptyDirs(&scene);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/SimData/RigidData"))) << "the base path and below";
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/SimData")).isDir()) << "above the base path";
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/other/empty")).isDir()) << "no item's directory";
    EXPECT_TRUE(QFileInfo(root).isDir()) << "the root itself stays";
}

TEST_F(DefaultScene, TheRigidBodyWorldKeepsItsObjectNameThroughASaveAndOpen)
{
    const auto worldName = [](const SceneHandler& owner) {
        const RigidBodyWorld* world = owner.managerRoot()->simulationManager()->rigidManager()->rigidBodyWorld();
        return world ? world->objectName() : QStringLiteral("(no world)");
    };
    EXPECT_EQ(worldName(handler), QStringLiteral("particle_rigid_body"));
    SceneSerializer& serializer = scene->serializer();
    {
        // Never saved: its data folder goes with the scene, so no scene file may name it.
        MessageCapture capture;
        EXPECT_EQ(serializer.save(), 0);
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        EXPECT_TRUE(std::any_of(critical.begin(), critical.end(),
            [](const QString& text) { return text.contains(QStringLiteral("it has never been saved")); }));
        EXPECT_FALSE(QFileInfo::exists(serializer.sceneFilePath()));
    }
    Storage::SaveAsRequestData request(
        serializer.absoluteCacheDirectory(), serializer.isUntitled(), QStringLiteral("world"), temp.path());
    ASSERT_EQ(serializer.saveAs(
                  QStringLiteral("world"), temp.path(), request, [](const SceneSerializer::Job& job) { job(nullptr); }),
        1);
    SceneHandler reopened;
    ASSERT_NE(
        reopened.openScene(SceneBuilder(), scene->serializer().sceneFilePath(), nullptr, nullptr, false), nullptr);
    EXPECT_EQ(worldName(reopened), QStringLiteral("particle_rigid_body"));
    reopened.deleteCurrentScene();
    pumpDeferredDeletions();
}

// --- Stepping ------------------------------------------------------------------------------------------------

TEST_F(DefaultScene, SimulationStepsOfAnEmptySceneReachEachFrameTime)
{
    const double expected[] = { 0.01, 0.02, 0.03 };
    const bool changed[] = { false, true, false };
    for (int i = 0; i < 3; ++i) {
        const SynchronizationResult result = handler.updateSimAndSynchronizeSceneState(true, {});
        EXPECT_NEAR(state().m_time, expected[i], 1e-12) << i;
        EXPECT_EQ(result.modelFrameChanged, changed[i]) << i;
        EXPECT_EQ(result.viewFrameChanged, changed[i]) << i;
    }
    EXPECT_NEAR(state().m_previousTime, 0.02, 1e-12);

    // The same time again: no change, the previous time stays.
    const SynchronizationResult same
        = handler.synchronizeWithElapsedTime(state().m_time, SceneHandler::UpdateMode::LoadFrame, 0, {});
    EXPECT_FALSE(same.modelFrameChanged || same.viewFrameChanged);
    EXPECT_NEAR(state().m_previousTime, 0.02, 1e-12);
}

TEST_F(DefaultScene, PlaybackAndFrameJumpsMoveByFrames)
{
    handler.synchronizeWithElapsedTime(1.0, SceneHandler::UpdateMode::LoadFrame, 0, {});
    const SynchronizationResult playback = handler.updateSimAndSynchronizeSceneState(false, {});
    EXPECT_NEAR(state().m_time, 1.02, 1e-12);
    EXPECT_TRUE(playback.viewFrameChanged);

    setRates(25.0, 25.0);
    EXPECT_TRUE(handler.loadFrame(10, state().m_simulationFrameMapper, false));
    EXPECT_NEAR(state().m_time, 0.4, 1e-12);
    EXPECT_FALSE(handler.loadFrame(10, state().m_simulationFrameMapper, false));

    // A view frame crossed without a simulation frame (view 50, simulation 25).
    setRates(50.0, 25.0);
    handler.synchronizeWithElapsedTime(0.01, SceneHandler::UpdateMode::LoadFrame, 0, {});
    const SynchronizationResult viewOnly
        = handler.synchronizeWithElapsedTime(0.03, SceneHandler::UpdateMode::Simulation, 0, {});
    EXPECT_FALSE(viewOnly.modelFrameChanged);
    EXPECT_TRUE(viewOnly.viewFrameChanged);
}

TEST_F(DefaultScene, ANodeWithItsOwnRateReportsAFrameChangeAfterLoading)
{
    Spatial* group = addGroup(QStringLiteral("Own rate"));
    ASSERT_NE(group, nullptr);
    group->setEnableIndividualFramerate(true);
    state().m_previousTime = -1.0;
    state().m_time = 0.5;
    const SynchronizationResult result
        = handler.synchronizeWithElapsedTime(0.5, SceneHandler::UpdateMode::LoadFrame, 0, {});
    EXPECT_TRUE(result.modelFrameChanged);
}

TEST_F(DefaultScene, ARunSavesFramesAndRecordsThemInTheFrameInformation)
{
    state().m_isSimulating = true;
    state().m_isRunning = true;
    handler.prepareCurrentSceneForSimulation(true);
    for (int i = 0; i < 4; ++i)
        handler.updateSimAndSynchronizeSceneState(true, {});
    EXPECT_EQ(scene->frameInfo().first, 0);
    EXPECT_EQ(scene->frameInfo().last, 2);
    ASSERT_TRUE(QFileInfo::exists(frameInfoPath()));
    EXPECT_TRUE(readText(frameInfoPath()).contains("first=\"0\" last=\"2\""));
    handler.finishSimulation();
    EXPECT_FALSE(state().m_isSimulating);
    EXPECT_FALSE(state().m_isRunning);
}

TEST_F(DefaultScene, PreparingARunRestoresTheCollidersStepsCounter)
{
    Collider& collider = *scene->collider();
    collider.setNumStepsSinceLastSimplification(7);
    collider.logNumStepsSinceLastSimplification();
    scene->statisticsRecorder()->appendRecord(
        0.0f, { collider.numStepsSinceLastSimplificationStatistic()->statisticsSnapshot().begin()->second });
    collider.setNumStepsSinceLastSimplification(3);
    handler.prepareCurrentSceneForSimulation(true);
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 7) << "reset, then restored from the scene's history";
}

/// Every file below `folder` but the lock file, with its bytes, by its path relative to the folder.
std::map<QString, QByteArray> folderBytes(const QString& folder)
{
    std::map<QString, QByteArray> files;
    for (QDirIterator entry(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         entry.hasNext();) {
        const QString path = entry.next();
        if (entry.fileName() != QStringLiteral("scene.lock"))
            files[QDir(folder).relativeFilePath(path)] = readText(path);
    }
    return files;
}

TEST_F(DefaultScene, ARunFromAStoredFrameReplacesTheFramesAfterItOnlyWithItsFirstNewFrame)
{
    ParticleSolver* liquid = addLiquid(0.05);
    ASSERT_NE(liquid, nullptr);
    addParticlesAt(*liquid, cubicBlock(3, 0.05f));
    state().m_isSimulating = true;
    state().m_isRunning = true;
    handler.prepareCurrentSceneForSimulation(true);
    while (scene->frameInfo().last < 3)
        handler.updateSimAndSynchronizeSceneState(true, {});
    handler.finishSimulation();
    const QString data = handler.currentScene()->serializer().absoluteCacheDirectory();
    const QString frames = simulation().fullCachePath(false) + QStringLiteral("FluidData/Liquid/");
    ASSERT_TRUE(QFileInfo::exists(frames + QStringLiteral("000003.mxstate")));
    const std::map<QString, QByteArray> before = folderBytes(data);

    // A host's run from frame 1 that it stops before the first step: nothing of the frames after it changes.
    ASSERT_TRUE(handler.synchronizeWithModelFrame(1, false));
    state().m_isSimulating = true;
    state().m_isRunning = true;
    handler.prepareCurrentSceneForSimulation(true);
    EXPECT_TRUE(QFileInfo::exists(frames + QStringLiteral("000003.mxstate")));
    EXPECT_EQ(scene->frameInfo().last, 1) << "the run goes on from frame 1";
    handler.finishSimulation();
    EXPECT_EQ(folderBytes(data), before);
    EXPECT_EQ(scene->frameInfo().first, 0);
    EXPECT_EQ(scene->frameInfo().last, 3) << "the frames after the start are listed again";

    // The run that saves frame 2 replaces them: the record ends there, frame 3 is gone, and no held file stays.
    handler.synchronizeWithModelFrame(1, false);
    state().m_isSimulating = true;
    state().m_isRunning = true;
    handler.prepareCurrentSceneForSimulation(true);
    while (scene->frameInfo().last < 2)
        handler.updateSimAndSynchronizeSceneState(true, {});
    handler.finishSimulation();
    EXPECT_FALSE(QFileInfo::exists(frames + QStringLiteral("000003.mxstate")));
    EXPECT_TRUE(readText(frameInfoPath()).contains("first=\"0\" last=\"2\""));
    for (const auto& [path, bytes] : folderBytes(data))
        EXPECT_FALSE(path.contains(QStringLiteral("__")) || path.contains(QStringLiteral("journal")))
            << path.toStdString();
}

// --- Frame cache information ---------------------------------------------------------------------------------

TEST_F(DefaultScene, FrameInformationRoundTripsForTheSceneAndEveryPlacedNode)
{
    Spatial* group = addGroup(QStringLiteral("Group"));
    ASSERT_NE(group, nullptr);
    scene->setFrameInfo(FrameInfo { 3, 17, true });
    group->setCacheInformation(4, 9, true);
    ASSERT_TRUE(simulation().writeFrameInfo());
    EXPECT_EQ(frameInfoPath(), temp.path() + QStringLiteral("/untitled/SimData/frameInfo.xml"));
    const QByteArray text = readText(frameInfoPath());
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE(text.contains("<CacheInformation first=\"3\" last=\"17\" complete=\"true\">"));
    const QByteArray record
        = QStringLiteral("<object uid=\"%1\" name=\"%2\">").arg(group->uniqueID()).arg(group->objectName()).toUtf8();
    EXPECT_TRUE(text.contains(record));
    EXPECT_TRUE(text.contains("        <frameInfo first=\"4\" last=\"9\" complete=\"true\"/>"));

    scene->setFrameInfo(FrameInfo {});
    group->setCacheInformation(-1, 0, false);
    {
        MessageCapture capture;
        EXPECT_EQ(scene->loadFrameInfo(), Constants::ReturnType::ReturnSuccess);
        EXPECT_EQ(scene->frameInfo(), (FrameInfo { 3, 17, true }));
        EXPECT_EQ(group->frameInfo(), (FrameInfo { 4, 9, true }));
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    }

    // A record whose identifier another process gave (an object a distributed run made again) finds the object by
    // its name, without a warning.
    QByteArray moved = text;
    moved.replace(record, QStringLiteral("<object uid=\"99999\" name=\"%1\">").arg(group->objectName()).toUtf8());
    QFile file(frameInfoPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(moved);
    file.close();
    group->setCacheInformation(-1, 0, false);
    MessageCapture capture;
    EXPECT_EQ(scene->loadFrameInfo(), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(group->frameInfo(), (FrameInfo { 4, 9, true }));
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
}

TEST_F(DefaultScene, AFailedWriteKeepsTheOldFileAndReportsFalse)
{
    scene->setFrameInfo(FrameInfo { 1, 5, false });
    ASSERT_TRUE(simulation().writeFrameInfo());
    const QByteArray before = readText(frameInfoPath());
    // A folder in the file's place cannot be replaced.
    const QString blocked = frameInfoPath();
    ASSERT_TRUE(QFile::rename(blocked, blocked + QStringLiteral(".kept")));
    ASSERT_TRUE(QDir().mkdir(blocked));
    EXPECT_FALSE(simulation().writeFrameInfo());
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    ASSERT_TRUE(QDir().rmdir(blocked));
    ASSERT_TRUE(QFile::rename(blocked + QStringLiteral(".kept"), blocked));
    // The folder becomes unwritable: no temporary file can be made beside the file.
    QFile::setPermissions(simulation().fullCachePath(false), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (QFile(simulation().fullCachePath(false) + QStringLiteral("probe")).open(QIODevice::WriteOnly))
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    scene->setFrameInfo(FrameInfo { 2, 9, true });
    EXPECT_FALSE(simulation().writeFrameInfo());
    QFile::setPermissions(
        simulation().fullCachePath(false), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(readText(frameInfoPath()), before);
}

TEST_F(DefaultScene, ReadingFrameInformationWarnsAboutBadEntriesAndReadsTheRest)
{
    Spatial* group = addGroup(QStringLiteral("Group"));
    ASSERT_NE(group, nullptr);
    const uint32_t id = group->uniqueID();
    MessageCapture capture;
    EXPECT_EQ(scene->loadFrameInfo(), Constants::ReturnType::ReturnCannotOpenFile);
    EXPECT_TRUE(capture.messages().empty()) << "a missing file is not reported";

    QDir().mkpath(simulation().fullCachePath(false));
    const QByteArray file = QStringLiteral(R"(<?xml version="1.0"?>
<CacheInformation first="2" last="8" complete="1">
    <object uid="abc"><frameInfo first="1" last="1" complete="true"/></object>
    <object uid="999999"><frameInfo first="1" last="1" complete="true"/></object>
    <object uid="%1"/>
    <other/>
    <object uid="%1"><frameInfo first="5" last="7" complete="0"/></object>
</CacheInformation>
)")
                                .arg(id)
                                .toUtf8();
    ASSERT_TRUE(writeText(frameInfoPath(), file));
    EXPECT_EQ(scene->loadFrameInfo(), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(scene->frameInfo(), (FrameInfo { 2, 8, true }));
    EXPECT_EQ(group->frameInfo(), (FrameInfo { 5, 7, false }));
    EXPECT_TRUE(anyWarningContains(capture, QStringLiteral("Cannot convert uid to unsigned int.")));
    EXPECT_TRUE(anyWarningContains(capture, QStringLiteral("No node with uid 999999 found.")));
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 4u) << "an empty object and a foreign element warn too";

    ASSERT_TRUE(writeText(frameInfoPath(), "<CacheInformation first=\"1\" last=\"4\"><object"));
    EXPECT_EQ(scene->loadFrameInfo(), Constants::ReturnType::ReturnFail);
}

TEST_F(DefaultScene, ARecordThatCannotBeTrustedChangesNothingAndIsNoFaultWithoutStoredFrames)
{
    Spatial* group = addGroup(QStringLiteral("Group"));
    ASSERT_NE(group, nullptr);
    scene->setFrameInfo(FrameInfo { 0, 3, false });
    group->setCacheInformation(0, 3, false);
    ASSERT_TRUE(simulation().writeFrameInfo());
    const QByteArray sound = readText(frameInfoPath());
    const auto changed = [&](const char* from, const char* to) {
        QByteArray text = sound;
        return text.replace(from, to);
    };
    const QByteArray groupRecord = QStringLiteral("<object uid=\"%1\"").arg(group->uniqueID()).toUtf8();
    const std::pair<QByteArray, QString> damaged[] = {
        { "", QStringLiteral("it is empty") },
        { sound.left(sound.indexOf(groupRecord) + 10), QStringLiteral("line 24: Premature end of document") },
        { "<?xml version=\"1.0\"?>\n<Other/>\n", QStringLiteral("it holds no \"CacheInformation\" element") },
        { changed("first=\"0\" last=\"3\"", "first=\"3\" last=\"1\""),
            QStringLiteral("it lists the frames 3 to 1, which are no range of frames") },
        { changed("first=\"0\" last=\"3\"", "first=\"-2\" last=\"3\""),
            QStringLiteral("it lists the frames -2 to 3, which are no range of frames") },
        { changed("last=\"3\"", "last=\"3x\""),
            QStringLiteral("\"last\" of the element \"CacheInformation\" at line 2 is \"3x\", no frame number") },
        { changed("<frameInfo first=\"0\"", "<frameInfo"),
            QStringLiteral("\"first\" of the element \"frameInfo\" at line ") },
    };
    for (const auto& [text, cause] : damaged) {
        SCOPED_TRACE(cause.toStdString());
        ASSERT_TRUE(writeText(frameInfoPath(), text));
        scene->setFrameInfo(FrameInfo { 1, 2, true });
        group->setCacheInformation(1, 2, true);
        QString problem;
        EXPECT_EQ(scene->loadFrameInfo(&problem), Constants::ReturnType::ReturnFail);
        EXPECT_TRUE(problem.startsWith(cause)) << problem.toStdString();
        EXPECT_EQ(scene->frameInfo(), (FrameInfo { 1, 2, true }));
        EXPECT_EQ(group->frameInfo(), (FrameInfo { 1, 2, true }));
        // No frame is stored: nothing the record could have listed is lost, so the scene's data may be written.
        MessageCapture capture;
        handler.loadFrameRecord();
        // (A cut file's XML error is told by the reader as well.)
        for (const QString& critical : capture.texts(QtCriticalMsg))
            EXPECT_FALSE(critical.startsWith(QStringLiteral("The frame record"))) << critical.toStdString();
        EXPECT_TRUE(anyWarningContains(capture,
            QStringLiteral(
                "The frame record %1 cannot be read (%2); the scene's data holds no frame, so it lists none.")
                .arg(frameInfoPath(), problem)));
        EXPECT_NO_THROW(handler.requireFrameRecord());
    }
    // A missing record is that of a scene that never stored a frame.
    ASSERT_TRUE(QFile::remove(frameInfoPath()));
    MessageCapture capture;
    handler.loadFrameRecord();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_NO_THROW(handler.requireFrameRecord());
}

// --- Data and statistics history -----------------------------------------------------------------------------

TEST_F(DefaultScene, ResetLeavesNoFramesEmptyHistoriesAndTheTime)
{
    state().m_isSimulating = true;
    handler.prepareCurrentSceneForSimulation(true);
    for (int i = 0; i < 5; ++i)
        handler.updateSimAndSynchronizeSceneState(true, {});
    handler.finishSimulation();
    const double time = state().m_time;
    ASSERT_FALSE(scene->statisticsRecorder()->timestamps().empty());
    const QString statistics = scene->absoluteStatisticsFilePath();
    ASSERT_TRUE(QFileInfo::exists(statistics));

    handler.resetSimulationData();
    EXPECT_EQ(scene->frameInfo(), FrameInfo {});
    EXPECT_TRUE(readText(frameInfoPath()).contains("first=\"-1\" last=\"0\" complete=\"false\""));
    EXPECT_TRUE(scene->statisticsRecorder()->timestamps().empty());
    EXPECT_EQ(state().m_time, time);

    // The emptied history is written once, then nothing changed.
    handler.saveStatisticsHistory();
    QFile::remove(statistics);
    handler.saveStatisticsHistory();
    EXPECT_FALSE(QFileInfo::exists(statistics)) << "a second save writes nothing";
}

TEST_F(DefaultScene, EverySavedFrameOfARunExtendsTheHistoryFile)
{
    // A killed run keeps the rows of every frame it saved; the whole-file CSV waits for the end of the run.
    scene->setLiveCsvExport(true);
    setRates(25.0, 25.0);
    state().m_isSimulating = true;
    handler.prepareCurrentSceneForSimulation(true);
    const std::string statistics = scene->absoluteStatisticsFilePath().toStdString();
    const QString csv = scene->absoluteStatisticsCsvPath();
    const auto rowsOnDisk = [&] {
        FloatRecorder read;
        std::ifstream file(statistics, std::ios::binary);
        return file && read.readFromStream(file, std::string()) ? read.timestamps() : std::vector<float> {};
    };
    // The start frame is saved with the row of the state the run starts in.
    std::vector<float> rowsOfLastFrame = scene->statisticsRecorder()->timestamps();
    EXPECT_EQ(rowsOfLastFrame, std::vector<float> { 0.0f });
    EXPECT_EQ(rowsOnDisk(), rowsOfLastFrame);
    int savedFrames = 0;
    for (int i = 0; i < 12; ++i) {
        const SynchronizationResult result = handler.updateSimAndSynchronizeSceneState(true, {});
        if (result.modelFrameChanged) {
            rowsOfLastFrame = scene->statisticsRecorder()->timestamps();
            ++savedFrames;
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(rowsOnDisk(), rowsOfLastFrame);
        EXPECT_FALSE(QFileInfo::exists(csv));
    }
    EXPECT_GE(savedFrames, 2);
    ASSERT_FALSE(rowsOfLastFrame.empty());
    handler.finishSimulation();
    EXPECT_EQ(rowsOnDisk(), scene->statisticsRecorder()->timestamps());
    EXPECT_TRUE(QFileInfo::exists(csv));
}

TEST_F(DefaultScene, ARunIsRefusedForFramesTooShortOrASpacingBeyondTheScene)
{
    setRates(25.0, 25.0);
    handler.checkSettingsForRun();
    // The setters refuse such a rate; keyframed rates build the tables without them.
    const auto setTable = [](FrameMapper& mapper, double rate) {
        mapper.setEntries({ FrameMapper::Entry { 0.0, 0.0, rate } });
    };
    setTable(state().m_simulationFrameMapper, 1e308);
    expectCriticalThrow<std::runtime_error>([&] { handler.prepareCurrentSceneForSimulation(true); },
        "The frame rate 1e+308 is above 1e+06 frames per second: a run cannot step through frames that short.");
    setTable(state().m_simulationFrameMapper, 25.0);
    setTable(state().m_viewFrameMapper, 1e308);
    expectCriticalThrow<std::runtime_error>([&] { handler.checkSettingsForRun(); },
        "The frame rate 1e+308 is above 1e+06 frames per second: a run cannot step through frames that short.");
    setRates(1e6, 1e6);
    handler.checkSettingsForRun();
    setRates(25.0, 25.0);

    // The placed objects of the default scene span a few metres: a liquid spacing of 1 m runs, 1e5 m cannot (the
    // setter itself refuses spacings no scene fits).
    Spatial* group = addGroup(QStringLiteral("Group"));
    ASSERT_NE(group, nullptr);
    auto* liquid = dynamic_cast<ParticleSolver*>(
        scene->createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
    ASSERT_NE(liquid, nullptr);
    liquid->setSpacing(1.0);
    handler.checkSettingsForRun();
    liquid->setSpacing(1e5);
    MessageCapture capture;
    try {
        handler.prepareCurrentSceneForSimulation(true);
        ADD_FAILURE() << "the run was not refused";
    } catch (const std::runtime_error& error) {
        const QString text = QString::fromUtf8(error.what());
        EXPECT_TRUE(text.startsWith("The spacing of Liquid (100000 m) exceeds the extent of the scene ("));
        EXPECT_TRUE(text.endsWith(" m): no particle fits.")) << text.toStdString();
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { text });
    }
    EXPECT_EQ(state().m_time, 0.0);
}

TEST_F(DefaultScene, ARunIsRefusedWhereSinglePrecisionPositionsStepByMoreThanA256thOfTheSpacing)
{
    // Positions step by 2^(e - 23) in [2^e, 2^(e + 1)): at a spacing of 0.02 m every coordinate below 1024 m
    // steps by at most 0.02 / 256 m, and at 0.5 m every one below 32768 m.
    setRates(25.0, 25.0);
    auto* liquid = dynamic_cast<ParticleSolver*>(
        scene->createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
    auto* source = dynamic_cast<ParticleSource*>(
        scene->createObject(QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
    ASSERT_NE(liquid, nullptr);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->receiver(), liquid) << "a new source feeds the liquid";
    source->setScale(Merix::Math::vec3d(0.2, 0.2, 0.2));
    struct Case
    {
        double spacing;
        Merix::Math::vec3d position;
        const char* refusal; // the largest coordinate and the largest that runs, or null where the run goes on
    };
    // The step follows the largest coordinate, not the distance: 1732 m out on the diagonal runs, and the
    // refusal of a block out on the diagonal names its coordinate.
    const std::vector<Case> cases {
        { 0.02, { 1023.8, 0.0, 0.0 }, nullptr },
        { 0.02, { 0.0, -1023.8, 0.5 }, nullptr },
        { 0.02, { 1000.0, 1000.0, -1000.0 }, nullptr },
        { 0.02, { -9000.0, 9000.0, 9000.0 },
            "\"Block\" reaches 9000 m along an axis, where its particle positions, single-"
            "precision numbers, step by 0.000977 m, 0.049 of its spacing of 0.02 m, so the "
            "run would not be the one at the origin. At this spacing a scene runs up to "
            "1024 m" },
        { 0.02, { 1023.95, 0.0, 0.0 },
            "\"Block\" reaches 1024 m along an axis, where its particle positions, single-"
            "precision numbers, step by 0.000122 m, 0.0061 of its spacing of 0.02 m, so the "
            "run would not be the one at the origin. At this spacing a scene runs up to "
            "1024 m" },
        { 0.02, { 0.0, 0.0, -100000.0 },
            "\"Block\" reaches 100000 m along an axis, where its particle positions, single-"
            "precision numbers, step by 0.00781 m, 0.39 of its spacing of 0.02 m, so the "
            "run would not be the one at the origin. At this spacing a scene runs up to "
            "1024 m" },
        { 0.5, { 20000.0, 0.0, 0.0 }, nullptr },
        { 0.5, { 0.0, 40000.0, 0.0 },
            "\"Block\" reaches 40000 m along an axis, where its particle positions, single-"
            "precision numbers, step by 0.00391 m, 0.0078 of its spacing of 0.5 m, so the run "
            "would not be the one at the origin. At this spacing a scene runs up to 32768 m" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spacing << " m at " << c.position[0] << ", " << c.position[1] << ", "
                                        << c.position[2]);
        liquid->setSpacing(c.spacing);
        source->setPosition(c.position);
        if (!c.refusal) {
            EXPECT_NO_THROW(handler.checkSettingsForRun());
            continue;
        }
        expectCriticalThrow<std::runtime_error>([&] { handler.checkSettingsForRun(); },
            std::string("\"Liquid\" cannot run this far from the origin: ") + c.refusal
                + " from the origin along any axis (steps of at most 1/256 of the spacing); move the scene towards "
                  "the origin or coarsen the spacing.");
    }

    // A liquid that holds particles far out, from a frame of a run elsewhere, is refused as well, before any
    // step; an inactive source far out is not the liquid's.
    liquid->setSpacing(0.02);
    source->setPosition(Merix::Math::vec3d(0.0, 0.0, 0.0));
    addParticlesAt(*liquid, { Merix::Math::vec3f(0.0f, 5000.0f, 0.0f) });
    ASSERT_EQ(liquid->getNumParticles(), 1u);
    try {
        handler.prepareCurrentSceneForSimulation(true);
        ADD_FAILURE() << "the run was not refused";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what())
                        .startsWith("\"Liquid\" cannot run this far from the origin: its particles reach 5000 m "
                                    "along an axis, where"))
            << error.what();
    }
    EXPECT_EQ(state().m_time, 0.0);
    liquid->particleColumns().resize(0);
    source->setPosition(Merix::Math::vec3d(1e6, 0.0, 0.0));
    source->setBehavior(Node::NodeState::inactive);
    EXPECT_NO_THROW(handler.checkSettingsForRun());
}

TEST_F(DefaultScene, AStepThatDeletesMostOfTheLiquidAsStuckFailsBeforeItsFrameIsWritten)
{
    // A block of 4 x 4 x 4 particles packed at a quarter of the liquid's spacing, as frames simulated at another
    // spacing than the scene file's would be.
    ParticleSolver* liquid = addLiquid(0.04);
    ASSERT_NE(liquid, nullptr);
    addParticlesAt(*liquid, cubicBlock(4, 0.01f));
    state().m_isSimulating = true;
    state().m_isRunning = true;
    handler.prepareCurrentSceneForSimulation(true);
    const QString frames = simulation().fullCachePath(false) + QStringLiteral("FluidData/Liquid/");
    ASSERT_TRUE(QFileInfo::exists(frames + QStringLiteral("000000.mxstate")));
    MessageCapture capture;
    QString failure;
    for (int i = 0; i < 20 && failure.isEmpty(); ++i) {
        try {
            handler.updateSimAndSynchronizeSceneState(true, {});
        } catch (const std::runtime_error& error) {
            failure = QString::fromUtf8(error.what());
        }
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("\"Liquid\": the steps since the last saved frame deleted ")))
        << failure.toStdString();
    EXPECT_TRUE(
        failure.contains(QStringLiteral(" of its 64 particles (")) && failure.contains(QStringLiteral("as stuck")))
        << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("spacing of 0.04 m"))) << failure.toStdString();
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { failure });
    EXPECT_FALSE(QFileInfo::exists(frames + QStringLiteral("000001.mxstate")));
    EXPECT_EQ(scene->frameInfo().last, 0);
    handler.finishSimulation();
}

TEST_F(DefaultScene, CroppingStatisticsFollowsThePostProcessingRules)
{
    state().m_isSimulating = true;
    for (int i = 0; i < 6; ++i)
        handler.updateSimAndSynchronizeSceneState(true, {});
    const auto samplesAfter = [&](float time) { return scene->statisticsRecorder()->maxTimestamp() > time; };
    ASSERT_TRUE(samplesAfter(0.03f));
    handler.cropStatisticsHistory(0.03f, true, {});
    EXPECT_TRUE(samplesAfter(0.03f)) << "the scene gathers no statistics in post-processing";
    handler.cropStatisticsHistory(0.03f, false, {});
    EXPECT_FALSE(samplesAfter(0.03f));
}

TEST_F(DefaultScene, CroppingDataRewritesTheFrameInformation)
{
    scene->setFrameInfo(FrameInfo { 0, 100, false });
    handler.cropRight(1.0);
    EXPECT_EQ(scene->frameInfo().last, 50);
    EXPECT_TRUE(readText(frameInfoPath()).contains("last=\"50\""));
    handler.cropLeft(0.5);
    EXPECT_EQ(scene->frameInfo().first, 25);
}

// --- Post-processing -----------------------------------------------------------------------------------------

TEST_F(DefaultScene, APostProcessorLoadsEachSimulationFrameOnceAndReturns)
{
    setRates(50.0, 25.0);
    handler.synchronizeWithModelFrame(5, false);
    ASSERT_NEAR(state().m_time, 0.2, 1e-12);
    state().m_isSimulating = true;

    std::vector<double> loadedTimes;
    std::vector<int> visited;
    ProgressRecorder progress;
    {
        SceneHandler::PostProcessor processor(&handler, false);
        EXPECT_FALSE(state().m_isSimulating);
        double lastTime = -1.0;
        processor.loadFrames(
            QStringLiteral("Export"), 0, 3,
            [&](int frame) {
                visited.push_back(frame);
                if (state().m_time != lastTime)
                    loadedTimes.push_back(state().m_time);
                lastTime = state().m_time;
            },
            &progress);
        processor.finish();
        EXPECT_NEAR(state().m_time, 0.2, 1e-12);
        EXPECT_TRUE(state().m_isSimulating);
        processor.finish(); // a second call does nothing
    }
    EXPECT_EQ(visited, (std::vector<int> { 0, 1, 2, 3 }));
    ASSERT_EQ(loadedTimes.size(), 2u);
    EXPECT_NEAR(loadedTimes[0], 0.0, 1e-12);
    EXPECT_NEAR(loadedTimes[1], 0.04, 1e-12);
    EXPECT_EQ(progress.texts.back(), QStringLiteral("Export (frame 0 to 3)... Current frame: 3"));

    // An abort request stops the walk before the next frame.
    visited.clear();
    progress.abortAt = 1;
    progress.lastProgress = -1;
    SceneHandler::PostProcessor aborted(&handler, false);
    aborted.loadFrames(
        QStringLiteral("Export"), 0, 3, [&](int frame) { visited.push_back(frame); }, &progress);
    EXPECT_EQ(visited, (std::vector<int> { 0, 1 }));

    expectCriticalThrow<std::runtime_error>(
        [] { SceneHandler::PostProcessor processor(nullptr, false); }, "Given scene handler is null!");
}

TEST_F(DefaultScene, APostProcessorLeftUnfinishedRestoresTheSceneOnDestruction)
{
    handler.synchronizeWithModelFrame(5, false);
    state().m_isSimulating = true;
    try {
        SceneHandler::PostProcessor processor(&handler, false);
        processor.loadFrames(
            QStringLiteral("Export"), 0, 3, [](int) { throw std::runtime_error("export failed"); }, nullptr);
    } catch (const std::runtime_error&) { }
    EXPECT_EQ(state().m_simulationFrameMapper.computeFrameNumber(state().m_time), 5);
    EXPECT_TRUE(state().m_isSimulating);
}

TEST_F(DefaultScene, ReplayedFramesLoadTheirOwnDataAndTheSkipFlagComesBackAfterwards)
{
    // Objects with per-frame data of their own (the MPI domain's worker tree) reload it with every replayed frame,
    // whatever the flag was; the pass hands the flag back as it found it, also when it ends in an error.
    for (const bool skipping : { false, true }) {
        for (const bool failing : { false, true }) {
            SCOPED_TRACE(testing::Message() << "skipping " << skipping << ", failing " << failing);
            handler.synchronizeWithModelFrame(5, false);
            state().m_skipOwnFrameDataLoading = skipping;
            std::vector<bool> seen;
            try {
                SceneHandler::PostProcessor processor(&handler, false);
                processor.loadFrames(
                    QStringLiteral("Export"), 0, 2,
                    [&](int frame) {
                        seen.push_back(state().m_skipOwnFrameDataLoading);
                        if (failing && frame == 1)
                            throw std::runtime_error("export failed");
                    },
                    nullptr);
                processor.finish();
            } catch (const std::runtime_error&) { }
            EXPECT_EQ(seen, std::vector<bool>(failing ? 2 : 3, false));
            EXPECT_EQ(state().m_skipOwnFrameDataLoading, skipping);
            EXPECT_EQ(state().m_simulationFrameMapper.computeFrameNumber(state().m_time), 5);
        }
    }
    state().m_skipOwnFrameDataLoading = false;
}

TEST_F(DefaultScene, UpgradingAnOlderSceneGivesTheFileTheCurrentEnding)
{
    const QString old = temp.path() + QStringLiteral("/x.jxscene");
    ASSERT_TRUE(writeText(old, "x"));
    const Version core = MerixCore::getVersion();
    handler.finalizeSceneUpgrade(Version(core.major, core.minor, core.patch), old);
    EXPECT_TRUE(QFileInfo::exists(old)) << "an unchanged version is not upgraded";
    handler.finalizeSceneUpgrade(Version(1, 0, 0), old);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(temp.path() + QStringLiteral("/x.mxscene")));
    EXPECT_FALSE(handler.conversionOfSimDataRequired());
}

namespace {

/// A placed node that counts the post-processing notifications it receives.
class PostProcessingProbe : public Spatial
{
public:
    void preparePostprocessing(int first, int last) override { prepared.push_back({ first, last }); }
    void cancelPostprocessing() override { ++canceled; }
    void finishPostprocessing() override { ++finished; }

    std::vector<std::pair<int, int>> prepared;
    int canceled = 0;
    int finished = 0;
};

} // namespace

TEST_F(DefaultScene, PostProcessingNotificationsSkipInactiveNodesOnlyWhenPreparing)
{
    PostProcessingProbe active;
    PostProcessingProbe inactive;
    PostProcessingProbe outside;
    uint32_t id = 5000;
    for (PostProcessingProbe* probe : { &active, &inactive, &outside }) {
        probe->setScene(scene);
        probe->setUniqueID(id);
        scene->addNodeToMap(probe, id++);
    }
    inactive.setBehavior(Node::NodeState::inactive);
    PostProcessingWhitelist whitelist;
    whitelist.addNode(&active);
    whitelist.addNode(&inactive);
    state().m_time = 0.3;
    handler.postprocessingPrepare(1, 5, whitelist);
    handler.postprocessingCanceled(whitelist);
    handler.postprocessingFinished(whitelist);
    EXPECT_EQ(active.prepared, (std::vector<std::pair<int, int>> { { 1, 5 } }));
    EXPECT_TRUE(inactive.prepared.empty());
    EXPECT_TRUE(outside.prepared.empty());
    EXPECT_EQ(inactive.canceled, 1);
    EXPECT_EQ(inactive.finished, 1);
    EXPECT_EQ(outside.finished, 0);
    EXPECT_DOUBLE_EQ(handler.managerRoot()->sensorManager()->lastUpdateTime(), 0.3);
    for (PostProcessingProbe* probe : { &active, &inactive, &outside })
        scene->removeNodeFromMap(probe->uniqueID());
}
