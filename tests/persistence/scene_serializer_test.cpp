#include "storage_test_support.h"

#include "core/objects/spatial.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_folder_lock.h"
#include "core/utility/progress_interface.h"

#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtCore/QSysInfo>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::anyContains;
using Merix::Test::MessageCapture;
using Merix::Test::StorageScene;

namespace {

void runDirectly(const SceneSerializer::Job& job)
{
    job(nullptr);
}

class SceneSerializerSaveAs : public StorageScene
{
public:
    SceneSerializerSaveAs()
        : water(add(QStringLiteral("Water"), liquids()))
        , state(
              water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate")))
    {
        EXPECT_TRUE(QDir().mkpath(cache()));
    }

    SceneSerializer& serializer() { return scene.serializer(); }
    SaveAsRequestData request(const QString& name, const QString& directory)
    {
        return SaveAsRequestData(serializer().absoluteCacheDirectory(), serializer().isUntitled(), name, directory);
    }
    QString frame(int32_t number) const
    {
        ModelFramePathValues values;
        values.frame = number;
        return state->relativePath(values);
    }

    Node& water;
    StorageItem<ModelFramePathValues>* state;
};

} // namespace

TEST(SceneSerializer, NamesAndScenePaths)
{
    QTemporaryDir temp;
    SceneSerializer serializer;
    serializer.setSaveDir(FilePath(temp.path()));
    const struct
    {
        const char* file;
        const char* name;
        bool untitled;
    } cases[] = {
        { "/d/a.b.mxscene", "a.b", false },
        { "/d/untitled.mxscene", "untitled", true },
        { "/d/Untitled.mxscene", "Untitled", false },
    };
    for (const auto& c : cases) {
        serializer.setSceneFilePath(FilePath(QString::fromUtf8(c.file)));
        EXPECT_EQ(serializer.sceneName(), QString::fromUtf8(c.name));
        EXPECT_EQ(serializer.isUntitled(), c.untitled) << c.file;
    }
    serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/s.mxscene")));
    EXPECT_EQ(
        serializer.absolutePath(FilePath(QStringLiteral("mesh.obj"))), temp.path() + QStringLiteral("/s/mesh.obj"));
    EXPECT_EQ(serializer.absolutePath(FilePath(QStringLiteral("/abs/dir/"))), QStringLiteral("/abs/dir"));
    EXPECT_TRUE(serializer.getSavingDialogFilterString().contains(QStringLiteral("(*.mxscene)")));

    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/s/../elsewhere")));
    serializer.setCacheDir(FilePath(QStringLiteral("../elsewhere")));
    EXPECT_EQ(serializer.absoluteCacheDirectory(), temp.path() + QStringLiteral("/s/../elsewhere"));
}

TEST_F(SceneSerializerSaveAs, CopiesThinsAndTakesTheNewPaths)
{
    for (int32_t number = 0; number <= 10; ++number)
        touch(frame(number));
    auto& box = add<Spatial>(QStringLiteral("Box"), root().geometryManager());
    box.setFrameInfo({ 0, 10, true });
    scene.setFrameInfo({ 0, 9, true });
    SaveAsRequestData data = request(QStringLiteral("next"), temp.path());
    ASSERT_EQ(data.m_mode, SaveAsMode::Copy);
    data.setSubsample(3);
    EXPECT_EQ(serializer().saveAs(QStringLiteral("next"), temp.path(), data, runDirectly), 1);
    EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/next.mxscene"));
    EXPECT_EQ(serializer().absoluteCacheDirectory(), temp.path() + QStringLiteral("/next"));
    EXPECT_TRUE(QFileInfo::exists(serializer().sceneFilePath()));
    EXPECT_EQ(Merix::Test::relativeFiles(*state).size(), 4u);
    EXPECT_TRUE(QFileInfo::exists(temp.path() + QStringLiteral("/next/") + frame(3)));
    // Frames 0, 3, 6 and 9 stay, as 0 to 3: frame 10 is no multiple of the step, and nothing takes the number 4.
    EXPECT_EQ(box.frameInfo(), (FrameInfo { 0, 3, true }));
    EXPECT_EQ(scene.frameInfo(), (FrameInfo { 0, 3, true }));
    EXPECT_TRUE(exists(frame(10))) << "the old data stay";
}

TEST_F(SceneSerializerSaveAs, AnUntitledSceneMovesItsData)
{
    const QString untitled = temp.path() + QStringLiteral("/untitled");
    ASSERT_TRUE(QDir().mkpath(untitled));
    serializer().setSceneFilePath(FilePath(untitled + QStringLiteral(".mxscene")));
    ASSERT_EQ(serializer().absoluteCacheDirectory(), untitled);
    touch(QStringLiteral("../untitled/") + frame(2));
    SaveAsRequestData data = request(QStringLiteral("flow"), temp.path());
    ASSERT_EQ(data.m_mode, SaveAsMode::Move);
    EXPECT_EQ(serializer().saveAs(QStringLiteral("flow"), temp.path(), data, runDirectly), 1);
    EXPECT_FALSE(QFileInfo::exists(untitled));
    EXPECT_TRUE(QFileInfo::exists(temp.path() + QStringLiteral("/flow/") + frame(2)));
    EXPECT_EQ(serializer().absoluteCacheDirectory(), temp.path() + QStringLiteral("/flow"));
    EXPECT_FALSE(serializer().isUntitled());
}

TEST_F(SceneSerializerSaveAs, RefusesNamesAndFoldersThatWouldLoseData)
{
    touch(frame(0));
    const QString foreign = temp.path() + QStringLiteral("/other/keep.txt");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(foreign).absolutePath()));
    QFile(foreign).open(QIODevice::WriteOnly);
    const QFileInfo tempInfo(temp.path());
    const struct
    {
        QString name;
        QString directory;
        const char* message;
    } cases[] = {
        { QString(), temp.path(), "Invalid scene name \"\"." },
        { QStringLiteral("."), temp.path(), "Invalid scene name \".\"." },
        { QStringLiteral(".."), temp.path(), "Invalid scene name \"..\"." },
        { QStringLiteral("a/b"), temp.path(), "Invalid scene name \"a/b\"." },
        { QStringLiteral("a\\b"), temp.path(), "Invalid scene name \"a\\b\"." },
        { QStringLiteral("other"), temp.path(), "holds files that are not scene data" },
        { tempInfo.fileName(), tempInfo.absolutePath(), "current data directory" },
        { QStringLiteral("inner"), cache(), "current data directory" },
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        SaveAsRequestData data = request(c.name.isEmpty() ? QStringLiteral("x") : c.name, c.directory);
        EXPECT_EQ(serializer().saveAs(c.name, c.directory, data, runDirectly), 0) << c.message;
        EXPECT_TRUE(anyContains(capture, QtCriticalMsg, QString::fromUtf8(c.message))) << c.message;
        EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/s.mxscene"));
        EXPECT_TRUE(exists(frame(0)));
        EXPECT_TRUE(QFileInfo::exists(foreign));
    }
}

