// Flood fill of run-length volumes between gate volumes (seeds between and inside nested closed cubes, overlap
// rule, run ends, paths) and culling to a box.

#include "common/message_capture.h"
#include "core/volumes/rle_volume.h"
#include "volumes/volume_test_meshes.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using Merix::Core::AABB;
using Merix::Core::RLEVolume;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::RobustScene;
using Merix::Test::TestMeshes;

/// The three axis volumes of a solid's sampling run over the cube [-1, 5]³ with step 0.25: z is filled, x
/// and y are its gates.
struct AxisVolumes
{
    RLEVolume x, y, z;

    explicit AxisVolumes(RobustScene& scene)
    {
        const float s = 6.0f;
        const vec3f m(-1, -1, -1);
        const vec3f c = m + vec3f::filled(s * 0.5f);
        const vec2f spacing(0.25f, 0.25f);
        const vec2f size(s, s);
        const AABB bounds = scene.getRootAABB();
        x.fromMesh(
            scene, spacing, size, vec3f(m[0], c[1], c[2]), vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 1), bounds);
        y.fromMesh(
            scene, spacing, size, vec3f(c[0], m[1], c[2]), vec3f(0, 1, 0), vec3f(0, 0, 1), vec3f(1, 0, 0), bounds);
        z.fromMesh(
            scene, spacing, size, vec3f(c[0], c[1], m[2]), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), bounds);
    }

    RLEVolume fill(const std::vector<vec3f>& seeds, RLEVolume::FloodfillPathInfo* path = nullptr) const
    {
        return z.floodfillVolume(
            seeds, &x, &y, 0.0625f, false, [](const vec3f&) { return true; }, path);
    }
};

bool inside(const RLEVolume& volume, const vec3f& p)
{
    int votes = 0;
    return volume.queryPointIsInside(p, votes) > 0;
}

TEST(RLEVolumeFloodfill, SeedsStayOnTheirSideOfClosedSurfaces)
{
    TestMeshes meshes;
    auto scene = meshes.scene(
        { meshes.cube(vec3f(0, 0, 0), vec3f(4, 4, 4)), meshes.cube(vec3f(1.6f, 1.6f, 1.6f), vec3f(2.4f, 2.4f, 2.4f)) });
    const AxisVolumes volumes(*scene);

    const vec3f between[] = { vec3f(0.5f, 0.5f, 0.5f), vec3f(3.5f, 3.5f, 3.5f), vec3f(2.0f, 2.0f, 0.3f),
        vec3f(2.0f, 2.0f, 3.7f), vec3f(0.3f, 2.0f, 2.0f) };
    const vec3f inner[] = { vec3f(2.0f, 2.0f, 2.0f), vec3f(1.7f, 2.3f, 1.9f) };
    const vec3f outer[] = { vec3f(-0.5f, 2.0f, 2.0f), vec3f(2.0f, 2.0f, 4.5f), vec3f(4.6f, 4.6f, 4.6f) };

    const RLEVolume shell = volumes.fill({ vec3f(0.5f, 0.5f, 0.5f) });
    for (const vec3f& p : between)
        EXPECT_TRUE(inside(shell, p)) << p[0] << " " << p[1] << " " << p[2];
    for (const vec3f& p : inner)
        EXPECT_FALSE(inside(shell, p)) << p[0] << " " << p[1] << " " << p[2];
    for (const vec3f& p : outer)
        EXPECT_FALSE(inside(shell, p)) << p[0] << " " << p[1] << " " << p[2];

    const RLEVolume core = volumes.fill({ vec3f(2.0f, 2.0f, 2.0f) });
    for (const vec3f& p : inner)
        EXPECT_TRUE(inside(core, p));
    for (const vec3f& p : between)
        EXPECT_FALSE(inside(core, p));

    // Outside everything: the fill reaches around the outer cube to the volume's borders and runs to the top.
    const RLEVolume around = volumes.fill({ vec3f(-0.5f, -0.5f, -0.5f) });
    EXPECT_TRUE(inside(around, vec3f(4.6f, 4.6f, 4.6f)));
    EXPECT_FALSE(inside(around, vec3f(0.5f, 0.5f, 0.5f)));
    const auto& corner = around.hits(around.columnIndex(0, 0));
    ASSERT_EQ(corner.size(), 2u);
    EXPECT_EQ(corner[0].height, 0.0f);
    EXPECT_EQ(corner[1].height, RLEVolume::kTopHeight);
    EXPECT_EQ(around.spacing(), 0.0f);
}

TEST(RLEVolumeFloodfill, WithoutGatesOnlyTheSeedSegmentFills)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(4, 4, 4)) });
    const AxisVolumes volumes(*scene);
    const RLEVolume result = volumes.z.floodfillVolume({ vec3f(2, 2, 2) }, nullptr, nullptr, 0.0625f, false);
    for (std::size_t c = 0; c < result.numColumns(); ++c)
        EXPECT_EQ(result.hits(c).size(), c == result.columnIndex(12, 12) ? 2u : 0u) << c;
    EXPECT_TRUE(inside(result, vec3f(2, 2, 2)));
}

