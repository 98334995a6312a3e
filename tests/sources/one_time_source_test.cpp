#include "core/sources/one_time_source.h"

#include "core/buffers/typed_buffer.h"
#include "core/parallel/sort.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/inline_singleton.h"

#include "common/file_size_limit.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "common/saved_scene.h"
#include "fields/test_tensor_field.h"
#include "solvers/solver_scene_support.h"
#include "sources/lattice_source.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::LatticeSource;
using Merix::Test::LatticeSourceFactory;
using Merix::Test::MessageCapture;
using Merix::Test::ReplayMpiBackend;

namespace {

/// A solver that keeps what it is handed instead of appending it, so that emissions on MPI workers need no
/// particle exchange of their own.
class RecordingSolver : public Merix::Test::TestParticleSolver
{
public:
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet& particles, bool) override
    {
        const auto* p = particles.getTypedBuffer<vec3f>("Position")->typedData();
        const auto* v = particles.getTypedBuffer<vec3f>("Velocity")->typedData();
        positions.assign(p, p + particles.numItems());
        velocities.assign(v, v + particles.numItems());
        const unsigned int first = nextParticleId();
        setNextParticleId(first + static_cast<unsigned int>(particles.numItems()));
        return { first, nextParticleId() };
    }
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
};

/// A liquid of spacing 0.05 with `existing` particles (IDs 0, 1, ...) and a lattice source emitting into it.
struct OneTimeScene
{
    explicit OneTimeScene(std::size_t existing = 0)
    {
        solvers.managed.root.registerFactory(solvers.liquids, new LatticeSourceFactory());
        scene.setInitialized();
        liquid = dynamic_cast<MerixSolver*>(
            scene.createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        liquid->setSpacing(0.05);
        if (existing > 0) {
            std::vector<vec3f> positions;
            for (std::size_t i = 0; i < existing; ++i)
                positions.emplace_back(static_cast<float>(i), 5.0f, 0.0f);
            liquid->addParticles_withoutmpiFiltering(Merix::Test::particleBatch(positions), false, false);
        }
        source = dynamic_cast<LatticeSource*>(
            scene.createObject(QStringLiteral("Lattice source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
    }
    SceneState& state() { return scene.sceneState(); }
    double frameTime(int frame) const { return scene.sceneState().m_simulationFrameMapper.computeFrameTime(frame); }
    void atFrame(int frame) { state().m_time = frameTime(frame); }
    std::vector<unsigned int> ids() const
    {
        const auto* column = liquid->particlesConst()->getTypedBuffer<unsigned int>("ID");
        return std::vector<unsigned int>(column->typedData(), column->typedData() + liquid->getNumParticles());
    }
    std::uint8_t& flag(std::size_t i)
    {
        return liquid->particleColumns().getTypedBuffer<std::uint8_t>("Flags")->typedData()[i];
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
    MerixSolver* liquid = nullptr;
    LatticeSource* source = nullptr;
};

struct RecordWords
{
    std::int32_t version;
    std::uint32_t solverId;
    std::uint32_t firstId;
    std::uint32_t endId;
};

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(QFileInfo(path).dir().mkpath(QStringLiteral(".")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray recordBytes(std::int32_t version, std::uint32_t solver, std::uint32_t first, std::uint32_t end)
{
    const RecordWords words { version, solver, first, end };
    return QByteArray(reinterpret_cast<const char*>(&words), sizeof(words));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kUnsupported
    = QStringLiteral("Block values saved in unsupported format. You should reset and resimulate your scene.");
const QString kFieldIgnored = QStringLiteral("Ignoring connected velocity field because an error occured!");

} // namespace

// When it emits.

TEST(OneTimeSourceEmission, EmitsOnlyAtExactlyTheTimeOfItsFrame)
{
    OneTimeScene s;
    ASSERT_NE(s.source, nullptr);
    ASSERT_EQ(s.source->receiver(), s.liquid);
    s.source->setEmitFrame(12);
    const double t = s.frameTime(12);
    ASSERT_DOUBLE_EQ(t, 0.24);
    for (const double time : { 0.0, std::nextafter(t, 0.0), std::nextafter(t, 1.0), s.frameTime(13) }) {
        s.state().m_time = time;
        EXPECT_FALSE(s.source->sourceEmitsAtTime(s.state())) << time;
    }
    s.state().m_time = t;
    EXPECT_TRUE(s.source->sourceEmitsAtTime(s.state()));

    // Past the last rate segment the frame's time is extrapolated at that segment's rate.
    s.state().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 50.0 }, { 0.1, 5.0, 10.0 } });
    s.state().m_time = 0.1 + 7.0 / 10.0;
    EXPECT_TRUE(s.source->sourceEmitsAtTime(s.state()));

    s.liquid->setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(s.source->sourceEmitsAtTime(s.state())) << "a receiver that takes no particles";
}

TEST(OneTimeSourceEmission, HandsOverTheBlockOnceAndRecordsItsIds)
{
    OneTimeScene s(100);
    s.source->count = 50;
    s.source->setEmitFrame(12);
    s.source->setVelocity(vec3d(1.0, -2.0, 2.0));
    s.source->setDrawParticlePositions(true);
    s.atFrame(12);
    s.source->update(s.state(), 0.01);

    EXPECT_EQ(s.source->generations, 1);
    ASSERT_EQ(s.liquid->getNumParticles(), 150u);
    const auto* velocity = s.liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    const auto* position = s.liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t i = 100; i < 150; ++i) {
        EXPECT_EQ(velocity[i], vec3f(1.0f, -2.0f, 2.0f)) << i;
        EXPECT_EQ(position[i], s.source->lattice(static_cast<int>(i - 100))) << i;
    }
    EXPECT_GE(s.liquid->maxVelocity(), 3.0 - 1e-6);
    ASSERT_EQ(s.source->emitInformation().count(12), 1u);
    const OneTimeSource::EmitInformation& record = s.source->emitInformation().at(12);
    EXPECT_EQ(record.m_firstId, 100u);
    EXPECT_EQ(record.m_endId, 150u);
    EXPECT_EQ(record.m_solverId, s.liquid->uniqueID());
    EXPECT_TRUE(s.liquid->m_oneTimeEmission);

    EXPECT_EQ(s.source->releasingSet().numItems(), 0u) << "the set is emptied after the hand-over";
    EXPECT_EQ(s.source->releasingSet().findBuffer("Color"), nullptr) << "the preview is not sent";
    EXPECT_FALSE(s.source->drawParticlePositions());
    EXPECT_TRUE(s.source->dirtyParticleSampling());
}

TEST(OneTimeSourceEmission, APreparedRunAtTheEmitFrameReplacesTheEarlierBlock)
{
    OneTimeScene s(100);
    s.source->count = 50;
    s.source->setEmitFrame(12);
    s.atFrame(12);
    s.source->prepareForSimulation();
    ASSERT_EQ(s.liquid->getNumParticles(), 150u);

    // As loaded back for a restart at frame 12: the block and one particle marked as not the solver's own.
    s.flag(10) = ParticleSolver::kFlagDeleted;
    s.source->prepareForSimulation();
    EXPECT_EQ(s.source->generations, 2);
    std::vector<unsigned int> expected;
    for (unsigned int id = 0; id < 100; ++id)
        if (id != 10)
            expected.push_back(id);
    for (unsigned int id = 100; id < 150; ++id)
        expected.push_back(id);
    EXPECT_EQ(s.ids(), expected) << "the kept particles in order, then the block with the IDs it had";
    const OneTimeSource::EmitInformation& record = s.source->emitInformation().at(12);
    EXPECT_EQ(record.m_firstId, 100u);
    EXPECT_EQ(record.m_endId, 150u);

    // Prepared at any other frame it neither removes nor emits.
    s.atFrame(13);
    s.source->prepareForSimulation();
    EXPECT_EQ(s.liquid->getNumParticles(), 149u);
    EXPECT_EQ(s.source->generations, 2);
}

TEST(OneTimeSourceEmission, ASourceWithoutInitialVelocitiesKeepsTheGeneratedOnes)
{
    OneTimeScene s;
    s.source->setVelocity(vec3d(5.0, 0.0, 0.0));
    s.source->setApplyInitialVelocities(false);
    s.source->update(s.state(), 0.01);
    ASSERT_EQ(s.liquid->getNumParticles(), 8u);
    EXPECT_EQ(s.liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData()[3], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(s.liquid->maxVelocity(), 0.0);
}

// Emission records on disk.

TEST(OneTimeSourceRecords, TheEmitFrameRecordIsSixteenBytesInItsFrameFile)
{
    QTemporaryDir folder;
    OneTimeScene s(100);
    Merix::Test::saveSceneInto(s.scene.serializer(), folder.path());
    s.source->count = 50;
    s.source->setEmitFrame(12);
    s.atFrame(12);
    s.source->update(s.state(), 0.01);

    const QString path = s.source->recordFilePath(12);
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("000012.mxstate"));
    EXPECT_EQ(s.source->saveFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(readFile(path), recordBytes(1, s.liquid->uniqueID(), 100, 150));

    s.atFrame(13);
    EXPECT_EQ(s.source->saveFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_FALSE(QFile::exists(s.source->recordFilePath(13))) << "no record, no file";

    // A record already in memory wins over the file's values.
    s.atFrame(12);
    writeFile(path, recordBytes(1, 77, 1, 2));
    EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(s.source->emitInformation().at(12).m_firstId, 100u);

    // A frame without one takes the file's, when it describes the receiver's particles.
    writeFile(s.source->recordFilePath(20), recordBytes(1, s.liquid->uniqueID(), 120, 170));
    s.atFrame(20);
    EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnFail) << "IDs 150 to 169 are none";
    EXPECT_FALSE(s.source->emitInformation().contains(20));
    writeFile(s.source->recordFilePath(20), recordBytes(1, s.liquid->uniqueID(), 100, 150));
    EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
    const OneTimeSource::EmitInformation& loaded = s.source->emitInformation().at(20);
    EXPECT_EQ(loaded.m_solverId, s.liquid->uniqueID());
    EXPECT_EQ(loaded.m_firstId, 100u);
    EXPECT_EQ(loaded.m_endId, 150u);
    // One that names another object is not taken.
    writeFile(s.source->recordFilePath(21), recordBytes(1, 77, 100, 150));
    s.atFrame(21);
    EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnFail);
    EXPECT_FALSE(s.source->emitInformation().contains(21));
}

TEST(OneTimeSourceRecords, FilesThatAreNotAWholeRecordAreRefused)
{
    QTemporaryDir folder;
    OneTimeScene s;
    Merix::Test::saveSceneInto(s.scene.serializer(), folder.path());
    s.atFrame(4);
    const QString path = s.source->recordFilePath(4);
    {
        MessageCapture capture;
        EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnCannotOpenFile) << "missing";
        EXPECT_TRUE(capture.messages().empty());
    }
    const QByteArray whole = recordBytes(1, 7, 0, 4);
    for (const QByteArray& bytes : { recordBytes(2, 7, 0, 4), recordBytes(-1, 7, 0, 4), whole.left(15), whole.left(4),
             whole.left(3), QByteArray() }) {
        SCOPED_TRACE(bytes.size());
        writeFile(path, bytes);
        MessageCapture capture;
        EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnFail);
        EXPECT_TRUE(capture.contains(QtWarningMsg, kUnsupported));
        EXPECT_EQ(s.source->emitInformation().count(4), 0u);
    }
}

TEST(OneTimeSourceRecords, ARecordThatCannotBeWrittenWholeFailsTheFrameAndKeepsTheOldFile)
{
    QTemporaryDir folder;
    OneTimeScene s;
    Merix::Test::saveSceneInto(s.scene.serializer(), folder.path());
    s.source->update(s.state(), 0.01);
    ASSERT_EQ(s.source->saveFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
    const QString path = s.source->recordFilePath(0);
    const QByteArray old = readFile(path);
    ASSERT_EQ(old.size(), 16);

    // The next emission at this frame, written while files may not grow beyond 8 bytes: the frame fails as a
    // receiver's frame that cannot be written does, never passes as saved.
    s.liquid->setNextParticleId(500);
    s.source->update(s.state(), 0.01);
    MessageCapture capture;
    std::string failure;
    {
        const Merix::Test::FileSizeLimit limit(8);
        ASSERT_TRUE(limit.active());
        try {
            s.source->saveFrameData(s.state());
        } catch (const IoFailure& error) {
            failure = error.what();
        }
    }

    // The reason follows in brackets; a size limit is no state of the file system that it could name.
    const std::string expected = "Writing solver data to disk failed for file location: " + path.toStdString() + " (";
    EXPECT_EQ(failure.substr(0, expected.size()), expected);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(failure)));
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(s.source->emitInformation().at(0).m_firstId, 500u) << "the record stays in memory";
}

