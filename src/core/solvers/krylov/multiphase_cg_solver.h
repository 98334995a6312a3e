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

/// A matrix-free, preconditioned conjugate-gradient solver whose vectors are columns of particle sets. Each
/// coupled particle solver (phase) owns one object; `prepare` and `solverIteration` run the objects of all phases
/// as one symmetric system: the step lengths are sums over every phase and MPI worker, while the error and the
/// stopping decision stay per object. Everything physical comes from the caller's callbacks on `Data`:
///
/// - initialResidual(Data*, i) -> T: b − A·x₀ at particle i (it may set the particle's start value);
/// - isValid(const Data*, i) -> bool: whether particle i takes part in the system;
/// - precondition(const Data*, i, const T& r) -> T: z = M⁻¹r at particle i;
/// - applyA(Data*, i, selector) -> T: row i of A applied to the vector the selector picks from any coupled object;
/// - solution(Data*) -> BufferSet::TypedBufferRef<T>&: the handle of the solution x;
/// - converged(const Data*, const Error&) -> bool: the owner's test on the reduced error;
/// - prepareProduct(selector): called once before each product pass, on the calling thread.
///
/// The callbacks are template parameters, so the particle loops call them inline. T is float or Math::vec3f.
template <class T, class Data>
class MultiphaseCgSolver : public IterativeSolver<double>
{
public:
    using Error = IterativeSolver<double>::Error;
    using Handle = BufferSet::TypedBufferRef<T>;
    using DataType = Data;

    /// Picks an object's search direction for applyA and prepareProduct.
    struct BasisVectorSelector
    {
        const Handle& operator()(const MultiphaseCgSolver* solver) const { return solver->m_basisVector; }
    };

    /// Adds the columns name + "_CgBasisVector", "_CgResidual" and "_CgAp" (zero) to the owner's particles; in a
    /// distributed run an owner that is not an MPI worker object gets the basis vector only, and such an object
    /// must stay out of `prepare` and `solverIteration`.
    MultiphaseCgSolver(ParticleSolver* owner, Data* data, const std::string& name, ParallelUtils::ScheduleHints hints)
        : m_bufferSet(&owner->particleColumns())
        , m_data(data)
        , m_particleSolver(owner)
        , m_hints(hints)
    {
        m_bufferSet->addUniqueBuffer<T>(name + "_CgBasisVector", false, &m_basisVector, T());
        if (!Krylov::holdsOnlyNeighborVectors(*owner)) {
            m_bufferSet->addUniqueBuffer<T>(name + "_CgResidual", false, &m_residual, T());
            m_bufferSet->addUniqueBuffer<T>(name + "_CgAp", false, &m_ap, T());
        }
    }

    ~MultiphaseCgSolver() override
    {
        // An unbound handle means the column was never added, or went with its set.
        for (Handle* handle : { &m_residual, &m_ap, &m_basisVector })
            if (handle->buffer())
                m_bufferSet->releaseBuffer(handle->buffer());
    }

    MultiphaseCgSolver(const MultiphaseCgSolver&) = delete;
    MultiphaseCgSolver& operator=(const MultiphaseCgSolver&) = delete;

