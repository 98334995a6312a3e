#include "relay.h"

#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace MpiRun {

namespace {

using Clock = std::chrono::steady_clock;

/// What the worker writes on the relay's pipe.
struct StageMessage
{
    Stage stage;
    double timeout;
};

/// How often the relay looks at its worker.
constexpr auto kLook = std::chrono::milliseconds(200);
/// A look that comes this much later than planned means the relay itself was stopped (Ctrl-Z stops the launcher's
/// process group, the relay with it): the stop it measured says nothing of the worker's.
constexpr auto kRelayStopped = std::chrono::seconds(2);
/// How much longer than the time-out a worker that is not stopped waits in Open MPI's start before its relay tells
/// that the start did not complete: a worker stopped there is named by its own relay first, which lets the others'
/// relays speak for kOthersTell and then ends the job, which the launcher takes a second to pass on.
constexpr double kStartGraceSeconds = 4.0;
/// How long a relay that told of its worker lets the relays of the other workers tell theirs (workers that came to
/// Open MPI's start, which started within moments of each other, or that were stopped together) before it ends its
/// worker, and with it the job.
constexpr auto kOthersTell = std::chrono::seconds(1);

/// Who has the last word, in a page the worker and its relay share: the relay, once it named the worker, or the
/// worker, once it went into its last words.
enum class RelayState : int { Running = 0, Named = 1, LastWords = 2 };
using SharedState = std::atomic<RelayState>;
static_assert(SharedState::is_always_lock_free, "the state is shared between two processes");

/// How long the relay that ended a worker in its last words waits for it to be gone before it names it.
constexpr auto kWorkerGone = std::chrono::seconds(1);

/// The worker the relay serves; written before the relay starts.
volatile pid_t s_relayedWorker = 0;

extern "C" void relayInterrupt(int signal)
{
    kill(s_relayedWorker, signal);
}

/// Whether the process is stopped (SIGSTOP; a debugger's stop is state 't' and left alone): the state field of
/// /proc/<pid>/stat, after the command's name.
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

/// What the worker stopped in and what it did not do, for the relay's line.
const char* stopText(Stage stage)
{
    switch (stage) {
    case Stage::Starting:
        return "while Open MPI started the job: it did not start";
    case Stage::SettingUp:
        return "while it set up the scene: it did not set up the scene";
    case Stage::Running:
    case Stage::Ending:
        break;
    }
    return "after its run had ended: it did not end";
}

/// Says `line` on the worker's standard error, which the launcher forwards (on the launcher's own standard error once
/// the launcher has gone), and waits for the launcher to read it before the worker is killed, whose end the launcher
/// reports in its own words: the line comes first.
void tellLine(const char* line, int length, int launcherErrors)
{
    if (length <= 0)
        return;
    if (writeWhole(STDERR_FILENO, line, static_cast<std::size_t>(length)))
        waitUntilRead(STDERR_FILENO);
    else if (launcherErrors >= 0)
        writeWhole(launcherErrors, line, static_cast<std::size_t>(length));
}

const char* rankText()
{
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    return rank ? rank : "?";
}

const char* sizeText()
{
    const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
    return size ? size : "?";
}

/// Says `line`, lets the other workers' relays say theirs (kOthersTell) and kills the worker, which ends the job.
/// The launcher's end of the job continues every stopped worker, whose relay would then see it running: workers
/// stopped together (a node's, or a job's stopped by hand) reach their bounds together and are each named first.
/// A worker in its last words is killed first and named once it has gone: continued in between, it would say its
/// own last line after this one. The launcher reads the line before it reports the worker's end, since it forwards a
/// worker's output until every holder of its pipes, this relay too, has closed them.
[[noreturn]] void tellAndEnd(pid_t worker, SharedState& state, const char* line, int length, int launcherErrors)
{
    RelayState running = RelayState::Running;
    if (state.compare_exchange_strong(running, RelayState::Named)) {
        tellLine(line, length, launcherErrors);
        usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kOthersTell).count()));
        kill(worker, SIGKILL);
        _exit(0);
    }
    prctl(PR_SET_PDEATHSIG, 0);
    kill(worker, SIGKILL);
    const auto until = Clock::now() + kWorkerGone;
    while (getppid() == worker && Clock::now() < until)
        usleep(5000);
    tellLine(line, length, launcherErrors);
    _exit(0);
}

/// Names the stopped worker and ends it.
[[noreturn]] void endTheStoppedWorker(pid_t worker, SharedState& state, Stage stage, double timeout, int launcherErrors)
{
    char line[320];
    const int length = std::snprintf(line, sizeof line,
        "merix_mpi_run: worker %s of %s stopped answering %s within the time-out of %.0f s, and the job ends.\n",
        rankText(), sizeText(), stopText(stage), timeout);
    tellAndEnd(worker, state, line, length, launcherErrors);
}

