#pragma once

#include "core/objects/physical.h"

#include <cstddef>

namespace Merix::Core {

/// Base of the solids represented by boundary particles.
class ParticleRigid : public Physical
{
    Q_OBJECT

public:
    explicit ParticleRigid(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// The number of boundary particles of the solid.
    virtual std::size_t getNumParticles() const { return 0; }
};

} // namespace Merix::Core
