#pragma once

#ifndef MERIX_PARALLEL_SORT_PARTS
#error "core/parallel/parallel_sort_impl.h is part of core/parallel/parallel_sort.h; include that header"
#endif

// Template bodies of the pivot-partitioned parallel sorts; included at the end of parallel_sort.h.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/parallel_utils.h"
#include "core/parallel/partition_n_copy.h"
#include "core/utility/math/math_utils.h"

#include <algorithm>

namespace Merix::Core::Sorting {

template <class It, class Comp>
void _find_pivots(
    It first, It last, std::vector<SortValue<It>>& pivots, Comp comp, unsigned threads, unsigned oversampling)
{
    using Difference = typename std::iterator_traits<It>::difference_type;
    const auto n = static_cast<uint64_t>(last - first);
    uint64_t sampleCount = static_cast<uint64_t>(threads) * oversampling;
    while (sampleCount > n) {
        oversampling >>= 1;
        sampleCount = static_cast<uint64_t>(threads) * oversampling;
    }

    pivots.clear();
    pivots.reserve(threads - 1);

    std::vector<SortValue<It>> samples;
    samples.reserve(sampleCount);
    // Position ⌊i (n - 1) / (m - 1)⌋: the first and the last element are always sampled.
    uint64_t numerator = 0;
    for (uint64_t i = 0; i < sampleCount; ++i, numerator += n - 1)
        samples.push_back(first[static_cast<Difference>(numerator / (sampleCount - 1))]);
    std::sort(samples.begin(), samples.end(), comp);

    for (uint64_t k = 1; k < threads; ++k)
        pivots.push_back(samples[sampleCount * k / threads]);
}

template <class It, class Comp>
It _pivot_range(It first, It last, SortValue<It> pivot, Comp comp)
{
    while (first < last) {
        if (comp(*first, pivot)) {
            ++first;
            continue;
        }
        --last;
        while (last > first && !comp(*last, pivot))
            --last;
        std::iter_swap(first, last);
    }
    return last;
}

template <class It, class Comp>
void _partition_range_by_pivots(
    It first, It last, const std::vector<SortValue<It>>& pivots, BucketList<It>& buckets, Comp comp, unsigned threads)
{
    std::vector<It> boundaries { first, last };
    buckets[0] = { first, last };

    for (int64_t level = 1; (int64_t { 1 } << level) <= static_cast<int64_t>(threads); ++level) {
        const int64_t ranges = int64_t { 1 } << (level - 1);
        const int64_t stride = static_cast<int64_t>(threads >> level);
        const auto base = static_cast<int64_t>(boundaries.size());
        boundaries.resize(static_cast<std::size_t>(base + ranges));

#pragma omp parallel for schedule(static)
        for (int64_t j = 0; j < ranges; ++j) {
            const auto& bucket = buckets[static_cast<std::size_t>(j)];
            boundaries[static_cast<std::size_t>(base + j)] = _pivot_range(
                bucket.first, bucket.second, pivots[static_cast<std::size_t>((2 * j + 1) * stride - 1)], comp);
        }

        // Equal positions (a split that left one side empty) are interchangeable.
        std::sort(boundaries.begin(), boundaries.end());
        for (std::size_t i = 0; i + 1 < boundaries.size(); ++i)
            buckets[i] = { boundaries[i], boundaries[i + 1] };
    }
}

namespace Detail {

/// Sorts bucket entries 0 to threads - 1, shared statically over one OpenMP team; with `Stable` each
/// bucket is sorted with std::stable_sort, else with std::sort. Empty entries are left alone.
template <bool Stable, class It, class Comp>
void sortBuckets(BucketList<It>& buckets, Comp comp, unsigned threads)
{
    const auto count = static_cast<int64_t>(threads);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        const auto& bucket = buckets[static_cast<std::size_t>(i)];
        if (bucket.first == bucket.second)
            continue;
        if constexpr (Stable)
            std::stable_sort(bucket.first, bucket.second, comp);
        else
            std::sort(bucket.first, bucket.second, comp);
    }
}

/// The driver of the parallel sort and the parallel stable sort: the entry test, the pivots, the
/// partition into one bucket per thread and the bucket sorts. With `Stable` the serial path and the
/// buckets use std::stable_sort; the partition is the same exchange partition either way, so on the
/// parallel path equal elements can change their order even then.
template <bool Stable, class It, class Comp>
void pivotPartitionedSort(It first, It last, Comp comp, uint32_t threads)
{
    // With no thread the bucket list would be empty and the partition would write past it.
    if (threads == 0)
        threads = 1;
    if (!takesParallelPath(static_cast<uint64_t>(last - first), threads)) {
        if constexpr (Stable)
            std::stable_sort(first, last, comp);
        else
            std::sort(first, last, comp);
        return;
    }
    std::vector<SortValue<It>> pivots;
    _find_pivots(first, last, pivots, comp, threads, 8);
    BucketList<It> buckets(threads);
    _partition_range_by_pivots(first, last, pivots, buckets, comp, threads);
    sortBuckets<Stable>(buckets, comp, threads);
}

} // namespace Detail

