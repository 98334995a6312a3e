// The snow's implicit elastic solve on placed blocks: the peers' columns, the operator against its assembled matrix,
// the right-hand side, the stopping test, the Krylov iterations to the tolerance, the small-step limit and a block
// at rest.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/scene/scene.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "solvers/snow/snow_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::PlacedSnow;
using Merix::Test::SnowBlock;
using matrix33f = SnowSolver::matrix33f;
using CgSolver = MultiphaseCgSolver<vec3f, SnowLinearSolverData>;
using Basis = CgSolver::BasisVectorSelector;

namespace {

bool hasColumn(PlacedSnow& snow, const std::string& name)
{
    return snow.particleColumns().findBuffer(name) != nullptr;
}

/// F_E = I + 0.02·(a smooth field of the position) at every particle.
void deform(PlacedSnow& snow)
{
    for (std::size_t i = 0; i < snow.count(); ++i) {
        const vec3f x = snow.position(i);
        matrix33f f = matrix33f::identity();
        f(0, 0) += 0.02f * x[0] * x[1] * 10.0f;
        f(1, 1) -= 0.02f * x[2] * 10.0f;
        f(0, 2) += 0.01f * x[1] * 10.0f;
        f(2, 1) += 0.015f * x[0] * 10.0f;
        snow.elasticDefGrad()[i] = f;
    }
}

/// A 3 × 3 × 3 block with F_E of `deform` and its caches.
struct DeformedBlock
{
    DeformedBlock()
    {
        deform(block.snow);
        block.cache();
    }
    SnowBlock block { 3 };
    PlacedSnow& snow = block.snow;
};

/// The block's CG peer, set into its slot so that the operator finds it.
SnowCgPeer& cgPeer(PlacedSnow& snow)
{
    snow.m_cgPeer = std::make_unique<SnowCgPeer>(&snow);
    return static_cast<SnowCgPeer&>(*snow.m_cgPeer);
}

/// A·y of the matrix-free operator for the trial vector y (written into the basis vector).
std::vector<vec3f> apply(SnowCgPeer& peer, const std::vector<vec3f>& y, double dt)
{
    for (std::size_t i = 0; i < y.size(); ++i)
        peer.linearSolver()->m_basisVector[i] = y[i];
    ParticleWorldState state;
    SnowCgPeer::Queues queues;
    SnowCgPeer::cacheTrialStress(queues, { &peer }, state, dt, Basis {});
    std::vector<vec3f> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        out[i] = SnowCgPeer::computeElasticAp(&peer, i, Basis {}, dt);
    return out;
}

/// The operator's matrix, A(3i + r, 3j + c), from its products with every unit vector.
std::vector<double> assemble(SnowCgPeer& peer, std::size_t n, double dt)
{
    std::vector<double> a(9 * n * n);
    for (std::size_t j = 0; j < n; ++j)
        for (int c = 0; c < 3; ++c) {
            std::vector<vec3f> e(n, vec3f(0.0f, 0.0f, 0.0f));
            e[j][c] = 1.0f;
            const std::vector<vec3f> column = apply(peer, e, dt);
            for (std::size_t i = 0; i < n; ++i)
                for (int r = 0; r < 3; ++r)
                    a[(3 * i + r) * 3 * n + 3 * j + c] = column[i][r];
        }
    return a;
}

std::vector<vec3f> multiply(const std::vector<double>& a, const std::vector<vec3f>& y)
{
    const std::size_t n = y.size();
    std::vector<vec3f> out(n);
    for (std::size_t row = 0; row < 3 * n; ++row) {
        double sum = 0.0;
        for (std::size_t col = 0; col < 3 * n; ++col)
            sum += a[row * 3 * n + col] * static_cast<double>(y[col / 3][col % 3]);
        out[row / 3][row % 3] = static_cast<float>(sum);
    }
    return out;
}

std::vector<vec3f> probe(std::size_t n)
{
    std::vector<vec3f> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = vec3f(std::sin(0.7f * static_cast<float>(i)), std::cos(1.3f * static_cast<float>(i)) - 0.2f,
            0.5f * std::sin(2.1f * static_cast<float>(i) + 0.4f));
    return y;
}

/// The explicit force density per mass of the stress of the stored F_E at every particle.
std::vector<vec3f> explicitStressAccelerations(PlacedSnow& snow)
{
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.cauchyStress()[i] = SnowSolver::isPassive(snow.flag(i))
            ? matrix33f::zero()
            : snow.computeCauchyStress(snow.computeStrain(snow.elasticDefGrad()[i]), snow.plasticDefGradDet()[i]);
    std::vector<vec3f> out(snow.count());
    const auto rho = static_cast<float>(snow.restDensity());
    for (std::size_t i = 0; i < snow.count(); ++i)
        out[i] = snow.computeCauchyForceDensity(i) * (1.0f / rho);
    return out;
}

/// Logs `value` into the item and records the solver's statistics into its history at `time`.
void recordInHistory(SnowSolver& snow, SnowSolver::ElasticStatistic item, double value, double time)
{
    snow.logElasticStatistic(item, value);
    SceneState recorded;
    recorded.m_isSimulating = true;
    recorded.m_time = time;
    snow.updateStatisticsHistory(recorded);
}

float largest(const std::vector<vec3f>& v)
{
    float m = 0.0f;
    for (const vec3f& x : v)
        for (int c = 0; c < 3; ++c)
            m = std::max(m, std::abs(x[c]));
    return m;
}

} // namespace