// Removing an earlier emission.

TEST(OneTimeSourceRemoval, RemovesTheRangeAndTheForeignParticlesInOrderOnEveryPath)
{
    const std::size_t count = 6000; // above the parallel threshold of the key pass
    for (const Sort::SortingMethod method : { Sort::SortingMethod::FullyParallelSort,
             Sort::SortingMethod::ParallelStableSort, Sort::SortingMethod::STLSort }) {
        for (const int threads : { 1, 4 }) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(method) << " at " << threads);
            Merix::Test::MaxThreadsGuard guard(threads);
            Sort& sorting = Merix::Core::InlineSingleton<Sort>::Instance();
            sorting.sortingMethod = method;
            OneTimeScene s(count);
            s.source->setParticleIndexRange({ 1000, 4000 });
            for (const std::size_t i : { 0u, 999u, 4000u, 5999u })
                s.flag(i) = ParticleSolver::kFlagDeleted;
            s.source->deleteEmittedParticles(s.state());
            sorting.sortingMethod = Sort::SortingMethod::FullyParallelSort;

            std::vector<unsigned int> expected;
            for (unsigned int id = 1; id < 999; ++id)
                expected.push_back(id);
            for (unsigned int id = 4001; id < 5999; ++id)
                expected.push_back(id);
            EXPECT_EQ(s.ids(), expected);
            EXPECT_EQ(s.liquid->nextParticleId(), 5999u);
            const auto* position = s.liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
            EXPECT_EQ(position[998][0], 4001.0f) << "the other columns move along";
        }
    }
}

