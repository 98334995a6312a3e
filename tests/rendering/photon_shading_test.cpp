// What the surface material gathers from the photon maps: caustic light focused by a water block onto the floor
// below it, light scattered under the surface from the subsurface map, and nothing from a map that is switched
// off or holds no photons.

#include "core/objects/connection_slot_interface.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "rendering/photon_test_support.h"
#include "solvers/test_particle_solver.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::PhotonMap;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

/// The lit floor takes no direct light, so that its shaded colour holds only what it gathers from the photon maps.
struct PhotonShading : Merix::Test::LitFloorScene
{
    PhotonShading()
        : LitFloorScene(0.01)
    {
        ground->setProperty("lightSourcesFactor", 0.0);
        Renderer::RandomEngine::prepareHaltonTables();
    }
    /// A water block of 16 × 16 × 5 particles resting on the floor around the z axis.
    ParticleSolver* addWaterBlock()
    {
        auto* liquid = make<ParticleSolver>("Merix Solver", "Water");
        EXPECT_NE(liquid, nullptr);
        const auto s = static_cast<float>(liquid->spacing());
        std::vector<vec3f> positions;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j)
                for (int k = 0; k < 5; ++k)
                    positions.emplace_back((i - 7.5f) * s, (j - 7.5f) * s, (k + 0.5f) * s);
        liquid->addParticles(Merix::Test::particleBatch(positions), false);
        connectMaterial(liquid, make<VolumetricMaterial>("Volumetric material", "Water material"));
        return liquid;
    }
    void render() { renderer->renderCurrentFrame(0, { camera }, nullptr, {}); }
    PhotonMap& map(Renderer::PhotonMaps kind) const { return renderer->photonMap(kind); }

    /// The ground's colour at `point` on the floor, seen straight from above.
    vec3f shade(const vec3f& point, const vec3f& baseColor) const
    {
        TracerHints hints;
        hints.maxDistance = TracerIntersection::kNoHitDistance;
        TracerIntersection hit(Ray(point + vec3f(0, 0, 1), vec3f(0, 0, -1)), hints, false);
        hit.hasHit = true;
        hit.hit.m_Distance = 1.0f;
        hit.hit.m_Auxiliary[2] = 1.0f;
        hit.color = baseColor;
        hit.material = ground;
        Renderer::RandomEngine engine(0, 0);
        return ground->getColor(renderer, baseColor, hit, &engine).color;
    }
};

void expectColorNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance * std::max(1.0f, std::fabs(expected[k]))) << "channel " << k;
}

TEST_F(PhotonShading, TheFloorBelowAWaterBlockGainsCausticLightOnlyWhilePhotonMappingIsOn)
{
    addWaterBlock();
    ground->setProperty("specularTint", 0.5);
    const vec3f base(0.8f, 0.6f, 0.4f);
    const vec3f below(0.0f, 0.0f, 0.0f);
    const vec3f beside(1.5f, 1.5f, 0.0f);

    renderer->setProperty("enablePhotonMapping", false);
    render();
    const vec3f belowOff = shade(below, base);
    const vec3f besideOff = shade(beside, base);

    renderer->setProperty("enablePhotonMapping", true);
    render();
    const PhotonMap& caustics = map(Renderer::Caustics);
    ASSERT_TRUE(caustics.usable());

    // Diffuse: every photon's kernel-weighted power, shaded with the non-ambient share and the base colour.
    // Highlight: photons reflected about the normal towards the viewer, white and tinted by the base colour.
    const float kl = 0.6f;
    const float e = 500.0f * 0.1f;
    const float ks = 0.5f;
    const float tint = 0.5f;
    const float specularLight = 0.2f;
    const float s = 0.2f;
    vec3f diffuse(0, 0, 0);
    vec3f highlight(0, 0, 0);
    int photons = 0;
    caustics.forEachPhoton(below, [&](const vec3f& power, const vec3f& p) {
        ++photons;
        diffuse += power * kl;
        const vec3f r = p - vec3f(0, 0, 1) * (2.0f * p[2]);
        const float h = std::pow(std::max(r[2], 0.0f), e);
        highlight
            += power * (h * specularLight * ks) + Merix::Math::cwiseProduct(power * (h * specularLight), base) * tint;
    });
    ASSERT_GT(photons, 0);
    const vec3f gained = shade(below, base) - belowOff;
    expectColorNear(gained, Merix::Math::cwiseProduct(base, diffuse) + highlight * s, 1e-4f);
    for (int k = 0; k < 3; ++k)
        EXPECT_GT(gained[k], 0.0f);
    // Straight-down photons leave the floor towards the viewer: the highlight is a real share of the gain.
    EXPECT_GT(highlight[0] * s, 0.02f * gained[0]);

    // Far outside the block's footprint no photon lands: nothing is gained.
    EXPECT_EQ(shade(beside, base), besideOff);

    // A later frame without photon mapping must not gather the photons the previous frame left in the map.
    renderer->setProperty("enablePhotonMapping", false);
    render();
    EXPECT_TRUE(caustics.m_hasPhotons);
    EXPECT_EQ(shade(below, base), belowOff);
}

