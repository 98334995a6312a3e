// A particle solver's frame files and its deleted-particle records on disk: writing, reading back, older files,
// damaged files, and the queries of saved and exported columns.

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_folder_lock.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/frame_refusal.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;
using Merix::Test::SceneTestSolver;
using Merix::Test::SolverScene;

namespace FrameDataTest {

using Serializer = DeletedParticlesSerializer;

std::string fileBytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool anyStartsWith(const std::vector<QString>& texts, const QString& start)
{
    for (const QString& text : texts)
        if (text.startsWith(start))
            return true;
    return false;
}

void writeFile(const QString& path, const std::string& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A liquid of a saved scene with four particles; the scene time lies in frame 42.
struct FrameData : testing::Test
{
    FrameData()
    {
        Merix::Test::saveSceneInto(scene.managed.scene.serializer(), folder.path());
        solver = scene.add(QStringLiteral("Water"));
        SceneState& state = scene.managed.scene.sceneState();
        Merix::Test::setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(42) + 1e-6);
        fill(*solver, { 7, 3, 9, 1 });
        QDir().mkpath(QFileInfo(framePath(42)).absolutePath());
    }

    static void fill(SceneTestSolver& target, const std::vector<unsigned int>& ids)
    {
        target.resizeParticlesVector(ids.size(), false);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            target.id(i) = ids[i];
            target.flag(i) = static_cast<std::uint8_t>(i % 3);
            target.position(i) = vec3f(0.1f * float(ids[i]), 2.0f, -1.0f);
        }
    }

    QString framePath(int frame) const { return solver->frameDataStorageItem()->absolutePath({ frame }); }
    const SceneState& state() { return scene.managed.scene.sceneState(); }

    std::vector<vec3f> positions() const
    {
        const auto* column = solver->particlesConst()->getTypedBuffer<vec3f>("Position");
        return std::vector<vec3f>(column->typedData(), column->typedData() + column->size());
    }
    std::vector<unsigned int> ids() const
    {
        const auto* column = solver->particlesConst()->getTypedBuffer<unsigned int>("ID");
        return std::vector<unsigned int>(column->typedData(), column->typedData() + column->size());
    }
    std::vector<std::uint8_t> flags() const
    {
        const auto* column = solver->particlesConst()->getTypedBuffer<std::uint8_t>("Flags");
        return std::vector<std::uint8_t>(column->typedData(), column->typedData() + column->size());
    }

    QTemporaryDir folder;
    SolverScene scene;
    SceneTestSolver* solver = nullptr;
};

TEST_F(FrameData, AFrameFileCarriesItsSignatureAndReadsBackExactly)
{
    solver->setUseCompression(false);
    const std::vector<vec3f> saved = positions();
    const std::vector<unsigned int> savedIds = ids();
    const std::vector<std::uint8_t> savedFlags = flags();
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_TRUE(framePath(42).endsWith(QStringLiteral("/000042.mxstate")));
    const std::string bytes = fileBytes(framePath(42));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x04\xF0\x01\xF0", 4));

    solver->resizeParticlesVector(0, false);
    EXPECT_EQ(solver->loadFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(positions(), saved);
    EXPECT_EQ(ids(), savedIds);
    EXPECT_EQ(flags(), savedFlags);

    // Compressed without an allowed error ("max compression error" 0), the frame is the state exactly.
    solver->setUseCompression(true);
    solver->setAllowedCompressionError(0.0);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(positions(), saved);
    EXPECT_EQ(ids(), savedIds);

    // With one, the positions keep within the allowed error of the spacing; IDs and flags stay exact.
    solver->setAllowedCompressionError(0.02);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_LT(fileBytes(framePath(42)).size(), bytes.size() + 64);
    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(ids(), savedIds);
    const float bound = float(solver->allowedCompressionError() * solver->spacing());
    for (std::size_t i = 0; i < saved.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(positions()[i][c] - saved[i][c]), bound) << i;
}

TEST_F(FrameData, OlderFramesCarryTheFlagsInTheTopBitsOfTheIds)
{
    BufferSet frame;
    BufferSet::TypedBufferRef<unsigned int> id;
    BufferSet::TypedBufferRef<std::uint8_t> flag;
    frame.addUniqueBuffer<unsigned int>("ID", true, &id, 0u)->setFlags(2);
    frame.addUniqueBuffer<std::uint8_t>("Flags", true, &flag, std::uint8_t(0))->setFlags(2);
    // The columns every frame holds.
    frame.addUniqueBuffer<vec3f>("Position", true, nullptr, vec3f(0.0f, 0.0f, 0.0f))->setFlags(2);
    frame.addUniqueBuffer<vec3f>("Velocity", true, nullptr, vec3f(0.0f, 0.0f, 0.0f))->setFlags(2);
    frame.resize(4);
    const unsigned int top[] = { 0x80000000u, 0x40000000u, 0xC0000000u, 0u };
    for (unsigned int i = 0; i < 4; ++i) {
        id[i] = top[i] | (i + 10);
        flag[i] = 7;
    }
    std::ostringstream out;
    const std::uint32_t signature = 0xF001F003u;
    out.write(reinterpret_cast<const char*>(&signature), 4);
    frame.writeToStream(out, 0, 2);
    writeFile(framePath(5), out.str());
    EXPECT_EQ(solver->openFrameFileV3(5), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(flags(), (std::vector<std::uint8_t> { 1, 2, 2, 0 }));
    EXPECT_EQ(ids(), (std::vector<unsigned int> { 10, 11, 12, 13 }));
}

TEST_F(FrameData, FramesWithoutValidDataLeaveNoParticles)
{
    // Another signature: result 0, named as no frame file; no file outside the cached range: result 4 and no
    // message.
    writeFile(framePath(42), std::string("\x05\xF0\x01\xF0", 4) + std::string(40, '\0'));
    {
        MessageCapture capture;
        EXPECT_EQ(solver->loadFrameData(state()), Constants::ReturnType::ReturnFail);
        EXPECT_EQ(solver->getNumParticles(), 0u);
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Error while reading file: ") + framePath(42)
                + QStringLiteral(": Not a particle frame file (signature 0xf001f005).") });
        capture.clear();
        EXPECT_EQ(solver->openFrameFileV3(7), Constants::ReturnType::ReturnCannotOpenFile);
        EXPECT_TRUE(capture.messages().empty());
    }
    // Inside the cached range a missing file is a warning.
    solver->setFrameInfo({ 0, 50, true });
    {
        MessageCapture capture;
        EXPECT_EQ(solver->openFrameFileV3(7), Constants::ReturnType::ReturnCannotOpenFile);
        EXPECT_TRUE(capture.contains(QtWarningMsg,
            QStringLiteral("Water: Cannot load ") + framePath(7) + QStringLiteral(": No such file or directory")));
    }
    // A cut file: a critical message and result 4, the solver emptied.
    fill(*solver, { 1, 2, 3 });
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    const std::string whole = fileBytes(framePath(42));
    writeFile(framePath(42), whole.substr(0, whole.size() - 3));
    MessageCapture capture;
    EXPECT_EQ(solver->loadFrameData(state()), Constants::ReturnType::ReturnCannotOpenFile);
    EXPECT_EQ(solver->getNumParticles(), 0u);
    bool reported = false;
    for (const QString& text : capture.texts(QtCriticalMsg))
        reported = reported || text.startsWith(QStringLiteral("Error while reading file: ") + framePath(42) + ": ");
    EXPECT_TRUE(reported);
}

