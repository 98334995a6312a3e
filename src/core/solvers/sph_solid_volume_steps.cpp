// The solid-volume solver's steps: the heuristics, coarsening and position correction that run while a chain
// waits for a coarsening, the finalising step, heat conduction before and after the time step, the time step
// heat allows, the temperature statistics and the colouring by temperature.

#include "core/solvers/solid_volume_solver.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/thermodynamics/implicit_thermo_solver_step.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

constexpr const char* kSolidVolumeIntegrationTimestep = "Set Integration Timestep";

bool solidVolumeDistributed()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

/// Per-thread extremes and sum of the temperatures of the particles that are not removed, one cache line each.
struct alignas(64) SolidTemperatureCensus
{
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();
    double sum = 0.0;
    std::uint64_t count = 0;
    /// Σ scale factor × (temperature + 273.15) over the same particles: their heat content per particle volume,
    /// density and heat capacity.
    double weightedAbsolute = 0.0;

    void add(const SolidTemperatureCensus& other)
    {
        minimum = std::min(minimum, other.minimum);
        maximum = std::max(maximum, other.maximum);
        sum += other.sum;
        count += other.count;
        weightedAbsolute += other.weightedAbsolute;
    }
};

void logSolidVolumeStatistic(StatisticRegisterItemBase* item, double value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(value));
}

} // namespace

// Steps before the time step.

std::uint32_t SolidVolumeSolver::correctionSubsteps(double iterations)
{
    // The truncation of NaN or of values beyond the unsigned range is undefined: both are settled first.
    if (std::isnan(iterations) || iterations < 1.0)
        return 1;
    if (iterations >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(iterations);
}

void SolidVolumeSolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    CompositeSynchronizedSolverStep* preprocess = createPreprocessStep(graph);
    const std::string preprocessName = preprocess->name();

    // The head recorded at preparation; before it the chain is walked.
    const auto* coarsest
        = dynamic_cast<const SolidVolumeSolver*>(m_phaseMaster != this ? m_phaseMaster : coarsestSolver());
    bool run = coarsest ? coarsest->m_runCoarsening : m_runCoarsening;
    if (solidVolumeDistributed()) {
        MPI::World& world = *MPI::World::Instance();
        // Any worker's flag runs the steps on all of them: the coarsening is collective.
        const std::uint8_t own = run ? 1 : 0;
        std::uint8_t reduced = own;
        world.queueReduceGlobally(
            own, reduced, [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a | b); });
        world.waitForMessages("Reducing runCoarsening");
        run = reduced != 0;
    }

    if (run) {
        auto* heuristics = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kHeuristicsStep);
        heuristics->addInstance([this](ParticleWorldState& state) {
            FluidResampling::RefineHeuristicsSettings settings;
            settings.transitionThreshold = 1.0;
            settings.gradientCheckEnabled = true;
            settings.gradientThreshold = 0.3;
            return FluidResampling::refineParticlesDueToHeuristics(state, this, kSolidVolumeObjectMask, settings);
        });

        if (coarsestSolver() == this) {
            auto* coarsening = graph.getOrCreateSolverStep<CompositeSynchronizedSolverStep>(kCoarseningStep);
            coarsening->addDependency(kHeuristicsStep);
            coarsening->addAsDependencyToOther(preprocessName);
            coarsening->addInstance([this](ParticleWorldState& state) { runChainCoarsening(state); });
        }

        auto* correction = graph.getOrCreateSolverStep<PositionCorrectionStep>(kCorrectionStep);
        correction->maxSubsteps = correctionSubsteps(m_maxCorrectionIterations);
        correction->firstStopThreshold = m_maxAllowedAvgErrorFactor;
        correction->fluidNeighborMask = { kSolidVolumeObjectMask, 0u };
        correction->addDependency(preprocessName);
        correction->addAsDependencyToOther(kExplicitThermoStep, DependencyFlags::Optional);
        correction->addAsDependencyToOther(kFinalizeStep);
        correction->addInstance(this);

        ImplicitPressureSolverSettings settings;
        settings.sourceTerm = OnlyCurrentErrorSourceTerm {};
        settings.neighborFilterMask = { kSolidVolumeObjectMask, 0u };
        ensureHasPositionCorrectionComponent()->setPressureSettings(settings);
    }

    auto* finalize = graph.getOrCreateSolverStep<CompositeSynchronizedSolverStep>(kFinalizeStep);
    finalize->setTimed(false);
    finalize->addInstance([this, run](ParticleWorldState&) { finalizeStep(run); });
    finalize->addDependency(preprocessName);

    ThermoSolverSolidVolume* thermo = thermoSolverSolidVolume();
    if (!thermo->implicitThermoEnabled() && thermo->temperatureChangeComputationRequired()) {
        auto* explicitThermo = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kExplicitThermoStep);
        explicitThermo->addDependency(preprocessName);
        explicitThermo->addAsDependencyToOther(kFinalizeStep);
        explicitThermo->addInstance([this](ParticleWorldState& state) {
            return thermoSolverSolidVolume()->computeTemperatureChangeExplicit(maxTimestep(), state);
        });
    }
}

