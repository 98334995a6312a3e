#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/utility/precise_timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

class ImplicitThermoSolverStep;
class ParticleSolver;
class SolverGraph;
class StatisticRegisterItemBase;
template <class T, class Data>
class MultiphaseCgSolver;

/// The SPH heat conduction of a particle solver (a liquid or a solid volume): the per-particle volume scale
/// factors, the time-step criterion, the explicit conduction pass with its time-step limit and what the implicit
/// solve keeps per solver (its conjugate-gradient solver and statistics). The concrete kinds supply the
/// per-particle heat exchange.
class ThermoSolver : public ThermoBaseSolver
{
public:
    /// A function giving the temperature of particle j of the object owning the thermal solver.
    using TemperatureAccessor = std::function<float(const ThermoBaseSolver*, unsigned long)>;
    /// A function giving the handle of a float column of a solver's implicit system.
    using VectorAccessor = std::function<const BufferSet::TypedBufferRef<float>&(const ThermoSolver*)>;
    using ImplicitSolver = MultiphaseCgSolver<float, ThermoSolver>;
    /// Which concrete rows the implicit solve calls inline (the solvers' kinds are final classes); Virtual goes
    /// through the virtual contract.
    enum class RowKind : std::uint8_t { Virtual, Fluid, SolidVolume };

    /// Registers "temperature_change", "temperature" and "VolumeScaleFactor" (default 1) in the owner's particles,
    /// all disabled.
    explicit ThermoSolver(ParticleSolver* owner);
    ~ThermoSolver() override;

    /// The base settings, then "applyFluidVolumeScaleFactor", "convergenceCriterion" and "implicitThermoEnabled";
    /// the owner's system types offered are None and Closed.
    void addProperties() override;
    /// The base rules; "applyFluidVolumeScaleFactor" and "convergenceCriterion" are shown while the type is not
    /// None.
    void enableDisableProperties() override;

