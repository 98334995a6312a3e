#pragma once

#include "core/utility/math/euler.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// The state of one solid at one saved frame: its local pose as the placement properties hold it, its scale
/// and its velocities. Fifteen doubles; a solid keeps one per cached frame.
struct RigidFrameCache
{
    RigidFrameCache() = default;
    /// Scale 1, no motion.
    RigidFrameCache(const Math::vec3d& position, const Math::eulerd& orientation)
        : m_position(position)
        , m_orientation(orientation)
    { }
    /// No motion.
    RigidFrameCache(const Math::vec3d& position, const Math::eulerd& orientation, const Math::vec3d& scale)
        : m_position(position)
        , m_orientation(orientation)
        , m_scale(scale)
    { }
    RigidFrameCache(const Math::vec3d& position, const Math::eulerd& orientation, const Math::vec3d& scale,
        const Math::vec3d& linearVelocity, const Math::vec3d& angularVelocity)
        : m_position(position)
        , m_orientation(orientation)
        , m_scale(scale)
        , m_linearVelocity(linearVelocity)
        , m_angularVelocity(angularVelocity)
    { }

    Math::vec3d m_position { 0.0, 0.0, 0.0 };
    /// Euler angles in degrees.
    Math::eulerd m_orientation;
    Math::vec3d m_scale { 1.0, 1.0, 1.0 };
    Math::vec3d m_linearVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_angularVelocity { 0.0, 0.0, 0.0 };
};

static_assert(sizeof(RigidFrameCache) == 15 * sizeof(double));

} // namespace Merix::Core
