// Preloaded (LD_PRELOAD) into merix_mpi_run's workers by test_mpi_run.py, it stops one worker (SIGSTOP) where a node
// can stop outside the program's own code: as the program is loaded, before main and so before the worker's relay
// exists (MERIX_STOP_AT=load), or as the worker first posts a send with the MPI tag TAG (MERIX_STOP_AT=send:TAG, the
// tag of a message of the workers' last exchange); MERIX_STOP_AT=hang:TAG holds it there without stopping it, as a
// frozen node holds a process (it sleeps for good). MERIX_STOP_RANK names the worker by its OMPI_COMM_WORLD_RANK;
// MERIX_STOP_PID_FILE, when set, takes its process id just before it stops.

#include <dlfcn.h>
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool chosenWorker()
{
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    const char* chosen = std::getenv("MERIX_STOP_RANK");
    return rank && chosen && std::strcmp(rank, chosen) == 0;
}

void stopHere(bool hang)
{
    if (const char* path = std::getenv("MERIX_STOP_PID_FILE")) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[32];
            const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
            if (length > 0 && write(fd, text, static_cast<std::size_t>(length)) < 0) { }
            close(fd);
        }
    }
    if (!hang) {
        raise(SIGSTOP);
        return;
    }
    for (;;)
        sleep(1000);
}

/// The tag of MERIX_STOP_AT=send:TAG or hang:TAG, -1 for another stop.
int stopTag()
{
    const char* at = std::getenv("MERIX_STOP_AT");
    if (at && (std::strncmp(at, "send:", 5) == 0 || std::strncmp(at, "hang:", 5) == 0))
        return std::atoi(at + 5);
    return -1;
}

[[gnu::constructor]] void stopAtLoad()
{
    const char* at = std::getenv("MERIX_STOP_AT");
    if (at && std::strcmp(at, "load") == 0 && chosenWorker())
        stopHere(false);
}

} // namespace

extern "C" int MPI_Isend(const void* buffer, int count, MPI_Datatype type, int destination, int tag,
    MPI_Comm communicator, MPI_Request* request)
{
    using Isend = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*);
    static const Isend next = reinterpret_cast<Isend>(dlsym(RTLD_NEXT, "MPI_Isend"));
    static bool stopped = false;
    if (!stopped && tag == stopTag() && chosenWorker()) {
        stopped = true;
        stopHere(std::strncmp(std::getenv("MERIX_STOP_AT"), "hang:", 5) == 0);
    }
    return next(buffer, count, type, destination, tag, communicator, request);
}
