// Vertex placement, the grid leaves' private trees, edge triangulation and the links between grid leaves,
// each on small hand-made or planar leaves.

#include "analytic_sphere.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/grid_node_octree_wrapper.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/surface_cube.h"
#include "core/utility/volumetric_csg/surface_extraction_tools.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;

namespace {

using Wrapper = GridNodeOctreeWrapper;

int corner(int x, int y, int z)
{
    return 289 * x + 17 * y + z;
}

/// Inside below the plane n · p = d; the normal points out.
class PlaneVolume : public SolidVolume
{
public:
    PlaneVolume(const vec3f& normal, const vec3f& point)
        : m_normal(normal / normal.length())
        , m_offset(m_normal.dot(point))
    { }
    void getSample(const vec3f& p, Sample& sample) const override
    {
        sample.m_Distance = m_offset - m_normal.dot(p);
        sample.m_Normal = m_normal;
        sample.m_ClosestPoint = p + m_normal * sample.m_Distance;
    }
    bool intersectsSurface(const AABB&) const override { return true; }
    AABB getAABB() const override { return AABB(vec3f::filled(-1e3f), vec3f::filled(1e3f)); }
    bool getSign(const vec3f& p) const override { return m_normal.dot(p) < m_offset; }

    vec3f m_normal;
    float m_offset;
};

/// Inside for lo < x < hi: two parallel sheets.
class SlabVolume : public SolidVolume
{
public:
    SlabVolume(float lo, float hi)
        : m_lo(lo)
        , m_hi(hi)
    { }
    void getSample(const vec3f& p, Sample& sample) const override
    {
        const bool lower = p[0] - m_lo < m_hi - p[0];
        sample.m_Normal = lower ? vec3f(-1, 0, 0) : vec3f(1, 0, 0);
        sample.m_ClosestPoint = vec3f(lower ? m_lo : m_hi, p[1], p[2]);
        sample.m_Distance = lower ? p[0] - m_lo : m_hi - p[0];
    }
    bool intersectsSurface(const AABB&) const override { return true; }
    AABB getAABB() const override { return AABB(vec3f::filled(-1e3f), vec3f::filled(1e3f)); }
    bool getSign(const vec3f& p) const override { return m_lo < p[0] && p[0] < m_hi; }

    float m_lo, m_hi;
};

const Area kLeafArea(vec3i(0, 0, 0), 4, vec3f(), 16.0f);

std::unique_ptr<GridNode> filledLeaf(
    const SolidVolume& volume, GenericDCGrid& grid, bool normals, const Area& area = kLeafArea)
{
    auto node = std::make_unique<GridNode>(area, normals);
    node->computeSigns(&grid, area, volume);
    node->computeEdges(&grid, area, volume);
    return node;
}

/// One inside corner at (8, 8, 8) and its six edges (x, y, z below, then above), crossings halfway;
/// x and z edges with normal n1, y edges with n2.
std::unique_ptr<GridNode> cornerLeaf(const vec3f& n1, const vec3f& n2)
{
    auto node = std::make_unique<GridNode>(kLeafArea, true);
    node->m_signs[corner(8, 8, 8)] = true;
    const int center = corner(8, 8, 8);
    for (int axis = 0; axis < 3; ++axis) {
        for (const int start : { center - GridNode::kStride[axis], center }) {
            GridNode::SurfaceEdge& edge = node->addSurfaceEdge();
            edge.t = 0.5f;
            edge.dir = static_cast<std::uint8_t>(axis);
            edge.corner0 = static_cast<std::uint16_t>(start);
            edge.corner1 = static_cast<std::uint16_t>(start + GridNode::kStride[axis]);
            edge.setNormal(*node, axis == 1 ? n2 : n1);
        }
    }
    return node;
}

const SurfaceCube& cubeAt(const GridNode& node, int x, int y, int z)
{
    const auto info = GridNode::getResolutionInfo(node.m_resolutionLevel);
    const std::uint16_t i = node.m_dcData->cubeToSurfaceCube[x * info.cubesPerSlice + y * info.cubesPerAxis + z];
    EXPECT_NE(i, GridNode::DCData::kNoSurfaceCube);
    return node.m_dcData->cubes[i];
}

} // namespace

