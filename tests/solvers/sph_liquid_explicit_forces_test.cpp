// The liquid's explicit viscous and cohesive acceleration over its stored neighbours (own liquid, other liquids,
// solids) with the coefficients it shares with the forces on solids, and the forces a liquid particle exerts on one
// boundary sample.

#include "core/parallel/op_list.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/spatial/particle_neighbors.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/sph_kernel.h"
#include "solvers/solver_scene_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Liquid = SphLiquidSolver;

// Named, so that the helpers do not meet those of other tests in a unity build.
namespace ExplicitForcesTest {

namespace {

constexpr double kLargestDouble = 1.7976931348623157e308;

using namespace Merix::Test::StoredLists;

} // namespace

// The explicit acceleration.

TEST(ExplicitAcceleration, AParticleWithoutStoredNeighboursGetsNothingAndNoLimit)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.velocity(0) = vec3f(1.0f, 2.0f, 3.0f);
    liquid.storeOwnLists();
    liquid.prepareStep();
    // An empty stored record, and no record at all (lists not stored yet).
    for (const bool record : { true, false }) {
        if (!record)
            liquid.m_ownNeighbors.clear();
        const Liquid::ViscousCohesiveAcceleration result = liquid.viscosityAndCohesionAcceleration(0);
        EXPECT_EQ(result.acceleration, vec3f(0.0f, 0.0f, 0.0f)) << record;
        EXPECT_EQ(result.timestepMeasure, kLargestDouble) << record;
    }
}

TEST(ExplicitAcceleration, ALinearShearFlowHasNoViscousAccelerationInside)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid liquid;
    const std::size_t centre = placeLattice(liquid, 7);
    liquid.prepareStep();
    const auto flow = [&](const std::function<vec3f(const vec3f&)>& velocity) {
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.velocity(i) = velocity(liquid.position(i));
        return liquid.viscosityAndCohesionAcceleration(static_cast<unsigned int>(centre));
    };
    // v = (y², 0, 0) / h has ∇²v_x > 0: the viscous term pulls the centre along +x.
    const float h = static_cast<float>(liquid.spacing());
    const Liquid::ViscousCohesiveAcceleration curved
        = flow([h](const vec3f& x) { return vec3f(x[1] * x[1] / h, 0.0f, 0.0f); });
    ASSERT_GT(curved.acceleration[0], 0.0f);
    EXPECT_NEAR(curved.acceleration[1], 0.0f, 1e-5f * curved.acceleration[0]);
    EXPECT_NEAR(curved.acceleration[2], 0.0f, 1e-5f * curved.acceleration[0]);
    EXPECT_LT(curved.timestepMeasure, kLargestDouble);

    const Liquid::ViscousCohesiveAcceleration sheared
        = flow([](const vec3f& x) { return vec3f(3.0f * x[1], 0.0f, 0.0f); });
    EXPECT_LT(sheared.acceleration.length(), 1e-4f * curved.acceleration[0]);
}

TEST(ExplicitAcceleration, ImplicitViscosityAndQualityCohesionLeaveTheirPartsToTheirSteps)
{
    struct Case
    {
        const char* name;
        Liquid::CohesionModel cohesion;
        Liquid::PerformanceMode mode;
        bool implicitViscosity;
        bool moving;
        bool expectZero;
    };
    using C = Liquid::CohesionModel;
    using P = Liquid::PerformanceMode;
    const Case cases[] = {
        { "explicit viscosity", C::None, P::Speed, false, true, false },
        { "implicit viscosity", C::None, P::Speed, true, true, true },
        { "speed cohesion", C::PotentialForce, P::Speed, false, false, false },
        { "quality cohesion", C::PotentialForce, P::Quality, false, false, true },
        { "pairwise-force cohesion", C::PairwiseForce, P::Quality, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        TestLiquid liquid;
        liquid.setCohesionPerformanceMode(c.mode);
        liquid.setCohesionModel(c.cohesion);
        liquid.setImplicitViscosityEnabled(c.implicitViscosity);
        liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.13f, 0.0f, 0.0f) });
        if (c.moving)
            liquid.velocity(1) = vec3f(0.0f, 1.0f, 0.0f);
        liquid.storeOwnLists();
        liquid.prepareStep();
        const vec3f a = liquid.acceleration(0);
        if (c.expectZero)
            EXPECT_EQ(a, vec3f(0.0f, 0.0f, 0.0f));
        else
            EXPECT_GT(a.length(), 0.0f);
    }
}

