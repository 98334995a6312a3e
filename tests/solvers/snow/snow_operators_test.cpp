// The snow's particle operators on placed blocks: velocity gradients, the kernel-correction and plastic-determinant
// caches, the stress divergence, the elasto-plastic update, the explicit accelerations, the collision variant points
// and the initial guess.

#include "common/max_threads_guard.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solvers/density_update.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/solvers/snow/snow_operators.h"
#include "solvers/snow/snow_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::diagonal;
using Merix::Test::expectNear;
using Merix::Test::lattice;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::PlacedSnow;
using matrix33f = SnowSolver::matrix33f;
using VC = SnowSolver::VelocityComputer;

namespace {

using Merix::Test::kSnowH;
using Merix::Test::SnowBlock;

} // namespace

TEST(SnowOperators, AUniformVelocityHasNoGradientAndALinearOneIsRecoveredByTheCorrection)
{
    const MaxThreadsGuard threads(2);
    SnowBlock block(5);
    block.cache();
    const std::size_t c = block.centre(5);
    PlacedSnow& snow = block.snow;
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.velocity(i) = vec3f(1.0f, -2.0f, 0.5f);
    for (const bool corrected : { false, true }) {
        snow.setUseKernelCorrectionForVelGrad(corrected);
        for (const std::size_t i : { c, std::size_t { 0 } })
            expectNear(snow.computeVelocityGradient(i, false, VC::Known {}, 0.01f), matrix33f::zero(), 1e-5f);
    }
    // v = G·x: with the full correction and no mixing, L = G in the interior, whatever G's layout.
    matrix33f g = matrix33f::zero();
    const float values[9] = { 0.3f, -1.0f, 0.2f, 0.5f, 0.1f, -0.4f, 0.0f, 0.7f, -0.2f };
    for (int k = 0; k < 9; ++k)
        g[k] = values[k];
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.velocity(i) = g * snow.position(i);
    snow.setUseKernelCorrectionForVelGrad(true);
    snow.setProperty("mixVelocityGradient", false);
    snow.setProperty("boundaryOnlyVolume", false);
    expectNear(snow.computeVelocityGradient(c, false, VC::Current {}, 0.0f), g, 1e-4f);
    // The trial velocity adds dt times the source's acceleration.
    for (std::size_t i = 0; i < snow.count(); ++i) {
        snow.velocity(i) = vec3f(0.0f, 0.0f, 0.0f);
        snow.acceleration(i) = g * snow.position(i);
    }
    expectNear(snow.computeVelocityGradient(c, false, VC::Known {}, 0.5f), 0.5f * g, 1e-4f);
    expectNear(snow.computeVelocityGradient(c, false, VC::InitialGuess {}, 0.5f), matrix33f::zero(), 1e-6f);
}

TEST(SnowOperators, TheLaneSumsOfOneToFiveNeighboursEqualAScalarLoop)
{
    // One to five neighbours fill one or two groups of four lanes, the rest dummies far away.
    const MaxThreadsGuard threads(2);
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        PlacedSnow snow { kSnowH };
        Merix::Test::ColliderScene scene;
        scene.add(snow);
        std::vector<vec3f> points { vec3f(0.0f, 0.0f, 0.0f) };
        for (int j = 1; j <= k; ++j) {
            const float angle = 1.3f * static_cast<float>(j);
            const float r = kSnowH * (0.6f + 0.17f * static_cast<float>(j));
            points.emplace_back(r * std::cos(angle), r * std::sin(angle), 0.3f * r * std::sin(2.0f * angle));
        }
        snow.place(points);
        scene.step();
        snow.updateSnowNeighborTable();
        snow.setUseKernelCorrectionForVelGrad(false);
        // The step may have reordered the particles.
        const std::size_t i = snow.indexAt(vec3f(0.0f, 0.0f, 0.0f));
        for (std::size_t j = 0; j < points.size(); ++j) {
            const auto t = static_cast<float>(j);
            snow.velocity(j) = vec3f(std::sin(t + 0.2f), std::cos(2.0f * t), 0.5f - 0.3f * t);
        }
        const auto& kernel = snow.cubicSplineKernels().own();
        const float inverseRadius = kernel.inverseSupportRadius();
        const float coefficient = kernel.radiusAgnosticGradientCoefficient();
        matrix33f expected = matrix33f::zero();
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i)
                continue;
            const vec3f d = snow.position(i) - snow.position(j);
            const float r = d.length();
            const float q = r * inverseRadius;
            ASSERT_LT(q, 1.0f) << "neighbour " << j << " inside the support";
            const float s = 1.0f - q;
            const float f = coefficient * (q < 0.5f ? (18.0f * q - 12.0f) * q : -6.0f * s * s) / r;
            const vec3f dv = snow.velocity(j) - snow.velocity(i);
            for (int c = 0; c < 3; ++c)
                for (int row = 0; row < 3; ++row)
                    expected(row, c) += dv[row] * (d[c] * f);
        }
        float scale = 0.0f;
        for (int e = 0; e < 9; ++e)
            scale = std::max(scale, std::abs(expected[e]));
        ASSERT_GT(scale, 0.1f);
        expectNear(snow.computeVelocityGradient(i, false, VC::Current {}, 0.0f), expected, 1e-5f * scale);
    }
}

