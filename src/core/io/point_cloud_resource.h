#pragma once

#include "core/objects/resource.h"

namespace Merix::Core {

/// A point cloud loaded from a file. Its behaviour is not built yet.
class PointCloudResource : public Resource
{
    Q_OBJECT

public:
    explicit PointCloudResource(PluginFactory* factory)
        : Resource(factory)
    { }
};

} // namespace Merix::Core
