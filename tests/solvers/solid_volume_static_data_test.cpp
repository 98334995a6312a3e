// A solid volume's static data on disk: one full file per change of its fixed buffers and small references to it
// from later frames, the per-frame files without those buffers, the reading of a frame through its reference,
// damaged and missing files, and the CSV export.

#include "core/buffers/buffer_set.h"
#include "core/persistence/scene_serializer.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/defer.h"
#include "core/utility/exceptions.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ios>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using ReturnType = Constants::ReturnType;

namespace SolidStaticDataTest {

std::string fileBytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const QString& path, const std::string& bytes)
{
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string reference(std::uint32_t magic, std::int32_t frame)
{
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &magic, 4);
    std::memcpy(bytes.data() + 4, &frame, 4);
    return bytes;
}

/// The names of the buffers a file holds after its four signature bytes.
std::vector<std::string> storedBuffers(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    in.seekg(4);
    std::vector<std::string> names;
    BufferSet::getPresentBuffersInStream(in, &names);
    return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

/// A solid volume "Block" of a saved scene with four particles (IDs 7, 3, 9, 1).
struct SolidStaticData : testing::Test
{
    SolidStaticData()
    {
        Merix::Test::saveSceneInto(scene.managed.scene.serializer(), folder.path());
        solid = static_cast<SolidVolumeSolver*>(
            scene.liquids.createObject(QStringLiteral("Solid Volume Solver"), QStringLiteral("Block")));
        scene.managed.enter(solid);
        solid->initialize(Constants::InitMode::New);
        solid->setSpacing(0.01);
        fill({ 7, 3, 9, 1 });
        atFrame(0);
        QDir().mkpath(QFileInfo(staticPath(0)).absolutePath());
        // As at preparation: no static data written yet.
        solid->updateObjectSpaceParticles();
    }

    BufferSet& columns() { return solid->particleColumns(); }
    template <class T>
    T* column(const char* name)
    {
        return columns().getTypedBuffer<T>(name)->typedData();
    }
    void fill(const std::vector<unsigned int>& ids)
    {
        columns().resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const float x = 0.01f * static_cast<float>(ids[i]);
            column<unsigned int>("ID")[i] = ids[i];
            column<std::uint8_t>("Flags")[i] = 0;
            column<vec3f>("Position")[i] = vec3f(x, 1.0f, -2.0f);
            column<float>("VolumeScaleFactor")[i] = 0.25f * static_cast<float>(ids[i]);
            column<float>("temperature")[i] = 100.0f + static_cast<float>(ids[i]);
        }
        solid->updateObjectSpaceParticles();
    }
    void atFrame(int frame)
    {
        SceneState& state = scene.managed.scene.sceneState();
        Merix::Test::setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(frame) + 1e-6);
    }
    /// Saves each frame with the temperatures 10 × frame + ID.
    void saveFrames(int first, int last)
    {
        for (int frame = first; frame <= last; ++frame) {
            atFrame(frame);
            for (std::size_t i = 0; i < solid->getNumParticles(); ++i)
                column<float>("temperature")[i]
                    = 10.0f * static_cast<float>(frame) + static_cast<float>(column<unsigned int>("ID")[i]);
            ASSERT_EQ(solid->saveFrameData(state()), ReturnType::ReturnSuccess) << frame;
        }
    }
    std::map<std::string, std::uint32_t> allFlags()
    {
        std::map<std::string, std::uint32_t> flags;
        for (const auto& buffer : columns().buffers())
            flags[buffer->name()] = buffer->flags();
        return flags;
    }
    QString staticPath(int frame) const { return solid->staticDataItem()->absolutePath({ frame }); }
    QString framePath(int frame) const { return solid->frameDataStorageItem()->absolutePath({ frame }); }
    const SceneState& state() { return scene.managed.scene.sceneState(); }

    QTemporaryDir folder;
    Merix::Test::SolverScene scene;
    SolidVolumeSolver* solid = nullptr;
};

