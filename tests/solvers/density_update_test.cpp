// The density pass of the SPH solvers: the kernel sums over stored neighbour lists and by tree traversal, the clamp,
// scripted particles, stuck deletion with its neighbour guard and records, and neighbour solvers of other spacings.
// The density step around it: the thinning after one-time emissions, the workers' agreement, the marks and the
// second pass.

#include "core/solvers/density_update.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;

namespace {

using Stats = SphDensityUpdate::Stats;
using DeletedRecords = SphDensityUpdate::DeletedRecords;

constexpr double kRestDensity = 998.2071;
constexpr float kFar = 9999999.0f;
const ParticleProvider::FilterMask kFluidFilter { 0x18, 0 };
const ParticleProvider::FilterMask kRigidFilter { 0x1c0, 0 };

/// A liquid as the density pass sees it: object mask 0x0B, particles placed by the test.
class DensityLiquid : public Merix::Test::PlacedSph<SphSolver>
{
public:
    using PlacedSph::PlacedSph;
    const ThermoBaseSolver* thermodynamics() const { return m_thermoSolver.get(); }
};

using Scene = Merix::Test::ColliderScene;

/// What a pass reported, summed over the threads.
struct Report
{
    Stats stats;
    DeletedRecords records;
    int calls = 0;
};

struct PassOptions
{
    bool stored = true;
    bool primary = true;
    bool deleteStuck = false;
    bool guard = false;
};

Report runPass(DensityLiquid& liquid, const PassOptions& options = {})
{
    ParticleWorldState state;
    Report report;
    auto queue = SphDensityUpdate::computeFluidParticleDensity(
        &liquid, state, options.stored, kFluidFilter, kRigidFilter, options.primary,
        [&report](const Stats& stats, const DeletedRecords& records) {
            ++report.calls;
            report.stats.unscriptedParticles += stats.unscriptedParticles;
            report.stats.deletedParticles += stats.deletedParticles;
            report.stats.velocitiesChanged = report.stats.velocitiesChanged || stats.velocitiesChanged;
            report.records.insert(report.records.end(), records.begin(), records.end());
        },
        options.deleteStuck, options.guard);
    queue->execute();
    return report;
}

/// An n × n × n simple cubic lattice of spacing h from the origin, optionally jittered by up to ±jitter · h.
std::vector<vec3f> densityLattice(int n, float h, float jitter = 0.0f, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> offset(-jitter * h, jitter * h);
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.emplace_back(static_cast<float>(x) * h + offset(random),
                    static_cast<float>(y) * h + offset(random), static_cast<float>(z) * h + offset(random));
    return points;
}

/// The pair of neighbour modes, for tables of cases.
const bool kBothModes[] = { true, false };

TEST(FluidDensity, LoneParticleAndLatticeFollowTheKernelSumAndTheClamp)
{
    struct Case
    {
        SphSolver::DensityKernelType kernel;
        int n;
        vec3f probe;
        double expected;
        const char* what;
    };
    const float h = 0.01f;
    const Case cases[] = {
        { SphSolver::DensityKernelType::CubicSpline, 1, vec3f(0, 0, 0), 0.85 * kRestDensity, "lone particle" },
        { SphSolver::DensityKernelType::CubicSpline, 7, vec3f(3 * h, 3 * h, 3 * h), 998.180, "lattice centre" },
        { SphSolver::DensityKernelType::CubicSpline, 7, vec3f(3 * h, 3 * h, 6 * h), 848.763, "top-face centre" },
        { SphSolver::DensityKernelType::WendlandC6_24, 7, vec3f(3 * h, 3 * h, 3 * h), 1000.162, "C6 (2.4h) centre" },
    };
    for (const Case& c : cases) {
        for (const bool stored : kBothModes) {
            SCOPED_TRACE(std::string(c.what) + (stored ? ", stored lists" : ", tree traversal"));
            DensityLiquid liquid(h);
            liquid.setProperty("densityKernelType", QVariant::fromValue(c.kernel));
            Scene scene;
            scene.add(liquid);
            liquid.assign(densityLattice(c.n, h));
            scene.step();
            const Report report = runPass(liquid, { stored });
            EXPECT_NEAR(liquid.density(liquid.indexAt(c.probe)), c.expected, c.n == 1 ? 1e-3 : 0.01);
            EXPECT_EQ(report.stats.unscriptedParticles, c.n * c.n * c.n);
            EXPECT_EQ(report.stats.deletedParticles, 0u);
        }
    }
}

TEST(FluidDensity, ScriptedParticlesKeepTheRestDensityOrAreSummedButNeverCounted)
{
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        const float h = 0.01f;
        DensityLiquid liquid(h);
        Scene scene;
        scene.add(liquid);
        liquid.assign(densityLattice(7, h));
        scene.step();
        const std::size_t held = liquid.indexAt(vec3f(3 * h, 3 * h, 3 * h));
        const std::size_t driven = liquid.indexAt(vec3f(2 * h, 3 * h, 3 * h));
        const std::size_t second = liquid.indexAt(vec3f(4 * h, 3 * h, 3 * h));
        liquid.flag(held) = 0x02;
        liquid.flag(driven) = 0x0A;
        liquid.flag(second) = 0x40;
        const Report report = runPass(liquid, { stored });
        EXPECT_EQ(liquid.density(held), static_cast<float>(kRestDensity)) << "exactly the rest density";
        EXPECT_NEAR(liquid.density(driven), 998.180, 0.05) << "summed";
        EXPECT_NEAR(liquid.density(second), 998.180, 0.05) << "summed";
        EXPECT_EQ(report.stats.unscriptedParticles, 343 - 3);
        EXPECT_EQ(liquid.flag(held), 0x02);
    }
}