TEST_F(SceneSerializerSaveAs, AFailedSaveRollsThePathsBack)
{
    // The new scene file's path is a folder: the saving manager refuses it.
    const QString out = temp.path() + QStringLiteral("/out");
    ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/x.mxscene")));
    SaveAsRequestData data = request(QStringLiteral("x"), out);
    EXPECT_EQ(serializer().saveAs(QStringLiteral("x"), out, data, runDirectly), 3);
    EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/s.mxscene"));
    EXPECT_EQ(serializer().saveDirectory(), temp.path());
    EXPECT_EQ(serializer().cacheDirectorySetting(), QStringLiteral("."));
    // No scene file names the copy: it goes.
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/x")));
}

TEST_F(SceneSerializerSaveAs, AFailedMoveKeepsTheOldPaths)
{
    SaveAsRequestData data(temp.path() + QStringLiteral("/missing"), true, QStringLiteral("m"), temp.path());
    data.m_mode = SaveAsMode::Move;
    MessageCapture capture;
    EXPECT_EQ(serializer().saveAs(QStringLiteral("m"), temp.path(), data, runDirectly), 0);
    EXPECT_TRUE(anyContains(capture, QtCriticalMsg, QStringLiteral("Could not rename cache directory to ")));
    EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/s.mxscene"));
    EXPECT_EQ(serializer().absoluteCacheDirectory(), cache());
    EXPECT_TRUE(exists(QStringLiteral("SimData/frameInfo.xml")));
}

TEST_F(SceneSerializerSaveAs, TrashAndRestoreRoundTrip)
{
    QStringList directories;
    QStringList files;
    water.directoriesAndFilesFootprint(directories, files);
    ASSERT_FALSE(directories.isEmpty());
    // Nothing stored yet: nothing to set aside, and that is a success.
    EXPECT_TRUE(serializer().moveSimDataToTrash(water, false));
    EXPECT_FALSE(QFileInfo::exists(directories.front() + QStringLiteral(".trash")));

    touch(frame(1));
    const QString stored = cache() + QLatin1Char('/') + frame(1);
    ASSERT_TRUE(stored.startsWith(directories.front()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(files.front()).absolutePath()));
    QFile(files.front()).open(QIODevice::WriteOnly);
    EXPECT_TRUE(serializer().moveSimDataToTrash(water, false));
    EXPECT_FALSE(QFileInfo::exists(stored));
    EXPECT_FALSE(QFileInfo::exists(files.front()));
    EXPECT_TRUE(QFileInfo::exists(files.front() + QStringLiteral(".trash")));
    EXPECT_TRUE(serializer().restoreSimDataFromTrash(water));
    EXPECT_TRUE(QFileInfo::exists(stored));
    EXPECT_TRUE(QFileInfo::exists(files.front()));
    // Restoring without anything set aside keeps the live data.
    EXPECT_TRUE(serializer().restoreSimDataFromTrash(water));
    EXPECT_TRUE(QFileInfo::exists(stored));
}