TEST(GridNodeVertices, PlanarLeafTakesOneVertexOnThePlaneWithNormalsOnly)
{
    GenericDCGrid grid;
    const vec3f normal = vec3f(0.2f, 0.3f, 0.93f) / vec3f(0.2f, 0.3f, 0.93f).length();
    const PlaneVolume plane(normal, vec3f(8.1f, 7.9f, 8.2f));
    auto node = filledLeaf(plane, grid, true);

    node->computeRequiredGridResolution(0.01f, 0.01f, &grid);
    EXPECT_EQ(node->m_resolutionLevel, 0);
    EXPECT_NE(node->m_stateFlags & GridNode::kResolutionComputed, 0u);
    // Only the edges on the level's twelve coarse edges stand for it.
    EXPECT_LE(node->m_downscaledEdges.size(), 12u);
    node->allocateDCData();
    node->generateVerticesDC(&grid);
    ASSERT_EQ(node->m_dcData->cubes.size(), 1u);
    ASSERT_EQ(node->m_vertices.size(), 1u);
    EXPECT_NEAR(node->m_vertices[0].position.dot(normal), plane.m_offset, 1e-4f);
    EXPECT_GT(node->m_vertices[0].normal.normalized().dot(normal), 0.9999f);

    // A computed level is kept until the flag is cleared.
    node->computeRequiredGridResolution(0.0f, 0.01f, &grid);
    EXPECT_EQ(node->m_resolutionLevel, 0);

    struct Case
    {
        bool normals;
        float maxError;
    };
    for (const Case c : { Case { true, 0.0f }, Case { true, -1.0f }, Case { false, 0.01f } }) {
        auto other = filledLeaf(plane, grid, c.normals);
        other->computeRequiredGridResolution(c.maxError, 0.01f, &grid);
        EXPECT_EQ(other->m_resolutionLevel, 4) << c.normals << " " << c.maxError;
        ASSERT_EQ(other->m_downscaledEdges.size(), other->m_surfaceEdges.size());
        for (std::size_t j = 0; j < other->m_surfaceEdges.size(); ++j) {
            EXPECT_EQ(other->m_downscaledEdges[j].edgeIndex, j);
            EXPECT_EQ(other->m_downscaledEdges[j].coarseCorner, other->m_surfaceEdges[j].corner0);
        }
    }
}

TEST(GridNodeVertices, DoubleCrossingOnACoarseEdgeRejectsTheLevel)
{
    GenericDCGrid grid;
    const SlabVolume slab(4.4f, 11.6f);
    auto node = filledLeaf(slab, grid, true);
    std::vector<vec3f> positions;
    node->computeEdgePositions(&grid, positions);

    const auto level0 = GridNode::getResolutionInfo(0);
    std::vector<std::uint16_t> table(3 * level0.cornerCount, GridNode::kNoSurfaceEdge);
    EXPECT_FALSE(node->downscaleEdges(level0, true, true, table.data(), nullptr, nullptr));

    // Per cube: the one level-0 cube around that coarse edge is rejected.
    std::fill(table.begin(), table.end(), GridNode::kNoSurfaceEdge);
    bool accepted[1] = { true };
    node->testCubesAtLayer(0, 0.01f, 0.01f, 20, &grid, positions, table.data(), accepted);
    EXPECT_FALSE(accepted[0]);

    // Level 1 keeps both sheets: top-down search takes it; bottom-up stops there too.
    node->computeRequiredGridResolution(0.01f, 0.01f, &grid);
    EXPECT_EQ(node->m_resolutionLevel, 1);
    grid.m_simplifyBottomUp = true;
    auto bottomUp = filledLeaf(slab, grid, true);
    bottomUp->computeRequiredGridResolution(0.01f, 0.01f, &grid);
    EXPECT_EQ(bottomUp->m_resolutionLevel, 1);
}

TEST(GridNodeVertices, EdgesOfAClusterAreGroupedBySmoothingGroupAndNormal)
{
    GenericDCGrid grid;
    const float angle = 84.3f * std::numbers::pi_v<float> / 180.0f;
    const vec3f n1(1, 0, 0), n2(std::cos(angle), std::sin(angle), 0);

    struct Case
    {
        float threshold;
        int separateGroup;
        std::size_t vertices;
        std::array<std::uint8_t, 3> edgeVertex; // cube edges 0 (y), 1 (x), 4 (z) of cube (8, 8, 8)
    };
    const Case cases[] = {
        { -100.0f, -1, 1, { 0, 0, 0 } },
        { 0.1f, -1, 2, { 0, 1, 1 } },
        { -100.0f, 2, 2, { 0, 0, 1 } },
    };
    for (const Case& c : cases) {
        grid.m_normalGroupingThreshold = c.threshold;
        auto node = cornerLeaf(n1, n2);
        if (c.separateGroup >= 0)
            for (GridNode::SurfaceEdge& edge : node->m_surfaceEdges)
                edge.smoothGroup = edge.dir == c.separateGroup ? 7 : 0;
        node->computeRequiredGridResolution(0.0f, 0.0f, &grid);
        node->allocateDCData();
        node->generateVerticesDC(&grid);
        EXPECT_EQ(node->m_dcData->cubes.size(), 8u);
        const SurfaceCube& cube = cubeAt(*node, 8, 8, 8);
        EXPECT_EQ(cube.cornerMask, 1);
        EXPECT_EQ(cube.edgeVertex[0], c.edgeVertex[0]) << c.threshold;
        EXPECT_EQ(cube.edgeVertex[1], c.edgeVertex[1]) << c.threshold;
        EXPECT_EQ(cube.edgeVertex[4], c.edgeVertex[2]) << c.threshold;
        const std::size_t next
            = &cube == &node->m_dcData->cubes.back() ? node->m_vertices.size() : (&cube + 1)->firstVertex;
        EXPECT_EQ(next - cube.firstVertex, c.vertices) << c.threshold;
        // Every vertex of the cluster sits at the one projected position.
        for (std::size_t v = cube.firstVertex; v < next; ++v) {
            EXPECT_EQ(node->m_vertices[v].position, node->m_vertices[cube.firstVertex].position);
        }
        if (c.vertices == 2 && c.separateGroup < 0) {
            EXPECT_EQ(node->m_vertices[cube.firstVertex + 1].normal, n1 * 2.0f);
        }
    }
}

