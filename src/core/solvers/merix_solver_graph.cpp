// The main liquid's share of the two solver graphs of a time step, the integration hooks and the time-step limits.

#include "core/parallel/op_list.h"
#include "core/solids/rigid_manager.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/density_update.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/implicit_thermo_solver_step.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/compute_y_plus_solver_step.h"
#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace MerixSolverGraph {

constexpr const char* kPreprocess = "Preprocess";
constexpr const char* kFillViscosity = "Solvers: Fill Viscosity Buffer";
constexpr const char* kDensities = "Solvers: Compute Densities";
constexpr const char* kBackgroundPressure = "Fetch Background Pressure";
constexpr const char* kYPlus = "MerixSolver: Compute y+";
constexpr const char* kExplicit = "MerixSolver: Update Accelerations Explicitly";
constexpr const char* kColorGradients = "MerixSolver: Compute Color Gradients";
constexpr const char* kFinalize = "MerixSolver: Finalize Explicit Forces";
constexpr const char* kThermalExplicit = "Thermal Solver: Update Temperatures Explicitly";
constexpr const char* kQualityCohesion = "Solvers: Compute Quality Cohesions";
constexpr const char* kDfv = "MerixDFV";
constexpr const char* kOffsets = "VelocityOffsetsUpdate";
constexpr const char* kRestoreDf = "RestoreDFPressure";
constexpr const char* kPressures = "MerixSolver: Compute Pressures";
constexpr const char* kPressureAccelerations = "MerixSolver: Compute Pressure Accelerations";
constexpr const char* kEvaporation = "Update Evaporation";
constexpr const char* kIntegrationTimestep = "Set Integration Timestep";
constexpr const char* kIntegrateVelocities = "Solvers: Integrate Velocities";
constexpr const char* kIntegratePositions = "Solvers: Integrate Positions";
constexpr const char* kRefine = "Refine Due To Heuristics";

/// The object-mask bits of main liquids and snow, the neighbours of the liquid's densities and corrections.
constexpr std::uint32_t kLiquidAndSnowMask = 24u;
/// Below it a rigid speed is no speed.
constexpr double kNegligibleSpeed = 2.220446049250313e-15;
/// The smallest tolerated error of the continuous correction, as the single-precision constant.
constexpr double kSmallestToleratedError = static_cast<double>(1e-6f);

constexpr auto kOptional = DependencyFlags::Optional;

bool distributed()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

} // namespace MerixSolverGraph

namespace MSGraph = MerixSolverGraph;

// Before the time step.

void MerixSolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    if (evaporationSolver()->onlyEvaporationRequired())
        return;
    CompositeSynchronizedSolverStep* preprocess = createPreprocessStep(graph);
    CompositeDeferredSolverStep* fillViscosity = createFillViscosityBufferStep(graph);
    fillViscosity->addDependency(MSGraph::kPreprocess);
    SphDensityUpdate* densities = createDensityStep(graph);
    densities->m_fluidFilterMask = { MSGraph::kLiquidAndSnowMask, 0u };
    densities->addDependency(MSGraph::kPreprocess);

    auto* background = graph.getOrCreateSolverStep<FetchBackgroundPressureStep>(MSGraph::kBackgroundPressure);
    preprocess->addDependency(MSGraph::kBackgroundPressure);
    background->addInstance(this);

    if (m_solverType != MerixDFVDIP) {
        auto* correction = graph.getOrCreateSolverStep<PositionCorrectionStep>(PositionCorrectionStep::kName);
        correction->fluidNeighborMask = { MSGraph::kLiquidAndSnowMask, 0u };
        correction->addDependency(MSGraph::kPreprocess);
        densities->addDependency(PositionCorrectionStep::kName);
        fillViscosity->addDependency(PositionCorrectionStep::kName);
        correction->addInstance(this);
        if (supportsContinuousRefinement())
            configureContinuousPositionCorrection(*correction, *densities);
        else
            configureInstantPositionCorrection(*correction);
    } else {
        densities->m_dfvDipFormulation = true;
    }

    createScrambleNeighborListStep(graph);

    if (useWallFunctions()) {
        auto* yPlus = graph.getOrCreateSolverStep<ComputeYPlusSolverStep>(MSGraph::kYPlus);
        yPlus->addDependency(MSGraph::kPreprocess);
        yPlus->addDependency(PositionCorrectionStep::kName, MSGraph::kOptional);
        fillViscosity->addDependency(MSGraph::kYPlus);
        yPlus->addInstance(this);
    }

    auto* explicitForces = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kExplicit);
    explicitForces->addDependency(MSGraph::kFillViscosity);
    explicitForces->addDependency(MSGraph::kDensities);
    explicitForces->addInstance([this](ParticleWorldState& state) { return computeExplicitAccelerationsFluid(state); });

    if (cohesionModel() == CohesionModel::CSS) {
        auto* gradients = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kColorGradients);
        gradients->addDependency(MSGraph::kDensities);
        explicitForces->addDependency(MSGraph::kColorGradients);
        gradients->addInstance([this](ParticleWorldState& state) { return computeColorGradientFluid(state); });
    }

    if (CompositeDeferredSolverStep* clamp = createClampToUsedDimensionStep(graph))
        clamp->addDependency(MSGraph::kExplicit);

    auto* finalize = graph.getOrCreateSolverStep<CompositeSynchronizedSolverStep>(MSGraph::kFinalize);
    finalize->setTimed(false);
    finalize->addInstance([this](ParticleWorldState&) {
        // Queued and not waited for: the counts are needed only by the next step's statistics.
        if (MSGraph::distributed())
            MPI::World::Instance()->queueRunInMPIThread([this] { reduceGlobalNumParticles_ThisThread(); });
    });
    finalize->addDependency(MSGraph::kExplicit);

    ThermoSolverFluid* thermo = thermoSolverFluid();
    if (!performEvaporation() && !implicitThermoEnabled() && thermo && thermo->temperatureChangeComputationRequired()) {
        auto* thermal = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kThermalExplicit);
        thermal->addDependency(MSGraph::kExplicit);
        finalize->addDependency(MSGraph::kThermalExplicit);
        // The time step is not known yet: the conduction runs with the largest one.
        thermal->addInstance([this](ParticleWorldState& state) {
            return thermoSolverFluid()->computeTemperatureChangeExplicit(maxTimestep(), state);
        });
    }

    if (CohesionQualityUpdate* cohesion = createQualityCohesionStep(graph)) {
        cohesion->addDependency(MSGraph::kExplicit);
        finalize->addDependency(MSGraph::kQualityCohesion);
    }
}

void MerixSolver::configureInstantPositionCorrection(PositionCorrectionStep& step)
{
    PositionCorrectionComponent* component = ensureHasPositionCorrectionComponent();
    ImplicitPressureSolverSettings settings
        = getPressureSolverSettings(m_instructionsDI, OnlyCurrentErrorSourceTerm {}, "PS");
    double dt = maxTimestep();
    const double speed = maximumRigidSpeed();
    if (std::abs(speed) >= MSGraph::kNegligibleSpeed)
        dt = std::min(spacing() / speed, dt);
    // 0.1 × spacing is the solver's numerical time-step limit: smaller steps tolerate proportionally less.
    settings.iterativeSettings.toleratedResidual *= std::min(dt / (0.1 * spacing()), 1.0);
    const double allowed = 0.01 * settings.iterativeSettings.toleratedResidual;
    component->setPressureSettings(settings);
    component->setToleratedDensityError(allowed);
    component->setReferenceDensityError(allowed);
    step.maxSubsteps = 100;
    step.firstStopThreshold = allowed;
    step.secondStopThreshold = 0.02;
}