TEST_F(FrameData, SavingSkipsUncachedSolversAndReportsFilesItCannotMake)
{
    solver->setCacheData(false);
    EXPECT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_FALSE(QFile::exists(framePath(42)));
    solver->setCacheData(true);
    // A folder in the file's place: the frame cannot be written, and that is not a silent success.
    QDir().mkpath(framePath(42));
    expectCriticalThrow<IoFailure>([&] { solver->saveFrameData(state()); },
        "Writing solver data to disk failed for file location: " + framePath(42).toStdString()
            + " (a folder is in its place)");
}

TEST_F(FrameData, ColumnsTheSolverLacksAreAddedAsNonPersistentUnlessTheSettingSaysOtherwise)
{
    BufferSet::TypedBufferRef<float> density;
    solver->particleSet().addUniqueBuffer<float>("Density", false, &density, 1000.0f)->setFlags(3);
    solver->setUseCompression(false);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    solver->particleSet().removeBuffer(solver->particleSet().findBuffer("Density"));

    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    ASSERT_NE(solver->particlesConst()->findBuffer("Density"), nullptr);
    EXPECT_EQ(solver->particlesConst()->findBuffer("Density")->flags(), 1u);
    EXPECT_FALSE(solver->isParticleDataTypeLoaded("Density", false));

    solver->particleSet().removeBuffer(solver->particleSet().findBuffer("Density"));
    ExecutableSettings::Instance()->ignoreUnknownFrameDataBuffers = true;
    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    ExecutableSettings::Instance()->ignoreUnknownFrameDataBuffers = false;
    EXPECT_EQ(solver->particlesConst()->findBuffer("Density"), nullptr);
}

TEST_F(FrameData, FramesOrderedByIdReturnToTheSolversOrder)
{
    solver->setOrderFrameDataById(true);
    solver->setUseCompression(false);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    // The particles move in memory (as a re-sort would move them), then the frame is read back.
    fill(*solver, { 9, 1, 7, 3 });
    for (std::size_t i = 0; i < 4; ++i)
        solver->position(i) = vec3f(0, 0, 0);
    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(ids(), (std::vector<unsigned int> { 9, 1, 7, 3 }));
    const std::vector<vec3f> loaded = positions();
    for (std::size_t i = 0; i < loaded.size(); ++i)
        EXPECT_EQ(loaded[i][0], 0.1f * float(ids()[i])) << i;
    EXPECT_TRUE(solver->serializeID()) << "the IDs stay persistent";
    // Without stored IDs the frame's items count as the IDs in ascending order.
    solver->setSerializeID(false);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    fill(*solver, { 3, 9, 1, 7 });
    for (std::size_t i = 0; i < 4; ++i)
        solver->position(i) = vec3f(0, 0, 0);
    EXPECT_EQ(solver->openFrameFileV3(42), Constants::ReturnType::ReturnSuccess);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(positions()[i][0], 0.1f * float(ids()[i])) << i;
}

TEST_F(FrameData, SavedAndExportedColumnQueries)
{
    solver->particleSet().addUniqueBuffer<float>("Density", false)->setFlags(0);
    solver->particleSet().addUniqueBuffer<float>("Pressure", false)->setFlags(0);
    EXPECT_TRUE(solver->isParticleDataTypeLoaded("Position", false));
    EXPECT_FALSE(solver->isParticleDataTypeLoaded("Pressure", false));
    {
        MessageCapture capture;
        EXPECT_FALSE(solver->isParticleDataTypeLoaded("Missing", true));
        EXPECT_TRUE(capture.messages().empty());
    }
    expectCriticalThrow<std::invalid_argument>(
        [&] { solver->isParticleDataTypeLoaded("Missing", false); }, "Buffer Missing does not exist!");
    std::vector<std::string> names { "kept" };
    solver->getExportableBufferIds(&names);
    EXPECT_EQ(names, (std::vector<std::string> { "kept", "ID", "Flags", "Position", "Velocity", "Density" }));
}

