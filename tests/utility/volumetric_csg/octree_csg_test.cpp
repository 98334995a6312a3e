#include "analytic_sphere.h"

#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/inverted_volume.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::AnalyticSphere;
using Merix::Test::UniformVolume;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

constexpr double kPi = 3.14159265358979323846;

/// Everything that defines a tree's shape and Hermite data, post-order, as raw bytes.
std::string fingerprint(const OctreeNode* root)
{
    std::string out;
    auto append = [&out](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); };
    Traversal::bottomUp<OctreeNode*>(const_cast<OctreeNode*>(root), OctreeNode::kAllMask, 0, [&](OctreeNode* n) {
        append(&n->m_type, 1);
        append(&n->m_area.m_min, sizeof(n->m_area.m_min));
        append(&n->m_area.m_level, 1);
        if (n->m_type & OctreeNode::kGrid) {
            const auto* grid = static_cast<const GridNode*>(n);
            append(grid->m_signs, sizeof(grid->m_signs));
            for (const GridNode::SurfaceEdge& e : grid->m_surfaceEdges) {
                append(&e.t, sizeof(e.t));
                append(&e.corner0, sizeof(e.corner0));
                append(&e.dir, sizeof(e.dir));
                append(&e.smoothGroup, sizeof(e.smoothGroup));
            }
            for (const vec3f& normal : grid->m_edgeNormals)
                append(&normal, sizeof(normal));
        }
        out.push_back(';');
    });
    return out;
}

const AABB kEverywhere(vec3f::filled(-1e6f), vec3f::filled(1e6f));

const Area kCell(vec3i(0, 0, 0), 4, vec3f(0, 0, 0), 1.0f);

/// A leaf whose only inside corner is the lower (or upper) end of the x edge at corner 0, with that
/// one crossing recorded.
std::unique_ptr<GridNode> crossedLeaf(bool insideBelow, float t, std::uint16_t group, const vec3f& normal)
{
    auto leaf = std::make_unique<GridNode>(kCell, true);
    leaf->m_signs[insideBelow ? 0 : 289] = true;
    GridNode::SurfaceEdge& edge = leaf->addSurfaceEdge();
    edge.corner0 = 0;
    edge.corner1 = 289;
    edge.dir = 0;
    edge.t = t;
    edge.smoothGroup = group;
    edge.setNormal(*leaf, normal);
    return leaf;
}

struct TwoSpheres
{
    // Radius 1, centres 1 apart, one box around both at a cell of 3.4 / 512 < 1 / 100.
    std::shared_ptr<AnalyticSphere> a = std::make_shared<AnalyticSphere>(vec3f(0, 0, 0), 1.0f);
    std::shared_ptr<AnalyticSphere> b = std::make_shared<AnalyticSphere>(vec3f(1, 0, 0), 1.0f);
    AABB box { vec3f(-1.2f, -1.7f, -1.7f), vec3f(2.2f, 1.7f, 1.7f) };

    std::shared_ptr<OctreeHermite> sampleA() const
    {
        return OctreeHermite::sampleVolume(a, box, 9, 0, true, false, false);
    }
};

void expectVolumeAndCentre(OctreeHermite& octree, double expectedVolume, float expectedX)
{
    double volume = 0.0;
    const vec3f centre = octree.getCenterOfVolumeAccurate(volume);
    EXPECT_NEAR(volume, expectedVolume, 0.03 * expectedVolume);
    EXPECT_NEAR(centre[0], expectedX, octree.m_cellSize);
    EXPECT_NEAR(centre[1], 0.0f, octree.m_cellSize);
    EXPECT_NEAR(centre[2], 0.0f, octree.m_cellSize);
}

} // namespace

