#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// A cubic cell on the octree's integer lattice: its minimum corner counted in finest cells and its
/// level (the cell spans 2^level finest cells per axis).
template <typename T>
class Area_i
{
public:
    Area_i() = default;
    Area_i(const Math::vec<3, T>& min, std::uint8_t level)
        : m_min(min)
        , m_level(level)
    { }
    Area_i(const Area_i&) = default;
    Area_i& operator=(const Area_i&) = default;
    virtual ~Area_i() = default;

    Math::vec<3, T> m_min;
    std::uint8_t m_level = 0;
};

/// A lattice cell placed in world space. Its world box is [m_worldMin, m_worldMin + m_worldSize] on
/// every axis, closed at both ends; the finest cell size is m_worldSize / 2^m_level.
class Area : public Area_i<int>
{
public:
    Area() = default;
    Area(const Math::vec3i& min, std::uint8_t level, const Math::vec3f& worldMin, float worldSize)
        : Area_i<int>(min, level)
        , m_worldMin(worldMin)
        , m_worldSize(worldSize)
    { }

    /// Child i = 4x + 2y + z (1 = upper half of that axis).
    Area child(int i) const
    {
        const int x = (i >> 2) & 1, y = (i >> 1) & 1, z = i & 1;
        const int offset = 1 << (m_level - 1);
        const float half = m_worldSize / 2;
        return Area(m_min + Math::vec3i(x, y, z) * offset, static_cast<std::uint8_t>(m_level - 1),
            m_worldMin + Math::vec3f(float(x), float(y), float(z)) * half, half);
    }

    /// Computed per axis as (size + min + min) * 0.5, so every caller rounds alike.
    Math::vec3f center() const
    {
        Math::vec3f c;
        for (int i = 0; i < 3; ++i)
            c[i] = (m_worldSize + m_worldMin[i] + m_worldMin[i]) * 0.5f;
        return c;
    }

    Math::vec3f worldMax() const { return m_worldMin + Math::vec3f::filled(m_worldSize); }

    Math::vec3f m_worldMin;
    float m_worldSize = 0.0f;
};

} // namespace Merix::Core