TEST(GridNodeVertices, SignChangeWithoutSurfaceEdgeIsLeftOut)
{
    // The x edges of the inside corner are missing, as after a sign repair or a hand fill.
    GenericDCGrid grid;
    auto node = cornerLeaf(vec3f(1, 0, 0), vec3f(0, 1, 0));
    node->m_surfaceEdges.erase(node->m_surfaceEdges.begin(), node->m_surfaceEdges.begin() + 2);
    node->m_edgeNormals.erase(node->m_edgeNormals.begin(), node->m_edgeNormals.begin() + 2);
    node->computeRequiredGridResolution(0.0f, 0.0f, &grid);
    node->allocateDCData();
    node->generateVerticesDC(&grid);
    const SurfaceCube& cube = cubeAt(*node, 8, 8, 8);
    EXPECT_EQ(cube.edgeVertex[1], SurfaceCube::kNoEdgeVertex);
    EXPECT_NE(cube.edgeVertex[0], SurfaceCube::kNoEdgeVertex);
    // The vertex is placed from the remaining crossings only: on the corner's y and z edges.
    EXPECT_FLOAT_EQ(node->m_vertices[cube.firstVertex].position[0], 8.0f);

    // Without any crossing a cube gets no vertex, and a level whose cube has none fails.
    auto bare = std::make_unique<GridNode>(kLeafArea, true);
    bare->m_signs[corner(8, 8, 8)] = true;
    bare->computeRequiredGridResolution(0.0f, 0.0f, &grid);
    bare->allocateDCData();
    bare->generateVerticesDC(&grid);
    EXPECT_EQ(bare->m_dcData->cubes.size(), 8u);
    EXPECT_TRUE(bare->m_vertices.empty());
    for (const SurfaceCube& c : bare->m_dcData->cubes)
        for (const std::uint8_t local : c.edgeVertex)
            EXPECT_EQ(local, SurfaceCube::kNoEdgeVertex);

    std::vector<vec3f> positions;
    const auto level1 = GridNode::getResolutionInfo(1);
    std::vector<std::uint16_t> table(3 * level1.cornerCount, GridNode::kNoSurfaceEdge);
    std::vector<GridNode::VertexCandidate> candidates(level1.cubeCount, GridNode::VertexCandidate {});
    EXPECT_EQ(
        bare->generateCandidateVertices(level1, positions, &grid, 5, table.data(), candidates.data(), nullptr), 2);
    std::vector<vec3f> each;
    bare->generateVertexForEachCube(0, &grid, each);
    EXPECT_TRUE(each.empty());
}

namespace {

/// Signs and crossing normals from a hash of the position: nearly every cube a surface cube, with every
/// kind of mask (several clusters, up to twelve crossings) and normals in all directions.
class NoiseVolume : public SolidVolume
{
public:
    void getSample(const vec3f& p, Sample& sample) const override
    {
        const unsigned h = hash(p, 7919u);
        sample.m_Normal
            = vec3f(float(h & 255u) - 127.5f, float((h >> 8) & 255u) - 127.5f, float((h >> 16) & 255u) - 127.5f)
                  .normalized();
        sample.m_ClosestPoint = p + vec3f::filled(float((h >> 24) & 15u) / 32.0f);
        sample.m_Distance = 0.0f;
    }
    bool intersectsSurface(const AABB&) const override { return true; }
    AABB getAABB() const override { return AABB(vec3f::filled(-1e3f), vec3f::filled(1e3f)); }
    bool getSign(const vec3f& p) const override { return (hash(p, 104729u) & 3u) == 0; }

private:
    static unsigned hash(const vec3f& p, unsigned seed)
    {
        unsigned h = seed;
        for (int i = 0; i < 3; ++i)
            h = (h ^ static_cast<unsigned>(std::lround(2.0f * p[i]))) * 2654435761u;
        return h ^ (h >> 15);
    }
};

} // namespace

