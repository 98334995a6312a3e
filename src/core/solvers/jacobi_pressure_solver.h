#pragma once

// One relaxed-Jacobi iteration of the coupled pressure solve over all its solvers at once: the new pressure of
// every particle from its matrix row, written to a scratch column; the statistics folded per solver, combined
// over a multi-resolution chain and reduced over the MPI workers; and the answer whether any solver wants another
// iteration. The row product, the accessors, the stop test and the result filter are template parameters, so the
// particle loop calls them inline.

#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

template <class T>
class JacobiPressureSolverNew;

/// Only the single-precision iteration exists.
template <>
class JacobiPressureSolverNew<float>
{
public:
    using Statistic = PressureSolverIterationStatistic;

    /// One iteration over `components`; `statistics` enter with reset sums and leave combined and reduced. Returns
    /// true when at least one component's check asks for another iteration with the statistic reduced over the
    /// workers (on one worker its own), so that all workers run the same iterations.
    /// Runs on the driving thread, outside any parallel region.
    template <class RowProduct, class Diagonal, class RightHandSide, class PressureAccessor, class NewPressureColumn,
        class StepColumn, class ResidualColumn, class Check, class InitialStatistic, class ResultFilter>
    static bool solverIteration(const std::vector<PressureSolverComponent*>& components,
        const std::vector<IterativePressureSolverSettings>& settings, const RowProduct& rowProduct,
        const Diagonal& diagonal, const RightHandSide& rightHandSide, const PressureAccessor& pressureAccessor,
        const NewPressureColumn& newPressureColumn, const StepColumn& stepColumn, const ResidualColumn& residualColumn,
        const Check& check, ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const InitialStatistic& initialStatistic, const ResultFilter& resultFilter, std::vector<Statistic>& statistics)
    {
        const std::size_t n = components.size();
        if (n == 0)
            return false;

        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        queues.reserve(n);
        try {
            for (std::size_t i = 0; i < n; ++i)
                queues.push_back(buildList(i, components[i], settings[i], rowProduct, diagonal, rightHandSide,
                    pressureAccessor, newPressureColumn, stepColumn, residualColumn, state, dependencies,
                    initialStatistic, resultFilter, statistics[i]));
        } catch (...) {
            // An unexecuted list runs when destroyed: the lists built so far must go without running.
            for (const auto& queue : queues)
                queue->setWasExecuted(true);
            throw;
        }
        ParallelUtils::mergedExecution(queues);
        queues.clear();

        combineChains(components, statistics);
        return reduceAndCheck(check, statistics);
    }

private:
    template <class RowProduct, class Diagonal, class RightHandSide, class PressureAccessor, class NewPressureColumn,
        class StepColumn, class ResidualColumn, class InitialStatistic, class ResultFilter>
    static std::unique_ptr<ParallelUtils::AbstractQueue> buildList(std::size_t i, PressureSolverComponent* component,
        const IterativePressureSolverSettings& settings, const RowProduct& rowProduct, const Diagonal& diagonal,
        const RightHandSide& rightHandSide, const PressureAccessor& pressureAccessor,
        const NewPressureColumn& newPressureColumn, const StepColumn& stepColumn, const ResidualColumn& residualColumn,
        ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const InitialStatistic& initialStatistic, const ResultFilter& resultFilter, Statistic& target)
    {
        SphSolver& solver = *component->solver();
        const float omega = static_cast<float>(component->getRjOmegaScaleFactor() * settings.omega);
        const bool improved = settings.enableImprovedRJ;
        const auto create = [&initialStatistic, i](int) { return Statistic(initialStatistic(i)); };
        auto queue
            = std::make_unique<ParallelUtils::OpList<unsigned char, decltype(create)>>(OMP::get_max_threads(), create);
        const bool deterministic = solver.enableDeterministicMode();
        const ParallelUtils::ScheduleHints hints
            = deterministic ? ParallelUtils::ScheduleHints {} : ParallelUtils::ScheduleHints::dynamic(64);

        const auto& newPressures = newPressureColumn(component);
        std::vector<std::string> written { newPressures.buffer() ? newPressures.buffer()->name() : std::string() };
        if (improved) {
            for (const auto* column : { &stepColumn(component), &residualColumn(component) })
                if (column->buffer())
                    written.push_back(column->buffer()->name());
        }

        const float* pressures = pressureAccessor(component);
        float* out = newPressures.data();
        if (improved) {
            float* steps = stepColumn(component).data();
            float* residuals = residualColumn(component).data();
            solver.mapSimulationParticlesWithLocalData(
                state, written, dependencies, queue,
                [=, &rowProduct, &diagonal, &rightHandSide, &pressureAccessor, &resultFilter](
                    std::size_t p, Statistic& statistic) {
                    const float a = rowProduct(i, p, pressureAccessor, statistic);
                    const float r = rightHandSide(component, p) - a;
                    const float q = std::abs(r / residuals[p]);
                    residuals[p] = r;
                    // A zero previous residual gives an infinite or undefined ratio: then the factor is 0.5.
                    const float momentum = q < 0.5f ? q : 0.5f;
                    const float step = (diagonal(component, p) * omega) * r + momentum * steps[p];
                    steps[p] = step;
                    out[p] = resultFilter(i, p, step + pressures[p], statistic);
                },
                hints);
        } else {
            solver.mapSimulationParticlesWithLocalData(
                state, written, dependencies, queue,
                [=, &rowProduct, &diagonal, &rightHandSide, &pressureAccessor, &resultFilter](
                    std::size_t p, Statistic& statistic) {
                    const float a = rowProduct(i, p, pressureAccessor, statistic);
                    const float x = (diagonal(component, p) * omega) * (rightHandSide(component, p) - a) + pressures[p];
                    out[p] = resultFilter(i, p, x, statistic);
                },
                hints);
        }
        queue->addFold([&target](Statistic& local) { target += local; },
            deterministic ? ParallelUtils::FoldOrdered : ParallelUtils::FoldUnordered);
        return queue;
    }

