#include "core/sources/octree_particle_fill.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "sources/position_set_support.h"
#include "utility/volumetric_csg/analytic_sphere.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;

namespace {

using Key = std::tuple<float, float, float>;

template <typename Make>
std::unique_ptr<InnerNode> split(const Area& area, const Make& make)
{
    auto inner = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = make(i, area.child(i));
    return inner;
}

std::unique_ptr<OctreeNode> gridLeaf(const Area& area)
{
    return std::make_unique<GridNode>(area, false);
}

std::unique_ptr<OctreeNode> emptyLeaf(const Area& area, bool inside = false)
{
    return std::make_unique<EmptyNode>(area, inside);
}

Area rootArea(int level)
{
    return Area(vec3i(0, 0, 0), static_cast<std::uint8_t>(level), vec3f(), float(1 << level));
}

/// An octree over `area` (cell size 1, origin 0) with the given root.
std::shared_ptr<OctreeHermite> octreeWith(const Area& area, std::unique_ptr<OctreeNode> root)
{
    auto octree = std::make_shared<OctreeHermite>(area);
    octree->m_root = std::move(root);
    ++octree->m_modificationCount;
    return octree;
}

GridNode* gridChild(const std::shared_ptr<OctreeHermite>& octree, int i)
{
    return static_cast<GridNode*>(static_cast<InnerNode*>(octree->m_root.get())->child(i));
}

using Merix::Test::positionSet;
using Merix::Test::positionsOf;

std::multiset<Key> keys(const std::vector<vec3f>& points)
{
    std::multiset<Key> result;
    for (const vec3f& p : points)
        result.emplace(p[0], p[1], p[2]);
    return result;
}

/// Equal up to float rounding of lattice position plus crossing.
bool near(const vec3f& a, const vec3f& b)
{
    return (a - b).length() < 1e-5f;
}

std::shared_ptr<OctreeHermite> sphereOctree()
{
    auto sphere = std::make_shared<Merix::Test::AnalyticSphere>(vec3f(0.1f, 0.2f, 0.3f), 21.3f);
    return OctreeHermite::sampleVolumeByCellSize(sphere, 1.0f, false, false, false);
}

/// The uniform fill: the inside nodes' lattices, then the inside corners of every grid leaf.
std::vector<vec3f> uniformFill(OctreeHermite& octree)
{
    BufferSet set = positionSet();
    appendInsideNodeLattice(octree, set);
    std::vector<vec3f> points = positionsOf(set);
    octree.ensureHasGridNodesArray();
    for (const GridNode* leaf : octree.m_gridNodes)
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                for (int z = 0; z < 16; ++z)
                    if (leaf->m_signs[289 * x + 17 * y + z])
                        points.push_back(octree.getRealPos(leaf->m_area.m_min + vec3i(x, y, z)));
    return points;
}

} // namespace

// --- face records ---

TEST(OctreeFaceRecords, AdjacentGridLeavesGiveOneRecordOnTheUpperLeaf)
{
    auto octree = octreeWith(rootArea(5),
        split(rootArea(5), [](int i, const Area& a) { return i == 0 || i == 4 ? gridLeaf(a) : emptyLeaf(a, true); }));
    recordGridNodeFaces(*octree);
    EXPECT_TRUE(gridChild(octree, 0)->m_nodeFaces.empty());
    const auto& faces = gridChild(octree, 4)->m_nodeFaces;
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].nodes[0], gridChild(octree, 0));
    EXPECT_EQ(faces[0].nodes[1], gridChild(octree, 4));
    EXPECT_EQ(faces[0].dir, 0);
}

TEST(OctreeFaceRecords, DeepSplitsStillGiveOneRecord)
{
    // Leaves at level 4 below two level-5 inner nodes, touching across the root's middle plane in y.
    GridNode* lower = nullptr;
    GridNode* upper = nullptr;
    auto root = split(rootArea(6), [&](int i, const Area& a) -> std::unique_ptr<OctreeNode> {
        if (i != 0 && i != 2)
            return emptyLeaf(a);
        return split(a, [&](int j, const Area& b) -> std::unique_ptr<OctreeNode> {
            if (i == 0 && j == 2) {
                auto leaf = gridLeaf(b);
                lower = static_cast<GridNode*>(leaf.get());
                return leaf;
            }
            if (i == 2 && j == 0) {
                auto leaf = gridLeaf(b);
                upper = static_cast<GridNode*>(leaf.get());
                return leaf;
            }
            return emptyLeaf(b);
        });
    });
    auto octree = octreeWith(rootArea(6), std::move(root));
    recordGridNodeFaces(*octree);
    ASSERT_EQ(upper->m_nodeFaces.size(), 1u);
    EXPECT_EQ(upper->m_nodeFaces[0].nodes[0], lower);
    EXPECT_EQ(upper->m_nodeFaces[0].dir, 1);
    EXPECT_TRUE(lower->m_nodeFaces.empty());
}

