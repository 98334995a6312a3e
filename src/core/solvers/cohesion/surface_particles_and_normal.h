#pragma once

#include "core/utility/math/vec.h"

#include <functional>

namespace Merix::Core {

class ParticleColliderInterface;

/// The surface test of a particle from its weighted neighbour count and the asymmetry of its neighbourhood: on the
/// surface with an asymmetry of 2 or more, with at most 23 neighbours, or with at most 30 and an asymmetry of 1 or
/// more. A NaN fails every comparison.
bool isOnSurface(float neighborCount, float asymmetry);

/// Decides for every particle of a liquid or of one boundary sampling of a solid whether it lies on the surface, and
/// gives each surface particle its outward normal, from the neighbour lists the collider stored for the object.
class SurfaceParticlesAndNormal
{
public:
    /// report(i, onSurface, normal, gradientLength) exactly once for every i in [0, count), from the worker
    /// threads of one parallel region (concurrently for different i). A surface particle gets −G/|G| for its
    /// kernel-gradient sum G (the zero normal when one spacing times |G| is below 0.01) and |G|; any other the zero
    /// normal and 0. `includeOtherObjects` adds the neighbours in other liquids and solids. An object that is
    /// neither a liquid nor a boundary sampling with a solid gets no report.
    static void compute(ParticleColliderInterface& object, int count,
        const std::function<void(int, bool, Math::vec3f, float)>& report, bool includeOtherObjects);
};

} // namespace Merix::Core
