// Run-length volumes cast through triangle scenes: watertight column parity through shared edges and vertices,
// heights above the grid plane, grid sizes of the derived diagonal volumes and the refusals.

#include "common/message_capture.h"
#include "core/volumes/rle_volume.h"
#include "volumes/volume_test_meshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::Area;
using Merix::Core::RLEVolume;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;
using Merix::Test::RobustScene;
using Merix::Test::TestMeshes;

void expectNear(const vec3f& a, const vec3f& b, float tolerance = 1e-6f)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
}

TEST(RLEVolumeFromMesh, ClosedCubeGivesEvenCountsThroughSharedEdgesAndVertices)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)) });
    // Grid points every 0.25 from -0.5 to 1.5: rays through the cube's edges, vertices and face diagonals.
    const vec3f axes[3] = { vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 1) };
    for (int a = 0; a < 3; ++a) {
        const vec3f& d = axes[a];
        const vec3f& u = axes[(a + 1) % 3];
        const vec3f& v = axes[(a + 2) % 3];
        RLEVolume volume;
        volume.fromMesh(
            *scene, vec2f(0.25f, 0.25f), vec2f(2, 2), vec3f(0.5f, 0.5f, 0.5f) - d, d, u, v, scene->getRootAABB());
        ASSERT_EQ(volume.nu(), 8);
        ASSERT_EQ(volume.nv(), 8);
        int inside = 0;
        for (std::size_t c = 0; c < volume.numColumns(); ++c) {
            const auto& column = volume.hits(c);
            EXPECT_EQ(column.size() % 2, 0u) << "axis " << a << " column " << c;
            if (column.size() == 2) {
                ++inside;
                EXPECT_FLOAT_EQ(column[0].height, 0.5f);
                EXPECT_FLOAT_EQ(column[1].height, 1.5f);
            }
        }
        // 3 x 3 interior grid points plus every boundary point counted exactly once per edge rule: at least
        // the interior must be solid.
        EXPECT_GE(inside, 9);
    }

    // Diagonal directions meet shared edges and vertices at every angle.
    const Area area(vec3i(0, 0, 0), 3, vec3f(-0.5f, -0.5f, -0.5f), 2.0f);
    for (const vec3f& d : { vec3f(1, 1, 0), vec3f(1, 1, 1), vec3f(1, -1, 1), vec3f(-1, 0, 1) }) {
        auto volume = RLEVolume::createFromMesh(*scene, area, scene->getRootAABB(), d);
        int crossings = 0;
        for (std::size_t c = 0; c < volume->numColumns(); ++c) {
            EXPECT_EQ(volume->hits(c).size() % 2, 0u) << d[0] << " " << d[1] << " " << d[2] << " column " << c;
            crossings += int(volume->hits(c).size());
        }
        EXPECT_GT(crossings, 0);
    }
}

TEST(RLEVolumeFromMesh, HeightsAreMeasuredFromTheGridPlane)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)) });
    struct Case
    {
        float planeZ;
        std::vector<float> heights;
    };
    // In front of the cube, cutting it (back-off, negative heights behind the plane) and behind it.
    const Case cases[] = { { -0.5f, { 0.5f, 1.5f } }, { 0.25f, { -0.25f, 0.75f } }, { 2.0f, {} } };
    for (const Case& c : cases) {
        RLEVolume volume;
        volume.fromMesh(*scene, vec2f(0.5f, 0.5f), vec2f(1, 1), vec3f(0.5f, 0.5f, c.planeZ), vec3f(0, 0, 1),
            vec3f(1, 0, 0), vec3f(0, 1, 0), scene->getRootAABB());
        const auto& centre = volume.hits(volume.columnIndex(1, 1));
        ASSERT_EQ(centre.size(), c.heights.size()) << c.planeZ;
        for (std::size_t k = 0; k < c.heights.size(); ++k)
            EXPECT_NEAR(centre[k].height, c.heights[k], 1e-5f);
        int votes = 0;
        EXPECT_EQ(volume.queryPointIsInside(vec3f(0.5f, 0.5f, 0.5f), votes), c.heights.empty() ? 0 : 2);
        EXPECT_EQ(volume.queryPointIsInside(vec3f(0.5f, 0.5f, 1.2f), votes), 0);
    }
}

