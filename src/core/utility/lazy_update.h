#pragma once

#include "core/utility/host_build_check.h"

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

/// An object whose results are recomputed lazily, which others mark stale without knowing its class: the sensors
/// implement it, and a solid marks the mesh sensors that colour it after it is resampled.
class LazyUpdateTarget
{
public:
    /// Marks the results stale; the next access recomputes them.
    virtual void updateLazy() = 0;

protected:
    ~LazyUpdateTarget() = default;
};

} // namespace Merix::Core
