// Runs under mpiexec: a frame read on the first worker reaches every worker and each worker object keeps the
// particles of its own domain; deleted-particle records of all workers are gathered into one file; and the gather
// itself in small pieces.

#include "core/buffers/buffer_set.h"
#include "core/persistence/scene_serializer.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_history.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/max_threads_guard.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "distribution/mpi_ranks.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedFrameDataTest {

/// A liquid of a saved scene on every worker, with its worker object and remote solver; the decomposition splits
/// (0, 0, 0)-(2W, 2, 2) along x, two units per worker. The scene time lies in frame 3.
struct DistributedScene : testing::Test
{
    DistributedScene()
    {
        const auto w = static_cast<float>(numRanks());
        world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2 * w, 2, 2)));
        Merix::Test::saveSceneInto(scene.managed.scene.serializer(), folder.path());
        solver = scene.add(QStringLiteral("Water"));
        worker = dynamic_cast<Merix::Test::TestParticleSolver*>(solver->getAssociatedMpiWorkerObject());
        SceneState& state = scene.managed.scene.sceneState();
        Merix::Test::setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(3) + 1e-6);
        QDir().mkpath(QFileInfo(solver->frameDataStorageItem()->absolutePath({ 3 })).absolutePath());
    }
    ~DistributedScene() override
    {
        // The companions belong to the scene's manager, as the solver does.
        scene.managed.leaveScene();
    }

    Merix::Test::MaxThreadsGuard threads { 2 };
    QTemporaryDir folder;
    Merix::Test::SolverScene scene;
    Merix::Test::SceneTestSolver* solver = nullptr;
    Merix::Test::TestParticleSolver* worker = nullptr;
};

TEST_F(DistributedScene, ALoadedFrameReachesEveryWorkerAndEachKeepsItsDomain)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    ASSERT_NE(worker, nullptr);
    // Positions 0.0, 0.5, ... up to the far end: the ones on a boundary x = 2w belong to the worker whose box starts
    // there. Worker 0 alone holds the frame, with a column the other workers' solvers do not have.
    const std::size_t count = 4 * numRanks();
    if (ownRank() == 0) {
        solver->particleSet().addUniqueBuffer<float>("Density", false)->setFlags(3);
        solver->resizeParticlesVector(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            solver->id(i) = static_cast<unsigned int>(100 + i);
            solver->position(i) = vec3f(0.5f * float(i), 1.0f, 1.0f);
        }
        float* density = solver->particleSet().getTypedBuffer<float>("Density")->typedData();
        for (std::size_t i = 0; i < count; ++i)
            density[i] = 1000.0f + float(i);
        solver->setUseCompression(false);
        ASSERT_EQ(solver->saveFrameData(scene.managed.scene.sceneState()), Constants::ReturnType::ReturnSuccess);
        solver->particleSet().removeBuffer(solver->particleSet().findBuffer("Density"));
        solver->resizeParticlesVector(0, false);
    }
    worker->particleSet().addUniqueBuffer<float>("Density", false);

    EXPECT_EQ(solver->loadFrameData(scene.managed.scene.sceneState()), Constants::ReturnType::ReturnSuccess);

    ASSERT_EQ(solver->getNumParticles(), count);
    ASSERT_NE(solver->particlesConst()->findBuffer("Density"), nullptr);
    const AABB& box = world().workerNodes()[ownRank()].m_ownershipAABB;
    std::vector<unsigned int> expected;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(solver->id(i), 100 + i);
        if (MPI::ownsPosition(box, solver->position(i).data()))
            expected.push_back(static_cast<unsigned int>(100 + i));
    }
    std::vector<unsigned int> kept;
    const float* density = worker->particleSet().getTypedBuffer<float>("Density")->typedData();
    for (std::size_t i = 0; i < worker->getNumParticles(); ++i) {
        kept.push_back(worker->id(i));
        EXPECT_EQ(density[i], 1000.0f + float(worker->id(i) - 100));
    }
    EXPECT_EQ(kept, expected);
    // A box that starts on a lattice position keeps the particle there (its neighbour's box ends there).
    const float start = box.min()[0];
    if (ownRank() > 0 && start > 0.0f && start < 0.5f * float(count) && std::fmod(start, 0.5f) == 0.0f) {
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front(), 100 + static_cast<unsigned int>(2.0f * start));
    }
}

