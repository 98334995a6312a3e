#include "core/fields/gravity.h"

namespace Merix::Core {

Gravity::Gravity(PluginFactory* factory)
    : ForceField(factory)
{ }

Gravity::~Gravity() = default;

void Gravity::setAcceleration(const Math::vec3d& acceleration)
{
    if (acceleration == m_acceleration)
        return;
    m_acceleration = acceleration;
    Q_EMIT gravityChanged(m_acceleration);
}

} // namespace Merix::Core