TEST(FluidDensity, ThermalVolumeScalesFollowTheSummedDensity)
{
    const float h = 0.01f;
    DensityLiquid liquid(h);
    liquid.setThermodynamics(static_cast<ThermoEnums::ThermodynamicSystemType>(1));
    ASSERT_TRUE(liquid.thermodynamicsActive());
    Scene scene;
    scene.add(liquid);
    liquid.assign({ vec3f(0, 0, 0), vec3f(1, 0, 0) });
    scene.step();
    const std::size_t held = liquid.indexAt(vec3f(1, 0, 0));
    const std::size_t free = liquid.indexAt(vec3f(0, 0, 0));
    liquid.flag(held) = 0x02;
    runPass(liquid);
    const BufferSet::TypedBuffer<float>* column = liquid.thermodynamics()->particleVolumeScaleFactors().buffer();
    ASSERT_EQ(column->size(), 2u);
    const float* scales = column->typedData();
    EXPECT_EQ(scales[held], 1.0f) << "a particle at its rest density";
    EXPECT_NEAR(scales[free], 1.0 / ((8.0 / std::numbers::pi) / 8.0), 1e-4) << "the inverse of the unclamped sum";
}

TEST(FluidDensity, ASolverWithoutBvhColliderGetsNoList)
{
    DensityLiquid liquid(0.01);
    ParticleWorldState state;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] {
            SphDensityUpdate::computeFluidParticleDensity(
                &liquid, state, true, kFluidFilter, kRigidFilter, true, {}, false, false);
        },
        "Collider not available! Own query object can not be created.");
}

TEST(FluidDensity, TreeTraversalAgreesWithStoredListsAtChunkBorders)
{
    for (const int count : { 1, 63, 64, 65, 343 }) {
        SCOPED_TRACE(count);
        const float h = 0.01f;
        DensityLiquid liquid(h);
        liquid.setProperty("minDensityClampValue", 0.0);
        Scene scene;
        scene.add(liquid);
        std::vector<vec3f> points = densityLattice(7, h, 0.3f, static_cast<unsigned>(count));
        points.resize(static_cast<std::size_t>(count));
        liquid.assign(points);
        scene.step();
        MaxThreadsGuard threads(3);
        const Report fromLists = runPass(liquid, { true });
        std::vector<float> expected(liquid.count());
        for (std::size_t i = 0; i < liquid.count(); ++i)
            expected[i] = liquid.density(i);
        const Report fromTrees = runPass(liquid, { false });
        for (std::size_t i = 0; i < liquid.count(); ++i)
            ASSERT_NEAR(liquid.density(i), expected[i], 1e-5 * expected[i]) << i;
        EXPECT_EQ(fromTrees.stats.unscriptedParticles, fromLists.stats.unscriptedParticles);
        EXPECT_EQ(fromTrees.calls, 3) << "one report per thread";
    }
}

double cubicSpline(double q)
{
    return q < 0.5 ? 6.0 * (q * q * q - q * q) + 1.0 : (q < 1.0 ? 2.0 * (1.0 - q) * (1.0 - q) * (1.0 - q) : 0.0);
}

