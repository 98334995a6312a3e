#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

class Collider;

/// The holder of a scene's one collider, as the solids and their coupling to the liquids reach it without the
/// scene's managers: the collision manager implements it. Asked once per step, never per particle.
class ColliderHolder
{
public:
    /// The current collider, created first when there is none; null when creation fails.
    virtual Collider* currentCollider() = 0;

protected:
    // Holders are never destroyed through this interface.
    ~ColliderHolder() = default;
};

} // namespace Merix::Core