template <class It, class Comp>
void ompSort(BucketList<It>& buckets, Comp comp, unsigned threads)
{
    Detail::sortBuckets<false>(buckets, comp, threads);
}

template <class It, class Comp>
void parallelSort(It first, It last, Comp comp, uint32_t threads)
{
    Detail::pivotPartitionedSort<false>(first, last, comp, threads);
}

template <class It, class ScratchIt, class Comp>
void parallelSortWithCache(It first, It last, ScratchIt scratch, Comp comp)
{
    using Value = SortValue<It>;
    using ScratchDifference = typename std::iterator_traits<ScratchIt>::difference_type;
    constexpr unsigned kScatterBuckets = 64;

    const int maxThreads = std::max(1, OMP::get_max_threads());
    const auto [roundedThreads, exponent] = Math::MathUtils::nextPowerOfTwoWithExpo(maxThreads);
    const auto bucketCount = std::max(kScatterBuckets, static_cast<unsigned>(roundedThreads));
    const int halvingLevels = std::max(exponent, 6) - 6;

    const auto n = static_cast<uint64_t>(last - first);
    if (n < 2 * static_cast<uint64_t>(bucketCount)) {
        std::sort(first, last, comp);
        return;
    }

    std::vector<Value> pivots;
    _find_pivots(first, last, pivots, comp, bucketCount, 8);

    // The pivots at every 2^L-th place separate the 64 scatter buckets; the halving levels use the rest.
    std::vector<Value> splitters;
    splitters.reserve(kScatterBuckets - 1);
    for (std::size_t i = 0; i + 1 < kScatterBuckets; ++i)
        splitters.push_back(pivots[((i + 1) << halvingLevels) - 1]);

    auto bucketOf = [&splitters, &comp](const Value& element, std::size_t previous) -> std::size_t {
        if ((previous == 0 || !comp(element, splitters[previous - 1]))
            && (previous == kScatterBuckets - 1 || comp(element, splitters[previous])))
            return previous;
        // The upper bound over the 63 splitters in six fixed steps, which compile without branches.
        std::size_t bucket = 0;
        for (std::size_t step = kScatterBuckets / 2; step > 0; step >>= 1) {
            if (!comp(element, splitters[bucket + step - 1]))
                bucket += step;
        }
        return bucket;
    };

    BucketList<ScratchIt> current(bucketCount);
    BucketList<ScratchIt> next(bucketCount);
    ParallelUtils::partition_n_copy<kScatterBuckets>(first, last, scratch, current.begin(), bucketOf);

    for (int level = halvingLevels; level >= 1; --level) {
        const int64_t stride = int64_t { 1 } << level;
        const int64_t count = static_cast<int64_t>(bucketCount) / stride;
#pragma omp parallel for schedule(static)
        for (int64_t j = 0; j < count; ++j) {
            const Value& pivot = pivots[static_cast<std::size_t>(stride / 2 + j * stride - 1)];
            const auto [begin, end] = current[static_cast<std::size_t>(j)];
            const ScratchIt middle
                = std::partition(begin, end, [&comp, &pivot](const Value& element) { return comp(element, pivot); });
            next[static_cast<std::size_t>(2 * j)] = { begin, middle };
            next[static_cast<std::size_t>(2 * j + 1)] = { middle, end };
        }
        std::swap(current, next);
    }

    const auto buckets = static_cast<int64_t>(bucketCount);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t j = 0; j < buckets; ++j) {
        const auto& bucket = current[static_cast<std::size_t>(j)];
        if (bucket.first != bucket.second)
            std::sort(bucket.first, bucket.second, comp);
    }

    ParallelUtils::copy(scratch, scratch + static_cast<ScratchDifference>(n), first);
}

} // namespace Merix::Core::Sorting
