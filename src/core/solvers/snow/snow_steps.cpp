// The snow's steps in the solver graph of a time step: the cache update and the explicit work before the time step
// is known, the elastic solve and the boundary handling after it, the integration of the deformation gradients with
// the determinant statistics, and the statistics the snow registers.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/density_update.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <units.h>

#include <algorithm>
#include <memory>
#include <string>

namespace Merix::Core {

namespace SnowSteps {

const std::string kPreprocess = "Preprocess";
const std::string kDensities = "Solvers: Compute Densities";
const std::string kCacheHelpers = "SnowSolver: Update Cache Helpers";
const std::string kExplicit = "SnowSolver: Update Accelerations Explicitly";
const std::string kPreSolveImpulse = "SnowSolver: Pre-solve Impulse Collision";
const std::string kElastic = "SnowSolver: Solve Elastic Deformations";
const std::string kBoundaryViscosity = "SnowSolver: Solve Boundary Viscosity";
const std::string kIntegrationTimestep = "Set Integration Timestep";
const std::string kIntegrateVelocities = "Solvers: Integrate Velocities";
const std::string kDeformationGradient = "SnowSolver: Integrate Deformation Gradient";
const std::string kIntegratePositions = "Solvers: Integrate Positions";
const std::string kImpulseOne = "Snow Impulse I";
const std::string kImpulseTwo = "Snow Impulse II";
const std::string kStressNonPenetration = "SnowSolver: Boundary Non-Penetration";

/// min and max that keep the stored value when the new one is NaN.
inline void keepMin(float& stored, float value)
{
    if (value < stored)
        stored = value;
}
inline void keepMax(float& stored, float value)
{
    if (value > stored)
        stored = value;
}

/// The thread-local and global extrema of one integration list.
struct DeterminantsFactory
{
    SnowSolver::MinMaxDeterminants operator()(int) const { return {}; }
};

template <class Peer>
void addElasticStep(SolverGraph& graph, SnowSolver* snow)
{
    auto* step = graph.getOrCreateSolverStep<ElasticSnowSolverStep<Peer>>(kElastic);
    step->addInstance(snow);
    if (snow->isMpiWorkerObject())
        if (auto* remote = dynamic_cast<SnowSolver*>(snow->mpiRemoteObject()))
            step->addInstance(remote);
    step->addDependency(kPreSolveImpulse, DependencyFlags::Optional);
}

} // namespace SnowSteps

namespace SS = SnowSteps;

void SnowSolver::MinMaxDeterminants::accumulate(float elasticDet, float plasticDet, float correctionDet)
{
    SS::keepMin(minElastic, elasticDet);
    SS::keepMax(maxElastic, elasticDet);
    SS::keepMin(minPlastic, plasticDet);
    SS::keepMax(maxPlastic, plasticDet);
    SS::keepMin(minCorrection, correctionDet);
    SS::keepMax(maxCorrection, correctionDet);
}

void SnowSolver::MinMaxDeterminants::reduce(const MinMaxDeterminants& other)
{
    SS::keepMin(minElastic, other.minElastic);
    SS::keepMax(maxElastic, other.maxElastic);
    SS::keepMin(minPlastic, other.minPlastic);
    SS::keepMax(maxPlastic, other.maxPlastic);
    SS::keepMin(minCorrection, other.minCorrection);
    SS::keepMax(maxCorrection, other.maxCorrection);
}

void SnowSolver::MinMaxDeterminants::setStatistics(SnowSolver* solver) const
{
    const float values[6] = { minElastic, maxElastic, minPlastic, maxPlastic, minCorrection, maxCorrection };
    for (int k = 0; k < 6; ++k)
        if (StatisticRegisterItemBase* item = solver->m_snowStatistics[k]) {
            item->updateForAverageReduction();
            item->logFloat(values[k]);
        }
}

void SnowSolver::registerStatistics()
{
    SphLiquidSolver::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Scalar = units::dimensionless::scalar;
    const char* names[3] = { "Elastic Det.", "Plastic Det.", "GC Det." };
    for (int k = 0; k < 3; ++k) {
        StatisticRegisterItemBase* low
            = registerStatistic<Scalar, float>(Identifier(names[k], StatisticType::Minimum()), " ");
        StatisticRegisterItemBase* high
            = registerStatistic<Scalar, float>(Identifier(names[k], StatisticType::Maximum()), " ");
        for (StatisticRegisterItemBase* item : { low, high }) {
            item->setGranularImpl(true);
            item->setAdvancedImpl(true);
        }
        m_snowStatistics[2 * k] = low;
        m_snowStatistics[2 * k + 1] = high;
    }
    // The elastic solve's items; a worker object of a distributed run logs into its scene solver's.
    using Milliseconds = units::time::milliseconds;
    const auto none = [](const std::string& name) { return Identifier(name, StatisticType::None()); };
    auto& items = m_snowStatistics;
    items[kIterations] = registerStatistic<Scalar, float>(none("Iterations"), " ");
    items[kVelocityErrorAverage]
        = registerStatistic<Scalar, float>(Identifier("Velocity Error", StatisticType::Average()), " ");
    items[kVelocityErrorAverage]->setAverageReductionCallbackImpl([this] { return particleBasedAverageStatistic(); });
    items[kVelocityErrorMaximum]
        = registerStatistic<Scalar, float>(Identifier("Velocity Error", StatisticType::Maximum()), " ");
    items[kFirstIterationAverageError]
        = registerStatistic<Scalar, float>(none("elastic avg. error (first iter.)"), " ");
    items[kFirstIterationMaximumError]
        = registerStatistic<Scalar, float>(none("elastic max. error (first iter.)"), " ");
    items[kPreconditionerTime]
        = registerTiming<Milliseconds, float>(none("Preconditioner for All Solvers"), " ");
    items[kInitialGuessTime]
        = registerTiming<Milliseconds, float>(none("Initial Guess for All Solvers"), " ");
    items[kSolveTime] = registerTiming<Milliseconds, float>(none("Solve for All solvers"), " ");
    items[kRhsTime] = registerTiming<Milliseconds, float>(none("Compute RHS for All Solvers"), " ");
    items[kFallbacks] = registerStatistic<Scalar, float>(none(m_NrOfFallbacksPerformedStatStr.toStdString()), " ");
    for (ElasticStatistic advanced : { kFirstIterationAverageError, kFirstIterationMaximumError, kPreconditionerTime,
             kInitialGuessTime, kSolveTime, kRhsTime, kFallbacks })
        items[advanced]->setAdvancedImpl(true);
    for (ElasticStatistic granular : { kPreconditionerTime, kInitialGuessTime, kSolveTime, kRhsTime })
        items[granular]->setGranularImpl(true);
}

void SnowSolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    createPreprocessStep(graph);
    createScrambleNeighborListStep(graph);
    SphDensityUpdate* density = createDensityStep(graph);
    density->m_fluidFilterMask = { kSnowObjectMaskBit, 0u };
    density->addDependency(SS::kPreprocess);

