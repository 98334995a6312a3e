#include "core/solvers/implicit_pressure_solver.h"

#include "core/context/scene_context.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_file_rigid.h"
#include "core/solids/sph_primitive_shape_rigid.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/jacobi_pressure_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/sph_void_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kNegligibleBulkModulus = 2.2204460492503131e-15;
constexpr std::uint8_t kStatisticsSkipBits = 0x42;

/// Marks lists as run so that destroying them runs nothing, when building the rest failed.
void discardUnrun(const std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues)
{
    for (const auto& queue : queues)
        queue->setWasExecuted(true);
}

/// Runs the lists of one phase together; lists not yet run when building failed are discarded unrun.
template <class Build>
void runMerged(std::size_t count, Build&& build)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.reserve(count);
    try {
        for (std::size_t k = 0; k < count; ++k)
            if (auto queue = build(k))
                queues.push_back(std::move(queue));
    } catch (...) {
        discardUnrun(queues);
        throw;
    }
    ParallelUtils::mergedExecution(queues);
}

/// "NaN" or "infinite" for an error field of the statistic that is not a finite number; null when all are.
const char* undefinedError(const PressureSolverIterationStatistic& s)
{
    bool infinite = false;
    for (const double value : { s.avgDensityError, s.maxDensityError, s.avgResidual, s.maxResidual,
             s.highDensityFraction, s.avgPressureChange }) {
        if (std::isnan(value))
            return "NaN";
        infinite = infinite || std::isinf(value);
    }
    return infinite ? "infinite" : nullptr;
}

/// Per solver and iteration: what the result filter reads, looked up once instead of per particle.
struct FilterColumns
{
    const std::uint8_t* flags = nullptr;
    const float* pressures = nullptr;
    float minimum = 0.0f;
    float maximum = 0.0f;
    bool clampMinimum = false;
    bool clampMaximum = false;
};

} // namespace

ImplicitPressureSolver::ImplicitPressureSolver(std::string name)
    : SolverStep(std::move(name))
{ }

ImplicitPressureSolver::~ImplicitPressureSolver() = default;

void ImplicitPressureSolver::addSolver(SphSolver* solver, const ImplicitPressureSolverSettings& settings)
{
    auto* component = solver->findComponent<PressureSolverComponent>();
    if (!component)
        component = static_cast<PressureSolverComponent*>(
            solver->addComponent(std::make_unique<PressureSolverComponent>(solver)));
    for (const Entry& entry : m_solvers) {
        if (entry.first == component) {
            qWarning().noquote() << QStringLiteral("The solver %1 was added twice to the pressure solve %2; the "
                                                   "second addition is ignored.")
                                        .arg(solver->objectName(), QString::fromStdString(name()));
            return;
        }
    }
    m_solvers.emplace_back(component, settings);
}

void ImplicitPressureSolver::clearSolvers()
{
    m_solvers.clear();
}

void ImplicitPressureSolver::execute(ParticleWorldState& state)
{
    buildSystem(state);
    solveSystem(state);
}

void ImplicitPressureSolver::buildSystem(ParticleWorldState& state)
{
    for (Entry& entry : m_solvers)
        if (entry.second.prepareCallback)
            entry.second.prepareCallback(state, entry.second);
    // Checked before any list exists: a list queued and then dropped would still run when destroyed, and the
    // empty callable would throw inside the parallel region.
    for (const Entry& entry : m_solvers)
        if (!entry.second.sourceTerm)
            throw std::bad_function_call();
    runMerged(m_solvers.size(), [&](std::size_t k) {
        Entry& entry = m_solvers[k];
        return entry.first->rjBuildPressureSystem(entry.second, state);
    });
    for (Entry& entry : m_solvers)
        entry.first->mirrorBoundaryAccelerationsOnRemoteCopy();
}

