// Triangle scenes: the tree over mesh-cache records (build rules, boxes), the closest surface point with its
// normal, every ray crossing (fast and watertight robust tests) and box overlap, each against a full scan.

#include "common/max_threads_guard.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/spatial/bvh_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::BVHScene;
using Merix::Core::ClosestLeafResult;
using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshCache;
using Merix::Core::Ray;
using Merix::Core::TNPVertex;
using Merix::Core::TriangleLeafElement;
using Merix::Core::TriangleSurfaceFast;
using Merix::Core::TriangleSurfaceRobust;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;

const float kNotANumber = std::numeric_limits<float>::quiet_NaN();

void appendVertex(IndexedTriMesh& mesh, const vec3f& position, const vec3f& normal)
{
    TNPVertex vertex;
    vertex.position = position;
    vertex.normal = normal;
    mesh.appendVertex(vertex);
}

/// Meshes and caches kept alive for the scenes of one test.
template <class T>
class SceneBuilder
{
public:
    IndexedTriMesh& newMesh()
    {
        m_meshes.push_back(std::make_unique<IndexedTriMesh>());
        return *m_meshes.back();
    }
    /// One triangle per vertex triple, all vertex normals `normal`.
    IndexedTriMesh& soup(const std::vector<vec3f>& corners, const vec3f& normal = vec3f(0, 0, 1))
    {
        IndexedTriMesh& mesh = newMesh();
        for (const vec3f& p : corners)
            appendVertex(mesh, p, normal);
        for (std::uint32_t t = 0; t + 2 < corners.size(); t += 3)
            mesh.getTriangles().emplace_back(t, t + 1, t + 2);
        return mesh;
    }
    std::shared_ptr<MeshCache<T>> add(const IndexedTriMesh& mesh, double tolerance = 0.0, bool excluded = false)
    {
        auto cache = std::make_shared<MeshCache<T>>();
        cache->m_Mesh = &mesh;
        cache->m_RayTolerance = tolerance;
        cache->m_ExcludeFromClosestSearch = excluded;
        m_scene->addMeshCache(cache);
        return cache;
    }
    BVHScene<T>& build()
    {
        m_scene->buildBVH();
        return *m_scene;
    }
    BVHScene<T>& scene() { return *m_scene; }

private:
    std::vector<std::unique_ptr<IndexedTriMesh>> m_meshes;
    std::unique_ptr<BVHScene<T>> m_scene = std::make_unique<BVHScene<T>>();
};

/// A random mesh: `vertices` shared vertices with random unit normals in the unit cube around `offset`,
/// triangles of nearby vertices, about one in twenty degenerate (a repeated index or a collinear triple).
void randomMesh(IndexedTriMesh& mesh, std::mt19937& random, int vertices, int triangles, const vec3f& offset)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss;
    for (int i = 0; i < vertices; ++i) {
        vec3f n(gauss(random), gauss(random), gauss(random));
        n /= n.length();
        appendVertex(mesh, offset + vec3f(unit(random), unit(random), unit(random)), n);
    }
    // A collinear triple at the end: vertices v, v + d, v + 2d.
    const vec3f a = offset + vec3f(0.2f, 0.3f, 0.4f);
    const vec3f d(0.125f, 0.25f, -0.125f);
    appendVertex(mesh, a, vec3f(0, 0, 1));
    appendVertex(mesh, a + d, vec3f(0, 0, 1));
    appendVertex(mesh, a + d * 2.0f, vec3f(0, 0, 1));
    const auto collinear = static_cast<std::uint32_t>(vertices);

    std::uniform_int_distribution<int> pick(0, vertices - 1);
    std::uniform_int_distribution<int> near(-20, 20);
    for (int t = 0; t < triangles; ++t) {
        const int i = pick(random);
        const auto neighbour
            = [&] { return static_cast<std::uint32_t>(std::clamp(i + near(random), 0, vertices - 1)); };
        const auto first = static_cast<std::uint32_t>(i);
        if (t % 20 == 7)
            mesh.getTriangles().emplace_back(first, first, neighbour());
        else if (t % 20 == 13)
            mesh.getTriangles().emplace_back(collinear, collinear + 1, collinear + 2);
        else
            mesh.getTriangles().emplace_back(first, neighbour(), neighbour());
    }
}

template <class T>
const std::vector<const T*>& elementsOf(const BVHScene<T>& scene)
{
    return scene.m_bvh->m_container.m_elements;
}

void expectVec(const vec3f& actual, const vec3f& expected, float tolerance = 1e-6f)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// ---------------------------------------------------------------------------------------------------------
// The one-triangle scene and the empty scene.

