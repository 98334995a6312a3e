// The multiphase conjugate-gradient solver on small dense systems over test solvers: its columns, the solutions
// against Eigen, the iteration limits and stopping rule of the owners' contract, breakdowns, empty systems, the
// halo dependency of its product and its reductions over two workers.

#include "core/solvers/krylov/multiphase_cg_solver.h"

#include "common/expect_critical.h"
#include "common/replay_mpi_backend.h"
#include "solvers/krylov/krylov_test_system.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::DenseKrylovSystem;
using Merix::Test::ReplayMpiBackend;

namespace {

template <class T>
using CgSystem = DenseKrylovSystem<T, MultiphaseCgSolver>;

/// A diagonal system of one phase.
template <class T>
CgSystem<T> diagonalCgSystem(const std::vector<double>& diagonal, const std::vector<double>& b)
{
    constexpr int c = CgSystem<T>::kComponents;
    const auto n = static_cast<Eigen::Index>(diagonal.size());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(c * n, c * n);
    Eigen::VectorXd rhs(c * n);
    for (Eigen::Index i = 0; i < c * n; ++i) {
        a(i, i) = diagonal[static_cast<std::size_t>(i / c)];
        rhs(i) = b[static_cast<std::size_t>(i / c)];
    }
    return CgSystem<T>({ diagonal.size() }, a, rhs);
}

/// Σ|r| / (C·N) and max |r| over the phase's particles in the system, from its residual column.
template <class System>
Eigen::Vector2d residualErrorOf(typename System::Phase& phase, std::size_t globalCount)
{
    Eigen::Vector2d error(0.0, 0.0);
    for (std::size_t j = 0; j < phase.valid.size(); ++j) {
        if (!phase.valid[j])
            continue;
        for (int c = 0; c < System::kComponents; ++c) {
            const double magnitude = std::abs(System::component(phase.solver->m_residual[j], c));
            error(0) += magnitude / static_cast<double>(System::kComponents * globalCount);
            error(1) = std::max(error(1), magnitude);
        }
    }
    return error;
}

template <class T>
void expectInverseDiagonal(bool jacobi)
{
    SCOPED_TRACE(jacobi ? "Jacobi" : "identity");
    auto system = diagonalCgSystem<T>({ 1.0, 2.0, 3.0, 4.0 }, { 1.0, 1.0, 1.0, 1.0 });
    system.setJacobiPreconditioner(jacobi);
    system.phase(0).settings->setTolerance(1e-7);
    ParticleWorldState state;
    const std::vector<bool> answers = system.solve(state);
    // Four distinct eigenvalues: at most four iterations; the exact preconditioner needs one.
    EXPECT_LE(answers.size(), jacobi ? 1u : 4u);
    const float expected[] = { 1.0f, 0.5f, 0.333333f, 0.25f };
    for (std::size_t i = 0; i < 4; ++i)
        for (int c = 0; c < CgSystem<T>::kComponents; ++c)
            EXPECT_NEAR(CgSystem<T>::component(system.phase(0).x[i], c), expected[i], 1e-6f) << i;
}

} // namespace

TEST(MultiphaseCgSolver, WorkColumnsLiveFromConstructionToDestruction)
{
    Merix::Test::TestParticleSolver owner;
    owner.resizeParticlesVector(5, false);
    const BufferSet& set = owner.particleColumns();
    const std::size_t before = set.buffers().size();
    {
        MultiphaseCgSolver<float, int> solver(&owner, nullptr, "implicitThermo", ParallelUtils::ScheduleHints {});
        ASSERT_EQ(set.buffers().size(), before + 3);
        const char* names[] = { "implicitThermo_CgBasisVector", "implicitThermo_CgResidual", "implicitThermo_CgAp" };
        for (std::size_t k = 0; k < 3; ++k) {
            const BufferSet::AbstractBuffer* column = set.buffers()[before + k].get();
            EXPECT_EQ(column->name(), names[k]);
            EXPECT_EQ(column->flags(), 0u) << "neither reordered nor saved";
            EXPECT_EQ(column->size(), 5u);
        }
        EXPECT_EQ(solver.m_minIterations, 1u);
        EXPECT_EQ(solver.m_maxIterations, 1000u);
        EXPECT_EQ(solver.m_iterations, 0u);
        EXPECT_EQ(solver.m_residual[4], 0.0f);
    }
    EXPECT_EQ(set.buffers().size(), before);
    EXPECT_EQ(set.findBuffer("implicitThermo_CgResidual"), nullptr);
}

