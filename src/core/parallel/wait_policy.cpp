#include "core/parallel/wait_policy.h"

#include "core/parallel/wait_start.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace Merix::Core::OMP {

namespace {

std::string_view trimmedWaitSetting(const char* text)
{
    std::string_view value(text);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())) != 0)
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0)
        value.remove_suffix(1);
    return value;
}

bool equalsIgnoringCase(std::string_view value, std::string_view word)
{
    if (value.size() != word.size())
        return false;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i])
            return false;
    return true;
}

constexpr unsigned long long kEndlessSpin = ~0ULL;

/// The number of turns a spin count names, kEndlessSpin for "infinite"; none when the run time cannot read it.
/// A count with a unit ("10k") multiplies its digits by the unit.
std::optional<unsigned long long> spinTurns(const char* spinCount)
{
    if (spinCount == nullptr)
        return std::nullopt;
    const std::string_view count = trimmedWaitSetting(spinCount);
    if (equalsIgnoringCase(count, "infinite") || equalsIgnoringCase(count, "infinity"))
        return kEndlessSpin;
    const std::size_t digits = std::min(count.size(), count.find_first_not_of("0123456789"));
    if (digits == 0)
        return std::nullopt;
    unsigned long long turns = 0;
    for (char digit : count.substr(0, digits))
        turns = turns > (kEndlessSpin - 9) / 10 ? kEndlessSpin : turns * 10 + static_cast<unsigned>(digit - '0');
    unsigned long long unit = 1;
    if (digits < count.size()) {
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(count[digits])));
        const std::string_view letters = "kmgt";
        for (std::size_t power = 0; power < letters.size(); ++power)
            if (letters[power] == letter)
                for (std::size_t i = 0; i <= power; ++i)
                    unit *= 1000ULL;
    }
    return turns > kEndlessSpin / unit ? kEndlessSpin : turns * unit;
}

/// LLVM's and Intel's run times' spin before a waiting thread sleeps (blockTimeMilliseconds).
using BlockTime = std::optional<long long>;

/// A judgement of the settings this process's run time started with, by the rules of the run time that serves it.
bool judgedAtStart(bool (*gcc)(const char*, const char*), bool (*llvm)(BlockTime))
{
    const WaitSettings& settings = startWaitSettings();
    if (settings.gccWaits())
        return gcc(settings.waitPolicyText(), settings.spinCountText());
    return llvm(blockTimeMilliseconds(settings.waitPolicyText(), settings.blockTimeText()));
}

// A spin longer than this many milliseconds outlasts a time slice of the host.
constexpr long long kTimeSliceMilliseconds = 3;
// An idle team that spins longer than this many milliseconds keeps its processors busy between two jobs.
constexpr long long kLongIdleSpinMilliseconds = 100;

bool blockTimeSleepsAtOnce(BlockTime milliseconds)
{
    return milliseconds && *milliseconds == 0;
}

bool blockTimeSpinsLongWhenIdle(BlockTime milliseconds)
{
    return !milliseconds || *milliseconds > kLongIdleSpinMilliseconds;
}

bool blockTimeSpinsThroughPreemption(BlockTime milliseconds)
{
    return !milliseconds || *milliseconds > kTimeSliceMilliseconds;
}

const char* makerName(RunTimeMaker maker)
{
    switch (maker) {
    case RunTimeMaker::Gcc:
        return "GCC's";
    case RunTimeMaker::Llvm:
        return "LLVM's";
    case RunTimeMaker::Intel:
        return "Intel's";
    }
    return "another";
}

/// "LLVM's OpenMP run time (/usr/lib/llvm-14/lib/libomp.so.5)".
std::string runTimeText(const LoadedRunTime& runTime)
{
    std::string text = std::string(makerName(runTime.maker)) + " OpenMP run time";
    if (!runTime.file.empty())
        text += " (" + runTime.file + ")";
    return text;
}

} // namespace

bool threadsSleepBetweenRegions(const char* waitPolicy, const char* spinCount)
{
    if (const std::optional<unsigned long long> turns = spinTurns(spinCount))
        return *turns == 0;
    return waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "passive");
}

