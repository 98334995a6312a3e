#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Core {

/// The wrench that force fields exert on a solid: force, then torque about the solid's world position, both in
/// world axes. Sums start from the all-zero value.
struct ExternalForces
{
    Math::vec3d force;
    Math::vec3d torque;

    ExternalForces& operator+=(const ExternalForces& other)
    {
        force = force + other.force;
        torque = torque + other.torque;
        return *this;
    }
};

} // namespace Merix::Core
