#include "core/spatial/bvh_point_cloud.h"

#include "common/max_threads_guard.h"
#include "spatial/particle_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace {

/// A tree over `points` built as the particle volume builds it (block size 4096, one task is enough for a
/// threaded pass, every OpenMP thread).
std::unique_ptr<BVHPointCloud> buildTree(const std::vector<vec3f>& points)
{
    auto tree = std::make_unique<BVHPointCloud>();
    for (const vec3f& p : points)
        tree->m_container.m_points.push_back(&p);
    tree->buildBVH(BVHPointCloud::ThreadedBuildInterface(4096, 1));
    return tree;
}

bool inBox(const vec3f& p, const AABB& box)
{
    for (int k = 0; k < 3; ++k)
        if (!(box.min()[k] <= p[k] && p[k] <= box.max()[k]))
            return false;
    return true;
}

/// Pre-order record of every reachable node: range, kind, axis bits and initialised bit.
using NodeRecord = std::tuple<std::uint32_t, std::uint32_t, int, int, bool>;

void record(const BVHNode* node, std::vector<NodeRecord>* out)
{
    out->emplace_back(
        node->m_begin, node->m_end, node->m_type, node->splitAxis(), (node->m_flags & BVHNode::kFlagInitialized) != 0);
    if (node->isInner()) {
        record(node->m_left, out);
        record(node->m_right, out);
    }
}

/// Every node box is the closed box of its points; inner ranges are the union of their children's.
void expectConsistent(const BVHPointCloud& tree, const BVHNode* node)
{
    AABB box;
    for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
        box.insertPoint(*tree.m_container.m_points[i]);
    EXPECT_EQ(node->m_aabb.min(), box.min());
    EXPECT_EQ(node->m_aabb.max(), box.max());
    if (!node->isInner())
        return;
    EXPECT_EQ(node->m_left->m_begin, node->m_begin);
    EXPECT_EQ(node->m_left->m_end, node->m_right->m_begin);
    EXPECT_EQ(node->m_right->m_end, node->m_end);
    // The split is the midpoint of the box on the recorded axis; points on it lie right.
    const int axis = node->splitAxis();
    const float split = (node->m_aabb.max()[axis] + node->m_aabb.min()[axis]) * 0.5f;
    for (std::uint32_t i = node->m_left->m_begin; i < node->m_left->m_end; ++i)
        EXPECT_LT((*tree.m_container.m_points[i])[axis], split);
    for (std::uint32_t i = node->m_right->m_begin; i < node->m_right->m_end; ++i)
        EXPECT_GE((*tree.m_container.m_points[i])[axis], split);
    expectConsistent(tree, node->m_left);
    expectConsistent(tree, node->m_right);
}

} // namespace

TEST(BVHPointCloudTest, NoPointsLeaveAnEmptyRootLeaf)
{
    const std::vector<vec3f> none;
    const auto tree = buildTree(none);
    const BVHNode* root = tree->root();
    EXPECT_FALSE(root->isInner());
    EXPECT_EQ(root->m_begin, 0u);
    EXPECT_EQ(root->m_end, 0u);
    EXPECT_EQ(root->m_aabb.min(), vec3f::filled(9999.0f));
    EXPECT_EQ(root->m_aabb.max(), vec3f::filled(-9999.0f));
    // Even a box that reaches the empty box's corners finds nothing.
    EXPECT_FALSE(tree->intersectsAABB(root, AABB(vec3f::filled(-1e6f), vec3f::filled(1e6f))));
}

TEST(BVHPointCloudTest, SmallAndDegenerateNodesAreLeaves)
{
    // Up to ten points: one leaf with their box, the order kept.
    std::vector<vec3f> ten;
    for (int i = 0; i < 10; ++i)
        ten.emplace_back(float(9 - i), float(i % 3), 0.5f);
    auto tree = buildTree(ten);
    EXPECT_FALSE(tree->root()->isInner());
    EXPECT_EQ(tree->root()->m_end, 10u);
    EXPECT_EQ(tree->root()->m_aabb.min(), vec3f(0.0f, 0.0f, 0.5f));
    EXPECT_EQ(tree->root()->m_aabb.max(), vec3f(9.0f, 2.0f, 0.5f));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(tree->m_container.m_points[i], &ten[i]);

    // Eleven equal points: all extents 0, axis x recorded, nothing below the split: one leaf of eleven.
    const std::vector<vec3f> equal(11, vec3f(1.0f, 2.0f, 3.0f));
    tree = buildTree(equal);
    const BVHNode* root = tree->root();
    EXPECT_FALSE(root->isInner());
    EXPECT_EQ(root->numElements(), 11u);
    EXPECT_EQ(root->splitAxis(), 0);
    EXPECT_NE(root->m_flags & BVHNode::kFlagInitialized, 0);
    EXPECT_NE(root->m_flags & BVHNode::kFlagPrelinked, 0);

    // Points beyond the empty box's 9999: the box keeps min 9999 and the split lies below every point.
    std::vector<vec3f> far;
    for (int i = 0; i < 20; ++i)
        far.emplace_back(30000.0f + float(i), 0.0f, 0.0f);
    tree = buildTree(far);
    EXPECT_FALSE(tree->root()->isInner());
    EXPECT_EQ(tree->root()->numElements(), 20u);
    EXPECT_EQ(tree->root()->m_aabb.min()[0], 9999.0f);
}

