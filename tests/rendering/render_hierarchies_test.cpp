// The ray tracer's trees over triangle records and path-line segments: the element adaptors of the split, the
// node construction that every tree over element pointers shares, and builds that come out the same on any
// number of threads (the blocked grid's sample tree included).

#include "core/geometry/line_geometry.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/rendering/render_hierarchies.h"
#include "core/volumes/blocked_grid_sample_tree.h"

#include "common/max_threads_guard.h"
#include "spatial/built_tree_checks.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44f;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;

namespace {

using Renderer::LineSegmentHierarchy;
using Renderer::TriangleHierarchy;
using Renderer::TriangleSurface;

const LineGeometry::Color kWhite(255, 255, 255, 255);

TriangleSurface triangle(const vec3f& a, const vec3f& b, const vec3f& c)
{
    TriangleSurface record;
    record.setWorldVertices(a, b, c);
    return record;
}

/// A small triangle whose vertex box has its centre at `centre`.
TriangleSurface triangleAt(const vec3f& centre)
{
    return triangle(
        centre - vec3f(0.25f, 0.25f, 0.0f), centre + vec3f(0.25f, 0.25f, 0.0f), centre + vec3f(0.25f, -0.25f, 0.1f));
}

/// Line geometry of the given segments, drawn `width` wide.
std::unique_ptr<TransformedLineGeometry> lines(const std::vector<std::pair<vec3f, vec3f>>& segments, float width)
{
    // A placed copy reads its source in place: the sources live as long as the test program.
    static std::vector<std::unique_ptr<LineGeometry>> sources;
    LineGeometry* source = sources.emplace_back(std::make_unique<LineGeometry>()).get();
    for (const auto& [from, to] : segments)
        source->addLine(from, to, kWhite, kWhite);
    auto placed = std::make_unique<TransformedLineGeometry>(source, matrix44f());
    placed->setTraceWidth(width);
    return placed;
}

/// A node over [begin, end) whose flag byte carries the tree's bits and owners' bits that an axis write clears.
BVHNode nodeOver(std::uint32_t begin, std::uint32_t end)
{
    BVHNode node;
    node.m_begin = begin;
    node.m_end = end;
    node.m_flags = BVHNode::kTreeFlags | 0xF0;
    return node;
}

/// The union of the valid element boxes of `elements[begin, end)`, as the container sees them.
template <class Container, class Elements>
AABB unionOfElementBoxes(const Container& container, const Elements& elements, std::uint32_t begin, std::uint32_t end)
{
    AABB box;
    for (std::uint32_t i = begin; i < end; ++i)
        box.merge(container.getLeafBoundingVolume(elements[i]));
    return box;
}

void atomicMax(std::atomic<int>& value, int candidate)
{
    int seen = value;
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) { }
}

// ---------------------------------------------------------------------------------------------------------------
// Triangles

/// Triangle records behind the container of a renderer triangle tree.
class TrianglePartition : public testing::Test
{
protected:
    void assign(std::vector<TriangleSurface> records)
    {
        m_records = std::move(records);
        m_container.m_elements.clear();
        for (const TriangleSurface& record : m_records)
            m_container.m_elements.push_back(&record);
        m_original = m_container.m_elements;
    }

    std::vector<TriangleSurface> m_records;
    std::vector<const TriangleSurface*> m_original;
    BVHDefaultLeafContainer<TriangleSurface> m_container;
};

