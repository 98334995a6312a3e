// The closest-hit walks of the tracer's triangle and segment trees with their leaf tests, and the triangle
// scene's nearest-point and box queries, against hand-made cases and against plain scans of every element.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44d;
using Merix::Math::matrix44f;
using Merix::Math::vec3f;

namespace {

using Renderer::SegmentHit;
using Renderer::TriangleHit;
using Renderer::TriangleScene;
using Renderer::TriangleSurface;
using PlainList = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

constexpr float kFar = 9999999.0f;

/// A surface whose tracing answers the test sets.
class TestSurface : public Renderer::SurfaceObject
{
public:
    explicit TestSurface(bool backfaces = false, float offset = 0.0f, bool excluded = false)
        : m_backfaces(backfaces)
        , m_offset(offset)
    {
        m_excludeFromReflections = excluded;
    }
    const ClippingSlot::Input* getClippingInputSlot() const override { return nullptr; }
    void getSurfaceProperties(Renderer::TracerIntersection*) const override { }
    bool renderBackfaces() const override { return m_backfaces; }
    std::shared_ptr<MeshCache<TriangleSurface>> getMeshCache() override { return nullptr; }
    float getIntersectionOffset() const override { return m_offset; }

private:
    bool m_backfaces;
    float m_offset;
};

/// Meshes with their surfaces in one triangle scene.
struct SceneOf
{
    IndexedTriMesh& mesh(Renderer::SurfaceObject* surface)
    {
        meshes.push_back(std::make_unique<IndexedTriMesh>());
        surfaces.emplace_back(surface);
        surface->prepareForTracing();
        return *meshes.back();
    }
    static void triangle(IndexedTriMesh& mesh, const vec3f& a, const vec3f& b, const vec3f& c)
    {
        const auto base = static_cast<std::uint32_t>(mesh.getNumVertices());
        for (const vec3f& p : { a, b, c }) {
            TNPVertex vertex;
            vertex.position = p;
            vertex.normal = vec3f(0.0f, 0.0f, 1.0f);
            mesh.appendVertex(vertex);
        }
        mesh.getTriangles().emplace_back(base, base + 1, base + 2);
    }
    void build()
    {
        scene.m_meshes.clear();
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            auto cache = std::make_shared<MeshCache<TriangleSurface>>();
            cache->m_Mesh = meshes[i].get();
            cache->m_Transform = matrix44d();
            PlainList list(1);
            cache->computeCache(&list);
            list.execute();
            cache->m_Owner = surfaces[i].get();
            scene.m_meshes.push_back(cache);
        }
        Renderer::rebuildTriangleScene(scene);
    }
    TriangleHit trace(const vec3f& origin, const vec3f& direction, float maxDistance = kFar, int flag = 0) const
    {
        TriangleHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = maxDistance;
        hit.second.m_Flags = flag;
        Renderer::closestTriangleHit(scene, Ray(origin, direction), hit);
        return hit;
    }
    /// The same search over the tree's own nodes and records.
    TriangleHit traceTree(const Ray& ray, float maxDistance = kFar, int flag = 0) const
    {
        TriangleHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = maxDistance;
        hit.second.m_Flags = flag;
        Renderer::closestTriangleHit(*scene.m_bvh, ray, hit);
        return hit;
    }

    std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
    std::vector<std::unique_ptr<Renderer::SurfaceObject>> surfaces;
    TriangleScene scene;
};

const vec3f kDown(0.0f, 0.0f, -1.0f);
const vec3f kUp(0.0f, 0.0f, 1.0f);