TEST(FluidDensity, CoincidentParticlesCountEachOtherOnlyAcrossLeaves)
{
    const float h = 0.01f;
    const double norm = (8.0 / std::numbers::pi) / 8.0;
    const vec3f p(0.5f, 0.5f, 0.5f);
    // Two coincident particles and a close third one make one leaf; thirty coincident ones are halved into
    // leaves of one.
    const std::vector<vec3f> sets[] = { { p, p, p + vec3f(1.5f * h, 0, 0) }, std::vector<vec3f>(30, p) };
    bool sharedLeaf = false;
    bool splitLeaves = false;
    for (const std::vector<vec3f>& points : sets) {
        SCOPED_TRACE(points.size());
        DensityLiquid liquid(h);
        liquid.setProperty("minDensityClampValue", 0.0);
        liquid.setProperty("minFluidMaxDensityCoefficient", 0.0);
        Scene scene;
        scene.add(liquid);
        liquid.assign(points);
        scene.step();
        runPass(liquid, { false });
        std::vector<const BVHNode*> leafOf(points.size(), nullptr);
        const auto walk = [&](const auto& self, const BVHNode* node) -> void {
            if (node->isInner()) {
                self(self, node->m_left);
                self(self, node->m_right);
                return;
            }
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                leafOf[i] = node;
        };
        walk(walk, scene.collider.findColliderObjectForFluid(&liquid)->m_bvh.root());
        for (std::size_t i = 0; i < points.size(); ++i) {
            double sum = 1.0;
            for (std::size_t j = 0; j < points.size(); ++j) {
                if (j == i)
                    continue;
                const bool coincident = liquid.position(i) == liquid.position(j);
                if (coincident && leafOf[i] == leafOf[j]) {
                    sharedLeaf = true;
                    continue;
                }
                splitLeaves = splitLeaves || (coincident && leafOf[i] != leafOf[j]);
                sum += cubicSpline((liquid.position(i) - liquid.position(j)).length() / (2.0 * h));
            }
            EXPECT_NEAR(liquid.density(i), sum * norm * kRestDensity, 1e-5 * sum * kRestDensity) << i;
        }
    }
    EXPECT_TRUE(sharedLeaf) << "some coincident particles shared a leaf";
    EXPECT_TRUE(splitLeaves) << "some coincident particles lay in different leaves";
}

/// One liquid particle just above a plate of boundary particles at the rigid spacing (half the liquid spacing).
struct OnAPlate
{
    static constexpr float h = 0.01f;
    explicit OnAPlate(float height = 0.5f * h)
    {
        liquid.setProperty("minDensityClampValue", 0.0);
        liquid.setProperty("minFluidMaxDensityCoefficient", 0.0);
        scene.add(liquid);
        liquid.assign({ vec3f(0, 0, height) });
        std::vector<vec3f> points;
        for (int y = -6; y <= 6; ++y)
            for (int x = -6; x <= 6; ++x)
                points.emplace_back(static_cast<float>(x) * 0.5f * h, static_cast<float>(y) * 0.5f * h, 0.0f);
        cell = scene.addSolid(solid, 0.5 * h, points);
        backplane.setSourceVelocity([](const vec3f& p) { return vec3f(1.0f, 2.0f, p[2]); });
    }
    /// Σ w(r/R) V_j N over the samples, with the rigid kernel (support one liquid spacing).
    double expectedRigidDensity() const
    {
        const double norm = (8.0 / std::numbers::pi) / 8.0;
        const vec3f* samples = cell->positionRef().data();
        double sum = 0.0;
        for (std::size_t j = 0; j < cell->getNumParticles(); ++j)
            sum += cubicSpline((samples[j] - liquid.position(0)).length() / h) * cell->volumeScales()[j];
        return sum * norm;
    }

    DensityLiquid liquid { h };
    Scene scene;
    SphAreaSourceBackplane backplane { nullptr };
    SphRigid& solid = backplane;
    RigidParticleSubsampling* cell = nullptr;
};

TEST(FluidDensity, BoundarySamplesAddTheirVolumeWeightedKernelAndMarkContact)
{
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        OnAPlate plate;
        plate.scene.step();
        ASSERT_GT(plate.cell->getNumParticles(), 0u);
        const double rigid = plate.expectedRigidDensity();
        ASSERT_GT(rigid, 0.1);
        const Report report = runPass(plate.liquid, { stored });
        const double fluid = (8.0 / std::numbers::pi) / 8.0;
        EXPECT_NEAR(plate.liquid.density(0), (rigid + fluid) * kRestDensity, 1e-4 * kRestDensity);
        EXPECT_EQ(plate.liquid.flag(0), 0x20) << "boundary contact";
        EXPECT_FALSE(report.stats.velocitiesChanged);
    }
}

