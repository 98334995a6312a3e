#pragma once

#include "core/rendering/surface_material.h"

namespace Merix::Core {

/// A surface material showing a spatially varying colour (a force sensor's results, for one). Built by its
/// factory as a surface material with a colour of its own.
class ColoredMeshMaterial : public SurfaceMaterial
{
    Q_OBJECT

public:
    ColoredMeshMaterial()
        : SurfaceMaterial(nullptr)
    { }
};

} // namespace Merix::Core
