#pragma once

#include "core/utility/math/vec.h"

#include <functional>

namespace Merix::Core {

/// Three values of T in order: vertex indices (T = int) or integer grid points (T = vec3i) of the
/// meshing tables.
template <typename T>
class GenericTriangle
{
public:
    GenericTriangle() = default;
    GenericTriangle(const T& v0, const T& v1, const T& v2)
        : m_Values { v0, v1, v2 }
    { }
    GenericTriangle(const GenericTriangle&) = default;
    GenericTriangle& operator=(const GenericTriangle&) = default;
    virtual ~GenericTriangle() = default;

    T& operator[](int i) { return m_Values[i]; }
    const T& operator[](int i) const { return m_Values[i]; }

    /// The triangle of f(v0), f(v1), f(v2), f called for v2 first, then v1, then v0 (a stateful callable
    /// sees the same order on every compiler). An empty callable raises std::bad_function_call.
    virtual GenericTriangle transform(const std::function<T(const T&)>& f) const
    {
        T third = f(m_Values[2]);
        T second = f(m_Values[1]);
        T first = f(m_Values[0]);
        return GenericTriangle(first, second, third);
    }

    friend bool operator==(const GenericTriangle& a, const GenericTriangle& b)
    {
        return a.m_Values[0] == b.m_Values[0] && a.m_Values[1] == b.m_Values[1] && a.m_Values[2] == b.m_Values[2];
    }

private:
    T m_Values[3] {};
};

} // namespace Merix::Core