    /// Once per solve, after the owners reset the counters: r = b − A·x₀ and p = M⁻¹r at every particle of the
    /// system, p = 0 elsewhere.
    template <class InitialResidual, class IsValid, class Precondition>
    static void prepare(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<MultiphaseCgSolver*>& solvers, const InitialResidual& initialResidual, const IsValid& isValid,
        const Precondition& precondition)
    {
        using V = Krylov::Value<T>;
        requireWorkColumns(solvers);
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::OpenMP, dependencies, ParallelUtils::ScheduleHints::dynamic(64),
            [](MultiphaseCgSolver* s) {
                return std::vector<std::string> { Krylov::columnName(s->m_residual),
                    Krylov::columnName(s->m_basisVector) };
            },
            [&](MultiphaseCgSolver* s) {
                return [d = s->m_data, r = s->m_residual.data(), p = s->m_basisVector.data(), &initialResidual,
                           &isValid, &precondition] [[gnu::always_inline]] (std::size_t i, Krylov::NoSums&) {
                    if (isValid(static_cast<const Data*>(d), i)) {
                        const T residual = initialResidual(d, i);
                        V::store(r[i], residual);
                        V::store(p[i], precondition(static_cast<const Data*>(d), i, residual));
                    } else {
                        V::store(p[i], T());
                    }
                };
            },
            Krylov::NoFold {});
    }

    /// One iteration of the whole system; true when at least one object asks for another.
    template <class ApplyA, class Solution, class Converged, class IsValid, class PrepareProduct, class Precondition>
    static bool solverIteration(ParticleWorldState& state, const std::vector<NeighborDataDependency>& dependencies,
        const std::vector<MultiphaseCgSolver*>& solvers, const ApplyA& applyA, const Solution& solution,
        const Converged& converged, const IsValid& isValid, const PrepareProduct& prepareProduct,
        const Precondition& precondition)
    {
        using V = Krylov::Value<T>;
        requireWorkColumns(solvers);
        const std::uint64_t n = Krylov::beginIteration(solvers);
        if (n == 0)
            return false;
        const double weight = 1.0 / (static_cast<double>(V::kComponents) * static_cast<double>(n));

        const BasisVectorSelector basisVectors;
        prepareProduct(basisVectors);

        // Product pass: Ap, r·z and p·Ap.
        RRDenom sums;
        Krylov::runPass<RRDenom>(
            state, solvers, Krylov::Threads::Simulation,
            Krylov::withHaloOf(dependencies, Krylov::columnName(solvers.front()->m_basisVector)),
            ParallelUtils::ScheduleHints::dynamic(64),
            [](MultiphaseCgSolver* s) { return std::vector<std::string> { Krylov::columnName(s->m_ap) }; },
            [&](MultiphaseCgSolver* s) {
                return [d = s->m_data, r = s->m_residual.data(), p = s->m_basisVector.data(), ap = s->m_ap.data(),
                           &applyA, &isValid, &precondition,
                           &basisVectors] [[gnu::always_inline]] (std::size_t i, RRDenom & local) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    const T product = applyA(d, i, basisVectors);
                    V::store(ap[i], product);
                    const T z = precondition(static_cast<const Data*>(d), i, r[i]);
                    local.rr += V::dot(r[i], z);
                    local.denom += V::dot(product, p[i]);
                };
            },
            [&sums](MultiphaseCgSolver*) { return [&sums](const RRDenom& local) { sums += local; }; });
        sums = Krylov::reduceOverWorkers(sums, Krylov::addSums, kSyncRRDenom);
        const double alpha = Krylov::ratio(sums.rr, sums.denom);

        // Update pass: x += αp, r −= αAp, r·z and the error of the new residual.
        double rrNew = 0.0;
        Krylov::runPass<RRNewAndError>(
            state, solvers, Krylov::Threads::Simulation, {}, ParallelUtils::ScheduleHints {},
            [&solution](MultiphaseCgSolver* s) {
                return std::vector<std::string> { Krylov::columnName(solution(s->m_data)),
                    Krylov::columnName(s->m_residual) };
            },
            [&](MultiphaseCgSolver* s) {
                return [d = s->m_data, x = solution(s->m_data).data(), r = s->m_residual.data(),
                           p = s->m_basisVector.data(), ap = s->m_ap.data(), alpha, weight, &isValid,
                           &precondition] [[gnu::always_inline]] (std::size_t i, RRNewAndError & local) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    V::store(x[i], V::addScaled(x[i], alpha, p[i]));
                    const T residual = V::subScaled(r[i], alpha, ap[i]);
                    V::store(r[i], residual);
                    const T z = precondition(static_cast<const Data*>(d), i, residual);
                    local.rrNew += V::dot(residual, z);
                    Krylov::accumulateError(local.error, residual, weight);
                };
            },
            [&rrNew](MultiphaseCgSolver* s) {
                return [&rrNew, s](const RRNewAndError& local) {
                    rrNew += local.rrNew;
                    s->m_error = Krylov::foldError(s->m_error, local.error);
                };
            });
        rrNew = Krylov::reduceOverWorkers(rrNew, Krylov::addDoubles, kSyncRRNew);
        const double beta = Krylov::ratio(rrNew, sums.rr);

        // Direction pass: p = z + βp.
        Krylov::runPass<Krylov::NoSums>(
            state, solvers, Krylov::Threads::OpenMP, {}, ParallelUtils::ScheduleHints {},
            [](MultiphaseCgSolver* s) { return std::vector<std::string> { Krylov::columnName(s->m_basisVector) }; },
            [&](MultiphaseCgSolver* s) {
                return [d = s->m_data, r = s->m_residual.data(), p = s->m_basisVector.data(), beta, &isValid,
                           &precondition] [[gnu::always_inline]] (std::size_t i, Krylov::NoSums&) {
                    if (!isValid(static_cast<const Data*>(d), i))
                        return;
                    V::store(p[i], V::addScaled(precondition(static_cast<const Data*>(d), i, r[i]), beta, p[i]));
                };
            },
            Krylov::NoFold {});

        return Krylov::finishIteration(solvers, converged, kSyncError);
    }

    /// The names of the waits for the MPI reductions of an iteration, in the order they are issued.
    static inline const std::string kSyncRRDenom = "Synchronize rr and denom for implicit multiphase CG";
    static inline const std::string kSyncRRNew = "Synchronize rrNew for implicit multiphase CG";
    static inline const std::string kSyncError = "Synchronize error for implicit multiphase CG";

    BufferSet* m_bufferSet;
    Data* m_data;
    ParticleSolver* m_particleSolver;
    /// Kept for the owner; the passes use their own fixed schedules.
    ParallelUtils::ScheduleHints m_hints;
    Handle m_residual;
    Handle m_ap;
    Handle m_basisVector;

private:
    static void requireWorkColumns(const std::vector<MultiphaseCgSolver*>& solvers)
    {
        for (const MultiphaseCgSolver* s : solvers)
            if (!s->m_residual.buffer() || !s->m_ap.buffer())
                Krylov::throwMissingWorkColumns(*s->m_particleSolver, "conjugate-gradient");
    }
};

} // namespace Merix::Core
