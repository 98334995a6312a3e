// Triangle scenes over a closed, noisy subdivided sphere of 2·10^5 triangles, on one thread and on every core:
// the scene build (cache and tree), 10^6 closest points from points within 0.1 of the surface, 10^5 rays
// collecting every crossing (any direction through the fast records; along the casting axis through the
// robust records) and 10^5 box-overlap tests. Beside each, the computational-geometry library's AABB tree
// over the same triangles in the same OpenMP loops (its build includes the search tree its distance queries
// need). The ratios of the pairs are the figures that matter.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/spatial/bvh_scene.h"
#include "noisy_sphere.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Bench::ThreadScope;
using Merix::Core::AABB;
using Merix::Core::BVHScene;
using Merix::Core::ClosestLeafResult;
using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshCache;
using Merix::Core::Ray;
using Merix::Core::TNPVertex;
using Merix::Core::TriangleSurfaceFast;
using Merix::Core::TriangleSurfaceRobust;
using Merix::Math::vec3f;

constexpr std::size_t kClosestQueries = 1000000;
constexpr std::size_t kRays = 100000;
constexpr std::size_t kBoxes = 100000;
constexpr int kChunk = 256;

template <class T>
std::unique_ptr<BVHScene<T>> makeScene()
{
    auto scene = std::make_unique<BVHScene<T>>();
    auto cache = std::make_shared<MeshCache<T>>();
    cache->m_Mesh = &Merix::Bench::noisySphere();
    scene->addMeshCache(cache);
    scene->buildBVH();
    return scene;
}

BVHScene<TriangleSurfaceFast>& fastScene()
{
    static const auto scene = makeScene<TriangleSurfaceFast>();
    return *scene;
}

/// The robust scene prepared for casting along z.
BVHScene<TriangleSurfaceRobust>& robustScene()
{
    static const auto scene = [] {
        auto s = makeScene<TriangleSurfaceRobust>();
        for (TriangleSurfaceRobust& record : s->m_meshes[0]->m_Surfaces)
            record.prepareRayFrame(vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 1));
        return s;
    }();
    return *scene;
}

vec3f randomDirection(std::mt19937& random)
{
    std::normal_distribution<float> gauss;
    const vec3f v(gauss(random), gauss(random), gauss(random));
    return v / v.length();
}

/// `count` items made by `make(random)` from a generator seeded with `seed`.
template <class T, class Make>
std::vector<T> generate(std::size_t count, unsigned seed, Make make)
{
    std::mt19937 random(seed);
    std::vector<T> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        items.push_back(make(random));
    return items;
}

/// A point within 0.1 of the surface.
vec3f nearSurface(std::mt19937& random)
{
    std::uniform_real_distribution<float> offset(-0.1f, 0.1f);
    const vec3f d = randomDirection(random);
    return d * (Merix::Bench::noisySphereRadius(d) + offset(random));
}

const std::vector<vec3f>& closestQueries()
{
    static const auto points = generate<vec3f>(kClosestQueries, 1, nearSurface);
    return points;
}

/// Rays from inside the sphere's box in any direction.
const std::vector<Ray>& anyRays()
{
    static const auto rays = generate<Ray>(kRays, 2, [](std::mt19937& random) {
        std::uniform_real_distribution<float> coordinate(-1.2f, 1.2f);
        const vec3f origin(coordinate(random), coordinate(random), coordinate(random));
        return Ray(origin, randomDirection(random));
    });
    return rays;
}

/// Grid-column rays along +z from below the sphere, frame origin set (the frame is the world axes).
const std::vector<Ray>& columnRays()
{
    static const auto rays = generate<Ray>(kRays, 3, [](std::mt19937& random) {
        std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
        Ray ray(vec3f(coordinate(random), coordinate(random), -2.0f), vec3f(0, 0, 1));
        for (int k = 0; k < 3; ++k)
            ray.auxiliary()[k] = ray.origin()[k];
        return ray;
    });
    return rays;
}

/// Boxes of edge 0.01 to 0.05 about points within 0.1 of the surface.
const std::vector<AABB>& boxes()
{
    static const auto b = generate<AABB>(kBoxes, 4, [](std::mt19937& random) {
        std::uniform_real_distribution<float> half(0.005f, 0.025f);
        const vec3f c = nearSurface(random);
        const vec3f h(half(random), half(random), half(random));
        return AABB(c - h, c + h);
    });
    return b;
}

struct NoLocal
{ };

/// The loop every pair shares: `query(i, local)` for every index on the OpenMP threads (dynamic chunks), each
/// thread with its own `Local` (a hit list), the results summed into the "result" counter.
template <class Local, class Query>
void queryLoop(benchmark::State& state, std::size_t count, Query query)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const auto n = static_cast<std::ptrdiff_t>(count);
    for (auto _ : state) {
        double sum = 0.0;
#pragma omp parallel
        {
            Local local;
            double partial = 0.0;
#pragma omp for schedule(dynamic, kChunk)
            for (std::ptrdiff_t i = 0; i < n; ++i)
                partial += query(static_cast<std::size_t>(i), local);
#pragma omp critical
            sum += partial;
        }
        benchmark::DoNotOptimize(sum);
        state.counters["result"] = sum;
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---------------------------------------------------------------------------------------------------------
// The engine's triangle scenes.

template <class T>
void BM_SceneBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    Merix::Bench::noisySphere();
    for (auto _ : state) {
        auto scene = makeScene<T>();
        benchmark::DoNotOptimize(scene->getRootAABB());
    }
}
BENCHMARK_TEMPLATE(BM_SceneBuild, TriangleSurfaceFast)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK_TEMPLATE(BM_SceneBuild, TriangleSurfaceRobust)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_SceneClosestPoint(benchmark::State& state)
{
    const BVHScene<TriangleSurfaceFast>& scene = fastScene();
    const std::vector<vec3f>& points = closestQueries();
    queryLoop<NoLocal>(state, points.size(), [&](std::size_t i, NoLocal&) {
        ClosestLeafResult result(BVHScene<TriangleSurfaceFast>::kNoRadius);
        scene.getClosestLeaf(points[i], result);
        return static_cast<double>(result.m_squaredDistance);
    });
}
BENCHMARK(BM_SceneClosestPoint)->Apply(Merix::Bench::oneAndAllThreadArguments);

