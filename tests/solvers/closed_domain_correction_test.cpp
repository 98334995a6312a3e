// The closed-domain correction of the density step: the hole census over stored lists, the adjustment of the
// factor kept in the "Closed Domain Density Factor" statistic, and the raise of under-dense densities.

#include "core/parallel/op_list.h"
#include "core/scene/scene.h"
#include "core/solvers/density_update.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/particle_world_state.h"
#include "core/units/unit_types.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using CensusCounts = SphDensityUpdate::PerSolverCorrectionStats;

namespace {

const StatisticMetaInfo::Identifier kFactorId("Closed Domain Density Factor", StatisticType::None());

/// A liquid (object mask 0x0B) in a scene, its particles placed by the test.
class CorrectionLiquid : public Merix::Test::TestSphSolver
{
public:
    CorrectionLiquid(Scene& scene, double spacing)
    {
        m_objectMask = 0x0B;
        setSpacing(spacing);
        setScene(&scene);
        setOptimizeForClosedDomain(true);
        setEnableDensityCorrectionForClosedDomain(true);
    }
    void place(const std::vector<vec3f>& positions)
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_ids[i] = static_cast<unsigned int>(i);
            m_flags[i] = 0;
            m_densities[i] = static_cast<float>(restDensity());
        }
        setSortingConsistentWithCollider(false, false);
    }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    float& density(std::size_t i) { return m_densities[i]; }
    const vec3f& position(std::size_t i) const { return m_positions[i]; }
    /// The index of the particle at `p` (the tree update re-sorts the particles).
    std::size_t indexAt(const vec3f& p) const
    {
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            if (m_positions[i] == p)
                return i;
        ADD_FAILURE() << "no particle at the position";
        return 0;
    }

    /// Records the statistics logged since the last record at the scene's time, then reads the factor there.
    std::optional<float> recordedFactor()
    {
        SceneState& state = scene()->sceneState();
        state.m_isSimulating = true;
        updateStatisticsHistory(state);
        return loadStatisticNew(kFactorId, static_cast<float>(state.m_time), true);
    }
    /// Logs `factor` and records it at the scene's time.
    void recordFactor(float factor)
    {
        auto* item
            = dynamic_cast<StatisticRegisterItem<units::dimensionless::scalar, float>*>(getBaseByIdentifier(kFactorId));
        if (!item)
            item = registerStatistic<units::dimensionless::scalar, float>(kFactorId, " ");
        item->log(factor);
        recordedFactor();
    }
};

std::vector<vec3f> correctionLattice(int n, float h)
{
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.push_back(vec3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)) * h);
    return points;
}

/// Liquids in one scene and one collider; lists are stored by `store()`.
struct CorrectionScene
{
    CorrectionScene() { scene.sceneState().m_timeStep = 0.001; }
    ~CorrectionScene()
    {
        for (CorrectionLiquid* liquid : liquids) {
            collider.removeFluidFromCollider(liquid);
            liquid->setCollider(nullptr);
        }
    }
    CorrectionLiquid& add(double spacing, const std::vector<vec3f>& positions)
    {
        owned.push_back(std::make_unique<CorrectionLiquid>(scene, spacing));
        CorrectionLiquid& liquid = *owned.back();
        liquid.place(positions);
        collider.addFluidToCollider(&liquid);
        liquid.setCollider(&collider);
        liquid.updateStoredNeighborMask();
        liquids.push_back(&liquid);
        return liquid;
    }
    void store() { collider.step(); }
    CensusCounts census(CorrectionLiquid& liquid)
    {
        CensusCounts counts;
        SphDensityUpdate::computeHoleCensus(&liquid, state, { 0x18, 0 }, &counts)->execute();
        return counts;
    }
    /// Moves the scene on, so that the next record gets a time of its own.
    void advance() { scene.sceneState().m_time += 0.1; }
    /// A fresh density step of all liquids, as each time step builds one, running only the correction.
    void correct()
    {
        SphDensityUpdate step("Solvers: Compute Densities");
        for (CorrectionLiquid* liquid : liquids)
            step.addInstance(liquid);
        step.runCorrectionForClosedDomains(state);
    }

