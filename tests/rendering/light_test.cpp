// Lights: defaults, the vector to a light sample, the directional light's refusal of a zero direction, and the
// photon emission grid over the part of its cross-section that reaches a liquid's particle tree.

#include "common/message_capture.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/point_light.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/bvh_node.h"
#include "rendering/render_test_support.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Merix::Core;
using Merix::Math::quatd;
using Merix::Math::vec2f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::RenderTestScene;

namespace {

void expectVec(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

using Lights = RenderTestScene;

TEST_F(Lights, ANewDirectionalLightShinesAlongItsOrientationFromASquareOfItsSoftness)
{
    auto* light = make<DirectionalLight>("Directional light", "Sun");
    ASSERT_NE(light, nullptr);
    EXPECT_TRUE(light->enablePhotonMapping());
    EXPECT_DOUBLE_EQ(light->shadowSoftness(), 0.02);
    EXPECT_FLOAT_EQ(light->lightRadius(), 200.0f);
    EXPECT_DOUBLE_EQ(light->intensity(), 1.0);
    EXPECT_EQ(light->color().asRgba(), Color32(255, 255, 255, 255).asRgba());
    EXPECT_FALSE(light->castsShadow());
    const vec3d position = light->globalPosition();
    EXPECT_NEAR((position - vec3d(10.0, 5.0, 1.0)).length(), 0.0, 1e-9);
    const vec3d along = light->globalOrientation().rotatedVector(vec3d(0.0, 0.0, -1.0));
    EXPECT_NEAR((light->direction() - along).length(), 0.0, 1e-9);

    const vec3f d(light->direction()[0], light->direction()[1], light->direction()[2]);
    // The centre sample is the light's distance along its direction, wherever the point is.
    for (const vec3f& point : { vec3f(0, 0, 0), vec3f(5, -3, 100) })
        expectVec(light->getOffsetToPoint(point, vec2f(0.5f, 0.5f)), d * 10000.0f, 1e-3f);
    const vec3f low = light->getOffsetToPoint(vec3f(0, 0, 0), vec2f(0.0f, 0.0f));
    const vec3f high = light->getOffsetToPoint(vec3f(0, 0, 0), vec2f(1.0f, 1.0f));
    expectVec((low + high) * 0.5f, d * 10000.0f, 1e-2f);
    EXPECT_NEAR((high - low).length(), 2.0f * std::sqrt(2.0f) * 200.0f, 1e-2f);

    // Softness 0.1 makes a light square of half side 1000.
    ASSERT_TRUE(light->setProperty("shadowSoftness", 0.1));
    EXPECT_FLOAT_EQ(light->lightRadius(), 1000.0f);
    const vec3f side = light->getOffsetToPoint(vec3f(0, 0, 0), vec2f(1.0f, 0.5f)) - d * 10000.0f;
    EXPECT_NEAR(side.length(), 1000.0f, 1e-2f);
    expectVec(side / 1000.0f, light->firstEmissionAxis(), 1e-5f);
}

TEST_F(Lights, APointLightShinesFromItsPositionWhateverTheSample)
{
    auto* lamp = make<PointLight>("Point light", "Lamp");
    ASSERT_NE(lamp, nullptr);
    EXPECT_FALSE(lamp->enablePhotonMapping());
    for (const vec2f& sample : { vec2f(0.5f, 0.5f), vec2f(0.0f, 1.0f) })
        expectVec(lamp->getOffsetToPoint(vec3f(0, 0, 0), sample), vec3f(-5, 5, -5), 1e-6f);
    expectVec(lamp->getOffsetToPoint(vec3f(1, 1, 1), vec2f(0.5f, 0.5f)), vec3f(-6, 4, -6), 1e-6f);
    std::vector<Light::Photon> photons;
    lamp->getPhotonRays(&photons, 0.1f);
    EXPECT_TRUE(photons.empty());
    EXPECT_EQ(lamp->computePhotonArea(0.0f, {}, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), AABB()), 0.0f);
}

TEST_F(Lights, AZeroDirectionIsRefusedWithBothMessages)
{
    auto* light = make<DirectionalLight>("Directional light", "Sun");
    const vec3d before = light->direction();
    MessageCapture capture;
    light->setDirection(vec3d(0.0, 0.0, 0.0));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Normalizing a zero vector is undefined")));
    EXPECT_TRUE(capture.contains(
        QtCriticalMsg, QStringLiteral("JXDirectionalLight::setDirection: Direction cannot be (0, 0, 0).")));
    EXPECT_EQ(light->direction(), before);
    light->setDirection(vec3d(0.0, 0.0, 2.0));
    EXPECT_EQ(light->normalizedDirection(), vec3d(0.0, 0.0, 1.0));
}

/// A particle tree of one inner root over two leaves with the given boxes.
struct TwoLeafTree
{
    TwoLeafTree(const AABB& left, const AABB& right)
    {
        BVHNode* nodes = tree.m_nodes.data();
        nodes[0].m_type = BVHNode::kTypeInner;
        nodes[0].m_aabb
            = AABB(Merix::Math::cwiseMin(left.min(), right.min()), Merix::Math::cwiseMax(left.max(), right.max()));
        nodes[0].m_left = &nodes[1];
        nodes[0].m_right = &nodes[2];
        for (int i : { 1, 2 }) {
            nodes[i].m_type = BVHNode::kTypeLeaf;
            nodes[i].m_aabb = i == 1 ? left : right;
        }
    }
    BVH<BVHParticleContainer, BVHNode> tree;
};

TEST_F(Lights, PhotonsLeaveTheTilesWhoseColumnReachesALiquid)
{
    auto* light = make<DirectionalLight>("Directional light", "Sun");
    // Shining down the z axis; the emission axes are x and y.
    light->setGlobalOrientation(quatd(1.0, 0.0, 0.0, 0.0));
    light->updateWorldTransform();
    ASSERT_NEAR(light->normalizedDirection()[2], -1.0, 1e-12);
    expectVec(light->firstEmissionAxis(), vec3f(1, 0, 0), 1e-6f);

    const AABB cover(vec3f(0, 0, 0), vec3f(10, 10, 1));
    const AABB sceneBox(vec3f(-1, -1, -1), vec3f(11, 11, 2));
    TwoLeafTree everywhere(AABB(vec3f(0, 0, 0), vec3f(5, 10, 1)), AABB(vec3f(5, 0, 0), vec3f(10, 10, 1)));
    const float area = light->computePhotonArea(0.0f, { &everywhere.tree }, cover, sceneBox);
    EXPECT_FLOAT_EQ(light->tileSize(), std::sqrt(0.1f));
    EXPECT_FLOAT_EQ(light->extentA(), 10.0f);
    ASSERT_EQ(light->tiles().size(), 32u * 32u);
    EXPECT_NEAR(area, 1024 * 0.1f, 1e-3f);
    EXPECT_EQ(light->tiles()[33].row, 1);
    EXPECT_EQ(light->tiles()[33].column, 1);

    // A liquid in one corner keeps only the tiles near it.
    TwoLeafTree corner(AABB(vec3f(0, 0, 0), vec3f(0.5f, 0.5f, 0.5f)), AABB(vec3f(0, 0, 0), vec3f(0.1f, 0.1f, 0.1f)));
    light->computePhotonArea(0.0f, { &corner.tree }, cover, sceneBox);
    const std::size_t kept = light->tiles().size();
    EXPECT_GE(kept, 4u);
    EXPECT_LT(kept, 64u);
    for (const DirectionalLight::Tile& tile : light->tiles())
        EXPECT_LE(tile.row * light->tileSize(), 0.5f + 2.0f * light->tileSize());

    // Spacing equal to the tile size: one photon per kept tile, behind those already listed.
    std::vector<Light::Photon> photons(3);
    light->setIntensity(2.0);
    light->getPhotonRays(&photons, light->tileSize());
    ASSERT_EQ(photons.size(), 3 + kept);
    for (std::size_t i = 3; i < photons.size(); ++i) {
        expectVec(photons[i].direction, vec3f(0, 0, 1), 1e-6f);
        expectVec(photons[i].power, vec3f(2, 2, 2), 1e-6f);
    }
    // Cell (0, 0) takes the Halton pair at 0: half a spacing before the origin on both axes.
    expectVec(photons[3].position, light->emissionOrigin() - vec3f(0.5f, 0.5f, 0.0f) * light->tileSize(), 1e-5f);

    // Switched off: no area, no tiles, no photons.
    light->setEnablePhotonMapping(false);
    EXPECT_EQ(light->computePhotonArea(0.0f, { &everywhere.tree }, cover, sceneBox), 0.0f);
    EXPECT_TRUE(light->tiles().empty());
    light->getPhotonRays(&photons, 0.1f);
    EXPECT_EQ(photons.size(), 3 + kept);
}

TEST_F(Lights, ACoverBoxWithoutExtentKeepsNoTile)
{
    auto* light = make<DirectionalLight>("Directional light", "Sun");
    light->setGlobalOrientation(quatd(1.0, 0.0, 0.0, 0.0));
    light->updateWorldTransform();
    TwoLeafTree tree(AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AABB flat(vec3f(0, 0, 0), vec3f(0, 1, 1));
    const AABB unbounded(vec3f(0, 0, 0), vec3f(nan, 1, 1));
    for (const AABB& cover : { flat, unbounded }) {
        EXPECT_EQ(light->computePhotonArea(0.0f, { &tree.tree }, cover, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1))), 0.0f);
        EXPECT_TRUE(light->tiles().empty());
        std::vector<Light::Photon> photons;
        light->getPhotonRays(&photons, 0.1f);
        EXPECT_TRUE(photons.empty());
    }
}

} // namespace