TEST(SnowCaches, ALoneParticleKeepsTheIdentityAndAPlanarBlockIsCorrectedInItsPlane)
{
    SnowBlock lone(1);
    lone.snow.kernelCorrection()[0] = 2.0f * matrix33f::identity();
    lone.cache();
    EXPECT_EQ(lone.snow.kernelCorrection()[0], matrix33f::identity());
    EXPECT_EQ(lone.snow.boundaryGradSum()[0], vec3f(0.0f, 0.0f, 0.0f));

    SnowBlock planar(5, true);
    planar.cache();
    const matrix33f k = planar.snow.kernelCorrection()[planar.centre(5, true)];
    EXPECT_EQ(k(2, 2), 1.0f);
    for (const auto& [r, c] : { std::pair { 0, 2 }, std::pair { 1, 2 }, std::pair { 2, 0 }, std::pair { 2, 1 } })
        EXPECT_EQ(k(r, c), 0.0f) << r << ", " << c;
    EXPECT_GT(k(0, 0), 0.0f);
    EXPECT_NEAR(k(0, 1), 0.0f, 1e-5f);

    planar.snow.setUseKernelCorrectionForVelGrad(false);
    planar.snow.setUseKernelCorrectionForCauchy(false);
    planar.cache();
    EXPECT_EQ(planar.snow.kernelCorrection()[planar.centre(5, true)], matrix33f::identity());
}

TEST(SnowCaches, ThePlasticDeterminantComesFromTheDensity)
{
    SnowBlock block(1);
    PlacedSnow& snow = block.snow;
    struct Row
    {
        matrix33f elastic;
        float expected;
    };
    for (const Row& row : { Row { matrix33f::identity(), 0.8f }, Row { diagonal(1e-3f, 1e-3f, 1e-3f), 0.8f },
             Row { diagonal(2.0f, 1.0f, 1.0f), 0.4f } }) {
        snow.density(0) = 500.0f;
        snow.elasticDefGrad()[0] = row.elastic;
        block.cache();
        EXPECT_FLOAT_EQ(snow.plasticDefGradDet()[0], row.expected);
    }
    snow.setProperty("useSphForPlasticDet", false);
    snow.plasticDefGradDet()[0] = 0.9f;
    block.cache();
    EXPECT_EQ(snow.plasticDefGradDet()[0], 0.9f);
}

/// One snow particle `height` (half a spacing unless told) above a resting plate of boundary samples.
struct SnowAbovePlate
{
    explicit SnowAbovePlate(float height = 0.5f * kSnowH)
    {
        scene.add(snow);
        snow.place({ vec3f(0.0f, 0.0f, height) });
        std::vector<vec3f> points;
        for (int y = -4; y <= 4; ++y)
            for (int x = -4; x <= 4; ++x)
                points.emplace_back(static_cast<float>(x) * 0.5f * kSnowH, static_cast<float>(y) * 0.5f * kSnowH, 0.0f);
        scene.addSolid(solid, 0.5 * kSnowH, points);
        scene.step();
        snow.updateSnowNeighborTable();
        snow.setUseKernelCorrectionForVelGrad(false);
        snow.setUseKernelCorrectionForCauchy(false);
        snow.setProperty("boundaryOnlyVolume", false);
    }
    void cache()
    {
        ParticleWorldState state;
        PlacedSnow::run(snow.computePlasticDetAndCacheHelpers(state));
    }
    PlacedSnow snow { kSnowH };
    Merix::Test::ColliderScene scene;
    SphAreaSourceBackplane solid { nullptr };
};

