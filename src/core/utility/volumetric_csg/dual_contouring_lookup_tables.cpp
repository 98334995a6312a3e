#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"

#include <bit>

namespace Merix::Core {

const DirectedEdge kCubeEdgeTable[12] = {
    { 0, 1, 0 },
    { 0, 0, 1 },
    { 2, 0, 2 },
    { 4, 1, 3 },
    { 0, 2, 4 },
    { 2, 2, 5 },
    { 4, 2, 6 },
    { 6, 2, 7 },
    { 1, 1, 8 },
    { 1, 0, 9 },
    { 3, 0, 10 },
    { 5, 1, 11 },
};

namespace {

constexpr int kEdgeCubeOffsets[3][4][3] = {
    { { 0, -1, -1 }, { 0, -1, 0 }, { 0, 0, -1 }, { 0, 0, 0 } },
    { { -1, 0, -1 }, { -1, 0, 0 }, { 0, 0, -1 }, { 0, 0, 0 } },
    { { -1, -1, 0 }, { -1, 0, 0 }, { 0, -1, 0 }, { 0, 0, 0 } },
};

// Per face (x = 0, x = 1, y = 0, y = 1, z = 0, z = 1) its two diagonal corner pairs.
constexpr std::uint8_t kFaceDiagonals[6][2][2] = {
    { { 0, 3 }, { 1, 2 } },
    { { 4, 7 }, { 5, 6 } },
    { { 0, 5 }, { 1, 4 } },
    { { 2, 7 }, { 3, 6 } },
    { { 0, 6 }, { 2, 4 } },
    { { 1, 7 }, { 3, 5 } },
};

constexpr bool bit(unsigned mask, unsigned corner)
{
    return ((mask >> corner) & 1u) != 0;
}

constexpr std::uint8_t upperCorner(const DirectedEdge& edge)
{
    return static_cast<std::uint8_t>(edge.corner | (1u << (2 - edge.axis)));
}

bool hasAmbiguousFace(unsigned mask)
{
    for (const auto& face : kFaceDiagonals) {
        const bool first = bit(mask, face[0][0]) && bit(mask, face[0][1]);
        const bool firstClear = !bit(mask, face[0][0]) && !bit(mask, face[0][1]);
        const bool second = bit(mask, face[1][0]) && bit(mask, face[1][1]);
        const bool secondClear = !bit(mask, face[1][0]) && !bit(mask, face[1][1]);
        if ((first && secondClear) || (second && firstClear))
            return true;
    }
    return false;
}

} // namespace

const DualContouringLookupTables& DualContouringLookupTables::getSingleton()
{
    static const DualContouringLookupTables instance;
    return instance;
}

bool DualContouringLookupTables::extendSignCluster(std::uint8_t mask, std::uint8_t corner, std::uint8_t& cluster)
{
    if (!bit(mask, corner) || bit(cluster, corner))
        return false;
    cluster = static_cast<std::uint8_t>(cluster | (1u << corner));
    extendSignCluster(mask, static_cast<std::uint8_t>(corner ^ 4), cluster);
    extendSignCluster(mask, static_cast<std::uint8_t>(corner ^ 2), cluster);
    extendSignCluster(mask, static_cast<std::uint8_t>(corner ^ 1), cluster);
    return true;
}

DualContouringLookupTables::DualContouringLookupTables()
{
    for (int e = 0; e < 12; ++e)
        m_cubeEdges[e] = kCubeEdgeTable[e];
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 4; ++k)
            m_edgeCubeOffsets[axis][k]
                = Math::vec3i(kEdgeCubeOffsets[axis][k][0], kEdgeCubeOffsets[axis][k][1], kEdgeCubeOffsets[axis][k][2]);

    for (unsigned m = 0; m < 256; ++m) {
        for (const DirectedEdge& edge : m_cubeEdges)
            if (bit(m, edge.corner) != bit(m, upperCorner(edge)))
                m_signChangeEdges[m].push_back(edge);

        std::uint8_t remaining = static_cast<std::uint8_t>(m);
        while (remaining != 0) {
            const auto corner = static_cast<std::uint8_t>(std::countr_zero(remaining));
            std::uint8_t cluster = 0;
            extendSignCluster(remaining, corner, cluster);
            m_signClusters[m].push_back(cluster);
            remaining = static_cast<std::uint8_t>(remaining & ~cluster);
        }

        m_clusterEdges[m].resize(m_signClusters[m].size());
        for (const DirectedEdge& edge : m_signChangeEdges[m])
            for (std::size_t k = 0; k < m_signClusters[m].size(); ++k)
                if (bit(m_signClusters[m][k], edge.corner) || bit(m_signClusters[m][k], upperCorner(edge)))
                    m_clusterEdges[m][k].push_back(edge);

        m_hasAmbiguousFace[m] = hasAmbiguousFace(m);
    }

    // A mostly inside cube without an ambiguous face groups its vertices by its few outside corners, so
    // a cube and its complement get the same vertices.
    for (unsigned m = 0; m < 256; ++m) {
        if (std::popcount(m) < 5 || m_hasAmbiguousFace[m])
            continue;
        const unsigned complement = 255 - m;
        m_signChangeEdges[m] = m_signChangeEdges[complement];
        m_signClusters[m] = m_signClusters[complement];
        m_clusterEdges[m] = m_clusterEdges[complement];
    }
}

} // namespace Merix::Core
