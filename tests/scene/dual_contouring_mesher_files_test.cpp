// The fluid mesher's files: one mesh file per frame in its cache directory, read back per frame, and sequences
// of frames meshed and saved in one call.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/frame_refusal.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "common/scene_time.h"
#include "scene/mesher_scene_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MesherScene;
using Merix::Test::MessageCapture;
using Merix::Test::setSceneTime;
using Mesher = DualContouringMesher;

namespace {

const QString kMissingMesh = QStringLiteral("Could not save mesh, because mesh does not exist currently.");
const QString kFailedSave = QStringLiteral("[JXMeshConstructor::meshCurrentFrame] Could not save mesh");

QByteArray fileStart(const QString& path, int bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(bytes) : QByteArray();
}

long countContaining(const std::vector<QString>& texts, const QString& part)
{
    long count = 0;
    for (const QString& text : texts)
        count += text.contains(part) ? 1 : 0;
    return count;
}

/// Records what meshSequence tells it; asks to stop once it was told frame `abortAfter`.
class SequenceProgress : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return abortAfter >= 0 && lastProgress >= abortAfter; }
    void setProgress(int value) override { lastProgress = value; }
    void setProgressText(const QString& text) override { texts.push_back(text); }

    int abortAfter = -1;
    int lastProgress = -1;
    std::vector<QString> texts;
};

struct MesherFiles : MesherScene
{
    MesherFiles()
    {
        connectLiquid();
        liquid->holdBall(3);
    }
    void atFrame(int frame) { setSceneTime(scene->sceneState(), frame / 50.0); }
    /// Whether the scene's change flag was marked since the last call (the re-synchronisation marks it).
    bool sceneResynchronised()
    {
        const bool dirty = m_sceneObserver->m_Dirty;
        m_sceneObserver->m_Dirty = false;
        return dirty;
    }

private:
    std::shared_ptr<DirtyFlag::Observer> m_sceneObserver = [this] {
        auto observer = std::make_shared<DirtyFlag::Observer>();
        scene->changeFlag().addObserver(observer);
        observer->m_Dirty = false;
        return observer;
    }();
};

} // namespace

TEST_F(MesherFiles, AFrameIsSavedAsBinaryPlyInTheCacheDirectoryAndReadBack)
{
    ASSERT_EQ(scene->sceneState().m_simulationFrameMapper.entries().front().rate, 50.0);
    atFrame(12);
    mesher->update();
    const IndexedTriMesh meshed = mesher->mesh();
    ASSERT_GT(meshed.getNumTriangles(), 0u);
    EXPECT_EQ(mesher->saveFrameData(scene->sceneState()), Constants::ReturnType::ReturnSuccess);

    const QString path = mesher->absoluteCacheDataPath() + QStringLiteral("/000012.ply");
    EXPECT_EQ(meshFile(12), path);
    EXPECT_TRUE(fileStart(path, 64).startsWith("ply\nformat binary_little_endian 1.0"))
        << fileStart(path, 64).constData();
    EXPECT_EQ(mesher->frameInfo().first, 12);
    EXPECT_EQ(mesher->frameInfo().last, 12);

    mesher->cleanInMemoryData(false);
    EXPECT_EQ(mesher->loadFrameData(scene->sceneState()), Constants::ReturnType::ReturnSuccess);
    const IndexedTriMesh& loaded = mesher->mesh();
    ASSERT_EQ(loaded.getNumTriangles(), meshed.getNumTriangles());
    ASSERT_EQ(loaded.getNumVertices(), meshed.getNumVertices());
    for (std::size_t i = 0; i < loaded.getNumVertices(); ++i)
        ASSERT_EQ(loaded.getPositions()[i], meshed.getPositions()[i]) << i;

    // Another format names the file by its extension; loading looks for that name.
    EXPECT_TRUE(mesher->setProperty("meshExportFormat", QVariant::fromValue(Constants::MeshExportFormats::Obj)));
    atFrame(7);
    mesher->saveCurrentMesh();
    EXPECT_TRUE(QFileInfo::exists(mesher->absoluteCacheDataPath() + QStringLiteral("/000007.obj")));
    atFrame(12);
    EXPECT_EQ(mesher->loadFrameData(scene->sceneState()), Constants::ReturnType::ReturnFail) << "no 000012.obj";
    EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);
}

