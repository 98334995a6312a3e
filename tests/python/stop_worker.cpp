// Preloaded (LD_PRELOAD) into merix_mpi_run's workers by test_mpi_run.py, it stops, holds or kills one worker where a
// node can stop outside the program's own code, at a moment MERIX_STOP_AT names in the worker MERIX_STOP_RANK (by its
// OMPI_COMM_WORLD_RANK):
//
//   load          as the program is loaded, before main and so before the worker's relay exists
//   send:TAG      as the worker first posts a send with the MPI tag TAG (a tag of the workers' last exchange)
//   sent:TAG      right after that send is posted
//   sendbytes:N   as the worker posts a send of exactly N bytes (a column of a gather: the item count times its size)
//   bcast:N       as the worker posts a broadcast of exactly N bytes (worker 0's result of the agreement after each
//                 step, 4 bytes: every worker has sent it its part by then)
//   finalize      as the worker goes into MPI_Finalize
//   write:TEXT    as the worker writes a line that starts with TEXT on its standard output or error
//   open:FOLDER   as the worker opens a file in a folder whose path ends with FOLDER (a file written whole is opened
//                 as a file of no name in its folder)
//   link:PREFIX   as the worker links a file under a name that starts with PREFIX, or under an engine temporary
//                 ".merix-tmp-<tag>.<name>" whose name does (the name a file written whole gets beside the one it
//                 replaces, before its rename over it)
//   rename:NAME   as the worker renames a file onto the name NAME
//
// MERIX_STOP_AFTER=PATH counts only the moments once the file PATH exists (a frame's file), and MERIX_STOP_COUNT=N
// takes the N-th of them (default the first). MERIX_STOP_HOW says what happens: "stop" (SIGSTOP, the default;
// MERIX_STOP_FOR=SECONDS continues it that much later, as a paused node goes on), "hang" (sleeps for good, as a frozen
// node holds a process without stopping it) or "kill" (SIGKILL, as the memory killer or a lost node ends it).
// MERIX_STOP_TARGET=RANK does it to that worker instead (its process id read from $PID_FOLDER/pid.RANK), and the worker
// at the moment goes on. "hang:TAG" is "send:TAG" held. MERIX_STOP_PID_FILE, when set, takes the process id of the
// worker that stops, is held or is killed just before. A killed worker's shared-memory segment, which it cannot remove
// itself, is removed as it is killed.

#include <dlfcn.h>
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool chosenWorker()
{
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    const char* chosen = std::getenv("MERIX_STOP_RANK");
    return rank && chosen && std::strcmp(rank, chosen) == 0;
}

/// The moment's kind ("send", "open", ...) is `kind`, and its argument, after the colon, is returned; null for
/// another moment or another worker.
const char* momentArgument(const char* kind)
{
    const char* at = std::getenv("MERIX_STOP_AT");
    const std::size_t length = std::strlen(kind);
    if (!at || !chosenWorker())
        return nullptr;
    if (std::strcmp(kind, "send") == 0 && std::strncmp(at, "hang:", 5) == 0)
        return at + 5;
    if (std::strncmp(at, kind, length) != 0 || (at[length] != ':' && at[length] != '\0'))
        return nullptr;
    return at[length] == ':' ? at + length + 1 : at + length;
}

void writePid(pid_t pid)
{
    const char* path = std::getenv("MERIX_STOP_PID_FILE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    if (length > 0 && write(fd, text, static_cast<std::size_t>(length)) < 0) { }
    close(fd);
}

pid_t targetPid()
{
    const char* target = std::getenv("MERIX_STOP_TARGET");
    const char* folder = std::getenv("PID_FOLDER");
    if (!target || !folder)
        return getpid();
    char path[4096];
    std::snprintf(path, sizeof path, "%s/pid.%s", folder, target);
    FILE* file = std::fopen(path, "r");
    int pid = 0;
    if (file) {
        if (std::fscanf(file, "%d", &pid) != 1)
            pid = 0;
        std::fclose(file);
    }
    return pid > 0 ? pid : getpid();
}

/// Continues `pid` MERIX_STOP_FOR seconds from now, from a small process of its own that holds none of the worker's
/// files (the launcher forwards a worker's output until every holder of its pipes has closed them).
void continueLater(pid_t pid)
{
    const char* seconds = std::getenv("MERIX_STOP_FOR");
    if (!seconds)
        return;
    const double wait = std::atof(seconds);
    if (fork() != 0)
        return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd = 0; fd < 1024; ++fd)
        close(fd);
    usleep(static_cast<useconds_t>(wait * 1e6));
    kill(pid, SIGCONT);
    _exit(0);
}

/// Whether this is the moment: the MERIX_STOP_COUNT-th time a call of the chosen worker matched once the file
/// MERIX_STOP_AFTER exists.
bool countedMoment()
{
    static int seen = 0;
    const char* after = std::getenv("MERIX_STOP_AFTER");
    if (after && access(after, F_OK) != 0)
        return false;
    const char* count = std::getenv("MERIX_STOP_COUNT");
    return ++seen == (count ? std::atoi(count) : 1);
}