TEST_F(TrianglePartition, UpToTheLeafSizeIsALeafOverTheRangesVertices)
{
    // Two records on either side of the node's range, far away, which neither the box nor the order may see.
    for (const std::uint32_t count : { 10u, 11u }) {
        SCOPED_TRACE(testing::Message() << count << " triangles");
        std::vector<TriangleSurface> records;
        for (std::uint32_t i = 0; i < count + 4; ++i) {
            const bool inRange = i >= 2 && i < count + 2;
            records.push_back(
                triangleAt(inRange ? vec3f(float((i * 7) % count), 0.5f * float(i % 3), 0) : vec3f(500, 500, 500)));
        }
        assign(records);
        BVHNode node = nodeOver(2, count + 2);
        const std::uint32_t split = m_container.partitionData(&node, 1);

        AABB vertices;
        for (std::uint32_t i = 2; i < count + 2; ++i)
            for (const vec3f& v : m_records[i].vertices)
                vertices.insertPoint(v);
        EXPECT_EQ(node.m_aabb, vertices);
        EXPECT_EQ(m_container.m_elements.front(), m_original.front());
        EXPECT_EQ(m_container.m_elements.back(), m_original.back());
        if (count == 10) {
            EXPECT_EQ(split, 2u);
            EXPECT_EQ(node.m_flags, BVHNode::kTreeFlags | 0xF0) << "a leaf keeps its flag byte";
            EXPECT_EQ(m_container.m_elements, m_original);
        } else {
            EXPECT_GT(split, 2u);
            EXPECT_LT(split, count + 2);
            EXPECT_EQ(node.m_flags, BVHNode::kTreeFlags) << "split axis x, owners' bits cleared";
            const float mid = (0.0f + float(count - 1)) * 0.5f;
            for (std::uint32_t i = 2; i < count + 2; ++i)
                EXPECT_EQ(m_container.m_elements[i]->center[0] < mid, i < split) << i;
        }
    }
}

TEST_F(TrianglePartition, CoincidentCentresOneFlatInZHalveOnXWithoutReordering)
{
    // Equal box centres (1, 1, 1): the extents differ only in z, where the centres do not spread either, so
    // the widest centre axis is x (all tie at 0), the size spread there is 0 and the index median applies.
    m_container.m_maxLeafSize = 1;
    assign({ triangle(vec3f(0, 0, 0), vec3f(2, 0, 0), vec3f(0, 2, 2)),
        triangle(vec3f(0, 0, 1), vec3f(2, 0, 1), vec3f(0, 2, 1)) });
    BVHNode node = nodeOver(0, 2);
    EXPECT_EQ(m_container.partitionData(&node, 1), 1u);
    EXPECT_EQ(node.splitAxis(), 0);
    EXPECT_EQ(node.m_flags, BVHNode::kTreeFlags);
    EXPECT_EQ(m_container.m_elements, m_original);
    EXPECT_EQ(node.m_aabb, AABB(vec3f(0, 0, 0), vec3f(2, 2, 2)));
}

TEST_F(TrianglePartition, ACentreEqualToTheMidpointGoesToTheUpperGroup)
{
    m_container.m_maxLeafSize = 1;
    assign({ triangleAt(vec3f(1, 0, 0)), triangleAt(vec3f(2, 0, 0)), triangleAt(vec3f(0, 0, 0)) });
    BVHNode node = nodeOver(0, 3);
    EXPECT_EQ(m_container.partitionData(&node, 1), 1u) << "mid is 1: only the centre 0 lies below it";
    EXPECT_EQ(m_container.m_elements[0], &m_records[2]);
    EXPECT_EQ(m_container.m_elements[1], &m_records[1]) << "one swap of the two scans, nothing else moves";
    EXPECT_EQ(m_container.m_elements[2], &m_records[0]);
}

