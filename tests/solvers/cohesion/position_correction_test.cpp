// The position correction: the allowed-error column and the two settings transforms of its component, the three
// per-particle kernels (allowed-error update, displacement, error statistics) and the correction step.

#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_kernels.h"
#include "core/solvers/cohesion/position_correction_step.h"

#include "common/replay_mpi_backend.h"
#include "core/buffers/typed_buffer_ref.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_engine_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace PositionCorrectionTest {

namespace {

constexpr double kRest = 1000.0;

/// A liquid-like SPH solver at rest density 1000 whose particles, densities and flags a test sets.
class CorrectedSph : public Merix::Test::PlacedSph<SphSolver>
{
public:
    explicit CorrectedSph(double spacing = 0.01)
        : PlacedSph(spacing)
    {
        setRestDensity(kRest);
    }
    PositionCorrectionComponent& component() { return *ensureHasPositionCorrectionComponent(); }
    float& allowed(std::size_t i) { return component().m_allowedError[i]; }
    /// n particles on a line, densities ρ0 + excess, the lists empty.
    void line(std::size_t n, double excess = 0.0)
    {
        std::vector<vec3f> points;
        for (std::size_t i = 0; i < n; ++i)
            points.emplace_back(static_cast<float>(i) * 0.01f, 0.0f, 0.0f);
        assign(points);
        for (std::size_t i = 0; i < n; ++i)
            density(i) = static_cast<float>(kRest + excess);
        m_ownNeighbors.assign(n, kEmptyNeighborIndices);
        m_externalNeighbors.assign(n, kEmptyExternalNeighborInfo);
        component().setBufferEnabled(true);
    }
    void setMask(std::uint32_t mask) { m_objectMask = mask; }
};

} // namespace

// The component.

TEST(PositionCorrectionComponent, TheColumnIsPersistentDisabledAndEnabledOnlyOnAChange)
{
    CorrectedSph solver;
    solver.line(3);
    BufferSet::TypedBuffer<float>* column = solver.component().m_allowedError.buffer();
    EXPECT_NE(column->flags() & BufferSet::kFlagPersistent, 0u);
    EXPECT_EQ(solver.component().m_errorThresholdFactor, 0.002);
    EXPECT_EQ(solver.component().m_errorSlackFactor, 0.001);
    ASSERT_TRUE(column->isEnabled());
    EXPECT_EQ(solver.allowed(2), 0.0f);
    solver.allowed(1) = 0.5f;
    solver.component().setBufferEnabled(true);
    EXPECT_EQ(solver.allowed(1), 0.5f) << "enabling an enabled column keeps its values";
    solver.component().setBufferEnabled(false);
    EXPECT_FALSE(column->isEnabled());
    solver.component().setBufferEnabled(true);
    EXPECT_EQ(solver.allowed(1), 0.0f) << "a new start after a disable";
}

TEST(PositionCorrectionComponent, RemovingTheComponentFromALivingSolverRemovesItsColumn)
{
    CorrectedSph solver;
    {
        PositionCorrectionComponent own(&solver);
        ASSERT_NE(solver.particleSet().getRawBuffer("allowedError", true), nullptr);
    }
    EXPECT_EQ(solver.particleSet().getRawBuffer("allowedError", true), nullptr);
    {
        PositionCorrectionComponent own(&solver);
        own.m_ownerDestroyed = true;
    }
    EXPECT_NE(solver.particleSet().getRawBuffer("allowedError", true), nullptr) << "owner teardown leaves it";
}

TEST(PositionCorrectionComponent, TheClampKeepsTheAllowedErrorBetweenZeroAndTheDensityError)
{
    struct Case
    {
        float error;
        float allowed;
        float expected;
    };
    const Case cases[] = {
        { 0.1f, 0.05f, 0.05f },
        { 0.1f, 0.3f, 0.1f },
        { 0.1f, -0.2f, 0.0f },
        { -0.1f, -0.05f, -0.05f },
        { -0.1f, -0.3f, -0.1f },
        { -0.1f, 0.2f, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error << " " << c.allowed);
        CorrectedSph solver;
        solver.line(1);
        solver.density(0) = static_cast<float>(kRest) + c.error;
        solver.allowed(0) = c.allowed;
        solver.component().clampAllowedError(0, kRest);
        EXPECT_NEAR(solver.allowed(0), c.expected, 1e-4);
    }
}