void MerixSolver::configureContinuousPositionCorrection(PositionCorrectionStep& step, SphDensityUpdate& densities)
{
    PositionCorrectionComponent* component = ensureHasPositionCorrectionComponent();
    component->setPressureSettings(getPressureSolverSettings(m_instructionsDI, OnlyCurrentErrorSourceTerm {}, "PS"));
    const double base = 0.01 * m_instructionsDI.toleratedResidual;
    double reference = base;
    MPI::World& world = *MPI::World::Instance();
    if (world.ownNodeIndex() == 0) {
        const SceneState& sceneState = currentSceneState();
        const StatisticMetaInfo::Identifier id(
            getSolverVariantPrefix(m_solverType, false) + " Density Error", StatisticType::Average());
        const std::optional<float> last = loadStatisticNew(id, static_cast<float>(sceneState.m_time), true);
        if (last) {
            // The statistic is a percentage.
            reference = static_cast<double>(static_cast<float>(0.01 * static_cast<double>(*last)));
        } else {
            const double ratio = sceneState.m_timeStep / (0.05 * spacing());
            reference = std::min(base, base * ratio * ratio);
        }
    }
    if (world.implementation().supportsDistributedComputation()) {
        world.queueRunInMPIThread([&world, &reference] {
            world.implementation().broadcastData(reinterpret_cast<unsigned char*>(&reference), sizeof(reference), 0);
        });
        world.waitForMessages("Broadcasting lastAvgDensityError");
    }
    component->setReferenceDensityError(reference);
    component->setToleratedDensityError(
        std::min(std::max(2.0 * reference, MSGraph::kSmallestToleratedError), 2.0 * base));
    densities.m_closedDomainStateRestored = true;
    step.maxSubsteps = 5;
}

double MerixSolver::maximumRigidSpeed() const
{
    const RigidManager* rigids = ComputeFluidForcesOnRigidsStep::rigidManagerOf(scene());
    return rigids ? rigids->maximumRigidVelocity() : 0.0;
}

// After the time step.

void MerixSolver::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    const bool pressure = needToComputePressure();
    // The hooks take the divergence-free branches only in a step whose graph built that branch.
    m_divergenceFreeBranchBuilt = pressure && m_solverType == MerixDFVDIP;
    if (m_divergenceFreeBranchBuilt) {
        auto* dfv = graph.getOrCreateSolverStep<ImplicitPressureSolver>(MSGraph::kDfv);
        ImplicitPressureSolverSettings settings
            = getPressureSolverSettings(m_instructionsDF, DivergencePredictedErrorHybridSourceTerm {}, "DFV");
        IterativePressureSolverSettings& iterative = settings.iterativeSettings;
        iterative.highDensityThreshold = 5.0;
        iterative.checkPressureChange = true;
        iterative.maxToleratedPressureChange = m_maxToleratedDfvPressureChange;
        iterative.stoppingCriterion = IterativePressureSolverSettings::StoppingCriterion::DensityErrorCombined;
        iterative.maxToleratedHighDensityPercentage = 0.01;
        settings.pressureInitialValue = 1.0;
        settings.useLastErrorForInitialPressure = false;
        settings.scaleInitialPressureByPredictedChange = true;
        settings.prepareCallback = [this](ParticleWorldState& state, ImplicitPressureSolverSettings& own) {
            own.iterativeSettings.toleratedResidual
                = std::min(m_toleratedDfvDensityErrorTimestepScale * state.m_timestep, m_maxToleratedDfvDensityError);
        };
        dfv->addSolver(this, settings);
        if (BufferSet::AbstractBuffer* column = m_velocityPressureOffsets.buffer())
            m_particles.setBufferEnabled(column, true);
        if (BufferSet::AbstractBuffer* column = ensureHasPressureComponent()->pressureCopy().buffer())
            m_particles.setBufferEnabled(column, true);

        auto* offsets = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kOffsets);
        offsets->addDependency(MSGraph::kDfv);
        offsets->addAsDependencyToOther(MSGraph::kPressures);
        offsets->addInstance([this](ParticleWorldState& state) { return updateVelocityPressureOffsets(state); });

        auto* restore = graph.getOrCreateSolverStep<CompositeSynchronizedSolverStep>(MSGraph::kRestoreDf);
        restore->addDependency(MSGraph::kPressureAccelerations);
        restore->setTimed(false);
        restore->addInstance([this](ParticleWorldState&) {
            m_pressures.buffer()->swapData(m_pressureComponent->pressureCopy().buffer());
        });
    }

    if (pressure) {
        auto* pressures = graph.getOrCreateSolverStep<ImplicitPressureSolver>(MSGraph::kPressures);
        auto* accelerations = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kPressureAccelerations);
        accelerations->setTimed(false);
        accelerations->addDependency(MSGraph::kPressures);
        ImplicitPressureSolverSettings settings = getPressureSolverSettings(false);
        if (supportsContinuousRefinement())
            ensureHasPositionCorrectionComponent()->configurePressureSettingsForPressure(settings);
        if (m_solverType == MerixDFVDIP) {
            settings.useLastErrorForInitialPressure = false;
            settings.pressureInitialValue = 1.0;
        } else {
            // The particles keep this solve's velocity: the density error a step starts from is taken back over
            // the liquid's own step (the numerical limit) at least, or in a short step (a yield stress's viscosity
            // holds it near a microsecond) that velocity would grow as the step shrinks. The divergence-free
            // formulation moves the particles with it but keeps the divergence-free pass's velocity.
            settings.densityErrorTimescale = numericalTimestepLimit();
        }
        pressures->addSolver(this, settings);
        accelerations->addInstance(
            [this](ParticleWorldState& state) { return applyAccelerationChangeDueToPressure(state); });
    }

    if (ImplicitViscositySolverStep* viscosity = createImplicitViscosityStep(graph)) {
        if (implicitViscosityAfterPressure())
            viscosity->addDependency(MSGraph::kPressureAccelerations, MSGraph::kOptional);
        else
            viscosity->addAsDependencyToOther(MSGraph::kPressures, MSGraph::kOptional);
    }
    if (ThermoSolverFluid* thermo = thermoSolverFluid(); thermo && !performEvaporation())
        if (ImplicitThermoSolverStep* step = thermo->createImplicitThermoStep(graph)) {
            step->addDependency(MSGraph::kPressureAccelerations, MSGraph::kOptional);
            // The integration advances the temperatures by the solved rates.
            step->addAsDependencyToOther(MSGraph::kIntegrateVelocities, MSGraph::kOptional);
        }

    setupSolverGraphForIntegration(graph);
}