TEST_F(TrianglePartition, BoxesHaveNoToleranceAndKeepTheEmptyBoxsCorners)
{
    // Far beyond the empty box's corners on x the minimum stays 9999: the box is built from the empty box.
    const TriangleSurface far = triangle(vec3f(20000, 0, 0), vec3f(20001, 1, 0), vec3f(20000, 0, 1));
    EXPECT_EQ(BVHLeafElement<TriangleSurface>::boundingVolume(far), AABB(vec3f(9999, 0, 0), vec3f(20001, 1, 1)));
    EXPECT_EQ(BVHLeafElement<TriangleSurface>::center(far), far.center);
    const TriangleSurface near = triangle(vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    EXPECT_EQ(BVHLeafElement<TriangleSurface>::boundingVolume(near), AABB(vec3f(0, 0, 0), vec3f(1, 1, 0)));
}

// ---------------------------------------------------------------------------------------------------------------
// Line segments

class SegmentPartition : public testing::Test
{
protected:
    /// The segments of every geometry, geometries in order.
    void assign(std::vector<std::unique_ptr<TransformedLineGeometry>> geometries)
    {
        m_geometries = std::move(geometries);
        m_container.m_elements.clear();
        for (const auto& geometry : m_geometries)
            for (const LineSegment& segment : geometry->segments())
                m_container.m_elements.push_back(&segment);
        m_original = m_container.m_elements;
    }

    std::vector<std::unique_ptr<TransformedLineGeometry>> m_geometries;
    std::vector<const LineSegment*> m_original;
    BVHDefaultLeafContainer<LineSegment> m_container;
};

TEST_F(SegmentPartition, ALeafWidensAllEndPointsByTheLargestWidthASplitNodeUnitesTheSegmentBoxes)
{
    std::vector<std::unique_ptr<TransformedLineGeometry>> geometries;
    geometries.push_back(lines({ { vec3f(0, 0, 0), vec3f(1, 0, 0) }, { vec3f(2, 1, 0), vec3f(3, 1, 0) } }, 0.01f));
    geometries.push_back(lines({ { vec3f(0.5f, 0.5f, 0.5f), vec3f(1.5f, 0.5f, 0.5f) } }, 0.05f));
    assign(std::move(geometries));

    BVHNode leaf = nodeOver(0, 3);
    EXPECT_EQ(m_container.partitionData(&leaf, 1), 0u);
    EXPECT_EQ(
        leaf.m_aabb, AABB(vec3f(0, 0, 0) - vec3f(0.05f, 0.05f, 0.05f), vec3f(3, 1, 0.5f) + vec3f(0.05f, 0.05f, 0.05f)));
    EXPECT_EQ(leaf.m_flags, BVHNode::kTreeFlags | 0xF0);

    m_container.m_maxLeafSize = 1;
    BVHNode split = nodeOver(0, 3);
    const std::uint32_t at = m_container.partitionData(&split, 1);
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, 3u);
    const AABB segmentBoxes = unionOfElementBoxes(m_container, m_original, 0, 3);
    EXPECT_EQ(split.m_aabb, segmentBoxes);
    EXPECT_EQ(
        segmentBoxes, AABB(vec3f(0, 0, 0) - vec3f(0.01f, 0.01f, 0.01f), vec3f(3 + 0.01f, 1 + 0.01f, 0.5f + 0.05f)))
        << "each segment widened by its own width";
}

TEST_F(SegmentPartition, LeafWidthIsNeverNegativeAndNoSegmentsKeepTheEmptyBox)
{
    std::vector<std::unique_ptr<TransformedLineGeometry>> geometries;
    geometries.push_back(lines({ { vec3f(0, 0, 0), vec3f(1, 2, 3) } }, -0.5f));
    assign(std::move(geometries));
    BVHNode leaf = nodeOver(0, 1);
    m_container.partitionData(&leaf, 1);
    EXPECT_EQ(leaf.m_aabb, AABB(vec3f(0, 0, 0), vec3f(1, 2, 3)));

    BVHNode empty = nodeOver(1, 1);
    EXPECT_EQ(m_container.partitionData(&empty, 1), 1u);
    EXPECT_EQ(empty.m_aabb, AABB());
}