// The boundary kernel reaches one liquid spacing (noBoundaryGap halves its base length), the listed samples two: a
// particle a little over a spacing from a wall lists samples but has no boundary contact, so the step's speed rule
// treats it as free liquid.
TEST(FluidDensity, TheContactMarkFollowsTheBoundaryKernelNotTheListedSamples)
{
    struct Case
    {
        float height; // over the plate, in liquid spacings
        bool contact;
    };
    const Case cases[] = { { 0.9f, true }, { 1.2f, false }, { 1.8f, false } };
    for (const bool stored : kBothModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(
                std::string(stored ? "stored lists" : "tree traversal") + ", height " + std::to_string(c.height));
            OnAPlate plate(c.height * OnAPlate::h);
            plate.scene.step();
            const ExternalNeighborInfo& external = plate.liquid.m_externalNeighbors[0];
            ASSERT_NE(plate.liquid.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalRigid, 0);
            std::size_t listed = 0;
            external.forEachGroup(std::min(external.m_firstRigidGroup, external.m_size), external.m_size,
                [&listed](const ParticleColliderInterface*, std::uint16_t, std::uint16_t count) { listed += count; });
            EXPECT_GT(listed, 0u) << "the plate's samples are listed";
            runPass(plate.liquid, { stored });
            const double rigid = plate.expectedRigidDensity();
            EXPECT_EQ(rigid > 0.0, c.contact);
            EXPECT_EQ(plate.liquid.flag(0), c.contact ? 0x20 : 0x00);
            const double fluid = (8.0 / std::numbers::pi) / 8.0;
            EXPECT_NEAR(plate.liquid.density(0), (rigid + fluid) * kRestDensity, 1e-4 * kRestDensity);
        }
    }
}

TEST(FluidDensity, ADrivingSolidGivesItsVelocityOnlyInThePrimaryPass)
{
    for (const bool stored : kBothModes) {
        for (const bool primary : { true, false }) {
            SCOPED_TRACE(std::string(stored ? "stored lists" : "tree traversal") + (primary ? ", primary" : ""));
            OnAPlate plate;
            plate.solid.setDrivesNearbyFluidParticles(true);
            plate.scene.step();
            const Report report = runPass(plate.liquid, { stored, primary });
            EXPECT_EQ(report.stats.velocitiesChanged, primary);
            EXPECT_EQ(plate.liquid.flag(0), primary ? 0x0A | 0x20 : 0x20) << "driven and in contact";
            EXPECT_EQ(plate.liquid.velocity(0), primary ? vec3f(1.0f, 2.0f, 0.5f * OnAPlate::h) : vec3f(0, 0, 0));
            EXPECT_EQ(report.stats.unscriptedParticles, primary ? 0 : 1) << "a driven particle is scripted";
        }
    }
}

TEST(FluidDensity, VirtualFluidSolidsAddNothingToScriptedParticlesAndPressedParticlesAreStuck)
{
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        const double fluid = (8.0 / std::numbers::pi) / 8.0;
        {
            OnAPlate plate;
            plate.solid.setUseAsVirtualFluidParticles(true);
            plate.scene.step();
            plate.liquid.flag(0) = 0x40;
            runPass(plate.liquid, { stored });
            EXPECT_NEAR(plate.liquid.density(0), fluid * kRestDensity, 1e-4 * kRestDensity);
        }
        OnAPlate pressed(0.1f * OnAPlate::h);
        pressed.liquid.setProperty("stuckThreshold", 0.5);
        pressed.scene.step();
        ASSERT_GT(pressed.expectedRigidDensity(), 0.5);
        const Report report = runPass(pressed.liquid, { stored, true, true });
        EXPECT_EQ(report.records.size(), 1u);
        EXPECT_EQ(pressed.liquid.flag(0), 1);
    }
}

/// Three particles on a line, 0.6 h apart: the middle one, with two close neighbours, is the densest.
struct StuckLine
{
    explicit StuckLine(bool stored = true)
    {
        liquid.setProperty("minDensityClampValue", 0.0);
        liquid.setProperty("maxDensityThreshold", 0.65);
        liquid.setProperty("stuckThreshold", 10.0);
        scene.add(liquid);
        liquid.assign({ vec3f(0, 0, 0), vec3f(0.6f * h, 0, 0), vec3f(1.2f * h, 0, 0) });
        scene.step();
        middle = liquid.indexAt(vec3f(0.6f * h, 0, 0));
        end = liquid.indexAt(vec3f(0, 0, 0));
        options.stored = stored;
    }
    static constexpr float h = 0.01f;
    DensityLiquid liquid { h };
    Scene scene;
    std::size_t middle = 0;
    std::size_t end = 0;
    PassOptions options;
};

