#include "core/solvers/thermodynamics/air.h"

namespace Merix::Core {

Air::Air(PluginFactory* factory)
    : m_airOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_airOutput);
}

Air::~Air() = default;

bool Air::isActive(bool update)
{
    if (update)
        updateWorldTransform();
    return behavior() == NodeState::active;
}

} // namespace Merix::Core