TEST(MultiphaseCgSolver, DiagonalSystemSolvesToTheInverseDiagonal)
{
    for (const bool jacobi : { false, true }) {
        expectInverseDiagonal<float>(jacobi);
        expectInverseDiagonal<Math::vec3f>(jacobi);
    }
}

TEST(MultiphaseCgSolver, IterationsFollowTheLimitsAndTheStoppingRule)
{
    using C = IterativeSolverProperties;
    struct Case
    {
        const char* what;
        std::int32_t min;
        std::int32_t max;
        C::StoppingCriterion criterion;
        double tolerance;
        std::vector<bool> answers;
    };
    const Case cases[] = {
        { "A = 2I takes one iteration", 1, 1000, C::MaxResidual, 0.01, { false } },
        { "the minimum runs on after convergence", 3, 1000, C::MaxResidual, 0.01, { true, true, false } },
        { "maximum 0 runs nothing", 1, 0, C::MaxResidual, 0.01, {} },
        { "negative limits run nothing", -4, -1, C::MaxResidual, 0.01, {} },
        { "the maximum wins over a larger minimum", 3, 2, C::MaxResidual, 0.01, { true, false } },
        { "tolerance 0 never converges", 1, 4, C::AvgResidual, 0.0, { true, true, true, false } },
        { "an unknown criterion stops at the minimum", 2, 1000, static_cast<C::StoppingCriterion>(5), 0.0,
            { true, false } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto system = diagonalCgSystem<float>({ 2.0, 2.0, 2.0, 2.0 }, { 1.0, 2.0, 3.0, 4.0 });
        system.phase(0).x[1] = 9.0f;
        C& settings = *system.phase(0).settings;
        settings.setMinIterations(c.min);
        settings.setMaxIterations(c.max);
        settings.setStoppingCriterion(c.criterion);
        settings.setTolerance(c.tolerance);
        ParticleWorldState state;
        EXPECT_EQ(system.solve(state), c.answers);
        EXPECT_EQ(system.phase(0).solver->m_iterations, c.answers.size());
        for (std::size_t i = 0; i < 4; ++i) {
            // Without an iteration the solution keeps its start, else A = 2I is solved exactly at once.
            const float start = i == 1 ? 9.0f : 0.0f;
            EXPECT_EQ(system.phase(0).x[i], c.answers.empty() ? start : 0.5f * static_cast<float>(i + 1)) << i;
        }
    }
}

TEST(MultiphaseCgSolver, AResidualThatTurnsNaNNeverReadsAsConverged)
{
    // One NaN in b makes every value NaN after the first step; the largest component must not stay at a finite 0.
    for (const auto criterion : { IterativeSolverProperties::MaxResidual, IterativeSolverProperties::AvgResidual }) {
        auto system
            = diagonalCgSystem<Math::vec3f>({ 2.0, 2.0, 2.0 }, { 1.0, std::numeric_limits<double>::quiet_NaN(), 1.0 });
        system.phase(0).settings->setStoppingCriterion(criterion);
        system.phase(0).settings->setMaxIterations(3);
        ParticleWorldState state;
        EXPECT_EQ(system.solve(state), (std::vector<bool> { true, true, false })) << criterion;
        EXPECT_TRUE(std::isnan(system.phase(0).solver->m_error.maxResidual));
        EXPECT_TRUE(std::isnan(system.phase(0).solver->m_error.avgResidual));
    }
}

TEST(MultiphaseCgSolver, TheResidualErrorOfAParticleIsItsComponentsFoldedInOrder)
{
    // The error joins a particle's largest component to the running maximum at once; it must still equal the fold
    // of every component in turn: the last NaN (its bits) else the largest magnitude, and the average summed in
    // component order.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float otherNaN = -std::nanf("7");
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<Math::vec3f>> sequences {
        { { 1.0f, -3.0f, 2.0f }, { 0.5f, 4.0f, -4.0f }, { -5.0f, 0.0f, 0.0f }, { 0.1f, 0.2f, 0.3f } },
        { { nan, 1.0f, 2.0f }, { 3.0f, 4.0f, 5.0f } },
        { { 1.0f, nan, 2.0f }, { 7.0f, 8.0f, 9.0f } },
        { { 1.0f, 2.0f, nan } },
        { { 9.0f, 1.0f, 1.0f }, { 1.0f, otherNaN, nan }, { 100.0f, 1.0f, 1.0f } },
        { { nan, 1.0f, otherNaN }, { otherNaN, 2.0f, 3.0f }, { 1.0f, 1.0f, 1.0f } },
        { { inf, 1.0f, -inf }, { 2.0f, 2.0f, 2.0f } },
        { { -0.0f, 0.0f, -0.0f } },
        { { 3.0f, 3.0f, 3.0f }, { -3.0f, 3.0f, -3.0f } },
    };
    const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    const double weight = 1.0 / 3.0;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        IterativeSolver<double>::Error error;
        IterativeSolver<double>::Error expected;
        IterativeSolver<double>::Error scalar;
        IterativeSolver<double>::Error expectedScalar;
        for (const Math::vec3f& r : sequences[s]) {
            Krylov::accumulateError(error, r, weight);
            for (int c = 0; c < 3; ++c) {
                const double magnitude = std::abs(static_cast<double>(r[c]));
                if (magnitude > expected.maxResidual || std::isnan(magnitude))
                    expected.maxResidual = magnitude;
                expected.avgResidual += weight * magnitude;
                // The same values as single-component residuals.
                Krylov::accumulateError(scalar, r[c], weight);
                if (magnitude > expectedScalar.maxResidual || std::isnan(magnitude))
                    expectedScalar.maxResidual = magnitude;
                expectedScalar.avgResidual += weight * magnitude;
            }
        }
        EXPECT_EQ(bits(error.maxResidual), bits(expected.maxResidual)) << s;
        EXPECT_EQ(bits(error.avgResidual), bits(expected.avgResidual)) << s;
        EXPECT_EQ(bits(scalar.maxResidual), bits(expectedScalar.maxResidual)) << s;
        EXPECT_EQ(bits(scalar.avgResidual), bits(expectedScalar.avgResidual)) << s;
    }
}

