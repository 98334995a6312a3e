#pragma once

#include "core/utility/host_build_check.h"

// How an exception thrown by a body inside a parallel region reaches the caller: an exception cannot
// leave an OpenMP region, so each thread catches around its chunks of work, the team stops taking work
// and the first exception is rethrown on the calling thread once the region has ended.

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>

namespace ParallelUtils {

/// Bytes of one cache line on the machines the engine runs on.
inline constexpr std::size_t kCacheLineSize = 64;

/// The first exception thrown by a body while a list (or a merged execution) runs, and the flag that
/// tells every thread of the team to stop taking work. An exception cannot leave an OpenMP region, so
/// each thread catches around its chunks; the team then walks the rest of the list without running
/// bodies (it still meets every barrier), and the exception is rethrown on the calling thread after the
/// region has ended.
class alignas(kCacheLineSize) RunErrors
{
public:
    /// Makes `errors` the calling thread's current run for the scope's lifetime (nests).
    class Scope
    {
    public:
        explicit Scope(RunErrors& errors);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RunErrors* m_pPrevious;
    };

    /// The run of the calling thread; null outside any list or merged execution.
    static RunErrors* current();

    bool failed() const { return m_Failed.load(std::memory_order_relaxed); }
    /// Called inside a catch handler: keeps the first exception of the run, drops later ones.
    void capture() noexcept;
    /// Throws the kept exception, if any. Only after the region: the team must have ended.
    void rethrowIfFailed();
    /// The kept exception's text, for a caller that cannot throw.
    std::string describe() const;

private:
    std::atomic<bool> m_Failed { false };
    std::atomic<bool> m_Claimed { false };
    std::exception_ptr m_First;
};

/// Runs `body` unless the run already failed; an exception it throws is kept by the run. Outside a run
/// (null) the body runs unguarded and its exception propagates.
template <class Body>
inline void runGuarded(RunErrors* errors, Body&& body)
{
    if (errors == nullptr) {
        body();
        return;
    }
    if (errors->failed())
        return;
    try {
        body();
    } catch (...) {
        errors->capture();
    }
}

/// Tells work stealing to claim no more chunks once the run has failed.
struct StopWhenFailed
{
    const RunErrors* errors;
    bool operator()() const { return errors != nullptr && errors->failed(); }
};

} // namespace ParallelUtils
