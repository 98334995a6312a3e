#pragma once

// Long jobs started from Python (simulation, post-processing, exports, imports, rendering) run on the
// engine's job thread (ParallelUtils::Job) while the calling Python thread waits with the interpreter lock released.
// Every 200 ms the waiting thread takes the lock, runs pending signal handlers, asks the cancellation check and hands
// the job's latest status to the status callback; the job's end wakes it at once. Header-only: the test companion
// module runs scripted jobs through the same code.

#include "object_handles.h"

#include "core/context/frame_synchronizer.h"
#include "core/parallel/engine_turn.h"
#include "core/parallel/job_thread.h"

#include <pybind11/pybind11.h>

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace Merix::merixpy {

/// Whether a Python thread of the module currently waits with the interpreter lock released (GilRelease).
inline bool gilReleased()
{
    return moduleShared().gilReleased.load() > 0;
}

/// The interpreter lock for the caller's scope while a Python thread waits for module work; empty
/// otherwise. Re-entrant: a thread that holds the lock already takes nothing.
inline std::unique_ptr<pybind11::gil_scoped_acquire> acquireGilIfReleased()
{
    if (!gilReleased())
        return nullptr;
    return std::make_unique<pybind11::gil_scoped_acquire>();
}

/// Calls the status callback with the two status values and the done flag; None calls nothing, and so does a thread
/// other than the ending one once the interpreter ends. An error of the callback is raised: the job that reports to
/// it stops, as for an error of the cancellation check; in a child the callback forked, ForkedProcessError is. Needs
/// the interpreter lock.
template <class A, class B>
void callStatusCallback(const pybind11::object& callback, const std::tuple<A, B>& status, bool done)
{
    // Once the interpreter ends, other threads call no Python code of the script: it could wait for ever.
    if (callback.is_none() || interpreterEndingElsewhere())
        return;
    callback(std::get<0>(status), std::get<1>(status), done);
    refuseInForkedChild();
}

/// What a Python thread does while it waits for the engine's turn inside a call of the engine (a frame load while
/// another scene runs, say): it waits with the interpreter lock released, so that the running work may print and
/// other Python threads run, and it runs pending signal handlers every poll period (Ctrl-C ends the wait).
class InterpreterWait final : public ParallelUtils::EngineTurn::HostWait
{
public:
    InterpreterWait()
    {
        if (Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check())
            m_release.emplace();
    }
    bool poll() override
    {
        if (!m_release)
            return false;
        // The interpreter is ending: the wait ends without the lock, which only the ending thread takes from now on.
        if (interpreterEndingElsewhere())
            throw InterpreterEndingError();
        pybind11::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0)
            throw pybind11::error_already_set();
        // A signal handler of the script forked: the child's wait would be for the parent's work.
        refuseInForkedChild();
        return false;
    }
    static std::unique_ptr<ParallelUtils::EngineTurn::HostWait> make() { return std::make_unique<InterpreterWait>(); }

private:
    std::optional<GilRelease> m_release;
};

/// What a script's cancel check answered: True or False, or what Python's truth of None and numbers gives. Any other
/// answer raises TypeError "The cancel check returned <repr> (<type>); it must return True or False.", where a
/// string's truth ("no" is true) would stop the job against the script's intent. Needs the interpreter lock.
inline bool cancelAnswer(const pybind11::object& answer)
{
    pybind11::detail::make_caster<bool> truth;
    if (truth.load(answer, true))
        return static_cast<bool>(truth);
    // Shortened by characters, not bytes: the message stays UTF-8.
    QString shown = QString::fromStdString(pybind11::repr(answer));
    if (shown.size() > 60)
        shown = shown.left(57) + QStringLiteral("...");
    // As a Python error: a run raises it as it raises an error of the check itself.
    const std::string text = "The cancel check returned " + shown.toStdString() + " (" + Py_TYPE(answer.ptr())->tp_name
        + "); it must return True or False.";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw pybind11::error_already_set();
}

/// The engine's turn for the scene of `driver` (ParallelUtils::EngineTurn), taken before a job on it. While the work
/// of another scene holds the turn, or work of this scene that another Python thread started, the calling thread
/// waits as InterpreterWait does (the interpreter lock released, pending signal handlers run every poll period) and
/// asks `cancel` every poll period too (None asks nothing); an error of either is raised, and nothing of the job has
/// run. An empty turn when `cancel` answered true. Called with the interpreter lock held.
inline ParallelUtils::EngineTurn awaitEngineTurn(const Core::FrameSynchronizer& driver, const pybind11::object& cancel)
{
    ParallelUtils::EngineTurn::Poll poll;
    if (!cancel.is_none())
        poll = [&cancel] {
            pybind11::gil_scoped_acquire lock;
            // The interpreter began to end since the host's poll: the script's check is not called any more.
            if (interpreterEndingElsewhere())
                throw InterpreterEndingError();
            const bool stop = cancelAnswer(cancel());
            // The check forked: the child's wait would be for the parent's work.
            refuseInForkedChild();
            return stop;
        };
    return driver.engineTurn(poll, ParallelUtils::EngineTurn::Join::FromTakingThreads);
}

namespace detail {

/// Logs an error that is not raised because an earlier one of the same call is.
inline void logUnraised(const std::exception_ptr& error, const char* what)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qCritical() << what << e.what();
    } catch (...) { }
}

} // namespace detail

