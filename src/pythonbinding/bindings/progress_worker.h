#pragma once

// Runs a core operation that reports through a ProgressInterface as a long job from Python: the status
// callback sees (percent, progress value, done), and a true cancellation check becomes the interface's abort
// request. Header-only, like async_worker.h.

#include "async_worker.h"
#include "progress_line.h"

#include "core/parallel/omp_wrappers.h"
#include "core/utility/progress_interface.h"

#include <cstdint>
#include <optional>

namespace Merix::merixpy {

/// (percent, progress value). The percent is 64 bits wide: (value − minimum) × 100 overflows 32 bits for
/// large progress values.
using ProgressStatus = std::tuple<std::int64_t, int>;

/// The progress sink a job gets on the worker thread; publishes every change of range or value to the
/// waiting Python thread.
class PythonProgressInterface : public Core::ProgressInterface
{
public:
    PythonProgressInterface(ProgressStatus* status, std::mutex* statusMutex, const std::atomic<bool>* cancelFlag)
        : m_status(status)
        , m_statusMutex(statusMutex)
        , m_cancelFlag(cancelFlag)
    { }

    bool getAbortRequested() override { return m_cancelFlag->load(); }
    void setProgressRange(int minimum, int maximum) override
    {
        m_minimum = minimum;
        m_maximum = maximum;
        publish();
    }
    void setProgress(int value) override
    {
        m_progress = value;
        publish();
    }
    void incrementProgress(int delta) override { setProgress(getProgress() + delta); }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return m_progress; }
    std::pair<int, int> getProgressRange() const override { return { m_minimum, m_maximum }; }

    /// 100 for an empty range; otherwise truncated toward zero and not clamped.
    static std::int64_t percent(int minimum, int maximum, int progress)
    {
        if (minimum == maximum)
            return 100;
        return (std::int64_t(progress) - minimum) * 100 / (std::int64_t(maximum) - minimum);
    }

private:
    void publish()
    {
        const std::int64_t value = percent(m_minimum, m_maximum, m_progress);
        std::lock_guard lock(*m_statusMutex);
        *m_status = { value, m_progress };
    }

    ProgressStatus* m_status;
    std::mutex* m_statusMutex;
    const std::atomic<bool>* m_cancelFlag;
    int m_minimum = 0;
    int m_maximum = 100;
    int m_progress = 0;
};

/// The progress sink of core work that runs on the Python thread while it lets the interpreter lock go (a scene's
/// opening, whose objects must be made on the thread that owns the scene): at the work's reports and abort questions,
/// at most once per kSignalPollPeriod, it takes the lock and runs the pending signal handlers. An error of one
/// (Ctrl-C's KeyboardInterrupt) is kept, and the work is asked to stop from then on; the caller raises it once the lock
/// is back. Once the interpreter ends on another thread, the work is asked to stop without a call of Python.
class __attribute__((visibility("hidden"))) SignalPollingProgress : public Core::ProgressInterface
{
public:
    /// Shorter than the waits' poll period: the work's reports come when they come (a mesh parser's once per 16 MB of
    /// the file, some 0.2 s apart), and a report skipped for the period would keep a Ctrl-C waiting for the next one.
    /// Taking a free interpreter lock 20 times a second costs nothing the work would see.
    static constexpr std::chrono::milliseconds kSignalPollPeriod { 50 };

    bool getAbortRequested() override
    {
        poll();
        return m_stop;
    }
    void setProgressRange(int minimum, int maximum) override
    {
        m_range = { minimum, maximum };
        poll();
    }
    void setProgress(int value) override
    {
        m_progress = value;
        poll();
    }
    void incrementProgress(int delta) override { setProgress(m_progress + delta); }
    void setProgressText(const QString&) override { poll(); }
    int getProgress() const override { return m_progress; }
    std::pair<int, int> getProgressRange() const override { return m_range; }

    /// Called with the interpreter lock held, after the work: the signal handlers once more, so that a Ctrl-C of the
    /// work's last moments is not raised only after the call returned; then the kept error, if any.
    void raiseKept()
    {
        if (!m_raised && PyErr_CheckSignals() != 0)
            m_raised.emplace();
        if (m_raised)
            throw pybind11::error_already_set(std::move(*m_raised));
    }

private:
    void poll()
    {
        if (m_stop)
            return;
        if (interpreterEndingElsewhere()) {
            m_stop = true;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastPoll < kSignalPollPeriod)
            return;
        m_lastPoll = now;
        pybind11::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) {
            m_raised.emplace();
            m_stop = true;
        }
    }

    std::optional<pybind11::error_already_set> m_raised;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_lastPoll = std::chrono::steady_clock::now();
    std::pair<int, int> m_range { 0, 100 };
    int m_progress = 0;
};

/// Runs `job` on a worker thread with `threads` OpenMP threads; true when cancellation was requested while
/// it ran. An exception of the job is raised after the last report. Without a status callback the progress line
/// of the job `label` tells its percentage (none for a null `label`). With the job's `scene` the job holds the scene
/// (BusySceneMark) from its wait for the engine's turn of that scene (awaitEngineTurn) until it has ended, as a run
/// does: calls of Python on the scene or its objects are refused as busy meanwhile, so nothing changes or deletes what
/// the job reads or writes. Cancelled while it waits, nothing runs, the last report is made and the result is true.
/// Called with the interpreter lock held.
inline bool progressInterfaceAsyncWorker(pybind11::function cancel, pybind11::object statusCallback,
    const std::function<void(Core::ProgressInterface*)>& job, int threads, const char* label = "Job",
    const Core::Scene* scene = nullptr)
{
    const LongCall call;
    const BusySceneMark hold(scene);
    ProgressStatus status { 0, 0 };
    bool cancelled = false;
    std::function<void(const ProgressStatus&, bool)> report;
    std::optional<ProgressLine> line;
    if (!statusCallback.is_none()) {
        report = [&statusCallback](
                     const ProgressStatus& value, bool done) { callStatusCallback(statusCallback, value, done); };
    } else if (label && progressLineEnabled()) {
        line.emplace(label);
        report = [&line](const ProgressStatus& value, bool done) {
            line->report(static_cast<double>(std::get<0>(value)), std::get<1>(value), done);
        };
    }
    ParallelUtils::EngineTurn turn;
    try {
        if (const Core::FrameSynchronizer* driver = scene ? scene->frameSynchronizer() : nullptr) {
            turn = awaitEngineTurn(*driver, cancel);
            if (!turn.held()) {
                if (report)
                    report(status, true);
                if (line)
                    line->end(JobEnd::Canceled);
                return true;
            }
        }
        async_worker(
            std::move(cancel), report, status, [&](std::mutex& statusMutex, const std::atomic<bool>& cancelFlag) {
                PythonProgressInterface progress(&status, &statusMutex, &cancelFlag);
                {
                    std::lock_guard lock(statusMutex);
                    status = { 0, 0 };
                }
                Core::OMP::set_num_threads(threads);
                job(&progress);
                cancelled = cancelFlag.load();
            });
    } catch (...) {
        if (line)
            line->endAfter(std::current_exception());
        throw;
    }
    if (line)
        line->end(cancelled ? JobEnd::Canceled : JobEnd::Done);
    return cancelled;
}

} // namespace Merix::merixpy
