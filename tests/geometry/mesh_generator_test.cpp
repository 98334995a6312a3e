#include "geometry/mesh_checks.h"

#include "common/expect_critical.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/math/matrix_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

namespace Merix::Core {
namespace {

using Math::vec3f;
using Test::expectCriticalThrow;
using Test::expectNear;
using Test::faceNormal;
using Test::facesNotAwayFrom;
using Test::indicesInRange;
using Test::signedVolume;
using Test::unmatchedEdges;

constexpr float kPi = 3.1415927f;
/// Area of the 72-gon inscribed in the unit circle, the cross-section of every cylinder and disc.
const double kRimPolygonArea = 0.5 * 72 * std::sin(5.0 * M_PI / 180.0);

struct ShapeCase
{
    const char* name;
    std::function<void(IndexedTriMesh*)> build;
    std::size_t vertices;
    std::size_t triangles;
    /// The enclosed volume of a closed, outward-facing shape; none for open ones.
    std::optional<double> volume;
};

const vec3f kOrigin;

std::vector<ShapeCase> shapeCases()
{
    return {
        { "cuboid",
            [](IndexedTriMesh* m) { MeshGenerator::addCuboidToMesh(m, AABB(vec3f(-1, -2, -3), vec3f(2, 1, 0))); }, 24,
            12, 27.0 },
        { "disc", [](IndexedTriMesh* m) { MeshGenerator::addCircleToMesh(m, kOrigin, 1, 1, 0, false, false); }, 73, 72,
            std::nullopt },
        { "disc with separate centres",
            [](IndexedTriMesh* m) { MeshGenerator::addCircleToMesh(m, kOrigin, 1, 1, 0, false, true); }, 144, 72,
            std::nullopt },
        { "cone", [](IndexedTriMesh* m) { MeshGenerator::addConeToMesh(m, kOrigin, 1, 1, 2); }, 146, 144,
            std::nullopt },
        { "sphere", [](IndexedTriMesh* m) { MeshGenerator::addSphereToMesh(m, 1, 8, 6, kOrigin, 0, kPi, true, true); },
            2 + 6 * 7, 2 * 6 * 7, std::nullopt },
        { "double cone sphere",
            [](IndexedTriMesh* m) { MeshGenerator::addSphereToMesh(m, 1, 2, 4, kOrigin, 0, kPi, true, true); }, 6, 8,
            4.0 / 3.0 },
        { "open cylinder", [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, false, false, vec3f(), false); },
            144, 144, std::nullopt },
        { "cylinder with top",
            [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, true, false, vec3f(), false); }, 217, 216,
            std::nullopt },
        { "closed cylinder", [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, true, true, vec3f(), false); },
            290, 288, 0.25 * kRimPolygonArea },
        { "grown closed cylinder",
            [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, true, true, vec3f(0.1f, 0.2f, 0.3f), false); },
            290, 288, 0.6 * 0.8 * 1.4 * kRimPolygonArea },
        { "vessel open at the top",
            [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, false, true, vec3f(0.1f, 0.1f, 0.1f), false); },
            578, 576, (0.36 * 1.2 - 0.16 * 1.0) * kRimPolygonArea },
        { "vessel open at the bottom",
            [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, true, false, vec3f(0.1f, 0.1f, 0.1f), false); },
            578, 576, (0.36 * 1.2 - 0.16 * 1.0) * kRimPolygonArea },
        { "tube",
            [](IndexedTriMesh* m) {
                MeshGenerator::addCylinderToMesh(m, false, false, vec3f(0.1f, 0.1f, 0.1f), false);
            },
            576, 576, (0.36 - 0.16) * 1.2 * kRimPolygonArea },
        { "vessel without inner wall",
            [](IndexedTriMesh* m) { MeshGenerator::addCylinderToMesh(m, false, true, vec3f(0.1f, 0.1f, 0.1f), true); },
            434, 432, std::nullopt },
        { "arrow", [](IndexedTriMesh* m) { MeshGenerator::createArrowMesh(m, false); }, 436, 432, std::nullopt },
        { "arrow with box head", [](IndexedTriMesh* m) { MeshGenerator::createArrowMesh(m, true); }, 314, 300,
            std::nullopt },
    };
}

TEST(MeshGenerator, ShapesHaveTheirCountsAndClosedOnesFaceOutward)
{
    for (const ShapeCase& shape : shapeCases()) {
        SCOPED_TRACE(shape.name);
        IndexedTriMesh mesh;
        shape.build(&mesh);
        EXPECT_EQ(mesh.getNumVertices(), shape.vertices);
        EXPECT_EQ(mesh.getNumTriangles(), shape.triangles);
        EXPECT_TRUE(indicesInRange(mesh));
        if (shape.volume) {
            EXPECT_EQ(unmatchedEdges(mesh), 0) << "not a closed surface";
            EXPECT_NEAR(signedVolume(mesh), *shape.volume, 1e-5 * (1.0 + *shape.volume));
        }
    }
}

