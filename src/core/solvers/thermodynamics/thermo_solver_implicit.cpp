// The implicit heat conduction: registration with the shared graph step and the one coupled backward-Euler solve
// of all registered thermal solvers. The rates x of a step solve (I − dt·L₀)·x = L(T), L(T) the explicit
// temperature rate and L₀ its part linear in the temperatures; T then advances by dt·x in the owners' integration.

#include "core/solvers/thermodynamics/thermo_solver.h"

#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/heat_exchange_lanes.h"
#include "core/solvers/thermodynamics/implicit_thermo_solver_step.h"
#include "core/solvers/thermodynamics/particle_interactor.h"
#include "core/solvers/thermodynamics/thermal_interactor_solid_volume.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

using Solver = ThermoSolver::ImplicitSolver;

/// The thermal solver of a particle solver that conducts heat, else null.
ThermoSolver* conductingThermoSolver(ParticleSolver* solver)
{
    if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
        return liquid->thermoSolverFluid();
    if (auto* volume = dynamic_cast<SolidVolumeSolver*>(solver))
        return volume->thermoSolverSolidVolume();
    return nullptr;
}

std::vector<Solver*> systemSolvers(const std::vector<ThermoSolver*>& solvers)
{
    std::vector<Solver*> system;
    system.reserve(solvers.size());
    for (ThermoSolver* s : solvers) {
        s->prepareUpdate();
        system.push_back(s->implicitSolver());
    }
    return system;
}

/// The message of a solve that met a value that is not finite; the rates of every solver become 0 so that no
/// temperature changes in this step.
void abandonSolve(const ThermoSolver& culprit, const std::vector<ThermoSolver*>& solvers)
{
    qCritical().noquote() << QStringLiteral("Implicit Thermal Solver: the residual of ")
            + culprit.particleSolver()->objectName()
            + QStringLiteral(" is not finite; the solve ends unconverged and the temperatures stay as they were.");
    for (ThermoSolver* s : solvers) {
        float* x = s->temperatureChanges().data();
        const std::size_t count = s->particleSolver()->getNumParticles();
        if (!x)
            continue;
        for (std::size_t i = 0; i < count; ++i)
            if (s->isParticleValid(i))
                x[i] = 0.0f;
    }
}

} // namespace

void ThermoSolver::setImplicitThermoEnabled(bool value)
{
    ThermoBaseSolver::setImplicitThermoEnabled(value);
    m_owner->synchronizeMultiphaseProperties();
}

ImplicitThermoSolverStep* ThermoSolver::createImplicitThermoStep(SolverGraph& graph)
{
    if (thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::None || !implicitThermoEnabled())
        return nullptr;
    auto* step = graph.getOrCreateSolverStep<ImplicitThermoSolverStep>(kImplicitStepName);
    step->addInstance(this);
    // Every solver whose particles can be neighbours gets a basis vector; only the registered ones are solved.
    m_owner->forSelfAndBoundaryConditionSolvers([](ParticleSolver* solver) {
        if (ThermoSolver* thermo = conductingThermoSolver(solver))
            thermo->prepareUpdate();
    });
    return step;
}

void ThermoSolver::computeTemperatureChangeImplicit(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers)
{
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    for (ThermoSolver* s : solvers) {
        // The implicit update imposes no stability limit.
        s->m_MaximumTimestep_Temperature = std::numeric_limits<double>::infinity();
        s->computeTemperatureChangePreprocess();
    }
    if (prepareSystem(state, solvers))
        solveImplicit(state, solvers);
    for (ThermoSolver* s : solvers)
        s->finalize(start);
}