TEST(ExplicitAcceleration, SolidsAddFrictionAndAdhesionWeightedByTheirSamplingSpacing)
{
    struct Case
    {
        const char* name;
        double samplingScale; // of the liquid's rigid spacing
        bool virtualFluid;
        bool implicitViscosity;
        Liquid::CohesionModel cohesion;
    };
    using C = Liquid::CohesionModel;
    const Case cases[] = {
        { "friction", 1.0, false, false, C::None },
        { "friction, coarse sampling", 2.0, false, false, C::None },
        { "virtual fluid", 1.0, true, false, C::None },
        { "implicit viscosity", 1.0, false, true, C::None },
        { "adhesion", 1.0, false, true, C::PotentialForce },
        { "adhesion, coarse sampling", 2.0, false, true, C::PotentialForce },
        { "adhesion, virtual fluid", 1.0, true, true, C::PotentialForce },
    };
    std::vector<vec3f> results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        TestLiquid liquid;
        liquid.setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
        liquid.setCohesionModel(c.cohesion);
        liquid.setImplicitViscosityEnabled(c.implicitViscosity);
        const auto rigidSpacing = static_cast<float>(liquid.rigidSpacing());
        // The samples are placed at the reference spacing whatever the sampling says, so that only the weights
        // differ between the cases.
        Plate plate(c.samplingScale * liquid.rigidSpacing(), plateSamples(9, rigidSpacing));
        plate.solid.setRoughness(1.0);
        plate.solid.setAdhesion(1.0);
        plate.solid.setUseAsVirtualFluidParticles(c.virtualFluid);
        liquid.place({ vec3f(0.0f, 0.0f, 0.6f * rigidSpacing) });
        liquid.velocity(0) = vec3f(1.0f, 0.0f, 0.0f);
        liquid.storeExternal(0, {}, { plate.cell });
        liquid.prepareStep();
        results.push_back(liquid.acceleration(0));
    }
    const vec3f friction = results[0];
    EXPECT_LT(friction[0], 0.0f);
    EXPECT_NEAR(friction[1], 0.0f, 1e-6f * -friction[0]);
    // Four times the volume per sample, exactly.
    EXPECT_EQ(results[1], friction * 4.0f);
    EXPECT_EQ(results[2], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(results[3], vec3f(0.0f, 0.0f, 0.0f));
    const vec3f adhesion = results[4];
    ASSERT_NE(adhesion[2], 0.0f);
    EXPECT_NEAR(adhesion[0], 0.0f, 1e-6f * std::abs(adhesion[2]));
    EXPECT_EQ(results[5], adhesion * 4.0f);
    EXPECT_EQ(results[6], vec3f(0.0f, 0.0f, 0.0f));
}

