#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// A point cloud loaded from a file, placed in the scene. Its behaviour is not built yet.
class PointCloudResource : public Spatial
{
    Q_OBJECT

public:
    explicit PointCloudResource(PluginFactory* factory) { setFactory(factory); }
};

} // namespace Merix::Core