std::vector<ColliderObject*> SolidVolumeSolver::chainColliderObjects()
{
    std::vector<ColliderObject*> objects;
    auto* collider = dynamic_cast<BVHCollider*>(m_collider);
    if (!collider)
        return objects;
    const auto take = [&objects, collider](ParticleSolver* solver) {
        ColliderObject* object = collider->findColliderObjectForFluid(solver);
        if (object && !object->m_isInactive)
            objects.push_back(object);
    };
    take(this);
    forEachRefinedSolver(take);
    return objects;
}

void SolidVolumeSolver::runChainCoarsening(ParticleWorldState&)
{
    auto* collider = dynamic_cast<BVHCollider*>(m_collider);
    if (!collider || !scene())
        return;
    const std::vector<ColliderObject*> objects = chainColliderObjects();
    if (objects.size() < 2)
        return;
    // A particle that the heuristics marked keeps the cells around it from being merged.
    const FluidResampling::SimplificationFilter keepMarked = [](const ParticleSolver* solver, std::size_t i) {
        return (const_cast<ParticleSolver*>(solver)->particleStates()[i] & 0x10u) != 0;
    };
    for (int pass = 0; pass < 2; ++pass) {
        // The simplification notifies the solvers through the particle solver's notice; the solid-volume
        // reaction (object-space positions, static data, the chain's flag) follows here for those it merged.
        std::vector<SolidVolumeSolver*> chain { this };
        forEachRefinedSolver([&chain](ParticleSolver* solver) {
            if (auto* solid = dynamic_cast<SolidVolumeSolver*>(solver))
                chain.push_back(solid);
        });
        std::vector<bool> noticed;
        for (SolidVolumeSolver* solid : chain)
            noticed.push_back(std::exchange(solid->m_refinementNotice, false));
        FluidResampling::performFluidSimplification(objects, keepMarked);
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const bool merged = chain[k]->m_refinementNotice;
            chain[k]->m_refinementNotice = chain[k]->m_refinementNotice || noticed[k];
            if (merged)
                chain[k]->notifyCoarsening();
        }
        requestColliderUpdate();
        Collider::ColliderUpdateFlags flags;
        flags.m_mpiPartitioning = solidVolumeDistributed();
        flags.m_updateSimulationBoundaries = false;
        collider->updateNeighbors(currentSceneState().m_time, flags);
    }
}

void SolidVolumeSolver::finalizeStep(bool run)
{
    if (run) {
        updateObjectSpaceParticles();
        setPositionShiftProgressInterface(nullptr);
    }
    if (m_positionCorrectionComponent)
        m_positionCorrectionComponent->setBufferEnabled(false);
    if (solidVolumeDistributed())
        MPI::World::Instance()->queueRunInMPIThread([this] { reduceGlobalNumParticles_ThisThread(); });
}

// Steps after the time step.