    auto* cache = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kCacheHelpers);
    cache->addInstance([this](ParticleWorldState& state) {
        MPI::World* world = MPI::World::Instance();
        if (world->implementation().supportsDistributedComputation())
            world->queueRunInMPIThread([this] { reduceGlobalNumParticles_ThisThread(); });
        return computePlasticDetAndCacheHelpers(state);
    });
    cache->addDependency(SS::kDensities);

    auto* explicitStep = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kExplicit);
    explicitStep->addInstance([this](ParticleWorldState& state) { return computeExplicitAccelerations(state); });
    explicitStep->addDependency(SS::kDensities);

    if (CohesionQualityUpdate* cohesion = createQualityCohesionStep(graph))
        cohesion->addDependency(SS::kExplicit);
}

void SnowSolver::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    if (m_solveType == Implicit)
        throwCritical<std::runtime_error>(objectName().toStdString() + ": Implicit snow not implemented yet.");
    const bool impulse = m_boundaryModel == Impulse;
    if (impulse) {
        auto* preSolve = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kPreSolveImpulse);
        preSolve->addInstance(
            [this](ParticleWorldState& state) { return collisionRun<CollisionResult::Acceleration>(state); });
    }
    if (m_elasticSolverType == Bicgstab)
        SS::addElasticStep<SnowBicgstabPeer>(graph, this);
    else
        SS::addElasticStep<SnowCgPeer>(graph, this);

    auto* viscosity = graph.getOrCreateSolverStep<ImplicitBoundaryViscositySolverStep>(SS::kBoundaryViscosity);
    viscosity->addInstance(this);
    if (impulse)
        viscosity->addAsDependencyToOther(SS::kPreSolveImpulse, DependencyFlags::Optional);
    else
        viscosity->addDependency(SS::kElastic, DependencyFlags::Optional);

    createIntegrateVelocitiesStep(graph)->addDependency(SS::kIntegrationTimestep, DependencyFlags::Optional);
    auto* deformation = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kDeformationGradient);
    deformation->addInstance([this](ParticleWorldState& state) { return integrateDeformationGradients(state); });
    deformation->addDependency(SS::kIntegrateVelocities);
    createIntegratePositionsStep(graph)->addDependency(SS::kDeformationGradient);
    if (CompositeDeferredSolverStep* clamp = createClampToUsedDimensionStep(graph))
        clamp->addDependency(SS::kIntegratePositions);
    if (!impulse) {
        // The boundary pressure cannot stop a snow too soft to raise it against an impact: the velocity projection
        // keeps such particles out of the solids' boundary layer.
        auto* layer = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kStressNonPenetration);
        layer->addInstance([this](ParticleWorldState& state) { return stressNonPenetration(state); });
        layer->addDependency(SS::kIntegrateVelocities);
        layer->addAsDependencyToOther(SS::kDeformationGradient);
    }
    if (impulse) {
        auto* first = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kImpulseOne);
        first->addInstance(
            [this](ParticleWorldState& state) { return collisionRun<CollisionResult::Velocity>(state); });
        first->addDependency(SS::kIntegrateVelocities);
        first->addAsDependencyToOther(SS::kDeformationGradient);
        auto* second = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(SS::kImpulseTwo);
        second->addInstance([this](ParticleWorldState& state) { return restoreCollidedVelocities(state); });
        second->addDependency(SS::kIntegratePositions);
    }
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::integrateDeformationGradients(ParticleWorldState& state)
{
    using List = ParallelUtils::OpList<MinMaxDeterminants, SS::DeterminantsFactory>;
    auto list = std::make_unique<List>(OMP::get_max_threads(), SS::DeterminantsFactory {});
    auto global = std::make_shared<MinMaxDeterminants>();
    const double dt = state.m_timestep;
    if (getNumParticles() > 0) {
        updateSnowNeighborTable();
        const std::uint8_t* flags = m_flags.data();
        mapSimulationParticlesWithLocalData(
            state, { "plastic_defgraddet", "elastic_defgrad" }, { fluidNeighborDependency("Velocity", 1) }, list,
            [this, flags, dt](std::size_t i, MinMaxDeterminants& extrema) {
                if (flags[i] == 1)
                    return;
                const ElastoPlasticDefGrads result = computeElastoPlasticDefGrads(i, dt);
                if (!m_useSphForPlasticDet)
                    m_plasticDefGradDet[i] = result.plasticDefGradDet;
                m_elasticDefGrad[i] = result.elasticDefGrad;
                extrema.accumulate(SnowOperators::determinant(result.elasticDefGrad), m_plasticDefGradDet[i],
                    SnowOperators::determinant(m_kernelCorrection[i]));
            },
            ParallelUtils::ScheduleHints::dynamic(64));
    }
    list->addFold([global](MinMaxDeterminants& local) { global->reduce(local); }, ParallelUtils::FoldUnordered);
    list->addMaster([this, global] { global->setStatistics(this); });
    return list;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::restoreCollidedVelocities(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0 || !m_collided.buffer() || !m_collided.buffer()->isEnabled())
        return list;
    mapSimulationParticles(
        state, { "Velocity", "collided" }, {}, list,
        [this](std::size_t i) {
            if (!m_collided[i])
                return;
            m_velocities[i] = m_collidedVelocities[i];
            m_collided[i] = false;
        },
        ParallelUtils::ScheduleHints {});
    return list;
}

} // namespace Merix::Core
