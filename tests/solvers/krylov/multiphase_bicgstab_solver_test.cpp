// The multiphase BiCGSTAB solver on small dense systems over test solvers: its six columns, a non-symmetric coupled
// system against Eigen, the breakdowns of its recurrences, the error weight over all coupled particles and its four
// reductions over two workers.

#include "core/solvers/krylov/multiphase_bicgstab_solver.h"

#include "common/expect_critical.h"
#include "common/replay_mpi_backend.h"
#include "solvers/krylov/krylov_test_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::DenseKrylovSystem;
using Merix::Test::ReplayMpiBackend;

namespace {

template <class T>
using BicgstabSystem = DenseKrylovSystem<T, MultiphaseBicgstabSolver>;
using Vec3System = BicgstabSystem<Math::vec3f>;
using Vec3Bicgstab = MultiphaseBicgstabSolver<Math::vec3f, Vec3System::Phase>;

std::vector<std::string> bicgstabColumnNames(const BufferSet& set, std::size_t from)
{
    std::vector<std::string> names;
    for (std::size_t k = from; k < set.buffers().size(); ++k)
        names.push_back(set.buffers()[k]->name());
    return names;
}

/// prepare and one iteration under the owners' contract.
bool bicgstabFirstIteration(Vec3System& system, ParticleWorldState& state)
{
    for (std::size_t k = 0; k < system.numPhases(); ++k)
        system.phase(k).settings->applyIterationLimits(*system.phase(k).solver);
    Vec3Bicgstab::prepare(
        state, {}, system.solvers(), system.initialResidual(), system.isValid(), system.precondition());
    return system.iterate(state);
}

} // namespace

TEST(MultiphaseBicgstabSolver, SixColumnsInOrderAndFewerForANonWorkerOwnerOfADistributedRun)
{
    Merix::Test::TestParticleSolver owner;
    owner.resizeParticlesVector(4, false);
    const BufferSet& set = owner.particleColumns();
    const std::size_t before = set.buffers().size();
    {
        MultiphaseBicgstabSolver<Math::vec3f, int> solver(&owner, nullptr, "snow", ParallelUtils::ScheduleHints {});
        const std::vector<std::string> expected = { "snow_BicgstabP", "snow_BicgstabS", "snow_BicgstabResidual",
            "snow_BicgstabResidualStar", "snow_BicgstabAs", "snow_BicgstabAp" };
        EXPECT_EQ(bicgstabColumnNames(set, before), expected);
        EXPECT_EQ(solver.m_maxIterations, 1000u);
    }
    EXPECT_EQ(set.buffers().size(), before);

    ReplayMpiBackend::Traffic traffic;
    ReplayMpiBackend::Installed workers(2, 0, &traffic);
    owner.setObjectName(QStringLiteral("Snow"));
    using Solver = MultiphaseBicgstabSolver<Math::vec3f, int>;
    Solver solver(&owner, nullptr, "snow", ParallelUtils::ScheduleHints {});
    EXPECT_EQ(bicgstabColumnNames(set, before), (std::vector<std::string> { "snow_BicgstabP", "snow_BicgstabS" }));
    ParticleWorldState state;
    Merix::Test::expectCriticalThrow<std::logic_error>(
        [&] {
            Solver::prepare(
                state, {}, { &solver }, [](int*, std::size_t) { return Math::vec3f(); },
                [](const int*, std::size_t) { return true; }, empty_preconditioner<int, Math::vec3f>);
        },
        "The BiCGSTAB solver of Snow has no residual columns: in a distributed run only MPI worker objects take part "
        "in a solve.");
}

TEST(MultiphaseBicgstabSolver, ANonSymmetricCoupledSystemReachesTheDenseSolution)
{
    for (const bool jacobi : { false, true }) {
        SCOPED_TRACE(jacobi ? "Jacobi" : "identity");
        // Three and four particles of three components; the second particle of the first phase is outside.
        Vec3System system(
            { 3, 4 }, Merix::Test::krylovNonSymmetricMatrix(21, 11), Eigen::VectorXd::LinSpaced(21, -1.0, 3.0));
        system.setJacobiPreconditioner(jacobi);
        system.phase(0).valid[1] = 0;
        system.phase(0).x[1] = Math::vec3f(1.0f, -2.0f, 0.5f);
        for (std::size_t k = 0; k < 2; ++k)
            system.phase(k).settings->setTolerance(1e-6);
        ASSERT_GT((system.m_a - system.m_a.transpose()).norm(), 1.0);
        const Eigen::VectorXd reference = system.referenceSolution();
        ParticleWorldState state;
        const std::vector<bool> answers = system.solve(state);
        ASSERT_FALSE(answers.empty());
        EXPECT_FALSE(answers.back());
        EXPECT_LT(answers.size(), 30u);
        EXPECT_LT((system.solutionVector() - reference).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_EQ(system.phase(0).x[1], Math::vec3f(1.0f, -2.0f, 0.5f));
        EXPECT_EQ(system.phase(0).solver->m_p[1], Math::vec3f()) << "p stays zero outside the system";
        EXPECT_EQ(system.phase(0).solver->m_s[1], Math::vec3f()) << "s stays zero outside the system";
        EXPECT_EQ(system.phase(0).solver->m_iterations, system.phase(1).solver->m_iterations);
    }
}

TEST(MultiphaseBicgstabSolver, BreakdownsGiveZeroStepLengths)
{
    struct Case
    {
        const char* what;
        Eigen::Matrix2d a;
        Eigen::Vector2d b;
        Eigen::Vector2d x;
        Eigen::Vector2d r;
        double avgResidual;
    };
    Eigen::Matrix2d twice = 2.0 * Eigen::Matrix2d::Identity();
    Eigen::Matrix2d rotation;
    rotation << 0.0, 1.0, -1.0, 0.0;
    // Zero residual: α, ω and β are all 0. A rotation: r̂·v = 0 and t·s = 0, so α = ω = 0 and nothing moves.
    // A = 2I: α solves exactly, s = 0 makes t·t = 0, so ω = 0 and x gains α·M⁻¹d alone.
    const Case cases[] = {
        { "zero residual", twice, Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), 0.0 },
        { "rotation", rotation, Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d::Zero(), Eigen::Vector2d(1.0, 0.0), 0.5 },
        { "exact first step", twice, Eigen::Vector2d(1.0, -3.0), Eigen::Vector2d(0.5, -1.5), Eigen::Vector2d::Zero(),
            0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BicgstabSystem<float> system({ 2 }, c.a, c.b);
        BicgstabSystem<float>::Phase& phase = system.phase(0);
        phase.settings->applyIterationLimits(*phase.solver);
        ParticleWorldState state;
        MultiphaseBicgstabSolver<float, BicgstabSystem<float>::Phase>::prepare(
            state, {}, system.solvers(), system.initialResidual(), system.isValid(), system.precondition());
        system.iterate(state);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(phase.x[i], static_cast<float>(c.x(static_cast<Eigen::Index>(i)))) << i;
            EXPECT_EQ(phase.solver->m_residual[i], static_cast<float>(c.r(static_cast<Eigen::Index>(i)))) << i;
            // β = 0: the next direction is the residual itself.
            EXPECT_EQ(phase.solver->m_as[i], phase.solver->m_residual[i]) << i;
        }
        EXPECT_EQ(phase.solver->m_error.avgResidual, c.avgResidual);
    }
}

