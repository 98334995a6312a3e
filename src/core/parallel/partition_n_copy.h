#pragma once

#include "core/parallel/omp_wrappers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace ParallelUtils {

/// Copies [first, last) to `out` grouped into N buckets, one parallel counting scatter: every OpenMP
/// chunk counts its elements per bucket, one thread turns the counts into write positions (bucket by
/// bucket, chunks in order), and every chunk copies its elements to their places. Within a bucket the
/// elements keep their input order, so the output does not depend on the thread count.
///
/// `bucketOf(element, previousBucket)` returns the element's bucket (0 to N - 1); it is given the bucket
/// of the chunk's previous element (0 for the first), so runs of one bucket can skip the search.
/// `bucketRanges` points at N (begin, end) entries that receive the buckets' ranges in `out`.
template <std::size_t N, class InputIt, class OutputIt, class BucketRangeIt, class BucketOf>
void partition_n_copy(InputIt first, InputIt last, OutputIt out, BucketRangeIt bucketRanges, const BucketOf& bucketOf)
{
    using Difference = typename std::iterator_traits<OutputIt>::difference_type;
    const auto n = static_cast<uint64_t>(last - first);
    const int chunks = std::max(1, Merix::Core::OMP::get_max_threads());
    const uint64_t chunkSize = (n + static_cast<uint64_t>(chunks) - 1) / static_cast<uint64_t>(chunks);
    std::vector<std::array<uint64_t, N>> counters(static_cast<std::size_t>(chunks));

    auto forChunk = [&](int chunk, auto&& body) {
        const uint64_t begin = std::min(static_cast<uint64_t>(chunk) * chunkSize, n);
        const uint64_t end = std::min(begin + chunkSize, n);
        std::size_t bucket = 0;
        for (uint64_t i = begin; i < end; ++i) {
            const auto& element = first[static_cast<Difference>(i)];
            bucket = bucketOf(element, bucket);
            body(i, bucket);
        }
    };

#pragma omp parallel
    {
#pragma omp for schedule(static)
        for (int chunk = 0; chunk < chunks; ++chunk) {
            auto& count = counters[static_cast<std::size_t>(chunk)];
            count.fill(0);
            forChunk(chunk, [&count](uint64_t, std::size_t bucket) { ++count[bucket]; });
        }

        if (Merix::Core::OMP::get_thread_num() == 0) {
            uint64_t total = 0;
            for (std::size_t bucket = 0; bucket < N; ++bucket) {
                const uint64_t bucketBegin = total;
                for (auto& count : counters)
                    total += std::exchange(count[bucket], total);
                bucketRanges[static_cast<Difference>(bucket)]
                    = std::pair(out + static_cast<Difference>(bucketBegin), out + static_cast<Difference>(total));
            }
        }
#pragma omp barrier

#pragma omp for schedule(static)
        for (int chunk = 0; chunk < chunks; ++chunk) {
            auto& position = counters[static_cast<std::size_t>(chunk)];
            forChunk(chunk, [&](uint64_t i, std::size_t bucket) {
                out[static_cast<Difference>(position[bucket]++)] = first[static_cast<Difference>(i)];
            });
        }
    }
}

} // namespace ParallelUtils