TEST(OneTimeSourceRemoval, WithoutARecordOrASolverNothingChanges)
{
    struct Case
    {
        const char* what;
        int recordFrame;
        bool deleteSolver;
        std::pair<unsigned int, unsigned int> range;
        std::size_t kept;
        unsigned int nextId;
    };
    for (const Case& c : { Case { "no record at this frame", 3, false, { 2, 5 }, 10, 1234 },
             Case { "the solver is gone", 0, true, { 2, 5 }, 10, 1234 },
             Case { "an empty range still drops the foreign particle", 0, false, { 10, 10 }, 9, 9 } }) {
        SCOPED_TRACE(c.what);
        OneTimeScene s(10);
        s.flag(9) = ParticleSolver::kFlagDeleted;
        s.liquid->setNextParticleId(1234);
        s.source->setEmitFrame(c.recordFrame);
        s.source->setParticleIndexRange(c.range);
        if (c.deleteSolver)
            s.solvers.managed.scene.removeNodeFromMap(s.liquid->uniqueID());
        s.source->deleteEmittedParticles(s.state());
        EXPECT_EQ(s.liquid->getNumParticles(), c.kept);
        EXPECT_EQ(s.liquid->nextParticleId(), c.nextId);
        if (c.deleteSolver)
            s.solvers.managed.scene.addNodeToMap(s.liquid, s.liquid->uniqueID());
    }
}