TEST(GridNodeVertices, LeafVerticesEqualThoseOfItsCubesOneByOne)
{
    // generateVerticesDC places all of a leaf's clusters together; every record and vertex must be, bit for
    // bit, what processSurfaceCube gives cube by cube.
    struct Case
    {
        bool normals;
        int level;
        int iterations;
        float threshold;
    };
    const Case cases[] = { { true, 4, 20, 0.1f }, { true, 4, 0, -100.0f }, { false, 4, 20, 0.1f },
        { true, 2, 20, -100.0f }, { true, 3, 1, 0.1f } };
    const NoiseVolume noise;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.normals << " " << c.level << " " << c.iterations << " " << c.threshold);
        GenericDCGrid grid;
        grid.m_maxVertexIterations = c.iterations;
        grid.m_normalGroupingThreshold = c.threshold;
        auto node = filledLeaf(noise, grid, c.normals);
        for (std::size_t j = 0; j < node->m_surfaceEdges.size(); ++j)
            node->m_surfaceEdges[j].smoothGroup = static_cast<std::uint16_t>(j % 5 == 0 ? 1 : 0);
        const auto info = GridNode::getResolutionInfo(static_cast<std::uint8_t>(c.level));
        std::vector<std::uint16_t> table(3 * info.cornerCount, GridNode::kNoSurfaceEdge);
        node->m_downscaledEdges.clear();
        node->downscaleEdges(info, false, false, table.data(), &node->m_downscaledEdges, nullptr);
        node->m_resolutionLevel = static_cast<std::uint8_t>(c.level);
        node->m_stateFlags |= GridNode::kResolutionComputed;
        node->allocateDCData();
        node->generateVerticesDC(&grid);

        std::vector<vec3f> positions;
        node->computeEdgePositions(&grid, positions);
        std::vector<SurfaceCube> cubes;
        std::vector<TNPVertex> vertices;
        std::size_t multiCluster = 0;
        for (int x = 0; x < info.cubesPerAxis; ++x) {
            for (int y = 0; y < info.cubesPerAxis; ++y) {
                for (int z = 0; z < info.cubesPerAxis; ++z) {
                    const int s = info.step;
                    const std::uint8_t mask
                        = GridNode::getCubeBitMask(corner(x, y, z) * s, 289 * s, 17 * s, s, node->m_signs);
                    const std::size_t number
                        = node->m_dcData->cubeToSurfaceCube[x * info.cubesPerSlice + y * info.cubesPerAxis + z];
                    if (mask == 0 || mask == 255) {
                        EXPECT_EQ(number, GridNode::DCData::kNoSurfaceCube);
                        continue;
                    }
                    EXPECT_EQ(number, cubes.size());
                    multiCluster += DualContouringLookupTables::getSingleton().m_clusterEdges[mask].size() > 1;
                    node->processSurfaceCube(mask,
                        static_cast<std::uint16_t>(x * info.cornersPerSlice + y * info.cornersPerAxis + z), info,
                        table.data(), positions, &grid, cubes.emplace_back(), vertices);
                }
            }
        }
        EXPECT_GT(multiCluster, 0u);
        ASSERT_EQ(node->m_dcData->cubes.size(), cubes.size());
        for (std::size_t i = 0; i < cubes.size(); ++i) {
            EXPECT_EQ(node->m_dcData->cubes[i].cornerMask, cubes[i].cornerMask) << i;
            EXPECT_EQ(node->m_dcData->cubes[i].firstVertex, cubes[i].firstVertex) << i;
            EXPECT_EQ(node->m_dcData->cubes[i].edgeVertex, cubes[i].edgeVertex) << i;
        }
        ASSERT_EQ(node->m_vertices.size(), vertices.size());
        EXPECT_EQ(std::memcmp(node->m_vertices.data(), vertices.data(), vertices.size() * sizeof(TNPVertex)), 0);
    }
}

