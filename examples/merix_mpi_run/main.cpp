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
// exits with 0. A run from a stored frame replaces the frames stored after it. When a worker fails, it tells the
// others, whose waits end at once; the first worker then prints which worker failed and why. Exits with 0 when every
// worker finished, else with 1; 2 for wrong arguments (an option other than -h or --help among them), 3 when Open MPI
// cannot start with the thread level the engine needs. Started without mpirun it runs the scene on one worker. -h or
// --help prints the usage text and exits with 0.
//
// SIGINT and SIGTERM (Ctrl-C, a scheduler's time limit, mpirun passing either on) stop the run after the step that
// every worker is in: the frames written so far stay, the scene is closed as after a finished run, so its folder's
// lock is released, the first worker says at which frame the run stopped, and every worker exits with 1. The workers
// agree after every step, so a signal that reaches only some of them stops them all. A signal that comes with the
// last step or later stops nothing: the first worker prints its "Done" line and says that the run is complete.
//
// Each worker takes OMP_NUM_THREADS threads (all processors when unset): give workers that share a machine their
// share, e.g. `mpirun -n 2 --bind-to none -x OMP_NUM_THREADS=4`.
//
// A worker that stops answering (a hung node, a stopped process) ends the run once MERIX_MPI_RUN_TIMEOUT seconds
// (default 60; a whole number from 1) have passed without its answer: worker 0 names it (worker 1 when it was worker
// 0), and the run ends on every worker with 1 (Open MPI's abort ends the stopped worker). After a worker's run has
// ended (the outcome exchange, MPI_Finalize, the process's end), its relay process watches it: a worker still there
// and stopped the time-out and 3 s later is named by its relay, which kills it, and the launcher ends the job.
//
// For the tests of a failing worker, MERIX_MPI_RUN_FAULT="RANK:FRAME" makes worker RANK fail in the middle of the
// first step after frame FRAME; MERIX_MPI_RUN_FAULT="RANK:end" stops worker RANK (SIGSTOP) after the outcome
// exchange, as it goes into MPI_Finalize.

#include "core/objects/post_processing_whitelist.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_file_refusal.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <mpi.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Merix;
using OpenMpi::WorkerOutcome;

struct Arguments
{
    QString scene;
    std::optional<int> first;
    std::optional<int> last;
    /// Why the command line was refused, naming the argument; empty when it was taken.
    std::string refused;
    /// -h or --help: the usage text is all that is asked for.
    bool help = false;
};

constexpr const char* kUsageLine = "usage: mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]\n";

constexpr const char* kUsageText
    = "\n"
      "Runs the saved scene SCENE.mxscene on the N workers that mpirun starts (on one worker without mpirun), from\n"
      "frame FIRST to frame LAST (default: frame 0 to the scene's simulation end), and writes the frames into the\n"
      "scene's data folder as a run on one worker writes them. FIRST is the scene's start or a stored frame.\n"
      "\n"
      "  -h, --help   print this text and exit\n"
      "\n"
      "Settings, which mpirun's -x passes on to the workers:\n"
      "  OMP_NUM_THREADS=N          threads of each worker (default: all processors)\n"
      "  MERIX_MPI_RUN_TIMEOUT=S    seconds without a worker's answer before the run ends (default 60)\n"
      "\n"
      "SIGINT (Ctrl-C) and SIGTERM stop the run after the step every worker is in, with the frames written so far.\n"
      "Exits with 0 when every worker finished, 1 when the run failed, was refused or was stopped, 2 for a command\n"
      "line or setting it cannot take, 3 when Open MPI cannot give the thread level the engine needs.\n";

std::optional<int> frameArgument(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 100000000)
        return std::nullopt;
    return static_cast<int>(value);
}

