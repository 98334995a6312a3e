// Runs a saved scene on several workers:
//
//     mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]
//
// Every worker starts Open MPI, installs the engine's Open MPI backend, opens the same saved scene and simulates the
// frames FIRST to LAST (default: frame 0 to the frame of the scene's simulation end) together with the others, each
// its own box of the scene; the first worker prints a progress line per frame, with the particles of every worker
// and the balance of their load, and writes the frames as a run on one worker writes them. A range the scene cannot
// run is refused before anything is written, with 1: a FIRST frame that is neither the scene's start nor stored,
// one whose liquid files are missing, a LAST before FIRST. FIRST equal to LAST simulates nothing, writes nothing and
// exits with 0. A run from a stored frame replaces the frames stored after it. A change of the scene's stored data
// cut short (a killed save-as) is finished or undone by worker 0 before any worker reads the scene; a journal it
// refuses fails every worker with its cause. When a worker fails, it tells the others, whose waits end at once; the
// first worker then prints which worker failed and why. Exits with 0 when every
// worker finished, else with 1; 2 for wrong arguments (an option other than -h or --help among them), 3 when Open MPI
// cannot start: under a file size limit below its shared-memory files (refused before it starts, since it would be
// killed by SIGXFSZ or hang there), or without the thread level the engine needs. Started without mpirun it runs the
// scene on one worker. -h or --help prints the usage text and exits with 0; both are answered before Open MPI starts.
//
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a scheduler's time limit, mpirun passing one on, a terminal that hangs up)
// stop the run after the step that every worker is in: the frames written so far stay, the scene is closed as after a
// finished run, so its folder's lock is released, the first worker says at which frame the run stopped, and every
// worker exits with 1. The workers agree after every step, so a signal that reaches only some of them stops them
// all. A signal that comes with the last step or later stops nothing: the first worker prints its "Done" line and
// says that the run is complete, also when mpirun got the signal as the workers end (mpirun then exits with 1).
//
// Each worker takes OMP_NUM_THREADS threads (all processors when unset): give workers that share a machine their
// share, e.g. `mpirun -n 2 --bind-to none -x OMP_NUM_THREADS=4`.
//
// A worker that stops answering during the steps (a hung node, a stopped process) ends the run once
// MERIX_MPI_RUN_TIMEOUT seconds (default 60; a whole number from 1) have passed without its answer: worker 0 names
// it (worker 1 when it was worker 0), and the run ends on every worker with 1 (Open MPI's abort ends the stopped
// worker). One that answers again later (continued, or only slow) finds that the others gave up on it and is named
// as the one that did not answer in time. Before and after the steps (Open MPI's start, the scene's set-up, the
// outcome exchange, Open MPI's end), where no time-out of the workers' own watches, each worker's relay process
// does (relay.h): a worker stopped there is named by its relay, which kills it, and the launcher ends the job; a
// worker that waits in Open MPI's start for one that never came says so. Once every worker has agreed after the last
// step, the run is complete (every frame and the record are written): a worker that then does not come to the
// outcome exchange, the first one before its "Done" line too, is named as after its run had ended, and the job ends
// with 137. So is a worker that never sends the first worker its part of that last agreement, since the first
// worker wrote the last frame and the record before it. The waits count the time their worker ran: a job stopped and
// continued as a whole (Ctrl-Z, then SIGCONT to mpirun's group) goes on.
//
// The parts: the command line and settings (arguments.h), the stop signals (signals.h), the relay (relay.h), how a
// line reaches the user (output.h), the run (run.h) and the account of its end (account.h).

#include "account.h"
#include "arguments.h"
#include "output.h"
#include "relay.h"
#include "run.h"
#include "signals.h"
#include "stall_watch.h"

#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/merix_core.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_size_signal.h"
#include "core/workers/mpi_world.h"
#include "core/workers/running_clock.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QCoreApplication>

#include <mpi.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace Merix;
using namespace MpiRun;
using OpenMpi::WorkerOutcome;

