// Contacts between the solids of the particle rigid-body world: the pressure solve's kernels, its iteration
// count and statistics, friction of both models, and whole steps of solids that land, rest and slide.

#include "common/max_threads_guard.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "solids/contact_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ContactScene;
using Merix::Test::cubeSurface;
using Merix::Test::ProbeSolid;
using Merix::Test::squareLattice;

namespace ParticleRigidBodyWorldContactTest {

namespace {

using Friction = ParticleRigidBodyWorld::FrictionType;
constexpr double kNoLimit = std::numeric_limits<double>::max();

/// A dynamic 5 × 5 plate at z = 0 above a stationary 9 × 9 plate at z = −gap, both at spacing 0.02: every particle
/// of the upper plate sees the lower one alike around it within the support 0.04.
struct Plates
{
    explicit Plates(float gap, double spacing = 0.02)
        : scene(spacing)
    {
        upper = scene.add(squareLattice(5, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0));
        lower = scene.add(squareLattice(9, 0.02f, 0.0f), vec3d(0.0, 0.0, -gap), Rigid::stationary);
        scene.storeContacts();
    }
    ParticleRigidBodyObject& body() { return *upper->particleRigidBodyObject(); }
    ParticleRigidBodySamplingExtension& extension(ProbeSolid* solid)
    {
        return *ContactScene::cell(solid)->findComponent<ParticleRigidBodySamplingExtension>();
    }
    std::vector<float> pressures(ProbeSolid* solid)
    {
        const std::size_t n = ContactScene::cell(solid)->particleSet().numItems();
        return std::vector<float>(extension(solid).pressure(), extension(solid).pressure() + n);
    }

    ContactScene scene;
    ProbeSolid* upper;
    ProbeSolid* lower;
};

float lowestZ(ProbeSolid* solid)
{
    RigidParticleSubsampling* cell = ContactScene::cell(solid);
    float z = std::numeric_limits<float>::max();
    for (std::size_t k = 0; k < cell->particleSet().numItems(); ++k)
        z = std::min(z, cell->positionRef().data()[k][2]);
    return z;
}

} // namespace

TEST(RigidContactKernels, AContactBeyondTheSupportHasTheRestVolumesSourceAndNoDiagonal)
{
    struct Row
    {
        double restVolume;
        double dt;
    };
    for (const Row& row : { Row { 0.7, 0.01 }, Row { 0.5, 0.001 } }) {
        SCOPED_TRACE(row.restVolume);
        ContactScene scene;
        scene.world.setProperty("restVolume", row.restVolume);
        ProbeSolid* moving = scene.add({ vec3f(0.0f, 0.0f, 0.0f) }, vec3d(0.0, 0.0, 0.0));
        // Stored as a neighbour, but 0.05 away at support 0.04.
        ProbeSolid* wall = scene.add({ vec3f(0.0f, 0.0f, 0.0f) }, vec3d(0.0, 0.0, 0.05), Rigid::stationary);
        scene.storeWholeGroup(moving, 0, wall);
        scene.storeWholeGroup(wall, 0, moving);
        scene.world.updateExplicitForces(row.dt);
        EXPECT_EQ(moving->particleRigidBodyObject()->m_numContactParticles, 1u);
        scene.world.updateImplicitForces(row.dt);

        auto& extension = *ContactScene::cell(moving)->findComponent<ParticleRigidBodySamplingExtension>();
        const auto rest = static_cast<float>(1000.0 * row.restVolume);
        EXPECT_FLOAT_EQ(extension.error()[0], static_cast<float>((1000.0 - rest) / row.dt));
        EXPECT_EQ(extension.inverseDiagonal()[0], 0.0f);
        EXPECT_EQ(extension.pressure()[0], 0.0f);
        EXPECT_EQ(scene.logged("Contact Points"), 0.0f);
        EXPECT_EQ(scene.logged("Iterations"), 1.0f) << "no solvable particle: the first check converges";
        EXPECT_EQ(moving->particleRigidBodyObject()->m_contactLinearAcceleration, vec3d(0.0, 0.0, 0.0));
    }
}

TEST(RigidContactKernels, APlatePressedIntoAWallIsPushedOutAndPressuresNeverTurnNegative)
{
    struct Row
    {
        const char* name;
        double approach;
        bool pushed;
    };
    const Row rows[] = { { "at rest", 0.0, true }, { "approaching", -1.0, true }, { "separating", 5.0, false } };
    double restingPush = 0.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plates plates(0.01f);
        plates.upper->setLinearVelocity(vec3d(0.0, 0.0, row.approach));
        plates.scene.world.updateExplicitForces(0.01);
        plates.scene.world.updateImplicitForces(0.01);

        const std::vector<float> pressures = plates.pressures(plates.upper);
        EXPECT_TRUE(std::all_of(pressures.begin(), pressures.end(), [](float p) { return p >= 0.0f; }));
        const float largest = *std::max_element(pressures.begin(), pressures.end());
        const double push = plates.body().m_contactLinearAcceleration[2];
        if (row.pushed) {
            EXPECT_GT(largest, 0.0f);
            EXPECT_GT(push, 0.0) << "upwards, out of the wall";
            EXPECT_GT(plates.scene.logged("Contact Points"), 0.0f);
            EXPECT_NEAR(plates.body().m_contactLinearAcceleration[0], 0.0, 1e-5 * push) << "symmetric";
        } else {
            EXPECT_EQ(largest, 0.0f);
            EXPECT_EQ(push, 0.0);
            EXPECT_EQ(plates.scene.logged("Contact Points"), 0.0f);
        }
        if (row.approach == 0.0) {
            restingPush = push;
        } else if (row.pushed) {
            EXPECT_GT(push, restingPush) << "a faster approach is pushed harder";
        }
        // The wall is not moved.
        EXPECT_EQ(plates.lower->particleRigidBodyObject()->m_contactLinearAcceleration, vec3d(0.0, 0.0, 0.0));
    }
}