namespace detail {

/// How often a waiting Python thread serves signals, the cancellation check and the status callback.
inline constexpr std::chrono::milliseconds kPollPeriod { 200 };

/// Lists the cancel and done flags of one async_worker call in ModuleShared::runningWork for the scope, so that the
/// interpreter's end can stop the work and see it stop whatever the waiting thread does.
class RunningWorkEntry
{
public:
    RunningWorkEntry(std::atomic<bool>& cancel, const std::atomic<bool>& done)
        : m_entry(&cancel, &done)
    {
        ModuleShared& shared = moduleShared();
        const std::lock_guard lock(shared.mutex);
        shared.runningWork.push_back(m_entry);
        // Raised by an end that began before the entry was there.
        if (shared.interpreterEnding.load())
            cancel.store(true);
    }
    ~RunningWorkEntry()
    {
        // A child forked in a callback of the job: a thread of the parent may have held the lock at the fork, and no
        // end of the interpreter there reads the list.
        if (inForkedChild())
            return;
        ModuleShared& shared = moduleShared();
        const std::lock_guard lock(shared.mutex);
        auto& work = shared.runningWork;
        work.erase(std::remove(work.begin(), work.end(), m_entry), work.end());
    }
    RunningWorkEntry(const RunningWorkEntry&) = delete;
    RunningWorkEntry& operator=(const RunningWorkEntry&) = delete;

private:
    std::pair<std::atomic<bool>*, const std::atomic<bool>*> m_entry;
};

} // namespace detail

/// Runs `work(statusMutex, cancelFlag)` as a job and waits for it, polling `cancel` and reporting
/// `status` (written by the work under the mutex) every 200 ms, then once more with done true. Called with
/// the interpreter lock held; returns or throws with it held.
///
/// An exception of the work is raised after the last report. A cancellation check or a status callback that
/// raises, a cancellation result that has no truth value, or a signal handler that raises (Ctrl-C), asks the
/// work to stop like a true result; after the join and the last report (none after a failed report) its error is
/// raised. Of several errors the first one is raised and the others are logged. When the interpreter ends while the
/// work runs (ModuleShared::interpreterEnding), the work is asked to stop as by a true result, without a call of the
/// cancellation check. In a child that a callback (or a signal handler) forked, the work runs on a thread of the
/// parent: the child waits for nothing, makes no further report and raises the callback's error, else
/// ForkedProcessError; the caller then touches the scene no more.
template <class W, class T>
void async_worker(pybind11::function cancel, std::function<void(const T&, bool)> report, T& status, W work)
{
    std::mutex statusMutex;
    std::atomic<bool> cancelFlag { false };
    std::atomic<bool> done { false };
    std::exception_ptr workError;
    std::exception_ptr pollError;
    bool reportFailed = false;
    const detail::RunningWorkEntry listed(cancelFlag, done);
    {
        GilRelease release;
        ParallelUtils::Job worker([&] {
            try {
                work(statusMutex, static_cast<const std::atomic<bool>&>(cancelFlag));
            } catch (...) {
                // It is raised on the Python thread after the last report.
                workError = std::current_exception();
            }
            done.store(true);
        });
        while (!done.load()) {
            // The interpreter is ending: the work stops at its next step as for a cancel, and this thread takes the
            // lock back only when the ending thread lets it go for the work to end.
            if (interpreterEndingElsewhere()) {
                cancelFlag.store(true);
                break;
            }
            bool stop = false;
            {
                pybind11::gil_scoped_acquire lock;
                // The end began while this thread took the lock: no Python code of the script is called any more.
                if (interpreterEndingElsewhere()) {
                    cancelFlag.store(true);
                    break;
                }
                try {
                    if (PyErr_CheckSignals() != 0)
                        throw pybind11::error_already_set();
                    stop = cancelAnswer(cancel());
                    // A cancel check that forked: the child reports nothing more.
                    if (!stop && report && !inForkedChild()) {
                        T copy;
                        {
                            std::lock_guard statusLock(statusMutex);
                            copy = status;
                        }
                        reportFailed = true;
                        report(copy, false);
                        reportFailed = false;
                    }
                } catch (...) {
                    pollError = std::current_exception();
                    stop = true;
                }
            }
            if (stop || inForkedChild()) {
                cancelFlag.store(true);
                break;
            }
            // Until the next poll, or at once when the work ends: a short job costs its own time, not a period.
            worker.waitFor(detail::kPollPeriod);
        }
        if (inForkedChild())
            worker.abandon();
        else
            worker.wait();
    }
    std::exception_ptr reportError;
    if (report && !reportFailed && !inForkedChild()) {
        try {
            report(status, true);
        } catch (...) {
            reportError = std::current_exception();
        }
    }
    // Forked in a callback: the work and its outcome are the parent's (sys.exit in the callback ends the child).
    if (inForkedChild()) {
        if (pollError)
            std::rethrow_exception(pollError);
        if (reportError)
            std::rethrow_exception(reportError);
        throw ForkedProcessError();
    }
    if (pollError && workError)
        detail::logUnraised(workError, "Error of a job stopped by an error of its caller:");
    if ((pollError || workError) && reportError)
        detail::logUnraised(reportError, "Error when calling status callback:");
    if (pollError)
        std::rethrow_exception(pollError);
    if (workError)
        std::rethrow_exception(workError);
    if (reportError)
        std::rethrow_exception(reportError);
}

} // namespace Merix::merixpy
