// The viscosity models of a liquid: the cubic-spline shapes of the pair terms, the model table and the per-step
// constants, the Herschel-Bulkley-Papanastasiou law with its strain rate, y+ with the law of the wall and the
// momentum wall function, and the four-lane forms against the scalar ones.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/parallel/op_list.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/viscosity/compute_y_plus_solver_step.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/solvers/viscosity/wall_function.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/spatial/particle_neighbors.h"
#include "core/steps/particle_world_state.h"
#include "scene/scene_managers_support.h"
#include "solvers/sph_engine_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::simd_float4;
using Merix::Math::vec3f;
using Merix::Math::vec3s;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;
using Liquid = SphLiquidSolver;

namespace {

using HerschelBulkleyModel
    = ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity, ShearBulkDivergenceDiscretization>;
using NewtonianModel = ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
using XsphModel = ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;
using DummyModel = ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;

struct ViscosityScene
{
    MerixSolver* add()
    {
        auto* liquid = static_cast<MerixSolver*>(managed.create(QStringLiteral("Merix Solver")));
        liquid->initialize(Constants::InitMode::New);
        return liquid;
    }
    RigidManager* rigids() { return managed.scene.managerRoot()->simulationManager()->rigidManager(); }
    ManagedScene managed;
};

/// A main liquid outside a scene, of the main liquid's kind (object mask 0x08) as the collider sees it.
class LatticeLiquid : public MerixSolver
{
public:
    LatticeLiquid()
        : MerixSolver(nullptr)
    {
        m_objectMask = 0x0B;
    }
};

vec3f* positionsOf(Liquid& liquid)
{
    return liquid.particleColumns().getTypedBuffer<vec3f>("Position")->typedData();
}
vec3f* velocitiesOf(Liquid& liquid)
{
    return liquid.particleColumns().getTypedBuffer<vec3f>("Velocity")->typedData();
}

/// Every particle's own list holds the others within the liquid's kernel support; no external neighbours.
void storeOwnLists(Liquid& liquid)
{
    const std::size_t n = liquid.particleColumns().numItems();
    const float support = static_cast<float>(liquid.cubicSplineKernels().own().supportRadius());
    const vec3f* x = positionsOf(liquid);
    liquid.m_ownNeighbors.assign(n, kEmptyNeighborIndices);
    liquid.m_externalNeighbors.assign(n, kEmptyExternalNeighborInfo);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && (x[i] - x[j]).length() < support)
                liquid.m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j));
    liquid.setNeighborsReady(true);
}

/// A cubic lattice of side `side` at the liquid's spacing; returns the index of its centre.
std::size_t placeLattice(Liquid& liquid, int side)
{
    liquid.resizeParticlesVector(static_cast<std::size_t>(side * side * side), false);
    const auto s = static_cast<float>(liquid.spacing());
    vec3f* x = positionsOf(liquid);
    std::size_t i = 0;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
            for (int c = 0; c < side; ++c)
                x[i++] = vec3f(static_cast<float>(c) * s, static_cast<float>(b) * s, static_cast<float>(a) * s);
    const int half = side / 2;
    return static_cast<std::size_t>((half * side + half) * side + half);
}

float laneOf(simd_float4 v, int k)
{
    return v.lane(k);
}

} // namespace

// Shapes.