TEST(SnowBoundary, TheStressModelSumsTheWallAndTheImpulseModelLeavesItOut)
{
    SnowAbovePlate plate;
    PlacedSnow& snow = plate.snow;
    ASSERT_NE(snow.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalRigid, 0);
    plate.cache();
    const vec3f gamma = snow.boundaryGradSum()[0];
    EXPECT_LT(gamma[2], 0.0f);
    EXPECT_NEAR(gamma[0], 0.0f, 1e-4f * std::abs(gamma[2]));
    EXPECT_NEAR(gamma[1], 0.0f, 1e-4f * std::abs(gamma[2]));

    // At rest the cached boundary term vanishes; moving towards a resting wall, both forms of the boundary term agree.
    expectNear(snow.computeVelocityGradient(0, true, VC::Current {}, 0.0f), matrix33f::zero(), 0.0f);
    snow.velocity(0) = vec3f(0.0f, 0.0f, -1.0f);
    const matrix33f cached = snow.computeVelocityGradient(0, true, VC::Current {}, 0.0f);
    EXPECT_FLOAT_EQ(cached(2, 2), gamma[2]);
    expectNear(snow.computeVelocityGradient(0, false, VC::Current {}, 0.0f), cached, 1e-4f * std::abs(gamma[2]));

    // A compressed particle is pushed by the wall's pressure term: −c·p·γ.
    snow.cauchyStress()[0] = -3.0f * matrix33f::identity();
    const vec3f f = snow.computeCauchyForceDensity(0);
    EXPECT_NEAR(f[2], -1.2f * 3.0f * gamma[2], 1e-4f * std::abs(gamma[2]));
    // A passive particle leaves the velocity gradient alone but keeps its wall pressure.
    snow.flag(0) = 0x02;
    expectNear(snow.computeVelocityGradient(0, false, VC::Current {}, 0.0f), matrix33f::zero(), 0.0f);
    EXPECT_EQ(snow.computeCauchyForceDensity(0), f);
    snow.flag(0) = 0;

    snow.setBoundaryModel(SnowSolver::Impulse);
    snow.boundaryGradSum()[0] = vec3f(7.0f, 7.0f, 7.0f);
    plate.cache();
    EXPECT_EQ(snow.boundaryGradSum()[0], vec3f(7.0f, 7.0f, 7.0f));
    expectNear(snow.computeVelocityGradient(0, false, VC::Current {}, 0.0f), matrix33f::zero(), 0.0f);
    EXPECT_EQ(snow.computeCauchyForceDensity(0), vec3f(0.0f, 0.0f, 0.0f));
}

TEST(SnowBoundary, WithoutCorrectionAndWithMixingTheWallAddsOnlyItsVolumeChange)
{
    // One snow particle over a wall, moving down and sideways: no snow neighbours, so L = L_s + vol(L_b) = vol(L_b).
    SnowAbovePlate plate;
    PlacedSnow& snow = plate.snow;
    plate.cache();
    snow.setProperty("mixVelocityGradient", true);
    snow.velocity(0) = vec3f(0.3f, 0.0f, -1.0f);
    const matrix33f full = snow.computeVelocityGradient(0, false, VC::Current {}, 0.0f);
    ASSERT_GT(std::abs(full(0, 2)) + std::abs(full(2, 0)), 1e-3f) << "the wall shears the particle";
    snow.setProperty("boundaryOnlyVolume", true);
    expectNear(snow.computeVelocityGradient(0, false, VC::Current {}, 0.0f), snow.computeVolumetricPart(full),
        1e-6f * std::abs(full(2, 2)));
}

TEST(SnowOperators, TheStressDivergenceStaysInTheSimulatedPlaneAndVanishesForAUniformStress)
{
    SnowBlock block(5, true);
    block.cache();
    PlacedSnow& snow = block.snow;
    for (std::size_t i = 0; i < snow.count(); ++i) {
        matrix33f s = matrix33f::zero();
        for (int k = 0; k < 9; ++k)
            s[k] = std::sin(static_cast<float>(i * 9 + k));
        snow.cauchyStress()[i] = s;
    }
    for (std::size_t i = 0; i < snow.count(); ++i)
        EXPECT_EQ(snow.computeCauchyForceDensity(i)[2], 0.0f) << i;
    // A uniform stress has no divergence in the interior (the boundary term needs boundary neighbours).
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.cauchyStress()[i] = diagonal(-5.0f, 2.0f, 0.0f);
    snow.setUseKernelCorrectionForCauchy(false);
    const vec3f f = snow.computeCauchyForceDensity(block.centre(5, true));
    EXPECT_NEAR(f[0], 0.0f, 1e-3f);
    EXPECT_NEAR(f[1], 0.0f, 1e-3f);
}

