#include "analytic_sphere.h"

#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/inverted_volume.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::AnalyticSphere;
using Merix::Test::UniformVolume;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

std::vector<OctreeNode*> nodesInPostOrder(const OctreeHermite& octree)
{
    std::vector<OctreeNode*> nodes;
    Traversal::bottomUp<OctreeNode*>(octree.m_root.get(), 7, 0, [&nodes](OctreeNode* n) { nodes.push_back(n); });
    return nodes;
}

vec3i latticeCorner(int index)
{
    return vec3i(index / 289, (index / 17) % 17, index % 17);
}

std::unique_ptr<GridNode> filledGridLeaf(const Area& area, bool inside, bool withEdge)
{
    auto leaf = std::make_unique<GridNode>(area, false);
    for (bool& sign : leaf->m_signs)
        sign = inside;
    if (withEdge)
        leaf->addSurfaceEdge();
    return leaf;
}

} // namespace

TEST(OctreeHermite, NodeBasics)
{
    const Area area(vec3i(0, 0, 0), 5, vec3f(-1, 2, 0.5f), 8.0f);
    OctreeHermite octree(area);
    EXPECT_EQ(octree.m_cellSize, 0.25f);
    EXPECT_EQ(octree.m_invCellSize, 4.0f);
    EXPECT_EQ(octree.getRealPos(vec3i(0, 0, 0)), area.m_worldMin);
    EXPECT_EQ(octree.getRealPos(vec3i(32, 32, 32)), area.worldMax());
    EXPECT_EQ(octree.m_root->m_type, OctreeNode::kEmpty);
    EXPECT_EQ(octree.countNodes(), 1);
    EXPECT_EQ(octree.countLeaves(), 0);
    EXPECT_EQ(octree.getAABB().min(), area.m_worldMin);
    EXPECT_EQ(octree.getAABB().max(), vec3f(7, 10, 8.5f));

    // An empty leaf asks the volume at its centre, then answers that for every corner.
    AnalyticSphere sphere(vec3f(3, 6, 4.5f), 0.1f);
    const EmptyNode inside(area, sphere);
    EXPECT_EQ(inside.m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    EXPECT_TRUE(inside.getSign(vec3i(-100, 7, 1000)));
    EmptyNode outside(area.child(0), sphere);
    EXPECT_FALSE(outside.getSign(vec3i()));
    outside.invert();
    EXPECT_TRUE(outside.getSign(vec3i()));
    outside.invert();
    EXPECT_EQ(outside.m_type, OctreeNode::kEmpty);

    // A cloned inner node shares nothing with its source; inverting an inner node inverts its leaves.
    auto inner = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(area.child(i), i % 2 == 0);
    std::unique_ptr<OctreeNode> copy(inner->clone());
    inner.reset();
    auto* copied = static_cast<InnerNode*>(copy.get());
    EXPECT_EQ(copied->child(7)->m_area.m_min, vec3i(16, 16, 16));
    copied->invert();
    EXPECT_FALSE(static_cast<EmptyNode*>(copied->child(0))->getSign(vec3i()));
    EXPECT_TRUE(static_cast<EmptyNode*>(copied->child(1))->getSign(vec3i()));
    unsigned long bytes = 0;
    copy->countMemory(bytes);
    EXPECT_EQ(bytes, 64u);
}

TEST(OctreeHermite, SamplingBySizeAlignsTheLatticeAndPlacesCrossingsOnTangentPlanes)
{
    const float c = 0.25f;
    auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.3f, -0.2f, 0.1f), 1.3f);
    Merix::Test::MessageCapture capture;
    const auto octree = OctreeHermite::sampleVolumeByCellSize(sphere, c, false, true, true);
    ASSERT_EQ(capture.texts(QtInfoMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtInfoMsg)[0].startsWith("[OctreeHermite] createNode took "));

    // The widened box spans 2.6 + 1.5 = 4.1 > 16 cells, so the root has 32 cells per axis around the
    // box centre, snapped down to multiples of the cell.
    EXPECT_EQ(octree->m_rootArea.m_level, 5);
    EXPECT_NEAR(octree->m_cellSize, c, 1e-6f);
    const vec3f centre = sphere->getAABB().center();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(octree->m_origin[i], std::floor((centre[i] - 4.0f) / c) * c) << i;
    const AABB root = octree->getAABB(), volume = sphere->getAABB();
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(root.min()[i], volume.min()[i] - 2 * c);
        EXPECT_GT(root.max()[i], volume.max()[i] + 2 * c);
    }
    EXPECT_EQ(octree->m_modificationCount, 1u);
    EXPECT_EQ(octree->m_nextSmoothGroupID, 1);

    octree->ensureHasGridNodesArray();
    ASSERT_FALSE(octree->m_gridNodes.empty());
    EXPECT_EQ(static_cast<int>(octree->m_gridNodes.size()), octree->countLeaves());
    EXPECT_EQ(sphere->m_fills, octree->countLeaves());
    std::size_t edges = 0;
    for (GridNode* leaf : octree->m_gridNodes) {
        EXPECT_EQ(leaf->m_area.m_level, 4);
        for (const GridNode::SurfaceEdge& edge : leaf->m_surfaceEdges) {
            ++edges;
            ASSERT_NE(leaf->m_signs[edge.corner0], leaf->m_signs[edge.corner1]);
            const vec3f start = octree->getRealPos(leaf->m_area.m_min + latticeCorner(edge.corner0));
            vec3f mid = start;
            mid[edge.dir] += c / 2;
            const vec3f n = (mid - sphere->m_center) / (mid - sphere->m_center).length();
            const vec3f onSphere = sphere->m_center + n * sphere->m_radius;
            const float expected = std::clamp(dot(onSphere - start, n) / (n[edge.dir] * c), 0.0f, 1.0f);
            EXPECT_NEAR(edge.t, expected, 1e-4f);
            EXPECT_EQ(edge.getNormal(*leaf), n);
        }
    }
    EXPECT_GT(edges, 500u);

    // The threaded build equals the serial one node for node and edge for edge.
    const auto threaded = OctreeHermite::sampleVolumeByCellSize(sphere, c, true, false, true);
    const std::vector<OctreeNode*> a = nodesInPostOrder(*octree), b = nodesInPostOrder(*threaded);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i]->m_type, b[i]->m_type);
        ASSERT_EQ(a[i]->m_area.m_min, b[i]->m_area.m_min);
        if (a[i]->m_type != OctreeNode::kGrid)
            continue;
        const auto& x = static_cast<const GridNode&>(*a[i]);
        const auto& y = static_cast<const GridNode&>(*b[i]);
        ASSERT_TRUE(std::equal(std::begin(x.m_signs), std::end(x.m_signs), std::begin(y.m_signs)));
        ASSERT_EQ(x.m_surfaceEdges.size(), y.m_surfaceEdges.size());
        for (std::size_t e = 0; e < x.m_surfaceEdges.size(); ++e) {
            EXPECT_EQ(x.m_surfaceEdges[e].corner0, y.m_surfaceEdges[e].corner0);
            EXPECT_EQ(x.m_surfaceEdges[e].dir, y.m_surfaceEdges[e].dir);
            EXPECT_EQ(x.m_surfaceEdges[e].t, y.m_surfaceEdges[e].t);
        }
        EXPECT_EQ(x.m_edgeNormals, y.m_edgeNormals);
    }
}