TEST(ExplicitAcceleration, ALiquidOfAnotherSpacingWithoutPairwiseEntriesAddsNothing)
{
    struct Case
    {
        const char* name;
        bool kernel;
        bool cohesionModel;
    };
    const Case cases[] = {
        { "both entries", true, true },
        { "no pairwise kernel", false, true },
        { "no pairwise cohesion model", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        TestLiquid fine(0.1, 1);
        TestLiquid coarse(0.2, 2);
        const double pair = SphSolver::pairSpacing(0.1, 0.2);
        if (c.kernel)
            fine.SphSolver::addPairwiseKernel(&coarse, pair);
        if (c.cohesionModel)
            coarse.addPairwiseKernel(&fine, pair);
        fine.place({ vec3f(0.0f, 0.0f, 0.0f) });
        coarse.place({ vec3f(0.12f, 0.0f, 0.0f) });
        coarse.velocity(0) = vec3f(0.0f, 0.0f, 1.0f);
        fine.storeExternal(0, { &coarse }, {});
        fine.prepareStep();
        coarse.prepareStep();
        const vec3f a = fine.acceleration(0);
        if (c.kernel && c.cohesionModel)
            EXPECT_GT(a[2], 0.0f);
        else
            EXPECT_EQ(a, vec3f(0.0f, 0.0f, 0.0f));
    }
}

TEST(ExplicitAcceleration, LiquidsOfOtherPhasesAverageTheirAdhesion)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid own(0.1, 1);
    TestLiquid other(0.1, 2);
    EXPECT_EQ(own.totalCohesion(&own), own.cohesion());
    own.setCohesion(0.5);
    own.setAdhesion(0.2);
    EXPECT_EQ(own.totalCohesion(&own), 0.5);
    EXPECT_EQ(own.totalCohesion(&other), 0.2);
    other.m_phaseMaster = &own;
    EXPECT_EQ(own.totalCohesion(&other), 0.5);
    other.m_phaseMaster = &other;

    for (TestLiquid* liquid : { &own, &other }) {
        liquid->setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
        liquid->setCohesionModel(Liquid::CohesionModel::PotentialForce);
    }
    own.place({ vec3f(0.0f, 0.0f, 0.0f) });
    other.place({ vec3f(0.12f, 0.0f, 0.0f) });
    own.storeExternal(0, { &other }, {});
    own.prepareStep();
    other.prepareStep();
    other.setAdhesion(0.2);
    const vec3f equal = own.acceleration(0);
    ASSERT_NE(equal[0], 0.0f);
    // 0.5 (0.2 + 0.6) is twice 0.5 (0.2 + 0.2); the cohesion values are not used between phases.
    other.setAdhesion(0.6);
    other.setCohesion(100.0);
    EXPECT_NEAR(own.acceleration(0)[0], 2.0f * equal[0], 1e-5f * std::abs(equal[0]));
}

TEST(ExplicitAcceleration, OnlyLiquidsTwoOrMoreLevelsCoarserAreSmoothedTowards)
{
    Merix::Test::NeighborPoolScope pool;
    Scene scene;
    TestLiquid fine(0.1, 1);
    TestLiquid middle(0.2, 2);
    TestLiquid coarse(0.4, 3);
    Merix::Test::linkLevels(coarse, middle);
    Merix::Test::linkLevels(middle, fine);
    ASSERT_EQ(coarse.getSimplificationLevel(), 2u);
    fine.setScene(&scene);
    scene.sceneState().m_timeStep = 0.004;
    for (TestLiquid* other : { &middle, &coarse }) {
        const double pair = SphSolver::pairSpacing(0.1, other->spacing());
        fine.addPairwiseKernel(other, pair);
        other->addPairwiseKernel(&fine, pair);
        other->place({ vec3f(0.1f, 0.0f, 0.0f) });
        other->velocity(0) = vec3f(0.0f, 2.0f, 0.0f);
        other->setImplicitViscosityEnabled(true);
        other->prepareStep();
    }
    // Implicit viscosity everywhere: no explicit viscosity, so only the smoothing is left.
    fine.setImplicitViscosityEnabled(true);
    fine.place({ vec3f(0.0f, 0.0f, 0.0f) });
    fine.storeExternal(0, { &middle }, {});
    fine.prepareStep();
    EXPECT_EQ(fine.acceleration(0), vec3f(0.0f, 0.0f, 0.0f));

    fine.m_externalNeighbors[0].clear();
    fine.storeExternal(0, { &coarse }, {});
    const Kernel::CubicSplineKernel& kernel = *fine.cubicSplineKernels().pairwise().get(coarse.uniqueID());
    const double f = coarse.particleVolume() / std::pow(kernel.spacing(), 3.0);
    const double expected = 0.1 * f * kernel.radiusAgnosticValue(0.1f) * 2.0 / 0.004;
    const vec3f a = fine.acceleration(0);
    EXPECT_NEAR(a[1], expected, 1e-5 * expected);
    EXPECT_EQ(a[0], 0.0f);
    fine.setScene(nullptr);
}