    /// The first component of a multi-resolution chain (solvers with the mixed-spacing flag) gathers the chain's
    /// statistic; later components of the same chain receive a copy.
    static void combineChains(
        const std::vector<PressureSolverComponent*>& components, std::vector<Statistic>& statistics)
    {
        std::map<const ParticleSolver*, std::size_t> handled;
        const auto indexOf = [&components](const ParticleSolver* solver) -> std::ptrdiff_t {
            for (std::size_t k = 0; k < components.size(); ++k)
                if (components[k]->solver() == solver)
                    return static_cast<std::ptrdiff_t>(k);
            return -1;
        };
        for (std::size_t i = 0; i < components.size(); ++i) {
            const SphSolver* solver = components[i]->solver();
            if (!solver->mixedSpacing())
                continue;
            const ParticleSolver* coarsest = solver;
            solver->forEachSimplifiedSolver([&coarsest](ParticleSolver* s) { coarsest = s; });
            if (const auto it = handled.find(coarsest); it != handled.end()) {
                statistics[i] = statistics[it->second];
                continue;
            }
            const auto add = [&](ParticleSolver* other) {
                const std::ptrdiff_t k = indexOf(other);
                if (k >= 0)
                    statistics[i] += statistics[static_cast<std::size_t>(k)];
            };
            solver->forEachSimplifiedSolver(add);
            solver->forEachRefinedSolver(add);
            handled.emplace(coarsest, i);
        }
    }

    template <class Check>
    static bool reduceAndCheck(const Check& check, std::vector<Statistic>& statistics)
    {
        MPI::World& world = *MPI::World::Instance();
        const bool distributed = world.implementation().supportsDistributedComputation();
        bool needsMore = false;
        for (std::size_t j = 0; j < statistics.size(); ++j) {
            Statistic global = statistics[j];
            if (distributed) {
                world.queueReduceGlobally(
                    statistics[j], global, [](const Statistic& a, const Statistic& b) { return a + b; });
                world.waitForMessages("Reducing rj solver stats");
            }
            // Every worker decides from the reduced statistic alone, the same bits on each (worker 0 folds it and
            // sends it to all): a worker that also went on for its own share (a pressure change large beside its own
            // particles' mean pressure, small beside all particles') ran an iteration the others had left, and the
            // halo exchanges of the two then met other columns.
            needsMore = needsMore || check(j, global);
            statistics[j] = global;
        }
        return needsMore;
    }
};

} // namespace Merix::Core
