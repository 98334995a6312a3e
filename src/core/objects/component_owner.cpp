#include "core/objects/component_owner.h"

#include "core/utility/error_reporting.h"

namespace Merix::Core {

ComponentOwner::ComponentOwner() = default;

ComponentOwner::~ComponentOwner()
{
    destroyComponents();
}

void ComponentOwner::destroyComponents()
{
    for (const auto& component : m_components)
        component->m_ownerDestroyed = true;
    for (auto& component : m_components)
        component.reset();
    m_components.clear();
}

Component* ComponentOwner::addComponent(std::unique_ptr<Component> component)
{
    MERIX_SOFT_ASSERT(component != nullptr);
    if (!component)
        return nullptr;
    m_components.push_back(std::move(component));
    return m_components.back().get();
}

std::unique_ptr<Component> ComponentOwner::takeComponent(const Component* component)
{
    if (component == nullptr)
        return nullptr;
    for (auto it = m_components.begin(); it != m_components.end(); ++it)
        if (it->get() == component) {
            std::unique_ptr<Component> taken = std::move(*it);
            m_components.erase(it);
            return taken;
        }
    return nullptr;
}

} // namespace Merix::Core