TEST(ViscosityKernel, ShapesMeetAtTheBranchPointAndTheGradientFactorIgnoresCoincidentParticles)
{
    using namespace ViscosityKernel;
    EXPECT_FLOAT_EQ(w(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(w(0.5f), 0.25f);
    EXPECT_FLOAT_EQ(w(std::nextafter(0.5f, 0.0f)), 0.25f);
    EXPECT_EQ(w(1.0f), 0.0f);
    EXPECT_EQ(w(3.0f), 0.0f);
    EXPECT_FLOAT_EQ(wPrime(0.5f), -1.5f);
    EXPECT_FLOAT_EQ(wPrime(std::nextafter(0.5f, 0.0f)), -1.5f);
    EXPECT_EQ(wPrime(0.0f), 0.0f);
    EXPECT_EQ(wPrime(1.0f), 0.0f);

    const Kernel::CubicSplineKernel kernel(0.02, 2.0, 3);
    const Factors factors(kernel);
    for (const float r : { 0.0f, 1e-7f, 1e-6f })
        EXPECT_EQ(gradientFactor(kernel, r), 0.0f) << r;
    EXPECT_LT(gradientFactor(kernel, 0.01f), 0.0f);
    EXPECT_EQ(value(kernel, 0.0f), kernel.radiusAgnosticValueCoefficient());

    // Every four-lane form equals the scalar one, lane by lane, across both branches, the cut and r = 0.
    const float rs[8] = { 0.0f, 1e-6f, 0.003f, 0.01f, 0.02f, 0.033f, 0.04f, 0.07f };
    for (int g = 0; g < 2; ++g) {
        const simd_float4 r(rs[4 * g], rs[4 * g + 1], rs[4 * g + 2], rs[4 * g + 3]);
        const simd_float4 q = r * simd_float4(kernel.inverseSupportRadius());
        for (int k = 0; k < 4; ++k) {
            const float rk = rs[4 * g + k];
            EXPECT_EQ(laneOf(w(q), k), w(rk * kernel.inverseSupportRadius()));
            EXPECT_EQ(laneOf(wPrime(q), k), wPrime(rk * kernel.inverseSupportRadius()));
            EXPECT_EQ(laneOf(value(kernel, r), k), value(kernel, rk));
            EXPECT_EQ(laneOf(gradientFactor(kernel, r), k), gradientFactor(kernel, rk));
            EXPECT_EQ(laneOf(factors.gradientFactor(r), k), gradientFactor(kernel, rk));
            EXPECT_EQ(laneOf(factors.value(r), k), value(kernel, rk));
        }
    }
}

// Model table and per-step constants.

TEST(ViscosityModels, EachModelValueBuildsItsLawAndDiscretisation)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    struct Case
    {
        Liquid::ViscosityModel model;
        bool (*is)(const ViscosityComputer*);
    };
    const Case cases[] = {
        { Liquid::ViscosityModel::Newtonian,
            [](const ViscosityComputer* m) { return !!dynamic_cast<const NewtonianModel*>(m); } },
        { Liquid::ViscosityModel::HerschelBulkley,
            [](const ViscosityComputer* m) { return !!dynamic_cast<const HerschelBulkleyModel*>(m); } },
        { Liquid::ViscosityModel::XSPH,
            [](const ViscosityComputer* m) { return !!dynamic_cast<const XsphModel*>(m); } },
        { Liquid::ViscosityModel::None,
            [](const ViscosityComputer* m) { return !!dynamic_cast<const DummyModel*>(m); } },
        { static_cast<Liquid::ViscosityModel>(7),
            [](const ViscosityComputer* m) { return !!dynamic_cast<const DummyModel*>(m); } },
    };
    for (const Case& c : cases) {
        const std::unique_ptr<ViscosityComputer> model = liquid->createViscosityObject(c.model);
        EXPECT_TRUE(c.is(model.get())) << static_cast<int>(c.model);
    }
}

TEST(ViscosityModels, ShearBulkScaleFollowsTheLegacySettings)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    ShearBulkDivergenceDiscretization discretization(liquid);
    struct Case
    {
        double spacing;
        bool legacy;
        bool artificial;
        double scaleOverRho; // negative: the plain scale 2
    };
    const Case cases[] = {
        { 0.03, false, true, -1.0 },
        { 0.001, false, false, -1.0 },
        { 0.03, true, true, 9.0 },
        { 0.03, true, false, 0.01 },
        { 0.001, true, true, 0.01 },
        { 0.0105, true, true, 0.5 * 0.01 + 0.5 * 10000.0 * 0.0105 * 0.0105 },
    };
    for (const Case& c : cases) {
        liquid->setSpacing(c.spacing);
        liquid->setUseLegacyViscosityValues(c.legacy);
        liquid->setAddArtificialViscosity(c.artificial);
        discretization.preprocess();
        const double expected = c.scaleOverRho < 0.0 ? 2.0 : c.scaleOverRho * liquid->restDensity();
        EXPECT_FLOAT_EQ(discretization.viscosityScale(), static_cast<float>(expected)) << c.spacing << c.legacy;
        EXPECT_FLOAT_EQ(discretization.regularisation(), static_cast<float>(0.01 * c.spacing * c.spacing));
    }
}

