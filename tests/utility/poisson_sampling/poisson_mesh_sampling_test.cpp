#include "core/utility/poisson_sampling/poisson_mesh_sampling.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/poisson_sampling/dart_grid.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "sampling_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Test::minimumSquaredDistance;
using Merix::Test::samePoints;
using Sample = PoissonMeshSampling::BarycentricSample;

namespace {

constexpr float kTriangleRadius = 0.1f;

/// A unit square in z = 0 (two triangles) and a sloped triangle above it.
struct TrianglePatch
{
    std::vector<vec3f> vertices { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 }, { 0, 0, 0.5f }, { 0.6f, 0, 0.9f },
        { 0, 0.7f, 0.6f } };
    std::vector<TriangleIndexed> triangles { { 0, 1, 2 }, { 0, 2, 3 }, { 4, 5, 6 } };
};

struct TriangleResult
{
    std::vector<vec3f> positions;
    std::vector<Sample> barycentric;
};

TriangleResult sample(const TrianglePatch& patch, const vec3f& scale = vec3f(1, 1, 1),
    std::shared_ptr<DartGrid> grid = std::make_shared<DartGrid>())
{
    TriangleResult result;
    PoissonMeshSampling sampler(std::move(grid));
    sampler.sampleTriangles(
        patch.triangles, patch.vertices, scale, kTriangleRadius, &result.positions, &result.barycentric);
    return result;
}

vec3f scaledVertex(const TrianglePatch& patch, std::uint32_t v, const vec3f& scale)
{
    const vec3f& p = patch.vertices[v];
    return vec3f(p[0] * scale[0], p[1] * scale[1], p[2] * scale[2]);
}

/// Every (index, u, v) lies in its triangle and gives back its position.
void expectBarycentricReproducesPositions(const TrianglePatch& patch, const TriangleResult& result, const vec3f& scale)
{
    ASSERT_EQ(result.positions.size(), result.barycentric.size());
    for (std::size_t i = 0; i < result.positions.size(); ++i) {
        const auto& [index, uv] = result.barycentric[i];
        ASSERT_LT(index, patch.triangles.size());
        EXPECT_GE(uv[0], -1e-6f);
        EXPECT_GE(uv[1], -1e-6f);
        EXPECT_LE(uv[0] + uv[1], 1.0f + 1e-6f);
        const TriangleIndexed& t = patch.triangles[index];
        const vec3f p1 = scaledVertex(patch, t.first, scale);
        const vec3f p = p1 + (scaledVertex(patch, t.second, scale) - p1) * uv[0]
            + (scaledVertex(patch, t.third, scale) - p1) * uv[1];
        EXPECT_LT((p - result.positions[i]).length(), 1e-5f) << i;
    }
}

} // namespace

TEST(PoissonMeshSampling, PointsKeepOneRadiusAndLieOnTheirTriangles)
{
    const TrianglePatch patch;
    const TriangleResult result = sample(patch);
    ASSERT_GT(result.positions.size(), 80u); // the square alone holds about 1 / (0.1² · 0.9) disks
    EXPECT_GE(minimumSquaredDistance(result.positions), kTriangleRadius * kTriangleRadius * (1.0f - 1e-5f));
    expectBarycentricReproducesPositions(patch, result, vec3f(1, 1, 1));
}

TEST(PoissonMeshSampling, SeededGridPointsBlockDarts)
{
    const TrianglePatch patch;
    auto grid = std::make_shared<DartGrid>();
    const std::vector<vec3f> seeded { { 0.5f, 0.5f, 0.0f }, { 0.2f, 0.8f, 0.01f } };
    for (const vec3f& p : seeded)
        grid->insert(p / kTriangleRadius);
    const TriangleResult result = sample(patch, vec3f(1, 1, 1), grid);
    EXPECT_GE(minimumSquaredDistance(result.positions, seeded), kTriangleRadius * kTriangleRadius * (1.0f - 1e-5f));
    EXPECT_EQ(grid->size(), result.positions.size() + seeded.size());
}

