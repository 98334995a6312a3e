#include "core/parallel/wait_policy.h"

#include "core/parallel/wait_start.h"
#include "core/utility/file_kind.h"

#include <QtCore/QDebug>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

/// A judgement of the settings this process's run time started with.
bool judgedAtStart(bool (*judge)(const char*, const char*))
{
    const WaitSettings& settings = startWaitSettings();
    return judge(settings.waitPolicyText(), settings.spinCountText());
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
    static const bool sleeps = judgedAtStart(threadsSleepBetweenRegions);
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
    static const bool spins = judgedAtStart(threadsSpinLongWhenIdle);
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

namespace {

WaitSettings recordWaitSettings()
{
    WaitSettings settings = waitSettingsFrom(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"),
        std::getenv("OMP_PROC_BIND"), std::getenv(kEngineSpinCountMarker));
    // The run time has read them: what the process starts from here on sees the user's environment.
    withdrawEngineSpinCount();
    return settings;
}

// The core library is loaded right after the OpenMP run time (its dependency), before anything of it runs: the
// environment is still the one the run time read.
[[maybe_unused]] const WaitSettings& kRecordedAtLoad = startWaitSettings();

} // namespace

const WaitSettings& startWaitSettings()
{
    static const WaitSettings settings = recordWaitSettings();
    return settings;
}

std::string describeWaitSettings(const WaitSettings& settings)
{
    std::string line;
    if (settings.engineSpinCount) {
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
        line = "Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then sleep): "
               "the run time was started before the engine could set its own.";
    }
    if (settings.procBind)
        line += " Threads are placed by the process's OMP_PROC_BIND=" + *settings.procBind + ".";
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

} // namespace

std::string programFileToStartAgain(const char* argv0)
{
    constexpr const char* kRunning = "/proc/self/exe";
    struct stat running
    { };
    if (::stat(kRunning, &running) != 0)
        return kRunning;
    // A process is named after the file it was started by: the name the user started it with first (a link, a
    // relative path), then the program's own file.
    const std::string given = argv0 != nullptr ? argv0 : "";
    if (given.find('/') != std::string::npos && isRunningProgram(given, running))
        return given;
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(kRunning, error).string();
    if (!error && isRunningProgram(target, running))
        return target;
    // Replaced or deleted since it started: only the link still reaches it.
    return kRunning;
}

void startWithEngineWaitSetting(char** argv)
{
    const WaitSettings& settings = startWaitSettings();
    // A marker seen at load means this is the started-again program (or the user set it): never start again.
    if (settings.engineSpinCount || settings.markerSeen
        || userChoseWaitSetting(settings.waitPolicyText(), settings.spinCountText()))
        return;
    if (argv == nullptr || argv[0] == nullptr || !setEngineSpinCount())
        return;
    const std::string program = programFileToStartAgain(argv[0]);
    execv(program.c_str(), argv);
    withdrawEngineSpinCount();
}

int runnableThreadsOfOthers()
{
    std::ifstream stat;
    openDataFile(stat, QStringLiteral("/proc/stat"));
    std::string word;
    while (stat >> word) {
        if (word == "procs_running") {
            int running = 0;
            if (stat >> running)
                return std::max(0, running - 1);
            return -1;
        }
    }
    return -1;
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
    if (!threadsSpinThroughPreemption(settings.waitPolicyText(), settings.spinCountText()))
        return {};
    std::string setting;
    std::string help;
    if (settings.spinCount) {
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
    static const bool spins = judgedAtStart(threadsSpinThroughPreemption);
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

void checkLoadAtRunStart(int teamThreads)
{
    if (!runSpinsThroughPreemption() || teamThreads <= 1 || loadWarningGiven.load(std::memory_order_relaxed))
        return;
    // The fewest of three looks, 2 ms apart: a thread that is runnable for a moment only does not count.
    int others = runnableThreadsOfOthers();
    for (int look = 0; look < 2 && others > 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        others = std::min(others, runnableThreadsOfOthers());
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processorsCrowded(others, teamThreads, static_cast<int>(processors)))
        warnOnceAboutLoad(std::to_string(others) + " runnable threads of other programs beside this run's "
            + std::to_string(teamThreads) + " on " + std::to_string(processors) + " processors");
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