void SolidVolumeSolver::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    if (ImplicitThermoSolverStep* step = thermoSolverSolidVolume()->createImplicitThermoStep(graph))
        step->addAsDependencyToOther(kIntegrateTemperatureStep, DependencyFlags::Optional);
    setupSolverGraphForIntegration(graph);
}

void SolidVolumeSolver::setupSolverGraphForIntegration(SolverGraph& graph)
{
    if (!thermoSolverSolidVolume()->temperatureChangeComputationRequired())
        return;
    auto* integrate = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kIntegrateTemperatureStep);
    integrate->addInstance([this](ParticleWorldState& state) { return integrateTemperatures(state); });
    integrate->addDependency(kSolidVolumeIntegrationTimestep, DependencyFlags::Optional);
}

std::unique_ptr<ParallelUtils::AbstractQueue> SolidVolumeSolver::integrateTemperatures(ParticleWorldState& state)
{
    const auto dt = static_cast<float>(state.m_timestep);
    ThermoSolverSolidVolume* thermo = thermoSolverSolidVolume();
    const bool conduct = thermo->temperatureChangeComputationRequired();
    float* const temperatures = thermo->temperatures().buffer() && thermo->temperatures().buffer()->isEnabled()
        ? thermo->temperatures().data()
        : nullptr;
    const float* const changes
        = thermo->temperatureChanges().buffer() && thermo->temperatureChanges().buffer()->isEnabled()
        ? thermo->temperatureChanges().data()
        : nullptr;
    std::uint8_t* const flags = m_flags.data();
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    // The loop over the simulation particles without neighbour data, in blocks whose column pointers are locals: a
    // pointer held in the body would be reloaded after every store through the byte pointer of "Flags", and the
    // loop would not vectorise.
    const std::vector<std::string> written { "temperature", "Flags" };
    for (const std::string& name : written)
        state.waitForNeighborData(fluidDataGroup(name), nullptr);
    if (const std::size_t count = getNumParticles(); count > 0) {
        if (conduct && temperatures && changes) {
            queue->mapWithoutLocalData(
                count, ParallelUtils::blockBody([temperatures, changes, flags, dt](std::size_t begin, std::size_t end) {
                    float* const t = temperatures;
                    const float* const c = changes;
                    std::uint8_t* const f = flags;
                    const float step = dt;
                    for (std::size_t i = begin; i < end; ++i) {
                        t[i] += step * c[i];
                        f[i] = static_cast<std::uint8_t>(f[i] & ~0x4u);
                    }
                }));
        } else {
            queue->mapWithoutLocalData(count, ParallelUtils::blockBody([flags](std::size_t begin, std::size_t end) {
                std::uint8_t* const f = flags;
                for (std::size_t i = begin; i < end; ++i)
                    f[i] = static_cast<std::uint8_t>(f[i] & ~0x4u);
            }));
        }
    }
    for (const std::string& name : written)
        state.markAsModified(fluidDataGroup(name));
    return queue;
}

// Time step.

double SolidVolumeSolver::computeRequiredTimestep(double)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    const double limit = maxTimestep();
    if (getNumParticles() == 0)
        return limit;
    const Type type = thermodynamicSystemType();
    if (type == Type::None || type == Type::ConstantTemperature || type == Type::ConstantHeatflux)
        return limit;
    const double thermal = thermoSolverSolidVolume()->maximumTimestepTemperature();
    if (thermal < 1e-10)
        throwCritical<std::runtime_error>("Computed timestep due to thermodynamics for " + objectName().toStdString()
            + " is zero. Aborting the simulation.");
    return std::min(thermal, limit);
}

void SolidVolumeSolver::setBufferCompressionError(BufferSet& set)
{
    ParticleSolver::setBufferCompressionError(set);
    m_thermoSolver->updateBufferCompressionError();
}

// Statistics and colouring.

void SolidVolumeSolver::registerStatistics()
{
    StaticSphSolver::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Celsius = units::temperature::celsius;
    m_temperatureStatistics = {
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Minimum()), " "),
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Maximum()), " "),
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Average()), " "),
        registerStatistic<units::energy::joules, float>(Identifier("Heat Content", StatisticType::Sum()), " "),
    };
    m_temperatureStatistics[2]->setAverageReductionCallbackImpl([this] { return particleBasedAverageStatistic(); });
}

