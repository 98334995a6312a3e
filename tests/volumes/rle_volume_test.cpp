// Run-length volumes: the inside vote of a column, points off the grid, degenerate grids, the surface
// crossings over an octree block, moving volumes and the exception guard of the builders' parallel regions.

#include "common/message_capture.h"
#include "core/volumes/rle_volume.h"
#include "core/volumes/rle_volume_parallel.h"
#include "volumes/volume_test_meshes.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using Merix::Core::Area;
using Merix::Core::ParallelFailure;
using Merix::Core::RLEVolume;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;
using Merix::Test::TestMeshes;

/// A volume of rays along +z over the grid [0, nu] x [0, nv] with unit spacing and height 0 at z = 0, built
/// from a scene whose only cube lies far off the grid, so every column starts empty.
RLEVolume emptyGrid(TestMeshes& meshes, int nu, int nv, const vec3f& direction = vec3f(0, 0, 1))
{
    auto scene = meshes.scene({ meshes.cube(vec3f(500, 500, 500), vec3f(501, 501, 501)) });
    RLEVolume volume;
    volume.fromMesh(*scene, vec2f(1, 1), vec2f(float(nu), float(nv)), vec3f(nu * 0.5f, nv * 0.5f, 0), direction,
        vec3f(1, 0, 0), vec3f(0, 1, 0), scene->getRootAABB());
    return volume;
}

void setColumn(RLEVolume& volume, int i, int j, const std::vector<float>& heights)
{
    RLEVolume::HitList& column = volume.hits(volume.columnIndex(i, j));
    column.clear();
    for (float h : heights)
        column.push_back({ h, 0u });
}

TEST(RLEVolumeVote, TwoSidedVotesAlongOneColumn)
{
    TestMeshes meshes;
    RLEVolume volume = emptyGrid(meshes, 4, 4);
    setColumn(volume, 1, 1, { 1, 3, 5, 7 });
    setColumn(volume, 2, 2, { 1, 3 });
    setColumn(volume, 3, 3, { 1 });
    struct Case
    {
        int i, j;
        float height;
        int vote;
    };
    const Case cases[] = {
        { 1, 1, 0.0f, 0 }, { 1, 1, 1.0f, 2 }, // on an entering crossing: it lies below the point
        { 1, 1, 2.0f, 2 }, { 1, 1, 3.0f, 0 }, // on a leaving crossing
        { 1, 1, 4.0f, 0 }, { 1, 1, 6.0f, 2 }, { 1, 1, 7.0f, 0 }, // above every crossing
        { 2, 2, 2.0f, 2 }, { 3, 3, 0.5f, 1 }, // the rays from below and above disagree
        { 3, 3, 2.0f, 0 }, // above the last of an odd list
        { 0, 0, 1.0f, 0 }, // no crossings
    };
    for (const Case& c : cases) {
        int votes = 0;
        EXPECT_EQ(volume.queryPointIsInside(vec3f(float(c.i), float(c.j), c.height), votes), c.vote)
            << c.i << " " << c.j << " " << c.height;
        EXPECT_EQ(votes, 2);
    }
}

TEST(RLEVolumeVote, PointsOffTheGridAreLoggedAndVoteZero)
{
    TestMeshes meshes;
    RLEVolume volume = emptyGrid(meshes, 4, 4);
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 4; ++j)
            setColumn(volume, i, j, { -100, 100 });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const vec3f offGrid[] = {
        vec3f(4.0f * (1.0f + 0.6f / 4.0f), 1, 0), // s = 1 + 0.6 / nu
        vec3f(-0.5f, 1, 0), // s = -0.5 / nu rounds away from zero to -1
        vec3f(nan, 1, 0),
        vec3f(1, inf, 0),
        vec3f(-3e9f, 1, 0),
    };
    for (const vec3f& p : offGrid) {
        MessageCapture capture;
        int votes = 4;
        EXPECT_EQ(volume.queryPointIsInside(p, votes), 0);
        EXPECT_EQ(votes, 6);
        const auto infos = capture.texts(QtInfoMsg);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_TRUE(infos[0].startsWith("Query point ")) << infos[0].toStdString();
        EXPECT_TRUE(infos[0].contains("is outside of the sampled volume! (size is  4 ,  4 )"))
            << infos[0].toStdString();
    }
    // The last grid point itself is on the grid.
    int votes = 0;
    EXPECT_EQ(volume.queryPointIsInside(vec3f(4.4f, 4, 0), votes), 2);

    // A volume that was never built has no column to answer from.
    const RLEVolume fresh;
    MessageCapture capture;
    votes = 0;
    EXPECT_EQ(fresh.queryPointIsInside(vec3f(0, 0, 0), votes), 0);
    EXPECT_EQ(votes, 2);
    EXPECT_EQ(capture.texts(QtInfoMsg).size(), 1u);
}

