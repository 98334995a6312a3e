#pragma once

// The walk over the car body's solids, shared by the suspension's step and its set-up, and the detaching and
// re-attaching of a node's transform children, shared by the set-up and the repositioning.

#include "core/context/scene_context.h"
#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"

#include <vector>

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

inline void notifyScene(SceneContext* owner)
{
    if (!owner)
        return;
    owner->changeFlag().setDirty();
    owner->notifySceneChanged();
}

inline std::vector<Spatial*> transformChildren(Spatial& node)
{
    std::vector<Spatial*> children;
    node.transformOutputSlot().forEachConnectedObject([&children](Spatial* child) { children.push_back(child); });
    return children;
}

inline void detach(Spatial& parent, const std::vector<Spatial*>& children, SceneContext* owner)
{
    for (Spatial* child : children) {
        ConnectionSlotInterface::disconnect(&parent.transformOutputSlot(), &child->transformInputSlot());
        notifyScene(owner);
    }
}

inline void attach(Spatial& parent, const std::vector<Spatial*>& children, SceneContext* owner)
{
    for (Spatial* child : children) {
        ConnectionSlotInterface::connect(&parent.transformOutputSlot(), &child->transformInputSlot());
        notifyScene(owner);
    }
}

} // namespace Merix::Core::CarSuspensionDetail
