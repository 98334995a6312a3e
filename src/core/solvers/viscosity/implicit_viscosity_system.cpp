// The implicit viscosity system of the coupled liquids: their solvers, the columns' preparation, the right-hand
// side (the initial residual of the conjugate-gradient solve) and the finalisation into accelerations, start
// guesses and statistics.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/viscosity/implicit_viscosity.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/particle_world_state.h"
#include "core/units/unit_types.h"

#include <functional>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

/// Logs `value` into the dimensionless float statistic `identifier` of `owner`, registering it on first use. An
/// item of another kind under the identifier keeps its values.
void logStatistic(ParticleSolver& owner, const StatisticMetaInfo::Identifier& identifier, float value,
    const std::function<StatisticType::Average()>& averageWeight = {})
{
    using Item = StatisticRegisterItem<units::dimensionless::scalar, float>;
    StatisticRegisterItemBase* existing = owner.getBaseByIdentifier(identifier);
    auto* item = dynamic_cast<Item*>(existing);
    if (!item) {
        if (existing)
            return;
        item = owner.registerStatistic<units::dimensionless::scalar, float>(identifier, " ");
    }
    if (averageWeight)
        item->setAverageReductionCallbackImpl(averageWeight);
    item->updateForAverageReduction();
    item->logFloat(value);
}

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> ViscositySolver::Implementation::prepareBuffers(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const std::uint8_t* flags = m_columns.flags;
    vec3f* previous = m_columns.previousChange;
    vec3f* missing = m_columns.missingChange;
    // δ of an invalid particle is never reset by the solve, yet finalize adds it: both columns start at zero here.
    m_liquid->mapSimulationParticles(state, { m_previousChange.buffer()->name(), m_missingChange.buffer()->name() }, {},
        list, [flags, previous, missing](std::size_t i) {
            if ((flags[i] & kExcludedFlags) != 0) {
                previous[i] = vec3f(0.0f, 0.0f, 0.0f);
                missing[i] = vec3f(0.0f, 0.0f, 0.0f);
            }
        });
    return list;
}

vec3f ViscositySolver::Implementation::initialResidual(std::size_t i, double dt, simd_float4 dtLanes)
{
    const Columns& c = m_columns;
    c.missingChange[i] = vec3f(0.0f, 0.0f, 0.0f);
    const vec3f previous = c.previousChange[i];
    const auto dtf = static_cast<float>(dt);
    const vec3f a = c.accelerations[i];
    const vec3f v = c.velocities[i];
    vec3f w;
    for (int k = 0; k < 3; ++k)
        w[k] = (a[k] * dtf + v[k]) + previous[k];
    const vec3s wI = ImplicitViscosityDetail::broadcast(w);
    const vec3f boundary = computeRigidAcceleration(
        m_liquid, i, [&wI] { return wI; }, [](const vec3s& u) { return u; });
    const vec3s xI = ImplicitViscosityDetail::broadcast(c.positions[i]);
    const auto velocity = [](const Implementation& d) { return d.m_columns.velocities; };
    const auto acceleration = [](const Implementation& d) { return d.m_columns.accelerations; };
    const auto previousChange = [](const Implementation& d) { return d.m_columns.previousChange; };
    const auto combine = [dtLanes](const vec3s& vJ, const vec3s& aJ, const vec3s& previousJ) {
        return (aJ * dtLanes + vJ) + previousJ;
    };
    vec3f fluid(0.0f, 0.0f, 0.0f);
    forEachFluidNeighborSet(
        i, computeFluidAcceleration(i, xI, wI, fluid, combine, velocity, acceleration, previousChange));
    vec3f r;
    for (int k = 0; k < 3; ++k)
        r[k] = static_cast<float>(static_cast<double>(boundary[k] + fluid[k]) * dt) - previous[k];
    return r;
}

void ViscositySolver::Implementation::prepareSystem(
    ParticleWorldState& state, const std::vector<Implementation*>& implementations)
{
    const double dt = state.m_timestep;
    const simd_float4 dtLanes(static_cast<float>(dt));
    for (Implementation* d : implementations)
        d->m_owner->applyIterationLimits(*d->m_solver);
    const std::vector<Solver*> solvers = getSystemSolver(implementations);
    const std::vector<NeighborDataDependency> dependencies { ParticleSolver::fluidNeighborDependency("Position", 1),
        ParticleSolver::fluidNeighborDependency("Velocity", 1),
        ParticleSolver::fluidNeighborDependency("Previous Δv viscosity", 1),
        ParticleSolver::fluidNeighborDependency("Acceleration", 1),
        ParticleSolver::fluidNeighborDependency("shear viscosity", 1),
        ParticleSolver::fluidNeighborDependency("bullk viscosity", 1) };
    Solver::prepare(
        state, dependencies, solvers,
        [dt, dtLanes] [[gnu::always_inline]] (
            Implementation * d, std::size_t i) { return d->initialResidual(i, dt, dtLanes); },
        [](const Implementation* d, std::size_t i) { return (d->m_columns.flags[i] & kExcludedFlags) == 0; },
        empty_preconditioner<Implementation, vec3f>);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ViscositySolver::Implementation::finalize(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const double dt = state.m_timestep;
    vec3f* accelerations = m_columns.accelerations;
    vec3f* previous = m_columns.previousChange;
    const vec3f* missing = m_columns.missingChange;
    const SolverInitialization initialization = m_owner->solverInitialization();
    m_liquid->mapSimulationParticles(state, { "Acceleration", m_previousChange.buffer()->name() }, {}, list,
        [accelerations, previous, missing, dt, initialization](std::size_t i) {
            vec3f change;
            for (int c = 0; c < 3; ++c) {
                change[c] = previous[i][c] + missing[i][c];
                accelerations[i][c] += static_cast<float>(static_cast<double>(change[c]) / dt);
            }
            if (initialization == Zero)
                previous[i] = vec3f(0.0f, 0.0f, 0.0f);
            else if (initialization == PreviousVelocityChange)
                previous[i] = change;
        });
    list->addMaster([this] {
        SphLiquidSolver& liquid = *m_liquid;
        // A worker object's statistics belong to the solver it works for.
        ParticleSolver& owner
            = liquid.isMpiWorkerObject() && liquid.mpiSceneSolver() ? *liquid.mpiSceneSolver() : liquid;
        using Identifier = StatisticMetaInfo::Identifier;
        logStatistic(owner, Identifier("Viscosity Solver Iterations", StatisticType::None()),
            static_cast<float>(m_solver->m_iterations));
        if (!liquid.showDetailedStatsInOSD())
            return;
        logStatistic(owner, Identifier("Viscosity Error", StatisticType::Maximum()),
            static_cast<float>(m_solver->m_error.maxResidual));
        logStatistic(owner, Identifier("Viscosity Error", StatisticType::Average()),
            static_cast<float>(m_solver->m_error.avgResidual),
            [&owner] { return owner.particleBasedAverageStatistic(); });
    });
    return list;
}

std::vector<ViscositySolver::Implementation::Solver*> ViscositySolver::Implementation::getSystemSolver(
    const std::vector<Implementation*>& implementations)
{
    std::vector<Solver*> solvers;
    solvers.reserve(implementations.size());
    for (Implementation* d : implementations)
        solvers.push_back(d->m_solver.get());
    return solvers;
}

} // namespace Merix::Core