TEST(RigidContactKernels, TheDiagonalHonoursTheNeighbourAndMassRatioOptions)
{
    const auto diagonals = [](ProbeSolid* solid) {
        RigidParticleSubsampling* cell = ContactScene::cell(solid);
        const float* inverse = cell->findComponent<ParticleRigidBodySamplingExtension>()->inverseDiagonal();
        return std::vector<float>(inverse, inverse + cell->particleSet().numItems());
    };
    {
        SCOPED_TRACE("only dynamic neighbours respond to a unit pressure");
        for (const Rigid::RigidType lowerType : { Rigid::stationary, Rigid::dynamic }) {
            std::vector<float> without;
            for (const bool useNeighbors : { false, true }) {
                ContactScene scene;
                scene.world.setProperty("useNeighborsForAiiComputation", useNeighbors);
                ProbeSolid* upper = scene.add(squareLattice(5, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0));
                scene.add(squareLattice(9, 0.02f, 0.0f), vec3d(0.0, 0.0, -0.01), lowerType);
                scene.storeContacts();
                scene.world.updateExplicitForces(0.001);
                scene.world.prepareSolverSystem(0.001);
                const std::vector<float> inverse = diagonals(upper);
                EXPECT_LT(*std::max_element(inverse.begin(), inverse.end()), 0.0f) << "every particle takes part";
                if (!useNeighbors) {
                    without = inverse;
                } else if (lowerType == Rigid::stationary) {
                    EXPECT_EQ(inverse, without);
                } else {
                    EXPECT_NE(inverse, without);
                }
            }
        }
    }
    {
        SCOPED_TRACE("a plate of mass 1 between plates of masses 4 and 0.5");
        std::vector<float> off;
        for (const bool useMassRatio : { false, true }) {
            ContactScene scene;
            scene.world.setProperty("useMassRatioForAiiComputation", useMassRatio);
            ProbeSolid* middle = scene.add(squareLattice(5, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0), Rigid::dynamic, 1.0);
            scene.add(squareLattice(9, 0.02f, 0.0f), vec3d(0.0, 0.0, -0.01), Rigid::dynamic, 4.0);
            scene.add(squareLattice(9, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.01), Rigid::dynamic, 0.5);
            scene.storeContacts();
            scene.world.updateExplicitForces(0.001);
            scene.world.prepareSolverSystem(0.001);
            const std::vector<float> inverse = diagonals(middle);
            if (!useMassRatio) {
                off = inverse;
                continue;
            }
            for (std::size_t i = 0; i < inverse.size(); ++i)
                EXPECT_FLOAT_EQ(inverse[i] * 4.0f, off[i]) << "particle " << i << ": the largest ratio, 4";
        }
    }
    {
        SCOPED_TRACE("two stationary plates press nothing into each other");
        ContactScene scene;
        ProbeSolid* first = scene.add(squareLattice(3, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0), Rigid::stationary);
        scene.add(squareLattice(3, 0.02f, 0.0f), vec3d(0.0, 0.0, -0.01), Rigid::stationary);
        // A dynamic solid far away, so that the step runs.
        scene.add(squareLattice(1, 0.02f, 0.0f), vec3d(5.0, 0.0, 0.0));
        scene.storeContacts();
        scene.world.updateExplicitForces(0.001);
        scene.world.prepareSolverSystem(0.001);
        const float* error = ContactScene::cell(first)->findComponent<ParticleRigidBodySamplingExtension>()->error();
        for (int i = 0; i < 9; ++i)
            EXPECT_FLOAT_EQ(error[i], static_cast<float>((1000.0 - 700.0) / 0.001)) << "particle " << i;
        EXPECT_EQ(scene.logged("Contact Points"), 0.0f);
        EXPECT_EQ(diagonals(first), std::vector<float>(9, 0.0f));
    }
}

