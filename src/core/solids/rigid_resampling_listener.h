#pragma once

namespace Merix::Core {

class RigidParticleSubsampling;
class SphRigid;

/// Told by a solid when its boundary particles were regenerated, and asked how relevant a cell is and which
/// kinds of sampling it can follow.
class RigidResamplingListener
{
public:
    virtual ~RigidResamplingListener() = default;

    virtual void notifyResampling(SphRigid* rigid) = 0;
    /// Smaller is more relevant.
    virtual double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const = 0;
    virtual bool supportsLazySampling() const { return true; }
    virtual bool supportsAdaptiveSampling() const { return true; }
};

} // namespace Merix::Core