TEST(OctreeFaceRecords, LeafWithGridNeighboursBelowOnAllAxesHoldsThree)
{
    auto octree = octreeWith(rootArea(5), split(rootArea(5), [](int, const Area& a) { return gridLeaf(a); }));
    recordGridNodeFaces(*octree);
    std::size_t total = 0;
    for (int i = 0; i < 8; ++i)
        total += gridChild(octree, i)->m_nodeFaces.size();
    EXPECT_EQ(total, 12u);
    EXPECT_TRUE(gridChild(octree, 0)->m_nodeFaces.empty());
    std::set<std::pair<const OctreeNode*, int>> below;
    for (const auto& face : gridChild(octree, 7)->m_nodeFaces)
        below.emplace(face.nodes[0], face.dir);
    EXPECT_EQ(below,
        (std::set<std::pair<const OctreeNode*, int>> {
            { gridChild(octree, 3), 0 }, { gridChild(octree, 5), 1 }, { gridChild(octree, 6), 2 } }));
}

TEST(OctreeFaceRecords, FacesToHomogeneousLeavesAndLeafRootsRecordNothing)
{
    auto octree = octreeWith(rootArea(5),
        split(rootArea(5), [](int i, const Area& a) { return i == 7 ? gridLeaf(a) : emptyLeaf(a, i % 2 == 0); }));
    recordGridNodeFaces(*octree);
    EXPECT_TRUE(gridChild(octree, 7)->m_nodeFaces.empty());

    auto leafRoot = octreeWith(rootArea(4), gridLeaf(rootArea(4)));
    recordGridNodeFaces(*leafRoot);
    EXPECT_TRUE(static_cast<GridNode*>(leafRoot->m_root.get())->m_nodeFaces.empty());
    auto insideRoot = octreeWith(rootArea(3), emptyLeaf(rootArea(3), true));
    EXPECT_EQ(collectInsideNodes(*insideRoot), std::vector<OctreeNode*> { insideRoot->m_root.get() });
}

// --- collision-checked lattice ---

TEST(CollisionCheckedLattice, InsideNodeOfLevelTwoTestsItsLowerFacesOnly)
{
    struct Case
    {
        int level;
        int tested;
        std::size_t written;
    };
    for (const Case c : { Case { 2, 37, 64 }, Case { 0, 1, 1 } }) {
        auto octree = octreeWith(rootArea(c.level), emptyLeaf(rootArea(c.level), true));
        BufferSet set = positionSet();
        std::atomic<int> tested { 0 };
        fillOctreeUniform_CollisionCheck(
            octree,
            [&](const vec3f&) {
                ++tested;
                return false;
            },
            set);
        EXPECT_EQ(tested.load(), c.tested) << c.level;
        ASSERT_EQ(set.numItems(), c.written) << c.level;
        EXPECT_EQ(keys(positionsOf(set)), keys(uniformFill(*octree))) << c.level;
    }
}

TEST(CollisionCheckedLattice, WithoutCollisionsItIsTheUniformPointSet)
{
    auto octree = sphereOctree();
    BufferSet set = positionSet();
    fillOctreeUniform_CollisionCheck(
        octree, [](const vec3f&) { return false; }, set);
    const std::vector<vec3f> uniform = uniformFill(*octree);
    ASSERT_GT(uniform.size(), 30000u);
    EXPECT_EQ(keys(positionsOf(set)), keys(uniform));
}

