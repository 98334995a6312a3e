#pragma once

// Small parallel helpers called directly by the rest of the engine: copy, fill, order-keeping compaction
// and minimum-maximum.

#include "core/parallel/op_list.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ParallelUtils {

namespace Detail {

/// Splits [0, count) into one block per OpenMP thread and calls `body(begin, end)` for every non-empty
/// block inside one parallel region with a static loop. Opens the region even for an empty range.
template <class Body>
void forEachThreadBlock(std::size_t count, Body&& body)
{
    const int blocks = std::max(1, Merix::Core::OMP::get_max_threads());
    const std::size_t blockSize = ceilDivide(count, static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (int block = 0; block < blocks; ++block) {
        const std::size_t begin = std::min(count, static_cast<std::size_t>(block) * blockSize);
        const std::size_t end = std::min(count, begin + blockSize);
        if (begin < end)
            body(begin, end);
    }
}

} // namespace Detail

/// Copies [first, last) to `destination` bytewise, one block per OpenMP thread. Opens a region even for
/// an empty range.
template <class InputIt, class OutputIt>
void copy(InputIt first, InputIt last, OutputIt destination)
{
    using T = std::iter_value_t<InputIt>;
    static_assert(std::is_trivially_copyable_v<T>, "ParallelUtils::copy moves bytes");
    const auto count = static_cast<std::size_t>(last - first);
    const T* source = count > 0 ? std::to_address(first) : nullptr;
    T* target = count > 0 ? std::to_address(destination) : nullptr;
    Detail::forEachThreadBlock(count, [&](std::size_t begin, std::size_t end) {
        std::memmove(
            static_cast<void*>(target + begin), static_cast<const void*>(source + begin), (end - begin) * sizeof(T));
    });
}

/// Assigns `value` to every element of [first, last), one block per OpenMP thread.
template <class It, class T>
void fill(It first, It last, const T& value)
{
    const auto count = static_cast<std::size_t>(last - first);
    Detail::forEachThreadBlock(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            first[static_cast<std::ptrdiff_t>(i)] = value;
    });
}

/// The operation of `filter_copy`: counts the selected items per static block, turns the counts into
/// offsets, has the output sized once, and writes every selected item at its place in index order.
template <class T, class Select, class Resize, class Write>
class GenericPrefixSumOp final : public PerThreadOperation<T>
{
public:
    GenericPrefixSumOp(
        std::size_t itemCount, const Select& select, const Resize& resize, const Write& write, int numThreads)
        : m_ItemCount(itemCount)
        , m_Select(select)
        , m_Resize(resize)
        , m_Write(write)
        , m_Offsets(static_cast<std::size_t>(std::max(1, numThreads)), 0)
    { }

    void doWork(int numThreads, int, T& localData) override
    {
        // Every phase is skipped once the run failed: writing after a failed count or resize would write
        // past the output.
        RunErrors* errors = RunErrors::current();
        if (numThreads <= 1) {
            runGuarded(errors, [&] {
                std::size_t selected = 0;
                for (std::size_t i = 0; i < m_ItemCount; ++i)
                    selected += m_Select(i) ? 1 : 0;
                m_Resize(selected, localData);
                std::size_t out = 0;
                for (std::size_t i = 0; i < m_ItemCount; ++i)
                    if (m_Select(i))
                        m_Write(i, out++, localData);
            });
            return;
        }
        const int blocks = std::min(numThreads, static_cast<int>(m_Offsets.size()));
        const std::size_t blockSize = ceilDivide(m_ItemCount, static_cast<std::size_t>(blocks));
#pragma omp for schedule(static)
        for (int block = 0; block < blocks; ++block) {
            runGuarded(errors, [&] {
                std::size_t selected = 0;
                forBlock(block, blockSize, [&](std::size_t i) { selected += m_Select(i) ? 1 : 0; });
                m_Offsets[static_cast<std::size_t>(block)] = selected;
            });
        }
        if (Merix::Core::OMP::get_thread_num() == 0) {
            runGuarded(errors, [&] {
                std::size_t total = 0;
                for (int block = 0; block < blocks; ++block)
                    total += std::exchange(m_Offsets[static_cast<std::size_t>(block)], total);
                m_Resize(total, localData);
            });
        }
#pragma omp barrier
#pragma omp for schedule(static) nowait
        for (int block = 0; block < blocks; ++block) {
            runGuarded(errors, [&] {
                std::size_t out = m_Offsets[static_cast<std::size_t>(block)];
                forBlock(block, blockSize, [&](std::size_t i) {
                    if (m_Select(i))
                        m_Write(i, out++, localData);
                });
            });
        }
    }

private:
    template <class F>
    void forBlock(int block, std::size_t blockSize, F&& f) const
    {
        const std::size_t begin = std::min(m_ItemCount, static_cast<std::size_t>(block) * blockSize);
        const std::size_t end = std::min(m_ItemCount, begin + blockSize);
        for (std::size_t i = begin; i < end; ++i)
            f(i);
    }

    std::size_t m_ItemCount;
    Select m_Select;
    Resize m_Resize;
    Write m_Write;
    std::vector<std::size_t> m_Offsets;
};

/// Order-keeping compaction: `select(i)` picks items, `resize(count, localData)` is called once with the
/// number picked, `write(i, outIndex, localData)` stores picked item i at `outIndex`. Parallel above 5000
/// items.
template <class Select, class Resize, class Write>
void filter_copy(std::size_t n, const Select& select, const Resize& resize, const Write& write)
{
    OpList<unsigned char, NoThreadLocalData> list(n > 5000 ? Merix::Core::OMP::get_max_threads() : 1);
    list.append(
        std::make_unique<GenericPrefixSumOp<int, Select, Resize, Write>>(n, select, resize, write, list.numThreads()),
        BarrierAfter);
    list.execute();
}

/// (minimum, maximum) of get(i) over [0, n); (largest finite, lowest finite) when n is 0. Values that
/// compare false both ways (NaN) change nothing.
template <class Get>
auto getMinMax(std::size_t n, const Get& get)
{
    using T = std::decay_t<decltype(get(std::size_t {}))>;
    using Range = std::pair<T, T>;
    const Range empty { std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest() };
    Range result = empty;
    auto create = [empty](int) { return empty; };
    OpList<unsigned char, decltype(create)> list(Merix::Core::OMP::get_max_threads(), create);
    list.mapWithLocalData(n, [&get](std::size_t i, Range& local) {
        const T value = get(i);
        if (value < local.first)
            local.first = value;
        if (local.second < value)
            local.second = value;
    });
    list.addFold(
        [&result](Range& local) {
            if (local.first < result.first)
                result.first = local.first;
            if (result.second < local.second)
                result.second = local.second;
        },
        FoldUnordered);
    list.execute();
    return result;
}

} // namespace ParallelUtils
