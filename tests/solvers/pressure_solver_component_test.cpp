// The pressure-solver component: its work columns, the remote twin's component, the kernel-correction column on
// demand, the improved-iteration columns, the ω scale along a refinement chain and what its destruction leaves.

#include "core/buffers/buffer_set.h"
#include "core/solvers/pressure_solver_component.h"
#include "solvers/solver_scene_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix33f;
using Merix::Math::vec3f;
using Merix::Test::linkLevels;
using Merix::Test::SphManagerScene;
using Merix::Test::TestSphSolver;

namespace {

std::size_t countComponents(const SphSolver& solver)
{
    std::size_t count = 0;
    for (const auto& component : solver.components())
        if (dynamic_cast<PressureSolverComponent*>(component.get()))
            ++count;
    return count;
}

} // namespace

TEST(PressureSolverComponent, WorkColumnsWithTypesFlagsAndStates)
{
    TestSphSolver solver;
    solver.particleSet().resize(5);
    PressureSolverComponent component(&solver);
    const BufferSet& set = solver.particleColumns();

    struct Column
    {
        const char* name;
        std::type_index type;
        bool reordered;
        bool enabled;
    };
    const std::vector<Column> columns = {
        { "neg_density_error", typeid(float), true, true },
        { "inv_diag_A", typeid(float), false, true },
        { "own_part_pressure_laplacian", typeid(float), false, true },
        { "previous_pressure_step", typeid(float), false, false },
        { "delta_density_error", typeid(float), false, false },
        { "pressure_gradient", typeid(vec3f), false, true },
        { "gradient_sum_boundary", typeid(vec3f), false, true },
        { "pressureCopy", typeid(float), false, false },
        { "neg_density_error_copy", typeid(float), false, false },
    };
    for (const Column& c : columns) {
        SCOPED_TRACE(c.name);
        const BufferSet::AbstractBuffer* column = set.findBuffer(c.name);
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->typeIndex(), c.type);
        EXPECT_EQ((column->flags() & BufferSet::kFlagReordered) != 0, c.reordered);
        EXPECT_EQ(column->isEnabled(), c.enabled);
    }
    EXPECT_EQ(set.findBuffer("kernel_correction"), nullptr) << "made only on demand";

    // The handles reach the columns, whose items start at zero.
    ASSERT_NE(component.negDensityError().data(), nullptr);
    EXPECT_EQ(component.invDiagA()[4], 0.0f);
    EXPECT_EQ(component.gradientSumBoundary()[4], vec3f());
    EXPECT_EQ(component.previousPressureStep().data(), nullptr) << "disabled columns hold nothing";
    EXPECT_EQ(component.pressureCopy().buffer(), set.findBuffer("pressureCopy"));
    EXPECT_EQ(component.solver(), &solver);

    // A second component for the same solver is refused by the set.
    EXPECT_THROW(PressureSolverComponent second(&solver), std::invalid_argument);
}

TEST(PressureSolverComponent, EnsureHasPressureComponentFindsOrCreatesOne)
{
    TestSphSolver solver;
    EXPECT_EQ(solver.pressureComponent(), nullptr);
    PressureSolverComponent* first = solver.ensureHasPressureComponent();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(solver.pressureComponent(), first);
    EXPECT_EQ(solver.ensureHasPressureComponent(), first);
    EXPECT_EQ(countComponents(solver), 1u);

    // A component appended by someone else is found and remembered.
    TestSphSolver other;
    auto* appended
        = static_cast<PressureSolverComponent*>(other.addComponent(std::make_unique<PressureSolverComponent>(&other)));
    EXPECT_EQ(other.pressureComponent(), nullptr);
    EXPECT_EQ(other.ensureHasPressureComponent(), appended);
    EXPECT_EQ(other.pressureComponent(), appended);
}

TEST(PressureSolverComponent, RemoteTwinGetsExactlyOneComponent)
{
    TestSphSolver scene;
    TestSphSolver worker;
    TestSphSolver remote;
    scene.linkMpiCompanions(&worker, &remote);
    worker.ensureHasPressureComponent();
    EXPECT_EQ(countComponents(remote), 1u);
    ASSERT_NE(remote.particleColumns().findBuffer("inv_diag_A"), nullptr);
    EXPECT_EQ(countComponents(scene), 0u);

    // Components made for the worker later (as the pressure step does) leave the twin's alone.
    worker.removeComponent<PressureSolverComponent>();
    worker.addComponent(std::make_unique<PressureSolverComponent>(&worker));
    EXPECT_EQ(countComponents(remote), 1u);
    EXPECT_EQ(countComponents(worker), 1u);
}