TEST_F(FrameData, TheCsvExportTakesDensityForItsDurationOnly)
{
    const std::string path = folder.filePath(QStringLiteral("particles.csv")).toStdString();
    expectCriticalThrow<std::invalid_argument>(
        [&] { solver->writeParticlesToCSV(QString::fromStdString(path)); }, "Buffer Density does not exist!");
    BufferSet::AbstractBuffer* wrong = solver->particleSet().addUniqueBuffer<double>("Density", false);
    expectCriticalThrow<std::invalid_argument>(
        [&] { solver->writeParticlesToCSV(QString::fromStdString(path)); }, "Buffer has wrong type!");
    solver->particleSet().removeBuffer(wrong);

    BufferSet::TypedBufferRef<float> density;
    solver->particleSet().addUniqueBuffer<float>("Density", false, &density, 998.5f)->setFlags(8);
    const auto lines = [&path] {
        std::ifstream in(path);
        std::vector<std::string> read;
        for (std::string line; std::getline(in, line);)
            read.push_back(line);
        return read;
    };
    // Frames do not store the column and this solver cannot compute it: whatever it holds is no frame's density.
    {
        MessageCapture capture;
        solver->writeParticlesToCSV(QString::fromStdString(path));
        EXPECT_TRUE(capture.contains(QtWarningMsg,
            QStringLiteral("Water: the CSV file leaves out \"Density\": frames do not store it and it cannot be "
                           "computed for the particles here.")));
    }
    EXPECT_EQ(solver->particlesConst()->findBuffer("Density")->flags(), 8u);
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_EQ(lines()[0], "ID;PositionX;PositionY;PositionZ;VelocityX;VelocityY;VelocityZ");

    // Computed for the particles the solver holds, the column is written for the time of the write.
    solver->recomputedDensity = 1001.5f;
    solver->writeParticlesToCSV(QString::fromStdString(path));
    EXPECT_EQ(solver->particlesConst()->findBuffer("Density")->flags(), 8u);
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_EQ(lines()[0], "ID;PositionX;PositionY;PositionZ;VelocityX;VelocityY;VelocityZ;Density");
    EXPECT_EQ(lines()[1].substr(0, 2), "7;");
    EXPECT_EQ(lines()[1].substr(lines()[1].size() - 6), "1001.5");

    // A density the frames store is written as it is.
    solver->recomputedDensity.reset();
    density[0] = 990.25f;
    solver->particleSet().findBuffer("Density")->setFlags(8 | BufferSet::kFlagPersistent);
    solver->writeParticlesToCSV(QString::fromStdString(path));
    EXPECT_EQ(lines()[1].substr(lines()[1].size() - 6), "990.25");
}

TEST_F(FrameData, CleaningInMemoryDataStartsTheSolverAfresh)
{
    solver->setNextParticleId(12);
    solver->addDeletedParticles(3);
    solver->getDeletedParticlesSerializer()->addParticles(
        { { 0, vec3f(0, 0, 0), DeletedParticlesSerializer::StuckParticle } }, solver, 1.0);
    solver->cleanInMemoryData(false);
    EXPECT_EQ(solver->getNumParticles(), 0u);
    EXPECT_EQ(solver->nextParticleId(), 0u);
    EXPECT_EQ(solver->numDeletedParticles(), 0u);
    EXPECT_EQ(solver->getDeletedParticlesSerializer()->numRecords(), 0u);
}

TEST_F(FrameData, ASavedFrameTellsOfTheParticlesDeletedSinceTheLastOne)
{
    using Criterion = DeletedParticlesSerializer::DeletionCriterion;
    struct Frame
    {
        std::uint64_t deleted;
        std::vector<Criterion> records;
        /// The expected warning; empty for none.
        const char* warning;
    };
    const Criterion stuck = DeletedParticlesSerializer::StuckParticle;
    const Criterion cfl = DeletedParticlesSerializer::CflViolation;
    // The collider's deletions of invalid positions are counted but not recorded: they show in the number only.
    for (const Frame& frame :
        { Frame { 0, {}, nullptr },
            Frame { 3, { stuck, stuck, stuck },
                "\"Water\": 3 particles deleted by the solver up to frame 42 (0.840 s): 3 as stuck in a solid; 3 since "
                "the start of the run." },
            Frame { 0, {}, nullptr },
            Frame { 2, { cfl },
                "\"Water\": 2 particles deleted by the solver up to frame 42 (0.840 s): 1 for moving too far in one "
                "step (CFL violation); 5 since the start of the run." } }) {
        solver->addDeletedParticles(frame.deleted);
        for (Criterion criterion : frame.records)
            solver->getDeletedParticlesSerializer()->addParticles({ { 0, vec3f(0, 0, 0), criterion } }, solver, 0.5);
        MessageCapture capture;
        ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        if (!frame.warning) {
            EXPECT_TRUE(warnings.empty()) << warnings.front().toStdString();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].toStdString(), frame.warning);
    }
    // A solver started afresh tells of its own deletions only.
    solver->cleanInMemoryData(false);
    solver->addDeletedParticles(1);
    MessageCapture capture;
    solver->saveFrameData(state());
    ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtWarningMsg)[0].endsWith(QStringLiteral(": 1 particle deleted by the solver up to "
                                                                       "frame 42 (0.840 s); 1 since the start of the "
                                                                       "run.")));
}

TEST_F(FrameData, EveryPrefixAndFlippedByteOfAFrameFile)
{
    MaxThreadsGuard threads(2);
    for (const bool compressed : { false, true }) {
        fill(*solver, { 4, 8, 6 });
        solver->setUseCompression(compressed);
        ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
        const std::string seed = fileBytes(framePath(42));
        // The frame carries the digest of its stream: no cut and no changed byte loads, each is refused naming the
        // file.
        const auto check = [&](const std::string& bytes, const std::string& what) {
            writeFile(framePath(42), bytes);
            MessageCapture capture;
            const Constants::ReturnType result = solver->loadFrameData(state());
            EXPECT_TRUE(
                result == Constants::ReturnType::ReturnCannotOpenFile || result == Constants::ReturnType::ReturnFail)
                << what;
            bool reported = false;
            for (const QString& text : capture.texts(QtCriticalMsg))
                reported = reported || text.startsWith(QStringLiteral("Error while reading file: ") + framePath(42));
            EXPECT_TRUE(reported) << what;
            EXPECT_EQ(solver->getNumParticles(), 0u) << what;
        };
        for (std::size_t cut = 0; cut < seed.size(); ++cut)
            check(seed.substr(0, cut), "cut at " + std::to_string(cut));
        for (std::size_t at = 0; at < seed.size(); ++at) {
            std::string flipped = seed;
            flipped[at] = static_cast<char>(flipped[at] ^ (at % 2 == 0 ? 0xFF : 0x10));
            check(flipped, "flipped at " + std::to_string(at));
        }
    }
}