TEST(RigidContactSolve, IterationsAndContactStatisticsFollowTheLimits)
{
    struct Row
    {
        const char* name;
        bool contact;
        int maxIterations;
        int minIterations;
        double allowedError;
        float iterations;
    };
    const Row rows[] = {
        { "no contact", false, 100, 1, 0.1, 1.0f },
        { "never converges", true, 3, 1, -100.0, 3.0f },
        { "at least five", false, 100, 5, 0.1, 5.0f },
        { "no iteration without a minimum", false, 100, 0, 0.1, 0.0f },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plates plates(row.contact ? 0.01f : 0.5f);
        plates.scene.world.setProperty("maxIterations", row.maxIterations);
        plates.scene.world.setProperty("minIterations", row.minIterations);
        plates.scene.world.setProperty("allowedError", row.allowedError);
        plates.scene.world.updateExplicitForces(0.001);
        plates.scene.world.updateImplicitForces(0.001);
        EXPECT_EQ(plates.scene.logged("Iterations"), row.iterations);
        EXPECT_EQ(plates.scene.logged("Contact Points") > 0.0f, row.contact);
        EXPECT_FALSE(std::isnan(plates.scene.logged("Prepare Solver System")));
    }
}

TEST(RigidContactSolve, WithoutDynamicSolidsOnlyTheImplicitTimingIsLogged)
{
    ContactScene scene;
    scene.add(squareLattice(3, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0), Rigid::stationary);
    scene.add(squareLattice(3, 0.02f, 0.0f), vec3d(0.0, 0.0, -0.01), Rigid::stationary);
    scene.step(0.001);
    EXPECT_FALSE(std::isnan(scene.logged("Implicit Update and twc")));
    for (const char* name : { "Iterations", "Prepare Solver System", "Contact Points" })
        EXPECT_TRUE(std::isnan(scene.logged(name))) << name;
}

