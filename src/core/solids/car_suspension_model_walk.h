#pragma once

// The walk over the car body's solids, shared by the suspension's step and its set-up.

#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"

namespace Merix::Core::CarSuspensionDetail {

/// Visits every solid below `node` in the transform hierarchy: first the direct children in connection order,
/// then, for each of them in that order, its own children.
template <class PerRigid>
void forEachRigidBelow(Spatial& node, const PerRigid& perRigid)
{
    TransformSlot::Output& output = node.transformOutputSlot();
    output.forEachConnectedObject([&perRigid](Spatial* child) {
        if (auto* solid = dynamic_cast<SphRigid*>(child))
            perRigid(*solid);
    });
    output.forEachConnectedObject([&perRigid](Spatial* child) {
        if (child)
            forEachRigidBelow(*child, perRigid);
    });
}

} // namespace Merix::Core::CarSuspensionDetail
