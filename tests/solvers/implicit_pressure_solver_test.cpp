// The coupled implicit pressure solve: the relaxed-Jacobi update and its statistics, the solve's shared relaxation
// factor, the refusals of bad input, the MPI reduction with a scripted peer, and a liquid resting in a closed tank of
// held particles, whose pressures must stop it and, in a tall column, be hydrostatic.

#include "common/lane_width_scope.h"
#include "common/message_capture.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/jacobi_pressure_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_void_solver.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/utility/math/cpu_features.h"
#include "core/utility/math/lane_width.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"
#include "solvers/solver_scene_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace PressureSolveTest {

/// A test liquid: SPH with its simulation columns, a pressure component, and direct column access.
class Liquid : public Merix::Test::TestSphSolver
{
public:
    explicit Liquid(double spacing = 0.1, SolverDimension dimension = TwoDimensional)
    {
        setSolverDimension(dimension);
        setSpacing(spacing);
        setRestDensity(1000.0);
        addSimulationBuffers();
        component = ensureHasPressureComponent();
    }
    template <class T>
    T* column(const char* name)
    {
        return particleSet().getTypedBuffer<T>(name)->typedData();
    }
    /// Places the particles (v = 0, "Density" ρ0, no flags) and empties their neighbour lists.
    void place(const std::vector<vec3f>& positions)
    {
        particleSet().resize(positions.size());
        resizeNeighborLists(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            column<vec3f>("Position")[i] = positions[i];
            column<vec3f>("Velocity")[i] = vec3f();
            column<vec3f>("Acceleration")[i] = vec3f();
            column<float>("Density")[i] = static_cast<float>(restDensity());
            column<float>("Pressure")[i] = 0.0f;
            column<std::uint8_t>("Flags")[i] = 0;
        }
    }
    /// Own lists of every particle within `radius`, closed as the collider closes them.
    void listNeighbors(float radius)
    {
        const std::size_t n = particleSet().numItems();
        const vec3f* x = column<vec3f>("Position");
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j)
                if (j != i && (x[j] - x[i]).length() < radius)
                    m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j));
            m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
        }
    }
    /// Lists the particles of `other` within `radius` as an external group of every particle.
    void listExternal(ParticleSolver& other, const std::vector<vec3f>& positions, float radius)
    {
        const std::size_t n = particleSet().numItems();
        const vec3f* x = column<vec3f>("Position");
        for (std::size_t i = 0; i < n; ++i) {
            ExternalNeighborInfo& external = m_externalNeighbors[i];
            external.openGroup(&other, false);
            for (std::size_t j = 0; j < positions.size(); ++j)
                if ((positions[j] - x[i]).length() < radius)
                    external.append(static_cast<std::uint32_t>(j));
            m_ownNeighbors[i].finalizeNeighbors(&external);
        }
    }

    PressureSolverComponent* component = nullptr;
};

using VoidSolver = Merix::Test::TestSph<SphVoidSolver>;

struct Recorded
{
    std::vector<PressureSolverIterationStatistic> calls;
    std::function<void(const PressureSolverIterationStatistic&)> callback()
    {
        return [this](const PressureSolverIterationStatistic& s) { calls.push_back(s); };
    }
};

/// Settings that run exactly `passes` swapped iterations (and one more that ends the solve), ω fixed.
ImplicitPressureSolverSettings fixedIterations(std::uint32_t passes, double omega)
{
    ImplicitPressureSolverSettings settings;
    settings.iterativeSettings.minIterations = passes;
    settings.iterativeSettings.maxIterations = passes;
    settings.iterativeSettings.rjOmega = omega;
    settings.iterativeSettings.enableAdaptiveRjOmega = false;
    return settings;
}

/// An isolated particle under a stiff equation of state: its row is p ← (1 − ω) p + ω p*, p* = K·(ρ − ρ0)/ρ0, so
/// the pressure after the solve tells which ω each iteration used. Starts from ω p*.
struct EosParticle
{
    explicit EosParticle(double omega, std::uint32_t passes)
    {
        liquid.place({ vec3f() });
        liquid.listNeighbors(0.2f);
        liquid.column<float>("Density")[0] = 1010.0f;
        liquid.setNumUnscriptedParticles(1);
        settings = fixedIterations(passes, omega);
        settings.enableEquationOfState = true;
        settings.bulkModulus = 1e5;
        settings.pressureInitialValue = 0.0;
        settings.sourceTerm = OnlyCurrentErrorSourceTerm {};
    }
    static constexpr double kTarget = 1000.0;

    Liquid liquid;
    ImplicitPressureSolverSettings settings;
};

/// The closed 2D tank: `columns` × `rows` inner particles at spacing h resting on two held layers (flag 0x40)
/// below and beside them, a = g for the inner particles, v = 0, "Density" ρ0.
struct Tank
{
    Tank(int columns, int rows)
        : columns(columns)
        , rows(rows)
    {
        std::vector<vec3f> positions;
        std::vector<bool> heldFlags;
        for (int y = -2; y < rows; ++y)
            for (int x = -2; x < columns + 2; ++x) {
                positions.emplace_back(static_cast<float>(h * x), static_cast<float>(h * y), 0.0f);
                heldFlags.push_back(x < 0 || x >= columns || y < 0);
            }
        liquid.place(positions);
        liquid.listNeighbors(static_cast<float>(2.0 * h) * 0.9999f);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (heldFlags[i])
                liquid.column<std::uint8_t>("Flags")[i] = 0x40;
            else
                liquid.column<vec3f>("Acceleration")[i] = vec3f(0.0f, -9.81f, 0.0f);
        }
        liquid.setNumUnscriptedParticles(static_cast<std::uint64_t>(columns * rows));
        held = heldFlags;
    }
    std::size_t index(int x, int y) const { return static_cast<std::size_t>((y + 2) * (columns + 4) + (x + 2)); }

    static constexpr double h = 0.1;
    int columns;
    int rows;
    Liquid liquid;
    std::vector<bool> held;
};