TEST(SnowUpdate, SingularValuesAreClampedAndTheRemovedVolumeBookedAsPlastic)
{
    SnowBlock block(1);
    PlacedSnow& snow = block.snow;
    snow.elasticDefGrad()[0] = diagonal(0.9f, 1.0f, 1.1f);
    SnowSolver::ElastoPlasticDefGrads result = snow.computeElastoPlasticDefGrads(0, 0.01);
    expectNear(result.elasticDefGrad, diagonal(0.975f, 1.0f, 1.0075f), 1e-6f);
    EXPECT_NEAR(result.plasticDefGradDet, 1.0078259f, 1e-6f);

    const float angle = 0.7f;
    matrix33f rotation = matrix33f::identity();
    rotation(0, 0) = rotation(1, 1) = std::cos(angle);
    rotation(1, 0) = std::sin(angle);
    rotation(0, 1) = -std::sin(angle);
    snow.elasticDefGrad()[0] = rotation;
    expectNear(snow.computeElastoPlasticDefGrads(0, 0.01).elasticDefGrad, matrix33f::identity(), 1e-5f);

    // A singular gradient without the projection, or with a compression limit of 1, keeps J_p finite.
    snow.elasticDefGrad()[0] = diagonal(1.0f, 1.0f, 0.0f);
    snow.plasticDefGradDet()[0] = 0.7f;
    for (const auto& [plastic, compression] : { std::pair { false, 0.025 }, std::pair { true, 1.0 } }) {
        snow.setProperty("applyPlasticUpdate", plastic);
        snow.setProperty("criticalCompression", compression);
        EXPECT_EQ(snow.computeElastoPlasticDefGrads(0, 0.01).plasticDefGradDet, 0.7f) << plastic;
    }
    snow.setProperty("applyPlasticUpdate", false);
    snow.elasticDefGrad()[0] = diagonal(2.0f, 1.0f, 1.0f);
    result = snow.computeElastoPlasticDefGrads(0, 0.01);
    expectNear(result.elasticDefGrad, diagonal(2.0f, 1.0f, 1.0f), 1e-6f);
    EXPECT_NEAR(result.plasticDefGradDet, 0.7f, 1e-7f);
}

TEST(SnowExplicit, FieldsGiveTheAccelerationPassiveParticlesNoneAndTheMaximumIsAMagnitude)
{
    PlacedSnow snow;
    snow.setCohesionModel(SphLiquidSolver::CohesionModel::None);
    Gravity gravity;
    gravity.setGravity(Merix::Math::vec3d(3.0, 4.0, 0.0));
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &snow.forceFieldInputSlot());
    snow.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f), vec3f(3.0f, 0.0f, 0.0f),
        vec3f(4.0f, 0.0f, 0.0f) });
    const std::uint8_t flags[5] = { 0, 1, 0x02, 0x40, 0x04 };
    for (std::size_t i = 0; i < 5; ++i)
        snow.flag(i) = flags[i];
    snow.prepareStep();
    ParticleWorldState state;
    PlacedSnow::run(snow.computeExplicitAccelerations(state));
    for (std::size_t i = 0; i < 5; ++i) {
        const bool passive = i >= 1 && i <= 3;
        EXPECT_EQ(snow.acceleration(i), passive ? vec3f(0.0f, 0.0f, 0.0f) : vec3f(3.0f, 4.0f, 0.0f)) << i;
    }
    EXPECT_DOUBLE_EQ(snow.maxAcceleration(), 5.0);
}