TEST(GridNodeOctreeWrapper, SurfaceCodesOfOneCornerCube)
{
    auto node = std::make_unique<GridNode>(kLeafArea, false);
    node->m_signs[corner(16, 16, 16)] = true;
    const Wrapper wrapper(node.get());
    std::map<int, int> expected { { 15 * 273, 5 }, { 14 * 273, 4 }, { 12 * 273, 3 }, { 8 * 273, 2 }, { 0, 1 } };
    for (int i = 0; i < 4096; ++i) {
        const auto found = expected.find(i);
        EXPECT_EQ(wrapper.m_surfaceCodes[i], found == expected.end() ? 0 : found->second) << i;
    }
    EXPECT_TRUE(wrapper.areaContainsSurface(Area_i<int>(vec3i(15, 15, 15), 0)));
    EXPECT_FALSE(wrapper.areaContainsSurface(Area_i<int>(vec3i(14, 14, 14), 0)));
    EXPECT_TRUE(wrapper.areaContainsSurface(Area_i<int>(vec3i(8, 8, 8), 3)));
    EXPECT_FALSE(wrapper.areaContainsSurface(Area_i<int>(vec3i(0, 0, 0), 3)));

    // A copied leaf takes the codes along, not the tree.
    node->updateOctreeWrapper();
    const GridNode copy(*node);
    ASSERT_NE(copy.m_octreeWrapper, nullptr);
    EXPECT_EQ(copy.m_octreeWrapper->m_node, &copy);
    EXPECT_EQ(copy.m_octreeWrapper->m_dcRoot, nullptr);
    EXPECT_EQ(std::memcmp(copy.m_octreeWrapper->m_surfaceCodes, wrapper.m_surfaceCodes, 4096), 0);
    node->freeOctreeWrapper();
    EXPECT_EQ(node->m_octreeWrapper, nullptr);
    EXPECT_EQ(node->m_stateFlags & GridNode::kWrapperValid, 0u);
}

TEST(GridNodeOctreeWrapper, TreeIsAsCoarseAsTheTestsAllow)
{
    GenericDCGrid grid;
    ObjectPool<Wrapper::SubdividedNode> subdivided;
    ObjectPool<Wrapper::SurfaceLeafNode> leaves;
    Wrapper::NodePools pools { &subdivided, &leaves };
    std::vector<TNPVertex> vertices;

    // A plane: one leaf for the whole block.
    const PlaneVolume plane(vec3f(0.2f, 0.3f, 0.93f), vec3f(8.1f, 7.9f, 8.2f));
    auto flat = filledLeaf(plane, grid, true);
    flat->updateOctreeWrapper();
    Wrapper::Node* root = flat->m_octreeWrapper->constructDualContouringTree(0.01f, 0.01f, 20, &grid, vertices, pools);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->m_type, Wrapper::Node::kSurfaceLeaf);
    EXPECT_EQ(static_cast<Wrapper::SurfaceLeafNode*>(root)->m_cube.level, 4);
    EXPECT_EQ(vertices.size(), 1u);

    // No surface: no tree, no vertex.
    auto empty = std::make_unique<GridNode>(kLeafArea, true);
    empty->updateOctreeWrapper();
    EXPECT_EQ(empty->m_octreeWrapper->constructDualContouringTree(0.01f, 0.01f, 20, &grid, vertices, pools), nullptr);
    EXPECT_EQ(vertices.size(), 1u);

    // A corner inside a block of uniform corners: subdivided down to the finest cubes around it, the other
    // children absent.
    auto pointed = cornerLeaf(vec3f(1, 0, 0), vec3f(0, 1, 0));
    pointed->updateOctreeWrapper();
    root = pointed->m_octreeWrapper->constructDualContouringTree(0.01f, 0.01f, 20, &grid, vertices, pools);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->m_type, Wrapper::Node::kSubdivided);
    int leafCount = 0, levels = 0;
    std::vector<std::pair<Wrapper::Node*, int>> stack { { root, 4 } };
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        if (node->m_type == Wrapper::Node::kSurfaceLeaf) {
            ++leafCount;
            EXPECT_EQ(static_cast<Wrapper::SurfaceLeafNode*>(node)->m_cube.level, level);
            levels |= 1 << level;
            continue;
        }
        for (Wrapper::Node* child : static_cast<Wrapper::SubdividedNode*>(node)->m_children)
            if (child)
                stack.emplace_back(child, level - 1);
    }
    EXPECT_EQ(leafCount, 8);
    EXPECT_EQ(levels, 1);
}

namespace {

/// Four cubes of level 0 around an edge along `d`, the lower corner inside or outside, vertex k at k.
struct EdgeQuad
{
    EdgeQuad(std::uint8_t d, bool lowerInside)
        : d(d)
    {
        for (int k = 0; k < 4; ++k) {
            const int lower = SurfaceCube::kSharedEdgeLowerCorner[d][k];
            cubes[k].cornerMask = static_cast<std::uint8_t>(1u << (lowerInside ? lower : lower + (4 >> d)));
            cubes[k].firstVertex = static_cast<std::uint32_t>(k);
            cubes[k].edgeVertex[SurfaceCube::kSharedEdgeIndex[d][k]] = 0;
            pointers[k] = &cubes[k];
        }
        mesh.resize(4, 0);
        for (int k = 0; k < 4; ++k) {
            mesh.getNormals()[k] = vec3f(0, 0, 1);
            // The quad V0, V1, V3, V2 around the edge, flat.
            mesh.getPositions()[k] = vec3f(float(k >> 1), float(k & 1), 0.0f);
        }
    }
    std::vector<TriangleIndexed> run(bool concave = false)
    {
        std::vector<TriangleIndexed> out;
        SurfaceCube::triangulateEdge(d, pointers, concave, mesh, out);
        return out;
    }

