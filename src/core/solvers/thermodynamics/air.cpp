#include "core/solvers/thermodynamics/air.h"

namespace Merix::Core {

Air::Air(PluginFactory* factory)
    : m_airOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_airOutput);
}

Air::~Air() = default;

} // namespace Merix::Core