TEST(SnowCollision, TheVariantPointsSolveForTheContactTimeAndStoreTheirKind)
{
    PlacedSnow snow;
    const SnowSolver::CollisionResult::Acceleration accel;
    struct Row
    {
        double a, b, c, expected;
    };
    for (const Row& row :
        { Row { 2.0, -4.0, 1.0, 3.7320508 }, Row { 2.0, 4.0, 1.0, -0.2679492 }, Row { 1.0, 0.0, 1.0, -1.0 } })
        EXPECT_NEAR(snow.collisionTimestepToGap(row.a, row.b, row.c, accel), row.expected, 1e-7) << row.b;
    EXPECT_EQ(snow.collisionTimestepToGap(0.0, -2.0, 1.0, SnowSolver::CollisionResult::Velocity {}), 0.5);
    EXPECT_EQ(snow.collisionDeltaV(0.5, vec3f(2.0f, -4.0f, 1.0f), accel), vec3f(1.0f, -2.0f, 0.5f));
    EXPECT_EQ(snow.collisionDeltaV(0.5, vec3f(2.0f, -4.0f, 1.0f), SnowSolver::CollisionResult::Velocity {}),
        vec3f(0.0f, 0.0f, 0.0f));
    snow.place({ vec3f(0.0f, 0.0f, 0.0f) });
    snow.velocity(0) = vec3f(1.0f, 2.0f, 3.0f);
    snow.acceleration(0) = vec3f(7.0f, 7.0f, 7.0f);
    snow.collisionStore(0.1, 0, vec3f(1.0f, 2.0f, 3.0f), accel);
    EXPECT_EQ(snow.acceleration(0), vec3f(0.0f, 0.0f, 0.0f));
    snow.collisionStore(0.1, 0, vec3f(1.0f, 3.0f, 3.0f), accel);
    EXPECT_NEAR(snow.acceleration(0)[1], 10.0f, 1e-4f);
    snow.collisionStore(0.1, 0, vec3f(-1.0f, 0.0f, 0.0f), SnowSolver::CollisionResult::Velocity {});
    EXPECT_EQ(snow.velocity(0), vec3f(-1.0f, 0.0f, 0.0f));
    EXPECT_EQ(SnowSolver::collisionBufferId(accel), "Acceleration");
}

TEST(SnowInitialGuess, CandidatesAreFormedAndTiesKeepTheKnownAcceleration)
{
    const MaxThreadsGuard threads(2);
    SnowBlock block(3);
    block.cache();
    PlacedSnow& snow = block.snow;
    snow.acceleration(0) = vec3f(1.0f, 0.0f, 0.0f);
    snow.initialGuess()[0] = vec3f(2.0f, 2.0f, 2.0f);
    EXPECT_EQ(snow.accelerationFactory(0, VC::DampedLastSolution {}), vec3f(2.0f, 1.0f, 1.0f));
    EXPECT_EQ(snow.accelerationFactory(0, VC::LastSolution {}), vec3f(3.0f, 2.0f, 2.0f));
    EXPECT_EQ(snow.initialGuessFactory(0, 3), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(snow.initialGuessFactory(0, 1), vec3f(2.0f, 1.0f, 1.0f));

    ParticleWorldState state;
    state.m_timestep = 0.01;
    SnowBicgstabPeer::solve(state, { &snow }, state.m_timestep);
    ASSERT_NE(snow.m_cauchyAccel, nullptr);
    for (std::size_t i = 0; i < snow.count(); ++i) {
        snow.initialGuess()[i] = vec3f(0.0f, 0.0f, 0.0f);
        snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f + static_cast<float>(i));
        (*snow.m_cauchyAccel)[i] = vec3f(5.0f, 5.0f, 5.0f);
    }
    snow.flag(1) = 1;
    PlacedSnow::run(snow.computeGreedyGuess(state));
    for (std::size_t i = 0; i < snow.count(); ++i)
        EXPECT_EQ((*snow.m_cauchyAccel)[i], i == 1 ? vec3f(5.0f, 5.0f, 5.0f) : snow.acceleration(i)) << i;
    const vec3f a = snow.acceleration(0);
    const vec3f u = snow.velocity(0);
    vec3f known;
    for (int k = 0; k < 3; ++k)
        known[k] = static_cast<float>(static_cast<double>(a[k]) * 0.01) + u[k];
    EXPECT_EQ(snow.computeForceFieldEnergy(0, 0.01, known), 0.0);
    EXPECT_GT(snow.computeForceFieldEnergy(0, 0.01, known + vec3f(0.0f, 0.0f, 1.0f)), 0.0);
    EXPECT_EQ(snow.computeCollisionEnergy(0, snow.position(0)), 0.0);

    // The stress cache: zero for a passive particle, the predicted stress for the others.
    snow.elasticDefGrad()[0] = diagonal(0.99f, 1.0f, 1.0f);
    snow.elasticDefGrad()[1] = diagonal(0.99f, 1.0f, 1.0f);
    for (std::size_t i = 0; i < snow.count(); ++i)
        snow.acceleration(i) = vec3f(0.0f, 0.0f, 0.0f);
    PlacedSnow::run(snow.cacheStressGuess<VC::Known>(state));
    EXPECT_EQ(snow.cauchyStress()[1], matrix33f::zero());
    EXPECT_LT(snow.cauchyStress()[0](0, 0), 0.0f);
}

