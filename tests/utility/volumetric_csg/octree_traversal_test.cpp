#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

// An inner node over `area` whose children are made by `make(child area)`.
template <typename Make>
std::unique_ptr<InnerNode> split(const Area& area, const Make& make)
{
    auto inner = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = make(area.child(i));
    return inner;
}

std::unique_ptr<OctreeNode> gridLeaf(const Area& area)
{
    return std::make_unique<GridNode>(area, false);
}

using Corner = std::array<int, 3>;

Corner corner(const OctreeNode* node)
{
    const vec3i& m = node->m_area.m_min;
    return { m[0], m[1], m[2] };
}

// A minimal face as (lo min corner, hi min corner, dir); for equal-sized leaves this names it once.
using FaceKey = std::tuple<Corner, Corner, int>;

struct Visits
{
    std::vector<std::tuple<OctreeNode*, OctreeNode*, int>> faces;
    std::vector<std::tuple<OctreeNode*, OctreeNode*, OctreeNode*, OctreeNode*, int>> edges;

    void walk(OctreeNode* root, int mask)
    {
        Traversal::forEachFaceAndEdge(
            root, mask, [this](OctreeNode* lo, OctreeNode* hi, std::uint8_t dir) { faces.emplace_back(lo, hi, dir); },
            [this](OctreeNode* a, OctreeNode* b, OctreeNode* c, OctreeNode* d, std::uint8_t dir) {
                edges.emplace_back(a, b, c, d, dir);
            });
    }
};

const Area kRoot(vec3i(0, 0, 0), 6, vec3f(0, 0, 0), 64.0f);

} // namespace

TEST(OctreeTraversal, FullTwoLevelTreeVisitsEveryMinimalFaceAndEdgeOnce)
{
    auto root = split(kRoot, [](const Area& a) { return split(a, gridLeaf); });
    Visits visits;
    visits.walk(root.get(), 5);

    ASSERT_EQ(visits.faces.size(), 144u);
    ASSERT_EQ(visits.edges.size(), 108u);
    std::set<FaceKey> faces;
    for (const auto& [lo, hi, dir] : visits.faces) {
        // Neighbours across the face: hi sits one leaf above lo along dir, level with it elsewhere.
        vec3i step;
        step[dir] = 16;
        EXPECT_EQ(hi->m_area.m_min, lo->m_area.m_min + step);
        faces.emplace(corner(lo), corner(hi), dir);
    }
    EXPECT_EQ(faces.size(), 144u);
    std::set<std::tuple<Corner, int>> edges;
    for (const auto& [q0, q1, q2, q3, dir] : visits.edges) {
        const int a = dir == 0 ? 1 : 0, b = dir == 2 ? 1 : 2;
        const OctreeNode* quadrant[4] = { q0, q1, q2, q3 };
        for (int q = 0; q < 4; ++q) {
            vec3i offset;
            offset[a] = 16 * (q >> 1);
            offset[b] = 16 * (q & 1);
            EXPECT_EQ(quadrant[q]->m_area.m_min, q0->m_area.m_min + offset);
        }
        edges.emplace(corner(q0), dir);
    }
    EXPECT_EQ(edges.size(), 108u);
}

TEST(OctreeTraversal, LargeLeafBesideSmallOnesStandsInForItsChildren)
{
    // Child 0 stays one large grid leaf; child 4 (above it along x) is split into eight grid leaves.
    auto root = split(kRoot, [](const Area& a) -> std::unique_ptr<OctreeNode> {
        if (a.m_min == vec3i(32, 0, 0))
            return split(a, gridLeaf);
        return gridLeaf(a);
    });
    OctreeNode* large = root->child(0);
    Visits visits;
    visits.walk(root.get(), 5);

    int largeFaces = 0;
    for (const auto& [lo, hi, dir] : visits.faces)
        if (lo == large && dir == 0) {
            ++largeFaces;
            EXPECT_EQ(hi->m_area.m_level, 4);
            EXPECT_EQ(hi->m_area.m_min[0], 32);
        }
    EXPECT_EQ(largeFaces, 4);

    // The four edges that divide the face x = 32 between the large leaf and its split neighbour: the large
    // leaf takes both quadrants on its side.
    int doubled = 0;
    for (const auto& [q0, q1, q2, q3, dir] : visits.edges) {
        const OctreeNode* quadrant[4] = { q0, q1, q2, q3 };
        int count = 0;
        for (const OctreeNode* node : quadrant)
            count += node == large;
        if (count == 2) {
            ++doubled;
            EXPECT_NE(dir, 0);
        }
        EXPECT_LE(count, 2);
    }
    EXPECT_EQ(doubled, 4);
}

