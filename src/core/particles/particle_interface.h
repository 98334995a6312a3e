#pragma once

namespace Merix::Core {

/// What every set of particles knows of its particles' size.
class ParticleInterface
{
public:
    virtual ~ParticleInterface();

    /// Supplied by every concrete particle set.
    virtual double particleRadius() const = 0;
    /// The cube of the particle diameter, (2·r)³.
    virtual double particleVolume() const;
};

} // namespace Merix::Core