TEST_F(MesherFiles, AnEmptyMeshIsNeverWrittenAndOnlyReportedWhenAsked)
{
    atFrame(2);
    MessageCapture capture;
    EXPECT_EQ(mesher->saveFrameData(scene->sceneState()), Constants::ReturnType::ReturnSuccess);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    mesher->saveCurrentMesh();
    EXPECT_EQ(countContaining(capture.texts(QtCriticalMsg), kMissingMesh), 1);
    EXPECT_FALSE(QFileInfo::exists(meshFile(2)));
    EXPECT_FALSE(mesher->frameInfo().isValidRange());

    // A sequence whose frames mesh to nothing reports each of them.
    capture.clear();
    liquid->radiusOfFrame = [](int) { return -1; };
    mesher->meshSequence(3, 4);
    EXPECT_EQ(countContaining(capture.texts(QtCriticalMsg), kMissingMesh), 2);
    EXPECT_FALSE(QFileInfo::exists(meshFile(3)));
}

TEST_F(MesherFiles, AFailedWriteIsReportedWithItsPathAndTheFrameStaysUncached)
{
    atFrame(12);
    mesher->update();
    // A folder where the file belongs cannot be replaced by a file.
    ASSERT_TRUE(QDir().mkpath(meshFile(12)));
    MessageCapture capture;
    const std::string failure = "The mesh \"" + meshFile(12).toStdString() + "\" of \""
        + mesher->objectName().toStdString() + "\" could not be written (the message before tells why).";
    try {
        mesher->saveFrameData(scene->sceneState());
        ADD_FAILURE() << "a mesh that cannot be written fails its frame";
    } catch (const FileIOException& error) {
        EXPECT_EQ(error.what(), failure);
    }
    const std::vector<QString> criticals = capture.texts(QtCriticalMsg);
    EXPECT_EQ(countContaining(criticals, kFailedSave), 1);
    // The exporter's message with the reason, the save's and the frame's failure.
    EXPECT_EQ(countContaining(criticals, meshFile(12)), 3);
    EXPECT_FALSE(mesher->frameInfo().isValidRange());
    EXPECT_GT(mesher->mesh().getNumTriangles(), 0u) << "the mesh stays in memory";

    // The geometry manager records a frame only when its save did not fail: the pass stops with the mesh's path.
    GeometryManager& geometry = *scene->managerRoot()->geometryManager();
    scene->sceneState().m_isSimulating = true;
    EXPECT_THROW(geometry.saveFrameData(true), FileIOException);
    EXPECT_FALSE(mesher->frameInfo().isValidRange());
    atFrame(13);
    geometry.saveFrameData(true);
    EXPECT_EQ(mesher->frameInfo().first, 13);
    EXPECT_TRUE(QFileInfo(meshFile(13)).isFile());
}

TEST_F(MesherFiles, APrefixThatWouldLeaveTheCacheDirectoryIsRefused)
{
    EXPECT_TRUE(mesher->setProperty("meshPrefix", QStringLiteral("geo_")));
    EXPECT_EQ(meshFile(12), mesher->absoluteCacheDataPath() + QStringLiteral("/geo_000012.ply"));
    for (const char* prefix : { "../x_", "..\\x_", "/tmp/x_", "sub/x_" }) {
        SCOPED_TRACE(prefix);
        MessageCapture capture;
        // Scene files and scripts write through the property.
        mesher->setProperty("meshPrefix", QString::fromLatin1(prefix));
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_EQ(mesher->meshPrefix(), QStringLiteral("geo_"));
        EXPECT_EQ(meshFile(12), mesher->absoluteCacheDataPath() + QStringLiteral("/geo_000012.ply"));
    }
}

TEST_F(MesherFiles, AnExportFormatOutsideTheFiveIsRefusedAndTheFormatKept)
{
    MessageCapture capture;
    mesher->setProperty("meshExportFormat", 7);
    mesher->setMeshExportFormat(static_cast<Constants::MeshExportFormats>(-1));
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
    EXPECT_EQ(mesher->meshExportFormat(), Constants::MeshExportFormats::Ply_Binary);
    EXPECT_TRUE(meshFile(3).endsWith(QStringLiteral("/000003.ply")));
}