TEST(RLEVolumeFromMesh, GridGeometry)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)) });
    const AABB bounds = scene->getRootAABB();

    // A zero size component: a single row of columns, the span taking 1.
    RLEVolume row;
    row.fromMesh(*scene, vec2f(0.25f, 0.25f), vec2f(2, 0), vec3f(0.5f, 0.5f, -1), vec3f(0, 0, 1), vec3f(1, 0, 0),
        vec3f(0, 1, 0), bounds);
    EXPECT_EQ(row.nu(), 8);
    EXPECT_EQ(row.nv(), 0);
    EXPECT_EQ(row.numColumns(), 9u);
    expectNear(row.vSpan(), vec3f(0, 1, 0));
    expectNear(row.corner(), vec3f(-0.5f, 0.5f, -1));

    // A direction shorter than 0.001 gives a degenerate volume.
    RLEVolume degenerate;
    degenerate.fromMesh(*scene, vec2f(0.5f, 0.5f), vec2f(1, 1), vec3f(0.5f, 0.5f, -1), vec3f(0, 0, 0.0009f),
        vec3f(1, 0, 0), vec3f(0, 1, 0), bounds);
    EXPECT_TRUE(degenerate.isDegenerate());

    // Derived grids: 2^level columns along the axes of an axis-aligned direction …
    const Area area(vec3i(0, 0, 0), 3, vec3f(-0.5f, -0.5f, -0.5f), 2.0f);
    for (const vec3f& d : { vec3f(1, 0, 0), vec3f(0, -2, 0), vec3f(0, 0, 3) }) {
        auto volume = RLEVolume::createFromMesh(*scene, area, bounds, d);
        EXPECT_EQ(volume->nu(), 8);
        EXPECT_EQ(volume->nv(), 8);
        expectNear(volume->direction(), d / d.length());
    }
    // … and twice as many at half the step along an in-plane axis that is not a coordinate axis.
    auto diagonal = RLEVolume::createFromMesh(*scene, area, bounds, vec3f(1, 1, 0));
    EXPECT_EQ(diagonal->nu(), 8);
    EXPECT_EQ(diagonal->nv(), 16);
    expectNear(diagonal->uSpan() / diagonal->uSpan().length(), vec3f(0, 0, 1));
    const float r = 1.0f / std::sqrt(2.0f);
    expectNear(diagonal->vSpan() / diagonal->vSpan().length(), vec3f(r, -r, 0));
    EXPECT_NEAR(diagonal->spacing(), 0.25f, 1e-6f);
}

TEST(RLEVolumeFromMesh, RefusalsLeaveNoColumns)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)) });
    const Area area(vec3i(0, 0, 0), 3, vec3f(-0.5f, -0.5f, -0.5f), 2.0f);
    {
        MessageCapture capture;
        EXPECT_THROW(
            {
                try {
                    RLEVolume::createFromMesh(*scene, area, scene->getRootAABB(), vec3f(0, 0, 0));
                } catch (const std::domain_error& e) {
                    EXPECT_STREQ(e.what(), "Normalizing a zero vector is undefined");
                    throw;
                }
            },
            std::domain_error);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "Normalizing a zero vector is undefined"));
    }
    {
        // nu · nv = 65536 · 32768 = 2^31 is one above the limit; (nu + 1)(nv + 1) is not what counts.
        MessageCapture capture;
        RLEVolume volume;
        try {
            volume.fromMesh(*scene, vec2f(1, 1), vec2f(65536, 32768), vec3f(0, 0, -1), vec3f(0, 0, 1), vec3f(1, 0, 0),
                vec3f(0, 1, 0), scene->getRootAABB());
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The memory required for run-length volume encoding exceeds the maximum.");
        }
        EXPECT_EQ(volume.numColumns(), 0u);
        EXPECT_EQ(volume.nu(), 65536);
        EXPECT_TRUE(
            capture.contains(QtCriticalMsg, "The memory required for run-length volume encoding exceeds the maximum."));
    }
    {
        // Spacing zero or a size that is not a number: no grid can be made.
        RLEVolume volume;
        EXPECT_THROW(volume.fromMesh(*scene, vec2f(0, 1), vec2f(2, 2), vec3f(0, 0, -1), vec3f(0, 0, 1), vec3f(1, 0, 0),
                         vec3f(0, 1, 0), scene->getRootAABB()),
            std::runtime_error);
        EXPECT_THROW(volume.fromMesh(*scene, vec2f(1, 1), vec2f(std::nanf(""), 2), vec3f(0, 0, -1), vec3f(0, 0, 1),
                         vec3f(1, 0, 0), vec3f(0, 1, 0), scene->getRootAABB()),
            std::invalid_argument);
        EXPECT_EQ(volume.numColumns(), 0u);
    }
}

