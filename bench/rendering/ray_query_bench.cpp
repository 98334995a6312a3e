// Closest-hit rays per second of the tracer's queries, on one thread and on every core: the triangle tree's query
// over a closed noisy sphere of 10^6 triangles, and the particle tree's sphere query over 10^6 single-particle
// spheres, each for the 921,600 primary rays of a 1280 × 720 camera and for 10^6 random rays. Beside each, the ray
// tracing kernel library on the same primitives and rays in the same OpenMP loop (triangles and sphere points,
// one rtcIntersect1 per ray, the scene committed outside the timing); the build of each side is timed on its own.
// Before any timing the two sides' hits are compared ray by ray. The triangle query walks the scene's compact
// copy of its tree; BM_TreeWalk_* times the walk over the tree's own nodes and records beside it, after both
// were found to give the same hit for every ray.

#include "../spatial/noisy_sphere.h"
#include "../spatial/tree_bench_support.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_object.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_factory.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using Merix::Bench::ThreadScope;
using Merix::Core::BufferSet;
using Merix::Core::IdPair64;
using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshCache;
using Merix::Core::ParticleBVH;
using Merix::Core::Ray;
using Merix::Core::Renderer::TriangleHit;
using Merix::Core::Renderer::TriangleScene;
using Merix::Core::Renderer::TriangleSurface;
using Merix::Math::vec3f;

constexpr int kSphereSubdivisions = 224; // 20 · 224² ≈ 1.0·10^6 triangles
constexpr std::size_t kParticles = 1000000;
constexpr float kParticleRadius = 0.004f;
constexpr std::size_t kRandomRays = 1000000;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr float kFar = 9999999.0f;
constexpr int kChunk = 256;

/// An opaque surface that renders back faces (the library culls nothing) and is never clipped.
class BenchSurface : public Merix::Core::Renderer::SurfaceObject
{
public:
    const Merix::Core::ClippingSlot::Input* getClippingInputSlot() const override { return nullptr; }
    void getSurfaceProperties(Merix::Core::Renderer::TracerIntersection*) const override { }
    std::shared_ptr<MeshCache<TriangleSurface>> getMeshCache() override { return nullptr; }
};

struct RaySet
{
    std::vector<Ray> rays;
};

/// The camera at (0, 0, 3) looking at the origin, 45° vertical field of view.
const RaySet& primaryRays()
{
    static const RaySet set = [] {
        RaySet s;
        s.rays.reserve(static_cast<std::size_t>(kWidth) * kHeight);
        const float tanHalf = std::tan(0.5f * 45.0f * 3.14159265f / 180.0f);
        const float aspect = static_cast<float>(kWidth) / kHeight;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const float u = (2.0f * (x + 0.5f) / kWidth - 1.0f) * tanHalf * aspect;
                const float v = (1.0f - 2.0f * (y + 0.5f) / kHeight) * tanHalf;
                vec3f d(u, v, -1.0f);
                s.rays.emplace_back(vec3f(0.0f, 0.0f, 3.0f), d / d.length());
            }
        return s;
    }();
    return set;
}

/// Origins in the cube of edge 4 about the origin, uniform directions.
const RaySet& randomRays()
{
    static const RaySet set = [] {
        RaySet s;
        std::mt19937 random(5);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        std::normal_distribution<float> g;
        s.rays.reserve(kRandomRays);
        for (std::size_t i = 0; i < kRandomRays; ++i) {
            vec3f d(g(random), g(random), g(random));
            s.rays.emplace_back(vec3f(u(random), u(random), u(random)), d / d.length());
        }
        return s;
    }();
    return set;
}

// ---------------------------------------------------------------------------------------------------------------
// The engine's side

struct TriangleSide
{
    TriangleSide()
        : mesh(Merix::Bench::makeNoisySphere(kSphereSubdivisions))
    {
        auto cache = std::make_shared<MeshCache<TriangleSurface>>();
        cache->m_Mesh = mesh.get();
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(
            Merix::Core::OMP::get_max_threads());
        cache->computeCache(&list);
        list.execute();
        surface.prepareForTracing();
        cache->m_Owner = &surface;
        scene.m_meshes.push_back(cache);
        Merix::Core::Renderer::rebuildTriangleScene(scene);
    }
    float trace(const Ray& ray) const
    {
        TriangleHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = kFar;
        Merix::Core::Renderer::closestTriangleHit(scene, ray, hit);
        return hit.first ? hit.second.m_Distance : kFar;
    }
    /// The same query over the tree's own nodes and records.
    TriangleHit traceTree(const Ray& ray) const
    {
        TriangleHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = kFar;
        Merix::Core::Renderer::closestTriangleHit(*scene.m_bvh, ray, hit);
        return hit;
    }
    TriangleHit traceCopy(const Ray& ray) const
    {
        TriangleHit hit { nullptr, Ray::Intersection() };
        hit.second.m_Distance = kFar;
        Merix::Core::Renderer::closestTriangleHit(scene, ray, hit);
        return hit;
    }

