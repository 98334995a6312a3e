// Preloaded (LD_PRELOAD) into a test's script, or merix_mpi_run's workers, by test_stored_data_commit.py, it stands
// between the engine and the system calls that put files in place: rename, link, unlink and the syncs (renameat,
// renameat2, linkat, unlinkat, fsync, fdatasync). The script arms it through ctypes (merix_faults_arm) and it then
// counts those calls, writes each one to a trace file (its number, the call and its paths), and at the k-th (a run of a
// change counted once names the calls of its steps: the same run takes the same calls again):
//   "count"    lets it run (the trace alone tells which call is which step of a change);
//   "snapshot" first copies the folder `root` into "<snapshots>/<k>" (its lock file left out), as the folder stands
//              just before the call: what a process killed there (SIGKILL, a power cut after the writes before it
//              reached the disk) leaves behind; then lets it run, at each call merix_faults_snapshot_at names;
//   "kill"     ends the process with SIGKILL before the call;
//   "eio"      fails the call with EIO without making it.
// merix_faults_without_links(1) makes every link fail with EPERM and every file of no name (O_TMPFILE) fail with
// EOPNOTSUPP, as on a file system without hard links (vfat, exFAT, some network file systems).
// In a process that no script arms (a worker of merix_mpi_run), MERIX_FILE_FAULTS_SLOW_STAGED=<ms> in its environment
// makes each rename of a staged file ("__saveas__", "__crop__") wait that long first: a change that an opening
// finishes then takes seconds, in which another process that reads the folder meets it under way.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

enum class Mode { Off, Count, Snapshot, Kill, Eio };

std::atomic<Mode> mode { Mode::Off };
std::atomic<long> calls { 0 };
std::atomic<long> faultAt { 0 };
std::atomic<bool> withoutLinks { false };
std::mutex traceMutex;
std::string tracePath;
std::string snapshotRoot;
std::string snapshotFolder;
std::set<long> snapshotCalls;
/// The library's own file work (the trace, the snapshots) is neither counted nor failed.
thread_local bool inside = false;

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void snapshot(long number)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target = fs::path(snapshotFolder) / std::to_string(number);
    fs::create_directories(target, error);
    for (auto entry = fs::recursive_directory_iterator(snapshotRoot, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const fs::path relative = fs::relative(entry->path(), snapshotRoot, error);
        if (entry->path().filename() == "scene.lock")
            continue;
        const fs::path copy = target / relative;
        if (entry->is_symlink())
            fs::copy_symlink(entry->path(), copy, error);
        else if (entry->is_directory())
            fs::create_directories(copy, error);
        else
            fs::copy_file(entry->path(), copy, error);
        error.clear();
    }
}

/// Counts a call and says what becomes of it: 0 to make it, an errno to fail it with.
int account(const char* call, const char* first, const char* second)
{
    if (inside)
        return 0;
    const Mode current = mode.load();
    if (current == Mode::Off)
        return 0;
    inside = true;
    const long number = ++calls;
    {
        const std::lock_guard<std::mutex> lock(traceMutex);
        if (!tracePath.empty()) {
            if (FILE* trace = std::fopen(tracePath.c_str(), "a")) {
                std::fprintf(trace, "%ld\t%s\t%s\t%s\n", number, call, first ? first : "", second ? second : "");
                std::fclose(trace);
            }
        }
        if (current == Mode::Snapshot && snapshotCalls.count(number) != 0)
            snapshot(number);
    }
    inside = false;
    if (number != faultAt.load())
        return 0;
    if (current == Mode::Kill)
        raise(SIGKILL);
    return current == Mode::Eio ? EIO : 0;
}

std::string descriptorPath(int descriptor)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