Arguments parseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
            arguments.help = true;
            return arguments;
        }
    if (argc < 2) {
        arguments.refused = "no scene given.";
        return arguments;
    }
    // An option this program does not have is not a scene file's name; a scene whose name starts with '-' is
    // given with its folder ("./-a.mxscene").
    if (argv[1][0] == '-') {
        arguments.refused = "\"" + std::string(argv[1]) + "\" is not an option of merix_mpi_run (a scene whose name "
            + "starts with \"-\" is given as \"./" + argv[1] + "\").";
        return arguments;
    }
    if (argc == 3) {
        arguments.refused = "FIRST \"" + std::string(argv[2]) + "\" is given without LAST.";
        return arguments;
    }
    if (argc > 4) {
        arguments.refused = "\"" + std::string(argv[4]) + "\" is one argument too many (after LAST).";
        return arguments;
    }
    arguments.scene = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (argc == 4) {
        arguments.first = frameArgument(argv[2]);
        arguments.last = frameArgument(argv[3]);
        const auto notAFrame = [](const char* name, const char* text) {
            return std::string(name) + " \"" + text + "\" is not a frame number (a whole number from 0 to 100000000).";
        };
        // A last frame before the first is the run range's to refuse, as a script's run is.
        if (!arguments.first)
            arguments.refused = notAFrame("FIRST", argv[2]);
        else if (!arguments.last)
            arguments.refused = notAFrame("LAST", argv[3]);
    }
    return arguments;
}

/// The worker and frame of MERIX_MPI_RUN_FAULT, when it is set.
struct Fault
{
    int rank = -1;
    int frame = 0;
    /// The worker stops itself at the run's end instead of failing in a step.
    bool stopsAtEnd = false;
};

Fault faultFromEnvironment()
{
    Fault fault;
    if (const char* text = std::getenv("MERIX_MPI_RUN_FAULT")) {
        char end[4] = {};
        if (std::sscanf(text, "%d:%3s", &fault.rank, end) == 2 && std::strcmp(end, "end") == 0)
            fault.stopsAtEnd = true;
        else if (std::sscanf(text, "%d:%d", &fault.rank, &fault.frame) != 2)
            fault.rank = -1;
    }
    return fault;
}

/// The signal that asked this worker to stop, 0 while none did; only the handler writes it.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void requestStop(int signal)
{
    // The first signal names the stop: after Ctrl-C the launcher sends SIGTERM too.
    if (g_stopSignal == 0)
        g_stopSignal = signal;
}

/// SIGINT and SIGTERM set the stop request instead of ending the process; the run stops at its next step's end.
void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = &requestStop;
    sigemptyset(&action.sa_mask);
    // A file write the signal interrupts goes on: the run stops between steps, never inside a frame's file.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

/// The worker the relay serves; written before the relay starts.
volatile pid_t g_relayedWorker = 0;

extern "C" void relayInterrupt(int)
{
    kill(g_relayedWorker, SIGINT);
}

/// The launcher's own standard output and error and the launcher, when a launcher started this worker on its host.
int g_launcherOutput = -1;
int g_launcherErrors = -1;
pid_t g_launcher = 0;

/// The end of the pipe on which the worker tells its relay that its run has ended.
int g_endWatch = -1;
/// How much longer than the time-out the relay gives a worker after its run's end: the outcome exchange's own
/// account of a worker that went silent before it comes first.
constexpr double kEndWatchGraceSeconds = 3.0;

/// Whether the process is stopped (SIGSTOP): the state field of /proc/<pid>/stat, after the command's name.
bool processStopped(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    const char* end = std::strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'T';
}

/// The relay's watch over the end of its worker's run. Once the worker says that its run has ended (the seconds of
/// its time-out on the pipe), every wait that follows (the outcome exchange, MPI_Finalize, the process's end) is
/// bounded: a worker stopped there (a SIGSTOP) would keep the launcher, and a job with it, waiting for good, since
/// the others may have ended already and no time-out of theirs watches it. When the worker is still there and
/// stopped the time-out after its run's end, the relay names it on the launcher's standard error and kills it,
/// which ends the job. A worker that only waits for another is not stopped and is left to that one's relay.
[[noreturn]] void watchTheRunsEnd(int pipe, pid_t worker)
{
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
    double timeout = 0.0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        int wait = -1;
        if (deadline)
            wait = static_cast<int>(std::max<long long>(0,
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                    .count()));
        struct pollfd ready = { pipe, POLLIN, 0 };
        const int polled = poll(pipe >= 0 ? &ready : nullptr, pipe >= 0 ? 1 : 0, wait);
        if (polled < 0)
            continue;
        if (polled > 0) {
            const ssize_t got = read(pipe, &timeout, sizeof timeout);
            if (got == static_cast<ssize_t>(sizeof timeout))
                deadline = std::chrono::steady_clock::now()
                    + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout + kEndWatchGraceSeconds));
            else if (got == 0) {
                close(pipe);
                pipe = -1;
            }
            continue;
        }
        if (!deadline || std::chrono::steady_clock::now() < *deadline)
            continue;
        if (processStopped(worker)) {
            if (g_launcherErrors >= 0) {
                char line[256];
                const int length = std::snprintf(line, sizeof line,
                    "merix_mpi_run: worker %s of %s stopped answering after its run had ended: it did not end "
                    "within the time-out of %.0f s, and the job ends.\n",
                    rank ? rank : "?", size ? size : "?", timeout);
                if (length > 0 && write(g_launcherErrors, line, static_cast<std::size_t>(length)) < 0) { }
            }
            kill(worker, SIGKILL);
            _exit(0);
        }
        // Looked at again shortly: a worker that waits for a stopped one ends when that one's relay ends the job.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
}

