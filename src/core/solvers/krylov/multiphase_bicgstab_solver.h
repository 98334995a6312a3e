#pragma once

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/solver_components/iterative_solver.h"
#include "core/solvers/krylov/krylov_support.h"
#include "core/solvers/particle_solver.h"
#include "core/steps/neighbor_data_dependency.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Merix::Core {

/// A matrix-free BiCGSTAB solver with right preconditioning over the particle columns of several coupled
/// particle solvers, for systems that need not be symmetric. One object per phase; `prepare` and
/// `solverIteration` run all objects as one system with shared step lengths (sums over every phase and MPI
/// worker) and per-object errors and stopping decisions. The callbacks are those of MultiphaseCgSolver; the
/// selectors pick p for the first product of an iteration and s for the second.
///
/// The recurrences: v = A M⁻¹d, α = (r·r̂)/(r̂·v), s = r − αv, t = A M⁻¹s, ω = (t·s)/(t·t),
/// x += α M⁻¹d + ω M⁻¹s, r = s − ωt, β = (r'·r̂)/(r·r̂) · α/ω, d = r + β(d − ωv). The raw direction d lives in the
/// As column between iterations and in p from the s update on; there is no seventh vector.
template <class T, class Data>
class MultiphaseBicgstabSolver : public IterativeSolver<double>
{
public:
    using Error = IterativeSolver<double>::Error;
    using Handle = BufferSet::TypedBufferRef<T>;
    using DataType = Data;

    struct PSelector
    {
        const Handle& operator()(const MultiphaseBicgstabSolver* solver) const { return solver->m_p; }
    };
    struct SSelector
    {
        const Handle& operator()(const MultiphaseBicgstabSolver* solver) const { return solver->m_s; }
    };

    /// Adds name + "_BicgstabP" and "_BicgstabS", then (unless the run is distributed and the owner is not an MPI
    /// worker object) "_BicgstabResidual", "_BicgstabResidualStar", "_BicgstabAs" and "_BicgstabAp", all zero.
    MultiphaseBicgstabSolver(
        ParticleSolver* owner, Data* data, const std::string& name, ParallelUtils::ScheduleHints hints)
        : m_bufferSet(&owner->particleColumns())
        , m_data(data)
        , m_particleSolver(owner)
        , m_hints(hints)
    {
        m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabP", false, &m_p, T());
        m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabS", false, &m_s, T());
        if (!Krylov::holdsOnlyNeighborVectors(*owner)) {
            m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabResidual", false, &m_residual, T());
            m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabResidualStar", false, &m_residualStar, T());
            m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabAs", false, &m_as, T());
            m_bufferSet->addUniqueBuffer<T>(name + "_BicgstabAp", false, &m_ap, T());
        }
    }

    ~MultiphaseBicgstabSolver() override
    {
        for (Handle* handle : { &m_residual, &m_residualStar, &m_ap, &m_as, &m_p, &m_s })
            if (handle->buffer())
                m_bufferSet->releaseBuffer(handle->buffer());
    }

    MultiphaseBicgstabSolver(const MultiphaseBicgstabSolver&) = delete;
    MultiphaseBicgstabSolver& operator=(const MultiphaseBicgstabSolver&) = delete;

