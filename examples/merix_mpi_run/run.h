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
    /// Every worker agreed after the range's last step, or on the first worker one never sent its part of that
    /// agreement: the first worker had written every frame and the frame record by then, so the run is whole
    /// whatever happens to any worker from here on. Also false for a range with nothing to simulate.
    bool complete = false;
    /// The launcher's SIGCONTs to this worker by then (Output::launcherContinues): one more later is the launcher
    /// beginning to end the job, as after a stop signal it got.
    int launcherContinuesAtEnd = 0;
    /// The frames the run simulated, and the stop signal that came with the last step (0 for none), for the first
    /// worker's "Done" line (tellRunComplete).
    int frames = 0;
    int lastFrame = 0;
    int lastStepSignal = 0;
};

/// Opens the scene and simulates the range on this worker, with the others, into `result`; the first worker
/// (`reports`) prints the progress and, once the scene is closed again (its folder's lock released), where a signal
/// stopped the run.
/// Throws on any failure, which the other workers have been told of when it was this worker's own; `result` then
/// says how far the run had come. Tells the relay when the steps start.
void runScene(const Arguments& arguments, bool reports, const Fault& fault, Merix::OpenMpi::OpenMpiWorld& channel,
    Output& output, Relay& relay, RunResult& result);

/// The first worker's "Done simulating N frames." of a complete run, and the signal that came with its last step.
void tellRunComplete(Output& output, RunResult& result);

/// Tells the other workers that this one failed, unless it only stopped for another's failure; from then on this
/// worker's transfers end at once, so that nothing it still does (finishing the scene) sends them a stray message.
void announceUnlessStopped(Merix::OpenMpi::OpenMpiWorld& channel, const char* cause);

} // namespace MpiRun