/// Sets OpenMP's thread count while it lives. The tank tests check numbers, not parallelism: with one thread
/// their thousands of short phases do not wait on a loaded machine's team barriers.
class ThreadCount
{
public:
    explicit ThreadCount(int threads)
        : m_previous(omp_get_max_threads())
    {
        omp_set_num_threads(threads);
    }
    ~ThreadCount() { omp_set_num_threads(m_previous); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int m_previous;
};

PressureSolverIterationStatistic solveOnce(
    SphSolver& solver, ImplicitPressureSolverSettings settings, double dt, Recorded& recorded)
{
    settings.statisticsCallback = recorded.callback();
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&solver, settings);
    ParticleWorldState state;
    state.m_timestep = dt;
    step.execute(state);
    EXPECT_EQ(recorded.calls.size(), 1u);
    return recorded.calls.empty() ? PressureSolverIterationStatistic {} : recorded.calls.back();
}

// Relaxed-Jacobi update.

/// One iteration over a one-particle liquid with scripted row product, diagonal and right-hand side.
struct JacobiCase
{
    JacobiCase()
    {
        liquid.place({ vec3f() });
        liquid.component->usesImprovedRjBuffer(true);
    }
    float run(bool improved, float minimum, bool clamp)
    {
        std::vector<PressureSolverComponent*> components { liquid.component };
        IterativePressureSolverSettings iterative;
        iterative.omega = 0.5;
        iterative.enableImprovedRJ = improved;
        std::vector<IterativePressureSolverSettings> settings { iterative };
        std::vector<PressureSolverIterationStatistic> statistics(1);
        float pressure = 3.0f;
        ParticleWorldState state;
        JacobiPressureSolverNew<float>::solverIteration(
            components, settings,
            [](std::size_t, std::size_t, const auto&, PressureSolverIterationStatistic&) { return 1.0f; },
            [](const PressureSolverComponent*, std::size_t) { return 1.0f; },
            [](const PressureSolverComponent*, std::size_t) { return 2.0f; },
            [&pressure](const PressureSolverComponent*) { return &pressure; },
            [](const PressureSolverComponent* c) -> const auto& { return c->ownPartPressureLaplacian(); },
            [](const PressureSolverComponent* c) -> const auto& { return c->previousPressureStep(); },
            [](const PressureSolverComponent* c) -> const auto& { return c->deltaDensityError(); },
            [](std::size_t, const PressureSolverIterationStatistic&) { return false; }, state, {},
            [](std::size_t) { return PressureSolverIterationStatistic {}; },
            [=](std::size_t, std::size_t, float x, PressureSolverIterationStatistic&) {
                return clamp ? std::max(minimum, x) : x;
            },
            statistics);
        return liquid.component->ownPartPressureLaplacian()[0];
    }
    Liquid liquid;
};

TEST(RelaxedJacobi, PlainUpdateRelaxesTheResidualAndTheFilterClampsIt)
{
    JacobiCase c;
    // D = 1, ω = 0.5, b = 2, a = 1, P = 3.
    EXPECT_FLOAT_EQ(c.run(false, 0.0f, false), 3.5f);
    EXPECT_FLOAT_EQ(c.run(false, 4.0f, true), 4.0f);
}

TEST(RelaxedJacobi, ImprovedUpdateAddsTheMomentumOfThePreviousStep)
{
    struct Case
    {
        float previousResidual;
        float expectedFactor;
    };
    for (const Case& k : { Case { 4.0f, 0.25f }, Case { 0.0f, 0.5f }, Case { 0.5f, 0.5f } }) {
        JacobiCase c;
        c.liquid.component->deltaDensityError()[0] = k.previousResidual;
        c.liquid.component->previousPressureStep()[0] = 2.0f;
        // r = 1; step = 0.5 · 1 + factor · 2.
        const float step = 0.5f + k.expectedFactor * 2.0f;
        EXPECT_FLOAT_EQ(c.run(true, 0.0f, false), 3.0f + step) << k.previousResidual;
        EXPECT_FLOAT_EQ(c.liquid.component->deltaDensityError()[0], 1.0f);
        EXPECT_FLOAT_EQ(c.liquid.component->previousPressureStep()[0], step);
    }
}

TEST(RelaxedJacobi, NoComponentsRunNothing)
{
    std::vector<PressureSolverComponent*> none;
    std::vector<IterativePressureSolverSettings> settings;
    std::vector<PressureSolverIterationStatistic> statistics;
    ParticleWorldState state;
    int calls = 0;
    const auto count = [&calls](auto&&...) {
        ++calls;
        return 0.0f;
    };
    EXPECT_FALSE(JacobiPressureSolverNew<float>::solverIteration(
        none, settings, count, count, count,
        [](const PressureSolverComponent*) { return static_cast<float*>(nullptr); },
        [](const PressureSolverComponent* c) -> const auto& { return c->ownPartPressureLaplacian(); },
        [](const PressureSolverComponent* c) -> const auto& { return c->previousPressureStep(); },
        [](const PressureSolverComponent* c) -> const auto& { return c->deltaDensityError(); },
        [](std::size_t, const PressureSolverIterationStatistic&) { return true; }, state, {},
        [](std::size_t) { return PressureSolverIterationStatistic {}; },
        [](std::size_t, std::size_t, float x, PressureSolverIterationStatistic&) { return x; }, statistics));
    EXPECT_EQ(calls, 0);
}

