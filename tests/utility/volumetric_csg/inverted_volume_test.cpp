#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/inverted_volume.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace {

// A ball of radius 1 at the origin that records what reached it.
class Ball : public SolidVolume
{
public:
    void getSample(const vec3f& position, Sample& sample) const override
    {
        const float length = position.length();
        sample.m_Distance = 1.0f - length;
        sample.m_Auxiliary = 42.0f;
        sample.m_Normal = position / length;
        sample.m_ClosestPoint = position / length;
    }
    bool intersectsSurface(const AABB& box) const override { return box.isInside(vec3f(1, 0, 0)); }
    AABB getAABB() const override { return AABB(vec3f(-1, -1, -1), vec3f(1, 1, 1)); }
    bool getSign(const vec3f& position) const override { return position.squaredLength() <= 1.0f; }
    bool cubeNeedsSubdivision(const Area&) const override { return true; }
    void prepareSampling(const Area& area, float cellSize) override
    {
        m_PreparedLevel = area.m_level;
        m_PreparedValue = cellSize;
    }
    // Corner 0 inside, its x and z neighbours outside: two crossings with normals.
    void fillGridNode(const Area&, OctreeHermite*, GridNode* node) const override
    {
        if (m_FailFilling)
            throw std::runtime_error("ball failed");
        node->m_signs[0] = true;
        GridNode::SurfaceEdge& x = node->addSurfaceEdge();
        x.corner0 = 0;
        x.corner1 = 289;
        x.t = 0.25f;
        x.setNormal(*node, vec3f(1, 0, 0));
        GridNode::SurfaceEdge& z = node->addSurfaceEdge();
        z.corner0 = 0;
        z.corner1 = 1;
        z.dir = 2;
        z.t = 0.5f;
        z.setNormal(*node, vec3f(0, 0, 2));
    }
    int setSmoothGroupID(std::uint16_t id) override
    {
        m_SmoothGroupID = id;
        return 3;
    }
    void postProcessVolume(OctreeHermite*) override { ++m_PostProcessed; }

    int m_PreparedLevel = -1;
    float m_PreparedValue = 0.0f;
    bool m_FailFilling = false;
    int m_PostProcessed = 0;
};

} // namespace

TEST(InvertedVolume, SignAndSampleAreNegatedSurfaceStays)
{
    auto ball = std::make_shared<Ball>();
    const InvertedVolume inverted(ball);

    for (const vec3f& p : { vec3f(0, 0, 0), vec3f(0.5f, 0.5f, 0), vec3f(2, 0, 0), vec3f(0, -1, 0) })
        EXPECT_EQ(inverted.getSign(p), !ball->getSign(p)) << p;

    SolidVolume::Sample sample;
    inverted.getSample(vec3f(0, 2, 0), sample);
    EXPECT_EQ(sample.m_Distance, 1.0f);
    EXPECT_EQ(sample.m_Normal, vec3f(-0.0f, -1, -0.0f));
    EXPECT_EQ(sample.m_ClosestPoint, vec3f(0, 1, 0));
    EXPECT_EQ(sample.m_Auxiliary, 42.0f);

    EXPECT_EQ(inverted.getAABB(), ball->getAABB());
    EXPECT_TRUE(inverted.intersectsSurface(AABB(vec3f(0.5f, -0.5f, -0.5f), vec3f(1.5f, 0.5f, 0.5f))));
    EXPECT_FALSE(inverted.intersectsSurface(AABB(vec3f(2, 2, 2), vec3f(3, 3, 3))));
}

TEST(InvertedVolume, ForwardsPreparationAndInvertsFilledNodes)
{
    auto ball = std::make_shared<Ball>();
    InvertedVolume inverted(ball);

    const Area area(Merix::Math::vec3i(1, 2, 3), 4, vec3f(0, 0, 0), 8.0f);
    inverted.prepareSampling(area, 0.5f);
    EXPECT_EQ(ball->m_PreparedLevel, 4);
    EXPECT_EQ(ball->m_PreparedValue, 0.5f);

    // Refinement and post-processing are not forwarded: the wrapper keeps the base behaviour, which asks
    // the (forwarded) surface test for the cell's closed box [0, 8]^3. The ball's test point (1, 0, 0)
    // lies on that box's face, so it counts.
    EXPECT_TRUE(inverted.cubeNeedsSubdivision(area));
    EXPECT_FALSE(inverted.cubeNeedsSubdivision(Area(Merix::Math::vec3i(), 4, vec3f(1.5f, 0, 0), 8.0f)));
    inverted.postProcessVolume(nullptr);
    EXPECT_EQ(ball->m_PostProcessed, 0);

    GridNode node(area, true);
    inverted.fillGridNode(area, nullptr, &node);
    EXPECT_FALSE(node.m_signs[0]);
    for (int i = 1; i < GridNode::kCornerCount; ++i)
        ASSERT_TRUE(node.m_signs[i]) << i;
    ASSERT_EQ(node.m_surfaceEdges.size(), 2u);
    EXPECT_EQ(node.m_surfaceEdges[0].getNormal(node), vec3f(-1, -0.0f, -0.0f));
    EXPECT_EQ(node.m_surfaceEdges[1].getNormal(node), vec3f(-0.0f, -0.0f, -2));
    EXPECT_EQ(node.m_surfaceEdges[0].t, 0.25f);
    EXPECT_EQ(node.m_surfaceEdges[1].t, 0.5f);

    ball->m_FailFilling = true;
    EXPECT_THROW(inverted.fillGridNode(area, nullptr, &node), std::runtime_error);
}

TEST(InvertedVolume, SmoothGroupIsStoredTwiceAndUsesOneId)
{
    auto ball = std::make_shared<Ball>();
    InvertedVolume inverted(ball);
    EXPECT_EQ(inverted.smoothGroupID(), 0);
    EXPECT_EQ(ball->setSmoothGroupID(3), 3);
    EXPECT_EQ(inverted.setSmoothGroupID(7), 1);
    EXPECT_EQ(inverted.smoothGroupID(), 7);
    EXPECT_EQ(ball->smoothGroupID(), 7);
}

TEST(SolidVolume, BaseSampleReportsASoftAssertionAndFillsNothing)
{
    class SignOnly : public SolidVolume
    {
    public:
        bool intersectsSurface(const AABB&) const override { return false; }
        AABB getAABB() const override { return AABB(); }
        bool getSign(const vec3f&) const override { return false; }
    };
    SignOnly volume;
    SolidVolume::Sample sample;
    sample.m_Distance = 5.0f;
    GridNode node(false);
    Merix::Test::MessageCapture capture;
    volume.getSample(vec3f(0, 0, 0), sample);
    volume.fillGridNode(Area(), nullptr, &node);
    EXPECT_EQ(sample.m_Distance, 5.0f);
    EXPECT_TRUE(node.m_surfaceEdges.empty());
    ASSERT_EQ(capture.texts(QtInfoMsg).size(), 2u);
    for (const QString& text : capture.texts(QtInfoMsg))
        EXPECT_TRUE(text.startsWith("assertion failed:  false  in ")) << text.toStdString();
    EXPECT_EQ(volume.setSmoothGroupID(5), 1);
    EXPECT_EQ(volume.smoothGroupID(), 5);
}