/// Ctrl-C at a terminal interrupts the launcher's process group, but mpirun starts each worker in a process group
/// of its own and passes the stop on as SIGTERM, so that the workers could not tell Ctrl-C from a time limit. A
/// small process of this worker's in the launcher's group hands the SIGINT it gets to the worker; it also watches
/// the end of the worker's run (watchTheRunsEnd). It ends with the worker (the parent-death signal), holds none of
/// its files but the launcher's standard error and its pipe, and runs only calls that are safe after a fork.
/// Returns its process id, or -1 when none was started (not started by a launcher).
pid_t startRelay()
{
    if (!std::getenv("OMPI_COMM_WORLD_SIZE"))
        return -1;
    const pid_t worker = getpid();
    const pid_t launcherGroup = getpgid(getppid());
    // A worker already in the launcher's group gets Ctrl-C itself; its relay only watches the run's end.
    const bool relaysInterrupts = launcherGroup > 0 && launcherGroup != getpgrp();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    g_relayedWorker = worker;
    const pid_t relay = fork();
    if (relay != 0) {
        close(ends[0]);
        if (relay > 0)
            g_endWatch = ends[1];
        else
            close(ends[1]);
        return relay;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != worker || (relaysInterrupts && setpgid(0, launcherGroup) != 0))
        _exit(0);
    // The launcher forwards the worker's output until every holder of the pipes has closed them.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != ends[0] && fd != g_launcherErrors)
            close(fd);
    g_launcherOutput = -1;
    struct sigaction action = {};
    action.sa_handler = relaysInterrupts ? &relayInterrupt : SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    watchTheRunsEnd(ends[0], worker);
}

/// Tells the relay that the run has ended: from now on it bounds the worker's end by the time-out.
void startEndWatch(double timeout)
{
    if (g_endWatch >= 0 && write(g_endWatch, &timeout, sizeof timeout) < 0) { }
}

/// Ends the relay of startRelay.
void stopRelay(pid_t relay)
{
    if (relay <= 0)
        return;
    kill(relay, SIGKILL);
    waitpid(relay, nullptr, 0);
}

/// The lines of the account (standard error) and of the run's end (standard output) handed to the launcher, which
/// forwards them only once the run has ended.
std::string g_accountHandedOn;
std::string g_outputHandedOn;

/// mpirun holds the workers' output after a Ctrl-C until the run has ended, and a second Ctrl-C ends it at once,
/// dropping what it held, while the workers still finish their step and close the scene: the account of the stop
/// and the run's last line would be lost. Opened while the launcher runs, its standard output and error (the
/// terminal, or where the user sent them) take them then.
void openLauncherStreams()
{
    if (!std::getenv("OMPI_COMM_WORLD_SIZE"))
        return;
    g_launcher = getppid();
    const auto openOf = [](int fd) {
        const std::string path = "/proc/" + std::to_string(g_launcher) + "/fd/" + std::to_string(fd);
        return open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    };
    g_launcherOutput = openOf(1);
    g_launcherErrors = openOf(2);
}

bool launcherGone()
{
    return g_launcher != 0 && getppid() != g_launcher;
}

bool writeWhole(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

/// Writes `line` on this worker's `fd` (standard output or error), or on the launcher's `launcherFd` once the
/// launcher that forwarded this worker's output has gone; what the launcher took is kept in `handedOn`.
void say(int fd, int launcherFd, std::string& handedOn, const std::string& line)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (!launcherGone() && writeWhole(fd, line.data(), line.size())) {
        if (launcherFd >= 0)
            handedOn += line;
        return;
    }
    if (launcherFd >= 0)
        writeWhole(launcherFd, line.data(), line.size());
}

