#pragma once

// Work that must start from a fresh thread (it opens its own OpenMP region) while the Python thread waits
// holding the interpreter lock. Header-only: the test helper module drives the same code.

#include <exception>
#include <thread>
#include <utility>

namespace Merix::merixpy {

/// Runs `work` on a new thread and waits for it. An exception may not leave a thread (that ends the
/// process): it is caught there and thrown again here after the join. Lines the thread logs meanwhile wait
/// in the log printer's queue, since this thread keeps the interpreter lock; the caller prints them.
template <class F>
auto runOnJoinedThread(F&& work)
{
    using Result = decltype(work());
    std::exception_ptr failure;
    Result result {};
    std::thread thread([&] {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

} // namespace Merix::merixpy
