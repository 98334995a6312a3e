#pragma once

#include "core/solvers/pressure_solver_settings.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_step.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class MerixSolver;
class PressureSolverComponent;
class SphSolver;
struct SolverPressureAccessor;

/// The solver step of one coupled implicit pressure solve over every SPH solver added to it: each execution
/// assembles all solvers' pressure systems in one merged parallel pass, then iterates them together by relaxed
/// Jacobi until every solver's stopping criterion holds. All solvers share one relaxation factor from the second
/// iteration on; statistics are reduced over threads, resolution chains and MPI workers.
class ImplicitPressureSolver : public SolverStep
{
public:
    using Entry = std::pair<PressureSolverComponent*, ImplicitPressureSolverSettings>;

    explicit ImplicitPressureSolver(std::string name);
    ~ImplicitPressureSolver() override;

    /// Adds the solver with a copy of `settings`, giving it a pressure component when it has none. A solver
    /// already in the list keeps its first entry (two entries would update one column set twice per iteration);
    /// the second call is refused with a warning.
    void addSolver(SphSolver* solver, const ImplicitPressureSolverSettings& settings);
    /// Removes every entry; the components stay with their solvers.
    void clearSolvers();
    const std::vector<Entry>& solvers() const { return m_solvers; }

    /// Runs each entry's prepare callback, then every solver's assembly in one merged execution. An entry without
    /// a source term is refused with std::bad_function_call before anything is queued.
    void buildSystem(ParticleWorldState& state);
    /// Iterates until no solver wants another iteration, then hands each solver its final statistic.
    void solveSystem(ParticleWorldState& state);
    /// buildSystem, then solveSystem.
    void execute(ParticleWorldState& state) override;

    /// (A·p)_i of particle `index` of the solver at `solverIndex`, adding the particle's density error and
    /// residual to `statistic` unless the particle is held by a script. Uses the time step of the running solve.
    float rjSolvePressureLoopTwo_FluidParticle(std::size_t solverIndex, std::size_t index,
        const SolverPressureAccessor& accessor, PressureSolverIterationStatistic* statistic) const;

private:
    /// The statistic a solver starts each solve with: weight, equivalent count and high-density limit.
    PressureSolverIterationStatistic initialStatistic(std::size_t solverIndex) const;

    std::vector<Entry> m_solvers;
    /// The time step of the running solve.
    double m_timestep = 0.0;
};

} // namespace Merix::Core

/// "Fetch Background Pressure": once the solver graph is complete, hands the background pressure and the particle
/// spacing of the scene's void solver (the "Void Coverage" step's) to its liquids. Its execution does nothing.
class FetchBackgroundPressureStep : public Merix::Core::CompositeGenericStep<Merix::Core::MerixSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;

    void onSolverGraphFinishedBuilding(Merix::Core::SolverGraph* graph) override;
    void execute(Merix::Core::ParticleWorldState& state) override;
};
