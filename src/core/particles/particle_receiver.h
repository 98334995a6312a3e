#pragma once

#include "core/particles/particle_interface.h"

#include <utility>
#include <vector>

namespace Merix::Core {

class Air;
class BufferSet;

/// The side of an object that sources emit particles into and air objects reach: liquids take emitted
/// particles, solids take the air around them.
class ParticleReceiver : public virtual ParticleInterface
{
public:
    ~ParticleReceiver() override;

    /// Does nothing unless the receiver keeps a surface column.
    virtual void updateOnSurfaceBuffer(bool);
    virtual bool allowsParticleEmission() const = 0;
    /// Appends `particles` (`startScripted`: held by their source at first) and returns (first ID given, next
    /// free ID).
    virtual std::pair<unsigned int, unsigned int> addParticles(const BufferSet& particles, bool startScripted) = 0;
    virtual bool thermodynamicsActive() const = 0;
    /// None unless the receiver exchanges heat with air.
    virtual std::vector<Air*> getActiveAndUpdatedAirObjects();
    virtual bool thermallyInteractsWithOtherObjects() const = 0;
    /// Does nothing unless the receiver counts one-time emissions.
    virtual void notifyOneTimeSourceEmission();
};

} // namespace Merix::Core
