#pragma once

#include "core/utility/aabb.h"

namespace Merix::Core {

/// Decides where a voxel tree halves its cells. Implemented by the fluid simplification's candidate volume,
/// the triangle scenes and the sampling meshes of solids; the voxel trees only ask `needsSubdivision`, from
/// every build thread at once.
class SpatialSubdivisionInterface
{
public:
    /// True when the cell `box` (world space) is to be halved further. Must be safe for concurrent calls.
    virtual bool needsSubdivision(const AABB& box) const = 0;
    /// The box the whole subdivision is to cover; its user lays the voxel grid over it.
    virtual AABB getRootAABB() const = 0;

protected:
    // Holders never own or delete through this interface, so it has no virtual destructor.
    ~SpatialSubdivisionInterface() = default;
};

} // namespace Merix::Core
