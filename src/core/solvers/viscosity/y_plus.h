#pragma once

// The law of the wall of the wall functions: Reichardt's velocity profile with its additive constant derived from
// the log-law constant E, solved for the dimensionless wall distance y+.

#include "core/steps/neighbor_data_dependency.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace Merix::Core {

class SphLiquidSolver;

/// The additive constant of Reichardt's law for the log-law constant E: 2.454 ln(2.377 E) (7.7257 for 9.8).
double modify_E(double E);

/// u+(y+) = ln(1 + κ y+) / κ + C (1 − e^(−y+/11) − (y+/11) e^(−y+/3)).
double reichardtVelocity(double kappa, double yPlus, double C);

class YPlusComputer
{
public:
    /// ("Fluids", "Position") and ("Fluids", "Velocity") of the liquid's neighbours.
    static std::vector<NeighborDataDependency> dependencies();
    /// y+ for tangential speed u (m/s) at wall distance y (m) in a liquid of kinematic viscosity ν (m²/s): Newton's
    /// method on y+ u+(y+) = u y / ν from 100, at most 20 steps, stopping at a change of 0.001 or less; a negative
    /// result gives 0, the result is at most 300.
    static double computeYPlus(double kappa, double u, double y, double nu, double E);
    /// With the liquid's κ and ν = μ_s / ρ₀, and u the part of v perpendicular to the unit normal n.
    static double computeYPlus(const SphLiquidSolver* liquid, double y, Math::vec3f v, Math::vec3f n, double E);
    /// (y+, E) of particle i from its solid neighbours of the stored lists: the kernel-weighted wall point, normal
    /// and roughness; (0, 0) without solid neighbours or without weight.
    static std::pair<double, double> computeYPlus(const SphLiquidSolver* liquid, std::size_t index);
};

} // namespace Merix::Core