bool teamSleepsBetweenRegions()
{
    static const bool sleeps = judgedAtStart(threadsSleepBetweenRegions, blockTimeSleepsAtOnce);
    return sleeps;
}

bool threadsSpinLongWhenIdle(const char* waitPolicy, const char* spinCount)
{
    constexpr unsigned long long kLongSpin = 10000000ULL;
    if (const std::optional<unsigned long long> turns = spinTurns(spinCount))
        return *turns > kLongSpin;
    return waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "active");
}

bool idleTeamsSpinLong()
{
    static const bool spins = judgedAtStart(threadsSpinLongWhenIdle, blockTimeSpinsLongWhenIdle);
    return spins;
}

bool threadsSpinThroughPreemption(const char* waitPolicy, const char* spinCount)
{
    constexpr unsigned long long kTimeSliceSpin = 100000ULL;
    if (const std::optional<unsigned long long> turns = spinTurns(spinCount))
        return *turns > kTimeSliceSpin;
    // The run time's default (no policy, or one it cannot read) spins 300,000 turns.
    return waitPolicy == nullptr || !equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "passive");
}

WaitSettings waitSettingsFrom(const char* waitPolicy, const char* spinCount, const char* procBind, const char* marker)
{
    WaitSettings settings;
    const auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    settings.waitPolicy = text(waitPolicy);
    settings.spinCount = text(spinCount);
    settings.procBind = text(procBind);
    settings.markerSeen = marker != nullptr;
    settings.engineSpinCount = marker != nullptr && spinCount != nullptr && std::string_view(marker) == spinCount;
    return settings;
}

std::optional<long long> blockTimeMilliseconds(const char* waitPolicy, const char* blockTime)
{
    constexpr long long kDefaultBlockTime = 200;
    if (blockTime != nullptr) {
        const std::string_view text = trimmedWaitSetting(blockTime);
        if (equalsIgnoringCase(text, "infinite") || equalsIgnoringCase(text, "infinity"))
            return std::nullopt;
        const std::size_t digits = std::min(text.size(), text.find_first_not_of("0123456789"));
        if (digits > 0 && digits <= 12) {
            long long milliseconds = 0;
            for (char digit : text.substr(0, digits))
                milliseconds = milliseconds * 10 + (digit - '0');
            return milliseconds;
        }
    }
    if (waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "passive"))
        return 0;
    if (waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "active"))
        return std::nullopt;
    return kDefaultBlockTime;
}

std::optional<RunTimeMaker> runTimeMakerOfFile(const std::string& file)
{
    const std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
    if (name.starts_with("libgomp.so") || name.starts_with("libgomp-"))
        return RunTimeMaker::Gcc;
    if (name.starts_with("libomp.so") || name.starts_with("libomp-"))
        return RunTimeMaker::Llvm;
    if (name.starts_with("libiomp5.so") || name.starts_with("libiomp5-"))
        return RunTimeMaker::Intel;
    return std::nullopt;
}

RunTimes loadedRunTimes()
{
    RunTimes runTimes;
    // The library's own binding of an OpenMP call: the loader bound all of them in one lookup, in the run time that
    // came first in the process's search order.
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &info) != 0 && info.dli_fname != nullptr) {
        runTimes.serving.file = info.dli_fname;
        runTimes.serving.maker = runTimeMakerOfFile(runTimes.serving.file).value_or(RunTimeMaker::Gcc);
    }
    dl_iterate_phdr(
        [](dl_phdr_info* loaded, std::size_t, void* data) {
            auto& found = *static_cast<RunTimes*>(data);
            const std::string file = loaded->dlpi_name != nullptr ? loaded->dlpi_name : "";
            const std::optional<RunTimeMaker> maker = runTimeMakerOfFile(file);
            if (maker && file != found.serving.file)
                found.others.push_back({ *maker, file });
            return 0;
        },
        &runTimes);
    return runTimes;
}