TEST(ViscosityModels, BoundaryConstantsFollowTheGapAndTheDistanceCorrection)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    const double s = liquid->spacing();
    XsphDivergenceDiscretization xsph(liquid);
    DummyDivergenceDiscretization dummy(liquid);
    struct Case
    {
        bool noGap;
        bool correction;
        float factor;
        double offset;
    };
    for (const Case& c : { Case { false, false, 1.0f, 0.0 }, Case { true, false, 1.9f, 0.0 },
             Case { false, true, 1.0f, 0.5 * s }, Case { true, true, 1.9f, 0.25 * s } }) {
        liquid->setNoBoundaryGap(c.noGap);
        liquid->setFrictionDistanceCorrection(c.correction);
        xsph.preprocess();
        dummy.preprocess();
        for (const float factor : { xsph.boundaryDistanceFactor(), dummy.boundaryDistanceFactor() })
            EXPECT_EQ(factor, c.factor);
        for (const float offset : { xsph.frictionDistanceOffset(), dummy.frictionDistanceOffset() })
            EXPECT_FLOAT_EQ(offset, static_cast<float>(c.offset));
    }
    EXPECT_EQ(dummy.viscosityScale(), 0.0f);
    // XSPH scales by the scene's inverse time step, and by 1 without a scene.
    EXPECT_FLOAT_EQ(xsph.viscosityScale(), static_cast<float>(1.0 / scene.managed.scene.sceneState().m_timeStep));
    MerixSolver alone(nullptr);
    XsphDivergenceDiscretization sceneless(&alone);
    sceneless.preprocess();
    EXPECT_EQ(sceneless.viscosityScale(), 1.0f);
}

TEST(ViscosityModels, FrictionIsHalfTheRoughnessTimesTheViscosityForEveryModel)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    SphRigid solid;
    solid.setRoughness(0.8);
    for (const auto model : { Liquid::ViscosityModel::None, Liquid::ViscosityModel::Newtonian,
             Liquid::ViscosityModel::HerschelBulkley, Liquid::ViscosityModel::XSPH }) {
        const std::unique_ptr<ViscosityComputer> computer = liquid->createViscosityObject(model);
        const ApparentDynamicFriction<float> friction = computer->apparentDynamicFriction(&solid, { 2.0f, 3.0f });
        EXPECT_FLOAT_EQ(friction.shear, 0.8f);
        EXPECT_FLOAT_EQ(friction.bulk, 1.2f);
        EXPECT_EQ(computer->spatiallyConstantDynamicViscosity().shear, 0.001f);
    }
}

TEST(ViscosityModels, ParametersOfTheWrongLawAreRefusedAndTheOldOnesKept)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    liquid->resizeParticlesVector(1, false);
    HerschelBulkleyModel model(liquid);
    model.preprocess(std::make_unique<HerschelBulkleyPapanastasiouViscosity::Properties>(2.0, 3.0, 10.0));
    const auto* before = model.law().parameters();
    const auto refuse = [&](std::unique_ptr<const ViscosityProperties> properties) {
        expectCriticalThrow<std::invalid_argument>([&] { model.preprocess(std::move(properties)); },
            "The viscosity property provided has not the expected type");
    };
    refuse(std::make_unique<NewtonianViscosity::Properties>());
    refuse(nullptr);
    EXPECT_EQ(model.law().parameters(), before);
    liquid->particleColumns().getTypedBuffer<float>("strain rate")->typedData()[0] = 2.0f;
    const float yield = static_cast<float>((1.0 - std::exp(-20.0)) * 3.0 / 2.0);
    EXPECT_FLOAT_EQ(model.apparentDynamicViscosity(0).shear, 0.002f + yield);

    NewtonianModel newtonian(liquid);
    expectCriticalThrow<std::invalid_argument>(
        [&] { newtonian.preprocess(std::make_unique<HerschelBulkleyPapanastasiouViscosity::Properties>()); },
        "The viscosity property provided has not the expected type");
    newtonian.preprocess(std::make_unique<NewtonianViscosity::Properties>());
    EXPECT_EQ(newtonian.apparentDynamicViscosity(0).bulk, 0.003f);
}

// Herschel-Bulkley-Papanastasiou and its strain rate.