TEST(PressureSolverComponent, KernelCorrectionColumnOnDemandWithIdentityItems)
{
    TestSphSolver solver;
    solver.particleSet().resize(3);
    PressureSolverComponent component(&solver);
    component.ensureHasKernelCorrectionBuffer();
    const BufferSet::AbstractBuffer* column = solver.particleColumns().findBuffer("kernel_correction");
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->typeIndex(), std::type_index(typeid(matrix33f)));
    EXPECT_TRUE(column->isEnabled());
    EXPECT_NE(column->flags() & BufferSet::kFlagReordered, 0u) << "it moves with its particle";
    EXPECT_EQ(component.kernelCorrection()[2], matrix33f::identity());

    // A second call changes nothing: written items stay, the column is the same.
    component.kernelCorrection()[1] = 2.0f * matrix33f::identity();
    component.ensureHasKernelCorrectionBuffer();
    EXPECT_EQ(solver.particleColumns().findBuffer("kernel_correction"), column);
    EXPECT_EQ(component.kernelCorrection()[1], 2.0f * matrix33f::identity());

    // New particles get the identity.
    solver.particleSet().resize(6);
    EXPECT_EQ(component.kernelCorrection()[5], matrix33f::identity());
}

TEST(PressureSolverComponent, ImprovedIterationColumnsResizeOnceAndFree)
{
    TestSphSolver solver;
    solver.particleSet().resize(7);
    PressureSolverComponent component(&solver);
    component.usesImprovedRjBuffer(true);
    const float* delta = component.deltaDensityError().data();
    ASSERT_NE(delta, nullptr);
    ASSERT_NE(component.previousPressureStep().data(), nullptr);
    EXPECT_EQ(component.deltaDensityError().buffer()->size(), 7u);
    component.deltaDensityError()[3] = 4.0f;
    component.usesImprovedRjBuffer(true);
    EXPECT_EQ(component.deltaDensityError().data(), delta) << "already enabled: no new storage";
    EXPECT_EQ(component.deltaDensityError()[3], 4.0f);

    component.usesImprovedRjBuffer(false);
    EXPECT_EQ(component.deltaDensityError().data(), nullptr);
    EXPECT_EQ(component.previousPressureStep().data(), nullptr);
    EXPECT_FALSE(component.deltaDensityError().buffer()->isEnabled());
    EXPECT_NE(solver.particleColumns().findBuffer("previous_pressure_step"), nullptr) << "kept in the set";
}

TEST(PressureSolverComponent, OmegaScaleFollowsTheRefinementChain)
{
    SphManagerScene scene;
    TestSphSolver* coarse = scene.add(QStringLiteral("Coarse"));
    TestSphSolver* middle = scene.add(QStringLiteral("Middle"));
    TestSphSolver* fine = scene.add(QStringLiteral("Fine"));
    TestSphSolver* alone = scene.add(QStringLiteral("Alone"));
    linkLevels(*coarse, *middle);
    linkLevels(*middle, *fine);
    EXPECT_EQ(fine->ensureHasPressureComponent()->getRjOmegaScaleFactor(), 1.0);
    EXPECT_EQ(middle->ensureHasPressureComponent()->getRjOmegaScaleFactor(), 0.25);
    EXPECT_EQ(coarse->ensureHasPressureComponent()->getRjOmegaScaleFactor(), 0.0625);
    EXPECT_EQ(alone->ensureHasPressureComponent()->getRjOmegaScaleFactor(), 1.0);
}

TEST(PressureSolverComponent, DestructionKeepsTheThreeSharedColumns)
{
    TestSphSolver solver;
    solver.particleSet().resize(2);
    {
        PressureSolverComponent component(&solver);
        component.ensureHasKernelCorrectionBuffer();
        component.usesImprovedRjBuffer(true);
    }
    const BufferSet& set = solver.particleColumns();
    for (const char* kept : { "kernel_correction", "pressureCopy", "neg_density_error_copy" })
        EXPECT_NE(set.findBuffer(kept), nullptr) << kept;
    for (const char* removed : { "neg_density_error", "inv_diag_A", "own_part_pressure_laplacian",
             "previous_pressure_step", "delta_density_error", "pressure_gradient", "gradient_sum_boundary" })
        EXPECT_EQ(set.findBuffer(removed), nullptr) << removed;
    EXPECT_NE(set.findBuffer("Pressure"), nullptr);

    // A solver destroyed with its component: the component leaves the (already gone) set alone.
    auto owner = std::make_unique<TestSphSolver>();
    owner->particleSet().resize(4);
    owner->ensureHasPressureComponent()->ensureHasKernelCorrectionBuffer();
    owner.reset();
}
