#include "run.h"

#include "output.h"
#include "relay.h"
#include "signals.h"

#include "core/objects/post_processing_whitelist.h"
#include "core/persistence/scene_file_refusal.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"
#include "mpi/open_mpi_world.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace MpiRun {

using namespace Merix;

namespace {

/// The stop request of any worker after the step all have just made (the first worker's in rank order), 0 when no
/// worker got one: every worker stops after the same step, also when the signal reached only some of them.
int agreedStopSignal(Core::MPI::World& world)
{
    const std::int32_t own = settledStopSignal();
    std::int32_t agreed = own;
    world.queueReduceGlobally(own, agreed, [](std::int32_t sofar, std::int32_t next) { return sofar ? sofar : next; });
    world.waitForMessages("Agree on a stop request");
    return agreed;
}

/// "   particles per worker 5210 5208 5207, compute time least / most 0.93": worker 0's record of the balancing
/// passes since the last frame (the particles at the last pass; the least over the most computing time of the
/// workers). Not the domain's statistic "fastest / slowest ratio", which the balancer takes over its window.
std::string balanceText(Core::MPI::World& world)
{
    const Core::MPI::World::BalanceRecord balance = world.takeBalanceRecord();
    if (balance.m_particles.size() < 2)
        return {};
    std::string text = "   particles per worker";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) where a literal is added to a temporary string.
    for (const double particles : balance.m_particles) {
        text += ' ';
        text += std::to_string(static_cast<long long>(particles));
    }
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, ", compute time least / most %.2f", balance.computeTimeLeastOverMost());
    return text + ratio;
}

/// Notes in `result` that the range first..last is simulated whole, every frame and the frame record written;
/// `lastStepSignal` is the stop signal that came with its last step (0 for none or not known).
void noteComplete(int first, int last, int lastStepSignal, Output& output, RunResult& result)
{
    result.complete = true;
    result.launcherContinuesAtEnd = output.launcherContinues();
    result.stopSignal = 0;
    result.frames = last - first;
    result.lastFrame = last;
    result.lastStepSignal = lastStepSignal;
}

} // namespace

void announceUnlessStopped(OpenMpi::OpenMpiWorld& channel, const char* cause)
{
    if (!channel.peerFailure())
        channel.announceFailure(cause);
}

