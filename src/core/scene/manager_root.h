#pragma once

#include <memory>
#include <vector>

namespace Merix::Core {

class Manager;

/// The root of the object managers: owns them and lists them in the order they were added.
class ManagerRoot
{
public:
    ManagerRoot();
    ~ManagerRoot();
    ManagerRoot(const ManagerRoot&) = delete;
    ManagerRoot& operator=(const ManagerRoot&) = delete;

    /// Takes ownership of `manager` and returns it.
    Manager* addManager(std::unique_ptr<Manager> manager);
    const std::vector<Manager*>& managers() const { return m_Managers; }

private:
    std::vector<std::unique_ptr<Manager>> m_OwnedManagers;
    std::vector<Manager*> m_Managers;
};

} // namespace Merix::Core
