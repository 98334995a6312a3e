#pragma once

#include "core/objects/component.h"
#include "core/objects/connections.h"

namespace Merix::Core {

/// The volume of a source: the solids' triangle meshes it takes on its input bound where particles go.
class VolumeComponent : public Component
{
public:
    /// The input is registered on `owner`'s slot map.
    explicit VolumeComponent(Node* owner);
    ~VolumeComponent() override;

    TriangleMeshSlot::Input& triangleMeshInputSlot() { return m_triangleMeshInput; }

private:
    TriangleMeshSlot::Input m_triangleMeshInput;
};

} // namespace Merix::Core