    std::unique_ptr<IndexedTriMesh> mesh;
    BenchSurface surface;
    TriangleScene scene;
};

TriangleSide& triangles()
{
    static TriangleSide side;
    return side;
}

/// Random particles in a shell about the unit sphere, in the order of their Morton keys, as a liquid's tree holds
/// them.
struct ParticleSide
{
    ParticleSide()
    {
        std::mt19937 random(9);
        std::normal_distribution<float> g;
        std::uniform_real_distribution<float> shell(0.9f, 1.0f);
        std::vector<vec3f> points(kParticles);
        for (vec3f& p : points) {
            vec3f d(g(random), g(random), g(random));
            p = d / d.length() * shell(random);
        }
        const float cell = 2.0f * kParticleRadius;
        const Merix::Core::GenericGridDomain<float> domain { cell, 1.0f / cell, vec3f(-2.0f, -2.0f, -2.0f) };
        keys.resize(kParticles);
        for (std::size_t i = 0; i < kParticles; ++i)
            keys[i] = IdPair64 { Merix::Core::ParticleBVHFactory::mortonKey(domain, points[i]),
                static_cast<std::uint32_t>(i) };
        std::sort(keys.begin(), keys.end());
        auto& positions = tree.m_container.m_positions;
        set.addUniqueBuffer<vec3f>("Position", true, &positions, vec3f(0.0f, 0.0f, 0.0f));
        set.resize(kParticles);
        sorted.resize(kParticles);
        for (std::size_t i = 0; i < kParticles; ++i) {
            positions[i] = points[keys[i].ref];
            sorted[i] = positions[i];
        }
        squaredRadii.assign(kParticles, kParticleRadius * kParticleRadius);
        tree.m_container.m_sortedKeys = &keys;
        tree.m_container.m_numElements = static_cast<std::uint32_t>(kParticles);
        tree.m_container.m_squaredRadii = squaredRadii.data();
        build();
    }
    /// The particle tree's build leaves the boxes to the refit, as the collider runs them.
    void build()
    {
        tree.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 1));
        tree.recomputeBoundingVolumes();
    }
    float trace(const Ray& ray) const
    {
        std::pair<const vec3f*, Ray::Intersection> best { nullptr, Ray::Intersection() };
        best.second.m_Distance = kFar;
        tree.rayIntersectClosest(tree.root(), ray, kParticleRadius, best, 0u);
        return best.first ? best.second.m_Distance : kFar;
    }

    std::vector<IdPair64> keys;
    ParticleBVH tree;
    BufferSet set;
    std::vector<vec3f> sorted;
    std::vector<float> squaredRadii;
};

ParticleSide& particles()
{
    static ParticleSide side;
    return side;
}

#ifdef MERIX_BENCH_HAVE_EMBREE
// ---------------------------------------------------------------------------------------------------------------
// The library's side

struct EmbreeScene
{
    EmbreeScene() = default;
    EmbreeScene(const EmbreeScene&) = delete;
    EmbreeScene& operator=(const EmbreeScene&) = delete;
    ~EmbreeScene()
    {
        if (scene)
            rtcReleaseScene(scene);
        if (device)
            rtcReleaseDevice(device);
    }
    float trace(const Ray& ray) const
    {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit query;
        query.ray.org_x = ray.origin()[0];
        query.ray.org_y = ray.origin()[1];
        query.ray.org_z = ray.origin()[2];
        query.ray.dir_x = ray.direction()[0];
        query.ray.dir_y = ray.direction()[1];
        query.ray.dir_z = ray.direction()[2];
        query.ray.tnear = 0.0f;
        query.ray.tfar = kFar;
        query.ray.mask = 0xFFFFFFFFu;
        query.ray.flags = 0;
        query.ray.time = 0.0f;
        query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &query);
        return query.hit.geomID != RTC_INVALID_GEOMETRY_ID ? query.ray.tfar : kFar;
    }

    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
};

void fillTriangles(RTCDevice device, RTCScene scene, const IndexedTriMesh& mesh)
{
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.getNumVertices()));
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i)
        for (int k = 0; k < 3; ++k)
            vertices[3 * i + k] = mesh.getPositions()[i][k];
    auto* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), mesh.getNumTriangles()));
    for (std::size_t t = 0; t < mesh.getNumTriangles(); ++t) {
        indices[3 * t] = mesh.getTriangles()[t].first;
        indices[3 * t + 1] = mesh.getTriangles()[t].second;
        indices[3 * t + 2] = mesh.getTriangles()[t].third;
    }
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
}

