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

    /// Whether the border size that shrinks the volume near boundaries is set by hand.
    bool specifyBorderSize() const { return m_specifyBorderSize; }
    /// Stores the flag and marks the volume changed.
    void setSpecifyBorderSize(bool specify);
    /// Set whenever a setting of the volume changes; cleared by whoever rebuilds it.
    bool changed() const { return m_changed; }

private:
    TriangleMeshSlot::Input m_triangleMeshInput;
    bool m_specifyBorderSize = false;
    bool m_changed = false;
};

} // namespace Merix::Core
