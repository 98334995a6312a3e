// The run itself: the scene opened and simulated on this worker, with the others.
#pragma once

#include "arguments.h"

namespace Merix::OpenMpi {
class OpenMpiWorld;
}

namespace MpiRun {

class Output;
class Relay;

/// How the run ended on this worker.
struct RunResult
{
    /// The signal that stopped the run early, else 0.
    int stopSignal = 0;
    /// The first worker told of a signal that came during the run (one that came with the last step too).
    bool signalTold = false;
};

/// Opens the scene and simulates the range on this worker, with the others; the first worker (`reports`) prints
/// the progress and the run's end. Throws on any failure, which the other workers have been told of when it was
/// this worker's own. Tells the relay when the steps start.
RunResult runScene(const Arguments& arguments, bool reports, const Fault& fault, Merix::OpenMpi::OpenMpiWorld& channel,
    Output& output, Relay& relay);

/// Tells the other workers that this one failed, unless it only stopped for another's failure; from then on this
/// worker's transfers end at once, so that nothing it still does (finishing the scene) sends them a stray message.
void announceUnlessStopped(Merix::OpenMpi::OpenMpiWorld& channel, const char* cause);

} // namespace MpiRun
