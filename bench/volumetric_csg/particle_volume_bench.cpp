// The particle signed-distance volume on a jittered cubic block of 10^5 and 10^6 particles (spacing s, r = s/2,
// R = 5r, iso = r, cells of r), on one thread and on every core:
// (a) `ParticleVolume` construction plus threaded `sampleVolumeByCellSize`, methods ZhouBridson and Solenthaler,
//     beside the same Zhou–Bridson values and normals on a dense grid of the same cells over the same box
//     (dense_zhou_bridson_grid.h);
// (b) the scalar and the four-lane Solenthaler fill on the same grid leaves, on one thread.
// The ratios within each pair are the figures that matter.

#include "bench_support.h"
#include "core/buffers/buffer_set.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"
#include "dense_zhou_bridson_grid.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::Area;
using Merix::Core::BufferSet;
using Merix::Core::GridNode;
using Merix::Core::OctreeHermite;
using Merix::Core::ParticleVolume;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;
using Merix::Bench::threadArguments;
using Merix::Bench::ThreadScope;

constexpr float kSpacing = 1.0f;
constexpr float kParticleRadius = 0.5f * kSpacing;
constexpr float kSmoothingRadius = 5.0f * kParticleRadius;
constexpr float kIsoRadius = kParticleRadius;
constexpr float kCellSize = kParticleRadius;

struct Block
{
    std::vector<vec3f> points;
    BufferSet set;
};

/// n³ particles at spacing s, each moved by up to 0.1 s per axis.
const Block& block(long count)
{
    static std::map<long, std::unique_ptr<Block>> blocks;
    auto& stored = blocks[count];
    if (!stored) {
        stored = std::make_unique<Block>();
        stored->points = Merix::Bench::jitteredBlock(count, kSpacing);
        stored->set.addUniqueBuffer<vec3f>("Position", true);
        stored->set.resize(stored->points.size());
        std::copy(
            stored->points.begin(), stored->points.end(), stored->set.getTypedBuffer<vec3f>("Position")->typedData());
    }
    return *stored;
}

std::shared_ptr<ParticleVolume> makeVolume(const Block& b, int method)
{
    auto volume = std::make_shared<ParticleVolume>(kSmoothingRadius, kIsoRadius, kParticleRadius, b.set, false);
    volume->m_sdfMethod = method;
    return volume;
}

/// Args: particles, method (0 ZhouBridson, 1 Solenthaler), threads.
void BM_ParticleVolumeSampling(benchmark::State& state)
{
    const Block& b = block(state.range(0));
    const ThreadScope threads(static_cast<int>(state.range(2)));
    std::size_t leaves = 0;
    for (auto _ : state) {
        const auto volume = makeVolume(b, static_cast<int>(state.range(1)));
        const auto octree = OctreeHermite::sampleVolumeByCellSize(volume, kCellSize, true, false, false);
        leaves = static_cast<std::size_t>(octree->countLeaves());
        benchmark::DoNotOptimize(octree.get());
    }
    state.counters["gridLeaves"] = static_cast<double>(leaves);
}
BENCHMARK(BM_ParticleVolumeSampling)->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 100000, 0 }, { 100000, 1 }, { 1000000, 0 }, { 1000000, 1 } });
});

/// Args: particles, threads. The dense reference over the box the volume reports.
void BM_DenseZhouBridsonBaseline(benchmark::State& state)
{
    const Block& b = block(state.range(0));
    const AABB box = makeVolume(b, 0)->getAABB();
    const ThreadScope threads(static_cast<int>(state.range(1)));
    Merix::Bench::DenseZhouBridsonGrid grid;
    for (auto _ : state) {
        Merix::Bench::computeDenseZhouBridson(b.points, box, kCellSize, kSmoothingRadius, kIsoRadius, grid);
        benchmark::DoNotOptimize(grid.values.data());
    }
    state.counters["samples"] = static_cast<double>(grid.values.size());
}
BENCHMARK(BM_DenseZhouBridsonBaseline)->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 100000 }, { 1000000 } });
});

/// The grid leaves of the 10^5 block, each filled by the scalar or the four-lane Solenthaler fill on one thread.
struct LeafSet
{
    std::shared_ptr<ParticleVolume> volume;
    std::shared_ptr<OctreeHermite> octree;
    std::vector<Area> areas;
};

const LeafSet& leafSet()
{
    static const LeafSet leaves = [] {
        LeafSet set;
        set.volume = makeVolume(block(100000), ParticleVolume::kSolenthaler);
        set.octree = OctreeHermite::sampleVolumeByCellSize(set.volume, kCellSize, true, false, false);
        set.octree->ensureHasGridNodesArray();
        for (const GridNode* node : set.octree->m_gridNodes)
            set.areas.push_back(node->m_area);
        return set;
    }();
    return leaves;
}

template <bool Simd>
void BM_FillSolenthaler(benchmark::State& state)
{
    const LeafSet& leaves = leafSet();
    const ThreadScope threads(1);
    GridNode node(false);
    for (auto _ : state) {
        for (const Area& area : leaves.areas) {
            if constexpr (Simd)
                leaves.volume->fillSolenthaler_Simd(area, leaves.octree.get(), &node);
            else
                leaves.volume->fillSolenthaler(area, leaves.octree.get(), &node);
            benchmark::DoNotOptimize(node.m_surfaceEdges.data());
        }
    }
    state.counters["leaves"] = static_cast<double>(leaves.areas.size());
}
BENCHMARK(BM_FillSolenthaler<false>)->Name("BM_FillSolenthaler_Scalar")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillSolenthaler<true>)->Name("BM_FillSolenthaler_Simd")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