TEST(MeshGenerator, BuildersAddToExistingGeometry)
{
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    MeshGenerator::addSphereToMesh(&mesh, 0.5f, 4, 6, vec3f(5, 0, 0), 0, kPi, true, true);
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(-3, 0, 0), vec3f(-2, 1, 1)));
    EXPECT_EQ(mesh.getNumVertices(), 24u + 20u + 24u);
    EXPECT_TRUE(indicesInRange(mesh));
    EXPECT_EQ(unmatchedEdges(mesh), 0);
    const double sphere = signedVolume(mesh) - 2.0;
    EXPECT_GT(sphere, 0.0);
    EXPECT_LT(sphere, 4.0 / 3.0 * M_PI * 0.125);
    // The third shape numbers from the vertex count the first two left: its last face starts at 44 + 20.
    EXPECT_EQ(mesh.getTriangles().back(), TriangleIndexed(66, 65, 64));

    // A cylinder, thin-walled or thick, joins only its own vertices.
    for (const vec3f& thickness : { vec3f(), vec3f(0.1f, 0.1f, 0.1f) }) {
        IndexedTriMesh both;
        MeshGenerator::addCuboidToMesh(&both, AABB(vec3f(2, 2, 2), vec3f(3, 3, 3)));
        MeshGenerator::addCylinderToMesh(&both, false, true, thickness, false);
        EXPECT_TRUE(indicesInRange(both));
        EXPECT_EQ(unmatchedEdges(both), thickness == vec3f() ? 72 : 0) << "only the open top rim";
        if (thickness != vec3f()) {
            EXPECT_NEAR(signedVolume(both), 1.0 + (0.36 * 1.2 - 0.16) * kRimPolygonArea, 1e-5);
        }
    }
}

TEST(MeshGenerator, CuboidFacesOutwardWithZeroNormalsUntilRecomputed)
{
    IndexedTriMesh mesh;
    const AABB box(vec3f(-1, -2, -3), vec3f(2, 1, 0));
    MeshGenerator::addCuboidToMesh(&mesh, box);
    EXPECT_EQ(facesNotAwayFrom(mesh, box.center()), 0);
    EXPECT_EQ(mesh.calculateAABB(), box);
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i)
        expectNear(mesh.getNormals()[i], vec3f(), 0.0f);

    // The first face is x = x0, written clockwise: (b+3, b+2, b) and (b+2, b+1, b).
    EXPECT_EQ(mesh.getTriangles()[0], TriangleIndexed(3, 2, 0));
    EXPECT_EQ(mesh.getTriangles()[1], TriangleIndexed(2, 1, 0));

    mesh.recomputeNormals();
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i)
        EXPECT_GT(mesh.getNormals()[i].dot(mesh.getPositions()[i] - box.center()), 0.0f) << "vertex " << i;
}

TEST(MeshGenerator, SphereNormalsPointAwayFromItsCentre)
{
    IndexedTriMesh mesh;
    const vec3f center(1, -2, 3);
    MeshGenerator::addSphereToMesh(&mesh, 0.5f, 18, 18, center, 0, kPi, true, true);
    EXPECT_EQ(mesh.getNumVertices(), 308u);
    EXPECT_EQ(mesh.getNumTriangles(), 612u);
    EXPECT_EQ(unmatchedEdges(mesh), 0);
    EXPECT_EQ(facesNotAwayFrom(mesh, center), 0);
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        const vec3f offset = mesh.getPositions()[i] - center;
        EXPECT_NEAR(offset.length(), 0.5f, 1e-6f);
        expectNear(mesh.getNormals()[i], offset * 2.0f, 1e-5f);
    }
    // Meridians every 20° from the x axis: the equator reaches ±0.5 along x, sin 80° of that along z.
    const AABB box = mesh.calculateAABB();
    const float zReach = 0.5f * std::sin(80.0f * kPi / 180.0f);
    expectNear(box.min(), center - vec3f(0.5f, 0.5f, zReach), 1e-6f);
    expectNear(box.max(), center + vec3f(0.5f, 0.5f, zReach), 1e-6f);
}