TEST(MultiphaseCgSolver, CoupledPhasesShareTheStepsAndWeighTheirErrorsByAllParticles)
{
    // Three and five particles, the fourth of the second phase outside the system with a start value of its own.
    const auto run = [](auto tag) {
        using T = decltype(tag);
        using System = CgSystem<T>;
        constexpr int c = System::kComponents;
        System system({ 3, 5 }, Merix::Test::krylovSpdMatrix(8 * c, 3), Eigen::VectorXd::LinSpaced(8 * c, 1.0, 2.0));
        system.setJacobiPreconditioner(true);
        system.phase(1).valid[3] = 0;
        system.phase(1).x[3] = System::filled(0.7f);
        for (std::size_t k = 0; k < 2; ++k)
            system.phase(k).settings->setTolerance(1e-6);
        const Eigen::VectorXd reference = system.referenceSolution();
        ParticleWorldState state;
        const std::vector<bool> answers = system.solve(state);
        ASSERT_FALSE(answers.empty());
        EXPECT_FALSE(answers.back());
        EXPECT_EQ(system.phase(0).solver->m_iterations, system.phase(1).solver->m_iterations);
        EXPECT_LT((system.solutionVector() - reference).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_EQ(system.phase(1).x[3], System::filled(0.7f)) << "kept its value";
        EXPECT_EQ(system.phase(1).solver->m_basisVector[3], System::filled(0.0f))
            << "contributes nothing to the products";
        for (std::size_t k = 0; k < 2; ++k) {
            const Eigen::Vector2d expected = residualErrorOf<System>(system.phase(k), 8);
            EXPECT_NEAR(system.phase(k).solver->m_error.avgResidual, expected(0), 1e-12) << k;
            EXPECT_EQ(system.phase(k).solver->m_error.maxResidual, expected(1)) << k;
        }
    };
    run(0.0f);
    run(Math::vec3f());
}

TEST(MultiphaseCgSolver, CoupledPhasesWithDifferentSettingsGoOnWhileOneAsks)
{
    struct Case
    {
        const char* what;
        std::int32_t max0;
        double tolerance0;
        std::int32_t max1;
        double tolerance1;
        std::size_t iterations;
    };
    const Case cases[] = {
        { "a phase that converged keeps iterating with the other", 1000, 1e30, 4, 0.0, 4 },
        { "a phase that reached its maximum keeps iterating with the other", 2, 0.0, 5, 0.0, 5 },
        { "only the first phase decides whether the first iteration runs", 0, 0.0, 1000, 0.0, 0 },
        { "a second phase without iterations still iterates with the first", 3, 0.0, 0, 0.0, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CgSystem<float> system({ 2, 2 }, Merix::Test::krylovSpdMatrix(4, 5), Eigen::VectorXd::Ones(4));
        system.phase(0).settings->setMaxIterations(c.max0);
        system.phase(0).settings->setTolerance(c.tolerance0);
        system.phase(1).settings->setMaxIterations(c.max1);
        system.phase(1).settings->setTolerance(c.tolerance1);
        ParticleWorldState state;
        EXPECT_EQ(system.solve(state).size(), c.iterations);
        EXPECT_EQ(system.phase(0).solver->m_iterations, c.iterations);
        EXPECT_EQ(system.phase(1).solver->m_iterations, c.iterations);
    }
}

TEST(MultiphaseCgSolver, VanishingDenominatorsGiveZeroStepLengths)
{
    struct Case
    {
        const char* what;
        double diagonal;
        double b;
        double b2;
    };
    // An exact start leaves r = 0; p·Ap of about 4·1e-20 lies below 2.22e-15, so α = 0 although A is regular.
    const Case cases[] = { { "zero residual", 1.0, 0.0, 3.0 }, { "tiny product", 1e-20, 1.0, 1.0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto system = diagonalCgSystem<float>(std::vector<double>(4, c.diagonal), { c.b, c.b, c.b2, c.b });
        system.phase(0).x[2] = 3.0f;
        ParticleWorldState state;
        CgSystem<float>::Phase& phase = system.phase(0);
        phase.settings->applyIterationLimits(*phase.solver);
        MultiphaseCgSolver<float, CgSystem<float>::Phase>::prepare(
            state, {}, system.solvers(), system.initialResidual(), system.isValid(), system.precondition());
        const bool again = system.iterate(state);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(phase.x[i], i == 2 ? 3.0f : 0.0f) << "x unchanged";
            const float r = static_cast<float>(i == 2 ? c.b2 - 3.0 * c.diagonal : c.b);
            EXPECT_EQ(phase.solver->m_residual[i], r) << "r unchanged";
        }
        // The error is that of the unchanged residual.
        const Eigen::Vector2d expected = residualErrorOf<CgSystem<float>>(phase, 4);
        EXPECT_DOUBLE_EQ(phase.solver->m_error.avgResidual, expected(0));
        EXPECT_EQ(phase.solver->m_error.maxResidual, expected(1));
        EXPECT_EQ(again, c.b != 0.0);
    }
}

TEST(MultiphaseCgSolver, AStepLengthDividesFromADenominatorOfThreeTimesTenToTheMinusFifteen)
{
    // r = p = 1 at four particles and A = d·I: p·Ap = 4d. At 1e-15 the step length is 0 and nothing moves; at
    // 3e-15 α = r·r / p·Ap = 4 / 3e-15 and x = α·p.
    for (const double denominator : { 1e-15, 3e-15 }) {
        SCOPED_TRACE(denominator);
        auto system = diagonalCgSystem<float>(std::vector<double>(4, denominator / 4.0), { 1.0, 1.0, 1.0, 1.0 });
        CgSystem<float>::Phase& phase = system.phase(0);
        phase.settings->applyIterationLimits(*phase.solver);
        ParticleWorldState state;
        MultiphaseCgSolver<float, CgSystem<float>::Phase>::prepare(
            state, {}, system.solvers(), system.initialResidual(), system.isValid(), system.precondition());
        system.iterate(state);
        const float alpha = denominator < 2e-15 ? 0.0f : static_cast<float>(4.0 / denominator);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(phase.x[i], alpha) << i;
    }
}

TEST(MultiphaseCgSolver, AnEmptySystemStopsAtOnceWithTheCountersRaised)
{
    // Two phases whose particles are all held scripted by a source: nothing counts, nothing is touched.
    CgSystem<float> system({ 2, 3 }, Eigen::MatrixXd::Identity(5, 5), Eigen::VectorXd::Ones(5));
    ParticleWorldState state;
    for (std::size_t k = 0; k < 2; ++k) {
        CgSystem<float>::Phase& phase = system.phase(k);
        phase.owner->setNumUnscriptedParticles(0);
        phase.settings->applyIterationLimits(*phase.solver);
        phase.solver->m_error = { 1.0, 1.0 };
        for (std::size_t i = 0; i < phase.valid.size(); ++i) {
            phase.x[i] = 4.0f;
            phase.solver->m_residual[i] = 5.0f;
            phase.solver->m_basisVector[i] = 6.0f;
        }
    }
    EXPECT_FALSE(system.iterate(state));
    for (std::size_t k = 0; k < 2; ++k) {
        const CgSystem<float>::Phase& phase = system.phase(k);
        EXPECT_EQ(phase.solver->m_iterations, 1u);
        EXPECT_EQ(phase.solver->m_error.avgResidual, 0.0);
        EXPECT_EQ(phase.solver->m_error.maxResidual, 0.0);
        for (std::size_t i = 0; i < phase.valid.size(); ++i) {
            EXPECT_EQ(phase.x[i], 4.0f);
            EXPECT_EQ(phase.solver->m_residual[i], 5.0f);
            EXPECT_EQ(phase.solver->m_basisVector[i], 6.0f);
        }
    }
    const std::vector<MultiphaseCgSolver<float, CgSystem<float>::Phase>*> none;
    EXPECT_FALSE((MultiphaseCgSolver<float, CgSystem<float>::Phase>::solverIteration(state, {}, none, system.applyA(),
        system.solution(), system.converged(), system.isValid(), NoProductPreparation {}, system.precondition())));
}

namespace {

/// Records the exchanges the particle loops ask for.
class KrylovRecordingSynchronizer : public ParticleSynchronizer
{
public:
    void queueSyncNeighborParticles(const std::string& bufferName, Range range) override
    {
        log.push_back("request " + bufferName + " " + std::to_string(range));
    }
    void waitForNeighborParticles(const std::string& bufferName) override { log.push_back("wait " + bufferName); }

    std::vector<std::string> log;
};

} // namespace

TEST(MultiphaseCgSolver, TheProductWaitsForTheHaloOfTheSearchDirection)
{
    CgSystem<float> system({ 2, 2 }, Merix::Test::krylovSpdMatrix(4, 9), Eigen::VectorXd::Ones(4));
    for (std::size_t k = 0; k < 2; ++k) {
        system.phase(k).settings->setMinIterations(2);
        system.phase(k).settings->setMaxIterations(2);
    }
    KrylovRecordingSynchronizer synchronizer;
    ParticleWorldState state;
    state.addParticleSynchronizerToGroup("Fluids", &synchronizer);
    const std::vector<NeighborDataDependency> caller { ParticleSolver::fluidNeighborDependency("Density", 2) };
    ASSERT_EQ(system.solve(state, caller).size(), 2u);
    // prepare fetches the caller's data, which stays in place; every product then fetches the new direction, once
    // for both phases, whose lists each wait for it. The update passes exchange nothing.
    const std::vector<std::string> expected = { "request Density 2", "wait Density", "wait Density",
        "request test_CgBasisVector 1", "wait test_CgBasisVector", "wait test_CgBasisVector",
        "request test_CgBasisVector 1", "wait test_CgBasisVector", "wait test_CgBasisVector" };
    EXPECT_EQ(synchronizer.log, expected);
}

namespace {

/// Installs a backend that distributes the run for a test's duration.
struct KrylovTwoWorkers
{
    explicit KrylovTwoWorkers(ReplayMpiBackend::Traffic* traffic)
        : installed(2, 0, traffic)
    { }
    ReplayMpiBackend::Installed installed;
};

} // namespace

TEST(MultiphaseCgSolver, ADistributedRunGivesNonWorkerOwnersTheBasisVectorOnly)
{
    ReplayMpiBackend::Traffic traffic;
    KrylovTwoWorkers workers(&traffic);
    Merix::Test::TestParticleSolver owner;
    owner.setObjectName(QStringLiteral("Snow"));
    owner.resizeParticlesVector(3, false);
    owner.setNumUnscriptedParticles(3);
    using Solver = MultiphaseCgSolver<float, int>;
    Solver solver(&owner, nullptr, "snow", ParallelUtils::ScheduleHints {});
    EXPECT_NE(owner.particleColumns().findBuffer("snow_CgBasisVector"), nullptr);
    EXPECT_EQ(owner.particleColumns().findBuffer("snow_CgResidual"), nullptr);
    EXPECT_EQ(owner.particleColumns().findBuffer("snow_CgAp"), nullptr);

    // Refused before any pass: the direction and the counters stay as they are.
    solver.m_basisVector[1] = 2.5f;
    ParticleWorldState state;
    const std::vector<Solver*> solvers { &solver };
    const auto isValid = [](const int*, std::size_t) { return true; };
    const std::string text = "The conjugate-gradient solver of Snow has no residual columns: in a distributed run only "
                             "MPI worker objects take part in a solve.";
    Merix::Test::expectCriticalThrow<std::logic_error>(
        [&] {
            Solver::prepare(
                state, {}, solvers, [](int*, std::size_t) { return 1.0f; }, isValid, empty_preconditioner<int, float>);
        },
        text);
    BufferSet::TypedBufferRef<float> x;
    Merix::Test::expectCriticalThrow<std::logic_error>(
        [&] {
            Solver::solverIteration(
                state, {}, solvers, [](int*, std::size_t, const auto&) { return 0.0f; },
                [&x](int*) -> BufferSet::TypedBufferRef<float>& { return x; },
                [](const int*, const Solver::Error&) { return true; }, isValid, NoProductPreparation {},
                empty_preconditioner<int, float>);
        },
        text);
    EXPECT_EQ(solver.m_basisVector[1], 2.5f);
    EXPECT_EQ(solver.m_iterations, 0u);
    EXPECT_TRUE(traffic.sent.empty());
}

TEST(MultiphaseCgSolver, WorkerZeroFoldsTheSumsAndErrorsInWorkerOrder)
{
    // The same two-phase iteration alone and as worker 0 of two; the other worker adds nothing to the sums, so
    // the step lengths agree, and reports errors of its own, which fold in as absolute values.
    const auto makeSystem = [] {
        return CgSystem<Math::vec3f>({ 2, 3 }, Merix::Test::krylovSpdMatrix(15, 4), Eigen::VectorXd::Ones(15));
    };
    const auto firstIteration = [](CgSystem<Math::vec3f>& system, ParticleWorldState& state) {
        for (std::size_t k = 0; k < 2; ++k)
            system.phase(k).settings->applyIterationLimits(*system.phase(k).solver);
        MultiphaseCgSolver<Math::vec3f, CgSystem<Math::vec3f>::Phase>::prepare(
            state, {}, system.solvers(), system.initialResidual(), system.isValid(), system.precondition());
        return system.iterate(state);
    };
    auto alone = makeSystem();
    ParticleWorldState state;
    firstIteration(alone, state);

    auto distributed = makeSystem();
    ReplayMpiBackend::Traffic traffic;
    using Error = IterativeSolver<double>::Error;
    traffic.inbox[1] = { ReplayMpiBackend::bytesOf(RRDenom {}), ReplayMpiBackend::bytesOf(0.0),
        ReplayMpiBackend::bytesOf(Error { -0.5, -30.0 }), ReplayMpiBackend::bytesOf(Error { 0.25, 0.0 }) };
    {
        KrylovTwoWorkers workers(&traffic);
        EXPECT_TRUE(firstIteration(distributed, state)) << "the other worker's error of 30 is not converged";
    }
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_EQ(distributed.phase(k).x[1], alone.phase(k).x[1]) << "same step lengths";
    const Error own0 = alone.phase(0).solver->m_error;
    const Error own1 = alone.phase(1).solver->m_error;
    EXPECT_EQ(distributed.phase(0).solver->m_error.avgResidual, own0.avgResidual + 0.5);
    EXPECT_EQ(distributed.phase(0).solver->m_error.maxResidual, 30.0);
    EXPECT_EQ(distributed.phase(1).solver->m_error.avgResidual, own1.avgResidual + 0.25);
    EXPECT_EQ(distributed.phase(1).solver->m_error.maxResidual, own1.maxResidual);

    // Worker 0 broadcasts each folded value: rr and denom, rrNew, then one error per phase in list order.
    ASSERT_EQ(traffic.sent.size(), 4u);
    const std::size_t sizes[] = { sizeof(RRDenom), sizeof(double), sizeof(Error), sizeof(Error) };
    for (std::size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(traffic.sent[m].rank, 1u);
        EXPECT_EQ(traffic.sent[m].bytes.size(), sizes[m]) << m;
    }
    Error broadcast;
    std::memcpy(&broadcast, traffic.sent[2].bytes.data(), sizeof broadcast);
    EXPECT_EQ(broadcast.maxResidual, 30.0);
    EXPECT_TRUE(traffic.inbox[1].empty());

    // The waits for these reductions, as a time-out names them.
    using Cg = MultiphaseCgSolver<Math::vec3f, CgSystem<Math::vec3f>::Phase>;
    EXPECT_EQ(Cg::kSyncRRDenom, "Synchronize rr and denom for implicit multiphase CG");
    EXPECT_EQ(Cg::kSyncRRNew, "Synchronize rrNew for implicit multiphase CG");
    EXPECT_EQ(Cg::kSyncError, "Synchronize error for implicit multiphase CG");
}