TEST(SnowElasticPeer, TheSolverTypeDecidesTheColumnsAndARefusedSolutionColumnLeavesNoPeer)
{
    const MaxThreadsGuard threads(2);
    SnowBlock block(2);
    block.cache();
    PlacedSnow& snow = block.snow;
    ParticleWorldState state;
    state.m_timestep = 0.001;
    SnowBicgstabPeer::solve(state, { &snow }, state.m_timestep);
    const char* bicgstab[6] = { "snow_BicgstabResidual", "snow_BicgstabResidualStar", "snow_BicgstabP",
        "snow_BicgstabS", "snow_BicgstabAp", "snow_BicgstabAs" };
    const char* cg[3] = { "snow_CgResidual", "snow_CgBasisVector", "snow_CgAp" };
    EXPECT_TRUE(hasColumn(snow, "cauchy_accel"));
    for (const char* name : bicgstab)
        EXPECT_TRUE(hasColumn(snow, name)) << name;
    snow.setElasticSolverType(SnowSolver::CG);
    EXPECT_FALSE(hasColumn(snow, "cauchy_accel"));
    for (const char* name : bicgstab)
        EXPECT_FALSE(hasColumn(snow, name)) << name;
    SnowCgPeer::solve(state, { &snow }, state.m_timestep);
    for (const char* name : cg)
        EXPECT_TRUE(hasColumn(snow, name)) << name;
    ASSERT_NE(snow.m_cauchyAccel, nullptr);

    // A column of the solution's name already in the set: the error leaves the solve and no half peer stays.
    snow.setElasticSolverType(SnowSolver::Bicgstab);
    snow.particleColumns().addUniqueBuffer<vec3f>("cauchy_accel", false);
    EXPECT_THROW(SnowBicgstabPeer::solve(state, { &snow }, state.m_timestep), std::invalid_argument);
    EXPECT_EQ(snow.m_bicgstabPeer, nullptr);
    EXPECT_EQ(snow.m_cauchyAccel, nullptr);
    for (const char* name : bicgstab)
        EXPECT_FALSE(hasColumn(snow, name)) << name;
}

TEST(SnowElasticOperator, TheMatrixFreeProductEqualsItsAssembledMatrix)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    SnowCgPeer& peer = cgPeer(snow);
    const double dt = 0.01;
    const std::size_t n = snow.count();
    const std::vector<double> a = assemble(peer, n, dt);
    const std::vector<vec3f> y = probe(n);
    const std::vector<vec3f> product = apply(peer, y, dt);
    const std::vector<vec3f> expected = multiply(a, y);
    const float scale = largest(expected);
    ASSERT_GT(scale, 100.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(product[i][c], expected[i][c], 2e-5f * scale) << i << " " << c;
    // The stiffness part is not zero: A differs from ρ0·I off the diagonal.
    double offDiagonal = 0.0;
    for (std::size_t row = 0; row < 3 * n; ++row)
        for (std::size_t col = 0; col < 3 * n; ++col)
            if (row != col)
                offDiagonal = std::max(offDiagonal, std::abs(a[row * 3 * n + col]));
    EXPECT_GT(offDiagonal, 1.0);
}

TEST(SnowElasticOperator, WithoutCorrectionsTheUndeformedOperatorIsSymmetric)
{
    const MaxThreadsGuard threads(2);
    SnowBlock block(3);
    PlacedSnow& snow = block.snow;
    snow.setUseKernelCorrectionForVelGrad(false);
    snow.setUseKernelCorrectionForCauchy(false);
    snow.setProperty("boundaryOnlyVolume", false);
    block.cache();
    SnowCgPeer& peer = cgPeer(snow);
    const std::size_t n = snow.count();
    const std::vector<double> a = assemble(peer, n, 0.01);
    double largestEntry = 0.0;
    double asymmetry = 0.0;
    for (std::size_t row = 0; row < 3 * n; ++row)
        for (std::size_t col = 0; col < 3 * n; ++col) {
            largestEntry = std::max(largestEntry, std::abs(a[row * 3 * n + col] - (row == col ? 400.0 : 0.0)));
            asymmetry = std::max(asymmetry, std::abs(a[row * 3 * n + col] - a[col * 3 * n + row]));
        }
    ASSERT_GT(largestEntry, 1.0);
    EXPECT_LT(asymmetry, 1e-5 * largestEntry + 1e-4);
}

TEST(SnowElasticOperator, TheProductScalesByTheRestDensityAndPassiveParticlesKeepTheirStress)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    SnowCgPeer& peer = cgPeer(snow);
    const std::size_t n = snow.count();
    // A zero trial vector gives zero stress; y = (1, 0, 0) with no stress gives (400, 0, 0) exactly.
    for (std::size_t i = 0; i < n; ++i)
        snow.cauchyStress()[i] = matrix33f::identity();
    std::vector<vec3f> y(n, vec3f(0.0f, 0.0f, 0.0f));
    y[4] = vec3f(1.0f, 0.0f, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        peer.linearSolver()->m_basisVector[i] = vec3f(0.0f, 0.0f, 0.0f);
    ParticleWorldState state;
    SnowCgPeer::Queues queues;
    SnowCgPeer::cacheTrialStress(queues, { &peer }, state, 0.01, Basis {});
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(snow.cauchyStress()[i], matrix33f::zero()) << i;
    peer.linearSolver()->m_basisVector[4] = y[4];
    EXPECT_EQ(SnowCgPeer::computeElasticAp(&peer, 4, Basis {}, 0.01), vec3f(400.0f, 0.0f, 0.0f));

    // Passive particles keep their stress; the others get the stress of the trial vector.
    const std::uint8_t passive[3] = { 1, 0x02, 0x40 };
    for (int k = 0; k < 3; ++k) {
        snow.flag(static_cast<std::size_t>(k)) = passive[k];
        snow.cauchyStress()[static_cast<std::size_t>(k)] = matrix33f::identity();
    }
    apply(peer, probe(n), 0.01);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(snow.cauchyStress()[k], matrix33f::identity()) << k;
    EXPECT_NE(snow.cauchyStress()[13], matrix33f::zero());
}

