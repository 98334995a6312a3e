// Runs under mpiexec: a one-time block generated on the first worker reaches every worker, each keeps the part in
// its own domain under one ID range, an emission record read on the first worker reaches every worker, and a
// restart at the emission frame replaces the block on every worker.

#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/max_threads_guard.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "distribution/mpi_ranks.h"
#include "solvers/solver_scene_support.h"
#include "sources/lattice_source.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedOneTimeSourceTest {

/// A liquid with its worker object on every worker and two lattice sources feeding the worker object; the
/// decomposition splits (0, 0, 0)-(2W, 2, 2) along x, two units per worker.
struct DistributedBlock : testing::Test
{
    DistributedBlock()
    {
        const auto w = static_cast<float>(numRanks());
        world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2 * w, 2, 2)));
        Merix::Test::saveSceneInto(scene.managed.scene.serializer(), folder.path());
        scene.managed.root.registerFactory(scene.liquids, new Merix::Test::LatticeSourceFactory());
        solver = scene.add(QStringLiteral("Water"));
        worker = dynamic_cast<Merix::Test::TestParticleSolver*>(solver->getAssociatedMpiWorkerObject());
        for (const char* name : { "Block", "Copy" }) {
            auto* source = static_cast<Merix::Test::LatticeSource*>(
                scene.liquids.createObject(QStringLiteral("Lattice source"), QString::fromLatin1(name)));
            scene.managed.enter(source);
            sources.push_back(source);
        }
    }
    ~DistributedBlock() override
    {
        for (Merix::Test::LatticeSource* source : sources)
            if (source->receiver() == worker)
                ConnectionSlotInterface::disconnect(
                    &source->particleEmitterOutputSlot(), &worker->particleEmitterInputSlot());
        scene.managed.leaveScene();
    }
    SceneState& state() { return scene.managed.scene.sceneState(); }
    std::vector<vec3f> workerPositions() const
    {
        std::vector<vec3f> positions;
        for (std::size_t i = 0; i < worker->getNumParticles(); ++i)
            positions.push_back(worker->position(i));
        return positions;
    }

    Merix::Test::MaxThreadsGuard threads { 2 };
    QTemporaryDir folder;
    Merix::Test::SolverScene scene;
    Merix::Test::SceneTestSolver* solver = nullptr;
    Merix::Test::TestParticleSolver* worker = nullptr;
    std::vector<Merix::Test::LatticeSource*> sources;
};

TEST_F(DistributedBlock, TheBlockIsSharedRecordedAndReplacedOnEveryWorker)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    ASSERT_NE(worker, nullptr);
    Merix::Test::LatticeSource& block = *sources[0];
    ConnectionSlotInterface::connect_throw(&block.particleEmitterOutputSlot(), &worker->particleEmitterInputSlot());
    // One row along x through every worker's domain, two particles per unit.
    block.count = static_cast<int>(4 * numRanks());
    block.columns = block.count;
    block.step = 0.5f;
    block.setEmitFrame(3);
    Merix::Test::setSceneTime(state(), state().m_simulationFrameMapper.computeFrameTime(3));
    block.update(state(), 0.01);

    EXPECT_EQ(block.generations, ownRank() == 0 ? 1 : 0) << "only the first worker generates";
    const AABB& box = world().workerNodes()[ownRank()].m_ownershipAABB;
    std::size_t owned = 0;
    for (int i = 0; i < block.count; ++i)
        owned += MPI::ownsPosition(box, block.lattice(i).data()) ? 1 : 0;
    EXPECT_EQ(worker->getNumParticles(), owned);
    for (std::size_t i = 0; i < worker->getNumParticles(); ++i)
        EXPECT_TRUE(MPI::ownsPosition(box, worker->position(i).data())) << i;
    ASSERT_EQ(block.emitInformation().count(3), 1u);
    const OneTimeSource::EmitInformation record = block.emitInformation().at(3);
    EXPECT_EQ(record.m_firstId, 0u);
    EXPECT_EQ(record.m_endId, static_cast<unsigned int>(block.count)) << "one range over all workers";
    EXPECT_EQ(record.m_solverId, solver->uniqueID()) << "the scene solver, not its worker object";

    // The first worker's record file reaches every worker through a source that has no record yet.
    Merix::Test::LatticeSource& copy = *sources[1];
    if (ownRank() == 0) {
        ASSERT_EQ(block.saveFrameData(state()), Constants::ReturnType::ReturnSuccess);
        const QString from = block.recordFilePath(3);
        const QString to = copy.recordFilePath(3);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(to).absolutePath()));
        ASSERT_TRUE(QFile::copy(from, to));
    }
    EXPECT_EQ(copy.loadFrameData(state()), Constants::ReturnType::ReturnSuccess);
    ASSERT_EQ(copy.emitInformation().count(3), 1u);
    EXPECT_EQ(copy.emitInformation().at(3).m_endId, record.m_endId);
    EXPECT_EQ(copy.emitInformation().at(3).m_solverId, record.m_solverId);

    // A run prepared at the emission frame removes the block from every worker and emits it again.
    const std::vector<vec3f> first = workerPositions();
    block.prepareForSimulation();
    EXPECT_EQ(workerPositions(), first);
    EXPECT_EQ(block.generations, ownRank() == 0 ? 2 : 0);
    const OneTimeSource::EmitInformation again = block.emitInformation().at(3);
    EXPECT_EQ(again.m_endId - again.m_firstId, record.m_endId) << "one range over all workers again";
    for (std::size_t i = 0; i < worker->getNumParticles(); ++i) {
        EXPECT_GE(worker->id(i), again.m_firstId);
        EXPECT_LT(worker->id(i), again.m_endId);
    }
}

} // namespace DistributedOneTimeSourceTest
