#pragma once

#include "core/utility/host_build_check.h"

#include <functional>

namespace Merix::Core {

class ParticleColliderInterface;
class SphLiquidSolver;

/// Finds the particles of a liquid on its free surface and their share of the surface area.
class SurfaceParticlesAndArea
{
public:
    /// From a dual-contouring mesh of the liquid's surface: particles near a mesh triangle are on the surface and
    /// share the triangle's area by cubic-spline weights, so the shares add up to the area of the triangles that
    /// reach a surface particle. Fills "surfaceArea" (enabling it; 0 off the surface) and, when it is enabled,
    /// "isOnSurface"; returns the sum of the shares. `excludeWallTriangles` drops triangles lying on boundary
    /// particles; `verbose` logs the triangle count, the mesh area and the total. The collider's trees are brought
    /// up to date first, which may reorder the liquid's particles. Without a BVH collider there is nothing to
    /// search with: 0, and the columns are left as they are.
    static double compute(SphLiquidSolver* liquid, bool excludeWallTriangles, bool verbose);
    /// From the neighbours alone: each particle is a small cube turned towards the mean direction away from its
    /// neighbours, a face counts as exposed unless neighbours cover its direction, and the particle's area is the
    /// exposed part of the cube's surface. report(i, onSurface, area) once for every i in [0, count), from the
    /// worker threads; returns the sum of the areas. An object that is not a liquid gets no report and 0.
    static float compute(ParticleColliderInterface& object, int count,
        const std::function<void(int, bool, float)>& report, bool includeOtherObjects);
};

} // namespace Merix::Core