TEST(SnowElasticOperator, ACollidedParticleGetsAStressButNoProductAndPassiveOnesNoStressGuess)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    SnowCgPeer& peer = cgPeer(snow);
    // The impulse model keeps the "collided" flags: a collided particle leaves the system but still has a stress.
    snow.setBoundaryModel(SnowSolver::Impulse);
    deformed.block.cache();
    ASSERT_NE(snow.collided().buffer(), nullptr);
    ASSERT_TRUE(snow.collided().buffer()->isEnabled());
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.collided()[i] = i == 13;
    apply(peer, probe(snow.count()), 0.01);
    EXPECT_NE(snow.cauchyStress()[13], matrix33f::zero());
    EXPECT_FALSE(SnowCgPeer::isMember(&peer, 13));
    EXPECT_TRUE(SnowCgPeer::isMember(&peer, 12));
    // Solved, its solution stays zero while its neighbours move.
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
    ParticleWorldState state;
    state.m_timestep = 0.002;
    SnowCgPeer::solve(state, { &snow }, state.m_timestep);
    EXPECT_EQ((*snow.m_cauchyAccel)[13], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_GT(largest(std::vector<vec3f>(snow.m_cauchyAccel->data(), snow.m_cauchyAccel->data() + snow.count())), 0.0f);

    // The stress guess of a passive particle is zero, whatever it held.
    const std::uint8_t passive[4] = { 1, 0x02, 0x40, 0x42 };
    for (std::size_t i = 0; i < snow.count(); ++i) {
        snow.collided()[i] = false;
        snow.initialGuess()[i] = vec3f(0.1f * static_cast<float>(i), 0.0f, -9.81f);
        snow.cauchyStress()[i] = matrix33f::identity();
    }
    for (std::size_t k = 0; k < 4; ++k)
        snow.flag(k) = passive[k];
    PlacedSnow::run(snow.cacheStressGuess<SnowSolver::VelocityComputer::InitialGuess>(state));
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(snow.cauchyStress()[k], matrix33f::zero()) << int { passive[k] };
    EXPECT_NE(snow.cauchyStress()[13], matrix33f::zero());
}

