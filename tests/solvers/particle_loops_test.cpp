#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/particle_solver_blocks.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider.h"
#include "core/steps/particle_world_state.h"

#include "common/expect_critical.h"
#include "solvers/exchange_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::ExchangingState;
using Merix::Test::expectCriticalThrow;
using Merix::Test::RecordingSynchronizer;
using Merix::Test::TestParticleSolver;

namespace {

using Queue = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

/// A solver of `count` particles whose particles in `border` have neighbours on other workers.
void prepare(TestParticleSolver& solver, std::size_t count, const std::vector<std::uint32_t>& border)
{
    solver.resizeParticlesVector(count, false);
    solver.resizeNeighborLists(count);
    for (const std::uint32_t i : border)
        solver.m_ownNeighbors[i].m_flags = NeighborIndices::Remote;
    solver.m_borderParticleIndices = border;
}

} // namespace

TEST(ParticleLoops, WithoutDependenciesOneMapOverAllParticlesAndABarrier)
{
    TestParticleSolver solver;
    prepare(solver, 100, { 3, 50 });
    ParticleWorldState state;
    auto queue = std::make_unique<Queue>(4);
    std::vector<std::atomic<int>> visits(100);
    solver.mapSimulationParticles(state, {}, {}, queue, [&visits](std::size_t i) { ++visits[i]; });
    ASSERT_EQ(queue->getNumPerThreadOperations(), 2u);
    EXPECT_FALSE(queue->getPerThreadOperation(0)->isBarrier());
    EXPECT_TRUE(queue->getPerThreadOperation(1)->isBarrier());
    queue->execute();
    for (std::size_t i = 0; i < visits.size(); ++i)
        EXPECT_EQ(visits[i].load(), 1) << i;

    TestParticleSolver empty;
    auto none = std::make_unique<Queue>(4);
    empty.m_positionsConsistent = true;
    empty.mapSimulationParticles(state, { "Position" }, {}, none, [](std::size_t) {});
    EXPECT_EQ(none->getNumPerThreadOperations(), 0u);
    EXPECT_FALSE(empty.m_positionsConsistent) << "writing \"Position\" still clears the consistency";
    EXPECT_TRUE(empty.m_neighborsOutdated);
}

TEST(ParticleLoops, MissingNeighbourDataSplitsTheLoopAroundTheExchange)
{
    TestParticleSolver solver;
    prepare(solver, 6, { 1, 4 });
    ExchangingState exchange;
    std::vector<std::string>& log = exchange.log;
    ParticleWorldState& state = exchange.state;
    auto queue = std::make_unique<Queue>(1);
    solver.mapSimulationParticles(state, { "Velocity" },
        { ParticleSolver::fluidNeighborDependency("Position", 1),
            ParticleSolver::fluidNeighborDependency("Density", 2) },
        queue, [&log](std::size_t i) { log.push_back("particle " + std::to_string(i)); });
    EXPECT_TRUE(log.empty()) << "nothing runs before the queue";
    queue->execute();
    const std::vector<std::string> expected = { "request Position 1", "request Density 2", "particle 0", "particle 2",
        "particle 3", "particle 5", "wait Position", "wait Density", "particle 1", "particle 4" };
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(state.isNeighborDataAvailable(ParticleSolver::fluidNeighborDependency("Position", 1)));
    EXPECT_TRUE(state.isNeighborDataAvailable(ParticleSolver::fluidNeighborDependency("Density", 1)))
        << "range 2 serves range 1";

    // Now available: one map, and the written "Velocity" needs a fresh exchange.
    log.clear();
    auto again = std::make_unique<Queue>(1);
    solver.mapSimulationParticles(state, {}, { ParticleSolver::fluidNeighborDependency("Density", 1) }, again,
        [&log](std::size_t i) { log.push_back("particle " + std::to_string(i)); });
    EXPECT_EQ(again->getNumPerThreadOperations(), 2u);
    EXPECT_FALSE(state.isNeighborDataAvailable(ParticleSolver::fluidNeighborDependency("Velocity", 1)));
}

TEST(ParticleLoops, EveryParticleOnceOnManyThreadsAndWithoutBorderParticles)
{
    std::vector<std::string> log;
    RecordingSynchronizer synchronizer(&log);
    for (const std::vector<std::uint32_t>& border :
        { std::vector<std::uint32_t> {}, std::vector<std::uint32_t> { 0, 7, 999, 4095 } }) {
        TestParticleSolver solver;
        prepare(solver, 4096, border);
        ParticleWorldState state;
        state.addParticleSynchronizerToGroup("Fluids", &synchronizer);
        auto queue = std::make_unique<Queue>(4);
        std::vector<std::atomic<int>> visits(4096);
        solver.mapSimulationParticlesWithLocalData(
            state, {}, { ParticleSolver::fluidNeighborDependency("Position", 1) }, queue,
            [&visits](std::size_t i, int&) { ++visits[i]; }, ParallelUtils::ScheduleHints::dynamic(64));
        queue->execute();
        for (std::size_t i = 0; i < visits.size(); ++i)
            ASSERT_EQ(visits[i].load(), 1) << i;
    }
}

