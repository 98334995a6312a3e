// The snow's steps in the solver graphs of a time step: their order under both boundary models, the refused solve
// type, the shared elastic step, and a block in free fall run through every step.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solvers/density_update.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/solver_graph.h"
#include "solvers/snow/snow_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::lattice;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::PlacedSnow;
using matrix33f = SnowSolver::matrix33f;

namespace {

std::vector<std::string> snowOrderedNames(SolverGraph& graph)
{
    graph.generateOrderedSolverSteps();
    std::vector<std::string> names;
    for (const SolverGraph::SolverStepWrapper* wrapper : graph.orderedSteps())
        names.push_back(wrapper->step->name());
    return names;
}

/// Whether `names` holds `first` before `second`, both present.
::testing::AssertionResult before(const std::vector<std::string>& names, const char* first, const char* second)
{
    const auto a = std::find(names.begin(), names.end(), first);
    const auto b = std::find(names.begin(), names.end(), second);
    if (a == names.end() || b == names.end())
        return ::testing::AssertionFailure() << "missing " << (a == names.end() ? first : second);
    if (a < b)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << second << " runs before " << first;
}

bool contains(const std::vector<std::string>& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

TEST(SnowSteps, TheBoundaryModelDecidesTheOrderAroundTheElasticSolve)
{
    for (const SnowSolver::BoundaryModel model : { SnowSolver::Stress, SnowSolver::Impulse }) {
        SCOPED_TRACE(model);
        PlacedSnow snow;
        snow.setBoundaryModel(model);
        SolverGraph graph;
        snow.setupSolverGraphBeforeTimestepComputation(graph);
        snow.setupSolverGraphAfterTimestepComputation(graph);
        EXPECT_EQ(graph.findSolverStep("Solvers: Compute Densities") != nullptr, true);
        EXPECT_EQ(dynamic_cast<SphDensityUpdate*>(graph.findSolverStep("Solvers: Compute Densities"))
                      ->m_fluidFilterMask.anyOf,
            16u);
        const std::vector<std::string> names = snowOrderedNames(graph);
        EXPECT_TRUE(before(names, "Preprocess", "Solvers: Compute Densities"));
        EXPECT_TRUE(before(names, "Solvers: Compute Densities", "SnowSolver: Update Cache Helpers"));
        EXPECT_TRUE(before(names, "Solvers: Compute Densities", "SnowSolver: Update Accelerations Explicitly"));
        EXPECT_TRUE(before(names, "Solvers: Integrate Velocities", "SnowSolver: Integrate Deformation Gradient"));
        EXPECT_TRUE(before(names, "SnowSolver: Integrate Deformation Gradient", "Solvers: Integrate Positions"));
        if (model == SnowSolver::Stress) {
            EXPECT_TRUE(
                before(names, "SnowSolver: Solve Elastic Deformations", "SnowSolver: Solve Boundary Viscosity"));
            for (const char* absent :
                { "SnowSolver: Pre-solve Impulse Collision", "Snow Impulse I", "Snow Impulse II" })
                EXPECT_FALSE(contains(names, absent)) << absent;
            // The boundary's non-penetration acts on the integrated velocities before they deform the snow.
            EXPECT_TRUE(before(names, "Solvers: Integrate Velocities", "SnowSolver: Boundary Non-Penetration"));
            EXPECT_TRUE(
                before(names, "SnowSolver: Boundary Non-Penetration", "SnowSolver: Integrate Deformation Gradient"));
        } else {
            EXPECT_TRUE(
                before(names, "SnowSolver: Solve Boundary Viscosity", "SnowSolver: Pre-solve Impulse Collision"));
            EXPECT_TRUE(
                before(names, "SnowSolver: Pre-solve Impulse Collision", "SnowSolver: Solve Elastic Deformations"));
            EXPECT_TRUE(before(names, "Snow Impulse I", "SnowSolver: Integrate Deformation Gradient"));
            EXPECT_TRUE(before(names, "Solvers: Integrate Positions", "Snow Impulse II"));
            EXPECT_FALSE(contains(names, "SnowSolver: Boundary Non-Penetration"));
        }
    }
}

TEST(SnowSteps, TheImplicitSolveAndMixedElasticSolversAreRefused)
{
    PlacedSnow snow;
    snow.setObjectName(QStringLiteral("Drift"));
    snow.setSolveType(SnowSolver::Implicit);
    SolverGraph graph;
    expectCriticalThrow<std::runtime_error>(
        [&] { snow.setupSolverGraphAfterTimestepComputation(graph); }, "Drift: Implicit snow not implemented yet.");
    EXPECT_EQ(graph.findSolverStep("SnowSolver: Solve Elastic Deformations"), nullptr);

    PlacedSnow first;
    PlacedSnow second;
    first.setElasticSolverType(SnowSolver::CG);
    SolverGraph shared;
    first.setupSolverGraphAfterTimestepComputation(shared);
    expectCriticalThrow<std::runtime_error>([&] { second.setupSolverGraphAfterTimestepComputation(shared); },
        "A solver step with the name SnowSolver: Solve Elastic Deformations already exists, but has the wrong type!");
    second.setElasticSolverType(SnowSolver::CG);
    SolverGraph same;
    first.setupSolverGraphAfterTimestepComputation(same);
    second.setupSolverGraphAfterTimestepComputation(same);
    const auto* step = dynamic_cast<ElasticSnowSolverStep<SnowCgPeer>*>(
        same.findSolverStep("SnowSolver: Solve Elastic Deformations"));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->instances(), (std::vector<SnowSolver*> { &first, &second }));
}

namespace {

/// A block of snow without cohesion under gravity, in a collider scene, on two threads.
struct FallingSnow
{
    FallingSnow()
    {
        snow.setCohesionModel(SphLiquidSolver::CohesionModel::None);
        snow.registerStatistics();
        ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &snow.forceFieldInputSlot());
        scene.add(snow);
    }
    const MaxThreadsGuard threads { 2 };
    PlacedSnow snow { 0.1 };
    Gravity gravity;
    Merix::Test::ColliderScene scene;
};

} // namespace