namespace {

WaitSettings recordWaitSettings()
{
    WaitSettings settings = waitSettingsFrom(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"),
        std::getenv("OMP_PROC_BIND"), std::getenv(kEngineSpinCountMarker));
    if (const char* blockTime = std::getenv("KMP_BLOCKTIME"))
        settings.blockTime = blockTime;
    settings.runTimes = loadedRunTimes();
    // The run time has read them: what the process starts from here on sees the user's environment.
    withdrawEngineSpinCount();
    return settings;
}

/// Recorded once; startWithEngineWaitSetting adds why it did not start the program again, before any thread runs.
WaitSettings& recordedWaitSettings()
{
    static WaitSettings settings = recordWaitSettings();
    return settings;
}

// The core library is loaded right after the OpenMP run time (its dependency), before anything of it runs: the
// environment is still the one the run time read.
[[maybe_unused]] const WaitSettings& kRecordedAtLoad = recordedWaitSettings();

} // namespace

namespace {

/// How the threads of LLVM's or Intel's run time wait, serving the library in place of GCC's.
std::string describeBlockTimeWaits(const WaitSettings& settings)
{
    std::string gcc = "GCC's";
    for (const LoadedRunTime& other : settings.runTimes.others)
        if (other.maker == RunTimeMaker::Gcc)
            gcc += " (" + other.file + ")";
    std::string line = "Waiting OpenMP threads follow " + runTimeText(settings.runTimes.serving)
        + ", which the program loaded before " + gcc
        + " that the library was built with, and which runs the engine's parallel regions too: ";
    if (settings.waitPolicy || settings.blockTime) {
        line += "they wait as the process's";
        if (settings.waitPolicy)
            line += " OMP_WAIT_POLICY=" + *settings.waitPolicy;
        if (settings.blockTime)
            line += " KMP_BLOCKTIME=" + *settings.blockTime;
        line += " says";
    } else {
        line += "they spin for up to 200 ms (its default KMP_BLOCKTIME), then sleep";
    }
    line += "; GOMP_SPINCOUNT";
    if (settings.engineSpinCount)
        line += ", the engine's default included,";
    line += " does not reach it. A program linked with GCC's run time keeps the engine's wait (built with clang: "
            "-fopenmp=libgomp).";
    return line;
}

} // namespace

std::string describeWaitSettings(const WaitSettings& settings)
{
    std::string line;
    if (!settings.gccWaits()) {
        line = describeBlockTimeWaits(settings);
    } else if (settings.engineSpinCount) {
        line = "Waiting OpenMP threads spin for up to " + *settings.spinCount
            + " turns, then sleep (the engine's default; OMP_WAIT_POLICY or GOMP_SPINCOUNT choose another).";
    } else if (settings.waitPolicy || settings.spinCount) {
        line = "Waiting OpenMP threads follow the process's";
        if (settings.waitPolicy)
            line += " OMP_WAIT_POLICY=" + *settings.waitPolicy;
        if (settings.spinCount)
            line += " GOMP_SPINCOUNT=" + *settings.spinCount;
        line += ".";
    } else {
        line = "Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then "
               "sleep): ";
        if (settings.notStartedAgain.empty())
            line += "the run time was started before the engine could set its own.";
        else
            line += settings.notStartedAgain
                + ", so the engine did not start it again with its own (GOMP_SPINCOUNT or OMP_WAIT_POLICY sets one).";
    }
    if (settings.procBind)
        line += " Threads are placed by the process's OMP_PROC_BIND=" + *settings.procBind + ".";
    for (const LoadedRunTime& other : settings.runTimes.others) {
        // GCC's beside another serving one is named above, and idle.
        if (!settings.gccWaits() && other.maker == RunTimeMaker::Gcc)
            continue;
        // Appended piece by piece: GCC 12 reads an overflow into the temporary of `" " + runTimeText(other)`.
        line += ' ';
        line += runTimeText(other);
        line += " is loaded too";
        line += other.maker == settings.runTimes.serving.maker ? "."
                                                               : ", with threads of its own for code that uses it.";
    }
    return line;
}