template <class T>
void sceneRays(benchmark::State& state, const BVHScene<T>& scene, const std::vector<Ray>& rays)
{
    queryLoop<std::vector<typename BVHScene<T>::Hit>>(state, rays.size(), [&](std::size_t i, auto& hits) {
        hits.clear();
        scene.rayIntersectAll(rays[i], hits);
        return static_cast<double>(hits.size());
    });
}

void BM_SceneRaysAnyDirection(benchmark::State& state)
{
    sceneRays(state, fastScene(), anyRays());
}
BENCHMARK(BM_SceneRaysAnyDirection)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_SceneRaysRobustColumns(benchmark::State& state)
{
    sceneRays(state, robustScene(), columnRays());
}
BENCHMARK(BM_SceneRaysRobustColumns)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_SceneBoxes(benchmark::State& state)
{
    const BVHScene<TriangleSurfaceFast>& scene = fastScene();
    const std::vector<AABB>& b = boxes();
    queryLoop<NoLocal>(
        state, b.size(), [&](std::size_t i, NoLocal&) { return scene.intersectsAABB(b[i]) ? 1.0 : 0.0; });
}
BENCHMARK(BM_SceneBoxes)->Apply(Merix::Bench::oneAndAllThreadArguments);

// ---------------------------------------------------------------------------------------------------------
// The baseline: the same triangles in the library's AABB tree.

#ifdef MERIX_BENCH_HAVE_CGAL

using Kernel = CGAL::Simple_cartesian<double>;
using Point = Kernel::Point_3;
using Triangle = Kernel::Triangle_3;
using TriangleList = std::vector<Triangle>;
using Primitive = CGAL::AABB_triangle_primitive<Kernel, TriangleList::const_iterator>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;

Point toPoint(const vec3f& p)
{
    return Point(p[0], p[1], p[2]);
}

const TriangleList& cgalTriangles()
{
    static const TriangleList triangles = [] {
        const IndexedTriMesh& mesh = Merix::Bench::noisySphere();
        TriangleList out;
        out.reserve(mesh.getNumTriangles());
        for (const auto& t : mesh.getTriangles()) {
            out.emplace_back(toPoint(mesh.getPositions()[t.first]), toPoint(mesh.getPositions()[t.second]),
                toPoint(mesh.getPositions()[t.third]));
        }
        return out;
    }();
    return triangles;
}

std::unique_ptr<Tree> makeCgalTree()
{
    const TriangleList& triangles = cgalTriangles();
    auto tree = std::make_unique<Tree>(triangles.begin(), triangles.end());
    tree->build();
    tree->accelerate_distance_queries();
    return tree;
}

const Tree& cgalTree()
{
    static const auto tree = makeCgalTree();
    return *tree;
}

void BM_CgalBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    cgalTriangles();
    for (auto _ : state) {
        auto tree = makeCgalTree();
        benchmark::DoNotOptimize(tree->size());
    }
}
BENCHMARK(BM_CgalBuild)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_CgalClosestPoint(benchmark::State& state)
{
    const Tree& tree = cgalTree();
    const std::vector<vec3f>& points = closestQueries();
    queryLoop<NoLocal>(state, points.size(), [&](std::size_t i, NoLocal&) {
        const Point p = toPoint(points[i]);
        return CGAL::squared_distance(p, tree.closest_point_and_primitive(p).first);
    });
}
BENCHMARK(BM_CgalClosestPoint)->Apply(Merix::Bench::oneAndAllThreadArguments);

void cgalRays(benchmark::State& state, const std::vector<Ray>& rays)
{
    const Tree& tree = cgalTree();
    using Intersection = Tree::Intersection_and_primitive_id<Kernel::Ray_3>::Type;
    queryLoop<std::vector<Intersection>>(state, rays.size(), [&](std::size_t i, auto& hits) {
        hits.clear();
        const vec3f& d = rays[i].direction();
        const Kernel::Ray_3 ray(toPoint(rays[i].origin()), Kernel::Vector_3(d[0], d[1], d[2]));
        tree.all_intersections(ray, std::back_inserter(hits));
        return static_cast<double>(hits.size());
    });
}

void BM_CgalRaysAnyDirection(benchmark::State& state)
{
    cgalRays(state, anyRays());
}
BENCHMARK(BM_CgalRaysAnyDirection)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_CgalRaysColumns(benchmark::State& state)
{
    cgalRays(state, columnRays());
}
BENCHMARK(BM_CgalRaysColumns)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_CgalBoxes(benchmark::State& state)
{
    const Tree& tree = cgalTree();
    const std::vector<AABB>& b = boxes();
    queryLoop<NoLocal>(state, b.size(), [&](std::size_t i, NoLocal&) {
        const vec3f& lo = b[i].min();
        const vec3f& hi = b[i].max();
        return tree.do_intersect(CGAL::Bbox_3(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2])) ? 1.0 : 0.0;
    });
}
BENCHMARK(BM_CgalBoxes)->Apply(Merix::Bench::oneAndAllThreadArguments);

#endif

} // namespace
