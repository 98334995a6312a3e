// The implicit viscosity solve: the implementation's life, the sequence of one update over the coupled liquids, the
// iteration loop and the product A·p that the conjugate-gradient solver applies.

#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solvers/viscosity/implicit_viscosity.h"
#include "core/steps/particle_world_state.h"

#include <string>

namespace Merix::Core {

namespace {

using Math::vec3f;
using Math::vec3s;
using Implementation = ViscositySolver::Implementation;

const std::string kMissingChange = "Missing Δv viscosity";
const std::string kPreviousChange = "Previous Δv viscosity";

} // namespace

ViscositySolver::Implementation::Implementation(ViscositySolver* owner, SphLiquidSolver* liquid)
    : m_owner(owner)
    , m_liquid(liquid)
    , m_solver(std::make_unique<Solver>(liquid, this, "ImplicitViscosity", ParallelUtils::ScheduleHints::dynamic(64)))
{
    BufferSet& set = liquid->particleColumns();
    try {
        set.addUniqueBuffer<vec3f>(kMissingChange, false, &m_missingChange, vec3f(0.0f, 0.0f, 0.0f));
        set.addUniqueBuffer<vec3f>(kPreviousChange, true, &m_previousChange, vec3f(0.0f, 0.0f, 0.0f));
    } catch (...) {
        // The destructor does not run: what was added goes here; the solver takes its columns along.
        if (m_missingChange.buffer())
            set.removeBuffer(m_missingChange.buffer());
        throw;
    }
}

ViscositySolver::Implementation::~Implementation()
{
    BufferSet& set = m_liquid->particleColumns();
    for (Handle* handle : { &m_missingChange, &m_previousChange })
        if (handle->buffer())
            set.releaseBuffer(handle->buffer());
    m_solver.reset();
}

const ViscositySolver::Implementation* ViscositySolver::Implementation::coupled(const SphLiquidSolver& liquid)
{
    const ViscositySolver* settings = liquid.implicitViscositySolver();
    if (!settings || !settings->enabled())
        return nullptr;
    const Implementation* implementation = settings->implementation();
    return implementation && implementation->m_inUpdate ? implementation : nullptr;
}

void ViscositySolver::Implementation::bindColumns()
{
    BufferSet& set = m_liquid->particleColumns();
    m_columns.positions = set.getTypedBuffer<vec3f>("Position")->typedData();
    m_columns.velocities = set.getTypedBuffer<vec3f>("Velocity")->typedData();
    m_columns.accelerations = set.getTypedBuffer<vec3f>("Acceleration")->typedData();
    m_columns.flags = m_liquid->particleStates();
    m_columns.missingChange = m_missingChange.data();
    m_columns.previousChange = m_previousChange.data();
    m_columns.shear = &m_liquid->shearViscositySource();
    m_columns.bulk = &m_liquid->bulkViscositySource();
    m_columns.objectMask = m_liquid->objectMask();
}

ViscositySolver::Implementation::CoupledSet::CoupledSet(const std::vector<Implementation*>& implementations)
    : m_implementations(implementations)
{
    for (Implementation* d : m_implementations) {
        d->bindColumns();
        d->m_inUpdate = true;
    }
}

ViscositySolver::Implementation::CoupledSet::~CoupledSet()
{
    for (Implementation* d : m_implementations)
        d->m_inUpdate = false;
}

void ViscositySolver::Implementation::update(
    ParticleWorldState& state, const std::vector<Implementation*>& implementations)
{
    const CoupledSet scope(implementations);
    const auto runAll
        = [&](std::unique_ptr<ParallelUtils::AbstractQueue> (Implementation::*build)(ParticleWorldState&)) {
              std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
              lists.reserve(implementations.size());
              try {
                  for (Implementation* d : implementations)
                      lists.push_back((d->*build)(state));
              } catch (...) {
                  // A list that never ran would execute itself when destroyed.
                  for (const auto& list : lists)
                      list->setWasExecuted(true);
                  throw;
              }
              ParallelUtils::mergedExecution(lists);
          };
    runAll(&Implementation::prepareBuffers);
    prepareSystem(state, implementations);
    solve(state, implementations);
    runAll(&Implementation::finalize);
}

void ViscositySolver::Implementation::solve(
    ParticleWorldState& state, const std::vector<Implementation*>& implementations)
{
    const double dt = state.m_timestep;
    const std::vector<Solver*> solvers = getSystemSolver(implementations);
    for (Solver* s : solvers) {
        s->m_iterations = 0;
        s->m_error = {};
    }
    if (solvers.empty() || solvers.front()->m_maxIterations <= solvers.front()->m_iterations)
        return;
    const auto applyA
        = [dt] [[gnu::always_inline]] (Implementation * d, std::size_t i, const auto&) { return d->product(i, dt); };
    const auto solution = [](Implementation* d) -> Handle& { return d->m_missingChange; };
    const auto converged = [](const Implementation* d, const IterativeSolver<double>::Error& error) {
        return d->m_owner->isConverged(error);
    };
    const auto isValid
        = [](const Implementation* d, std::size_t i) { return (d->m_columns.flags[i] & kExcludedFlags) == 0; };
    while (Solver::solverIteration(state, {}, solvers, applyA, solution, converged, isValid, NoProductPreparation {},
        empty_preconditioner<Implementation, vec3f>)) { }
}

vec3f ViscositySolver::Implementation::product(std::size_t i, double dt) const
{
    const vec3f* p = m_solver->m_basisVector.data();
    const vec3f pi = p[i];
    const vec3s pI = ImplicitViscosityDetail::broadcast(pi);
    // The solids' motion belongs to the right-hand side: here every sample stands still.
    const vec3f boundary = computeRigidAcceleration(
        m_liquid, i, [&pI] { return pI; }, [](const vec3s&) { return vec3s(); });
    const vec3s xI = ImplicitViscosityDetail::broadcast(m_columns.positions[i]);
    const auto direction = [](const Implementation& d) { return d.m_solver->m_basisVector.data(); };
    const auto identity = [](const vec3s& v) { return v; };
    vec3f fluid(0.0f, 0.0f, 0.0f);
    forEachFluidNeighborSet(i, computeFluidAcceleration(i, xI, pI, fluid, identity, direction));
    vec3f result;
    for (int c = 0; c < 3; ++c)
        result[c] = pi[c] - static_cast<float>(static_cast<double>(boundary[c] + fluid[c]) * dt);
    return result;
}

} // namespace Merix::Core