TEST(OctreeTraversal, EmptyLeavesEndTheWalkUnderMaskFive)
{
    auto root = split(kRoot, [](const Area& a) -> std::unique_ptr<OctreeNode> {
        if (a.m_min == vec3i(0, 0, 0))
            return std::make_unique<EmptyNode>(a, true);
        return split(a, gridLeaf);
    });
    Visits visits;
    visits.walk(root.get(), 5);
    for (const auto& [lo, hi, dir] : visits.faces) {
        EXPECT_EQ(lo->m_type, OctreeNode::kGrid);
        EXPECT_EQ(hi->m_type, OctreeNode::kGrid);
    }
    for (const auto& edge : visits.edges)
        EXPECT_NE(std::get<0>(edge)->m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    // 144 faces less the 12 that touch the removed block: its 3 outer sides of 4 faces each, and its
    // 12 inner faces are gone with it.
    EXPECT_EQ(visits.faces.size(), 144u - 12u - 12u);

    Visits all;
    all.walk(root.get(), 7);
    // With empty leaves entered, the block's three outer sides come back as one face per small neighbour.
    EXPECT_EQ(all.faces.size(), 144u - 12u - 12u + 12u);
}

TEST(OctreeTraversal, LeafOrNullRootVisitsNothing)
{
    Visits visits;
    visits.walk(nullptr, 7);
    GridNode leaf(kRoot, false);
    visits.walk(&leaf, 7);
    EXPECT_TRUE(visits.faces.empty());
    EXPECT_TRUE(visits.edges.empty());
}

TEST(OctreeTraversal, FindLeafTiesGoToTheLowerChild)
{
    auto root = split(kRoot, [](const Area& a) { return split(a, gridLeaf); });
    const float onPlane[3] = { 32.0f, 1.0f, 1.0f };
    OctreeNode* found = Traversal::findLeaf(root.get(), onPlane);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->m_area.m_min, vec3i(16, 0, 0)); // in child 0's subtree, its upper-x leaf
    const float corner[3] = { 64.0f, 64.0f, 64.0f };
    EXPECT_EQ(Traversal::findLeaf(root.get(), corner)->m_area.m_min, vec3i(48, 48, 48));
    const float outside[3] = { 64.5f, 1.0f, 1.0f };
    EXPECT_EQ(Traversal::findLeaf(root.get(), outside), nullptr);
    EXPECT_EQ(Traversal::findLeaf(nullptr, corner), nullptr);

    GridNode leaf(kRoot, false);
    EXPECT_EQ(Traversal::findLeaf(&leaf, corner), &leaf);
    EXPECT_EQ(Traversal::findLeaf(&leaf, outside), nullptr);
}

TEST(OctreeTraversal, BottomUpVisitsChildrenFirstAndHonoursTheMinimumLevel)
{
    auto root = split(kRoot, [](const Area& a) { return split(a, gridLeaf); });
    std::vector<OctreeNode*> order;
    Traversal::bottomUp<OctreeNode*>(root.get(), 7, 0, [&order](OctreeNode* n) { order.push_back(n); });
    ASSERT_EQ(order.size(), 73u);
    EXPECT_EQ(order.back(), root.get());
    EXPECT_EQ(order[8], root->child(0));
    EXPECT_EQ(order[0]->m_area.m_min, vec3i(0, 0, 0));

    int visited = 0;
    Traversal::bottomUp<OctreeNode*>(root.get(), 7, 5, [&visited](OctreeNode* n) {
        EXPECT_GE(n->m_area.m_level, 5);
        ++visited;
    });
    EXPECT_EQ(visited, 9);
    int grids = 0;
    Traversal::bottomUp<GridNode*>(root.get(), 4, 0, [&grids](GridNode*) { ++grids; });
    EXPECT_EQ(grids, 64);
}