void SolidVolumeSolver::computeStatistics()
{
    if (thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::None)
        return;
    const std::uint64_t count = isMpiWorkerObject() ? getGlobalNumParticles() : getNumParticles();
    ThermoSolverSolidVolume* thermo = thermoSolverSolidVolume();
    const double uniform = thermo->temperature();
    double minimum = uniform;
    double maximum = minimum;
    double average = minimum;
    // Without particles the solid is its uniform temperature and its mass.
    double heatContent = thermo->totalHeatContent(uniform, m_mass);
    const float* temperatures = thermo->temperatures().buffer() && thermo->temperatures().buffer()->isEnabled()
        ? thermo->temperatures().data()
        : nullptr;
    const BufferSet::TypedBuffer<float>* scales = thermo->volumeScaleFactors().buffer();
    const float* factors = scales && scales->isEnabled() ? scales->typedData() : nullptr;
    if (count > 0) {
        const std::uint8_t* flags = m_flags.data();
        const int threads = OMP::get_max_threads();
        std::vector<SolidTemperatureCensus> censuses(static_cast<std::size_t>(threads));
        SolidTemperatureCensus* const perThread = censuses.data();
        {
            // Blocks with their sums in locals: each block adds its result to its thread's slot once.
            ParallelUtils::OpList<> list(threads);
            list.mapWithoutLocalData(getNumParticles(),
                ParallelUtils::blockBody(
                    [temperatures, factors, flags, uniform, perThread](std::size_t begin, std::size_t end) {
                        const float* const t = temperatures;
                        const float* const w = factors;
                        const std::uint8_t* const f = flags;
                        double low = std::numeric_limits<double>::max();
                        double high = -std::numeric_limits<double>::max();
                        double sum = 0.0;
                        double weighted = 0.0;
                        std::uint64_t kept = 0;
                        for (std::size_t i = begin; i < end; ++i) {
                            if (f[i] == 1)
                                continue;
                            const double value = t ? static_cast<double>(t[i]) : uniform;
                            low = std::min(low, value);
                            high = std::max(high, value);
                            sum += value;
                            weighted += (w ? static_cast<double>(w[i]) : 1.0) * (value + 273.15);
                            ++kept;
                        }
                        perThread[OMP::get_thread_num()].add({ low, high, sum, kept, weighted });
                    }));
            list.execute();
        }
        SolidTemperatureCensus total;
        for (const SolidTemperatureCensus& census : censuses)
            total.add(census);
        if (temperatures) {
            minimum = total.minimum;
            maximum = total.maximum;
            average = total.count != 0 ? total.sum / static_cast<double>(total.count) : total.sum;
        }
        // The heat of the particles the solid holds now, each with its own mass: the mass summed when the frame
        // was loaded still counts the particles a domain deleted since, and an average temperature weighs a
        // merged particle as one.
        heatContent = total.weightedAbsolute * particleVolume() * m_restDensity * thermo->heatCapacity();
    }
    logSolidVolumeStatistic(temperatureStatistic(0), minimum);
    logSolidVolumeStatistic(temperatureStatistic(1), maximum);
    logSolidVolumeStatistic(temperatureStatistic(2), average);
    logSolidVolumeStatistic(temperatureStatistic(3), heatContent);
}

void SolidVolumeSolver::colorizeTemperatureBased()
{
    ThermoSolverSolidVolume* thermo = thermoSolverSolidVolume();
    if (thermo->temperatures().buffer() && thermo->temperatures().buffer()->isEnabled()) {
        thermo->colorizeTemperatureBased();
        return;
    }
    const auto t = static_cast<float>(thermo->temperature());
    colorizeGeneric(QStringLiteral("Temperature"), t, t, [t](ParticleArray&, unsigned int) { return t; });
}

} // namespace Merix::Core
