// The relay: a small process of each worker a launcher started, which hands Ctrl-C to the worker and watches it
// for a stop that no time-out of the workers' own would end.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace MpiRun {

/// How much longer than the time-out the relay gives a worker after its run's end: the outcome exchange's own
/// account of a worker that went silent before it comes first.
constexpr double kEndGraceSeconds = 3.0;

/// What the worker is doing, as its relay watches it.
enum class Stage : std::int32_t {
    /// Open MPI starts the job (MPI_Init_thread): the other workers wait there for this one without a time-out.
    Starting,
    /// The worker opens the scene and prepares the run; the others wait for it in their first exchange.
    SettingUp,
    /// The run's steps: the workers' own time-outs end a run whose worker stopped answering, and the account
    /// names it.
    Running,
    /// After the run (the outcome exchange, Open MPI's end, the process's end), where the others may have ended.
    Ending,
};

/// Ctrl-C at a terminal interrupts the launcher's process group, but mpirun starts each worker in a process group
/// of its own and passes the stop on as SIGTERM, so that the workers could not tell Ctrl-C from a time limit. The
/// relay joins the launcher's group and hands the SIGINT it gets to the worker, and the SIGHUP of a terminal that
/// hangs up.
///
/// It also watches its worker from its start to its end: stopped (SIGSTOP) for the time-out while Open MPI starts
/// the job or while the worker sets up the scene, or for the time-out and 3 s more after the worker's run has
/// ended, the worker would keep the job waiting for good, since no time-out of the workers' own watches there. The
/// relay then names the worker and what it did not do on the worker's own standard error (which the launcher
/// forwards) and, a second later, which lets the relays of workers stopped with it name theirs, kills it, which ends
/// the job. A worker that is not stopped but still in Open MPI's start after the time-out and 4 s more waits there
/// for one that never came (stopped before its program ran, so without a relay of its own): its relay says that the
/// start did not complete and that this worker came to it (so each worker that came says so), and after a second,
/// which lets the others say it too, kills it. During the steps the workers' own time-outs end the run.
///
/// A worker that is named is ended: one continued before the kill (a paused node that goes on) still does not end
/// as if nothing happened, so that the job's status agrees with the line. From its last words on (enterLastWords) a
/// worker is ended first and named after, so that no line of its own follows the relay's.
///
/// The relay ends with the worker (the parent-death signal, given up only to name a worker it has ended), holds none
/// of its files but its standard error, the launcher's standard error and its pipe, and runs only calls that are safe
/// after a fork. Started without a launcher, there is none.
class Relay
{
public:
    /// Forks the relay, before Open MPI and any thread start, so that the fork copies nothing but this thread.
    /// `launcherErrors` is the launcher's own standard error (Output), for a line once the launcher has gone.
    Relay(int launcherErrors, double timeout);
    /// Ends the relay.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    /// Tells the relay that the worker goes into `stage`, with the run's time-out.
    void enter(Stage stage, double timeout);
    /// Before the worker's last lines (the first worker's "Done") and before its exit: a worker the relay has named
    /// already ends here (SIGKILL), as the relay's line said; from here on the relay ends the worker before it names
    /// it.
    void enterLastWords();

private:
    pid_t m_pid = -1;
    /// Where the worker tells the relay its stage.
    int m_pipe = -1;
    /// Shared with the relay (RelayState): whether it named the worker, or the worker went into its last words.
    void* m_state = nullptr;
};

} // namespace MpiRun
