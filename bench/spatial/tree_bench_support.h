#pragma once

// Pieces shared by the tree benchmarks: the thread counts they run on, a scope that sets the OpenMP thread
// count, and the plain serial recursive build that the tree builds are measured against.

#include "core/parallel/omp_wrappers.h"
#include "core/utility/bvh/bvh_node.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace Merix::Bench {

/// One thread, every core, and the powers of two between them to show the scaling.
inline void scalingThreadArguments(benchmark::internal::Benchmark* benchmark)
{
    const int cores = Core::OMP::get_num_procs();
    for (int threads = 1; threads < cores; threads *= 2)
        benchmark->Arg(threads);
    benchmark->Arg(cores);
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

/// One thread and every core: the pair whose ratio is the parallel speed-up.
inline void oneAndAllThreadArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1);
    if (Core::OMP::get_num_procs() > 1)
        benchmark->Arg(Core::OMP::get_num_procs());
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

/// Sets the OpenMP maximum thread count for its lifetime.
class ThreadScope
{
public:
    explicit ThreadScope(int threads)
        : m_previous(Core::OMP::get_max_threads())
    {
        Core::OMP::set_num_threads(threads);
    }
    ~ThreadScope() { Core::OMP::set_num_threads(m_previous); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int m_previous;
};

/// The splits of `container`, depth first into one vector reserved for every node (so no node moves while
/// children point at each other): the floor of what a build costs on one thread.
template <class Container>
void buildSerial(std::vector<Core::BVHNode>& nodes, Core::BVHNode* node, Container& container)
{
    const std::uint32_t split = container.partitionData(node, 1);
    if (node->m_begin < split && split < node->m_end) {
        node->m_type = Core::BVHNode::kTypeInner;
        Core::BVHNode* left = &nodes.emplace_back();
        left->m_begin = node->m_begin;
        left->m_end = split;
        node->m_left = left;
        buildSerial(nodes, left, container);
        Core::BVHNode* right = &nodes.emplace_back();
        right->m_begin = split;
        right->m_end = node->m_end;
        node->m_right = right;
        buildSerial(nodes, right, container);
    } else {
        node->m_type = Core::BVHNode::kTypeLeaf;
    }
}

/// Inner nodes plus leaves of a built tree.
template <class Tree>
unsigned nodeCount(const Tree& tree)
{
    unsigned inner = 0;
    unsigned leaves = 0;
    tree.getStatistics(inner, leaves);
    return inner + leaves;
}

} // namespace Merix::Bench