TEST(FluidDensity, StuckParticlesAreDeletedRecordedAndMovedAway)
{
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        StuckLine line(stored);
        ASSERT_EQ(line.liquid.m_ownNeighbors[line.middle].m_size, 2u);
        line.options.deleteStuck = true;
        const Report report = runPass(line.liquid, line.options);
        ASSERT_EQ(report.records.size(), 1u);
        EXPECT_EQ(report.records[0].m_index, line.middle);
        EXPECT_EQ(report.records[0].m_position, vec3f(0.6f * StuckLine::h, 0, 0));
        EXPECT_EQ(report.records[0].m_criterion, DeletedParticlesSerializer::StuckParticle);
        EXPECT_EQ(report.stats.deletedParticles, 1u);
        EXPECT_EQ(report.stats.unscriptedParticles, 3) << "a deleted particle is counted";
        EXPECT_EQ(line.liquid.flag(line.middle), 1);
        EXPECT_EQ(line.liquid.position(line.middle), vec3f(kFar, kFar, kFar));
        const NeighborIndices emptied = line.liquid.m_ownNeighbors[line.middle];
        EXPECT_EQ(emptied.m_indices, nullptr);
        EXPECT_EQ(emptied.m_size, 0u);
        EXPECT_EQ(emptied.m_capacity, 0u);
        EXPECT_EQ(emptied.m_flags, 0u);
        EXPECT_EQ(line.liquid.flag(line.end), 0) << "the ends are below the threshold";
    }
}

TEST(FluidDensity, NothingIsDeletedWithoutTheSwitchAndTheGuardSparesNeighboursOfProtectedParticles)
{
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        {
            StuckLine line(stored);
            const Report report = runPass(line.liquid, line.options);
            EXPECT_TRUE(report.records.empty());
            EXPECT_EQ(line.liquid.flag(line.middle), 0);
            EXPECT_EQ(line.liquid.position(line.middle), vec3f(0.6f * StuckLine::h, 0, 0)) << "no relocation";
        }
        for (const bool guard : { false, true }) {
            StuckLine line(stored);
            line.liquid.flag(line.end) = 0x04;
            line.options.deleteStuck = true;
            line.options.guard = guard;
            const Report report = runPass(line.liquid, line.options);
            EXPECT_EQ(report.records.size(), guard ? 0u : 1u) << guard;
            EXPECT_EQ(line.liquid.flag(line.middle), guard ? 0 : 1) << guard;
            EXPECT_EQ(report.stats.unscriptedParticles, 3) << guard;
        }
    }
}

TEST(FluidDensity, TheStepRecordsDeletedParticlesWithTheirIdAndCounts)
{
    StuckLine line;
    const unsigned int id = line.liquid.id(line.middle);
    SphDensityUpdate step("Solvers: Compute Densities");
    EXPECT_TRUE(step.m_allowParticleDeletion);
    EXPECT_FALSE(step.m_protectFlaggedParticles);
    EXPECT_TRUE(step.m_removeParticlesToAchieveRestDensity);
    EXPECT_FALSE(step.m_closedDomainFactorsInitialized);
    EXPECT_EQ(step.m_fluidFilterMask, kFluidFilter);
    EXPECT_EQ(step.m_secondaryFilterMask, kRigidFilter);
    EXPECT_EQ(step.m_closedDomainStatisticName, "Closed Domain Density Factor");
    step.addInstance(&line.liquid);
    ParticleWorldState state;
    step.execute(state);
    const auto& records = line.liquid.getDeletedParticlesSerializer()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_id, id);
    EXPECT_EQ(records[0].m_position, vec3f(0.6f * StuckLine::h, 0, 0));
    EXPECT_EQ(records[0].m_criterion, DeletedParticlesSerializer::StuckParticle);
    EXPECT_EQ(line.liquid.numDeletedParticles(), 1u);
    EXPECT_EQ(line.liquid.numUnscriptedParticles(), 3u);
}

TEST(FluidDensity, AnEmptySolverReportsZeroOncePerThread)
{
    MaxThreadsGuard threads(3);
    DensityLiquid liquid(0.01);
    Scene scene;
    scene.add(liquid);
    scene.step();
    for (const bool stored : kBothModes) {
        const Report report = runPass(liquid, { stored, true, true, false });
        EXPECT_EQ(report.calls, 3);
        EXPECT_EQ(report.stats.unscriptedParticles, 0);
        EXPECT_TRUE(report.records.empty());
    }
}

