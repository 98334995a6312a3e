// The ray march through the liquids' field: where rays meet a lattice ball and with which normals and media,
// clipping cuts, the march step, earlier hits, the colour of a medium an earlier hit lies in, and a rendered
// picture of the ball.

#include "core/domains/clipping_object.h"
#include "core/rendering/builtin_materials.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/image.h"
#include "fluid_surface_test_support.h"

#include <QtCore/QVariant>

#include <cmath>
#include <limits>

using namespace Merix::Core;
using namespace Merix::Test::FluidSurface;
using Merix::Math::vec3f;

namespace {

constexpr float kBallRadius = 10.0f * kLatticeSpacing;

struct FluidMarch : FluidSurfaceScene
{
    ParticleSolver* ball = nullptr;

    void addBall() { ball = addLiquid("Liquid", kLatticeSpacing, latticeBall(kLatticeSpacing, kBallRadius)); }
    static vec3f normalOf(const TracerIntersection& hit)
    {
        return vec3f(hit.hit.m_Auxiliary[0], hit.hit.m_Auxiliary[1], hit.hit.m_Auxiliary[2]);
    }
};

TEST_F(FluidMarch, RaysMeetTheBallAtItsOuterParticlesWithRadialNormalsAndEnterTheLiquid)
{
    addBall();
    const vec3f directions[] = { vec3f(1, 0, 0), vec3f(0, -1, 0), vec3f(0, 0, 1), vec3f(1, 1, 1), vec3f(-1, 2, -3),
        vec3f(0.3f, -0.2f, 1.0f) };
    for (const auto method : { MerixRenderer::ZB_DensityCorrected, MerixRenderer::Density_Adaptive }) {
        SCOPED_TRACE(method);
        renderer->setProperty("sdfMethod", static_cast<int>(method));
        build();
        for (const vec3f& direction : directions) {
            const vec3f out = direction / direction.length();
            SCOPED_TRACE(testing::Message() << out[0] << " " << out[1] << " " << out[2]);
            const vec3f origin = out * 1.0f;
            const TracerIntersection hit = trace(origin, out * -1.0f);
            ASSERT_TRUE(hit.hasHit);
            const vec3f p = origin - out * hit.hit.m_Distance;
            EXPECT_GT(p.length(), kBallRadius - kLatticeSpacing);
            EXPECT_LT(p.length(), kBallRadius + kLatticeSpacing);
            const vec3f radial = p / p.length();
            EXPECT_GT(normalOf(hit).dot(radial), std::cos(20.0f * 3.14159265f / 180.0f));
            EXPECT_EQ(hit.material, renderer->defaultColorMaterial());
            EXPECT_EQ(static_cast<ParticleSolver*>(hit.nextMedium.solver), ball);
            EXPECT_EQ(hit.medium.solver, nullptr);
            EXPECT_FLOAT_EQ(hit.transparency, static_cast<float>(1.0 - ball->opacity()));
        }
    }
}

TEST_F(FluidMarch, ARayFromInsideReportsWhereItLeavesWithTheLiquidAsItsMedium)
{
    addBall();
    build();
    const TracerIntersection hit = trace(vec3f(0.001f, 0.002f, 0.0f), vec3f(1, 0, 0));
    ASSERT_TRUE(hit.hasHit);
    EXPECT_GT(hit.hit.m_Distance, kBallRadius - kLatticeSpacing);
    EXPECT_LT(hit.hit.m_Distance, kBallRadius + kLatticeSpacing);
    EXPECT_EQ(static_cast<ParticleSolver*>(hit.medium.solver), ball);
    EXPECT_EQ(hit.nextMedium.solver, nullptr);
}

TEST_F(FluidMarch, AClippingCutShowsTheClippingNormalWithFullSurfaceDensity)
{
    addBall();
    auto* clipping = make<ClippingObject>("Clipping object", "Clip");
    ASSERT_NE(clipping, nullptr);
    clipping->setShapeType(ClippingObject::ShapeTypes::Plane);
    clipping->updateIntersectionGeometry();
    ConnectionSlotInterface::tryConnect(&ball->clippingInputSlot(), &clipping->clippingOutputSlot());
    build();
    ASSERT_EQ(renderer->clippingObjects().size(), 1u);
    int cuts = 0;
    int surfaces = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (const float sign : { 1.0f, -1.0f }) {
            vec3f out(0, 0, 0);
            out[axis] = sign;
            // Slightly off the axis, so that the ray does not run along lattice rows.
            const vec3f origin = out + vec3f(0.003f, 0.005f, 0.007f);
            const TracerIntersection hit = trace(origin, out * -1.0f);
            ASSERT_TRUE(hit.hasHit) << axis << " " << sign;
            if (std::abs(hit.hit.m_Distance - std::abs(origin[axis])) < 1e-3f) {
                ++cuts;
                EXPECT_GT(std::abs(normalOf(hit)[axis]), 0.9999f);
                EXPECT_EQ(hit.surfaceDensity, 1.0f);
            } else {
                ++surfaces;
                EXPECT_LT(hit.hit.m_Distance, 1.0f - kBallRadius + kLatticeSpacing);
            }
        }
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(surfaces, 5);
}

TEST_F(FluidMarch, TheStepFollowsZStepFactorAndTheRayWeightAndNeverVanishes)
{
    struct Case
    {
        double factor;
        float weight;
        double step;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { 0.5, 0.5f, 0.75 },
        { 0.3, 1.0f, 0.3 },
        { 0.5, 0.0f, 1.0 },
        { 2.0, 0.1f, 2.0 },
        { 0.0, 1.0f, 0.001 },
        { -1.0, 1.0f, 0.001 },
        { nan, 1.0f, 0.001 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.factor << " " << c.weight);
        EXPECT_NEAR(MerixRenderer::fluidMarchStep(c.factor, vec3f(0.0f, c.weight, 0.0f), 0.02), c.step * 0.02, 1e-12);
    }

    // A zero factor still marches to the surface.
    addBall();
    renderer->setProperty("zStepFactor", 0.0);
    build();
    const TracerIntersection hit = trace(vec3f(0, 0, 1), vec3f(0, 0, -1));
    ASSERT_TRUE(hit.hasHit);
    EXPECT_NEAR(hit.hit.m_Distance, 1.0f - kBallRadius, kLatticeSpacing);
}

TEST_F(FluidMarch, ASurfaceBehindAnEarlierHitIsIgnoredAndOneOnItLiesTwoDeltasInFront)
{
    addBall();
    build();
    const Ray ray(vec3f(0.003f, 0.001f, 1.0f), vec3f(0, 0, -1));
    const TracerIntersection free = renderer->getIntersection(ray, cameraHints());
    ASSERT_TRUE(free.hasHit);
    const float u = free.hit.m_Distance;

    TracerIntersection earlier(ray, cameraHints(), false);
    earlier.hasHit = true;
    earlier.hit.m_Distance = 0.5f * u;
    earlier.material = static_cast<Material*>(renderer->backgroundMaterial());
    renderer->findFluidIntersection(ray, &earlier, cameraHints());
    EXPECT_EQ(earlier.hit.m_Distance, 0.5f * u);
    EXPECT_EQ(earlier.material, static_cast<Material*>(renderer->backgroundMaterial()));

    TracerIntersection coinciding(ray, cameraHints(), false);
    coinciding.hasHit = true;
    coinciding.hit.m_Distance = u;
    renderer->findFluidIntersection(ray, &coinciding, cameraHints());
    const vec3f& o = ray.origin();
    const double reach = (static_cast<double>(o.dot(o)) + u) * 0.0000001;
    const float delta = std::min(0.5f * kLatticeSpacing, static_cast<float>(std::max(std::min(reach, 0.01), 0.00001)));
    EXPECT_FLOAT_EQ(coinciding.hit.m_Distance, u - 2.0f * delta);
    EXPECT_EQ(coinciding.material, renderer->defaultColorMaterial());
}

TEST_F(FluidMarch, AnEarlierHitInsideTheLiquidTakesItsColourOrKeepsItsOwnWithoutParticlesNear)
{
    addBall();
    build();
    Color32* colors = column<Color32>(ball, "Color");
    for (std::size_t i = 0; i < ball->getNumParticles(); ++i)
        colors[i] = Color32(255, 0, 0, 255);
    const vec3f own(0.1f, 0.2f, 0.3f);

    // A hit three spacings inside the ball: the medium before it is the liquid, coloured by its particles.
    const Ray inside(vec3f(0.001f, 0.002f, 0.003f), vec3f(1, 0, 0));
    TracerIntersection immersed(inside, cameraHints(), false);
    immersed.hasHit = true;
    immersed.hit.m_Distance = 3.0f * kLatticeSpacing;
    immersed.medium.color = own;
    renderer->findFluidIntersection(inside, &immersed, cameraHints());
    EXPECT_EQ(immersed.hit.m_Distance, 3.0f * kLatticeSpacing);
    ASSERT_EQ(static_cast<ParticleSolver*>(immersed.medium.solver), ball);
    EXPECT_NEAR(immersed.medium.color[0], 1.0f, 1e-5f);
    EXPECT_NEAR(immersed.medium.color[1], 0.0f, 1e-5f);

    // Far from every particle the weights add up to nothing: the medium keeps its colour.
    const Ray away(vec3f(5, 0, 0), vec3f(1, 0, 0));
    TracerIntersection lonely(away, cameraHints(), false);
    lonely.hasHit = true;
    lonely.hit.m_Distance = 1.0f;
    lonely.medium.setSolver(dynamic_cast<SphLiquidSolver*>(ball));
    lonely.medium.color = own;
    renderer->findFluidIntersection(away, &lonely, cameraHints());
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(lonely.medium.color[k], own[k]) << k;
}

TEST_F(FluidMarch, AnOrthographicPictureOfTheBallIsOpaqueInsideAndTransparentAround)
{
    addBall();
    camera->setOrthographic(true);
    camera->setOrthoWidth(0.4);
    camera->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(0.0, 0.0, 5.0)));
    camera->setGlobalLookAt(Merix::Math::vec3d(0.0, 0.0, 0.0), Merix::Math::vec3d(0.0, 1.0, 0.0));
    renderer->setProperty("imageWidth", 200);
    renderer->setProperty("imageHeight", 200);
    renderer->setProperty("antialiasing", false);
    renderer->setProperty("showTime", false);
    renderer->setTransparentBackground(true);
    build();
    const Image image(renderer->imagePath(*camera, 0).toUtf8());
    ASSERT_EQ(image.m_Width, 200);
    ASSERT_EQ(image.m_Pixels.size(), 200u * 200u);
    int inner = 0;
    int outer = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            const double r = std::hypot(x + 0.5 - 100.0, y + 0.5 - 100.0);
            const int alpha = image.m_Pixels[x + 200 * y].alpha();
            if (r <= 42.0) {
                ++inner;
                EXPECT_EQ(alpha, 255) << x << ", " << y;
            } else if (r > 58.0) {
                ++outer;
                EXPECT_EQ(alpha, 0) << x << ", " << y;
            }
        }
    EXPECT_GT(inner, 5000);
    EXPECT_GT(outer, 20000);
}

} // namespace
