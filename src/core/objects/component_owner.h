#pragma once

#include "core/objects/component.h"

#include <memory>
#include <vector>

namespace Merix::Core {

/// Owns a list of components in insertion order.
class ComponentOwner
{
public:
    ComponentOwner();
    ComponentOwner(const ComponentOwner&) = delete;
    ComponentOwner& operator=(const ComponentOwner&) = delete;
    /// destroyComponents().
    virtual ~ComponentOwner();
    /// Tells every component that its owner goes away, then deletes them in list order; the list ends empty.
    /// For owners whose components must go before other members do.
    void destroyComponents();

    const std::vector<std::unique_ptr<Component>>& components() const { return m_components; }
    /// Appends `component` (not null) and returns it.
    Component* addComponent(std::unique_ptr<Component> component);

    /// The first component of type T (or derived from it); null when there is none.
    template <class T>
    T* findComponent() const
    {
        for (const auto& component : m_components)
            if (auto* typed = dynamic_cast<T*>(component.get()))
                return typed;
        return nullptr;
    }

    /// Removes `component` from the list without destroying it and hands it to the caller; null when the
    /// list does not hold it.
    std::unique_ptr<Component> takeComponent(const Component* component);

    /// Destroys and removes the first component of type T (or derived from it); the others keep their order.
    template <class T>
    void removeComponent()
    {
        for (auto it = m_components.begin(); it != m_components.end(); ++it)
            if (dynamic_cast<T*>(it->get()) != nullptr) {
                m_components.erase(it);
                return;
            }
    }

private:
    std::vector<std::unique_ptr<Component>> m_components;
};

} // namespace Merix::Core