TEST(TriangleSceneQueries, OneTriangleAnswersClosestPointRayAndBox)
{
    SceneBuilder<TriangleSurfaceFast> builder;
    builder.add(builder.soup({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } }));
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();

    ClosestLeafResult result(BVHScene<TriangleSurfaceFast>::kNoRadius);
    scene.getClosestLeaf(vec3f(0.25f, 0.25f, 1.0f), result);
    EXPECT_EQ(result.m_squaredDistance, 1.0f);
    EXPECT_EQ(result.m_position, vec3f(0.25f, 0.25f, 0.0f));
    EXPECT_EQ(result.m_normal, vec3f(0, 0, 1));
    EXPECT_EQ(result.m_index, 0u);

    std::vector<BVHScene<TriangleSurfaceFast>::Hit> hits;
    scene.rayIntersectAll(Ray(vec3f(0.25f, 0.25f, 1.0f), vec3f(0, 0, -1)), hits);
    ASSERT_EQ(hits.size(), 1u);
    const Ray::Intersection& hit = hits[0].second;
    EXPECT_EQ(hits[0].first, elementsOf(scene)[0]);
    EXPECT_EQ(hit.m_Distance, 1.0f);
    EXPECT_EQ(hit.m_Flags, 0);
    expectVec(vec3f(hit.m_Auxiliary[0], hit.m_Auxiliary[1], hit.m_Auxiliary[2]), vec3f(0, 0, 1));
    EXPECT_FLOAT_EQ(hit.m_Coordinate, 0.25f);
    EXPECT_FLOAT_EQ(hit.m_Coordinate2, 0.25f);
    EXPECT_FLOAT_EQ(hit.m_Coordinate3, 0.5f);

    EXPECT_TRUE(scene.intersectsAABB(AABB(vec3f(1, 0, 0), vec3f(2, 1, 1)))); // touches the corner (1, 0, 0)
    EXPECT_FALSE(scene.intersectsAABB(AABB(vec3f(0.1f, 0.1f, 0.5f), vec3f(0.2f, 0.2f, 0.6f))));
    EXPECT_FALSE(scene.intersectsAABB(AABB(vec3f(0.6f, 0.6f, -0.1f), vec3f(0.9f, 0.9f, 0.1f)))); // off the edge
    EXPECT_TRUE(scene.needsSubdivision(AABB(vec3f(0.2f, 0.2f, -0.1f), vec3f(0.3f, 0.3f, 0.1f))));
}

TEST(TriangleSceneQueries, EmptySceneAnswersEveryQueryNegatively)
{
    SceneBuilder<TriangleSurfaceRobust> builder;
    builder.add(builder.newMesh());
    const BVHScene<TriangleSurfaceRobust>& scene = builder.build();

    const AABB root = scene.getRootAABB();
    EXPECT_EQ(root.min(), vec3f(9999, 9999, 9999));
    EXPECT_EQ(root.max(), vec3f(-9999, -9999, -9999));
    ClosestLeafResult result(std::numeric_limits<float>::max());
    scene.getClosestLeaf(vec3f(0, 0, 0), result);
    EXPECT_FALSE(result.found());
    std::vector<BVHScene<TriangleSurfaceRobust>::Hit> hits;
    scene.rayIntersectAll(Ray(vec3f(0, 0, 0), vec3f(0, 0, 1)), hits);
    EXPECT_TRUE(hits.empty());
    EXPECT_FALSE(scene.intersectsAABB(AABB(vec3f(-1e6f, -1e6f, -1e6f), vec3f(1e6f, 1e6f, 1e6f))));
}

