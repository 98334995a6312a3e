#include "core/steps/composite_solver_steps.h"

#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"

namespace Merix::Core {

RigidManager* ComputeFluidForcesOnRigidsStep::rigidManagerOf(const Scene* scene)
{
    ManagerRoot* root = scene ? scene->managerRoot() : nullptr;
    SimulationManager* simulation = root ? root->simulationManager() : nullptr;
    return simulation ? simulation->rigidManager() : nullptr;
}

void ComputeFluidForcesOnRigidsStep::execute(ParticleWorldState&)
{
    if (m_rigids)
        m_rigids->computeFluidForcesActingOnRigids();
}

} // namespace Merix::Core