namespace {

/// Whether `path` names the file the process runs now.
bool isRunningProgram(const std::string& path, const struct stat& running)
{
    struct stat there
    { };
    return !path.empty() && ::stat(path.c_str(), &there) == 0 && there.st_dev == running.st_dev
        && there.st_ino == running.st_ino;
}

/// The program file argv[0] names, as a shell or execvp finds it: a path when it holds a '/', else the first
/// executable file of that name in the folders of "PATH". Empty when it names none.
std::string programArgumentNames(const std::string& given)
{
    struct stat there
    { };
    if (given.find('/') != std::string::npos)
        return ::stat(given.c_str(), &there) == 0 ? given : std::string();
    const char* search = std::getenv("PATH");
    const std::string_view folders = search != nullptr ? search : "/bin:/usr/bin";
    for (std::size_t begin = 0; begin <= folders.size();) {
        const std::size_t end = std::min(folders.size(), folders.find(':', begin));
        const std::string_view folder = folders.substr(begin, end - begin);
        // An empty entry is the current folder.
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + given;
        if (::stat(candidate.c_str(), &there) == 0 && S_ISREG(there.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

/// Whether the file `running` is one of the shared objects the process loaded (the dynamic loader started as a
/// program runs its own file, which it also maps as the process's loader).
bool isLoadedObject(const struct stat& running)
{
    const auto visit = [](dl_phdr_info* loaded, std::size_t, void* data) {
        const auto& file = *static_cast<const struct stat*>(data);
        struct stat there
        { };
        return loaded->dlpi_name != nullptr && *loaded->dlpi_name != '\0' && ::stat(loaded->dlpi_name, &there) == 0
                && there.st_dev == file.st_dev && there.st_ino == file.st_ino
            ? 1
            : 0;
    };
    return dl_iterate_phdr(visit, const_cast<struct stat*>(&running)) != 0;
}

void setReason(std::string* why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
}

} // namespace

const WaitSettings& startWaitSettings()
{
    return recordedWaitSettings();
}

std::string programFileToStartAgain(const char* argv0, std::string* why)
{
    constexpr const char* kRunning = "/proc/self/exe";
    const std::string given = argv0 != nullptr ? argv0 : "";
    struct stat running
    { };
    if (given.empty() || ::stat(kRunning, &running) != 0) {
        setReason(why, given.empty() ? "the program gave no argv[0]" : "its running file cannot be looked at");
        return {};
    }
    // A process is named after the file it was started by: the name the user started it with (a link, a relative
    // path, a name found in PATH).
    const std::string named = programArgumentNames(given);
    if (!named.empty() && isRunningProgram(named, running))
        return named;
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(kRunning, error).string();
    const std::string another = "the process runs \"" + target + "\", not the program its argv[0] names (\"" + given
        + "\"): a loader or a tool runs it";
    if (named.empty()) {
        // A name of the starter's choosing that names no file (exec -a, a service manager's, the loader's --argv0):
        // the running file, unless that is the dynamic loader, one of the objects the process loaded.
        const bool runsTarget = !error && isRunningProgram(target, running);
        if (runsTarget && !isLoadedObject(running))
            return target;
        setReason(why, runsTarget ? another : "its argv[0] (\"" + given + "\") names no program file");
        return {};
    }
    const std::string namedFile = std::filesystem::weakly_canonical(named, error).string();
    // Replaced since it started (another file at its path): only the link still reaches the one that runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted) && target.substr(0, target.size() - kDeleted.size()) == namedFile)
        return kRunning;
    // Another file runs the program (the dynamic loader started as a program, a tool such as valgrind): started
    // again, that file would take the program's arguments for its own, or the program would run without the tool.
    // valgrind shows its client's path as the link's target.
    if (target.empty() || target == namedFile)
        setReason(why,
            "the process runs another file than the program its argv[0] names (\"" + given + "\")"
                + (target.empty() ? "" : ", as under valgrind"));
    else
        setReason(why, another);
    return {};
}

void startWithEngineWaitSetting(char** argv)
{
    WaitSettings& settings = recordedWaitSettings();
    // A marker seen at load means this is the started-again program (or the user set it): never start again.
    if (settings.engineSpinCount || settings.markerSeen
        || userChoseWaitSetting(settings.waitPolicyText(), settings.spinCountText()))
        return;
    const std::string program = programFileToStartAgain(argv != nullptr ? argv[0] : nullptr, &settings.notStartedAgain);
    if (program.empty() || !setEngineSpinCount())
        return;
    execv(program.c_str(), argv);
    const int error = errno;
    withdrawEngineSpinCount();
    settings.notStartedAgain = "starting \"" + program + "\" again failed (" + systemReason(error) + ")";
}

std::optional<ThreadSchedule> threadScheduleOfStat(std::string_view line)
{
    constexpr int kStateField = 3;
    constexpr int kThreadsField = 20;
    constexpr int kProcessorField = 39;
    // The fields after the name: the name may hold ") " itself, so its last ')' ends it.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(nameEnd + 1);
    ThreadSchedule schedule;
    const auto number = [](std::string_view word, int& value) {
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        return error == std::errc() && end == word.data() + word.size() && value >= 0;
    };
    for (int field = kStateField; field <= kProcessorField; ++field) {
        const std::size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(begin);
        const std::string_view word = rest.substr(0, std::min(rest.size(), rest.find_first_of(" \n")));
        rest.remove_prefix(word.size());
        if (field == kStateField) {
            if (word.size() != 1)
                return std::nullopt;
            schedule.state = word.front();
        } else if ((field == kThreadsField && !number(word, schedule.threads))
            || (field == kProcessorField && !number(word, schedule.processor))) {
            return std::nullopt;
        }
    }
    return schedule;
}

int runnableThreadsOfLoadAverage(std::string_view text)
{
    // "0.52 0.58 0.59 3/285 12345": the fourth field is the runnable threads over all threads.
    for (int field = 0; field < 3; ++field) {
        const std::size_t blank = text.find(' ');
        if (blank == std::string_view::npos)
            return -1;
        text.remove_prefix(blank + 1);
    }
    int runnable = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), runnable);
    return error == std::errc() && end != text.data() + text.size() && *end == '/' && runnable >= 0 ? runnable : -1;
}

namespace {

/// What a file of the kernel's process folders holds (NUL-terminated, up to size - 1 bytes), or false. Read with
/// plain calls: these files are the kernel's own, not input a scene can plant, and the checked opener's look at
/// each before it opens cost as much again per thread in a walk over the machine's threads.
bool readKernelFile(int folder, const char* path, char* buffer, std::size_t size)
{
    const int file = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t read = ::read(file, buffer, size - 1);
    ::close(file);
    if (read <= 0)
        return false;
    buffer[read] = '\0';
    return true;
}

/// The schedule in the stat file at `path` below `folder`; none for a thread that ended since it was listed.
std::optional<ThreadSchedule> scheduleAt(int folder, const char* path)
{
    char line[1024];
    return readKernelFile(folder, path, line, sizeof line) ? threadScheduleOfStat(line) : std::nullopt;
}

/// Calls `visit(id, folder)` with every numeric entry of the folder `path` below `parent` (process or thread ids)
/// and the folder's descriptor, until it returns false.
template <class Visit>
void forEachId(int parent, const char* path, Visit visit)
{
    const int folder = ::openat(parent, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        int id = 0;
        const char* name = entry->d_name;
        const char* nameEnd = name + std::strlen(name);
        const auto [end, error] = std::from_chars(name, nameEnd, id);
        if (error == std::errc() && end == nameEnd && id > 0 && !visit(id, folder))
            break;
    }
    ::closedir(listing);
}

std::optional<ThreadSchedule> scheduleOfThread(const OtherThread& thread)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", thread.pid, thread.tid);
    return scheduleAt(AT_FDCWD, path);
}

// A bound on the cost of one walk on a machine with very many threads (some 8 us a thread on a loaded host: 25,000
// threads); the walk is made only where the machine-wide count cannot tell, at most once in closeLookSpacing of its
// own cost.
constexpr std::chrono::milliseconds kMostWalkTime { 200 };

} // namespace

std::vector<int> processorsOfProcess()
{
    cpu_set_t process;
    CPU_ZERO(&process);
    bool known = false;
    // The union over the threads: the engine binds its team's threads to parts of the process's set, and the calling
    // thread may be one of them.
    forEachId(AT_FDCWD, "/proc/self/task", [&](int tid, int) {
        cpu_set_t thread;
        CPU_ZERO(&thread);
        if (::sched_getaffinity(tid, sizeof thread, &thread) == 0) {
            CPU_OR(&process, &process, &thread);
            known = true;
        }
        return true;
    });
    if (!known && ::sched_getaffinity(0, sizeof process, &process) == 0)
        known = true;
    std::vector<int> processors;
    for (int cpu = 0; known && cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &process))
            processors.push_back(cpu);
    return processors;
}

