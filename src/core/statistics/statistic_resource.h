#pragma once

#include "core/objects/resource.h"

namespace Merix::Core {

/// Statistics loaded from a CSV or statistics file. Its behaviour is not built yet.
class StatisticResource : public Resource
{
    Q_OBJECT

public:
    explicit StatisticResource(PluginFactory* factory)
        : Resource(factory)
    { }
};

} // namespace Merix::Core
