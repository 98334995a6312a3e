#pragma once

// The parallel stable sort. It shares every step with the parallel sort of parallel_sort.h and differs
// only in sorting serially and per bucket with std::stable_sort. The exchange partition swaps elements,
// so on the parallel path equal elements can leave their input order: the result is ordered and, for
// one input and thread count, always the same (whatever the OpenMP team), but stable only on the serial
// path (fewer than 512 elements or than two per thread) or with one thread.

#include "core/parallel/parallel_sort.h"

namespace Merix::Core::Sorting {

/// The pivots of the parallel stable sort: those of `_find_pivots`. Its samples are sorted unstably,
/// which can only pick another of several equal samples, and equal pivots split alike.
template <class It, class Comp>
void _find_pivots_stable(
    It first, It last, std::vector<SortValue<It>>& pivots, Comp comp, unsigned threads, unsigned oversampling)
{
    _find_pivots(first, last, pivots, comp, threads, oversampling);
}

/// The partition of the parallel stable sort: that of the parallel sort (it is not stable).
template <class It, class Comp>
void _partition_range_by_pivots_stable(
    It first, It last, const std::vector<SortValue<It>>& pivots, BucketList<It>& buckets, Comp comp, unsigned threads)
{
    _partition_range_by_pivots(first, last, pivots, buckets, comp, threads);
}

/// Sorts bucket entries 0 to threads - 1 with std::stable_sort, shared statically over one OpenMP team.
template <class It, class Comp>
void ompStableSort(BucketList<It>& buckets, Comp comp, unsigned threads)
{
    Detail::sortBuckets<true>(buckets, comp, threads);
}

/// Sorts [first, last) in place: std::stable_sort below the thresholds of `parallelSort`; otherwise
/// pivots from a sorted sample split the range into one bucket per thread, which are sorted side by side
/// with std::stable_sort. A thread count of 0 counts as 1.
template <class It, class Comp>
void parallelStableSort(It first, It last, Comp comp, uint32_t threads)
{
    Detail::pivotPartitionedSort<true>(first, last, comp, threads);
}

} // namespace Merix::Core::Sorting