TEST(HerschelBulkleyViscosity, TheStrainRateColumnLivesExactlyAsLongAsTheLaw)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    BufferSet& columns = liquid->particleColumns();
    EXPECT_EQ(columns.findBuffer("strain rate"), nullptr);
    {
        HerschelBulkleyModel model(liquid);
        const BufferSet::AbstractBuffer* column = columns.findBuffer("strain rate");
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->flags(), 0x3u);
    }
    EXPECT_EQ(columns.findBuffer("strain rate"), nullptr);
    liquid->setViscosityModel(Liquid::ViscosityModel::HerschelBulkley);
    EXPECT_NE(columns.findBuffer("strain rate"), nullptr);
    liquid->setViscosityModel(Liquid::ViscosityModel::Newtonian);
    EXPECT_EQ(columns.findBuffer("strain rate"), nullptr);
}

TEST(HerschelBulkleyViscosity, ZeroRateGivesZeroAndTheNewtonianLimitMatchesNewtonian)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    liquid->resizeParticlesVector(3, false);
    HerschelBulkleyModel model(liquid);
    float* rates = liquid->particleColumns().getTypedBuffer<float>("strain rate")->typedData();
    rates[0] = 0.0f;
    rates[1] = 5.0f;
    rates[2] = 0.01f;
    // Before the first preprocess the law has no parameters: the consistency, never a null dereference.
    EXPECT_EQ(model.apparentDynamicViscosity(1).shear, 0.001f);
    EXPECT_EQ(model.apparentDynamicViscosity(1).bulk, 0.003f);
    EXPECT_EQ(model.apparentDynamicViscosity(0).shear, 0.0f);

    model.preprocess(std::make_unique<HerschelBulkleyPapanastasiouViscosity::Properties>(1.0, 0.0, 100.0));
    NewtonianModel newtonian(liquid);
    newtonian.preprocess(std::make_unique<NewtonianViscosity::Properties>());
    for (const std::size_t i : { std::size_t { 1 }, std::size_t { 2 } }) {
        EXPECT_EQ(model.apparentDynamicViscosity(i).shear, newtonian.apparentDynamicViscosity(i).shear);
        EXPECT_EQ(model.apparentDynamicViscosity(i).bulk, newtonian.apparentDynamicViscosity(i).bulk);
    }
    const ApparentDynamicViscosity<float> zero = model.apparentDynamicViscosity(0);
    EXPECT_EQ(zero.shear, 0.0f);
    EXPECT_EQ(zero.bulk, 0.0f);
}

TEST(HerschelBulkleyViscosity, StrainRateOfShearRotationAndLoneParticles)
{
    Merix::Test::NeighborPoolScope pool;
    LatticeLiquid lattice;
    MerixSolver* liquid = &lattice;
    const std::size_t centre = placeLattice(*liquid, 7);
    storeOwnLists(*liquid);
    HerschelBulkleyModel model(liquid);
    const float* rates = liquid->particleColumns().getTypedBuffer<float>("strain rate")->typedData();
    const std::size_t n = liquid->particleColumns().numItems();
    const vec3f* x = positionsOf(*liquid);
    vec3f* v = velocitiesOf(*liquid);

    for (const float c : { 3.0f, -0.5f }) {
        for (std::size_t i = 0; i < n; ++i)
            v[i] = vec3f(c * x[i][1], 0.0f, 0.0f);
        const double rate = model.law().updateStrainRate(centre);
        EXPECT_NEAR(rate, std::abs(c), 0.03 * std::abs(c)) << c;
        EXPECT_EQ(rates[centre], static_cast<float>(rate));
    }
    // A rigid rotation about the lattice centre has no strain.
    const vec3f axis(0.3f, -0.2f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const vec3f r = x[i] - x[centre];
        v[i] = vec3f(axis[1] * r[2] - axis[2] * r[1], axis[2] * r[0] - axis[0] * r[2], axis[0] * r[1] - axis[1] * r[0]);
    }
    EXPECT_NEAR(model.law().updateStrainRate(centre), 0.0, 1e-5);
    // With stored lists the model computes the rate itself.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = vec3f(2.0f * x[i][1], 0.0f, 0.0f);
    model.preprocess(std::make_unique<HerschelBulkleyPapanastasiouViscosity::Properties>(1.0, 0.0, 100.0));
    EXPECT_NEAR(model.apparentDynamicViscosity(centre).shear, 0.001f, 1e-9f);
    EXPECT_NEAR(rates[centre], 2.0f, 0.06f);

    // A particle without neighbours.
    liquid->m_ownNeighbors[0] = kEmptyNeighborIndices;
    EXPECT_EQ(model.law().updateStrainRate(0), 0.0);
    EXPECT_EQ(model.apparentDynamicViscosity(0).shear, 0.0f);
}

