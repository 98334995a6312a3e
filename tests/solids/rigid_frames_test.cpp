// The solids' saved frames: the state files of the rigid manager, reading them back into the frame caches, the
// velocities of loaded frames and of cached motion, cleaning and cropping, and the frame-information XML.

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/frame_refusal.h"
#include "common/message_capture.h"
#include "common/scene_time.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/content_digest.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/math/rotation_utils.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>
#include <QtCore/QtEndian>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::eulerd;
using Merix::Math::vec3d;

namespace RigidFramesTest {

namespace {

using State = Node::NodeState;

eulerd angles(double phi, double theta, double psi)
{
    eulerd e;
    e[0] = phi;
    e[1] = theta;
    e[2] = psi;
    return e;
}

/// A rigid scene saved in a temporary folder, set up, at 25 frames per second.
struct SavedScene
{
    SavedScene()
    {
        SceneSerializer& serializer = s.scene.serializer();
        serializer.setSaveDir(FilePath(temp.path()));
        serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/flow.mxscene")));
        serializer.setCacheDir(FilePath(QStringLiteral(".")));
        s.scene.sceneState().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 25.0 } });
        s.scene.sceneState().m_viewFrameMapper.setEntries({ { 0.0, 0.0, 25.0 } });
        s.scene.setInitialized();
    }
    QString statePath(int frame) const { return s.rigids.frameStorageItem()->absolutePath({ frame }); }
    QByteArray stateFile(int frame) const
    {
        QFile file(statePath(frame));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeStateFile(int frame, const QByteArray& content) const
    {
        QDir().mkpath(QFileInfo(statePath(frame)).absolutePath());
        QFile file(statePath(frame));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir temp;
    RigidScene s;
};

double doubleAt(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<double>(bytes.constData() + offset);
}

std::uint32_t idAt(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<std::uint32_t>(bytes.constData() + offset);
}

/// A state file as version 2 wrote it (and earlier scenes hold): the records after a 16-byte header without the
/// digest of version 3.
std::string asVersion2(std::string bytes)
{
    bytes[4] = 2;
    bytes.erase(16, 8);
    return bytes;
}

QByteArray asVersion2(const QByteArray& bytes)
{
    return QByteArray::fromStdString(asVersion2(bytes.toStdString()));
}

} // namespace

// --- State files ---------------------------------------------------------------------------------------------------