TEST(CollisionCheckedLattice, CollidingPointsAreLeftOutAlikeForAnyThreadCount)
{
    auto octree = sphereOctree();
    // Points of the lower half in x collide, unless untested (inside-node interiors).
    auto collides = [](const vec3f& p) { return p[0] < 0.0f; };
    std::vector<vec3f> reference;
    for (int threads : { 1, 2, 8 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        BufferSet set = positionSet();
        fillOctreeUniform_CollisionCheck(octree, collides, set);
        const std::vector<vec3f> points = positionsOf(set);
        if (threads == 1) {
            reference = points;
            continue;
        }
        EXPECT_TRUE(std::equal(points.begin(), points.end(), reference.begin(), reference.end())) << threads;
    }
    const std::vector<vec3f> uniform = uniformFill(*octree);
    EXPECT_LT(reference.size(), uniform.size());
    EXPECT_GT(reference.size(), uniform.size() / 2);
}

TEST(CollisionCheckedLattice, MissingPositionColumnIsRefused)
{
    auto octree = octreeWith(rootArea(1), emptyLeaf(rootArea(1), true));
    BufferSet set;
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] {
            fillOctreeUniform_CollisionCheck(
                octree, [](const vec3f&) { return false; }, set);
        },
        "Buffer Position does not exist!");
    set.addUniqueBuffer<float>("Position", true);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] {
            fillOctreeUniform_CollisionCheck(
                octree, [](const vec3f&) { return false; }, set);
        },
        "Buffer has wrong type!");
}

// --- quality fill ---

namespace {

/// A grid leaf at the lattice origin whose corners with x ≥ 6 are inside.
struct QualityLeaf
{
    QualityLeaf(const vec3i& min = vec3i(0, 0, 0))
        : leaf(Area(min, 4, vec3f(float(min[0]), float(min[1]), float(min[2])), 16.0f), false)
    {
        for (int x = 6; x <= 16; ++x)
            for (int y = 0; y <= 16; ++y)
                for (int z = 0; z <= 16; ++z)
                    leaf.m_signs[289 * x + 17 * y + z] = true;
    }

    /// A crossing at t from corner (x, y, z) along `axis`.
    void addEdge(int x, int y, int z, int axis, float t)
    {
        GridNode::SurfaceEdge& edge = leaf.addSurfaceEdge();
        edge.t = t;
        edge.corner0 = static_cast<std::uint16_t>(289 * x + 17 * y + z);
        edge.corner1 = static_cast<std::uint16_t>(edge.corner0 + GridNode::kStride[axis]);
        edge.dir = static_cast<std::uint8_t>(axis);
    }

    std::vector<vec3f> fill(int dimension = 3)
    {
        std::vector<FillCandidate> scratch;
        std::vector<vec3f> out;
        qualityFillLeaf(lattice, leaf, dimension, scratch, out);
        return out;
    }

    std::vector<vec3f> insideCorners() const
    {
        std::vector<vec3f> points;
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                for (int z = 0; z < 16; ++z)
                    if (leaf.m_signs[289 * x + 17 * y + z])
                        points.push_back(lattice.getRealPos(leaf.m_area.m_min + vec3i(x, y, z)));
        return points;
    }

    GenericDCGrid lattice;
    GridNode leaf;
};

} // namespace

TEST(QualityFill, LeafWithoutCrossingsGivesExactlyItsInsideCorners)
{
    QualityLeaf leaf;
    const std::vector<vec3f> points = leaf.fill();
    EXPECT_EQ(points, leaf.insideCorners());
    EXPECT_EQ(points.size(), 10u * 256u);
}

TEST(QualityFill, CrossingsBeyondTheDistanceLimitDoNotCount)
{
    // A crossing 0.505 from its outside corner holds 0.495 of a cell: not enough alone; a second one at 0.98
    // adds 0.02 and tips it over, one at 0.99 does not count.
    for (const auto& [far, emits] : { std::pair { 0.99f, false }, std::pair { 0.98f, true } }) {
        QualityLeaf leaf;
        leaf.addEdge(5, 3, 3, 0, 0.505f);
        leaf.addEdge(5, 8, 8, 0, far);
        const std::vector<vec3f> points = leaf.fill();
        ASSERT_EQ(points.size(), leaf.insideCorners().size() + (emits ? 1 : 0)) << far;
        if (emits) {
            EXPECT_TRUE(near(points[0], vec3f(5.505f, 3.0f, 3.0f)));
        }
    }
}

TEST(QualityFill, ACornerKeepsItsCloserCrossingAndTheFirstOnATie)
{
    struct Case
    {
        float tx, ty;
        vec3f expected;
    };
    for (const Case& c : { Case { 0.3f, 0.2f, vec3f(5.0f, 5.2f, 5.0f) }, Case { 0.2f, 0.3f, vec3f(5.2f, 5.0f, 5.0f) },
             Case { 0.2f, 0.2f, vec3f(5.2f, 5.0f, 5.0f) } }) {
        QualityLeaf leaf;
        leaf.leaf.m_signs[289 * 5 + 17 * 6 + 5] = true;
        leaf.addEdge(5, 5, 5, 0, c.tx);
        leaf.addEdge(5, 5, 5, 1, c.ty);
        const std::vector<vec3f> points = leaf.fill();
        ASSERT_FALSE(points.empty());
        EXPECT_TRUE(near(points[0], c.expected)) << c.tx << " " << c.ty;
        EXPECT_EQ(points.size(), leaf.insideCorners().size() + 1);
    }
}

