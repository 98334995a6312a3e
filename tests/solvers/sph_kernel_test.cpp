// The smoothing kernels of the SPH solvers: coefficients, shape functions from both sides of the cubic spline's
// joint, four lanes against one, the solver's kernel sets, pairwise kernels and radii, and the four-lane loop over
// boundary neighbours.

#include "common/expect_critical.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Math::simd_float4;
using Merix::Math::vec3f;
using Merix::Math::vec3s;
using Merix::Test::expectCriticalThrow;
using Merix::Test::SphManagerScene;
using Merix::Test::TestSphSolver;

namespace {

template <class K>
class KernelFamily : public ::testing::Test
{ };

using Families = ::testing::Types<Kernel::CubicSplineKernel, Kernel::WendlandC6Kernel, Kernel::WendlandC6_24Kernel>;
TYPED_TEST_SUITE(KernelFamily, Families);

/// The shape function f at q through the kernel's value: W / C_v.
template <class K>
double shapeAt(const K& kernel, double q)
{
    return kernel.value(static_cast<float>(q * kernel.supportRadius())) / kernel.valueCoefficient();
}

template <class K>
double derivativeAt(const K& kernel, double q)
{
    return kernel.gradient(static_cast<float>(q * kernel.supportRadius())) / kernel.gradientCoefficient();
}

} // namespace

TYPED_TEST(KernelFamily, CoefficientsFollowSpacingSupportAndDimension)
{
    using S = typename TypeParam::Smoothing;
    for (std::int64_t d = 1; d <= 3; ++d) {
        SCOPED_TRACE(d);
        const double h = 0.3;
        const double a = S::kSupportFactor;
        const TypeParam kernel(h, a, d);
        const double sigma = S::kSigma[d - 1];
        EXPECT_EQ(kernel.spacing(), h);
        EXPECT_EQ(kernel.supportFactor(), a);
        EXPECT_EQ(kernel.dimension(), d);
        EXPECT_EQ(kernel.sigma(), sigma);
        EXPECT_FLOAT_EQ(kernel.inverseSupportRadius(), static_cast<float>(1.0 / (a * h)));
        EXPECT_FLOAT_EQ(kernel.valueCoefficient(), static_cast<float>(sigma / std::pow(a * h, double(d))));
        EXPECT_FLOAT_EQ(kernel.radiusAgnosticValueCoefficient(), static_cast<float>(sigma / std::pow(a, double(d))));
        EXPECT_FLOAT_EQ(kernel.gradientCoefficient(), static_cast<float>(sigma / std::pow(a * h, double(d + 1))));
        EXPECT_FLOAT_EQ(
            kernel.radiusAgnosticGradientCoefficient(), static_cast<float>(sigma / (std::pow(a, double(d + 1)) * h)));
    }
}

TYPED_TEST(KernelFamily, NeverBuiltKernelHoldsUnitSpacingAndFirstDimension)
{
    const TypeParam kernel;
    const float sigma1 = static_cast<float>(TypeParam::Smoothing::kSigma[0]);
    EXPECT_EQ(kernel.spacing(), 1.0);
    EXPECT_EQ(kernel.supportFactor(), 1.0);
    EXPECT_EQ(kernel.dimension(), 1);
    EXPECT_EQ(kernel.inverseSupportRadius(), 1.0f);
    for (float c : { kernel.valueCoefficient(), kernel.radiusAgnosticValueCoefficient(), kernel.gradientCoefficient(),
             kernel.radiusAgnosticGradientCoefficient() })
        EXPECT_EQ(c, sigma1);
}

TYPED_TEST(KernelFamily, DimensionOutsideOneToThreeIsRefused)
{
    for (std::int64_t d : { std::int64_t { 0 }, std::int64_t { 4 }, std::int64_t { -1 } })
        expectCriticalThrow<std::domain_error>(
            [d] { TypeParam(1.0, 2.0, d); }, "Dimension is not supported by RadiusAgnosticKernel!");
}