// The solve step.

TEST(ImplicitPressureSolver, WithoutSolversNothingRuns)
{
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    ParticleWorldState state;
    state.m_timestep = 0.01;
    EXPECT_NO_THROW(step.execute(state));
    EXPECT_TRUE(step.solvers().empty());
}

TEST(ImplicitPressureSolver, IsolatedRestingParticlesConvergeAtOnceWithZeroPressure)
{
    for (std::uint64_t count : { std::uint64_t { 3 }, std::uint64_t { 0 } }) {
        Liquid liquid;
        liquid.place({ vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(2, 0, 0) });
        liquid.listNeighbors(0.2f);
        liquid.setNumUnscriptedParticles(count);
        Recorded recorded;
        const PressureSolverIterationStatistic s = solveOnce(liquid, {}, 0.01, recorded);
        EXPECT_EQ(s.iterations, 1u) << count;
        EXPECT_EQ(s.avgDensityError, 0.0);
        EXPECT_EQ(s.maxDensityError, 0.0);
        EXPECT_EQ(s.avgResidual, 0.0);
        EXPECT_EQ(s.maxResidual, 0.0);
        EXPECT_EQ(s.highDensityFraction, 0.0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(liquid.column<float>("Pressure")[i], 0.0f);
    }
}

TEST(ImplicitPressureSolver, ParticlesWithoutACountWeighNothingInsteadOfGivingNaN)
{
    Liquid liquid;
    liquid.place({ vec3f(0, 0, 0), vec3f(1, 0, 0) });
    liquid.listNeighbors(0.2f);
    liquid.column<float>("Density")[0] = 1050.0f;
    liquid.setNumUnscriptedParticles(0);
    Recorded recorded;
    ImplicitPressureSolverSettings settings;
    settings.sourceTerm = OnlyCurrentErrorSourceTerm {};
    const PressureSolverIterationStatistic s = solveOnce(liquid, settings, 0.01, recorded);
    EXPECT_EQ(s.particleWeight, 0.0);
    EXPECT_EQ(s.equivalentParticleCount, 0.0);
    EXPECT_FALSE(std::isnan(s.avgResidual));
    EXPECT_FALSE(std::isnan(s.maxResidual));
    EXPECT_EQ(s.avgDensityError, 0.0);
}

TEST(ImplicitPressureSolver, AllSolversShareTheSmallestRelaxationFactorFromTheSecondIteration)
{
    EosParticle a(0.5, 2);
    EosParticle b(0.3, 2);
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&a.liquid, a.settings);
    step.addSolver(&b.liquid, b.settings);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    step.execute(state);
    // Errors shrink by (1 − ω) per iteration: 0.5 then 0.3 for a, 0.3 twice for b.
    EXPECT_NEAR(a.liquid.column<float>("Pressure")[0], EosParticle::kTarget * (1.0 - 0.5 * 0.5 * 0.7), 1e-2);
    EXPECT_NEAR(b.liquid.column<float>("Pressure")[0], EosParticle::kTarget * (1.0 - 0.7 * 0.7 * 0.7), 1e-2);
}

TEST(ImplicitPressureSolver, ASharedRelaxationFactorNeverExceedsOne)
{
    EosParticle a(1.5, 2);
    Recorded recorded;
    const PressureSolverIterationStatistic s = solveOnce(a.liquid, a.settings, 0.01, recorded);
    EXPECT_EQ(s.iterations, 2u);
    // Start 1.5 p*, then ω 1.5 (error −0.25 p*), then ω 1.0 (error 0).
    EXPECT_NEAR(a.liquid.column<float>("Pressure")[0], EosParticle::kTarget, 1e-2);
}

TEST(ImplicitPressureSolver, TheIterationThatEndsTheSolveIsNotSwappedIn)
{
    EosParticle a(0.5, 0);
    Recorded recorded;
    solveOnce(a.liquid, a.settings, 0.01, recorded);
    ASSERT_EQ(recorded.calls.size(), 1u);
    EXPECT_EQ(recorded.calls[0].iterations, 0u);
    EXPECT_NEAR(a.liquid.column<float>("Pressure")[0], 0.5 * EosParticle::kTarget, 1e-2) << "the assembly's start";
    EXPECT_NEAR(a.liquid.component->ownPartPressureLaplacian()[0], 0.75 * EosParticle::kTarget, 1e-2)
        << "the last iteration's pressures stay in the scratch column";
}

TEST(ImplicitPressureSolver, SwitchingTheImprovedUpdateOffFreesItsColumns)
{
    EosParticle a(0.5, 1);
    a.settings.iterativeSettings.enableImprovedRJ = true;
    Recorded first;
    solveOnce(a.liquid, a.settings, 0.01, first);
    EXPECT_TRUE(a.liquid.component->previousPressureStep().buffer()->isEnabled());
    a.settings.iterativeSettings.enableImprovedRJ = false;
    Recorded second;
    solveOnce(a.liquid, a.settings, 0.01, second);
    EXPECT_FALSE(a.liquid.component->previousPressureStep().buffer()->isEnabled());
    EXPECT_FALSE(a.liquid.component->deltaDensityError().buffer()->isEnabled());
    EXPECT_EQ(a.liquid.component->previousPressureStep().data(), nullptr);
    EXPECT_EQ(a.liquid.component->deltaDensityError().data(), nullptr);
}