TEST(OctreeHermite, DepthFourOrLessMakesTheRootAGridLeafAndNoSurfaceOneEmptyLeaf)
{
    auto sphere = std::make_shared<AnalyticSphere>(vec3f(0, 0, 0), 1.0f);
    const auto shallow = OctreeHermite::sampleVolumeByMaxDepth(sphere, 3, false, false, false);
    EXPECT_EQ(shallow->m_root->m_type, OctreeNode::kGrid);
    EXPECT_EQ(shallow->m_rootArea.m_level, 3);
    // margin 2 · 2 / 8 on every side: extent 3
    EXPECT_FLOAT_EQ(shallow->m_rootArea.m_worldSize, 3.0f);
    EXPECT_FLOAT_EQ(shallow->m_cellSize, 3.0f / 8.0f);

    auto uniform = std::make_shared<UniformVolume>(true, AABB(vec3f(0, 0, 0), vec3f(1, 2, 3)));
    const auto empty = OctreeHermite::sampleVolumeByCellSize(uniform, 0.1f, true, false, false);
    EXPECT_EQ(empty->m_root->m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    EXPECT_EQ(empty->countNodes(), 1);
    EXPECT_EQ(empty->countLeaves(), 0);
    empty->ensureHasGridNodesArray();
    EXPECT_TRUE(empty->m_gridNodes.empty());
}

TEST(OctreeHermite, TooManyLevelsAreReportedOnceAndStillSampled)
{
    Merix::Test::MessageCapture capture;
    const Area area = OctreeHermite::computeOctreeRootArea(AABB(vec3f(0, 0, 0), vec3f(1e6f, 1, 1)), 1.0f, 0);
    EXPECT_EQ(area.m_level, 16);
    EXPECT_EQ(area.m_worldSize, 65536.0f);
    const QString text = "[GenericOctree::computeOctreeRootArea] Octree height computation failed, cellSize too small "
                         "or volume AABB too large.";
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { text });

    capture.clear();
    auto uniform = std::make_shared<UniformVolume>(false, AABB(vec3f(0, 0, 0), vec3f(1e6f, 1, 1)));
    const auto octree = OctreeHermite::sampleVolumeByCellSize(uniform, 1.0f, false, false, false);
    ASSERT_NE(octree, nullptr);
    EXPECT_EQ(octree->m_rootArea.m_level, 16);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { text });

    // Enough levels: centred on the box, the size doubled from the starting level up.
    const Area fits = OctreeHermite::computeOctreeRootArea(AABB(vec3f(0, 0, 0), vec3f(3, 5, 1)), 0.5f, 2);
    EXPECT_EQ(fits.m_level, 4);
    EXPECT_EQ(fits.m_worldSize, 8.0f);
    EXPECT_EQ(fits.m_worldMin, vec3f(-2.5f, -1.5f, -3.5f));
}

