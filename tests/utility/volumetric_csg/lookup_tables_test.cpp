#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/triangle_lookup_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3i;

namespace {

std::vector<int> edgeNumbers(const std::vector<DirectedEdge>& edges)
{
    std::vector<int> numbers;
    for (const DirectedEdge& edge : edges)
        numbers.push_back(edge.index);
    return numbers;
}

std::vector<int> edgeNumbers(const GenericTriangle<int>& triangle)
{
    return { triangle[0], triangle[1], triangle[2] };
}

// Corner c of the cube [-1, 1]^3, worked out from 4x + 2y + z.
vec3i cornerPosition(int c)
{
    return vec3i((c & 4) ? 1 : -1, (c & 2) ? 1 : -1, (c & 1) ? 1 : -1);
}

} // namespace

TEST(DualContouringLookupTables, ClusterCountsAndAmbiguousFacesOverAllMasks)
{
    const auto& tables = DualContouringLookupTables::getSingleton();
    EXPECT_EQ(&tables, &DualContouringLookupTables::getSingleton());
    std::map<std::size_t, int> masksPerClusterCount;
    int ambiguous = 0;
    for (int m = 0; m < 256; ++m) {
        ++masksPerClusterCount[tables.m_signClusters[m].size()];
        ambiguous += tables.m_hasAmbiguousFace[m];
        ASSERT_EQ(tables.m_clusterEdges[m].size(), tables.m_signClusters[m].size()) << m;
        // The cluster lists partition the sign-change edges.
        std::multiset<int> listed;
        for (const auto& list : tables.m_clusterEdges[m]) {
            EXPECT_FALSE(list.empty()) << m;
            for (const DirectedEdge& edge : list)
                listed.insert(edge.index);
        }
        const std::vector<int> changing = edgeNumbers(tables.m_signChangeEdges[m]);
        EXPECT_EQ(listed, std::multiset<int>(changing.begin(), changing.end())) << m;
        // Every sign-change edge really joins corners of opposite sign.
        for (const DirectedEdge& edge : tables.m_signChangeEdges[m]) {
            const int upper = edge.corner | (1 << (2 - edge.axis));
            EXPECT_NE((m >> edge.corner) & 1, (m >> upper) & 1) << m;
        }
    }
    EXPECT_EQ(
        masksPerClusterCount, (std::map<std::size_t, int> { { 0, 2 }, { 1, 162 }, { 2, 82 }, { 3, 8 }, { 4, 2 } }));
    EXPECT_EQ(ambiguous, 120);
    EXPECT_EQ(tables.m_signClusters[105].size(), 4u);
    EXPECT_EQ(tables.m_signClusters[150].size(), 4u);
}