TEST(SnowElasticSystem, TheRightHandSideStartVectorsAndLimitsComeFromTheirSnowSolvers)
{
    const MaxThreadsGuard threads(2);
    SnowBlock first(2);
    SnowBlock second(2);
    first.cache();
    second.cache();
    first.snow.setProperty("restDensity", 500.0);
    first.snow.setElasticMaxIterations(50);
    second.snow.setElasticMaxIterations(80);
    SnowCgPeer& a = cgPeer(first.snow);
    SnowCgPeer& b = cgPeer(second.snow);
    for (PlacedSnow* snow : { &first.snow, &second.snow })
        for (std::size_t i = 0; i < snow->count(); ++i) {
            snow->acceleration(i) = vec3f(0.0f, -10.0f, 0.0f);
            snow->initialGuess()[i] = vec3f(0.0f, -12.0f, 0.0f);
            snow->cauchyStress()[i] = matrix33f::zero();
            snow->invDiagA()[i] = vec3f(0.5f, 0.25f, 1.0f);
        }
    first.snow.flag(1) = 0x42;
    ParticleWorldState state;
    SnowCgPeer::prepareSystem(state, { &a, &b });
    EXPECT_EQ(a.linearSolver()->m_maxIterations, 50u);
    EXPECT_EQ(b.linearSolver()->m_maxIterations, 1000u);
    EXPECT_EQ(a.linearSolver()->m_residual[0], vec3f(0.0f, 1000.0f, 0.0f));
    EXPECT_EQ(a.linearSolver()->m_basisVector[0], vec3f(0.0f, 250.0f, 0.0f));
    EXPECT_EQ(a.linearSolver()->m_basisVector[1], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(b.linearSolver()->m_residual[0], vec3f(0.0f, 800.0f, 0.0f));
    first.snow.setUsePreconditioner(false);
    SnowCgPeer::prepareSystem(state, { &a });
    EXPECT_EQ(a.linearSolver()->m_basisVector[0], vec3f(0.0f, 1000.0f, 0.0f));
    // The stress guess adds its force density.
    deform(first.snow);
    explicitStressAccelerations(first.snow);
    const vec3f f = first.snow.computeCauchyForceDensity(0);
    EXPECT_EQ(SnowCgPeer::rightHandSide(&a, 0), vec3f(f[0], 1000.0f + f[1], f[2]));
    SnowCgPeer::prepareSystem(state, {});
}

TEST(SnowElasticSystem, TheStoppingTestScalesTheErrorToAVelocity)
{
    SnowBlock block(1);
    SnowCgPeer& peer = cgPeer(block.snow);
    block.snow.setElasticStoppingCriterion(IterativeSolverProperties::AvgResidual);
    block.snow.setElasticTolerance(0.001);
    IterativeSolver<double>::Error error;
    error.maxResidual = 1e9;
    error.avgResidual = 399.0;
    EXPECT_TRUE(SnowCgPeer::converged(&peer, error, 0.001));
    error.avgResidual = 400.0;
    EXPECT_FALSE(SnowCgPeer::converged(&peer, error, 0.001));
    block.snow.setElasticStoppingCriterion(IterativeSolverProperties::MaxResidual);
    error.maxResidual = 399.0;
    EXPECT_TRUE(SnowCgPeer::converged(&peer, error, 0.001));
    error.avgResidual = std::nan("");
    error.maxResidual = std::nan("");
    EXPECT_FALSE(SnowCgPeer::converged(&peer, error, 0.001));
}

TEST(SnowElasticUpdates, TheCauchyAccelerationIsAppliedAndLonelyParticlesHaveNoBoundaryPressure)
{
    const MaxThreadsGuard threads(2);
    SnowBlock block(2);
    block.cache();
    PlacedSnow& snow = block.snow;
    SnowCgPeer& peer = cgPeer(snow);
    for (std::size_t i = 0; i < snow.count(); ++i) {
        snow.acceleration(i) = vec3f(1.0f, 2.0f, 3.0f);
        snow.initialGuess()[i] = vec3f(0.5f, 0.25f, -1.0f);
        peer.m_solution[i] = vec3f(-2.0f, 4.0f, 0.0f);
    }
    ParticleWorldState state;
    PlacedSnow::run(snow.applyCauchyAcceleration(state, peer.m_solution));
    EXPECT_EQ(snow.acceleration(0), vec3f(-1.5f, 4.25f, -1.0f));
    EXPECT_EQ(snow.initialGuess()[0], vec3f(-2.5f, 2.25f, -4.0f));
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.pressure(i) = 5.0f;
    PlacedSnow::run(snow.updateBoundaryPressures(state, 0.001));
    for (std::size_t i = 0; i < snow.count(); ++i)
        EXPECT_EQ(snow.pressure(i), 0.0f) << i;
}

template <class Peer>
void expectBlockAtRestStays(int minimum)
{
    SCOPED_TRACE(minimum);
    const MaxThreadsGuard threads(2);
    SnowBlock block(3);
    block.cache();
    PlacedSnow& snow = block.snow;
    snow.setElasticMinIterations(minimum);
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
    ParticleWorldState state;
    state.m_timestep = 0.001;
    Peer::solve(state, { &snow }, state.m_timestep);
    const auto& peer = static_cast<const Peer&>(*Peer::slot(snow));
    EXPECT_EQ(peer.linearSolver()->m_iterations, static_cast<std::uint32_t>(std::max(1, minimum)));
    for (std::size_t i = 0; i < snow.count(); ++i) {
        EXPECT_EQ((*snow.m_cauchyAccel)[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
        EXPECT_EQ(snow.acceleration(i), vec3f(0.0f, 0.0f, -9.81f)) << i;
        EXPECT_EQ(snow.initialGuess()[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
    }
}

TEST(SnowElasticSolve, ABlockAtRestStaysAtRestWithBothSolvers)
{
    for (const int minimum : { 0, 1, 3 }) {
        expectBlockAtRestStays<SnowCgPeer>(minimum);
        expectBlockAtRestStays<SnowBicgstabPeer>(minimum);
    }
}

TEST(SnowElasticSolve, NoIterationLeavesTheSolutionZero)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    snow.setElasticMaxIterations(0);
    ParticleWorldState state;
    state.m_timestep = 0.001;
    snow.registerStatistics();
    SnowBicgstabPeer::solve(state, { &snow }, state.m_timestep);
    EXPECT_EQ(static_cast<SnowBicgstabPeer&>(*snow.m_bicgstabPeer).linearSolver()->m_iterations, 0u);
    const StatisticRegisterItemBase* logged
        = snow.getBaseByIdentifier(StatisticMetaInfo::Identifier("Iterations", StatisticType::None()));
    ASSERT_NE(logged, nullptr);
    ASSERT_EQ(logged->statisticsSnapshot().size(), 1u);
    EXPECT_EQ(logged->statisticsSnapshot().begin()->second.value().toDouble(), 0.0);
    for (std::size_t i = 0; i < snow.count(); ++i)
        EXPECT_EQ((*snow.m_cauchyAccel)[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
}

TEST(SnowElasticSolve, TwoSnowSolversLogOneValueEachInTheFourTimingItems)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock first;
    DeformedBlock second;
    const char* timings[4] = { "Preconditioner for All Solvers", "Initial Guess for All Solvers",
        "Solve for All solvers", "Compute RHS for All Solvers" };
    const auto latest = [](const SnowSolver& snow, const char* name) {
        const StatisticRegisterItemBase* item
            = snow.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()));
        EXPECT_NE(item, nullptr) << name;
        if (!item || item->statisticsSnapshot().size() != 1)
            return std::nan("");
        return item->statisticsSnapshot().begin()->second.value().toDouble();
    };
    for (DeformedBlock* block : { &first, &second }) {
        block->snow.registerStatistics();
        block->snow.setElasticTolerance(1e-7);
        for (std::size_t i = 0; i < block->snow.count(); ++i)
            block->snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
        for (const char* name : timings)
            EXPECT_TRUE(std::isnan(latest(block->snow, name))) << name << ": nothing before the solve";
    }
    ParticleWorldState state;
    state.m_timestep = 0.002;
    SnowBicgstabPeer::solve(state, { &first.snow, &second.snow }, state.m_timestep);
    // A phase runs for all solvers at once: each solver holds the one time of it.
    for (const char* name : timings) {
        const double value = latest(first.snow, name);
        EXPECT_GE(value, 0.0) << name;
        EXPECT_EQ(latest(second.snow, name), value) << name;
    }
    const double iterations = latest(first.snow, "Iterations");
    EXPECT_GE(iterations, 2.0);
    EXPECT_EQ(latest(second.snow, "Iterations"), iterations);
    EXPECT_EQ(iterations,
        static_cast<double>(static_cast<SnowBicgstabPeer&>(*first.snow.m_bicgstabPeer).linearSolver()->m_iterations));
}

TEST(SnowElasticInitialGuess, ThePreviousSolvesIterationsChooseTheDampedOrTheGreedyStart)
{
    const MaxThreadsGuard threads(2);
    struct Case
    {
        const char* what;
        bool recorded;
        double iterations;
        bool greedy;
    };
    const Case cases[] = { { "nothing recorded", false, 0.0, true }, { "0 iterations", true, 0.0, false },
        { "1 iteration", true, 1.0, false }, { "2 iterations", true, 2.0, true },
        { "NaN", true, std::nan(""), true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnowBlock block(2);
        block.cache();
        PlacedSnow& snow = block.snow;
        snow.registerStatistics();
        SnowCgPeer& peer = cgPeer(snow);
        if (c.recorded)
            recordInHistory(snow, SnowSolver::kIterations, c.iterations, 0.0);
        for (std::size_t i = 0; i < snow.count(); ++i) {
            snow.acceleration(i) = vec3f(1.0f, 1.0f, 1.0f);
            snow.initialGuess()[i] = vec3f(2.0f, 0.0f, -4.0f);
            peer.m_solution[i] = vec3f(7.0f, 7.0f, 7.0f);
        }
        snow.flag(3) = 0x02;
        ParticleWorldState state;
        state.m_timestep = 0.001;
        SnowCgPeer::initialGuessChooser(state, { &peer });
        EXPECT_EQ(snow.m_runGreedyGuess, c.greedy);
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.greedy)
                // The greedy choice is one of the three candidates, copied from "cauchy_accel".
                EXPECT_EQ(snow.initialGuess()[i], peer.m_solution[i]) << i;
            else
                EXPECT_EQ(snow.initialGuess()[i], vec3f(2.0f, 1.0f, -1.0f)) << i;
        }
        if (c.greedy) {
            const vec3f g = snow.initialGuess()[0];
            EXPECT_TRUE(g == vec3f(1.0f, 1.0f, 1.0f) || g == vec3f(2.0f, 1.0f, -1.0f) || g == vec3f(3.0f, 1.0f, -3.0f));
        }
        // A particle outside the system starts from its known acceleration under either policy.
        EXPECT_EQ(snow.initialGuess()[3], vec3f(1.0f, 1.0f, 1.0f));
    }
}

/// The solve of a deformed block: the solution against the assembled operator and the right-hand side, and the
/// applied accelerations.
template <class Peer>
void expectSolvedToTolerance(double dt, bool smallStep)
{
    SCOPED_TRACE(dt);
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    snow.setElasticStoppingCriterion(IterativeSolverProperties::MaxResidual);
    snow.setElasticTolerance(1e-7);
    snow.setElasticMaxIterations(200);
    const std::size_t n = snow.count();
    const vec3f gravity(0.0f, 0.0f, -9.81f);
    for (std::size_t i = 0; i < n; ++i)
        snow.acceleration(i) = gravity;
    const std::vector<vec3f> stressAcceleration = explicitStressAccelerations(snow);

    ParticleWorldState state;
    state.m_timestep = dt;
    Peer::solve(state, { &snow }, dt);
    const auto& peer = static_cast<const Peer&>(*Peer::slot(snow));
    EXPECT_LT(peer.linearSolver()->m_iterations, 200u);
    EXPECT_TRUE(Peer::converged(&peer, peer.linearSolver()->m_error, dt));
    std::vector<vec3f> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = (*snow.m_cauchyAccel)[i];
    const std::vector<vec3f> accelerations = [&] {
        std::vector<vec3f> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = snow.acceleration(i);
        return out;
    }();

    // b = f(σ of F_E advanced by the known velocities), as the solve formed it from "initial guess" = a.
    for (std::size_t i = 0; i < n; ++i) {
        snow.acceleration(i) = gravity;
        snow.initialGuess()[i] = gravity;
    }
    PlacedSnow::run(snow.cacheStressGuess<SnowSolver::VelocityComputer::InitialGuess>(state));
    std::vector<vec3f> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = snow.computeCauchyForceDensity(i);
    // The assembled operator of a CG peer (which takes the solution column's name over from a BiCGSTAB peer).
    snow.m_bicgstabPeer.reset();
    if (!snow.m_cgPeer)
        cgPeer(snow);
    const std::vector<vec3f> ax = multiply(assemble(static_cast<SnowCgPeer&>(*snow.m_cgPeer), n, dt), x);
    const double toVelocity = dt / snow.restDensity();
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_LT(std::abs(static_cast<double>(ax[i][c] - b[i][c])) * toVelocity, 1e-6) << i << " " << c;
    ASSERT_GT(largest(b), 1.0f);

    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(accelerations[i][c], x[i][c] + gravity[c]) << i;
            if (smallStep) {
                EXPECT_NEAR(accelerations[i][c], gravity[c] + stressAcceleration[i][c],
                    1e-3f * largest(stressAcceleration))
                    << i << " " << c;
            }
        }
}

TEST(SnowElasticSolve, BothSolversReachTheToleranceAndSmallStepsGiveTheExplicitStressForce)
{
    expectSolvedToTolerance<SnowCgPeer>(1e-6, true);
    expectSolvedToTolerance<SnowBicgstabPeer>(1e-6, true);
    expectSolvedToTolerance<SnowBicgstabPeer>(0.002, false);
}

TEST(SnowElasticSolve, ANeighbouringSnowSolverOutsideTheSolveAddsNothingAndIsNamedOnce)
{
    const MaxThreadsGuard threads(2);
    PlacedSnow inside { Merix::Test::kSnowH };
    PlacedSnow outside { Merix::Test::kSnowH };
    inside.setObjectName("inside");
    outside.setObjectName("outside");
    Merix::Test::ColliderScene scene;
    scene.add(inside);
    scene.add(outside);
    inside.place(Merix::Test::lattice(3, Merix::Test::kSnowH));
    std::vector<vec3f> shifted = Merix::Test::lattice(3, Merix::Test::kSnowH);
    for (vec3f& x : shifted)
        x[0] += 3.0f * Merix::Test::kSnowH;
    outside.place(shifted);
    scene.step();
    ParticleWorldState state;
    PlacedSnow::run(inside.computePlasticDetAndCacheHelpers(state));
    PlacedSnow::run(outside.computePlasticDetAndCacheHelpers(state));
    ASSERT_NE(inside.neighborTable(), nullptr);
    ASSERT_EQ(inside.neighborTable()->peers.size(), 2u);
    bool touches = false;
    for (const NeighborIndices& lists : inside.m_ownNeighbors)
        touches = touches || (lists.m_flags & NeighborIndices::ExternalFluid) != 0;
    ASSERT_TRUE(touches);
    deform(inside);
    for (std::size_t i = 0; i < inside.count(); ++i)
        inside.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
    state.m_timestep = 0.002;
    Merix::Test::MessageCapture capture;
    SnowCgPeer::solve(state, { &inside }, state.m_timestep);
    EXPECT_EQ(outside.m_cgPeer, nullptr);
    int named = 0;
    for (const auto& message : capture.messages())
        if (message.type == QtCriticalMsg && message.text.startsWith(QStringLiteral("outside: ")))
            ++named;
    EXPECT_EQ(named, 1);
    const auto& peer = static_cast<const SnowCgPeer&>(*inside.m_cgPeer);
    EXPECT_TRUE(SnowCgPeer::converged(&peer, peer.linearSolver()->m_error, state.m_timestep));
    for (std::size_t i = 0; i < inside.count(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_TRUE(std::isfinite(inside.acceleration(i)[c])) << i;
}

namespace {

/// The inverse diagonal of every particle of the peer's snow solver after its preconditioner ran.
template <class Peer>
std::vector<vec3f> inverseDiagonal(Peer& peer, double dt)
{
    ParticleWorldState state;
    state.m_timestep = dt;
    PlacedSnow::run(peer.computePreconditioner(state));
    SnowSolver& snow = *peer.m_snowSolver;
    return std::vector<vec3f>(snow.invDiagA().data(), snow.invDiagA().data() + snow.getNumParticles());
}

} // namespace

TEST(SnowElasticPreconditioner, LonelyFlaggedAndNearlyZeroDiagonals)
{
    const MaxThreadsGuard threads(2);
    // Three particles far apart: no neighbours; the middle one passive by each of the three flag forms.
    struct Case
    {
        const char* what;
        std::uint8_t flag;
        double restDensity;
        double dt;
        float expected;
    };
    const Case cases[] = {
        { "lonely, ρ0 400", 0, 400.0, 0.01, 0.0025f },
        { "lonely, dt 0", 0, 400.0, 0.0, 0.0025f },
        { "flag 1", 1, 400.0, 0.01, 1.0f },
        { "flag 0x02", 0x02, 400.0, 0.01, 1.0f },
        { "flag 0x40", 0x40, 400.0, 0.01, 1.0f },
        { "|d| below 1e-6", 0, 1e-7, 0.0, 1.0f },
        { "|d| of 1e-6 is inverted", 0, 1e-6, 0.0, 1.0f / 1e-6f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlacedSnow snow { Merix::Test::kSnowH };
        Merix::Test::ColliderScene scene;
        scene.add(snow);
        snow.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f) });
        scene.step();
        snow.updateSnowNeighborTable();
        snow.setProperty("restDensity", c.restDensity);
        ASSERT_EQ(snow.restDensity(), c.restDensity);
        snow.flag(1) = c.flag;
        const std::vector<vec3f> inverse = inverseDiagonal(cgPeer(snow), c.dt);
        EXPECT_EQ(inverse[1], vec3f(c.expected, c.expected, c.expected));
        // The particles without a flag see the rest density only.
        const float lonely = static_cast<float>(c.restDensity) < 1e-6f ? 1.0f : 1.0f / static_cast<float>(c.restDensity);
        EXPECT_EQ(inverse[0], vec3f(lonely, lonely, lonely));
    }
}

TEST(SnowElasticPreconditioner, TwoUndeformedParticlesGetTheirPairsStiffnessUnderEveryCorrection)
{
    const MaxThreadsGuard threads(2);
    const double dt = 0.01;
    for (int setting = 0; setting < 8; ++setting) {
        SCOPED_TRACE(setting);
        PlacedSnow snow { Merix::Test::kSnowH };
        Merix::Test::ColliderScene scene;
        scene.add(snow);
        snow.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.5f * Merix::Test::kSnowH, 0.0f, 0.0f) });
        scene.step();
        snow.setUseKernelCorrectionForCauchy((setting & 1) != 0);
        snow.setUseKernelCorrectionForVelGrad((setting & 2) != 0);
        snow.setProperty("mixVelocityGradient", (setting & 4) != 0);
        snow.updateSnowNeighborTable();
        for (std::size_t i = 0; i < 2; ++i) {
            snow.elasticDefGrad()[i] = matrix33f::identity();
            snow.kernelCorrection()[i] = matrix33f::identity();
            snow.plasticDefGradDet()[i] = 1.0f;
        }
        const auto& kernel = snow.cubicSplineKernels().own();
        const double gamma = -static_cast<double>(
            EosNeighbors::gradientFactor(1.5f * Merix::Test::kSnowH, kernel.inverseSupportRadius(),
                kernel.radiusAgnosticGradientCoefficient())
            * 1.5f * Merix::Test::kSnowH);
        ASSERT_GT(std::abs(gamma), 0.1);
        const double mu = 140000.0 / (2.0 * 1.2);
        const double lambda = 140000.0 * 0.2 / (1.2 * 0.6);
        const double rho = 400.0;
        const double d0 = rho + 2.0 * dt * dt * (lambda + 2.0 * mu) * gamma * gamma;
        const double d1 = rho + 2.0 * dt * dt * mu * gamma * gamma;
        for (const vec3f& inverse : inverseDiagonal(cgPeer(snow), dt)) {
            EXPECT_NEAR(1.0 / inverse[0], d0, 1e-5 * d0);
            EXPECT_NEAR(1.0 / inverse[1], d1, 1e-5 * d1);
            EXPECT_NEAR(1.0 / inverse[2], d1, 1e-5 * d1);
        }
    }
}

