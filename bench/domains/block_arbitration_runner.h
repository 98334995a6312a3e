#pragma once

// The collider's pass for the domain benchmarks: blocks of particles through the block arbitration.

#include "core/domains/simulation_domain_boundary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Bench {

/// Every benchmark iteration runs all particles of `p` (velocities `v`) through `arbitration` in blocks, one working
/// block per thread, and copies the verdicts into `results`.
inline void runBlocks(benchmark::State& state, int threads,
    const Core::SimulationDomainBoundary::BlockArbitration& arbitration, const std::vector<Math::vec3f>& p,
    const std::vector<Math::vec3f>& v, std::vector<std::uint8_t>& results)
{
    using Domain = Core::SimulationDomainBoundary;
    constexpr std::size_t kBlock = Domain::kBlockSize;
    const std::size_t total = p.size();
    const auto blocks = static_cast<std::ptrdiff_t>((total + kBlock - 1) / kBlock);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        {
            auto block = std::make_unique<Domain::BlockArbitration::Block>();
            // The end of the region is the pass's one barrier, as in the plain loops and in the collider's pass.
#pragma omp for schedule(static) nowait
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                const std::size_t first = static_cast<std::size_t>(b) * kBlock;
                const std::size_t count = std::min(kBlock, total - first);
                arbitration.handle(p.data() + first, v.data() + first, count, *block);
                std::copy_n(block->results.begin(), count, results.begin() + static_cast<std::ptrdiff_t>(first));
            }
        }
        benchmark::ClobberMemory();
    }
}

} // namespace Merix::Bench
