#include "core/utility/volumetric_csg/grid_node_octree_wrapper.h"

#include "core/utility/volumetric_csg/cube_coordinates.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/vertex_scratch.h"

#include <bit>
#include <cstring>

namespace Merix::Core {

using Math::vec3i;

namespace {

int codeIndex(const vec3i& p)
{
    return p[0] * 256 + p[1] * 16 + p[2];
}

} // namespace

bool containsSurfaceCube(int p, int dx, int dy, int dz, const std::uint8_t* codes)
{
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                if (codes[p + i * dx + j * dy + k * dz] != 0)
                    return true;
    return false;
}

GridNodeOctreeWrapper::GridNodeOctreeWrapper(GridNode* node)
    : m_node(node)
{
    for (int level = 0; level < 5; ++level)
        m_resolutions[level] = GridNode::getResolutionInfo(static_cast<std::uint8_t>(level));
    update();
}

GridNodeOctreeWrapper::GridNodeOctreeWrapper(GridNode* node, const GridNodeOctreeWrapper& other)
    : m_node(node)
{
    for (int level = 0; level < 5; ++level)
        m_resolutions[level] = GridNode::getResolutionInfo(static_cast<std::uint8_t>(level));
    std::memcpy(m_surfaceCodes, other.m_surfaceCodes, sizeof(m_surfaceCodes));
}

void GridNodeOctreeWrapper::update()
{
    std::memset(m_surfaceCodes, 0, sizeof(m_surfaceCodes));
    std::uint8_t masks[16];
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (unsigned bits = CubeCoordinates::finestRowMasks(m_node->m_signs, x, y, masks); bits != 0;
                 bits &= bits - 1)
                m_surfaceCodes[x * 256 + y * 16 + std::countr_zero(bits)] = 5;
    // Coarser blocks from finer ones: a block of wrapper level n − 1 holds surface when one of its eight
    // sub-blocks does.
    for (int n = 4; n >= 1; --n) {
        const int s = 16 >> (n - 1), d = 16 >> n;
        for (int x = 0; x < 16; x += s)
            for (int y = 0; y < 16; y += s)
                for (int z = 0; z < 16; z += s) {
                    const int p = codeIndex(vec3i(x, y, z));
                    if (m_surfaceCodes[p] == 0 && containsSurfaceCube(p, d * 256, d * 16, d, m_surfaceCodes))
                        m_surfaceCodes[p] = static_cast<std::uint8_t>(n);
                }
    }
}

bool GridNodeOctreeWrapper::areaContainsSurface(const Area_i<int>& block) const
{
    return m_surfaceCodes[codeIndex(block.m_min - m_node->m_area.m_min)] > 4 - block.m_level;
}

GridNodeOctreeWrapper::Node* GridNodeOctreeWrapper::constructDualContouringNode(const Area_i<int>& block,
    GenericDCGrid* grid, const std::vector<Math::vec3f>& positions, bool** acceptedCubes, std::uint16_t** coarseEdges,
    std::vector<TNPVertex>& vertices, NodePools& pools)
{
    if (!areaContainsSurface(block))
        return nullptr;
    const int l = block.m_level;
    const int level = 4 - l;
    const GridNode::ResolutionInfo& info = m_resolutions[level];
    const vec3i d = block.m_min - m_node->m_area.m_min;
    const vec3i cube(d[0] >> l, d[1] >> l, d[2] >> l);
    const std::uint8_t mask = GridNode::getCubeBitMask(d[0] * GridNode::kStride[0] + d[1] * GridNode::kStride[1] + d[2],
        GridNode::kStride[0] << l, GridNode::kStride[1] << l, 1 << l, m_node->m_signs);

    if (l > 0) {
        const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
        const bool accepted
            = acceptedCubes[level][cube[0] * info.cubesPerSlice + cube[1] * info.cubesPerAxis + cube[2]];
        if (tables.m_signClusters[mask].size() != 1 || mask == 0 || mask == 255 || !accepted) {
            SubdividedNode* node = pools.subdividedNodes->newObject();
            const int half = 1 << (l - 1);
            for (int i = 0; i < 8; ++i) {
                const vec3i offset(((i >> 2) & 1) * half, ((i >> 1) & 1) * half, (i & 1) * half);
                const Area_i<int> child(block.m_min + offset, static_cast<std::uint8_t>(l - 1));
                node->m_children[i]
                    = constructDualContouringNode(child, grid, positions, acceptedCubes, coarseEdges, vertices, pools);
            }
            return node;
        }
    }

    SurfaceLeafNode* leaf = pools.surfaceLeaves->newObject();
    leaf->m_cube.firstVertex = SurfaceCube::kNoVertex;
    const int corner = cube[0] * info.cornersPerSlice + cube[1] * info.cornersPerAxis + cube[2];
    m_node->processSurfaceCube(
        mask, static_cast<std::uint16_t>(corner), info, coarseEdges[level], positions, grid, leaf->m_cube, vertices);
    leaf->m_cube.level = static_cast<std::uint8_t>(l);
    return leaf;
}

GridNodeOctreeWrapper::Node* GridNodeOctreeWrapper::constructDualContouringTree(float maxError,
    float maxNormalDeviation, int iterations, GenericDCGrid* grid, std::vector<TNPVertex>& vertices, NodePools& pools)
{
    VertexScratch& scratch = vertexScratch();
    m_node->computeEdgePositions(grid, scratch.positions);
    std::uint16_t* coarseEdges[5];
    bool* acceptedCubes[4];
    for (int level = 0; level < 5; ++level)
        coarseEdges[level] = scratch.clearedCoarseEdges(level);
    for (int level = 0; level < 4; ++level) {
        acceptedCubes[level] = scratch.acceptedCubes[level];
        m_node->testCubesAtLayer(level, maxError, maxNormalDeviation, iterations, grid, scratch.positions,
            coarseEdges[level], acceptedCubes[level]);
    }
    // Finest cubes are always accepted; every surface edge stands for itself.
    const std::vector<GridNode::SurfaceEdge>& edges = m_node->m_surfaceEdges;
    for (std::size_t j = 0; j < edges.size(); ++j)
        coarseEdges[4][edges[j].dir * GridNode::kCornerCount + edges[j].corner0] = static_cast<std::uint16_t>(j);

    const Area_i<int> whole(m_node->m_area.m_min, m_node->m_area.m_level);
    m_dcRoot = constructDualContouringNode(whole, grid, scratch.positions, acceptedCubes, coarseEdges, vertices, pools);
    return m_dcRoot;
}

} // namespace Merix::Core
