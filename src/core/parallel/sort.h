#pragma once

#include "core/parallel/id_pair64.h"
#include "core/parallel/parallel_sort.h"
#include "core/parallel/parallel_stable_sort.h"
#include "core/parallel/tim_sort.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QObject>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>

namespace Merix::Core {

/// The one entry point for the engine's sorts. The process-wide instance
/// (`InlineSingleton<Sort>::Instance()`) holds the sorting method and the validation switch that the
/// collider's properties set; every member `sort` reads both once at its start, so a change made while a
/// sort runs applies to the next sort and never to half of a running one.
class Sort
{
    Q_GADGET

public:
    enum class SortingMethod : uint32_t {
        None = 0,
        STLSort = 1,
        StableSort = 2,
        ParallelSort = 4,
        ParallelStableSort = 8,
        TimSort = 16,
        FullyParallelSort = 32,
    };
    Q_ENUM(SortingMethod)

    /// Written by the collider's properties on the application's thread while sorts may run on others:
    /// stored and read atomically, without a lock.
    std::atomic<SortingMethod> sortingMethod { SortingMethod::FullyParallelSort };
    std::atomic<bool> validateSorting { false };

    /// The largest power of two not above `threads`; 1 for 0. The pivot partition halves its buckets,
    /// so a power of two gives exactly one bucket per thread.
    static constexpr uint32_t roundThreadCount(uint32_t threads)
    {
        uint32_t rounded = 1;
        while (threads >> 1 >= rounded)
            rounded <<= 1;
        return rounded;
    }

    /// Sorts [first, last) by `method` on `threads` buckets as given, without validation. A method value
    /// outside the enumeration sorts nothing.
    template <class It, class Comp>
    static void sort(It first, It last, uint32_t threads, SortingMethod method, const Comp& comp);

    /// Sorts [first, last) by the instance's method with the thread count rounded down to a power of
    /// two, then checks the order when `validateSorting` is set.
    template <class It, class Comp>
    void sort(It first, It last, uint32_t threads, const Comp& comp) const;

    /// As above; "FullyParallelSort" with a rounded thread count of at least 8 sorts through `scratch`, a
    /// range of at least last - first elements that does not overlap [first, last).
    template <class It, class ScratchIt, class Comp>
    requires std::random_access_iterator<ScratchIt>
    void sort(It first, It last, ScratchIt scratch, uint32_t threads, const Comp& comp) const;

private:
    template <class It, class Comp>
    static void validate(It first, It last, const Comp& comp);
};

namespace SortDetail {

/// Logs the critical message of a failed validation.
void reportUnsortedRange();

} // namespace SortDetail

template <class It, class Comp>
void Sort::sort(It first, It last, uint32_t threads, SortingMethod method, const Comp& comp)
{
    switch (method) {
    case SortingMethod::STLSort:
        std::sort(first, last, comp);
        break;
    case SortingMethod::StableSort:
        std::stable_sort(first, last, comp);
        break;
    case SortingMethod::ParallelSort:
    case SortingMethod::FullyParallelSort:
        Sorting::parallelSort(first, last, comp, threads);
        break;
    case SortingMethod::ParallelStableSort:
        Sorting::parallelStableSort(first, last, comp, threads);
        break;
    case SortingMethod::TimSort: {
        using Value = typename std::iterator_traits<It>::value_type;
        Sorting::TimSort<It, Comp>::sort(first, last, Sorting::Compare<const Value&, Comp>(comp));
        break;
    }
    default:
        break;
    }
}

template <class It, class Comp>
void Sort::sort(It first, It last, uint32_t threads, const Comp& comp) const
{
    const SortingMethod method = sortingMethod.load(std::memory_order_relaxed);
    const bool validateResult = validateSorting.load(std::memory_order_relaxed);
    sort(first, last, roundThreadCount(threads), method, comp);
    if (validateResult)
        validate(first, last, comp);
}

template <class It, class ScratchIt, class Comp>
requires std::random_access_iterator<ScratchIt>
void Sort::sort(It first, It last, ScratchIt scratch, uint32_t threads, const Comp& comp) const
{
    const SortingMethod method = sortingMethod.load(std::memory_order_relaxed);
    const bool validateResult = validateSorting.load(std::memory_order_relaxed);
    const uint32_t rounded = roundThreadCount(threads);
    if (method == SortingMethod::FullyParallelSort && rounded >= 8)
        Sorting::parallelSortWithCache(first, last, scratch, comp);
    else
        sort(first, last, rounded, method, comp);
    if (validateResult)
        validate(first, last, comp);
}

template <class It, class Comp>
void Sort::validate(It first, It last, const Comp& comp)
{
    if (last - first < 2)
        return;
    uint64_t misplaced = 0;
    for (It it = first + 1; it != last; ++it)
        misplaced += comp(*it, *(it - 1)) ? 1 : 0;
    if (misplaced != 0)
        SortDetail::reportUnsortedRange();
}

extern template void Sort::sort(IdPair64*, IdPair64*, uint32_t, SortingMethod, const std::less<IdPair64>&);
extern template void Sort::sort(IdPair64*, IdPair64*, uint32_t, const std::less<IdPair64>&) const;
extern template void Sort::sort(IdPair64*, IdPair64*, IdPair64*, uint32_t, const std::less<IdPair64>&) const;

} // namespace Merix::Core
