#pragma once

// The reference the dual-contouring benchmarks measure against: plain marching cubes over a block of corner
// signs and edge crossings read through a value accessor, triangles from the shared triangle table, one vertex
// per crossed edge shared inside the block through an edge table, everything in std::vector. The accessor
// answers for a block of `cubes()` cubes per axis:
//   bool inside(int x, int y, int z)                      corner sign, 1 inside
//   Math::vec3f crossing(int x, int y, int z, int axis)   crossing point of the edge from (x, y, z) along axis
// The grid-leaf accessor below reads an octree's grid leaves; a dense accessor runs it over a dense grid.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/triangle_lookup_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Bench {

struct MarchingCubesOutput
{
    std::vector<Math::vec3f> vertices;
    std::vector<Core::TriangleIndexed> triangles;
};

/// The blocks' outputs one after another in `joined`, each block's vertex numbers shifted past the vertices before.
inline void joinInBlockOrder(const std::vector<MarchingCubesOutput>& blocks, MarchingCubesOutput& joined)
{
    std::size_t vertices = 0, triangles = 0;
    for (const MarchingCubesOutput& out : blocks) {
        vertices += out.vertices.size();
        triangles += out.triangles.size();
    }
    joined.vertices.resize(vertices);
    joined.triangles.resize(triangles);
    std::size_t v = 0, t = 0;
    for (const MarchingCubesOutput& out : blocks) {
        std::copy(out.vertices.begin(), out.vertices.end(), joined.vertices.begin() + long(v));
        for (const Core::TriangleIndexed& tri : out.triangles)
            joined.triangles[t++] = Core::TriangleIndexed(
                tri.first + std::uint32_t(v), tri.second + std::uint32_t(v), tri.third + std::uint32_t(v));
        v += out.vertices.size();
    }
}

/// Scratch of one block: vertex number per (axis, corner), ~0u for none.
struct MarchingCubesScratch
{
    std::vector<std::uint32_t> edgeVertex;
};

/// Appends the block's triangles and vertices to `out`.
template <class Accessor>
void marchingCubes(const Accessor& block, MarchingCubesScratch& scratch, MarchingCubesOutput& out)
{
    const Core::TLT& table = Core::TLT::getSingleton();
    const int n = block.cubes();
    const int corners = n + 1;
    const int strides[3] = { corners * corners, corners, 1 };
    const std::size_t cornerCount = static_cast<std::size_t>(corners) * corners * corners;
    scratch.edgeVertex.assign(3 * cornerCount, ~0u);
    for (int x = 0; x < n; ++x) {
        for (int y = 0; y < n; ++y) {
            for (int z = 0; z < n; ++z) {
                unsigned mask = 0;
                for (int c = 0; c < 8; ++c)
                    if (block.inside(x + ((c >> 2) & 1), y + ((c >> 1) & 1), z + (c & 1)))
                        mask |= 1u << c;
                if (mask == 0 || mask == 255)
                    continue;
                for (const auto& triangle : table.m_edgeTriangles[mask]) {
                    std::uint32_t v[3];
                    for (int i = 0; i < 3; ++i) {
                        const Core::DirectedEdge& edge = Core::kCubeEdgeTable[triangle[i]];
                        const int ex = x + ((edge.corner >> 2) & 1), ey = y + ((edge.corner >> 1) & 1),
                                  ez = z + (edge.corner & 1);
                        std::uint32_t& slot
                            = scratch.edgeVertex[edge.axis * cornerCount + ex * strides[0] + ey * strides[1] + ez];
                        if (slot == ~0u) {
                            slot = static_cast<std::uint32_t>(out.vertices.size());
                            out.vertices.push_back(block.crossing(ex, ey, ez, edge.axis));
                        }
                        v[i] = slot;
                    }
                    out.triangles.emplace_back(v[0], v[1], v[2]);
                }
            }
        }
    }
}

/// One grid leaf of an octree as a block of 16 cubes: its signs, and its crossings found through an edge
/// table built per leaf.
class GridLeafAccessor
{
public:
    GridLeafAccessor(const Core::GridNode& node, Core::GenericDCGrid* grid, std::vector<std::uint16_t>& edgeIndex,
        std::vector<Math::vec3f>& positions)
        : m_node(node)
        , m_edgeIndex(edgeIndex)
        , m_positions(positions)
    {
        m_edgeIndex.assign(3 * Core::GridNode::kCornerCount, 0xFFFF);
        for (std::size_t j = 0; j < node.m_surfaceEdges.size(); ++j) {
            const auto& edge = node.m_surfaceEdges[j];
            m_edgeIndex[edge.dir * Core::GridNode::kCornerCount + edge.corner0] = static_cast<std::uint16_t>(j);
        }
        node.computeEdgePositions(grid, m_positions);
    }

    int cubes() const { return 16; }
    bool inside(int x, int y, int z) const { return m_node.m_signs[x * 289 + y * 17 + z]; }
    Math::vec3f crossing(int x, int y, int z, int axis) const
    {
        const std::uint16_t j = m_edgeIndex[axis * Core::GridNode::kCornerCount + x * 289 + y * 17 + z];
        return j == 0xFFFF ? Math::vec3f() : m_positions[j];
    }

private:
    const Core::GridNode& m_node;
    std::vector<std::uint16_t>& m_edgeIndex;
    std::vector<Math::vec3f>& m_positions;
};

} // namespace Merix::Bench
