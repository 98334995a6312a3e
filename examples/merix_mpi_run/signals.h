// The stop signals of a run: SIGINT, SIGTERM and SIGHUP ask the run to stop after the step every worker is in.
#pragma once

#include <chrono>
#include <string>

namespace MpiRun {

/// SIGINT, SIGTERM and SIGHUP set the stop request instead of ending the process; the run stops at its next step's
/// end.
void installStopHandlers();

/// The signal that asked this worker to stop, 0 while none did: the first one, which names the stop (after Ctrl-C
/// the launcher sends SIGTERM too).
int stopSignal();

/// The process that sent that signal (the launcher, the relay that hands on Ctrl-C, another process); 0 while none
/// came.
int stopSignalSender();

/// "SIGTERM", "SIGINT", "SIGHUP" or the number of another signal.
std::string signalName(int signal);

/// The stop request, waited for up to `bound` while there is none; 0 when none came.
int awaitStopSignal(std::chrono::milliseconds bound);

} // namespace MpiRun