TYPED_TEST(KernelFamily, ShapeIsOneAtTheCentreAndVanishesAtTheSupport)
{
    const TypeParam kernel(0.1, TypeParam::Smoothing::kSupportFactor, 3);
    EXPECT_FLOAT_EQ(shapeAt(kernel, 0.0), 1.0);
    EXPECT_EQ(kernel.value(static_cast<float>(kernel.supportRadius())), 0.0f);
    EXPECT_NEAR(shapeAt(kernel, 0.9999), 0.0, 1e-6);
    EXPECT_NEAR(derivativeAt(kernel, 0.9999), 0.0, 1e-4);
    EXPECT_EQ(kernel.value(std::numeric_limits<float>::quiet_NaN()), 0.0f) << "NaN distances add nothing";
    EXPECT_EQ(kernel.gradient(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TYPED_TEST(KernelFamily, GradientIsZeroBelowOneMicrometre)
{
    const TypeParam kernel(1e-5, TypeParam::Smoothing::kSupportFactor, 3);
    EXPECT_EQ(kernel.gradient(9e-7f), 0.0f);
    EXPECT_EQ(kernel.gradient(vec3f(5e-7f, 0.0f, 0.0f)), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_NE(kernel.gradient(2e-6f), 0.0f);
    const vec3s lanes(simd_float4(0.0f, 5e-7f, 2e-6f, 1.0f), simd_float4(0.0f), simd_float4(0.0f));
    const vec3s g = kernel.gradient(lanes);
    EXPECT_EQ(g[0].lane(0), 0.0f) << "coincident particles";
    EXPECT_EQ(g[0].lane(1), 0.0f);
    EXPECT_NE(g[0].lane(2), 0.0f);
    EXPECT_EQ(g[0].lane(3), 0.0f) << "outside the support";
}

TYPED_TEST(KernelFamily, FourLanesEqualOne)
{
    const TypeParam kernel(0.05, TypeParam::Smoothing::kSupportFactor, 3);
    const float r = static_cast<float>(kernel.supportRadius());
    const vec3f offsets[8] = { vec3f(0.01f, 0.02f, -0.003f), vec3f(-0.04f, 0.0f, 0.01f), vec3f(0.0f, 0.0f, 0.0f),
        vec3f(r, 0.0f, 0.0f), vec3f(0.3f * r, 0.3f * r, 0.3f * r), vec3f(0.5f * r, 0.0f, 0.0f),
        vec3f(0.0f, -0.49f * r, 0.0f), vec3f(9999999.0f, 9999999.0f, 9999999.0f) };
    for (int base = 0; base < 8; base += 4) {
        vec3s lanes;
        simd_float4 distance;
        float d[4];
        for (int c = 0; c < 3; ++c)
            lanes[c] = simd_float4(offsets[base][c], offsets[base + 1][c], offsets[base + 2][c], offsets[base + 3][c]);
        for (int l = 0; l < 4; ++l)
            d[l] = offsets[base + l].length();
        distance = simd_float4(d[0], d[1], d[2], d[3]);
        const simd_float4 value = kernel.value(distance);
        const simd_float4 agnostic = kernel.radiusAgnosticValue(distance);
        const vec3s gradient = kernel.gradient(lanes);
        const vec3s agnosticGradient = kernel.radiusAgnosticGradient(lanes);
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE(base + l);
            const vec3f o = offsets[base + l];
            EXPECT_FLOAT_EQ(value.lane(l), kernel.value(d[l]));
            EXPECT_FLOAT_EQ(agnostic.lane(l), kernel.radiusAgnosticValue(d[l]));
            const vec3f g = kernel.gradient(o);
            const float scale = kernel.radiusAgnosticGradientCoefficient() / kernel.gradientCoefficient();
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(gradient[c].lane(l), g[c], 1e-6f * std::abs(kernel.gradientCoefficient()));
                EXPECT_NEAR(agnosticGradient[c].lane(l), g[c] * scale,
                    1e-6f * std::abs(kernel.radiusAgnosticGradientCoefficient()));
            }
        }
    }
}

TEST(CubicSplineKernel, JointAtOneHalfFromBothSides)
{
    const Kernel::CubicSplineKernel kernel(0.2, 2.0, 3);
    EXPECT_FLOAT_EQ(kernel.valueCoefficient(), static_cast<float>((8.0 / std::numbers::pi) / std::pow(2.0 * 0.2, 3.0)));
    for (double q : { 0.5 - 1e-6, 0.5, 0.5 + 1e-6 }) {
        SCOPED_TRACE(q);
        EXPECT_NEAR(shapeAt(kernel, q), 0.25, 1e-5);
        EXPECT_NEAR(derivativeAt(kernel, q), -1.5, 1e-4);
    }
    EXPECT_EQ(Kernel::Smoothing::CubicSpline::shape(0.5f), 0.25f);
    EXPECT_EQ(Kernel::Smoothing::CubicSpline::shapeDerivative(0.5f), -1.5f);
    EXPECT_EQ(Kernel::Smoothing::CubicSpline::shape(std::nextafter(0.5f, 0.0f)),
        6.0f * (std::pow(std::nextafter(0.5f, 0.0f), 3.0f) - std::pow(std::nextafter(0.5f, 0.0f), 2.0f)) + 1.0f)
        << "below 0.5 the inner branch";
    EXPECT_EQ(Kernel::Smoothing::CubicSpline::shape(1.0f), 0.0f);
}

TEST(WendlandKernel, FlatAtTheCentre)
{
    EXPECT_EQ(Kernel::Smoothing::WendlandC6_2h::shape(0.0f), 1.0f);
    EXPECT_EQ(Kernel::Smoothing::WendlandC6_2h::shapeDerivative(0.0f), 0.0f);
    EXPECT_EQ(Kernel::Smoothing::WendlandC6_24h::shape(1.0f), 0.0f);
    EXPECT_EQ(Kernel::Smoothing::WendlandC6_24h::shapeDerivative(1.0f), 0.0f);
}

TEST(SphSolverKernels, OwnAndBoundaryKernelsOfEveryFamily)
{
    TestSphSolver solver;
    solver.setSpacing(0.1);
    EXPECT_DOUBLE_EQ(solver.supportRadius(), 0.2);
    EXPECT_FLOAT_EQ(solver.neighborQueryRadius(), 0.2f);
    EXPECT_EQ(solver.cubicSplineKernels().own().spacing(), 0.1);
    EXPECT_EQ(solver.wendlandC6Kernels().own().supportFactor(), 2.0);
    EXPECT_EQ(solver.wendlandC6_24Kernels().own().supportFactor(), 2.4);
    EXPECT_DOUBLE_EQ(solver.wendlandC6_24Kernels().own().supportRadius(), 0.24);
    EXPECT_EQ(solver.wendlandC6Kernels().boundary().spacing(), 0.05) << "no gap: half the spacing";
    EXPECT_EQ(solver.cubicSplineKernels().own().dimension(), 3);

    // The wide family reaches 2.4 spacings; any other integer a script stores keeps the cubic spline's radius.
    for (const auto& [type, radius] : { std::pair { 2, 0.24 }, std::pair { 7, 0.2 }, std::pair { -1, 0.2 } }) {
        ASSERT_TRUE(solver.setProperty("densityKernelType", type));
        EXPECT_EQ(static_cast<int>(solver.densityKernelType()), type);
        EXPECT_DOUBLE_EQ(solver.supportRadius(), radius);
        EXPECT_FLOAT_EQ(solver.neighborQueryRadius(), static_cast<float>(radius));
    }
    ASSERT_TRUE(solver.setProperty("densityKernelType", 0));

    std::vector<double> radii;
    QObject::connect(&solver, &ParticleSolver::radiusChangedSignal, [&radii](double r) { radii.push_back(r); });
    solver.setSolverDimension(ParticleSolver::TwoDimensional);
    EXPECT_EQ(solver.cubicSplineKernels().own().dimension(), 2);
    EXPECT_EQ(solver.wendlandC6_24Kernels().boundary().dimension(), 2);
    EXPECT_EQ(radii, std::vector<double> { 0.2 });
}

TEST(SphSolverKernels, UnsupportedDimensionKeepsEveryKernel)
{
    TestSphSolver solver;
    solver.setSpacing(0.1);
    expectCriticalThrow<std::domain_error>(
        [&] { solver.setSolverDimension(static_cast<ParticleSolver::SolverDimension>(4)); },
        "Dimension is not supported by RadiusAgnosticKernel!");
    EXPECT_EQ(solver.cubicSplineKernels().own().dimension(), 3);
    EXPECT_EQ(solver.wendlandC6Kernels().own().dimension(), 3);
    EXPECT_EQ(solver.wendlandC6_24Kernels().boundary().dimension(), 3);
    EXPECT_DOUBLE_EQ(solver.supportRadius(), 0.2);
}

TEST(SphSolverKernels, PairSpacing)
{
    struct Case
    {
        double a, b, expected;
    };
    for (const Case& c : { Case { 1.0, 1.0, 1.0 }, Case { 1.0, 0.5, 0.82 }, Case { 0.5, 1.0, 0.82 },
             Case { 1.0, 0.8, 0.928 }, Case { 1.0, 0.25, 0.82 }, Case { 0.3, 0.3, 0.3 } }) {
        SCOPED_TRACE(c.b);
        EXPECT_NEAR(SphSolver::pairSpacing(c.a, c.b), c.expected, 1e-12);
    }
}

TEST(SphSolverKernels, PairwiseKernelsOfOneManager)
{
    SphManagerScene scene;
    TestSphSolver* coarse = scene.add(QStringLiteral("Coarse"));
    TestSphSolver* fine = scene.add(QStringLiteral("Fine"));
    TestSphSolver* equal = scene.add(QStringLiteral("Equal"));
    coarse->setSpacing(1.0);
    fine->setSpacing(0.8);
    equal->setSpacing(1.0);
    EXPECT_FLOAT_EQ(coarse->neighborQueryRadiusPairwise(fine), 2.0f)
        << "no pairwise kernel yet: the larger of the two radii";

    coarse->updateAllPairwiseKernels();
    const Kernel::CubicSplineKernel* pairwise = coarse->cubicSplineKernels().pairwise().get(fine->uniqueID());
    ASSERT_NE(pairwise, nullptr);
    EXPECT_NEAR(pairwise->spacing(), 0.928, 1e-12);
    ASSERT_NE(coarse->wendlandC6_24Kernels().pairwise().get(fine->uniqueID()), nullptr);
    EXPECT_EQ(coarse->wendlandC6_24Kernels().pairwise().get(fine->uniqueID())->supportFactor(), 2.4);
    EXPECT_EQ(coarse->cubicSplineKernels().pairwise().get(coarse->uniqueID()), nullptr) << "none for itself";
    EXPECT_EQ(coarse->cubicSplineKernels().pairwise().size(), 2u);
    EXPECT_EQ(coarse->cubicSplineKernels().pairwise().get(123456u), nullptr);

    EXPECT_NEAR(coarse->neighborQueryRadiusPairwise(fine), 1.856f, 1e-6f);
    EXPECT_NEAR(fine->neighborQueryRadiusPairwise(coarse), 1.856f, 1e-6f);
    EXPECT_FLOAT_EQ(coarse->neighborQueryRadiusPairwise(equal), 2.0f);

    fine->setSpacing(0.5);
    EXPECT_NEAR(coarse->cubicSplineKernels().pairwise().get(fine->uniqueID())->spacing(), 0.928, 1e-12)
        << "a spacing change alone does not rebuild the lists";
    coarse->prepareForSimulation();
    EXPECT_NEAR(coarse->cubicSplineKernels().pairwise().get(fine->uniqueID())->spacing(), 0.82, 1e-12);
}

TEST(SphSolverKernels, InteractionInfoBetweenSolversOfDifferentSpacing)
{
    SphManagerScene scene;
    TestSphSolver* coarse = scene.add(QStringLiteral("Coarse"));
    TestSphSolver* fine = scene.add(QStringLiteral("Fine"));
    TestSphSolver* equal = scene.add(QStringLiteral("Equal"));
    coarse->setSpacing(1.0);
    fine->setSpacing(0.5);
    equal->setSpacing(1.0);
    coarse->updatePairwiseKernels();

    const auto& set = coarse->wendlandC6Kernels();
    auto info = coarse->interactionInfo(set, *fine);
    EXPECT_EQ(info.m_kernel, &set.own()) << "mixed-spacing flag off";
    EXPECT_EQ(info.m_gradientScale, 1.0f);

    coarse->setMixedSpacing(true);
    EXPECT_EQ(coarse->interactionInfo(set, *equal).m_kernel, &set.own());
    EXPECT_EQ(coarse->interactionInfo(set, *coarse).m_gradientScale, 1.0f);
    info = coarse->interactionInfo(set, *fine);
    ASSERT_EQ(info.m_kernel, set.pairwise().get(fine->uniqueID()));
    EXPECT_FLOAT_EQ(info.m_gradientScale, static_cast<float>(0.125 / std::pow(0.82, 3.0)) * 1.04f);

    TestSphSolver stranger;
    stranger.setSpacing(0.5);
    EXPECT_EQ(coarse->interactionInfo(set, stranger).m_kernel, nullptr) << "no entry: no kernel";
}

TEST(SphSolverKernels, NoPairwiseKernelsAcrossTheMpiAssociation)
{
    SphManagerScene scene;
    TestSphSolver* distributed = scene.add(QStringLiteral("Distributed"));
    TestSphSolver* local = scene.add(QStringLiteral("Local"));
    distributed->setSpacing(1.0);
    local->setSpacing(0.5);
    TestSphSolver worker;
    TestSphSolver remote;
    distributed->linkMpiCompanions(&worker, &remote);

    distributed->updateAllPairwiseKernels();
    EXPECT_EQ(distributed->cubicSplineKernels().pairwise().size(), 0u);
    EXPECT_EQ(local->cubicSplineKernels().pairwise().size(), 0u);
    EXPECT_FLOAT_EQ(local->neighborQueryRadiusPairwise(distributed), 2.0f)
        << "without an entry the larger radius, never below the pair radius";
}

TEST(SphSolverKernels, NoManagerNoPairwiseKernels)
{
    TestSphSolver solver;
    solver.updateAllPairwiseKernels();
    solver.updatePairwiseKernels();
    EXPECT_EQ(solver.cubicSplineKernels().pairwise().size(), 0u);
}

namespace {

/// A solid with one cell of `count` boundary particles on the x axis, 0.1 apart, volume scale 1 + i / 10.
struct BoundaryCell
{
    explicit BoundaryCell(std::size_t count, double spacing = 0.05)
    {
        rigid.setSpacing(spacing);
        cell = rigid.createSubsampling();
        cell->particles()->resize(count);
        vec3f* positions = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        float* scales = cell->particles()->getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        for (std::size_t i = 0; i < count; ++i) {
            positions[i] = vec3f(0.1f * static_cast<float>(i), 0.0f, 0.0f);
            scales[i] = 1.0f + 0.1f * static_cast<float>(i);
            list.push_back(static_cast<std::uint32_t>(i));
        }
    }
    NeighborList neighbors() const { return NeighborList { list.data(), static_cast<std::uint16_t>(list.size()) }; }

    SphRigid rigid;
    RigidParticleSubsampling* cell = nullptr;
    std::vector<std::uint32_t> list;
};

/// Records what the loop hands over.
struct Recorder
{
    void operator()(const vec3s& x, const vec3s& v, const simd_float4& volume)
    {
        for (int l = 0; l < 4; ++l) {
            positions.push_back(vec3f(x[0].lane(l), x[1].lane(l), x[2].lane(l)));
            velocities.push_back(vec3f(v[0].lane(l), v[1].lane(l), v[2].lane(l)));
            volumes.push_back(volume.lane(l));
        }
        ++calls;
    }
    int calls = 0;
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<float> volumes;
};

} // namespace

TEST(RigidNeighborLoop, ListOfFiveGivesThreeSentinelLanesThatAddNothing)
{
    BoundaryCell boundary(5);
    boundary.rigid.setLinearVelocity(Math::vec3d(1.0, 0.0, 0.0));
    boundary.rigid.setAngularVelocity(Math::vec3d(0.0, 0.0, 2.0));
    Recorder recorder;
    boundary.cell->processRigidNeighborsVectorized(boundary.neighbors(), recorder);
    ASSERT_EQ(recorder.calls, 2);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(recorder.positions[k], vec3f(0.1f * k, 0.0f, 0.0f));
        EXPECT_FLOAT_EQ(recorder.volumes[k], 1.0f + 0.1f * k);
        // v + ω × x with ω = (0, 0, 2): (1, 0.2 k, 0).
        EXPECT_NEAR(recorder.velocities[k][0], 1.0f, 1e-6f);
        EXPECT_NEAR(recorder.velocities[k][1], 0.2f * k, 1e-6f);
    }
    for (int k = 5; k < 8; ++k) {
        EXPECT_EQ(recorder.positions[k], vec3f(9999999.0f, 9999999.0f, 9999999.0f));
        EXPECT_EQ(recorder.volumes[k], 0.0f);
    }

    // A gradient sum over the padded lanes equals the scalar sum exactly.
    const Kernel::CubicSplineKernel kernel(0.2, 2.0, 3);
    const vec3f xi(0.15f, 0.05f, 0.0f);
    vec3s sum;
    auto body = [&](const vec3s& x, const vec3s&, const simd_float4& volume) {
        const vec3s r(simd_float4(xi[0]) - x[0], simd_float4(xi[1]) - x[1], simd_float4(xi[2]) - x[2]);
        const vec3s g = kernel.gradient(r);
        for (int c = 0; c < 3; ++c)
            sum[c] += g[c] * volume;
    };
    boundary.cell->processRigidNeighborsVectorized(boundary.neighbors(), body);
    for (int c = 0; c < 3; ++c) {
        float lanes[4] = { sum[c].lane(0), sum[c].lane(1), sum[c].lane(2), sum[c].lane(3) };
        float expectedLanes[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        for (int k = 0; k < 5; ++k)
            expectedLanes[k % 4] += kernel.gradient(xi - recorder.positions[k])[c] * recorder.volumes[k];
        for (int l = 0; l < 4; ++l)
            EXPECT_EQ(lanes[l], expectedLanes[l]) << "component " << c << " lane " << l;
    }
}

TEST(RigidNeighborLoop, PerParticleVelocitiesComeFromTheVelocityColumn)
{
    BoundaryCell boundary(2);
    boundary.cell->registerVelocityBufferUser();
    boundary.cell->registerVelocityBufferUser();
    ASSERT_TRUE(boundary.cell->hasVelocityBuffer());
    vec3f* velocities = boundary.cell->particles()->getTypedBuffer<vec3f>("Velocity")->typedData();
    velocities[0] = vec3f(3.0f, 4.0f, 5.0f);
    velocities[1] = vec3f(-1.0f, 0.0f, 0.0f);
    boundary.rigid.setLinearVelocity(Math::vec3d(7.0, 0.0, 0.0));

    Recorder fromMotion;
    boundary.cell->processRigidNeighborsVectorized(boundary.neighbors(), fromMotion);
    EXPECT_EQ(fromMotion.velocities[0], vec3f(7.0f, 0.0f, 0.0f)) << "flag off: the rigid-body motion";

    boundary.rigid.setUseParticleVelocities(true);
    Recorder fromColumn;
    boundary.cell->processRigidNeighborsVectorized(boundary.neighbors(), fromColumn);
    EXPECT_EQ(fromColumn.velocities[0], vec3f(3.0f, 4.0f, 5.0f));
    EXPECT_EQ(fromColumn.velocities[1], vec3f(-1.0f, 0.0f, 0.0f));
    EXPECT_EQ(fromColumn.velocities[2], vec3f(9999999.0f, 9999999.0f, 9999999.0f)) << "the sentinel vector";

    boundary.cell->unregisterVelocityBufferUser();
    EXPECT_TRUE(boundary.cell->hasVelocityBuffer()) << "one user is left";
    boundary.cell->unregisterVelocityBufferUser();
    EXPECT_THROW(boundary.cell->unregisterVelocityBufferUser(), std::runtime_error) << "a release without a user";
    EXPECT_FALSE(boundary.cell->hasVelocityBuffer());
    EXPECT_EQ(boundary.cell->particles()->findBuffer("Velocity"), nullptr);
    EXPECT_FLOAT_EQ(boundary.cell->particleVolumeScale(1), 1.1f);
}

TEST(RigidNeighborLoop, OtherSamplingSpacingScalesVolumesByTheArea)
{
    TestSphSolver solver;
    solver.setSpacing(0.1); // rigid spacing 0.05 with no gap
    BoundaryCell same(3, 0.05);
    BoundaryCell coarser(3, 0.2);
    Recorder atRigidSpacing;
    solver.processRigidNeighborsVectorized(same.cell, same.neighbors(), atRigidSpacing);
    EXPECT_EQ(atRigidSpacing.volumes[1], 1.1f);
    Recorder scaled;
    solver.processRigidNeighborsVectorized(coarser.cell, coarser.neighbors(), scaled);
    const float factor = (0.2f * 0.2f) / (0.05f * 0.05f);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(scaled.volumes[k], (1.0f + 0.1f * k) * factor);
    EXPECT_EQ(scaled.volumes[3], 0.0f);
}

namespace {

class DistanceCorrectedSolver : public TestSphSolver
{
public:
    bool hasDistanceCorrection() const override { return true; }
};

} // namespace

TEST(RigidNeighborLoop, QueryRadiusTowardsBoundaryCells)
{
    BoundaryCell boundary(1, 0.04);
    TestSphSolver plain;
    DistanceCorrectedSolver corrected;
    plain.setSpacing(0.1);
    corrected.setSpacing(0.1);
    const float cellRadius = boundary.cell->neighborQueryRadius();
    EXPECT_FLOAT_EQ(plain.neighborQueryRadiusPairwise(boundary.cell), std::max(cellRadius, 0.2f));
    // Widened by half the solid's spacing.
    EXPECT_FLOAT_EQ(corrected.neighborQueryRadiusPairwise(boundary.cell),
        std::max(cellRadius, static_cast<float>(double { 0.2f } + 0.5 * 0.04)));
}
