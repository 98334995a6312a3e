#include "signals.h"

#include <signal.h>

#include <time.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

namespace MpiRun {

namespace {

/// How long after a SIGTERM a SIGINT or SIGHUP still names the stop. mpirun passes Ctrl-C on as SIGTERM a second
/// later, but where it ends the job at once (a worker held in its end) its SIGTERM comes within milliseconds and can
/// overtake the relay's SIGINT of the same Ctrl-C; the user sent the SIGINT. Well within mpirun's second before it
/// kills the workers, so that the worker still says it.
constexpr std::int64_t kOvertakenNanoseconds = 300'000'000;

/// Only the handler writes them, the sender first.
volatile std::sig_atomic_t s_stopSignal = 0;
volatile std::sig_atomic_t s_stopSender = 0;
/// When the first stop signal came (CLOCK_MONOTONIC, nanoseconds).
std::atomic<std::int64_t> s_stopCame { 0 };
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler writes it");

std::int64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

extern "C" void requestStop(int signal, siginfo_t* info, void*)
{
    if (s_stopSignal != 0) {
        // The user's SIGINT or SIGHUP that mpirun's SIGTERM overtook names the stop; any other later signal does not.
        const bool overtaken = s_stopSignal == SIGTERM && (signal == SIGINT || signal == SIGHUP)
            && monotonicNanoseconds() - s_stopCame.load() < kOvertakenNanoseconds;
        if (!overtaken)
            return;
    } else {
        s_stopCame.store(monotonicNanoseconds());
    }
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

int settledStopSignal()
{
    // A SIGTERM may still give way to the SIGINT or SIGHUP it overtook.
    while (s_stopSignal == SIGTERM && monotonicNanoseconds() - s_stopCame.load() < kOvertakenNanoseconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    return settledStopSignal();
}

} // namespace MpiRun