    std::uint8_t d;
    SurfaceCube cubes[4];
    SurfaceCube* pointers[4];
    IndexedTriMesh mesh;
};

using Triangles = std::vector<TriangleIndexed>;

} // namespace

TEST(EdgeTriangulation, OrientationAndDegenerateQuads)
{
    const Triangles xz { { 2, 1, 0 }, { 2, 3, 1 } };
    const Triangles y { { 0, 1, 2 }, { 1, 3, 2 } };
    EXPECT_EQ(EdgeQuad(0, true).run(), xz);
    EXPECT_EQ(EdgeQuad(2, true).run(), xz);
    EXPECT_EQ(EdgeQuad(1, true).run(), y);
    EXPECT_EQ(EdgeQuad(0, false).run(), y);
    EXPECT_EQ(EdgeQuad(1, false).run(), xz);
    // A flat convex quad splits along V1–V2 with or without the concave option.
    EXPECT_EQ(EdgeQuad(0, true).run(true), xz);

    // No sign change in the reference cube: nothing, silently.
    EdgeQuad same(0, true);
    same.cubes[0].cornerMask = 0xFF;
    MessageCapture capture;
    EXPECT_TRUE(same.run().empty());
    EXPECT_TRUE(capture.messages().empty());

    EdgeQuad shared12(0, true);
    shared12.cubes[2].firstVertex = 1;
    EXPECT_TRUE(shared12.run().empty());
    EdgeQuad shared01(0, true);
    shared01.cubes[1].firstVertex = 0;
    EXPECT_EQ(shared01.run(), (Triangles { { 2, 3, 0 } }));
}

TEST(EdgeTriangulation, CoarserCubeTakesTheVertexWithTheBestNormal)
{
    EdgeQuad quad(2, true);
    // Cube 3 is coarser and has three vertices (3, 4, 5); the reference cube 0 has normal +z.
    quad.mesh.resize(6, 0);
    quad.cubes[3].level = 1;
    quad.cubes[3].edgeVertex.fill(SurfaceCube::kNoEdgeVertex);
    quad.cubes[3].edgeVertex[9] = 2;
    const vec3f normals[6]
        = { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 0.6f, 0.8f }, { 0, 0.8f, 0.6f } };
    for (int i = 0; i < 6; ++i)
        quad.mesh.getNormals()[i] = normals[i];
    EXPECT_EQ(quad.run(), (Triangles { { 2, 1, 0 }, { 2, 4, 1 } }));
    // Equal products: the lower index wins.
    quad.mesh.getNormals()[5] = vec3f(0, 0.6f, 0.8f);
    EXPECT_EQ(quad.run(), (Triangles { { 2, 1, 0 }, { 2, 4, 1 } }));
}

TEST(EdgeTriangulation, FoldedQuadTakesTheShorterDiagonalWithTheConcaveOption)
{
    EdgeQuad quad(0, false);
    const vec3f positions[4] = { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0, 0.1f, 0.1f } };
    for (int k = 0; k < 4; ++k)
        quad.mesh.getPositions()[k] = positions[k];
    EXPECT_EQ(quad.run(false), (Triangles { { 0, 1, 2 }, { 1, 3, 2 } }));
    EXPECT_EQ(quad.run(true), (Triangles { { 0, 1, 3 }, { 0, 3, 2 } }));
    EdgeQuad inside(0, true);
    for (int k = 0; k < 4; ++k)
        inside.mesh.getPositions()[k] = positions[k];
    EXPECT_EQ(inside.run(true), (Triangles { { 3, 1, 0 }, { 2, 3, 0 } }));
}

TEST(EdgeTriangulation, MissingOrForeignVertexGivesNoTriangle)
{
    EdgeQuad missing(1, true);
    missing.cubes[2].edgeVertex.fill(SurfaceCube::kNoEdgeVertex);
    {
        MessageCapture capture;
        EXPECT_TRUE(missing.run().empty());
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "[triangulateEdge] Could not find vertex in neighbor 2."));
    }

    EdgeQuad beyond(1, true);
    beyond.cubes[3].firstVertex = 4;
    MessageCapture capture;
    EXPECT_TRUE(beyond.run().empty());
    const auto infos = capture.texts(QtInfoMsg);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].startsWith(
        "assertion failed:  vertexIndices[i] < positions.size()  in  src/core/utility/volumetric_csg/grid_node ,"))
        << infos[0].toStdString();
}