TEST_F(FrameData, EveryKindOfDamageIsRefusedNamingTheFileAndTheCause)
{
    MaxThreadsGuard threads(2);
    solver->setUseCompression(false);
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    const std::string good = fileBytes(framePath(42));
    // Another object's frame: a frame file whose "Position" holds doubles, and the solver's deleted-particle record.
    BufferSet other;
    other.addUniqueBuffer<double>("Position", false)->setFlags(2);
    other.resize(3);
    std::ostringstream otherFrame;
    otherFrame.write(good.data(), 4);
    other.writeToStream(otherFrame, 0, 2);
    std::ostringstream record;
    solver->getDeletedParticlesSerializer()->recordSet().writeToStream(record, 0, 2);
    std::string random(good.size(), '\0');
    std::uint32_t seed = 12345u;
    for (char& byte : random) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    std::string hugeCount = good;
    const std::uint32_t count = 0x7FFFFFFFu;
    std::memcpy(hugeCount.data() + 4 + 8, &count, sizeof(count));
    struct Case
    {
        const char* kind;
        std::string bytes;
        Constants::ReturnType result;
        const char* cause; // the start of the cause after the path
    } cases[] = {
        { "wrong signature", std::string("MXST", 4) + good.substr(4), Constants::ReturnType::ReturnFail,
            "Not a particle frame file (signature 0x5453584d)." },
        { "zeros", std::string(good.size(), '\0'), Constants::ReturnType::ReturnFail, "Not a particle frame file" },
        { "ones", std::string(good.size(), '\xFF'), Constants::ReturnType::ReturnFail, "Not a particle frame file" },
        { "random bytes", random, Constants::ReturnType::ReturnFail, "Not a particle frame file" },
        { "random bytes behind the signature", good.substr(0, 4) + random, Constants::ReturnType::ReturnCannotOpenFile,
            "" },
        { "another object's frame", otherFrame.str(), Constants::ReturnType::ReturnCannotOpenFile, "" },
        { "a deleted-particle record", record.str(), Constants::ReturnType::ReturnFail, "Not a particle frame file" },
        { "empty", std::string(), Constants::ReturnType::ReturnCannotOpenFile, "Buffer stream ended unexpectedly!" },
        { "cut in half", good.substr(0, good.size() / 2), Constants::ReturnType::ReturnCannotOpenFile, "" },
        { "an item count beyond the file", hugeCount, Constants::ReturnType::ReturnCannotOpenFile, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        fill(*solver, { 7, 3, 9, 1 });
        writeFile(framePath(42), c.bytes);
        MessageCapture capture;
        EXPECT_EQ(solver->loadFrameData(state()), c.result);
        EXPECT_EQ(solver->getNumParticles(), 0u);
        const QString start = QStringLiteral("Error while reading file: ") + framePath(42) + QStringLiteral(": ");
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_FALSE(critical.empty());
        const QString& report = critical.back();
        EXPECT_TRUE(report.startsWith(start + QString::fromLatin1(c.cause))) << report.toStdString();
        EXPECT_GT(report.size(), start.size()) << "the cause is given";
        EXPECT_EQ(fileBytes(framePath(42)), c.bytes) << "the file stays as it was";
    }
    writeFile(framePath(42), good);
    EXPECT_EQ(solver->loadFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(solver->getNumParticles(), 4u);
}

TEST_F(FrameData, ADamagedDeletedParticleRecordDoesNotStopTheSolverFromOpening)
{
    // The stored data of a solver "Reopened": a frame and a damaged record, as a scene of a former run leaves them.
    Serializer& records = *solver->getDeletedParticlesSerializer();
    records.addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation } }, solver, 0.5);
    ASSERT_TRUE(records.serialize());
    ASSERT_EQ(solver->saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
    const QString water = QFileInfo(framePath(42)).absolutePath();
    const QString folder = QFileInfo(water).absolutePath() + QStringLiteral("/Reopened");
    const std::string whole = fileBytes(water + QStringLiteral("/deleted.mxstate"));
    writeFile(folder + QStringLiteral("/deleted.mxstate"), whole.substr(0, whole.size() / 2));
    writeFile(folder + QStringLiteral("/000042.mxstate"), fileBytes(framePath(42)));

    MessageCapture capture;
    auto* reopened = static_cast<SceneTestSolver*>(
        scene.liquids.createObject(QStringLiteral("Test solver"), QStringLiteral("Reopened")));
    scene.managed.enter(reopened);
    EXPECT_NO_THROW(reopened->initialize(Constants::InitMode::FromData));
    EXPECT_FALSE(anyStartsWith(capture.texts(QtCriticalMsg), QStringLiteral("Could not read deleted particles")));
    EXPECT_TRUE(anyStartsWith(capture.texts(QtWarningMsg),
        QStringLiteral("Could not read deleted particles data from : ") + folder + QStringLiteral("/deleted.mxstate")));
    EXPECT_TRUE(reopened->getDeletedParticlesSerializer()->recordMissing());
    // The frames load; a run from here says what it lacks.
    EXPECT_EQ(reopened->loadFrameData(state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(reopened->getNumParticles(), 4u);
    capture.clear();
    reopened->prepareForSimulation();
    EXPECT_TRUE(anyStartsWith(capture.texts(QtWarningMsg),
        QStringLiteral("Reopened: the records of particles deleted before %1 s are missing").arg(state().m_time)));
}

/// A handler's scene with two liquids whose frames 0 to 5 are stored: "Water" with 1 + frame particles, "Oil" with
/// two in every frame.
struct StoredRun : testing::Test
{
    StoredRun()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
        SphLiquidManager& liquids = *handler.managerRoot()->simulationManager()->sphLiquidManager();
        Manager::PluginTable plugins;
        liquids.addFactoriesToMaps(
            plugins, new Merix::Test::SceneTestSolverFactory(QStringLiteral("Test solver"), true));
        water = add(liquids, QStringLiteral("Water"));
        oil = add(liquids, QStringLiteral("Oil"));
        SceneState& state = scene->sceneState();
        for (int frame = 0; frame <= 5; ++frame) {
            Merix::Test::setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(frame) + 1e-6);
            for (SceneTestSolver* solver : { water, oil }) {
                FrameData::fill(*solver,
                    solver == water ? std::vector<unsigned int>(std::size_t(frame) + 1, 5u)
                                    : std::vector<unsigned int> { 1, 2 });
                QDir().mkpath(QFileInfo(framePath(*solver, frame)).absolutePath());
                if (solver->saveFrameData(state) != Constants::ReturnType::ReturnSuccess)
                    ADD_FAILURE() << "frame " << frame << " not saved";
                solver->setFrameInfo({ 0, frame, true });
            }
        }
        scene->setFrameInfo({ 0, 5, true });
        handler.synchronizeWithModelFrame(1, false);
    }
    ~StoredRun() override
    {
        for (SceneTestSolver* solver : { water, oil })
            scene->removeNodeFromMap(solver->uniqueID());
        handler.deleteCurrentScene();
    }
    SceneTestSolver* add(SphLiquidManager& liquids, const QString& name)
    {
        auto* solver = static_cast<SceneTestSolver*>(liquids.createObject(QStringLiteral("Test solver"), name));
        scene->addNodeToMap(solver, 0);
        solver->initialize(Constants::InitMode::New);
        return solver;
    }
    static QString framePath(SceneTestSolver& solver, int frame)
    {
        return solver.frameDataStorageItem()->absolutePath({ frame });
    }
    SimulationManager& simulation() const { return *handler.managerRoot()->simulationManager(); }
    /// Every file below the scene's folder with its bytes.
    std::map<QString, std::string> storedFiles() const { return Merix::Test::filesBelow(folder.path()); }
    int currentFrame() const
    {
        const SceneState& state = scene->sceneState();
        return state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    }

    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = nullptr;
    SceneTestSolver* water = nullptr;
    SceneTestSolver* oil = nullptr;
};