TEST_F(SceneSerializerSaveAs, ConvertsTheOldLayout)
{
    EXPECT_FALSE(serializer().conversionOfSimDataRequired());
    touch(QStringLiteral("SimData/SphData/Fluid/000001.jxparticles"));
    touch(QStringLiteral("SimData/RigidData/000001_Box.jxrigidstate"));
    touch(QStringLiteral("SimData/RigidData/deep/000001_Box.jxrigidstate"));
    EXPECT_TRUE(serializer().conversionOfSimDataRequired());
    serializer().convertSimData();
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData/Fluid/000001.mxstate")));
    EXPECT_FALSE(exists(QStringLiteral("SimData/SphData")));
    EXPECT_TRUE(exists(QStringLiteral("SimData/RigidData/000001_Box.mxrigidstate")));
    EXPECT_TRUE(exists(QStringLiteral("SimData/RigidData/deep/000001_Box.jxrigidstate")));
    EXPECT_FALSE(serializer().conversionOfSimDataRequired());

    // An existing new name blocks the rename: the old file stays and is still reported.
    touch(QStringLiteral("SimData/FluidData/Fluid/000002.jxparticles"));
    touch(QStringLiteral("SimData/FluidData/Fluid/000002.mxstate"));
    serializer().convertSimData();
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData/Fluid/000002.jxparticles")));
    EXPECT_TRUE(serializer().conversionOfSimDataRequired());
}

// --- User-chosen files -----------------------------------------------------------------------------------------

TEST_F(SceneSerializerSaveAs, PortableCopiesAreSharedAndNamedFreely)
{
    const QString shared = temp.path() + QStringLiteral("/shared/mesh.obj");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(shared).absolutePath()));
    QFile(shared).open(QIODevice::WriteOnly);
    auto* own = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    auto* first = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    auto* second = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    auto* missing = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    touch(QStringLiteral("Geometries/mesh.obj"));
    own->setPath(cache() + QStringLiteral("/Geometries/mesh.obj"));
    EXPECT_EQ(own->representativePath(), QStringLiteral("Geometries/mesh.obj"));
    first->setPath(shared);
    second->setPath(shared);
    missing->setPath(temp.path() + QStringLiteral("/gone/mesh.obj"));
    SaveAsRequestData data = request(QStringLiteral("t"), temp.path());
    ASSERT_EQ(data.m_mode, SaveAsMode::Copy);
    QDir().mkpath(data.m_newDirectory);
    data.setMakePortable({ first, second, missing });
    for (StorageItemInterface* item : { (StorageItemInterface*)own, (StorageItemInterface*)first,
             (StorageItemInterface*)second, (StorageItemInterface*)missing })
        item->prepareSaveAs(data);
    MessageCapture capture;
    for (StorageItemInterface* item : { (StorageItemInterface*)own, (StorageItemInterface*)first,
             (StorageItemInterface*)second, (StorageItemInterface*)missing })
        item->saveAsRequest(data);
    // The filter stays the file dialog's; the folder takes the copy.
    EXPECT_EQ(first->filePathObj().m_filter, QStringLiteral("*.obj"));
    EXPECT_EQ(first->representativePath(), QStringLiteral("Geometries/mesh_2.obj"));
    EXPECT_EQ(second->representativePath(), QStringLiteral("Geometries/mesh_2.obj"));
    EXPECT_TRUE(QFileInfo::exists(data.m_newDirectory + QStringLiteral("/Geometries/mesh_2.obj")));
    EXPECT_TRUE(QFileInfo::exists(data.m_newDirectory + QStringLiteral("/Geometries/mesh.obj")));
    // A copy that failed leaves the item on the file that exists, and records nothing.
    EXPECT_TRUE(anyContains(capture, QtCriticalMsg, QStringLiteral(" could not be copied to: ")));
    EXPECT_EQ(missing->representativePath(), temp.path() + QStringLiteral("/gone/mesh.obj"));
    EXPECT_EQ(data.alreadyCopied(temp.path() + QStringLiteral("/gone/mesh.obj")), QString());
}

TEST_F(SceneSerializerSaveAs, UserFilesFollowTheMode)
{
    // "<temp>/s2" shares its text's beginning with the data directory "<temp>/s" but lies outside it.
    const QString beside = temp.path() + QStringLiteral("/s2/mesh.obj");
    const QString shared = temp.path() + QStringLiteral("/shared/mesh.obj");
    for (const QString& path : { beside, shared }) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile(path).open(QIODevice::WriteOnly);
    }
    auto* portable = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    auto* outside = water.registerStorage(variableFile("*.obj", "Geometries", Category::Resources));
    portable->setPath(beside);
    outside->setPath(QStringLiteral("../shared/mesh.obj"));
    EXPECT_EQ(outside->location(), Location::External);
    {
        SaveAsRequestData data(cache(), true, QStringLiteral("n"), temp.path());
        data.m_mode = SaveAsMode::Move;
        data.setMakePortable({ portable });
        data.setBlacklisted({ outside });
        portable->saveAsRequest(data);
        outside->saveAsRequest(data);
        EXPECT_EQ(portable->representativePath(), QStringLiteral("Geometries/mesh.obj"));
        EXPECT_TRUE(exists(QStringLiteral("Geometries/mesh.obj")));
        EXPECT_TRUE(QFileInfo::exists(shared)) << "a blacklisted outside file is never removed";
    }
    {
        const QString deeper = temp.path() + QStringLiteral("/a");
        ASSERT_TRUE(QDir().mkpath(deeper));
        SaveAsRequestData data(cache(), false, QStringLiteral("b"), deeper);
        portable->saveAsRequest(data);
        outside->saveAsRequest(data);
        EXPECT_EQ(outside->representativePath(), QStringLiteral("../../shared/mesh.obj"));
        EXPECT_TRUE(QFileInfo::exists(deeper + QStringLiteral("/b/Geometries/mesh.obj")));
    }
}