TEST(OneTimeSourceRemoval, ARecordThatDoesNotDescribeTheReceiversParticlesStopsTheRunBeforeAnyChange)
{
    struct Case
    {
        const char* what;
        std::pair<unsigned int, unsigned int> range;
        const char* cause;
    };
    for (const Case& c : { Case { "a range beside the particles", { 8, 20 },
                               "it records the 12 particles of the IDs 8 to 20, and the liquid holds 2 of them" },
             Case { "an empty range below the particles", { 4, 4 },
                 "it records no particles from the ID 4 on, and \"Liquid\" holds 6 of them" } }) {
        SCOPED_TRACE(c.what);
        OneTimeScene s(10);
        s.source->setParticleIndexRange(c.range);
        try {
            s.source->deleteEmittedParticles(s.state());
            ADD_FAILURE() << "removed";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
            EXPECT_EQ(text.rfind("\"Block\" cannot emit again at frame 0: its emission record ", 0), 0u) << text;
        }
        EXPECT_EQ(s.liquid->getNumParticles(), 10u);
    }
}

TEST(OneTimeSourceRemoval, AWorkerCopyIsRecordedAsItsSceneSolverAndFoundBack)
{
    OneTimeScene s;
    Merix::Test::SceneTestSolver* sceneSolver = s.solvers.add(QStringLiteral("Fluid"));
    RecordingSolver worker;
    Merix::Test::TestParticleSolver remote;
    sceneSolver->linkMpiCompanions(&worker, &remote);
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &s.liquid->particleEmitterInputSlot());
    ConnectionSlotInterface::connect_throw(&s.source->particleEmitterOutputSlot(), &worker.particleEmitterInputSlot());
    worker.addParticles_withoutmpiFiltering(Merix::Test::particleBatch(std::vector<vec3f>(6)), false, false);

    s.source->setParticleIndexRange({ 2, 4 });
    EXPECT_EQ(s.source->emitInformation().at(0).m_solverId, sceneSolver->uniqueID());
    s.source->deleteEmittedParticles(s.state());
    ASSERT_EQ(worker.getNumParticles(), 4u);
    EXPECT_EQ(worker.id(2), 4u);
    EXPECT_EQ(sceneSolver->getNumParticles(), 0u);
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &worker.particleEmitterInputSlot());
}

