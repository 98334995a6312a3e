#pragma once

#include "core/steps/solver_step.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class RigidManager;
class Scene;
class SphVoidSolver;

/// A step that collects contributions (solvers, or callables) from several objects and runs them together.
/// Solver pointers are not owned; callables are.
template <class T>
class CompositeGenericStep : public SolverStep
{
public:
    explicit CompositeGenericStep(std::string name)
        : SolverStep(std::move(name))
    { }

    /// Appends one contribution; the same one may be added twice and then counts twice.
    virtual void addInstance(const T& instance) { m_instances.push_back(instance); }
    virtual void clear() { m_instances.clear(); }
    const std::vector<T>& instances() const { return m_instances; }

protected:
    std::vector<T> m_instances;
};

/// Work that runs at once and is finished when it returns.
using SynchronizedStepFunction = std::function<void(ParticleWorldState&)>;
/// Work that is only built: the returned queue (possibly none) runs later.
using DeferredStepFunction = std::function<std::unique_ptr<ParallelUtils::AbstractQueue>(ParticleWorldState&)>;

extern template class CompositeGenericStep<SynchronizedStepFunction>;
extern template class CompositeGenericStep<DeferredStepFunction>;

/// Runs its callables one after another; each sees the results of those before it.
class CompositeSynchronizedSolverStep : public CompositeGenericStep<SynchronizedStepFunction>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    /// An empty callable raises std::bad_function_call.
    void execute(ParticleWorldState& state) override;
};

/// Calls every callable to build its queue, then runs all the queues in one merged parallel execution: the
/// contributions of several solvers to one step share a parallel region, and none of them runs before all
/// are built, so they must not write the same data.
class CompositeDeferredSolverStep : public CompositeGenericStep<DeferredStepFunction>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    /// An empty callable raises std::bad_function_call; the queues built so far are then discarded unrun,
    /// as they are when a callable throws.
    void execute(ParticleWorldState& state) override;
};

/// "Void Coverage": the coverage passes of every void solver of the graph, run merged once per step. It keeps the
/// void solver that created it, whose force factor the liquids' background-pressure step reads and whose pass the
/// finished graph also hands to "MerixSolver: Compute Position Correction" (defined with the void solver).
class ComputeVoidCoverageStep : public CompositeDeferredSolverStep
{
public:
    ComputeVoidCoverageStep(std::string name, SphVoidSolver* voidSolver)
        : CompositeDeferredSolverStep(std::move(name))
        , m_voidSolver(voidSolver)
    { }

    SphVoidSolver* voidSolver() const { return m_voidSolver; }
    /// Appends the creator's coverage pass to the position correction's re-run work when the graph has that step.
    void onSolverGraphFinishedBuilding(SolverGraph* graph) override;

private:
    SphVoidSolver* m_voidSolver;
};

/// "ComputeFluidForcesOnRigidsStep": the rigid manager gathers the forces of all fluids on the solids. One step
/// serves every liquid of a graph.
class ComputeFluidForcesOnRigidsStep : public SolverStep
{
public:
    /// `rigids` may be null (a liquid outside a scene): the step then does nothing.
    ComputeFluidForcesOnRigidsStep(std::string name, RigidManager* rigids)
        : SolverStep(std::move(name))
        , m_rigids(rigids)
    { }

    /// The rigid manager of the scene's simulation manager; null when the scene, its manager root or its
    /// simulation manager is missing.
    static RigidManager* rigidManagerOf(const Scene* scene);

    RigidManager* rigidManager() const { return m_rigids; }
    void execute(ParticleWorldState& state) override;

private:
    RigidManager* m_rigids;
};

} // namespace Merix::Core