TEST(ImplicitPressureSolver, HeldAndScriptedParticlesGetPressuresButOnlyCountedOnesEnterTheStatistics)
{
    Liquid liquid;
    // Flags 0, 1, 0x02, 0x40, isolated, equally compressed.
    liquid.place({ vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(2, 0, 0), vec3f(3, 0, 0) });
    liquid.listNeighbors(0.2f);
    const std::uint8_t flags[4] = { 0, 1, 0x02, 0x40 };
    for (int i = 0; i < 4; ++i) {
        liquid.column<std::uint8_t>("Flags")[i] = flags[i];
        liquid.column<float>("Density")[i] = 1010.0f;
    }
    liquid.setNumUnscriptedParticles(4);
    EosParticle reference(0.5, 0);
    ImplicitPressureSolverSettings settings = reference.settings;
    Recorded recorded;
    const PressureSolverIterationStatistic s = solveOnce(liquid, settings, 0.01, recorded);
    const float x = liquid.component->ownPartPressureLaplacian()[0];
    EXPECT_GT(x, 0.0f);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(liquid.component->ownPartPressureLaplacian()[i], x) << "every particle gets a pressure";
    const double w = 0.25;
    EXPECT_NEAR(s.avgPressure, w * x, 1e-6) << "only flag 0 counts for the pressure statistics";
    // Residual of each particle: b − a with a the compressibility term; flags 0 and 1 count.
    EXPECT_GT(s.avgResidual, 0.0);
    EXPECT_NEAR(s.avgResidual, 2.0 * w * s.maxResidual, 1e-9) << "flags 0 and 1 count for the errors";
}

TEST(ImplicitPressureSolver, AnErrorEqualToTheHighDensityLimitIsNotCounted)
{
    for (const auto& [threshold, fraction] : { std::pair { 50.0, 0.0 }, std::pair { 49.0, 1.0 } }) {
        Liquid liquid;
        liquid.setRestDensity(1.0);
        liquid.place({ vec3f() });
        liquid.listNeighbors(0.2f);
        liquid.setNumUnscriptedParticles(1);
        ImplicitPressureSolverSettings settings = fixedIterations(0, 0.5);
        settings.iterativeSettings.highDensityThreshold = threshold;
        settings.sourceTerm = [](const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t, double,
                                  double, double, double) { return -0.5; };
        Recorded recorded;
        // ρ0 = 1, Δt = 1, residual −0.5: ratio 1.5, error exactly 0.5.
        const PressureSolverIterationStatistic s = solveOnce(liquid, settings, 1.0, recorded);
        EXPECT_EQ(s.maxDensityError, 0.5);
        EXPECT_EQ(s.highDensityFraction, fraction) << threshold;
    }
}

TEST(ImplicitPressureSolver, AnEmptySourceTermIsRefusedBeforeAnythingRuns)
{
    EosParticle a(0.5, 1);
    EosParticle b(0.5, 1);
    b.settings.sourceTerm = nullptr;
    a.liquid.component->invDiagA()[0] = 7.0f;
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&a.liquid, a.settings);
    step.addSolver(&b.liquid, b.settings);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    EXPECT_THROW(step.execute(state), std::bad_function_call);
    EXPECT_EQ(a.liquid.component->invDiagA()[0], 7.0f) << "no assembly ran, not even the valid solver's";
    EXPECT_THROW(b.liquid.component->rjBuildPressureSystem(b.settings, state), std::bad_function_call);
}

TEST(ImplicitPressureSolver, ASolverAddedTwiceKeepsItsFirstSettings)
{
    EosParticle a(0.5, 1);
    MessageCapture capture;
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&a.liquid, a.settings);
    ImplicitPressureSolverSettings other = a.settings;
    other.iterativeSettings.rjOmega = 0.2;
    step.addSolver(&a.liquid, other);
    ASSERT_EQ(step.solvers().size(), 1u);
    EXPECT_EQ(step.solvers()[0].second.iterativeSettings.rjOmega, 0.5);
    EXPECT_EQ(step.solvers()[0].first, a.liquid.component);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
}