// Initial velocities.

namespace {

/// A velocity field of 2·position + (0, 0, 1), or one that fails to prepare or at one particle.
class ShearField : public Merix::Test::TestTensorField
{
public:
    enum class Failure { None, Prepare, AtSecondParticle, Default };
    explicit ShearField(Failure failure = Failure::None)
        : TestTensorField(TensorFieldEnums::Velocity)
        , m_failure(failure)
    { }
    void prepareAccess() override
    {
        if (m_failure == Failure::Prepare)
            throw std::runtime_error("no data");
    }
    vec3d getVectorAtPos(const vec3d& p, const vec3d& fallback) const override
    {
        if (m_failure == Failure::Default)
            return fallback;
        if (m_failure == Failure::AtSecondParticle && p[0] > 0.05 && p[0] < 0.15 && p[1] == 0.0 && p[2] == 0.0)
            throw std::runtime_error("outside");
        return vec3d(2.0 * p[0], 2.0 * p[1], 2.0 * p[2] + 1.0);
    }

private:
    Failure m_failure;
};

} // namespace

TEST(OneTimeSourceVelocities, TheConstantOrTheLastVelocityField)
{
    using Failure = ShearField::Failure;
    const vec3d constant(0.0, 3.0, -4.0);
    const vec3f constantF(0.0f, 3.0f, -4.0f);
    // The farthest lattice point is (0.3, 0.3, 0.2): speed |(0.6, 0.6, 1.4)|.
    const float fieldMax = std::sqrt(0.6f * 0.6f + 0.6f * 0.6f + 1.4f * 1.4f);
    struct Case
    {
        const char* what;
        std::vector<Failure> fields;
        bool fieldVelocities;
        float speed;
        bool ignoredMessage;
    };
    for (const Case& c : {
             Case { "no field", {}, false, 5.0f, false },
             Case { "a field that answers its default", { Failure::Default }, false, 5.0f, false },
             Case { "a field", { Failure::None }, true, fieldMax, false },
             Case { "the later of two fields", { Failure::Default, Failure::None }, true, fieldMax, false },
             Case { "a field that cannot prepare", { Failure::Prepare }, false, 5.0f, true },
             Case { "a field that fails at one particle", { Failure::AtSecondParticle }, true, 5.0f, true },
         }) {
        SCOPED_TRACE(c.what);
        LatticeSource source;
        source.count = 48;
        source.setVelocity(constant);
        source.generateParticles();
        Merix::Test::TestTensorField temperature(TensorFieldEnums::Temperature);
        ConnectionSlotInterface::connect_throw(&temperature.output(), &source.tensorFieldInputSlot());
        std::vector<std::unique_ptr<ShearField>> fields;
        for (const Failure failure : c.fields) {
            fields.push_back(std::make_unique<ShearField>(failure));
            ConnectionSlotInterface::connect_throw(&fields.back()->output(), &source.tensorFieldInputSlot());
        }
        MessageCapture capture;
        EXPECT_FLOAT_EQ(source.setInitialVelocities(), c.speed);
        EXPECT_EQ(capture.contains(QtCriticalMsg, kFieldIgnored), c.ignoredMessage);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), c.ignoredMessage ? 1u : 0u) << "reported once";
        const auto* v = source.releasingSet().getTypedBuffer<vec3f>("Velocity")->typedData();
        for (int i = 0; i < source.count; ++i) {
            const vec3f p = source.lattice(i);
            const bool failedHere = c.fields == std::vector<Failure> { Failure::AtSecondParticle } && i == 1;
            const vec3f expected
                = c.fieldVelocities && !failedHere ? vec3f(2.0f * p[0], 2.0f * p[1], 2.0f * p[2] + 1.0f) : constantF;
            EXPECT_NEAR(v[i][0], expected[0], 1e-6f) << i;
            EXPECT_NEAR(v[i][1], expected[1], 1e-6f) << i;
            EXPECT_NEAR(v[i][2], expected[2], 1e-6f) << i;
        }
        for (auto& field : fields)
            ConnectionSlotInterface::disconnect(&field->output(), &source.tensorFieldInputSlot());
        ConnectionSlotInterface::disconnect(&temperature.output(), &source.tensorFieldInputSlot());
    }
}