[[gnu::format(printf, 1, 0)]] std::string formatted(const char* format, va_list arguments)
{
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    std::string line(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    if (length >= 0)
        std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.resize(static_cast<std::size_t>(std::max(length, 0)));
    return line;
}

/// A line of the run's account on standard error, the way that reaches the user (say).
[[gnu::format(printf, 1, 2)]] void tell(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    say(STDERR_FILENO, g_launcherErrors, g_accountHandedOn, line);
}

/// The run's last line on standard output, the way the account reaches the user (say).
[[gnu::format(printf, 1, 2)]] void tellOutput(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    say(STDOUT_FILENO, g_launcherOutput, g_outputHandedOn, line);
}

/// Gives the launcher's standard output and error what a launcher that has gone (a second Ctrl-C) dropped: a
/// launcher that ends while this worker runs has not forwarded its last output.
void retellIfLauncherGone()
{
    if (launcherGone()) {
        if (!g_outputHandedOn.empty() && g_launcherOutput >= 0)
            writeWhole(g_launcherOutput, g_outputHandedOn.data(), g_outputHandedOn.size());
        if (!g_accountHandedOn.empty() && g_launcherErrors >= 0)
            writeWhole(g_launcherErrors, g_accountHandedOn.data(), g_accountHandedOn.size());
    }
    g_outputHandedOn.clear();
    g_accountHandedOn.clear();
}

/// Whether worker 0 told of the signal that came during the run.
bool g_signalTold = false;

/// The stop request of any worker after the step all have just made (the first worker's in rank order), 0 when no
/// worker got one: every worker stops after the same step, also when the signal reached only some of them.
int agreedStopSignal(Core::MPI::World& world)
{
    const std::int32_t own = g_stopSignal;
    std::int32_t agreed = own;
    world.queueReduceGlobally(own, agreed, [](std::int32_t sofar, std::int32_t next) { return sofar ? sofar : next; });
    world.waitForMessages("Agree on a stop request");
    return agreed;
}

/// "SIGTERM", "SIGINT" or the number of another signal.
std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(signal);
    }
}

/// MERIX_MPI_RUN_TIMEOUT in seconds, or the backend's default when it is unset; nothing for a value that is not a
/// whole number of seconds from 1 to 4294967295 (the backend's wait limit).
std::optional<double> timeoutFromEnvironment()
{
    const char* text = std::getenv("MERIX_MPI_RUN_TIMEOUT");
    if (!text)
        return OpenMpi::OpenMpiWorld::Options {}.timeout;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || *text == '-' || errno != 0 || seconds < 1 || seconds > 4294967295ull)
        return std::nullopt;
    return static_cast<double>(seconds);
}

/// "   particles per worker 5210 5208 5207, compute time least / most 0.93": worker 0's record of the balancing
/// passes since the last frame (the particles at the last pass; the least over the most computing time of the
/// workers). Not the domain's statistic "fastest / slowest ratio", which the balancer takes over its window.
std::string balanceText(Core::MPI::World& world)
{
    const Core::MPI::World::BalanceRecord balance = world.takeBalanceRecord();
    if (balance.m_particles.size() < 2)
        return {};
    std::string text = "   particles per worker";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) where a literal is added to a temporary string.
    for (const double particles : balance.m_particles) {
        text += ' ';
        text += std::to_string(static_cast<long long>(particles));
    }
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, ", compute time least / most %.2f", balance.computeTimeLeastOverMost());
    return text + ratio;
}

/// Tells the other workers that this one failed, unless it only stopped for another's failure; from then on this
/// worker's transfers end at once, so that nothing it still does (finishing the scene) sends them a stray message.
void announceUnlessStopped(OpenMpi::OpenMpiWorld& channel, const char* cause)
{
    if (!channel.peerFailure())
        channel.announceFailure(cause);
}