TEST(BVHPointCloudTest, SplitsAtTheMidpointOfTheLongestAxis)
{
    // x = 0..10: split value 5, which goes right: 5 points left, 6 right.
    std::vector<vec3f> line;
    for (int i = 10; i >= 0; --i)
        line.emplace_back(float(i), 0.0f, 0.0f);
    const auto tree = buildTree(line);
    const BVHNode* root = tree->root();
    ASSERT_TRUE(root->isInner());
    EXPECT_EQ(root->splitAxis(), 0);
    EXPECT_EQ(root->m_left->m_begin, 0u);
    EXPECT_EQ(root->m_left->m_end, 5u);
    EXPECT_EQ(root->m_right->m_begin, 5u);
    EXPECT_EQ(root->m_right->m_end, 11u);
    for (std::uint32_t i = 5; i < 11; ++i)
        EXPECT_GE((*tree->m_container.m_points[i])[0], 5.0f);
    EXPECT_FALSE(root->m_left->isInner());
    EXPECT_FALSE(root->m_right->isInner());
    // The children are the pre-linked array nodes.
    EXPECT_EQ(root->m_left, &tree->m_nodes[1]);
    EXPECT_EQ(root->m_right, &tree->m_nodes[1024]);

    // The axis rule: equal extents prefer x over y and x or y over z.
    struct Case
    {
        vec3f extent;
        int axis;
    };
    const Case cases[] = {
        { vec3f(4.0f, 4.0f, 2.0f), 0 },
        { vec3f(2.0f, 4.0f, 4.0f), 1 },
        { vec3f(4.0f, 4.0f, 4.0f), 0 },
        { vec3f(1.0f, 2.0f, 3.0f), 2 },
    };
    for (const Case& c : cases) {
        std::vector<vec3f> points;
        for (int i = 0; i <= 10; ++i)
            points.push_back(c.extent * (float(i) / 10.0f));
        const auto t = buildTree(points);
        EXPECT_EQ(t->root()->splitAxis(), c.axis) << c.extent[0] << " " << c.extent[1] << " " << c.extent[2];
    }
}

TEST(BVHPointCloudTest, BoxQueryIsClosedAndEqualsBruteForce)
{
    const std::vector<vec3f> single(1, vec3f(1.0f, 2.0f, 3.0f));
    auto tree = buildTree(single);
    // A box whose face touches the point finds it; min above max on an axis finds nothing.
    EXPECT_TRUE(tree->intersectsAABB(tree->root(), AABB(vec3f(1.0f, 0.0f, 0.0f), vec3f(5.0f, 5.0f, 5.0f))));
    EXPECT_FALSE(tree->intersectsAABB(
        tree->root(), AABB(vec3f(std::nextafter(1.0f, 2.0f), 0.0f, 0.0f), vec3f(5.0f, 5.0f, 5.0f))));
    EXPECT_FALSE(tree->intersectsAABB(tree->root(), AABB(vec3f(2.0f, 0.0f, 0.0f), vec3f(0.0f, 5.0f, 5.0f))));
    EXPECT_FALSE(tree->intersectsAABB(tree->root(), AABB(vec3f(1.0f, 2.0f, 3.0f), vec3f(0.0f, 2.0f, 3.0f))));

    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-0.2f, 1.2f);
    std::uniform_real_distribution<float> size(0.0f, 0.1f);
    for (const std::size_t count : { std::size_t(50), std::size_t(3000) }) {
        const std::vector<vec3f> cloud = Merix::Test::randomPositions(count, static_cast<unsigned>(count));
        tree = buildTree(cloud);
        expectConsistent(*tree, tree->root());
        for (int q = 0; q < 400; ++q) {
            const vec3f lo(coordinate(random), coordinate(random), coordinate(random));
            const AABB box(lo, lo + vec3f(size(random), size(random), size(random)));
            bool expected = false;
            for (const vec3f& p : cloud)
                expected = expected || inBox(p, box);
            EXPECT_EQ(tree->intersectsAABB(tree->root(), box), expected) << "query " << q;
        }
    }
}

TEST(BVHPointCloudTest, BuildIsTheSameOnEveryThreadCount)
{
    // Clustered points make uneven subtrees, deep enough for pool nodes below the pre-linked array.
    std::vector<vec3f> cloud = Merix::Test::randomPositions(30000, 11);
    for (std::size_t i = 0; i < cloud.size(); i += 3)
        cloud[i] = cloud[i] * 0.05f + vec3f(0.3f, 0.6f, 0.1f);

    std::vector<NodeRecord> reference;
    std::vector<const vec3f*> referenceOrder;
    for (const int threads : { 1, 4, 8 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        const auto tree = buildTree(cloud);
        std::vector<NodeRecord> nodes;
        record(tree->root(), &nodes);
        for (const NodeRecord& node : nodes)
            EXPECT_TRUE(std::get<4>(node));
        if (threads == 1) {
            expectConsistent(*tree, tree->root());
            EXPECT_GT(nodes.size(), 2047u);
            reference = nodes;
            referenceOrder = tree->m_container.m_points;
            continue;
        }
        EXPECT_EQ(nodes, reference) << threads << " threads";
        EXPECT_EQ(tree->m_container.m_points, referenceOrder) << threads << " threads";
    }
}

TEST(BVHPointCloudTest, ThreadedNodeBoxEqualsTheSerialBox)
{
    const std::vector<vec3f> cloud = Merix::Test::randomPositions(1001, 3, 50.0f);
    BVHPointCloudWrapper wrapper;
    for (const vec3f& p : cloud)
        wrapper.m_points.push_back(&p);
    BVHNode serial;
    serial.m_begin = 0;
    serial.m_end = 1001;
    BVHNode threaded = serial;
    wrapper.computeBoundingVolume(&serial, 1);
    for (const int threads : { 3, 8, 16 }) {
        wrapper.computeBoundingVolume(&threaded, threads);
        EXPECT_EQ(threaded.m_aabb.min(), serial.m_aabb.min()) << threads;
        EXPECT_EQ(threaded.m_aabb.max(), serial.m_aabb.max()) << threads;
    }
}
