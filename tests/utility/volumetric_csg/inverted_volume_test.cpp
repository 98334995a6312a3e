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
    void prepareSampling(const Area& area, float value) override
    {
        m_PreparedLevel = area.m_Level;
        m_PreparedValue = value;
    }
    void fillGridNode(const Area&, OctreeHermite*, GridNode* node) const override
    {
        if (m_FailFilling)
            throw std::runtime_error("ball failed");
        node->m_CornerInside = { true, true, false, false, true, false, false, false };
        node->m_Edges[0] = { true, 0.25f, vec3f(1, 0, 0) };
        node->m_Edges[5] = { false, 0.0f, vec3f(0, 2, 0) };
    }
    bool setSmoothGroupID(std::uint16_t id) override
    {
        m_SmoothGroupID = id;
        return false;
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

    // Refinement and post-processing are not forwarded: the wrapper keeps the base behaviour.
    EXPECT_FALSE(inverted.cubeNeedsSubdivision(area));
    inverted.postProcessVolume(nullptr);
    EXPECT_EQ(ball->m_PostProcessed, 0);

    GridNode node;
    inverted.fillGridNode(area, nullptr, &node);
    const std::array<bool, 8> expectedCorners = { false, false, true, true, false, true, true, true };
    EXPECT_EQ(node.m_CornerInside, expectedCorners);
    EXPECT_EQ(node.m_Edges[0].m_Normal, vec3f(-1, -0.0f, -0.0f));
    EXPECT_EQ(node.m_Edges[0].m_Offset, 0.25f);
    EXPECT_EQ(node.m_Edges[5].m_Normal, vec3f(0, 2, 0)); // not a surface edge: untouched

    ball->m_FailFilling = true;
    EXPECT_THROW(inverted.fillGridNode(area, nullptr, &node), std::runtime_error);
}

TEST(InvertedVolume, SmoothGroupIsStoredTwiceAndAlwaysAccepted)
{
    auto ball = std::make_shared<Ball>();
    InvertedVolume inverted(ball);
    EXPECT_EQ(inverted.smoothGroupID(), 0);
    EXPECT_FALSE(ball->setSmoothGroupID(3));
    EXPECT_TRUE(inverted.setSmoothGroupID(7));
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
        void fillGridNode(const Area&, OctreeHermite*, GridNode*) const override { }
    };
    const SignOnly volume;
    SolidVolume::Sample sample;
    sample.m_Distance = 5.0f;
    Merix::Test::MessageCapture capture;
    volume.getSample(vec3f(0, 0, 0), sample);
    EXPECT_EQ(sample.m_Distance, 5.0f);
    ASSERT_EQ(capture.texts(QtInfoMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtInfoMsg)[0].startsWith("assertion failed: "));
}