TEST(RigidStateFiles, TwoSolidsGiveTwoRecordsInListOrderAndScriptedSolidsNone)
{
    SavedScene saved;
    ProbeSolid* a = saved.s.add(QStringLiteral("A"));
    ProbeSolid* scripted = saved.s.add(QStringLiteral("Scripted"), Rigid::scripted);
    ProbeSolid* b = saved.s.add(QStringLiteral("B"));
    a->setPosition(vec3d(1.0, 2.0, 3.0));
    a->setOrientationAsEulerAngles(angles(10.0, 20.0, 30.0));
    a->setLinearVelocity(vec3d(0.5, 0.0, -0.5));
    a->setAngularVelocity(vec3d(0.0, 0.25, 0.0));
    b->setPosition(vec3d(-4.0, 0.0, 0.0));

    EXPECT_EQ(saved.s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    EXPECT_TRUE(saved.statePath(0).endsWith(QStringLiteral("/flow/SimData/RigidData/000000.mxrigidstate")));
    const QByteArray bytes = saved.stateFile(0);
    // The header ("MXRS", version 3, 128-byte records, 0, the digest of the header's first 16 bytes and the records),
    // then one record per solid: id, padding, 15 doubles.
    ASSERT_EQ(bytes.size(), 24 + 2 * 128);
    EXPECT_EQ(bytes.left(4), QByteArray("MXRS"));
    EXPECT_EQ(idAt(bytes, 4), 3u);
    EXPECT_EQ(idAt(bytes, 8), 128u);
    EXPECT_EQ(idAt(bytes, 12), 0u);
    const QByteArray covered = bytes.left(16) + bytes.mid(24);
    EXPECT_EQ(qFromLittleEndian<std::uint64_t>(bytes.constData() + 16),
        ContentDigest::of(covered.constData(), static_cast<std::size_t>(covered.size())));
    EXPECT_EQ(idAt(bytes, 24), a->uniqueID());
    const double expected[15] = { 1, 2, 3, 10, 20, 30, 1, 1, 1, 0.5, 0, -0.5, 0, 0.25, 0 };
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(doubleAt(bytes, 24 + 8 + 8 * k), expected[k]) << k;
    EXPECT_EQ(idAt(bytes, 24 + 128), b->uniqueID());
    EXPECT_EQ(doubleAt(bytes, 24 + 128 + 8), -4.0);
    EXPECT_EQ(a->frameCache().count(0), 1u) << "the solid recorded the frame too";
    EXPECT_TRUE(scripted->frameCache().empty());

    // A frame in which only scripted solids remain writes no file.
    ASSERT_TRUE(saved.s.managed.remove(a));
    ASSERT_TRUE(saved.s.managed.remove(b));
    saved.s.scene.sceneState().m_time = 0.04;
    EXPECT_EQ(saved.s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    EXPECT_FALSE(QFileInfo::exists(saved.statePath(1)));
}

TEST(RigidStateFiles, AFileThatCannotBeWrittenIsReportedAndKeepsNothingHalfWritten)
{
    SavedScene saved;
    saved.s.add();
    // A folder where the file belongs: nothing can be put in its place, and the frame fails with the file's path, as
    // a liquid's frame does.
    ASSERT_TRUE(QDir().mkpath(saved.statePath(0)));
    Merix::Test::expectCriticalThrow<IoFailure>([&] { saved.s.rigids.saveFrameData(true); },
        "Writing solver data to disk failed for file location: " + saved.statePath(0).toStdString()
            + " (a folder is in its place)");
    EXPECT_TRUE(QFileInfo(saved.statePath(0)).isDir());
}

TEST(RigidStateFiles, WithoutACacheDirectoryNothingIsWritten)
{
    RigidScene s;
    s.add();
    EXPECT_TRUE(s.rigids.frameStorageItem()->absolutePath({ 0 }).isEmpty());
    EXPECT_EQ(s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
}

TEST(RigidStateFiles, ReadingBackSkipsUnknownIdsAndRefusesAFileCutInARecord)
{
    SavedScene saved;
    ProbeSolid* a = saved.s.add(QStringLiteral("A"));
    ProbeSolid* b = saved.s.add(QStringLiteral("B"));
    a->setPosition(vec3d(1.0, 0.0, 0.0));
    b->setPosition(vec3d(2.0, 0.0, 0.0));
    ASSERT_EQ(saved.s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    // Records of version 2, which has no digest to refuse the changes first.
    QByteArray bytes = asVersion2(saved.stateFile(0));
    // A record of a solid that is gone in the middle, and the start of a record of A at the end.
    QByteArray unknown(128, '\0');
    qToLittleEndian<std::uint32_t>(987654u, unknown.data());
    QByteArray cut = bytes.mid(16, 20);
    bytes.insert(16 + 128, unknown);
    bytes.append(cut);
    saved.writeStateFile(3, bytes);

    a->clearRigidCache();
    b->clearRigidCache();
    MessageCapture capture;
    EXPECT_EQ(saved.s.rigids.cacheFrame(3), Constants::ReturnType::ReturnFail);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Error while reading file: ") + saved.statePath(3)
            + QStringLiteral(": The rigid state file is cut short: 404 bytes after its header are no whole number of "
                             "128-byte records.")));
    EXPECT_TRUE(a->frameCache().empty()) << "nothing of a damaged file is taken";
    EXPECT_TRUE(b->frameCache().empty());

    bytes.chop(20);
    saved.writeStateFile(3, bytes);
    EXPECT_EQ(saved.s.rigids.cacheFrame(3), Constants::ReturnType::ReturnSuccess);
    ASSERT_EQ(a->frameCache().count(3), 1u);
    ASSERT_EQ(b->frameCache().count(3), 1u);
    EXPECT_EQ(a->frameCache().at(3).m_position, vec3d(1.0, 0.0, 0.0));
    EXPECT_EQ(b->frameCache().at(3).m_position, vec3d(2.0, 0.0, 0.0));
    EXPECT_EQ(a->frameInfo().last, 3);

    EXPECT_EQ(saved.s.rigids.cacheFrame(7), Constants::ReturnType::ReturnCannotOpenFile);
    RigidScene unprepared;
    EXPECT_EQ(unprepared.rigids.cacheFrame(3), Constants::ReturnType::ReturnFail) << "the scene is not set up yet";
}

TEST(RigidStateFiles, StateIsKeptExactlyAndHeaderlessFloatFilesOfEarlierVersionsStillRead)
{
    SavedScene saved;
    ProbeSolid* a = saved.s.add(QStringLiteral("A"));
    // Values no float holds: a run that goes on from the frame must start from them, not from their roundings.
    const vec3d position(0.1, 1.0 / 3.0, -2.0 / 7.0);
    const vec3d velocity(1e-9, std::numbers::pi, -0.3);
    a->setPosition(position);
    a->setOrientationAsEulerAngles(angles(0.1, 1.0 / 3.0, 17.0 / 7.0));
    a->setLinearVelocity(velocity);
    ASSERT_EQ(saved.s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    saved.writeStateFile(2, saved.stateFile(0));
    a->clearRigidCache();
    ASSERT_EQ(saved.s.rigids.cacheFrame(2), Constants::ReturnType::ReturnSuccess);
    ASSERT_EQ(a->frameCache().count(2), 1u);
    EXPECT_EQ(a->frameCache().at(2).m_position, position);
    EXPECT_EQ(a->frameCache().at(2).m_orientation[2], 17.0 / 7.0);
    EXPECT_EQ(a->frameCache().at(2).m_linearVelocity, velocity);

    // An earlier version's file: 64-byte records of the id and 15 floats, without header.
    QByteArray old(64, '\0');
    qToLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(a->uniqueID()), old.data());
    const float values[15] = { 1.5f, 2, 3, 10, 20, 30, 1, 1, 1, 0.25f, 0, 0, 0, 0, 0 };
    for (int k = 0; k < 15; ++k)
        qToLittleEndian(values[k], old.data() + 4 + 4 * k);
    saved.writeStateFile(3, old);
    ASSERT_EQ(saved.s.rigids.cacheFrame(3), Constants::ReturnType::ReturnSuccess);
    ASSERT_EQ(a->frameCache().count(3), 1u);
    EXPECT_EQ(a->frameCache().at(3).m_position, vec3d(1.5, 2.0, 3.0));
    EXPECT_EQ(a->frameCache().at(3).m_orientation[1], 20.0);
    EXPECT_EQ(a->frameCache().at(3).m_linearVelocity, vec3d(0.25, 0.0, 0.0));
    old.chop(4);
    saved.writeStateFile(4, old);
    MessageCapture capture;
    EXPECT_EQ(saved.s.rigids.cacheFrame(4), Constants::ReturnType::ReturnFail);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Error while reading file: ") + saved.statePath(4)
            + QStringLiteral(": The rigid state file is cut short: 60 bytes are no whole number of 64-byte records.")));
}