TEST(MeshGenerator, SphereCapsAndPolesFollowTheirFlags)
{
    IndexedTriMesh noTop;
    MeshGenerator::addSphereToMesh(&noTop, 1, 6, 8, kOrigin, 0, kPi, false, true);
    EXPECT_EQ(noTop.getNumVertices(), 2u + 8u * 5u);
    EXPECT_EQ(noTop.getNumTriangles(), 8u + 2u * 8u * 4u);
    for (const TriangleIndexed& t : noTop.getTriangles())
        EXPECT_TRUE(t.first != 0 && t.second != 0 && t.third != 0) << "the north pole stays unconnected";

    // A partial latitude range keeps the poles on the axis and joins them to the outermost rings.
    IndexedTriMesh band;
    MeshGenerator::addSphereToMesh(&band, 2, 4, 4, kOrigin, 0.5f, 1.0f, true, true);
    expectNear(band.getPositions()[0], vec3f(0, 2, 0), 0.0f);
    expectNear(band.getPositions()[1], vec3f(0, -2, 0), 0.0f);
    EXPECT_NEAR(band.getPositions()[2][1], 2.0f * std::cos(0.75f), 1e-6f);
    EXPECT_EQ(unmatchedEdges(band), 0);
}

TEST(MeshGenerator, SphereRefusesBadArgumentsBeforeAppending)
{
    struct Case
    {
        int splits;
        int segments;
        float radius;
        const char* message;
    };
    const Case cases[] = {
        { 1, 4, 1.0f, "MeshGenerator::addSphereToMesh: nrOfVerticalSplits too small." },
        { 1, 3, -1.0f, "MeshGenerator::addSphereToMesh: nrOfVerticalSplits too small." },
        { 2, 3, 1.0f, "MeshGenerator::addSphereToMesh: nrOfHorizontalSegments too small." },
        { 2, 4, 0.0f, "MeshGenerator::addSphereToMesh: radius must be positive." },
        { 2, 4, std::nanf(""), "MeshGenerator::addSphereToMesh: radius must be positive." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        IndexedTriMesh mesh;
        expectCriticalThrow<std::domain_error>(
            [&] { MeshGenerator::addSphereToMesh(&mesh, c.radius, c.splits, c.segments, kOrigin, 0, kPi, true, true); },
            c.message);
        EXPECT_EQ(mesh.getNumVertices(), 0u);
    }

    // A radius too small to normalise fails before anything is appended.
    IndexedTriMesh tiny;
    MeshGenerator::addCuboidToMesh(&tiny, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    expectCriticalThrow<std::domain_error>(
        [&] { MeshGenerator::addSphereToMesh(&tiny, 1e-7f, 4, 4, kOrigin, 0, kPi, true, true); },
        "Normalizing a zero vector is undefined");
    EXPECT_EQ(tiny.getNumVertices(), 24u);
    EXPECT_EQ(tiny.getNumTriangles(), 12u);
}

TEST(MeshGenerator, PieceOfCakeIsASectorSideAtItsRadius)
{
    struct Case
    {
        float range;
        float step;
        std::size_t vertices;
        std::size_t triangles;
    };
    // ceil(range / step) strip segments of two triangles; below 360° two side quads of four own vertices.
    const Case cases[]
        = { { 90, 10, 20 + 8, 18 + 4 }, { 95, 10, 22 + 8, 20 + 4 }, { 360, 10, 74, 72 }, { 0, 10, 2 + 8, 4 } };
    const vec3f center(1, 2, 3);
    const float radius = 2.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        IndexedTriMesh mesh;
        MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(5, 5, 5), vec3f(6, 6, 6)));
        MeshGenerator::addPieceOfCakeToMesh(&mesh, center, radius, 4.0f, c.range, 30.0f, c.step);
        ASSERT_EQ(mesh.getNumVertices(), 24 + c.vertices);
        ASSERT_EQ(mesh.getNumTriangles(), 12 + c.triangles);
        EXPECT_TRUE(indicesInRange(mesh));

        const auto horizontal = [&](std::uint32_t i) {
            const vec3f p = mesh.getPositions()[i] - center;
            return vec3f(p[0], p[1], 0);
        };
        const std::size_t strip = c.vertices - (c.range < 360 ? 8 : 0);
        for (std::uint32_t i = 24; i < 24 + strip; ++i) {
            EXPECT_NEAR(horizontal(i).length(), radius, 1e-5f);
            EXPECT_NEAR(std::abs(mesh.getPositions()[i][2] - center[2]), 2.0f, 1e-6f);
        }
        // The strip faces away from the axis.
        for (std::size_t t = 12; t < 12 + (strip / 2 - 1) * 2; ++t) {
            const TriangleIndexed& tri = mesh.getTriangles()[t];
            EXPECT_GT(faceNormal(mesh, tri).dot(horizontal(tri.first) + horizontal(tri.second)), 0.0f);
        }
        if (c.range < 360) {
            // The side quads end at the first and the last rim points: the sector has no gap at its ends.
            const std::uint32_t quads = static_cast<std::uint32_t>(24 + strip);
            const std::uint32_t lastRim = quads - 2;
            expectNear(mesh.getPositions()[quads + 3], mesh.getPositions()[24], 1e-5f);
            expectNear(mesh.getPositions()[quads + 2], mesh.getPositions()[25], 1e-5f);
            expectNear(mesh.getPositions()[quads + 7], mesh.getPositions()[lastRim], 1e-5f);
            expectNear(mesh.getPositions()[quads + 6], mesh.getPositions()[lastRim + 1], 1e-5f);
            expectNear(mesh.getPositions()[quads], vec3f(1, 2, 1), 0.0f);
        }
    }

    // A step that is not positive and finite, or a range of more segments than any sector needs, is refused
    // before anything is appended.
    for (const auto& [range, step] : { std::pair(90.0f, 0.0f), std::pair(90.0f, -5.0f), std::pair(90.0f, std::nanf("")),
             std::pair(90.0f, INFINITY), std::pair(1e30f, 1.0f), std::pair(std::nanf(""), 1.0f) }) {
        SCOPED_TRACE(step);
        IndexedTriMesh mesh;
        EXPECT_THROW(
            MeshGenerator::addPieceOfCakeToMesh(&mesh, center, radius, 1.0f, range, 0.0f, step), std::domain_error);
        EXPECT_EQ(mesh.getNumVertices(), 0u);
        EXPECT_EQ(mesh.getNumTriangles(), 0u);
    }
}

