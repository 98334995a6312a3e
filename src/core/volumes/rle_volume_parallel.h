#pragma once

#include "core/utility/host_build_check.h"

#include <atomic>
#include <exception>

namespace Merix::Core {

/// Keeps exceptions inside the OpenMP regions of the volume builders: every thread runs its work through
/// `run`, the first exception is kept and the others' work stops early; after the region the calling thread
/// logs the kept text as a critical message and throws the same exception. An exception leaving a region
/// would end the process.
class ParallelFailure
{
public:
    template <class Work>
    void run(Work&& work) noexcept
    {
        if (failed())
            return;
        try {
            work();
        } catch (...) {
            bool expected = false;
            if (m_Failed.compare_exchange_strong(expected, true))
                m_First = std::current_exception();
        }
    }

    bool failed() const { return m_Failed.load(std::memory_order_relaxed); }

    /// On the calling thread, after the region: throws the kept exception, if any.
    void rethrowIfFailed() const;

private:
    std::atomic<bool> m_Failed { false };
    std::exception_ptr m_First;
};

} // namespace Merix::Core
