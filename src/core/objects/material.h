#pragma once

#include "core/objects/connections.h"
#include "core/objects/resource.h"
#include "core/utility/color32.h"

namespace Merix::Core {

/// Base of the materials that objects show; connected to the objects' material inputs.
class Material : public Resource
{
    Q_OBJECT
    Q_PROPERTY(bool overrideColor READ overrideColor WRITE setOverrideColor)
    Q_PROPERTY(Color32 color READ color WRITE setColor)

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
    /// Stores the flag; "color" is shown exactly while it is on.
    void setOverrideColor(bool override);
    /// The opacity an object shows with this material, from its own opacity setting; unchanged here.
    virtual double correctObjectOpacity(double opacity) const { return opacity; }
    Color32 color() const { return m_color; }
    void setColor(const Color32& color) { m_color = color; }

    /// Shows "color" exactly while the material overrides the objects' colours.
    void enableDisableProperties() override;

protected:
    void addPropertyGroups() override;
    using Resource::addPropertyGroups;
    void addProperties() override;

private:
    MaterialSlot::Output m_materialOutput;
    bool m_overrideColor = false;
    Color32 m_color { 255, 255, 255, 255 };
};

} // namespace Merix::Core
