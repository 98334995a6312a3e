#include "core/fields/force_field.h"

namespace Merix::Core {

ForceField::ForceField(PluginFactory* factory)
    : m_forceFieldOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_forceFieldOutput);
}

ForceField::~ForceField() = default;

bool ForceField::makeForceFieldDefaultConnection() const
{
    return true;
}

} // namespace Merix::Core