    Scene scene;
    ParticleWorldState state;
    Merix::Test::SteppedCollider collider;
    std::vector<std::unique_ptr<CorrectionLiquid>> owned;
    std::vector<CorrectionLiquid*> liquids;
};

/// The particles of one liquid as the census of another sees them: the kernel's base length and the weight.
struct CensusNeighbours
{
    CorrectionLiquid* liquid;
    double kernelSpacing;
    double weight;
};

/// The census value of particle i, written out over all particles within the support (cubic spline, support twice
/// the kernel's base length) of the given neighbour liquids.
double referenceCensusValue(CorrectionLiquid& liquid, std::size_t i, const std::vector<CensusNeighbours>& sets)
{
    double g[3] = { 0.0, 0.0, 0.0 };
    for (const CensusNeighbours& set : sets) {
        const double b = set.kernelSpacing;
        const double normalisation = (8.0 / std::numbers::pi) / 8.0 / (2.0 * b) * set.weight;
        for (std::size_t j = 0; j < set.liquid->getNumParticles(); ++j) {
            double r[3];
            for (int c = 0; c < 3; ++c)
                r[c] = static_cast<double>(set.liquid->position(j)[c]) - static_cast<double>(liquid.position(i)[c]);
            const double rho = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            const double q = rho / (2.0 * b);
            if (rho <= 1e-6 || q >= 1.0)
                continue;
            const double f = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
            for (int c = 0; c < 3; ++c)
                g[c] += r[c] * f * normalisation / rho;
        }
    }
    return std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * liquid.spacing();
}

double referenceCensusValue(CorrectionLiquid& liquid, std::size_t i)
{
    return referenceCensusValue(liquid, i, { { &liquid, liquid.spacing(), 1.0 } });
}

CensusCounts referenceCensus(CorrectionLiquid& liquid, const std::vector<CensusNeighbours>& sets)
{
    CensusCounts counts;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
        const double z = referenceCensusValue(liquid, i, sets);
        counts.holeCount += z > 0.4 ? 1.0 : 0.0;
        counts.nearHoleCount += z > 0.3 ? 1.0 : 0.0;
    }
    return counts;
}

} // namespace

TEST(ClosedDomainCorrection, TheFactorMovesByOneStepWithinItsBounds)
{
    struct Case
    {
        double factor;
        CensusCounts census;
        double max;
        double expected;
        const char* what;
    };
    const Case cases[] = {
        { 0.005, { 8.0, 0.0 }, 0.01, 0.0049, "8 holes and no near hole lower it" },
        { 0.005, { 9.0, 9.0 }, 0.01, 0.0051, "9 holes raise it" },
        { 0.005, { 8.0, 1.0 }, 0.01, 0.005, "a near hole keeps it" },
        { 0.00995, { 20.0, 20.0 }, 0.01, 0.01, "never above densityScaleMax" },
        { 0.0, { 0.0, 0.0 }, 0.01, 0.0, "never below 0" },
        { 0.5, { 0.0, 3.0 }, 0.01, 0.01, "a loaded factor above the maximum is brought down" },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(SphDensityUpdate::adjustClosedDomainFactor(c.factor, 1e-4, c.census, c.max), c.expected, 1e-15)
            << c.what;
}

TEST(ClosedDomainCorrection, TheCensusCountsLargeGradientSumsOfCountedParticlesOnly)
{
    CorrectionScene scene;
    CorrectionLiquid& liquid = scene.add(0.1, correctionLattice(6, 0.1f));
    scene.store();

    double holes = 0.0, nearHoles = 0.0;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
        const double z = referenceCensusValue(liquid, i);
        holes += z > 0.4 ? 1.0 : 0.0;
        nearHoles += z > 0.3 ? 1.0 : 0.0;
    }
    ASSERT_GT(holes, 8.0);
    ASSERT_LT(holes, static_cast<double>(liquid.getNumParticles()));
    CensusCounts counts = scene.census(liquid);
    EXPECT_EQ(counts.holeCount, holes);
    EXPECT_EQ(counts.holeCount, referenceCensus(liquid, { { &liquid, 0.1, 1.0 } }).holeCount);
    EXPECT_EQ(counts.nearHoleCount, nearHoles);

    // A corner particle is a hole; marked deleted, scripted, or next to a solid it is not counted.
    const std::size_t corner = liquid.indexAt(vec3f(0, 0, 0));
    ASSERT_GT(referenceCensusValue(liquid, corner), 0.4);
    for (const std::uint8_t flag : { std::uint8_t { 1 }, std::uint8_t { 0x02 }, std::uint8_t { 0x40 } }) {
        liquid.flag(corner) = flag;
        counts = scene.census(liquid);
        EXPECT_EQ(counts.holeCount, holes - 1.0) << int { flag };
        EXPECT_EQ(counts.nearHoleCount, nearHoles - 1.0) << int { flag };
    }
    liquid.flag(corner) = 0;
    liquid.m_ownNeighbors[corner].m_flags |= NeighborIndices::ExternalRigid;
    EXPECT_EQ(scene.census(liquid).holeCount, holes - 1.0);
    liquid.m_ownNeighbors[corner].m_flags &= ~NeighborIndices::ExternalRigid;

    // A liquid outside the filter sums nothing over its own list.
    EXPECT_EQ(scene.census(liquid).holeCount, holes);
    CensusCounts filtered;
    SphDensityUpdate::computeHoleCensus(&liquid, scene.state, { 0x10, 0 }, &filtered)->execute();
    EXPECT_EQ(filtered.holeCount, 0.0);
}

