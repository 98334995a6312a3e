// World-space mesh caches: the vertex transform, the per-triangle records (plane, projection, centre,
// degeneracy) and what computeCache appends to its list.

#include "common/max_threads_guard.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshCache;
using Merix::Core::TNPVertex;
using Merix::Core::TriangleIndexed;
using Merix::Core::TriangleProjection;
using Merix::Core::TriangleSurfaceFast;
using Merix::Core::TriangleSurfaceRobust;
using Merix::Math::matrix44d;
using Merix::Math::vec3f;
using PlainList = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

void addVertex(IndexedTriMesh& mesh, const vec3f& position, const vec3f& normal = vec3f(0.0f, 0.0f, 1.0f))
{
    TNPVertex vertex;
    vertex.position = position;
    vertex.normal = normal;
    mesh.appendVertex(vertex);
}

/// A mesh of one triangle per vertex triple.
std::unique_ptr<IndexedTriMesh> triangles(const std::vector<vec3f>& corners)
{
    auto mesh = std::make_unique<IndexedTriMesh>();
    for (const vec3f& p : corners)
        addVertex(*mesh, p);
    for (std::uint32_t t = 0; t + 2 < corners.size(); t += 3)
        mesh->getTriangles().emplace_back(t, t + 1, t + 2);
    return mesh;
}

template <class T>
std::shared_ptr<MeshCache<T>> computed(
    const IndexedTriMesh& mesh, const matrix44d& transform = matrix44d(), int threads = 1)
{
    auto cache = std::make_shared<MeshCache<T>>();
    cache->m_Mesh = &mesh;
    cache->m_Transform = transform;
    PlainList list(threads);
    cache->computeCache(&list);
    list.execute();
    return cache;
}

void expectVec(const vec3f& actual, const vec3f& expected, float tolerance = 1e-6f)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

TEST(MeshCacheRecords, TrianglesWithoutANormalAreFlaggedButKeepCentreAndBackLinks)
{
    const auto mesh = triangles({ { 0, 0, 0 }, { 0, 0, 0 }, { 1, 1, 1 }, // two coincident vertices
        { 0, 0, 0 }, { 1, 2, 3 }, { 3, 6, 9 } }); // collinear
    const auto cache = computed<TriangleSurfaceFast>(*mesh);
    ASSERT_EQ(cache->m_Surfaces.size(), 2u);
    for (std::uint32_t t = 0; t < 2; ++t) {
        const TriangleSurfaceFast& record = cache->m_Surfaces[t];
        EXPECT_EQ(record.projection.degenerate, 1) << t;
        EXPECT_EQ(record.projection.normal, vec3f(0, 0, 0)) << t;
        EXPECT_EQ(record.projection.planeOffset, 0.0f) << t;
        EXPECT_EQ(record.meshCache, cache.get());
        EXPECT_EQ(record.triangleIndex, t);
    }
    expectVec(cache->m_Surfaces[0].center, vec3f(0.5f, 0.5f, 0.5f));
    expectVec(cache->m_Surfaces[1].center, vec3f(1.5f, 3.0f, 4.5f));
}

TEST(MeshCacheRecords, TinyWellShapedTriangleKeepsItsPlaneWithTheSingularInverse)
{
    const float h = 1e-9f;
    const auto mesh = triangles({ { 0, 0, 2 }, { h, 0, 2 }, { 0, h, 2 } });
    const auto cache = computed<TriangleSurfaceFast>(*mesh);
    const TriangleProjection& block = cache->m_Surfaces[0].projection;
    EXPECT_EQ(block.degenerate, 1);
    EXPECT_EQ(block.normal, vec3f(0, 0, 1));
    EXPECT_EQ(block.planeOffset, 2.0f);
    EXPECT_EQ(block.projectionAxes[0], 0);
    EXPECT_EQ(block.projectionAxes[1], 1);
    const double inverse = 4503599627370496.0;
    EXPECT_EQ(block.weightMatrix[0], static_cast<float>(static_cast<double>(h) * inverse));
    EXPECT_EQ(block.weightMatrix[1], 0.0f);
    EXPECT_EQ(block.weightMatrix[2], 0.0f);
    EXPECT_EQ(block.weightMatrix[3], static_cast<float>(static_cast<double>(h) * inverse));
}

