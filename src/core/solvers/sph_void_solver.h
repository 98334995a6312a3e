#pragma once

#include "core/solvers/static_sph_solver.h"
#include "core/steps/solver_step.h"

#include <cstdint>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class SolverGraph;

/// Particles of void spaces: fixed in the object's frame, they measure how far the liquids and solid boundaries
/// around them fill their neighbourhood and keep that coverage in "Density" (0 fully filled, 1 empty void). The
/// liquids' pressure solve reads it with voidForceFactor to pull liquid towards the voids; the solver itself exerts
/// no force. Settings run on the thread that drives the scene; the coverage pass runs in the parallel runtime.
class SphVoidSolver : public StaticSphSolver, public SolverGraphBuilder
{
    Q_OBJECT
    Q_PROPERTY(double voidForceFactor MEMBER m_voidForceFactor)
    Q_PROPERTY(double fluidDensityThresholdMin MEMBER m_fluidDensityThresholdMin)
    Q_PROPERTY(double fluidDensityThresholdMax MEMBER m_fluidDensityThresholdMax)

public:
    /// The object-mask bit by which the pressure loops recognise void particles.
    static constexpr std::uint32_t kVoidObjectMask = 0x200;
    /// The object-mask bit of liquids: only their particles cover voids.
    static constexpr std::uint32_t kLiquidObjectMask = 0x8;
    static constexpr const char* kCoverageStepName = "Void Coverage";

    explicit SphVoidSolver(PluginFactory* factory);
    ~SphVoidSolver() override;

    // Settings.
    /// The SPH solver's properties, then the force factor and the two thresholds (advanced).
    void addProperties() override;
    /// "Void Handling" first, then the SPH solver's groups with boundary, deletion and density settings disabled:
    /// they mean nothing for particles that only measure coverage.
    void addPropertyGroups() override;
    using StaticSphSolver::addPropertyGroups;
    /// The SPH solver's rules, then four inherited settings hidden from the editors.
    void enableDisableProperties() override;

    bool supportsRefinement() const override { return false; }
    /// The maximum time step: void particles never limit it.
    double computeRequiredTimestep(double) override { return maxTimestep(); }
    /// Colours by coverage, over the automatic range of the current values.
    void colorizeDensityBased() override;
    /// "Preprocess" and the shared "Void Coverage" step after it, with this solver's coverage pass.
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    bool thermallyInteractsWithOtherObjects() const override { return false; }

    /// The coverage pass over the solver's current particles as an unexecuted queue; it may run more than once, and
    /// each run reads the positions of that moment.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeVoidCoverage(ParticleWorldState& state);
    /// The coverage of a neighbourhood sum S: 1 up to the minimum threshold, 0 from the maximum (or when the mapping
    /// is not a number), linear between.
    static float coverageFromSum(float sum, float thresholdMin, float thresholdMax);
    /// The coverage of particle i from its stored neighbour lists: S sums the kernel per reference volume (the
    /// radius-agnostic value) times each neighbour's volume in those units, so S is near 1 inside the liquid.
    float computeCoverage(std::size_t i) const;

    /// Multiplied by 101325 Pa: the void's background pressure.
    double voidForceFactor() const { return m_voidForceFactor; }
    void setVoidForceFactor(double factor) { m_voidForceFactor = factor; }
    double fluidDensityThresholdMin() const { return m_fluidDensityThresholdMin; }
    void setFluidDensityThresholdMin(double value) { m_fluidDensityThresholdMin = value; }
    double fluidDensityThresholdMax() const { return m_fluidDensityThresholdMax; }
    void setFluidDensityThresholdMax(double value) { m_fluidDensityThresholdMax = value; }

private:
    double m_voidForceFactor = 1.0;
    double m_fluidDensityThresholdMin = 0.3;
    double m_fluidDensityThresholdMax = 0.95;
};

} // namespace Merix::Core