TEST(ClosedDomainCorrection, ALiquidOfAnotherSpacingCountsThroughItsPairwiseKernelOrNotAtAll)
{
    CorrectionScene scene;
    CorrectionLiquid& coarse = scene.add(0.1, correctionLattice(4, 0.1f));
    std::vector<vec3f> finePoints;
    for (const vec3f& p : correctionLattice(4, 0.05f))
        finePoints.push_back(p + vec3f(0.35f, 0.0f, 0.0f));
    CorrectionLiquid& fine = scene.add(0.05, finePoints);
    coarse.setUniqueID(41);
    fine.setUniqueID(42);
    const double pair = SphSolver::pairSpacing(0.1, 0.05);
    coarse.addPairwiseKernel(&fine, pair);
    fine.addPairwiseKernel(&coarse, pair);
    scene.store();

    const double weight = 1.04 * std::pow(0.05, 3.0) / std::pow(pair, 3.0);
    const CensusCounts expected = referenceCensus(coarse, { { &coarse, 0.1, 1.0 }, { &fine, pair, weight } });
    const CensusCounts alone = referenceCensus(coarse, { { &coarse, 0.1, 1.0 } });
    ASSERT_NE(expected.nearHoleCount, alone.nearHoleCount);
    CensusCounts counts = scene.census(coarse);
    EXPECT_EQ(counts.holeCount, expected.holeCount);
    EXPECT_EQ(counts.nearHoleCount, expected.nearHoleCount);

    // Without its pairwise kernel (none is kept under its new id) the finer liquid adds nothing.
    fine.setUniqueID(43);
    counts = scene.census(coarse);
    EXPECT_EQ(counts.holeCount, alone.holeCount);
    EXPECT_EQ(counts.nearHoleCount, alone.nearHoleCount);
}