bool ThermoSolver::prepareSystem(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers)
{
    const std::vector<Solver*> system = systemSolvers(solvers);
    // A solve abandoned here reports no iterations.
    for (ThermoSolver* s : solvers)
        s->applyIterationLimits(*s->implicitSolver());
    if (system.empty())
        return false;
    // Per solver: 1 when a right-hand side is not finite, 2 when one of its own temperatures is not either.
    std::vector<std::atomic<int>> nonFinite(solvers.size());
    const TemperatureAccessor columns
        = [](const ThermoBaseSolver* solver, unsigned long j) { return solver->temperatures().data()[j]; };
    const auto initialResidual = [&columns, &nonFinite, &solvers](ThermoSolver* d, std::size_t i) {
        d->temperatureChanges().data()[i] = 0.0f;
        const float b = d->effectiveTemperatureChange(d->computeTemperatureChange(i, columns, true).first);
        if (!std::isfinite(b)) [[unlikely]] {
            const auto k = static_cast<std::size_t>(std::find(solvers.begin(), solvers.end(), d) - solvers.begin());
            nonFinite[k].fetch_or(std::isfinite(d->temperatures().data()[i]) ? 1 : 3);
        }
        return b;
    };
    const auto isValid = [](const ThermoSolver* d, std::size_t i) { return d->isParticleValid(i); };
    Solver::prepare(state,
        { ParticleSolver::fluidNeighborDependency("Position", 1), ParticleSolver::fluidNeighborDependency("temperature", 1),
            ParticleSolver::fluidNeighborDependency("VolumeScaleFactor", 1) },
        system, initialResidual, isValid, empty_preconditioner<ThermoSolver, float>);
    // The solver that holds the value, else the first one it reached.
    for (const int mark : { 2, 1 })
        for (std::size_t k = 0; k < solvers.size(); ++k)
            if ((nonFinite[k].load() & mark) != 0) {
                abandonSolve(*solvers[k], solvers);
                return false;
            }
    return true;
}

void ThermoSolver::solveImplicit(ParticleWorldState& state, const std::vector<ThermoSolver*>& solvers)
{
    const std::vector<Solver*> system = systemSolvers(solvers);
    for (ThermoSolver* s : solvers)
        s->applyIterationLimits(*s->implicitSolver());
    if (system.empty() || system.front()->m_maxIterations == 0)
        return;
    const double dt = state.m_timestep;
    // Each kind's row inline; the accessor resolves a solver's basis vector once per neighbour group.
    const auto applyA = [dt] [[gnu::always_inline]] (const ThermoSolver* d, std::size_t i, const auto&) -> float {
        const VectorValues<BasisVectorColumn> p {};
        switch (d->rowKind()) {
        case RowKind::Fluid:
            return static_cast<const ThermoSolverFluid*>(d)->productRow(i, p, dt);
        case RowKind::SolidVolume:
            return static_cast<const ThermoSolverSolidVolume*>(d)->productRow(i, p, dt);
        case RowKind::Virtual:
            break;
        }
        return d->computeMatrixVectorProduct(
            i,
            [](const ThermoSolver* s) -> const BufferSet::TypedBufferRef<float>& {
                return s->implicitSolver()->m_basisVector;
            },
            dt);
    };
    const auto solution = [](ThermoSolver* d) -> BufferSet::TypedBufferRef<float>& {
        return const_cast<BufferSet::TypedBufferRef<float>&>(d->temperatureChanges());
    };
    const auto converged
        = [](const ThermoSolver* d, const IterativeSolver<double>::Error& error) { return d->isConverged(error); };
    const auto isValid = [](const ThermoSolver* d, std::size_t i) { return d->isParticleValid(i); };
    bool again = true;
    while (again) {
        again = Solver::solverIteration(state, {}, system, applyA, solution, converged, isValid,
            NoProductPreparation {}, empty_preconditioner<ThermoSolver, float>);
        for (ThermoSolver* s : solvers) {
            const IterativeSolver<double>::Error& error = s->implicitSolver()->m_error;
            if (!std::isfinite(error.avgResidual) || !std::isfinite(error.maxResidual)) {
                abandonSolve(*s, solvers);
                return;
            }
        }
    }
}

} // namespace Merix::Core