// Coefficients.

TEST(ExplicitAcceleration, FrictionCoefficientsFollowTheFrictionSwitchAndTheSimulation)
{
    Scene scene;
    TestLiquid liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    liquid.setDynamicShearViscosity(0.002);
    liquid.setDynamicBulkViscosity(0.004);
    liquid.prepareStep();
    // The sources keep the step's values; later settings reach the model only.
    liquid.setDynamicShearViscosity(0.5);
    liquid.setProperty("shearFriction", 0.25);
    liquid.setProperty("bulkFriction", 0.75);
    struct Case
    {
        const char* name;
        bool useViscosity;
        Scene* scene;
        bool simulating;
        float shear;
        float bulk;
    };
    const Case cases[] = {
        { "friction values", false, &scene, true, 0.25f, 0.75f },
        { "model without a scene", true, nullptr, false, 0.5f, 0.004f },
        { "model while post-processing", true, &scene, false, 0.5f, 0.004f },
        { "columns while simulating", true, &scene, true, 0.002f, 0.004f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        liquid.setUseViscosityForFriction(c.useViscosity);
        liquid.setScene(c.scene);
        scene.sceneState().m_isSimulating = c.simulating;
        const ApparentDynamicFriction<float> friction = liquid.apparentDynamicFrictionCoefficient(0);
        EXPECT_FLOAT_EQ(friction.shear, c.shear);
        EXPECT_FLOAT_EQ(friction.bulk, c.bulk);
    }
    liquid.setScene(nullptr);
}

TEST(ExplicitAcceleration, PotentialAdhesionUsesTheBoundaryFactorUnlessCohesionServesAsAdhesion)
{
    TestLiquid liquid;
    liquid.setCohesionModel(Liquid::CohesionModel::PotentialForce);
    liquid.preprocess();
    SphRigid solid;
    solid.setAdhesion(2.0);
    const auto coefficient = [&](bool cohesionAsAdhesion, double cohesion, double boundaryFactor) {
        liquid.setUseCohesionAsAdhesion(cohesionAsAdhesion);
        liquid.setCohesion(cohesion);
        liquid.setProperty("boundaryAdhesionFactor", boundaryFactor);
        return liquid.effectiveAdhesionCoefficient(solid);
    };
    const double base = coefficient(false, 0.1, 0.1);
    ASSERT_GT(base, 0.0);
    EXPECT_DOUBLE_EQ(coefficient(false, 0.3, 0.1), base);
    EXPECT_NEAR(coefficient(false, 0.1, 0.3), 3.0 * base, 1e-12 * base);
    EXPECT_NEAR(coefficient(true, 0.3, 0.1), 3.0 * base, 1e-12 * base);
    // The other models scale with the solid's adhesion alone.
    liquid.setCohesionModel(Liquid::CohesionModel::PairwiseForce);
    liquid.preprocess();
    EXPECT_DOUBLE_EQ(coefficient(false, 0.1, 0.1), coefficient(true, 0.7, 0.9));
}

// Forces on solids.

namespace {

/// One liquid particle next to one boundary sample at the origin of a cell at the rigid spacing.
struct SamplePair
{
    explicit SamplePair(const vec3f& offset)
        : plate(0.05, { vec3f(0.0f, 0.0f, 0.0f) })
    {
        plate.solid.setRoughness(1.0);
        plate.solid.setAdhesion(1.0);
        liquid.setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
        liquid.setCohesionModel(Liquid::CohesionModel::PotentialForce);
        liquid.place({ offset });
        liquid.velocity(0) = vec3f(0.0f, 1.0f, 0.0f);
        liquid.pressure(0) = 1000.0f;
        liquid.prepareStep();
    }
    struct Forces
    {
        vec3f pressure { 0.0f, 0.0f, 0.0f };
        vec3f friction { 0.0f, 0.0f, 0.0f };
        vec3f adhesion { 0.0f, 0.0f, 0.0f };
    };
    Forces forces()
    {
        Forces result;
        liquid.computeRigidForce(plate.cell, 0, vec3f(0.0f, 0.0f, 0.0f), 0, 1.0f, VirtualWallLayer {}, result.pressure,
            result.friction, result.adhesion);
        return result;
    }

    TestLiquid liquid;
    Plate plate;
};

} // namespace

TEST(RigidForces, PressurePushesTheSolidAwayAndFrictionAndAdhesionAreTheParticlesReaction)
{
    SamplePair pair(vec3f(0.04f, 0.0f, 0.0f));
    const SamplePair::Forces forces = pair.forces();
    EXPECT_LT(forces.pressure[0], 0.0f);
    // The particle slides along +y and drags the solid along; adhesion acts along the line between them.
    EXPECT_GT(forces.friction[1], 0.0f);
    EXPECT_NE(forces.adhesion[0], 0.0f);
    EXPECT_EQ(forces.adhesion[1], 0.0f);

    // Sums into the accumulators; a deleted particle adds nothing.
    SamplePair::Forces twice = forces;
    pair.liquid.computeRigidForce(pair.plate.cell, 0, vec3f(0.0f, 0.0f, 0.0f), 0, 1.0f, VirtualWallLayer {},
        twice.pressure, twice.friction, twice.adhesion);
    EXPECT_EQ(twice.pressure, forces.pressure * 2.0f);
    pair.liquid.flag(0) = 1;
    SamplePair::Forces kept = forces;
    pair.liquid.computeRigidForce(pair.plate.cell, 0, vec3f(0.0f, 0.0f, 0.0f), 0, 1.0f, VirtualWallLayer {},
        kept.pressure, kept.friction, kept.adhesion);
    EXPECT_EQ(kept.pressure, forces.pressure);
    EXPECT_EQ(kept.friction, forces.friction);
    EXPECT_EQ(kept.adhesion, forces.adhesion);
}

TEST(RigidForces, NoPressureForCoincidentParticlesOrBeyondTheSupport)
{
    const float support = 2.0f * 0.05f;
    for (const vec3f& offset :
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.01f * support, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.3f) }) {
        SCOPED_TRACE(offset[0] + offset[2]);
        SamplePair pair(offset);
        EXPECT_EQ(pair.forces().pressure, vec3f(0.0f, 0.0f, 0.0f));
    }
}