/// Waits before a rename of a staged file where MERIX_FILE_FAULTS_SLOW_STAGED asks for it.
void slowStaged(const char* from)
{
    static const long milliseconds = [] {
        const char* setting = std::getenv("MERIX_FILE_FAULTS_SLOW_STAGED");
        return setting ? std::atol(setting) : 0L;
    }();
    if (milliseconds <= 0 || !from)
        return;
    const char* name = std::strrchr(from, '/');
    name = name ? name + 1 : from;
    if (std::strstr(name, "__saveas__") || std::strstr(name, "__crop__"))
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int failWith(int error)
{
    errno = error;
    return -1;
}

/// The system's open (`name`: "open" or "open64"), refusing a file of no name where links fail.
int openFile(const char* name, const char* path, int flags, va_list arguments)
{
    using Open = int (*)(const char*, int, ...);
    static const Open realOpen = next<Open>("open");
    static const Open realOpen64 = next<Open>("open64");
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t permissions = (flags & O_CREAT) || unnamed ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    if (withoutLinks && unnamed)
        return failWith(EOPNOTSUPP);
    return (std::strcmp(name, "open") == 0 ? realOpen : realOpen64)(path, flags, permissions);
}

} // namespace

extern "C" {

/// Arms the library: `how` is "count", "snapshot", "kill" or "eio", `at` the call that is killed or failed, `trace`
/// the file each call is written to (empty: none), `root` and `snapshots` the folder snapshot and where its copies go.
/// Counting starts anew.
void merix_faults_arm(const char* how, long at, const char* trace, const char* root, const char* snapshots)
{
    const std::lock_guard<std::mutex> lock(traceMutex);
    tracePath = trace ? trace : "";
    snapshotRoot = root ? root : "";
    snapshotFolder = snapshots ? snapshots : "";
    calls = 0;
    faultAt = at;
    snapshotCalls.clear();
    const std::string kind = how ? how : "";
    mode = kind == "count"   ? Mode::Count
        : kind == "snapshot" ? Mode::Snapshot
        : kind == "kill"     ? Mode::Kill
        : kind == "eio"      ? Mode::Eio
                             : Mode::Off;
}

/// After merix_faults_arm("snapshot", ...): the folder is snapshot before call `at` too.
void merix_faults_snapshot_at(long at)
{
    const std::lock_guard<std::mutex> lock(traceMutex);
    snapshotCalls.insert(at);
}

/// Stops counting; the calls counted since the library was armed.
long merix_faults_disarm()
{
    mode = Mode::Off;
    return calls.load();
}

void merix_faults_without_links(int on)
{
    withoutLinks = on != 0;
}

int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    slowStaged(from);
    if (const int error = account("rename", from, to))
        return failWith(error);
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    slowStaged(from);
    if (const int error = account("rename", from, to))
        return failWith(error);
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    slowStaged(from);
    if (const int error = account("rename", from, to))
        return failWith(error);
    return real(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("link");
    if (const int error = account("link", from, to))
        return failWith(error);
    if (withoutLinks)
        return failWith(EPERM);
    return real(from, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (const int error = account("link", from, to))
        return failWith(error);
    if (withoutLinks)
        return failWith(EPERM);
    return real(fromFolder, from, toFolder, to, flags);
}

int unlink(const char* path)
{
    static const auto real = next<int (*)(const char*)>("unlink");
    if (const int error = account("unlink", path, nullptr))
        return failWith(error);
    return real(path);
}

int unlinkat(int folder, const char* path, int flags)
{
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    if ((flags & AT_REMOVEDIR) == 0)
        if (const int error = account("unlink", path, nullptr))
            return failWith(error);
    return real(folder, path, flags);
}

int fsync(int descriptor)
{
    static const auto real = next<int (*)(int)>("fsync");
    if (const int error = account("fsync", descriptorPath(descriptor).c_str(), nullptr))
        return failWith(error);
    return real(descriptor);
}

int fdatasync(int descriptor)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    if (const int error = account("fsync", descriptorPath(descriptor).c_str(), nullptr))
        return failWith(error);
    return real(descriptor);
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openFile("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openFile("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}

} // extern "C"
