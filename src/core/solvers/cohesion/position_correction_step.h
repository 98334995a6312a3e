#pragma once

#include "core/particles/particle_provider.h"
#include "core/steps/composite_solver_steps.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class ProgressInterface;
class SphDensityUpdate;
class SphSolver;

/// "MerixSolver: Compute Position Correction": before the time step, relaxes particles that entered mid-run (sources,
/// filled volumes, resampling) and their neighbours towards the rest density, in up to maxSubsteps substeps of a
/// coupled pressure-type solve whose pressure gradient is applied as a displacement. Every decision is taken on
/// values reduced over the MPI workers, so all workers run the same substeps.
class PositionCorrectionStep : public CompositeGenericStep<SphSolver*>
{
public:
    static constexpr const char* kName = "MerixSolver: Compute Position Correction";
    static constexpr const char* kStatisticName = "Position Correction Substeps";

    /// The error record of one substep, exchanged between workers as its 24 bytes.
    struct NrPointsAndError
    {
        double nrPoints = 0.0;
        double error = 0.0;
        double maxError = 0.0;
    };
    using QueueFactory = std::function<std::unique_ptr<ParallelUtils::AbstractQueue>(ParticleWorldState&)>;

    explicit PositionCorrectionStep(std::string name = kName)
        : CompositeGenericStep(std::move(name))
    { }
    void execute(ParticleWorldState& state) override;

    std::uint32_t maxSubsteps = 5;
    /// Stops the substeps once the weighted average remaining error (a fraction) is below it.
    double firstStopThreshold = 0.0025;
    /// ... and the largest remaining error below this one.
    double secondStopThreshold = 1.0;
    /// The neighbouring particle sets whose particles take part (24: liquids and snow); its any-of part is also
    /// the mask of the new-particle neighbourhood test.
    ParticleProvider::FilterMask fluidNeighborMask { 24u, 0u };
    /// Work that depends on densities and positions, re-run after every density update of the correction.
    std::vector<QueueFactory> extraQueueFactories;

private:
    bool checkPhase(ParticleWorldState& state);
    /// Runs the substeps; returns how many ran.
    std::uint32_t runSubsteps(ParticleWorldState& state, SphDensityUpdate& densities,
        const std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& extraQueues, ProgressInterface* progress);
    NrPointsAndError errorStatistics(ParticleWorldState& state);
    void logSubsteps(std::uint32_t substeps);
};

} // namespace Merix::Core