TEST(MultiphaseBicgstabSolver, ErrorsAreWeightedByTheParticlesOfAllCoupledSolvers)
{
    // 100 and 300 unscripted particles of three components: every term weighs 1/1200, also where only two
    // particles of each solver take part in the system.
    const Eigen::Index dofs = 1200;
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(dofs, dofs);
    for (Eigen::Index i = 0; i < dofs; ++i)
        a(i, i) = 1.0 + 0.1 * static_cast<double>(i % 7);
    Vec3System system({ 100, 300 }, a, Eigen::VectorXd::LinSpaced(dofs, 1.0, 5.0));
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 2; i < system.phase(k).valid.size(); ++i)
            system.phase(k).valid[i] = 0;
    ParticleWorldState state;
    EXPECT_TRUE(bicgstabFirstIteration(system, state));
    for (std::size_t k = 0; k < 2; ++k) {
        const Vec3System::Phase& phase = system.phase(k);
        double sum = 0.0;
        double maximum = 0.0;
        for (std::size_t i = 0; i < 2; ++i)
            for (int c = 0; c < 3; ++c) {
                sum += std::abs(phase.solver->m_residual[i][c]);
                maximum = std::max<double>(maximum, std::abs(phase.solver->m_residual[i][c]));
            }
        ASSERT_GT(sum, 0.0);
        EXPECT_NEAR(phase.solver->m_error.avgResidual, sum / 1200.0, 1e-15) << k;
        EXPECT_EQ(phase.solver->m_error.maxResidual, maximum) << k;
    }
}

TEST(MultiphaseBicgstabSolver, WorkerZeroReducesFourQuantitiesInOrder)
{
    const auto makeSystem = [] {
        return Vec3System({ 2, 2 }, Merix::Test::krylovNonSymmetricMatrix(12, 6), Eigen::VectorXd::Ones(12));
    };
    auto alone = makeSystem();
    ParticleWorldState state;
    bicgstabFirstIteration(alone, state);

    auto distributed = makeSystem();
    using Error = IterativeSolver<double>::Error;
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[1] = { ReplayMpiBackend::bytesOf(RRDenom {}), ReplayMpiBackend::bytesOf(RRDenom {}),
        ReplayMpiBackend::bytesOf(0.0), ReplayMpiBackend::bytesOf(Error { 0.0, 0.0 }),
        ReplayMpiBackend::bytesOf(Error { -1.0, -2.0 }) };
    {
        ReplayMpiBackend::Installed workers(2, 0, &traffic);
        bicgstabFirstIteration(distributed, state);
    }
    EXPECT_EQ(distributed.phase(1).x[0], alone.phase(1).x[0]) << "same step lengths";
    EXPECT_EQ(distributed.phase(0).solver->m_error.avgResidual, alone.phase(0).solver->m_error.avgResidual);
    EXPECT_EQ(distributed.phase(1).solver->m_error.avgResidual, alone.phase(1).solver->m_error.avgResidual + 1.0);
    EXPECT_EQ(distributed.phase(1).solver->m_error.maxResidual, 2.0);
    ASSERT_EQ(traffic.sent.size(), 5u);
    const std::size_t sizes[] = { sizeof(RRDenom), sizeof(RRDenom), sizeof(double), sizeof(Error), sizeof(Error) };
    for (std::size_t m = 0; m < 5; ++m)
        EXPECT_EQ(traffic.sent[m].bytes.size(), sizes[m]) << m;
    EXPECT_EQ(Vec3Bicgstab::kSyncRRDenom, "Synchronize rr and denom for implicit multiphase BiCGStab");
    EXPECT_EQ(Vec3Bicgstab::kSyncRR2Denom2, "Synchronize rr2 and denom2 for implicit multiphase BiCGStab");
    EXPECT_EQ(Vec3Bicgstab::kSyncRRNew, "Synchronize rrNew for implicit multiphase BiCGStab");
    EXPECT_EQ(Vec3Bicgstab::kSyncError, "Synchronize error for implicit multiphase BiCGStab");
}
