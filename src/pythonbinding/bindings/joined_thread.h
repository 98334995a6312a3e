#pragma once

// Work that must run away from the Python thread (it opens its own OpenMP regions) while that thread waits
// holding the interpreter lock: it runs as a job of the engine's job thread. Header-only: the test helper
// module drives the same code.

#include "core/parallel/job_thread.h"

#include <utility>

namespace Merix::merixpy {

/// Runs `work` as a job and waits for it; an exception of the work is thrown here. Lines the job logs
/// meanwhile wait in the log printer's queue, since this thread keeps the interpreter lock; the caller prints
/// them.
template <class F>
auto runOnJoinedThread(F&& work)
{
    using Result = decltype(work());
    Result result {};
    ParallelUtils::Job job([&] { result = work(); });
    job.wait();
    return result;
}

} // namespace Merix::merixpy