TEST(PositionCorrectionComponent, TheCorrectionSettingsStartFromZeroAndRemoveTheAllowedError)
{
    CorrectedSph solver;
    solver.line(2);
    ImplicitPressureSolverSettings settings;
    settings.iterativeSettings.toleratedResidual = 0.3;
    solver.component().configurePressureSettingsForCorrection(settings);
    EXPECT_EQ(settings.pressureInitialValue, 0.0);
    EXPECT_TRUE(settings.clampHighPressure);
    EXPECT_EQ(settings.iterativeSettings.maxIterations, 20u);
    EXPECT_EQ(settings.iterativeSettings.stoppingCriterion,
        IterativePressureSolverSettings::StoppingCriterion::DensityErrorCombined);
    EXPECT_EQ(settings.iterativeSettings.highDensityThreshold, 20.0);
    EXPECT_EQ(settings.iterativeSettings.maxToleratedHighDensityPercentage, 1e-8);
    EXPECT_EQ(settings.iterativeSettings.toleratedResidual, 0.3) << "the rest is copied";
    solver.allowed(1) = 2.5f;
    EXPECT_EQ(settings.sourceTerm(settings, nullptr, 1, kRest, 100.0, 7.0, 9.0), -250.0);
}

TEST(PositionCorrectionComponent, ThePressureSourceToleratesAnAllowedErrorThatOnlyShrinks)
{
    struct Case
    {
        float error;
        float allowed;
        float expected;
    };
    // A negative allowed error is dropped even below the rest density, where the clamp would keep it.
    const Case cases[] = { { 2.0f, 1.0f, 1.0f }, { 2.0f, 3.0f, 2.0f }, { -1.0f, -0.5f, 0.0f }, { 2.0f, -1.0f, 0.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error << " " << c.allowed);
        CorrectedSph solver;
        solver.line(1);
        solver.density(0) = static_cast<float>(kRest) + c.error;
        solver.allowed(0) = c.allowed;
        ImplicitPressureSolverSettings settings;
        solver.component().configurePressureSettingsForPressure(settings);
        const double b = 50.0;
        const double source = settings.sourceTerm(settings, nullptr, 0, kRest, b, -3.0, 0.25);
        EXPECT_EQ(solver.allowed(0), c.expected);
        const double plain = PredictedErrorSourceTerm {}(settings, nullptr, 0, kRest, b, -3.0 + b * c.expected, 0.25);
        EXPECT_EQ(source, plain);
    }
}

// The kernels.