TEST(MeshGenerator, DiscFansAroundItsCentre)
{
    IndexedTriMesh separate;
    MeshGenerator::addCircleToMesh(&separate, vec3f(1, 2, 3), 2, 2, 0, false, true);
    EXPECT_EQ(separate.getTriangles()[0], TriangleIndexed(0, 72, 73));
    EXPECT_EQ(separate.getTriangles()[71], TriangleIndexed(71, 143, 72));
    expectNear(separate.getPositions()[72], vec3f(1, 2, 5), 0.0f);
    for (const TriangleIndexed& t : separate.getTriangles())
        EXPECT_GT(faceNormal(separate, t)[1], 0.0f);

    IndexedTriMesh flipped;
    MeshGenerator::addCircleToMesh(&flipped, kOrigin, 1, 1, 0, true, false);
    EXPECT_EQ(flipped.getTriangles()[0], TriangleIndexed(2, 1, 0));
    for (const TriangleIndexed& t : flipped.getTriangles())
        EXPECT_LT(faceNormal(flipped, t)[1], 0.0f);
}

TEST(MeshGenerator, ClosedCylinderHasOutwardNormals)
{
    IndexedTriMesh mesh;
    MeshGenerator::addCylinderToMesh(&mesh, true, true, vec3f(), false);
    EXPECT_EQ(facesNotAwayFrom(mesh, kOrigin), 0);
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        EXPECT_NEAR(mesh.getNormals()[i].length(), 1.0f, 1e-5f);
        EXPECT_GT(mesh.getNormals()[i].dot(mesh.getPositions()[i]), 0.0f) << "vertex " << i;
    }
    const AABB box = mesh.calculateAABB();
    expectNear(box.min(), vec3f(-0.5f, -0.5f, -0.5f));
    expectNear(box.max(), vec3f(0.5f, 0.5f, 0.5f));
}

TEST(MeshGenerator, ArrowPointsUpAndReplacesTheMesh)
{
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(5, 5, 5), vec3f(6, 6, 6)));
    MeshGenerator::createArrowMesh(&mesh, false);
    EXPECT_EQ(mesh.getNumVertices(), 436u);
    AABB box = mesh.calculateAABB();
    expectNear(box.min(), vec3f(-0.05f, 0, -0.05f));
    expectNear(box.max(), vec3f(0.05f, 1.15f, 0.05f));
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i)
        EXPECT_NEAR(mesh.getNormals()[i].length(), 1.0f, 1e-5f) << "vertex " << i;
    // The shaft is a closed cylinder of radius 0.025 from 0 to 1: its first 290 vertices.
    for (std::size_t i = 0; i < 290; ++i) {
        const vec3f p = mesh.getPositions()[i];
        EXPECT_LE(std::hypot(p[0], p[2]), 0.025f + 1e-6f);
    }

    IndexedTriMesh boxHead;
    MeshGenerator::createArrowMesh(&boxHead, true);
    box = boxHead.calculateAABB();
    expectNear(box.max(), vec3f(0.05f, 1.05f, 0.05f));

    // Turned −90° about z, as the x axis arrow of a transform group, it points along +x.
    mesh.transformMesh(Math::MatrixUtils::makeRotation(-90.0, Math::vec3d(0, 0, 1)));
    box = mesh.calculateAABB();
    expectNear(box.min(), vec3f(0, -0.05f, -0.05f));
    expectNear(box.max(), vec3f(1.15f, 0.05f, 0.05f));
}

} // namespace
} // namespace Merix::Core
