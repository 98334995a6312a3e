#include "core/solvers/viscosity/compute_y_plus_solver_step.h"

#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/y_plus_component.h"

#include <memory>
#include <vector>

namespace Merix::Core {

void ComputeYPlusSolverStep::execute(ParticleWorldState& state)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.reserve(m_instances.size());
    for (SphLiquidSolver* liquid : m_instances) {
        auto* component = liquid->findComponent<YPlusComponent>();
        if (!component)
            component = static_cast<YPlusComponent*>(liquid->addComponent(std::make_unique<YPlusComponent>(liquid)));
        queues.push_back(component->fillYPlusBuffer(state));
    }
    ParallelUtils::mergedExecution(queues);
}

} // namespace Merix::Core