namespace {

/// How far the steps came.
struct Steps
{
    int first = 0;
    int last = 0;
    /// The frame reached.
    int frame = 0;
    /// The agreed stop request after the last step made.
    int signal = 0;
    /// False for a range with nothing to simulate.
    bool ran = false;
};

/// The run's scene part: opens the scene, simulates the range and closes the scene again, which releases its
/// folder's lock.
Steps simulateRange(const Arguments& arguments, bool reports, const Fault& fault, OpenMpi::OpenMpiWorld& channel,
    Output& output, Relay& relay, RunResult& result)
{
    Steps steps;
    Core::SceneHandler handler;
    // A change of the stored data cut short (a killed save-as) is finished or undone first, by worker 0 while the
    // others wait, or refused on every worker: the scene file may be one of its staged files. Then a file that is
    // missing, a folder, a FIFO or unreadable fails the worker with its cause.
    Core::SceneSerializer::recoverStoredDataOfSceneFile(arguments.scene, &handler);
    Core::refuseUnopenableSceneFile(arguments.scene);
    Core::Version version;
    Core::Scene* scene = handler.openScene(Core::SceneBuilder(), arguments.scene, &version, nullptr, false);
    if (!scene)
        throw std::runtime_error("Cannot open the scene " + arguments.scene.toStdString() + ".");
    Core::MPI::World& world = *Core::MPI::World::Instance();
    const int rank = static_cast<int>(world.ownNodeRank());
    if (fault.stops(Fault::Point::SetUp, rank))
        raise(SIGSTOP);
    // The relay leaves a worker alone that is not stopped: the others' waits run out of time, and the worker answers
    // late.
    if (fault.stops(Fault::Point::Hold, rank))
        std::this_thread::sleep_for(std::chrono::duration<double>(world.implementation().getTimeout() + 2.0));
    Core::SceneState& state = scene->sceneState();
    const Core::FrameMapper& frames = state.m_simulationFrameMapper;
    const int first = arguments.first.value_or(0);
    const int last = arguments.last.value_or(frames.computeFrameNumber(scene->simulationEnd().toSeconds()));
    steps.first = first;
    steps.last = last;

    // As a run on one worker starts: from the first frame's saved state, refused before anything is written when
    // the range cannot be run (its start frame not stored, or its files missing), the frame cannot be read, or the
    // settings cannot run. Every worker decides alike. A range with nothing to simulate changes nothing.
    if (!handler.checkRunRange(first, last)) {
        if (reports)
            std::printf(
                "Nothing to simulate from frame %d to frame %d: the stored frames stay as they are.\n", first, last);
        return steps;
    }
    handler.synchronizeWithModelFrame(static_cast<unsigned>(first), true);
    handler.startSimulationRun();
    int frame = frames.computeFrameNumber(state.m_time);
    const bool stepFails = fault.stops(Fault::Point::Step, rank);
    const auto failStep = [&frame, fault] {
        if (frame >= fault.frame)
            throw std::runtime_error(
                "MERIX_MPI_RUN_FAULT: the step after frame " + std::to_string(fault.frame) + " fails here.");
    };
    if (stepFails)
        world.setLoadBalancingHook([failStep, scene](Core::MPI::World& w) {
            failStep();
            return w.balanceLoad(scene);
        });
    // One worker balances nothing: its step fails before it begins.
    const bool failsAlone = stepFails && world.implementation().numWorkers() == 1;
    const auto started = std::chrono::steady_clock::now();
    if (reports)
        std::printf("Simulating frames %d to %d of %s on %u worker(s).\n", first, last,
            arguments.scene.toLocal8Bit().constData(), world.implementation().numWorkers());
    relay.enter(Stage::Running, world.implementation().getTimeout());
    try {
        while (frame < last) {
            if (failsAlone)
                failStep();
            handler.updateSimAndSynchronizeSceneState(true, Core::PostProcessingWhitelist());
            const int reached = frames.computeFrameNumber(state.m_time);
            if (reports && reached != frame) {
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                std::printf("frame %5d of %d   time %8.4f s   wall %8.1f s%s\n", reached, last, state.m_time, seconds,
                    balanceText(world).c_str());
                std::fflush(stdout);
            }
            frame = reached;
            if (frame >= last && fault.stops(Fault::Point::Last, rank))
                raise(SIGSTOP);
            // Also after the last step: a signal during the last frame's write is told, as the run's end.
            try {
                result.stopSignal = agreedStopSignal(world);
            } catch (const Core::MPI::TimeoutException&) {
                // The first worker has written the last frame and the frame record before this agreement: a worker
                // that never sent its part of it stopped once the run was whole, and is named as after its run.
                if (rank == 0 && frame >= last)
                    noteComplete(first, last, 0, output, result);
                throw;
            }
            if (result.stopSignal != 0)
                break;
        }
    } catch (const std::exception& error) {
        world.setLoadBalancingHook({});
        announceUnlessStopped(channel, error.what());
        // The scene leaves the simulating state and saves its statistics also after an error, as far as it can
        // without the other workers.
        try {
            handler.finishSimulation();
        } catch (const std::exception&) { }
        throw;
    }
    world.setLoadBalancingHook({});
    // A signal that came with the last step stops nothing: the run is whole. Every worker knows it from the last
    // agreement, which the first worker joined with every frame and the record written: a worker that stops from
    // here on stops after the run, also the first one before it says so.
    steps.ran = true;
    steps.frame = frame;
    steps.signal = result.stopSignal;
    // Noted before the scene's close, which waits for the others once more (the deleted particles' gather): a run
    // that is whole says so also when a worker stops there.
    if (frame >= last)
        noteComplete(first, last, steps.signal, output, result);
    else
        result.launcherContinuesAtEnd = output.launcherContinues();
    handler.finishSimulation();
    return steps;
}

} // namespace

void runScene(const Arguments& arguments, bool reports, const Fault& fault, OpenMpi::OpenMpiWorld& channel,
    Output& output, Relay& relay, RunResult& result)
{
    const Steps steps = simulateRange(arguments, reports, fault, channel, output, relay, result);
    if (!steps.ran)
        return;
    if (fault.stops(Fault::Point::Done, static_cast<int>(channel.ownNodeRank())))
        raise(SIGSTOP);
    if (reports && !result.complete) {
        output.tell("merix_mpi_run: the run was stopped by %s after frame %d of %d.\n",
            signalName(steps.signal).c_str(), steps.frame, steps.last);
        result.signalTold = true;
    }
}

void tellRunComplete(Output& output, RunResult& result)
{
    output.tellOutput("Done simulating %d frames.\n", result.frames);
    if (result.lastStepSignal != 0)
        output.tell("merix_mpi_run: %s came with the last frame: the run is complete, every frame to %d is written.\n",
            signalName(result.lastStepSignal).c_str(), result.lastFrame);
    result.signalTold = result.lastStepSignal != 0;
}

} // namespace MpiRun