TEST_F(SegmentPartition, SegmentsBeyondTheEmptyBoxsCornersCanAllFallOnOneSide)
{
    // Beyond ±9999 an element box keeps the empty box's corner on one side, so its centre (which the bounds
    // see) lies nearer the origin than the segment's midpoint (which the reordering compares). Widths chosen
    // so that the boxes' x extents vary less than their centres: the centroid split runs, and every midpoint
    // lands on one side of it.
    struct Case
    {
        float x[2];
        float width[2];
        bool allUpper;
    };
    const Case cases[] = {
        { { 10000.0f, 10002.0f }, { 1.0f, 0.0f }, true }, // centres 9999.5 and 10000.5, mid 10000
        { { -10000.5f, -10002.0f }, { 1.0f, 0.0f }, false }, // centres -9999.75 and -10000.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x[0] << ", " << c.x[1]);
        std::vector<std::unique_ptr<TransformedLineGeometry>> geometries;
        for (int k = 0; k < 2; ++k)
            geometries.push_back(lines({ { vec3f(c.x[k], 0, 0), vec3f(c.x[k], 0, 0) } }, c.width[k]));
        assign(std::move(geometries));
        m_container.m_maxLeafSize = 1;
        BVHNode node = nodeOver(0, 2);
        EXPECT_EQ(m_container.partitionData(&node, 1), c.allUpper ? 0u : 2u);
        EXPECT_EQ(node.splitAxis(), 0);
        EXPECT_EQ(m_container.m_elements, m_original);

        // The tree makes such a node a leaf.
        LineSegmentHierarchy tree;
        tree.m_container.m_elements = m_original;
        tree.m_container.m_maxLeafSize = 1;
        Renderer::buildHierarchy(tree);
        EXPECT_FALSE(tree.root()->isInner());
        EXPECT_TRUE(tree.root()->m_flags & BVHNode::kFlagInitialized);
        EXPECT_EQ(tree.root()->m_aabb, unionOfElementBoxes(m_container, m_original, 0, 2));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Node construction

/// A point whose box records how deep in nested OpenMP regions, and in how large a team, it was looked at.
struct ThreadProbe
{
    static inline std::atomic<int> s_deepestLevel { 0 };
    static inline std::atomic<int> s_widestTeam { 0 };

    static void reset()
    {
        s_deepestLevel = 0;
        s_widestTeam = 0;
    }

    AABB leafBoundingVolume() const
    {
        atomicMax(s_deepestLevel, omp_get_level());
        atomicMax(s_widestTeam, omp_get_num_threads());
        return AABB(position, position);
    }
    vec3f leafCenter() const { return position; }

    vec3f position;
};

using ProbeTree = BVH<BVHDefaultLeafContainer<ThreadProbe>, BVHNode>;

TEST(DefaultLeafNodeConstruction, OnlyLargeNodesOutsideParallelRegionsAndRecursionSplitOnEveryThread)
{
    MaxThreadsGuard threads(3);
    std::vector<ThreadProbe> points(1001);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].position = vec3f(float(i % 97), float(i % 13), float(i % 7));

    struct Case
    {
        std::uint32_t count;
        bool recursive;
        bool inRegion;
        int level; // of the deepest look at an element: 0 on the calling thread outside regions
        int team;
    };
    const Case cases[] = {
        { 1000, false, false, 0, 1 }, { 1001, false, false, 1, 3 }, { 1001, true, false, 0, 1 },
        { 1001, false, true, 1, 2 }, // the enclosing team of two, no region of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << c.count << (c.recursive ? " recursive" : "") << (c.inRegion ? " in region" : ""));
        ProbeTree tree(0);
        for (std::uint32_t i = 0; i < c.count; ++i)
            tree.m_container.m_elements.push_back(&points[i]);
        ProbeTree::NodePool pool;
        BVHNode node = nodeOver(0, c.count);
        node.m_flags = 0;
        ThreadProbe::reset();
        if (c.inRegion) {
#pragma omp parallel num_threads(2)
            {
#pragma omp master
                tree.initializeNode(&node, c.recursive, pool);
            }
        } else {
            tree.initializeNode(&node, c.recursive, pool);
        }
        EXPECT_EQ(ThreadProbe::s_deepestLevel, c.level);
        EXPECT_EQ(ThreadProbe::s_widestTeam, c.team);
        EXPECT_TRUE(node.isInner());
    }
}

/// A renderer triangle tree over small triangles along x, in x order.
class TriangleNodeConstruction : public testing::Test
{
protected:
    void fill(std::uint32_t count)
    {
        m_records.clear();
        for (std::uint32_t i = 0; i < count; ++i)
            m_records.push_back(triangleAt(vec3f(float(i), 0, 0)));
        m_tree.m_container.m_elements.clear();
        for (const TriangleSurface& record : m_records)
            m_tree.m_container.m_elements.push_back(&record);
    }

    std::vector<TriangleSurface> m_records;
    TriangleHierarchy m_tree;
    TriangleHierarchy::NodePool m_pool;
};

TEST_F(TriangleNodeConstruction, APrelinkedNodeTakesItsChildrenFromItsLinks)
{
    fill(11);
    BVHNode* root = m_tree.root();
    root->m_begin = 0;
    root->m_end = 11;
    for (const bool recursive : { false, true }) {
        SCOPED_TRACE(recursive ? "recursive" : "one level");
        m_tree.initializeNode(root, recursive, m_pool);
        EXPECT_TRUE(root->isInner());
        EXPECT_TRUE(root->m_flags & BVHNode::kFlagInitialized);
        ASSERT_EQ(root->m_left, &m_tree.m_nodes[1]);
        ASSERT_EQ(root->m_right, &m_tree.m_nodes[1024]);
        EXPECT_EQ(root->m_left->m_begin, 0u);
        EXPECT_EQ(root->m_left->m_end, 5u) << "centres 0..10: the centre 5 equals mid and goes up";
        EXPECT_EQ(root->m_right->m_begin, 5u);
        EXPECT_EQ(root->m_right->m_end, 11u);
        EXPECT_EQ(bool(root->m_left->m_flags & BVHNode::kFlagInitialized), recursive);
        EXPECT_EQ(bool(root->m_right->m_flags & BVHNode::kFlagInitialized), recursive);
        EXPECT_TRUE(m_pool.blocks().empty()) << "no node was taken from the pool";
    }
}

TEST_F(TriangleNodeConstruction, ARightChildMissingItsLinkComesFromThePoolAfterTheLeftSubtree)
{
    // 40 triangles with leaf size 10: 40 -> 20 + 20 -> four leaves of 10.
    fill(40);
    BVHNode left;
    BVHNode node = nodeOver(0, 40);
    node.m_flags = 0;
    node.m_left = &left;
    node.m_right = nullptr;
    m_tree.initializeNode(&node, true, m_pool);

    ASSERT_EQ(m_pool.blocks().size(), 1u);
    const BVHNode* block = m_pool.blocks().front().data();
    EXPECT_EQ(node.m_left, &left) << "the link is reused";
    EXPECT_EQ(left.m_left, block + 0);
    EXPECT_EQ(left.m_right, block + 1);
    EXPECT_EQ(node.m_right, block + 2) << "taken once the left subtree was complete";
    EXPECT_EQ(node.m_right->m_left, block + 3);
    EXPECT_EQ(node.m_right->m_right, block + 4);
    EXPECT_EQ(node.m_right->m_begin, 20u);
    EXPECT_EQ(node.m_right->m_end, 40u);
    for (const BVHNode* leaf : { left.m_left, left.m_right, node.m_right->m_left, node.m_right->m_right }) {
        EXPECT_FALSE(leaf->isInner());
        EXPECT_EQ(leaf->m_end - leaf->m_begin, 10u);
        EXPECT_TRUE(leaf->m_flags & BVHNode::kFlagInitialized);
    }
}

TEST_F(TriangleNodeConstruction, ALeafKeepsItsLinks)
{
    fill(10);
    BVHNode* root = m_tree.root();
    root->m_begin = 0;
    root->m_end = 10;
    root->m_type = BVHNode::kTypeInner;
    for (const bool recursive : { false, true }) {
        m_tree.initializeNode(root, recursive, m_pool);
        EXPECT_EQ(root->m_type, BVHNode::kTypeLeaf);
        EXPECT_EQ(root->m_flags, BVHNode::kFlagPrelinked | BVHNode::kFlagInitialized);
        EXPECT_EQ(root->m_left, &m_tree.m_nodes[1]);
        EXPECT_EQ(root->m_right, &m_tree.m_nodes[1024]);
        EXPECT_TRUE(m_pool.blocks().empty());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Whole builds of the three trees over element pointers

/// Random triangles in the unit cube, every fifth a copy of an earlier one (coincident centres).
struct TriangleTreeCase
{
    using Tree = TriangleHierarchy;
    using Element = TriangleSurface;

    void fill(Tree& tree, std::uint32_t count, unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::uniform_real_distribution<float> d(-0.02f, 0.02f);
        records.clear();
        records.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i % 5 == 4) {
                records.push_back(records[i / 2]);
                continue;
            }
            const vec3f c(u(random), u(random), u(random));
            records.push_back(
                triangle(c, c + vec3f(d(random), d(random), d(random)), c + vec3f(d(random), d(random), d(random))));
        }
        for (const TriangleSurface& record : records)
            tree.m_container.m_elements.push_back(&record);
    }
    void build(Tree& tree) { Renderer::buildHierarchy(tree); }

    std::vector<TriangleSurface> records;
};

/// Random polylines in two geometries of different widths.
struct SegmentTreeCase
{
    using Tree = LineSegmentHierarchy;
    using Element = LineSegment;

    void fill(Tree& tree, std::uint32_t count, unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::uniform_real_distribution<float> step(-0.03f, 0.03f);
        std::vector<std::pair<vec3f, vec3f>> segments[2];
        vec3f p(0.5f, 0.5f, 0.5f);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i % 50 == 0)
                p = vec3f(u(random), u(random), u(random)); // a new polyline
            const vec3f q = p + vec3f(step(random), step(random), step(random));
            segments[i % 3 == 0].emplace_back(p, q);
            p = q;
        }
        geometries.clear();
        geometries.push_back(lines(segments[0], 0.01f));
        geometries.push_back(lines(segments[1], 0.004f));
        for (const auto& geometry : geometries)
            for (const LineSegment& segment : geometry->segments())
                tree.m_container.m_elements.push_back(&segment);
    }
    void build(Tree& tree) { Renderer::buildHierarchy(tree); }

    std::vector<std::unique_ptr<TransformedLineGeometry>> geometries;
};

