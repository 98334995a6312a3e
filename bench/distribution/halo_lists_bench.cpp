// The send lists of the halo exchange (the border particles for each neighbouring worker) for 10^6 particles
// in the unit cube with neighbours beyond x = 1 and y = 1, a radius of one spacing: about 2 % border particles.
// Beside it the plain way: every position tested against every grown box, in parallel, per-thread lists joined
// in thread order.

#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/spatial/halo_send_lists.h"
#include "core/spatial/particle_bvh.h"
#include "particle_lattice.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Merix::Bench::lattice;
using Merix::Bench::scalingThreadArguments;
using Merix::Bench::ThreadScope;
using Merix::Core::AABB;
using Merix::Core::ParticleBVH;
using Merix::Math::vec3f;

constexpr float kFar = 10000.0f;

/// The neighbours' ownership boxes grown by the radius.
std::vector<AABB> neighborBoxes()
{
    const float r = Merix::Bench::kSpacing;
    return { AABB(vec3f(1.0f - r, -kFar - r, -kFar - r), vec3f(kFar + r, kFar + r, kFar + r)),
        AABB(vec3f(-kFar - r, 1.0f - r, -kFar - r), vec3f(1.0f + r, kFar + r, kFar + r)) };
}

ParticleBVH& tree()
{
    static ParticleBVH instance = [] {
        ParticleBVH built;
        lattice().attach(built.m_container);
        built.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 512));
        built.recomputeBoundingVolumes();
        return built;
    }();
    return instance;
}

void BM_SendListsByTree(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    ParticleBVH& particles = tree();
    // The collider's chunk ratio: ten chunks per thread.
    particles.m_nodeChunkSize = -1;
    particles.setupNodeChunkCache(10.0f, 0);
    const vec3f* positions = lattice().set.positions().data();
    const std::vector<AABB> boxes = neighborBoxes();
    std::vector<std::vector<std::uint32_t>> lists(boxes.size());
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    for (auto _ : state) {
        queues.clear();
        for (std::size_t n = 0; n < boxes.size(); ++n) {
            lists[n].clear();
            Merix::Core::appendSendListQueue(particles, positions, boxes[n], &lists[n], queues);
        }
        ParallelUtils::mergedExecution(queues);
        benchmark::DoNotOptimize(lists.data());
    }
    state.counters["border"] = static_cast<double>(lists[0].size() + lists[1].size());
}

void BM_SendListsByScan(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const vec3f* positions = lattice().set.positions().data();
    const auto count = static_cast<std::int64_t>(lattice().set.numItems());
    const std::vector<AABB> boxes = neighborBoxes();
    const int numThreads = static_cast<int>(state.range(0));
    std::vector<std::vector<std::vector<std::uint32_t>>> local(
        static_cast<std::size_t>(numThreads), std::vector<std::vector<std::uint32_t>>(boxes.size()));
    std::vector<std::vector<std::uint32_t>> lists(boxes.size());
    for (auto _ : state) {
#pragma omp parallel num_threads(numThreads)
        {
            auto& mine = local[static_cast<std::size_t>(omp_get_thread_num())];
            for (auto& list : mine)
                list.clear();
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < count; ++i)
                for (std::size_t n = 0; n < boxes.size(); ++n)
                    if (boxes[n].isInside(positions[i]))
                        mine[n].push_back(static_cast<std::uint32_t>(i));
        }
        for (std::size_t n = 0; n < boxes.size(); ++n) {
            lists[n].clear();
            for (const auto& perThread : local)
                lists[n].insert(lists[n].end(), perThread[n].begin(), perThread[n].end());
        }
        benchmark::DoNotOptimize(lists.data());
    }
    state.counters["border"] = static_cast<double>(lists[0].size() + lists[1].size());
}

BENCHMARK(BM_SendListsByTree)->Apply(scalingThreadArguments);
BENCHMARK(BM_SendListsByScan)->Apply(scalingThreadArguments);

} // namespace