TEST(RigidStateFiles, LoadingFillsTheCachesOnceAndSetsTheVelocitiesOutsideARun)
{
    SavedScene saved;
    ProbeSolid* solid = saved.s.add();
    for (int frame = 0; frame < 3; ++frame) {
        saved.s.scene.sceneState().m_time = frame / 25.0;
        solid->setLinearVelocity(vec3d(frame, 0.0, 0.0));
        ASSERT_EQ(saved.s.rigids.saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    }
    solid->clearRigidCache();
    solid->setLinearVelocity(vec3d(9.0, 9.0, 9.0));

    saved.s.scene.sceneState().m_time = 1.0 / 25.0;
    EXPECT_FALSE(saved.s.rigids.framesCached());
    EXPECT_EQ(saved.s.rigids.loadFrameData(true), Constants::ReturnType::ReturnSuccess);
    EXPECT_TRUE(saved.s.rigids.framesCached());
    EXPECT_EQ(solid->frameCache().size(), 3u);
    EXPECT_EQ(solid->frameInfo().first, 0);
    EXPECT_TRUE(solid->frameInfo().complete);
    EXPECT_EQ(solid->linearVelocity(), vec3d(1.0, 0.0, 0.0));

    // During a run a simulated solid keeps its live velocities.
    saved.s.scene.sceneState().m_isSimulating = true;
    solid->setLinearVelocity(vec3d(7.0, 0.0, 0.0));
    saved.s.rigids.loadFrameData(true);
    EXPECT_EQ(solid->linearVelocity(), vec3d(7.0, 0.0, 0.0));

    // A frame without an entry gives a resting solid.
    saved.s.scene.sceneState().m_isSimulating = false;
    saved.s.scene.sceneState().m_time = 10.0;
    saved.s.rigids.loadFrameData(true);
    EXPECT_EQ(solid->linearVelocity(), vec3d(0.0, 0.0, 0.0));
}

/// A handler's scene with two dynamic solids whose state files of frames 0 to 5 are stored, none of them read yet
/// (as after opening the scene); "A" lies at x = frame.
struct StoredRigidRun
{
    StoredRigidRun()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
        Manager::PluginTable plugins;
        factory = rigids().registerFactory<ProbeSolidFactory>(plugins);
        a = add(QStringLiteral("A"));
        b = add(QStringLiteral("B"));
        SceneState& state = scene->sceneState();
        for (int frame = 0; frame <= 5; ++frame) {
            setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(frame) + 1e-6);
            a->setPosition(vec3d(frame, 0.0, 0.0));
            if (rigids().saveFrameData(true) != Constants::ReturnType::ReturnSuccess)
                ADD_FAILURE() << "frame " << frame << " not saved";
        }
        scene->setFrameInfo({ 0, 5, true });
    }
    ~StoredRigidRun()
    {
        for (ProbeSolid* solid : added)
            scene->removeNodeFromMap(solid->uniqueID());
        handler.deleteCurrentScene();
    }
    StoredRigidRun(const StoredRigidRun&) = delete;
    StoredRigidRun& operator=(const StoredRigidRun&) = delete;

    RigidManager& rigids() const { return *handler.managerRoot()->simulationManager()->rigidManager(); }
    ProbeSolid* add(const QString& name)
    {
        auto* solid = static_cast<ProbeSolid*>(rigids().createObject(factory->pluginName(), name));
        scene->addNodeToMap(solid, 0);
        solid->initialize(Constants::InitMode::New);
        added.push_back(solid);
        return solid;
    }
    QString statePath(int frame) const { return rigids().frameStorageItem()->absolutePath({ frame }); }
    /// Loads `frame`: the refusal, empty when it loaded.
    std::string refusalOfFrame(int frame) { return frameRefusal(handler, static_cast<unsigned>(frame)); }

    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = nullptr;
    ProbeSolidFactory* factory = nullptr;
    ProbeSolid* a = nullptr;
    ProbeSolid* b = nullptr;
    std::vector<ProbeSolid*> added;
};

