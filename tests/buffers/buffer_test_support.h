#pragma once

#include "core/buffers/buffer_set.h"
#include "core/volumes/rle_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Merix::Test {

/// The element-type lists of the engine as GoogleTest type lists.
template <class List>
struct GTestTypes;
template <class... Ts>
struct GTestTypes<Core::TypeList<Ts...>>
{
    using Type = ::testing::Types<Ts...>;
};

/// Every column element type, for typed test suites.
using AllElementTypes = GTestTypes<Core::ElementTypes>::Type;

/// Distinct, non-default items of every element type: lists get `seed % 5 + 1` elements, so that copies
/// allocate and a forgotten release shows up in the leak checker.
template <class T>
T sampleItem(int seed);

namespace SampleDetail {

template <class T>
struct Sample
{
    static T make(int seed)
    {
        if constexpr (std::is_same_v<T, bool>)
            return seed % 2 == 1;
        else
            return static_cast<T>(seed % 100 + 1);
    }
};

template <int N, class S>
struct Sample<Math::vec<N, S>>
{
    static Math::vec<N, S> make(int seed)
    {
        Math::vec<N, S> v;
        for (int i = 0; i < N; ++i)
            v[i] = static_cast<S>(seed + i + 1);
        return v;
    }
};

template <class S>
struct Sample<Math::quat<S>>
{
    static Math::quat<S> make(int seed) { return Math::quat<S>(S(seed + 1), S(seed + 2), S(seed + 3), S(seed + 4)); }
};

template <int R, int C, class S>
struct Sample<Math::matrix<R, C, S>>
{
    static Math::matrix<R, C, S> make(int seed)
    {
        return Math::matrix<R, C, S>([seed](int r, int c) { return S(seed + r * C + c); });
    }
};

template <>
struct Sample<Core::Color32>
{
    static Core::Color32 make(int seed)
    {
        return Core::Color32(std::uint8_t(seed), std::uint8_t(seed + 1), std::uint8_t(seed + 2), 255);
    }
};

template <>
struct Sample<Core::ParentIdAndLevel>
{
    static Core::ParentIdAndLevel make(int seed) { return { std::uint32_t(seed + 1000), std::uint8_t(seed % 7 + 1) }; }
};

template <>
struct Sample<Core::RLEVolume::RayHit>
{
    static Core::RLEVolume::RayHit make(int seed) { return { float(seed) * 0.5f, std::uint32_t(seed) }; }
};

template <class E, class S, class A, std::size_t N>
struct Sample<Core::SmallVector<E, S, A, N>>
{
    static Core::SmallVector<E, S, A, N> make(int seed)
    {
        Core::SmallVector<E, S, A, N> list;
        for (int i = 0; i < seed % 5 + 1; ++i)
            list.push_back(Sample<E>::make(seed + i));
        return list;
    }
};

template <class T>
struct Same
{
    static bool check(const T& a, const T& b) { return a == b; }
};

template <class E, class S, class A, std::size_t N>
struct Same<Core::SmallVector<E, S, A, N>>
{
    static bool check(const Core::SmallVector<E, S, A, N>& a, const Core::SmallVector<E, S, A, N>& b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i]))
                return false;
        return true;
    }
};

} // namespace SampleDetail

template <class T>
T sampleItem(int seed)
{
    return SampleDetail::Sample<T>::make(seed);
}

/// A list of `length` elements 0, 1, 2, … with exactly `capacity` slots (the capacity a copy must not inherit).
template <class List>
List listOf(std::size_t length, std::size_t capacity = 0)
{
    List list;
    list.reserve(std::max(length, capacity));
    for (std::size_t i = 0; i < length; ++i)
        list.push_back(sampleItem<typename List::value_type>(int(i)));
    return list;
}

/// Item equality, element by element for lists.
template <class T>
bool sameItem(const T& a, const T& b)
{
    return SampleDetail::Same<T>::check(a, b);
}

} // namespace Merix::Test
