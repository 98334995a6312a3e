#include "core/utility/dirty_flag.h"

#include "core/utility/error_reporting.h"

#include <algorithm>

namespace Merix::Core {

DirtyFlag::~DirtyFlag()
{
    for (const std::weak_ptr<Observer>& entry : m_Observers)
        if (const std::shared_ptr<Observer> observer = entry.lock())
            observer->m_Dirty = true;
}

void DirtyFlag::addObserver(const std::shared_ptr<Observer>& observer)
{
    MERIX_SOFT_ASSERT(observer);
    if (!observer)
        return;
    for (const std::weak_ptr<Observer>& entry : m_Observers)
        if (entry.lock() == observer)
            return;
    m_Observers.push_back(observer);
    observer->m_Dirty = true;
}

void DirtyFlag::setDirty()
{
    bool hasExpired = false;
    for (const std::weak_ptr<Observer>& entry : m_Observers) {
        if (const std::shared_ptr<Observer> observer = entry.lock())
            observer->m_Dirty = true;
        else
            hasExpired = true;
    }
    if (hasExpired)
        std::erase_if(m_Observers, [](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
}

} // namespace Merix::Core