TEST(OctreeHermite, SimplifyCollapsesBottomUpAndCachesFollowTheModificationCount)
{
    OctreeHermite octree(Area(vec3i(0, 0, 0), 6, vec3f(0, 0, 0), 64.0f));
    auto root = std::make_unique<InnerNode>(octree.m_rootArea);
    for (int i = 0; i < 8; ++i) {
        auto inner = std::make_unique<InnerNode>(octree.m_rootArea.child(i));
        for (int j = 0; j < 8; ++j)
            inner->m_children[j] = filledGridLeaf(inner->m_area.child(j), i != 7, i == 7 && j == 3);
        root->m_children[i] = std::move(inner);
    }
    OctreeNode* kept = static_cast<InnerNode*>(root->child(7))->child(3);
    octree.m_root = std::move(root);

    octree.ensureHasGridNodesArray();
    EXPECT_EQ(octree.m_gridNodes.size(), 64u);
    EXPECT_EQ(octree.m_gridNodesStamp, 0u);
    octree.m_gridNodes.push_back(nullptr); // a marker: a current list is not rebuilt
    octree.ensureHasGridNodesArray();
    EXPECT_EQ(octree.m_gridNodes.size(), 65u);
    EXPECT_EQ(octree.countMemory(OctreeNode::kInner), 9u * 64u);

    octree.simplify();
    EXPECT_EQ(octree.m_modificationCount, 1u);
    // Children 0 to 6 collapsed to inside leaves in the same call; child 7 keeps its one surface leaf.
    ASSERT_EQ(octree.m_root->m_type, OctreeNode::kInner);
    const auto* top = static_cast<InnerNode*>(octree.m_root.get());
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(top->child(i)->m_type, OctreeNode::kEmpty | OctreeNode::kInside) << i;
    const auto* last = static_cast<InnerNode*>(top->child(7));
    EXPECT_EQ(last->child(3), kept);
    EXPECT_EQ(last->child(0)->m_type, OctreeNode::kEmpty);
    EXPECT_EQ(octree.countNodes(), 1 + 8 + 8);

    octree.ensureHasGridNodesArray();
    EXPECT_EQ(octree.m_gridNodes, std::vector<GridNode*> { static_cast<GridNode*>(kept) });
    EXPECT_EQ(octree.m_gridNodesStamp, 1u);

    static_cast<GridNode*>(kept)->m_stateFlags = GridNode::kResolutionComputed | GridNode::kWrapperValid;
    octree.m_gridNodeResolutionsStamp = 1;
    octree.setSimplificationThreshold(0.5f, 0.25f);
    EXPECT_EQ(static_cast<GridNode*>(kept)->m_stateFlags, GridNode::kWrapperValid);
    EXPECT_EQ(octree.m_gridNodeResolutionsStamp, OctreeHermite::kNeverBuilt);
    EXPECT_EQ(octree.m_maxError, 0.5f);
    EXPECT_EQ(octree.m_maxNormalDeviation, 0.25f);

    // Without its surface leaf the whole tree folds into one leaf with child 0's sign.
    static_cast<GridNode*>(kept)->m_surfaceEdges.clear();
    octree.simplify();
    EXPECT_EQ(octree.m_root->m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    EXPECT_EQ(octree.m_modificationCount, 2u);
    octree.freeGridNodesArray();
    EXPECT_EQ(octree.m_gridNodesStamp, OctreeHermite::kNeverBuilt);
}

TEST(OctreeHermite, CopiesTakeTheFrameButDefaultParametersAndStaleCaches)
{
    auto sphere = std::make_shared<AnalyticSphere>(vec3f(0, 0, 0), 1.0f);
    const Merix::Test::MessageCapture capture; // the verbose timing line
    const auto octree
        = OctreeHermite::sampleVolume(sphere, AABB(vec3f(-2, -2, -2), vec3f(2, 2, 2)), 5, 5, false, true, true);
    EXPECT_EQ(octree->m_nextSmoothGroupID, 6);
    EXPECT_EQ(sphere->smoothGroupID(), 5);
    octree->m_maxVertexIterations = 3;
    octree->m_simplifyBottomUp = true;
    octree->ensureHasGridNodesArray();

    const auto copy = octree->clone();
    EXPECT_EQ(copy->m_modificationCount, 0u);
    for (std::uint32_t stamp : { copy->m_dcNeighborsStamp, copy->m_floodFillNeighborsStamp, copy->m_gridNodesStamp,
             copy->m_gridNodeResolutionsStamp })
        EXPECT_EQ(stamp, 0xFFFFFFFFu);
    EXPECT_EQ(copy->m_maxVertexIterations, 20);
    EXPECT_FALSE(copy->m_simplifyBottomUp);
    EXPECT_FALSE(copy->m_storeNormals);
    EXPECT_TRUE(copy->m_verbose);
    EXPECT_EQ(copy->m_nextSmoothGroupID, 6);
    EXPECT_EQ(copy->m_origin, octree->m_origin);
    EXPECT_EQ(copy->m_cellSize, octree->m_cellSize);
    EXPECT_EQ(copy->m_rootArea.m_level, 5);
    EXPECT_NE(copy->m_root.get(), octree->m_root.get());
    EXPECT_EQ(copy->countNodes(), octree->countNodes());
    EXPECT_EQ(copy->countLeaves(), octree->countLeaves());
    copy->ensureHasGridNodesArray();
    EXPECT_EQ(copy->m_gridNodes.size(), octree->m_gridNodes.size());
    // The grid leaves keep their own normals setting.
    EXPECT_EQ(copy->m_gridNodes[0]->m_edgeNormals, octree->m_gridNodes[0]->m_edgeNormals);
}

TEST(OctreeHermite, InvertedVolumeSamplesTheComplement)
{
    auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.1f, 0, 0), 1.0f);
    auto inverted = std::make_shared<InvertedVolume>(sphere);
    const AABB box(vec3f(-2, -2, -2), vec3f(2, 2, 2));
    const auto plain = OctreeHermite::sampleVolume(sphere, box, 5, 0, false, false, true);
    const auto complement = OctreeHermite::sampleVolume(inverted, box, 5, 0, false, false, true);
    const std::vector<OctreeNode*> a = nodesInPostOrder(*plain), b = nodesInPostOrder(*complement);
    ASSERT_EQ(a.size(), b.size());
    int leaves = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i]->m_type & OctreeNode::kAllMask, b[i]->m_type & OctreeNode::kAllMask);
        if (a[i]->m_type == OctreeNode::kGrid) {
            ++leaves;
            const auto& x = static_cast<const GridNode&>(*a[i]);
            const auto& y = static_cast<const GridNode&>(*b[i]);
            for (int c = 0; c < GridNode::kCornerCount; ++c)
                ASSERT_NE(x.m_signs[c], y.m_signs[c]);
            ASSERT_EQ(x.m_edgeNormals.size(), y.m_edgeNormals.size());
            for (std::size_t e = 0; e < x.m_edgeNormals.size(); ++e) {
                EXPECT_EQ(y.m_edgeNormals[e], -x.m_edgeNormals[e]);
                EXPECT_EQ(y.m_surfaceEdges[e].t, x.m_surfaceEdges[e].t);
            }
        } else if (a[i]->isLeaf()) {
            EXPECT_NE(a[i]->m_type, b[i]->m_type);
        }
    }
    EXPECT_GT(leaves, 0);
}