/// Opens the scene and simulates the range on this worker, with the others; throws on any failure, which the other
/// workers have been told of when it was this worker's own. Returns the signal that stopped the run early, else 0.
int runScene(const Arguments& arguments, bool reports, const Fault& fault, OpenMpi::OpenMpiWorld& channel)
{
    // A file that is missing, a folder, a FIFO or unreadable fails the worker with its cause.
    Core::refuseUnopenableSceneFile(arguments.scene);
    Core::SceneHandler handler;
    Core::Version version;
    Core::Scene* scene = handler.openScene(Core::SceneBuilder(), arguments.scene, &version, nullptr, false);
    if (!scene)
        throw std::runtime_error("Cannot open the scene " + arguments.scene.toStdString() + ".");
    Core::SceneState& state = scene->sceneState();
    const Core::FrameMapper& frames = state.m_simulationFrameMapper;
    const int first = arguments.first.value_or(0);
    const int last = arguments.last.value_or(frames.computeFrameNumber(scene->simulationEnd().toSeconds()));

    // As a run on one worker starts: from the first frame's saved state, refused before anything is written when
    // the range cannot be run (its start frame not stored, or its files missing), the frame cannot be read, or the
    // settings cannot run. Every worker decides alike. A range with nothing to simulate changes nothing.
    if (!handler.checkRunRange(first, last)) {
        if (reports)
            std::printf(
                "Nothing to simulate from frame %d to frame %d: the stored frames stay as they are.\n", first, last);
        return 0;
    }
    handler.synchronizeWithModelFrame(static_cast<unsigned>(first), true);
    handler.startSimulationRun();
    Core::MPI::World& world = *Core::MPI::World::Instance();
    const int rank = static_cast<int>(world.ownNodeRank());
    int frame = frames.computeFrameNumber(state.m_time);
    if (fault.rank == rank)
        world.setLoadBalancingHook([&frame, fault, scene](Core::MPI::World& w) {
            if (frame >= fault.frame)
                throw std::runtime_error(
                    "MERIX_MPI_RUN_FAULT: the step after frame " + std::to_string(fault.frame) + " fails here.");
            return w.balanceLoad(scene);
        });
    const auto started = std::chrono::steady_clock::now();
    int stopSignal = 0;
    if (reports)
        std::printf("Simulating frames %d to %d of %s on %u worker(s).\n", first, last,
            arguments.scene.toLocal8Bit().constData(), world.implementation().numWorkers());
    try {
        while (frame < last) {
            handler.updateSimAndSynchronizeSceneState(true, Core::PostProcessingWhitelist());
            const int reached = frames.computeFrameNumber(state.m_time);
            if (reports && reached != frame) {
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                std::printf("frame %5d of %d   time %8.4f s   wall %8.1f s%s\n", reached, last, state.m_time, seconds,
                    balanceText(world).c_str());
                std::fflush(stdout);
            }
            frame = reached;
            // Also after the last step: a signal during the last frame's write is told, as the run's end.
            stopSignal = agreedStopSignal(world);
            if (stopSignal != 0)
                break;
        }
    } catch (const std::exception& error) {
        world.setLoadBalancingHook({});
        announceUnlessStopped(channel, error.what());
        // The scene leaves the simulating state and saves its statistics also after an error, as far as it can
        // without the other workers.
        try {
            handler.finishSimulation();
        } catch (const std::exception&) { }
        throw;
    }
    world.setLoadBalancingHook({});
    handler.finishSimulation();
    // A signal that came with the last step stops nothing: the run is whole.
    const bool complete = frame >= last;
    if (reports && !complete)
        tell("merix_mpi_run: the run was stopped by %s after frame %d of %d.\n", signalName(stopSignal).c_str(), frame,
            last);
    else if (reports)
        tellOutput("Done simulating %d frames.\n", last - first);
    if (reports && complete && stopSignal != 0)
        tell("merix_mpi_run: %s came with the last frame: the run is complete, every frame to %d is written.\n",
            signalName(stopSignal).c_str(), last);
    g_signalTold = reports && stopSignal != 0;
    return complete ? 0 : stopSignal;
}

/// Whether worker 0 heard nothing from some worker: one that hung, which only an abort of the job ends.
bool anySilent(const std::vector<WorkerOutcome>& outcomes)
{
    return std::any_of(outcomes.begin(), outcomes.end(),
        [](const WorkerOutcome& outcome) { return outcome.m_kind == WorkerOutcome::Kind::Silent; });
}

