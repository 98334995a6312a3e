#include "core/objects/object.h"
#include "core/parallel/background_worker.h"
#include "core/statistics/statistic_register_item.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/units/unit_types.h"
#include "core/utility/progress_interface.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Identifier = StatisticMetaInfo::Identifier;
using TimingItem = StatisticRegisterItem<units::time::milliseconds, float>;

namespace {

/// A step that appends its name to a shared log when it runs and counts the finished-building calls.
class LoggingStep : public SolverStep
{
public:
    LoggingStep(std::string name, std::vector<std::string>* log)
        : SolverStep(std::move(name))
        , m_log(log)
    { }

    void execute(ParticleWorldState&) override { m_log->push_back(name()); }
    void onSolverGraphFinishedBuilding(SolverGraph*) override { ++finishedCalls; }

    int finishedCalls = 0;

private:
    std::vector<std::string>* m_log;
};

class SolverGraphTest : public testing::Test
{
protected:
    LoggingStep* add(const std::string& name) { return graph.getOrCreateSolverStep<LoggingStep>(name, &log); }

    std::vector<std::string> order()
    {
        graph.generateOrderedSolverSteps();
        std::vector<std::string> names;
        for (const SolverGraph::SolverStepWrapper* wrapper : graph.orderedSteps())
            names.push_back(wrapper->step->name());
        return names;
    }

