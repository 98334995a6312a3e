// Run-length volumes cast through triangle scenes: watertight column parity through shared edges and vertices,
// heights above the grid plane, grid sizes of the derived diagonal volumes and the refusals.

#include "common/message_capture.h"
#include "core/volumes/rle_volume.h"
#include "volumes/volume_test_meshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using Merix::Core::AABB;
using Merix::Core::Area;
using Merix::Core::RLEVolume;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;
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
