// A particle solver's frame files and its deleted-particle records on disk: writing, reading back, older files,
// damaged files, and the queries of saved and exported columns.

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/storage_item.h"
#include "core/scene/scene_state.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/utility/exceptions.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ios>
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

std::string fileBytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

    // Compressed, the positions keep within the allowed error of the spacing; IDs and flags stay exact.
    solver->setUseCompression(true);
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
    // Another signature: result 0 and no message; no file outside the cached range: result 4 and no message.
    writeFile(framePath(42), std::string("\x05\xF0\x01\xF0", 4) + std::string(40, '\0'));
    {
        MessageCapture capture;
        EXPECT_EQ(solver->loadFrameData(state()), Constants::ReturnType::ReturnFail);
        EXPECT_EQ(solver->getNumParticles(), 0u);
        EXPECT_EQ(solver->openFrameFileV3(7), Constants::ReturnType::ReturnCannotOpenFile);
        EXPECT_TRUE(capture.messages().empty());
    }
    // Inside the cached range a missing file is a warning.
    solver->setFrameInfo({ 0, 50, true });
    {
        MessageCapture capture;
        EXPECT_EQ(solver->openFrameFileV3(7), Constants::ReturnType::ReturnCannotOpenFile);
        EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Water: Cannot load ") + framePath(7)));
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
        "Writing solver data to disk failed for file location: " + framePath(42).toStdString());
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
    solver->writeParticlesToCSV(QString::fromStdString(path));
    EXPECT_EQ(solver->particlesConst()->findBuffer("Density")->flags(), 8u);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ID;PositionX;PositionY;PositionZ;VelocityX;VelocityY;VelocityZ;Density");
    EXPECT_EQ(lines[1].substr(0, 2), "7;");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), "998.5");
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
        const auto check = [&](const std::string& bytes, const std::string& what) {
            writeFile(framePath(42), bytes);
            MessageCapture capture;
            const Constants::ReturnType result = solver->loadFrameData(state());
            if (result == Constants::ReturnType::ReturnCannotOpenFile) {
                bool reported = false;
                for (const QString& text : capture.texts(QtCriticalMsg))
                    reported = reported || text.startsWith(QStringLiteral("Error while reading file: "));
                EXPECT_TRUE(reported) << what;
            } else if (result == Constants::ReturnType::ReturnFail) {
                EXPECT_EQ(solver->getNumParticles(), 0u) << what;
            } else {
                EXPECT_EQ(result, Constants::ReturnType::ReturnSuccess) << what;
            }
            if (result != Constants::ReturnType::ReturnSuccess) {
                EXPECT_EQ(solver->getNumParticles(), 0u) << what;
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
}

// Deleted-particle records.

using Serializer = DeletedParticlesSerializer;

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
    std::uint32_t header[3] = {};
    std::memcpy(header, bytes.data(), sizeof(header));
    EXPECT_EQ(header[1], 4u) << "the four columns";
    EXPECT_EQ(header[2], 0u) << "no items";
    records().addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation } }, solver, 1.0);
    ASSERT_TRUE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 0u);
}

TEST_F(Records, FilesThatCannotBeMadeOrReadAreReported)
{
    // A folder in the file's place cannot be replaced.
    QDir().mkpath(filePath());
    MessageCapture capture;
    EXPECT_FALSE(records().serialize());
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Could not write deleted particles data to : ") + filePath()));
    QDir(filePath()).removeRecursively();
    // A solver folder that does not exist yet is made: deletions before the first frame are kept.
    QDir(QFileInfo(filePath()).absolutePath()).removeRecursively();
    EXPECT_TRUE(records().serialize());
    EXPECT_TRUE(QFile::exists(filePath()));
    QFile::remove(filePath());
    // No file: false, the records unchanged.
    EXPECT_FALSE(records().deserialize());
    EXPECT_EQ(records().numRecords(), 4u);
    // A damaged file leaves no records.
    ASSERT_TRUE(records().serialize());
    const std::string whole = fileBytes(filePath());
    writeFile(filePath(), whole.substr(0, whole.size() - 5));
    expectCriticalThrow<IoFailure>(
        [&] { records().deserialize(); }, "Could not read deleted particles data from : " + filePath().toStdString());
    EXPECT_EQ(records().numRecords(), 0u);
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
        try {
            EXPECT_TRUE(records().deserialize()) << what;
            EXPECT_LE(records().numRecords(), 4u) << what;
        } catch (const std::ios_base::failure&) {
            EXPECT_EQ(records().numRecords(), 0u) << what;
            EXPECT_TRUE(capture.contains(
                QtCriticalMsg, QStringLiteral("Could not read deleted particles data from : ") + filePath()))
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