// Pair force densities.

TEST(ViscosityModels, FourLaneForceDensitiesEqualTheScalarOnesLaneByLane)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setFrictionDistanceCorrection(true);
    const Kernel::CubicSplineKernel& kernel = liquid->cubicSplineKernels().own();
    NewtonianModel shearBulk(liquid);
    XsphModel xsph(liquid);
    DummyModel dummy(liquid);
    shearBulk.preprocess(std::make_unique<NewtonianViscosity::Properties>());
    xsph.preprocess(std::make_unique<NewtonianViscosity::Properties>());
    const ViscosityComputer* models[] = { &shearBulk, &xsph, &dummy };

    // Lane 0 coincident, lane 1 inside the friction offset, lane 2 inside, lane 3 beyond the support.
    const vec3f x[4] = { vec3f(0, 0, 0), vec3f(0.004f, 0.001f, 0), vec3f(0.013f, -0.007f, 0.004f), vec3f(0.05f, 0, 0) };
    const vec3f v[4] = { vec3f(1, 2, 3), vec3f(-1, 0.5f, 0), vec3f(0.2f, -0.3f, 0.9f), vec3f(1, 1, 1) };
    const ApparentDynamicViscosity<float> mi[4] = { { 1, 2 }, { 0.5f, 0.1f }, { 0.001f, 0.003f }, { 2, 2 } };
    const ApparentDynamicViscosity<float> mj[4] = { { 3, 1 }, { 0.25f, 0.7f }, { 0.002f, 0.001f }, { 1, 1 } };
    auto packLanes = [](const vec3f(&a)[4]) {
        return vec3s(simd_float4(a[0][0], a[1][0], a[2][0], a[3][0]), simd_float4(a[0][1], a[1][1], a[2][1], a[3][1]),
            simd_float4(a[0][2], a[1][2], a[2][2], a[3][2]));
    };
    auto packMu = [](const ApparentDynamicViscosity<float>(&m)[4]) {
        return ApparentDynamicViscosity<simd_float4> { simd_float4(m[0].shear, m[1].shear, m[2].shear, m[3].shear),
            simd_float4(m[0].bulk, m[1].bulk, m[2].bulk, m[3].bulk) };
    };
    float r[4];
    for (int k = 0; k < 4; ++k)
        r[k] = x[k].length();
    const simd_float4 r4(r[0], r[1], r[2], r[3]);
    const ApparentDynamicFriction<simd_float4> friction4 { simd_float4(0.4f), simd_float4(0.6f) };
    for (const ViscosityComputer* model : models) {
        const auto fluid4 = model->forceDensityFluid(kernel, packMu(mi), packMu(mj), packLanes(v), packLanes(x), r4);
        const auto boundary4 = model->forceDensityBoundary(friction4, packLanes(v), packLanes(x), r4);
        for (int k = 0; k < 4; ++k) {
            const auto fluid = model->forceDensityFluid(kernel, mi[k], mj[k], v[k], x[k], r[k]);
            const auto boundary = model->forceDensityBoundary({ 0.4f, 0.6f }, v[k], x[k], r[k]);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(laneOf(fluid4.shear[c], k), fluid.shear[c]) << k;
                EXPECT_EQ(laneOf(fluid4.bulk[c], k), fluid.bulk[c]) << k;
                EXPECT_EQ(laneOf(boundary4.shear[c], k), boundary.shear[c]) << k;
                EXPECT_EQ(laneOf(boundary4.bulk[c], k), boundary.bulk[c]) << k;
                EXPECT_FALSE(std::isnan(boundary.shear[c]));
            }
        }
    }

    // The shear/bulk pair term by hand: K μ̄ F v and K μ̄_b 2.5 F (x·v)/(|x|² + ε) x with K = 2.
    const float f = ViscosityKernel::gradientFactor(kernel, r[2]);
    const auto pair = shearBulk.forceDensityFluid(kernel, mi[2], mj[2], v[2], x[2], r[2]);
    EXPECT_FLOAT_EQ(pair.shear[2], 2.0f * 0.0015f * f * v[2][2]);
    const float eps = static_cast<float>(0.01 * liquid->spacing() * liquid->spacing());
    EXPECT_FLOAT_EQ(pair.bulk[0], 2.0f * 0.002f * 2.5f * f * x[2].dot(v[2]) / (x[2].dot(x[2]) + eps) * x[2][0]);
    // Coincident and offset-shortened boundary pairs add no shear/bulk force; XSPH weights them with w(0).
    EXPECT_EQ(shearBulk.forceDensityFluid(kernel, mi[0], mj[0], v[0], x[0], 0.0f).shear[0], 0.0f);
    EXPECT_EQ(shearBulk.forceDensityBoundary({ 0.4f, 0.6f }, v[1], x[1], r[1]).shear[0], 0.0f);
    const float sigma = kernel.radiusAgnosticValueCoefficient();
    EXPECT_FLOAT_EQ(xsph.forceDensityBoundary({ 0.4f, 0.6f }, v[1], x[1], r[1]).shear[0],
        -sigma * xsph.discretization().viscosityScale() * 0.4f * v[1][0]);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(dummy.forceDensityFluid(kernel, mi[2], mj[2], v[2], x[2], r[2]).shear[c], 0.0f);
}

