#include "core/solvers/cohesion/position_correction_step.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_kernels.h"
#include "core/solvers/density_update.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/progress_interface.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QString>

#include <algorithm>
#include <utility>

namespace Merix::Core {

namespace PositionCorrectionStepDetail {
namespace {

using ErrorPair = std::pair<double, double>;

bool distributed()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

/// `value` ORed over all workers.
bool reduceOr(bool value, const char* label)
{
    if (!distributed())
        return value;
    MPI::World& world = *MPI::World::Instance();
    // Reduced as a byte: the records travel as plain bytes.
    const std::uint8_t mine = value ? 1 : 0;
    std::uint8_t result = mine;
    world.queueReduceGlobally(mine, result, [](std::uint8_t a, std::uint8_t b) -> std::uint8_t { return a | b; });
    world.waitForMessages(label);
    return result != 0;
}

void runMerged(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& lists)
{
    std::erase(lists, nullptr);
    if (!lists.empty())
        ParallelUtils::mergedExecution(lists);
}

struct FalseFlag
{
    bool operator()(int) const { return false; }
};

struct ZeroPair
{
    ErrorPair operator()(int) const { return { 0.0, 0.0 }; }
};

/// Enables `name` of the solver's set, sized to its particles, when it is disabled.
BufferSet::AbstractBuffer* enabledColumn(SphSolver& solver, const char* name)
{
    BufferSet& set = solver.particleColumns();
    BufferSet::AbstractBuffer* column = set.getTypedBuffer<float>(name);
    if (!column->isEnabled())
        set.setBufferEnabled(column, true);
    return column;
}

/// Swaps "Pressure" and "neg_density_error" of every solver with their copies; a second swap restores them. The
/// correction solve thus works on scratch data and the pressures of the regular solve survive it. The guard swaps
/// back on every exit, also when the solve throws.
class ScratchPressureState
{
public:
    explicit ScratchPressureState(const std::vector<SphSolver*>& solvers)
        : m_solvers(solvers)
    {
        swap();
        m_swapped = true;
    }
    ~ScratchPressureState() { restore(); }
    ScratchPressureState(const ScratchPressureState&) = delete;
    ScratchPressureState& operator=(const ScratchPressureState&) = delete;

    void restore()
    {
        if (!m_swapped)
            return;
        m_swapped = false;
        swap();
    }

private:
    void swap()
    {
        for (SphSolver* solver : m_solvers) {
            BufferSet& set = solver->particleColumns();
            set.getTypedBuffer<float>("Pressure")->swapData(enabledColumn(*solver, "pressureCopy"));
            set.getTypedBuffer<float>("neg_density_error")->swapData(enabledColumn(*solver, "neg_density_error_copy"));
        }
    }