// The block form: the same structure as the per-particle loops, with ascending ranges instead of single indices.
TEST(ParticleLoops, TheBlockFormRunsWholeBlocksOrRunsAroundTheExchange)
{
    TestParticleSolver solver;
    prepare(solver, 6, { 1, 4 });
    ExchangingState exchange;
    std::vector<std::string>& log = exchange.log;
    ParticleWorldState& state = exchange.state;
    const auto record = [&log](std::size_t begin, std::size_t end) {
        log.push_back("particles " + std::to_string(begin) + "-" + std::to_string(end));
    };
    auto queue = std::make_unique<Queue>(1);
    mapSimulationParticleBlocks(solver, state, { "Velocity" },
        { ParticleSolver::fluidNeighborDependency("Position", 1),
            ParticleSolver::fluidNeighborDependency("Density", 2) },
        queue, record);
    EXPECT_TRUE(log.empty()) << "nothing runs before the queue";
    queue->execute();
    const std::vector<std::string> expected = { "request Position 1", "request Density 2", "particles 0-1",
        "particles 2-4", "particles 5-6", "wait Position", "wait Density", "particles 1-2", "particles 4-5" };
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(state.isNeighborDataAvailable(ParticleSolver::fluidNeighborDependency("Velocity", 1)))
        << "the written column is marked modified";

    log.clear();
    auto again = std::make_unique<Queue>(1);
    mapSimulationParticleBlocks(
        solver, state, {}, { ParticleSolver::fluidNeighborDependency("Density", 1) }, again, record);
    ASSERT_EQ(again->getNumPerThreadOperations(), 2u);
    EXPECT_TRUE(again->getPerThreadOperation(1)->isBarrier());
    again->execute();
    EXPECT_EQ(log, std::vector<std::string> { "particles 0-6" });

    TestParticleSolver empty;
    auto none = std::make_unique<Queue>(1);
    empty.m_positionsConsistent = true;
    mapSimulationParticleBlocks(empty, state, { "Position" }, {}, none, record);
    EXPECT_EQ(none->getNumPerThreadOperations(), 0u);
    EXPECT_FALSE(empty.m_positionsConsistent) << "writing \"Position\" still clears the consistency";
}

TEST(ParticleLoops, TheBlockFormGivesEveryParticleOnceInAscendingRangesOnManyThreads)
{
    std::vector<std::string> log;
    RecordingSynchronizer synchronizer(&log);
    for (const bool pending : { false, true }) {
        for (const std::vector<std::uint32_t>& border :
            { std::vector<std::uint32_t> {}, std::vector<std::uint32_t> { 0, 7, 8, 999, 4095 } }) {
            TestParticleSolver solver;
            prepare(solver, 4096, border);
            ParticleWorldState state;
            state.addParticleSynchronizerToGroup("Fluids", &synchronizer);
            if (!pending)
                state.markAsSynchronized(ParticleSolver::fluidNeighborDependency("Position", 1));
            auto queue = std::make_unique<Queue>(4);
            std::vector<std::atomic<int>> visits(4096);
            std::atomic<int> empty { 0 };
            mapSimulationParticleBlocks(
                solver, state, {}, { ParticleSolver::fluidNeighborDependency("Position", 1) }, queue,
                [&visits, &empty](std::size_t begin, std::size_t end) {
                    empty += begin < end ? 0 : 1;
                    for (std::size_t i = begin; i < end; ++i)
                        ++visits[i];
                },
                ParallelUtils::ScheduleHints::dynamic(64));
            queue->execute();
            EXPECT_EQ(empty.load(), 0);
            for (std::size_t i = 0; i < visits.size(); ++i)
                ASSERT_EQ(visits[i].load(), 1) << i << (pending ? " pending" : " available");
        }
    }
}

TEST(ParticleLoops, WritingADependencyThatIsBeingExchangedFails)
{
    TestParticleSolver solver;
    prepare(solver, 4, {});
    ExchangingState exchange;
    ParticleWorldState& state = exchange.state;
    auto queue = std::make_unique<Queue>(1);
    expectCriticalThrow<std::runtime_error>(
        [&] {
            solver.mapSimulationParticles(state, { "Position" },
                { ParticleSolver::fluidNeighborDependency("Position", 1) }, queue, [](std::size_t) {});
        },
        "markAsModified called on Fluids: Position while synchronization is in prorgess!");
}

TEST(ParticleLoops, WritingPositionsAsksTheColliderForAnUpdate)
{
    BVHCollider collider(QStringLiteral("BVHCollider"));
    TestParticleSolver solver;
    prepare(solver, 8, {});
    solver.m_collider = &collider;
    solver.m_isActive = true;
    ParticleWorldState state;
    auto queue = std::make_unique<Queue>(1);
    solver.mapSimulationParticles(state, { "Velocity" }, {}, queue, [](std::size_t) {});
    EXPECT_FALSE(collider.updateRequired());
    solver.mapSimulationParticles(state, { "Position" }, {}, queue, [](std::size_t) {});
    EXPECT_TRUE(collider.updateRequired());
    queue->execute();
}

TEST(ParticleLoops, PendingExchangesOfWrittenAndPersistentBuffersAreWaitedForAtOnce)
{
    TestParticleSolver solver;
    prepare(solver, 4, {});
    ExchangingState exchange;
    std::vector<std::string>& log = exchange.log;
    ParticleWorldState& state = exchange.state;
    for (const char* name : { "Velocity", "Color", "Position" })
        state.requestNeighborData(ParticleSolver::fluidNeighborDependency(name, 1), nullptr);
    log.clear();

    auto queue = std::make_unique<Queue>(1);
    solver.mapSimulationParticles(state, { "Velocity" }, {}, queue, [](std::size_t) {});
    EXPECT_EQ(log, std::vector<std::string> { "wait Velocity" }) << "before the loop is even appended";

    log.clear();
    solver.waitForPersistentMpiData(state);
    EXPECT_EQ(log, std::vector<std::string> { "wait Position" }) << "\"Color\" is not persistent";
    queue->execute();
}