TEST(OctreeCsg, LeafWithCopyOfItselfIsUnchanged)
{
    OctreeHermite grid(Area(vec3i(0, 0, 0), 4, vec3f(0, 0, 0), 1.0f));
    AnalyticSphere sphere(vec3f(0.45f, 0.5f, 0.55f), 0.3f);
    GridNode leaf(kCell, true);
    sphere.fillGridNode(kCell, &grid, &leaf);
    ASSERT_FALSE(leaf.m_surfaceEdges.empty());
    const std::string before = fingerprint(&leaf);
    for (bool merge : { false, true }) {
        const GridNode copy(leaf);
        leaf.m_stateFlags = GridNode::kResolutionComputed;
        merge ? leaf.merge(&copy) : leaf.intersect(&copy);
        EXPECT_EQ(fingerprint(&leaf), before) << merge;
        EXPECT_EQ(leaf.m_stateFlags, 0u);
    }

    // An all-outside partner removes every crossing, and the octree puts an outside uniform leaf there.
    GridNode outside(kCell, false);
    int count = 0;
    auto replaced = grid.intersectAlignedNode(std::unique_ptr<OctreeNode>(leaf.clone()), &outside, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(replaced->m_type, OctreeNode::kEmpty);
    leaf.intersect(&outside);
    EXPECT_TRUE(leaf.m_surfaceEdges.empty());
    EXPECT_TRUE(leaf.m_edgeNormals.empty());
}

TEST(OctreeCsg, SharedCrossingKeepsTheOneTheResultNeeds)
{
    struct Case
    {
        bool insideBelow;
        bool merge;
        bool keepsOwn; // this leaf's t = 0.3 rather than the other's 0.6
    };
    const Case cases[] = {
        { true, false, true }, // intersection, inside below: the smaller t
        { true, true, false }, // union, inside below: the larger t
        { false, false, false }, // intersection, inside above: the larger t
        { false, true, true }, // union, inside above: the smaller t
    };
    for (const Case& c : cases) {
        auto own = crossedLeaf(c.insideBelow, 0.3f, 4, vec3f(1, 0, 0));
        auto other = crossedLeaf(c.insideBelow, 0.6f, 9, vec3f(0, 1, 0));
        c.merge ? own->merge(other.get()) : own->intersect(other.get());
        ASSERT_EQ(own->m_surfaceEdges.size(), 1u);
        const GridNode::SurfaceEdge& edge = own->m_surfaceEdges[0];
        EXPECT_EQ(edge.t, c.keepsOwn ? 0.3f : 0.6f) << c.insideBelow << c.merge;
        EXPECT_EQ(edge.smoothGroup, c.keepsOwn ? 4 : 9);
        EXPECT_EQ(edge.getNormal(*own), c.keepsOwn ? vec3f(1, 0, 0) : vec3f(0, 1, 0));
    }
}

TEST(OctreeCsg, TwoSpheresByVolume)
{
    const TwoSpheres s;
    const double sphere = 4.0 / 3.0 * kPi;
    const double lens = kPi * 5.0 * 1.0 / 12.0; // pi (4r + d)(2r - d)^2 / 12 with d = r = 1
    const float differenceX = static_cast<float>(-lens * 0.5 / (sphere - lens));

    const auto base = s.sampleA();
    const std::string source = fingerprint(base->m_root.get());
    EXPECT_EQ(base->m_modificationCount, 1u);

    auto united = base->clone();
    united->merge(s.b);
    EXPECT_EQ(united->m_modificationCount, 1u);
    EXPECT_EQ(united->m_nextSmoothGroupID, 2);
    expectVolumeAndCentre(*united, 2 * sphere - lens, 0.5f);

    auto common = base->clone();
    common->intersect(s.b);
    expectVolumeAndCentre(*common, lens, 0.5f);
    const auto created = base->createIntersection(s.b);
    EXPECT_EQ(fingerprint(base->m_root.get()), source);
    EXPECT_EQ(base->m_modificationCount, 1u);
    EXPECT_EQ(created->m_modificationCount, 0u);
    EXPECT_FALSE(created->m_storeNormals);
    EXPECT_EQ(fingerprint(created->m_root.get()), fingerprint(common->m_root.get()));

    auto cut = base->clone();
    cut->subtract(s.b);
    expectVolumeAndCentre(*cut, sphere - lens, differenceX);
}

TEST(OctreeCsg, TwoSpheresByAlignedOctrees)
{
    // The node operations are the same as above; a coarser grid (cell 3.4 / 256) keeps the test short.
    const TwoSpheres s;
    const double sphere = 4.0 / 3.0 * kPi;
    const double lens = kPi * 5.0 / 12.0;
    const float differenceX = static_cast<float>(-lens * 0.5 / (sphere - lens));
    const auto base = OctreeHermite::sampleVolume(s.a, s.box, 8, 0, true, false, false);
    const auto other = OctreeHermite::sampleVolume(s.b, s.box, 8, 0, true, false, false);
    const std::string source = fingerprint(base->m_root.get());
    const std::string otherBefore = fingerprint(other->m_root.get());
    auto alignedUnion = base->clone();
    alignedUnion->mergeAlignedOctree(other.get());
    EXPECT_EQ(alignedUnion->m_modificationCount, 1u);
    expectVolumeAndCentre(*alignedUnion, 2 * sphere - lens, 0.5f);
    auto alignedDifference = base->clone();
    alignedDifference->subtractAlignedOctree(other.get());
    expectVolumeAndCentre(*alignedDifference, sphere - lens, differenceX);
    auto alignedCommon = base->clone();
    alignedCommon->intersectAlignedOctree(other.get());
    expectVolumeAndCentre(*alignedCommon, lens, 0.5f);
    const auto created = base->createAlignedIntersection(other);
    EXPECT_EQ(created->m_modificationCount, 0u);
    EXPECT_EQ(fingerprint(created->m_root.get()), fingerprint(alignedCommon->m_root.get()));
    EXPECT_EQ(fingerprint(other->m_root.get()), otherBefore);
    EXPECT_EQ(fingerprint(base->m_root.get()), source);
}

TEST(OctreeCsg, SubtractIsIntersectionWithTheInverse)
{
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.0f, 0.0f, 0.0f), 0.6f);
    const auto knife = std::make_shared<AnalyticSphere>(vec3f(0.5f, 0.1f, 0.0f), 0.5f);
    const auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.02f, false, false, true);
    auto cut = sampled->clone();
    cut->m_storeNormals = true;
    cut->subtract(knife);
    auto viaInverse = sampled->clone();
    viaInverse->m_storeNormals = true;
    viaInverse->intersect(std::make_shared<InvertedVolume>(knife));
    EXPECT_EQ(fingerprint(cut->m_root.get()), fingerprint(viaInverse->m_root.get()));
    EXPECT_NE(fingerprint(cut->m_root.get()), fingerprint(sampled->m_root.get()));

    // An inside uniform leaf crossed by the surface becomes the inverted sampling of the volume there.
    OctreeHermite solid(sampled->m_rootArea);
    solid.m_root = std::make_unique<EmptyNode>(sampled->m_rootArea, true);
    solid.subtract(knife);
    auto expected = OctreeHermite::sampleVolume(std::make_shared<InvertedVolume>(knife), sampled->getAABB(),
        sampled->m_rootArea.m_level, 0, false, false, false);
    EXPECT_EQ(fingerprint(solid.m_root.get()), fingerprint(expected->m_root.get()));
}