void fillSpheres(RTCDevice device, RTCScene scene, const std::vector<vec3f>& centres)
{
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_SPHERE_POINT);
    auto* points = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 4 * sizeof(float), centres.size()));
    for (std::size_t i = 0; i < centres.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            points[4 * i + k] = centres[i][k];
        points[4 * i + 3] = kParticleRadius;
    }
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
}

/// A committed scene of one geometry; `fill` attaches it.
template <class Fill>
std::unique_ptr<EmbreeScene> embreeScene(Fill&& fill)
{
    auto s = std::make_unique<EmbreeScene>();
    s->device = rtcNewDevice(nullptr);
    s->scene = rtcNewScene(s->device);
    fill(s->device, s->scene);
    rtcCommitScene(s->scene);
    return s;
}

EmbreeScene& embreeTriangles()
{
    static const std::unique_ptr<EmbreeScene> s
        = embreeScene([](RTCDevice device, RTCScene scene) { fillTriangles(device, scene, *triangles().mesh); });
    return *s;
}

EmbreeScene& embreeSpheres()
{
    static const std::unique_ptr<EmbreeScene> s
        = embreeScene([](RTCDevice device, RTCScene scene) { fillSpheres(device, scene, particles().sorted); });
    return *s;
}

/// The two sides agree on every ray: hit or miss alike and the same distance within the float rounding of the
/// two tests. A few rays that graze an edge or a sphere's rim may differ; more than one in 10^4 stops the run.
/// A ray that starts inside a particle sphere is left out: the particle tree reports that sphere at a negative
/// distance (the tracer's convention), the library its exit.
template <class Ours, class Theirs>
void compareSides(const char* what, const Ours& ours, const Theirs& theirs, const RaySet& set)
{
    std::size_t differing = 0;
    std::size_t hits = 0;
    std::size_t inside = 0;
#pragma omp parallel for schedule(dynamic, kChunk) reduction(+ : differing, hits, inside)
    for (std::size_t i = 0; i < set.rays.size(); ++i) {
        const float a = ours.trace(set.rays[i]);
        if (a < 0.0f) {
            ++inside;
            continue;
        }
        const float b = theirs.trace(set.rays[i]);
        if (a < kFar)
            ++hits;
        if ((a < kFar) != (b < kFar) || std::abs(a - b) > 1e-4f * std::max(1.0f, a))
            ++differing;
    }
    std::fprintf(stderr, "%s: %zu rays, %zu hits, %zu start inside, %zu differ\n", what, set.rays.size(), hits, inside,
        differing);
    if (differing * 10000 > set.rays.size()) {
        std::fprintf(stderr, "%s: the two sides disagree\n", what);
        std::abort();
    }
}

void compareAll()
{
    static const bool compared = [] {
        compareSides("triangles, primary rays", triangles(), embreeTriangles(), primaryRays());
        compareSides("triangles, random rays", triangles(), embreeTriangles(), randomRays());
        compareSides("spheres, primary rays", particles(), embreeSpheres(), primaryRays());
        compareSides("spheres, random rays", particles(), embreeSpheres(), randomRays());
        return true;
    }();
    (void)compared;
}
#endif

/// The walk over the scene's copy of its tree and the walk over the tree itself give the same hit (triangle,
/// distance and weights, bit for bit) for every ray; one that differs stops the run.
void compareTriangleWalks(const RaySet& set, const char* what)
{
    const TriangleSide& side = triangles();
    std::size_t differing = 0;
#pragma omp parallel for schedule(dynamic, kChunk) reduction(+ : differing)
    for (std::size_t i = 0; i < set.rays.size(); ++i) {
        const TriangleHit a = side.traceCopy(set.rays[i]);
        const TriangleHit b = side.traceTree(set.rays[i]);
        const bool same = a.first == b.first && a.second.m_Distance == b.second.m_Distance
            && a.second.m_Coordinate == b.second.m_Coordinate && a.second.m_Coordinate2 == b.second.m_Coordinate2
            && a.second.m_Coordinate3 == b.second.m_Coordinate3;
        differing += same ? 0 : 1;
    }
    std::fprintf(stderr, "triangles, %s: the walks over the copy and over the tree differ on %zu of %zu rays\n", what,
        differing, set.rays.size());
    if (differing != 0)
        std::abort();
}

void compareTriangleWalksOnce()
{
    static const bool compared = [] {
        compareTriangleWalks(primaryRays(), "primary rays");
        compareTriangleWalks(randomRays(), "random rays");
        return true;
    }();
    (void)compared;
}