    const std::vector<SphSolver*>& m_solvers;
    bool m_swapped = false;
};

/// The solver's particle volume over that of the finest solver of its refinement chain.
double volumeRatio(SphSolver& solver)
{
    const ParticleSolver* finest = solver.finestSolver();
    return finest && finest != &solver ? solver.particleVolume() / finest->particleVolume() : 1.0;
}

} // namespace
} // namespace PositionCorrectionStepDetail

namespace PCS = PositionCorrectionStepDetail;

void PositionCorrectionStep::execute(ParticleWorldState& state)
{
    if (m_instances.empty())
        return;
    bool continuous = false;
    bool pending = false;
    ProgressInterface* progress = nullptr;
    for (SphSolver* solver : m_instances) {
        continuous = solver->supportsContinuousRefinement() || continuous;
        pending = solver->takeRefinementNotice() || pending;
        if (ProgressInterface* own = solver->positionShiftProgressInterface())
            progress = own;
    }
    if (continuous) {
        progress = nullptr;
    } else if (!PCS::reduceOr(pending, "Reducing needs position correction")) {
        for (SphSolver* solver : m_instances)
            solver->ensureHasPositionCorrectionComponent()->setBufferEnabled(false);
        return;
    }

    SphDensityUpdate densities("DensityUpdate");
    for (SphSolver* solver : m_instances)
        densities.addInstance(solver);
    densities.m_fluidFilterMask = fluidNeighborMask;
    densities.m_secondaryFilterMask = { 448u, 0u };
    densities.m_closedDomainStatisticName = "Closed Domain Density Factor";
    densities.m_allowParticleDeletion = true;
    densities.m_protectFlaggedParticles = true;
    densities.m_removeParticlesToAchieveRestDensity = false;
    densities.m_dfvDipFormulation = false;
    densities.execute(state);

    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> extraQueues;
    for (const QueueFactory& factory : extraQueueFactories)
        extraQueues.push_back(factory(state));
    std::erase(extraQueues, nullptr);
    if (!extraQueues.empty())
        ParallelUtils::mergedExecution(extraQueues);

    const bool run = PCS::reduceOr(checkPhase(state), "Reducing runPositionSolver");
    const std::uint32_t substeps = run ? runSubsteps(state, densities, extraQueues, progress) : 0u;
    logSubsteps(substeps);
}

bool PositionCorrectionStep::checkPhase(ParticleWorldState& state)
{
    bool run = false;
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    for (SphSolver* solver : m_instances) {
        if (PCS::distributed())
            MPI::World::Instance()->queueRunInMPIThread([solver] { solver->reduceGlobalNumParticles_ThisThread(); });
        PositionCorrectionComponent* component = solver->ensureHasPositionCorrectionComponent();
        component->setBufferEnabled(true);
        auto list = std::make_unique<ParallelUtils::OpList<unsigned char, PCS::FalseFlag>>(OMP::get_max_threads());
        const PositionCorrection::AllowedErrorUpdate update(
            *component, fluidNeighborMask.anyOf, PositionCorrection::ProviderFlags::ofCollider(*solver));
        solver->mapSimulationParticlesWithLocalData(
            state, { "allowedError" }, { ParticleSolver::fluidNeighborDependency("Flags", 1) }, list,
            [update](std::size_t i, bool& flag) { update(i, flag); }, ParallelUtils::ScheduleHints::dynamic(64));
        list->addFold([&run](bool& flag) { run = run || flag; }, ParallelUtils::FoldUnordered);
        lists.push_back(std::move(list));
    }
    PCS::runMerged(lists);
    return run;
}

std::uint32_t PositionCorrectionStep::runSubsteps(ParticleWorldState& state, SphDensityUpdate& densities,
    const std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& extraQueues, ProgressInterface* progress)
{
    if (progress) {
        progress->setProgressText(QStringLiteral("Correcting particle positions for new particles..."));
        progress->setProgress(0);
        progress->setProgressRange(0, static_cast<int>(maxSubsteps));
    }
    std::uint32_t substeps = 0;
    while (substeps < maxSubsteps) {
        {
            PCS::ScratchPressureState scratch(m_instances);
            ImplicitPressureSolver solve("");
            for (SphSolver* solver : m_instances) {
                const PositionCorrectionComponent* component = solver->ensureHasPositionCorrectionComponent();
                ImplicitPressureSolverSettings settings = component->m_pressureSettings;
                component->configurePressureSettingsForCorrection(settings);
                solve.addSolver(solver, settings);
            }
            solve.execute(state);

            const double dt2 = state.m_timestep * state.m_timestep;
            std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
            for (SphSolver* solver : m_instances) {
                auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
                const PositionCorrection::Displacement displace(*solver, dt2);
                solver->mapSimulationParticles(
                    state, { "Position" }, {}, list, [displace](std::size_t i) { displace(i); },
                    ParallelUtils::ScheduleHints {});
                lists.push_back(std::move(list));
            }
            PCS::runMerged(lists);
            scratch.restore();
        }
        for (SphSolver* solver : m_instances) {
            BufferSet& set = solver->particleColumns();
            for (const char* name : { "Density", "restDensity" })
                if (BufferSet::AbstractBuffer* column = set.getRawBuffer(name, true))
                    column->setFlags(column->flags() | 1u);
        }
        if (Collider* collider = m_instances.front()->m_collider) {
            Collider::ColliderUpdateFlags flags;
            flags.m_mpiPartitioning = PCS::distributed();
            flags.m_updateSimulationBoundaries = false;
            const SphSolver* first = m_instances.front();
            collider->updateNeighbors(first->scene() ? first->currentSceneState().m_time : 0.0, flags);
        }
        for (SphSolver* solver : m_instances) {
            solver->updateBorderParticleIndices();
            BufferSet& set = solver->particleColumns();
            BufferSet::AbstractBuffer* density = set.getRawBuffer("Density");
            density->swapData(set.getOrCreateSwapBuffer(density));
        }
        densities.execute(state);
        for (const std::unique_ptr<ParallelUtils::AbstractQueue>& queue : extraQueues)
            queue->execute();

        NrPointsAndError record = errorStatistics(state);
        if (record.nrPoints > 0.0)
            record.error /= record.nrPoints;
        const bool converged = record.error < firstStopThreshold && record.maxError < secondStopThreshold;
        if (progress)
            progress->setProgress(static_cast<int>(substeps));
        ++substeps;
        if (converged)
            break;
    }
    if (progress)
        progress->setProgress(static_cast<int>(maxSubsteps));
    return substeps;
}

PositionCorrectionStep::NrPointsAndError PositionCorrectionStep::errorStatistics(ParticleWorldState& state)
{
    NrPointsAndError record;
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    for (SphSolver* solver : m_instances) {
        const double q = PCS::volumeRatio(*solver);
        record.nrPoints += q * static_cast<double>(solver->numUnscriptedParticles());
        PositionCorrectionComponent* component = solver->ensureHasPositionCorrectionComponent();
        BufferSet& set = solver->particleColumns();
        const auto* before
            = static_cast<const BufferSet::TypedBuffer<float>*>(set.getOrCreateSwapBuffer(set.getRawBuffer("Density")));
        const PositionCorrection::ErrorStatistics statistics(*component, before->typedData(), q);
        const bool deterministic = solver->enableDeterministicMode();
        auto list = std::make_unique<ParallelUtils::OpList<unsigned char, PCS::ZeroPair>>(OMP::get_max_threads());
        solver->mapSimulationParticlesWithLocalData(
            state, { "allowedError" }, {}, list,
            [statistics](std::size_t i, PCS::ErrorPair& sums) { statistics(i, sums); },
            deterministic ? ParallelUtils::ScheduleHints {} : ParallelUtils::ScheduleHints::dynamic(64));
        list->addFold(
            [&record](PCS::ErrorPair& sums) {
                record.error += sums.first;
                record.maxError = std::max(record.maxError, sums.second);
            },
            deterministic ? ParallelUtils::FoldOrdered : ParallelUtils::FoldUnordered);
        lists.push_back(std::move(list));
    }
    PCS::runMerged(lists);
    if (PCS::distributed()) {
        MPI::World& world = *MPI::World::Instance();
        NrPointsAndError reduced = record;
        world.queueReduceGlobally(record, reduced, [](const NrPointsAndError& a, const NrPointsAndError& b) {
            return NrPointsAndError { a.nrPoints + b.nrPoints, a.error + b.error, std::max(a.maxError, b.maxError) };
        });
        world.waitForMessages("Reducing particle error stats after position solve");
        record = reduced;
    }
    return record;
}

void PositionCorrectionStep::logSubsteps(std::uint32_t substeps)
{
    using Item = StatisticRegisterItem<units::dimensionless::scalar, float>;
    const StatisticMetaInfo::Identifier id(kStatisticName, StatisticType::None());
    for (SphSolver* solver : m_instances) {
        ParticleSolver* owner = solver;
        if (solver->isMpiWorkerObject() && solver->mpiRemoteObject())
            owner = solver->mpiRemoteObject();
        StatisticRegisterItemBase* existing = owner->getBaseByIdentifier(id);
        auto* item = dynamic_cast<Item*>(existing);
        if (!item) {
            // A statistic of another kind under the name keeps its values.
            if (existing)
                continue;
            item = owner->registerStatistic<units::dimensionless::scalar, float>(id, " ");
        }
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(substeps));
    }
}

} // namespace Merix::Core