TEST_F(StoredRun, ARunFromAFrameThatCannotBeReadIsRefusedAndNoStoredFileChanges)
{
    const QString damaged = framePath(*water, 3);
    writeFile(damaged, fileBytes(damaged).substr(0, 20));
    const std::map<QString, std::string> before = storedFiles();
    MessageCapture capture;
    const std::string refusal = Merix::Test::frameRefusal(handler, 3);
    EXPECT_EQ(refusal.rfind("Error while reading file: " + damaged.toStdString() + ": ", 0), 0u) << refusal;
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(refusal)));
    // The rest of the scene is at frame 3.
    EXPECT_EQ(currentFrame(), 3);
    EXPECT_EQ(oil->getNumParticles(), 2u);
    EXPECT_EQ(water->getNumParticles(), 0u);
    expectCriticalThrow<InvalidFileError>(
        [&] { handler.prepareCurrentSceneForSimulation(true); }, "Cannot start a run from frame 3: " + refusal);
    EXPECT_EQ(storedFiles(), before);

    // A frame that reads is taken again, and a run may start from it.
    handler.synchronizeWithModelFrame(4, false);
    EXPECT_EQ(water->getNumParticles(), 5u);
    EXPECT_NO_THROW(handler.requireReadableFrame());
    // A frame file missing inside the stored range is refused as well.
    QFile::remove(framePath(*oil, 2));
    EXPECT_THROW(handler.synchronizeWithModelFrame(2, false), InvalidFileError);
    EXPECT_TRUE(capture.contains(QtWarningMsg,
        QStringLiteral("Oil: Cannot load ") + framePath(*oil, 2) + QStringLiteral(": No such file or directory")));
}

TEST_F(StoredRun, DeletingAtATimeThatIsNotFiniteIsRefusedAndKeepsTheData)
{
    const std::map<QString, std::string> before = storedFiles();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double time : { std::numeric_limits<double>::quiet_NaN(), inf, -inf }) {
        SCOPED_TRACE(time);
        MessageCapture capture;
        EXPECT_THROW(handler.cropRight(time), std::invalid_argument);
        EXPECT_THROW(handler.cropLeft(time), std::invalid_argument);
        EXPECT_THROW(handler.cropStatisticsHistory(static_cast<float>(time), false, {}), std::invalid_argument);
        EXPECT_THROW(water->getDeletedParticlesSerializer()->cropBuffersAfter(time), std::invalid_argument);
        EXPECT_THROW(water->getDeletedParticlesSerializer()->cropBuffersBefore(time), std::invalid_argument);
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
        EXPECT_EQ(storedFiles(), before);
        EXPECT_EQ(scene->frameInfo().first, 0);
        EXPECT_EQ(scene->frameInfo().last, 5);
        EXPECT_EQ(water->frameInfo().last, 5);
    }
    // A finite time still deletes.
    handler.cropRight(scene->sceneState().m_simulationFrameMapper.computeFrameTime(4));
    EXPECT_FALSE(QFile::exists(framePath(*water, 5)));
    EXPECT_TRUE(QFile::exists(framePath(*water, 3)));
}

