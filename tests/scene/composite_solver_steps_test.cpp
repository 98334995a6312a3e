#include "core/parallel/op_list.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

using Queue = std::unique_ptr<ParallelUtils::AbstractQueue>;

TEST(CompositeGenericStep, InstancesInOrderWithDuplicates)
{
    CompositeSynchronizedSolverStep step("Preprocess");
    std::vector<int> calls;
    const SynchronizedStepFunction first = [&](ParticleWorldState&) { calls.push_back(1); };
    step.addInstance(first);
    step.addInstance([&](ParticleWorldState&) { calls.push_back(2); });
    step.addInstance(first);
    EXPECT_EQ(step.instances().size(), 3u);
    ParticleWorldState state;
    step.execute(state);
    EXPECT_EQ(calls, (std::vector<int> { 1, 2, 1 }));
    step.clear();
    step.execute(state);
    EXPECT_EQ(calls.size(), 3u);
}

TEST(CompositeSynchronizedSolverStep, EachCallableSeesTheResultsBeforeIt)
{
    CompositeSynchronizedSolverStep step("MerixSolver: Finalize Explicit Forces");
    std::vector<float> values(1000, 0.0f);
    float seen = -1.0f;
    step.addInstance([&](ParticleWorldState&) {
        ParallelUtils::OpList<> queue(4);
        queue.map(values.size(), [&](std::size_t i) { values[i] = 1.0f; });
        queue.execute();
    });
    step.addInstance([&](ParticleWorldState&) { seen = std::accumulate(values.begin(), values.end(), 0.0f); });
    step.addInstance(SynchronizedStepFunction());
    ParticleWorldState state;
    EXPECT_THROW(step.execute(state), std::bad_function_call);
    EXPECT_EQ(seen, 1000.0f);
}

/// Callables of a deferred step that each build a queue writing one flag, then, after a barrier, reading
/// the other's. Run together, the barrier is shared and each sees the other's flag.
struct FlagQueues
{
    DeferredStepFunction writer(int own, int other)
    {
        return [this, own, other, threads = threads](ParticleWorldState&) -> Queue {
            // Nothing of an earlier callable's queue has run while this one builds.
            builtBeforeAnyRan = builtBeforeAnyRan && flags[0] == 0 && flags[1] == 0;
            auto queue = std::make_unique<ParallelUtils::OpList<>>(threads);
            queue->addMaster([this, own] { flags[own] = 1; });
            queue->addMaster([this, own, other] { seen[own] = flags[other].load(); });
            return queue;
        };
    }

    int threads = 2;
    std::atomic<int> flags[2] { 0, 0 };
    int seen[2] { -1, -1 };
    bool builtBeforeAnyRan = true;
};

TEST(CompositeDeferredSolverStep, QueuesRunTogetherAfterAllAreBuilt)
{
    // With one thread the merged run may take the queues one after another; with a team they share barriers.
    for (const int threads : { 2, 4 }) {
        SCOPED_TRACE(threads);
        FlagQueues queues;
        queues.threads = threads;
        CompositeDeferredSolverStep step("Solvers: Compute Densities");
        step.addInstance(queues.writer(0, 1));
        step.addInstance([](ParticleWorldState&) { return Queue(); });
        step.addInstance(queues.writer(1, 0));
        ParticleWorldState state;
        step.execute(state);
        EXPECT_TRUE(queues.builtBeforeAnyRan);
        EXPECT_EQ(queues.seen[0], 1);
        EXPECT_EQ(queues.seen[1], 1);
    }
}

TEST(CompositeDeferredSolverStep, NothingToRun)
{
    ParticleWorldState state;
    CompositeDeferredSolverStep empty("empty");
    empty.execute(state);
    CompositeDeferredSolverStep none("none");
    int calls = 0;
    none.addInstance([&](ParticleWorldState&) {
        ++calls;
        return Queue();
    });
    none.execute(state);
    none.execute(state);
    EXPECT_EQ(calls, 2);
}

// The queues built before a failing callable are dropped without running.
TEST(CompositeDeferredSolverStep, AFailingCallableDropsTheBuiltQueues)
{
    const std::function<void()> failures[] = {
        [] { throw std::bad_function_call(); },
        [] { throw std::runtime_error("no particles"); },
    };
    for (const std::function<void()>& fail : failures) {
        bool ran = false;
        CompositeDeferredSolverStep step("Solvers: Integrate Velocities");
        step.addInstance([&](ParticleWorldState&) -> Queue {
            auto queue = std::make_unique<ParallelUtils::OpList<>>(2);
            queue->addMaster([&] { ran = true; });
            return queue;
        });
        step.addInstance([&](ParticleWorldState&) -> Queue {
            fail();
            return {};
        });
        ParticleWorldState state;
        EXPECT_ANY_THROW(step.execute(state));
        EXPECT_FALSE(ran);
    }
    CompositeDeferredSolverStep step("empty callable");
    step.addInstance(DeferredStepFunction());
    ParticleWorldState state;
    EXPECT_THROW(step.execute(state), std::bad_function_call);
}

TEST(CompositeDeferredSolverStep, SharedByTheSolversOfAGraph)
{
    SolverGraph graph;
    std::vector<std::string> contributions;
    for (const char* solver : { "water", "oil" }) {
        auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Solvers: Compute Densities");
        step->addInstance([&contributions, solver](ParticleWorldState&) -> Queue {
            contributions.push_back(solver);
            return {};
        });
    }
    EXPECT_EQ(graph.steps().size(), 1u);
    graph.generateOrderedSolverSteps();
    ParticleWorldState state;
    graph.execute(state, false);
    EXPECT_EQ(contributions, (std::vector<std::string> { "water", "oil" }));
}

} // namespace