TEST(PoissonMeshSampling, TinyTrianglesGetNothingAndShiftNoIndex)
{
    TrianglePatch patch;
    // A sliver of area 1e-8 r² first: skipped, yet the square keeps indices 1 and 2.
    patch.vertices.push_back(vec3f(5, 5, 5));
    patch.vertices.push_back(vec3f(5 + 1e-4f * kTriangleRadius, 5, 5));
    patch.vertices.push_back(vec3f(5, 5 + 2e-4f * kTriangleRadius, 5));
    patch.triangles.insert(patch.triangles.begin(), TriangleIndexed(7, 8, 9));
    const TriangleResult result = sample(patch);
    ASSERT_FALSE(result.positions.empty());
    for (const auto& [index, uv] : result.barycentric)
        EXPECT_NE(index, 0u);
    expectBarycentricReproducesPositions(patch, result, vec3f(1, 1, 1));
}

TEST(PoissonMeshSampling, ScaleStretchesTheMeshAndThePoints)
{
    const TrianglePatch patch;
    const vec3f scale(2, 1, 1);
    const TriangleResult result = sample(patch, scale);
    const TriangleResult unit = sample(patch);
    EXPECT_GT(result.positions.size(), unit.positions.size() * 3 / 2); // about twice the area
    float maxX = 0.0f;
    for (const vec3f& p : result.positions)
        maxX = std::max(maxX, p[0]);
    EXPECT_GT(maxX, 1.8f);
    EXPECT_GE(minimumSquaredDistance(result.positions), kTriangleRadius * kTriangleRadius * (1.0f - 1e-5f));
    expectBarycentricReproducesPositions(patch, result, scale);
}

TEST(PoissonMeshSampling, PointsDoNotDependOnThreadCount)
{
    const TrianglePatch patch;
    TriangleResult reference;
    {
        Merix::Test::MaxThreadsGuard threads(1);
        reference = sample(patch);
    }
    for (int count : { 2, 8 }) {
        Merix::Test::MaxThreadsGuard threads(count);
        const TriangleResult result = sample(patch);
        EXPECT_TRUE(samePoints(result.positions, reference.positions)) << count << " threads";
        EXPECT_EQ(result.barycentric, reference.barycentric) << count << " threads";
    }
}

TEST(PoissonMeshSampling, EmptyOrDegenerateMeshesGiveNoSamples)
{
    TrianglePatch degenerate;
    degenerate.triangles = { { 0, 1, 1 } };
    EXPECT_TRUE(sample(degenerate).positions.empty());
    TrianglePatch empty;
    empty.triangles.clear();
    EXPECT_TRUE(sample(empty).positions.empty());
}

TEST(PoissonMeshSampling, TrianglesNamingMissingVerticesAreRefused)
{
    TrianglePatch patch;
    patch.triangles.push_back(TriangleIndexed(0, 1, 7));
    auto grid = std::make_shared<DartGrid>();
    Merix::Test::expectCriticalThrow<std::out_of_range>([&] { sample(patch, vec3f(1, 1, 1), grid); },
        "[Poisson triangle sampling] Triangle 3 names a vertex beyond the 7 vertices given.");
    EXPECT_TRUE(grid->empty());
}

TEST(PoissonMeshSampling, BinsFollowTheAreaRatioAndStopAtTheLast)
{
    struct Case
    {
        float area;
        std::size_t bin;
    };
    for (const Case& c :
        { Case { 1.0f, 0 }, Case { 0.75f, 0 }, Case { 0.5f, 1 }, Case { 0.3f, 1 }, Case { std::ldexp(1.0f, -63), 63 },
            Case { std::ldexp(1.0f, -64), 63 }, Case { std::ldexp(1.0f, -100), 63 }, Case { 0.0f, 63 } })
        EXPECT_EQ(PoissonMeshSampling::binIndex(1.0f, c.area), c.bin) << c.area;
}