TEST(SnowElasticPreconditioner, ItIsTheOperatorsDiagonalTheSameForBothSolversAndOffQueuesNothing)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock deformed;
    PlacedSnow& snow = deformed.snow;
    const double dt = 0.01;
    const std::size_t n = snow.count();
    SnowCgPeer& cg = cgPeer(snow);
    const std::vector<double> a = assemble(cg, n, dt);
    const std::vector<vec3f> fromCg = inverseDiagonal(cg, dt);
    snow.m_cgPeer.reset();
    snow.m_bicgstabPeer = std::make_unique<SnowBicgstabPeer>(&snow);
    const std::vector<vec3f> fromBicgstab = inverseDiagonal(static_cast<SnowBicgstabPeer&>(*snow.m_bicgstabPeer), dt);
    double largestStiffness = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(fromBicgstab[i][c], fromCg[i][c]) << i << " " << c;
            // The matrix-free operator's own diagonal entry, with its kernel corrections and the deformation.
            const double diagonal = a[(3 * i + c) * 3 * n + 3 * i + c];
            largestStiffness = std::max(largestStiffness, std::abs(diagonal - 400.0));
            EXPECT_NEAR(1.0 / fromCg[i][c], diagonal, 1e-4 * diagonal) << i << " " << c;
        }
    EXPECT_GT(largestStiffness, 10.0);

    snow.setUsePreconditioner(false);
    for (std::size_t i = 0; i < n; ++i)
        snow.invDiagA()[i] = vec3f(7.0f, 7.0f, 7.0f);
    ParticleWorldState state;
    state.m_timestep = dt;
    PlacedSnow::run(static_cast<SnowBicgstabPeer&>(*snow.m_bicgstabPeer).computePreconditioner(state));
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(snow.invDiagA()[i], vec3f(7.0f, 7.0f, 7.0f)) << i;
}