void MerixSolver::setupSolverGraphForIntegration(SolverGraph& graph)
{
    SolverStep* evaporation = graph.findSolverStep(MSGraph::kEvaporation);
    if (!evaporation) {
        auto step = std::make_shared<SolverStepLambda>(MSGraph::kEvaporation, [this](ParticleWorldState& state) {
            m_integrationEnabled = evaporationSolver()->updateEvaporation(state.m_timestep);
        });
        graph.addSolverStep(step);
        evaporation = step.get();
    } else if (!dynamic_cast<SolverStepLambda*>(evaporation)) {
        throwCritical<std::runtime_error>("A solver step with the name " + std::string(MSGraph::kEvaporation)
            + " already exists, but has the wrong type!");
    }
    evaporation->addDependency(MSGraph::kIntegrationTimestep, MSGraph::kOptional);
    evaporation->setTimed(false);

    auto* velocities = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kIntegrateVelocities);
    velocities->addInstance([this](ParticleWorldState& state) -> std::unique_ptr<ParallelUtils::AbstractQueue> {
        if (!m_integrationEnabled)
            return nullptr;
        return integrateVelocities(state);
    });
    velocities->addDependency(MSGraph::kEvaporation);
    velocities->addDependency(MSGraph::kIntegrationTimestep, MSGraph::kOptional);

    auto* positions = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kIntegratePositions);
    positions->addInstance([this](ParticleWorldState& state) -> std::unique_ptr<ParallelUtils::AbstractQueue> {
        if (!m_integrationEnabled)
            return nullptr;
        return integratePositions(state);
    });
    positions->addDependency(MSGraph::kIntegrateVelocities);

    if (CompositeDeferredSolverStep* clamp = createClampToUsedDimensionStep(graph))
        clamp->addDependency(MSGraph::kIntegratePositions);

    // The chain's head, then the number of its levels.
    const ParticleSolver* head = coarsestSolver();
    std::size_t levels = 0;
    head->forEachRefinedSolver([&levels](const ParticleSolver*) { ++levels; });
    if (levels < 2)
        return;
    auto* refine = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(MSGraph::kRefine);
    const FluidResampling::RefineHeuristicsSettings heuristics { refineToTransitionLevelThreshold(),
        enableAutoRefinement(), refineDensityGradientThreshold() };
    refine->addInstance([this, heuristics](ParticleWorldState& state) {
        return FluidResampling::refineParticlesDueToHeuristics(state, this, MSGraph::kLiquidAndSnowMask, heuristics);
    });
    refine->addAsDependencyToOther(MSGraph::kIntegratePositions);
    refine->addDependency(MSGraph::kIntegrateVelocities);
}

// Integration hooks.