TEST(QualityFill, HalfACellLeftEmitsNothingMore)
{
    for (const auto& [t, extra] : { std::pair { 0.5f, 0u }, std::pair { 0.49f, 1u } }) {
        QualityLeaf leaf;
        leaf.addEdge(5, 3, 3, 0, t);
        EXPECT_EQ(leaf.fill().size(), leaf.insideCorners().size() + extra) << t;
    }
}

TEST(QualityFill, FarCandidatesAreNeverEmittedAndTheRestGoesToCellCentres)
{
    QualityLeaf leaf;
    leaf.addEdge(5, 1, 1, 0, 0.1f); // 0.9 of a cell
    for (int k = 0; k < 4; ++k)
        leaf.addEdge(5, 4 + k, 4, 0, 0.76f); // 0.24 each, too far to be emitted
    const std::vector<vec3f> points = leaf.fill();
    const std::vector<vec3f> corners = leaf.insideCorners();
    ASSERT_EQ(points.size(), corners.size() + 2);
    EXPECT_TRUE(near(points[0], vec3f(5.1f, 1.0f, 1.0f)));
    // 0.96 left after the first: one centre, in the first fully inside cell of the scan, right after its corner.
    EXPECT_EQ(points[1], vec3f(6.0f, 0.0f, 0.0f));
    EXPECT_EQ(points[2], vec3f(6.5f, 0.5f, 0.5f));
    for (const vec3f& p : points)
        EXPECT_FALSE(std::abs(p[0] - 5.76f) < 1e-4f);
}

TEST(QualityFill, TwoDimensionsIgnoreEdgesAlongZ)
{
    QualityLeaf leaf;
    leaf.leaf.m_signs[289 * 5 + 17 * 5 + 6] = true;
    leaf.addEdge(5, 5, 5, 2, 0.1f);
    EXPECT_EQ(leaf.fill(3).size(), leaf.insideCorners().size() + 1);
    EXPECT_EQ(leaf.fill(2).size(), leaf.insideCorners().size());
}

TEST(QualityFill, LowerNeighbourCrossingsOnTheSharedFaceCount)
{
    // L below G along x; L's crossing from its inside corner (15, 5, 5) to (16, 5, 5), which is G's outside
    // corner (0, 5, 5), at t = 0.9: 0.1 from G's corner.
    QualityLeaf lower;
    for (int i = 0; i < GridNode::kCornerCount; ++i)
        lower.leaf.m_signs[i] = i < 289 * 16;
    lower.addEdge(15, 5, 5, 0, 0.9f);
    lower.addEdge(15, 5, 5, 1, 0.9f); // its second corner is inside: not a face crossing
    QualityLeaf upper(vec3i(16, 0, 0));
    EXPECT_EQ(upper.fill().size(), upper.insideCorners().size());
    upper.leaf.m_nodeFaces.push_back(OctreeNode::NodeFace { { &lower.leaf, &upper.leaf }, 0 });
    const std::vector<vec3f> points = upper.fill();
    ASSERT_EQ(points.size(), upper.insideCorners().size() + 1);
    EXPECT_TRUE(near(points[0], vec3f(15.9f, 5.0f, 5.0f)));
}

TEST(QualityFill, WholeOctreeAlikeForAnyThreadCountAndInsideNodesGetOnlyTheirLattice)
{
    std::vector<vec3f> reference;
    std::size_t lattice = 0;
    for (int threads : { 1, 2, 8 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        auto octree = sphereOctree();
        BufferSet insideOnly = positionSet();
        appendInsideNodeLattice(*octree, insideOnly);
        BufferSet set = positionSet();
        fillOctreeQuality(*octree, 3, set);
        const std::vector<vec3f> points = positionsOf(set);
        if (threads == 1) {
            reference = points;
            lattice = insideOnly.numItems();
            const std::vector<vec3f> inside = positionsOf(insideOnly);
            ASSERT_GT(points.size(), uniformFill(*octree).size());
            EXPECT_TRUE(std::equal(inside.begin(), inside.end(), points.begin()));
            continue;
        }
        EXPECT_EQ(insideOnly.numItems(), lattice);
        EXPECT_TRUE(std::equal(points.begin(), points.end(), reference.begin(), reference.end())) << threads;
    }
}
