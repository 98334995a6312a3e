// The rebuild of a particle tree (pools warm) over 10^6 particles of a jittered lattice, Morton keys sorted
// once outside the timing, with the fluid trees' policy (4096 nodes per block, 512 tasks before a one-level
// pass goes parallel), on one thread and on every core; beside it a plain serial recursive build of the
// same splits into a std::vector. The ratios of the pairs are the figures that matter.

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/particle_bvh.h"
#include "particle_lattice.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Merix::Bench::buildSerial;
using Merix::Bench::lattice;
using Merix::Bench::scalingThreadArguments;
using Merix::Bench::ThreadScope;

using Merix::Core::BufferSet;
using Merix::Core::BVHNode;
using Merix::Core::BVHParticleContainer;
using Merix::Core::IdPair64;
using Merix::Core::ParticleBVH;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

void BM_TreeRebuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    ParticleBVH tree;
    lattice().attach(tree.m_container);
    const ParticleBVH::ThreadedBuildInterface policy(4096, 512);
    tree.buildBVH(policy); // warms the pools
    for (auto _ : state) {
        tree.buildBVH(policy);
        benchmark::DoNotOptimize(tree.root()->m_left);
    }
    unsigned inner = 0;
    unsigned leaves = 0;
    tree.getStatistics(inner, leaves);
    state.counters["leaves"] = leaves;
    state.SetItemsProcessed(state.iterations() * std::int64_t(tree.m_container.m_numElements));
}
BENCHMARK(BM_TreeRebuild)->Apply(scalingThreadArguments);

void BM_SerialRecursiveBaseline(benchmark::State& state)
{
    BVHParticleContainer container;
    lattice().attach(container);
    std::vector<BVHNode> nodes;
    // Room for every node, so no element moves while children point at each other.
    nodes.reserve(2 * std::size_t(container.m_numElements));
    for (auto _ : state) {
        nodes.clear();
        BVHNode* root = &nodes.emplace_back();
        root->m_begin = 0;
        root->m_end = container.m_numElements;
        buildSerial(nodes, root, container);
        benchmark::DoNotOptimize(nodes.data());
    }
    state.counters["nodes"] = double(nodes.size());
    state.SetItemsProcessed(state.iterations() * std::int64_t(container.m_numElements));
}
BENCHMARK(BM_SerialRecursiveBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
