#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the fluid surface meshers; the geometry manager owns them and drives their frame data.
class MeshConstructor : public Spatial
{
    Q_OBJECT

public:
    explicit MeshConstructor(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// Computes the mesh of the current frame; nothing yet.
    virtual void update() { }
    /// Drops the mesh held in memory; nothing yet.
    virtual void cleanInMemoryData(bool) { }
};

} // namespace Merix::Core