TEST(PositionCorrectionKernels, TheAllowedErrorFollowsNewParticlesAndTheStoredValue)
{
    struct Case
    {
        const char* name;
        bool newParticle;
        double error;
        double stored;
        double expected;
        bool run;
    };
    const Case cases[] = {
        { "new, above the threshold", true, 0.004, 0.0, 0.003, true },
        { "new, below the threshold", true, 0.0025, 0.0, 0.0015, false },
        { "new, the stored value is ignored", true, 0.004, 0.5, 0.003, true },
        { "old, no stored value", false, 0.01, 0.0, 0.008, true },
        { "old, a stored value above the rest", false, 0.01, 0.006, 0.006, true },
        { "old, below the rest density", false, -0.01, 0.003, -0.01, false },
        { "old, no error", false, 0.0, 0.0, 0.0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectedSph solver;
        solver.line(1, c.error * kRest);
        solver.flag(0) = c.newParticle ? PositionCorrection::kNewParticle : 0;
        solver.allowed(0) = static_cast<float>(c.stored * kRest);
        const PositionCorrection::AllowedErrorUpdate update(solver.component(), 24u, {});
        bool run = false;
        update(0, run);
        EXPECT_NEAR(solver.allowed(0), c.expected * kRest, 2e-4);
        EXPECT_EQ(run, c.run);
    }
}

TEST(PositionCorrectionKernels, NeighboursCountAsNewOnlyWhenTheFilterAdmitsTheirSolver)
{
    struct Case
    {
        const char* name;
        std::uint32_t ownMask;
        std::uint32_t otherMask;
        bool viaOther;
        bool near;
    };
    const Case cases[] = {
        { "own neighbour of a liquid", 0x0B, 0x0B, false, true },
        { "own neighbour of a solver outside the filter", 0x20, 0x0B, false, false },
        { "neighbour in another liquid", 0x0B, 0x10, true, true },
        { "neighbour in a provider outside the filter", 0x0B, 0x20, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        CorrectedSph solver;
        solver.setMask(c.ownMask);
        solver.line(2);
        CorrectedSph other;
        other.setMask(c.otherMask);
        other.line(1);
        if (c.viaOther) {
            other.flag(0) = PositionCorrection::kNewParticle;
            solver.m_externalNeighbors[0].openGroup(&other, false);
            solver.m_externalNeighbors[0].append(0);
        } else {
            solver.flag(1) = PositionCorrection::kNewParticle;
            solver.m_ownNeighbors[0].push_back(1);
        }
        solver.m_ownNeighbors[0].finalizeNeighbors(&solver.m_externalNeighbors[0]);
        PositionCorrection::ProviderFlags providers;
        providers.add(&other);
        const PositionCorrection::AllowedErrorUpdate update(solver.component(), 24u, providers);
        EXPECT_EQ(update.nearNewParticle(0), c.near);
    }
}

TEST(PositionCorrectionKernels, TheDisplacementIsCutToHalfASpacingOrAQuarterNearWalls)
{
    struct Case
    {
        const char* name;
        double length;
        std::uint8_t flags;
        bool noBoundaryGap;
        double expected;
    };
    const Case cases[] = {
        { "long", 0.02, 0, true, 0.005005 },
        { "long, boundary-near with no gap", 0.02, 0x20, true, 0.0025025 },
        { "long, boundary-near with a gap", 0.02, 0x20, false, 0.005005 },
        { "short", 0.004, 0, true, 0.004 },
        { "fixed", 0.02, 0x02, true, 0.0 },
        { "scripted", 0.02, 0x40, true, 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectedSph solver(0.01);
        solver.setNoBoundaryGap(c.noBoundaryGap);
        PressureSolverComponent* pressure = solver.ensureHasPressureComponent();
        solver.line(1);
        solver.flag(0) = c.flags;
        const vec3f start = solver.position(0);
        // Δx = −g/ρ0 · Δt² with Δt = 0.1: g along −(3, 4, 0)/5.
        const double g = c.length * kRest / 0.01;
        pressure->pressureGradient()[0] = vec3f(static_cast<float>(-0.6 * g), static_cast<float>(-0.8 * g), 0.0f);
        const PositionCorrection::Displacement displace(solver, 0.01);
        displace(0);
        const vec3f moved = solver.position(0) - start;
        EXPECT_NEAR(moved.length(), c.expected, 1e-7);
        if (c.expected > 0.0) {
            EXPECT_NEAR(moved[1] / moved[0], 4.0 / 3.0, 1e-4) << "along the gradient";
        }
    }
}

TEST(PositionCorrectionKernels, TheStatisticsLowerTheAllowedErrorByTheAchievedDecrease)
{
    struct Case
    {
        const char* name;
        double before;
        double after;
        double stored;
        double expected;
    };
    const Case cases[] = {
        { "half the excess removed", 0.006, 0.004, 0.004, 0.002 },
        { "everything removed", 0.006, 0.0, 0.004, 0.0 },
        { "the density rose", 0.002, 0.003, 0.002, 0.003 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectedSph solver;
        solver.line(2, c.after * kRest);
        const std::vector<float> before(2, static_cast<float>(kRest + c.before * kRest));
        solver.allowed(0) = solver.allowed(1) = static_cast<float>(c.stored * kRest);
        solver.flag(1) = 0x02;
        const PositionCorrection::ErrorStatistics statistics(solver.component(), before.data(), 8.0);
        std::pair<double, double> sums { 0.0, 0.0 };
        statistics(0, sums);
        statistics(1, sums);
        EXPECT_NEAR(solver.allowed(0), c.expected * kRest, 2e-4);
        EXPECT_EQ(solver.allowed(1), static_cast<float>(c.stored * kRest)) << "a fixed particle is left alone";
        EXPECT_NEAR(sums.first, 8.0 * c.expected, 2e-6) << "weighed by the volume ratio";
        EXPECT_NEAR(sums.second, c.expected, 2e-7);
    }
}

// The step.

namespace {

const StatisticMetaInfo::Identifier kSubstepsId("Position Correction Substeps", StatisticType::None());

/// A block of n³ particles at `factor` spacings, all new when asked, in a stepped collider.
struct CorrectionScene
{
    explicit CorrectionScene(float factor = 0.85f, bool fresh = true, int n = 4)
    {
        liquid.addSimulationBuffers();
        liquid.ensureHasPressureComponent();
        scene.add(liquid);
        std::vector<vec3f> points;
        const float gap = factor * 0.01f;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    points.emplace_back(
                        static_cast<float>(x) * gap, static_cast<float>(y) * gap, static_cast<float>(z) * gap);
        liquid.assign(points);
        for (std::size_t i = 0; i < liquid.count(); ++i) {
            liquid.flag(i) = fresh ? PositionCorrection::kNewParticle : 0;
            liquid.pressure(i) = 3.0f + static_cast<float>(i);
        }
        scene.step();
        step.addInstance(&liquid);
        state.m_timestep = 0.001;
    }
    /// The logged substep count; NaN when none was logged.
    float logged() const
    {
        const StatisticRegisterItemBase* item = liquid.getBaseByIdentifier(kSubstepsId);
        if (!item || item->statisticsSnapshot().empty())
            return std::numeric_limits<float>::quiet_NaN();
        return item->statisticsSnapshot().begin()->second.value().toFloat();
    }
    std::vector<float> pressures()
    {
        std::vector<float> p;
        for (std::size_t i = 0; i < liquid.count(); ++i)
            p.push_back(liquid.pressure(i));
        return p;
    }
    float extent()
    {
        float lo = 1e9f;
        float hi = -1e9f;
        for (std::size_t i = 0; i < liquid.count(); ++i) {
            lo = std::min(lo, liquid.position(i)[0]);
            hi = std::max(hi, liquid.position(i)[0]);
        }
        return hi - lo;
    }
    bool allowedErrorsEnabled() { return liquid.component().m_allowedError.buffer()->isEnabled(); }

    CorrectedSph liquid;
    Merix::Test::ColliderScene scene;
    PositionCorrectionStep step;
    ParticleWorldState state;
};

} // namespace

TEST(PositionCorrectionStep, WithoutAPendingCorrectionTheColumnIsReleasedAndNothingLogged)
{
    CorrectionScene s;
    s.liquid.component().setBufferEnabled(true);
    const float before = s.extent();
    s.step.execute(s.state);
    EXPECT_FALSE(s.allowedErrorsEnabled());
    EXPECT_EQ(s.liquid.getBaseByIdentifier(kSubstepsId), nullptr);
    EXPECT_EQ(s.extent(), before);
}

TEST(PositionCorrectionStep, CompressedNewParticlesAreSpreadAndThePressuresSurvive)
{
    CorrectionScene s;
    s.liquid.notifyRefinement();
    const std::vector<float> pressures = s.pressures();
    const float before = s.extent();
    s.step.execute(s.state);
    EXPECT_TRUE(s.allowedErrorsEnabled());
    EXPECT_FALSE(s.liquid.takeRefinementNotice()) << "the notice is consumed";
    EXPECT_GE(s.logged(), 1.0f);
    EXPECT_LE(s.logged(), 5.0f);
    EXPECT_GT(s.extent(), before) << "the block expands";
    // The tree update re-sorted nothing the pressures depend on: they travel with their particles.
    std::vector<float> after = s.pressures();
    std::vector<float> expected = pressures;
    std::sort(after.begin(), after.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

TEST(PositionCorrectionStep, TheSubstepCountFollowsTheRunFlagTheLimitAndTheStrictThreshold)
{
    struct Case
    {
        const char* name;
        bool fresh;
        std::uint32_t maxSubsteps;
        double threshold;
        float logged;
    };
    const Case cases[] = {
        { "no excess at rest spacing", false, 5, 0.0025, 0.0f },
        { "no substeps allowed", true, 0, 0.0025, 0.0f },
        { "an average equal to the threshold does not stop", true, 3, 0.0, 3.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectionScene s(c.fresh ? 0.85f : 1.2f, c.fresh);
        s.liquid.notifyRefinement();
        s.step.maxSubsteps = c.maxSubsteps;
        s.step.firstStopThreshold = c.threshold;
        s.step.execute(s.state);
        EXPECT_EQ(s.logged(), c.logged);
        EXPECT_TRUE(s.allowedErrorsEnabled());
    }
}

TEST(PositionCorrectionStep, AFailingCorrectionSolveLeavesThePressureStateInPlace)
{
    CorrectionScene s;
    s.liquid.notifyRefinement();
    const std::vector<float> pressures = s.pressures();
    s.liquid.component().m_pressureSettings.prepareCallback
        = [](ParticleWorldState&, ImplicitPressureSolverSettings&) { throw std::runtime_error("bad settings"); };
    EXPECT_THROW(s.step.execute(s.state), std::runtime_error);
    EXPECT_EQ(s.pressures(), pressures);
}

TEST(PositionCorrectionStep, WithoutAPendingCorrectionOnAnyWorkerEveryWorkerReleasesItsColumn)
{
    using Merix::Test::ReplayMpiBackend;
    // Worker 0 gathers the flags and broadcasts their OR; worker 1 sends its own and takes the broadcast.
    for (const std::uint32_t rank : { 0u, 1u }) {
        SCOPED_TRACE(rank);
        CorrectionScene s;
        s.liquid.component().setBufferEnabled(true);
        const std::uint32_t peer = 1u - rank;
        ReplayMpiBackend::Traffic traffic;
        traffic.inbox[peer].push_back(ReplayMpiBackend::bytesOf(std::uint8_t { 0 }));
        {
            ReplayMpiBackend::Installed backend(2, rank, &traffic);
            s.step.execute(s.state);
        }
        ASSERT_EQ(traffic.sent.size(), 1u);
        EXPECT_EQ(traffic.sent[0].rank, peer);
        EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(std::uint8_t { 0 }));
        EXPECT_TRUE(traffic.inbox[peer].empty());
        EXPECT_FALSE(s.allowedErrorsEnabled());
        EXPECT_EQ(s.liquid.getBaseByIdentifier(kSubstepsId), nullptr);
    }
}

} // namespace PositionCorrectionTest
