#include "core/sources/volume_component.h"

#include "core/objects/node.h"

namespace Merix::Core {

VolumeComponent::VolumeComponent(Node* owner)
    : m_triangleMeshInput(owner, owner)
{
    owner->addSlotToMap(&m_triangleMeshInput);
}

VolumeComponent::~VolumeComponent() = default;

void VolumeComponent::setSpecifyBorderSize(bool specify)
{
    m_specifyBorderSize = specify;
    m_changed = true;
}

} // namespace Merix::Core