/// Samples of random radii around clustered positions, leaf size 20 as the blocked grid builds them.
struct SampleTreeCase
{
    using Tree = BlockedGridSampleTree;
    using Element = const BlockedGridSample;

    void fill(Tree& tree, std::uint32_t count, unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        points.resize(count);
        samples.assign(count, BlockedGridSample {});
        for (std::uint32_t i = 0; i < count; ++i) {
            points[i].first = i % 7 == 6 ? points[i / 2].first : vec3f(u(random), u(random), u(random));
            samples[i].m_sample = &points[i];
            samples[i].m_radius = i % 2 ? 0.0f : 0.01f * u(random);
        }
        tree.m_container.m_maxLeafSize = BlockedGrid<vec3f, 3>::kSampleTreeLeafSize;
        for (const BlockedGridSample& s : samples)
            tree.m_container.m_elements.push_back(&s);
    }
    void build(Tree& tree) { tree.buildBVH(Tree::ThreadedBuildInterface(4096, 1)); }

    std::vector<BlockedGrid<vec3f, 3>::PointSample> points;
    std::vector<BlockedGridSample> samples;
};

template <class Case>
class DefaultLeafTreeBuild : public testing::Test
{
protected:
    using Tree = typename Case::Tree;
    using Element = typename Case::Element;

