#pragma once

#include "core/objects/node.h"

namespace Merix::Core {

/// Base of the scene objects that provide data to others (meshes, statistics, point clouds, materials).
class Resource : public Node
{
    Q_OBJECT

public:
    explicit Resource(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