/// The shared-memory segment of the worker `pid` (rank `rank`) that Open MPI placed in /dev/shm, as its mapping names
/// it; empty when there is none. A worker killed outright cannot remove it.
std::string ownSegment(pid_t pid, const char* rank)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE* maps = std::fopen(path, "r");
    if (!maps || !rank)
        return {};
    const std::string end = std::string(".") + rank;
    std::string found;
    char line[4096];
    while (found.empty() && std::fgets(line, sizeof line, maps)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        const std::size_t start = text.find("/dev/shm/vader_segment.");
        if (start != std::string::npos && text.size() >= end.size()
            && text.compare(text.size() - end.size(), end.size(), end) == 0)
            found = text.substr(start);
    }
    std::fclose(maps);
    return found;
}

void actNow()
{
    const char* how = std::getenv("MERIX_STOP_HOW");
    const char* at = std::getenv("MERIX_STOP_AT");
    const bool hang = (how && std::strcmp(how, "hang") == 0) || (at && std::strncmp(at, "hang:", 5) == 0);
    const bool killing = how && std::strcmp(how, "kill") == 0;
    const pid_t pid = targetPid();
    writePid(pid);
    if (killing) {
        const char* target = std::getenv("MERIX_STOP_TARGET");
        const std::string segment = ownSegment(pid, target ? target : std::getenv("OMPI_COMM_WORLD_RANK"));
        if (!segment.empty())
            unlink(segment.c_str());
        kill(pid, SIGKILL);
        return;
    }
    if (hang && pid == getpid()) {
        for (;;)
            sleep(1000);
    }
    continueLater(pid);
    kill(pid, SIGSTOP);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

[[gnu::constructor]] void stopAtLoad()
{
    if (momentArgument("load") && countedMoment())
        actNow();
}

/// The base name of `path`.
const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool endsWith(const char* text, const char* end)
{
    const std::size_t length = std::strlen(text);
    const std::size_t endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}

int openedThrough(const char* path, int flags, va_list arguments)
{
    using Open = int (*)(const char*, int, ...);
    static const Open open = next<Open>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(arguments, int));
    if (const char* folder = momentArgument("open");
        folder && path && (flags & O_TMPFILE) == O_TMPFILE && endsWith(path, folder) && countedMoment())
        actNow();
    return open(path, flags, mode);
}

/// The name a temporary ".merix-tmp-<tag>.<name>" stands for (the engine's temporaries), else the name itself.
const char* namedFile(const char* name)
{
    constexpr const char* kMark = ".merix-tmp-";
    if (std::strncmp(name, kMark, std::strlen(kMark)) != 0)
        return name;
    const char* dot = std::strchr(name + std::strlen(kMark), '.');
    return dot ? dot + 1 : name;
}

} // namespace

extern "C" int MPI_Isend(const void* buffer, int count, MPI_Datatype type, int destination, int tag,
    MPI_Comm communicator, MPI_Request* request)
{
    using Isend = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*);
    static const Isend isend = next<Isend>("MPI_Isend");
    const char* before = momentArgument("send");
    const char* after = momentArgument("sent");
    const char* bytes = momentArgument("sendbytes");
    if (before && std::atoi(before) == tag && countedMoment())
        actNow();
    if (bytes && type == MPI_BYTE && count == std::atoi(bytes) && countedMoment())
        actNow();
    const int result = isend(buffer, count, type, destination, tag, communicator, request);
    if (after && std::atoi(after) == tag && countedMoment())
        actNow();
    return result;
}

extern "C" int MPI_Ibcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm communicator,
    MPI_Request* request)
{
    using Ibcast = int (*)(void*, int, MPI_Datatype, int, MPI_Comm, MPI_Request*);
    static const Ibcast ibcast = next<Ibcast>("MPI_Ibcast");
    if (const char* bytes = momentArgument("bcast");
        bytes && type == MPI_BYTE && count == std::atoi(bytes) && countedMoment())
        actNow();
    return ibcast(buffer, count, type, root, communicator, request);
}

extern "C" int MPI_Finalize()
{
    using Finalize = int (*)();
    static const Finalize finalize = next<Finalize>("MPI_Finalize");
    if (momentArgument("finalize") && countedMoment())
        actNow();
    return finalize();
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write written = next<Write>("write");
    if (const char* text = momentArgument("write"); text && (fd == STDOUT_FILENO || fd == STDERR_FILENO)
        && count >= std::strlen(text) && std::memcmp(buffer, text, std::strlen(text)) == 0 && countedMoment())
        actNow();
    return written(fd, buffer, count);
}

extern "C" int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openedThrough(path, flags, arguments);
    va_end(arguments);
    return fd;
}

// The same call on this system (64-bit offsets throughout).
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const Linkat linked = next<Linkat>("linkat");
    if (const char* prefix = momentArgument("link");
        prefix && std::strncmp(namedFile(baseName(to)), prefix, std::strlen(prefix)) == 0 && countedMoment())
        actNow();
    return linked(fromFolder, from, toFolder, to, flags);
}

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const Rename renamed = next<Rename>("rename");
    if (const char* name = momentArgument("rename"); name && std::strcmp(baseName(to), name) == 0 && countedMoment())
        actNow();
    return renamed(from, to);
}
