#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// One cube edge: lower corner (4x + 2y + z), axis (0 x, 1 y, 2 z) and the edge's number 0 … 11. The
/// upper corner is corner | (1 << (2 - axis)).
struct DirectedEdge
{
    std::uint8_t corner;
    std::uint8_t axis;
    std::uint8_t index;

    friend constexpr bool operator==(const DirectedEdge&, const DirectedEdge&) = default;
};

/// The twelve cube edges in edge-number order: 0 to 3 in the face z = 0, 4 to 7 along z, 8 to 11 in the
/// face z = 1. Shared by both lookup tables.
extern const DirectedEdge kCubeEdgeTable[12];

/// The read-only per-mask tables of dual contouring, indexed by a cube's corner sign mask (bit c set
/// when corner c is inside): the sign-changing edges, the sign clusters (one vertex each) and the edges
/// of each cluster. Built once per process on first use; read concurrently afterwards.
class DualContouringLookupTables
{
public:
    static const DualContouringLookupTables& getSingleton();

    DualContouringLookupTables();
    DualContouringLookupTables(const DualContouringLookupTables&) = delete;
    DualContouringLookupTables& operator=(const DualContouringLookupTables&) = delete;

    /// Adds `corner` and every corner of `mask` reachable from it along cube edges to `cluster`; false
    /// when the corner is not in the mask or already in the cluster.
    static bool extendSignCluster(std::uint8_t mask, std::uint8_t corner, std::uint8_t& cluster);

    /// The twelve cube edges in edge-number order.
    DirectedEdge m_cubeEdges[12];
    /// Per edge axis: minimum corners, relative to a grid edge's lower end, of the four cubes around it.
    Math::vec3i m_edgeCubeOffsets[3][4];
    std::vector<DirectedEdge> m_signChangeEdges[256];
    /// One list per sign cluster (order of m_signClusters): the sign-change edges touching it.
    std::vector<std::vector<DirectedEdge>> m_clusterEdges[256];
    /// The corner masks of the sign clusters. Masks of five or more inside corners without an ambiguous
    /// face take the clusters of their outside corners.
    std::vector<std::uint8_t> m_signClusters[256];
    /// Some face has its two diagonals of opposite signs.
    bool m_hasAmbiguousFace[256];
};

} // namespace Merix::Core