/// "worker 2", "workers 0 and 2", "workers 0, 2 and 3": the workers worker 0 (or 1) heard nothing from.
std::string silentWorkers(const std::vector<WorkerOutcome>& outcomes)
{
    std::vector<std::size_t> silent;
    for (std::size_t rank = 0; rank < outcomes.size(); ++rank)
        if (outcomes[rank].m_kind == WorkerOutcome::Kind::Silent)
            silent.push_back(rank);
    std::string text = silent.size() == 1 ? "worker" : "workers";
    for (std::size_t k = 0; k < silent.size(); ++k) {
        text += k == 0 ? " " : (k + 1 == silent.size() ? " and " : ", ");
        text += std::to_string(silent[k]);
    }
    return text;
}

/// The account of the run (worker 0's, or worker 1's when worker 0 stopped answering): each worker that failed on its
/// own with its cause, each that stopped for another's failure or ran out of time waiting, each that did not answer.
/// Returns whether every worker succeeded.
bool reportOutcomes(const std::vector<WorkerOutcome>& outcomes, double timeout)
{
    const auto workers = outcomes.size();
    // A worker that went silent explains the others' time-outs: those only waited for it.
    const bool silent = anySilent(outcomes);
    int failed = 0;
    bool succeeded = true;
    for (std::size_t rank = 0; rank < workers; ++rank) {
        const WorkerOutcome& outcome = outcomes[rank];
        switch (outcome.m_kind) {
        case WorkerOutcome::Kind::Succeeded:
            continue;
        case WorkerOutcome::Kind::Failed:
            tell("merix_mpi_run: worker %zu of %zu failed: %s\n", rank, workers, outcome.m_reason.c_str());
            ++failed;
            break;
        case WorkerOutcome::Kind::Stopped:
            // A worker whose wait ran out of time tells the others as a failure; with a silent worker it only
            // waited for that one, which the account names.
            if (silent && outcome.m_cause < workers
                && outcomes[outcome.m_cause].m_kind == WorkerOutcome::Kind::TimedOut)
                tell("merix_mpi_run: worker %zu of %zu stopped because worker %u stopped waiting for the others: %s "
                     "stopped answering.\n",
                    rank, workers, outcome.m_cause, silentWorkers(outcomes).c_str());
            else
                tell("merix_mpi_run: worker %zu of %zu stopped because worker %u failed.\n", rank, workers,
                    outcome.m_cause);
            break;
        case WorkerOutcome::Kind::TimedOut:
            tell("merix_mpi_run: worker %zu of %zu stopped waiting for the others: %s\n", rank, workers,
                outcome.m_reason.c_str());
            if (!silent)
                ++failed;
            break;
        case WorkerOutcome::Kind::Silent:
            tell("merix_mpi_run: worker %zu of %zu stopped answering: no word from it within the time-out of %.0f s.\n",
                rank, workers, timeout);
            ++failed;
            break;
        }
        succeeded = false;
    }
    if (failed > 0)
        tell("merix_mpi_run: the run failed on %d of %zu worker(s).\n", failed, workers);
    return succeeded;
}