TEST_F(StoredRun, RangesARunCannotTakeAreRefusedBeforeAnythingChanges)
{
    using Expect = void (*)(const std::function<void()>&, const std::string&);
    const Expect outOfRange = &expectCriticalThrow<std::out_of_range, const std::function<void()>&>;
    const Expect invalid = &expectCriticalThrow<std::invalid_argument, const std::function<void()>&>;
    const Expect unreadable = &expectCriticalThrow<InvalidFileError, const std::function<void()>&>;
    const std::string largest = "a frame number lies from 0 to 2147483647, and the stored frames are 0 to 5.";
    struct Case
    {
        std::int64_t first;
        std::int64_t last;
        Expect expect;
        std::string message;
    };
    const Case cases[] = {
        { 6, 8, outOfRange, "Cannot start a run from frame 6: it is not stored (the stored frames are 0 to 5)." },
        { 7, 7, outOfRange, "Cannot start a run from frame 7: it is not stored (the stored frames are 0 to 5)." },
        { 5, 2, invalid,
            "Cannot run from frame 5 to frame 2: the last frame lies before the first (the stored frames are 0 to "
            "5)." },
        { -1, 3, outOfRange, "Cannot run over frame -1: " + largest },
        { 2147483648, 2147483650, outOfRange, "Cannot run over frame 2147483648: " + largest },
        { 3, 2147483648, outOfRange, "Cannot run over frame 2147483648: " + largest },
        // Listed, but the liquid's file is gone: the run would start without its particles.
        { 4, 5, unreadable,
            "Cannot start a run from frame 4: Water: Cannot load " + framePath(*water, 4).toStdString()
                + ": No such file or directory (the stored frames are 0 to 5)." },
    };
    QFile::remove(framePath(*water, 4));
    const std::map<QString, std::string> before = storedFiles();
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.message);
        refused.expect([&] { handler.checkRunRange(refused.first, refused.last); }, refused.message);
        EXPECT_EQ(storedFiles(), before);
        EXPECT_EQ(scene->frameInfo(), (FrameInfo { 0, 5, true }));
        EXPECT_EQ(currentFrame(), 1);
    }
    // A liquid first stored after the start frame took no part in the run there.
    water->setFrameInfo({ 5, 5, true });
    EXPECT_TRUE(handler.checkRunRange(4, 5));
    // The scene's start, stored or not, and a stored frame run; a range that ends where it starts holds nothing.
    EXPECT_TRUE(handler.checkRunRange(0, 3));
    EXPECT_TRUE(handler.checkRunRange(5, 9));
    EXPECT_FALSE(handler.checkRunRange(3, 3));
    scene->setFrameInfo({ 2, 5, true });
    EXPECT_TRUE(handler.checkRunRange(0, 1));
    EXPECT_FALSE(handler.checkRunRange(0, 0));
}

TEST_F(StoredRun, ARunOverAFolderAnotherWriterHoldsIsRefusedByTheRangeCheck)
{
    // A host announces the run once the range check passed: the folder's writer is settled by then.
    SceneSerializer& serializer = scene->serializer();
    const QString data = QDir::cleanPath(QDir(serializer.dataDirectory()).absolutePath());
    const int otherScene = 0;
    SceneFolderLock::Attempt other = SceneFolderLock::tryTake(data, &otherScene);
    ASSERT_TRUE(other.lock);
    const std::map<QString, std::string> before = storedFiles();
    expectCriticalThrow<std::runtime_error>([&] { handler.checkRunRange(0, 3); },
        QStringLiteral("The scene folder %1 is in use by another scene of this process (process %2): a scene folder "
                       "takes one writer at a time. Close that scene (close_scene from Python; in C++ "
                       "SceneHandler::deleteCurrentScene, or the end of its SceneHandler), which frees the folder, or "
                       "save this one under another name.")
            .arg(data)
            .arg(QCoreApplication::applicationPid())
            .toStdString());
    EXPECT_EQ(storedFiles(), before);
    EXPECT_FALSE(serializer.holdsDataFolder());
    // A range with nothing to run writes nothing and asks for no writer.
    EXPECT_FALSE(handler.checkRunRange(3, 3));
    // Once that writer is gone, the check takes the folder for the run.
    other.lock.reset();
    EXPECT_TRUE(handler.checkRunRange(0, 3));
    EXPECT_TRUE(serializer.holdsDataFolder());
}

TEST_F(StoredRun, ACropListsExactlyTheFramesItKeepsAndRefusesToKeepNone)
{
    const FrameMapper& frames = scene->sceneState().m_simulationFrameMapper;
    const std::map<QString, std::string> before = storedFiles();
    const std::string none = "the stored frames are 0 to 5 (0 s to 0.1 s), and none would stay. Reset the simulation "
                             "data to delete every frame.";
    expectCriticalThrow<std::invalid_argument>(
        [&] { handler.cropRight(-1.0); }, "Cannot delete simulation data after -1 s: the scene's time starts at 0 s.");
    expectCriticalThrow<std::invalid_argument>(
        [&] { handler.cropLeft(1e308); }, "Cannot delete simulation data before 1e+308 s: " + none);
    expectCriticalThrow<std::invalid_argument>(
        [&] { handler.cropLeft(frames.computeFrameTime(6)); }, "Cannot delete simulation data before 0.12 s: " + none);
    EXPECT_EQ(storedFiles(), before);

    // Oil's frames end before the cut: none of them stays, and its record says so.
    oil->setFrameInfo({ 0, 2, true });
    handler.cropLeft(frames.computeFrameTime(4));
    EXPECT_EQ(scene->frameInfo(), (FrameInfo { 4, 5, true }));
    EXPECT_EQ(water->frameInfo(), (FrameInfo { 4, 5, true }));
    EXPECT_EQ(oil->frameInfo(), FrameInfo {});
    EXPECT_FALSE(QFile::exists(framePath(*water, 3)));
    EXPECT_TRUE(QFile::exists(framePath(*water, 4)));
    expectCriticalThrow<std::invalid_argument>([&] { handler.cropRight(frames.computeFrameTime(3)); },
        "Cannot delete simulation data after 0.06 s: the stored frames are 4 to 5 (0.08 s to 0.1 s), and none would "
        "stay. Reset the simulation data to delete every frame.");
    handler.cropRight(frames.computeFrameTime(4));
    EXPECT_EQ(scene->frameInfo(), (FrameInfo { 4, 4, true }));
    const std::string record = fileBytes(simulation().frameInfoPath());
    EXPECT_NE(record.find("<CacheInformation first=\"4\" last=\"4\""), std::string::npos) << record;
}