TEST(RigidContactSolve, TheStoppingRuleAndAnEmptyList)
{
    ContactScene scene;
    scene.world.setProperty("maxIterations", 3);
    scene.world.setProperty("minIterations", 2);
    struct Row
    {
        bool converged;
        unsigned int iteration;
        bool more;
    };
    const Row rows[] = { { true, 0, true }, { true, 1, true }, { true, 2, false }, { false, 2, true },
        { false, 3, false }, { false, 4, false } };
    for (const Row& row : rows)
        EXPECT_EQ(scene.world.doMoreIterations(row.converged, row.iteration), row.more)
            << row.converged << " " << row.iteration;
    EXPECT_TRUE(scene.world.computeErrorAndPressure(0.001, {}, {}));
}

TEST(RigidContactFriction, TheLaminarCoefficientFollowsTheRigidSpacing)
{
    struct Row
    {
        double rigidSpacing;
        double coefficient;
    };
    for (const Row& row : { Row { 0.05, 0.18 }, Row { 0.1, 0.18 * std::pow(2.0, 0.85) } }) {
        SCOPED_TRACE(row.rigidSpacing);
        Plates plates(0.015f);
        plates.upper->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
        plates.scene.world.setRigidSpacing(row.rigidSpacing);
        plates.scene.world.updateExplicitForces(0.001);
        const vec3d world = plates.body().m_explicitLinearAcceleration;

        // The same sum with the coefficient given.
        PrbContact::LaminarTotals totals;
        const PrbContact::LaminarFrictionKernel kernel { row.coefficient };
        for (std::int32_t i = 0; i < 25; ++i)
            kernel(plates.body(), plates.extension(plates.upper), i, totals);
        const vec3d expected = plates.body().linearAccelerationFromForce(totals.forces.force);
        EXPECT_LT(world[0], 0.0) << "against the sliding";
        EXPECT_NEAR(world[0], expected[0], 1e-9 * std::abs(expected[0]));
        EXPECT_NEAR(world[1], 0.0, 1e-9 * std::abs(expected[0]));
        const float bound = plates.scene.logged("Friction Time Step");
        EXPECT_GT(bound, 0.0f);
        EXPECT_LT(bound, 10000.0f);
    }
}

