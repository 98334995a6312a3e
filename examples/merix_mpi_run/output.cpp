#include "output.h"

#include "signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace MpiRun {

namespace {

/// The launcher, whether it has begun to end the job and how often it continued this worker; only the handler
/// writes the latter two.
volatile pid_t s_launcher = 0;
volatile std::sig_atomic_t s_launcherEnding = 0;
volatile std::sig_atomic_t s_launcherContinues = 0;

/// The launcher's first step in ending the job (after a stop signal, or a worker's failure) is a SIGCONT to each
/// worker's process group, which wakes a stopped worker for the signals that follow; from then on it reads none of
/// its workers' output until it has killed them. A stop signal that the relay hands on reaches the worker before
/// that, while the launcher still forwards what the worker writes. The launcher also passes on the SIGCONT of a job
/// that was suspended (Ctrl-Z, then SIGCONT to the launcher): that one is followed by no stop signal.
extern "C" void noteContinue(int, siginfo_t* info, void*)
{
    if (info && info->si_pid == s_launcher) {
        s_launcherEnding = 1;
        s_launcherContinues = s_launcherContinues + 1;
    }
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

/// How long a line waits for the launcher to read it (waitUntilRead).
constexpr auto kLineRead = std::chrono::seconds(1);

/// How long a line said after a stop signal waits for the launcher to begin ending the job: it does so within
/// milliseconds of a signal it got; a signal sent to the worker alone brings no SIGCONT.
constexpr auto kLauncherEnds = std::chrono::seconds(1);

/// How long a worker waits at its end for the launcher to read the lines it kept or to be gone: the launcher reads
/// nothing while it passes a stop on (SIGTERM a second after the signal, SIGKILL a second later, 2 x
/// odls_base_sigkill_timeout in all), and its SIGKILL ends the wait before this bound.
constexpr auto kLauncherTakes = std::chrono::seconds(10);

/// Bytes this worker wrote on its standard error that the launcher has not read (0 for a terminal or a file).
int unreadErrors()
{
    int unread = 0;
    return ioctl(STDERR_FILENO, FIONREAD, &unread) == 0 ? unread : 0;
}

} // namespace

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

void waitUntilRead(int fd)
{
    const auto until = std::chrono::steady_clock::now() + kLineRead;
    int unread = 0;
    while (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < until)
        usleep(5000);
}

Output::Output()
{
    if (!std::getenv("OMPI_COMM_WORLD_SIZE"))
        return;
    m_launcher = getppid();
    // Appending: the launcher's own position is unknown here, and these are written only once it is gone.
    const auto openOf = [this](int fd) {
        const std::string path = "/proc/" + std::to_string(m_launcher) + "/fd/" + std::to_string(fd);
        return open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    };
    m_launcherOutput = openOf(STDOUT_FILENO);
    m_launcherErrors = openOf(STDERR_FILENO);
    s_launcher = m_launcher;
    struct sigaction action = {};
    action.sa_sigaction = &noteContinue;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGCONT, &action, nullptr);
}

Output::~Output()
{
    for (const int fd : { m_launcherOutput, m_launcherErrors })
        if (fd >= 0)
            close(fd);
}

int Output::launcherContinues() const
{
    return s_launcherContinues;
}

bool Output::everyWorkerRunsBeside() const
{
    const char* workers = std::getenv("OMPI_COMM_WORLD_SIZE");
    const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
    if (m_launcher == 0 || !workers || !local || std::strcmp(workers, local) != 0)
        return false;
    // The launcher's threads list the children each made.
    const std::string tasks = "/proc/" + std::to_string(m_launcher) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return false;
    int running = 0;
    while (const dirent* task = readdir(folder)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + task->d_name + "/children");
        for (long child = 0; children >> child;) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t nameEnd = line.rfind(')');
            if (nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] != 'Z'
                && line[nameEnd + 2] != 'X')
                ++running;
        }
    }
    closedir(folder);
    return running >= std::atoi(local);
}

bool Output::launcherGone() const
{
    return m_launcher != 0 && getppid() != m_launcher;
}

void Output::retellKept()
{
    for (const Kept& kept : m_kept) {
        const int fd = kept.fd == STDOUT_FILENO ? m_launcherOutput : m_launcherErrors;
        if (fd >= 0)
            writeWhole(fd, kept.line.data(), kept.line.size());
    }
    m_kept.clear();
}

void Output::say(int fd, const std::string& line)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (launcherGone()) {
        // After the lines the launcher dropped, in the order they were said.
        retellKept();
        const int launcherFd = fd == STDOUT_FILENO ? m_launcherOutput : m_launcherErrors;
        writeWhole(launcherFd >= 0 ? launcherFd : fd, line.data(), line.size());
        return;
    }
    // A stop signal the relay handed on comes a moment before the launcher, which got it too, begins to end the
    // job: a line said in between could be in the pipe, unread, when the launcher stops reading, and be neither
    // forwarded nor kept. It waits for the launcher's SIGCONT first.
    if (m_launcher != 0 && stopSignal() != 0 && s_launcherEnding == 0 && !m_noEndingComing) {
        const auto until = std::chrono::steady_clock::now() + kLauncherEnds;
        while (s_launcherEnding == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_noEndingComing = s_launcherEnding == 0;
    }
    const bool handed = writeWhole(fd, line.data(), line.size());
    m_handingFailed = m_handingFailed || !handed;
    if (m_launcher != 0 && (!handed || s_launcherEnding != 0))
        m_kept.push_back({ fd, line });
}

void Output::tell(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    say(STDERR_FILENO, line);
}

void Output::tellOutput(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    say(STDOUT_FILENO, line);
    // A launcher that has begun to end the job reads nothing more until its end (the kept lines are told then).
    if (m_launcher != 0 && s_launcherEnding == 0)
        waitUntilRead(STDOUT_FILENO);
}

void Output::retellIfLauncherGone()
{
    if (m_kept.empty())
        return;
    // The kept lines are still in this worker's pipes while the launcher passes the stop on, and a second signal
    // then ends the launcher before it read them: this worker stays until the launcher has read them or has gone
    // (the kept standard error comes last, after any kept standard output).
    const auto until = std::chrono::steady_clock::now() + kLauncherTakes;
    while (!launcherGone() && (m_handingFailed || unreadErrors() > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A launcher that is still there has taken them.
    if (launcherGone())
        retellKept();
    m_kept.clear();
}

} // namespace MpiRun