TEST(FluidDensity, ANeighbourLiquidWithoutPairwiseKernelAddsNothingAndIsReportedOnce)
{
    const float h = 0.01f;
    // The fine lattice alone gives the densities expected when the coarse neighbours add nothing.
    std::vector<std::pair<vec3f, float>> alone;
    {
        DensityLiquid fine(h);
        Scene scene;
        scene.add(fine);
        fine.assign(densityLattice(3, h));
        scene.step();
        runPass(fine);
        for (std::size_t i = 0; i < fine.count(); ++i)
            alone.emplace_back(fine.position(i), fine.density(i));
    }
    for (const bool stored : kBothModes) {
        SCOPED_TRACE(stored ? "stored lists" : "tree traversal");
        DensityLiquid fine(h);
        DensityLiquid coarse(2 * h);
        fine.setObjectName("Fine");
        coarse.setObjectName("Coarse");
        Scene scene;
        scene.add(fine);
        scene.add(coarse);
        fine.setMixedSpacing(true);
        fine.assign(densityLattice(3, h));
        std::vector<vec3f> near = densityLattice(3, 2 * h);
        for (vec3f& p : near)
            p += vec3f(0.5f * h, 0.5f * h, 3.0f * h);
        coarse.assign(near);
        scene.step();
        MaxThreadsGuard threads(4);
        MessageCapture capture;
        runPass(fine, { stored });
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_TRUE(critical[0].contains("Coarse"));
        for (const auto& [position, density] : alone)
            EXPECT_NEAR(fine.density(fine.indexAt(position)), density, 1e-3);
    }
}

// The step: thinning after one-time emissions.

/// Roles of the particles of a thinning case: emitted above the target, emitted at or below it, not emitted.
enum class Role { Candidate, Emitted, Other };

struct ThinningCase
{
    const char* what;
    double target;
    int candidates;
    double candidateRatio;
    int emitted;
    double emittedRatio;
    int others;
    bool thinned;
    /// Every stride-th candidate in index order is removed, this many in all.
    std::size_t stride;
    std::size_t removed;
};

/// A liquid (rest density 1000) whose particles have the case's roles in a shuffled order and a pending request.
struct ThinningLiquid
{
    explicit ThinningLiquid(const ThinningCase& c, unsigned seed = 3)
    {
        liquid.setRestDensity(1000.0);
        liquid.setOptimizeForClosedDomain(true);
        liquid.setProperty("targetFillRatio", c.target);
        roles.insert(roles.end(), static_cast<std::size_t>(c.candidates), Role::Candidate);
        roles.insert(roles.end(), static_cast<std::size_t>(c.emitted), Role::Emitted);
        roles.insert(roles.end(), static_cast<std::size_t>(c.others), Role::Other);
        std::shuffle(roles.begin(), roles.end(), std::mt19937(seed));
        std::vector<vec3f> positions;
        for (std::size_t i = 0; i < roles.size(); ++i)
            positions.emplace_back(static_cast<float>(i), 0.0f, 0.0f);
        liquid.assign(positions);
        for (std::size_t i = 0; i < roles.size(); ++i) {
            // Not emitted particles are dense too: they must neither count nor be removed.
            const double ratio = roles[i] == Role::Candidate ? c.candidateRatio
                : roles[i] == Role::Emitted                  ? c.emittedRatio
                                                             : 2.0;
            liquid.density(i) = static_cast<float>(1000.0 * ratio);
            liquid.flag(i) = roles[i] == Role::Other ? 0 : 0x04;
        }
        liquid.notifyOneTimeSourceEmission();
    }
    std::vector<std::size_t> removed()
    {
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < roles.size(); ++i) {
            const bool far = liquid.position(i) == vec3f(kFar, kFar, kFar);
            EXPECT_EQ(far, liquid.flag(i) == 1) << i;
            if (far)
                indices.push_back(i);
        }
        return indices;
    }

    DensityLiquid liquid { 0.01 };
    std::vector<Role> roles;
};