TEST(ViscosityModels, BoundaryTermsAreZeroFromTheirReachOnAndNotWellBeforeIt)
{
    // The forces on solids skip the friction term from its reach on: there it must be the zero vector, for every
    // gap and distance correction, and the reach must not lie far beyond where the kernel ends.
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    const auto s = static_cast<float>(liquid->spacing());
    for (const bool noGap : { false, true }) {
        for (const bool correction : { false, true }) {
            liquid->setNoBoundaryGap(noGap);
            liquid->setFrictionDistanceCorrection(correction);
            NewtonianModel shearBulk(liquid);
            XsphModel xsph(liquid);
            DummyModel dummy(liquid);
            shearBulk.preprocess(std::make_unique<NewtonianViscosity::Properties>());
            xsph.preprocess(std::make_unique<NewtonianViscosity::Properties>());
            EXPECT_EQ(dummy.boundaryReach(), 0.0f);
            for (const ViscosityComputer* model :
                { static_cast<const ViscosityComputer*>(&shearBulk), static_cast<const ViscosityComputer*>(&xsph) }) {
                const float reach = model->boundaryReach();
                ASSERT_TRUE(std::isfinite(reach));
                EXPECT_GT(reach, 0.5f * s);
                const vec3f v(0.3f, -1.2f, 0.7f);
                bool nonZeroBefore = false;
                for (int k = 0; k <= 400; ++k) {
                    const float r = reach * (0.9f + 0.001f * static_cast<float>(k));
                    const vec3f x = vec3f(0.6f, -0.48f, 0.64f) * r;
                    const auto f = model->forceDensityBoundary({ 0.4f, 0.6f }, v, x, x.length());
                    const bool zero = f.shear == vec3f(0.0f, 0.0f, 0.0f) && f.bulk == vec3f(0.0f, 0.0f, 0.0f);
                    if (x.length() >= reach)
                        EXPECT_TRUE(zero) << noGap << correction << " at " << x.length() / reach;
                    else if (!zero)
                        nonZeroBefore = true;
                }
                EXPECT_TRUE(nonZeroBefore) << noGap << correction;
            }
        }
    }
}

// y+ and the wall functions.