TEST(ImplicitPressureSolver, AnUndefinedErrorEndsTheSolveAndFailsTheStep)
{
    struct Case
    {
        double sourceTerm;
        const char* kind;
    };
    for (const Case& c : { Case { std::numeric_limits<double>::quiet_NaN(), "NaN" },
             Case { std::numeric_limits<double>::infinity(), "infinite" } }) {
        EosParticle a(0.5, 1);
        EosParticle b(0.5, 1);
        const double value = c.sourceTerm;
        const auto undefined = [value](const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t,
                                   double, double, double, double) { return value; };
        a.settings.sourceTerm = undefined;
        b.settings.sourceTerm = undefined;
        a.settings.iterativeSettings.minIterations = 1;
        a.settings.iterativeSettings.maxIterations = 100;
        b.settings.iterativeSettings = a.settings.iterativeSettings;
        a.liquid.setObjectName(QStringLiteral("Left"));
        b.liquid.setObjectName(QStringLiteral("Right"));
        MessageCapture capture;
        Recorded recorded;
        a.settings.statisticsCallback = recorded.callback();
        ImplicitPressureSolver step("MerixSolver: Compute Pressures");
        step.addSolver(&a.liquid, a.settings);
        step.addSolver(&b.liquid, b.settings);
        ParticleWorldState state;
        state.m_timestep = 0.01;
        const std::string expected = std::string("The pressure solve MerixSolver: Compute Pressures ended with an "
                                                 "undefined (")
            + c.kind + ") error of Left.";
        try {
            step.execute(state);
            ADD_FAILURE() << "an undefined error must fail the step: " << c.kind;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
        // The stopping criteria take it as met: one iteration, its statistics still reported; the first solver is
        // named.
        ASSERT_EQ(recorded.calls.size(), 1u) << c.kind;
        EXPECT_EQ(recorded.calls[0].iterations, 1u) << c.kind;
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromStdString(expected) }) << c.kind;
    }
}

// Void particles.

TEST(ImplicitPressureSolver, VoidParticlesPushWithTheirBackgroundPressure)
{
    Merix::Test::NeighborPoolScope pools;
    Liquid liquid;
    liquid.place({ vec3f() });
    VoidSolver voids(nullptr);
    voids.setSolverDimension(ParticleSolver::TwoDimensional);
    voids.setSpacing(0.1);
    voids.addSimulationBuffers();
    const std::vector<vec3f> voidPositions { vec3f(0.1f, 0.0f, 0.0f) };
    voids.particleSet().resize(1);
    voids.particleSet().getTypedBuffer<vec3f>("Position")->typedData()[0] = voidPositions[0];
    voids.particleSet().getTypedBuffer<float>("Density")->typedData()[0] = 1000.0f;
    voids.setVoidForceFactor(2.0);
    liquid.listExternal(voids, voidPositions, 0.2f);
    EXPECT_TRUE(voids.objectMask() & 0x200);

    ImplicitPressureSolverSettings settings;
    EXPECT_EQ(liquid.component->computeVoidPressureGradient(vec3f(), 0, settings), vec3f()) << "off by default";
    settings.enableVoidPressureGradient = true;
    liquid.component->prepareNeighborTable({ liquid.component }, settings);
    const vec3f g = liquid.component->computeVoidPressureGradient(vec3f(), 0, settings);
    // r = (−0.1, 0), R = 0.2, C = 25: z = 0.75, F = −3 · 0.75² · 25; n = 0.3132832…; P = −2 · 101325.
    const double F = -3.0 * 0.75 * 0.75 * 25.0;
    const double expected = -0.1 * F * 0.3132832080200501 * (1000.0 * -2.0 * 101325.0);
    EXPECT_NEAR(g[0], expected, std::abs(expected) * 1e-5);
    EXPECT_EQ(g[1], 0.0f);
}

TEST(ImplicitPressureSolver, AVoidGradientOutsideTwoAndThreeDimensionsIsRefusedAfterThePass)
{
    Merix::Test::NeighborPoolScope pools;
    Liquid liquid(0.1, ParticleSolver::OneDimensional);
    liquid.place({ vec3f() });
    VoidSolver voids(nullptr);
    voids.setSolverDimension(ParticleSolver::OneDimensional);
    voids.setSpacing(0.1);
    voids.addSimulationBuffers();
    const std::vector<vec3f> voidPositions { vec3f(0.0f, 0.1f, 0.0f) };
    voids.particleSet().resize(1);
    voids.particleSet().getTypedBuffer<vec3f>("Position")->typedData()[0] = voidPositions[0];
    liquid.listExternal(voids, voidPositions, 0.2f);
    liquid.setNumUnscriptedParticles(1);
    ImplicitPressureSolverSettings settings;
    settings.enableVoidPressureGradient = true;
    MessageCapture capture;
    ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&liquid, settings);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    try {
        step.execute(state);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The normalization factor is only available for 2 and 3 dimensions!");
    }
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u) << "logged once, not per particle";
    EXPECT_FALSE(liquid.component->voidDimensionError());
}

TEST(FetchBackgroundPressureStep, HandsTheVoidsPressureAndSpacingToTheLiquids)
{
    MerixSolver liquid(nullptr);
    liquid.setBackgroundPressureFactor(0.5);
    liquid.setBackgroundPressure(7.0);
    liquid.setVoidSpacing(7.0);
    SolverGraph graph;
    FetchBackgroundPressureStep step("Fetch Background Pressure");
    step.addInstance(&liquid);
    step.onSolverGraphFinishedBuilding(&graph);
    EXPECT_EQ(liquid.backgroundPressure(), 0.0);
    EXPECT_EQ(liquid.voidSpacing(), 1.0);

    VoidSolver voids(nullptr);
    voids.setSpacing(0.05);
    voids.setVoidForceFactor(2.0);
    graph.getOrCreateSolverStep<ComputeVoidCoverageStep>("Void Coverage", &voids);
    step.onSolverGraphFinishedBuilding(&graph);
    EXPECT_DOUBLE_EQ(liquid.backgroundPressure(), 101325.0);
    EXPECT_EQ(liquid.voidSpacing(), 0.05);
}

// MPI reduction with a scripted peer.