TEST(TriangleRayWalk, HitsTheUnitTriangleWithItsWeightsAndRespectsDistanceAndFacing)
{
    for (const bool backfaces : { false, true }) {
        SceneOf s;
        IndexedTriMesh& mesh = s.mesh(new TestSurface(backfaces));
        SceneOf::triangle(mesh, vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
        // Far aside, deeper: the tree's box then has depth, and a box whose exit lies at the origin is not skipped.
        SceneOf::triangle(mesh, vec3f(5, 5, -1), vec3f(6, 5, -1), vec3f(5, 6, -1));
        s.build();

        const TriangleHit front = s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown);
        ASSERT_NE(front.first, nullptr);
        EXPECT_FLOAT_EQ(front.second.m_Distance, 1.0f);
        EXPECT_FLOAT_EQ(front.second.m_Coordinate, 0.25f);
        EXPECT_FLOAT_EQ(front.second.m_Coordinate2, 0.25f);
        EXPECT_FLOAT_EQ(front.second.m_Coordinate3, 0.5f);
        // The incoming distance itself is not nearer.
        EXPECT_EQ(s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown, 1.0f).first, nullptr);
        EXPECT_NE(s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown, 1.0001f).first, nullptr);
        // Behind the origin, parallel to the plane, beside the triangle.
        EXPECT_EQ(s.trace(vec3f(0.25f, 0.25f, 1.0f), kUp).first, nullptr);
        EXPECT_EQ(s.trace(vec3f(-1.0f, 0.25f, 0.0f), vec3f(1, 0, 0)).first, nullptr);
        EXPECT_EQ(s.trace(vec3f(0.75f, 0.75f, 1.0f), kDown).first, nullptr);
        // An origin on the triangle is a hit at distance 0.
        EXPECT_EQ(s.trace(vec3f(0.25f, 0.25f, 0.0f), kDown).second.m_Distance, 0.0f);
        // The back side only when the surface renders back faces.
        const TriangleHit back = s.trace(vec3f(0.25f, 0.25f, -1.0f), kUp);
        EXPECT_EQ(back.first != nullptr, backfaces);
    }
}

TEST(TriangleRayWalk, EachTriangleIsTestedWithTheSurfaceOfTheCacheItsRecordNames)
{
    // Three meshes side by side; only the middle one renders back faces. Rays from below see the back sides.
    SceneOf s;
    for (const bool backfaces : { false, true, false }) {
        IndexedTriMesh& mesh = s.mesh(new TestSurface(backfaces));
        const float x = 2.0f * static_cast<float>(s.meshes.size() - 1);
        SceneOf::triangle(mesh, vec3f(x, 0, 0), vec3f(x + 1, 0, 0), vec3f(x, 1, 0));
    }
    s.build();
    const auto backHit = [&s](float x) {
        const Ray ray(vec3f(x + 0.25f, 0.25f, -1.0f), kUp);
        const TriangleHit copy = s.trace(ray.origin(), kUp);
        EXPECT_EQ(copy.first, s.traceTree(ray).first) << x;
        return copy.first != nullptr;
    };
    EXPECT_FALSE(backHit(0.0f));
    EXPECT_TRUE(backHit(2.0f));
    EXPECT_FALSE(backHit(4.0f));

    // Records that name a cache outside the scene's list are tested with that cache's surface.
    TestSurface outsideSurface(true);
    outsideSurface.prepareForTracing();
    auto outside = std::make_shared<MeshCache<TriangleSurface>>();
    outside->m_Owner = &outsideSurface;
    for (TriangleSurface& record : s.scene.m_meshes[2]->m_Surfaces)
        record.meshCache = outside.get();
    Renderer::rebuildTriangleScene(s.scene);
    EXPECT_FALSE(backHit(0.0f));
    EXPECT_TRUE(backHit(2.0f));
    EXPECT_TRUE(backHit(4.0f));
}