TEST(TriangleSceneQueries, ClosestPointTieAndExclusionRules)
{
    SceneBuilder<TriangleSurfaceFast> builder;
    // Two triangles at the same distance from the query point, one above and one below it.
    IndexedTriMesh& mesh
        = builder.soup({ { 0, 0, 1 }, { 1, 0, 1 }, { 0, 1, 1 }, { 0, 0, -1 }, { 1, 0, -1 }, { 0, 1, -1 } });
    IndexedTriMesh& far = builder.soup({ { 0, 0, 3 }, { 1, 0, 3 }, { 0, 1, 3 } });
    IndexedTriMesh& nearest = builder.soup({ { 0, 0, 0.5f }, { 1, 0, 0.5f }, { 0, 1, 0.5f } });
    builder.add(mesh);
    builder.add(far);
    builder.add(nearest, 0.0, true); // excluded cache: closest but never returned
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();
    const vec3f point(0.25f, 0.25f, 0.0f);

    ClosestLeafResult result(BVHScene<TriangleSurfaceFast>::kNoRadius);
    scene.getClosestLeaf(point, result);
    ASSERT_TRUE(result.found());
    EXPECT_EQ(result.m_squaredDistance, 1.0f);
    const TriangleSurfaceFast* first = elementsOf(scene)[result.m_index];

    // Excluding the winner gives the other one at the same distance.
    ClosestLeafResult other(BVHScene<TriangleSurfaceFast>::kNoRadius);
    scene.getClosestLeaf(point, other, first);
    ASSERT_TRUE(other.found());
    EXPECT_EQ(other.m_squaredDistance, 1.0f);
    EXPECT_NE(elementsOf(scene)[other.m_index], first);

    // A start radius equal to the true distance finds nothing (strictly closer only).
    ClosestLeafResult bounded(1.0f);
    scene.getClosestLeaf(point, bounded);
    EXPECT_FALSE(bounded.found());

    // The excluded cache still answers rays and boxes.
    std::vector<BVHScene<TriangleSurfaceFast>::Hit> hits;
    scene.rayIntersectAll(Ray(point, vec3f(0, 0, 1)), hits);
    EXPECT_EQ(hits.size(), 3u);
    EXPECT_TRUE(scene.intersectsAABB(AABB(vec3f(0.1f, 0.1f, 0.4f), vec3f(0.2f, 0.2f, 0.6f))));
}

TEST(TriangleSceneQueries, ClosestPointOnVerticesEdgesAndDegenerateTriangles)
{
    SceneBuilder<TriangleSurfaceFast> builder;
    IndexedTriMesh& mesh = builder.newMesh();
    appendVertex(mesh, vec3f(0, 0, 0), vec3f(0, 0, 1));
    appendVertex(mesh, vec3f(1, 0, 0), vec3f(1, 0, 0));
    appendVertex(mesh, vec3f(0, 1, 0), vec3f(0, 1, 0));
    mesh.getTriangles().emplace_back(0, 1, 2);
    // A degenerate triangle far away: its points are found, with a zero normal.
    appendVertex(mesh, vec3f(10, 0, 0), vec3f(0, 0, 1));
    appendVertex(mesh, vec3f(12, 0, 0), vec3f(0, 0, 1));
    mesh.getTriangles().emplace_back(3, 4, 4);
    builder.add(mesh);
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();

    const auto closest = [&scene](const vec3f& p) {
        ClosestLeafResult result(BVHScene<TriangleSurfaceFast>::kNoRadius);
        scene.getClosestLeaf(p, result);
        return result;
    };
    const ClosestLeafResult vertex = closest(vec3f(1, 0, 0));
    EXPECT_EQ(vertex.m_squaredDistance, 0.0f);
    EXPECT_EQ(vertex.m_position, vec3f(1, 0, 0));
    expectVec(vertex.m_normal, vec3f(1, 0, 0), 1e-5f);

    const ClosestLeafResult edge = closest(vec3f(1, 1, 0)); // nearest the middle of the long edge
    expectVec(edge.m_position, vec3f(0.5f, 0.5f, 0));
    expectVec(edge.m_normal, vec3f(1, 1, 0) / std::sqrt(2.0f), 1e-5f);

    const ClosestLeafResult degenerate = closest(vec3f(11, 1, 0));
    EXPECT_EQ(degenerate.m_position, vec3f(11, 0, 0));
    EXPECT_EQ(degenerate.m_normal, vec3f(0, 0, 0));
}

TEST(TriangleSceneQueries, FastRayLimits)
{
    SceneBuilder<TriangleSurfaceFast> builder;
    // Two triangles sharing the edge from (1, 0, 0) to (0, 1, 0).
    builder.add(builder.soup({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }));
    builder.add(builder.soup({ { 5, 0, 0 }, { 6, 0, 1 }, { 5, 1, 0 } }));
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();
    const auto count = [&scene](const vec3f& origin, const vec3f& direction) {
        std::vector<BVHScene<TriangleSurfaceFast>::Hit> hits;
        scene.rayIntersectAll(Ray(origin, direction), hits);
        return hits.size();
    };
    EXPECT_EQ(count(vec3f(0.5f, 0.5f, 1), vec3f(0, 0, -1)), 2u); // through the shared edge: both
    // t = 0 counts; on a tilted triangle, since a flat box with the origin in its plane ends at t = 0.
    EXPECT_EQ(count(vec3f(5.25f, 0.25f, 0.25f), vec3f(0, 0, 1)), 1u);
    EXPECT_EQ(count(vec3f(0.25f, 0.25f, 1), vec3f(0, 0, 1)), 0u); // behind the origin
    EXPECT_EQ(count(vec3f(-1, 0.25f, 0), vec3f(1, 0, 0)), 0u); // in the plane
    EXPECT_EQ(count(vec3f(0.25f, 0.25f, 2e7f), vec3f(0, 0, -1)), 0u); // beyond the distance limit
}