/// Tells that Open MPI's start did not complete though this worker came to it, and ends the worker, which ends the
/// job: another worker never came (stopped before its program ran, a node that did not start it), and the workers
/// that came wait for it where nothing of theirs has a time-out. Each worker that came says so for itself.
[[noreturn]] void endTheWaitingWorker(pid_t worker, SharedState& state, double timeout, int launcherErrors)
{
    char line[320];
    const int length = std::snprintf(line, sizeof line,
        "merix_mpi_run: Open MPI's start did not complete within the time-out of %.0f s: worker %s of %s came to it "
        "and waited for the others, and the job ends.\n",
        timeout, rankText(), sizeText());
    tellAndEnd(worker, state, line, length, launcherErrors);
}

/// The relay's watch (Relay's class comment): looks at the worker every kLook, and ends it once it has been stopped
/// for its stage's bound.
[[noreturn]] void watch(int pipe, pid_t worker, SharedState& state, double timeout, int launcherErrors)
{
    Stage stage = Stage::Starting;
    bool seenStopped = false;
    Clock::time_point stoppedSince;
    Clock::time_point lastLook = Clock::now();
    // Open MPI's start began as the relay did.
    Clock::time_point startingSince = lastLook;
    for (;;) {
        struct pollfd ready = { pipe, POLLIN, 0 };
        const int polled = poll(pipe >= 0 ? &ready : nullptr, pipe >= 0 ? 1 : 0,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kLook).count()));
        if (polled > 0) {
            StageMessage message {};
            const ssize_t got = read(pipe, &message, sizeof message);
            if (got == static_cast<ssize_t>(sizeof message)) {
                stage = message.stage;
                timeout = message.timeout;
                seenStopped = false;
            } else if (got == 0) {
                // The worker is on its way out; the parent-death signal ends the relay.
                close(pipe);
                pipe = -1;
            }
        }
        const Clock::time_point now = Clock::now();
        const bool relayWasStopped = now - lastLook > kRelayStopped;
        // The relay's own stop (with the launcher's group) does not count as the start's time.
        if (relayWasStopped)
            startingSince += now - lastLook;
        lastLook = now;
        const bool workerStopped = stage != Stage::Running && !relayWasStopped && processStopped(worker);
        if (stage == Stage::Starting && !workerStopped && !relayWasStopped
            && std::chrono::duration<double>(now - startingSince).count() >= timeout + kStartGraceSeconds)
            endTheWaitingWorker(worker, state, timeout, launcherErrors);
        if (!workerStopped) {
            seenStopped = false;
            continue;
        }
        if (!seenStopped) {
            seenStopped = true;
            stoppedSince = now;
            continue;
        }
        const double bound = timeout + (stage == Stage::Ending ? kEndGraceSeconds : 0.0);
        if (std::chrono::duration<double>(now - stoppedSince).count() >= bound)
            endTheStoppedWorker(worker, state, stage, timeout, launcherErrors);
    }
}

} // namespace

Relay::Relay(int launcherErrors, double timeout)
{
    if (!std::getenv("OMPI_COMM_WORLD_SIZE"))
        return;
    const pid_t worker = getpid();
    const pid_t launcherGroup = getpgid(getppid());
    // A worker already in the launcher's group gets Ctrl-C itself; its relay only watches it.
    const bool relaysInterrupts = launcherGroup > 0 && launcherGroup != getpgrp();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    void* page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    auto* state = new (page) SharedState(RelayState::Running);
    s_relayedWorker = worker;
    const pid_t relay = fork();
    if (relay != 0) {
        close(ends[0]);
        if (relay > 0) {
            m_pid = relay;
            m_pipe = ends[1];
            m_state = page;
        } else {
            close(ends[1]);
            munmap(page, sizeof(SharedState));
        }
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != worker || (relaysInterrupts && setpgid(0, launcherGroup) != 0))
        _exit(0);
    // The launcher forwards the worker's output until every holder of its pipes has closed them: the relay keeps
    // only the worker's standard error, for its line, and ends with the worker.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != ends[0] && fd != launcherErrors)
            close(fd);
    struct sigaction action = {};
    action.sa_handler = relaysInterrupts ? &relayInterrupt : SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    // A hang-up of the terminal reaches its job, and the launcher passes it on as SIGTERM: handed on, the run names
    // it.
    sigaction(SIGHUP, &action, nullptr);
    // A launcher that has gone makes the line's write fail instead of ending the relay.
    signal(SIGPIPE, SIG_IGN);
    watch(ends[0], worker, *state, timeout, launcherErrors);
}

Relay::~Relay()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    close(m_pipe);
    munmap(m_state, sizeof(SharedState));
}

void Relay::enter(Stage stage, double timeout)
{
    const StageMessage message { stage, timeout };
    if (m_pipe >= 0 && write(m_pipe, &message, sizeof message) < 0) { }
}

void Relay::enterLastWords()
{
    if (!m_state)
        return;
    RelayState running = RelayState::Running;
    auto& state = *static_cast<SharedState*>(m_state);
    if (!state.compare_exchange_strong(running, RelayState::LastWords) && running == RelayState::Named)
        kill(getpid(), SIGKILL);
}

} // namespace MpiRun