    /// The base switch, then the owner's coupled phases and resolution levels take the same setting.
    void setImplicitThermoEnabled(bool value) override;
    /// Unless the value is the current one (and `force` is false), stores it and resets every particle to it.
    void setTemperature(double value, bool force) override;
    /// Null unless temperatures change; otherwise starts the limit at `timestep`, prepares the step and returns
    /// the explicit pass.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicit(
        double timestep, ParticleWorldState& state) override;
    /// Writes entry i of "VolumeScaleFactor" while the column holds it.
    void setParticleVolumeScaleFactor(unsigned int i, float factor) override;
    const BufferSet::TypedBufferRef<float>& particleVolumeScaleFactors() const override { return m_volumeScaleFactors; }
    /// "VolumeScaleFactor" lives while the type is not None (an enabled column keeps its factors, also on
    /// `reset`); then the base rule.
    void createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count) override;

    /// Per-step preparation before the explicit pass.
    virtual void computeTemperatureChangePreprocess() = 0;
    /// Row i of the implicit system applied to the vector `vector` picks from each solver, `timestep` its step.
    virtual float computeMatrixVectorProduct(unsigned long i, const VectorAccessor& vector, double timestep) const = 0;
    /// The heat exchange of particle i with its neighbours, whose temperatures `temperature` gives;
    /// `includeHeatFlux` lets constant-heat-flux solids contribute.
    virtual TemperatureFuncResult computeTemperatureChange(
        unsigned long i, const TemperatureAccessor& temperature, bool includeHeatFlux) const = 0;
    /// The first field of a TemperatureFuncResult as a temperature rate (K/s).
    virtual float effectiveTemperatureChange(float rate) const = 0;

    /// The explicit pass without the early return: starts the limit at the owner's maximum step, then at
    /// s²/(8α) under the Diffusivity criterion. Here through the virtual row; the concrete solvers run their
    /// kernels inline.
    virtual std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicitImpl(
        ParticleWorldState& state);
    /// k / (c_p ρ₀) for an SPH owner, else 0.
    double thermalDiffusivity() const;
    /// Under Diffusivity with α ≠ 0: the limit becomes s² / (8α), s the owner's spacing.
    void recomputeMaximumTimestep();
    /// False for a particle whose state is 1 or has a bit of 0x42 set.
    bool isParticleValid(unsigned long i) const;

    bool applyFluidVolumeScaleFactor() const { return m_applyFluidVolumeScaleFactor; }
    void setApplyFluidVolumeScaleFactor(bool value) { m_applyFluidVolumeScaleFactor = value; }
    ThermoEnums::ConvergenceCriterion convergenceCriterion() const { return m_convergenceCriterion; }
    void setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value) { m_convergenceCriterion = value; }

    /// "Implicit Thermo Solver" (timing) and "Thermal Solver Iterations" on the owner, or on the solver an MPI
    /// worker copy works for, unless one of them is registered there already.
    void registerStatistics();
    /// Logs the time since `start` and the implicit solver's last iteration count, both averaged over the
    /// workers.
    void finalize(const PreciseTimer::TimePoint& start);
    /// Creates the implicit solver "implicitThermo" once.
    void prepareUpdate();
    /// While temperatures change and implicit conduction is on: registers this solver with the graph's step
    /// "Implicit Thermal Solver: Update" (created when missing; a step of that name of another type fails with "A
    /// solver step with the name … already exists, but has the wrong type!") and prepares the implicit solver of
    /// the owner and of each of its boundary-condition solvers. Null when this solver takes no part.
    ImplicitThermoSolverStep* createImplicitThermoStep(SolverGraph& graph);
    /// The implicit update of `solvers` as one coupled system: the thermal limits become +∞, the system is
    /// assembled and iterated, the statistics logged. The rates stay in "temperature_change".
    static void computeTemperatureChangeImplicit(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers);
    /// x = 0, b = r = p = the explicit temperature rate at every valid particle; p = 0 elsewhere. False (with a
    /// critical message naming the solver) when a right-hand side is not finite.
    static bool prepareSystem(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers);
    /// The conjugate-gradient iterations up to the solvers' limits. A residual that is not finite ends the solve
    /// unconverged with a critical message naming the solver, and the rates become 0 so that no temperature
    /// changes.
    static void solveImplicit(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers);
    /// The name of the shared implicit step.
    static constexpr const char* kImplicitStepName = "Implicit Thermal Solver: Update";
    ImplicitSolver* implicitSolver() const { return m_implicitSolver.get(); }
    ParticleSolver* particleSolver() const { return m_owner; }
    RowKind rowKind() const { return m_rowKind; }
    StatisticRegisterItemBase* timingStatistic() const { return m_timingStatistic; }
    StatisticRegisterItemBase* iterationsStatistic() const { return m_iterationsStatistic; }

protected:
    /// The explicit pass around `row(i, missing)` → {temperature rate (K/s), largest temperature difference}: every
    /// valid particle's rate into "temperature_change", the thermal time-step limit lowered, and one critical
    /// message per neighbour solver of another spacing without pairwise kernel that a row reported in `missing`
    /// (defined in thermo_solver_explicit_pass.h).
    template <class Row>
    std::unique_ptr<ParallelUtils::AbstractQueue> explicitPass(ParticleWorldState& state, const Row& row);

    /// Whether "VolumeScaleFactor" is solid data (always enabled, reordered and saved with the particles) rather
    /// than a thermal column that follows the system type.
    ThermoSolver(ParticleSolver* owner, bool staticVolumeScaleFactors);

    ParticleSolver* m_owner;
    BufferSet::TypedBufferRef<float> m_volumeScaleFactors;
    RowKind m_rowKind = RowKind::Virtual;

private:
    StatisticRegisterItemBase* m_timingStatistic = nullptr;
    StatisticRegisterItemBase* m_iterationsStatistic = nullptr;
    std::unique_ptr<ImplicitSolver> m_implicitSolver;
    bool m_applyFluidVolumeScaleFactor = true;
    bool m_staticVolumeScaleFactors;
    ThermoEnums::ConvergenceCriterion m_convergenceCriterion = ThermoEnums::ConvergenceCriterion::Diffusivity;
};

} // namespace Merix::Core
