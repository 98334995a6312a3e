#pragma once

namespace Merix::Core {

class SphLiquidSolver;

/// Finds the particles of a liquid on its free surface and their share of the surface area. For now the
/// "surfaceArea" column is enabled when it is not and every particle is reported off the surface with area 0;
/// the detection itself comes with the surface meshing of the cohesion area.
class SurfaceParticlesAndArea
{
public:
    /// Fills "surfaceArea" and, when it is enabled, "isOnSurface" of the liquid; returns the total area. With
    /// `verbose` an information line "Mesh area is <area>".
    static double compute(SphLiquidSolver* liquid, bool excludeWallTriangles, bool verbose);
};

} // namespace Merix::Core
