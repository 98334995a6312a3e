#pragma once

namespace Merix::Core {

/// The receiving side of particles and air: liquids take emitted particles, solids take the air around them.
class ParticleReceiver
{
public:
    virtual ~ParticleReceiver() = default;
};

} // namespace Merix::Core