// Settings and preview.

TEST(OneTimeSourceSettings, VelocityComponentsSignalOnlyRealChanges)
{
    LatticeSource source;
    std::vector<vec3d> signalled;
    QObject::connect(
        &source, &OneTimeSource::velocityChanged, [&signalled](const vec3d& v) { signalled.push_back(v); });
    source.setVelocity(vec3d(0.0, 0.0, 0.0));
    source.setVelocityY(2.0);
    source.setVelocityY(2.0);
    EXPECT_TRUE(source.setProperty("velocityZ", -1.0));
    EXPECT_EQ(signalled, (std::vector<vec3d> { vec3d(0.0, 2.0, 0.0), vec3d(0.0, 2.0, -1.0) }));
    EXPECT_EQ(source.property("velocityY").toDouble(), 2.0);

    source.setDirtyParticleSampling(false);
    source.setEmitFrame(7);
    EXPECT_FALSE(source.dirtyParticleSampling()) << "the frame alone does not change the particles";
    source.setPosition(vec3d(1.0, 0.0, 0.0));
    source.updateWorldTransform();
    EXPECT_TRUE(source.dirtyParticleSampling()) << "a moved source samples anew";
    EXPECT_EQ(source.property("particlesToGenerate").toInt(), 8);
}

TEST(OneTimeSourceSettings, ThePreviewIsColouredAndEndsWithANewSpacing)
{
    LatticeSource source;
    source.setColor(Color32(10, 20, 30, 255));
    source.colorizeParticles(); // no preview: nothing to paint
    source.setDrawParticlePositions(true);
    source.setDrawParticlePositions(true);
    source.generateParticles();
    source.colorizeParticles();
    const auto* colors = source.releasingSet().getTypedBuffer<Color32>("Color")->typedData();
    for (int i = 0; i < source.count; ++i)
        EXPECT_EQ(colors[i], Color32(10, 20, 30, 255)) << i;

    source.setDirtyParticleSampling(false);
    source.setSourceSpacing(0.02);
    EXPECT_FALSE(source.drawParticlePositions());
    EXPECT_EQ(source.releasingSet().findBuffer("Color"), nullptr);
    EXPECT_TRUE(source.dirtyParticleSampling());

    source.setDirtyParticleSampling(false);
    source.reset();
    EXPECT_EQ(source.releasingSet().numItems(), 0u);
    EXPECT_TRUE(source.dirtyParticleSampling());
}

// MPI workers.

