// The snow's implicit elastic solve on placed blocks: the peers' columns, the operator against its assembled matrix,
// the right-hand side, the stopping test, the Krylov iterations to the tolerance, the small-step limit and a block
// at rest.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/scene/scene_state.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "solvers/snow/snow_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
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
        if (c.recorded) {
            snow.logElasticStatistic(SnowSolver::kIterations, c.iterations);
            SceneState recorded;
            recorded.m_isSimulating = true;
            snow.updateStatisticsHistory(recorded);
        }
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