/// Worker 0 of two; worker 1's statistic is scripted, and what worker 0 broadcasts is recorded.
class PeerBackend : public MPI::WorldInterface
{
public:
    explicit PeerBackend(const PressureSolverIterationStatistic& peer)
        : m_peer(peer)
    { }
    std::uint32_t numWorkers() const override { return 2; }
    std::uint32_t ownNodeRank() const override { return 0; }
    bool supportsDistributedComputation() const override { return true; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int) override
    {
        if (bytes == sizeof(PressureSolverIterationStatistic)) {
            PressureSolverIterationStatistic s;
            std::memcpy(&s, data, bytes);
            broadcast.push_back(s);
        }
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int) override
    {
        if (bytes == sizeof(PressureSolverIterationStatistic))
            std::memcpy(data, &m_peer, bytes);
    }

    std::vector<PressureSolverIterationStatistic> broadcast;

private:
    PressureSolverIterationStatistic m_peer;
};

TEST(ImplicitPressureSolver, APeersStatisticIsAddedWithWorkerZerosCounters)
{
    EosParticle a(0.5, 0);
    PressureSolverIterationStatistic peer;
    peer.avgDensityError = 0.02;
    peer.maxDensityError = 0.05;
    peer.avgResidual = 0.25;
    peer.maxResidual = 3.0;
    peer.highDensityFraction = 0.5;
    peer.iterations = 7;
    peer.particleWeight = 99.0;
    peer.equivalentParticleCount = 99.0;
    peer.highDensityLimit = 99.0;
    auto backend = std::make_unique<PeerBackend>(peer);
    PeerBackend& recordedBackend = *backend;
    MPI::World& world = *MPI::World::Instance();
    world.setMPIImplementation(std::move(backend));

    Recorded own;
    solveOnce(a.liquid, a.settings, 0.01, own);
    const std::vector<PressureSolverIterationStatistic> broadcast = recordedBackend.broadcast;
    world.setMPIImplementation(nullptr);
    ASSERT_EQ(own.calls.size(), 1u);
    const PressureSolverIterationStatistic& s = own.calls[0];
    // The particle alone: residual 0.5, relative compression 0.005.
    EXPECT_EQ(s.iterations, 0u);
    EXPECT_EQ(s.particleWeight, 1.0);
    EXPECT_EQ(s.equivalentParticleCount, 1.0);
    EXPECT_EQ(s.highDensityLimit, 0.05);
    EXPECT_EQ(s.maxResidual, 3.0);
    EXPECT_EQ(s.maxDensityError, 0.05);
    EXPECT_GT(s.avgDensityError, 0.02);
    EXPECT_GT(s.avgResidual, 0.25);
    EXPECT_EQ(s.highDensityFraction, 0.5);
    ASSERT_EQ(broadcast.size(), 1u) << "one reduction per solver and iteration";
    EXPECT_EQ(broadcast[0].avgDensityError, s.avgDensityError);
}

// The closed tank.

TEST(ImplicitPressureSolver, AClosedTankStopsItsLiquidWithinTheDefaults)
{
    Merix::Test::NeighborPoolScope pools;
    const ThreadCount oneThread(1);
    // The first iteration alone.
    PressureSolverIterationStatistic first;
    {
        Tank tank(10, 6);
        Recorded recorded;
        first = solveOnce(tank.liquid, fixedIterations(0, 0.5), 0.05, recorded);
    }
    const ImplicitPressureSolverSettings defaults;
    EXPECT_GE(100.0 * first.avgDensityError, 10.0 * defaults.iterativeSettings.toleratedResidual);

    Tank tank(10, 6);
    Recorded recorded;
    const PressureSolverIterationStatistic s = solveOnce(tank.liquid, defaults, 0.05, recorded);
    EXPECT_LT(s.iterations, 100u);
    EXPECT_LE(100.0 * s.avgDensityError, 0.1);
    EXPECT_EQ(s.highDensityFraction, 0.0);

    // Held particles are given pressures but no gradient of their own.
    bool heldPressure = false;
    for (std::size_t i = 0; i < tank.held.size(); ++i) {
        if (!tank.held[i])
            continue;
        EXPECT_EQ(tank.liquid.component->pressureGradient()[i], vec3f()) << i;
        heldPressure = heldPressure || tank.liquid.column<float>("Pressure")[i] > 0.0f;
    }
    EXPECT_TRUE(heldPressure);
}

TEST(ImplicitPressureSolver, AColumnAtRestIsHydrostatic)
{
    Merix::Test::NeighborPoolScope pools;
    const ThreadCount oneThread(1);
    constexpr int kRows = 20;
    Tank tank(10, kRows);
    ImplicitPressureSolverSettings settings;
    settings.iterativeSettings.toleratedResidual = 0.01;
    settings.iterativeSettings.maxIterations = 2000;
    Recorded recorded;
    const PressureSolverIterationStatistic s = solveOnce(tank.liquid, settings, 0.03, recorded);
    EXPECT_LT(s.iterations, 2000u);
    EXPECT_LE(100.0 * s.avgDensityError, 0.01);

    const float* p = tank.liquid.column<float>("Pressure");
    const double surface = (kRows - 1) * Tank::h + 0.5 * Tank::h;
    // Single layers alternate (the lattice's odd-even mode): compare pairs of layers, the top pair excepted.
    for (int y = 0; y + 1 < kRows - 2; y += 2) {
        double sum = 0.0;
        for (int row = y; row < y + 2; ++row)
            for (int x = 0; x < tank.columns; ++x)
                sum += p[tank.index(x, row)];
        const double mean = sum / (2.0 * tank.columns);
        const double depth = surface - (y + 0.5) * Tank::h;
        const double expected = 1000.0 * 9.81 * depth;
        EXPECT_NEAR(mean, expected, 0.05 * expected) << "layers " << y << " and " << y + 1;
    }
}

