// The surface material's shares of specular, diffuse and glass reflection, its photon-map and path-tracing
// choices, and its shading of a lit and an unlit hit.

#include "core/persistence/scene_handler.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3f;

namespace {

struct SurfaceShading : testing::Test
{
    SurfaceShading()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        renderer = qobject_cast<MerixRenderer*>(
            scene->createObject(QStringLiteral("Merix renderer"), QStringLiteral("R"), Constants::InitMode::New, 0));
        material = qobject_cast<SurfaceMaterial*>(
            scene->createObject(QStringLiteral("Surface material"), QStringLiteral("M"), Constants::InitMode::New, 0));
    }
    ~SurfaceShading() override
    {
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    /// A head-on hit of a white, opaque solid facing +z at the origin, seen from z = 1.
    TracerIntersection solidHit() const
    {
        TracerHints hints;
        hints.maxDistance = TracerIntersection::kNoHitDistance;
        TracerIntersection hit(Ray(vec3f(0, 0, 1), vec3f(0, 0, -1)), hints, false);
        hit.hasHit = true;
        hit.hit.m_Distance = 1.0f;
        hit.hit.m_Auxiliary[2] = 1.0f;
        hit.color = vec3f(1, 1, 1);
        hit.material = material;
        return hit;
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    MerixRenderer* renderer = nullptr;
    SurfaceMaterial* material = nullptr;
};

TEST_F(SurfaceShading, SpecularShareFollowsDensityAndGlass)
{
    ASSERT_NE(material, nullptr);
    struct Case
    {
        bool glass;
        float density;
        float cosine;
        double expected;
    };
    const double headOn = std::pow((1.52 - 1.0) / (1.52 + 1.0), 2.0);
    const Case cases[] = {
        { false, 1.0f, 1.0f, 0.2 },
        { false, 0.4f, 1.0f, 0.0 },
        { false, 0.2f, 1.0f, 0.0 },
        { false, 0.7f, 1.0f, 0.1 },
        { true, 1.0f, 1.0f, headOn },
        { true, 1.0f, 0.0f, 1.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "glass " << c.glass << " density " << c.density << " cos " << c.cosine);
        material->setGlassReflection(c.glass);
        EXPECT_NEAR(material->specularShare(c.density, c.cosine), c.expected, 1e-6);
    }
    EXPECT_NEAR(headOn, 0.0426, 1e-4);
}

TEST_F(SurfaceShading, PhotonMapsPathTracingAndSampleStreams)
{
    EXPECT_FALSE(material->needsPhotonMap(Renderer::Caustics));
    EXPECT_FALSE(material->needsPhotonMap(Renderer::Subsurface));
    material->setProperty("subsurfaceWeight", 0.01);
    EXPECT_FALSE(material->needsPhotonMap(Renderer::Subsurface));
    material->setProperty("subsurfaceWeight", 0.02);
    EXPECT_TRUE(material->needsPhotonMap(Renderer::Subsurface));
    material->setProperty("subsurfaceWeight", 1.0);
    EXPECT_FALSE(material->needsPhotonMap(Renderer::Caustics));

    const TracerIntersection opaque = solidHit();
    EXPECT_FALSE(material->usePathtracing(opaque));
    material->setProperty("enableMonteCarlo", true);
    EXPECT_TRUE(material->usePathtracing(opaque));
    TracerIntersection seeThrough = opaque;
    seeThrough.transparency = 0.5f;
    EXPECT_FALSE(material->usePathtracing(seeThrough));
    material->setGlassReflection(true);
    EXPECT_FALSE(material->usePathtracing(opaque));

    std::vector<Renderer::MonteCarloSamplingDomain*> domains;
    material->getSamplingDomains(&domains);
    EXPECT_EQ(domains.size(), 4u);
}

TEST_F(SurfaceShading, AnUnlitSolidIsBlackAndOpaque)
{
    Renderer::RandomEngine::prepareHaltonTables();
    Renderer::RandomEngine engine(0, 0);
    const Renderer::ShadedColor shaded = material->getColor(renderer, solidHit(), &engine);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(shaded.color[i], 0.0f);
        EXPECT_FLOAT_EQ(shaded.transmittance[i], 0.0f);
    }
    // A headlight lights it from the camera: (|V·N| × (1 − ambient) + ambient) × factor, as diffuse light.
    material->setProperty("headlightFactor", 0.5);
    const Renderer::ShadedColor lit = material->getColor(renderer, solidHit(), &engine);
    EXPECT_NEAR(lit.color[0], 0.5f, 1e-6f);
}

TEST_F(SurfaceShading, OpacityFollowsTheOverrideColourAndFade)
{
    material->setProperty("fadeFactor", 0.5);
    EXPECT_DOUBLE_EQ(material->correctObjectOpacity(0.8), 0.4);
    material->setOverrideColor(true);
    material->setColor(Color32(255, 255, 255, 0));
    EXPECT_DOUBLE_EQ(material->correctObjectOpacity(0.8), 0.0);
    EXPECT_DOUBLE_EQ(material->fadeFactor(), 0.5);
}

} // namespace
