#pragma once

#include "core/utility/host_build_check.h"

#include <memory>
#include <vector>

namespace Merix::Core {

/// Change flag of a data source. Consumers that cache something derived from the source register
/// an observer; setDirty raises the flag of every observer that still exists. Observers are held
/// weakly, so a consumer that goes away never has to unregister. Not thread-safe except that an
/// observer may die on another thread while setDirty runs.
class DirtyFlag
{
public:
    struct Observer
    {
        bool m_Dirty = true;
    };

    DirtyFlag() = default;
    DirtyFlag(const DirtyFlag&) = delete;
    DirtyFlag& operator=(const DirtyFlag&) = delete;
    /// Raises every live observer's flag: a consumer notices when its source is destroyed.
    ~DirtyFlag();

    /// Registers `observer` and raises its flag, so a new consumer always recomputes once. A second
    /// registration of the same observer changes nothing; a null observer is a soft assertion.
    void addObserver(const std::shared_ptr<Observer>& observer);

    /// Raises the flag of every live observer and drops the entries of destroyed ones.
    void setDirty();

private:
    std::vector<std::weak_ptr<Observer>> m_Observers;
};

} // namespace Merix::Core