namespace {

using Acc = SnowSolver::CollisionResult::Acceleration;
using Vel = SnowSolver::CollisionResult::Velocity;

/// The snow particle of a plate scene under the impulse model, its velocity and acceleration set, after one
/// collision run of the tag over dt.
struct PlateCollision
{
    PlateCollision(float height, const vec3f& velocity, const vec3f& acceleration, double restitution)
        : plate(height)
    {
        plate.snow.setBoundaryModel(SnowSolver::Impulse);
        plate.solid.setRestitutiveCoefficient(restitution);
        plate.snow.velocity(0) = velocity;
        plate.snow.acceleration(0) = acceleration;
        plate.snow.collided()[0] = false;
    }
    template <class Tag>
    void run(double dt)
    {
        ParticleWorldState state;
        state.m_timestep = dt;
        PlacedSnow::run(plate.snow.collisionRun<Tag>(state));
    }
    SnowAbovePlate plate;
};

} // namespace

TEST(SnowCollision, ContactCasesAgainstARestingPlate)
{
    const MaxThreadsGuard threads(2);
    // The plate at z = 0, contact distance m = h/2 = 0.05 (noBoundaryGap), so the penetration is p = 0.05 − z and
    // the normal points up. Deep: p > 0.1 m collides at once; shallow: 0 ≤ p ≤ 0.1 m when approaching; outside:
    // at the time the gap closes, when that lies within the step.
    const double dt = 0.01;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        bool accelerationTag;
        float height;
        vec3f velocity;
        vec3f acceleration;
        double restitution;
        bool collides;
        float stepVelocityZ; // the z component of the velocity that carries the particle over the step
        float afterZ;        // "collided_velocities" z
    };
    const Case cases[] = {
        { "deep, receding: pushed out, outward velocity removed", false, 0.03f, vec3f(0.0f, 0.0f, 0.5f),
            vec3f(0.0f, 0.0f, 0.0f), 0.0, true, 2.0f, 0.0f },
        { "deep, receding, restitution 1: mirrored inwards, then clamped", false, 0.03f, vec3f(0.0f, 0.0f, 0.5f),
            vec3f(0.0f, 0.0f, 0.0f), 1.0, true, 2.0f, 0.0f },
        { "shallow, approaching, restitution 0", false, 0.048f, vec3f(0.0f, 0.0f, -1.0f), vec3f(0.0f, 0.0f, 0.0f),
            0.0, true, 0.2f, 0.0f },
        { "shallow, approaching, restitution 1", false, 0.048f, vec3f(0.0f, 0.0f, -1.0f), vec3f(0.0f, 0.0f, 0.0f),
            1.0, true, 1.2f, 1.0f },
        { "shallow, receding", false, 0.048f, vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 0.0f), 0.0, false, 1.0f,
            0.0f },
        { "shallow, at rest: no contact time", false, 0.048f, vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), 0.0,
            false, 0.0f, 0.0f },
        { "outside, approaching, reaches contact within the step", false, 0.07f, vec3f(0.3f, 0.0f, -5.0f),
            vec3f(0.0f, 0.0f, 0.0f), 0.0, true, -2.0f, 0.0f },
        { "outside, approaching, restitution 1", false, 0.07f, vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 0.0f),
            1.0, true, 1.0f, 5.0f },
        { "outside, approaching too slowly", false, 0.07f, vec3f(0.0f, 0.0f, -1.0f), vec3f(0.0f, 0.0f, 0.0f), 0.0,
            false, -1.0f, 0.0f },
        { "outside, receding", false, 0.07f, vec3f(0.0f, 0.0f, 0.1f), vec3f(0.0f, 0.0f, 0.0f), 0.0, false, 0.1f,
            0.0f },
        { "outside, receding, pulled back by its acceleration", true, 0.07f, vec3f(0.0f, 0.0f, 0.1f),
            vec3f(0.0f, 0.0f, -2000.0f), 0.0, true, nan, 0.0f },
        { "beyond the plate's reach", false, 0.15f, vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 0.0f), 0.0, false,
            -5.0f, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlateCollision scene(c.height, c.velocity, c.acceleration, c.restitution);
        PlacedSnow& snow = scene.plate.snow;
        if (c.accelerationTag)
            scene.run<Acc>(dt);
        else
            scene.run<Vel>(dt);
        EXPECT_EQ(snow.collided()[0], c.collides);
        EXPECT_EQ(snow.isParticlePartOfElasticSystem(0), !c.collides);
        if (!c.collides) {
            EXPECT_EQ(snow.velocity(0), c.velocity);
            EXPECT_EQ(snow.acceleration(0), c.acceleration);
            continue;
        }
        const vec3f after = snow.collidedVelocities()[0];
        EXPECT_NEAR(after[2], c.afterZ, 1e-4f);
        // The tangential motion is kept.
        EXPECT_NEAR(after[0], c.velocity[0], 1e-5f);
        if (c.accelerationTag) {
            // The gap −0.02 − 0.1·t + 1000·t² closes at t_c; until then the particle moves with its velocity at
            // contact, then rests: the acceleration makes the velocity integration give that step velocity.
            const double tc = (0.1 + std::sqrt(0.01 + 80.0)) / 2000.0;
            const double stepVelocity = (0.1 - 2000.0 * tc) * tc / dt;
            EXPECT_EQ(snow.velocity(0), c.velocity);
            EXPECT_NEAR(snow.acceleration(0)[2], (stepVelocity - 0.1) / dt, 1e-3);
        } else {
            EXPECT_NEAR(snow.velocity(0)[2], c.stepVelocityZ, 1e-3f);
            EXPECT_NEAR(snow.velocity(0)[0], c.velocity[0], 1e-5f);
            EXPECT_EQ(snow.acceleration(0), c.acceleration);
        }
    }
}