TEST_F(SolidStaticData, FramesZeroToThreeGiveOneFullFileAndThreeReferencesToIt)
{
    EXPECT_TRUE(staticPath(42).endsWith(QStringLiteral("/000042.mxstatic"))) << staticPath(42).toStdString();
    const std::map<std::string, std::uint32_t> before = allFlags();
    saveFrames(0, 3);
    EXPECT_EQ(solid->staticDataFrame(), 0);
    // Every flag the writing changed is back (the writer's scratch columns aside).
    const std::map<std::string, std::uint32_t> after = allFlags();
    for (const auto& [name, flags] : before)
        EXPECT_EQ(after.at(name), flags) << name;

    const std::string full = fileBytes(staticPath(0));
    ASSERT_GT(full.size(), 4u);
    EXPECT_EQ(full.substr(0, 4), reference(0xF001F004u, 0).substr(0, 4));
    const std::vector<std::string> fixed = storedBuffers(staticPath(0));
    EXPECT_EQ(std::set<std::string>(fixed.begin(), fixed.end()),
        (std::set<std::string> { "ID", "objectSpacePosition", "VolumeScaleFactor" }));
    for (int frame = 1; frame <= 3; ++frame)
        EXPECT_EQ(fileBytes(staticPath(frame)), reference(0xF001F005u, 0)) << frame;

    // The frame files carry what changes, never the fixed buffers nor the world positions.
    for (int frame = 0; frame <= 3; ++frame) {
        const std::vector<std::string> names = storedBuffers(framePath(frame));
        EXPECT_TRUE(holds(names, "temperature")) << frame;
        for (const char* left : { "Position", "ID", "objectSpacePosition", "VolumeScaleFactor", "Velocity", "Density" })
            EXPECT_FALSE(holds(names, left)) << frame << " " << left;
    }
}

TEST_F(SolidStaticData, ARebuildOfTheObjectSpacePositionsStartsANewFullFile)
{
    saveFrames(0, 1);
    solid->updateObjectSpaceParticles();
    saveFrames(2, 3);
    EXPECT_EQ(fileBytes(staticPath(1)), reference(0xF001F005u, 0));
    EXPECT_EQ(fileBytes(staticPath(2)).substr(0, 4), reference(0xF001F004u, 0).substr(0, 4));
    EXPECT_EQ(fileBytes(staticPath(3)), reference(0xF001F005u, 2));
    EXPECT_EQ(solid->staticDataFrame(), 2);
}

TEST_F(SolidStaticData, AFrameReadsItsFixedBuffersThroughItsReferenceAndTheRestFromItsFrameFile)
{
    saveFrames(0, 3);
    // Forget everything but the column layout.
    columns().resize(0);
    atFrame(3);
    ASSERT_EQ(solid->loadFrameData(state()), ReturnType::ReturnSuccess);
    ASSERT_EQ(solid->getNumParticles(), 4u);
    // Stored in ID order; the world positions are recomputed from the object-space ones.
    const std::vector<unsigned int> ids { 1, 3, 7, 9 };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const unsigned int id = column<unsigned int>("ID")[i];
        EXPECT_EQ(id, ids[i]) << i;
        const float x = 0.01f * static_cast<float>(id);
        EXPECT_EQ(column<vec3f>("Position")[i], vec3f(x, 1.0f, -2.0f)) << i;
        EXPECT_EQ(column<vec3f>("objectSpacePosition")[i], vec3f(x, 1.0f, -2.0f)) << i;
        EXPECT_EQ(column<float>("VolumeScaleFactor")[i], 0.25f * static_cast<float>(id)) << i;
        EXPECT_EQ(column<float>("temperature")[i], 30.0f + static_cast<float>(id)) << i;
    }
    // The mass follows the loaded weights: Σ 0.25 × ID = 5 particle volumes.
    EXPECT_NEAR(solid->volume(), 5.0 * 1e-6, 1e-15);
}

