#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

class RigidParticleSubsampling;
class SphRigid;

/// Told by a solid when its boundary particles were regenerated, and asked how relevant a cell is and which
/// kinds of sampling it can follow. A listener that overrides nothing never asks for a cell and never
/// prevents lazy sampling.
class RigidResamplingListener
{
public:
    virtual void notifyResampling(SphRigid* rigid);
    /// Smaller is more relevant: 0 or less always sampled, 1 or more not needed by this listener; 1 here.
    virtual double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const;
    virtual bool supportsLazySampling() const { return true; }
    virtual bool supportsAdaptiveSampling() const { return true; }

protected:
    // Listeners are never destroyed through this interface.
    ~RigidResamplingListener() = default;
};

} // namespace Merix::Core
