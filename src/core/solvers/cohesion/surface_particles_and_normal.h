#pragma once

#include "core/utility/math/vec.h"

#include <functional>

namespace Merix::Core {

class ParticleColliderInterface;

/// Decides for every particle of a particle object whether it lies on the surface, with its outward normal.
/// For now every particle is reported off the surface; the detection from the stored neighbour lists comes
/// with the surface detection of the cohesion area.
class SurfaceParticlesAndNormal
{
public:
    /// report(i, onSurface, normal, gradientLength) exactly once for every i in [0, count), from the worker
    /// threads of one parallel region (concurrently for different i); off the surface with the zero normal and 0.
    /// `includeOtherObjects` takes the neighbours in other objects into account.
    static void compute(ParticleColliderInterface& object, int count,
        const std::function<void(int, bool, Math::vec3f, float)>& report, bool includeOtherObjects);
};

} // namespace Merix::Core