PressureSolverIterationStatistic ImplicitPressureSolver::initialStatistic(std::size_t solverIndex) const
{
    const SphSolver* solver = m_solvers[solverIndex].first->solver();
    const ParticleSolver* coarsest = solver;
    solver->forEachSimplifiedSolver([&coarsest](ParticleSolver* s) { coarsest = s; });
    const ParticleSolver* finest = solver;
    solver->forEachRefinedSolver([&finest](ParticleSolver* s) { finest = s; });
    const double finestVolume = finest->particleVolume();
    double count
        = static_cast<double>(coarsest->getGlobalNumUnscriptedParticles()) * coarsest->particleVolume() / finestVolume;
    coarsest->forEachRefinedSolver([&](ParticleSolver* s) {
        count += static_cast<double>(s->getGlobalNumUnscriptedParticles()) * s->particleVolume() / finestVolume;
    });
    PressureSolverIterationStatistic statistic;
    statistic.equivalentParticleCount = count;
    // With no count yet (0) the weight would be infinite, and infinite weights turn zero errors into NaN: such a
    // solver's particles weigh nothing instead.
    statistic.particleWeight = count > 0.0 ? (solver->particleVolume() / finestVolume) / count : 0.0;
    statistic.highDensityLimit = 0.01 * m_solvers[solverIndex].second.iterativeSettings.highDensityThreshold;
    statistic.iterations = 0;
    return statistic;
}

float ImplicitPressureSolver::rjSolvePressureLoopTwo_FluidParticle(std::size_t solverIndex, std::size_t index,
    const SolverPressureAccessor& accessor, PressureSolverIterationStatistic* statistic) const
{
    const Entry& entry = m_solvers[solverIndex];
    PressureSolverComponent* component = entry.first;
    SphSolver* solver = component->solver();
    const ImplicitPressureSolverSettings& settings = entry.second;
    const double dt = m_timestep;
    const double restDensity = solver->getParticleRestDensity(index);
    const float sum = component->rjSolvePressureLoopTwoSum(index, restDensity);
    float a = static_cast<float>(static_cast<double>(sum - component->ownPartPressureLaplacian()[index]) * dt);
    if (settings.enableEquationOfState && std::abs(settings.bulkModulus) >= kNegligibleBulkModulus)
        a = static_cast<float>(static_cast<double>(a)
            - (restDensity / (dt * settings.bulkModulus)) * static_cast<double>(accessor(component)[index]));
    if (solver->particleStates()[index] & kStatisticsSkipBits)
        return a;

    const float restDensityF = static_cast<float>(restDensity);
    const float k = 1.0f / restDensityF;
    const float residual = component->negDensityError()[index] - a;
    const float ratio = static_cast<float>(restDensity - static_cast<double>(residual) * dt) * k;
    const float error = ratio >= 1.0f ? ratio - 1.0f : 0.0f;
    const double weight = statistic->particleWeight;
    statistic->avgDensityError += weight * static_cast<double>(error);
    if (static_cast<double>(error) > statistic->maxDensityError)
        statistic->maxDensityError = error;
    if (static_cast<double>(error) > statistic->highDensityLimit)
        statistic->highDensityFraction += weight;
    const double relative = static_cast<double>(std::abs(residual * k));
    statistic->avgResidual += weight * relative;
    if (relative > statistic->maxResidual)
        statistic->maxResidual = relative;
    return a;
}