TEST_F(MesherFiles, AMissingOrTriangleFreeFileLoadsAsAFailureWithAnEmptyMesh)
{
    atFrame(5);
    mesher->update();
    EXPECT_EQ(mesher->loadFrameData(scene->sceneState()), Constants::ReturnType::ReturnFail);
    EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);

    mesher->setMeshExportFormat(Constants::MeshExportFormats::Obj);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(meshFile(5)).path()));
    QFile points(meshFile(5));
    ASSERT_TRUE(points.open(QIODevice::WriteOnly));
    points.write("v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    points.close();
    EXPECT_EQ(mesher->loadFrameData(scene->sceneState()), Constants::ReturnType::ReturnFail);
    EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);
}

TEST_F(MesherFiles, AStoredMeshThatCannotBeReadRefusesItsFrameAndARunFromItChangingNoStoredFile)
{
    mesher->meshSequence(3, 5);
    const QString path = meshFile(4);
    const std::string whole = Merix::Test::readFileText(path);
    ASSERT_GT(whole.size(), 200u);
    std::string flipped = whole;
    for (std::size_t i = 0; i < 8; ++i)
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = { { "cut in half", whole.substr(0, whole.size() / 2) }, { "empty", std::string() },
        { "its signature changed", flipped }, { "the header alone", whole.substr(0, whole.find("end_header") + 11) } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::writeFileText(path, c.bytes);
        const std::map<QString, std::string> before = Merix::Test::filesBelow(temp.path());
        MessageCapture capture;
        const std::string refusal = Merix::Test::frameRefusal(handler, 4);
        EXPECT_EQ(refusal.rfind("Error while reading file: " + path.toStdString() + ": ", 0), 0u) << refusal;
        EXPECT_GT(refusal.size(), path.size() + 28) << "the reader's cause";
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(refusal)));
        EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);
        Merix::Test::expectCriticalThrow<InvalidFileError>(
            [&] { handler.requireReadableFrame(); }, "Cannot start a run from frame 4: " + refusal);
        EXPECT_EQ(Merix::Test::filesBelow(temp.path()), before);
    }
    Merix::Test::writeFileText(path, whole);
    EXPECT_NO_THROW(handler.synchronizeWithModelFrame(4, false));
    EXPECT_GT(mesher->mesh().getNumTriangles(), 0u);
}

TEST_F(MesherFiles, OnADistributedRunEveryWorkerRefusesTheFrameThatWorkerZeroCouldNotRead)
{
    using Merix::Test::ReplayMpiBackend;
    mesher->meshSequence(3, 5);
    const QString path = meshFile(4);
    Merix::Test::writeFileText(path, Merix::Test::readFileText(path).substr(0, 100));

    // Worker 0 reads the frame and sends what it could not read, as a length and the text.
    std::string refusal;
    ReplayMpiBackend::Traffic traffic;
    {
        const ReplayMpiBackend::Installed backend(2, 0, &traffic);
        refusal = Merix::Test::frameRefusal(handler, 4);
    }
    ASSERT_EQ(refusal.rfind("Error while reading file: " + path.toStdString() + ": ", 0), 0u) << refusal;
    ASSERT_EQ(traffic.sent.size(), 2u);
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(std::uint64_t(refusal.size())));
    EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::Bytes(refusal.begin(), refusal.end()));

    // Another worker stops the same way with worker 0's text, though its own read gave it nothing to refuse, and
    // takes a frame that worker 0 read whole.
    traffic = {};
    traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(std::uint64_t(refusal.size())));
    traffic.inbox[0].push_back(ReplayMpiBackend::Bytes(refusal.begin(), refusal.end()));
    traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(std::uint64_t(0)));
    {
        const ReplayMpiBackend::Installed backend(2, 1, &traffic);
        MessageCapture capture;
        EXPECT_EQ(Merix::Test::frameRefusal(handler, 3), refusal) << "worker 1 goes on from the frame worker 0 refused";
        Merix::Test::expectCriticalThrow<InvalidFileError>(
            [&] { handler.requireReadableFrame(); }, "Cannot start a run from frame 3: " + refusal);
        EXPECT_NO_THROW(handler.synchronizeWithModelFrame(5, false));
        EXPECT_NO_THROW(handler.requireReadableFrame());
    }
    EXPECT_TRUE(traffic.inbox[0].empty());
    EXPECT_TRUE(traffic.sent.empty());
}

// Sequences.

