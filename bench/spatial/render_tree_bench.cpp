// The ray tracer's tree builds, on one thread and on every core: the triangle tree over the 2·10^5 records of the
// noisy sphere, beside the fast triangle scene's tree over the same triangles (both refill their element list
// and build; neither recomputes its mesh cache), and the segment tree over 10^6 segments of random polylines.
// The figures that matter: triangle tree / fast scene tree at equal threads, and each build on every core
// against one thread.

#include "core/geometry/line_geometry.h"
#include "core/geometry/mesh_cache.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/render_hierarchies.h"
#include "core/spatial/bvh_scene.h"
#include "noisy_sphere.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Bench::ThreadScope;
using Merix::Core::BVHScene;
using Merix::Core::LineGeometry;
using Merix::Core::LineSegment;
using Merix::Core::MeshCache;
using Merix::Core::TransformedLineGeometry;
using Merix::Core::TriangleSurfaceFast;
using Merix::Core::Renderer::LineSegmentHierarchy;
using Merix::Core::Renderer::TriangleHierarchy;
using Merix::Core::Renderer::TriangleSurface;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

constexpr std::size_t kSegments = 1000000;
constexpr std::size_t kSegmentsPerPolyline = 100;

const MeshCache<TriangleSurface>& sphereCache()
{
    static const auto cache = [] {
        auto c = std::make_shared<MeshCache<TriangleSurface>>();
        c->m_Mesh = &Merix::Bench::noisySphere();
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        c->computeCache(&list);
        list.execute();
        return c;
    }();
    return *cache;
}

/// Random polylines in the unit cube, in two geometries of different line widths.
const std::vector<std::unique_ptr<TransformedLineGeometry>>& polylines()
{
    // The placed copies read their sources in place, so the sources live as long as the copies.
    static std::vector<std::unique_ptr<LineGeometry>> sources;
    static const auto geometries = [] {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::uniform_real_distribution<float> step(-0.004f, 0.004f);
        sources.push_back(std::make_unique<LineGeometry>());
        sources.push_back(std::make_unique<LineGeometry>());
        const LineGeometry::Color white(255, 255, 255, 255);
        vec3f p;
        for (std::size_t i = 0; i < kSegments; ++i) {
            if (i % kSegmentsPerPolyline == 0)
                p = vec3f(u(random), u(random), u(random));
            const vec3f q = p + vec3f(step(random), step(random), step(random));
            sources[(i / kSegmentsPerPolyline) % 2]->addLine(p, q, white, white);
            p = q;
        }
        std::vector<std::unique_ptr<TransformedLineGeometry>> out;
        for (std::size_t g = 0; g < sources.size(); ++g) {
            out.push_back(std::make_unique<TransformedLineGeometry>(sources[g].get(), Merix::Math::matrix44f()));
            out.back()->setTraceWidth(g == 0 ? 0.01f : 0.002f);
        }
        return out;
    }();
    return geometries;
}

void BM_TriangleHierarchyBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const MeshCache<TriangleSurface>& cache = sphereCache();
    TriangleHierarchy tree;
    for (auto _ : state) {
        auto& elements = tree.m_container.m_elements;
        elements.clear();
        elements.reserve(cache.m_Surfaces.size());
        for (const TriangleSurface& record : cache.m_Surfaces)
            elements.push_back(&record);
        Merix::Core::Renderer::buildHierarchy(tree);
        benchmark::DoNotOptimize(tree.root()->m_aabb);
    }
    state.counters["nodes"] = Merix::Bench::nodeCount(tree);
}
BENCHMARK(BM_TriangleHierarchyBuild)->Apply(Merix::Bench::oneAndAllThreadArguments);

/// The reference: the fast triangle scene's tree over the same triangles.
void BM_FastSceneTreeBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    BVHScene<TriangleSurfaceFast> scene;
    auto cache = std::make_shared<MeshCache<TriangleSurfaceFast>>();
    cache->m_Mesh = &Merix::Bench::noisySphere();
    scene.addMeshCache(cache);
    for (auto _ : state) {
        scene.buildBVH();
        benchmark::DoNotOptimize(scene.m_bvh->root()->m_aabb);
    }
    state.counters["nodes"] = Merix::Bench::nodeCount(*scene.m_bvh);
}
BENCHMARK(BM_FastSceneTreeBuild)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_LineSegmentHierarchyBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const auto& geometries = polylines();
    LineSegmentHierarchy tree;
    for (auto _ : state) {
        auto& elements = tree.m_container.m_elements;
        elements.clear();
        elements.reserve(kSegments);
        for (const auto& geometry : geometries)
            for (const LineSegment& segment : geometry->segments())
                elements.push_back(&segment);
        Merix::Core::Renderer::buildHierarchy(tree);
        benchmark::DoNotOptimize(tree.root()->m_aabb);
    }
    state.counters["nodes"] = Merix::Bench::nodeCount(tree);
}
BENCHMARK(BM_LineSegmentHierarchyBuild)->Apply(Merix::Bench::oneAndAllThreadArguments);

} // namespace