void ImplicitPressureSolver::solveSystem(ParticleWorldState& state)
{
    m_timestep = state.m_timestep;
    const std::size_t n = m_solvers.size();
    std::vector<PressureSolverComponent*> components;
    std::vector<IterativePressureSolverSettings> copies;
    components.reserve(n);
    copies.reserve(n);
    for (const Entry& entry : m_solvers) {
        components.push_back(entry.first);
        copies.push_back(entry.second.iterativeSettings);
    }
    const std::vector<NeighborDataDependency> dependencies { ParticleSolver::fluidNeighborDependency(
        "pressure_gradient", 1) };
    std::vector<PressureSolverIterationStatistic> initial(n);
    std::vector<PressureSolverIterationStatistic> statistics(n);
    for (std::size_t k = 0; k < n; ++k) {
        initial[k] = initialStatistic(k);
        statistics[k] = initial[k];
        copies[k].prepareRJOmega();
        components[k]->prepareNeighborTable(components, m_solvers[k].second);
        components[k]->clearVoidDimensionError();
    }

    const SolverPressureAccessor accessor;
    std::vector<FilterColumns> filters(n);
    for (std::size_t k = 0; k < n; ++k) {
        const ImplicitPressureSolverSettings& settings = m_solvers[k].second;
        filters[k].minimum = static_cast<float>(settings.minimumPressureClampValue);
        filters[k].maximum = static_cast<float>(settings.maximumPressure);
        filters[k].clampMinimum = settings.clampMinimumPressure;
        filters[k].clampMaximum = settings.clampHighPressure;
    }

    const auto rowProduct = [this](std::size_t k, std::size_t p, const SolverPressureAccessor& pressures,
                                PressureSolverIterationStatistic& statistic) {
        return rjSolvePressureLoopTwo_FluidParticle(k, p, pressures, &statistic);
    };
    const auto diagonal = [](const PressureSolverComponent* c, std::size_t p) { return c->invDiagA()[p]; };
    const auto rightHandSide = [](const PressureSolverComponent* c, std::size_t p) { return c->negDensityError()[p]; };
    const auto newPressures = [](const PressureSolverComponent* c) -> const BufferSet::TypedBufferRef<float>& {
        return c->ownPartPressureLaplacian();
    };
    const auto steps = [](const PressureSolverComponent* c) -> const BufferSet::TypedBufferRef<float>& {
        return c->previousPressureStep();
    };
    const auto residuals = [](const PressureSolverComponent* c) -> const BufferSet::TypedBufferRef<float>& {
        return c->deltaDensityError();
    };
    const auto check = [&copies](std::size_t k, const PressureSolverIterationStatistic& statistic) {
        return copies[k].evaluateAbortCriteria(statistic);
    };
    const auto startStatistic = [&initial](std::size_t k) { return initial[k]; };
    const FilterColumns* filterData = filters.data();
    const auto resultFilter = [filterData](
                                  std::size_t k, std::size_t p, float x, PressureSolverIterationStatistic& statistic) {
        const FilterColumns& f = filterData[k];
        // std::max / std::min with the bound first keep a NaN pressure unchanged.
        if (f.clampMinimum)
            x = std::max(f.minimum, x);
        if (f.clampMaximum)
            x = std::min(f.maximum, x);
        const std::uint8_t flags = f.flags[p];
        if (flags != 1 && !(flags & kStatisticsSkipBits)) {
            statistic.avgPressure += static_cast<double>(x) * statistic.particleWeight;
            statistic.avgPressureChange += static_cast<double>(std::abs(x - f.pressures[p])) * statistic.particleWeight;
        }
        return x;
    };

    while (true) {
        for (PressureSolverIterationStatistic& s : statistics) {
            s.avgDensityError = 0.0;
            s.maxResidual = 0.0;
            s.avgResidual = 0.0;
            s.avgPressure = 0.0;
            s.avgPressureChange = 0.0;
            s.highDensityFraction = 0.0;
            s.maxDensityError = std::numeric_limits<double>::lowest();
        }
        for (std::size_t k = 0; k < n; ++k) {
            filters[k].flags = components[k]->solver()->particleStates();
            filters[k].pressures = accessor(components[k]);
        }

        runMerged(n,
            [&](std::size_t k) { return components[k]->rjSolvePressureLoopOne(state, accessor, m_solvers[k].second); });
        for (PressureSolverComponent* component : components) {
            if (component->voidDimensionError()) {
                component->clearVoidDimensionError();
                throwCritical<std::runtime_error>("The normalization factor is only available for 2 and 3 dimensions!");
            }
        }

        const bool goOn = JacobiPressureSolverNew<float>::solverIteration(components, copies, rowProduct, diagonal,
            rightHandSide, accessor, newPressures, steps, residuals, check, state, dependencies, startStatistic,
            resultFilter, statistics);
        if (!goOn)
            break;

        double omega = 1.0;
        std::size_t smallest = 0;
        for (std::size_t k = 0; k < n; ++k) {
            copies[k].updateRJOmega(statistics[k]);
            if (copies[k].omega < omega) {
                omega = copies[k].omega;
                smallest = k;
            }
            ++statistics[k].iterations;
            components[k]->swapInNewPressures();
            state.markAsModified(ParticleSolver::fluidDataGroup("Pressure"));
        }
        const double step = copies[smallest].omegaStep;
        for (IterativePressureSolverSettings& copy : copies) {
            copy.omega = omega;
            copy.omegaStep = step;
        }
    }

    QString undefined;
    for (std::size_t k = 0; k < n; ++k) {
        PressureSolverIterationStatistic& s = statistics[k];
        if (s.equivalentParticleCount == 0.0) {
            s.avgDensityError = 0.0;
            s.maxDensityError = 0.0;
            s.avgPressure = 0.0;
            s.avgPressureChange = 0.0;
            s.highDensityFraction = 0.0;
        }
        // The stopping criteria take an undefined error as met: the solve ends, and so must the step, before
        // undefined pressures move the particles.
        if (undefined.isEmpty()) {
            if (const char* kind = undefinedError(s))
                undefined = QStringLiteral("The pressure solve %1 ended with an undefined (%2) error of %3.")
                                .arg(QString::fromStdString(name()), QLatin1String(kind),
                                    components[k]->solver()->objectName());
        }
        if (components[k]->missingPairwiseKernel()) {
            components[k]->clearMissingPairwiseKernel();
            qWarning().noquote() << QStringLiteral("The pressure solve %1 found no pairwise kernel between %2 and a "
                                                   "coupled solver of another particle spacing; their own kernel "
                                                   "was used.")
                                        .arg(QString::fromStdString(name()), components[k]->solver()->objectName());
        }
    }
    for (std::size_t k = 0; k < n; ++k)
        if (m_solvers[k].second.statisticsCallback)
            m_solvers[k].second.statisticsCallback(statistics[k]);
    if (!undefined.isEmpty())
        throwCritical<std::runtime_error>(undefined.toStdString());
}