TEST(RigidContactFriction, NoFrictionWithoutACoefficientOrUnderCoulombWithoutNormalMotion)
{
    struct Row
    {
        const char* name;
        Friction model;
        double upperFriction;
        double lowerFriction;
        double approach;
        bool slowed;
    };
    const Row rows[] = {
        { "laminar", Friction::Visocsity, 0.5, 0.5, 0.0, true },
        { "laminar, upper without", Friction::Visocsity, 0.0, 0.5, 0.0, false },
        { "laminar, lower without", Friction::Visocsity, 0.5, 0.0, 0.0, false },
        { "Coulomb without normal motion", Friction::CouloumbFriction, 0.5, 0.5, 0.0, false },
        { "Coulomb approaching", Friction::CouloumbFriction, 0.5, 0.5, -0.5, true },
        { "Coulomb approaching without coefficients", Friction::CouloumbFriction, 0.0, 0.0, -0.5, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plates plates(0.015f);
        plates.scene.world.setProperty("frictionType", QVariant::fromValue(row.model));
        plates.upper->setRigidFriction(row.upperFriction);
        plates.lower->setRigidFriction(row.lowerFriction);
        plates.upper->setLinearVelocity(vec3d(1.0, 0.0, row.approach));
        plates.scene.world.updateExplicitForces(0.001);
        const double along = plates.body().m_explicitLinearAcceleration[0];
        if (row.slowed)
            EXPECT_LT(along, -1e-3);
        else
            EXPECT_NEAR(along, 0.0, 1e-6);
        const bool bounded = row.model == Friction::Visocsity && row.slowed;
        EXPECT_EQ(plates.scene.logged("Friction Time Step") < 10000.0f, bounded)
            << "Coulomb friction and absent laminar friction limit nothing";
    }
    Plates plates(0.015f);
    plates.scene.world.updateExplicitForces(0.001);
    EXPECT_EQ(plates.scene.world.computeCoulombFriction(0.001), kNoLimit);
}

/// The friction acceleration of the upper plate by the models' laws, summed in double precision over every pair of
/// the two lattices (every volume scale and kernel sum of the plates is 1): the laminar model's
/// a_i = sum_j (1 - |x^ . v^|) c mu_a mu_b g_ij v_ij with c = s^0.85 20^0.85 0.18, and the Coulomb model's
/// F_i = max(-mu |v_n| dt, -1 / (N kappa)) v_t / dt about the kernel-weighted mean of the lower plate.
vec3d frictionByTheLaw(Plates& plates, Friction model, double mu, double dt)
{
    RigidParticleSubsampling* upper = ContactScene::cell(plates.upper);
    RigidParticleSubsampling* lower = ContactScene::cell(plates.lower);
    const UniformRigidSampling& level = *upper->sampling();
    const double h = level.kernelRadiusFactor() * level.getSpacing();
    const double eta = level.kernelRadiusFactor();
    const double kW = 8.0 / (std::numbers::pi * eta * eta * eta);
    const double kG = kW / h;
    const auto w = [](double q) { return q < 0.5 ? 6.0 * (q * q * q - q * q) + 1.0 : q < 1.0 ? 2.0 * std::pow(1.0 - q, 3) : 0.0; };
    const auto dw = [](double q) { return q < 0.5 ? (18.0 * q - 12.0) * q : q < 1.0 ? -6.0 * (1.0 - q) * (1.0 - q) : 0.0; };
    const double c = std::pow(20.0 * plates.scene.world.rigidSpacing(), 0.85) * 0.18;
    ParticleRigidBodyObject& body = plates.body();
    const vec3d v = plates.upper->linearVelocity();
    vec3d force(0.0, 0.0, 0.0);
    for (std::size_t i = 0; i < upper->particleSet().numItems(); ++i) {
        const vec3f pi = upper->positionRef().data()[i];
        const vec3d xi(pi[0], pi[1], pi[2]);
        double sw = 0.0;
        vec3d sx(0.0, 0.0, 0.0);
        vec3d laminar(0.0, 0.0, 0.0);
        for (std::size_t j = 0; j < lower->particleSet().numItems(); ++j) {
            const vec3f pj = lower->positionRef().data()[j];
            const vec3d d = xi - vec3d(pj[0], pj[1], pj[2]);
            const double r = d.length();
            if (r >= h)
                continue;
            const double g = r > 1e-6 ? kG * dw(r / h) / r : 0.0;
            const double alignment = r > 0.0 ? std::abs(d.dot(v)) / (r * v.length()) : 0.0;
            laminar += ((1.0 - alignment) * c * mu * mu * g) * v;
            sw += kW * w(r / h);
            sx += (kW * w(r / h)) * vec3d(pj[0], pj[1], pj[2]);
        }
        if (model == Friction::Visocsity) {
            force += body.particleMass(1.0) * laminar;
            continue;
        }
        if (sw < 1e-6)
            continue;
        vec3d n = xi - sx * (1.0 / sw);
        if (n.length() > 0.0)
            n = n * (1.0 / n.length());
        const vec3d vn = n.dot(v) * n;
        const vec3d vt = v - vn;
        const vec3d t = vt * (1.0 / vt.length());
        const vec3d rt = vec3d::crossProduct(body.relativePosition(xi), t);
        const double kappa = rt.dot(body.m_inverseInertiaTensorWorld * rt);
        if (std::abs(kappa) < 2.220446049250313e-15)
            continue;
        const double lambda = std::max(-mu * vn.length() * dt, -1.0 / (body.m_numContactParticles * kappa));
        force += (lambda / dt) * vt;
    }
    return body.linearAccelerationFromForce(force);
}

TEST(RigidContactFriction, BothModelsAddTheAmountTheirLawGives)
{
    struct Row
    {
        const char* name;
        Friction model;
        double mu;
        vec3d velocity;
    };
    const Row rows[] = {
        { "laminar sliding", Friction::Visocsity, 0.5, vec3d(1.0, 0.0, 0.0) },
        { "laminar, rougher and oblique", Friction::Visocsity, 0.8, vec3d(0.6, 0.8, 0.0) },
        { "Coulomb approaching", Friction::CouloumbFriction, 0.5, vec3d(1.0, 0.0, -0.5) },
        { "Coulomb, smoother and oblique", Friction::CouloumbFriction, 0.2, vec3d(0.6, 0.8, -0.3) },
    };
    const double dt = 0.001;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plates plates(0.015f);
        plates.scene.world.setProperty("frictionType", QVariant::fromValue(row.model));
        plates.upper->setRigidFriction(row.mu);
        plates.lower->setRigidFriction(row.mu);
        plates.upper->setLinearVelocity(row.velocity);
        plates.scene.world.updateExplicitForces(dt);
        const vec3d world = plates.body().m_explicitLinearAcceleration;
        const vec3d law = frictionByTheLaw(plates, row.model, row.mu, dt);
        ASSERT_GT(law.length(), 1e-3) << "the lattices touch";
        EXPECT_LT(law.dot(row.velocity), 0.0) << "against the sliding";
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(world[k], law[k], 1e-4 * law.length()) << k;
    }
}