namespace {

/// A lock file in `folder` that names `pid` running `program` (as QLockFile writes one).
void writeLockFile(const QString& folder, qint64 pid, const char* program)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile lock(folder + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lock.write(QByteArray::number(pid) + '\n' + program + "\n\n");
}

/// A live process of another program, as another scene's writer.
struct OtherWriter
{
    OtherWriter()
    {
        process.start(QStringLiteral("sleep"), { QStringLiteral("60") });
        EXPECT_TRUE(process.waitForStarted());
    }
    ~OtherWriter()
    {
        process.kill();
        process.waitForFinished();
    }
    QProcess process;
};

} // namespace

TEST(SceneFolderLock, OneWriterPerFolderAndALockOfAGoneProcessIsTakenOver)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/flow");
    const int holder = 0;
    const int otherHolder = 0;
    SceneFolderLock::Attempt first = SceneFolderLock::tryTake(folder, &holder);
    ASSERT_NE(first.lock, nullptr);
    EXPECT_TRUE(first.madeFolder);
    const QString file = folder + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName);
    EXPECT_TRUE(QFileInfo::exists(file));
    // The same holder shares it; another holder of this process (a second scene) is refused as another process
    // is, named as that process reads the lock file, also through another spelling of the folder.
    SceneFolderLock::Attempt again = SceneFolderLock::tryTake(folder + QStringLiteral("/../flow/"), &holder);
    ASSERT_NE(again.lock, nullptr);
    const QString link = temp.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link));
    for (const QString& spelling : { folder, link }) {
        const SceneFolderLock::Attempt refused = SceneFolderLock::tryTake(spelling, &otherHolder);
        EXPECT_EQ(refused.lock, nullptr);
        EXPECT_TRUE(refused.thisProcess);
        EXPECT_EQ(refused.holder, SceneFolderLock::thisProcess());
        EXPECT_TRUE(refused.holder.startsWith(QStringLiteral("process %1 (").arg(QCoreApplication::applicationPid())));
    }
    // The file goes with the last lock of its holder; then the other holder takes it.
    first.lock.reset();
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(SceneFolderLock::tryTake(folder, &otherHolder).lock, nullptr);
    again.lock.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_NE(SceneFolderLock::tryTake(folder, &otherHolder).lock, nullptr);
    EXPECT_FALSE(QFileInfo::exists(file));

    // The lock file of a process that is gone (killed before it could remove it).
    QProcess gone;
    gone.start(QStringLiteral("sleep"), { QStringLiteral("0.1") });
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 gonePid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    writeLockFile(folder, gonePid, "/usr/bin/sleep");
    SceneFolderLock::Attempt takeover = SceneFolderLock::tryTake(folder, &holder);
    EXPECT_NE(takeover.lock, nullptr);
    EXPECT_FALSE(takeover.madeFolder);
    takeover.lock.reset();

    // A live process of another program holds it, however old its lock file is.
    OtherWriter other;
    writeLockFile(folder, other.process.processId(), "/usr/bin/sleep");
    QFile aged(file);
    ASSERT_TRUE(aged.open(QIODevice::ReadWrite));
    ASSERT_TRUE(aged.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    aged.close();
    const SceneFolderLock::Attempt refused = SceneFolderLock::tryTake(folder, &holder);
    EXPECT_EQ(refused.lock, nullptr);
    EXPECT_EQ(refused.holder, QStringLiteral("process %1 (sleep on this host)").arg(other.process.processId()));
    EXPECT_FALSE(refused.thisProcess);
}

/// The exit status of `child`, waited for at most 60 s (then killed: -1).
int exitStatusOf(pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SceneSerializerSaveAs, AForkedChildRemovesNeitherTheParentsLockFileNorItsUntitledFolder)
{
    const QString data = cache();
    serializer().setCreatedUntitledDirectory(data);
    const int holder = 0;
    SceneFolderLock::Attempt held = SceneFolderLock::tryTake(data, &holder);
    ASSERT_NE(held.lock, nullptr);
    const QString file = data + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What a child's end does with what it inherited: the scene's clean-up, the lock objects, and at exit the
        // process's record of the locks it holds. The folder stays the parent's, even for the same holder.
        serializer().removeSceneDataIfUntitled();
        held.lock.reset();
        const bool refused = SceneFolderLock::tryTake(data, &holder).lock == nullptr;
        std::exit(refused ? 0 : 3);
    }
    EXPECT_EQ(exitStatusOf(child), 0);
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(QFileInfo::exists(data));
    const int other = 0;
    EXPECT_EQ(SceneFolderLock::tryTake(data, &other).lock, nullptr);
    // The parent's own end of them removes both.
    held.lock.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    serializer().removeSceneDataIfUntitled();
    EXPECT_FALSE(QFileInfo::exists(data));
}

