#pragma once

#include "core/utility/host_build_check.h"

#include <functional>

namespace Merix::Core {
class Scene;
class ManagerRoot;
class SimulationManager;
} // namespace Merix::Core

namespace Merix::Core::Utility {

struct DeleteRequest;

/// Interface of every object that holds deletable simulation data (the base of every storage user).
class ManageableData
{
public:
    /// Deletes the data that `request` names.
    virtual void deleteData(const DeleteRequest& request) = 0;
    virtual ~ManageableData();

    /// Calls `fn` for every manageable object of a scene: its nodes, the managers of the root, the
    /// simulation manager, the rigid-body world it uses, and the scene itself. An empty `fn` throws
    /// std::bad_function_call at the first call, before anything is visited.
    static void forAllManageableData(Scene* scene, ManagerRoot* root, SimulationManager* simulationManager,
        const std::function<void(ManageableData*)>& fn);
};

} // namespace Merix::Core::Utility
