// The liquids' signed distance field: its sign inside and outside a lattice ball by both methods, points that
// no particle reaches, liquids without a group, and the columns the renderer leaves behind when it goes.

#include "common/message_capture.h"
#include "core/rendering/surface_material.h"
#include "fluid_surface_test_support.h"

#include <QtCore/QEvent>

#include <stdexcept>

using namespace Merix::Core;
using namespace Merix::Test::FluidSurface;
using Merix::Math::simd_float4;
using Merix::Math::vec3f;
using Merix::Math::vec3s;
using Merix::Test::MessageCapture;

namespace {

vec3s lanes(const vec3f (&p)[4])
{
    return vec3s(simd_float4(p[0][0], p[1][0], p[2][0], p[3][0]), simd_float4(p[0][1], p[1][1], p[2][1], p[3][1]),
        simd_float4(p[0][2], p[1][2], p[2][2], p[3][2]));
}

struct FluidField : FluidSurfaceScene
{ };

TEST_F(FluidField, IsPositiveInsideTheBallNegativeOutsideAndReportsPointsNoParticleReaches)
{
    addLiquid("Liquid", kLatticeSpacing, latticeBall(kLatticeSpacing, 10.0f * kLatticeSpacing));
    for (const auto method : { MerixRenderer::ZB_DensityCorrected, MerixRenderer::Density_Adaptive }) {
        SCOPED_TRACE(method);
        renderer->setProperty("sdfMethod", static_cast<int>(method));
        build();
        ASSERT_EQ(renderer->fluidGroups().size(), 1u);
        const MerixRenderer::FluidGroup& group = *renderer->fluidGroups()[0];

        // The centre, half way out, and two spacings beyond the outermost centres along two axes.
        const float out = 12.0f * kLatticeSpacing;
        const vec3f near[4]
            = { vec3f(0, 0, 0), vec3f(5.0f * kLatticeSpacing, 0, 0), vec3f(out, 0, 0), vec3f(0, -out, 0) };
        simd_float4 d;
        simd_float4 blend;
        ASSERT_TRUE(renderer->computeSignedDistances(group, lanes(near), d, blend));
        EXPECT_GT(d.lane(0), 0.0f);
        EXPECT_GT(d.lane(1), 0.0f);
        EXPECT_LT(d.lane(2), 0.0f);
        EXPECT_LT(d.lane(3), 0.0f);
        if (method == MerixRenderer::Density_Adaptive) {
            EXPECT_EQ(blend.lane(0), 1.0f);
        } else {
            // A full neighbourhood lies above the upper density threshold: a blend of at least 1.
            EXPECT_GE(blend.lane(0), 1.0f);
        }

        const vec3f far[4] = { vec3f(5, 0, 0), vec3f(0, 5, 0), vec3f(0, 0, 5), vec3f(-5, -5, -5) };
        ASSERT_FALSE(renderer->computeSignedDistances(group, lanes(far), d, blend));
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(d.lane(k), -0.5f * kLatticeSpacing) << k;
    }
}

TEST_F(FluidField, ALiquidOutsideEveryGroupIsRefusedByName)
{
    addLiquid("Liquid", kLatticeSpacing, { vec3f(0, 0, 0) });
    ParticleSolver* hidden = addLiquid("Hidden", kLatticeSpacing, { vec3f(1, 0, 0) });
    hidden->setRenderMode(Spatial::RenderMode::invisible);
    build();
    MessageCapture capture;
    try {
        renderer->findFluidGroup(hidden);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not find fluid group for Hidden");
    }
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not find fluid group for Hidden")));
}

TEST_F(FluidField, TheRendererTakesOnlyTheWeightAndRadiusColumnsAwayWhenItGoes)
{
    ParticleSolver* liquid = addLiquid("Liquid", kLatticeSpacing, latticeBall(kLatticeSpacing, 3.0f * kLatticeSpacing));
    auto* material = make<SurfaceMaterial>("Surface material", "Water");
    material->setProperty("noiseAmplitudeMultiplier", 1.0);
    ConnectionSlotInterface::connect(&liquid->materialInputSlot(), &material->materialOutputSlot());
    renderer->setProperty("sdfMethod", static_cast<int>(MerixRenderer::Density_Adaptive));
    build();
    BufferSet& particles = liquid->particleColumns();
    const char* removed[] = { "rendererVolumeScale", "squaredParticleRadiusBuffer" };
    const char* kept[] = { "squaredInverseKernelRadius", "rendererTangent", "rendererBitangent", "noiseStrength" };
    for (const char* name : removed)
        ASSERT_NE(particles.findBuffer(name), nullptr) << name;
    for (const char* name : kept)
        ASSERT_NE(particles.findBuffer(name), nullptr) << name;

    ASSERT_TRUE(scene->deleteObject(renderer, false));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    renderer = nullptr;
    for (const char* name : removed)
        EXPECT_EQ(particles.findBuffer(name), nullptr) << name;
    for (const char* name : kept)
        EXPECT_NE(particles.findBuffer(name), nullptr) << name;
    EXPECT_NE(particles.findBuffer("Position"), nullptr);
}

} // namespace