TEST(RigidStoredRun, AStateFileThatCannotBeReadRefusesItsFrameAndARunFromItChangingNoStoredFile)
{
    enum class Damage {
        CutInARecord,
        NotFinite,
        CutAfterARecord,
        OtherId,
        Empty,
        Missing,
        CutHeader,
        OtherVersion,
        ChangedValue,
        ChangedDigest,
        ReadAsVersion2,
    };
    struct Case
    {
        const char* name;
        Damage damage;
        /// The refusal after "Error while reading file: <path>: " (each line), or whole where it names no file.
        std::string cause;
    };
    const Case cases[] = {
        { "cut in a record", Damage::CutInARecord,
            "The rigid state file is cut short: 184 bytes after its header are no whole number of 128-byte records." },
        { "cut in its header", Damage::CutHeader,
            "The rigid state file is cut short: its header takes 16 bytes, the file has 10." },
        { "another version", Damage::OtherVersion,
            "The rigid state file has version 4 with 128-byte records; this version reads version 3 with 128-byte "
            "records." },
        { "a changed value", Damage::ChangedValue,
            "The rigid state file is damaged: its bytes do not match the digest it was written with." },
        { "a changed digest", Damage::ChangedDigest,
            "The rigid state file is damaged: its bytes do not match the digest it was written with." },
        { "version 3 read as 2", Damage::ReadAsVersion2,
            "The rigid state file is cut short: 264 bytes after its header are no whole number of 128-byte records." },
        { "a value that is no number", Damage::NotFinite, "Record 2 holds values that are not finite numbers." },
        { "cut after a record", Damage::CutAfterARecord, "It holds no state of \"B\"." },
        { "a record of another solid", Damage::OtherId, "It holds no state of \"B\"." },
        { "empty", Damage::Empty, "It holds no state of \"A\".|It holds no state of \"B\"." },
        { "missing", Damage::Missing, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredRigidRun run;
        const QString path = run.statePath(3);
        std::string bytes = readFileText(path);
        // The header and the records of A and B.
        ASSERT_EQ(bytes.size(), 24u + 2 * 128u);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The checks behind the digest, on a file of version 2 as earlier scenes hold it.
        if (c.damage != Damage::ChangedValue && c.damage != Damage::ChangedDigest && c.damage != Damage::ReadAsVersion2)
            bytes = asVersion2(bytes);
        switch (c.damage) {
        case Damage::ChangedValue:
            bytes[24 + 128 + 8 + 3] = static_cast<char>(bytes[24 + 128 + 8 + 3] ^ 0x01);
            break;
        case Damage::ChangedDigest:
            bytes[16] = static_cast<char>(bytes[16] ^ 0x80);
            break;
        case Damage::ReadAsVersion2:
            bytes[4] = 2;
            break;
        case Damage::CutInARecord:
            bytes.resize(200);
            break;
        case Damage::NotFinite:
            std::memcpy(bytes.data() + 16 + 128 + 8, &nan, sizeof(nan));
            break;
        case Damage::CutAfterARecord:
            bytes.resize(16 + 128);
            break;
        case Damage::OtherId:
            bytes[16 + 128] = static_cast<char>(bytes[16 + 128] ^ 0x40);
            break;
        case Damage::CutHeader:
            bytes.resize(10);
            break;
        case Damage::OtherVersion:
            bytes[4] = 4;
            break;
        case Damage::Empty:
        case Damage::Missing:
            bytes.clear();
            break;
        }
        if (c.damage == Damage::Missing)
            QFile::remove(path);
        else
            writeFileText(path, bytes);
        std::string refusal = "A: Cannot load " + path.toStdString() + "\nB: Cannot load " + path.toStdString();
        if (!c.cause.empty()) {
            const std::string prefix = "Error while reading file: " + path.toStdString() + ": ";
            refusal = prefix
                + QString::fromStdString(c.cause)
                      .replace(QLatin1Char('|'), QString::fromStdString("\n" + prefix))
                      .toStdString();
        }
        const std::map<QString, std::string> before = filesBelow(run.folder.path());

        MessageCapture capture;
        EXPECT_EQ(run.refusalOfFrame(3), refusal);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(refusal).section(QLatin1Char('\n'), 0, 0)));
        expectCriticalThrow<InvalidFileError>(
            [&] { run.handler.prepareCurrentSceneForSimulation(true); }, "Cannot start a run from frame 3: " + refusal);
        EXPECT_EQ(filesBelow(run.folder.path()), before);
        // The frames around it load, their poses read from their files.
        EXPECT_EQ(run.refusalOfFrame(4), "");
        EXPECT_EQ(run.a->frameCache().at(4).m_position, vec3d(4.0, 0.0, 0.0));
        EXPECT_NO_THROW(run.handler.requireReadableFrame());
    }
}

