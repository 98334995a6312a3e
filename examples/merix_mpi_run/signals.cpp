#include "signals.h"

#include <signal.h>

#include <csignal>
#include <thread>

namespace MpiRun {

namespace {

/// Only the handler writes it.
volatile std::sig_atomic_t s_stopSignal = 0;

extern "C" void requestStop(int signal)
{
    if (s_stopSignal == 0)
        s_stopSignal = signal;
}

} // namespace

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = &requestStop;
    sigemptyset(&action.sa_mask);
    // A file write the signal interrupts goes on: the run stops between steps, never inside a frame's file.
    action.sa_flags = SA_RESTART;
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
        sigaction(stop, &action, nullptr);
}

int stopSignal()
{
    return s_stopSignal;
}

std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

int awaitStopSignal(std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (s_stopSignal == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s_stopSignal;
}

} // namespace MpiRun
