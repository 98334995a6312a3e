#pragma once

// The progress line of a long job started from Python without a status callback (simulate, post_process, render,
// the exports and imports): without it a ten-minute run printed nothing between its first and last log line and
// looked hung. On a terminal one line on standard error rewrites itself at every report (every 200 ms); into a file
// or a pipe a plain line is written every few seconds. The last line says how the job ended: "done" only when it
// finished, "failed" when it raised, "canceled" when it was stopped. A status callback replaces it;
// `set_progress_line(False)` or the environment setting MERIX_PROGRESS=0 turns it off. Log lines printed while the
// line shows clear it first, so they never run into it. Needs the interpreter lock throughout.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace Merix::merixpy {

namespace detail {

/// The switch of `set_progress_line`; unset, the environment decides.
inline std::optional<bool>& progressLineSwitch()
{
    static std::optional<bool> value;
    return value;
}

/// The length of the line a terminal shows now (0: none), so a log line can clear it first.
inline std::size_t& shownProgressLineLength()
{
    static std::size_t length = 0;
    return length;
}

/// "m:ss", or "h:mm:ss" from an hour on.
inline std::string clockText(double seconds)
{
    const long total = seconds > 0.0 && std::isfinite(seconds) ? std::lround(seconds) : 0;
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

} // namespace detail

/// Whether jobs without a status callback print the progress line: the module's switch when set, otherwise on
/// unless MERIX_PROGRESS is "0", "off", "false" or "no".
inline bool progressLineEnabled()
{
    if (detail::progressLineSwitch())
        return *detail::progressLineSwitch();
    const char* setting = std::getenv("MERIX_PROGRESS");
    if (setting == nullptr)
        return true;
    for (const char* off : { "0", "off", "false", "no", "OFF", "False", "FALSE", "No", "NO" })
        if (std::strcmp(setting, off) == 0)
            return false;
    return true;
}

/// Sets the module's switch; an empty value gives the decision back to the environment.
inline void setProgressLineEnabled(std::optional<bool> enabled)
{
    detail::progressLineSwitch() = enabled;
}

/// Clears the progress line a terminal shows, before another line is printed there; the next report draws it again.
inline void clearShownProgressLine()
{
    std::size_t& shown = detail::shownProgressLineLength();
    if (shown == 0)
        return;
    try {
        pybind11::object stream = pybind11::module_::import("sys").attr("stderr");
        stream.attr("write")("\r" + std::string(shown, ' ') + "\r");
        stream.attr("flush")();
    } catch (...) {
    }
    shown = 0;
}

/// How a job ended, as the last word of its progress line: only a job that finished says "done".
enum class JobEnd { Done, Failed, Canceled };

class __attribute__((visibility("hidden"))) ProgressLine
{
public:
    /// A job over the frames first..last whose status is (the scene's time in seconds, frame), starting at the scene
    /// time `startTime`: the line counts the job's frames and the time the job has simulated, both from its start.
    ProgressLine(const char* label, int first, int last, double startTime = 0.0)
        : m_label(label)
        , m_first(first)
        , m_last(last)
        , m_startTime(startTime)
        , m_start(std::chrono::steady_clock::now())
    {
        try {
            pybind11::object stream = pybind11::module_::import("sys").attr("stderr");
            if (stream.is_none())
                return;
            m_terminal = pybind11::cast<bool>(stream.attr("isatty")());
            m_stream = stream;
        } catch (pybind11::error_already_set&) {
            m_stream = pybind11::object();
        }
    }
    /// A job whose status is (percent, position).
    explicit ProgressLine(const char* label)
        : ProgressLine(label, 0, -1)
    { }
    /// A line its owner never ended belongs to a job that left with an error.
    ~ProgressLine()
    {
        if (!m_ended)
            end(JobEnd::Failed);
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    /// A line for the job's status while it runs. The last status (`done`) is only kept: the owner ends the line
    /// with `end` once it knows how the job ended.
    void report(double first, long second, bool done)
    {
        m_status = { first, second };
        if (done || !m_stream)
            return;
        const double wall = seconds(std::chrono::steady_clock::now() - m_start);
        if (!m_terminal && wall - m_lastWritten < kPlainLineSeconds)
            return;
        m_lastWritten = wall;
        write(m_label + ": " + progressText(wall, nullptr), false);
    }

    /// The last line, at the last status, with the job's outcome (with a newline on a terminal). Once.
    void end(JobEnd how) noexcept
    {
        if (m_ended)
            return;
        m_ended = true;
        if (!m_stream)
            return;
        const char* word = how == JobEnd::Done ? "done" : how == JobEnd::Canceled ? "canceled" : "failed";
        try {
            write(m_label + ": " + progressText(seconds(std::chrono::steady_clock::now() - m_start), word), true);
        } catch (...) {
            // The interpreter may be finalizing: the job's outcome reaches the script anyway.
        }
    }

    /// The end of a job that raised `error`: canceled by Ctrl-C, else failed.
    void endAfter(const std::exception_ptr& error) noexcept
    {
        JobEnd how = JobEnd::Failed;
        try {
            std::rethrow_exception(error);
        } catch (const pybind11::error_already_set& raised) {
            if (raised.matches(PyExc_KeyboardInterrupt))
                how = JobEnd::Canceled;
        } catch (...) { }
        end(how);
    }

private:
    static constexpr double kPlainLineSeconds = 5.0;

    static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

    /// Writes `text` over the line a terminal shows (ended with a newline when `last`), or as a line of its own.
    void write(std::string text, bool last)
    {
        try {
            if (m_terminal) {
                std::size_t& shown = detail::shownProgressLineLength();
                const std::size_t length = text.size();
                if (shown > length)
                    text += std::string(shown - length, ' ');
                m_stream.attr("write")("\r" + text + (last ? "\n" : ""));
                shown = last ? 0 : length;
            } else {
                m_stream.attr("write")(text + "\n");
            }
            m_stream.attr("flush")();
        } catch (pybind11::error_already_set&) {
            // A stream that cannot be written to ends the line, not the job.
            m_stream = pybind11::object();
        }
    }

    /// "frame 12 of 25 (48 %), simulated 0.24 s, wall 0:03, left ~0:03", or "45 %, wall 0:12, left ~0:15"; at the
    /// end the outcome instead of the time left ("..., wall 0:12, failed"). Frames and time are the job's own, counted
    /// from its first frame: a run from frame 25 to 220 at 50 frames a second ends "frame 195 of 195 (100 %),
    /// simulated 3.9 s".
    std::string progressText(double wall, const char* outcome) const
    {
        const auto [first, second] = m_status;
        char text[160];
        double share = 0.0;
        if (m_last >= m_first) {
            const long frames = m_last - m_first;
            const long reached = std::clamp<long>(second - m_first, 0, frames);
            share = frames > 0 ? static_cast<double>(reached) / static_cast<double>(frames) : 1.0;
            std::snprintf(text, sizeof text, "frame %ld of %ld (%d %%), simulated %.3g s", reached, frames,
                static_cast<int>(share * 100.0), std::max(first - m_startTime, 0.0));
        } else {
            share = std::clamp(first / 100.0, 0.0, 1.0);
            std::snprintf(text, sizeof text, "%d %%", static_cast<int>(share * 100.0));
        }
        std::string line = std::string(text) + ", wall " + detail::clockText(wall);
        if (outcome)
            line += std::string(", ") + outcome;
        else if (share > 0.0)
            line += ", left ~" + detail::clockText(wall * (1.0 - share) / share);
        return line;
    }

    std::string m_label;
    int m_first;
    int m_last;
    double m_startTime;
    std::chrono::steady_clock::time_point m_start;
    pybind11::object m_stream;
    bool m_terminal = false;
    double m_lastWritten = 0.0;
    std::pair<double, long> m_status { 0.0, 0 };
    bool m_ended = false;
};

} // namespace Merix::merixpy
