#pragma once

#include <functional>

namespace Merix::Core {

class ParticleColliderInterface;
class SphLiquidSolver;

/// Finds the particles of a liquid on its free surface and their share of the surface area.
class SurfaceParticlesAndArea
{
public:
    /// Fills "surfaceArea" and, when it is enabled, "isOnSurface" of the liquid; returns the total area. Without a
    /// BVH collider in the scene there is nothing to search with: 0, and the columns are left as they are.
    static double compute(SphLiquidSolver* liquid, bool excludeWallTriangles, bool verbose);
    /// From the neighbours alone: each particle is a small cube turned towards the mean direction away from its
    /// neighbours, a face counts as exposed unless neighbours cover its direction, and the particle's area is the
    /// exposed part of the cube's surface. report(i, onSurface, area) once for every i in [0, count), from the
    /// worker threads; returns the sum of the areas. An object that is not a liquid gets no report and 0.
    static float compute(ParticleColliderInterface& object, int count,
        const std::function<void(int, bool, float)>& report, bool includeOtherObjects);
};

} // namespace Merix::Core