TEST_F(DistributedScene, DeletedParticleRecordsOfAllWorkersGoIntoOneFile)
{
    ASSERT_NE(worker, nullptr);
    // Worker w records w + 1 deletions, with IDs 10w, 10w + 1, ... at time w.
    worker->resizeParticlesVector(ownRank() + 1, false);
    std::vector<DeletedParticlesSerializer::ParticleData> deleted;
    for (std::uint32_t k = 0; k <= ownRank(); ++k) {
        worker->id(k) = 10 * ownRank() + k;
        deleted.push_back({ k, vec3f(float(ownRank()), 0, 0), DeletedParticlesSerializer::CflViolation });
    }
    worker->getDeletedParticlesSerializer()->addParticles(deleted, worker, double(ownRank()));

    EXPECT_TRUE(worker->getDeletedParticlesSerializer()->serialize()) << "a worker object writes nothing";
    EXPECT_TRUE(solver->getDeletedParticlesSerializer()->serialize());

    // The worker object of the first worker reads what its scene solver wrote; the others read nothing.
    worker->getDeletedParticlesSerializer()->clear();
    EXPECT_TRUE(worker->getDeletedParticlesSerializer()->deserialize());
    const std::vector<DeletedParticlesSerializer::Record> records = worker->getDeletedParticlesSerializer()->records();
    if (ownRank() != 0) {
        EXPECT_TRUE(records.empty());
        return;
    }
    std::vector<unsigned int> ids;
    std::vector<double> times;
    for (const DeletedParticlesSerializer::Record& record : records) {
        ids.push_back(record.m_id);
        times.push_back(record.m_time);
    }
    std::vector<unsigned int> expectedIds;
    std::vector<double> expectedTimes;
    for (std::uint32_t w = 0; w < numRanks(); ++w)
        for (std::uint32_t k = 0; k <= w; ++k) {
            expectedIds.push_back(10 * w + k);
            expectedTimes.push_back(double(w));
        }
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(times, expectedTimes);
}

TEST_F(DistributedScene, TheLineageOfAllWorkersGoesIntoOneFileThatTheFirstWorkerReads)
{
    ASSERT_NE(worker, nullptr);
    // Worker w made w + 1 particles by resampling, with IDs 10w, 10w + 1, ... and parent w.
    std::vector<ParticleHistory::ParticleWithParent> made;
    for (std::uint32_t k = 0; k <= ownRank(); ++k)
        made.push_back({ 10 * ownRank() + k, ownRank(), 0 });
    worker->getParticleHistory()->addParticles(made);
    worker->getParticleHistory()->saveToFile();
    solver->getParticleHistory()->saveToFile();
    const QString path = QFileInfo(solver->frameDataStorageItem()->absolutePath({ 3 })).absolutePath()
        + QStringLiteral("/particle_history.ph");

    ParticleHistory& history = *worker->getParticleHistory();
    history.cropAfter(0);
    history.loadFromFile();
    if (ownRank() != 0) {
        EXPECT_EQ(history.numRecords(), 0u) << "only the first worker reads";
        return;
    }
    EXPECT_TRUE(QFile::exists(path));
    history.prepareForQueries();
    std::size_t expected = 0;
    for (std::uint32_t w = 0; w < numRanks(); ++w)
        for (std::uint32_t k = 0; k <= w; ++k) {
            ++expected;
            const ParticleHistory::ParentLookup lookup = history.getParent(10 * w + k);
            EXPECT_TRUE(lookup.found) << 10 * w + k;
            EXPECT_EQ(lookup.parent.parentId, w);
        }
    EXPECT_EQ(history.numRecords(), expected);
}

TEST(DistributedGather, SmallPiecesArriveInWorkerOrderAndAreAnnounced)
{
    // Worker w sends 5 + w items; 16-byte pieces are 4 floats or one 3-vector and a bit (one item per message).
    BufferSet local;
    BufferSet::TypedBufferRef<float> value;
    BufferSet::TypedBufferRef<vec3f> position;
    local.addUniqueBuffer<float>("Value", false, &value, 0.0f)->setFlags(2);
    local.addUniqueBuffer<vec3f>("Position", false, &position, vec3f(0, 0, 0))->setFlags(2);
    local.addUniqueBuffer<float>("Scratch", false)->setFlags(0);
    const std::uint32_t rank = ownRank();
    local.resize(5 + rank);
    for (std::uint32_t i = 0; i < 5 + rank; ++i) {
        value[i] = float(100 * rank + i);
        position[i] = vec3f(float(rank), float(i), 0);
    }
    BufferSet out;
    out.addUniqueBuffer<float>("Value", false)->setFlags(2);
    out.addUniqueBuffer<vec3f>("Position", false)->setFlags(2);
    MPI::BufferStreamFunc stream;
    bool started = false;
    world().gatherBufferSet(
        local, 0, &out, &stream, [&started] { started = true; }, 16);
    if (rank != 0) {
        EXPECT_EQ(out.numItems(), 0u);
        return;
    }
    EXPECT_TRUE(started);
    std::size_t total = 0;
    for (std::uint32_t w = 0; w < numRanks(); ++w)
        total += 5 + w;
    ASSERT_EQ(out.numItems(), total);
    EXPECT_EQ(stream("Value", total), total);
    const float* values = out.getTypedBuffer<float>("Value")->typedData();
    const vec3f* positions = out.getTypedBuffer<vec3f>("Position")->typedData();
    std::size_t at = 0;
    for (std::uint32_t w = 0; w < numRanks(); ++w)
        for (std::uint32_t i = 0; i < 5 + w; ++i, ++at) {
            EXPECT_EQ(values[at], float(100 * w + i));
            EXPECT_EQ(positions[at], vec3f(float(w), float(i), 0));
        }
}

} // namespace DistributedFrameDataTest