/// Ends every worker of the run, a stopped one too, which MPI_Finalize would wait for without end.
[[noreturn]] void abortRun()
{
    std::fflush(stdout);
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
    std::_Exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    // Before Open MPI and any thread start, so that the fork copies nothing but this thread.
    // The relay keeps the launcher's standard error, which it opens first.
    openLauncherStreams();
    const struct RelayScope
    {
        pid_t relay = startRelay();
        ~RelayScope() { stopRelay(relay); }
    } relay;
    if (!OpenMpi::OpenMpiWorld::initialize(&argc, &argv)) {
        std::fprintf(stderr, "merix_mpi_run: Open MPI cannot give the serialised thread level the engine needs.\n");
        MPI_Finalize();
        return 3;
    }
    int rank = 0;
    int workers = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &workers);
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.help) {
        if (rank == 0)
            std::printf("%s%s", kUsageLine, kUsageText);
        MPI_Finalize();
        return 0;
    }
    if (!arguments.refused.empty()) {
        if (rank == 0)
            std::fprintf(stderr, "merix_mpi_run: %s\n%s", arguments.refused.c_str(), kUsageLine);
        MPI_Finalize();
        return 2;
    }
    const std::optional<double> timeout = timeoutFromEnvironment();
    if (!timeout) {
        if (rank == 0)
            std::fprintf(stderr,
                "merix_mpi_run: MERIX_MPI_RUN_TIMEOUT must be a whole number of seconds from 1 to 4294967295, not "
                "\"%s\".\n",
                std::getenv("MERIX_MPI_RUN_TIMEOUT"));
        MPI_Finalize();
        return 2;
    }
    installStopHandlers();
    // A write to a launcher that has gone (a second Ctrl-C ends mpirun at once) fails instead of ending this worker
    // in the middle of its stop.
    signal(SIGPIPE, SIG_IGN);
    const Fault fault = faultFromEnvironment();
    WorkerOutcome outcome;
    bool stopped = false;
    {
        QCoreApplication app(argc, argv);
        Core::MerixCore::registerCustomQVariantTypes();
        // The launcher places the workers; the engine binds no threads of its own.
        Core::ExecutableSettings::Instance()->init(false);
        Core::MPI::World& world = *Core::MPI::World::Instance();
        OpenMpi::OpenMpiWorld::Options options;
        options.timeout = *timeout;
        auto backend = std::make_unique<OpenMpi::OpenMpiPairWorld>(options);
        OpenMpi::OpenMpiWorld& channel = *backend;
        world.setMPIImplementation(std::move(backend));
        try {
            stopped = runScene(arguments, rank == 0, fault.stopsAtEnd ? Fault {} : fault, channel) != 0;
            startEndWatch(*timeout);
        } catch (const std::exception& error) {
            startEndWatch(*timeout);
            outcome.m_reason = error.what();
            // The others' waits end with this cause instead of their time-outs.
            announceUnlessStopped(channel, error.what());
            if (const std::optional<OpenMpi::OpenMpiWorld::PeerFailure> peer = channel.peerFailure()) {
                outcome.m_kind = WorkerOutcome::Kind::Stopped;
                outcome.m_cause = peer->m_rank;
            } else if (dynamic_cast<const Core::MPI::TimeoutException*>(&error)) {
                outcome.m_kind = WorkerOutcome::Kind::TimedOut;
            } else {
                outcome.m_kind = WorkerOutcome::Kind::Failed;
            }
        }
        // The MPI thread stops before the workers meet on the outcome and Open MPI ends.
        world.setMPIImplementation(nullptr);
    }
    // After a failure the others stop within seconds (their transfers end at once): worker 0 does not wait the
    // whole time-out again for one that stopped answering.
    constexpr double kStopSeconds = 5.0;
    const bool failed = outcome.m_kind != WorkerOutcome::Kind::Succeeded;
    const double collect = failed ? std::min(*timeout, kStopSeconds) : *timeout;
    const OpenMpi::RunAccount account = OpenMpi::exchangeOutcomes(outcome, collect);
    // A stopped run is no failure of any worker, but it did not finish.
    int exitCode = failed || stopped ? 1 : 0;
    if (account.m_declaredSilent) {
        // Another worker gave the account, naming this one as the worker that stopped answering (a stopped process
        // that the job's abort woke), and ends the run; anything this worker said now would contradict it.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        abortRun();
    }
    if (account.m_reports) {
        if (!reportOutcomes(account.m_outcomes, *timeout))
            exitCode = 1;
        if (anySilent(account.m_outcomes))
            abortRun();
    } else if (account.m_outcomes.empty()) {
        // Neither worker 0 nor worker 1 took the outcome: this worker says it itself, and ends the run, which the
        // silent workers would keep from ending.
        if (outcome.m_kind == WorkerOutcome::Kind::Failed)
            tell("merix_mpi_run: worker %d of %d failed: %s\n", rank, workers, outcome.m_reason.c_str());
        tell("merix_mpi_run: worker 0 of %d stopped answering: it did not take worker %d's outcome.\n", workers, rank);
        abortRun();
    }
    // A signal after the run's last step (launchers end with 1 after one): the run itself is whole.
    if (account.m_reports && rank == 0 && !failed && !stopped && !g_signalTold && g_stopSignal != 0)
        tell("merix_mpi_run: %s came after the last frame: the run is complete.\n", signalName(g_stopSignal).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    if (fault.stopsAtEnd && fault.rank == rank)
        raise(SIGSTOP);
    MPI_Finalize();
    retellIfLauncherGone();
    return exitCode;
}
