#pragma once

#include "core/objects/connections.h"
#include "core/objects/resource.h"

namespace Merix::Core {

/// Base of the materials that objects show; connected to the objects' material inputs.
class Material : public Resource
{
    Q_OBJECT

public:
    explicit Material(PluginFactory* factory = nullptr)
        : Resource(factory)
        , m_materialOutput(this, this)
    {
        addBuiltInSlot(&m_materialOutput);
    }

    MaterialSlot::Output& materialOutputSlot() { return m_materialOutput; }

private:
    MaterialSlot::Output m_materialOutput;
};

} // namespace Merix::Core