TEST(OctreeCsg, VolumeHoldingTheWholeRoot)
{
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.1f, 0.2f, 0.3f), 0.6f);
    const auto inside = std::make_shared<UniformVolume>(true, kEverywhere);
    const auto outside = std::make_shared<UniformVolume>(false, kEverywhere);
    const auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.05f, false, false, false);
    const std::string before = fingerprint(sampled->m_root.get());

    auto octree = sampled->clone();
    octree->intersect(inside);
    EXPECT_EQ(fingerprint(octree->m_root.get()), before);
    EXPECT_EQ(octree->m_modificationCount, 1u);

    auto rest = octree->split(inside);
    EXPECT_EQ(fingerprint(octree->m_root.get()), before);
    EXPECT_EQ(rest->m_root->m_type, OctreeNode::kEmpty);
    EXPECT_EQ(octree->m_modificationCount, 2u);
    EXPECT_EQ(rest->m_modificationCount, 0u);

    rest = octree->split(outside);
    EXPECT_EQ(octree->m_root->m_type, OctreeNode::kEmpty);
    EXPECT_EQ(fingerprint(rest->m_root.get()), before);

    auto created = sampled->createIntersection(outside);
    EXPECT_EQ(created->m_root->m_type, OctreeNode::kEmpty);

    octree = sampled->clone();
    octree->merge(inside);
    EXPECT_EQ(octree->m_root->m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    EXPECT_EQ(octree->countNodes(), 1);
}

TEST(OctreeCsg, SplitPartsAddUpToTheWhole)
{
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.0f, 0.0f, 0.0f), 0.6f);
    const auto knife = std::make_shared<AnalyticSphere>(vec3f(0.5f, 0.0f, 0.0f), 0.5f);
    auto octree = OctreeHermite::sampleVolumeByCellSize(sphere, 0.02f, false, false, false);
    double whole = 0.0, in = 0.0, out = 0.0;
    octree->getCenterOfVolumeAccurate(whole);
    const auto rest = octree->split(knife);
    octree->getCenterOfVolumeAccurate(in);
    rest->getCenterOfVolumeAccurate(out);
    EXPECT_GT(in, 0.1 * whole);
    EXPECT_GT(out, 0.1 * whole);
    EXPECT_NEAR(in + out, whole, 0.02 * whole);
    EXPECT_EQ(octree->m_nextSmoothGroupID, 2);
    EXPECT_EQ(rest->m_nextSmoothGroupID, 2);
}

