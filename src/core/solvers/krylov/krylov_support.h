#pragma once

// What the two Krylov solver templates share: the per-thread sum records, the arithmetic on per-particle values
// (float or three floats) in the precision the solvers fix, the identity preconditioner, the breakdown guard, the
// MPI reductions and the builder of one particle pass over all coupled solvers.

#include "core/buffers/buffer_set.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solver_components/iterative_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/steps/neighbor_data_dependency.h"
#include "core/utility/math/vec.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Merix::Core {

/// The numerator and denominator sums of a step length, per thread and for the whole system.
struct RRDenom
{
    double rr = 0.0;
    double denom = 0.0;

    RRDenom& operator+=(const RRDenom& other)
    {
        rr += other.rr;
        denom += other.denom;
        return *this;
    }
    friend RRDenom operator+(RRDenom a, const RRDenom& b) { return a += b; }
};

/// The per-thread sums of the residual update: the new r·z (or r·r̂) and the residual error.
struct RRNewAndError
{
    double rrNew = 0.0;
    IterativeSolver<double>::Error error;
};

/// The identity preconditioner, with the signature of a `precondition` callback.
template <class Data, class T>
struct EmptyPreconditioner
{
    T operator()(const Data*, std::size_t, const T& value) const { return value; }
};
template <class Data, class T>
inline constexpr EmptyPreconditioner<Data, T> empty_preconditioner {};

/// A `prepareProduct` callback for products that need nothing prepared.
struct NoProductPreparation
{
    template <class Selector>
    void operator()(const Selector&) const
    { }
};

namespace Krylov {

/// A step length whose denominator is smaller than this in magnitude is 0 (ten times the double epsilon).
inline constexpr double kBreakdown = 2.220446049250313e-15;

inline double ratio(double numerator, double denominator)
{
    return std::abs(denominator) < kBreakdown ? 0.0 : numerator / denominator;
}

/// The larger of a running maximum and a new value; a NaN value wins and stays, so a residual that became NaN
/// never hides behind the finite components and reads as converged.
[[gnu::cold, gnu::noinline]] inline double keptNaN(double value)
{
    return value;
}

inline double maxKeepingNaN(double maximum, double value)
{
    // A NaN maximum stays in the comparison (one maxsd); the new value's own test is a branch that a finite solve
    // never takes. The call keeps the compiler from turning that branch into a conditional move, which would make a
    // running maximum wait for the move through the integer registers at every item.
    if (std::isnan(value)) [[unlikely]]
        return keptNaN(value);
    return value > maximum ? value : maximum;
}

/// One solver's share of the error folded in: sums of absolute values, maximum of absolute values. The same
/// rule combines the workers' errors at worker 0.
inline IterativeSolver<double>::Error foldError(
    IterativeSolver<double>::Error sofar, const IterativeSolver<double>::Error& next)
{
    sofar.avgResidual += std::abs(next.avgResidual);
    sofar.maxResidual = maxKeepingNaN(sofar.maxResidual, std::abs(next.maxResidual));
    return sofar;
}

/// Arithmetic on the per-particle values. Vectors stay in float: a double scalar times a component is rounded
/// to float before the float addition, and dot products are summed in float in component order. A float value
/// is updated in double and rounded once.
template <class T>
struct Value;

template <>
struct Value<float>
{
    static constexpr int kComponents = 1;

    static float dot(float a, float b) { return a * b; }
    /// a + s·b
    static float addScaled(float a, double s, float b)
    {
        return static_cast<float>(static_cast<double>(a) + s * static_cast<double>(b));
    }
    /// a − s·b
    static float subScaled(float a, double s, float b)
    {
        return static_cast<float>(static_cast<double>(a) - s * static_cast<double>(b));
    }
    template <class F>
    static void forEachComponent(float a, const F& f)
    {
        f(a);
    }
    static void store(float& target, float value) { target = value; }
    static float unit(int) { return 1.0f; }
};

template <>
struct Value<Math::vec3f>
{
    static constexpr int kComponents = 3;

