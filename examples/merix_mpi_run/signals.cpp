#include "signals.h"

#include <signal.h>

#include <csignal>
#include <thread>

namespace MpiRun {

namespace {

/// Only the handler writes them, the sender first.
volatile std::sig_atomic_t s_stopSignal = 0;
volatile std::sig_atomic_t s_stopSender = 0;

extern "C" void requestStop(int signal, siginfo_t* info, void*)
{
    if (s_stopSignal != 0)
        return;
    s_stopSender = info ? info->si_pid : 0;
    s_stopSignal = signal;
}

} // namespace

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_sigaction = &requestStop;
    // The three share the handler: one of them at a time.
    sigemptyset(&action.sa_mask);
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&action.sa_mask, stop);
    // A file write the signal interrupts goes on: the run stops between steps, never inside a frame's file.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
        sigaction(stop, &action, nullptr);
}

int stopSignal()
{
    return s_stopSignal;
}

int stopSignalSender()
{
    return s_stopSender;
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