TEST(YPlus, LawOfTheWallAndMomentumWallFunction)
{
    EXPECT_NEAR(modify_E(9.8), 7.7257, 5e-5);
    EXPECT_NEAR(YPlusComputer::computeYPlus(0.41, 1.0, 0.001, 1e-6, 9.8), 63.5158, 5e-5);
    const double yPlus = YPlusComputer::computeYPlus(0.41, 1.0, 0.001, 1e-6, 9.8);
    EXPECT_NEAR(yPlus * reichardtVelocity(0.41, yPlus, modify_E(9.8)), 1000.0, 0.1);
    EXPECT_LT(YPlusComputer::computeYPlus(0.41, 0.0, 0.001, 1e-6, 9.8), 0.001);
    EXPECT_EQ(YPlusComputer::computeYPlus(0.41, 1e6, 1.0, 1e-6, 9.8), 300.0);

    const double mu = 0.001;
    const double rho = 998.2071;
    // In the laminar sublayer (y+/u+ ≤ 1) the laminar viscosity, above it more.
    ASSERT_LE(1.0 / reichardtVelocity(0.41, 1.0, modify_E(9.8)), 1.0);
    EXPECT_DOUBLE_EQ(MomentumWallFunction::apparentDynamicViscosity(0.41, 1.0, mu, 9.8, rho), (mu / rho) * rho);
    EXPECT_GT(MomentumWallFunction::apparentDynamicViscosity(0.41, 100.0, mu, 9.8, rho), 1.5 * mu);
    EXPECT_EQ(MomentumWallFunction::apparentDynamicViscosity(0.41, 100.0, 0.0, 9.8, rho), 0.0);
    // The bulk call (y+ = 0) passes the viscosity through.
    EXPECT_FLOAT_EQ(
        static_cast<float>(MomentumWallFunction::apparentDynamicViscosity(0.41, 0.0, 0.003, 9.8, rho)), 0.003f);
}

TEST(YPlus, ColumnsHoldStorageExactlyWhileASolidUsesAWallFunction)
{
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    liquid->resizeParticlesVector(4, false);
    auto* box = static_cast<SphRigid*>(scene.managed.create(QStringLiteral("Box")));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->wallFunctionRoughnessFactor(), 9.8);
    BufferSet& columns = liquid->particleColumns();
    liquid->prepareNonsimulationData();
    const BufferSet::AbstractBuffer* yPlus = columns.findBuffer("y+");
    const BufferSet::AbstractBuffer* roughness = columns.findBuffer("roughness factor");
    ASSERT_NE(yPlus, nullptr);
    ASSERT_NE(roughness, nullptr);
    EXPECT_EQ(yPlus->flags(), 0xBu);
    EXPECT_EQ(roughness->flags(), 0xBu);
    EXPECT_FALSE(yPlus->isEnabled());

    for (const int which : { 0, 1 }) {
        (which == 0 ? box->setUseMomentumWallFunction(true) : box->setUseThermalWallFunction(true));
        scene.rigids()->updateUseWallFunctions();
        liquid->prepareNonsimulationData();
        EXPECT_TRUE(yPlus->isEnabled());
        EXPECT_TRUE(roughness->isEnabled());
        EXPECT_EQ(yPlus->size(), 4u);
        box->setUseMomentumWallFunction(false);
        box->setUseThermalWallFunction(false);
        scene.rigids()->updateUseWallFunctions();
        liquid->prepareNonsimulationData();
        EXPECT_FALSE(yPlus->isEnabled());
    }

    // Without the component a wall function cannot be made; destroying the component removes its columns.
    std::unique_ptr<Component> component = liquid->takeComponent(liquid->findComponent<YPlusComponent>());
    ASSERT_NE(component, nullptr);
    expectCriticalThrow<std::invalid_argument>(
        [&] { MomentumWallFunction wall(liquid); }, "The solver provided neeeds to have a y+ component");
    component.reset();
    EXPECT_EQ(columns.findBuffer("y+"), nullptr);
    EXPECT_EQ(columns.findBuffer("roughness factor"), nullptr);
}