TEST(RigidForces, SamplingCorrectionEntersFrictionAndAdhesionTwiceAndPressureOnce)
{
    SamplePair pair(vec3f(0.03f, 0.02f, 0.01f));
    const SamplePair::Forces once = pair.forces();
    pair.liquid.setProperty("samplingCorrection", 2.0);
    const SamplePair::Forces twice = pair.forces();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(twice.friction[k], 4.0f * once.friction[k], 1e-5f * std::abs(once.friction[k]));
        EXPECT_NEAR(twice.adhesion[k], 4.0f * once.adhesion[k], 1e-5f * std::abs(once.adhesion[k]));
        EXPECT_NEAR(twice.pressure[k], 2.0f * once.pressure[k], 1e-5f * std::abs(once.pressure[k]));
    }
    EXPECT_NE(once.friction[1], 0.0f);
    EXPECT_NE(once.adhesion[2], 0.0f);
}

TEST(RigidForces, PairsOutToTheCohesionsReachGiveThePressureTermAndFrictionModelBitForBit)
{
    // The pairs of a force sensor reach as far as the quality cohesion; past the friction's and the boundary
    // kernel's reach their terms are skipped. Along a ray from near the sample to past that reach, the pair's
    // pressure is the one-pair pressure term's and its friction the viscosity model's, bit for bit.
    SamplePair pair(vec3f(0.01f, 0.0f, 0.0f));
    pair.liquid.setCohesionPerformanceMode(Liquid::PerformanceMode::Quality);
    pair.liquid.prepareStep();
    const ViscosityComputer* viscosity = pair.liquid.getViscosityModelImpl(Liquid::OtherUse);
    const float reach = static_cast<float>(pair.liquid.getCohesionModelImpl(Liquid::OtherUse)->supportRadius());
    ASSERT_GT(reach, 3.0f * 0.05f);
    const auto weight = static_cast<float>(static_cast<double>(pair.plate.cell->particleVolumeScale(0)));
    int frictionPairs = 0;
    int pressurePairs = 0;
    int adhesionPairs = 0;
    for (int k = 1; k <= 120; ++k) {
        const vec3f x = vec3f(0.48f, 0.6f, 0.64f) * (reach * static_cast<float>(k) / 110.0f);
        SCOPED_TRACE(x.length());
        pair.liquid.position(0) = x;
        const SamplePair::Forces forces = pair.forces();
        const float r = x.length();
        EXPECT_EQ(forces.pressure, pair.liquid.computeRigidPressureForce(0, weight, x, r));
        const ApparentDynamicFriction<float> mu = pair.liquid.apparentDynamicFrictionCoefficient(0);
        const ApparentDynamicFriction<float> phi
            = viscosity->apparentDynamicFriction(&pair.plate.solid, { mu.shear, mu.bulk });
        const ViscousForceDensity<vec3f> f = viscosity->forceDensityBoundary(phi, pair.liquid.velocity(0), x, r);
        vec3f friction(0.0f, 0.0f, 0.0f);
        for (int c = 0; c < 3; ++c)
            friction[c] -= static_cast<float>(pair.liquid.mass())
                * static_cast<float>(static_cast<double>(((f.shear + f.bulk) * weight)[c]) / pair.liquid.restDensity());
        EXPECT_EQ(forces.friction, friction);
        frictionPairs += forces.friction != vec3f(0.0f, 0.0f, 0.0f) ? 1 : 0;
        pressurePairs += forces.pressure != vec3f(0.0f, 0.0f, 0.0f) ? 1 : 0;
        adhesionPairs += forces.adhesion != vec3f(0.0f, 0.0f, 0.0f) ? 1 : 0;
    }
    // Both reaches end inside the ray, well before the adhesion's.
    EXPECT_GT(frictionPairs, 10);
    EXPECT_LT(frictionPairs, 100);
    EXPECT_GT(pressurePairs, 10);
    EXPECT_LT(pressurePairs, 100);
    EXPECT_GT(adhesionPairs, std::max(frictionPairs, pressurePairs) + 20);
}

