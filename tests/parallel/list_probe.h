#pragma once

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Merix::Test {

/// Runs a list over `items` items on at least two threads (a dynamic map with per-thread partial sums and
/// an ordered fold) and tells whether every item ran exactly once and the sum came out right.
inline bool listCoversEveryItemOnce(std::size_t items)
{
    std::vector<int> hits(items, 0);
    long long sum = 0;
    auto zero = [](int) { return 0LL; };
    ParallelUtils::OpList<unsigned char, decltype(zero)> list(std::max(2, Core::OMP::get_max_threads()), zero);
    list.mapWithLocalData(
        items,
        [&hits](std::size_t i, long long& partial) {
            ++hits[i];
            partial += static_cast<long long>(i);
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    list.addFold([&sum](long long& partial) { sum += partial; }, ParallelUtils::FoldOrdered);
    list.execute();
    const auto n = static_cast<long long>(items);
    return std::all_of(hits.begin(), hits.end(), [](int hit) { return hit == 1; }) && sum == n * (n - 1) / 2;
}

} // namespace Merix::Test
