#pragma once

// Minimum, mean, maximum and population variance of a filtered sample set, computed in two parallel passes.

#include "core/parallel/omp_wrappers.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Merix::Core::Stochastics {

template <class T>
struct Statistics
{
    T m_Min = T(3.4028235e38f);
    T m_Mean = T(0);
    T m_Max = T(-3.4028235e38f);
    T m_Variance = T(0);
    T m_StdDeviation = T(0);
};

namespace Detail {

template <class F>
bool isEmptyCallable(const F&)
{
    return false;
}

template <class Signature>
bool isEmptyCallable(const std::function<Signature>& f)
{
    return !f;
}

/// Thread t's contiguous share of n indices: the first n mod threads threads take one index more.
inline void shareOf(std::size_t n, int threads, int t, std::size_t& begin, std::size_t& end)
{
    const std::size_t base = n / static_cast<std::size_t>(threads);
    const std::size_t extra = n % static_cast<std::size_t>(threads);
    const std::size_t index = static_cast<std::size_t>(t);
    begin = index * base + (index < extra ? index : extra);
    end = begin + base + (index < extra ? 1 : 0);
}

/// Per-thread partial results, one cache line apart so that neighbouring threads do not share a line.
template <class T>
struct alignas(64) Partial
{
    std::size_t count = 0;
    float sum = 0.0f;
    T min = T(3.4028235e38f);
    T max = T(-3.4028235e38f);
};

} // namespace Detail

/// Fills `out` from value(s) of the samples s for which filter(s) holds: minimum, mean, maximum, population
/// variance (divided by the count) and standard deviation; all five are 0 when no sample passes. Runs two
/// OpenMP regions from the calling thread; value and filter are called concurrently and must allow that.
/// The per-thread partials are combined in thread order, so a given thread count gives a fixed result.
/// An empty callable throws std::bad_function_call here, before any region opens; an exception from a
/// callable is rethrown here once the region has ended.
template <class T, class S, class F>
void calculateStatistics(
    const std::vector<S>& samples, Statistics<T>* out, const F& value, const std::function<bool(const S&)>& filter)
{
    if (Detail::isEmptyCallable(value) || !filter)
        throw std::bad_function_call();

    const int maxThreads = OMP::get_max_threads();
    std::vector<Detail::Partial<T>> partials(static_cast<std::size_t>(maxThreads));
    std::vector<float> squareSums(static_cast<std::size_t>(maxThreads), 0.0f);
    std::exception_ptr failure;
    int usedThreads = 1;
    const std::size_t n = samples.size();

    auto guarded = [&failure](auto&& body) {
        try {
            body();
        } catch (...) {
#pragma omp critical
            if (!failure)
                failure = std::current_exception();
        }
    };

#pragma omp parallel num_threads(maxThreads)
    {
        const int threads = OMP::get_num_threads();
        const int t = OMP::get_thread_num();
        if (t == 0)
            usedThreads = threads;
        guarded([&] {
            std::size_t begin = 0;
            std::size_t end = 0;
            Detail::shareOf(n, threads, t, begin, end);
            Detail::Partial<T>& own = partials[static_cast<std::size_t>(t)];
            for (std::size_t i = begin; i < end; ++i) {
                const S& sample = samples.at(i);
                if (!filter(sample))
                    continue;
                const T v = value(sample);
                ++own.count;
                own.sum += static_cast<float>(v);
                own.min = v < own.min ? v : own.min;
                own.max = v > own.max ? v : own.max;
            }
        });
    }
    if (failure)
        std::rethrow_exception(failure);

    std::size_t count = 0;
    float sum = 0.0f;
    for (int t = 0; t < usedThreads; ++t) {
        const Detail::Partial<T>& partial = partials[static_cast<std::size_t>(t)];
        count += partial.count;
        sum += partial.sum;
        out->m_Min = partial.min < out->m_Min ? partial.min : out->m_Min;
        out->m_Max = partial.max > out->m_Max ? partial.max : out->m_Max;
    }
    double factor = 0.0;
    T mean = T(0);
    if (count == 0) {
        out->m_Min = T(sum);
        out->m_Max = T(sum);
    } else {
        factor = 1.0 / static_cast<double>(count);
        mean = static_cast<T>(static_cast<double>(sum) * factor);
    }

#pragma omp parallel num_threads(usedThreads)
    {
        const int threads = OMP::get_num_threads();
        const int t = OMP::get_thread_num();
        guarded([&] {
            std::size_t begin = 0;
            std::size_t end = 0;
            Detail::shareOf(n, threads, t, begin, end);
            float own = 0.0f;
            for (std::size_t i = begin; i < end; ++i) {
                const S& sample = samples.at(i);
                if (!filter(sample))
                    continue;
                const double d = static_cast<double>(value(sample)) - static_cast<double>(mean);
                own += static_cast<float>(d * factor * d);
            }
            squareSums[static_cast<std::size_t>(t)] = own;
        });
    }
    if (failure)
        std::rethrow_exception(failure);

    float variance = 0.0f;
    for (float partial : squareSums)
        variance += partial;
    out->m_Mean = mean;
    out->m_Variance = static_cast<T>(variance);
    out->m_StdDeviation = static_cast<T>(std::sqrt(variance));
}

/// The statistics of the vector lengths of (position, vector) samples, every sample counted: what the sample
/// filters of the vector-field storages and interpolation grids use.
inline void calculateStatistics(
    const std::vector<std::pair<Math::vec3f, Math::vec3f>>& samples, Statistics<float>* out)
{
    using Sample = std::pair<Math::vec3f, Math::vec3f>;
    calculateStatistics(samples, out, [](const Sample& sample) { return sample.second.length(); },
        std::function<bool(const Sample&)>([](const Sample&) { return true; }));
}

} // namespace Merix::Core::Stochastics