TEST(RLEVolumeVote, DegenerateGridAnswersFromTheFirstColumn)
{
    TestMeshes meshes;
    RLEVolume volume = emptyGrid(meshes, 2, 2, vec3f(0, 0, 0));
    ASSERT_TRUE(volume.isDegenerate());
    setColumn(volume, 0, 0, { -1, 1 });
    int votes = 0;
    // Height is measured along a zero direction: every point sits at height 0 of column (0, 0).
    EXPECT_EQ(volume.queryPointIsInside(vec3f(50, -20, 7), votes), 2);
    EXPECT_EQ(volume.queryPointIsInside(vec3f(1, 1, 1), votes), 2);
}

TEST(RLEVolumeSurfaceEdges, ReportsCellsOfTheBlockOnly)
{
    TestMeshes meshes;
    RLEVolume volume = emptyGrid(meshes, 20, 20);
    volume.setNormalsEnabled(true);
    // Every column of the block and its far faces gets crossings below, inside and above the block's cells.
    for (int i = 0; i <= 20; ++i) {
        for (int j = 0; j <= 20; ++j) {
            setColumn(volume, i, j, { -0.5f, 2.25f, 15.5f, 16.0f, 17.0f });
            RLEVolume::NormalList& normals = volume.normals(volume.columnIndex(i, j));
            for (int k = 0; k < 5; ++k)
                normals.push_back(vec3f(0, 0, float(k)));
        }
    }
    // A block of 16 cells from lattice point (4, 4, 0), world corner (4, 4, 0), one world unit per cell.
    const Area area(vec3i(4, 4, 0), 4, vec3f(4, 4, 0), 16.0f);
    struct Reported
    {
        vec3i cell;
        float fraction;
        float normal;
    };
    std::vector<Reported> reported;
    volume.getSurfaceEdges(
        area, 2, 1.0f, [&](const vec3i& cell, unsigned char axis, float fraction, unsigned int, const vec3f& normal) {
            EXPECT_EQ(axis, 2);
            reported.push_back({ cell, fraction, normal[2] });
        });
    // Columns 4 … 19 per axis (20 = nu is never reported), crossings 2.25 and 15.5 only.
    ASSERT_EQ(reported.size(), 16u * 16u * 2u);
    for (const Reported& r : reported) {
        EXPECT_GE(r.cell[0], 0);
        EXPECT_LE(r.cell[0], 15);
        EXPECT_GE(r.cell[1], 0);
        EXPECT_LE(r.cell[1], 15);
        EXPECT_TRUE((r.cell[2] == 2 && r.fraction == 0.25f && r.normal == 1.0f)
            || (r.cell[2] == 15 && r.fraction == 0.5f && r.normal == 2.0f));
    }
    // A column whose normal list does not match its crossings reports zero normals.
    volume.normals(volume.columnIndex(4, 4)).clear();
    int zeroNormals = 0;
    volume.getSurfaceEdges(area, 2, 1.0f, [&](const vec3i&, unsigned char, float, unsigned int, const vec3f& normal) {
        zeroNormals += normal == vec3f(0, 0, 0) ? 1 : 0;
    });
    EXPECT_EQ(zeroNormals, 2);
}

TEST(RLEVolumeLifecycle, MoveAssignmentTakesColumnsAndGeometry)
{
    TestMeshes meshes;
    RLEVolume source = emptyGrid(meshes, 3, 2);
    setColumn(source, 3, 2, { 1, 2 });
    RLEVolume target = emptyGrid(meshes, 5, 5);
    setColumn(target, 0, 0, { 4, 5 });
    target = std::move(source);
    EXPECT_EQ(target.nu(), 3);
    EXPECT_EQ(target.nv(), 2);
    EXPECT_EQ(target.numColumns(), 12u);
    EXPECT_EQ(target.spacing(), 1.0f);
    EXPECT_EQ(source.numColumns(), 0u);
    int votes = 0;
    EXPECT_EQ(target.queryPointIsInside(vec3f(3, 2, 1.5f), votes), 2);
    // The moved handles follow their columns: enabling normals sizes the moved buffer.
    target.setNormalsEnabled(true);
    EXPECT_TRUE(target.normalsEnabled());
    EXPECT_EQ(target.normals(target.columnIndex(3, 2)).size(), 0u);

    RLEVolume constructed(std::move(target));
    EXPECT_EQ(constructed.numColumns(), 12u);
    EXPECT_EQ(constructed.hits(constructed.columnIndex(3, 2)).size(), 2u);
}

TEST(RLEVolumeParallelGuard, ExceptionsOfWorkerThreadsReachTheCaller)
{
    ParallelFailure failure;
    int completed = 0;
#pragma omp parallel for reduction(+ : completed)
    for (int i = 0; i < 1000; ++i) {
        failure.run([&] {
            if (i % 7 == 3)
                throw std::runtime_error("Requested size in SmallVector::reserve exceeds data type capacity!");
            ++completed;
        });
    }
    EXPECT_TRUE(failure.failed());
    EXPECT_GT(1000, completed);
    MessageCapture capture;
    try {
        failure.rethrowIfFailed();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Requested size in SmallVector::reserve exceeds data type capacity!");
    }
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "Requested size in SmallVector::reserve exceeds data type capacity!"));

    ParallelFailure quiet;
    quiet.run([] {});
    EXPECT_NO_THROW(quiet.rethrowIfFailed());
}

} // namespace