TEST_F(StoredRun, ARunFromAStoredFrameReplacesTheFramesAfterIt)
{
    const auto frameFiles = [&](SceneTestSolver& solver) {
        std::vector<int> found;
        for (int frame = 0; frame <= 5; ++frame)
            if (QFile::exists(framePath(solver, frame)))
                found.push_back(frame);
        return found;
    };
    // A run that saves no frame after its start replaces nothing: every byte stays (the lock file is the run's).
    const auto data = [this] {
        std::map<QString, std::string> files = storedFiles();
        std::erase_if(files, [](const auto& file) { return file.first.endsWith(QStringLiteral("/scene.lock")); });
        return files;
    };
    const std::map<QString, std::string> before = data();
    handler.synchronizeWithModelFrame(2, false);
    scene->sceneState().m_isSimulating = true;
    handler.prepareCurrentSceneForSimulation(true);
    EXPECT_EQ(frameFiles(*water), (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
    handler.finishSimulation();
    EXPECT_EQ(scene->frameInfo(), (FrameInfo { 0, 5, true }));
    EXPECT_EQ(water->frameInfo().last, 5);
    const std::map<QString, std::string> after = data();
    for (const auto& [path, bytes] : after)
        if (!before.contains(path) || before.at(path) != bytes)
            ADD_FAILURE() << "changed or made: " << path.toStdString();
    for (const auto& [path, bytes] : before)
        if (!after.contains(path))
            ADD_FAILURE() << "gone: " << path.toStdString();
    // The run's first new frame replaces them, with the record that ends there.
    SceneState& state = scene->sceneState();
    state.m_isSimulating = true;
    handler.prepareCurrentSceneForSimulation(true);
    Merix::Test::setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(3));
    handler.saveSceneStateAndStatistics(true, false, false, false);
    handler.finishSimulation();
    EXPECT_EQ(scene->frameInfo().last, 3);
    EXPECT_EQ(frameFiles(*water), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ(frameFiles(*oil), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ(water->frameInfo().last, 3);
    const std::string record = fileBytes(simulation().frameInfoPath());
    EXPECT_NE(record.find("<CacheInformation first=\"0\" last=\"3\""), std::string::npos) << record;
    // From the last stored frame nothing goes.
    scene->sceneState().m_isSimulating = true;
    handler.prepareCurrentSceneForSimulation(true);
    handler.finishSimulation();
    EXPECT_EQ(frameFiles(*water), (std::vector<int> { 0, 1, 2, 3 }));
}

TEST_F(StoredRun, AFrameRecordThatCannotBeReadRefusesEveryWriteUntilItIsReadAgainOrTheDataIsReset)
{
    ASSERT_TRUE(simulation().writeFrameInfo());
    const QString path = simulation().frameInfoPath();
    const std::string sound = fileBytes(path);
    writeFile(path, "");
    {
        MessageCapture capture;
        handler.loadFrameRecord();
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    }
    const std::string fault = "The frame record " + path.toStdString()
        + " cannot be read: it is empty, and the scene's data holds frames ("
        + simulation().fullCachePath(false).toStdString();
    const std::map<QString, std::string> before = storedFiles();
    const std::function<void()> calls[] = {
        [&] { handler.checkRunRange(1, 3); },
        [&] { handler.checkRunRange(0, 3); },
        [&] { handler.cropLeft(0.02); },
        [&] { handler.cropRight(0.02); },
        [&] { handler.loadStoredModelFrame(1); },
        [&] { handler.startSimulationRun(); },
        [&] { handler.prepareCurrentSceneForSimulation(true); },
        [&] { handler.postprocessingPrepare(1, 3, {}); },
    };
    for (const auto& call : calls) {
        MessageCapture capture;
        try {
            call();
            ADD_FAILURE() << "a call went on over a record that cannot be read";
        } catch (const InvalidFileError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(fault, 0), 0u) << error.what();
        }
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        EXPECT_EQ(storedFiles(), before);
        EXPECT_EQ(scene->frameInfo(), (FrameInfo { 0, 5, true })) << "the unreadable record changed nothing";
        EXPECT_FALSE(scene->sceneState().m_isSimulating);
    }
    // Restored and read again, the frames run on.
    writeFile(path, sound);
    handler.loadFrameRecord();
    EXPECT_TRUE(handler.checkRunRange(1, 3));
    // A reset deletes every frame the record could have listed.
    writeFile(path, "<CacheInformation first=\"0\"");
    handler.loadFrameRecord();
    EXPECT_THROW(handler.checkRunRange(0, 3), InvalidFileError);
    handler.resetSimulationData();
    EXPECT_TRUE(handler.checkRunRange(0, 3));
    EXPECT_FALSE(QFile::exists(framePath(*water, 1)));
}

// Deleted-particle records.

struct Records : FrameData
{
    Records()
    {
        Serializer& records = *solver->getDeletedParticlesSerializer();
        const double times[] = { 1.0, 2.0, 2.0, 3.0 };
        const Serializer::DeletionCriterion criteria[] = { Serializer::CflViolation, Serializer::StuckParticle,
            Serializer::StuckParticle, Serializer::HighPressure };
        for (std::size_t k = 0; k < 4; ++k)
            records.addParticles({ { k, vec3f(float(k), 0, 0), criteria[k] } }, solver, times[k]);
        QDir().mkpath(QFileInfo(filePath()).absolutePath());
    }
    Serializer& records() { return *solver->getDeletedParticlesSerializer(); }
    QString filePath() const
    {
        return QFileInfo(solver->frameDataStorageItem()->absolutePath({ 0 })).absolutePath()
            + QStringLiteral("/deleted.mxstate");
    }
};

TEST_F(Records, CountersCountTheRecordsBeforeATimeByCriterion)
{
    EXPECT_EQ(records().getCounters(2.0), (std::vector<std::uint64_t> { 1, 0, 0 }));
    EXPECT_EQ(records().getCounters(2.5), (std::vector<std::uint64_t> { 1, 2, 0 }));
    EXPECT_EQ(records().getCounters(10.0), (std::vector<std::uint64_t> { 1, 2, 1 }));
    EXPECT_EQ(records().getLastTimeStamp(), 3.0);
    const std::vector<Serializer::Record> stored = records().records();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[3].m_id, 1u);
    // An index beyond the particles, and an unknown criterion, are stored but counted nowhere.
    records().addParticles({ { 99, vec3f(0, 0, 0), static_cast<Serializer::DeletionCriterion>(5) } }, solver, 4.0);
    EXPECT_EQ(records().records().back().m_id, 0xFFFFFFFFu);
    EXPECT_EQ(records().getCounters(10.0), (std::vector<std::uint64_t> { 1, 2, 1 }));
    expectCriticalThrow<std::runtime_error>(
        [] { Serializer::statisticName(static_cast<Serializer::DeletionCriterion>(5)); }, "Unknown criterion5");
    Serializer empty;
    EXPECT_EQ(empty.getLastTimeStamp(), 0.0);
}

TEST_F(Records, CroppingKeepsTheRightRecordsAndRewritesTheFile)
{
    records().cropBuffersBefore(0.5);
    EXPECT_EQ(records().numRecords(), 4u);
    EXPECT_FALSE(QFile::exists(filePath())) << "nothing dropped, nothing written";
    records().cropBuffersBefore(2.0);
    EXPECT_EQ(records().numRecords(), 3u);
    EXPECT_EQ(records().records().front().m_time, 2.0);
    EXPECT_TRUE(QFile::exists(filePath()));
    EXPECT_TRUE(records().cropBuffersAfter(2.0));
    EXPECT_EQ(records().numRecords(), 0u);

    records().addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation } }, solver, 1.0);
    records().addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation } }, solver, 2.0);
    EXPECT_TRUE(records().cropBuffersAfter(2.0));
    EXPECT_EQ(records().numRecords(), 1u);
    records().clear();
    EXPECT_TRUE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 1u);
}

