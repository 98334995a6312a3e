#pragma once

#include "core/objects/node.h"

namespace Merix::Core::Renderer {

/// The ray-tracing renderer of particle fluids and meshes.
class MerixRenderer : public Node
{
    Q_OBJECT

public:
    explicit MerixRenderer(PluginFactory* factory) { setFactory(factory); }
};

} // namespace Merix::Core::Renderer