int runnableThreadsOfMachine()
{
    char text[128];
    return readKernelFile(AT_FDCWD, "/proc/loadavg", text, sizeof text) ? runnableThreadsOfLoadAverage(text) : -1;
}

int runnableThreadsOfProcess()
{
    int runnable = 0;
    forEachId(AT_FDCWD, "/proc/self/task", [&](int tid, int folder) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", tid);
        const std::optional<ThreadSchedule> schedule = scheduleAt(folder, path);
        runnable += schedule && schedule->state == 'R' ? 1 : 0;
        return true;
    });
    return runnable;
}

std::vector<OtherThread> runnableThreadsOfOthers(const std::vector<int>& processors, int looks, int ownRunnable)
{
    std::vector<bool> ours;
    for (int cpu : processors)
        if (cpu >= 0) {
            ours.resize(std::max(ours.size(), static_cast<std::size_t>(cpu) + 1));
            ours[static_cast<std::size_t>(cpu)] = true;
        }
    const auto onOurs = [&ours](const std::optional<ThreadSchedule>& schedule) {
        return schedule && schedule->state == 'R' && schedule->processor < static_cast<int>(ours.size())
            && ours[static_cast<std::size_t>(schedule->processor)];
    };
    std::vector<OtherThread> runnable;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ours.empty() || looks < 1 || proc < 0) {
        if (proc >= 0)
            ::close(proc);
        return runnable;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMostWalkTime;
    int looked = 0;
    int seenRunnable = 0;
    bool more = true;
    // The walk ends once it has seen as many runnable threads of others as the machine holds now (every one there
    // is), or past its time; the clock is asked every 256 threads, a look costs a few microseconds.
    const auto lookAt = [&](const std::optional<ThreadSchedule>& schedule, OtherThread thread) {
        if (onOurs(schedule))
            runnable.push_back(thread);
        if (schedule && schedule->state == 'R' && ownRunnable >= 0)
            more = ++seenRunnable < runnableThreadsOfMachine() - ownRunnable;
        more = more && ((++looked & 255) != 0 || std::chrono::steady_clock::now() < deadline);
        return more;
    };
    const int self = static_cast<int>(::getpid());
    // First the processes of one thread, whose own stat file says all; then the threads of the others, those of the
    // fewest first: a walk cut short has looked at every process of fewer threads than the one it was in.
    std::vector<std::pair<int, int>> several;
    forEachId(proc, ".", [&](int pid, int) {
        if (pid == self)
            return true;
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", pid);
        const std::optional<ThreadSchedule> leader = scheduleAt(proc, path);
        if (leader && leader->threads > 1) {
            several.emplace_back(leader->threads, pid);
            return true;
        }
        return lookAt(leader, { pid, pid });
    });
    std::sort(several.begin(), several.end());
    for (std::size_t i = 0; more && i < several.size(); ++i) {
        const int pid = several[i].second;
        char path[32];
        std::snprintf(path, sizeof path, "%d/task", pid);
        forEachId(proc, path, [&](int tid, int tasks) {
            char stat[32];
            std::snprintf(stat, sizeof stat, "%d/stat", tid);
            return lookAt(scheduleAt(tasks, stat), { pid, tid });
        });
    }
    ::close(proc);
    for (int look = 1; look < looks && !runnable.empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::erase_if(runnable, [&](const OtherThread& thread) { return !onOurs(scheduleOfThread(thread)); });
    }
    return runnable;
}

