#pragma once

#include <atomic>
#include <exception>

namespace Merix::Core {

/// The first exception thrown on any thread of an OpenMP parallel region, kept so that the calling thread can
/// rethrow it after the region: an exception must not leave a region (the process would end).
class ParallelRegionErrors
{
public:
    /// Call inside a catch block on any thread of the region.
    void capture() noexcept
    {
#pragma omp critical(merix_parallel_region_errors)
        {
            if (!m_error)
                m_error = std::current_exception();
        }
        m_failed.store(true, std::memory_order_relaxed);
    }

    /// True once some thread failed; the others may skip their remaining work.
    bool failed() const noexcept
    {
        return m_failed.load(std::memory_order_relaxed);
    }

    /// After the region, on the calling thread.
    void rethrowIfFailed() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    std::atomic<bool> m_failed { false };
    std::exception_ptr m_error;
};

} // namespace Merix::Core