TEST_F(PhotonShading, ACausticMapWithoutPhotonsAddsNothing)
{
    addWaterBlock();
    const vec3f base(1.0f, 1.0f, 1.0f);
    render();
    const vec3f off = shade(vec3f(0, 0, 0), base);

    // Photon mapping on, but the only light emits no photons: the map is enabled and empty.
    renderer->setProperty("enablePhotonMapping", true);
    sun->setProperty("enablePhotonMapping", false);
    render();
    const PhotonMap& caustics = map(Renderer::Caustics);
    EXPECT_TRUE(caustics.m_enabled);
    EXPECT_FALSE(caustics.usable());
    EXPECT_EQ(shade(vec3f(0, 0, 0), base), off);
}

TEST_F(PhotonShading, SubsurfaceLightFollowsTheScatteringWeight)
{
    // A liquid layer whose material scatters under its surface makes the frame build the subsurface map.
    auto* scattering = make<SurfaceMaterial>("Surface material", "Scattering");
    scattering->setProperty("subsurfaceWeight", 0.5);
    scattering->setProperty("subsurfaceRadius", 0.02);
    auto* liquid = make<ParticleSolver>("Merix Solver", "Layer");
    ASSERT_NE(liquid, nullptr);
    std::vector<vec3f> positions;
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 4; ++j)
            positions.emplace_back(-0.5f + 0.25f * i, -0.5f + 0.25f * j, 0.5f);
    liquid->addParticles(Merix::Test::particleBatch(positions), false);
    connectMaterial(liquid, scattering);
    render();

    const PhotonMap& subsurface = map(Renderer::Subsurface);
    ASSERT_TRUE(subsurface.usable());
    ASSERT_GT(subsurface.numStoredPhotons(), 0u);
    const vec3f P = subsurface.m_positions[0];
    vec3f G(0, 0, 0);
    subsurface.forEachPhoton(P, [&G](const vec3f& power, const vec3f&) { G += power; });
    ASSERT_GT(G[0], 0.0f);

    const vec3f base(0.8f, 0.6f, 0.4f);
    struct Case
    {
        double weight;
        float sigma;
    };
    // An opaque floor scatters its whole weight (σ = 0.75 × 1.33334 × weight); at 0.01 and below nothing.
    const Case cases[] = { { 0.0, 0.0f }, { 0.01, 0.0f }, { 0.3, 0.3f }, { 1.0, 1.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        ground->setProperty("subsurfaceWeight", c.weight);
        expectColorNear(shade(P, base), Merix::Math::cwiseProduct(base, G) * c.sigma, 1e-4f);
    }

    // Once no liquid scatters any more, the map is switched off and the floor gathers nothing from it.
    ConnectionSlotInterface::disconnect(&liquid->materialInputSlot(), &scattering->materialOutputSlot());
    render();
    EXPECT_FALSE(subsurface.usable());
    ground->setProperty("subsurfaceWeight", 1.0);
    EXPECT_EQ(shade(P, base), vec3f(0, 0, 0));
}

} // namespace
