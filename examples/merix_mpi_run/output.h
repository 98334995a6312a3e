// How the lines of a run's account and its last line reach the user, whatever the launcher's output is (a
// terminal, a pipe, a file opened with > or >>, both streams in one file).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace MpiRun {

/// A worker's lines go out on its own standard output and error, which the launcher forwards: the launcher writes
/// them on its own descriptors, so a file it writes to (opened with >, without O_APPEND, at the launcher's own
/// position) takes each line once and in order. Nothing is written past the launcher while it runs: a line written
/// on another descriptor of that file lands at the file's end, and the launcher's next write, at its own position,
/// covers it.
///
/// Once the launcher has begun to end the job (after a stop signal, its SIGCONT to the worker marks it), it holds what
/// its workers write until it has killed them, and a second signal ends it at once, dropping what it held, while the
/// workers still finish their step. So the lines said from then on are kept (a line said after this worker's own stop
/// signal waits for that SIGCONT first), and when the launcher has gone before this worker ends, they are written on
/// the launcher's own standard output and error, opened when the worker started: its files are closed by then, so
/// nothing of it writes over them. Lines said before were forwarded and are not told again.
class Output
{
public:
    /// Opens the launcher's standard output and error when a launcher started this worker (before Open MPI and
    /// any thread start).
    Output();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    /// A line of the run's account on standard error.
    [[gnu::format(printf, 2, 3)]] void tell(const char* format, ...);
    /// The run's last line on standard output, read by the launcher before this returns: the launcher reads the
    /// worker's two streams through pipes of their own, and a line on standard error said later would otherwise be
    /// able to reach a terminal or a file of both before it.
    [[gnu::format(printf, 2, 3)]] void tellOutput(const char* format, ...);
    /// Writes the lines a launcher that has gone did not forward on its own output; called as the worker ends.
    void retellIfLauncherGone();
    /// The launcher's standard error, -1 when there is none: where a line goes once the launcher has gone.
    int launcherErrors() const { return m_launcherErrors; }
    /// How many SIGCONTs the launcher has sent this worker so far: it sends one as it begins to end the job after a
    /// stop signal of its own, and passes on the SIGCONT of a suspended job.
    int launcherContinues() const;
    /// The launcher's process id, 0 without one.
    pid_t launcher() const { return m_launcher; }
    /// Whether every worker of the job runs on this node, started by this worker's launcher, and none of them has
    /// ended: the launcher's children, as many as the node's workers, none of them a zombie. False on several nodes,
    /// where this worker cannot see the others.
    bool everyWorkerRunsBeside() const;

private:
    struct Kept
    {
        int fd;
        std::string line;
    };
    void say(int fd, const std::string& line);
    bool launcherGone() const;
    void retellKept();

    pid_t m_launcher = 0;
    int m_launcherOutput = -1;
    int m_launcherErrors = -1;
    /// Lines the launcher may not have forwarded, in the order they were said.
    std::vector<Kept> m_kept;
    /// A line could not be handed to the launcher: it closed this worker's output on its way out.
    bool m_handingFailed = false;
    /// The stop signal did not come through the launcher, which goes on forwarding: no line waits for it.
    bool m_noEndingComing = false;
};

/// Writes all of `text` on `fd`; false when a write fails.
bool writeWhole(int fd, const char* text, std::size_t length);

/// Waits until the launcher has read what is in the pipe `fd` (a terminal or a file is written at once), for a
/// second at most: a launcher that holds its workers' output after a stop signal reads it at the job's end. Safe
/// after a fork.
void waitUntilRead(int fd);

} // namespace MpiRun