TEST(YPlus, ParticleAboveAPlateGetsItsWallDistanceAndRoughness)
{
    Merix::Test::NeighborPoolScope pool;
    ViscosityScene scene;
    MerixSolver* liquid = scene.add();
    const double s = liquid->spacing();
    liquid->resizeParticlesVector(2, false);
    positionsOf(*liquid)[0] = vec3f(0.0f, 0.0f, static_cast<float>(0.5 * s));
    positionsOf(*liquid)[1] = vec3f(1.0f, 1.0f, 1.0f);
    velocitiesOf(*liquid)[0] = vec3f(0.7f, 0.0f, -0.2f);

    SphRigid solid;
    solid.setSpacing(s);
    solid.setWallFunctionRoughnessFactor(12.0);
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    std::vector<vec3f> plate;
    for (int y = -6; y <= 6; ++y)
        for (int x = -6; x <= 6; ++x)
            plate.emplace_back(static_cast<float>(x * s), static_cast<float>(y * s), 0.0f);
    cell->particles()->resize(plate.size());
    vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t k = 0; k < plate.size(); ++k) {
        world[k] = plate[k];
        cell->volumeScales()[k] = 1.0f;
    }
    liquid->m_ownNeighbors.assign(2, kEmptyNeighborIndices);
    liquid->m_externalNeighbors.assign(2, kEmptyExternalNeighborInfo);
    ExternalNeighborInfo& external = liquid->m_externalNeighbors[0];
    external.openGroup(cell, true);
    for (std::size_t k = 0; k < plate.size(); ++k)
        external.append(static_cast<std::uint32_t>(k));
    liquid->m_ownNeighbors[0].finalizeNeighbors(&external);
    liquid->m_ownNeighbors[1].finalizeNeighbors(&liquid->m_externalNeighbors[1]);

    const auto [yPlus, roughness] = YPlusComputer::computeYPlus(liquid, 0);
    EXPECT_NEAR(roughness, 12.0, 1e-6);
    const double nu = liquid->dynamicShearViscosity() / liquid->restDensity();
    EXPECT_NEAR(yPlus, YPlusComputer::computeYPlus(0.41, 0.7, 0.5 * s, nu, 12.0), 1e-3 * yPlus);
    const auto lone = YPlusComputer::computeYPlus(liquid, 1);
    EXPECT_EQ(lone.first, 0.0);
    EXPECT_EQ(lone.second, 0.0);

    // The strain rate sees the plate: a particle sliding over a resting plate is sheared, one moving with it not.
    {
        HerschelBulkleyModel model(liquid);
        EXPECT_GT(model.law().updateStrainRate(0), 1.0);
        solid.setLinearVelocity(Merix::Math::vec3d(0.7, 0.0, -0.2));
        EXPECT_NEAR(model.law().updateStrainRate(0), 0.0, 1e-4);
        EXPECT_EQ(model.law().updateStrainRate(1), 0.0);
    }

    // The step makes the missing component and fills it; with disabled columns it maps nothing.
    ParticleWorldState state;
    ComputeYPlusSolverStep step;
    step.addInstance(liquid);
    ASSERT_EQ(liquid->findComponent<YPlusComponent>(), nullptr);
    step.execute(state);
    auto* component = liquid->findComponent<YPlusComponent>();
    ASSERT_NE(component, nullptr);
    EXPECT_FALSE(component->isYPlusEnabled());
    component->enableBuffers(true);
    step.execute(state);
    EXPECT_FLOAT_EQ(component->yPlus(0), static_cast<float>(yPlus));
    EXPECT_FLOAT_EQ(component->roughnessFactor(0), 12.0f);
    EXPECT_EQ(component->yPlus(1), 0.0f);

    // A handled particle takes the wall-function viscosity, an unhandled one the law's.
    MomentumWallFunction wall(liquid);
    EXPECT_TRUE(wall.isParticleHandled(0));
    EXPECT_FALSE(wall.isParticleHandled(1));
    const ApparentDynamicViscosity<float> mu = wall.apparentDynamicViscosity(0);
    EXPECT_FLOAT_EQ(mu.bulk, 0.003f);
    EXPECT_FLOAT_EQ(mu.shear,
        static_cast<float>(MomentumWallFunction::apparentDynamicViscosity(
            0.41, component->yPlus(0), 0.001, component->roughnessFactor(0), liquid->restDensity())));

    // Even the model without viscosity gives a handled particle the wall-function viscosity.
    auto* box = static_cast<SphRigid*>(scene.managed.create(QStringLiteral("Box")));
    box->setUseMomentumWallFunction(true);
    scene.rigids()->updateUseWallFunctions();
    DummyModel none(liquid);
    none.preprocess(std::make_unique<DummyViscosity::Properties>());
    ASSERT_NE(none.wallFunction(), nullptr);
    EXPECT_EQ(none.apparentDynamicViscosity(0).shear, mu.shear);
    EXPECT_EQ(none.apparentDynamicViscosity(1).shear, 0.0f);
    // The wall function stays when the switch goes off; the law answers again.
    box->setUseMomentumWallFunction(false);
    scene.rigids()->updateUseWallFunctions();
    none.preprocess(std::make_unique<DummyViscosity::Properties>());
    EXPECT_NE(none.wallFunction(), nullptr);
    EXPECT_EQ(none.apparentDynamicViscosity(0).shear, 0.0f);
}
