#include "core/scene/manager_root.h"

#include "core/scene/manager.h"

namespace Merix::Core {

ManagerRoot::ManagerRoot() = default;

ManagerRoot::~ManagerRoot() = default;

Manager* ManagerRoot::addManager(std::unique_ptr<Manager> manager)
{
    Manager* added = manager.get();
    m_OwnedManagers.push_back(std::move(manager));
    m_Managers.push_back(added);
    return added;
}

} // namespace Merix::Core