TEST(ImplicitPressureSolver, AWarmStartedDeepColumnSettlesWithinAShareOfItsPressureNotAFixedPascalFigure)
{
    // A 4 m column (mean pressure about 19 kPa) starts from 1.2 times its hydrostatic pressure, as a divergence-free
    // solve starts from the previous step's. When its density test is met the pressure still changes by more than
    // 10 Pa an iteration, far less than 1 % of itself: the solve ends there (with 10 Pa alone it went on).
    Merix::Test::NeighborPoolScope pools;
    const ThreadCount oneThread(1);
    constexpr int kRows = 40;
    Tank tank(10, kRows);
    const double surface = (kRows - 0.5) * Tank::h;
    float* pressure = tank.liquid.column<float>("Pressure");
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < tank.columns; ++x)
            pressure[tank.index(x, y)] = static_cast<float>(1.2 * 1000.0 * 9.81 * (surface - y * Tank::h));
    ImplicitPressureSolverSettings settings;
    settings.pressureInitialValue = 1.0;
    settings.useLastErrorForInitialPressure = false;
    settings.iterativeSettings.checkPressureChange = true;
    settings.iterativeSettings.maxIterations = 2000;
    Recorded recorded;
    const PressureSolverIterationStatistic s = solveOnce(tank.liquid, settings, 0.03, recorded);
    EXPECT_LE(100.0 * s.avgDensityError, settings.iterativeSettings.toleratedResidual);
    EXPECT_LE(s.avgPressureChange, 0.01 * s.avgPressure);
    EXPECT_GT(s.avgPressureChange, settings.iterativeSettings.maxToleratedPressureChange);
    EXPECT_LT(s.iterations, 100u);
}

TEST(ImplicitPressureSolver, DeterministicModeRepeatsBitForBitOnFourThreads)
{
    Merix::Test::NeighborPoolScope pools;
    const ThreadCount fourThreads(4);
    std::vector<float> pressures[2];
    PressureSolverIterationStatistic statistics[2];
    for (int run = 0; run < 2; ++run) {
        Tank tank(10, 6);
        tank.liquid.setEnableDeterministicMode(true);
        Recorded recorded;
        statistics[run] = solveOnce(tank.liquid, {}, 0.05, recorded);
        const float* p = tank.liquid.column<float>("Pressure");
        pressures[run].assign(p, p + tank.held.size());
    }
    EXPECT_EQ(pressures[0], pressures[1]);
    EXPECT_EQ(statistics[0].iterations, statistics[1].iterations);
    EXPECT_EQ(statistics[0].avgDensityError, statistics[1].avgDensityError);
    EXPECT_EQ(statistics[0].avgResidual, statistics[1].avgResidual);
    EXPECT_EQ(statistics[0].avgPressure, statistics[1].avgPressure);
    EXPECT_EQ(statistics[0].avgPressureChange, statistics[1].avgPressureChange);
}

TEST(ImplicitPressureSolver, EightAndFourLanesGiveTheSameSolveInEverySetting)
{
    // The assembly, loop one (plain, corrected with each particle's own matrix or the neighbour's) and loop two
    // run in both widths on the tank, whose lists hold eight neighbours inside and fewer along the walls; every
    // column the solve writes and every field of the statistic must agree bit for bit.
    if (!Merix::Math::processorRunsAvx2())
        GTEST_SKIP() << "the processor has no AVX2: only the four-lane forms run here";
    Merix::Test::NeighborPoolScope pools;
    const ThreadCount oneThread(1);
    using Kernel = SphSolver::DensityKernelType;
    struct Case
    {
        const char* name;
        Kernel kernel;
        bool corrected;
        bool symmetric;
        bool improved;
    };
    const Case cases[] = {
        { "cubic spline", Kernel::CubicSpline, false, false, false },
        { "Wendland C6", Kernel::WendlandC6, false, false, false },
        { "Wendland C6 2.4h", Kernel::WendlandC6_24, false, false, true },
        { "corrected, neighbours' matrices", Kernel::CubicSpline, true, true, false },
        { "corrected, own matrix", Kernel::WendlandC6, true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> columns[2];
        PressureSolverIterationStatistic statistics[2];
        for (int run = 0; run < 2; ++run) {
            const Merix::Test::LaneWidthScope lanes(
                run == 0 ? Merix::Math::LaneWidth::Four : Merix::Math::LaneWidth::Eight);
            Tank tank(9, 7);
            tank.liquid.setProperty("densityKernelType", QVariant::fromValue(c.kernel));
            ImplicitPressureSolverSettings settings = fixedIterations(6, 0.5);
            settings.enableKernelCorrection = c.corrected;
            settings.gcSymmetric = c.symmetric;
            settings.iterativeSettings.enableImprovedRJ = c.improved;
            Recorded recorded;
            statistics[run] = solveOnce(tank.liquid, settings, 0.05, recorded);
            const std::size_t n = tank.held.size();
            const PressureSolverComponent& component = *tank.liquid.component;
            const auto append = [&](const float* data, std::size_t floats) {
                columns[run].insert(columns[run].end(), data, data + floats);
            };
            append(tank.liquid.column<float>("Pressure"), n);
            append(component.pressureGradient().data()->data(), 3 * n);
            append(component.gradientSumBoundary().data()->data(), 3 * n);
            append(component.ownPartPressureLaplacian().data(), n);
            append(component.invDiagA().data(), n);
            append(component.negDensityError().data(), n);
            if (c.corrected)
                append(component.kernelCorrection().data()->data(), 9 * n);
        }
        ASSERT_EQ(columns[0].size(), columns[1].size());
        EXPECT_EQ(0, std::memcmp(columns[0].data(), columns[1].data(), columns[0].size() * sizeof(float)));
        EXPECT_EQ(statistics[0].iterations, statistics[1].iterations);
        EXPECT_EQ(statistics[0].avgDensityError, statistics[1].avgDensityError);
        EXPECT_EQ(statistics[0].maxDensityError, statistics[1].maxDensityError);
        EXPECT_EQ(statistics[0].avgResidual, statistics[1].avgResidual);
        EXPECT_EQ(statistics[0].maxResidual, statistics[1].maxResidual);
        EXPECT_EQ(statistics[0].avgPressure, statistics[1].avgPressure);
        EXPECT_EQ(statistics[0].highDensityFraction, statistics[1].highDensityFraction);
        EXPECT_GT(statistics[0].avgPressure, 0.0) << "the tank's liquid carries pressure";
    }
}

} // namespace PressureSolveTest