    /// r = r̂ = d = b − A·x₀ and p = M⁻¹d at every particle of the system; p = s = 0 elsewhere.
    template <class InitialResidual, class IsValid, class Precondition>
    static void prepare(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<MultiphaseBicgstabSolver*>& solvers, const InitialResidual& initialResidual,
        const IsValid& isValid, const Precondition& precondition)
    {
        requireWorkColumns(solvers);
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::OpenMP, dependencies, ParallelUtils::ScheduleHints::dynamic(64),
            [](MultiphaseBicgstabSolver* s) {
                return std::vector<std::string> { Krylov::columnName(s->m_residual),
                    Krylov::columnName(s->m_residualStar), Krylov::columnName(s->m_p), Krylov::columnName(s->m_s) };
            },
            [&](MultiphaseBicgstabSolver* s) {
                return [d = s->m_data, r = s->m_residual.data(), rStar = s->m_residualStar.data(),
                           direction = s->m_as.data(), p = s->m_p.data(), sv = s->m_s.data(), &initialResidual,
                           &isValid, &precondition] [[gnu::always_inline]] (std::size_t i, Krylov::NoSums&) {
                    if (isValid(static_cast<const Data*>(d), i)) {
                        const T residual = initialResidual(d, i);
                        r[i] = residual;
                        rStar[i] = residual;
                        direction[i] = residual;
                        p[i] = precondition(static_cast<const Data*>(d), i, residual);
                    } else {
                        p[i] = T();
                        sv[i] = T();
                    }
                };
            },
            Krylov::NoFold {});
    }

    /// One iteration of the whole system; true when at least one object asks for another.
    template <class ApplyA, class Solution, class Converged, class IsValid, class PrepareProduct, class Precondition>
    static bool solverIteration(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<MultiphaseBicgstabSolver*>& solvers, const ApplyA& applyA, const Solution& solution,
        const Converged& converged, const IsValid& isValid, const PrepareProduct& prepareProduct,
        const Precondition& precondition)
    {
        using V = Krylov::Value<T>;
        using Self = MultiphaseBicgstabSolver;
        requireWorkColumns(solvers);
        const std::uint64_t n = Krylov::beginIteration(solvers);
        if (n == 0)
            return false;
        const double weight = 1.0 / (static_cast<double>(n) * static_cast<double>(V::kComponents));
        const auto sumInto = [](RRDenom& target) {
            return [&target](Self*) { return [&target](const RRDenom& local) { target += local; }; };
        };

        // First product: v = A·p, with r·r̂ and r̂·v.
        const PSelector pVectors;
        prepareProduct(pVectors);
        RRDenom sums;
        Krylov::runPass<RRDenom>(
            state, solvers, Krylov::Threads::Simulation,
            Krylov::withHaloOf(dependencies, Krylov::columnName(solvers.front()->m_p)),
            ParallelUtils::ScheduleHints::dynamic(64),
            [](Self* s) { return std::vector<std::string> { Krylov::columnName(s->m_ap) }; },
            [&](Self* s) {
                return [d = s->m_data, r = s->m_residual.data(), rStar = s->m_residualStar.data(), ap = s->m_ap.data(),
                           &applyA, &isValid, &pVectors] [[gnu::always_inline]] (std::size_t i, RRDenom & local) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    const T product = applyA(d, i, pVectors);
                    ap[i] = product;
                    local.rr += V::dot(r[i], rStar[i]);
                    local.denom += V::dot(rStar[i], product);
                };
            },
            sumInto(sums));
        sums = Krylov::reduceOverWorkers(sums, Krylov::addSums, kSyncRRDenom);
        const double alpha = Krylov::ratio(sums.rr, sums.denom);

        // s = r − αv into the residual column, M⁻¹s into s; p takes back the raw direction.
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::Simulation, {}, ParallelUtils::ScheduleHints {},
            [](Self* s) { return std::vector<std::string> { Krylov::columnName(s->m_s) }; },
            [&](Self* s) {
                return [d = s->m_data, r = s->m_residual.data(), ap = s->m_ap.data(), direction = s->m_as.data(),
                           p = s->m_p.data(), sv = s->m_s.data(), alpha, &isValid,
                           &precondition] [[gnu::always_inline]] (std::size_t i, Krylov::NoSums&) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    p[i] = direction[i];
                    const T intermediate = V::subScaled(r[i], alpha, ap[i]);
                    sv[i] = precondition(static_cast<const Data*>(d), i, intermediate);
                    r[i] = intermediate;
                };
            },
            Krylov::NoFold {});

        // Second product: t = A·M⁻¹s, with t·s and t·t.
        const SSelector sVectors;
        prepareProduct(sVectors);
        RRDenom sums2;
        Krylov::runPass<RRDenom>(
            state, solvers, Krylov::Threads::Simulation,
            Krylov::withHaloOf(dependencies, Krylov::columnName(solvers.front()->m_s)),
            ParallelUtils::ScheduleHints::dynamic(64),
            [](Self* s) { return std::vector<std::string> { Krylov::columnName(s->m_as) }; },
            [&](Self* s) {
                return [d = s->m_data, r = s->m_residual.data(), as = s->m_as.data(), &applyA, &isValid,
                           &sVectors] [[gnu::always_inline]] (std::size_t i, RRDenom & local) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    const T product = applyA(d, i, sVectors);
                    as[i] = product;
                    local.rr += V::dot(r[i], product);
                    local.denom += V::dot(product, product);
                };
            },
            sumInto(sums2));
        sums2 = Krylov::reduceOverWorkers(sums2, Krylov::addSums, kSyncRR2Denom2);
        const double omega = Krylov::ratio(sums2.rr, sums2.denom);

        // x += αM⁻¹d + ωM⁻¹s, r = s − ωt, r·r̂ and the error of the new residual.
        double rrNew = 0.0;
        Krylov::runPass<RRNewAndError>(
            state, solvers, Krylov::Threads::Simulation, {}, ParallelUtils::ScheduleHints {},
            [&solution](Self* s) {
                return std::vector<std::string> { Krylov::columnName(solution(s->m_data)),
                    Krylov::columnName(s->m_residual) };
            },
            [&](Self* s) {
                return [d = s->m_data, x = solution(s->m_data).data(), r = s->m_residual.data(),
                           rStar = s->m_residualStar.data(), as = s->m_as.data(), p = s->m_p.data(), sv = s->m_s.data(),
                           alpha, omega, weight, &isValid,
                           &precondition] [[gnu::always_inline]] (std::size_t i, RRNewAndError & local) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    const T preconditioned = precondition(static_cast<const Data*>(d), i, p[i]);
                    x[i] = V::addScaled(V::addScaled(x[i], alpha, preconditioned), omega, sv[i]);
                    const T residual = V::subScaled(r[i], omega, as[i]);
                    r[i] = residual;
                    local.rrNew += V::dot(residual, rStar[i]);
                    Krylov::accumulateError(local.error, residual, weight);
                };
            },
            [&rrNew](Self* s) {
                return [&rrNew, s](const RRNewAndError& local) {
                    rrNew += local.rrNew;
                    s->m_error = Krylov::foldError(s->m_error, local.error);
                };
            });
        rrNew = Krylov::reduceOverWorkers(rrNew, Krylov::addDoubles, kSyncRRNew);
        const double beta = Krylov::ratio(rrNew, sums.rr) * Krylov::ratio(alpha, omega);

        // d = r + β(d − ωv) into As, p = M⁻¹d.
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::OpenMP, {}, ParallelUtils::ScheduleHints {},
            [](Self* s) { return std::vector<std::string> { Krylov::columnName(s->m_p) }; },
            [&](Self* s) {
                return [d = s->m_data, r = s->m_residual.data(), ap = s->m_ap.data(), direction = s->m_as.data(),
                           p = s->m_p.data(), omega, beta, &isValid,
                           &precondition] [[gnu::always_inline]] (std::size_t i, Krylov::NoSums&) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    const T next = V::addScaled(r[i], beta, V::subScaled(p[i], omega, ap[i]));
                    p[i] = precondition(static_cast<const Data*>(d), i, next);
                    direction[i] = next;
                };
            },
            Krylov::NoFold {});

        return Krylov::finishIteration(solvers, converged, kSyncError);
    }

    /// The names of the waits for the MPI reductions of an iteration, in the order they are issued.
    static inline const std::string kSyncRRDenom = "Synchronize rr and denom for implicit multiphase BiCGStab";
    static inline const std::string kSyncRR2Denom2 = "Synchronize rr2 and denom2 for implicit multiphase BiCGStab";
    static inline const std::string kSyncRRNew = "Synchronize rrNew for implicit multiphase BiCGStab";
    static inline const std::string kSyncError = "Synchronize error for implicit multiphase BiCGStab";

    BufferSet* m_bufferSet;
    Data* m_data;
    ParticleSolver* m_particleSolver;
    /// Kept for the owner; the passes use their own fixed schedules.
    ParallelUtils::ScheduleHints m_hints;
    Handle m_residual;
    Handle m_residualStar;
    Handle m_p;
    Handle m_s;
    Handle m_ap;
    Handle m_as;

private:
    static void requireWorkColumns(const std::vector<MultiphaseBicgstabSolver*>& solvers)
    {
        for (const MultiphaseBicgstabSolver* s : solvers)
            if (!s->m_residual.buffer() || !s->m_residualStar.buffer() || !s->m_ap.buffer() || !s->m_as.buffer())
                Krylov::throwMissingWorkColumns(*s->m_particleSolver, "BiCGSTAB");
    }
};

} // namespace Merix::Core
