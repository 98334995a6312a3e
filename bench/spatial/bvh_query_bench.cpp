// (a) The refit of the 10^6-particle tree on one thread and on every core, beside a plain serial recursive
// post-order refit of the same nodes. (b) The closest particle for 10^6 query points (the particles moved by
// a tenth of the spacing, start radius two spacings) in a plain OpenMP loop, beside a k-d tree library's
// nearest-neighbour search (leaf size 10, k = 1) on the same points, queries and threads. The ratios of the
// pairs are the figures that matter.

#include "core/parallel/omp_wrappers.h"
#include "core/spatial/particle_bvh.h"
#include "kdtree_points.h"
#include "particle_lattice.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Merix::Bench::kSpacing;
using Merix::Bench::lattice;
using Merix::Bench::ThreadScope;
using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::ClosestLeafResult;
using Merix::Core::ParticleBVH;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

void threadArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1);
    if (OMP::get_num_procs() > 1)
        benchmark->Arg(OMP::get_num_procs());
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

/// The tree over the lattice, built once with its boxes.
ParticleBVH& tree()
{
    static ParticleBVH instance = [] {
        ParticleBVH t;
        lattice().attach(t.m_container);
        t.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 512));
        t.recomputeBoundingVolumes();
        return t;
    }();
    return instance;
}

void BM_Refit(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    ParticleBVH& t = tree();
    t.m_nodeChunkSize = -1; // cut for this thread count
    t.m_nodeChunks.clear();
    for (auto _ : state) {
        t.recomputeBoundingVolumes();
        benchmark::DoNotOptimize(t.root()->m_aabb);
    }
    state.counters["chunks"] = double(t.m_nodeChunks.size());
    state.SetItemsProcessed(state.iterations() * std::int64_t(t.m_container.m_numElements));
}
BENCHMARK(BM_Refit)->Apply(threadArguments);

void refitSerial(BVHNode* node, const vec3f* positions)
{
    if (node->isInner()) {
        refitSerial(node->m_left, positions);
        refitSerial(node->m_right, positions);
        node->m_aabb = node->m_left->m_aabb;
        node->m_aabb.merge(node->m_right->m_aabb);
    } else {
        AABB box;
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
            box.insertPoint(positions[i]);
        node->m_aabb = box;
    }
}

void BM_RefitSerialRecursiveBaseline(benchmark::State& state)
{
    ParticleBVH& t = tree();
    const vec3f* positions = t.m_container.m_positions.data();
    for (auto _ : state) {
        refitSerial(t.root(), positions);
        benchmark::DoNotOptimize(t.root()->m_aabb);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(t.m_container.m_numElements));
}
BENCHMARK(BM_RefitSerialRecursiveBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Every particle moved by a tenth of the spacing in a random direction.
const std::vector<vec3f>& queries()
{
    static const std::vector<vec3f> instance = [] {
        const vec3f* p = tree().m_container.m_positions.data();
        const std::size_t n = tree().m_container.m_numElements;
        std::mt19937 random(7);
        std::normal_distribution<float> direction(0.0f, 1.0f);
        std::vector<vec3f> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            vec3f d(direction(random), direction(random), direction(random));
            d = d * (0.1f * kSpacing / d.length());
            out[i] = p[i] + d;
        }
        return out;
    }();
    return instance;
}

void BM_ClosestLeaf(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const ParticleBVH& t = tree();
    const std::vector<vec3f>& q = queries();
    const long n = static_cast<long>(q.size());
    const float radius2 = (2.0f * kSpacing) * (2.0f * kSpacing);
    std::vector<std::uint32_t> found(q.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) {
            ClosestLeafResult result(radius2);
            t.getClosestLeaf(t.root(), q[i], result, ClosestLeafResult::kNoIndex);
            found[i] = result.m_index;
        }
        benchmark::DoNotOptimize(found.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ClosestLeaf)->Apply(threadArguments);

#ifdef MERIX_BENCH_HAVE_NANOFLANN
/// The lattice's positions as the k-d tree library reads them.
using PointCloud = Merix::Bench::KDTreePoints;

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3>;

void BM_KDTreeNearestBaseline(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const PointCloud cloud { tree().m_container.m_positions.data(), tree().m_container.m_numElements };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    const std::vector<vec3f>& q = queries();
    const long n = static_cast<long>(q.size());
    std::vector<unsigned> found(q.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) {
            unsigned index_ = 0;
            float distance = 0.0f;
            const float point[3] = { q[i][0], q[i][1], q[i][2] };
            index.knnSearch(point, 1, &index_, &distance);
            found[i] = index_;
        }
        benchmark::DoNotOptimize(found.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KDTreeNearestBaseline)->Apply(threadArguments);
#endif

} // namespace