namespace PressureSolveTest {

/// One compressed particle under the equation of state in `solver`, counted.
void compressedParticle(Merix::Test::TestSphSolver& solver, float density)
{
    solver.addSimulationBuffers();
    solver.particleSet().resize(1);
    solver.resizeNeighborLists(1);
    solver.particleSet().getTypedBuffer<float>("Density")->typedData()[0] = density;
    solver.setNumUnscriptedParticles(1);
}

TEST(ImplicitPressureSolver, TheLevelsOfAResolutionChainShareOneStatistic)
{
    Merix::Test::SphManagerScene scene;
    auto* coarse = scene.add(QStringLiteral("Coarse"));
    auto* middle = scene.add(QStringLiteral("Middle"));
    auto* fine = scene.add(QStringLiteral("Fine"));
    Merix::Test::linkLevels(*coarse, *middle);
    Merix::Test::linkLevels(*middle, *fine);
    compressedParticle(*coarse, 1010.0f);
    compressedParticle(*middle, 1050.0f);
    compressedParticle(*fine, 1030.0f);
    const ImplicitPressureSolverSettings settings = EosParticle(0.5, 0).settings;

    const auto solve = [&](bool mixed) {
        for (SphSolver* s :
            { static_cast<SphSolver*>(coarse), static_cast<SphSolver*>(middle), static_cast<SphSolver*>(fine) })
            s->setMixedSpacing(mixed);
        Recorded recorded;
        ImplicitPressureSolverSettings withCallback = settings;
        withCallback.statisticsCallback = recorded.callback();
        // The middle level takes no part in this solve.
        ImplicitPressureSolver step("MerixSolver: Compute Pressures");
        step.addSolver(coarse, withCallback);
        step.addSolver(fine, withCallback);
        ParticleWorldState state;
        state.m_timestep = 0.01;
        step.execute(state);
        return recorded.calls;
    };
    const std::vector<PressureSolverIterationStatistic> alone = solve(false);
    const std::vector<PressureSolverIterationStatistic> chained = solve(true);
    ASSERT_EQ(alone.size(), 2u);
    ASSERT_EQ(chained.size(), 2u);
    EXPECT_NE(alone[0].avgResidual, alone[1].avgResidual);
    for (const PressureSolverIterationStatistic& s : chained) {
        EXPECT_DOUBLE_EQ(s.avgResidual, alone[0].avgResidual + alone[1].avgResidual);
        EXPECT_DOUBLE_EQ(s.avgDensityError, alone[0].avgDensityError + alone[1].avgDensityError);
        EXPECT_EQ(s.maxResidual, std::max(alone[0].maxResidual, alone[1].maxResidual));
        EXPECT_EQ(s.maxDensityError, std::max(alone[0].maxDensityError, alone[1].maxDensityError));
    }
}

} // namespace PressureSolveTest

namespace PressureSolveTest {

TEST(ImplicitPressureSolver, AMissingPairwiseKernelIsReportedOncePerSolve)
{
    Merix::Test::NeighborPoolScope pools;
    Liquid fine(0.1);
    Liquid coarse(0.2);
    fine.place({ vec3f(), vec3f(0.05f, 0.0f, 0.0f) });
    const std::vector<vec3f> coarsePositions { vec3f(0.1f, 0.0f, 0.0f) };
    coarse.place(coarsePositions);
    coarse.listNeighbors(0.4f);
    fine.listExternal(coarse, coarsePositions, 0.2f);
    fine.setMixedSpacing(true);
    fine.setNumUnscriptedParticles(2);
    MessageCapture capture;
    for (int solve = 1; solve <= 2; ++solve) {
        Recorded recorded;
        solveOnce(fine, {}, 0.01, recorded);
        int reports = 0;
        for (const QString& text : capture.texts(QtWarningMsg))
            reports += text.contains(QStringLiteral("pairwise kernel")) ? 1 : 0;
        EXPECT_EQ(reports, solve) << "one report per solve, not per particle or iteration";
        EXPECT_FALSE(fine.component->missingPairwiseKernel());
    }
}

} // namespace PressureSolveTest