TEST(SceneFolderLock, AFolderMovedUnderItsLockArrivesWithoutALockFileAndBothPlacesComeFree)
{
    QTemporaryDir temp;
    const QString from = temp.path() + QStringLiteral("/untitled-2/untitled");
    const QString to = temp.path() + QStringLiteral("/flow");
    int holder = 0;
    int other = 0;
    SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(from, &holder);
    ASSERT_NE(attempt.lock, nullptr);
    QFile frame(from + QStringLiteral("/frame.bin"));
    ASSERT_TRUE(frame.open(QIODevice::WriteOnly));
    frame.close();
    // A rename that fails keeps the lock where it was.
    errno = 0;
    EXPECT_FALSE(SceneFolderLock::moveLockedFolder(attempt.lock, temp.path() + QStringLiteral("/missing/flow")));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_NE(attempt.lock, nullptr);
    EXPECT_EQ(SceneFolderLock::tryTake(from, &other).lock, nullptr);

    ASSERT_TRUE(SceneFolderLock::moveLockedFolder(attempt.lock, to));
    EXPECT_EQ(attempt.lock, nullptr);
    EXPECT_TRUE(QFileInfo::exists(to + QStringLiteral("/frame.bin")));
    EXPECT_FALSE(QFileInfo::exists(to + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName)));
    // The folder made again for the travelled lock file to be released in went with it.
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_TRUE(QFileInfo::exists(temp.path() + QStringLiteral("/untitled-2")));
    EXPECT_NE(SceneFolderLock::tryTake(to, &other).lock, nullptr);
    EXPECT_NE(SceneFolderLock::tryTake(from, &other).lock, nullptr);
}

TEST(SceneFolderLock, TwoThreadsTakingOneFolderForTwoHoldersGetItOnce)
{
    // Two Python threads of one script may open and write the same scene at once.
    QTemporaryDir temp;
    const int holders[2] = {};
    for (int round = 0; round < 20; ++round) {
        const QString folder = temp.path() + QStringLiteral("/flow%1").arg(round);
        SceneFolderLock::Attempt attempts[2];
        std::atomic<int> ready { 0 };
        std::vector<std::thread> threads;
        for (int k = 0; k < 2; ++k)
            threads.emplace_back([&, k] {
                ++ready;
                while (ready.load() < 2) { }
                attempts[k] = SceneFolderLock::tryTake(folder, &holders[k]);
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_NE(attempts[0].lock == nullptr, attempts[1].lock == nullptr) << round;
        const SceneFolderLock::Attempt& refused = attempts[0].lock ? attempts[1] : attempts[0];
        EXPECT_EQ(refused.holder, SceneFolderLock::thisProcess());
    }
}

namespace {

QString lockPath(const QString& folder)
{
    return folder + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName);
}

void writeLockBytes(const QString& folder, const QByteArray& bytes, int ageSeconds)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile lock(lockPath(folder));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(lock.write(bytes), bytes.size());
    ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
}

} // namespace

TEST(SceneFolderLock, ALockFileThatNamesNoLiveProcessIsTakenOver)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        int ageSeconds;
    };
    const Case cases[] = {
        { "empty, left by a writer killed before it wrote", QByteArray(), 60 },
        { "garbage", QByteArray("no process here\n\n\n"), 0 },
        { "one word without a line end", QByteArray("scene"), 0 },
        { "a process id that is no process", QByteArray("-7\npython3\n\n"), 0 },
        { "larger than any lock file", QByteArray("1\nsleep\n\n") + QByteArray(50000, 'x'), 0 },
        { "a process of this host that is gone",
            QByteArray("999999999\npython3\n") + QSysInfo::machineHostName().toUtf8() + "\n", 0 },
    };
    QTemporaryDir temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = temp.path() + QStringLiteral("/flow");
        writeLockBytes(folder, c.bytes, c.ageSeconds);
        SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, &temp);
        ASSERT_NE(attempt.lock, nullptr) << attempt.problem.toStdString() << attempt.holder.toStdString();
        // The file is this process's now: it names this process.
        QFile lock(lockPath(folder));
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        EXPECT_EQ(lock.readLine().trimmed().toLongLong(), QCoreApplication::applicationPid());
        attempt.lock.reset();
        EXPECT_FALSE(QFileInfo::exists(lockPath(folder)));
    }
}

TEST(SceneFolderLock, ALockFileAWriterHoldsLockedIsNotStolenWhileItIsEmpty)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/flow");
    // What a writer has between making its file and writing it: empty, but locked.
    writeLockBytes(folder, QByteArray(), 60);
    const int fd = ::open(QFile::encodeName(lockPath(folder)).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, &temp);
    EXPECT_EQ(attempt.lock, nullptr);
    EXPECT_EQ(attempt.holder, QStringLiteral("another process"));
    EXPECT_TRUE(QFileInfo::exists(lockPath(folder)));
    ::close(fd);
}

