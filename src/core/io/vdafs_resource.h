#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Transformations loaded from a VDAFS file. Its behaviour is not built yet.
class VDAFSResource : public Spatial
{
    Q_OBJECT

public:
    explicit VDAFSResource(PluginFactory* factory) { setFactory(factory); }
};

} // namespace Merix::Core
