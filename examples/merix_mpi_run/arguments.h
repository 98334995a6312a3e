// What merix_mpi_run is asked to do: the command line, and the settings it reads from the environment (the
// time-out, the test hook of a failing or stopped worker).
#pragma once

#include <QtCore/QString>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace MpiRun {

struct Arguments
{
    QString scene;
    std::optional<int> first;
    std::optional<int> last;
    /// Why the command line was refused, naming the argument; empty when it was taken.
    std::string refused;
    /// -h or --help: the usage text is all that is asked for.
    bool help = false;
};

inline constexpr const char* kUsageLine = "usage: mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]\n";

inline constexpr const char* kUsageText
    = "\n"
      "Runs the saved scene SCENE.mxscene on the N workers that mpirun starts (on one worker without mpirun), from\n"
      "frame FIRST to frame LAST (default: frame 0 to the scene's simulation end), and writes the frames into the\n"
      "scene's data folder as a run on one worker writes them. FIRST is the scene's start or a stored frame.\n"
      "\n"
      "  -h, --help   print this text and exit\n"
      "\n"
      "Settings, which mpirun's -x passes on to the workers:\n"
      "  OMP_NUM_THREADS=N          threads of each worker (default: all processors)\n"
      "  MERIX_MPI_RUN_TIMEOUT=S    seconds without a worker's answer before the run ends (default 60)\n"
      "  MERIX_MPI_RUN_BALANCE=B    what the workers' boxes follow: \"time\", their computing time (default), or\n"
      "                             \"particles\", their liquid particles, so that a run and a resume of it repeat\n"
      "                             themselves bit for bit\n"
      "\n"
      "SIGINT (Ctrl-C), SIGTERM and SIGHUP stop the run after the step every worker is in, with the frames written\n"
      "so far.\n"
      "Exits with 0 when every worker finished, 1 when the run failed, was refused or was stopped, 2 for a command\n"
      "line or setting it cannot take, 3 when Open MPI cannot start: under a file size limit (ulimit -f) below the\n"
      "4 MiB of its shared-memory files, or without the thread level the engine needs.\n";

Arguments parseArguments(int argc, char** argv);

/// MERIX_MPI_RUN_TIMEOUT in seconds, or the backend's default when it is unset; nothing for a value that is not a
/// whole number of seconds from 1 to 4294967295 (the backend's wait limit).
std::optional<double> timeoutFromEnvironment();

/// MERIX_MPI_RUN_BALANCE: whether the workers' boxes follow their liquid particles ("particles") rather than their
/// computing time ("time", the default when it is unset); nothing for another value.
std::optional<bool> particleBalancingFromEnvironment();

/// The launcher's rank of this worker (OMPI_COMM_WORLD_RANK), known before Open MPI starts; -1 without a launcher.
int launchedRank();

/// Why Open MPI cannot start under this process's file size limit ("ulimit -f", RLIMIT_FSIZE), in the line that
/// refuses the run; empty when it can. Its shared-memory files take 4 MiB each (the data store of the launcher's
/// process-management interface, and each worker's transport segment 8 bytes more when there are several): under a
/// smaller limit the start is killed by SIGXFSZ, fails with Open MPI's messages alone or hangs.
std::string fileSizeLimitRefusal();

/// MERIX_MPI_RUN_FAULT, the hook of the tests of a failing or stopped worker: "RANK:FRAME" makes worker RANK fail in
/// the middle of the first step after frame FRAME; "RANK:start", "RANK:setup", "RANK:last", "RANK:done" and
/// "RANK:end" stop it (SIGSTOP) as it goes into Open MPI's start, once it has opened the scene, after the range's last
/// step before it sends its part of the agreement that follows it, once the run is complete and its scene finished
/// (where the first worker goes on to say "Done"), and as it goes into Open MPI's end; "RANK:hold" holds it once it
/// has opened the scene, without stopping it (a sleep, as a long system call holds a worker), for the time-out and 2 s
/// more, and then lets it go on. RANK may list several workers, "0,2:start", which then do it alike.
struct Fault
{
    enum class Point { None, Step, Start, SetUp, Last, Done, End, Hold };
    std::vector<int> ranks;
    Point point = Point::None;
    /// The frame after which the step fails (Point::Step).
    int frame = 0;

    /// Whether worker `workerRank` stops at `where`.
    bool stops(Point where, int workerRank) const
    {
        return point == where && std::find(ranks.begin(), ranks.end(), workerRank) != ranks.end();
    }
};

Fault faultFromEnvironment();

} // namespace MpiRun
