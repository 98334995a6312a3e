#include "core/utility/file_size_signal.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace Merix::Core {

namespace {

// This process changed the signal from its default (a forked child inherits both).
std::atomic<bool> g_ignoredByEngine { false };

bool setAction(void (*handler)(int))
{
    struct sigaction action
    { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGXFSZ, &action, nullptr) == 0;
}

bool currentActionIs(void (*handler)(int))
{
    struct sigaction current
    { };
    return sigaction(SIGXFSZ, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0
        && current.sa_handler == handler;
}

} // namespace

void ignoreFileSizeSignal()
{
    if (currentActionIs(SIG_DFL) && setAction(SIG_IGN))
        g_ignoredByEngine = true;
}

void restoreFileSizeSignal()
{
    if (g_ignoredByEngine.exchange(false) && currentActionIs(SIG_IGN))
        setAction(SIG_DFL);
}

} // namespace Merix::Core