TEST(ClosedDomainCorrection, TheFactorGrowsBySpacingScaledStepsAndRaisesDensitiesUpToTheCap)
{
    CorrectionScene scene;
    CorrectionLiquid& liquid = scene.add(0.1, correctionLattice(4, 0.1f));
    scene.store();
    const double rest = liquid.restDensity();

    // No recorded value: the census finds holes and the factor starts at one step, 1e-4 × 0.001 / 0.1.
    scene.correct();
    std::optional<float> recorded = liquid.recordedFactor();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FLOAT_EQ(*recorded, 1e-6f);
    // The value applied is the loaded one; nothing was recorded before this step.
    EXPECT_EQ(liquid.density(0), static_cast<float>(rest));

    // With a recorded factor every counted density below 1.002 ρ0 rises by f ρ0, never beyond the cap.
    scene.advance();
    liquid.recordFactor(0.004f);
    liquid.density(0) = static_cast<float>(0.5 * rest);
    liquid.density(1) = static_cast<float>(0.999 * rest);
    liquid.density(2) = static_cast<float>(1.003 * rest);
    liquid.density(3) = static_cast<float>(0.5 * rest);
    liquid.flag(3) = 1;
    liquid.density(4) = static_cast<float>(0.5 * rest);
    liquid.flag(4) = 0x40;
    liquid.density(5) = static_cast<float>(0.5 * rest);
    liquid.m_ownNeighbors[5].m_flags |= NeighborIndices::ExternalRigid;
    scene.correct();
    const double f = 0.004f;
    EXPECT_EQ(liquid.density(0), static_cast<float>(rest * f + static_cast<float>(0.5 * rest)));
    EXPECT_EQ(liquid.density(1), static_cast<float>(1.002 * rest));
    EXPECT_EQ(liquid.density(2), static_cast<float>(1.003 * rest));
    EXPECT_EQ(liquid.density(3), static_cast<float>(0.5 * rest));
    EXPECT_EQ(liquid.density(4), static_cast<float>(0.5 * rest));
    // Not counted in the census, but corrected.
    EXPECT_EQ(liquid.density(5), static_cast<float>(rest * f + static_cast<float>(0.5 * rest)));
    scene.advance();
    EXPECT_FLOAT_EQ(*liquid.recordedFactor(), 0.004f + 1e-6f);
}

TEST(ClosedDomainCorrection, OneAdjustmentPerStepObjectButAnApplicationPerExecution)
{
    CorrectionScene scene;
    CorrectionLiquid& liquid = scene.add(0.1, correctionLattice(4, 0.1f));
    scene.store();
    const double rest = liquid.restDensity();
    liquid.recordFactor(0.001f);
    liquid.density(0) = static_cast<float>(0.5 * rest);

    SphDensityUpdate step("Solvers: Compute Densities");
    step.addInstance(&liquid);
    step.runCorrectionForClosedDomains(scene.state);
    EXPECT_TRUE(step.m_closedDomainFactorsInitialized);
    step.runCorrectionForClosedDomains(scene.state);
    const auto once = static_cast<float>(rest * 0.001f + static_cast<float>(0.5 * rest));
    EXPECT_EQ(liquid.density(0), static_cast<float>(rest * 0.001f + static_cast<double>(once)));
    scene.advance();
    EXPECT_FLOAT_EQ(*liquid.recordedFactor(), 0.001f + 1e-6f);
}

TEST(ClosedDomainCorrection, TheLeadSolversSwitchesGateEveryMember)
{
    CorrectionScene scene;
    CorrectionLiquid& lead = scene.add(0.1, correctionLattice(3, 0.1f));
    CorrectionLiquid& second = scene.add(0.1, correctionLattice(3, 0.1f));
    scene.store();
    second.recordFactor(0.003f);
    const float before = second.density(0) = static_cast<float>(0.5 * second.restDensity());

    for (const bool optimize : { false, true }) {
        lead.setOptimizeForClosedDomain(optimize);
        lead.setEnableDensityCorrectionForClosedDomain(!optimize);
        scene.correct();
        EXPECT_EQ(lead.getBaseByIdentifier(kFactorId), nullptr);
        EXPECT_EQ(second.density(0), before);
    }

    // Switched on, the lead decides for both: each gets the factor logged and its own recorded factor applied.
    lead.setEnableDensityCorrectionForClosedDomain(true);
    scene.correct();
    EXPECT_NE(lead.getBaseByIdentifier(kFactorId), nullptr);
    EXPECT_GT(second.density(0), before);
}

TEST(ClosedDomainCorrection, WithoutHolesTheFactorStaysAtZeroAndNothingIsApplied)
{
    CorrectionScene scene;
    CorrectionLiquid& liquid = scene.add(0.1, {});
    scene.store();
    scene.correct();
    EXPECT_EQ(*liquid.recordedFactor(), 0.0f);
    scene.correct();
    scene.advance();
    EXPECT_EQ(*liquid.recordedFactor(), 0.0f);
}