// ---------------------------------------------------------------------------------------------------------
// The robust ray test.

/// Prepares every record of the scene for the frame (c0, c1, c2).
void prepare(BVHScene<TriangleSurfaceRobust>& scene, const vec3f& c0, const vec3f& c1, const vec3f& c2)
{
    for (const auto& cache : scene.m_meshes)
        for (TriangleSurfaceRobust& record : cache->m_Surfaces)
            record.prepareRayFrame(c0, c1, c2);
}

/// The ray along c2 whose frame origin is the frame coordinates of `origin`.
Ray frameRay(const vec3f& origin, const vec3f& c0, const vec3f& c1, const vec3f& c2)
{
    Ray ray(origin, c2);
    ray.auxiliary()[0] = origin.dot(c0);
    ray.auxiliary()[1] = origin.dot(c1);
    ray.auxiliary()[2] = origin.dot(c2);
    return ray;
}

TEST(TriangleSceneRobust, SharedEdgeIsCountedOnceWithoutToleranceAndTwiceWithIt)
{
    const std::vector<vec3f> pair = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 1, 1, 0.5f } };
    const vec3f x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    for (const double tolerance : { 0.0, 0.01 }) {
        SceneBuilder<TriangleSurfaceRobust> builder;
        builder.add(builder.soup(pair), tolerance);
        BVHScene<TriangleSurfaceRobust>& scene = builder.build();
        prepare(scene, x, y, z);
        for (const float s : { 0.5f, 0.25f, 0.125f, 0.8125f }) {
            std::vector<BVHScene<TriangleSurfaceRobust>::Hit> hits;
            scene.rayIntersectAll(frameRay(vec3f(s, 1 - s, -3), x, y, z), hits);
            EXPECT_EQ(hits.size(), tolerance == 0.0 ? 1u : 2u) << "tolerance " << tolerance << " at " << s;
        }
    }
}

TEST(TriangleSceneRobust, NegativeDistancesEdgeOnAndUnpreparedRecords)
{
    const vec3f x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    SceneBuilder<TriangleSurfaceRobust> builder;
    // A triangle behind the ray's origin shares its leaf with one ahead, so the leaf is searched.
    builder.add(builder.soup({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 5 }, { 1, 0, 5 }, { 0, 1, 5 } }));
    builder.add(builder.soup({ { 0.2f, 0.2f, -1 }, { 0.2f, 0.2f, 1 }, { 0.3f, 0.3f, 0 } })); // edge-on along z
    BVHScene<TriangleSurfaceRobust>& scene = builder.build();

    std::vector<BVHScene<TriangleSurfaceRobust>::Hit> hits;
    const Ray ray = frameRay(vec3f(0.25f, 0.25f, 2), x, y, z);
    scene.rayIntersectAll(ray, hits);
    EXPECT_TRUE(hits.empty()) << "records never prepared for a frame are never hit";

    prepare(scene, x, y, z);
    scene.rayIntersectAll(ray, hits);
    ASSERT_EQ(hits.size(), 2u);
    std::sort(hits.begin(), hits.end(),
        [](const auto& a, const auto& b) { return a.second.m_Distance < b.second.m_Distance; });
    EXPECT_EQ(hits[0].first->meshCache, scene.m_meshes[0].get());
    EXPECT_EQ(hits[0].second.m_Distance, -2.0f); // the crossing behind the origin keeps its sign
    EXPECT_EQ(hits[1].second.m_Distance, 3.0f);
    EXPECT_FLOAT_EQ(hits[0].second.m_Coordinate, 0.25f);
    EXPECT_FLOAT_EQ(hits[0].second.m_Coordinate2, 0.25f);
    EXPECT_FLOAT_EQ(hits[0].second.m_Coordinate3, 0.5f);
}

// ---------------------------------------------------------------------------------------------------------
// The build.

/// Every node reachable from the root, pre-order: range, kind and box.
struct NodeShape
{
    std::uint32_t begin, end;
    bool inner;
    vec3f min, max;
    bool operator==(const NodeShape&) const = default;
};

