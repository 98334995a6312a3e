#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// A cell region of the Hermite octree: an integer cell position and a refinement level.
template <typename T>
class Area_i
{
public:
    Area_i() = default;
    Area_i(const Math::vec<3, T>& position, std::uint8_t level)
        : m_Position(position)
        , m_Level(level)
    { }
    Area_i(const Area_i&) = default;
    Area_i& operator=(const Area_i&) = default;
    virtual ~Area_i() = default;

    Math::vec<3, T> m_Position;
    std::uint8_t m_Level = 0;
};

/// A cell region placed in world space: the leaf cell size is the edge length divided by 2 to the
/// power of the level.
class Area : public Area_i<int>
{
public:
    Area() = default;
    Area(const Math::vec3i& position, std::uint8_t level, const Math::vec3f& origin, float edgeLength)
        : Area_i<int>(position, level)
        , m_Origin(origin)
        , m_EdgeLength(edgeLength)
    { }

    Math::vec3f m_Origin;
    float m_EdgeLength = 0.0f;
};

} // namespace Merix::Core