    /// Pre-order node records (box, kind, axis bits, range) and the element order.
    struct Outcome
    {
        std::vector<AABB> boxes;
        std::vector<std::uint32_t> records;
        std::vector<const Element*> order;

        bool operator==(const Outcome&) const = default;
    };

    Outcome outcome() const
    {
        Outcome out;
        std::vector<const BVHNode*> pending { m_tree.root() };
        while (!pending.empty()) {
            const BVHNode* node = pending.back();
            pending.pop_back();
            out.boxes.push_back(node->m_aabb);
            out.records.push_back(node->m_type | (node->m_flags & BVHNode::kAxisMask));
            out.records.push_back(node->m_begin);
            out.records.push_back(node->m_end);
            if (node->isInner()) {
                pending.push_back(node->m_right);
                pending.push_back(node->m_left);
            }
        }
        out.order = m_tree.m_container.m_elements;
        return out;
    }

    /// Leaves carry the adaptor's leaf box of their range, split nodes the union of their elements' boxes.
    void expectNodeBoxes() const
    {
        const auto& elements = m_tree.m_container.m_elements;
        std::vector<const BVHNode*> pending { m_tree.root() };
        while (!pending.empty()) {
            const BVHNode* node = pending.back();
            pending.pop_back();
            if (node->isInner()) {
                ASSERT_EQ(node->m_aabb, unionOfElementBoxes(m_tree.m_container, elements, node->m_begin, node->m_end));
                pending.push_back(node->m_right);
                pending.push_back(node->m_left);
            } else {
                BVHNode leaf;
                leaf.m_begin = node->m_begin;
                leaf.m_end = node->m_end;
                m_tree.m_container.computeBoundingVolume(&leaf, false);
                ASSERT_EQ(node->m_aabb, leaf.m_aabb);
            }
        }
    }

