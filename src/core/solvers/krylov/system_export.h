#pragma once

// The explicit form of a snow elastic system, for inspection: b as the Krylov solver's prepare computes it, and A
// column by column from the matrix-free product applied to one unit probe after another, each written as one CSV
// line as soon as it is formed ("b_" and "A_" files named after the scene time, in the snow solver's cache data
// folder). The matrix is never held in memory.

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/solvers/krylov/krylov_support.h"
#include "core/solvers/krylov/multiphase_bicgstab_solver.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/steps/neighbor_data_dependency.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

namespace Krylov {

/// The flag bit of the one column an export writes; set just before the write and cleared right after.
inline constexpr std::uint32_t kExportMark = 1u << 31;

/// The residual and direction columns of a Krylov solver, and the selector of its direction.
template <class Solver>
struct ExportColumns;

template <class T, class Data>
struct ExportColumns<MultiphaseCgSolver<T, Data>>
{
    using Solver = MultiphaseCgSolver<T, Data>;
    using Selector = typename Solver::BasisVectorSelector;
    static BufferSet::TypedBufferRef<T>& residual(Solver* s) { return s->m_residual; }
    static BufferSet::TypedBufferRef<T>& direction(Solver* s) { return s->m_basisVector; }
};

template <class T, class Data>
struct ExportColumns<MultiphaseBicgstabSolver<T, Data>>
{
    using Solver = MultiphaseBicgstabSolver<T, Data>;
    using Selector = typename Solver::PSelector;
    static BufferSet::TypedBufferRef<T>& residual(Solver* s) { return s->m_residual; }
    static BufferSet::TypedBufferRef<T>& direction(Solver* s) { return s->m_p; }
};

/// The number of probes each worker's particles of one solver take, in worker order: its particles that are not
/// held scripted. Collective over the workers (one reduction per worker); the local count alone without
/// distributed computation.
std::vector<std::uint64_t> probeCountsPerWorker(const ParticleSolver& owner);

/// Writes `column` of `snow`'s particles as one CSV line (";" separators, no header) to its cache data folder +
/// `prefix` + the scene time ("%f", "." as "_") + ".csv", from the start of the file or appended as a new line.
/// A file that cannot be written is skipped with a warning that names it.
void exportColumn(SnowSolver& snow, BufferSet::AbstractBuffer& column, const char* prefix, bool append);

} // namespace Krylov

/// The product A·p of a coupled system, written into each solver's solution column, p being that solver's direction
/// column (the conjugate-gradient basis vector, BiCGSTAB's p).
template <class Solver, class T, class Data>
class ApComputer
{
public:
    /// `prepareProduct` with the direction selector, then per solver in list order a pass over its particles in the
    /// system, each in its own parallel region; a solver's pass also waits for the direction halos of every solver
    /// before it in the list. `converged` and `preconditioner` are not called.
    template <class ApplyA, class Solution, class Converged, class IsValid, class PrepareProduct, class Preconditioner>
    static void solve(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<Solver*>& solvers, const ApplyA& applyA, const Solution& solution, const Converged&,
        const IsValid& isValid, const PrepareProduct& prepareProduct, const Preconditioner&)
    {
        using Columns = Krylov::ExportColumns<Solver>;
        const typename Columns::Selector directions;
        prepareProduct(directions);
        std::vector<NeighborDataDependency> working = dependencies;
        using Queue = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;
        std::vector<std::unique_ptr<Queue>> queues;
        try {
            for (Solver* s : solvers) {
                working.push_back(
                    ParticleSolver::fluidNeighborDependency(Krylov::columnName(Columns::direction(s)), 1));
                auto queue = std::make_unique<Queue>(OMP::get_max_threads());
                s->m_particleSolver->mapSimulationParticles(
                    state, { Krylov::columnName(solution(s->m_data)) }, working, queue,
                    [d = s->m_data, x = solution(s->m_data).data(), &applyA, &isValid, &directions](std::size_t k) {
                        if (isValid(static_cast<const Data*>(d), k))
                            x[k] = applyA(d, k, directions);
                    },
                    ParallelUtils::ScheduleHints::dynamic(64));
                queues.push_back(std::move(queue));
            }
        } catch (...) {
            for (const auto& queue : queues)
                queue->setWasExecuted(true);
            throw;
        }
        for (const auto& queue : queues)
            queue->execute();
    }
};

