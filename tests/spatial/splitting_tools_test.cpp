// The generic split of the default leaf container: leaves, centre and size splits, coincident centres, and a
// parallel bounds pass that gives the serial result.

#include "common/max_threads_guard.h"
#include "core/spatial/bvh_default_leaf_container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Math::vec3f;

/// A cube of half-size `radius` about `center`, as the subsamplings are.
struct Ball
{
    AABB leafBoundingVolume() const
    {
        const vec3f r(radius, radius, radius);
        return AABB(center - r, center + r);
    }
    vec3f leafCenter() const { return center; }

    vec3f center;
    float radius;
};

using BallContainer = Merix::Core::BVHDefaultLeafContainer<Ball>;

class SplitNode : public testing::Test
{
protected:
    void assign(const std::vector<Ball>& balls)
    {
        m_balls = balls;
        m_container.m_elements.clear();
        for (const Ball& ball : m_balls)
            m_container.m_elements.push_back(&ball);
        m_node.m_begin = 0;
        m_node.m_end = static_cast<std::uint32_t>(m_balls.size());
        m_node.m_flags = BVHNode::kTreeFlags | 0xF0; // owners' bits, cleared by an axis write
    }

    /// Element positions in the original list, in the container's current order.
    std::vector<std::size_t> order() const
    {
        std::vector<std::size_t> out;
        for (const Ball* e : m_container.m_elements)
            out.push_back(static_cast<std::size_t>(e - m_balls.data()));
        return out;
    }

    AABB unionBox() const
    {
        AABB box;
        for (const Ball& ball : m_balls)
            box.merge(ball.leafBoundingVolume());
        return box;
    }

    std::vector<Ball> m_balls;
    BallContainer m_container;
    BVHNode m_node;
};

TEST_F(SplitNode, UpToTheLeafSizeStaysALeafWithTheUnionBox)
{
    for (const std::size_t count : { 0u, 1u, 10u }) {
        std::vector<Ball> balls;
        for (std::size_t i = 0; i < count; ++i)
            balls.push_back(Ball { vec3f(float(i), 10.0f - float(i), 0), 0.5f });
        if (count > 1)
            balls[1].radius = std::numeric_limits<float>::quiet_NaN(); // an invalid box widens nothing
        assign(balls);
        const std::uint8_t flags = m_node.m_flags;
        EXPECT_EQ(m_container.partitionData(&m_node, 1), 0u) << count;
        EXPECT_EQ(m_node.m_flags, flags);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(order()[i], i);
        AABB expected;
        for (std::size_t i = 0; i < count; ++i)
            if (i != 1)
                expected.merge(balls[i].leafBoundingVolume());
        EXPECT_EQ(m_node.m_aabb, expected) << count;
    }
}

TEST_F(SplitNode, CentresSpreadAlongYSplitOnY)
{
    std::vector<Ball> balls;
    for (int i = 0; i < 11; ++i) {
        const float y = float((i * 7) % 11); // 0..10, shuffled
        balls.push_back(Ball { vec3f(0.1f * float(i % 2), y, 0.05f * float(i % 3)), 0.5f });
    }
    assign(balls);
    const std::uint32_t split = m_container.partitionData(&m_node, 1);
    EXPECT_EQ(m_node.splitAxis(), 1);
    EXPECT_EQ(m_node.m_flags, BVHNode::kTreeFlags | (1 << BVHNode::kAxisShift));
    EXPECT_EQ(split, 5u) << "y of 0..4 lies below the midpoint 5; 5 itself goes right";
    for (std::uint32_t i = 0; i < 11; ++i)
        EXPECT_EQ(m_container.m_elements[i]->center[1] < 5.0f, i < split);
    EXPECT_EQ(m_node.m_aabb, unionBox());
}

TEST_F(SplitNode, CoincidentEqualBallsHalveWithoutReordering)
{
    assign(std::vector<Ball>(15, Ball { vec3f(1, 2, 3), 0.25f }));
    EXPECT_EQ(m_container.partitionData(&m_node, 1), 7u);
    EXPECT_EQ(m_node.splitAxis(), 0);
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(order()[i], i);
    EXPECT_EQ(m_node.m_aabb, unionBox());
}

TEST_F(SplitNode, CoincidentCentresOfTwoSizesSplitBySize)
{
    std::vector<Ball> balls;
    for (int i = 0; i < 12; ++i)
        balls.push_back(Ball { vec3f(1, 1, 1), i % 3 == 0 ? 0.1f : 2.0f });
    assign(balls);
    const std::uint32_t split = m_container.partitionData(&m_node, 1);
    EXPECT_EQ(split, 4u);
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(m_container.m_elements[i]->radius, i < split ? 0.1f : 2.0f);
    EXPECT_EQ(m_node.splitAxis(), 0) << "equal size spreads on all axes: x";
}

TEST_F(SplitNode, SizeSpreadEqualToCentreSpreadSplitsByCentre)
{
    // Centres 0 and 2 on x (spread 2), radii 0.5 and 1.5 (extents 1 and 3: size spread 2).
    std::vector<Ball> balls;
    for (int i = 0; i < 12; ++i)
        balls.push_back(i % 2 == 0 ? Ball { vec3f(2, 0, 0), 0.5f } : Ball { vec3f(0, 0, 0), 1.5f });
    assign(balls);
    const std::uint32_t split = m_container.partitionData(&m_node, 1);
    EXPECT_EQ(split, 6u);
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(m_container.m_elements[i]->center[0], i < split ? 0.0f : 2.0f);
}

TEST_F(SplitNode, ParallelBoundsPassEqualsTheSerialOne)
{
    Merix::Test::MaxThreadsGuard guard(8);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    std::uniform_real_distribution<float> radius(0.01f, 0.3f);
    std::vector<Ball> balls(2000);
    for (Ball& ball : balls)
        ball = Ball { vec3f(coordinate(random), 0.3f * coordinate(random), coordinate(random)), radius(random) };
    balls[17].center[2] = std::numeric_limits<float>::quiet_NaN();

    assign(balls);
    const std::uint32_t serialSplit = m_container.partitionData(&m_node, 1);
    const BVHNode serialNode = m_node;
    const std::vector<std::size_t> serialOrder = order();

    assign(balls);
    const std::uint32_t parallelSplit = m_container.partitionData(&m_node, 8);
    EXPECT_EQ(parallelSplit, serialSplit);
    EXPECT_EQ(m_node.m_aabb, serialNode.m_aabb);
    EXPECT_EQ(m_node.m_flags, serialNode.m_flags);
    EXPECT_EQ(order(), serialOrder);
    EXPECT_GT(serialSplit, 0u);
    EXPECT_LT(serialSplit, 2000u);
}

} // namespace