TEST(RigidStoredRun, ASolidWithoutEarlierFramesIsNotMissedNorAFrameAfterTheStoredOnes)
{
    StoredRigidRun run;
    run.add(QStringLiteral("Later"));
    EXPECT_EQ(run.refusalOfFrame(2), "");
    EXPECT_EQ(run.a->frameCache().at(2).m_position, vec3d(2.0, 0.0, 0.0));
    EXPECT_EQ(run.refusalOfFrame(9), "");
}

TEST(RigidStoredRun, AFrameSavedAgainAfterItsFileWasRefusedLoads)
{
    StoredRigidRun run;
    writeFileText(run.statePath(3), readFileText(run.statePath(3)).substr(0, 70));
    EXPECT_NE(run.refusalOfFrame(3), "");
    ASSERT_EQ(run.rigids().saveFrameData(true), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(readFileText(run.statePath(3)).size(), 24u + 2 * 128u);
    EXPECT_EQ(run.refusalOfFrame(3), "");
}

TEST(RigidStoredRun, TheFirstFrameLoadedAfterOpeningShowsTheStoredPoseAndItsRunStartsThere)
{
    // As a scene opened again holds its solids: their caches empty, each at its placed pose with its settings.
    StoredRigidRun run;
    for (ProbeSolid* solid : run.added) {
        solid->clearRigidCache();
        solid->setPosition(vec3d(0.0, 0.0, 0.0));
    }
    ASSERT_FALSE(run.rigids().framesCached());
    EXPECT_EQ(run.refusalOfFrame(3), "");
    EXPECT_EQ(run.a->position(), vec3d(3.0, 0.0, 0.0)) << "the first load shows the frame's pose, not the placed one";
    // The run's start frame is saved again with the state it holds.
    const QByteArray before = readFileText(run.statePath(3)).c_str();
    run.handler.startSimulationRun();
    EXPECT_EQ(run.a->position(), vec3d(3.0, 0.0, 0.0));
    EXPECT_EQ(QByteArray(readFileText(run.statePath(3)).c_str()), before);
    run.handler.finishSimulation();
}

TEST(RigidStoredRun, AStateThatIsNotFiniteIsNotSavedNorCached)
{
    StoredRigidRun run;
    const std::string before = readFileText(run.statePath(5));
    run.a->setLinearVelocity(vec3d(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0));
    run.a->frameCache().erase(5);
    expectCriticalThrow<std::runtime_error>([&] { run.rigids().saveFrameData(true); },
        QStringLiteral("The state of \"A\" at %1 s holds values that are not finite numbers: the frame is not saved.")
            .arg(run.scene->sceneState().m_time)
            .toStdString());
    EXPECT_EQ(readFileText(run.statePath(5)), before);
    EXPECT_FALSE(run.a->frameCache().contains(5));
}

TEST(RigidStateFiles, AResetPutsADynamicSolidBackAtItsStart)
{
    RigidScene s;
    ProbeSolid* solid = s.add();
    solid->setLinearVelocitySetting(vec3d(1.0, 0.0, 0.0));
    solid->setAngularVelocitySetting(vec3d(0.0, 0.0, 2.0));
    // The run's frames, the last one shown.
    for (int frame = 0; frame < 4; ++frame)
        solid->cacheFrame(RigidFrameCache(vec3d(0.1 * frame, 0.0, 0.0), angles(0.0, 0.0, 10.0 * frame),
                              vec3d(1.0, 0.0, 0.0), vec3d(1.0, 0.0, 0.0), vec3d(0.0, 0.0, 2.0)),
            frame);
    solid->setPosition(vec3d(0.3, 0.0, 0.0));
    solid->setOrientationAsEulerAngles(angles(0.0, 0.0, 30.0));
    solid->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
    solid->setAngularVelocity(vec3d(0.0, 0.0, 2.0));
    s.rigids.cleanSavedData();
    EXPECT_TRUE(solid->frameCache().empty());
    EXPECT_EQ(solid->position(), vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(solid->orientation(), angles(0.0, 0.0, 0.0));
    EXPECT_EQ(solid->linearVelocity(), vec3d(1.0, 0.0, 0.0));
    EXPECT_EQ(solid->angularVelocity(), vec3d(0.0, 0.0, 2.0));
    // Nothing stored: the scene file keeps the live state as the start.
    EXPECT_FALSE(solid->startStateSetting(QStringLiteral("position")));
}

TEST(RigidStateFiles, CropsCleaningAndTheFrameInformation)
{
    struct Crop
    {
        Utility::DeleteRequest::Operation operation;
        std::size_t kept;
        std::uint32_t first;
        std::uint32_t last;
    };
    const Crop crops[] = { { Utility::DeleteRequest::CropLeft, 5, 5, 9 },
        { Utility::DeleteRequest::CropRight, 6, 0, 5 }, { Utility::DeleteRequest::DeleteAll, 10, 0, 9 } };
    for (const Crop& crop : crops) {
        RigidScene s;
        ProbeSolid* solid = s.add();
        for (int frame = 0; frame < 10; ++frame)
            solid->cacheFrame(RigidFrameCache(vec3d(frame, 0.0, 0.0), eulerd()), frame);
        Utility::DeleteRequest request;
        request.operation = crop.operation;
        request.modelFrame = 5;
        solid->deleteData(request);
        ASSERT_EQ(solid->frameCache().size(), crop.kept);
        EXPECT_EQ(solid->frameCache().begin()->first, crop.first);
        EXPECT_EQ(solid->frameCache().rbegin()->first, crop.last);
    }

    RigidScene s;
    ProbeSolid* cached = s.add(QStringLiteral("Cube"), Rigid::dynamic, State::cache);
    ProbeSolid* plain = s.add(QStringLiteral("Box 1"));
    cached->cacheFrame(RigidFrameCache(), 2);
    plain->cacheFrame(RigidFrameCache(), 2);
    plain->cacheFrame(RigidFrameCache(), 4);

    QByteArray text;
    QXmlStreamWriter writer(&text);
    EXPECT_TRUE(s.rigids.writeFrameInfo(writer, 0));
    EXPECT_EQ(QString::fromUtf8(text),
        "<Rigids><Cube><frameInfo first=\"2\" last=\"2\" complete=\"0\"/></Cube>"
        "<Rigid name=\"Box 1\"><frameInfo first=\"2\" last=\"4\" complete=\"0\"/></Rigid></Rigids>");
    QXmlStreamReader reader(text);
    while (!reader.atEnd())
        reader.readNext();
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();

    s.rigids.cleanSavedData();
    EXPECT_EQ(cached->frameCache().size(), 1u) << "a cached solid keeps following its saved motion";
    EXPECT_EQ(cached->frameInfo().last, 2);
    EXPECT_TRUE(plain->frameCache().empty());
    EXPECT_EQ(plain->frameInfo().first, -1);
}

// --- Velocities of cached motion -----------------------------------------------------------------------------------

TEST(RigidCachedVelocities, FromTwoEntriesOrFromTheParentAlone)
{
    SavedScene saved;
    ProbeSolid* solid = saved.s.add();
    const double tenth = 1.0 / 10.0;
    solid->cacheFrame(RigidFrameCache(vec3d(1.0, 0.0, 0.0), angles(0.0, 0.0, 30.0)), 4);
    solid->cacheFrame(RigidFrameCache(vec3d(1.0 + tenth, 0.0, 0.0), angles(0.0, 0.0, 30.0)), 5);
    vec3d linear(0.0, 0.0, 0.0);
    vec3d angular(0.0, 0.0, 0.0);
    vec3d scaling(0.0, 0.0, 0.0);
    solid->cacheVelocities(&linear, &angular, &scaling, 4, 4.0 / 25.0);
    EXPECT_NEAR(linear[0], 2.5, 1e-9);
    EXPECT_EQ(linear[1], 0.0);
    EXPECT_EQ(angular, vec3d(0.0, 0.0, 0.0)) << "equal orientations give exactly zero";
    EXPECT_EQ(scaling, vec3d(0.0, 0.0, 0.0));

    // The last saved frame: only the parent's motion, none without a parent.
    linear = vec3d(3.0, 3.0, 3.0);
    scaling = vec3d(3.0, 3.0, 3.0);
    solid->cacheVelocities(&linear, &angular, &scaling, 5, 5.0 / 25.0);
    EXPECT_EQ(linear, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(scaling, vec3d(0.0, 0.0, 0.0));

    // Outside a scene nothing is written.
    ProbeSolid loose;
    linear = vec3d(3.0, 3.0, 3.0);
    loose.cacheVelocities(&linear, &angular, &scaling, 0, 0.0);
    EXPECT_EQ(linear, vec3d(3.0, 3.0, 3.0));
}

TEST(RigidCachedVelocities, ACachedTurnGivesTheKeyedTurnsAngularVelocity)
{
    SavedScene saved;
    ProbeSolid* solid = saved.s.add();
    const double degrees = 2.0;
    solid->cacheFrame(RigidFrameCache(vec3d(0.0, 0.0, 0.0), angles(0.0, 0.0, 0.0)), 0);
    solid->cacheFrame(RigidFrameCache(vec3d(0.0, 0.0, 0.0), angles(0.0, 0.0, degrees)), 1);
    vec3d linear(0.0, 0.0, 0.0);
    vec3d angular(0.0, 0.0, 0.0);
    vec3d scaling(0.0, 0.0, 0.0);
    solid->cacheVelocities(&linear, &angular, &scaling, 0, 0.0);

    // The keyed form: the same two orientations as quaternions over the same interval.
    using namespace Merix::Math::RotationUtils;
    const vec3d keyed = angularVelocity(matrixFromQuaternions(quaternionsFromEulerAngles(angles(0.0, 0.0, 0.0))),
        matrixFromQuaternions(quaternionsFromEulerAngles(angles(0.0, 0.0, degrees))), 1.0 / 25.0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(angular[k], keyed[k], 1e-9) << k;
    // A turn by +2° about z in 1/25 s: ω × r moves the point (1, 0, 0) towards +y.
    EXPECT_NEAR(angular[2], degrees * std::numbers::pi / 180.0 * 25.0, 1e-3);
    EXPECT_NEAR(angular[0], 0.0, 1e-12);
    EXPECT_NEAR(angular[1], 0.0, 1e-12);
}

} // namespace RigidFramesTest