void MerixSolver::integratedVelocityCallback(std::size_t i, double timestep)
{
    if (m_solverType != MerixDFVDIP || !m_divergenceFreeBranchBuilt)
        return;
    Math::vec3f& offset = m_velocityPressureOffsets[i];
    const Math::vec3f difference = offset - m_accelerations[i];
    const Math::vec3f velocity = m_velocities[i];
    offset = velocity;
    for (int k = 0; k < 3; ++k)
        m_velocities[i][k] = velocity[k] + static_cast<float>(timestep * static_cast<double>(difference[k]));
}

void MerixSolver::integrateParticlePosition(std::size_t i, double timestep)
{
    std::uint8_t& flags = m_flags[i];
    const auto advance = [this, i, timestep](const Math::vec3f& velocity) {
        for (int k = 0; k < 3; ++k)
            m_positions[i][k] += static_cast<float>(timestep * static_cast<double>(velocity[k]));
    };
    if (m_solverType == MerixDFVDIP && m_divergenceFreeBranchBuilt) {
        const bool own = (flags & (kFlagHeld | kFlagFixed)) != 0;
        advance(own ? m_velocities[i] : m_velocityPressureOffsets[i]);
    } else {
        advance(m_velocities[i]);
        if (m_applyPressure && m_fluidRefinementInput.size() == 0 && m_fluidRefinementOutput.size() == 0
            && m_samplingCorrectionMethod == SamplingCorrectionMethod::Instant && m_enableInitializationDamping
            && (flags & kFlagNew) != 0 && m_pressureComponent) {
            // A particle that has just joined keeps its position change but not the step's pressure push.
            const auto c = -static_cast<float>(1.0 / getParticleRestDensity(i));
            const Math::vec3f& gradient = m_pressureComponent->pressureGradient()[i];
            for (int k = 0; k < 3; ++k)
                m_velocities[i][k] -= static_cast<float>(timestep * static_cast<double>(c * gradient[k]));
        }
    }
    flags = static_cast<std::uint8_t>(flags & ~kFlagNew);
}

// Time-step limits.

double MerixSolver::computeRequiredTimestep(double solidSpeed)
{
    const double liquid = SphLiquidSolver::computeRequiredTimestep(solidSpeed);
    if (!m_viscosityLimitSaid && !m_isMpiRemoteObject && adaptiveTimestep() && liquid == m_viscosityTimestepLimit
        && m_viscosityTimestepLimit < 0.01 * maxTimestep() && MPI::World::Instance()->ownNodeRank() == 0) {
        // A run at such steps takes hundreds of times longer than the liquid needs, and a yield stress gets there
        // without the user having set a high viscosity: said once, by the first worker, with the way out.
        m_viscosityLimitSaid = true;
        QString cause;
        if (viscosityModel() == ViscosityModel::HerschelBulkley && yieldStress() > 0.0)
            cause = QStringLiteral(" (its yield stress gives an apparent viscosity of up to yield stress x stress "
                                   "growth exponent = %1 Pa s at low strain rates)")
                        .arg(yieldStress() * stressGrowthExponent());
        qWarning().noquote() << QStringLiteral("%1: the explicit viscosity limits the time step to %2 s, %3 times "
                                               "below its maximal timestep%4. Implicit viscosity "
                                               "(\"Viscosity::implicit\") takes the liquid's own step instead.")
                                    .arg(objectName())
                                    .arg(m_viscosityTimestepLimit, 0, 'g', 3)
                                    .arg(maxTimestep() / m_viscosityTimestepLimit, 0, 'f', 0)
                                    .arg(cause);
    }
    const double p = m_backgroundPressure;
    if (p < static_cast<double>(1e-6f))
        return liquid;
    const double h = spacing();
    const double limit = std::sqrt(h * cfl() / ((1.0 / std::max(m_voidSpacing, h)) * (1.0 / restDensity()) * p));
    return std::min(liquid, limit);
}

double MerixSolver::computeMaxMiscTimestep() const
{
    if (m_viscosityTimestepLimit < 1e-10)
        throwCritical<std::runtime_error>("Computed timestep due to viscosity forces for " + objectName().toStdString()
            + " is zero. Aborting the simulation.");
    return std::min(m_viscosityTimestepLimit, std::numeric_limits<double>::max());
}

} // namespace Merix::Core
