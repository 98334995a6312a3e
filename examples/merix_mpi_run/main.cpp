// Runs a saved scene on several workers:
//
//     mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]
//
// Every worker starts Open MPI, installs the engine's Open MPI backend, opens the same saved scene and simulates the
// frames FIRST to LAST (default: frame 0 to the frame of the scene's simulation end) together with the others, each
// its own box of the scene; the first worker prints a progress line per frame and the frames are written as a run
// on one worker writes them. Exits with 0 when every worker finished, else with 1 after each failed worker has
// printed its cause; 2 for wrong arguments, 3 when Open MPI cannot start with the thread level the engine needs.
// Started without mpirun it runs the scene on one worker.
//
// Each worker takes OMP_NUM_THREADS threads (all processors when unset): give workers that share a machine their
// share, e.g. `mpirun -n 2 -x OMP_NUM_THREADS=4`.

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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace Merix;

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

/// Opens the scene and simulates the range on this worker, with the others; throws on any failure.
void runScene(const Arguments& arguments, bool reports)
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
    // that frame cannot be read or the settings cannot run.
    handler.synchronizeWithModelFrame(static_cast<unsigned>(first), true);
    handler.startSimulationRun();
    const auto started = std::chrono::steady_clock::now();
    if (reports)
        std::printf("Simulating frames %d to %d of %s on %u worker(s).\n", first, last,
            arguments.scene.toLocal8Bit().constData(), Core::MPI::World::Instance()->implementation().numWorkers());
    int frame = frames.computeFrameNumber(state.m_time);
    try {
        while (frame < last) {
            handler.updateSimAndSynchronizeSceneState(true, Core::PostProcessingWhitelist());
            const int reached = frames.computeFrameNumber(state.m_time);
            if (reports && reached != frame) {
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                std::printf("frame %5d of %d   time %8.4f s   wall %8.1f s\n", reached, last, state.m_time, seconds);
                std::fflush(stdout);
            }
            frame = reached;
        }
    } catch (...) {
        // The scene leaves the simulating state and saves its statistics also after an error.
        handler.finishSimulation();
        throw;
    }
    handler.finishSimulation();
    if (reports)
        std::printf("Done simulating %d frames.\n", last - first);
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
    int failed = 0;
    {
        QCoreApplication app(argc, argv);
        Core::MerixCore::registerCustomQVariantTypes();
        // The launcher places the workers; the engine binds no threads of its own.
        Core::ExecutableSettings::Instance()->init(false);
        Core::MPI::World& world = *Core::MPI::World::Instance();
        world.setMPIImplementation(std::make_unique<OpenMpi::OpenMpiPairWorld>());
        try {
            runScene(*arguments, rank == 0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "merix_mpi_run: worker %d of %d failed: %s\n", rank, workers, error.what());
            failed = 1;
        }
        // The MPI thread stops before the workers meet on the outcome and Open MPI ends.
        world.setMPIImplementation(nullptr);
    }
    int failedWorkers = 0;
    MPI_Allreduce(&failed, &failedWorkers, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (failedWorkers > 0 && rank == 0)
        std::fprintf(stderr, "merix_mpi_run: the run failed on %d of %d worker(s).\n", failedWorkers, workers);
    MPI_Finalize();
    return failedWorkers > 0 ? 1 : 0;
}
