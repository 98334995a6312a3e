#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>
#include <limits>

namespace Merix::Core {

/// The running result of a closest-element search. The caller starts it with the squared search radius;
/// a search changes it only for something strictly closer.
struct ClosestLeafResult
{
    /// The index of "nothing found". Code that speaks of a negative index compares against this value.
    static constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

    explicit ClosestLeafResult(float squaredSearchRadius = std::numeric_limits<float>::max())
        : m_squaredDistance(squaredSearchRadius)
    { }

    bool found() const { return m_index != kNoIndex; }

    float m_squaredDistance;
    Math::vec3f m_position { 0.0f, 0.0f, 0.0f };
    /// The surface normal at `m_position`, for searches over surfaces; (0, 0, 0) where there is none.
    Math::vec3f m_normal { 0.0f, 0.0f, 0.0f };
    std::uint32_t m_index = kNoIndex;
};

} // namespace Merix::Core