/// The right-hand side and the matrix of a coupled snow system, exported for every snow solver of the list whose
/// `writeAbtoCSV` is on.
template <class Solver, class T, class Data>
class AComputer
{
public:
    /// b into every solver's residual column (0 outside the system), then one "b_" line per exporting solver.
    template <class InitialResidual, class IsValid>
    static void prepare(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<Solver*>& solvers, const InitialResidual& initialResidual, const IsValid& isValid)
    {
        using Columns = Krylov::ExportColumns<Solver>;
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::OpenMP, dependencies, ParallelUtils::ScheduleHints::dynamic(64),
            [](Solver* s) { return std::vector<std::string> { Krylov::columnName(Columns::residual(s)) }; },
            [&](Solver* s) {
                return [d = s->m_data, r = Columns::residual(s).data(), &initialResidual, &isValid](
                           std::size_t k, Krylov::NoSums&) {
                    r[k] = isValid(static_cast<const Data*>(d), k) ? initialResidual(d, k) : T();
                };
            },
            Krylov::NoFold {});
        for (Solver* s : solvers)
            if (SnowSolver* snow = exportingSnow(s))
                Krylov::exportColumn(*snow, *Columns::residual(s).buffer(), "/b_", false);
    }

    /// One probe per component of every particle of every solver on every worker, in the order solver, worker,
    /// particle, component: the preconditioned unit vector at that particle of that solver, zero elsewhere in the
    /// system, then A applied to it into the solution columns and one "A_" line per exporting solver. Each
    /// solver's file starts afresh with its first line of the export. All workers run the same probes.
    template <class ApplyA, class Solution, class Converged, class IsValid, class PrepareProduct, class Precondition>
    static void solve(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<Solver*>& solvers, const ApplyA& applyA, const Solution& solution, const Converged& converged,
        const IsValid& isValid, const PrepareProduct& prepareProduct, const Precondition& precondition)
    {
        using Columns = Krylov::ExportColumns<Solver>;
        using V = Krylov::Value<T>;
        std::vector<std::vector<std::uint64_t>> counts;
        for (Solver* s : solvers)
            counts.push_back(Krylov::probeCountsPerWorker(*s->m_particleSolver));
        const std::size_t ownWorker = MPI::World::Instance()->ownNodeIndex();
        std::vector<char> started(solvers.size(), 0);

        for (std::size_t target = 0; target < solvers.size(); ++target)
            for (std::size_t worker = 0; worker < counts[target].size(); ++worker)
                for (std::uint64_t i = 0; i < counts[target][worker]; ++i)
                    for (int j = 0; j < V::kComponents; ++j) {
                        const Solver* probed = worker == ownWorker ? solvers[target] : nullptr;
                        Krylov::runPass<Krylov::NoSums>(
                            state, solvers, Krylov::Threads::OpenMP, {}, ParallelUtils::ScheduleHints {},
                            [&solution](Solver* s) {
                                return std::vector<std::string> { Krylov::columnName(Columns::direction(s)),
                                    Krylov::columnName(solution(s->m_data)) };
                            },
                            [&](Solver* s) {
                                const std::size_t unitAt = s == probed ? static_cast<std::size_t>(i) : kNoParticle;
                                return [d = s->m_data, p = Columns::direction(s).data(), x = solution(s->m_data).data(),
                                           unitAt, j, &isValid, &precondition](std::size_t k, Krylov::NoSums&) {
                                    // Zero outside the system too: a direction left there by an earlier
                                    // solve would enter the products of the neighbours.
                                    p[k] = isValid(static_cast<const Data*>(d), k)
                                        ? precondition(static_cast<const Data*>(d), k, k == unitAt ? V::unit(j) : T())
                                        : T();
                                    x[k] = T();
                                };
                            },
                            Krylov::NoFold {});
                        ApComputer<Solver, T, Data>::solve(state, dependencies, solvers, applyA, solution, converged,
                            isValid, prepareProduct, empty_preconditioner<Data, T>);
                        for (std::size_t t = 0; t < solvers.size(); ++t)
                            if (SnowSolver* snow = exportingSnow(solvers[t])) {
                                Krylov::exportColumn(*snow, *solution(solvers[t]->m_data).buffer(), "/A_", started[t]);
                                started[t] = 1;
                            }
                    }
    }

private:
    static constexpr std::size_t kNoParticle = ~std::size_t { 0 };

    static SnowSolver* exportingSnow(Solver* s)
    {
        SnowSolver* snow = s->m_data ? s->m_data->m_snowSolver : nullptr;
        return snow && snow->writeAbtoCSV() ? snow : nullptr;
    }
};

} // namespace Merix::Core