TEST(SceneFolderLock, APlaceThatIsNoLockFileIsRefusedAtOnceWithoutOpeningIt)
{
    QTemporaryDir temp;
    const QString target = temp.path() + QStringLiteral("/target");
    QFile(target).open(QIODevice::WriteOnly);
    struct Case
    {
        const char* kind;
        std::function<bool(const QByteArray&)> make;
    };
    const Case cases[] = {
        { "a folder", [](const QByteArray& path) { return ::mkdir(path.constData(), 0755) == 0; } },
        // Opening a FIFO for reading waits for a writer: the run would never return.
        { "a FIFO", [](const QByteArray& path) { return ::mkfifo(path.constData(), 0644) == 0; } },
        { "a symbolic link",
            [](const QByteArray& path) { return ::symlink("/nowhere/at/all", path.constData()) == 0; } },
        { "a symbolic link",
            [&target](const QByteArray& path) {
                return ::symlink(QFile::encodeName(target).constData(), path.constData()) == 0;
            } },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString folder = temp.path() + QStringLiteral("/flow%1").arg(index++);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(c.make(QFile::encodeName(lockPath(folder))));
        const auto start = std::chrono::steady_clock::now();
        const SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, &temp);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(attempt.lock, nullptr);
        EXPECT_TRUE(attempt.holder.isEmpty());
        EXPECT_EQ(attempt.problem,
            QStringLiteral("The scene folder %1 cannot be locked for writing: the place of its lock file %2 holds %3, "
                           "not a lock file. Remove it (once no process uses the folder) and try again.")
                .arg(folder, lockPath(folder), QString::fromUtf8(c.kind)));
        // Left as it was.
        EXPECT_TRUE(QFileInfo(lockPath(folder)).isSymLink() || QFileInfo::exists(lockPath(folder)));
    }
}

TEST(SceneFolderLock, ALockFileThatCannotBeMadeIsRefusedWithTheSystemsReason)
{
    QTemporaryDir temp;
    // A regular file where the folder's parent should be: nothing can be made below it, also as root.
    const QString file = temp.path() + QStringLiteral("/plain");
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    const QString folder = file + QStringLiteral("/flow");
    const SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, &temp);
    EXPECT_EQ(attempt.lock, nullptr);
    EXPECT_TRUE(attempt.holder.isEmpty());
    EXPECT_EQ(attempt.problem,
        QStringLiteral("The scene folder %1 cannot be locked for writing: its lock file %2 cannot be made (Not a "
                       "directory). Make the folder writable, or save the scene elsewhere.")
            .arg(folder, lockPath(folder)));
}

TEST_F(SceneSerializerSaveAs, ALockOfAProcessOnAnotherHostNamesItsFileAndHowToTakeItOver)
{
    writeLockBytes(cache(), QByteArray("1489\nmerix_mpi_run\nnode7\n"), 3600);
    MessageCapture capture;
    EXPECT_EQ(serializer().save(), 0);
    EXPECT_TRUE(anyContains(capture, QtCriticalMsg,
        QStringLiteral("The scene folder %1 is in use by process 1489 (merix_mpi_run on node7): a scene folder takes "
                       "one writer at a time. Close the scene there, or save this one under another name. Whether a "
                       "process on another host still runs cannot be seen from here: once it has ended (a job that "
                       "was stopped, a node that went down), delete its lock file %2 to take the folder over.")
            .arg(cache(), lockPath(cache()))));
    // Deleting it is all it takes.
    ASSERT_TRUE(QFile::remove(lockPath(cache())));
    EXPECT_EQ(serializer().save(), 1);
}

TEST_F(SceneSerializerSaveAs, ASceneFolderAnotherProcessHoldsIsNotSavedInto)
{
    touch(frame(0));
    const QString next = temp.path() + QStringLiteral("/next");
    {
        OtherWriter other;
        writeLockFile(next, other.process.processId(), "/usr/bin/sleep");
        touch(QStringLiteral("../next/SimData/frameInfo.xml"));
        MessageCapture capture;
        SaveAsRequestData data = request(QStringLiteral("next"), temp.path());
        EXPECT_EQ(serializer().saveAs(QStringLiteral("next"), temp.path(), data, runDirectly), 0);
        EXPECT_TRUE(anyContains(capture, QtCriticalMsg,
            QStringLiteral("The scene folder %1 is in use by process %2 (sleep on this host): ")
                .arg(next)
                .arg(other.process.processId())));
        EXPECT_TRUE(QFileInfo::exists(next + QStringLiteral("/SimData/frameInfo.xml")));
        EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/s.mxscene"));

        // The scene's own folder, held by the other process: the save is refused and writes nothing.
        writeLockFile(cache(), other.process.processId(), "/usr/bin/sleep");
        EXPECT_EQ(serializer().save(), 0);
        EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/s.mxscene")));
    }
    // Its process gone, the folders are taken over: the save holds its folder, the save-as the new one.
    EXPECT_EQ(serializer().save(), 1);
    EXPECT_TRUE(serializer().holdsDataFolder());
    SaveAsRequestData data = request(QStringLiteral("next"), temp.path());
    EXPECT_EQ(serializer().saveAs(QStringLiteral("next"), temp.path(), data, runDirectly), 1);
    EXPECT_TRUE(serializer().holdsDataFolder());
    EXPECT_TRUE(QFileInfo::exists(next + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName)));
    EXPECT_FALSE(QFileInfo::exists(cache() + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName)));
}

