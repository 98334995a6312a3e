#pragma once

#include "core/scene/composite_solver_steps.h"
#include "core/solvers/particle_provider.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Merix::Core {

class SphSolver;

/// "MerixSolver: Compute Position Correction": moves the particles of its solvers towards a sampling of rest
/// density in up to maxSubsteps substeps, stopping once the error falls below the thresholds. So far it holds the
/// fields its liquids configure each step; the correction pass itself arrives with the cohesion solve.
class PositionCorrectionStep : public CompositeGenericStep<SphSolver*>
{
public:
    static constexpr const char* kName = "MerixSolver: Compute Position Correction";

    explicit PositionCorrectionStep(std::string name = kName)
        : CompositeGenericStep(std::move(name))
    { }
    void execute(ParticleWorldState&) override { }

    std::uint32_t maxSubsteps = 5;
    /// Stops the substeps once the average density error (a fraction) is below it.
    double firstStopThreshold = 0.0025;
    /// Stops the substeps once the largest density error (a fraction) is below it.
    double secondStopThreshold = 1.0;
    /// The neighbouring particle sets whose particles take part (24: liquids and snow).
    ParticleProvider::FilterMask fluidNeighborMask { 24u, 0u };
};

} // namespace Merix::Core