TEST(RigidContactMotion, ACubeDroppedOntoABoxComesToRestOnIt)
{
    // Hundreds of small passes: a thread team would cost more than it shares.
    const Merix::Test::MaxThreadsGuard serial(1);
    for (const Friction model : { Friction::Visocsity, Friction::CouloumbFriction }) {
        SCOPED_TRACE(static_cast<int>(model));
        ContactScene scene;
        scene.world.setProperty("frictionType", QVariant::fromValue(model));
        // Edge 0.1 at spacing 0.02; its lowest particles 2 cm above the contact distance of the box's top.
        ProbeSolid* cube = scene.add(cubeSurface(6, 0.02f), vec3d(0.0, 0.0, 0.05 + 0.014 + 0.02));
        ProbeSolid* box = scene.add(squareLattice(10, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0), Rigid::stationary);
        scene.addGravity();
        float lowest = lowestZ(cube);
        for (int step = 0; step < 120; ++step) {
            scene.step(0.005);
            lowest = std::min(lowest, lowestZ(cube));
        }
        EXPECT_GT(lowest, 0.0f) << "never through the box's top";
        EXPECT_LT(cube->linearVelocity().length(), 0.02) << "at rest";
        EXPECT_LT(lowestZ(cube), 0.02f) << "on the box, not above it";
        EXPECT_EQ(box->globalPosition(), vec3d(0.0, 0.0, 0.0));
    }
}

TEST(RigidContactMotion, ACubeSlidingOnABoxSlowsUnderCoulombFrictionOnlyWithACoefficient)
{
    const Merix::Test::MaxThreadsGuard serial(1);
    struct Row
    {
        double friction;
        bool slows;
    };
    for (const Row& row : { Row { 0.5, true }, Row { 0.0, false } }) {
        SCOPED_TRACE(row.friction);
        ContactScene scene;
        scene.world.setProperty("frictionType", QVariant::fromValue(Friction::CouloumbFriction));
        ProbeSolid* cube = scene.add(cubeSurface(6, 0.02f), vec3d(-0.08, 0.0, 0.05 + 0.014));
        ProbeSolid* box = scene.add(squareLattice(16, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0), Rigid::stationary);
        cube->setRigidFriction(row.friction);
        box->setRigidFriction(row.friction);
        scene.addGravity();
        for (int step = 0; step < 30; ++step)
            scene.step(0.004);
        cube->setLinearVelocity(vec3d(0.5, 0.0, cube->linearVelocity()[2]));
        for (int step = 0; step < 30; ++step)
            scene.step(0.004);
        const double speed = cube->linearVelocity()[0];
        if (row.slows)
            EXPECT_LT(speed, 0.49);
        else
            EXPECT_NEAR(speed, 0.5, 0.002);
        EXPECT_GT(lowestZ(cube), 0.0f);
    }
}

} // namespace ParticleRigidBodyWorldContactTest