TEST(OctreeHermite, VerboseSamplingOnTwoThreadsAtOnceLogsBothTimings)
{
    auto first = std::make_shared<AnalyticSphere>(vec3f(0, 0, 0), 1.0f);
    auto second = std::make_shared<AnalyticSphere>(vec3f(5, 0, 0), 0.7f);
    Merix::Test::MessageCapture capture;
    std::shared_ptr<OctreeHermite> a, b;
    bool failed = false;
    auto run = [&failed](const std::shared_ptr<AnalyticSphere>& volume, std::shared_ptr<OctreeHermite>& out) {
        try {
            for (int i = 0; i < 4; ++i)
                out = OctreeHermite::sampleVolumeByCellSize(volume, 0.1f, true, true, false);
        } catch (...) {
            failed = true;
        }
    };
    std::thread one(run, first, std::ref(a));
    std::thread two(run, second, std::ref(b));
    one.join();
    two.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(a && b);
    EXPECT_GT(a->countLeaves(), 0);
    int timings = 0;
    for (const QString& text : capture.texts(QtInfoMsg))
        timings += text.startsWith("[OctreeHermite] createNode took ");
    EXPECT_EQ(timings, 8);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
}

TEST(OctreeHermite, AFailingFillReachesTheCallerFromEitherBuild)
{
    // Fails on the grid leaf at the lattice origin's far corner only, after others have been filled.
    class FailingSphere : public AnalyticSphere
    {
    public:
        using AnalyticSphere::AnalyticSphere;
        void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const override
        {
            if (area.m_min == vec3i(16, 16, 16))
                throw std::runtime_error("cannot fill");
            AnalyticSphere::fillGridNode(area, octree, node);
        }
    };
    auto sphere = std::make_shared<FailingSphere>(vec3f(0, 0, 0), 1.0f);
    const AABB box(vec3f(-2, -2, -2), vec3f(2, 2, 2));
    for (bool threaded : { false, true })
        EXPECT_THROW(OctreeHermite::sampleVolume(sphere, box, 5, 0, threaded, false, false), std::runtime_error)
            << threaded;
}
