#pragma once

#include "core/utility/host_build_check.h"

#include <functional>
#include <utility>

namespace Merix::Core {

/// Closes a timing opened by `StatisticUser::createScopedPerformanceTiming` when it goes out of scope, also while
/// an exception leaves the scope.
class ScopedPerformanceTiming
{
public:
    explicit ScopedPerformanceTiming(std::function<void()> close)
        : m_close(std::move(close))
    { }
    ~ScopedPerformanceTiming()
    {
        if (m_close)
            m_close();
    }
    ScopedPerformanceTiming(const ScopedPerformanceTiming&) = delete;
    ScopedPerformanceTiming& operator=(const ScopedPerformanceTiming&) = delete;

private:
    std::function<void()> m_close;
};

} // namespace Merix::Core