TEST(RLEVolumeFloodfill, LinksNeedTheMinimumOverlap)
{
    // Two neighbouring columns of a hand-made volume (no gate crossings): segments [1, 2] and [1.9, 3]
    // overlap by 0.1.
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(500, 500, 500), vec3f(501, 501, 501)) });
    RLEVolume volume;
    volume.fromMesh(*scene, vec2f(0.05f, 0.05f), vec2f(0.05f, 0), vec3f(0.025f, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0),
        vec3f(0, 1, 0), scene->getRootAABB());
    ASSERT_EQ(volume.numColumns(), 2u);
    volume.hits(0).push_back({ 1.0f, 7u });
    volume.hits(0).push_back({ 2.0f, 8u });
    volume.hits(1).push_back({ 1.9f, 9u });
    volume.hits(1).push_back({ 3.0f, 0u });
    RLEVolume gate;
    gate.fromMesh(*scene, vec2f(0.05f, 0.05f), vec2f(0, 4), vec3f(0, 0, 2), vec3f(1, 0, 0), vec3f(0, 1, 0),
        vec3f(0, 0, 1), scene->getRootAABB());

    const RLEVolume linked = volume.floodfillVolume({ vec3f(0, 0, 1.5f) }, &gate, nullptr, 0.05f, false);
    EXPECT_TRUE(inside(linked, vec3f(0.05f, 0, 2.5f)));
    const RLEVolume apart = volume.floodfillVolume({ vec3f(0, 0, 1.5f) }, &gate, nullptr, 0.2f, false);
    EXPECT_FALSE(inside(apart, vec3f(0.05f, 0, 2.5f)));
    EXPECT_TRUE(inside(apart, vec3f(0, 0, 1.5f)));
    // Column 1 is reached below 1.9 only; the kept crossing carries its flags.
    ASSERT_EQ(apart.hits(1).size(), 2u);
    EXPECT_EQ(apart.hits(1)[1].height, 1.9f);
    EXPECT_EQ(apart.hits(1)[1].flags, 9u);

    // A seed exactly on a crossing belongs to the segment above it: here the top segment, whose run is closed
    // at the top height.
    const RLEVolume top = volume.floodfillVolume({ vec3f(0, 0, 2.0f) }, nullptr, nullptr, 0.05f, false);
    ASSERT_EQ(top.hits(0).size(), 2u);
    EXPECT_EQ(top.hits(0)[0].height, 2.0f);
    EXPECT_EQ(top.hits(0)[1].height, RLEVolume::kTopHeight);
}

TEST(RLEVolumeFloodfill, BottomRunsStaySortedBelowTheGridPlane)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(500, 500, 500), vec3f(501, 501, 501)) });
    RLEVolume volume;
    volume.fromMesh(*scene, vec2f(1, 1), vec2f(0, 0), vec3f(0, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0),
        scene->getRootAABB());
    ASSERT_EQ(volume.numColumns(), 1u);
    // Crossings behind the grid plane (negative heights), as a plane inside the bounds produces them.
    volume.hits(0).push_back({ -3.0f, 0u });
    volume.hits(0).push_back({ -1.0f, 0u });
    const RLEVolume result = volume.floodfillVolume({ vec3f(0, 0, -5) }, nullptr, nullptr, 0.1f, false);
    const auto& column = result.hits(0);
    ASSERT_EQ(column.size(), 2u);
    EXPECT_LE(column[0].height, column[1].height);
    EXPECT_EQ(column[1].height, -3.0f);
    int votes = 0;
    EXPECT_EQ(result.queryPointIsInside(vec3f(0, 0, -2), votes), 0);
}

TEST(RLEVolumeFloodfill, PathLeadsBackToTheSeed)
{
    TestMeshes meshes;
    auto scene = meshes.scene(
        { meshes.cube(vec3f(0, 0, 0), vec3f(4, 4, 4)), meshes.cube(vec3f(1.6f, 1.6f, 1.6f), vec3f(2.4f, 2.4f, 2.4f)) });
    const AxisVolumes volumes(*scene);
    RLEVolume::FloodfillPathInfo path;
    path.m_Point = vec3f(3.5f, 3.5f, 3.5f);
    path.m_Path.push_back(vec3f(9, 9, 9));
    volumes.fill({ vec3f(0.5f, 0.5f, 0.5f) }, &path);
    ASSERT_GE(path.m_Path.size(), 4u);
    EXPECT_EQ(path.m_Path[0], vec3f(9, 9, 9));
    EXPECT_EQ(path.m_Path[1], vec3f(3.5f, 3.5f, 3.5f));
    // Ends on the seed's column line at the seed's height; every step moves along one grid axis at most.
    const vec3f end = path.m_Path.back();
    EXPECT_NEAR(end[0], 0.5f, 1e-5f);
    EXPECT_NEAR(end[1], 0.5f, 1e-5f);
    EXPECT_NEAR(end[2], 0.5f, 1e-5f);
    for (std::size_t k = 2; k + 1 < path.m_Path.size(); ++k) {
        const vec3f step = path.m_Path[k + 1] - path.m_Path[k];
        int moved = 0;
        for (int a = 0; a < 3; ++a)
            moved += std::abs(step[a]) > 1e-5f ? 1 : 0;
        EXPECT_LE(moved, 1) << k;
    }

    // An unreached point gives the point alone.
    RLEVolume::FloodfillPathInfo unreached;
    unreached.m_Point = vec3f(2, 2, 2);
    volumes.fill({ vec3f(0.5f, 0.5f, 0.5f) }, &unreached);
    ASSERT_EQ(unreached.m_Path.size(), 1u);
}