bool processorsCrowded(int othersRunnable, int teamThreads, int processors)
{
    return othersRunnable >= 0 && processors > 0 && othersRunnable + std::max(1, teamThreads) > processors;
}

bool preemptedFarAboveNormal(long preemptions, double seconds, int teamThreads)
{
    constexpr double kPreemptionsPerThreadSecond = 25.0;
    return seconds > 0.0 && preemptions > kPreemptionsPerThreadSecond * seconds * std::max(1, teamThreads);
}

std::string spinningUnderLoadWarning(const WaitSettings& settings, const std::string& reason)
{
    const BlockTime blockTime = blockTimeMilliseconds(settings.waitPolicyText(), settings.blockTimeText());
    if (settings.gccWaits() ? !threadsSpinThroughPreemption(settings.waitPolicyText(), settings.spinCountText())
                            : !blockTimeSpinsThroughPreemption(blockTime))
        return {};
    std::string setting;
    std::string help;
    if (!settings.gccWaits()) {
        const std::string runTime = runTimeText(settings.runTimes.serving);
        if (settings.blockTime)
            setting = "KMP_BLOCKTIME=" + *settings.blockTime + " of " + runTime;
        else if (settings.waitPolicy)
            setting = "OMP_WAIT_POLICY=" + *settings.waitPolicy + " of " + runTime;
        else
            setting = "the default wait of " + runTime + ", a spin of 200 ms,";
        help = "start it with OMP_WAIT_POLICY=passive or KMP_BLOCKTIME=0, or link the program with GCC's run time for "
               "the engine's default (built with clang: -fopenmp=libgomp)";
    } else if (settings.spinCount) {
        setting = "GOMP_SPINCOUNT=" + *settings.spinCount;
        help = "start it with GOMP_SPINCOUNT=" + std::string(kEngineSpinCount)
            + " or OMP_WAIT_POLICY=passive instead (or with neither, for the engine's default)";
    } else if (settings.waitPolicy) {
        setting = "OMP_WAIT_POLICY=" + *settings.waitPolicy;
        help = "start it with OMP_WAIT_POLICY=passive (or without the setting, for the engine's default)";
    } else {
        setting = "the OpenMP run time's default wait, started before the engine could set its own,";
        help = "start it with OMP_WAIT_POLICY=passive or GOMP_SPINCOUNT=" + std::string(kEngineSpinCount)
            + " in the environment (before the first module that uses OpenMP is imported)";
    }
    return "Other programs share this machine's processors (" + reason + "), and " + setting
        + " keeps this run's waiting threads spinning while the threads they wait for are preempted: the run can take "
          "several times as long. To let waiting threads sleep, "
        + help + ".";
}