TEST_F(MesherFiles, ASequenceMeshesAndSavesEveryFrameThenRestoresTheSceneTime)
{
    atFrame(20);
    liquid->radiusOfFrame = [](int frame) { return frame; };
    SequenceProgress progress;
    sceneResynchronised();
    mesher->meshSequence(3, 5, &progress);

    std::vector<int> loaded = liquid->loadedFrames;
    loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());
    EXPECT_EQ(loaded, (std::vector<int> { 3, 4, 5 }));
    const std::vector<QString> texts = {
        QStringLiteral("Meshing sequence (frame 3 to 5)... Current frame: 3"),
        QStringLiteral("Meshing sequence (frame 3 to 5)... Current frame: 4"),
        QStringLiteral("Meshing sequence (frame 3 to 5)... Current frame: 5"),
    };
    EXPECT_EQ(progress.texts, texts);
    std::vector<qint64> sizes;
    for (int frame : { 3, 4, 5 }) {
        ASSERT_TRUE(QFileInfo(meshFile(frame)).isFile()) << frame;
        sizes.push_back(QFileInfo(meshFile(frame)).size());
    }
    EXPECT_LT(sizes[0], sizes[1]) << "each frame's own ball";
    EXPECT_LT(sizes[1], sizes[2]);
    EXPECT_EQ(scene->sceneState().m_time, 20 / 50.0);
    EXPECT_TRUE(sceneResynchronised());
}

TEST_F(MesherFiles, AnAbortStopsBeforeTheNextFrameAndAnEmptyRangeOnlyRestores)
{
    atFrame(20);
    SequenceProgress progress;
    progress.abortAfter = 3;
    mesher->meshSequence(3, 5, &progress);
    EXPECT_TRUE(QFileInfo::exists(meshFile(3)));
    EXPECT_FALSE(QFileInfo::exists(meshFile(4)));
    EXPECT_EQ(progress.texts.size(), 1u);
    EXPECT_EQ(scene->sceneState().m_time, 20 / 50.0);
    EXPECT_TRUE(sceneResynchronised());

    liquid->loadedFrames.clear();
    mesher->meshSequence(5, 3);
    EXPECT_TRUE(liquid->loadedFrames.empty());
    EXPECT_FALSE(QFileInfo::exists(meshFile(5)));
    EXPECT_EQ(scene->sceneState().m_time, 20 / 50.0);
    EXPECT_TRUE(sceneResynchronised());
}

TEST_F(MesherFiles, ASequenceFromTheCurrentFrameMeshesTheFrameTheLiquidAlreadyHolds)
{
    // The previous time lies in frame 3 too: the liquid answers that nothing changed and keeps its particles.
    atFrame(3);
    setSceneTime(scene->sceneState(), 3 / 50.0 + 0.001);
    setSceneTime(scene->sceneState(), 3 / 50.0);
    liquid->holdBall(4);
    mesher->meshSequence(3, 3);
    EXPECT_TRUE(liquid->loadedFrames.empty());
    ASSERT_TRUE(QFileInfo::exists(meshFile(3)));
    mesher->cleanInMemoryData(false);
    EXPECT_EQ(mesher->loadFrameData(scene->sceneState()), Constants::ReturnType::ReturnSuccess);
    EXPECT_GT(mesher->mesh().getNumTriangles(), 0u);
}

TEST_F(MesherFiles, WithoutALiquidASequenceTouchesNoFrame)
{
    ConnectionSlotInterface::disconnect(&mesher->particlesInputSlot(), &liquid->particlesOutputSlot());
    atFrame(20);
    MessageCapture capture;
    mesher->meshSequence(3, 5);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_TRUE(liquid->loadedFrames.empty());
    EXPECT_FALSE(QFileInfo::exists(meshFile(3)));
    EXPECT_EQ(scene->sceneState().m_time, 20 / 50.0);
    EXPECT_TRUE(sceneResynchronised());
}

TEST_F(MesherFiles, MeshingTheCurrentFrameTellsTheSceneItChanged)
{
    int signals = 0;
    const QMetaObject::Connection counting = QObject::connect(scene, &Scene::sceneChanged, [&signals] { ++signals; });
    sceneResynchronised();
    mesher->meshCurrentFrame();
    QObject::disconnect(counting);
    EXPECT_GT(mesher->mesh().getNumTriangles(), 0u);
    EXPECT_TRUE(sceneResynchronised()) << "the change flag is marked";
    EXPECT_EQ(signals, 1);
}