    std::vector<std::string> log;
    SolverGraph graph;
    ParticleWorldState state;
};

TEST_F(SolverGraphTest, EmptyGraph)
{
    Object object;
    EXPECT_TRUE(order().empty());
    graph.execute(state, true);
    graph.writeStepTimingsToStatisticsObject(&object);
    EXPECT_TRUE(object.registeredStatistics().empty());
}

TEST_F(SolverGraphTest, NamesAreUniqueAndTypesChecked)
{
    LoggingStep* first = add("Preprocess");
    auto second = std::make_shared<LoggingStep>("Preprocess", nullptr);
    expectCriticalThrow<std::runtime_error>(
        [&] { graph.addSolverStep(second); }, "Solver step Preprocess already exists!");
    EXPECT_EQ(graph.findSolverStep("Preprocess"), first);
    EXPECT_EQ(graph.steps().size(), 1u);

    // Get-or-create returns the existing step and ignores the constructor arguments.
    EXPECT_EQ(graph.getOrCreateSolverStep<LoggingStep>("Preprocess", nullptr), first);
    expectCriticalThrow<std::runtime_error>(
        [&] { graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Preprocess"); },
        "A solver step with the name Preprocess already exists, but has the wrong type!");

    EXPECT_EQ(graph.findSolverStep("Integrate"), nullptr);
    graph.removeSolverStep("Integrate");
    graph.removeSolverStep("Preprocess");
    EXPECT_EQ(graph.findSolverStep("Preprocess"), nullptr);
    EXPECT_TRUE(order().empty());
}

TEST_F(SolverGraphTest, WithoutDependenciesNameOrder)
{
    for (const char* name : { "c", "a", "b", "B" })
        add(name);
    EXPECT_EQ(order(), (std::vector<std::string> { "B", "a", "b", "c" }));
    // Ordering again gives the same order.
    EXPECT_EQ(order(), (std::vector<std::string> { "B", "a", "b", "c" }));
    graph.execute(state, false);
    EXPECT_EQ(log, (std::vector<std::string> { "B", "a", "b", "c" }));
    for (std::size_t i = 0; i < graph.orderedSteps().size(); ++i)
        EXPECT_EQ(graph.orderedSteps()[i]->position, i);
}

TEST_F(SolverGraphTest, DeclaredOrderHolds)
{
    add("a")->addDependency("c");
    add("b")->addAsDependencyToOther("a");
    add("c");
    // "d" places itself before "c", which knows nothing of it.
    add("d")->addAsDependencyToOther("c", DependencyFlags::Optional);
    EXPECT_EQ(order(), (std::vector<std::string> { "b", "d", "c", "a" }));
}

TEST_F(SolverGraphTest, PriorityOneWaitsForReadyPriorityZeroSteps)
{
    LoggingStep* a = add("A");
    LoggingStep* b = add("B");
    a->setPriority(1);
    EXPECT_EQ(order(), (std::vector<std::string> { "B", "A" }));
    b->addDependency("A");
    EXPECT_EQ(order(), (std::vector<std::string> { "A", "B" }));
}

TEST_F(SolverGraphTest, DependencyDeclarations)
{
    LoggingStep* step = add("a");
    add("b");
    step->addDependency("b", DependencyFlags::Optional);
    // The first declaration of a name wins.
    step->addDependency("b", DependencyFlags::None);
    step->addAsDependencyToOther("b");
    EXPECT_EQ(step->dependencies().size(), 1u);
    EXPECT_EQ(step->dependencies().at("b"), DependencyFlags::Optional);
    EXPECT_EQ(order(), (std::vector<std::string> { "b", "a" }));

    // Missing optional steps are ignored; bit 2 is only stored.
    step->addDependency("missing", DependencyFlags::Optional | static_cast<DependencyFlags>(2));
    step->addAsDependencyToOther("missing too", DependencyFlags::Optional);
    EXPECT_EQ(order(), (std::vector<std::string> { "b", "a" }));

    // A plain declaration of a missing step fails when the graph is ordered, not when it is declared.
    step->addAsDependencyToOther("absent");
    expectCriticalThrow<std::runtime_error>([&] { graph.generateOrderedSolverSteps(); },
        "a depends on absent, but a solver step with this name does not exist!");
    EXPECT_TRUE(graph.orderedSteps().empty());
    EXPECT_EQ(step->finishedCalls, 2);
}

TEST_F(SolverGraphTest, CircularDependencies)
{
    add("x")->addDependency("x");
    add("a");
    LoggingStep* b = add("b");
    b->addDependency("c");
    add("c")->addDependency("b");
    expectCriticalThrow<std::runtime_error>(
        [&] { graph.generateOrderedSolverSteps(); }, "Detected circular dependency of solver steps!");
    ASSERT_EQ(graph.orderedSteps().size(), 1u);
    EXPECT_EQ(graph.orderedSteps().front()->step->name(), "a");
    EXPECT_EQ(b->finishedCalls, 0);
}

// A step that removes another one while the finished graph is delivered, and one that adds a step.
class RearrangingStep : public SolverStep
{
public:
    using SolverStep::SolverStep;
    void execute(ParticleWorldState&) override { }
    void onSolverGraphFinishedBuilding(SolverGraph* graph) override
    {
        graph->removeSolverStep("b");
        graph->addSolverStep(std::make_shared<SolverStepLambda>("late", [](ParticleWorldState&) { FAIL(); }));
    }
};

TEST_F(SolverGraphTest, StepsChangedAfterOrderingAreNeitherOrderedNorExecuted)
{
    add("b")->addDependency("a");
    graph.addSolverStep(std::make_shared<RearrangingStep>("a"));
    add("c")->addDependency("b");
    EXPECT_EQ(order(), (std::vector<std::string> { "a", "c" }));
    EXPECT_NE(graph.findSolverStep("late"), nullptr);
    graph.execute(state, false);
    EXPECT_EQ(log, (std::vector<std::string> { "c" }));
    EXPECT_EQ(graph.orderedSteps()[1]->position, 1u);
    EXPECT_TRUE(graph.orderedSteps()[1]->dependencies.empty());
}

TEST_F(SolverGraphTest, ExecutionLogsAndStopsAtAnError)
{
    add("a");
    graph.addSolverStep(std::make_shared<SolverStepLambda>(
        "b", [](ParticleWorldState&) { throw std::runtime_error("solver failed"); }));
    graph.addSolverStep(std::make_shared<SolverStepLambda>("b2", SolverStepLambda::Function()));
    add("c");
    order();
    MessageCapture capture;
    EXPECT_THROW(graph.execute(state, true), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string> { "a" }));
    EXPECT_EQ(capture.texts(QtInfoMsg),
        (std::vector<QString> { "Executing solver step:  \"a\"", "Executing solver step:  \"b\"" }));

    graph.removeSolverStep("b");
    log.clear();
    EXPECT_THROW(graph.execute(state, false), std::bad_function_call);
    EXPECT_EQ(log, (std::vector<std::string> { "a" }));
}

TEST_F(SolverGraphTest, StepsSeeTheWorldStateAndItsTimeStep)
{
    state.m_timestep = 0.004;
    double seen = 0.0;
    graph.addSolverStep(std::make_shared<SolverStepLambda>("Set Integration Timestep", [&](ParticleWorldState& s) {
        seen = s.m_timestep;
        s.m_timestep = 0.002;
    }));
    order();
    graph.execute(state, false);
    EXPECT_EQ(seen, 0.004);
    EXPECT_EQ(state.m_timestep, 0.002);
}

void sleepBriefly(ParticleWorldState&)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(SolverGraphTest, TimedStepsLeaveGranularMillisecondStatistics)
{
    graph.addSolverStep(std::make_shared<SolverStepLambda>("Solvers: Compute Densities", sleepBriefly));
    auto untimed = std::make_shared<SolverStepLambda>("Set Integration Timestep", sleepBriefly);
    untimed->setTimed(false);
    graph.addSolverStep(untimed);
    order();
    Object object;
    const std::size_t registered = object.registeredStatistics().size();
    for (int run = 1; run <= 2; ++run) {
        graph.execute(state, false);
        graph.writeStepTimingsToStatisticsObject(&object);
        const SolverStep& timed = *graph.findSolverStep("Solvers: Compute Densities");
        EXPECT_GE(timed.lastExecutionTime(), 2.0);
        EXPECT_EQ(untimed->lastExecutionTime(), 0.0);

        ASSERT_EQ(object.registeredStatistics().size(), registered + 1) << run;
        const auto* item = dynamic_cast<TimingItem*>(
            object.getBaseByIdentifier(Identifier("Solvers: Compute Densities", StatisticType::None())));
        ASSERT_NE(item, nullptr);
        const StatisticMetaInfo& info = *item->metaInfos().front();
        EXPECT_TRUE(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgGranularTiming));
        EXPECT_EQ(info.unit().abbreviation(), "ms");
        EXPECT_FLOAT_EQ(item->statisticsSnapshot().begin()->second.value().toFloat(),
            static_cast<float>(timed.lastExecutionTime()));
    }
}