TEST(SurfaceExtractionTools, PostProcessingScalesPositionsAndNormals)
{
    IndexedTriMesh mesh;
    mesh.resize(3, 0);
    mesh.getPositions()[0] = vec3f(1, 2, 3);
    mesh.getNormals()[0] = vec3f(1, 1, 0) / std::sqrt(2.0f);
    mesh.getNormals()[1] = vec3f(0, 0, 0);
    mesh.getNormals()[2] = vec3f(0, 3, 4);
    SurfaceExtractionTools::postProcessMesh(&mesh, vec3f(2, 1, 1));
    EXPECT_EQ(mesh.getPositions()[0], vec3f(2, 2, 3));
    const vec3f expected = vec3f(0.5f, 1, 0) / vec3f(0.5f, 1, 0).length();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(mesh.getNormals()[0][i], expected[i], 1e-6f);
    EXPECT_EQ(mesh.getNormals()[1], vec3f(0, 0, 0));
    EXPECT_NEAR(mesh.getNormals()[2][1], 0.6f, 1e-6f);

    // A zero scale component collapses positions; normals are only renormalised.
    mesh.getNormals()[0] = vec3f(0, 3, 4);
    SurfaceExtractionTools::postProcessMesh(&mesh, vec3f(0, 1, 1));
    EXPECT_EQ(mesh.getPositions()[0], vec3f(0, 2, 3));
    EXPECT_NEAR(mesh.getNormals()[0][2], 0.8f, 1e-6f);
}

namespace {

/// Two leaves side by side along x meshed at their own levels, with global vertex numbers.
struct FacePair
{
    FacePair(int lowerLevel, int upperLevel)
    {
        grid.m_normalGroupingThreshold = -100.0f;
        const PlaneVolume plane(vec3f(0, 0, 1), vec3f(0, 0, 7.3f));
        nodes[0] = filledLeaf(plane, grid, true);
        nodes[1] = filledLeaf(plane, grid, true, Area(vec3i(16, 0, 0), 4, vec3f(16, 0, 0), 16.0f));
        const int levels[2] = { lowerLevel, upperLevel };
        std::vector<vec3f> positions;
        std::uint32_t offset = 0;
        for (int s = 0; s < 2; ++s) {
            GridNode& node = *nodes[s];
            node.computeEdgePositions(&grid, positions);
            std::vector<GridNode::DownscaledEdge> list;
            bool downscaled = false, cluster = false;
            EXPECT_TRUE(node.testGridResolution(levels[s], 0.01f, 0.01f, &grid, positions, list, downscaled, cluster));
            node.m_downscaledEdges = list;
            node.m_resolutionLevel = static_cast<std::uint8_t>(levels[s]);
            node.allocateDCData();
            node.generateVerticesDC(&grid);
            for (SurfaceCube& cube : node.m_dcData->cubes)
                cube.firstVertex += offset;
            offset += static_cast<std::uint32_t>(node.m_vertices.size());
        }
        mesh.resize(offset, 0);
        std::uint32_t v = 0;
        for (auto& node : nodes)
            for (const TNPVertex& vertex : node->m_vertices) {
                mesh.getPositions()[v] = vertex.position;
                mesh.getNormals()[v++] = vertex.normal.normalized();
            }
    }

    GenericDCGrid grid;
    std::unique_ptr<GridNode> nodes[2];
    IndexedTriMesh mesh;
};

} // namespace

TEST(GridNodeIndices, FaceBetweenLevelsFourAndThree)
{
    // Fine z edges in the face x = 16 at y = 1 … 15: one triangle at odd y (both coarse cubes are one),
    // two at even y.
    FacePair pair(3, 4);
    std::vector<TriangleIndexed> out;
    GridNode::generateFaceIndices(
        OctreeNode::NodeFace { { pair.nodes[0].get(), pair.nodes[1].get() }, 0 }, pair.mesh, out);
    EXPECT_EQ(out.size(), 8u * 1 + 7u * 2);
    for (const TriangleIndexed& t : out) {
        EXPECT_TRUE(t.first != t.second && t.second != t.third && t.first != t.third);
        // Facing up, out of the half-space below the plane.
        const vec3f p0 = pair.mesh.getPositions()[t.first], p1 = pair.mesh.getPositions()[t.second],
                    p2 = pair.mesh.getPositions()[t.third];
        EXPECT_GT(vec3f::crossProduct(p1 - p0, p2 - p0)[2], 0.0f);
    }

    FacePair equal(4, 4);
    out.clear();
    GridNode::generateFaceIndices(
        OctreeNode::NodeFace { { equal.nodes[0].get(), equal.nodes[1].get() }, 0 }, equal.mesh, out);
    EXPECT_EQ(out.size(), 15u * 2);
}