template <class T>
std::vector<NodeShape> shape(const BVHScene<T>& scene)
{
    std::vector<NodeShape> out;
    std::vector<const BVHNode*> stack { scene.m_bvh->root() };
    while (!stack.empty()) {
        const BVHNode* node = stack.back();
        stack.pop_back();
        out.push_back({ node->m_begin, node->m_end, node->isInner(), node->m_aabb.min(), node->m_aabb.max() });
        if (node->isInner()) {
            stack.push_back(node->m_right);
            stack.push_back(node->m_left);
        }
    }
    return out;
}

TEST(TriangleSceneBuild, SameTreeOnOneTwoAndEightThreads)
{
    std::mt19937 random(11);
    IndexedTriMesh mesh;
    randomMesh(mesh, random, 1500, 5000, vec3f(0, 0, 0));
    std::vector<std::vector<NodeShape>> shapes;
    std::vector<std::vector<std::uint32_t>> orders;
    for (const int threads : { 1, 2, 8 }) {
        MaxThreadsGuard guard(threads);
        SceneBuilder<TriangleSurfaceRobust> builder;
        builder.add(mesh);
        const BVHScene<TriangleSurfaceRobust>& scene = builder.build();
        shapes.push_back(shape(scene));
        std::vector<std::uint32_t> order;
        for (const TriangleSurfaceRobust* e : elementsOf(scene))
            order.push_back(e->triangleIndex);
        orders.push_back(order);
        unsigned inner = 0, leaves = 0;
        scene.m_bvh->getStatistics(inner, leaves);
        EXPECT_EQ(leaves, inner + 1);
    }
    EXPECT_EQ(shapes[0], shapes[1]);
    EXPECT_EQ(shapes[0], shapes[2]);
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_EQ(orders[0], orders[2]);
    for (const NodeShape& node : shapes[0])
        EXPECT_TRUE(node.inner || node.end - node.begin <= 10);
}

TEST(TriangleSceneBuild, IdenticalTrianglesSplitAtTheMiddleInTheirOrder)
{
    std::vector<vec3f> corners;
    for (int t = 0; t < 25; ++t)
        corners.insert(corners.end(), { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } });
    SceneBuilder<TriangleSurfaceFast> builder;
    builder.add(builder.soup(corners));
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();
    for (std::uint32_t i = 0; i < 25; ++i)
        EXPECT_EQ(elementsOf(scene)[i]->triangleIndex, i);
    const BVHNode* root = scene.m_bvh->root();
    ASSERT_TRUE(root->isInner());
    EXPECT_EQ(root->m_left->m_end, 12u);
    EXPECT_EQ(root->m_right->m_left->m_end, 18u); // [12, 25): 12 + 13 / 2
    for (const NodeShape& node : shape(scene)) {
        EXPECT_EQ(node.min, vec3f(0, 0, 0));
        EXPECT_EQ(node.max, vec3f(1, 1, 0));
    }
}

TEST(TriangleSceneBuild, OneTriangleAtSeveralScalesSplitsBySize)
{
    std::vector<vec3f> corners;
    const float scales[] = { 8, 1, 16, 2, 32, 4, 64, 0.5f, 128, 0.25f, 256, 0.125f };
    for (const float s : scales)
        corners.insert(corners.end(), { { -s, -s, 0 }, { s, -s, 0 }, { 0, s, 0 } });
    SceneBuilder<TriangleSurfaceFast> builder;
    builder.add(builder.soup(corners));
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();
    const BVHNode* root = scene.m_bvh->root();
    ASSERT_TRUE(root->isInner());
    EXPECT_EQ(root->splitAxis(), 0);
    // Extent 2s below the middle of 2·0.125 and 2·256 (256.125): every triangle up to s = 128 first.
    const std::uint32_t split = root->m_left->m_end;
    EXPECT_EQ(split, 11u);
    for (std::uint32_t i = 0; i < 12; ++i) {
        const float s = scales[elementsOf(scene)[i]->triangleIndex];
        EXPECT_EQ(s <= 128.0f, i < split) << "element " << i << " of scale " << s;
    }
}