TEST_F(SolidStaticData, WithoutCachingNoStaticFileIsWritten)
{
    solid->setCacheData(false);
    saveFrames(0, 1);
    EXPECT_FALSE(QFileInfo::exists(staticPath(0)));
    EXPECT_FALSE(QFileInfo::exists(staticPath(1)));
    EXPECT_EQ(solid->staticDataFrame(), -1);
}

TEST_F(SolidStaticData, ABrokenReferenceFailsTheFrameWhoseParticlesWouldKeepStaleData)
{
    struct Case
    {
        const char* what;
        int removedFrame;
        std::string frameThree;
        /// The file the message names, and its cause.
        int namedFrame;
        const char* cause;
    };
    const std::string truncated = reference(0xF001F005u, 0).substr(0, 6);
    for (const Case& c : {
             Case { "target deleted", 0, reference(0xF001F005u, 0), 3, "the static data of frame 0 it refers to, " },
             Case { "own file deleted", 3, {}, 3, "it does not exist." },
             Case { "negative frame", -1, reference(0xF001F005u, -1), 3,
                 "it refers to the frame -1, not to an earlier one" },
             Case { "truncated reference", -1, truncated, 3, "it ends before the frame it refers to" },
             Case { "unknown magic", -1, reference(0xF001F006u, 0), 3, "it holds no static data" },
             Case { "reference to a reference", -1, reference(0xF001F005u, 2), 2, "it holds no static data" },
             Case { "empty file", -1, std::string(), 3, "it ends before its first 4 bytes" },
         }) {
        saveFrames(0, 3);
        // The solid's record lists the frames: a missing file of one of them is damage, not a frame never saved.
        solid->setFrameInfo(FrameInfo { 0, 3, true });
        if (c.removedFrame >= 0)
            QFile::remove(staticPath(c.removedFrame));
        else
            writeFile(staticPath(3), c.frameThree);
        atFrame(3);
        EXPECT_EQ(solid->loadStaticBuffers(state()), ReturnType::ReturnCannotOpenFile) << c.what;
        MessageCapture capture;
        EXPECT_EQ(solid->loadFrameData(state()), ReturnType::ReturnCannotOpenFile) << c.what;
        // The message names the static-data file that is broken, not the frame's own file.
        const QString told
            = QStringLiteral("Error while reading file: %1: %2").arg(staticPath(c.namedFrame), QLatin1String(c.cause));
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        EXPECT_TRUE(std::any_of(critical.begin(), critical.end(), [&](const QString& text) {
            return text.startsWith(told);
        })) << c.what;
        // The frame file itself was read.
        EXPECT_EQ(column<float>("temperature")[0], 30.0f + static_cast<float>(column<unsigned int>("ID")[0])) << c.what;
        solid->updateObjectSpaceParticles();
    }
}

TEST_F(SolidStaticData, ADamagedFullFileIsRefusedAtEveryLength)
{
    saveFrames(0, 0);
    const std::string full = fileBytes(staticPath(0));
    atFrame(0);
    for (std::size_t length = 0; length < full.size(); ++length) {
        writeFile(staticPath(0), full.substr(0, length));
        MessageCapture capture;
        // The check a save-as or a crop makes from the headers alone refuses it too, with the load's cause.
        const QString cause = SolidVolumeSolver::staticDataDamage(staticPath(0));
        EXPECT_FALSE(cause.isEmpty()) << length;
        EXPECT_EQ(solid->loadStaticBuffers(state()), ReturnType::ReturnCannotOpenFile) << length;
        if (length > 4) {
            EXPECT_TRUE(capture.contains(
                QtCriticalMsg, QStringLiteral("Error while reading file: %1: %2").arg(staticPath(0), cause)))
                << length << ": " << cause.toStdString();
        }
    }
    // Bytes after the stream are none of its columns: the file reads, and the check passes it.
    for (const std::string& whole : { full, full + "tail" }) {
        writeFile(staticPath(0), whole);
        EXPECT_EQ(SolidVolumeSolver::staticDataDamage(staticPath(0)), QString());
        EXPECT_EQ(solid->loadStaticBuffers(state()), ReturnType::ReturnSuccess);
        EXPECT_EQ(solid->getNumParticles(), 4u);
    }
}

