#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/sdf_node.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;

namespace {

// A half space x·n >= offset whose every sample answers with a fixed plane: lets a test place the
// tangent plane anywhere relative to the edge it samples.
class FixedPlaneVolume : public SolidVolume
{
public:
    void getSample(const vec3f&, Sample& sample) const override
    {
        sample.m_Normal = m_sampleNormal;
        sample.m_ClosestPoint = m_samplePoint;
    }
    bool intersectsSurface(const AABB&) const override { return true; }
    AABB getAABB() const override { return AABB(); }
    bool getSign(const vec3f& p) const override { return m_inside(p); }

    bool (*m_inside)(const vec3f&) = [](const vec3f&) { return false; };
    vec3f m_sampleNormal { 1, 0, 0 };
    vec3f m_samplePoint;
};

int cornerIndex(int x, int y, int z)
{
    return 289 * x + 17 * y + z;
}

// A grid frame with finest cell 0.5 at the world origin.
std::unique_ptr<OctreeHermite> frame()
{
    return std::make_unique<OctreeHermite>(Area(vec3i(0, 0, 0), 4, vec3f(0, 0, 0), 8.0f));
}

} // namespace

TEST(GridNode, EdgesFollowSignChangesInCornerOrder)
{
    auto grid = frame();
    FixedPlaneVolume volume;
    GridNode node(grid->m_rootArea, true);

    volume.m_inside = [](const vec3f&) { return true; };
    node.computeSigns(grid.get(), node.m_area, volume);
    node.computeEdges(grid.get(), node.m_area, volume);
    EXPECT_TRUE(node.m_surfaceEdges.empty());
    EXPECT_EQ(node.m_surfaceEdges.capacity(), 289u);
    for (bool sign : node.m_signs)
        ASSERT_TRUE(sign);

    // Only the corner (16, 0, 0), world (8, 0, 0), lies inside: no x edge starts at x = 16.
    volume.m_inside = [](const vec3f& p) { return p == vec3f(8, 0, 0); };
    volume.m_samplePoint = vec3f(8, 0.2f, 0);
    volume.m_sampleNormal = vec3f(0, 1, 0);
    node.clear();
    node.computeSigns(grid.get(), node.m_area, volume);
    node.computeEdges(grid.get(), node.m_area, volume);
    ASSERT_EQ(node.m_surfaceEdges.size(), 3u); // from (15,0,0) along x, then (16,0,0) along y and z
    EXPECT_EQ(node.m_surfaceEdges[0].dir, 0);
    const GridNode::SurfaceEdge& edge = node.m_surfaceEdges[1];
    EXPECT_EQ(edge.corner0, 4624);
    EXPECT_EQ(edge.corner1, 4641);
    EXPECT_EQ(edge.dir, 1);
    EXPECT_EQ(edge.smoothGroup, 0);
    EXPECT_FLOAT_EQ(edge.t, 0.4f); // plane y = 0.2 on an edge of length 0.5
    EXPECT_EQ(edge.getNormal(node), vec3f(0, 1, 0));

    std::vector<vec3f> positions;
    node.computeEdgePositions(grid.get(), positions);
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_FLOAT_EQ(positions[1][1], 0.2f);
    EXPECT_EQ(positions[1][0], 8.0f);

    // A skip array leaves out the edges a volume already provided.
    static bool skip[3][GridNode::kCornerCount] = {};
    skip[1][4624] = true;
    node.m_surfaceEdges.clear();
    node.m_edgeNormals.clear();
    node.computeEdges(grid.get(), node.m_area, volume, skip);
    ASSERT_EQ(node.m_surfaceEdges.size(), 2u);
    EXPECT_EQ(node.m_surfaceEdges[1].dir, 2);
}

TEST(GridNode, CrossingIsWhereTheSamplePlaneCutsTheEdgeClampedToIt)
{
    GridNode node(true);
    struct Case
    {
        vec3f normal;
        vec3f point;
        float t;
    };
    // Edge along x from (0, 0, 0) of length 2.
    const Case cases[] = {
        { vec3f(1, 0, 0), vec3f(0.5f, 3, 3), 0.25f },
        { vec3f(1, 0, 0), vec3f(-1, 0, 0), 0.0f }, // plane before the edge
        { vec3f(1, 0, 0), vec3f(5, 0, 0), 1.0f }, // beyond its end
        { vec3f(-1, 0, 0), vec3f(2, 0, 0), 1.0f }, // exactly at the end
        { vec3f(0, 1, 0), vec3f(0, 0, 0), 1.0f }, // parallel through the start: 0/0
        { vec3f(0, 1, 0), vec3f(0, -1, 0), 0.0f }, // parallel, below: -inf, clamped
        { vec3f(0, 1, 0), vec3f(0, 1, 0), 1.0f }, // parallel, above: +inf
    };
    for (const Case& c : cases) {
        GridNode::SurfaceEdge& edge = node.addSurfaceEdge();
        edge.dir = 0;
        edge.initFromNormalAndPosition(node, c.normal, c.point, vec3f(0, 0, 0), 2.0f);
        EXPECT_EQ(edge.t, c.t) << c.normal << c.point;
        EXPECT_EQ(edge.getNormal(node), c.normal);
    }
}