TEST(TriangleSceneBuild, ElementBoxesAndNonNumbers)
{
    SceneBuilder<TriangleSurfaceRobust> builder;
    std::vector<vec3f> corners;
    for (int t = 0; t < 30; ++t) {
        const auto x = static_cast<float>(t);
        corners.insert(corners.end(), { { x, 0, 0 }, { x + 1, 0, 0 }, { x, 1, 0.5f } });
    }
    corners.insert(corners.end(),
        { { kNotANumber, kNotANumber, kNotANumber }, { kNotANumber, kNotANumber, kNotANumber },
            { kNotANumber, kNotANumber, kNotANumber } });
    const auto plain = builder.add(builder.soup(corners));
    const auto wide = builder.add(builder.soup({ { 100, 100, 100 }, { 101, 100, 100 }, { 100, 101, 100 } }), 0.5);
    const BVHScene<TriangleSurfaceRobust>& scene = builder.build();

    using Element = TriangleLeafElement<TriangleSurfaceRobust>;
    const AABB box = Element::boundingVolume(plain->m_Surfaces[3]);
    EXPECT_EQ(box.min(), vec3f(3 - 1e-6f, -1e-6f, -1e-6f));
    EXPECT_EQ(box.max(), vec3f(4 + 1e-6f, 1 + 1e-6f, 0.5f + 1e-6f));
    const AABB widened = Element::boundingVolume(wide->m_Surfaces[0]);
    EXPECT_EQ(widened.min(), vec3f(100 - 0.500001f, 100 - 0.500001f, 100 - 0.500001f));
    EXPECT_FALSE(Element::boundingVolume(plain->m_Surfaces[30]).isValid());

    // The NaN triangle enlarges no box: the root reaches from the strip to the wide triangle only.
    const AABB root = scene.getRootAABB();
    EXPECT_EQ(root.min(), vec3f(-1e-6f, -1e-6f, -1e-6f));
    EXPECT_EQ(root.max(), vec3f(101.5f + 1e-6f, 101.5f + 1e-6f, 100.5f + 1e-6f));
    for (const NodeShape& node : shape(scene)) {
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_FALSE(std::isnan(node.min[axis]) || std::isnan(node.max[axis]));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Random meshes against a full scan of the element list.

template <class T>
class TriangleSceneScan : public testing::Test
{
protected:
    static constexpr int kQueries = 10000;

    void SetUp() override
    {
        IndexedTriMesh& a = m_builder.newMesh();
        IndexedTriMesh& b = m_builder.newMesh();
        IndexedTriMesh& c = m_builder.newMesh();
        randomMesh(a, m_random, 80, 250, vec3f(0, 0, 0));
        randomMesh(b, m_random, 50, 150, vec3f(0.5f, 0.2f, 0.1f));
        randomMesh(c, m_random, 40, 100, vec3f(-0.3f, 0.4f, 0.2f));
        m_builder.add(a, 0.0);
        m_builder.add(b, 0.001);
        m_builder.add(c, 0.0, true);
        m_builder.build();
    }
    const BVHScene<T>& scene() { return m_builder.scene(); }
    const std::vector<const T*>& elements() { return elementsOf(scene()); }
    std::uint32_t count() { return static_cast<std::uint32_t>(elements().size()); }
    vec3f randomPoint(float lo, float hi)
    {
        std::uniform_real_distribution<float> u(lo, hi);
        return vec3f(u(m_random), u(m_random), u(m_random));
    }

    std::mt19937 m_random { 1234 };
    SceneBuilder<T> m_builder;
};

using RecordTypes = testing::Types<TriangleSurfaceFast, TriangleSurfaceRobust>;
TYPED_TEST_SUITE(TriangleSceneScan, RecordTypes);

TYPED_TEST(TriangleSceneScan, ClosestPointEqualsAFullScan)
{
    using Element = TriangleLeafElement<TypeParam>;
    std::uniform_real_distribution<float> radius(0.0f, 0.05f);
    int found = 0;
    for (int q = 0; q < this->kQueries; ++q) {
        const vec3f p = this->randomPoint(-0.5f, 1.8f);
        const float start = q % 2 == 0 ? BVHScene<TypeParam>::kNoRadius : radius(this->m_random);
        const TypeParam* excluded = nullptr;
        if (q % 3 == 0) {
            ClosestLeafResult first(start);
            Element::closestInRange(this->elements().data(), 0, this->count(), p, first, nullptr);
            if (first.found())
                excluded = this->elements()[first.m_index];
        }
        ClosestLeafResult scan(start);
        Element::closestInRange(this->elements().data(), 0, this->count(), p, scan, excluded);
        ClosestLeafResult tree(start);
        this->scene().getClosestLeaf(p, tree, excluded);

        ASSERT_EQ(tree.found(), scan.found()) << "query " << q;
        if (!tree.found())
            continue;
        ++found;
        ASSERT_EQ(tree.m_squaredDistance, scan.m_squaredDistance) << "query " << q;
        // Equal distances from two triangles that share an edge may put the point an ulp apart.
        expectVec(tree.m_position, scan.m_position, 1e-6f);
        const TypeParam* winner = this->elements()[tree.m_index];
        EXPECT_NE(winner, excluded);
        EXPECT_FALSE(winner->meshCache->m_ExcludeFromClosestSearch);
        // The reported element alone gives the reported point.
        ClosestLeafResult alone(start);
        Element::closestInRange(this->elements().data(), tree.m_index, tree.m_index + 1, p, alone, nullptr);
        EXPECT_EQ(alone.m_squaredDistance, tree.m_squaredDistance) << "query " << q;
        EXPECT_EQ(alone.m_normal, tree.m_normal) << "query " << q;
    }
    EXPECT_GT(found, this->kQueries / 2);
}

TYPED_TEST(TriangleSceneScan, BoxOverlapEqualsAFullScan)
{
    using Element = TriangleLeafElement<TypeParam>;
    std::uniform_real_distribution<float> size(0.0f, 0.2f);
    int overlaps = 0;
    for (int q = 0; q < this->kQueries; ++q) {
        const vec3f lo = this->randomPoint(-0.6f, 1.8f);
        const AABB box(lo, lo + vec3f(size(this->m_random), size(this->m_random), size(this->m_random)));
        const bool scan = Element::intersectsRange(this->elements().data(), 0, this->count(), box);
        ASSERT_EQ(this->scene().intersectsAABB(box), scan) << "query " << q;
        overlaps += scan ? 1 : 0;
    }
    EXPECT_GT(overlaps, this->kQueries / 10);
    EXPECT_LT(overlaps, this->kQueries * 9 / 10);
}

/// The leaf search of one record as the rules state it, every candidate in order (vertices, edges, face) and
/// read through the cache's vertex records: the reference that the bounded search must equal exactly.
template <class T>
bool referenceCandidates(const T& record, const vec3f& p, float& best, vec3f& point)
{
    const MeshCache<T>& cache = *record.meshCache;
    const auto& triangle = cache.m_Mesh->getTriangles()[record.triangleIndex];
    const vec3f v[3] = { cache.m_Vertices[triangle.first].position, cache.m_Vertices[triangle.second].position,
        cache.m_Vertices[triangle.third].position };
    bool found = false;
    const auto offer = [&](const vec3f& c) {
        const float d = (c - p).squaredLength();
        if (best > d) {
            best = d;
            point = c;
            found = true;
        }
    };
    for (const vec3f& vertex : v)
        offer(vertex);
    for (const auto& [i, j] : { std::pair { 0, 1 }, std::pair { 1, 2 }, std::pair { 2, 0 } }) {
        const vec3f e = v[j] - v[i];
        const float length = e.squaredLength();
        const float s = (p - v[i]).dot(e) / (length > 1e-6f ? length : 1e-6f);
        if (s > 0.0f && s < 1.0f)
            offer(v[i] + e * s);
    }
    const auto& block = record.projection;
    if (!block.degenerate) {
        const vec3f q = p + block.normal * (block.planeOffset - block.normal.dot(p));
        float w1, w2;
        block.weights(q, w1, w2);
        if (w1 > 0.0f && w2 > 0.0f && 1.0f - (w1 + w2) > 0.0f)
            offer(q);
    }
    return found;
}

TEST(TriangleSceneLeafSearch, BoundedClosestPointEqualsEveryCandidateInOrder)
{
    // Far from the origin, with needles whose corner sine is near the smallest that still has a normal,
    // triangles of all sizes and the random meshes' degenerate ones: where rounding is largest.
    SceneBuilder<TriangleSurfaceFast> builder;
    std::mt19937 random(77);
    const vec3f offset(1000.0f, -2000.0f, 500.0f);
    IndexedTriMesh& soup = builder.newMesh();
    randomMesh(soup, random, 200, 600, offset);
    std::vector<vec3f> corners;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int t = 0; t < 200; ++t) {
        const vec3f a = offset + vec3f(unit(random), unit(random), unit(random));
        const float length = std::pow(10.0f, -3.0f + 3.0f * unit(random));
        const vec3f along = vec3f(1.0f, unit(random), unit(random)) * length;
        const vec3f across = vec3f(0.0f, -along[2], along[1]) * (1.2e-3f * (1.0f + unit(random)));
        corners.insert(corners.end(), { a, a + along, a + along * (0.5f + unit(random)) + across });
    }
    builder.add(soup);
    builder.add(builder.soup(corners));
    const BVHScene<TriangleSurfaceFast>& scene = builder.build();
    const auto& elements = elementsOf(scene);

    std::uniform_real_distribution<float> around(-0.2f, 1.2f);
    std::uniform_real_distribution<float> radius(0.0f, 0.1f);
    int found = 0;
    // Each query scans every element twice under the sanitizers: 5000 keep the test to a few seconds.
    for (int q = 0; q < 5000; ++q) {
        const vec3f p = offset + vec3f(around(random), around(random), around(random));
        const float start = q % 2 == 0 ? BVHScene<TriangleSurfaceFast>::kNoRadius : radius(random);
        float best = start;
        vec3f point;
        std::uint32_t index = ClosestLeafResult::kNoIndex;
        for (std::uint32_t i = 0; i < elements.size(); ++i) {
            if (referenceCandidates(*elements[i], p, best, point))
                index = i;
        }
        ClosestLeafResult bounded(start);
        TriangleLeafElement<TriangleSurfaceFast>::closestInRange(
            elements.data(), 0, static_cast<std::uint32_t>(elements.size()), p, bounded, nullptr);
        ASSERT_EQ(bounded.m_index, index) << "query " << q;
        if (index == ClosestLeafResult::kNoIndex)
            continue;
        ++found;
        ASSERT_EQ(bounded.m_squaredDistance, best) << "query " << q;
        ASSERT_EQ(bounded.m_position, point) << "query " << q;
    }
    EXPECT_GT(found, 1250);
}

template <class T>
using Hits = std::vector<typename BVHScene<T>::Hit>;

/// Only the robust test's tolerance reaches beyond the element boxes: a hit accepted only because its cache
/// widens the edges by g (up to g·√2 off the triangle in world space) may lie outside them.
bool widenedOnly(const TriangleSurfaceFast&, const Ray&)
{
    return false;
}

bool widenedOnly(const TriangleSurfaceRobust& record, const Ray& ray)
{
    const float x = ray.auxiliary()[0];
    const float y = ray.auxiliary()[1];
    for (const vec3f& edge : record.rayEdges) {
        if (edge[0] * x + edge[1] * y + edge[2] < 0.0f)
            return record.meshCache->m_RayTolerance > 0.0;
    }
    return false;
}

template <class T>
void expectSameHits(Hits<T> tree, Hits<T> scan, const Ray& ray, int query)
{
    const auto byRecord = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(tree.begin(), tree.end(), byRecord);
    std::sort(scan.begin(), scan.end(), byRecord);
    std::size_t i = 0;
    for (const auto& expected : scan) {
        if (i < tree.size() && tree[i].first == expected.first) {
            EXPECT_EQ(tree[i].second.m_Distance, expected.second.m_Distance) << "query " << query;
            EXPECT_EQ(tree[i].second.m_Coordinate, expected.second.m_Coordinate) << "query " << query;
            ++i;
        } else {
            EXPECT_TRUE(widenedOnly(*expected.first, ray)) << "query " << query << ": a crossing is missing";
        }
    }
    EXPECT_EQ(i, tree.size()) << "query " << query << ": the tree reports a crossing the scan does not";
}

TYPED_TEST(TriangleSceneScan, RayCrossingsEqualAFullScan)
{
    using Element = TriangleLeafElement<TypeParam>;
    std::normal_distribution<float> gauss;
    const auto randomUnit = [&] {
        vec3f v(gauss(this->m_random), gauss(this->m_random), gauss(this->m_random));
        return v / v.length();
    };
    // A random frame; the robust records are prepared for it, the fast test ignores it.
    const vec3f c2 = randomUnit();
    vec3f c0 = randomUnit();
    c0 = c0 - c2 * c0.dot(c2);
    c0 /= c0.length();
    const vec3f c1 = vec3f::crossProduct(c2, c0);
    if constexpr (std::is_same_v<TypeParam, TriangleSurfaceRobust>) {
        for (const auto& cache : this->m_builder.scene().m_meshes)
            for (TriangleSurfaceRobust& record : cache->m_Surfaces)
                record.prepareRayFrame(c0, c1, c2);
    }

    std::size_t total = 0;
    for (int q = 0; q < this->kQueries; ++q) {
        Ray ray;
        if constexpr (std::is_same_v<TypeParam, TriangleSurfaceRobust>) {
            // Cast from outside the meshes, so that no crossing lies behind the origin.
            ray = frameRay(this->randomPoint(-0.4f, 1.6f) - c2 * 5.0f, c0, c1, c2);
        } else {
            ray = Ray(this->randomPoint(-1.0f, 2.0f), randomUnit());
        }
        Hits<TypeParam> tree;
        this->scene().rayIntersectAll(ray, tree);
        Hits<TypeParam> scan;
        Element::rayIntersectRange(this->elements().data(), 0, this->count(), ray, scan);
        expectSameHits<TypeParam>(tree, scan, ray, q);
        total += scan.size();
    }
    EXPECT_GT(total, static_cast<std::size_t>(this->kQueries));
}

} // namespace
