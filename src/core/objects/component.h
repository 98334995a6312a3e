#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// Per-object data that other parts of the engine attach to an object (keyframes, rigid-body state,
/// solver data); owned by the object's component list.
class Component
{
public:
    virtual ~Component();

    /// Set by the owner just before it destroys its components, so that a component's destructor leaves
    /// the owner alone.
    bool m_ownerDestroyed = false;
};

} // namespace Merix::Core