TEST(DensityStep, ThinningRemovesEveryStrideThCandidateTowardsTheTargetFill)
{
    const ThinningCase cases[] = {
        // 64 · 1.36875 + 36 · 0.9 = 120: average 1.2, keep ceil(83.125) = 84, n = 16, stride 64 / 16.
        { "100 emitted, 64 above", 0.9975, 64, 1.36875, 36, 0.9, 20, true, 4, 16 },
        // Average 1.26: keep ceil(15.87) = 16, n = 4, stride 10 / 4 = 2, ceil(10 / 2) = 5 removed.
        { "10 candidates, n = 4", 1.0, 10, 1.52, 10, 1.0, 0, true, 2, 5 },
        // Average 1.9: n = 4 with one candidate: all candidates go.
        { "fewer candidates than n", 1.0, 1, 10.0, 9, 1.0, 5, true, 1, 1 },
        { "average at the target", 1.0, 5, 1.1, 5, 0.9, 5, false, 1, 0 },
        // Average 1.5: n = 2; the particles exactly at the target are no candidates, so the stride is 4 / 2.
        { "ratios equal to the target are no candidates", 1.0, 4, 2.0, 4, 1.0, 0, true, 2, 2 },
        { "nothing emitted", 0.9975, 0, 1.0, 0, 1.0, 10, false, 1, 0 },
    };
    const MaxThreadsGuard threads(2);
    for (const ThinningCase& c : cases) {
        SCOPED_TRACE(c.what);
        ThinningLiquid thinning(c);
        SphDensityUpdate step("Solvers: Compute Densities");
        step.addInstance(&thinning.liquid);
        ParticleWorldState state;
        EXPECT_EQ(step.removeParticlesToAchieveRestDensity(state), c.thinned);
        EXPECT_FALSE(thinning.liquid.pendingThinningRequest()) << "the request is consumed";
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < thinning.roles.size(); ++i)
            if (thinning.roles[i] == Role::Candidate)
                candidates.push_back(i);
        std::vector<std::size_t> expected;
        for (std::size_t k = 0; k < candidates.size() && expected.size() < c.removed; k += c.stride)
            expected.push_back(candidates[k]);
        EXPECT_EQ(thinning.removed(), expected);
    }
}

TEST(DensityStep, OnlyTheFirstRequestingSolverIsThinnedPerCall)
{
    const ThinningCase dense { "dense", 1.0, 10, 1.52, 10, 1.0, 0, true, 2, 5 };
    const MaxThreadsGuard threads(2);
    ThinningLiquid first(dense, 5);
    ThinningLiquid second(dense, 7);
    ThinningLiquid idle(dense, 9);
    idle.liquid.clearPendingThinningRequest();
    SphDensityUpdate step("Solvers: Compute Densities");
    step.addInstance(&idle.liquid);
    step.addInstance(&first.liquid);
    step.addInstance(&second.liquid);
    ParticleWorldState state;
    ASSERT_TRUE(step.removeParticlesToAchieveRestDensity(state));
    EXPECT_EQ(first.removed().size(), 5u);
    EXPECT_TRUE(second.removed().empty());
    EXPECT_TRUE(second.liquid.pendingThinningRequest()) << "kept for the next call";
    ASSERT_TRUE(step.removeParticlesToAchieveRestDensity(state));
    EXPECT_EQ(second.removed().size(), 5u);
    EXPECT_TRUE(idle.removed().empty()) << "no request, however dense";
    EXPECT_FALSE(step.removeParticlesToAchieveRestDensity(state));

    // Without the closed-domain setting an emission requests nothing.
    ThinningLiquid open(dense);
    open.liquid.clearPendingThinningRequest();
    open.liquid.setOptimizeForClosedDomain(false);
    open.liquid.notifyOneTimeSourceEmission();
    EXPECT_FALSE(open.liquid.pendingThinningRequest());
}

TEST(DensityStep, ThinnedParticlesLeaveTheDensitiesOfTheSecondPass)
{
    const float h = 0.01f;
    const MaxThreadsGuard threads(2);
    DensityLiquid liquid(h);
    Scene scene;
    scene.add(liquid);
    liquid.assign(densityLattice(3, h));
    for (std::size_t i = 0; i < liquid.count(); ++i)
        liquid.flag(i) = 0x04;
    scene.step();
    liquid.setOptimizeForClosedDomain(true);
    liquid.setProperty("targetFillRatio", 0.5);
    runPass(liquid);
    std::vector<float> full;
    for (std::size_t i = 0; i < liquid.count(); ++i)
        full.push_back(liquid.density(i));

    liquid.notifyOneTimeSourceEmission();
    SphDensityUpdate step("Solvers: Compute Densities");
    step.addInstance(&liquid);
    ParticleWorldState state;
    step.computeDensity(state);
    std::vector<float> stepped;
    std::size_t removed = 0;
    for (std::size_t i = 0; i < liquid.count(); ++i) {
        stepped.push_back(liquid.density(i));
        removed += liquid.flag(i) == 1 ? 1 : 0;
    }
    EXPECT_GT(removed, 0u);
    EXPECT_EQ(liquid.numUnscriptedParticles(), liquid.count()) << "counted by the first pass only";
    // A pass over the thinned lattice gives what the step's second pass left; the first pass's densities differ.
    runPass(liquid);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < liquid.count(); ++i) {
        if (liquid.flag(i) == 1)
            continue;
        EXPECT_EQ(stepped[i], liquid.density(i)) << i;
        changed += stepped[i] != full[i] ? 1 : 0;
    }
    EXPECT_GT(changed, 0u);
}