namespace {

/// A solved block's errors as the divergence check reads them: the first iteration's in the snow solver, the final
/// ones in the linear solver (raw residuals; the check scales them by dt/ρ0).
void setErrors(SnowCgPeer& peer, double firstAverage, double firstMaximum, double average, double maximum)
{
    SnowSolver& snow = *peer.m_snowSolver;
    snow.m_firstIterationAverageError = firstAverage;
    snow.m_firstIterationMaximumError = firstMaximum;
    peer.linearSolver()->m_error.avgResidual = average;
    peer.linearSolver()->m_error.maxResidual = maximum;
}

double latestFallbacks(const SnowSolver& snow)
{
    const StatisticRegisterItemBase* item = snow.getBaseByIdentifier(
        StatisticMetaInfo::Identifier(SnowSolver::m_NrOfFallbacksPerformedStatStr.toStdString(), StatisticType::None()));
    if (!item || item->statisticsSnapshot().size() != 1)
        return std::nan("");
    return item->statisticsSnapshot().begin()->second.value().toDouble();
}

} // namespace

TEST(SnowElasticFallback, TheDecisionTableOfTheDivergenceCheck)
{
    const MaxThreadsGuard threads(2);
    // dt / ρ0 = 2.5e-6: a raw error of 400 is the tolerance 0.001.
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    using SC = IterativeSolverProperties::StoppingCriterion;
    struct Case
    {
        const char* what;
        SnowSolver::FallBackOption option;
        SC criterion;
        double firstAverage, firstMaximum, average, maximum;
        bool fails;
    };
    const Case cases[] = {
        { "NaN first average error", SnowSolver::Ignore, SC::AvgResidual, nan, 10.0, 1.0, 1.0, true },
        { "infinite first maximum error, average criterion", SnowSolver::Ignore, SC::AvgResidual, 10.0, inf, 1.0, 1.0,
            true },
        { "NaN first maximum error, explicit", SnowSolver::Explicit, SC::MaxResidual, 10.0, nan, 1.0, 1.0, true },
        { "final equals first", SnowSolver::Ignore, SC::AvgResidual, 1000.0, 1000.0, 1000.0, 1000.0, false },
        { "grown, below the tolerance", SnowSolver::Ignore, SC::AvgResidual, 100.0, 100.0, 300.0, 300.0, false },
        { "grown above the tolerance", SnowSolver::Ignore, SC::AvgResidual, 100.0, 100.0, 1000.0, 10.0, true },
        { "average criterion ignores the maximum", SnowSolver::Ignore, SC::AvgResidual, 100.0, 100.0, 10.0, 1e9,
            false },
        { "maximum criterion ignores the average", SnowSolver::Ignore, SC::MaxResidual, 100.0, 100.0, 1e9, 10.0,
            false },
        { "maximum grown above the tolerance", SnowSolver::Ignore, SC::MaxResidual, 100.0, 100.0, 10.0, 1000.0, true },
        { "first errors left at zero", SnowSolver::Ignore, SC::AvgResidual, 0.0, 0.0, 1000.0, 1000.0, true },
        { "NaN final error", SnowSolver::Ignore, SC::AvgResidual, 100.0, 100.0, nan, 10.0, true },
        { "NaN final maximum error", SnowSolver::Ignore, SC::MaxResidual, 100.0, 100.0, 10.0, nan, true },
        { "infinite final error", SnowSolver::Ignore, SC::AvgResidual, 100.0, 100.0, inf, 10.0, true },
        { "None with NaN first errors", SnowSolver::None, SC::AvgResidual, nan, nan, 1000.0, 1000.0, false },
        { "None with a NaN final error", SnowSolver::None, SC::AvgResidual, 100.0, 100.0, nan, nan, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnowBlock block(2);
        block.cache();
        PlacedSnow& snow = block.snow;
        snow.registerStatistics();
        snow.setProperty("fallBackOption", static_cast<int>(c.option));
        snow.setElasticStoppingCriterion(c.criterion);
        snow.setElasticTolerance(0.001);
        SnowCgPeer& peer = cgPeer(snow);
        setErrors(peer, c.firstAverage, c.firstMaximum, c.average, c.maximum);
        for (std::size_t i = 0; i < snow.count(); ++i) {
            peer.m_solution[i] = vec3f(5.0f, 5.0f, 5.0f);
            snow.initialGuess()[i] = vec3f(3.0f, 3.0f, 3.0f);
            snow.cauchyStress()[i] = matrix33f::zero();
        }
        ParticleWorldState state;
        state.m_timestep = 0.001;
        SnowCgPeer::checkForFallback(state, { &peer });
        EXPECT_EQ(latestFallbacks(snow), c.fails ? 1.0 : 0.0);
        // A fall-back replaces the solver's result (the explicit one is zero for a block without stress).
        const vec3f expected = c.fails ? vec3f(0.0f, 0.0f, 0.0f) : vec3f(5.0f, 5.0f, 5.0f);
        for (std::size_t i = 0; i < snow.count(); ++i) {
            EXPECT_EQ(peer.m_solution[i], expected) << i;
            EXPECT_EQ(snow.initialGuess()[i], c.fails ? expected : vec3f(3.0f, 3.0f, 3.0f)) << i;
        }
    }
}

TEST(SnowElasticFallback, IgnoreZeroesEveryParticleAndExplicitTakesTheForceOfFreshStresses)
{
    const MaxThreadsGuard threads(2);
    DeformedBlock ignored;
    DeformedBlock explicitly;
    DeformedBlock untouched;
    ignored.snow.setProperty("fallBackOption", static_cast<int>(SnowSolver::Ignore));
    explicitly.snow.setProperty("fallBackOption", static_cast<int>(SnowSolver::Explicit));
    std::vector<SnowCgPeer*> peers;
    for (DeformedBlock* block : { &ignored, &explicitly, &untouched }) {
        PlacedSnow& snow = block->snow;
        snow.registerStatistics();
        SnowCgPeer& peer = cgPeer(snow);
        setErrors(peer, 100.0, 100.0, block == &untouched ? 10.0 : 1e6, 10.0);
        for (std::size_t i = 0; i < snow.count(); ++i) {
            peer.m_solution[i] = vec3f(5.0f, 5.0f, 5.0f);
            snow.initialGuess()[i] = vec3f(3.0f, 3.0f, 3.0f);
            snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
            snow.velocity(i) = vec3f(0.01f * static_cast<float>(i % 3), 0.0f, -0.02f * static_cast<float>(i % 5));
            // A stale stress that the explicit fall-back must not use.
            snow.cauchyStress()[i] = 50.0f * matrix33f::identity();
        }
        snow.flag(2) = 0x02;
        peers.push_back(&peer);
    }
    ParticleWorldState state;
    state.m_timestep = 0.002;
    SnowCgPeer::checkForFallback(state, peers);
    EXPECT_EQ(latestFallbacks(ignored.snow), 1.0);
    EXPECT_EQ(latestFallbacks(explicitly.snow), 1.0);
    EXPECT_EQ(latestFallbacks(untouched.snow), 0.0);
    const std::vector<vec3f> explicitResult(
        peers[1]->m_solution.data(), peers[1]->m_solution.data() + explicitly.snow.count());
    // The expected explicit result from the stresses of the known velocities, cached here once more.
    PlacedSnow::run(explicitly.snow.cacheStressGuess<SnowSolver::VelocityComputer::Known>(state));
    const auto c = static_cast<float>(1.0 / explicitly.snow.restDensity());
    float largestExplicit = 0.0f;
    for (std::size_t i = 0; i < ignored.snow.count(); ++i) {
        EXPECT_EQ(peers[0]->m_solution[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
        EXPECT_EQ(ignored.snow.initialGuess()[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
        const vec3f f = explicitly.snow.computeCauchyForceDensity(i);
        EXPECT_EQ(explicitResult[i], vec3f(-(f[0] * c), -(f[1] * c), -(f[2] * c))) << i;
        EXPECT_EQ(explicitly.snow.initialGuess()[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
        largestExplicit = std::max(largestExplicit, explicitResult[i].length());
        EXPECT_EQ(peers[2]->m_solution[i], vec3f(5.0f, 5.0f, 5.0f)) << i;
        EXPECT_EQ(untouched.snow.initialGuess()[i], vec3f(3.0f, 3.0f, 3.0f)) << i;
    }
    EXPECT_GT(largestExplicit, 0.0f);
    SnowCgPeer::checkForFallback(state, {});
}

TEST(SnowElasticFallback, TheCountContinuesTheHistoryAtTheScenesTime)
{
    const MaxThreadsGuard threads(2);
    struct Case
    {
        const char* what;
        bool inScene;
        bool record;
        float value;
        double recordedAt;
        float expectedWithout, expectedWith;
    };
    const Case cases[] = {
        { "history 3", true, true, 3.0f, 0.0, 3.0f, 4.0f },
        { "no history", true, false, 0.0f, 0.0, 0.0f, 1.0f },
        { "history 3 outside a scene", false, true, 3.0f, 0.0, 0.0f, 1.0f },
        { "history 3 recorded after the scene's time", true, true, 3.0f, 1.0, 0.0f, 1.0f },
        { "a NaN value", true, true, std::nanf(""), 0.0, 0.0f, 1.0f },
        { "the undefined value", true, true, std::numeric_limits<float>::lowest(), 0.0, 0.0f, 1.0f },
    };
    for (const Case& c : cases)
        for (const bool fellBack : { false, true }) {
            SCOPED_TRACE(std::string(c.what) + (fellBack ? ", fell back" : ", kept"));
            Scene scene;
            SnowBlock block(1);
            PlacedSnow& snow = block.snow;
            snow.registerStatistics();
            if (c.record)
                recordInHistory(snow, SnowSolver::kFallbacks, c.value, c.recordedAt);
            if (c.inScene)
                snow.setScene(&scene);
            SnowCgPeer& peer = cgPeer(snow);
            peer.updateFallbackStats(fellBack);
            EXPECT_EQ(latestFallbacks(snow), fellBack ? c.expectedWith : c.expectedWithout);
            snow.setScene(nullptr);
        }
}