TEST_F(SolverGraphTest, ATimingUnderANameOfAnotherStatisticIsSkipped)
{
    Object object;
    const std::size_t registered = object.registeredStatistics().size();
    object.registerStatistic<units::length::meters, float>(
        Identifier("Clamp To Dimension", StatisticType::None()), " ");
    object.registerStatistic<units::length::meters, Merix::Math::vec3f>(
        Identifier("Gravity", StatisticType::None()), " ");
    graph.addSolverStep(std::make_shared<SolverStepLambda>("Clamp To Dimension", sleepBriefly));
    graph.addSolverStep(std::make_shared<SolverStepLambda>("Gravity X", sleepBriefly));
    graph.addSolverStep(std::make_shared<SolverStepLambda>("Integrate", sleepBriefly));
    order();
    graph.execute(state, false);
    MessageCapture capture;
    graph.writeStepTimingsToStatisticsObject(&object);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        (std::vector<QString> {
            "The time of solver step Clamp To Dimension is not logged: a statistic of another kind has this name.",
            "The time of solver step Gravity X is not logged: a statistic of another kind has this name." }));
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_NE(
        dynamic_cast<TimingItem*>(object.getBaseByIdentifier(Identifier("Integrate", StatisticType::None()))), nullptr);
    EXPECT_EQ(object.registeredStatistics().size(), registered + 3);
}

TEST_F(SolverGraphTest, ComputingTimeCountsAsLoad)
{
    MPI::WorkerNode& own = MPI::World::Instance()->ownWorkerNode();
    own.m_loadBalancingMetric = 0.0;
    graph.addSolverStep(std::make_shared<SolverStepLambda>("counted", sleepBriefly));
    auto uncounted = std::make_shared<SolverStepLambda>("uncounted", sleepBriefly);
    uncounted->setCountForLoadBalancing(false);
    graph.addSolverStep(uncounted);
    order();
    graph.execute(state, false);
    // No MPI messages were waited for: the whole time of the counted step is load.
    EXPECT_DOUBLE_EQ(own.m_loadBalancingMetric, graph.findSolverStep("counted")->lastExecutionTime());
    own.m_loadBalancingMetric = 0.0;
}

// Two threads wait for the same MPI job inside the step: the waiting adds up to more than the step took. Only a
// distributed run waits for MPI work at all.
TEST_F(SolverGraphTest, WaitingLongerThanTheStepAddsNoLoad)
{
    Merix::Test::ReplayMpiBackend::Traffic traffic;
    const Merix::Test::ReplayMpiBackend::Installed backend(2, 0, &traffic);
    MPI::WorkerNode& own = MPI::World::Instance()->ownWorkerNode();
    own.m_loadBalancingMetric = 0.0;
    BackgroundWorker messages(std::make_unique<EmptyProgressImpl>());
    graph.addSolverStep(std::make_shared<SolverStepLambda>("exchange", [&](ParticleWorldState&) {
        std::atomic<int> waiting { 0 };
        const BackgroundWorker::Future job = messages.scheduleJob([&](ProgressInterface*) {
            while (waiting.load() < 2)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        const auto wait = [&] {
            ++waiting;
            MPI::World::Instance()->waitForMessagesImpl(job, "exchange");
        };
        std::thread first(wait);
        std::thread second(wait);
        first.join();
        second.join();
    }));
    order();
    const double waitedBefore = MPI::World::Instance()->accumulatedMessageWaitTime();
    graph.execute(state, false);
    EXPECT_GT(MPI::World::Instance()->accumulatedMessageWaitTime() - waitedBefore,
        graph.findSolverStep("exchange")->lastExecutionTime());
    EXPECT_EQ(own.m_loadBalancingMetric, 0.0);
}

} // namespace