/// Traces every ray of the set in the OpenMP loop both sides share; the hit count keeps the loop honest.
template <class Side>
void traceAll(benchmark::State& state, const Side& side, const RaySet& set)
{
    ThreadScope threads(static_cast<int>(state.range(0)));
    std::size_t hits = 0;
    for (auto _ : state) {
        std::size_t count = 0;
#pragma omp parallel for schedule(dynamic, kChunk) reduction(+ : count)
        for (std::size_t i = 0; i < set.rays.size(); ++i)
            count += side.trace(set.rays[i]) < kFar ? 1 : 0;
        hits = count;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["rays/s"]
        = benchmark::Counter(static_cast<double>(set.rays.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["hits"] = static_cast<double>(hits);
}

template <class Side>
void prepare(Side& side)
{
    (void)side;
    if constexpr (std::is_same_v<Side, TriangleSide>)
        compareTriangleWalksOnce();
#ifdef MERIX_BENCH_HAVE_EMBREE
    compareAll();
#endif
}

void BM_Triangles_Primary(benchmark::State& state)
{
    prepare(triangles());
    traceAll(state, triangles(), primaryRays());
}
void BM_Triangles_Random(benchmark::State& state)
{
    prepare(triangles());
    traceAll(state, triangles(), randomRays());
}
/// The walk over the tree's own nodes and records, which the scene's copy replaces: the figure the copy is
/// measured against.
struct TriangleTreeWalk
{
    float trace(const Ray& ray) const
    {
        const TriangleHit hit = triangles().traceTree(ray);
        return hit.first ? hit.second.m_Distance : kFar;
    }
};

void BM_TreeWalk_Triangles_Primary(benchmark::State& state)
{
    prepare(triangles());
    traceAll(state, TriangleTreeWalk(), primaryRays());
}
void BM_TreeWalk_Triangles_Random(benchmark::State& state)
{
    prepare(triangles());
    traceAll(state, TriangleTreeWalk(), randomRays());
}
void BM_Spheres_Primary(benchmark::State& state)
{
    prepare(particles());
    traceAll(state, particles(), primaryRays());
}
void BM_Spheres_Random(benchmark::State& state)
{
    prepare(particles());
    traceAll(state, particles(), randomRays());
}
BENCHMARK(BM_Triangles_Primary)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Triangles_Random)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_TreeWalk_Triangles_Primary)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_TreeWalk_Triangles_Random)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Spheres_Primary)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Spheres_Random)->Apply(Merix::Bench::oneAndAllThreadArguments);

/// The tree builds: the triangle tree over the cached records, the particle tree over the sorted particles.
void BM_Build_TriangleTree(benchmark::State& state)
{
    ThreadScope threads(static_cast<int>(state.range(0)));
    TriangleSide& side = triangles();
    for (auto _ : state)
        Merix::Core::Renderer::rebuildTriangleScene(side.scene);
}
void BM_Build_ParticleTree(benchmark::State& state)
{
    ThreadScope threads(static_cast<int>(state.range(0)));
    ParticleSide& side = particles();
    for (auto _ : state)
        side.build();
}
BENCHMARK(BM_Build_TriangleTree)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Build_ParticleTree)->Apply(Merix::Bench::oneAndAllThreadArguments);

#ifdef MERIX_BENCH_HAVE_EMBREE
void BM_Embree_Triangles_Primary(benchmark::State& state)
{
    compareAll();
    traceAll(state, embreeTriangles(), primaryRays());
}
void BM_Embree_Triangles_Random(benchmark::State& state)
{
    compareAll();
    traceAll(state, embreeTriangles(), randomRays());
}
void BM_Embree_Spheres_Primary(benchmark::State& state)
{
    compareAll();
    traceAll(state, embreeSpheres(), primaryRays());
}
void BM_Embree_Spheres_Random(benchmark::State& state)
{
    compareAll();
    traceAll(state, embreeSpheres(), randomRays());
}
BENCHMARK(BM_Embree_Triangles_Primary)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Embree_Triangles_Random)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Embree_Spheres_Primary)->Apply(Merix::Bench::oneAndAllThreadArguments);
BENCHMARK(BM_Embree_Spheres_Random)->Apply(Merix::Bench::oneAndAllThreadArguments);

/// The library's commit of the same primitives; its thread count follows the process (its own task system).
void BM_Embree_Commit_Triangles(benchmark::State& state)
{
    for (auto _ : state) {
        auto s = embreeScene([](RTCDevice device, RTCScene scene) { fillTriangles(device, scene, *triangles().mesh); });
        benchmark::DoNotOptimize(s->scene);
    }
}
void BM_Embree_Commit_Spheres(benchmark::State& state)
{
    for (auto _ : state) {
        auto s = embreeScene([](RTCDevice device, RTCScene scene) { fillSpheres(device, scene, particles().sorted); });
        benchmark::DoNotOptimize(s->scene);
    }
}
BENCHMARK(BM_Embree_Commit_Triangles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Embree_Commit_Spheres)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

} // namespace