/// The active solids of the solver's scene that sample one layer over their own surface with nothing behind it:
/// the primitive shapes but a Box (whose walls are backed by a virtual layer) and the meshes. Solids whose particles
/// are placed otherwise (walls of several layers, porous blocks) complete a particle's kernel as the liquid does.
std::vector<const SphRigid*> PressureSolverComponent::freeSolidsOf(const SphSolver& solver)
{
    std::vector<const SphRigid*> found;
    const SceneContext* scene = solver.sceneContext();
    const RigidManager* rigids = scene ? scene->rigidManager() : nullptr;
    if (!rigids)
        return found;
    for (const ParticleRigid* candidate : rigids->solids()) {
        const auto* solid = dynamic_cast<const SphRigid*>(candidate);
        if (!solid || solid->behavior() == Node::NodeState::inactive || solid->backsWallWithVirtualLayer())
            continue;
        if (dynamic_cast<const SphPrimitiveShapeRigid*>(solid) || dynamic_cast<const SphFileRigid*>(solid))
            found.push_back(solid);
    }
    return found;
}

// The assembly loop of one solver.

std::unique_ptr<ParallelUtils::AbstractQueue> PressureSolverComponent::rjBuildPressureSystem(
    const ImplicitPressureSolverSettings& settings, ParticleWorldState& state)
{
    if (!settings.sourceTerm)
        throw std::bad_function_call();
    const double dt = state.m_timestep;
    const double invDt = 1.0 / dt;
    std::vector<std::string> written { "Pressure", "neg_density_error", "delta_density_error",
        "previous_pressure_step" };
    const bool nextToFreeSolids = settings.correctNextToFreeSolids && !settings.enableKernelCorrection
        && dynamic_cast<const MerixSolver*>(m_solver);
    setFreeSolids(nextToFreeSolids ? freeSolidsOf(*m_solver) : std::vector<const SphRigid*> {});
    m_correctNextToFreeSolids = !m_freeSolids.empty();
    m_correctedGradients = settings.enableKernelCorrection || m_correctNextToFreeSolids;
    // The remote copy of a distributed run's neighbours gives the solids the forces their own rows give them, with
    // the corrections the halo brings: read with plain gradients, a solid crossing the workers' split felt the other
    // side's liquid otherwise than one process does.
    PressureSolverComponent* remote = nullptr;
    if (auto* twin = dynamic_cast<SphSolver*>(m_solver->mpiRemoteObject()))
        remote = twin->findComponent<PressureSolverComponent>();
    if (remote && remote != this)
        remote->m_correctedGradients = m_correctedGradients;
    if (m_correctedGradients) {
        ensureHasKernelCorrectionBuffer();
        if (remote && remote != this)
            remote->ensureHasKernelCorrectionBuffer();
        written.push_back("kernel_correction");
    } else if (BufferSet::TypedBuffer<Math::matrix33f>* stored = m_kernelCorrection.buffer();
               stored && stored->isEnabled() && (stored->flags() & BufferSet::kFlagPersistent) != 0) {
        // A frame that stores the corrections holds what the solids feel after this solve: the plain gradients,
        // not the corrections of an earlier one (a free solid made inactive during the run).
        stored->resetData();
    }
    const bool improved = settings.iterativeSettings.enableImprovedRJ;
    usesImprovedRjBuffer(improved);

    std::vector<NeighborDataDependency> dependencies { ParticleSolver::fluidNeighborDependency("Position", 1),
        ParticleSolver::fluidNeighborDependency("Velocity", 1),
        ParticleSolver::fluidNeighborDependency("Acceleration", 1) };
    if (m_solver->usePerParticleRestDensity())
        dependencies.push_back(ParticleSolver::fluidNeighborDependency("restDensity", 1));

    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const ImplicitPressureSolverSettings* s = &settings;
    const bool nextToFree = m_correctNextToFreeSolids;
    const auto body = [this, s, dt, invDt, improved, nextToFree](std::size_t i) {
        if (improved) {
            m_previousPressureStep[i] = 0.0f;
            m_deltaDensityError[i] = std::numeric_limits<float>::max();
        }
        if (s->enableKernelCorrection || (nextToFree && nextToFreeSolid(i))) {
            rjBuildPressureSystem_FluidParticle_kernelcorrected(i, *s, dt, invDt);
        } else {
            // A plain row leaves its particle's correction at the identity, which the solids' pressure force and
            // the symmetric neighbour terms read.
            if (nextToFree)
                m_kernelCorrection[i] = Math::matrix33f::identity();
            rjBuildPressureSystem_FluidParticle(i, *s, dt, invDt);
        }
    };
    const ParallelUtils::ScheduleHints hints = m_solver->enableDeterministicMode()
        ? ParallelUtils::ScheduleHints {}
        : ParallelUtils::ScheduleHints::dynamic(64);
    m_solver->mapSimulationParticles(state, written, dependencies, queue, body, hints);
    return queue;
}

} // namespace Merix::Core

// Background pressure.

void FetchBackgroundPressureStep::onSolverGraphFinishedBuilding(Merix::Core::SolverGraph* graph)
{
    using namespace Merix::Core;
    const auto* coverage = dynamic_cast<ComputeVoidCoverageStep*>(graph->findSolverStep("Void Coverage"));
    const SphVoidSolver* voidSolver = coverage ? coverage->voidSolver() : nullptr;
    for (MerixSolver* liquid : m_instances) {
        if (voidSolver) {
            liquid->setBackgroundPressure(
                voidSolver->voidForceFactor() * 101325.0 * liquid->backgroundPressureFactor());
            liquid->setVoidSpacing(voidSolver->spacing());
        } else {
            liquid->setBackgroundPressure(0.0);
            liquid->setVoidSpacing(1.0);
        }
    }
}

void FetchBackgroundPressureStep::execute(Merix::Core::ParticleWorldState&) { }