    Case m_case;
    Tree m_tree;
};

using DefaultLeafCases = testing::Types<TriangleTreeCase, SegmentTreeCase, SampleTreeCase>;
TYPED_TEST_SUITE(DefaultLeafTreeBuild, DefaultLeafCases);

TYPED_TEST(DefaultLeafTreeBuild, PartitionsTheElementsAndComesOutTheSameOnOneFourAndEightThreads)
{
    MaxThreadsGuard guard;
    for (const std::uint32_t count : { 0u, 1u, 10u, 11u, 100000u }) {
        SCOPED_TRACE(testing::Message() << count << " elements");
        this->m_tree.m_container.m_elements.clear();
        this->m_case.fill(this->m_tree, count, 11 + count);
        std::vector<const typename TestFixture::Element*> sorted = this->m_tree.m_container.m_elements;
        std::sort(sorted.begin(), sorted.end());
        const auto original = this->m_tree.m_container.m_elements;

        typename TestFixture::Outcome first;
        for (const int threads : { 1, 4, 8 }) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            this->m_tree.m_container.m_elements = original;
            OMP::set_num_threads(threads);
            this->m_case.build(this->m_tree);

            std::vector<const typename TestFixture::Element*> permuted = this->m_tree.m_container.m_elements;
            std::sort(permuted.begin(), permuted.end());
            ASSERT_EQ(permuted, sorted) << "the build only reorders the pointers";
            if (count == 0) {
                EXPECT_FALSE(this->m_tree.root()->isInner());
                EXPECT_EQ(this->m_tree.root()->m_end, 0u);
            } else {
                Merix::Test::expectBuiltTree(this->m_tree, count);
            }
            if (threads == 1) {
                first = this->outcome();
                this->expectNodeBoxes();
            } else {
                EXPECT_TRUE(this->outcome() == first) << "boxes, kinds, axis bits and element order";
            }
        }
    }
}

} // namespace
