#pragma once

#include "core/objects/node.h"

namespace Merix::Core {

/// Base of the scene objects that provide data to others (meshes, statistics, point clouds, materials). No
/// meta-object of its own: scene files and scripts know the concrete classes only.
class Resource : public Node
{
public:
    explicit Resource(PluginFactory* factory = nullptr) { setFactory(factory); }
    ~Resource() override = default;
};

} // namespace Merix::Core