TEST(MeshCacheRecords, ProjectionAxesFollowTheDominantNormalComponentWithYThenZWinningTies)
{
    struct Case
    {
        std::vector<vec3f> corners;
        vec3f normal;
        int a0, a1;
    };
    const float r3 = 1.0f / std::sqrt(3.0f);
    const float r2 = 1.0f / std::sqrt(2.0f);
    const Case cases[] = {
        { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { r3, r3, r3 }, 2, 0 },
        { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 1, 1 } }, { r2, r2, 0 }, 2, 0 },
        { { { 1, 0, 0 }, { 1, 1, 0 }, { 0, 0, 1 } }, { r2, 0, r2 }, 0, 1 },
        { { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { 1, 0, 0 }, 1, 2 },
        { { { 0, 0, 0 }, { 0, 0, 1 }, { 1, 0, 0 } }, { 0, 1, 0 }, 2, 0 },
    };
    for (const Case& c : cases) {
        const auto mesh = triangles(c.corners);
        const auto cache = computed<TriangleSurfaceFast>(*mesh);
        const TriangleProjection& block = cache->m_Surfaces[0].projection;
        SCOPED_TRACE(testing::Message() << "normal " << c.normal[0] << " " << c.normal[1] << " " << c.normal[2]);
        expectVec(block.normal, c.normal);
        EXPECT_EQ(block.degenerate, 0);
        EXPECT_EQ(block.projectionAxes[0], c.a0);
        EXPECT_EQ(block.projectionAxes[1], c.a1);
        EXPECT_NEAR(block.planeOffset, c.normal.dot(c.corners[0]), 1e-6f);
        // The weights reproduce every corner: (0, 0), (1, 0), (0, 1) for the second and third vertex.
        for (int k = 0; k < 3; ++k) {
            float w1;
            float w2;
            block.weights(c.corners[k], w1, w2);
            EXPECT_NEAR(w1, k == 1 ? 1.0f : 0.0f, 1e-6f) << "corner " << k;
            EXPECT_NEAR(w2, k == 2 ? 1.0f : 0.0f, 1e-6f) << "corner " << k;
        }
    }
}

TEST(MeshCacheRecords, CentreStartsFromTheEmptyBox)
{
    const auto mesh = triangles({ { 20000, 0, -20000 }, { 20000, 1, -20001 }, { 20000, 0, -20002 } });
    const vec3f centre = computed<TriangleSurfaceRobust>(*mesh)->m_Surfaces[0].center;
    EXPECT_EQ(centre[0], 14999.5f);
    EXPECT_EQ(centre[1], 0.5f);
    EXPECT_EQ(centre[2], (-20002.0f + -9999.0f) * 0.5f);
}

TEST(MeshCacheList, AppendsOnlyTheOperationsThereIsWorkFor)
{
    IndexedTriMesh empty;
    auto cache = std::make_shared<MeshCache<TriangleSurfaceFast>>();
    cache->m_Mesh = &empty;
    PlainList none(2);
    cache->computeCache(&none);
    EXPECT_EQ(none.getNumPerThreadOperations(), 0u);
    none.execute();
    EXPECT_TRUE(cache->m_Vertices.empty());
    EXPECT_TRUE(cache->m_Surfaces.empty());

    IndexedTriMesh points;
    addVertex(points, vec3f(1, 2, 3));
    addVertex(points, vec3f(4, 5, 6));
    cache->m_Mesh = &points;
    PlainList vertexOnly(2);
    cache->computeCache(&vertexOnly);
    EXPECT_EQ(vertexOnly.getNumPerThreadOperations(), 2u); // the vertex map and its barrier
    vertexOnly.execute();
    ASSERT_EQ(cache->m_Vertices.size(), 2u);
    EXPECT_EQ(cache->m_Vertices[1].position, vec3f(4, 5, 6));
    EXPECT_TRUE(cache->m_Surfaces.empty());
}

TEST(MeshCacheVertices, TransformsPositionsAsPointsAndNormalsByTheNormalMatrix)
{
    IndexedTriMesh mesh;
    addVertex(mesh, vec3f(1, 2, 3), vec3f(1, 1, 0));
    mesh.getTriangles().emplace_back(0, 0, 0);

    matrix44d scaled; // scale (2, 1, 1), then translate by (10, 0, 0); w = 0.5·x + 1.5
    scaled(0, 0) = 2.0;
    scaled(0, 3) = 10.0;
    scaled(3, 0) = 0.5;
    scaled(3, 3) = 1.5;
    const auto cache = computed<TriangleSurfaceFast>(mesh, scaled);
    expectVec(cache->m_Vertices[0].position, vec3f(12.0f / 2.0f, 2.0f / 2.0f, 3.0f / 2.0f));
    // The normal matrix of scale (2, 1, 1) halves x: (0.5, 1, 0), renormalised.
    expectVec(cache->m_Vertices[0].normal, vec3f(0.5f, 1.0f, 0.0f) / std::sqrt(1.25f));

    matrix44d flat; // zero scale on z: singular, so normals pass unchanged and are renormalised
    flat(2, 2) = 0.0;
    const auto flatCache = computed<TriangleSurfaceFast>(mesh, flat);
    expectVec(flatCache->m_Vertices[0].position, vec3f(1, 2, 0));
    expectVec(flatCache->m_Vertices[0].normal, vec3f(1, 1, 0) / std::sqrt(2.0f));
}

