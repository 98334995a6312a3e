#pragma once

#include "core/objects/resource.h"

namespace Merix::Core {

/// Triangle meshes loaded from a file. Its behaviour is not built yet.
class MeshResource : public Resource
{
    Q_OBJECT

public:
    explicit MeshResource(PluginFactory* factory)
        : Resource(factory)
    { }
};

} // namespace Merix::Core