/// Ends every worker of the run, a stopped one too, which MPI_Finalize would wait for without end; the launcher
/// exits with `exitCode`.
[[noreturn]] void abortRun(Output& output, int exitCode = 1)
{
    output.retellIfLauncherGone();
    std::fflush(stdout);
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, exitCode);
    std::_Exit(exitCode);
}

/// How long the worker that gives the account waits for the stop signal that follows the launcher's SIGCONT after
/// a complete run: the launcher sends it a second later (odls_base_sigkill_timeout); a SIGCONT that resumes a
/// suspended job brings none.
constexpr std::chrono::milliseconds kLateSignalWait { 3000 };

/// A relay kills a worker stopped in its end the time-out and kEndGraceSeconds after it saw it stopped (relay.h),
/// which is after the worker that gave the account went into Open MPI's end: a second less is the bound from then.
constexpr double kRelayEndMarginSeconds = kEndGraceSeconds - 1.0;

/// How often the check before a frame's record looks for the word that another worker gave the account in this one's
/// place, one look after the other: a word that arrived while this worker was stopped is seen within a probe or two
/// once it runs again.
constexpr int kCommitProbes = 4;

/// How many of the last MPI messages a failed wait writes to the log (the library keeps 128).
constexpr std::size_t kTracedMessages = 4;

/// The exit status of a job whose run was complete but one of whose workers did not come to its end: the
/// launcher's own for a worker killed by SIGKILL, as after a worker the relay ends in Open MPI's end.
constexpr int kEndedAfterCompleteRun = 137;

/// A failure met soon after a stretch without running is one of its waits or the others' that it held up.
constexpr double kStallToFailureSeconds = 10.0;

/// How this worker's run ended with `error`, which it has announced unless it only stopped for another's. The
/// others' waits may have run out on this worker: it then did not run for the time-out (`stalls`: stopped,
/// paused, given no processor), or it came to its wait only once they had given up on it, and it is the late one.
WorkerOutcome failedOutcome(const std::exception& error, const OpenMpi::OpenMpiWorld& channel, const StallWatch& stalls,
    int rank, double timeout)
{
    WorkerOutcome outcome;
    outcome.m_reason = error.what();
    const std::optional<OpenMpi::OpenMpiWorld::PeerFailure> peer = channel.peerFailure();
    const bool ownTimeOut = dynamic_cast<const Core::MPI::TimeoutException*>(&error) != nullptr;
    const bool othersGaveUp = peer && peer->m_theirWait >= 0.0;
    const bool held = stalls.stalledWithin(timeout + kStallToFailureSeconds);
    if ((ownTimeOut || othersGaveUp) && (held || (peer && peer->cameAfterTheOtherGaveUp(timeout)))) {
        outcome.m_kind = WorkerOutcome::Kind::Late;
        outcome.m_cause = peer ? peer->m_rank : static_cast<std::uint32_t>(rank);
    } else if (peer) {
        outcome.m_kind = WorkerOutcome::Kind::Stopped;
        outcome.m_cause = peer->m_rank;
    } else if (ownTimeOut) {
        outcome.m_kind = WorkerOutcome::Kind::TimedOut;
    } else {
        outcome.m_kind = WorkerOutcome::Kind::Failed;
    }
    return outcome;
}