TEST(MeshCacheRecompute, FollowsTheMeshSizeAndResetsTheRayFrame)
{
    std::vector<vec3f> corners;
    for (int t = 0; t < 4; ++t) {
        const auto z = static_cast<float>(t);
        corners.insert(corners.end(), { { 0, 0, z }, { 1, 0, z }, { 0, 1, z } });
    }
    auto mesh = triangles(corners);
    const auto cache = computed<TriangleSurfaceRobust>(*mesh);
    for (TriangleSurfaceRobust& record : cache->m_Surfaces)
        record.prepareRayFrame(vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 1));
    EXPECT_NE(cache->m_Surfaces[0].rayProjection.normal, vec3f(0, 0, 0));

    mesh->getTriangles().resize(2);
    PlainList shrink(3);
    cache->computeCache(&shrink);
    shrink.execute();
    ASSERT_EQ(cache->m_Surfaces.size(), 2u);
    for (const TriangleSurfaceRobust& record : cache->m_Surfaces) {
        EXPECT_EQ(record.rayProjection.normal, vec3f(0, 0, 0));
        for (const vec3f& edge : record.rayEdges)
            EXPECT_EQ(edge, vec3f(0, 0, 0));
    }

    mesh->getTriangles().emplace_back(9, 10, 11);
    mesh->getTriangles().emplace_back(3, 4, 5);
    PlainList grow(3);
    cache->computeCache(&grow);
    grow.execute();
    ASSERT_EQ(cache->m_Surfaces.size(), 4u);
    for (std::uint32_t t = 0; t < 4; ++t) {
        const TriangleSurfaceRobust& record = cache->m_Surfaces[t];
        EXPECT_EQ(record.triangleIndex, t);
        EXPECT_EQ(record.meshCache, cache.get());
        // The record's vertex copies follow the recomputed triangle.
        const TriangleIndexed& triangle = mesh->getTriangles()[t];
        EXPECT_EQ(record.vertices[0], cache->m_Vertices[triangle.first].position) << t;
        EXPECT_EQ(record.vertices[1], cache->m_Vertices[triangle.second].position) << t;
        EXPECT_EQ(record.vertices[2], cache->m_Vertices[triangle.third].position) << t;
    }
    EXPECT_EQ(cache->m_Surfaces[2].projection.planeOffset, 3.0f);
    EXPECT_EQ(cache->m_Surfaces[3].projection.planeOffset, 1.0f);
}

TEST(MeshCacheRecompute, ResultsDoNotDependOnTheThreadCount)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    auto mesh = std::make_unique<IndexedTriMesh>();
    for (int i = 0; i < 500; ++i)
        addVertex(*mesh, vec3f(coordinate(random), coordinate(random), coordinate(random)),
            vec3f(coordinate(random), coordinate(random), coordinate(random)));
    std::uniform_int_distribution<std::uint32_t> vertex(0, 499);
    for (int t = 0; t < 2000; ++t)
        mesh->getTriangles().emplace_back(vertex(random), vertex(random), vertex(random));
    matrix44d transform;
    transform(0, 1) = 0.3;
    transform(1, 3) = -2.0;

    const auto serial = computed<TriangleSurfaceFast>(*mesh, transform, 1);
    Merix::Test::MaxThreadsGuard threads(4);
    const auto parallel = computed<TriangleSurfaceFast>(*mesh, transform, 4);
    ASSERT_EQ(serial->m_Vertices.size(), parallel->m_Vertices.size());
    EXPECT_EQ(0,
        std::memcmp(serial->m_Vertices.data(), parallel->m_Vertices.data(),
            serial->m_Vertices.size() * sizeof(serial->m_Vertices[0])));
    for (std::size_t t = 0; t < serial->m_Surfaces.size(); ++t) {
        const auto& a = serial->m_Surfaces[t];
        const auto& b = parallel->m_Surfaces[t];
        EXPECT_EQ(a.projection.normal, b.projection.normal) << t;
        EXPECT_EQ(a.projection.planeOffset, b.projection.planeOffset) << t;
        EXPECT_EQ(0, std::memcmp(a.projection.weightMatrix, b.projection.weightMatrix, 4 * sizeof(float))) << t;
        EXPECT_EQ(a.projection.degenerate, b.projection.degenerate) << t;
        EXPECT_EQ(a.center, b.center) << t;
    }
}

} // namespace
