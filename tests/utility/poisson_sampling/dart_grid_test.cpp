#include "core/utility/poisson_sampling/dart_grid.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;

namespace {

std::vector<vec3f> bucketPoints(const DartGrid& grid, std::uint32_t bucket)
{
    std::vector<vec3f> points;
    grid.forEachInBucket(bucket, [&](const vec3f& p) { points.push_back(p); });
    return points;
}

} // namespace

TEST(DartGrid, RefusesZeroBuckets)
{
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [] { DartGrid grid(0); }, "A dart grid needs at least one bucket.");
}

TEST(DartGrid, CellsAndBucketsFollowTheSpatialHash)
{
    const DartGrid grid(12582917u);
    EXPECT_EQ(grid.computeCellCoordinate(vec3f(0.5f, -0.5f, -1.0f)), vec3i(0, -1, -1));
    EXPECT_EQ(grid.computeCellCoordinate(vec3f(2.0f, -2.25f, 7.999f)), vec3i(2, -3, 7));
    // Worked by hand in wrapping 32-bit arithmetic: (-1)·73856093 = 4221111203 and 2·19349663 = 38699326,
    // 3·83492791 = 250478373; their XOR mod 12582917.
    const std::uint32_t expected = ((4221111203u ^ 38699326u) ^ 250478373u) % 12582917u;
    EXPECT_EQ(grid.computeBucket(vec3i(-1, 2, 3)), expected);
    EXPECT_EQ(grid.computeBucket(vec3i(0, 0, 0)), 0u);

    // The modulo is exact for every bucket count, also the extremes.
    for (const std::uint32_t count : { 1u, 2u, 7u, 4099u, 12582917u, 0x80000000u, 0xFFFFFFFFu }) {
        const DartGrid sized(count);
        for (int i = -40; i <= 40; i += 3)
            for (int j = -1000003; j <= 1000003; j += 250001)
                for (int k : { -2147483647 - 1, -5, 0, 77, 2147483647 }) {
                    const std::uint32_t hash = (static_cast<std::uint32_t>(i) * 73856093u)
                        ^ (static_cast<std::uint32_t>(j) * 19349663u) ^ (static_cast<std::uint32_t>(k) * 83492791u);
                    ASSERT_EQ(sized.computeBucket(vec3i(i, j, k)), hash % count) << count;
                }
    }
}

TEST(DartGrid, BucketsKeepInsertionOrderThroughErase)
{
    DartGrid grid(1); // every cell shares the one bucket
    const std::vector<vec3f> points { { 0.5f, 0.5f, 0.5f }, { 9.0f, 1.0f, 2.0f }, { -3.0f, 4.0f, 0.0f },
        { 0.25f, 0.5f, 0.5f } };
    for (const vec3f& p : points)
        grid.insert(p);
    ASSERT_EQ(grid.size(), 4u);

    EXPECT_TRUE(grid.erase(points[1]));
    EXPECT_FALSE(grid.erase(vec3f(1.0f, 1.0f, 1.0f)));
    EXPECT_EQ(bucketPoints(grid, 0), (std::vector<vec3f> { points[0], points[2], points[3] }));
    EXPECT_TRUE(grid.erase(points[3])); // the last one: a new point goes after the new last
    grid.insert(vec3f(5.0f, 5.0f, 5.0f));
    EXPECT_EQ(bucketPoints(grid, 0), (std::vector<vec3f> { points[0], points[2], vec3f(5.0f, 5.0f, 5.0f) }));
    EXPECT_EQ(grid.size(), 3u);
}

TEST(DartGrid, NearQueriesSeeTheTwentySevenCellsOnly)
{
    DartGrid grid;
    grid.insert(vec3f(1.9f, 0.5f, 0.5f));
    grid.insert(vec3f(-1.5f, 0.5f, 0.5f)); // two cells away from cell 0 along x
    std::vector<vec3f> near;
    grid.forEachNear(vec3f(0.5f, 0.5f, 0.5f), [&](const vec3f& p) { near.push_back(p); });
    EXPECT_EQ(near, std::vector<vec3f> { vec3f(1.9f, 0.5f, 0.5f) });

    EXPECT_TRUE(grid.conflicts(vec3f(1.0f, 0.5f, 0.5f), 1.0f));
    EXPECT_FALSE(grid.conflicts(vec3f(0.9f, 0.5f, 0.5f), 1.0f)); // exactly one apart is no conflict
    EXPECT_TRUE(grid.conflicts(vec3f(0.95f, 0.5f, 0.5f), 0.99f)); // 0.95² = 0.9025
    EXPECT_FALSE(grid.conflicts(vec3f(0.95f, 0.5f, 0.5f), 0.9f));
}

TEST(DartGrid, ManyPointsStayFindableAcrossTableGrowth)
{
    DartGrid grid;
    std::vector<vec3f> points;
    for (int i = 0; i < 3000; ++i)
        points.emplace_back(float(i % 17) * 2.0f, float((i / 17) % 13) * 2.0f, float(i / 221) * 2.0f);
    for (const vec3f& p : points)
        grid.insert(p);
    for (const vec3f& p : points)
        EXPECT_TRUE(grid.conflicts(p, 0.01f));
    for (std::size_t i = 0; i < points.size(); i += 2)
        EXPECT_TRUE(grid.erase(points[i]));
    EXPECT_EQ(grid.size(), 1500u);
    EXPECT_FALSE(grid.conflicts(points[0], 0.01f));
    EXPECT_TRUE(grid.conflicts(points[1], 0.01f));
    grid.clear();
    EXPECT_TRUE(grid.empty());
    EXPECT_FALSE(grid.conflicts(points[1], 0.01f));
}

// A neighbourhood carried from one query to the next must visit exactly the buckets a fresh query visits,
// whether the new cell is the same, a neighbour, two cells away or far off, and with buckets shared by cells.
TEST(DartGrid, QueriesThroughANeighbourhoodVisitTheSameBuckets)
{
    for (const std::uint32_t buckets : { 7u, 4099u, DartGrid::kDefaultBucketCount }) {
        DartGrid grid(buckets);
        for (int i = -4; i <= 4; ++i)
            for (int j = -4; j <= 4; ++j)
                for (int k = -4; k <= 4; ++k)
                    grid.insert(vec3f(i + 0.25f * ((i + j) & 3), j + 0.5f, k + 0.125f * (k & 7)));
        // A walk whose steps cover shifts of 0, ±1, ±2 cells per axis and a jump.
        const std::vector<vec3f> walk { { 0.5f, 0.5f, 0.5f }, { 0.9f, 0.1f, 0.7f }, { 1.5f, 0.5f, 0.5f },
            { 0.5f, -0.5f, 1.5f }, { 2.5f, 1.5f, -0.5f }, { 0.2f, -1.8f, 1.1f }, { -2.5f, -2.5f, -2.5f },
            { 30.0f, 0.0f, 0.0f }, { -0.5f, 0.5f, 0.5f } };
        DartGrid::Neighbourhood near;
        for (const vec3f& point : walk) {
            std::vector<vec3f> fresh;
            std::vector<vec3f> carried;
            grid.forEachNear(point, [&](const vec3f& p) { fresh.push_back(p); });
            grid.forEachNear(point, near, [&](const vec3f& p) { carried.push_back(p); });
            ASSERT_EQ(carried, fresh) << buckets << " at " << point[0] << ", " << point[1] << ", " << point[2];
            for (const float threshold : { 0.01f, 0.3f, 1.0f })
                EXPECT_EQ(grid.conflicts(point, threshold, near), grid.conflicts(point, threshold));
        }
    }
}
