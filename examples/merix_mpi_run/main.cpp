// Runs a saved scene on several workers:
//
//     mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]
//
// Every worker starts Open MPI, installs the engine's Open MPI backend, opens the same saved scene and simulates the
// frames FIRST to LAST (default: frame 0 to the frame of the scene's simulation end) together with the others, each
// its own box of the scene; the first worker prints a progress line per frame, with the particles of every worker
// and the balance of their load, and writes the frames as a run on one worker writes them. A FIRST frame that is
// neither the scene's start nor stored is refused before anything is written. When a worker fails, it tells the
// others, whose waits end at once; the first worker then prints which worker failed and why. Exits with 0 when every
// worker finished, else with 1; 2 for wrong arguments, 3 when Open MPI cannot start with the thread level the engine
// needs. Started without mpirun it runs the scene on one worker.
//
// SIGINT and SIGTERM (Ctrl-C, a scheduler's time limit, mpirun passing either on) stop the run after the step that
// every worker is in: the frames written so far stay, the scene is closed as after a finished run, so its folder's
// lock is released, the first worker says at which frame the run stopped, and every worker exits with 1. The workers
// agree after every step, so a signal that reaches only some of them stops them all.
//
// Each worker takes OMP_NUM_THREADS threads (all processors when unset): give workers that share a machine their
// share, e.g. `mpirun -n 2 --bind-to none -x OMP_NUM_THREADS=4`.
//
// For the tests of a failing worker, MERIX_MPI_RUN_FAULT="RANK:FRAME" makes worker RANK fail in the middle of the
// first step after frame FRAME.

#include "core/objects/post_processing_whitelist.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <mpi.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Merix;
using OpenMpi::WorkerOutcome;

struct Arguments
{
    QString scene;
    std::optional<int> first;
    std::optional<int> last;
};

std::optional<int> frameArgument(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 100000000)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<Arguments> parseArguments(int argc, char** argv)
{
    if (argc != 2 && argc != 4)
        return std::nullopt;
    Arguments arguments;
    arguments.scene = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (argc == 4) {
        arguments.first = frameArgument(argv[2]);
        arguments.last = frameArgument(argv[3]);
        if (!arguments.first || !arguments.last || *arguments.first > *arguments.last)
            return std::nullopt;
    }
    return arguments;
}

/// The worker and frame of MERIX_MPI_RUN_FAULT, when it is set.
struct Fault
{
    int rank = -1;
    int frame = 0;
};

Fault faultFromEnvironment()
{
    Fault fault;
    if (const char* text = std::getenv("MERIX_MPI_RUN_FAULT"))
        if (std::sscanf(text, "%d:%d", &fault.rank, &fault.frame) != 2)
            fault.rank = -1;
    return fault;
}

/// The signal that asked this worker to stop, 0 while none did; only the handler writes it.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void requestStop(int signal)
{
    g_stopSignal = signal;
}

/// SIGINT and SIGTERM set the stop request instead of ending the process; the run stops at its next step's end.
void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = &requestStop;
    sigemptyset(&action.sa_mask);
    // A file write the signal interrupts goes on: the run stops between steps, never inside a frame's file.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

/// The stop request of any worker after the step all have just made (the first worker's in rank order), 0 when no
/// worker got one: every worker stops after the same step, also when the signal reached only some of them.
int agreedStopSignal(Core::MPI::World& world)
{
    const std::int32_t own = g_stopSignal;
    std::int32_t agreed = own;
    world.queueReduceGlobally(own, agreed, [](std::int32_t sofar, std::int32_t next) { return sofar ? sofar : next; });
    world.waitForMessages("Agree on a stop request");
    return agreed;
}

/// "SIGTERM", "SIGINT" or the number of another signal.
std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(signal);
    }
}

/// "   particles per worker 5210 5208 5207, fastest / slowest 0.93": worker 0's record of the balancing passes
/// since the last frame (the particles at the last pass; the least over the most computing time of the workers).
std::string balanceText(Core::MPI::World& world)
{
    const Core::MPI::World::BalanceRecord balance = world.takeBalanceRecord();
    if (balance.m_particles.size() < 2)
        return {};
    std::string text = "   particles per worker";
    for (const double particles : balance.m_particles)
        text += " " + std::to_string(static_cast<long long>(particles));
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, ", fastest / slowest %.2f", balance.fastestSlowestRatio());
    return text + ratio;
}

/// Tells the other workers that this one failed, unless it only stopped for another's failure; from then on this
/// worker's transfers end at once, so that nothing it still does (finishing the scene) sends them a stray message.
void announceUnlessStopped(OpenMpi::OpenMpiWorld& channel, const char* cause)
{
    if (!channel.peerFailure())
        channel.announceFailure(cause);
}