TEST(SnowSteps, ABlockInFreeFallRunsAWholeStepUndeformed)
{
    FallingSnow block;
    PlacedSnow& snow = block.snow;
    Merix::Test::ColliderScene& scene = block.scene;
    snow.place(lattice(3, 0.1f));
    scene.step();
    snow.prepareStep();
    ParticleWorldState state;
    state.m_timestep = 0.001;
    PlacedSnow::run(snow.computePlasticDetAndCacheHelpers(state));
    PlacedSnow::run(snow.computeExplicitAccelerations(state));
    SnowBicgstabPeer::solve(state, { &snow }, state.m_timestep);
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.velocity(i) = snow.velocity(i) + static_cast<float>(state.m_timestep) * snow.acceleration(i);
    PlacedSnow::run(snow.integrateDeformationGradients(state));
    for (std::size_t i = 0; i < snow.count(); ++i) {
        EXPECT_NEAR(snow.acceleration(i)[2], -9.81f, 1e-5f) << i;
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(snow.elasticDefGrad()[i][k], matrix33f::identity()[k], 1e-6f) << i;
    }
    EXPECT_NE(snow.m_bicgstabPeer, nullptr);
    std::size_t logged = 0;
    for (const StatisticRegisterItemBase* item : snow.registeredStatistics()) {
        const StatisticMetaInfo& info = *item->metaInfos().front();
        const std::string& name = info.identifier().name();
        if (name == "Elastic Det." || name == "Plastic Det." || name == "GC Det.")
            logged += info.m_msgTypes.testFlag(StatisticMetaInfo::MsgGranularStatistic)
                    && info.m_msgTypes.testFlag(StatisticMetaInfo::MsgAdvanced)
                ? 1
                : 100;
    }
    EXPECT_EQ(logged, 6u);
}

TEST(SnowSteps, BothGraphsOfAStepRunForAFallingBlock)
{
    FallingSnow block;
    PlacedSnow& snow = block.snow;
    Merix::Test::ColliderScene& scene = block.scene;
    const std::vector<vec3f> start = lattice(3, 0.1f);
    snow.place(start);
    scene.step();
    snow.prepareForSimulation();
    ParticleWorldState state;
    state.m_timestep = 0.001;
    SolverGraph before;
    snow.setupSolverGraphBeforeTimestepComputation(before);
    before.generateOrderedSolverSteps();
    before.execute(state, false);
    SolverGraph after;
    snow.setupSolverGraphAfterTimestepComputation(after);
    after.generateOrderedSolverSteps();
    after.execute(state, false);
    for (std::size_t i = 0; i < snow.count(); ++i) {
        EXPECT_NEAR(snow.velocity(i)[2], -9.81f * 0.001f, 1e-6f) << i;
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(snow.elasticDefGrad()[i][k], matrix33f::identity()[k], 1e-6f) << i;
    }
    // The positions moved down with the new velocities, and the elastic step made its peer of the chosen type.
    float lowest = 1.0f;
    for (std::size_t i = 0; i < snow.count(); ++i)
        lowest = std::min(lowest, snow.position(i)[2]);
    EXPECT_LT(lowest, 0.0f);
    EXPECT_NE(snow.m_bicgstabPeer, nullptr);
    EXPECT_EQ(snow.m_cgPeer, nullptr);
}
