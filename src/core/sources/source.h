#pragma once

#include "core/objects/physical.h"

namespace Merix::Core {

/// Common base of the particle sources, the class scripts see for every source.
class Source : public Physical
{
    Q_OBJECT

public:
    explicit Source(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// Active sources span the default box of the MPI domain decomposition.
    bool contributesToMPIDefaultAABB() const override { return true; }
    /// New force fields are not connected to a source by default; its "ForceField" input stays for hand use.
    bool makeForceFieldDefaultConnection() const override { return false; }
};

} // namespace Merix::Core
