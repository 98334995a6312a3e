#include "geometry/mesh_checks.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/math/matrix_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

namespace Merix::Core {
namespace {

using Math::vec3f;
using Test::expectNear;
using Test::indicesInRange;

TNPVertex vertexAt(const vec3f& position, const vec3f& normal = vec3f())
{
    TNPVertex vertex;
    vertex.position = position;
    vertex.normal = normal;
    return vertex;
}

/// One triangle (0,0,0), (1,0,0), (0,1,0) with the given order.
IndexedTriMesh unitTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    IndexedTriMesh mesh;
    mesh.appendVertex(vertexAt(vec3f(0, 0, 0)));
    mesh.appendVertex(vertexAt(vec3f(1, 0, 0)));
    mesh.appendVertex(vertexAt(vec3f(0, 1, 0)));
    mesh.getTriangles().emplace_back(a, b, c);
    return mesh;
}

struct Observed
{
    std::shared_ptr<DirtyFlag::Observer> observer = std::make_shared<DirtyFlag::Observer>();

    explicit Observed(IndexedTriMesh& mesh)
    {
        mesh.getDirtyFlag().addObserver(observer);
        observer->m_Dirty = false;
    }
    bool dirty() const { return observer->m_Dirty; }
};

TEST(IndexedTriMesh, DefaultMeshIsAnEmptyTriangleDrawable)
{
    const IndexedTriMesh mesh;
    EXPECT_EQ(mesh.getNumVertices(), 0u);
    EXPECT_EQ(mesh.getNumTriangles(), 0u);
    EXPECT_TRUE(mesh.getName().isEmpty());
    EXPECT_FALSE(mesh.hasTexCoordBuffer());
    EXPECT_TRUE(mesh.isEmpty());
    EXPECT_EQ(mesh.getType(), 0);
    // The buffers other parts of the engine look up by name.
    EXPECT_NE(mesh.getVertexBuffers().findBuffer("Position"), nullptr);
    EXPECT_NE(mesh.getVertexBuffers().findBuffer("normals"), nullptr);
    EXPECT_NE(mesh.getVertexBuffers().findBuffer("texcoords"), nullptr);
}

TEST(IndexedTriMesh, AppendVertexStoresPositionAndNormalOnly)
{
    IndexedTriMesh mesh;
    mesh.setHasTexCoordBuffer(true);
    Observed observed(mesh);
    TNPVertex vertex = vertexAt(vec3f(1, 2, 3), vec3f(0, 0, 1));
    vertex.texCoord = Math::vec2f(0.5f, 0.25f);
    mesh.appendVertex(vertex);

    ASSERT_EQ(mesh.getNumVertices(), 1u);
    expectNear(mesh.getPositions()[0], vec3f(1, 2, 3), 0.0f);
    expectNear(mesh.getNormals()[0], vec3f(0, 0, 1), 0.0f);
    expectNear(mesh.getTexCoords()[0], vec3f(), 0.0f);
    EXPECT_TRUE(mesh.isEmpty()) << "vertices without triangles";
    EXPECT_FALSE(observed.dirty());
}

TEST(IndexedTriMesh, AppendQuadSplitsAlongTheLastCornerAndMarks)
{
    IndexedTriMesh mesh;
    Observed observed(mesh);
    mesh.appendQuad(0, 1, 2, 3);
    ASSERT_EQ(mesh.getNumTriangles(), 2u);
    EXPECT_EQ(mesh.getTriangles()[0], TriangleIndexed(0, 1, 3));
    EXPECT_EQ(mesh.getTriangles()[1], TriangleIndexed(1, 2, 3));
    EXPECT_TRUE(observed.dirty());
}

TEST(IndexedTriMesh, ResizeGrowsWithZeroVerticesAndMarks)
{
    IndexedTriMesh mesh;
    mesh.appendVertex(vertexAt(vec3f(1, 1, 1)));
    Observed observed(mesh);
    mesh.resize(3, 2);
    EXPECT_EQ(mesh.getNumVertices(), 3u);
    EXPECT_EQ(mesh.getNumTriangles(), 2u);
    expectNear(mesh.getPositions()[0], vec3f(1, 1, 1), 0.0f);
    expectNear(mesh.getPositions()[2], vec3f(), 0.0f);
    EXPECT_TRUE(observed.dirty());
}

TEST(IndexedTriMesh, CopyTakesNameVerticesTexCoordsAndTriangles)
{
    IndexedTriMesh source = unitTriangle(0, 1, 2);
    source.setName("wheel");
    source.setHasTexCoordBuffer(true);
    source.getNormals()[1] = vec3f(0, 0, 1);
    source.getTexCoords()[2] = vec3f(0.5f, 1, 0);

    const IndexedTriMesh copy(source);
    EXPECT_EQ(copy.getName(), "wheel");
    ASSERT_EQ(copy.getNumVertices(), 3u);
    expectNear(copy.getPositions()[1], vec3f(1, 0, 0), 0.0f);
    expectNear(copy.getNormals()[1], vec3f(0, 0, 1), 0.0f);
    ASSERT_TRUE(copy.hasTexCoordBuffer());
    expectNear(copy.getTexCoords()[2], vec3f(0.5f, 1, 0), 0.0f);
    EXPECT_EQ(copy.getTriangles(), source.getTriangles());

    // Assigning a mesh without texture coordinates drops them and marks the target.
    IndexedTriMesh target(source);
    Observed observed(target);
    target = unitTriangle(0, 2, 1);
    EXPECT_FALSE(target.hasTexCoordBuffer());
    EXPECT_TRUE(target.getName().isEmpty());
    EXPECT_EQ(target.getTriangles()[0], TriangleIndexed(0, 2, 1));
    EXPECT_TRUE(observed.dirty());
}

TEST(IndexedTriMesh, AppendMeshOffsetsIndicesAndCopiesVertexData)
{
    IndexedTriMesh target = unitTriangle(0, 1, 2);
    IndexedTriMesh other = unitTriangle(2, 1, 0);
    other.getPositions()[0] = vec3f(5, 5, 5);
    other.getNormals()[0] = vec3f(0, 1, 0);
    other.setHasTexCoordBuffer(true);
    other.getTexCoords()[1] = vec3f(1, 1, 1);
    Observed observed(target);

    target.appendMesh(other);
    ASSERT_EQ(target.getNumVertices(), 6u);
    ASSERT_EQ(target.getNumTriangles(), 2u);
    EXPECT_EQ(target.getTriangles()[1], TriangleIndexed(5, 4, 3));
    expectNear(target.getPositions()[3], vec3f(5, 5, 5), 0.0f);
    expectNear(target.getNormals()[3], vec3f(0, 1, 0), 0.0f);
    ASSERT_TRUE(target.hasTexCoordBuffer());
    expectNear(target.getTexCoords()[0], vec3f(), 0.0f);
    expectNear(target.getTexCoords()[4], vec3f(1, 1, 1), 0.0f);
    EXPECT_TRUE(observed.dirty());

    // A mesh of vertices without triangles appends nothing at all.
    IndexedTriMesh pointsOnly;
    pointsOnly.appendVertex(vertexAt(vec3f(9, 9, 9)));
    target.appendMesh(pointsOnly);
    EXPECT_EQ(target.getNumVertices(), 6u);

    // Appending a mesh to itself doubles it.
    IndexedTriMesh self = unitTriangle(0, 1, 2);
    self.appendMesh(self);
    ASSERT_EQ(self.getNumTriangles(), 2u);
    EXPECT_EQ(self.getTriangles()[1], TriangleIndexed(3, 4, 5));
    expectNear(self.getPositions()[5], vec3f(0, 1, 0), 0.0f);
}

TEST(IndexedTriMesh, TexCoordBufferRestartsAtZeroWhenSwitchedBackOn)
{
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.setHasTexCoordBuffer(true);
    mesh.getTexCoords()[1] = vec3f(1, 2, 3);
    mesh.setHasTexCoordBuffer(true);
    expectNear(mesh.getTexCoords()[1], vec3f(1, 2, 3), 0.0f);
    mesh.setHasTexCoordBuffer(false);
    EXPECT_EQ(mesh.getTexCoords().data(), nullptr);
    mesh.setHasTexCoordBuffer(true);
    expectNear(mesh.getTexCoords()[1], vec3f(), 0.0f);
}

TEST(IndexedTriMesh, MemoryReportKeepsTheAllocatedTriangles)
{
    IndexedTriMesh mesh;
    mesh.resize(10, 100);
    mesh.resize(10, 1);
    const Utility::MemoryConsumption report = mesh.memoryConsumption();
    ASSERT_EQ(report.consumers.size(), 2u);
    EXPECT_EQ(report.consumers[0].first, "vertex buffer");
    EXPECT_EQ(report.consumers[1].first, "triangles");
    EXPECT_FLOAT_EQ(report.consumers[1].second, float(100 * sizeof(TriangleIndexed) / 1048576.0));
}

TEST(IndexedTriMesh, RecomputedNormalsFollowTheWinding)
{
    IndexedTriMesh forward = unitTriangle(0, 1, 2);
    forward.recomputeNormals();
    IndexedTriMesh backward = unitTriangle(0, 2, 1);
    backward.recomputeNormals();
    for (std::uint32_t i = 0; i < 3; ++i) {
        expectNear(forward.getNormals()[i], vec3f(0, 0, 1), 0.0f);
        expectNear(backward.getNormals()[i], vec3f(0, 0, -1), 0.0f);
    }

    // A vertex of no triangle keeps a zero normal; a shared vertex leans towards the larger triangle.
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.appendVertex(vertexAt(vec3f(0, 0, 10)));
    mesh.appendVertex(vertexAt(vec3f(7, 7, 7)));
    mesh.getTriangles().emplace_back(0, 3, 1); // ten times the area, facing +y
    mesh.recomputeNormals();
    expectNear(mesh.getNormals()[4], vec3f(), 0.0f);
    const vec3f shared = mesh.getNormals()[0];
    EXPECT_NEAR(shared.length(), 1.0f, 1e-6f);
    EXPECT_GT(shared[1], 9.0f * shared[2]);
}

TEST(IndexedTriMesh, TransformMovesPointsAndKeepsNormalsUnit)
{
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.recomputeNormals();
    Observed observed(mesh);

    Math::matrix44d m;
    Math::MatrixUtils::translate(&m, Math::vec3d(1, 2, 3));
    Math::MatrixUtils::scale(&m, Math::vec3d(2, 2, 2));
    mesh.transformMesh(m);
    expectNear(mesh.getPositions()[1], vec3f(3, 2, 3));
    expectNear(mesh.getPositions()[2], vec3f(1, 4, 3));
    expectNear(mesh.getNormals()[0], vec3f(0, 0, 1));
    EXPECT_TRUE(observed.dirty());

    // A rotation turns the normals with the points: −90° about z takes y to x.
    IndexedTriMesh turned = unitTriangle(0, 1, 2);
    turned.getNormals()[2] = vec3f(0, 1, 0);
    turned.transformMesh(Math::MatrixUtils::makeRotation(-90.0, Math::vec3d(0, 0, 1)));
    expectNear(turned.getPositions()[2], vec3f(1, 0, 0));
    expectNear(turned.getNormals()[2], vec3f(1, 0, 0));

    // A non-uniform scale keeps normals perpendicular to the surface (inverse transpose).
    IndexedTriMesh slanted;
    slanted.appendVertex(vertexAt(vec3f(1, 0, 0), vec3f(1, 1, 0).normalized()));
    Math::matrix44d stretch;
    Math::MatrixUtils::scale(&stretch, Math::vec3d(2, 1, 1));
    slanted.transformMesh(stretch);
    expectNear(slanted.getNormals()[0], vec3f(1, 2, 0).normalized());

    // A singular matrix leaves the normals' directions to the identity and renormalises them.
    IndexedTriMesh flat;
    flat.appendVertex(vertexAt(vec3f(1, 2, 3), vec3f(0, 3, 4)));
    flat.appendVertex(vertexAt(vec3f(1, 1, 1), vec3f()));
    Math::matrix44d collapse;
    Math::MatrixUtils::scale(&collapse, Math::vec3d(1, 1, 0));
    flat.transformMesh(collapse);
    expectNear(flat.getPositions()[0], vec3f(1, 2, 0));
    expectNear(flat.getNormals()[0], vec3f(0, 0.6f, 0.8f));
    expectNear(flat.getNormals()[1], vec3f(), 0.0f);
}

TEST(IndexedTriMesh, BoundingBoxUnderATransform)
{
    EXPECT_EQ(IndexedTriMesh().calculateAABB(), AABB());

    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.appendVertex(vertexAt(vec3f(-1, 0.5f, 2)));
    EXPECT_EQ(mesh.calculateAABB(), AABB(vec3f(-1, 0, 0), vec3f(1, 1, 2)));

    Math::matrix44d shift;
    Math::MatrixUtils::translate(&shift, Math::vec3d(10, 0, -1));
    const AABB moved = mesh.calculateAABB(shift);
    expectNear(moved.min(), vec3f(9, 0, -1));
    expectNear(moved.max(), vec3f(11, 1, 1));
    // The mesh itself stays where it was.
    expectNear(mesh.getPositions()[3], vec3f(-1, 0.5f, 2), 0.0f);
}

TEST(IndexedTriMesh, LargeMeshesRunTheSameOperationsInParallel)
{
    // A sphere of 9902 vertices and 19800 triangles, above the size from which the loops use the team.
    IndexedTriMesh sphere;
    MeshGenerator::addSphereToMesh(&sphere, 2.0f, 100, 100, vec3f(1, 0, 0), 0, 3.1415927f, true, true);
    ASSERT_GT(sphere.getNumVertices(), 9000u);
    sphere.recomputeNormals();
    // Area weighting leans a little away from the radial direction where the triangles are uneven.
    for (std::size_t i = 0; i < sphere.getNumVertices(); ++i) {
        const vec3f radial = (sphere.getPositions()[i] - vec3f(1, 0, 0)) * 0.5f;
        EXPECT_NEAR(sphere.getNormals()[i].length(), 1.0f, 1e-5f);
        EXPECT_GT(sphere.getNormals()[i].dot(radial), 0.9995f) << "vertex " << i;
    }

    Math::matrix44d m;
    Math::MatrixUtils::translate(&m, Math::vec3d(-1, 0, 0));
    Math::MatrixUtils::scale(&m, Math::vec3d(0.5, 0.5, 0.5));
    const AABB predicted = sphere.calculateAABB(m);
    sphere.transformMesh(m);
    EXPECT_EQ(sphere.calculateAABB(), predicted);
    expectNear(predicted.min(), vec3f(-1.5f, -1, -1), 1e-3f);
    expectNear(predicted.max(), vec3f(0.5f, 1, 1), 1e-3f);

    IndexedTriMesh target = unitTriangle(0, 1, 2);
    target.appendMesh(sphere);
    ASSERT_EQ(target.getNumTriangles(), sphere.getNumTriangles() + 1);
    const TriangleIndexed& last = sphere.getTriangles().back();
    EXPECT_EQ(target.getTriangles().back(), TriangleIndexed(last.first + 3, last.second + 3, last.third + 3));
    EXPECT_TRUE(indicesInRange(target));
}

TEST(IndexedTriMesh, ChangeFlagIsMarkedExactlyByGeometryChanges)
{
    struct Case
    {
        const char* operation;
        void (*apply)(IndexedTriMesh&);
        bool marks;
    };
    const Case cases[] = {
        { "assignment", [](IndexedTriMesh& m) { m = unitTriangle(0, 1, 2); }, true },
        { "resize", [](IndexedTriMesh& m) { m.resize(3, 1); }, true },
        { "appendQuad", [](IndexedTriMesh& m) { m.appendQuad(0, 1, 2, 0); }, true },
        { "appendMesh", [](IndexedTriMesh& m) { m.appendMesh(unitTriangle(0, 1, 2)); }, true },
        { "recomputeNormals", [](IndexedTriMesh& m) { m.recomputeNormals(); }, true },
        { "flipFaceNormals", [](IndexedTriMesh& m) { m.flipFaceNormals(); }, true },
        { "flipVertexNormals", [](IndexedTriMesh& m) { m.flipVertexNormals(); }, true },
        { "flip", [](IndexedTriMesh& m) { m.flip(); }, true },
        { "transformMesh", [](IndexedTriMesh& m) { m.transformMesh(Math::matrix44d()); }, true },
        { "appendVertex", [](IndexedTriMesh& m) { m.appendVertex(TNPVertex()); }, false },
        { "setHasTexCoordBuffer", [](IndexedTriMesh& m) { m.setHasTexCoordBuffer(true); }, false },
        { "smoothMeshPositions", [](IndexedTriMesh& m) { m.smoothMeshPositions(2, 5.0f); }, false },
        { "smoothMeshNormals", [](IndexedTriMesh& m) { m.smoothMeshNormals(2, 5.0f); }, false },
        { "transformedMesh", [](IndexedTriMesh& m) { (void)m.transformedMesh(Math::matrix44f()); }, false },
        { "computeEdges",
            [](IndexedTriMesh& m) {
                std::vector<std::pair<unsigned, unsigned>> edges;
                m.computeEdges(&edges, 2);
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        IndexedTriMesh mesh = unitTriangle(0, 1, 2);
        Observed observed(mesh);
        c.apply(mesh);
        EXPECT_EQ(observed.dirty(), c.marks);
    }
}

TEST(IndexedTriMesh, TexturedMeshAppendedToAPlainOne)
{
    IndexedTriMesh target;
    for (int i = 0; i < 4; ++i)
        target.appendVertex(vertexAt(vec3f(float(i), 0, 0)));
    target.appendQuad(0, 1, 2, 3);
    IndexedTriMesh textured = unitTriangle(0, 1, 2);
    textured.setHasTexCoordBuffer(true);
    for (std::uint32_t i = 0; i < 3; ++i)
        textured.getTexCoords()[i] = vec3f(1, float(i), 0);

    target.appendMesh(textured);
    ASSERT_EQ(target.getNumTriangles(), 3u);
    EXPECT_EQ(target.getTriangles()[2], TriangleIndexed(4, 5, 6));
    ASSERT_TRUE(target.hasTexCoordBuffer());
    for (std::uint32_t i = 0; i < 4; ++i)
        expectNear(target.getTexCoords()[i], vec3f(), 0.0f);
    expectNear(target.getTexCoords()[6], vec3f(1, 2, 0), 0.0f);
}

TEST(IndexedTriMesh, FlipsTurnTheMeshAndTwoRestoreIt)
{
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.recomputeNormals();
    const IndexedTriMesh original(mesh);

    mesh.flipFaceNormals();
    EXPECT_EQ(mesh.getTriangles()[0], TriangleIndexed(0, 2, 1));
    expectNear(mesh.getNormals()[0], vec3f(0, 0, 1), 0.0f);
    mesh.flipVertexNormals();
    expectNear(mesh.getNormals()[0], vec3f(0, 0, -1), 0.0f);

    mesh = original;
    mesh.flip();
    mesh.flip();
    EXPECT_EQ(mesh.getTriangles(), original.getTriangles());
    for (std::uint32_t i = 0; i < 3; ++i) {
        expectNear(mesh.getNormals()[i], original.getNormals()[i], 0.0f);
        expectNear(mesh.getPositions()[i], original.getPositions()[i], 0.0f);
    }
}

TEST(IndexedTriMesh, TransformedMeshIsAScaledCopy)
{
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.setName("source");
    mesh.recomputeNormals();
    Math::matrix44f m;
    Math::MatrixUtils::translate(&m, Math::vec3f(0, 0, 1));
    Math::MatrixUtils::scale(&m, Math::vec3f(2, 2, 2));

    const IndexedTriMesh copy = mesh.transformedMesh(m);
    EXPECT_EQ(copy.getName(), "source");
    EXPECT_EQ(copy.getTriangles(), mesh.getTriangles());
    expectNear(copy.getPositions()[1], vec3f(2, 0, 1));
    expectNear(copy.getNormals()[1], vec3f(0, 0, 1));
    expectNear(mesh.getPositions()[1], vec3f(1, 0, 0), 0.0f);

    // A singular matrix turns normals by the identity: they only get renormalised.
    IndexedTriMesh tilted = unitTriangle(0, 1, 2);
    tilted.getNormals()[0] = vec3f(0, 3, 4);
    Math::matrix44f collapse;
    Math::MatrixUtils::scale(&collapse, Math::vec3f(0, 1, 1));
    const IndexedTriMesh flat = tilted.transformedMesh(collapse);
    expectNear(flat.getNormals()[0], vec3f(0, 0.6f, 0.8f));
    expectNear(flat.getPositions()[1], vec3f(0, 0, 0));
}

TEST(IndexedTriMesh, SmoothingAveragesNeighboursInsideTheRadius)
{
    const auto hasSwapColumn = [](const IndexedTriMesh& mesh) {
        return mesh.getVertexBuffers().findBuffer("positionsSwap") || mesh.getVertexBuffers().findBuffer("normalsSwap");
    };

    // One round: vertex 0 takes its two neighbours at distance 1 with the weight (1 − 1/100)³.
    const float w = 0.99f * 0.99f * 0.99f;
    for (unsigned rounds : { 1u, 2u }) {
        SCOPED_TRACE(rounds);
        IndexedTriMesh mesh = unitTriangle(0, 1, 2);
        mesh.smoothMeshPositions(rounds, 10.0f);
        EXPECT_FALSE(hasSwapColumn(mesh));
        if (rounds == 1)
            expectNear(mesh.getPositions()[0], vec3f(w, w, 0) / (1 + 2 * w), 1e-6f);
        // The triangle shrinks towards its centroid with every round.
        const vec3f centroid(1.0f / 3, 1.0f / 3, 0);
        EXPECT_LT((mesh.getPositions()[1] - centroid).length(), (vec3f(1, 0, 0) - centroid).length());
    }

    // Zero rounds, a radius of 0 and a radius below every edge leave the positions alone.
    for (const auto& [rounds, radius] : { std::pair(0u, 10.0f), std::pair(3u, 0.0f), std::pair(3u, 0.5f) }) {
        SCOPED_TRACE(radius);
        IndexedTriMesh mesh = unitTriangle(0, 1, 2);
        mesh.getNormals()[0] = vec3f(0, 0, 2);
        mesh.getNormals()[1] = vec3f(0, 2, 0);
        mesh.smoothMeshPositions(rounds, radius);
        mesh.smoothMeshNormals(rounds, radius);
        EXPECT_FALSE(hasSwapColumn(mesh));
        for (std::uint32_t i = 0; i < 3; ++i)
            expectNear(mesh.getPositions()[i], unitTriangle(0, 1, 2).getPositions()[i], 0.0f);
        // Normals are only renormalised when smoothing ran.
        expectNear(mesh.getNormals()[0], rounds == 0 ? vec3f(0, 0, 2) : vec3f(0, 0, 1), 0.0f);
        expectNear(mesh.getNormals()[1], rounds == 0 ? vec3f(0, 2, 0) : vec3f(0, 1, 0), 0.0f);
    }

    // Inside the radius the normals lean towards each other; the own normal counts twice.
    IndexedTriMesh mesh = unitTriangle(0, 1, 2);
    mesh.getNormals()[0] = vec3f(0, 0, 1);
    mesh.getNormals()[1] = vec3f(0, 1, 0);
    mesh.smoothMeshNormals(1, 10.0f);
    const vec3f expected = (vec3f(0, 0, 2) + vec3f(0, 1, 0) * w).normalized();
    expectNear(mesh.getNormals()[0], expected);
}

TEST(IndexedTriMesh, EdgesAreSortedAndUnique)
{
    IndexedTriMesh mesh;
    mesh.resize(4, 0);
    mesh.getTriangles() = { TriangleIndexed(0, 1, 2), TriangleIndexed(2, 1, 3) };
    const std::vector<std::pair<unsigned, unsigned>> expected = { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 3 }, { 2, 3 } };
    for (int threads : { 0, 1, 3, 8 }) {
        SCOPED_TRACE(threads);
        std::vector<std::pair<unsigned, unsigned>> edges = { { 7, 7 } };
        mesh.computeEdges(&edges, threads);
        EXPECT_EQ(edges, expected);
    }
    std::vector<std::pair<unsigned, unsigned>> none = { { 1, 2 } };
    IndexedTriMesh().computeEdges(&none, 4);
    EXPECT_TRUE(none.empty());
}

TEST(IndexedTriMesh, ClosedMeshesEncloseAVolume)
{
    // A cuboid has 24 vertices, four at each corner, which are one point each.
    IndexedTriMesh cuboid;
    MeshGenerator::addCuboidToMesh(&cuboid, AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    IndexedTriMesh sphere;
    MeshGenerator::addSphereToMesh(&sphere, 0.5f, 8, 12, vec3f(0.0f, 0.0f, 0.0f), 0.0f, 3.14159265f, true, true);
    IndexedTriMesh cylinder;
    MeshGenerator::addCylinderToMesh(&cylinder, true, true, vec3f(0.0f, 0.0f, 0.0f), false);
    IndexedTriMesh openCylinder;
    MeshGenerator::addCylinderToMesh(&openCylinder, false, true, vec3f(0.0f, 0.0f, 0.0f), false);
    IndexedTriMesh lidless = cuboid;
    lidless.getTriangles().resize(lidless.getNumTriangles() - 2);
    // Three triangles meet at the edges of the doubled face.
    IndexedTriMesh doubled = cuboid;
    doubled.getTriangles().push_back(cuboid.getTriangles()[0]);
    doubled.getTriangles().push_back(cuboid.getTriangles()[1]);
    const std::pair<const char*, const IndexedTriMesh*> closed[]
        = { { "a cuboid", &cuboid }, { "a sphere", &sphere }, { "a capped cylinder", &cylinder } };
    for (const auto& [what, mesh] : closed)
        EXPECT_TRUE(mesh->isClosed()) << what;
    const IndexedTriMesh triangle = unitTriangle(0, 1, 2);
    const IndexedTriMesh empty;
    const std::pair<const char*, const IndexedTriMesh*> open[]
        = { { "a cylinder open at the top", &openCylinder }, { "a cuboid without one face", &lidless },
              { "a cuboid with one face twice", &doubled }, { "one triangle", &triangle }, { "no triangles", &empty } };
    for (const auto& [what, mesh] : open)
        EXPECT_FALSE(mesh->isClosed()) << what;
}

/// The distinct undirected edges of `triangles`, smaller index first, in ascending order.
std::vector<std::pair<unsigned, unsigned>> referenceEdges(const std::vector<TriangleIndexed>& triangles)
{
    std::set<std::pair<unsigned, unsigned>> edges;
    for (const TriangleIndexed& t : triangles)
        for (auto [a, b] : { std::pair(t.first, t.second), std::pair(t.first, t.third), std::pair(t.second, t.third) })
            edges.insert({ std::min(a, b), std::max(a, b) });
    return { edges.begin(), edges.end() };
}

TEST(IndexedTriMesh, EdgesOfALargeMeshDoNotDependOnTheThreads)
{
    // An open 40 x 40 grid of quads (shared inner edges, boundary edges once), a fan of 300 triangles around
    // one vertex, a repeated triangle and a degenerate one, in shuffled order: enough triangles for the
    // parallel path, and groups of very different sizes.
    constexpr std::uint32_t n = 41;
    IndexedTriMesh mesh;
    mesh.resize(n * n + 302, 0);
    std::vector<TriangleIndexed>& triangles = mesh.getTriangles();
    for (std::uint32_t y = 0; y + 1 < n; ++y)
        for (std::uint32_t x = 0; x + 1 < n; ++x)
            mesh.appendQuad(y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x);
    const std::uint32_t hub = n * n;
    for (std::uint32_t k = 0; k < 300; ++k)
        triangles.emplace_back(hub + 1 + k, hub, hub + 1 + (k + 1) % 301);
    triangles.emplace_back(5, 6, 47);
    triangles.emplace_back(9, 9, 10);
    std::shuffle(triangles.begin(), triangles.end(), std::mt19937(7));
    const auto expected = referenceEdges(triangles);
    ASSERT_GT(expected.size(), 5000U);
    for (int threads : { 1, 3, 8 }) {
        SCOPED_TRACE(threads);
        std::vector<std::pair<unsigned, unsigned>> edges;
        mesh.computeEdges(&edges, threads);
        EXPECT_EQ(edges, expected);
    }
}

TEST(IndexedTriMesh, EdgesOfSparseIndicesAreStillComplete)
{
    // Indices far beyond the triangle count (not validated against the vertices) must not size a table by them.
    IndexedTriMesh mesh;
    mesh.resize(3, 0);
    mesh.getTriangles() = { TriangleIndexed(0, 4000000000U, 1), TriangleIndexed(1, 4000000000U, 2),
        TriangleIndexed(4294967295U, 2, 0) };
    const auto expected = referenceEdges(mesh.getTriangles());
    for (int threads : { 1, 4 }) {
        SCOPED_TRACE(threads);
        std::vector<std::pair<unsigned, unsigned>> edges;
        mesh.computeEdges(&edges, threads);
        EXPECT_EQ(edges, expected);
    }
}

} // namespace
} // namespace Merix::Core