TEST(OneTimeSourceMpi, TheMasterGeneratesAndBroadcastsItsParticles)
{
    OneTimeScene s;
    RecordingSolver solver;
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &s.liquid->particleEmitterInputSlot());
    ConnectionSlotInterface::connect_throw(&s.source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
    s.source->count = 3;
    s.source->setVelocity(vec3d(1.0, 0.0, 0.0));
    ReplayMpiBackend::Traffic traffic;
    {
        ReplayMpiBackend::Installed backend(2, 0, &traffic);
        s.source->emitNow(s.state(), 0.01);
    }
    EXPECT_EQ(s.source->generations, 1);
    ASSERT_EQ(traffic.sent.size(), 3u) << "the count, then \"Position\" and \"Velocity\"";
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf<std::uint64_t>(3));
    std::vector<vec3f> positions(3);
    ASSERT_EQ(traffic.sent[1].bytes.size(), sizeof(vec3f) * 3);
    std::memcpy(positions.data(), traffic.sent[1].bytes.data(), sizeof(vec3f) * 3);
    EXPECT_EQ(positions, solver.positions);
    EXPECT_EQ(traffic.sent[2].bytes.size(), sizeof(vec3f) * 3);
    EXPECT_EQ(solver.velocities, std::vector<vec3f>(3, vec3f(1.0f, 0.0f, 0.0f)));
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
}

TEST(OneTimeSourceMpi, AWorkerHandsOverExactlyTheMastersParticles)
{
    OneTimeScene s;
    RecordingSolver solver;
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &s.liquid->particleEmitterInputSlot());
    ConnectionSlotInterface::connect_throw(&s.source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
    const std::vector<vec3f> positions { vec3f(1, 2, 3), vec3f(4, 5, 6) };
    const std::vector<vec3f> velocities { vec3f(0, 0, 1), vec3f(0, 0, 2) };
    const auto bytes = [](const std::vector<vec3f>& items) {
        ReplayMpiBackend::Bytes out(items.size() * sizeof(vec3f));
        std::memcpy(out.data(), items.data(), out.size());
        return out;
    };
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[0] = { ReplayMpiBackend::bytesOf<std::uint64_t>(2), bytes(positions), bytes(velocities) };
    {
        ReplayMpiBackend::Installed backend(2, 1, &traffic);
        s.source->emitNow(s.state(), 0.01);
    }
    EXPECT_EQ(s.source->generations, 0) << "workers never generate";
    EXPECT_EQ(solver.positions, positions);
    EXPECT_EQ(solver.velocities, velocities);
    EXPECT_EQ(solver.maxVelocity(), 0.0);
    EXPECT_TRUE(traffic.inbox[0].empty());
    ConnectionSlotInterface::disconnect(&s.source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
}

TEST(OneTimeSourceMpi, LoadedRecordsReachEveryWorker)
{
    QTemporaryDir folder;
    OneTimeScene s;
    Merix::Test::saveSceneInto(s.scene.serializer(), folder.path());
    s.atFrame(2);
    const OneTimeSource::EmitInformation record { 5, 9, 42 };
    {
        SCOPED_TRACE("master, file present");
        writeFile(s.source->recordFilePath(2), recordBytes(1, 42, 5, 9));
        ReplayMpiBackend::Traffic traffic;
        ReplayMpiBackend::Installed backend(2, 0, &traffic);
        EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
        ASSERT_EQ(traffic.sent.size(), 2u);
        EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf<unsigned char>(1));
        EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::bytesOf(record));
    }
    {
        SCOPED_TRACE("master, no file");
        s.atFrame(3);
        ReplayMpiBackend::Traffic traffic;
        ReplayMpiBackend::Installed backend(2, 0, &traffic);
        EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnCannotOpenFile);
        ASSERT_EQ(traffic.sent.size(), 1u);
        EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf<unsigned char>(0));
    }
    for (const unsigned char loaded : std::initializer_list<unsigned char> { 0, 1 }) {
        SCOPED_TRACE(testing::Message() << "worker, loaded " << int(loaded));
        s.atFrame(6 + loaded);
        ReplayMpiBackend::Traffic traffic;
        traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(loaded));
        if (loaded)
            traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(record));
        ReplayMpiBackend::Installed backend(2, 1, &traffic);
        EXPECT_EQ(s.source->loadFrameData(s.state()), Constants::ReturnType::ReturnSuccess);
        EXPECT_EQ(s.source->emitInformation().count(6 + loaded), loaded);
        if (loaded) {
            EXPECT_EQ(s.source->emitInformation().at(7).m_solverId, 42u);
        }
        EXPECT_TRUE(traffic.sent.empty());
    }
}
