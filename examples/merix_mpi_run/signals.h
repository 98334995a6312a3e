// The stop signals of a run: SIGINT and SIGTERM ask the run to stop after the step every worker is in.
#pragma once

#include <string>

namespace MpiRun {

/// SIGINT and SIGTERM set the stop request instead of ending the process; the run stops at its next step's end.
void installStopHandlers();

/// The signal that asked this worker to stop, 0 while none did: the first one, which names the stop (after Ctrl-C
/// the launcher sends SIGTERM too).
int stopSignal();

/// "SIGTERM", "SIGINT" or the number of another signal.
std::string signalName(int signal);

} // namespace MpiRun