namespace {

/// Another scene of this process whose scene file is "<folder>/<name>.mxscene".
std::unique_ptr<Scene> sceneAt(const QString& folder, const QString& name)
{
    auto scene = std::make_unique<Scene>();
    scene->serializer().setSceneFilePath(FilePath(folder + QLatin1Char('/') + name + QStringLiteral(".mxscene")));
    scene->serializer().setSaveDir(FilePath(folder));
    return scene;
}

} // namespace

TEST_F(SceneSerializerSaveAs, AFolderAnotherSceneOfTheProcessWritesIsRefusedNamingThatSceneUntilItCloses)
{
    touch(frame(0));
    touch(QStringLiteral("SimData/frameInfo.xml"));
    // No process to wait for: closing that scene is what frees the folder.
    const auto refusalOf = [](const QString& folder) {
        return QStringLiteral("The scene folder %1 is in use by another scene of this process (process %2): a scene "
                              "folder takes one writer at a time. Close that scene (close_scene from Python; in C++ "
                              "SceneHandler::deleteCurrentScene, or the end of its SceneHandler), which frees the "
                              "folder, or save this one under another name.")
            .arg(folder)
            .arg(QCoreApplication::applicationPid());
    };
    const QString refusal = refusalOf(cache());
    // A second scene of the same file writes first: it holds the folder.
    std::unique_ptr<Scene> first = sceneAt(temp.path(), QStringLiteral("s"));
    ASSERT_EQ(first->serializer().save(), 1);
    ASSERT_TRUE(first->serializer().holdsDataFolder());
    {
        MessageCapture capture;
        EXPECT_EQ(serializer().save(), 0);
        EXPECT_THROW(serializer().holdDataFolder(), std::runtime_error);
        EXPECT_EQ(capture.texts(QtCriticalMsg), (std::vector<QString> { refusal, refusal }));
    }
    // Another scene's save-as onto the folder, in every mode, empties nothing.
    std::unique_ptr<Scene> other = sceneAt(temp.path(), QStringLiteral("t"));
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/t")));
    for (const SaveAsMode mode : { SaveAsMode::Copy, SaveAsMode::Move }) {
        MessageCapture capture;
        SaveAsRequestData data(other->serializer().absoluteCacheDirectory(), false, QStringLiteral("s"), temp.path());
        data.m_mode = mode;
        EXPECT_EQ(other->serializer().saveAs(QStringLiteral("s"), temp.path(), data, runDirectly), 0);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { refusal });
        EXPECT_TRUE(exists(frame(0)));
    }
    // Closed, the first scene lets the folder go: the second writes there.
    first.reset();
    EXPECT_EQ(serializer().save(), 1);
    EXPECT_TRUE(serializer().holdsDataFolder());
    // An open scene's folder is not emptied by a save-as even before that scene wrote there.
    std::unique_ptr<Scene> reader = sceneAt(temp.path(), QStringLiteral("t"));
    MessageCapture capture;
    SaveAsRequestData data = request(QStringLiteral("t"), temp.path());
    EXPECT_EQ(serializer().saveAs(QStringLiteral("t"), temp.path(), data, runDirectly), 0);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { refusalOf(temp.path() + QStringLiteral("/t")) });
    EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/s.mxscene"));
}

TEST_F(SceneSerializerSaveAs, ARetryReplacesTheCopyOfASaveAsThatWasKilled)
{
    for (int32_t number = 0; number <= 4; ++number)
        touch(frame(number));
    touch(QStringLiteral("SimData/frameInfo.xml"));
    ASSERT_EQ(serializer().save(), 1);
    // What a save-as killed mid-copy leaves: the mark of its copy, some frames and the lock of a gone process.
    const QString next = temp.path() + QStringLiteral("/next");
    writeLockBytes(next, QByteArray("999999999\npython3\n") + QSysInfo::machineHostName().toUtf8() + "\n", 0);
    for (const QString& left : { QString::fromLatin1(SceneSerializer::kUnfinishedCopyFile), frame(0) }) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(next + QLatin1Char('/') + left).absolutePath()));
        ASSERT_TRUE(QFile(next + QLatin1Char('/') + left).open(QIODevice::WriteOnly));
    }
    SaveAsRequestData data = request(QStringLiteral("next"), temp.path());
    ASSERT_EQ(data.m_mode, SaveAsMode::Copy);
    EXPECT_EQ(serializer().saveAs(QStringLiteral("next"), temp.path(), data, runDirectly), 1);
    for (int32_t number = 0; number <= 4; ++number)
        EXPECT_EQ(QFileInfo(next + QLatin1Char('/') + frame(number)).size(), 1) << number;
    // A finished copy carries no mark.
    EXPECT_FALSE(QFileInfo::exists(next + QLatin1Char('/') + QLatin1String(SceneSerializer::kUnfinishedCopyFile)));
    // The scene's hold moved with it: its old folder is free for another scene of the process.
    EXPECT_TRUE(serializer().holdsDataFolder());
    EXPECT_EQ(sceneAt(temp.path(), QStringLiteral("s"))->serializer().save(), 1);
}