TEST(DualContouringLookupTables, TellingRows)
{
    const auto& tables = DualContouringLookupTables::getSingleton();
    struct Row
    {
        int mask;
        bool ambiguous;
        std::vector<int> changing;
        std::vector<std::uint8_t> clusters;
        std::vector<std::vector<int>> clusterEdges;
    };
    const std::vector<int> all { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    const Row rows[] = {
        { 0x01, false, { 0, 1, 4 }, { 0x01 }, { { 0, 1, 4 } } },
        { 0x03, false, { 0, 1, 8, 9 }, { 0x03 }, { { 0, 1, 8, 9 } } },
        { 0x06, true, { 0, 2, 4, 5, 8, 9 }, { 0x02, 0x04 }, { { 4, 8, 9 }, { 0, 2, 5 } } },
        { 0x18, false, { 1, 3, 5, 6, 8, 10 }, { 0x08, 0x10 }, { { 5, 8, 10 }, { 1, 3, 6 } } },
        { 0x3C, true, { 0, 1, 2, 3, 8, 9, 10, 11 }, { 0x0C, 0x30 }, { { 0, 2, 8, 10 }, { 1, 3, 9, 11 } } },
        { 0x69, true, all, { 0x01, 0x08, 0x20, 0x40 }, { { 0, 1, 4 }, { 5, 8, 10 }, { 6, 9, 11 }, { 2, 3, 7 } } },
        { 0x96, true, all, { 0x02, 0x04, 0x10, 0x80 }, { { 4, 8, 9 }, { 0, 2, 5 }, { 1, 3, 6 }, { 7, 10, 11 } } },
        { 0x81, false, { 0, 1, 4, 7, 10, 11 }, { 0x01, 0x80 }, { { 0, 1, 4 }, { 7, 10, 11 } } },
        { 0x7E, false, { 0, 1, 4, 7, 10, 11 }, { 0x01, 0x80 }, { { 0, 1, 4 }, { 7, 10, 11 } } },
        { 0xE7, false, { 1, 3, 5, 6, 8, 10 }, { 0x08, 0x10 }, { { 5, 8, 10 }, { 1, 3, 6 } } },
        { 0xF9, true, { 0, 2, 4, 5, 8, 9 }, { 0xF9 }, { { 0, 2, 4, 5, 8, 9 } } },
        { 0xFE, false, { 0, 1, 4 }, { 0x01 }, { { 0, 1, 4 } } },
        { 0x00, false, {}, {}, {} },
        { 0xFF, false, {}, {}, {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mask);
        EXPECT_EQ(tables.m_hasAmbiguousFace[row.mask], row.ambiguous);
        EXPECT_EQ(edgeNumbers(tables.m_signChangeEdges[row.mask]), row.changing);
        EXPECT_EQ(tables.m_signClusters[row.mask], row.clusters);
        std::vector<std::vector<int>> clusterEdges;
        for (const auto& list : tables.m_clusterEdges[row.mask])
            clusterEdges.push_back(edgeNumbers(list));
        EXPECT_EQ(clusterEdges, row.clusterEdges);
    }
    // Single corners and their complements: three edges, one cluster of the lone corner.
    for (int c = 0; c < 8; ++c) {
        const int single = 1 << c;
        EXPECT_EQ(tables.m_signClusters[single], std::vector<std::uint8_t> { std::uint8_t(single) });
        EXPECT_EQ(tables.m_signClusters[255 - single], std::vector<std::uint8_t> { std::uint8_t(single) });
        EXPECT_EQ(tables.m_signChangeEdges[single].size(), 3u);
        EXPECT_EQ(tables.m_signChangeEdges[255 - single], tables.m_signChangeEdges[single]);
    }
}

TEST(DualContouringLookupTables, ExtendSignClusterFollowsEdgesOfTheMask)
{
    std::uint8_t cluster = 0;
    EXPECT_FALSE(DualContouringLookupTables::extendSignCluster(0x81, 3, cluster));
    EXPECT_EQ(cluster, 0);
    EXPECT_TRUE(DualContouringLookupTables::extendSignCluster(0x0B, 0, cluster)); // 0-1-3 joined, 3 not to 0 directly
    EXPECT_EQ(cluster, 0x0B);
    EXPECT_FALSE(DualContouringLookupTables::extendSignCluster(0x0B, 1, cluster));
    const auto& tables = DualContouringLookupTables::getSingleton();
    EXPECT_EQ(tables.m_edgeCubeOffsets[0][0], vec3i(0, -1, -1));
    EXPECT_EQ(tables.m_edgeCubeOffsets[1][1], vec3i(-1, 0, 0));
    EXPECT_EQ(tables.m_edgeCubeOffsets[2][2], vec3i(0, -1, 0));
}

TEST(TLT, TriangleCountsAndTellingMasks)
{
    const TLT& tlt = TLT::getSingleton();
    std::map<std::size_t, int> masksPerCount;
    std::size_t total = 0;
    for (int m = 0; m < 256; ++m) {
        ++masksPerCount[tlt.m_triangles[m].size()];
        total += tlt.m_triangles[m].size();
        ASSERT_EQ(tlt.m_edgeTriangles[m].size(), tlt.m_triangles[m].size()) << m;
    }
    EXPECT_EQ(masksPerCount,
        (std::map<std::size_t, int> { { 0, 2 }, { 1, 16 }, { 2, 50 }, { 3, 80 }, { 4, 76 }, { 5, 32 } }));
    EXPECT_EQ(total, 820u);
    EXPECT_TRUE(tlt.m_triangles[0].empty());
    EXPECT_TRUE(tlt.m_triangles[255].empty());

    const std::map<int, std::vector<std::vector<int>>> expected = {
        { 0x01, { { 1, 0, 4 } } },
        { 0x02, { { 9, 4, 8 } } },
        { 0x80, { { 10, 7, 11 } } },
        { 0xFE, { { 1, 4, 0 } } },
        { 0x81, { { 0, 4, 1 }, { 7, 11, 10 } } },
    };
    for (const auto& [mask, triangles] : expected) {
        std::vector<std::vector<int>> actual;
        for (const auto& triangle : tlt.m_edgeTriangles[mask])
            actual.push_back(edgeNumbers(triangle));
        EXPECT_EQ(actual, triangles) << mask;
    }
    ASSERT_EQ(tlt.m_triangles[0x01].size(), 1u);
    EXPECT_EQ(tlt.m_triangles[0x01][0], GenericTriangle<vec3i>(vec3i(0, -1, -1), vec3i(-1, 0, -1), vec3i(-1, -1, 0)));
    EXPECT_EQ(tlt.m_edgeIndexAt.size(), 12u);
    EXPECT_EQ(tlt.m_edgeIndexAt.at(vec3i(1, 0, 1)), 11);
    EXPECT_EQ(tlt.m_edgeCornersAt.at(vec3i(1, 0, 1)), std::make_pair(std::uint8_t(5), std::uint8_t(7)));
}

TEST(TLT, EveryMaskUsesItsSignChangeEdgesAndFacesOutward)
{
    const TLT& tlt = TLT::getSingleton();
    const auto& tables = DualContouringLookupTables::getSingleton();
    for (int m = 1; m < 255; ++m) {
        SCOPED_TRACE(m);
        std::set<int> used;
        for (std::size_t t = 0; t < tlt.m_triangles[m].size(); ++t) {
            const auto& triangle = tlt.m_triangles[m][t];
            const vec3i normal = vec3i::crossProduct(triangle[1] - triangle[0], triangle[2] - triangle[0]);
            for (int v = 0; v < 3; ++v) {
                const int edge = tlt.m_edgeTriangles[m][t][v];
                EXPECT_EQ(tlt.m_edgeIndexAt.at(triangle[v]), edge);
                used.insert(edge);
                const auto [lower, upper] = tlt.m_edgeCornersAt.at(triangle[v]);
                const int inside = (m >> lower) & 1 ? lower : upper;
                const int outside = inside == lower ? upper : lower;
                EXPECT_GE(dot(cornerPosition(outside) - cornerPosition(inside), normal), 0);
            }
        }
        // The sign-change edges of the mask itself, not of the complement the clusters may borrow.
        std::set<int> changing;
        for (int e = 0; e < 12; ++e) {
            const DirectedEdge& edge = tables.m_cubeEdges[e];
            if (((m >> edge.corner) & 1) != ((m >> (edge.corner | (1 << (2 - edge.axis)))) & 1))
                changing.insert(e);
        }
        EXPECT_EQ(used, changing);
    }
}

TEST(TLT, QuarterTurns)
{
    const vec3i v(1, 2, 3);
    EXPECT_EQ(TLT::rotateVectorX(v), vec3i(1, 3, -2));
    EXPECT_EQ(TLT::rotateVectorY(v), vec3i(-3, 2, 1));
    vec3i x = v, y = v;
    for (int i = 0; i < 4; ++i) {
        x = TLT::rotateVectorX(x);
        y = TLT::rotateVectorY(y);
    }
    EXPECT_EQ(x, v);
    EXPECT_EQ(y, v);
}
