#pragma once

#include "core/meshing/mesh_constructor.h"

namespace Merix::Core {

/// The surface mesher of fluid particles. Its behaviour is not built yet.
class DualContouringMesher : public MeshConstructor
{
    Q_OBJECT

public:
    explicit DualContouringMesher(PluginFactory* factory)
        : MeshConstructor(factory)
    { }
};

} // namespace Merix::Core