TEST(GridNode, NormalsLiveInTheNodeAndFollowCopiesClearAndInversion)
{
    GridNode plain(false);
    GridNode::SurfaceEdge& bare = plain.addSurfaceEdge();
    bare.setNormal(plain, vec3f(1, 2, 3));
    EXPECT_EQ(bare.getNormal(plain), vec3f(0, 0, 0));
    EXPECT_TRUE(plain.m_edgeNormals.empty());

    GridNode node(Area(vec3i(16, 0, 0), 4, vec3f(1, 2, 3), 16.0f), true);
    node.m_signs[5] = true;
    node.m_signs[4000] = true;
    for (int i = 0; i < 3; ++i) {
        GridNode::SurfaceEdge& edge = node.addSurfaceEdge();
        edge.t = 0.1f * float(i + 1);
        edge.setNormal(node, vec3f(float(i), 1, -2));
    }
    node.m_stateFlags = GridNode::kResolutionComputed;
    node.m_resolutionLevel = 2;
    node.m_nodeFaces.push_back({ { &node, &node }, 0 });

    std::unique_ptr<OctreeNode> cloned(node.clone());
    const auto& copy = static_cast<const GridNode&>(*cloned);
    EXPECT_EQ(copy.m_type, OctreeNode::kGrid);
    EXPECT_EQ(copy.m_area.m_min, vec3i(16, 0, 0));
    EXPECT_EQ(copy.m_stateFlags, GridNode::kResolutionComputed);
    EXPECT_EQ(copy.m_resolutionLevel, 2);
    EXPECT_TRUE(copy.m_nodeFaces.empty());
    EXPECT_EQ(copy.m_dcData, nullptr);
    EXPECT_TRUE(copy.getSign(vec3i(0, 0, 5)));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(copy.m_surfaceEdges[i].getNormal(copy), node.m_surfaceEdges[i].getNormal(node));

    // Adding from a node without normals gives a zero normal; from one with normals, its normal.
    GridNode merged(true);
    EXPECT_EQ(merged.addSurfaceEdgeFromOtherNode(plain, plain.m_surfaceEdges[0]).getNormal(merged), vec3f());
    EXPECT_EQ(merged.addSurfaceEdgeFromOtherNode(node, node.m_surfaceEdges[2]).getNormal(merged), vec3f(2, 1, -2));
    EXPECT_FLOAT_EQ(merged.m_surfaceEdges[1].t, 0.3f);

    node.invert();
    EXPECT_FALSE(node.m_signs[5]);
    EXPECT_TRUE(node.m_signs[6]);
    EXPECT_EQ(node.m_surfaceEdges[1].getNormal(node), vec3f(-1, -1, 2));
    node.invert();
    for (int i = 0; i < GridNode::kCornerCount; ++i)
        ASSERT_EQ(node.m_signs[i], copy.m_signs[i]) << i;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(node.m_surfaceEdges[i].getNormal(node), copy.m_surfaceEdges[i].getNormal(copy));
        EXPECT_EQ(node.m_surfaceEdges[i].t, copy.m_surfaceEdges[i].t);
    }

    node.clear();
    EXPECT_FALSE(node.m_signs[4000]);
    EXPECT_TRUE(node.m_surfaceEdges.empty());
    EXPECT_EQ(node.addSurfaceEdge().getNormal(node), vec3f(0, 0, 0));

    node.setSmoothGroupID(9);
    EXPECT_EQ(node.m_surfaceEdges[0].smoothGroup, 9);
}