TEST(SnowCollision, CollidedParticlesLeaveTheSecondRunAndTheSecondStepRestoresTheirVelocity)
{
    const MaxThreadsGuard threads(2);
    PlateCollision scene(0.07f, vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 0.0f), 1.0);
    PlacedSnow& snow = scene.plate.snow;
    scene.run<Acc>(0.01);
    ASSERT_TRUE(snow.collided()[0]);
    const vec3f acceleration = snow.acceleration(0);
    const vec3f after = snow.collidedVelocities()[0];
    EXPECT_NEAR(after[2], 5.0f, 1e-4f);
    // "Snow Impulse I" skips it: nothing changes.
    snow.velocity(0) = vec3f(0.0f, 0.0f, -5.0f);
    scene.run<Vel>(0.01);
    EXPECT_EQ(snow.velocity(0), vec3f(0.0f, 0.0f, -5.0f));
    EXPECT_EQ(snow.acceleration(0), acceleration);
    EXPECT_EQ(snow.collidedVelocities()[0], after);
    // "Snow Impulse II": the end-of-step velocity, and the particle is free again.
    ParticleWorldState state;
    PlacedSnow::run(snow.restoreCollidedVelocities(state));
    EXPECT_EQ(snow.velocity(0), after);
    EXPECT_FALSE(snow.collided()[0]);
    EXPECT_TRUE(snow.isParticlePartOfElasticSystem(0));
}