/// Tells a stop signal that reaches the worker that gave the account of a complete run from its construction to its
/// destruction: "merix_mpi_run: SIGTERM came after the last frame: the run is complete.". A thread of its own looks
/// every 10 ms, since the main thread may be held in Open MPI's end until mpirun kills it.
///
/// The launcher ends the job alike after a worker ended without it (killed, or lost with its node; a worker a relay
/// killed, relay.h): its SIGCONT, then its SIGTERM to every worker left. So a signal that comes through the launcher
/// is told only when every worker of the job was still running as the launcher began to end it, which this worker
/// sees of those beside it on its node; on several nodes it cannot, and says nothing. A signal that comes another
/// way (the relay hands on Ctrl-C, a kill of this worker) came from outside the job, and is told.
class LateStopTeller
{
public:
    /// `continuesAtEnd`: the launcher's SIGCONTs by the run's end (RunResult::launcherContinuesAtEnd).
    LateStopTeller(Output& output, int continuesAtEnd, double timeout)
        : m_thread([this, &output, continuesAtEnd, timeout] { watch(output, continuesAtEnd, timeout); })
    { }
    /// Waits for a line being told: the stop signal may still follow the launcher's SIGCONT.
    ~LateStopTeller()
    {
        m_ending.store(true);
        m_thread.join();
    }
    LateStopTeller(const LateStopTeller&) = delete;
    LateStopTeller& operator=(const LateStopTeller&) = delete;

private:
    void watch(Output& output, int continuesAtEnd, double timeout)
    {
        // Counted in the time this worker ran: a worker stopped here itself is woken by a signal's end of the job,
        // and its relay kills it at the bound.
        Core::MPI::RunningClock clock;
        const auto relayEndsTheJob = clock.now()
            + std::chrono::duration_cast<Core::MPI::RunningClock::Clock::duration>(
                std::chrono::duration<double>(timeout + kRelayEndMarginSeconds));
        // mpirun begins to end the job after a signal of its own with a SIGCONT and passes the stop on a second
        // later: a worker that would end before it still says it.
        while (stopSignal() == 0 && output.launcherContinues() == continuesAtEnd) {
            if (m_ending.load())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            clock.now();
        }
        const bool everyWorkerRan = output.everyWorkerRunsBeside();
        if (clock.now() >= relayEndsTheJob)
            return;
        const int signal = awaitStopSignal(kLateSignalWait);
        if (signal != 0 && (output.launcher() == 0 || stopSignalSender() != output.launcher() || everyWorkerRan))
            output.tell(
                "merix_mpi_run: %s came after the last frame: the run is complete.\n", signalName(signal).c_str());
    }

