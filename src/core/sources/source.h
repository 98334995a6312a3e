#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Common base of the particle sources, the class scripts see for every source.
class Source : public Spatial
{
    Q_OBJECT

public:
    explicit Source(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