    static float dot(const Math::vec3f& a, const Math::vec3f& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
    static Math::vec3f addScaled(const Math::vec3f& a, double s, const Math::vec3f& b)
    {
        return Math::vec3f(a[0] + static_cast<float>(s * b[0]), a[1] + static_cast<float>(s * b[1]),
            a[2] + static_cast<float>(s * b[2]));
    }
    static Math::vec3f subScaled(const Math::vec3f& a, double s, const Math::vec3f& b)
    {
        return Math::vec3f(a[0] - static_cast<float>(s * b[0]), a[1] - static_cast<float>(s * b[1]),
            a[2] - static_cast<float>(s * b[2]));
    }
    template <class F>
    static void forEachComponent(const Math::vec3f& a, const F& f)
    {
        f(a[0]);
        f(a[1]);
        f(a[2]);
    }
    /// Stores a column item as three floats. Assigned whole, the item goes as a 12-byte block that the compiler
    /// may alias with anything: a particle loop would then reload every pointer its body reads (the callbacks'
    /// data, the other solvers' columns) after each store, and often pass the value through the stack.
    static void store(Math::vec3f& target, const Math::vec3f& value)
    {
        target[0] = value[0];
        target[1] = value[1];
        target[2] = value[2];
    }
    static Math::vec3f unit(int c)
    {
        Math::vec3f e;
        e[c] = 1.0f;
        return e;
    }
};

/// Adds the components of the updated residual `r` to a thread's error, each weighted for the average.
/// The particle's largest component is found first and joins the running maximum once: the rule keeps the last NaN,
/// else the largest value, in any grouping, while a running maximum taken component by component would wait for
/// every component in turn. The average keeps the component order.
template <class T>
inline void accumulateError(IterativeSolver<double>::Error& error, const T& r, double weight)
{
    double magnitudes[Value<T>::kComponents];
    int k = 0;
    Value<T>::forEachComponent(r, [&magnitudes, &k](float c) { magnitudes[k++] = std::abs(static_cast<double>(c)); });
    double largest = magnitudes[0];
    for (int c = 1; c < Value<T>::kComponents; ++c)
        largest = maxKeepingNaN(largest, magnitudes[c]);
    for (int c = 0; c < Value<T>::kComponents; ++c)
        error.avgResidual += weight * magnitudes[c];
    error.maxResidual = maxKeepingNaN(error.maxResidual, largest);
}

/// The system-wide value of `local` over all MPI workers, folded at worker 0 in worker order; waits for it under
/// `text`. Without distributed computation the local value at once.
template <class V, class Fold>
V reduceOverWorkers(const V& local, const Fold& fold, const std::string& text)
{
    MPI::World& world = *MPI::World::Instance();
    V result = local;
    world.queueReduceGlobally(local, result, fold);
    world.waitForMessages(text);
    return result;
}

inline RRDenom addSums(const RRDenom& a, const RRDenom& b)
{
    return a + b;
}
inline double addDoubles(double a, double b)
{
    return a + b;
}

/// The name of the column a handle is bound to.
template <class T>
const std::string& columnName(const BufferSet::TypedBufferRef<T>& handle)
{
    return handle.buffer()->name();
}

/// The caller's dependencies and the halo of the column `name`, which a product reads at neighbours; the coupled
/// objects' columns share the name, so one dependency covers them all.
std::vector<NeighborDataDependency> withHaloOf(
    const std::vector<NeighborDataDependency>& dependencies, const std::string& name);

/// The start of an iteration: every object's count raised and its error cleared. Returns the particle count N of
/// the error weight, summed over the coupled owners and all workers.
template <class Solver>
std::uint64_t beginIteration(const std::vector<Solver*>& solvers)
{
    std::uint64_t n = 0;
    for (Solver* s : solvers) {
        ++s->m_iterations;
        s->m_error = {};
        n += s->m_particleSolver->getGlobalNumUnscriptedParticles();
    }
    return n;
}

/// The end of an iteration: each object's error reduced over the workers under `text`, in list order, and its
/// stopping rule applied (below the maximum, and unconverged or below the minimum). True when any object asks
/// for another iteration.
template <class Solver, class Converged>
bool finishIteration(const std::vector<Solver*>& solvers, const Converged& converged, const std::string& text)
{
    bool again = false;
    for (Solver* s : solvers) {
        s->m_error = reduceOverWorkers(s->m_error, foldError, text);
        const bool done = converged(static_cast<const typename Solver::DataType*>(s->m_data), s->m_error);
        if (s->m_iterations < s->m_maxIterations && (!done || s->m_iterations < s->m_minIterations))
            again = true;
    }
    return again;
}

/// Whether the run is distributed while `owner` is not a worker object: such a solver object holds only the
/// vectors whose neighbour values a product reads.
bool holdsOnlyNeighborVectors(const ParticleSolver& owner);
/// The simulation thread count of the scene that holds `owner`; the OpenMP default without a scene.
int simulationThreads(const ParticleSolver& owner);
/// The error of a solver object passed to an iteration without its work columns (std::logic_error, also logged
/// as critical).
[[noreturn]] void throwMissingWorkColumns(const ParticleSolver& owner, const char* method);

/// Thread counts of a pass.
enum class Threads { Simulation, OpenMP };

/// The per-thread record of passes without sums.
struct NoSums
{ };

/// One particle pass over the owners of all `solvers`, run merged in one parallel region. The solvers' per-particle
/// bodies are marked always_inline: otherwise GCC keeps the larger ones (a product with the caller's row inlined) as
/// one call per particle, which reloads every capture.
///
/// Per solver an operation list of the pass's thread count whose threads start from a zero `Local`, the owner's
/// simulation-particle loop with `body(solver)` (called as body(i, local)), the written columns `written(solver)` and
/// the dependencies, then `fold(solver)` (called as fold(local)) of every thread's record, one thread at a time.
template <class Local, class Solver, class Written, class MakeBody, class MakeFold>
void runPass(ParticleWorldState& state, const std::vector<Solver*>& solvers, Threads threads,
    const std::vector<NeighborDataDependency>& dependencies, const ParallelUtils::ScheduleHints& hints,
    const Written& written, const MakeBody& makeBody, const MakeFold& makeFold)
{
    const auto create = [](int) { return Local {}; };
    using Queue = ParallelUtils::OpList<unsigned char, decltype(create)>;
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.reserve(solvers.size());
    try {
        for (Solver* solver : solvers) {
            ParticleSolver& owner = *solver->m_particleSolver;
            const int count = threads == Threads::Simulation ? simulationThreads(owner) : OMP::get_max_threads();
            auto queue = std::make_unique<Queue>(count, create);
            owner.mapSimulationParticlesWithLocalData(
                state, written(solver), dependencies, queue, makeBody(solver), hints);
            if constexpr (!std::is_same_v<decltype(makeFold(solver)), std::nullptr_t>)
                queue->addFold(makeFold(solver), ParallelUtils::FoldUnordered);
            queues.push_back(std::move(queue));
        }
    } catch (...) {
        // A list that never ran executes itself when destroyed: the lists built so far go without running.
        for (const auto& queue : queues)
            queue->setWasExecuted(true);
        throw;
    }
    ParallelUtils::mergedExecution(queues);
}

/// For passes without a fold.
struct NoFold
{
    template <class Solver>
    std::nullptr_t operator()(Solver*) const
    {
        return nullptr;
    }
};

} // namespace Krylov

} // namespace Merix::Core