    std::atomic<bool> m_ending { false };
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    // The command line and the settings are answered before anything starts (Open MPI, this program again for its
    // wait setting, the relay), by the first worker for all of them, which are given the same.
    const bool firstWorker = launchedRank() <= 0;
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.help) {
        if (firstWorker)
            std::printf("%s%s", kUsageLine, kUsageText);
        return 0;
    }
    if (!arguments.refused.empty()) {
        if (firstWorker)
            std::fprintf(stderr, "merix_mpi_run: %s\n%s", arguments.refused.c_str(), kUsageLine);
        return 2;
    }
    const std::optional<double> timeout = timeoutFromEnvironment();
    if (!timeout) {
        if (firstWorker)
            std::fprintf(stderr,
                "merix_mpi_run: MERIX_MPI_RUN_TIMEOUT must be a whole number of seconds from 1 to 4294967295, not "
                "\"%s\".\n",
                std::getenv("MERIX_MPI_RUN_TIMEOUT"));
        return 2;
    }
    const std::optional<bool> particleBalancing = particleBalancingFromEnvironment();
    if (!particleBalancing) {
        if (firstWorker)
            std::fprintf(stderr,
                "merix_mpi_run: MERIX_MPI_RUN_BALANCE must be \"time\" or \"particles\", not \"%s\".\n",
                std::getenv("MERIX_MPI_RUN_BALANCE"));
        return 2;
    }
    if (const std::string refusal = fileSizeLimitRefusal(); !refusal.empty()) {
        // The workers of a node share its limit: the first of them says it for all.
        const char* localRank = std::getenv("OMPI_COMM_WORLD_LOCAL_RANK");
        if (!localRank || std::atoi(localRank) == 0) {
            if (const char* workers = std::getenv("OMPI_COMM_WORLD_SIZE"))
                std::fprintf(stderr, "merix_mpi_run: worker %d of %s: %s\n", launchedRank(), workers, refusal.c_str());
            else
                std::fprintf(stderr, "merix_mpi_run: %s\n", refusal.c_str());
        }
        return 3;
    }
    // Before anything else starts: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    // Before Open MPI and any thread start, so that the relay's fork copies nothing but this thread. The relay
    // keeps the launcher's standard error, which the output opens first.
    Output output;
    const Fault fault = faultFromEnvironment();
    Relay relay(output.launcherErrors(), *timeout);
    if (fault.stops(Fault::Point::Start, launchedRank()))
        raise(SIGSTOP);
    // An early end goes through Open MPI's end too, which the relay watches.
    const auto finish = [&relay, &timeout](int exitCode) {
        relay.enter(Stage::Ending, *timeout);
        MPI_Finalize();
        return exitCode;
    };
    if (!OpenMpi::OpenMpiWorld::initialize(&argc, &argv)) {
        std::fprintf(stderr, "merix_mpi_run: Open MPI cannot give the serialised thread level the engine needs.\n");
        return finish(3);
    }
    relay.enter(Stage::SettingUp, *timeout);
    int rank = 0;
    int workers = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &workers);
    installStopHandlers();
    // A write to a launcher that has gone (a second Ctrl-C ends mpirun at once) fails instead of ending this worker
    // in the middle of its stop.
    signal(SIGPIPE, SIG_IGN);
    // A data file that reaches the file size limit ("ulimit -f") fails with its message instead of ending the worker.
    Core::ignoreFileSizeSignal();
    WorkerOutcome outcome;
    RunResult result;
    {
        QCoreApplication app(argc, argv);
        Core::MerixCore::registerCustomQVariantTypes();
        // The launcher places the workers; the engine binds no threads of its own.
        Core::ExecutableSettings::Instance()->init(false);
        Core::MPI::World& world = *Core::MPI::World::Instance();
        // A time-out's account should not follow a hundred lines of the waits' trace per worker.
        world.setLoggedMessageCount(kTracedMessages);
        OpenMpi::OpenMpiWorld::Options options;
        options.timeout = *timeout;
        options.particleBasedBalancing = *particleBalancing;
        auto backend = std::make_unique<OpenMpi::OpenMpiPairWorld>(options);
        OpenMpi::OpenMpiWorld& channel = *backend;
        world.setMPIImplementation(std::move(backend));
        // A worker 0 that stopped answering and was woken by the job's end, which worker 1 began once it had given the
        // account in its place, records no frame after that account.
        world.setFrameCommitCheck([&channel] {
            if (channel.namedSilent(kCommitProbes))
                throw Core::MPI::RunStoppedError("The other workers ended the run without this worker, which had "
                                                 "stopped answering: the frame it was saving is not recorded.");
        });
        const StallWatch stalls(*timeout);
        try {
            runScene(arguments, rank == 0, fault, channel, output, relay, result);
            // A worker that did not run for the time-out near the end of a complete run (paused as worker 0 wrote
            // the last record, continued later) may have held up a wait of another worker: worker 0 names it, where
            // a wait ran out of time, as after its run. It once said that it ran out of time itself, naming no one.
            if (result.complete && stalls.stalledWithin(*timeout + kStallToFailureSeconds)) {
                outcome.m_kind = WorkerOutcome::Kind::Stalled;
                outcome.m_cause = static_cast<std::uint32_t>(rank);
            }
            relay.enter(Stage::Ending, *timeout);
        } catch (const std::exception& error) {
            relay.enter(Stage::Ending, *timeout);
            // The others' waits end with this cause instead of their time-outs.
            announceUnlessStopped(channel, error.what());
            outcome = failedOutcome(error, channel, stalls, rank, *timeout);
        }
        // The MPI thread stops before the workers meet on the outcome and Open MPI ends.
        world.setFrameCommitCheck({});
        world.setMPIImplementation(nullptr);
    }
    // After a failure the others stop within seconds (their transfers end at once): worker 0 does not wait the
    // whole time-out again for one that stopped answering.
    constexpr double kStopSeconds = 5.0;
    // A worker that stalled ran its whole part.
    const bool failed
        = outcome.m_kind != WorkerOutcome::Kind::Succeeded && outcome.m_kind != WorkerOutcome::Kind::Stalled;
    const bool stopped = result.stopSignal != 0;
    const double collect = failed ? std::min(*timeout, kStopSeconds) : *timeout;
    // Every step ran and every frame is written: a worker that does not come to the end now stopped after its run
    // had ended, and one that fails now failed after it.
    const bool complete = result.complete;
    // A wait of this worker that ran out of time once every frame and the record were written (the scene's close
    // after a worker stopped as the last record was written) waited for a worker that stopped after the run: the run
    // is whole, and the account names that worker as after its run. It once read that this worker stopped waiting
    // and that the other stopped after its run, with no "Done" and no failure of the run.
    const bool waitedAfterRun = complete && outcome.m_kind == WorkerOutcome::Kind::TimedOut;
    // The first worker says "Done" only once it knows that it gives the account: after one that worker 1 gave in its
    // place, it says nothing. From its "Done" on, its relay ends it before naming it.
    const auto beforeAccount = [&] {
        if (rank != 0 || (failed && !waitedAfterRun) || !complete)
            return;
        relay.enterLastWords();
        tellRunComplete(output, result);
    };
    // After a complete run, the launcher ends the job (its SIGCONT since the run's end, then its stop signal): a worker
    // ended without it (killed, lost), or a signal came. Worker 1 ends with it, and gives no account that worker 0's
    // "Done" would have to wait for.
    const auto jobEnds = [&output, &result, complete] {
        return complete && output.launcher() != 0 && stopSignal() != 0
            && output.launcherContinues() != result.launcherContinuesAtEnd;
    };
    const OpenMpi::RunAccount account = OpenMpi::exchangeOutcomes(outcome, collect, complete, beforeAccount, jobEnds);
    // A stopped run is no failure of any worker, but it did not finish.
    int exitCode = (failed && !waitedAfterRun) || stopped ? 1 : 0;
    if (account.m_declaredSilent) {
        // Another worker gave the account, naming this one as the worker that stopped answering (a stopped process
        // that the job's abort woke), and ends the run; anything this worker said now would contradict it.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        abortRun(output, complete ? kEndedAfterCompleteRun : 1);
    }
    bool succeeded = false;
    if (account.m_reports) {
        succeeded = reportOutcomes(output, account.m_outcomes, *timeout, complete);
        if (!succeeded)
            exitCode = 1;
        if (namesWorkerThatEndsTheJob(account.m_outcomes, complete))
            abortRun(output, complete ? kEndedAfterCompleteRun : 1);
    } else if (account.m_outcomes.empty()) {
        // Neither worker 0 nor worker 1 took the outcome: this worker says it itself, and ends the run, which the
        // silent workers would keep from ending.
        if (outcome.m_kind == WorkerOutcome::Kind::Failed)
            output.tell("merix_mpi_run: worker %d of %d failed%s: %s\n", rank, workers,
                complete ? " after its run had ended" : "", outcome.m_reason.c_str());
        output.tell("merix_mpi_run: worker 0 of %d stopped answering%s: it did not take worker %d's outcome.\n",
            workers, complete ? " after its run had ended" : "", rank);
        abortRun(output, complete ? kEndedAfterCompleteRun : 1);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    {
        // A stop signal that comes once the run is whole (mpirun ends with 1 after one) is told by the worker that
        // gave the account, as long as it is there: also in Open MPI's end, which mpirun's end of the job keeps from
        // returning.
        std::optional<LateStopTeller> teller;
        if (succeeded && complete && !result.signalTold)
            teller.emplace(output, result.launcherContinuesAtEnd, *timeout);
        if (fault.stops(Fault::Point::End, rank))
            raise(SIGSTOP);
        MPI_Finalize();
    }
    // A worker its relay named as stopped in Open MPI's end, and continued before the relay's kill, ends as named.
    relay.enterLastWords();
    output.retellIfLauncherGone();
    return exitCode;
}