TEST(DualContouringLinks, OnceSplitRootGetsTwelveFacesAndSixEdges)
{
    OctreeHermite octree(Area(vec3i(0, 0, 0), 5, vec3f(), 32.0f));
    auto makeRoot = [&](bool seventhEmpty) {
        auto inner = std::make_unique<InnerNode>(octree.m_rootArea);
        for (int i = 0; i < 8; ++i) {
            if (i == 7 && seventhEmpty)
                inner->m_children[i] = std::make_unique<EmptyNode>(octree.m_rootArea.child(i), false);
            else
                inner->m_children[i] = std::make_unique<GridNode>(octree.m_rootArea.child(i), false);
        }
        octree.m_root = std::move(inner);
        ++octree.m_modificationCount;
    };
    struct Face
    {
        int lo, hi, dir;
    };
    struct Edge
    {
        int q[4];
        int dir;
    };
    const std::vector<std::vector<Face>> faces { { { 0, 4, 0 }, { 0, 2, 1 }, { 0, 1, 2 } },
        { { 1, 5, 0 }, { 1, 3, 1 } }, { { 2, 6, 0 }, { 2, 3, 2 } }, { { 3, 7, 0 } }, { { 4, 6, 1 }, { 4, 5, 2 } },
        { { 5, 7, 1 } }, { { 6, 7, 2 } }, {} };
    const std::vector<std::vector<Edge>> edges { { { { 0, 1, 2, 3 }, 0 }, { { 0, 1, 4, 5 }, 1 },
                                                     { { 0, 2, 4, 6 }, 2 } },
        { { { 1, 3, 5, 7 }, 2 } }, { { { 2, 3, 6, 7 }, 1 } }, {}, { { { 4, 5, 6, 7 }, 0 } }, {}, {}, {} };

    for (const bool seventhEmpty : { false, true }) {
        makeRoot(seventhEmpty);
        octree.ensureHasDCNeighbors();
        octree.ensureHasDCNeighbors();
        EXPECT_EQ(octree.m_dcNeighborsStamp, octree.m_modificationCount);
        const auto* root = static_cast<InnerNode*>(octree.m_root.get());
        auto childIndex = [root](const OctreeNode* node) {
            for (int i = 0; i < 8; ++i)
                if (root->child(i) == node)
                    return i;
            return -1;
        };
        for (int c = 0; c < (seventhEmpty ? 7 : 8); ++c) {
            const auto* node = static_cast<GridNode*>(root->child(c));
            std::vector<Face> wantFaces;
            for (const Face& f : faces[c])
                if (!seventhEmpty || f.hi != 7)
                    wantFaces.push_back(f);
            ASSERT_EQ(node->m_nodeFaces.size(), wantFaces.size()) << c << " " << seventhEmpty;
            for (std::size_t i = 0; i < wantFaces.size(); ++i) {
                EXPECT_EQ(childIndex(node->m_nodeFaces[i].nodes[0]), wantFaces[i].lo);
                EXPECT_EQ(childIndex(node->m_nodeFaces[i].nodes[1]), wantFaces[i].hi);
                EXPECT_EQ(node->m_nodeFaces[i].dir, wantFaces[i].dir);
            }
            std::vector<Edge> wantEdges;
            for (const Edge& e : edges[c])
                if (!seventhEmpty || e.q[3] != 7)
                    wantEdges.push_back(e);
            ASSERT_EQ(node->m_quadEdges.size(), wantEdges.size()) << c << " " << seventhEmpty;
            for (std::size_t i = 0; i < wantEdges.size(); ++i) {
                for (int q = 0; q < 4; ++q)
                    EXPECT_EQ(childIndex(node->m_quadEdges[i].nodes[q]), wantEdges[i].q[q]);
                EXPECT_EQ(node->m_quadEdges[i].dir, wantEdges[i].dir);
            }
        }
    }

    // A single leaf gives no links but a current stamp.
    OctreeHermite single(Area(vec3i(0, 0, 0), 4, vec3f(), 16.0f));
    single.m_root = std::make_unique<GridNode>(single.m_rootArea, false);
    single.ensureHasDCNeighbors();
    EXPECT_EQ(single.m_dcNeighborsStamp, single.m_modificationCount);
    EXPECT_TRUE(static_cast<GridNode*>(single.m_root.get())->m_nodeFaces.empty());
}