TEST(RigidForces, SolidsFeelFrictionAndAdhesionAlsoWhenTheExplicitPassLeavesThem)
{
    SamplePair pair(vec3f(0.03f, 0.0f, 0.02f));
    pair.liquid.setImplicitViscosityEnabled(true);
    pair.liquid.setCohesionPerformanceMode(Liquid::PerformanceMode::Quality);
    pair.liquid.setCohesionModel(Liquid::CohesionModel::PotentialForce);
    pair.liquid.prepareStep();
    const SamplePair::Forces forces = pair.forces();
    EXPECT_GT(forces.friction[1], 0.0f);
    EXPECT_GT(forces.adhesion.length(), 0.0f);
}

TEST(RigidForces, ATwoDimensionalLiquidHasNoForceAcrossItsPlane)
{
    SamplePair pair(vec3f(0.03f, 0.0f, 0.02f));
    pair.liquid.setSolverDimension(ParticleSolver::TwoDimensional);
    pair.liquid.velocity(0) = vec3f(0.0f, 1.0f, 1.0f);
    pair.liquid.prepareStep();
    const SamplePair::Forces forces = pair.forces();
    EXPECT_NE(forces.pressure[0], 0.0f);
    EXPECT_NE(forces.friction[1], 0.0f);
    EXPECT_EQ(forces.pressure[2], 0.0f);
    EXPECT_EQ(forces.friction[2], 0.0f);
    EXPECT_EQ(forces.adhesion[2], 0.0f);
}

} // namespace ExplicitForcesTest
