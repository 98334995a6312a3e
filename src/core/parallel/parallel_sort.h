#pragma once

// The pivot-partitioned parallel sorts. Both open their OpenMP regions themselves, from the calling
// thread, with the default team size; the thread count they are given sets only the number of buckets,
// so their result depends on the input and that count, never on the team or on scheduling.

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace Merix::Core::Sorting {

namespace Detail {

/// ⌊log2 n⌋, 0 for n <= 1.
constexpr uint64_t floorLog2(uint64_t n)
{
    uint64_t log = 0;
    while (n > 1) {
        n >>= 1;
        ++log;
    }
    return log;
}

/// The entry test shared by the parallel sorts: at least two elements per bucket and n·⌊log2 n⌋ above
/// 4095 (512 elements or more). The products are formed in 64 bits, so no thread count wraps around.
constexpr bool takesParallelPath(uint64_t n, uint32_t threads)
{
    return n >= 2 * static_cast<uint64_t>(threads) && n * floorLog2(n) > 4095;
}

} // namespace Detail

template <class It>
using SortValue = typename std::iterator_traits<It>::value_type;
template <class It>
using BucketList = std::vector<std::pair<It, It>>;

/// Fills `pivots` with threads - 1 ascending pivots: evenly spaced quantiles of threads × oversampling
/// samples taken at fixed positions (the oversampling halved while the sample would exceed the range).
/// Needs threads >= 1 and at least 2 × threads elements.
template <class It, class Comp>
void _find_pivots(
    It first, It last, std::vector<SortValue<It>>& pivots, Comp comp, unsigned threads, unsigned oversampling);

/// Exchange partition: moves the elements e with comp(e, pivot) to the front and returns the first
/// position of the rest. Does not keep the order of the elements it swaps.
template <class It, class Comp>
It _pivot_range(It first, It last, SortValue<It> pivot, Comp comp);

/// Splits [first, last) in place into 2^⌊log2 threads⌋ consecutive buckets by recursive halving, one
/// parallel region per level, and writes them to the first entries of `buckets`. Needs threads >= 1,
/// threads - 1 pivots and at least that many bucket entries.
template <class It, class Comp>
void _partition_range_by_pivots(
    It first, It last, const std::vector<SortValue<It>>& pivots, BucketList<It>& buckets, Comp comp, unsigned threads);

/// Sorts bucket entries 0 to threads - 1 with std::sort, shared statically over one OpenMP team.
template <class It, class Comp>
void ompSort(BucketList<It>& buckets, Comp comp, unsigned threads);

/// Sorts [first, last) in place, unstably: pivots from a sorted sample split the range into one bucket
/// per thread, and the buckets are sorted side by side with std::sort. Below the size thresholds it is
/// std::sort. A thread count of 0 counts as 1.
template <class It, class Comp>
void parallelSort(It first, It last, Comp comp, uint32_t threads);

/// Sorts [first, last) in place with the help of `scratch`, which must hold at least last - first
/// elements and not overlap the range: a parallel counting scatter into 64 buckets in the scratch,
/// further halving up to the OpenMP maximum thread count rounded up to a power of two, dynamic bucket
/// sorts and a parallel copy back. The scratch ends holding the sorted elements too. Elements must be
/// trivially copyable. Below 2 × (bucket count) elements it is std::sort.
template <class It, class ScratchIt, class Comp>
void parallelSortWithCache(It first, It last, ScratchIt scratch, Comp comp);

} // namespace Merix::Core::Sorting

#define MERIX_PARALLEL_SORT_PARTS
#include "core/parallel/parallel_sort_impl.h"