TEST(RLEVolumeFromMesh, ColumnsEqualOneTreeQueryPerColumn)
{
    // 125 overlapping boxes (1500 triangles, many leaves); grids whose sides are no multiple of the columns that
    // walk the tree together, along an axis and along a skew direction, with the grid plane before and inside
    // the boxes. Every column must hold exactly the sorted hits of its own ray, normals included.
    TestMeshes meshes;
    std::vector<std::pair<vec3f, vec3f>> boxes;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
    std::uniform_real_distribution<float> edge(0.05f, 0.3f);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k) {
                const vec3f lo(0.2f * i + jitter(random), 0.2f * j + jitter(random), 0.2f * k + jitter(random));
                boxes.emplace_back(lo, lo + vec3f(edge(random), edge(random), edge(random)));
            }
    // One box whose faces lie on grid lines of the last case: rays along its planes (0 times infinity in the
    // slab tests).
    boxes.emplace_back(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
    const auto cache = meshes.cubes(boxes);
    auto scene = meshes.scene({ cache });
    const AABB bounds = scene->getRootAABB();
    const vec3f skew = vec3f(1.0f, 2.0f, 3.0f) * (1.0f / std::sqrt(14.0f));
    const vec3f skewU = vec3f(2.0f, -1.0f, 0.0f) * (1.0f / std::sqrt(5.0f));
    const vec3f skewV = vec3f::crossProduct(skew, skewU);
    struct Case
    {
        vec3f origin, direction, u, v;
        vec2f spacing, size;
        bool behind = false;
    };
    const Case cases[] = {
        { vec3f(0.5f, 0.5f, -1.0f), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), vec2f(0.03f, 0.05f),
            vec2f(1.11f, 1.05f) },
        { vec3f(0.5f, 0.5f, 0.45f), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), vec2f(0.02f, 0.02f),
            vec2f(0.98f, 1.3f) },
        { vec3f(0.5f, 0.5f, 0.5f) - skew * 2.0f, skew, skewU, skewV, vec2f(0.025f, 0.031f), vec2f(1.6f, 1.55f) },
        { vec3f(0.5f, 0.5f, -1.0f), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), vec2f(0.125f, 0.25f),
            vec2f(2.0f, 2.0f) },
        // Every box behind the grid plane: no ray enters one, so no crossing, not even at negative heights.
        { vec3f(0.5f, 0.5f, 2.0f), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), vec2f(0.03f, 0.05f),
            vec2f(1.11f, 1.05f), true },
    };
    // Without and with a ray-test tolerance, which widens every triangle.
    for (const double tolerance : { 0.0, 1e-3 }) {
        cache->m_RayTolerance = tolerance;
        for (const Case& c : cases) {
            RLEVolume volume;
            volume.setNormalsEnabled(true);
            volume.fromMesh(*scene, c.spacing, c.size, c.origin, c.direction, c.u, c.v, bounds);
            ASSERT_NE((volume.nu() + 1) % 8, 0);
            ASSERT_NE((volume.nv() + 1) % 8, 0);
            // The back-off of the grid plane: twice the largest extent when the plane cuts the bounds.
            float lowest = 0.0f, highest = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const vec3f corner((k & 4) ? bounds.max()[0] : bounds.min()[0],
                    (k & 2) ? bounds.max()[1] : bounds.min()[1], (k & 1) ? bounds.max()[2] : bounds.min()[2]);
                const float h = corner.dot(c.direction);
                lowest = k == 0 ? h : std::min(lowest, h);
                highest = k == 0 ? h : std::max(highest, h);
            }
            const vec3f extent = bounds.max() - bounds.min();
            const float hp = c.origin.dot(c.direction);
            const float backOff
                = lowest <= hp && hp <= highest ? 2.0f * std::max(extent[0], std::max(extent[1], extent[2])) : 0.0f;
            const vec3f du = c.u * c.spacing[0];
            const vec3f dv = c.v * c.spacing[1];
            std::size_t crossings = 0;
            std::vector<RobustScene::Hit> hits;
            for (int i = 0; i <= volume.nu(); ++i)
                for (int j = 0; j <= volume.nv(); ++j) {
                    const vec3f o = du * static_cast<float>(i) + volume.corner() + dv * static_cast<float>(j)
                        - c.direction * backOff;
                    Merix::Core::Ray ray(o, c.direction);
                    ray.auxiliary()[0] = c.u.dot(o);
                    ray.auxiliary()[1] = c.v.dot(o);
                    ray.auxiliary()[2] = c.direction.dot(o);
                    hits.clear();
                    scene->rayIntersectAll(ray, hits);
                    std::sort(
                        hits.begin(), hits.end(), RLEVolume::compareIntersections<Merix::Core::TriangleSurfaceRobust>);
                    const std::size_t column = volume.columnIndex(i, j);
                    const auto& stored = volume.hits(column);
                    const auto& normals = volume.normals(column);
                    ASSERT_EQ(stored.size(), hits.size()) << "column " << i << " " << j;
                    ASSERT_EQ(normals.size(), hits.size());
                    for (std::size_t k = 0; k < hits.size(); ++k) {
                        EXPECT_EQ(stored[k].height, hits[k].second.m_Distance - backOff);
                        const float* n = hits[k].second.m_Auxiliary;
                        vec3f expected(n[0], n[1], n[2]);
                        if (expected.length() > 0.0f)
                            expected = expected / expected.length();
                        EXPECT_EQ(normals[k], expected);
                    }
                    crossings += hits.size();
                }
            if (c.behind)
                EXPECT_EQ(crossings, 0u);
            else
                EXPECT_GT(crossings, 100u);
        }
    }
}

