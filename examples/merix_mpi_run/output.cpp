#include "output.h"

#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace MpiRun {

namespace {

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

/// How long a worker whose launcher stopped taking its lines waits for the launcher to be gone before it tells them
/// itself: the launcher closes its files on its way out, a moment before it is gone.
constexpr auto kLauncherLeaving = std::chrono::seconds(2);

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
}

Output::~Output()
{
    for (const int fd : { m_launcherOutput, m_launcherErrors })
        if (fd >= 0)
            close(fd);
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
    const bool handed = writeWhole(fd, line.data(), line.size());
    m_handingFailed = m_handingFailed || !handed;
    if (m_launcher != 0 && (!handed || stopSignal() != 0))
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
}

void Output::retellIfLauncherGone()
{
    if (m_kept.empty())
        return;
    if (m_handingFailed) {
        const auto until = std::chrono::steady_clock::now() + kLauncherLeaving;
        while (!launcherGone() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A launcher that is still there forwards what it held once this worker has ended.
    if (launcherGone())
        retellKept();
    m_kept.clear();
}

} // namespace MpiRun