// The step: the workers' agreement.

/// Records nothing; its presence makes the group's columns exchangeable, so that marks show in the state.
class SilentSynchronizer : public ParticleSynchronizer
{
public:
    void queueSyncNeighborParticles(const std::string&, Range) override { }
    void waitForNeighborParticles(const std::string&) override { }
};

/// Two coincident particles and a close third share a leaf: walking the trees leaves the twin out, the stored lists
/// count it. With the lists marked outdated the first pass walks the trees, the second reads the lists.
struct TwinLiquid
{
    TwinLiquid()
    {
        liquid.setProperty("minDensityClampValue", 0.0);
        liquid.setProperty("minFluidMaxDensityCoefficient", 0.0);
        scene.add(liquid);
        liquid.assign({ p, p, p + vec3f(1.5f * h, 0, 0) });
        scene.step();
        liquid.setPositionsConsistentWithCollider(false, false);
        twin = liquid.indexAt(p);
    }
    static constexpr float h = 0.01f;
    const vec3f p { 0.5f, 0.5f, 0.5f };
    DensityLiquid liquid { h };
    Scene scene;
    std::size_t twin = 0;
};

TEST(DensityStep, TheWorkersAgreeOnChangesAndEveryOneMarksAndRecomputes)
{
    using Sync = SphDensityUpdate::MPISyncData;
    using Merix::Test::ReplayMpiBackend;
    struct Case
    {
        Sync peer;
        bool members;
    };
    const Case cases[] = { { { false, false }, true }, { { true, false }, true }, { { false, true }, true },
        { { true, true }, true }, { { true, false }, false }, { { false, true }, false } };
    // The twin's density by each way of finding neighbours.
    float walked = 0.0f;
    float listed = 0.0f;
    {
        TwinLiquid reference;
        runPass(reference.liquid, { false });
        walked = reference.liquid.density(reference.twin);
        runPass(reference.liquid, { true });
        listed = reference.liquid.density(reference.twin);
        ASSERT_GT(listed, walked);
    }
    const std::vector<std::string> columns { "Flags", "Position", "Velocity" };
    const MaxThreadsGuard threads(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("peer removed ") + (c.peer.particlesRemoved ? "yes" : "no") + ", changed velocities "
            + (c.peer.velocitiesChanged ? "yes" : "no") + (c.members ? "" : ", no members"));
        TwinLiquid twins;
        SphDensityUpdate step("Solvers: Compute Densities");
        if (c.members)
            step.addInstance(&twins.liquid);
        ParticleWorldState state;
        SilentSynchronizer synchronizer;
        state.addParticleSynchronizerToGroup("Fluids", &synchronizer);
        for (const std::string& column : columns)
            state.markAsSynchronized({ BufferGroup("Fluids", column), 1 });

        ReplayMpiBackend::Traffic traffic;
        traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(c.peer));
        {
            ReplayMpiBackend::Installed backend(2, 0, &traffic);
            step.computeDensity(state);
        }
        const bool modified[] = { c.peer.particlesRemoved || c.peer.velocitiesChanged, c.peer.particlesRemoved,
            c.peer.velocitiesChanged };
        for (std::size_t k = 0; k < columns.size(); ++k)
            EXPECT_EQ(state.groupState(BufferGroup("Fluids", columns[k]))->range, modified[k] ? 0u : 1u) << columns[k];
        ASSERT_EQ(traffic.sent.size(), 1u) << "worker 0 broadcasts the agreed record";
        EXPECT_EQ(traffic.sent[0].rank, 1u);
        EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(c.peer)) << "this worker changed nothing";
        if (c.members) {
            EXPECT_EQ(twins.liquid.density(twins.twin), c.peer.particlesRemoved ? listed : walked)
                << "the second pass reads the stored lists";
        }
    }
}

TEST(DensityStep, LocalChangesAreReportedToTheOtherWorkers)
{
    using Merix::Test::ReplayMpiBackend;
    const MaxThreadsGuard threads(2);
    StuckLine line;
    SphDensityUpdate step("Solvers: Compute Densities");
    step.addInstance(&line.liquid);
    ParticleWorldState state;
    // This worker is worker 1: it sends its record to worker 0 and continues with what worker 0 broadcasts.
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(SphDensityUpdate::MPISyncData { true, false }));
    {
        ReplayMpiBackend::Installed backend(2, 1, &traffic);
        step.execute(state);
    }
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].rank, 0u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(SphDensityUpdate::MPISyncData { true, false }))
        << "the stuck particle's removal";
    EXPECT_EQ(line.liquid.flag(line.middle), 1);
}

} // namespace