TEST(SnowCollision, ANonNumberContactTimeIsNoContactAndTheStressModelCollidesNothing)
{
    const MaxThreadsGuard threads(2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A velocity with a NaN component makes every contact time NaN: the particle keeps what it had.
    for (const bool accelerationTag : { true, false }) {
        SCOPED_TRACE(accelerationTag);
        PlateCollision scene(0.07f, vec3f(nan, 0.0f, -5.0f), vec3f(0.0f, 0.0f, -9.81f), 0.5);
        PlacedSnow& snow = scene.plate.snow;
        if (accelerationTag)
            scene.run<Acc>(0.01);
        else
            scene.run<Vel>(0.01);
        EXPECT_FALSE(snow.collided()[0]);
        EXPECT_EQ(snow.acceleration(0), vec3f(0.0f, 0.0f, -9.81f));
        EXPECT_TRUE(std::isnan(snow.velocity(0)[0]));
        EXPECT_EQ(snow.velocity(0)[2], -5.0f);
    }
    // Under the stress model the runs have no columns to mark and change nothing.
    SnowAbovePlate plate(0.07f);
    plate.snow.velocity(0) = vec3f(0.0f, 0.0f, -5.0f);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    PlacedSnow::run(plate.snow.collisionRun<Vel>(state));
    PlacedSnow::run(plate.snow.collisionRun<Acc>(state));
    EXPECT_EQ(plate.snow.velocity(0), vec3f(0.0f, 0.0f, -5.0f));
    EXPECT_EQ(plate.snow.acceleration(0), vec3f(0.0f, 0.0f, 0.0f));
}

TEST(SnowCollision, TheStressModelKeepsParticlesOutOfTheBoundaryLayerOnly)
{
    const MaxThreadsGuard threads(2);
    // Under Stress the pass keeps the particles an eighth of a spacing off the plate (a quarter of the impulse
    // contact h/2 = 0.05), without the plate's restitution and without marks; a particle that stays clear of that
    // keeps its velocity bit for bit, also inside the impulse model's contact distance.
    const double dt = 0.01;
    const float contact = static_cast<float>(SnowSolver::kStressContactShare) * 0.5f * kSnowH;
    ASSERT_FLOAT_EQ(contact, 0.0125f);
    struct Case
    {
        const char* what;
        float height;
        vec3f velocity;
        bool projected;
        float stepVelocityZ; // the z component that carries the particle over the step
    };
    const Case cases[] = {
        { "would cross within the step: stops at the layer, no bounce", 0.06f, vec3f(0.3f, 0.0f, -5.0f), true, -4.75f },
        { "approaching, stays clear within the step", 0.07f, vec3f(0.3f, 0.0f, -1.0f), false, -1.0f },
        { "inside the impulse contact, stays clear of the layer", 0.03f, vec3f(0.0f, 0.0f, -1.0f), false, -1.0f },
        { "inside the layer at rest: pushed out to it", 0.01f, vec3f(0.0f, 0.0f, 0.0f), true, 0.25f },
        { "receding fast", 0.07f, vec3f(0.0f, 0.0f, 5.0f), false, 5.0f },
        { "beyond the plate's reach", 0.15f, vec3f(0.0f, 0.0f, -5.0f), false, -5.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnowAbovePlate plate(c.height);
        ASSERT_EQ(plate.snow.boundaryModel(), SnowSolver::Stress);
        plate.solid.setRestitutiveCoefficient(1.0);
        PlacedSnow& snow = plate.snow;
        snow.velocity(0) = c.velocity;
        snow.acceleration(0) = vec3f(0.0f, 0.0f, -9.81f);
        ParticleWorldState state;
        state.m_timestep = dt;
        PlacedSnow::run(snow.stressNonPenetration(state));
        EXPECT_FALSE(snow.collided().buffer()->isEnabled()) << "no impulse columns under Stress";
        EXPECT_TRUE(snow.isParticlePartOfElasticSystem(0));
        EXPECT_EQ(snow.acceleration(0), vec3f(0.0f, 0.0f, -9.81f));
        if (!c.projected) {
            EXPECT_EQ(snow.velocity(0), c.velocity);
            continue;
        }
        EXPECT_NEAR(snow.velocity(0)[2], c.stepVelocityZ, 1e-3f);
        EXPECT_NEAR(c.height + snow.velocity(0)[2] * static_cast<float>(dt), contact, 1e-5f);
        EXPECT_NEAR(snow.velocity(0)[0], c.velocity[0], 1e-5f) << "the tangential motion is kept";
    }
}

TEST(SnowDensity, SnowCompactedPlasticallyIsNotStuckButSnowPressedDenserThanItsCompactionIs)
{
    const MaxThreadsGuard threads(2);
    // A 5 × 5 × 5 block at 0.8 spacings: the centre's density passes the snow's limit of 1.8 times the rest
    // density. Compacted to J_p = 0.5 the snow explains it; at J_p = 1, and stretched to J_p = 2 (whose limit is
    // not raised), it is deleted as stuck.
    for (const float jp : { 1.0f, 2.0f, 0.5f }) {
        SCOPED_TRACE(jp);
        PlacedSnow snow(kSnowH);
        Merix::Test::ColliderScene scene;
        scene.add(snow);
        snow.place(lattice(5, 0.8f * kSnowH));
        scene.step();
        for (std::size_t i = 0; i < snow.count(); ++i)
            snow.plasticDefGradDet()[i] = jp;
        const float c = 1.6f * kSnowH;
        const std::size_t centre = snow.indexAt(vec3f(c, c, c));
        std::size_t deleted = 0;
        ParticleWorldState state;
        auto queue = SphDensityUpdate::computeFluidParticleDensity(
            &snow, state, true, { SnowSolver::kSnowObjectMaskBit, 0u }, { 0x1c0, 0u }, true,
            [&deleted](const SphDensityUpdate::Stats& stats, const SphDensityUpdate::DeletedRecords&) {
                deleted += stats.deletedParticles;
            },
            true, false);
        queue->execute();
        EXPECT_GT(snow.density(centre) / snow.restDensity(), snow.maxDensityThreshold());
        EXPECT_EQ(snow.flag(centre) == 1, jp >= 1.0f);
        EXPECT_EQ(deleted > 0, jp >= 1.0f);
    }
}
