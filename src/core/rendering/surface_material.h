#pragma once

#include "core/objects/material.h"
#include "core/utility/color32.h"

namespace Merix::Core {

/// The surface material of objects and fluids. Its shading is not built yet.
class SurfaceMaterial : public Material
{
    Q_OBJECT
    Q_PROPERTY(Color32 color READ color WRITE setColor)

public:
    explicit SurfaceMaterial(PluginFactory* factory)
        : Material(factory)
    { }

    Color32 color() const { return m_color; }
    void setColor(const Color32& color) { m_color = color; }

private:
    Color32 m_color;
};

} // namespace Merix::Core