namespace {

std::atomic<bool> loadWarningGiven { false };

void warnOnceAboutLoad(const std::string& reason)
{
    const std::string warning = spinningUnderLoadWarning(startWaitSettings(), reason);
    if (!warning.empty() && !loadWarningGiven.exchange(true))
        qWarning().noquote() << QString::fromStdString(warning);
}

bool runSpinsThroughPreemption()
{
    static const bool spins = judgedAtStart(threadsSpinThroughPreemption, blockTimeSpinsThroughPreemption);
    return spins;
}

long involuntarySwitchesOfProcess()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nivcsw;
}

/// The preemptions counted since the last look, over at least a second and five steps.
struct PreemptionWindow
{
    std::mutex mutex;
    std::chrono::steady_clock::time_point start;
    long preemptions = -1;
    int steps = 0;
};

} // namespace

std::chrono::nanoseconds closeLookSpacing(std::chrono::nanoseconds took)
{
    constexpr int kCostShare = 100;
    return std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), took * kCostShare);
}

namespace {

/// The other programs' threads runnable beside this run at each of three looks 2 ms apart, the fewest of the three,
/// counted over the whole machine (every runnable thread is on a run queue of one of its processors, which the run
/// may all use); the first look is `first`. A look that finds the processors free ends the count.
int fewestOthersOfMachine(int first, int teamThreads, int processors)
{
    int fewest = first;
    for (int look = 1; look < 3 && processorsCrowded(fewest, teamThreads, processors); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int machine = runnableThreadsOfMachine();
        if (machine < 0)
            return -1;
        fewest = std::min(fewest, std::max(0, machine - runnableThreadsOfProcess()));
    }
    return fewest;
}

} // namespace