TEST_F(SceneSerializerSaveAs, AProgressSinkThatThrowsStopsTheSaveAsWhereNothingIsLost)
{
    // A host's sink that throws to stop the job: at its first report, at one between, at its last one (after the
    // items were handed the request).
    enum class At { First, Between, Last };
    struct ThrowingProgress : EmptyProgressImpl
    {
        explicit ThrowingProgress(At at)
            : at(at)
        { }
        void setProgress(int value) override
        {
            if ((at == At::First && value == 0) || (at == At::Between && value > 0 && value < 100)
                || (at == At::Last && value == 100))
                throw std::runtime_error("stopped by the host");
        }
        At at;
    };
    for (int32_t number = 0; number <= 4; ++number)
        touch(frame(number));
    touch(QStringLiteral("SimData/frameInfo.xml"));
    scene.setFrameInfo({ 0, 4, true });
    ASSERT_EQ(serializer().save(), 1);
    const QString sceneFile = serializer().sceneFilePath();
    const QString next = temp.path() + QStringLiteral("/next");
    const auto saveAs = [&](SaveAsMode mode, At at) {
        SaveAsRequestData data = request(QStringLiteral("next"), temp.path());
        data.m_mode = mode;
        data.setSubsample(2);
        ThrowingProgress progress(at);
        return serializer().saveAs(
            QStringLiteral("next"), temp.path(), data, [&](const SceneSerializer::Job& job) { job(&progress); });
    };
    // A copy stops at any report, a move at its first: the copy goes, and the scene stays as it was.
    const std::pair<SaveAsMode, At> stopped[] = { { SaveAsMode::Copy, At::First }, { SaveAsMode::Copy, At::Between },
        { SaveAsMode::Copy, At::Last }, { SaveAsMode::Move, At::First } };
    for (const auto& [mode, at] : stopped) {
        SCOPED_TRACE(testing::Message() << (mode == SaveAsMode::Copy ? "copy" : "move") << ", report " << int(at));
        MessageCapture quiet;
        EXPECT_THROW(saveAs(mode, at), std::runtime_error);
        EXPECT_FALSE(QFileInfo::exists(next)) << "a copy stayed";
        EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/next.mxscene")));
        EXPECT_EQ(serializer().sceneFilePath(), sceneFile);
        for (int32_t number = 0; number <= 4; ++number)
            EXPECT_TRUE(exists(frame(number))) << number;
        EXPECT_EQ(scene.frameInfo(), (FrameInfo { 0, 4, true })) << "the frames were thinned";
        EXPECT_TRUE(serializer().holdsDataFolder());
    }
    // A move thins the data where they are once it is under way: it goes on to its end and says so.
    MessageCapture capture;
    EXPECT_EQ(saveAs(SaveAsMode::Move, At::Last), 1);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { QStringLiteral("The progress report of the save-as failed (stopped by the host): a "
                                              "save-as that changes the scene's data where they are goes on to its "
                                              "end.") });
    EXPECT_EQ(serializer().sceneFilePath(), temp.path() + QStringLiteral("/next.mxscene"));
    EXPECT_EQ(scene.frameInfo(), (FrameInfo { 0, 2, true }));
    EXPECT_TRUE(QFileInfo::exists(next + QLatin1Char('/') + frame(2)));
    EXPECT_FALSE(QFileInfo::exists(cache()));
    EXPECT_TRUE(serializer().holdsDataFolder());
}

TEST_F(SceneSerializerSaveAs, AnUntitledSceneGivesUpItsFolderOnlyOnceItsCopyIsSaved)
{
    const QString untitled = temp.path() + QStringLiteral("/untitled");
    serializer().setSceneFilePath(FilePath(untitled + QStringLiteral(".mxscene")));
    serializer().setCreatedUntitledDirectory(untitled);
    ASSERT_EQ(serializer().absoluteCacheDirectory(), untitled);
    touch(QStringLiteral("../untitled/") + frame(1));
    const QString out = temp.path() + QStringLiteral("/out");
    const auto copyAs = [&] {
        SaveAsRequestData data = request(QStringLiteral("flow"), out);
        // As across file systems.
        data.m_mode = SaveAsMode::Copy;
        MessageCapture quiet;
        return serializer().saveAs(QStringLiteral("flow"), out, data, runDirectly);
    };
    // The scene file cannot be written (a folder in its place): the copy goes, the untitled data stay.
    ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/flow.mxscene")));
    EXPECT_EQ(copyAs(), 3);
    EXPECT_TRUE(QFileInfo::exists(untitled + QLatin1Char('/') + frame(1))) << "the failed save cost the data";
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/flow")));
    EXPECT_TRUE(serializer().isUntitled());
    ASSERT_TRUE(QDir(out + QStringLiteral("/flow.mxscene")).removeRecursively());
    EXPECT_EQ(copyAs(), 1);
    EXPECT_FALSE(QFileInfo::exists(untitled));
    EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/flow/") + frame(1)));
    EXPECT_FALSE(serializer().isUntitled());
}