TEST_F(Records, RecordsRoundTripAndAnEmptySetReadsBackEmpty)
{
    const std::vector<Serializer::Record> before = records().records();
    ASSERT_TRUE(records().serialize());
    records().clear();
    ASSERT_TRUE(records().deserialize());
    const std::vector<Serializer::Record> after = records().records();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].m_id, before[i].m_id);
        EXPECT_EQ(after[i].m_position, before[i].m_position);
        EXPECT_EQ(after[i].m_time, before[i].m_time);
        EXPECT_EQ(after[i].m_criterion, before[i].m_criterion);
    }
    records().clear();
    ASSERT_TRUE(records().serialize());
    const std::string bytes = fileBytes(filePath());
    // A checked stream: version, digest and length (20 bytes), then the record and item counts.
    std::int32_t version = 0;
    std::uint32_t counts[2] = {};
    std::memcpy(&version, bytes.data(), sizeof(version));
    std::memcpy(counts, bytes.data() + 20, sizeof(counts));
    EXPECT_EQ(version, BufferSet::kCheckedStreamVersion);
    EXPECT_EQ(counts[0], 4u) << "the four columns";
    EXPECT_EQ(counts[1], 0u) << "no items";
    records().addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation } }, solver, 1.0);
    ASSERT_TRUE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 0u);
}

TEST_F(Records, FilesThatCannotBeMadeOrReadAreReported)
{
    // A folder in the file's place cannot be replaced: the write fails with the file and the reason.
    QDir().mkpath(filePath());
    expectCriticalThrow<IoFailure>([&] { records().serialize(); },
        "Could not write the record of the particles deleted from \"" + solver->objectName().toStdString() + "\" to "
            + filePath().toStdString() + " (a folder is in its place)");
    MessageCapture capture;
    QDir(filePath()).removeRecursively();
    // A solver folder that does not exist yet is made: deletions before the first frame are kept.
    QDir(QFileInfo(filePath()).absolutePath()).removeRecursively();
    EXPECT_TRUE(records().serialize());
    EXPECT_TRUE(QFile::exists(filePath()));
    QFile::remove(filePath());
    // No file: false, the records unchanged.
    EXPECT_FALSE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 4u);
    // A damaged file leaves no records and says so, naming the file; the next whole write ends the mark.
    ASSERT_TRUE(records().serialize());
    const std::string whole = fileBytes(filePath());
    writeFile(filePath(), whole.substr(0, whole.size() - 5));
    capture.clear();
    EXPECT_FALSE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 0u);
    EXPECT_TRUE(records().recordMissing());
    // Only the stream reader's own report of what it found is critical.
    EXPECT_EQ(
        capture.texts(QtCriticalMsg), std::vector<QString> { QStringLiteral("Buffer stream ended unexpectedly!") });
    ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtWarningMsg)[0].startsWith(
        QStringLiteral("Could not read deleted particles data from : ") + filePath() + QStringLiteral(" (")));
    EXPECT_EQ(fileBytes(filePath()), whole.substr(0, whole.size() - 5)) << "the damaged file stays as it was";
    ASSERT_TRUE(records().serialize());
    EXPECT_FALSE(records().recordMissing());
    // Without a solver there is no file.
    Serializer alone;
    expectCriticalThrow<IoFailure>(
        [&] { alone.serialize(); }, "DeletedParticlesSerializer::serialize() : serializer has no storage item.");
    expectCriticalThrow<IoFailure>(
        [&] { alone.deserialize(); }, "DeletedParticlesSerializer::deserialize() : serializer has no storage item.");
}

TEST_F(Records, EveryPrefixAndFlippedByteOfTheRecordFile)
{
    MaxThreadsGuard threads(2);
    ASSERT_TRUE(records().serialize());
    const std::string seed = fileBytes(filePath());
    const auto check = [&](const std::string& bytes, const std::string& what) {
        writeFile(filePath(), bytes);
        MessageCapture capture;
        if (records().deserialize()) {
            EXPECT_LE(records().numRecords(), 4u) << what;
            EXPECT_FALSE(records().recordMissing()) << what;
        } else {
            EXPECT_EQ(records().numRecords(), 0u) << what;
            EXPECT_TRUE(records().recordMissing()) << what;
            EXPECT_TRUE(anyStartsWith(capture.texts(QtWarningMsg),
                QStringLiteral("Could not read deleted particles data from : ") + filePath()))
                << what;
        }
    };
    for (std::size_t cut = 0; cut < seed.size(); ++cut)
        check(seed.substr(0, cut), "cut at " + std::to_string(cut));
    for (std::size_t at = 0; at < seed.size(); ++at) {
        std::string flipped = seed;
        flipped[at] = static_cast<char>(flipped[at] ^ (at % 2 == 0 ? 0xFF : 0x10));
        check(flipped, "flipped at " + std::to_string(at));
    }
}

} // namespace FrameDataTest
