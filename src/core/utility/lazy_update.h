#pragma once

#include <functional>

namespace Merix::Core {

/// A cached value of its owner, recomputed on the next access after a change: setters call
/// setDirty, getters call prepareAccess and then read the member the update function wrote.
class LazyUpdate
{
public:
    explicit LazyUpdate(std::function<void()> updateFunction);

    void setDirty() { m_Dirty = true; }
    bool isDirty() const { return m_Dirty; }
    /// Lowers the flag without running the update function (the owner has just updated).
    void setClean() { m_Dirty = false; }

    /// Runs the update function once when dirty. The dirty bit is lowered afterwards even when the
    /// function throws (the exception reaches the caller), so a failing update is not retried on
    /// every access. An empty function throws std::bad_function_call.
    void prepareAccess();

private:
    std::function<void()> m_UpdateFunction;
    bool m_Dirty = false;
};

} // namespace Merix::Core