TEST(PoissonMeshSampling, SplitPiecesTileTheirParent)
{
    PoissonMeshSampling::BarycentricTriangle triangle;
    triangle.m_origin = vec3f(0, 0, 0);
    triangle.m_edge1 = vec3f(4, 0, 0);
    triangle.m_edge2 = vec3f(0, 2, 0);
    PoissonMeshSampling::SubTriangle whole { 1.0f, vec2f(0, 0), &triangle, 0.0f };
    EXPECT_FLOAT_EQ(whole.computeArea(), 4.0f);
    const auto pieces = whole.splitIntoSubTriangles();
    for (const auto& piece : pieces)
        EXPECT_FLOAT_EQ(piece.m_area, 1.0f);
    // The inverted middle piece spans the three edge midpoints.
    EXPECT_EQ(pieces[3].getP1(), vec3f(2, 1, 0));
    EXPECT_EQ(pieces[3].getP2(), vec3f(0, 1, 0));
    EXPECT_EQ(pieces[3].getP3(), vec3f(2, 0, 0));
    EXPECT_EQ(pieces[1].m_offset, vec2f(0.5f, 0.0f));
    EXPECT_EQ(pieces[2].m_offset, vec2f(0.0f, 0.5f));
}

TEST(PoissonMeshSampling, RecursiveSubdivisionKeepsShortEdgedPiecesAboveTheMinimumArea)
{
    PoissonMeshSampling::BarycentricTriangle triangle;
    triangle.m_edge1 = vec3f(4, 0, 0);
    triangle.m_edge2 = vec3f(0, 2, 0);
    PoissonMeshSampling::SubTriangle whole { 1.0f, vec2f(0, 0), &triangle, 0.0f };
    whole.computeArea();
    std::vector<PoissonMeshSampling::SubTriangle> pieces;
    PoissonMeshSampling::subdivideTriangleRecursively(whole, 1.5f, 0.01f, pieces);
    // Two halvings: edges 1, 0.5 and √1.25; sixteen pieces of area 1/4 cover the triangle.
    ASSERT_EQ(pieces.size(), 16u);
    float area = 0.0f;
    for (const auto& piece : pieces) {
        area += piece.m_area;
        EXPECT_LE((piece.getP2() - piece.getP1()).squaredLength(), 1.5f);
        EXPECT_LE((piece.getP3() - piece.getP2()).squaredLength(), 1.5f);
    }
    EXPECT_FLOAT_EQ(area, 4.0f);
    pieces.clear();
    PoissonMeshSampling::subdivideTriangleRecursively(whole, 1.5f, 0.3f, pieces);
    EXPECT_TRUE(pieces.empty()); // the pieces short enough are smaller than the minimum
}

TEST(PoissonMeshSampling, PointsDoNotDependOnHowTheGridIsSearched)
{
    // A point seeded far beyond the mesh makes the sampler search the grid's own buckets instead of its blocks
    // of cells; it can block no dart, so both searches must give the same samples.
    const TrianglePatch patch;
    const vec3f nearSeed = vec3f(0.3f, 0.4f, 0.02f) / kTriangleRadius;
    for (int threads : { 1, 3 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        auto blockGrid = std::make_shared<DartGrid>();
        blockGrid->insert(nearSeed);
        const TriangleResult blocks = sample(patch, vec3f(1, 1.5f, 1), blockGrid);
        auto bucketGrid = std::make_shared<DartGrid>();
        bucketGrid->insert(nearSeed);
        bucketGrid->insert(vec3f(3.0e7f, -2.0e7f, 1.0e7f));
        const TriangleResult buckets = sample(patch, vec3f(1, 1.5f, 1), bucketGrid);
        ASSERT_GT(blocks.positions.size(), 100u);
        EXPECT_TRUE(samePoints(blocks.positions, buckets.positions)) << threads << " threads";
        ASSERT_EQ(blocks.barycentric.size(), buckets.barycentric.size());
        for (std::size_t i = 0; i < blocks.barycentric.size(); ++i) {
            EXPECT_EQ(blocks.barycentric[i].first, buckets.barycentric[i].first) << i;
            EXPECT_EQ(blocks.barycentric[i].second[0], buckets.barycentric[i].second[0]) << i;
            EXPECT_EQ(blocks.barycentric[i].second[1], buckets.barycentric[i].second[1]) << i;
        }
        EXPECT_EQ(bucketGrid->size(), blockGrid->size() + 1);
    }
}
