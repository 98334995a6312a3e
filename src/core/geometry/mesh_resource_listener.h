#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// Told by a mesh resource that the meshes behind its outputs changed: a node connected to one of its sub-mesh
/// outputs implements it to take the new mesh (the mesh-file solid does). One call per connection and change.
class MeshResourceListener
{
public:
    /// The meshes of the connected mesh resource changed.
    virtual void notifyConnectedMeshResourceChanged() = 0;

protected:
    // Listeners are never destroyed through this interface.
    ~MeshResourceListener() = default;
};

} // namespace Merix::Core