std::string loadAtRunStart(int teamThreads)
{
    // The processors the run may use, not the machine's: a run pinned to two crowded cores is slowed as much beside
    // thirteen idle ones, and one on two idle cores is not slowed by thirteen busy ones.
    const std::vector<int> processors = processorsOfProcess();
    if (processors.empty())
        return {};
    const int count = static_cast<int>(processors.size());
    // The machine's runnable threads less this process's are at least as many as those of others on any of its
    // processors: when they leave room for the team, no closer look can find a crowd. Two reads of small kernel
    // files, whatever the machine's thread count.
    const int machine = runnableThreadsOfMachine();
    const int own = runnableThreadsOfProcess();
    const int othersOfMachine = machine < 0 ? -1 : std::max(0, machine - own);
    if (othersOfMachine >= 0 && !processorsCrowded(othersOfMachine, teamThreads, count))
        return {};
    // The closer look waits for a hundred times its own last cost, and a second at least, so that it never costs more
    // than a hundredth of the time, however often runs start on a machine that stays near its load.
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> nextCloseLook { std::numeric_limits<Clock::rep>::min() };
    const Clock::time_point start = Clock::now();
    Clock::rep next = nextCloseLook.load(std::memory_order_relaxed);
    if (start.time_since_epoch().count() < next
        || !nextCloseLook.compare_exchange_strong(next, std::numeric_limits<Clock::rep>::max()))
        return {};
    const bool wholeMachine = othersOfMachine >= 0 && count == static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    const int others = wholeMachine
        ? fewestOthersOfMachine(othersOfMachine, teamThreads, count)
        : static_cast<int>(runnableThreadsOfOthers(processors, 3, machine < 0 ? -1 : own).size());
    const Clock::time_point end = Clock::now();
    nextCloseLook.store((end + closeLookSpacing(end - start)).time_since_epoch().count());
    if (!processorsCrowded(others, teamThreads, count))
        return {};
    return std::to_string(others) + (others == 1 ? " runnable thread" : " runnable threads")
        + " of other programs beside this run's " + std::to_string(teamThreads) + " on the " + std::to_string(count)
        + " processors it may use";
}

void checkLoadAtRunStart(int teamThreads)
{
    if (!runSpinsThroughPreemption() || teamThreads <= 1 || loadWarningGiven.load(std::memory_order_relaxed))
        return;
    const std::string reason = loadAtRunStart(teamThreads);
    if (!reason.empty())
        warnOnceAboutLoad(reason);
}

void checkLoadAfterStep(int teamThreads)
{
    if (!runSpinsThroughPreemption() || teamThreads <= 1 || loadWarningGiven.load(std::memory_order_relaxed))
        return;
    static PreemptionWindow window;
    const std::lock_guard<std::mutex> lock(window.mutex);
    const auto now = std::chrono::steady_clock::now();
    const long preemptions = involuntarySwitchesOfProcess();
    if (window.preemptions < 0) {
        window.start = now;
        window.preemptions = preemptions;
        return;
    }
    ++window.steps;
    const double seconds = std::chrono::duration<double>(now - window.start).count();
    if (seconds < 1.0 || window.steps < 5)
        return;
    const long counted = preemptions - window.preemptions;
    if (preemptedFarAboveNormal(counted, seconds, teamThreads)) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(counted) / (seconds * teamThreads));
        warnOnceAboutLoad("the host preempted this run's threads " + std::string(rate)
            + " times per thread and second over the last " + std::to_string(window.steps) + " steps");
    }
    window.start = now;
    window.preemptions = preemptions;
    window.steps = 0;
}

} // namespace Merix::Core::OMP