TEST(RLEVolumeFromMesh, NormalsFollowTheCrossingsWhileEnabled)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)) });
    RLEVolume withNormals;
    withNormals.setNormalsEnabled(true);
    withNormals.fromMesh(*scene, vec2f(0.5f, 0.5f), vec2f(1, 1), vec3f(0.5f, 0.5f, -1), vec3f(0, 0, 1), vec3f(1, 0, 0),
        vec3f(0, 1, 0), scene->getRootAABB());
    const std::size_t centre = withNormals.columnIndex(1, 1);
    ASSERT_EQ(withNormals.normals(centre).size(), 2u);
    for (const vec3f& n : withNormals.normals(centre))
        EXPECT_NEAR(n.length(), 1.0f, 1e-5f);
    EXPECT_LT(withNormals.normals(centre)[0][2], 0.0f);
    EXPECT_GT(withNormals.normals(centre)[1][2], 0.0f);

    RLEVolume without;
    without.fromMesh(*scene, vec2f(0.5f, 0.5f), vec2f(1, 1), vec3f(0.5f, 0.5f, -1), vec3f(0, 0, 1), vec3f(1, 0, 0),
        vec3f(0, 1, 0), scene->getRootAABB());
    EXPECT_FALSE(without.normalsEnabled());
    without.setNormalsEnabled(true);
    EXPECT_EQ(without.hits(centre).size(), 2u);
    EXPECT_EQ(without.normals(centre).size(), 0u);
}

} // namespace
