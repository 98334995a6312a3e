#pragma once

#include "core/objects/connections.h"
#include "core/objects/resource.h"

namespace Merix::Core {

/// Base of the materials that objects show; connected to the objects' material inputs.
class Material : public Resource
{
    Q_OBJECT
    Q_PROPERTY(bool overrideColor MEMBER m_overrideColor)

public:
    explicit Material(PluginFactory* factory = nullptr)
        : Resource(factory)
        , m_materialOutput(this, this)
    {
        addBuiltInSlot(&m_materialOutput);
    }

    MaterialSlot::Output& materialOutputSlot() { return m_materialOutput; }
    /// The material's colour replaces the object's particle colours.
    bool overrideColor() const { return m_overrideColor; }
    void setOverrideColor(bool override) { m_overrideColor = override; }
    /// The opacity an object shows with this material, from its own opacity setting; unchanged here.
    virtual double correctObjectOpacity(double opacity) const { return opacity; }

private:
    MaterialSlot::Output m_materialOutput;
    bool m_overrideColor = false;
};

} // namespace Merix::Core
