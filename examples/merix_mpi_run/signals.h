// The stop signals of a run: SIGINT, SIGTERM and SIGHUP ask the run to stop after the step every worker is in.
#pragma once

#include <chrono>
#include <string>

namespace MpiRun {

/// SIGINT, SIGTERM and SIGHUP set the stop request instead of ending the process; the run stops at its next step's
/// end.
void installStopHandlers();

/// The signal that asked this worker to stop, 0 while none did: the first one, which names the stop (after Ctrl-C
/// the launcher sends SIGTERM too), or a SIGINT or SIGHUP that came within moments after a SIGTERM: the relay's
/// hand-on of the user's Ctrl-C (or hang-up), which the launcher's SIGTERM of the same Ctrl-C overtook.
int stopSignal();

/// stopSignal once it names the stop for good: a SIGTERM is waited on for the moments in which the SIGINT or SIGHUP it
/// may have overtaken still comes (a fraction of a second from its arrival, never longer).
int settledStopSignal();

/// The process that sent that signal (the launcher, the relay that hands on Ctrl-C, another process); 0 while none
/// came.
int stopSignalSender();

/// "SIGTERM", "SIGINT", "SIGHUP" or the number of another signal.
std::string signalName(int signal);

/// The stop request, waited for up to `bound` while there is none, then settled (settledStopSignal); 0 when none
/// came.
int awaitStopSignal(std::chrono::milliseconds bound);

} // namespace MpiRun
