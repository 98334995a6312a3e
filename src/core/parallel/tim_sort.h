#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace Merix::Core::Sorting {

/// Derives every comparison the TimSort needs from one less-than function object.
template <class ConstReference, class LessFunction>
class Compare
{
public:
    using less_type = LessFunction;

    explicit Compare(LessFunction less)
        : m_Less(std::move(less))
    { }

    bool lt(ConstReference x, ConstReference y) const { return m_Less(x, y); }
    bool le(ConstReference x, ConstReference y) const { return m_Less(x, y) || !m_Less(y, x); }
    bool gt(ConstReference x, ConstReference y) const { return !m_Less(x, y) && m_Less(y, x); }
    bool ge(ConstReference x, ConstReference y) const { return !m_Less(x, y); }

    /// The bare less-than function, for the binary searches.
    const LessFunction& lessFunction() const { return m_Less; }

private:
    LessFunction m_Less;
};

/// The engine's stable sort: an adaptive merge sort that finds the ordered stretches (runs) already in
/// the input, extends short ones by binary insertion, and merges neighbouring runs, galloping when one
/// run keeps winning. Ascending or strictly descending input costs linear time; equal elements keep
/// their input order. Runs on the calling thread only.
template <class RandomAccessIterator, class LessFunction>
class TimSort
{
public:
    using value_type = typename std::iterator_traits<RandomAccessIterator>::value_type;
    using compare_type = Compare<const value_type&, LessFunction>;
    using difference_type = int64_t;

    /// Sorts [first, last) ascending by the wrapped less-than function, stably.
    static void sort(RandomAccessIterator first, RandomAccessIterator last, compare_type compare);

    struct run
    {
        RandomAccessIterator base;
        difference_type length;
    };

    static constexpr difference_type kMinMerge = 32;
    static constexpr int kMinGallop = 7;

    /// The minimum run length for a range of n elements, n >= 32.
    static difference_type minRunLength(difference_type n);

private:
    explicit TimSort(compare_type compareObject)
        : compare(std::move(compareObject))
    { }

    static difference_type countRunAndMakeAscending(
        RandomAccessIterator lo, RandomAccessIterator hi, const compare_type& compare);
    static void binarySort(
        RandomAccessIterator lo, RandomAccessIterator hi, RandomAccessIterator start, const compare_type& compare);

    void pushRun(RandomAccessIterator base, difference_type length) { runStack.push_back(run { base, length }); }
    void mergeCollapse();
    void mergeForceCollapse();
    void mergeAt(difference_type i);
    void mergeLo(RandomAccessIterator base1, difference_type len1, RandomAccessIterator base2, difference_type len2);
    void mergeHi(RandomAccessIterator base1, difference_type len1, RandomAccessIterator base2, difference_type len2);

    template <class Iter>
    difference_type gallopLeft(const value_type& key, Iter base, difference_type len, difference_type hint) const;
    template <class Iter>
    difference_type gallopRight(const value_type& key, Iter base, difference_type len, difference_type hint) const;

    compare_type compare;
    int gallopThreshold = kMinGallop;
    std::vector<value_type> mergeBuffer;
    std::vector<run> runStack;
};

} // namespace Merix::Core::Sorting

#define MERIX_TIM_SORT_PARTS
#include "core/parallel/tim_sort_impl.h"
