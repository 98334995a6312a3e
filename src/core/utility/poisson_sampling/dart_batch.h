#pragma once

#include <cstddef>
#include <utility>

namespace Merix::Core::PoissonSampling {

/// The tasks [begin, end) of a dart batch that thread `thread` of `threads` evaluates: contiguous blocks in
/// thread order, the first (tasks mod threads) threads one task more, so the results stay in task order.
inline std::pair<std::size_t, std::size_t> taskBlock(std::size_t tasks, int threads, int thread)
{
    const auto team = static_cast<std::size_t>(threads);
    const auto index = static_cast<std::size_t>(thread);
    const std::size_t share = tasks / team;
    const std::size_t remainder = tasks % team;
    const std::size_t begin = index < remainder ? index * (share + 1) : remainder + index * share;
    return { begin, begin + share + (index < remainder ? 1 : 0) };
}

/// Bucket count of the small grid that holds the samples accepted so far in one batch's merge.
inline constexpr unsigned kBatchBuckets = 4099;

} // namespace Merix::Core::PoissonSampling