TEST(RLEVolumeFloodfill, Refusals)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(4, 4, 4)) });
    const AxisVolumes volumes(*scene);
    {
        MessageCapture capture;
        const char* text = "No start points found to fill the volume. Maybe the seed point lies outside the volume?";
        try {
            volumes.fill({ vec3f(50, 50, 50), vec3f(std::nanf(""), 0, 0) });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
        EXPECT_TRUE(capture.contains(QtCriticalMsg, text));
        // Seeds the filter refuses count as missing too.
        EXPECT_THROW(volumes.z.floodfillVolume(
                         { vec3f(2, 2, 2) }, &volumes.x, &volumes.y, 0.1f, false, [](const vec3f&) { return false; }),
            std::runtime_error);
    }
    {
        // A fill result has no spacing and cannot be filled again.
        const RLEVolume result = volumes.fill({ vec3f(2, 2, 2) });
        MessageCapture capture;
        EXPECT_THROW(result.floodfillVolume({ vec3f(2, 2, 2) }, nullptr, nullptr, 0.1f, false), std::invalid_argument);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    }
    {
        // The filter's exception reaches the caller.
        EXPECT_THROW(volumes.z.floodfillVolume({ vec3f(2, 2, 2) }, nullptr, nullptr, 0.1f, false,
                         [](const vec3f&) -> bool { throw std::logic_error("filter"); }),
            std::logic_error);
    }
}

TEST(RLEVolumeCull, CutsRunsAtTheBoxTopAndEmptiesColumnsOffItsFootprint)
{
    TestMeshes meshes;
    auto scene = meshes.scene({ meshes.cube(vec3f(0, 0, 0), vec3f(4, 4, 4)) });
    const AxisVolumes volumes(*scene);
    RLEVolume filled = volumes.fill({ vec3f(2, 2, 2) });
    filled.setNormalsEnabled(true);
    for (std::size_t c = 0; c < filled.numColumns(); ++c)
        for (unsigned int k = 0; k < filled.hits(c).size(); ++k)
            filled.normals(c).push_back(vec3f(0, 0, float(k + 1)));
    filled.hits(filled.columnIndex(12, 12))[1].flags = 5u;

    filled.cull(AABB(vec3f(1, 1, -10), vec3f(3, 3, 2.5f)));
    const auto& centre = filled.hits(filled.columnIndex(12, 12)); // x = y = 2
    ASSERT_EQ(centre.size(), 2u);
    EXPECT_NEAR(centre[0].height, 1.0f, 1e-5f); // z = 0 above the plane at z = -1
    EXPECT_NEAR(centre[1].height, 3.5f, 1e-5f); // the box top at z = 2.5
    EXPECT_EQ(centre[1].flags, 5u);
    EXPECT_EQ(filled.normals(filled.columnIndex(12, 12))[1], vec3f(0, 0, 2));
    EXPECT_EQ(filled.hits(filled.columnIndex(4, 12)).size(), 0u); // x = 0: off the footprint
    EXPECT_EQ(filled.normals(filled.columnIndex(4, 12)).size(), 0u);
    EXPECT_TRUE(inside(filled, vec3f(2, 2, 2)));
    EXPECT_FALSE(inside(filled, vec3f(2, 2, 3)));

    // A top above every crossing changes nothing; an inverted footprint or the empty box empties everything.
    RLEVolume again = volumes.fill({ vec3f(2, 2, 2) });
    again.cull(AABB(vec3f(-10, -10, -10), vec3f(10, 10, 10)));
    EXPECT_EQ(again.hits(again.columnIndex(12, 12)).size(), 2u);
    for (const AABB& box : { AABB(vec3f(3, 3, -10), vec3f(1, 1, 10)), AABB() }) {
        RLEVolume culled = volumes.fill({ vec3f(2, 2, 2) });
        culled.cull(box);
        for (std::size_t c = 0; c < culled.numColumns(); ++c)
            ASSERT_EQ(culled.hits(c).size(), 0u);
    }
}

} // namespace