TEST_F(SolidStaticData, AFileThatCannotBeMadeFailsItsFrameWithItsPathAndNoLaterFrameRefersToIt)
{
    // A folder in the file's place: the frame, whose particles need the static data, fails as a whole.
    QDir().mkpath(staticPath(0));
    atFrame(0);
    expectCriticalThrow<IoFailure>([&] { solid->saveFrameData(state()); },
        "Writing solver data to disk failed for file location: " + staticPath(0).toStdString()
            + " (a folder is in its place)");
    EXPECT_EQ(solid->staticDataFrame(), -1);
    EXPECT_FALSE(QFileInfo::exists(framePath(0)));
    saveFrames(1, 2);
    EXPECT_EQ(fileBytes(staticPath(1)).substr(0, 4), reference(0xF001F004u, 0).substr(0, 4));
    EXPECT_EQ(fileBytes(staticPath(2)), reference(0xF001F005u, 1));
    // A full file replaces an older one whole.
    solid->updateObjectSpaceParticles();
    saveFrames(1, 1);
    EXPECT_EQ(storedBuffers(staticPath(1)).size(), 3u);
}

TEST_F(SolidStaticData, TheCsvExportLeavesOutTheObjectSpacePositions)
{
    // Listed in particle information too, so only the export's own rule keeps it out.
    BufferSet::AbstractBuffer* objectSpace = columns().findBuffer("objectSpacePosition");
    objectSpace->setFlags(objectSpace->flags() | BufferSet::kFlagParticleInfo);
    const std::uint32_t flags = objectSpace->flags();
    const QString path = folder.path() + QStringLiteral("/block.csv");
    solid->writeParticlesToCSV(path);
    EXPECT_EQ(objectSpace->flags(), flags);
    std::istringstream lines(fileBytes(path));
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header.find("objectSpacePosition"), std::string::npos) << header;
    EXPECT_NE(header.find("Position"), std::string::npos) << header;
    EXPECT_NE(header.find(';'), std::string::npos) << header;
    EXPECT_EQ(header.find(','), std::string::npos) << header;
}

TEST_F(SolidStaticData, PreparationForgetsTheStaticDataAndSwitchesOffTheCollidersSimplification)
{
    saveFrames(0, 0);
    ASSERT_EQ(solid->staticDataFrame(), 0);
    solid->setStuckPrevention(true);
    solid->prepareForSimulation();
    EXPECT_EQ(solid->staticDataFrame(), -1);
    EXPECT_EQ(solid->stepsBetweenSimplifications(), 2147483647);
    EXPECT_FALSE(solid->stuckPrevention());
    // The next save writes a full file again.
    saveFrames(1, 1);
    EXPECT_EQ(fileBytes(staticPath(1)).substr(0, 4), reference(0xF001F004u, 0).substr(0, 4));
}

} // namespace SolidStaticDataTest

TEST(Defer, RunsOnceWhenItsOwnerEndsAndAListRunsInOrder)
{
    std::vector<int> order;
    {
        std::vector<Defer> list;
        for (int k = 0; k < 3; ++k)
            list.push_back(Defer([&order, k] { order.push_back(k); }));
        Defer moved = std::move(list[1]);
        Defer dismissed([&order] { order.push_back(99); });
        dismissed.dismiss();
        EXPECT_TRUE(order.empty());
    }
    // The moved guard ran when it ended (first, being declared last), then the list in order without its
    // emptied element.
    EXPECT_EQ(order, (std::vector<int> { 1, 0, 2 }));
}