/// Opens the scene and simulates the range on this worker, with the others; throws on any failure, which the other
/// workers have been told of when it was this worker's own. Returns the signal that stopped the run early, else 0.
int runScene(const Arguments& arguments, bool reports, const Fault& fault, OpenMpi::OpenMpiWorld& channel)
{
    Core::SceneHandler handler;
    Core::Version version;
    Core::Scene* scene = handler.openScene(Core::SceneBuilder(), arguments.scene, &version, nullptr, false);
    if (!scene)
        throw std::runtime_error("Cannot open the scene " + arguments.scene.toStdString() + ".");
    Core::SceneState& state = scene->sceneState();
    const Core::FrameMapper& frames = state.m_simulationFrameMapper;
    const int first = arguments.first.value_or(0);
    const int last = arguments.last.value_or(frames.computeFrameNumber(scene->simulationEnd().toSeconds()));

    // As a run on one worker starts: from the first frame's saved state, refused before anything is written when
    // that frame is not stored or cannot be read, or the settings cannot run. Every worker decides alike.
    handler.requireStoredStartFrame(static_cast<unsigned>(first));
    handler.synchronizeWithModelFrame(static_cast<unsigned>(first), true);
    handler.startSimulationRun();
    Core::MPI::World& world = *Core::MPI::World::Instance();
    const int rank = static_cast<int>(world.ownNodeRank());
    int frame = frames.computeFrameNumber(state.m_time);
    if (fault.rank == rank)
        world.setLoadBalancingHook([&frame, fault, scene](Core::MPI::World& w) {
            if (frame >= fault.frame)
                throw std::runtime_error(
                    "MERIX_MPI_RUN_FAULT: the step after frame " + std::to_string(fault.frame) + " fails here.");
            return w.balanceLoad(scene);
        });
    const auto started = std::chrono::steady_clock::now();
    int stopSignal = 0;
    if (reports)
        std::printf("Simulating frames %d to %d of %s on %u worker(s).\n", first, last,
            arguments.scene.toLocal8Bit().constData(), world.implementation().numWorkers());
    try {
        while (frame < last) {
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
            if (frame < last)
                stopSignal = agreedStopSignal(world);
            if (stopSignal != 0)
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
    handler.finishSimulation();
    if (reports && stopSignal != 0)
        std::fprintf(stderr, "merix_mpi_run: the run was stopped by %s after frame %d of %d.\n",
            signalName(stopSignal).c_str(), frame, last);
    else if (reports)
        std::printf("Done simulating %d frames.\n", last - first);
    return stopSignal;
}

/// Worker 0's account of the run: each worker that failed on its own with its cause, each that stopped for another's
/// failure, each that did not report. Returns whether every worker succeeded.
bool reportOutcomes(const std::vector<WorkerOutcome>& outcomes)
{
    const auto workers = outcomes.size();
    int failed = 0;
    bool succeeded = true;
    for (std::size_t rank = 0; rank < workers; ++rank) {
        const WorkerOutcome& outcome = outcomes[rank];
        switch (outcome.m_kind) {
        case WorkerOutcome::Kind::Succeeded:
            continue;
        case WorkerOutcome::Kind::Failed:
            std::fprintf(
                stderr, "merix_mpi_run: worker %zu of %zu failed: %s\n", rank, workers, outcome.m_reason.c_str());
            ++failed;
            break;
        case WorkerOutcome::Kind::Stopped:
            std::fprintf(stderr, "merix_mpi_run: worker %zu of %zu stopped because worker %u failed.\n", rank, workers,
                outcome.m_cause);
            break;
        case WorkerOutcome::Kind::Silent:
            std::fprintf(
                stderr, "merix_mpi_run: worker %zu of %zu did not report how its part ended.\n", rank, workers);
            ++failed;
            break;
        }
        succeeded = false;
    }
    if (failed > 0)
        std::fprintf(stderr, "merix_mpi_run: the run failed on %d of %zu worker(s).\n", failed, workers);
    return succeeded;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    if (!OpenMpi::OpenMpiWorld::initialize(&argc, &argv)) {
        std::fprintf(stderr, "merix_mpi_run: Open MPI cannot give the serialised thread level the engine needs.\n");
        MPI_Finalize();
        return 3;
    }
    int rank = 0;
    int workers = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &workers);
    const std::optional<Arguments> arguments = parseArguments(argc, argv);
    if (!arguments) {
        if (rank == 0)
            std::fprintf(stderr, "usage: mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]\n");
        MPI_Finalize();
        return 2;
    }
    installStopHandlers();
    WorkerOutcome outcome;
    bool stopped = false;
    double timeout = 60.0;
    {
        QCoreApplication app(argc, argv);
        Core::MerixCore::registerCustomQVariantTypes();
        // The launcher places the workers; the engine binds no threads of its own.
        Core::ExecutableSettings::Instance()->init(false);
        Core::MPI::World& world = *Core::MPI::World::Instance();
        auto backend = std::make_unique<OpenMpi::OpenMpiPairWorld>();
        OpenMpi::OpenMpiWorld& channel = *backend;
        timeout = channel.getTimeout();
        world.setMPIImplementation(std::move(backend));
        try {
            stopped = runScene(*arguments, rank == 0, faultFromEnvironment(), channel) != 0;
        } catch (const std::exception& error) {
            outcome.m_reason = error.what();
            // The others' waits end with this cause instead of their time-outs.
            announceUnlessStopped(channel, error.what());
            if (const std::optional<OpenMpi::OpenMpiWorld::PeerFailure> peer = channel.peerFailure()) {
                outcome.m_kind = WorkerOutcome::Kind::Stopped;
                outcome.m_cause = peer->m_rank;
            } else {
                outcome.m_kind = WorkerOutcome::Kind::Failed;
            }
        }
        // The MPI thread stops before the workers meet on the outcome and Open MPI ends.
        world.setMPIImplementation(nullptr);
    }
    const std::vector<WorkerOutcome> outcomes = OpenMpi::exchangeOutcomes(outcome, timeout);
    // A stopped run is no failure of any worker, but it did not finish.
    int exitCode = outcome.m_kind == WorkerOutcome::Kind::Succeeded && !stopped ? 0 : 1;
    if (rank == 0) {
        if (!reportOutcomes(outcomes))
            exitCode = 1;
    } else if (outcome.m_kind == WorkerOutcome::Kind::Failed && outcomes.empty()) {
        // Worker 0 never took the outcome: this worker says it itself.
        std::fprintf(stderr, "merix_mpi_run: worker %d of %d failed: %s\n", rank, workers, outcome.m_reason.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    MPI_Finalize();
    return exitCode;
}