TEST(OctreeCsg, AlignedOctreesFollowTheTable)
{
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.1f, 0.2f, 0.3f), 0.6f);
    const auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.05f, false, false, false);
    const std::string before = fingerprint(sampled->m_root.get());
    const auto copy = sampled->clone();

    OctreeHermite empty(sampled->m_rootArea);
    ASSERT_EQ(empty.m_cellSize, sampled->m_cellSize);
    OctreeHermite full(sampled->m_rootArea);
    full.m_root = std::make_unique<EmptyNode>(sampled->m_rootArea, true);

    auto octree = sampled->clone();
    octree->intersectAlignedOctree(copy.get());
    EXPECT_EQ(fingerprint(octree->m_root.get()), before);
    octree->mergeAlignedOctree(copy.get());
    EXPECT_EQ(fingerprint(octree->m_root.get()), before);
    octree->mergeAlignedOctree(&empty);
    octree->subtractAlignedOctree(&empty);
    octree->intersectAlignedOctree(&full);
    EXPECT_EQ(fingerprint(octree->m_root.get()), before);
    EXPECT_EQ(octree->m_modificationCount, 5u);

    octree->subtractAlignedOctree(copy.get());
    double volume = 1.0;
    octree->getCenterOfVolumeAccurate(volume);
    EXPECT_EQ(volume, 0.0);

    octree = sampled->clone();
    octree->intersectAlignedOctree(&empty);
    EXPECT_EQ(octree->m_root->m_type, OctreeNode::kEmpty);
    octree = sampled->clone();
    octree->mergeAlignedOctree(&full);
    EXPECT_EQ(octree->m_root->m_type, OctreeNode::kEmpty | OctreeNode::kInside);
    octree = sampled->clone();
    octree->subtractAlignedOctree(&full);
    EXPECT_EQ(octree->m_root->m_type, OctreeNode::kEmpty);

    // An inside uniform root minus the sphere is the sphere's complement.
    OctreeHermite solid(sampled->m_rootArea);
    solid.m_root = std::make_unique<EmptyNode>(sampled->m_rootArea, true);
    solid.subtractAlignedOctree(sampled.get());
    std::unique_ptr<OctreeNode> complement(sampled->m_root->clone());
    complement->invert();
    EXPECT_EQ(fingerprint(solid.m_root.get()), fingerprint(complement.get()));
}

TEST(OctreeCsg, MisalignedOctreesAreRefusedAndLeftAlone)
{
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.1f, 0.2f, 0.3f), 0.6f);
    const auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.05f, false, false, false);
    const std::string before = fingerprint(sampled->m_root.get());
    Area shifted = sampled->m_rootArea;
    shifted.m_worldMin[1] += 0.05f;
    Area larger = sampled->m_rootArea;
    larger.m_level = static_cast<std::uint8_t>(larger.m_level + 1);
    larger.m_worldSize *= 2;
    Area offset = sampled->m_rootArea;
    offset.m_min = vec3i(16, 0, 0);
    for (const Area& area : { shifted, larger, offset }) {
        auto other = std::make_shared<OctreeHermite>(area);
        other->m_root = std::make_unique<EmptyNode>(area, true);
        const std::string otherBefore = fingerprint(other->m_root.get());
        const auto refused = [](const char* operation) {
            return std::string("[OctreeHermite::") + operation
                + "] The octrees are not on the same grid: their root cells or cell sizes differ.";
        };
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { sampled->intersectAlignedOctree(other.get()); }, refused("intersectAlignedOctree"));
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { sampled->mergeAlignedOctree(other.get()); }, refused("mergeAlignedOctree"));
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { sampled->subtractAlignedOctree(other.get()); }, refused("subtractAlignedOctree"));
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { sampled->createAlignedIntersection(other); }, refused("createAlignedIntersection"));
        EXPECT_EQ(fingerprint(sampled->m_root.get()), before);
        EXPECT_EQ(fingerprint(other->m_root.get()), otherBefore);
        EXPECT_EQ(sampled->m_modificationCount, 1u);
    }
    // Same root cell, other cell size.
    OctreeHermite finer(sampled->m_rootArea);
    finer.m_cellSize *= 0.5f;
    EXPECT_THROW(sampled->intersectAlignedOctree(&finer), std::invalid_argument);

    // Inside aligned trees, an inner node facing a grid leaf keeps this side and is reported.
    const Area root(vec3i(0, 0, 0), 5, vec3f(0, 0, 0), 2.0f);
    OctreeHermite grid(root);
    auto inner = std::make_unique<InnerNode>(root);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(root.child(i), true);
    OctreeNode* kept = inner.get();
    GridNode leaf(root, false);
    Merix::Test::MessageCapture capture;
    int count = 0;
    auto result = grid.intersectAlignedNode(std::move(inner), &leaf, count);
    EXPECT_EQ(result.get(), kept);
    EXPECT_EQ(count, 0);
    const auto texts = capture.texts(QtInfoMsg);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].startsWith("assertion failed:  sameShape  in  src/core/utility/volumetric_csg/octree_csg"))
        << texts[0].toStdString();
}
