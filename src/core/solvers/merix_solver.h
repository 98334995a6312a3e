#pragma once

#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/solver_step.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Merix::Core {

class PositionCorrectionStep;
class SceneState;
class SphDensityUpdate;
class StatisticRegisterItemBase;

// The eleven property accessors of one solve's settings record, named with the set's suffix. The iteration
// counts are `int` properties over unsigned fields (see storedIterationCount).
#define MERIX_SOLVE_SETTINGS_ACCESSORS(SUFFIX, RECORD)                                                                 \
    int minIterations##SUFFIX() const                                                                                  \
    {                                                                                                                  \
        return iterationCountProperty(RECORD.minIterations);                                                           \
    }                                                                                                                  \
    void setMinIterations##SUFFIX(int count)                                                                           \
    {                                                                                                                  \
        RECORD.minIterations = storedIterationCount(count, "minIterations" #SUFFIX);                                   \
    }                                                                                                                  \
    int maxIterations##SUFFIX() const                                                                                  \
    {                                                                                                                  \
        return iterationCountProperty(RECORD.maxIterations);                                                           \
    }                                                                                                                  \
    void setMaxIterations##SUFFIX(int count)                                                                           \
    {                                                                                                                  \
        RECORD.maxIterations = storedIterationCount(count, "maxIterations" #SUFFIX);                                   \
    }                                                                                                                  \
    IterativePressureSolverSettings::StoppingCriterion stoppingCriterion##SUFFIX() const                               \
    {                                                                                                                  \
        return RECORD.stoppingCriterion;                                                                               \
    }                                                                                                                  \
    void setStoppingCriterion##SUFFIX(IterativePressureSolverSettings::StoppingCriterion criterion)                    \
    {                                                                                                                  \
        RECORD.stoppingCriterion = criterion;                                                                          \
        updatePropertyVisibilityDueToMultiRes();                                                                       \
    }                                                                                                                  \
    double toleratedResidual##SUFFIX() const                                                                           \
    {                                                                                                                  \
        return RECORD.toleratedResidual;                                                                               \
    }                                                                                                                  \
    void setToleratedResidual##SUFFIX(double value)                                                                    \
    {                                                                                                                  \
        RECORD.toleratedResidual = value;                                                                              \
    }                                                                                                                  \
    double maxToleratedHighDensityPercentage##SUFFIX() const                                                           \
    {                                                                                                                  \
        return RECORD.maxToleratedHighDensityPercentage;                                                               \
    }                                                                                                                  \
    void setMaxToleratedHighDensityPercentage##SUFFIX(double value)                                                    \
    {                                                                                                                  \
        RECORD.maxToleratedHighDensityPercentage = value;                                                              \
    }                                                                                                                  \
    double toleratedResidual##SUFFIX##_Second() const                                                                  \
    {                                                                                                                  \
        return RECORD.highDensityThreshold;                                                                            \
    }                                                                                                                  \
    void setToleratedResidual##SUFFIX##_Second(double value)                                                           \
    {                                                                                                                  \
        RECORD.highDensityThreshold = value;                                                                           \
    }                                                                                                                  \
    bool clampMinimumPressure##SUFFIX() const                                                                          \
    {                                                                                                                  \
        return RECORD.clampMinimumPressure;                                                                            \
    }                                                                                                                  \
    void setClampMinimumPressure##SUFFIX(bool on)                                                                      \
    {                                                                                                                  \
        RECORD.clampMinimumPressure = on;                                                                              \
        setShowInPropertyEditor("minimumPressureClampValue" #SUFFIX, on);                                              \
    }                                                                                                                  \
    double minimumPressureClampValue##SUFFIX() const                                                                   \
    {                                                                                                                  \
        return RECORD.minimumPressureClampValue;                                                                       \
    }                                                                                                                  \
    void setMinimumPressureClampValue##SUFFIX(double value)                                                            \
    {                                                                                                                  \
        RECORD.minimumPressureClampValue = value;                                                                      \
    }                                                                                                                  \
    double rjOmega##SUFFIX() const                                                                                     \
    {                                                                                                                  \
        return RECORD.rjOmega;                                                                                         \
    }                                                                                                                  \
    void setRjOmega##SUFFIX(double value)                                                                              \
    {                                                                                                                  \
        RECORD.rjOmega = value;                                                                                        \
    }                                                                                                                  \
    bool enableAdaptiveRjOmega##SUFFIX() const                                                                         \
    {                                                                                                                  \
        return RECORD.enableAdaptiveRjOmega;                                                                           \
    }                                                                                                                  \
    void setEnableAdaptiveRjOmega##SUFFIX(bool on)                                                                     \
    {                                                                                                                  \
        RECORD.enableAdaptiveRjOmega = on;                                                                             \
    }                                                                                                                  \
    bool enableImprovedRJ##SUFFIX() const                                                                              \
    {                                                                                                                  \
        return RECORD.enableImprovedRJ;                                                                                \
    }                                                                                                                  \
    void setEnableImprovedRJ##SUFFIX(bool on)                                                                          \
    {                                                                                                                  \
        RECORD.enableImprovedRJ = on;                                                                                  \
    }

/// The main incompressible liquid: an SPH liquid whose pressure comes from an implicit solve in one of three
/// formulations, each solve configured by its own settings record (DI, DF, PS). It contributes its work to the
/// two solver graphs of a time step. Settings and life-cycle operations run on the thread that drives the scene;
/// the statistics callback of the pressure settings runs on the thread that executes the solver graph.
class MerixSolver : public SphLiquidSolver, public SolverGraphBuilder
{
    Q_OBJECT
    // Declared in this order: it fixes the meta-object indices.
    Q_PROPERTY(bool enableKernelCorrection READ enableKernelCorrection WRITE setEnableKernelCorrection)
    Q_PROPERTY(bool gcSymmetric MEMBER m_gcSymmetric)
    Q_PROPERTY(SolverVariant solverType READ solverType WRITE setSolverType)
    Q_PROPERTY(double pressureInitialValue MEMBER m_pressureInitialValue)
    Q_PROPERTY(bool useLastErrorForInitialPressure MEMBER m_useLastErrorForInitialPressure)
    Q_PROPERTY(bool clampNegativeDensityError MEMBER m_clampNegativeDensityError)
    Q_PROPERTY(bool applyPressure MEMBER m_applyPressure)
    Q_PROPERTY(bool enableEquationOfState READ enableEquationOfState WRITE setEnableEquationOfState)
    Q_PROPERTY(double bulkModulus MEMBER m_bulkModulus)
    Q_PROPERTY(double surfaceTensionCoefficient READ surfaceTensionCoefficient WRITE setSurfaceTensionCoefficient)
    Q_PROPERTY(bool updateNeighborAfterCorrection MEMBER m_updateNeighborAfterCorrection)
    Q_PROPERTY(bool enableInitializationDamping MEMBER m_enableInitializationDamping)
    Q_PROPERTY(double maxToleratedDfvDensityError MEMBER m_maxToleratedDfvDensityError)
    Q_PROPERTY(double toleratedDfvDensityErrorTimestepScale MEMBER m_toleratedDfvDensityErrorTimestepScale)
    Q_PROPERTY(double maxToleratedDfvPressureChange MEMBER m_maxToleratedDfvPressureChange)
    Q_PROPERTY(double backgroundPressureFactor MEMBER m_backgroundPressureFactor)
    Q_PROPERTY(SamplingCorrectionMethod samplingCorrectionMethod READ samplingCorrectionMethod WRITE
            setSamplingCorrectionMethod)
    Q_PROPERTY(int minIterationsDI READ minIterationsDI WRITE setMinIterationsDI)
    Q_PROPERTY(int maxIterationsDI READ maxIterationsDI WRITE setMaxIterationsDI)
    Q_PROPERTY(Merix::Core::IterativePressureSolverSettings::StoppingCriterion stoppingCriterionDI READ
            stoppingCriterionDI WRITE setStoppingCriterionDI)
    Q_PROPERTY(double toleratedResidualDI READ toleratedResidualDI WRITE setToleratedResidualDI)
    Q_PROPERTY(double maxToleratedHighDensityPercentageDI READ maxToleratedHighDensityPercentageDI WRITE
            setMaxToleratedHighDensityPercentageDI)
    Q_PROPERTY(double toleratedResidualDI_Second READ toleratedResidualDI_Second WRITE setToleratedResidualDI_Second)
    Q_PROPERTY(bool clampMinimumPressureDI READ clampMinimumPressureDI WRITE setClampMinimumPressureDI)
    Q_PROPERTY(double minimumPressureClampValueDI READ minimumPressureClampValueDI WRITE setMinimumPressureClampValueDI)
    Q_PROPERTY(double rjOmegaDI READ rjOmegaDI WRITE setRjOmegaDI)
    Q_PROPERTY(bool enableAdaptiveRjOmegaDI READ enableAdaptiveRjOmegaDI WRITE setEnableAdaptiveRjOmegaDI)
    Q_PROPERTY(bool enableImprovedRJDI READ enableImprovedRJDI WRITE setEnableImprovedRJDI)
    Q_PROPERTY(int minIterationsDF READ minIterationsDF WRITE setMinIterationsDF)
    Q_PROPERTY(int maxIterationsDF READ maxIterationsDF WRITE setMaxIterationsDF)
    Q_PROPERTY(Merix::Core::IterativePressureSolverSettings::StoppingCriterion stoppingCriterionDF READ
            stoppingCriterionDF WRITE setStoppingCriterionDF)
    Q_PROPERTY(double toleratedResidualDF READ toleratedResidualDF WRITE setToleratedResidualDF)
    Q_PROPERTY(double maxToleratedHighDensityPercentageDF READ maxToleratedHighDensityPercentageDF WRITE
            setMaxToleratedHighDensityPercentageDF)
    Q_PROPERTY(double toleratedResidualDF_Second READ toleratedResidualDF_Second WRITE setToleratedResidualDF_Second)
    Q_PROPERTY(bool clampMinimumPressureDF READ clampMinimumPressureDF WRITE setClampMinimumPressureDF)
    Q_PROPERTY(double minimumPressureClampValueDF READ minimumPressureClampValueDF WRITE setMinimumPressureClampValueDF)
    Q_PROPERTY(double rjOmegaDF READ rjOmegaDF WRITE setRjOmegaDF)
    Q_PROPERTY(bool enableAdaptiveRjOmegaDF READ enableAdaptiveRjOmegaDF WRITE setEnableAdaptiveRjOmegaDF)
    Q_PROPERTY(bool enableImprovedRJDF READ enableImprovedRJDF WRITE setEnableImprovedRJDF)
    Q_PROPERTY(int minIterationsPS READ minIterationsPS WRITE setMinIterationsPS)
    Q_PROPERTY(int maxIterationsPS READ maxIterationsPS WRITE setMaxIterationsPS)
    Q_PROPERTY(Merix::Core::IterativePressureSolverSettings::StoppingCriterion stoppingCriterionPS READ
            stoppingCriterionPS WRITE setStoppingCriterionPS)
    Q_PROPERTY(double toleratedResidualPS READ toleratedResidualPS WRITE setToleratedResidualPS)
    Q_PROPERTY(double maxToleratedHighDensityPercentagePS READ maxToleratedHighDensityPercentagePS WRITE
            setMaxToleratedHighDensityPercentagePS)
    Q_PROPERTY(double toleratedResidualPS_Second READ toleratedResidualPS_Second WRITE setToleratedResidualPS_Second)
    Q_PROPERTY(bool clampMinimumPressurePS READ clampMinimumPressurePS WRITE setClampMinimumPressurePS)
    Q_PROPERTY(double minimumPressureClampValuePS READ minimumPressureClampValuePS WRITE setMinimumPressureClampValuePS)
    Q_PROPERTY(double rjOmegaPS READ rjOmegaPS WRITE setRjOmegaPS)
    Q_PROPERTY(bool enableAdaptiveRjOmegaPS READ enableAdaptiveRjOmegaPS WRITE setEnableAdaptiveRjOmegaPS)
    Q_PROPERTY(bool enableImprovedRJPS READ enableImprovedRJPS WRITE setEnableImprovedRJPS)

public:
    /// The pressure-solver formulation; key names are stored in scene files.
    enum SolverVariant : std::int32_t { MerixDI = 0, MerixDIPS = 1, MerixDFVDIP = 2 };
    Q_ENUM(SolverVariant)
    /// How artificial density errors after initialisation or refinement are corrected.
    enum class SamplingCorrectionMethod : std::int32_t { Instant = 0, Continuous = 1 };
    Q_ENUM(SamplingCorrectionMethod)

    /// The user settings of one pressure solve: the iteration settings, then the minimum-pressure clamp.
    struct SolverUserInstructions : IterativePressureSolverSettings
    {
        /// The adaptation state starts at ω 0.5, step 0.05 and no remembered errors; no pressure-change check.
        SolverUserInstructions(std::uint32_t minIterations, std::uint32_t maxIterations, double toleratedResidual,
            double highDensityThreshold, StoppingCriterion stoppingCriterion, bool clampMinimumPressure,
            double minimumPressureClampValue, double maxToleratedHighDensityPercentage, double rjOmega,
            bool enableAdaptiveRjOmega, bool enableImprovedRJ);

        bool clampMinimumPressure = true;
        double minimumPressureClampValue = 0.0;
    };

    /// The five statistic items of one solve; the items belong to the statistics owner.
    enum PressureSolverStatistic : std::size_t {
        kDensityErrorMaximum = 0,
        kDensityErrorAverage = 1,
        kPressureChange = 2,
        kResidual = 3,
        kIterations = 4,
    };
    using PressureSolverStatistics = std::array<StatisticRegisterItemBase*, 5>;

    explicit MerixSolver(PluginFactory* factory);
    /// Emptied before the bases go: the statistics map, the two column handles and the "BoundaryDomain" slot.
    ~MerixSolver() override;

    // Virtual operations this class adds, in this order.
    /// The steps before the time step is known (merix_solver_graph.cpp): preprocessing, densities, position
    /// correction, y+, explicit accelerations, colour gradients and explicit heat conduction, shared by name with
    /// the other liquids; also configures this step's position correction. Nothing with evaporation only.
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    /// The steps after the time step is known: the divergence-free pass (MerixDFVDIP), the coupled pressure solve
    /// and its accelerations, the placement of implicit viscosity, then setupSolverGraphForIntegration.
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    /// Enables "isOnSurface" (sized to the particles) while the liquid interacts thermally with air or evaporates,
    /// unless `forceDisable`; disables and empties it otherwise. Emits surfaceBufferUpdated() on every call.
    void updateOnSurfaceBuffer(bool forceDisable) override;
    /// Enables "color gradient" (sized to the particles, new items zero) exactly while the cohesion model is CSS;
    /// disables and empties it otherwise. A call that finds the wanted state changes nothing.
    virtual void updateHasColorGradientBuffer();

    /// Evaporation, velocity and position integration, clamping and, in a chain of three or more levels, the
    /// heuristic refinement.
    void setupSolverGraphForIntegration(SolverGraph& graph);
    /// MerixDFVDIP after a divergence-free pass: keeps the density-invariant velocity in "VelocityPressureOffsets"
    /// and gives "Velocity" the divergence-free correction instead.
    void integratedVelocityCallback(std::size_t i, double timestep) override;
    /// A solid's "adhesion" counts unless the cohesion model is CSS.
    bool usesBoundaryAdhesion() const override;
    /// The base's connection, and cohesionModelChanged to the solid's enableDisableAdhesion.
    void connectBoundarySolid(SphRigid& solid) override;
    void disconnectBoundarySolid(SphRigid& solid) override;
    /// Moves particle i (MerixDFVDIP: with its density-invariant velocity), applies the initialization damping to
    /// a particle that has just joined, and clears its "Flags" bit 0x04.
    void integrateParticlePosition(std::size_t i, double timestep) override;
    /// The liquid's limit, and with a background pressure of at least 1e-6 Pa also the void's pressure wave limit.
    /// Says once per run when the explicit viscosity holds the step below a hundredth of the maximal timestep.
    double computeRequiredTimestep(double solidSpeed) override;
    /// The viscosity limit of the last explicit pass; "Computed timestep due to viscosity forces for <name> is
    /// zero. Aborting the simulation." below 1e-10 s.
    double computeMaxMiscTimestep() const override;
    /// Whether this step's after-graph built the divergence-free branch (the hooks act on it only then).
    bool divergenceFreeBranchBuilt() const { return m_divergenceFreeBranchBuilt; }

    // Pressure accelerations and the position shift (merix_solver_pressure.cpp).
    /// The pass adding −"pressure_gradient"/ρ0 to "Acceleration" of every particle; "<name> does not have a
    /// pressure component but computeAccelerationDueToPressure was called!" without a pressure component.
    std::unique_ptr<ParallelUtils::AbstractQueue> applyAccelerationChangeDueToPressure(ParticleWorldState& state);
    /// The post-processing pass moving every particle not held (0x02, 0x40) by −Δt² "pressure_gradient"/ρ0, limited
    /// with AdaptTimestep, and writing the frame's pressure back from "pressureCopy". A displacement that cannot be
    /// limited (shorter than 2.2e-15) leaves its particle in place; the pass then logs one critical message.
    std::unique_ptr<ParallelUtils::AbstractQueue> applyPositionChangeDueToPressureRJ(ParticleWorldState& state);
    /// Prepares the post-processing solve: neighbours (for the first liquid), the frame's pressure kept in
    /// "pressureCopy", "Acceleration" and "Pressure" zeroed. Nothing for an MPI remote copy.
    void prepareCorrectionComputation(const SceneState& sceneState, bool first);
    /// Swaps the frame's pressure back into "Pressure" after a post-processing solve that did not shift.
    void restoreFramePressure();
    /// The offsets of the divergence-free branch: "Acceleration" plus its pressure acceleration, and the
    /// divergence-free pressure kept in "pressureCopy".
    std::unique_ptr<ParallelUtils::AbstractQueue> updateVelocityPressureOffsets(ParticleWorldState& state);

    // Post-processing (merix_solver_postprocess.cpp).
    /// The position shift of a loaded frame for the liquids of the list that are main liquids (others are skipped):
    /// all are prepared when any needs post-processing; with this liquid on MerixDIPS the densities, the
    /// position-shift solve, the shift and the clamping follow. A prepared liquid that is not shifted gets the
    /// frame's pressure back. Returns `value`.
    double postProcess(
        const SceneState& state, const std::vector<SphLiquidSolver*>& liquids, double value) const override;

    // Life cycle and small answers (merix_solver.cpp).
    /// The liquid's load, with the pressure component's "neg_density_error" (in the variants that carry it with its
    /// particle; reset to 0 in the others) and "boundary_acceleration" read from the frame, 0 where it lacks them.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// The liquid's preparation, then addSolverBuffers() unless the solver has an MPI worker object.
    void prepareForSimulation() override;
    bool alignRefinedParticlesByVelocity() const override { return applyPositionIntegration(); }
    /// The liquid's rule, then the "Position" error lowered to 0.01 × toleratedResidualDI × spacing.
    void setBufferCompressionError(BufferSet& set) override;
    /// The SPH solver's mask, plus the void particles (0x200).
    void updateStoredNeighborMask() override;
    /// True in a multi-resolution chain; otherwise exactly with the Continuous sampling correction.
    bool supportsContinuousRefinement() const override;
    /// The particle solver's columns, the pressure component, then the "neg_density_error" bits, on a worker object
    /// also for the scene's liquid it works for.
    void addSimulationBuffers() override;
    /// The colour-gradient and surface columns for the current settings.
    void addSolverBuffers();
    /// Sets the reorder bit of "neg_density_error" but under MerixDFVDIP, there its persistent bit where frames
    /// restore the run exactly; the persistent bit of "boundary_acceleration" where liquidForcesAreRead, and of
    /// "kernel_correction" (made then) where a force sensor reads the corrections. A worker asks its scene solver.
    void updateCarriedPressureColumns();
    /// Whether a solid of the scene takes the liquids' forces (Rigid::requiresForces) or an active force sensor
    /// takes this liquid's particles: the readers of the boundary accelerations.
    bool liquidForcesAreRead() const;
    /// Not with evaporation only, not with applyPressure off, not with 0 maximum iterations of the DI record.
    bool needToComputePressure() const;
    bool requiresPostprocessing() const { return m_solverType != MerixDI && m_solverType != MerixDFVDIP; }
    bool usesPositionShiftSolver() const { return m_solverType == MerixDIPS; }

    // Colour gradients (merix_solver_color_gradient.cpp).
    /// The pass that writes every particle's colour gradient towards the other liquids; built on the calling
    /// thread, which first brings "color gradient" up to date (the model may have become CSS since the columns
    /// were prepared). Null when the cohesion model is not CSS: there is no column to write.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeColorGradientFluid(ParticleWorldState& state);
    /// G_i = Σ λ w_ij C f'(q) (x_i − x_j) / |x_i − x_j| over the particles of the other liquids' blocks (object
    /// mask 0x08, another phase master), stored in "color gradient"[i]. Runs in the pass's parallel loop.
    void computeColorGradient_FluidParticle(std::uint64_t i);

    // Explicit accelerations and surface tension (merix_solver_forces.cpp).
    /// The pass that overwrites "Acceleration" of every valid particle with viscosity and cohesion, the force
    /// fields and, with CSS, surface tension; it folds the largest magnitude into maxAcceleration() and the
    /// viscosity time-step limit into viscosityTimestepLimit(). Building it prepares the force fields and resets
    /// both values; it runs once per build.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeExplicitAccelerationsFluid(ParticleWorldState& state);
    /// The continuum-surface-stress acceleration of particle i, (1/ρ_i) Σ_j (T_i + T_j) ∇W_ij with
    /// T = σ (|n|² I − n nᵀ) / |n|, over its own neighbours and the listed particles of liquids (mask 0x08). Reads
    /// only; runs in the explicit pass's parallel loop, for a liquid with CSS.
    Math::vec3f computeSurfaceTension_FluidParticle(unsigned long i) const;
    /// Half the smallest ratio of largest relative speed to viscous acceleration of the last explicit pass, at
    /// most maxTimestep; no limit before the first pass.
    double viscosityTimestepLimit() const { return m_viscosityTimestepLimit; }

    // Display colouring (merix_solver_coloring.cpp).
    /// By the colour gradient's length (no component) or its component 0, 1 or 2, after a fresh neighbour search
    /// and colour-gradient pass. Without CSS a critical message and the solver's own colour; without a collider or
    /// scene nothing changes.
    void colorizeCSSGradientBased(std::optional<int> component) override;

    // Pressure-solver variants and instructions (merix_solver_variants.cpp).
    /// The record of a solve; "Solver instructions undefined for MerixDI and postprocess!" and the same for
    /// MerixDFVDIP (critical message and std::runtime_error).
    SolverUserInstructions getInstructions(const SolverVariant& variant, bool postprocess) const;
    /// The statistics prefix of a solve; "Solver undefined for MerixDI and postprocess!" for MerixDI in
    /// post-processing; empty for a value outside the enumeration.
    std::string getSolverVariantPrefix(const SolverVariant& variant, bool postprocess) const;
    /// The settings of the current variant's solve during simulation (false) or post-processing (true).
    ImplicitPressureSolverSettings getPressureSolverSettings(bool postprocess);
    /// The settings of a solve from a record, a source term and a statistics prefix; registers the prefix's
    /// statistics. The statistics callback refers to this solver and must not outlive it.
    ImplicitPressureSolverSettings getPressureSolverSettings(
        const SolverUserInstructions& instructions, const PressureSourceTerm& sourceTerm, const std::string& prefix);
    /// Registers the five statistics of `prefix` once, on this solver or, for an MPI worker object, on the
    /// solver that owns its statistics.
    void ensureStatisticsForSolverAreRegistered(const std::string& prefix);
    /// The items registered for `prefix`; null without a registration.
    const PressureSolverStatistics* pressureSolverStatistics(const std::string& prefix) const;

    // Settings (merix_solver_properties.cpp).
    void addProperties() override;
    void addPropertyGroups() override;
    using SphLiquidSolver::addPropertyGroups;
    void enableDisableProperties() override;
    /// "Density Invariant Solver" always, "Divergence Free Solver" for MerixDFVDIP, "Position Shift Solver"
    /// for MerixDIPS.
    void enableDisableSubgroups();

    SolverVariant solverType() const { return m_solverType; }
    void setSolverType(SolverVariant variant);
    bool enableKernelCorrection() const { return m_enableKernelCorrection; }
    /// Off removes the pressure component's "kernel_correction" column at once.
    void setEnableKernelCorrection(bool on);
    bool enableEquationOfState() const { return m_enableEquationOfState; }
    void setEnableEquationOfState(bool on);
    double surfaceTensionCoefficient() const { return m_surfaceTensionCoefficient; }
    void setSurfaceTensionCoefficient(double coefficient);
    SamplingCorrectionMethod samplingCorrectionMethod() const { return m_samplingCorrectionMethod; }
    void setSamplingCorrectionMethod(SamplingCorrectionMethod method);
    bool gcSymmetric() const { return m_gcSymmetric; }
    double pressureInitialValue() const { return m_pressureInitialValue; }
    bool useLastErrorForInitialPressure() const { return m_useLastErrorForInitialPressure; }
    bool clampNegativeDensityError() const { return m_clampNegativeDensityError; }
    bool applyPressure() const { return m_applyPressure; }
    double bulkModulus() const { return m_bulkModulus; }
    bool updateNeighborAfterCorrection() const { return m_updateNeighborAfterCorrection; }
    bool enableInitializationDamping() const { return m_enableInitializationDamping; }
    double maxToleratedDfvDensityError() const { return m_maxToleratedDfvDensityError; }
    double toleratedDfvDensityErrorTimestepScale() const { return m_toleratedDfvDensityErrorTimestepScale; }
    double maxToleratedDfvPressureChange() const { return m_maxToleratedDfvPressureChange; }
    MERIX_SOLVE_SETTINGS_ACCESSORS(DI, m_instructionsDI)
    MERIX_SOLVE_SETTINGS_ACCESSORS(DF, m_instructionsDF)
    MERIX_SOLVE_SETTINGS_ACCESSORS(PS, m_instructionsPS)
    const SolverUserInstructions& instructionsDI() const { return m_instructionsDI; }
    const SolverUserInstructions& instructionsDF() const { return m_instructionsDF; }
    const SolverUserInstructions& instructionsPS() const { return m_instructionsPS; }

    // State the solver graph writes and reads.
    /// The open boundary planes acting on the liquid.
    BoundaryDomainSlot::Input& boundaryDomainInputSlot() { return m_boundaryDomainInput; }
    /// The void's background pressure (Pa) as set by "Fetch Background Pressure": 0 without a void.
    double backgroundPressure() const { return m_backgroundPressure; }
    void setBackgroundPressure(double pressure) { m_backgroundPressure = pressure; }
    /// The void particles' spacing as set by "Fetch Background Pressure": 1.0 without a void.
    double voidSpacing() const { return m_voidSpacing; }
    void setVoidSpacing(double spacing) { m_voidSpacing = spacing; }
    /// Scales the void's background pressure for this liquid.
    double backgroundPressureFactor() const { return m_backgroundPressureFactor; }
    void setBackgroundPressureFactor(double factor) { m_backgroundPressureFactor = factor; }
    /// Whether the ordinary integration runs this step (evaporation may integrate the particles itself).
    bool integrationEnabled() const { return m_integrationEnabled; }
    const BufferSet::TypedBufferRef<Math::vec3f>& velocityPressureOffsets() const { return m_velocityPressureOffsets; }
    const BufferSet::TypedBufferRef<Math::vec3f>& colorGradients() const { return m_colorGradients; }

private:
    /// The record's count as the property shows it; a count beyond the int range reads as the largest int.
    static int iterationCountProperty(std::uint32_t count)
    {
        return count > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                   : static_cast<int>(count);
    }
    /// A property write of an iteration count: a negative value (which would become about 4.3e9 iterations)
    /// is stored as 0 with a warning.
    std::uint32_t storedIterationCount(int count, const char* property) const;
    /// Registers the eleven properties of one solve's record.
    void addSolveSettingsProperties(const QString& suffix, const QString& group, const QString& residualDisplayName,
        Visibility levelA, Visibility levelB);
    /// The chain reaction of a connected "FluidRefinement" output.
    void onRefinedSolverConnected();
    /// The tolerance reset of a disconnected "FluidRefinement" slot.
    void onRefinementDisconnected();
    void installMultiResolutionReactions();
    /// The warning of a pass that met a liquid of another spacing without a pairwise kernel; clears the flag.
    void reportMissingPairwiseKernel(const char* pass);
    void configureInstantPositionCorrection(PositionCorrectionStep& step);
    void configureContinuousPositionCorrection(PositionCorrectionStep& step, SphDensityUpdate& densities);
    /// The largest speed of the scene's solids; 0 outside a scene.
    double maximumRigidSpeed() const;

    /// "Flags" bits read by the time step.
    static constexpr std::uint8_t kFlagHeld = 0x02;
    static constexpr std::uint8_t kFlagNew = 0x04;
    static constexpr std::uint8_t kFlagHalfSpacing = 0x20;
    static constexpr std::uint8_t kFlagFixed = 0x40;

    SolverUserInstructions m_instructionsDI;
    SolverUserInstructions m_instructionsDF;
    SolverUserInstructions m_instructionsPS;
    BoundaryDomainSlot::Input m_boundaryDomainInput;
    SolverVariant m_solverType = MerixDI;
    double m_pressureInitialValue = 0.5;
    bool m_useLastErrorForInitialPressure = true;
    bool m_clampNegativeDensityError = false;
    bool m_updateNeighborAfterCorrection = false;
    bool m_enableInitializationDamping = true;
    bool m_enableKernelCorrection = false;
    bool m_gcSymmetric = true;
    bool m_applyPressure = true;
    double m_backgroundPressure = 0.0;
    double m_backgroundPressureFactor = 1.0;
    double m_voidSpacing = 1.0;
    double m_surfaceTensionCoefficient = 0.072;
    double m_maxToleratedDfvDensityError = 0.005;
    double m_toleratedDfvDensityErrorTimestepScale = 4.0;
    double m_maxToleratedDfvPressureChange = 10.0;
    BufferSet::TypedBufferRef<Math::vec3f> m_velocityPressureOffsets;
    BufferSet::TypedBufferRef<Math::vec3f> m_colorGradients;
    SamplingCorrectionMethod m_samplingCorrectionMethod = SamplingCorrectionMethod::Instant;
    double m_viscosityTimestepLimit = std::numeric_limits<double>::max();
    /// Whether this run has said that the explicit viscosity limits the step far below the maximal timestep.
    bool m_viscosityLimitSaid = false;
    /// Set by the per-particle sums when a neighbour liquid of another spacing has no pairwise kernel; the pass
    /// reports it once after its loop.
    mutable std::atomic<bool> m_missingPairwiseKernel { false };
    bool m_enableEquationOfState = false;
    double m_bulkModulus = 2.2e9;
    bool m_integrationEnabled = true;
    bool m_divergenceFreeBranchBuilt = false;
    /// Set by a position shift that met a displacement it could not limit; reported after the pass.
    mutable std::atomic<bool> m_zeroDisplacement { false };
    std::map<std::string, PressureSolverStatistics> m_pressureSolverStatistics;
};

#undef MERIX_SOLVE_SETTINGS_ACCESSORS

} // namespace Merix::Core