TEST(GridNode, CubeMasksResolutionsAndFaces)
{
    bool signs[GridNode::kCornerCount] = {};
    const int corner = cornerIndex(3, 4, 5);
    signs[corner + cornerIndex(1, 1, 1)] = true;
    EXPECT_EQ(GridNode::getCubeBitMask(corner, signs), 128);
    signs[corner + cornerIndex(1, 1, 1)] = false;
    signs[corner + cornerIndex(0, 0, 1)] = true;
    EXPECT_EQ(GridNode::getCubeBitMask(corner, signs), 2);
    EXPECT_EQ(GridNode::getCubeBitMask(corner, 289 * 4, 17 * 4, 4, signs), 0);
    signs[corner + cornerIndex(4, 0, 0)] = true;
    EXPECT_EQ(GridNode::getCubeBitMask(corner, 289 * 4, 17 * 4, 4, signs), 16);

    EXPECT_TRUE(faceContainsSignChange(signs, std::uint16_t(corner), 17, 1));
    EXPECT_FALSE(faceContainsSignChange(signs, std::uint16_t(corner), 289, 17));

    // level, shift, cubes per axis, slice and node, corners per axis, slice and node, step
    const auto sizes = [](std::uint8_t level) {
        const GridNode::ResolutionInfo info = GridNode::getResolutionInfo(level);
        return std::vector<int> { info.level, info.shift, info.cubesPerAxis, info.cubesPerSlice, info.cubeCount,
            info.cornersPerAxis, info.cornersPerSlice, info.cornerCount, info.step };
    };
    EXPECT_EQ(sizes(4), (std::vector<int> { 4, 0, 16, 256, 4096, 17, 289, 4913, 1 }));
    EXPECT_EQ(sizes(2), (std::vector<int> { 2, 2, 4, 16, 64, 5, 25, 125, 4 }));
    EXPECT_EQ(sizes(0), (std::vector<int> { 0, 4, 1, 1, 1, 2, 4, 8, 16 }));

    GridNode node(false);
    node.m_resolutionLevel = 2;
    node.allocateDCData();
    ASSERT_NE(node.m_dcData, nullptr);
    EXPECT_EQ(node.m_dcData->cubeToSurfaceCube, std::vector<std::uint16_t>(64, 0xFFFF));
    node.freeDCData();
    node.freeDCData();
    EXPECT_EQ(node.m_dcData, nullptr);
}

TEST(SDFNode, ConversionPlacesCrossingsAtTheZeroOfTheValues)
{
    auto sdf = std::make_unique<SDFNode<4>>();
    for (int i = 0; i < GridNode::kCornerCount; ++i) {
        sdf->m_values[i] = -1.0f;
        sdf->m_normals[i] = vec3f(0, 0, 1);
    }
    GridNode node(Area(vec3i(32, 0, 0), 4, vec3f(), 1.0f), true);
    node.m_stateFlags = GridNode::kResolutionComputed | GridNode::kWrapperValid;
    node.addSurfaceEdge();
    sdf->convertToGridNode(&node);
    EXPECT_TRUE(node.m_surfaceEdges.empty());
    EXPECT_EQ(node.m_stateFlags, 0u);
    for (bool sign : node.m_signs)
        ASSERT_FALSE(sign);

    // Corner (15, 16, 16) inside at 0.25, its upper x neighbour at -0.75, every other corner at -1.
    const int inside = cornerIndex(15, 16, 16);
    sdf->m_values[inside] = 0.25f;
    sdf->m_values[inside + 289] = -0.75f;
    sdf->m_normals[inside + 289] = vec3f(3, 0, 0);
    sdf->m_values[cornerIndex(0, 0, 0)] = 0.0f; // zero and NaN count as outside
    sdf->m_values[cornerIndex(0, 0, 1)] = std::nanf("");
    sdf->convertToGridNode(&node);
    EXPECT_EQ(node.m_area.m_min, vec3i(32, 0, 0));
    EXPECT_TRUE(node.m_signs[inside]);
    EXPECT_FALSE(node.m_signs[0]);
    EXPECT_FALSE(node.m_signs[1]);
    // Edges into the corner from below along x, y, z (in corner order), then out of it along x.
    ASSERT_EQ(node.m_surfaceEdges.size(), 4u);
    EXPECT_EQ(node.m_surfaceEdges[0].corner0, inside - 289);
    EXPECT_EQ(node.m_surfaceEdges[1].corner0, inside - 17);
    EXPECT_EQ(node.m_surfaceEdges[1].dir, 1);
    EXPECT_FLOAT_EQ(node.m_surfaceEdges[1].t, 0.8f);
    EXPECT_EQ(node.m_surfaceEdges[2].corner0, inside - 1);
    const GridNode::SurfaceEdge& out = node.m_surfaceEdges[3];
    EXPECT_EQ(out.corner0, inside);
    EXPECT_EQ(out.corner1, inside + 289);
    EXPECT_EQ(out.dir, 0);
    EXPECT_EQ(out.t, 0.25f);
    EXPECT_EQ(out.smoothGroup, 0);
    const vec3f normal = out.getNormal(node);
    EXPECT_FLOAT_EQ(normal[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(normal[2], std::sqrt(0.5f));
}