TEST(TriangleRayWalk, OffsetsBreakTiesAndReflectedRaysPassExcludedSurfaces)
{
    SceneOf s;
    // Two coincident triangles: a transparent one listed first, an opaque one second, and a third one below.
    SceneOf::triangle(s.mesh(new TestSurface(false, 7.5e-6f)), vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    SceneOf::triangle(s.mesh(new TestSurface(false, 0.0f)), vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    SceneOf::triangle(
        s.mesh(new TestSurface(false, 0.0f, true)), vec3f(0, 0, 0.5f), vec3f(1, 0, 0.5f), vec3f(0, 1, 0.5f));
    s.build();
    const auto& caches = s.scene.m_meshes;

    const TriangleHit camera = s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown);
    ASSERT_NE(camera.first, nullptr);
    EXPECT_EQ(camera.first->meshCache, caches[2].get());
    EXPECT_FLOAT_EQ(camera.second.m_Distance, 0.5f);

    const TriangleHit reflected = s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown, kFar, 1);
    ASSERT_NE(reflected.first, nullptr);
    EXPECT_EQ(reflected.first->meshCache, caches[1].get()) << "the opaque surface wins the tie";
    EXPECT_FLOAT_EQ(reflected.second.m_Distance, 1.0f);

    // Seen alone, the transparent one reports its distance with the offset.
    SceneOf alone;
    SceneOf::triangle(alone.mesh(new TestSurface(false, 7.5e-6f)), vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    alone.build();
    EXPECT_FLOAT_EQ(alone.trace(vec3f(0.25f, 0.25f, 1.0f), kDown).second.m_Distance, 1.0f + 7.5e-6f);
}

TEST(TriangleRayWalk, DegenerateSliversWithAUsableNormalAreNeverHit)
{
    SceneOf s;
    // A right-angled sliver too small for its projection to be inverted: it has a normal, but no weights.
    SceneOf::triangle(s.mesh(new TestSurface(true)), vec3f(0, 0, 0), vec3f(1e-8f, 0, 0), vec3f(0, 1e-8f, 0));
    s.build();
    const TriangleSurface& record = s.scene.m_meshes[0]->m_Surfaces[0];
    ASSERT_TRUE(record.projection.degenerate);
    ASSERT_NE(record.projection.normal.squaredLength(), 0.0f);
    for (const vec3f& origin : { vec3f(5.0f, 5.0f, 1.0f), vec3f(0.0f, 0.0f, 1.0f), vec3f(3e-9f, 3e-9f, 1.0f) })
        EXPECT_EQ(s.trace(origin, kDown).first, nullptr) << origin[0];
}

TEST(TriangleRayWalk, AxisAlignedRaysWithTheOriginOnABoxPlaneStillSearchTheBox)
{
    // Rays along z whose x (or y) lies exactly on the vertex bounds: the reciprocal is infinite there.
    SceneOf s;
    SceneOf::triangle(s.mesh(new TestSurface()), vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    s.build();
    for (const vec3f& origin : { vec3f(0.0f, 0.25f, 1.0f), vec3f(0.25f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 1.0f) }) {
        const TriangleHit hit = s.trace(origin, kDown);
        ASSERT_NE(hit.first, nullptr) << origin[0] << " " << origin[1];
        EXPECT_FLOAT_EQ(hit.second.m_Distance, 1.0f);
    }

    struct Case
    {
        vec3f origin;
        vec3f direction;
        bool enters;
    };
    const AABB box(vec3f(0, 0, 0), vec3f(1, 1, 1));
    const Case cases[] = {
        { vec3f(0.0f, 0.5f, 2.0f), kDown, true }, // on the x = min plane
        { vec3f(1.0f, 1.0f, 2.0f), kDown, true }, // on two maximum planes
        { vec3f(-0.01f, 0.5f, 2.0f), kDown, false }, // beside it
        { vec3f(0.5f, 0.5f, 2.0f), vec3f(0.0f, -0.0f, -1.0f), true },
        { vec3f(0.5f, 0.5f, -2.0f), kDown, true }, // behind: entry and exit negative, the prune decides
    };
    for (const Case& c : cases) {
        float enter = 0.0f;
        float exit = 0.0f;
        EXPECT_EQ(Renderer::rayEntersBox(box, Ray(c.origin, c.direction), enter, exit), c.enters)
            << c.origin[0] << " " << c.origin[1] << " " << c.origin[2];
        if (c.enters) {
            EXPECT_FALSE(std::isnan(enter));
            EXPECT_FALSE(std::isnan(exit));
        }
    }
}

TEST(TriangleScene, NearestWithinARadiusAndTheEmptySceneBox)
{
    SceneOf s;
    SceneOf::triangle(s.mesh(new TestSurface()), vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0));
    s.build();
    const vec3f p(0.25f, 0.25f, 0.5f);
    ClosestLeafResult within05(0.5f * 0.5f);
    s.scene.getClosestLeaf(p, within05);
    EXPECT_FALSE(within05.found());
    ClosestLeafResult within06(0.6f * 0.6f);
    s.scene.getClosestLeaf(p, within06);
    ASSERT_TRUE(within06.found());
    EXPECT_EQ(within06.m_index, 0u);
    EXPECT_FLOAT_EQ(within06.m_squaredDistance, 0.25f);
    EXPECT_TRUE(s.scene.getRootAABB().isValid());

    // A frame without triangles: the scene box is the empty box again, and nothing is found.
    s.meshes.clear();
    s.surfaces.clear();
    s.build();
    EXPECT_EQ(s.scene.getRootAABB(), AABB());
    EXPECT_EQ(s.trace(vec3f(0.25f, 0.25f, 1.0f), kDown).first, nullptr);
    EXPECT_FALSE(s.scene.intersectsAABB(AABB(vec3f(-10, -10, -10), vec3f(10, 10, 10))));
}

// ---------------------------------------------------------------------------------------------------------------
// Against plain scans

/// The leaf test written out once more for the scan: the same operations in the same order.
bool scanTriangle(const TriangleSurface& record, const Ray& ray, float& distance)
{
    const TriangleProjection& block = record.projection;
    const float c = block.normal.dot(ray.direction());
    if (c == 0.0f || (c >= 0.0f && !record.meshCache->m_Owner->renderBackfaces()))
        return false;
    const float t = (block.planeOffset - block.normal.dot(ray.origin())) / c;
    if (!(t >= 0.0f && t < distance) || block.degenerate)
        return false;
    float w1;
    float w2;
    block.weights(ray.posAt(t), w1, w2);
    if (w1 < -1e-5f || w2 < -1e-5f || 1.0f - (w1 + w2) < -1e-5f)
        return false;
    distance = t;
    return true;
}

/// A jittered height field of quads (every inner edge shared), a fifth of its triangles collapsed onto a
/// vertex or an edge, and loose triangles above it.
void randomMesh(SceneOf& s, std::mt19937& random)
{
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    IndexedTriMesh& grid = s.mesh(new TestSurface(false));
    constexpr int kCells = 16;
    std::vector<vec3f> points;
    for (int i = 0; i <= kCells; ++i)
        for (int j = 0; j <= kCells; ++j)
            points.emplace_back(
                i / float(kCells) + jitter(random), j / float(kCells) + jitter(random), 0.1f * unit(random));
    const auto at = [&](int i, int j) { return points[i * (kCells + 1) + j]; };
    int n = 0;
    for (int i = 0; i < kCells; ++i)
        for (int j = 0; j < kCells; ++j) {
            const vec3f a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            SceneOf::triangle(grid, a, b, c);
            if (++n % 5 == 0)
                SceneOf::triangle(grid, a, a, c); // collapsed onto its edge
            else
                SceneOf::triangle(grid, a, c, d);
        }
    IndexedTriMesh& loose = s.mesh(new TestSurface(true));
    for (int k = 0; k < 200; ++k) {
        const vec3f p(unit(random), unit(random), 0.2f + 0.5f * unit(random));
        SceneOf::triangle(loose, p, p + vec3f(0.1f * unit(random), 0.0f, 0.05f * unit(random)),
            p + vec3f(0.0f, 0.1f * unit(random), 0.05f * unit(random)));
    }
}

vec3f randomDirection(std::mt19937& random)
{
    std::normal_distribution<float> g;
    vec3f d(g(random), g(random), g(random));
    return d / d.length();
}

TEST(TriangleRayWalk, RaysPointsAndBoxesAgreeWithAScanOfEveryTriangle)
{
    std::mt19937 random(7);
    SceneOf s;
    randomMesh(s, random);
    s.build();
    const std::vector<const TriangleSurface*>& elements = s.scene.m_bvh->m_container.m_elements;
    const auto count = static_cast<std::uint32_t>(elements.size());
    std::uniform_real_distribution<float> around(-0.3f, 1.3f);

    int hits = 0;
    for (int k = 0; k < 10000; ++k) {
        // Every fourth ray runs along an axis, some of them exactly along a grid line.
        const vec3f origin(around(random), around(random), around(random));
        vec3f direction = randomDirection(random);
        if (k % 4 == 0)
            direction = vec3f(0.0f, 0.0f, k % 8 == 0 ? -1.0f : 1.0f);
        const Ray ray(origin, direction);
        float scanDistance = kFar;
        const TriangleSurface* scanHit = nullptr;
        for (const TriangleSurface* record : elements)
            if (scanTriangle(*record, ray, scanDistance))
                scanHit = record;
        const TriangleHit hit = s.trace(origin, direction);
        ASSERT_EQ(hit.first != nullptr, scanHit != nullptr) << "ray " << k;
        if (!scanHit)
            continue;
        ++hits;
        ASSERT_EQ(hit.second.m_Distance, scanDistance) << "ray " << k;
        if (hit.first != scanHit) {
            // A tie: the tree's triangle is hit at the same distance.
            float tied = kFar;
            ASSERT_TRUE(scanTriangle(*hit.first, ray, tied));
            ASSERT_EQ(tied, scanDistance);
        }
    }
    EXPECT_GT(hits, 800);

    for (int k = 0; k < 2000; ++k) {
        const vec3f p(around(random), around(random), around(random));
        ClosestLeafResult tree(0.2f * 0.2f);
        s.scene.getClosestLeaf(p, tree);
        ClosestLeafResult scan(0.2f * 0.2f);
        BVHLeafElement<TriangleSurface>::closestInRange(elements.data(), 0, count, p, scan, nullptr);
        ASSERT_EQ(tree.found(), scan.found()) << "point " << k;
        ASSERT_EQ(tree.m_squaredDistance, scan.m_squaredDistance) << "point " << k;

        const float h = 0.02f * (k % 5);
        const AABB box(p - vec3f(h, h, h), p + vec3f(h, h, h));
        ASSERT_EQ(s.scene.intersectsAABB(box),
            BVHLeafElement<TriangleSurface>::intersectsRange(elements.data(), 0, count, box))
            << "box " << k;
    }
}

TEST(TriangleRayWalk, TheScenesCopyOfItsTreeFindsTheSameHitAsTheTreeItself)
{
    // Ties everywhere: the random mesh's shared edges and collapsed triangles, and in the second build each loose
    // triangle once more at the same place (of a surface hidden from reflections) and a little deeper. Ties go
    // to the triangle the walk offers first, so the same hit means the same nodes and leaves in the same order.
    std::mt19937 random(11);
    SceneOf s;
    randomMesh(s, random);
    std::uniform_real_distribution<float> around(-0.3f, 1.3f);
    for (const int build : { 0, 1 }) {
        if (build == 1) {
            // The copy must follow a rebuild over other triangles.
            IndexedTriMesh& copies = s.mesh(new TestSurface(true, 0.0f, true));
            const IndexedTriMesh& loose = *s.meshes[1];
            for (const TriangleIndexed& t : loose.getTriangles()) {
                const vec3f a = loose.getPositions()[t.first];
                const vec3f b = loose.getPositions()[t.second];
                const vec3f c = loose.getPositions()[t.third];
                SceneOf::triangle(copies, a, b, c);
                const vec3f deeper(0.0f, 0.0f, -1e-3f);
                SceneOf::triangle(copies, a + deeper, b + deeper, c + deeper);
            }
        }
        s.build();
        ASSERT_EQ(s.scene.walkBlocks().size(), s.scene.m_bvh->m_container.m_elements.size());
        // Children pairs share a cache line.
        ASSERT_GT(s.scene.walkNodeCount(), 3u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.scene.walkNodes() + 2) % 64, 0u);
        int hits = 0;
        for (int k = 0; k < (build == 0 ? 10000 : 3000); ++k) {
            const vec3f origin(around(random), around(random), around(random));
            vec3f direction = randomDirection(random);
            if (k % 4 == 0)
                direction = vec3f(0.0f, 0.0f, k % 8 == 0 ? -1.0f : 1.0f);
            const float maxDistance = k % 3 == 0 ? 0.5f : kFar;
            const int flag = k % 5 == 0 ? 1 : 0;
            const TriangleHit copy = s.trace(origin, direction, maxDistance, flag);
            const TriangleHit tree = s.traceTree(Ray(origin, direction), maxDistance, flag);
            ASSERT_EQ(copy.first, tree.first) << "build " << build << " ray " << k;
            ASSERT_EQ(copy.second.m_Distance, tree.second.m_Distance) << "build " << build << " ray " << k;
            ASSERT_EQ(copy.second.m_Coordinate, tree.second.m_Coordinate) << "build " << build << " ray " << k;
            ASSERT_EQ(copy.second.m_Coordinate2, tree.second.m_Coordinate2) << "build " << build << " ray " << k;
            ASSERT_EQ(copy.second.m_Coordinate3, tree.second.m_Coordinate3) << "build " << build << " ray " << k;
            hits += copy.first ? 1 : 0;
        }
        EXPECT_GT(hits, build == 0 ? 800 : 240) << "build " << build;
    }

    // A tree deeper than the walk's stack: triangles a third of the size and distance of the one before, so
    // that every split peels off the largest one.
    SceneOf deep;
    IndexedTriMesh& shrinking = deep.mesh(new TestSurface());
    std::vector<float> scales;
    for (float x = 1.0f; scales.size() < 78; x /= 3.0f) {
        scales.push_back(x);
        SceneOf::triangle(shrinking, vec3f(x, 0, 0), vec3f(1.2f * x, 0, 0), vec3f(x, 0.2f * x, 0));
    }
    {
        // One build pass per level: on one thread they cost nothing, on all of them each wakes every thread.
        const int threads = OMP::get_max_threads();
        OMP::set_num_threads(1);
        deep.build();
        OMP::set_num_threads(threads);
    }
    ASSERT_GT(deep.scene.walkDepth(), 64u);
    int deepHits = 0;
    for (const float x : scales) {
        // The smallest ones are too small for their weights and are degenerate: missed by both walks.
        const Ray ray(vec3f(1.05f * x, 0.02f * x, 1.0f), kDown);
        const TriangleHit copy = deep.trace(ray.origin(), kDown);
        const TriangleHit tree = deep.traceTree(ray);
        EXPECT_EQ(copy.first, tree.first) << x;
        EXPECT_EQ(copy.second.m_Coordinate, tree.second.m_Coordinate) << x;
        deepHits += copy.first ? 1 : 0;
    }
    EXPECT_GT(deepHits, 10);

    // A scene without triangles is copied as one empty leaf.
    SceneOf empty;
    empty.build();
    ASSERT_NE(empty.scene.walkNodes(), nullptr);
    EXPECT_TRUE(empty.scene.walkNodes()[0].isLeaf());
    EXPECT_EQ(empty.scene.walkNodes()[0].begin(), empty.scene.walkNodes()[0].end());
    EXPECT_EQ(empty.trace(vec3f(0.0f, 0.0f, 1.0f), kDown).first, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Segments

struct SegmentTree
{
    explicit SegmentTree(const std::vector<std::pair<vec3f, vec3f>>& segments, float width = 0.02f)
    {
        for (const auto& [a, b] : segments)
            source.addLine(a, b, LineGeometry::Color(255, 255, 255, 255), LineGeometry::Color(255, 255, 255, 255));
        geometry = std::make_unique<TransformedLineGeometry>(&source, matrix44f());
        geometry->setTraceWidth(width);
        for (const LineSegment& segment : geometry->segments())
            tree.m_container.m_elements.push_back(&segment);
        Renderer::buildHierarchy(tree);
    }
    SegmentHit trace(const Ray& ray, float maxDistance = kFar) const
    {
        SegmentHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = maxDistance;
        Renderer::closestSegmentHit(tree, ray, hit);
        return hit;
    }

    LineGeometry source;
    std::unique_ptr<TransformedLineGeometry> geometry;
    Renderer::LineSegmentHierarchy tree;
};

TEST(SegmentRayWalk, TheIncomingDistanceIsNotTakenAndTheEarlierOfEqualSegmentsStays)
{
    SegmentTree lines({ { vec3f(0, 0, 0), vec3f(1, 0, 0) }, { vec3f(0, 0, 0), vec3f(1, 0, 0) },
        { vec3f(0, 0, -1), vec3f(1, 0, -1) } });
    const Ray ray(vec3f(0.5f, 0.0f, 1.0f), kDown);
    const SegmentHit hit = lines.trace(ray);
    ASSERT_NE(hit.first, nullptr);
    EXPECT_FLOAT_EQ(hit.second.m_Distance, 1.0f);
    EXPECT_EQ(hit.first, &lines.geometry->segments()[0]);
    EXPECT_NEAR(hit.second.m_Coordinate, 0.5f, 1e-6f);
    // At exactly the distance found the same segment is not taken again; the farther one is no nearer.
    EXPECT_EQ(lines.trace(ray, hit.second.m_Distance).first, nullptr);
    // Wholly behind the origin.
    EXPECT_EQ(lines.trace(Ray(vec3f(0.5f, 0.0f, 1.0f), kUp)).first, nullptr);
}

TEST(SegmentRayWalk, AgreesWithAScanOfEverySegment)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::pair<vec3f, vec3f>> segments;
    vec3f p(0.5f, 0.5f, 0.5f);
    for (int i = 0; i < 500; ++i) {
        if (i % 40 == 0)
            p = vec3f(unit(random), unit(random), unit(random));
        const vec3f q = p + vec3f(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f) * 0.06f;
        segments.emplace_back(p, q);
        p = q;
    }
    SegmentTree lines(segments, 0.01f);
    const auto& elements = lines.tree.m_container.m_elements;
    int hits = 0;
    for (int k = 0; k < 3000; ++k) {
        const vec3f origin(unit(random) * 1.6f - 0.3f, unit(random) * 1.6f - 0.3f, unit(random) * 1.6f - 0.3f);
        // Most rays aim at a segment's midpoint, every fourth runs along x.
        const auto& [a, b] = segments[random() % segments.size()];
        const vec3f aim = (a + b) * 0.5f - origin;
        const Ray ray(origin, k % 4 == 0 ? vec3f(1.0f, 0.0f, 0.0f) : aim / aim.length());
        Ray::Intersection scan;
        scan.m_Distance = kFar;
        const LineSegment* scanHit = nullptr;
        for (const LineSegment* segment : elements)
            if (const LineSegment* found = segment->rayIntersectUpdate(scan, ray))
                scanHit = found;
        const SegmentHit hit = lines.trace(ray);
        ASSERT_EQ(hit.first != nullptr, scanHit != nullptr) << "ray " << k;
        if (!scanHit)
            continue;
        ++hits;
        ASSERT_EQ(hit.second.m_Distance, scan.m_Distance) << "ray " << k;
    }
    EXPECT_GT(hits, 1500);
}

} // namespace
