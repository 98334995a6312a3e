#include "core/steps/composite_solver_steps.h"

#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"

namespace Merix::Core {

template class CompositeGenericStep<SynchronizedStepFunction>;
template class CompositeGenericStep<DeferredStepFunction>;

void CompositeSynchronizedSolverStep::execute(ParticleWorldState& state)
{
    for (const SynchronizedStepFunction& function : m_instances)
        function(state);
}

void CompositeDeferredSolverStep::execute(ParticleWorldState& state)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.reserve(m_instances.size());
    try {
        for (const DeferredStepFunction& function : m_instances)
            if (std::unique_ptr<ParallelUtils::AbstractQueue> queue = function(state))
                queues.push_back(std::move(queue));
    } catch (...) {
        // An operation list runs itself when destroyed unexecuted; these must go without running.
        for (const std::unique_ptr<ParallelUtils::AbstractQueue>& queue : queues)
            queue->setWasExecuted(true);
        throw;
    }
    ParallelUtils::mergedExecution(queues);
}

// ComputeFluidForcesOnRigidsStep reads the scene and the rigid manager and lives with the scene
// (scene/fluid_forces_on_rigids_step.cpp).

} // namespace Merix::Core
