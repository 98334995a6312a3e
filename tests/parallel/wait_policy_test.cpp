#include "core/parallel/wait_policy.h"
#include "core/parallel/wait_start.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using namespace Merix::Core::OMP;

struct WaitCase
{
    const char* waitPolicy;
    const char* spinCount;
    bool sleeps;
};

TEST(WaitPolicy, ThreadsSleepOnlyUnderAPassivePolicyOrAZeroSpinCount)
{
    const WaitCase cases[] = {
        { nullptr, nullptr, false },
        { "passive", nullptr, true },
        { " PASSIVE\t", nullptr, true },
        { "Passive", nullptr, true },
        { "active", nullptr, false },
        { "", nullptr, false },
        { "passively", nullptr, false },
        // The spin count overrides the policy both ways.
        { "active", "0", true },
        { nullptr, "000", true },
        { nullptr, "0k", true },
        { "passive", "300000", false },
        { "passive", "10k", false },
        { "passive", "infinite", false },
        { "passive", " INFINITY ", false },
        // A count the run time cannot read leaves the policy in charge.
        { "passive", "many", true },
        { "active", "", false },
    };
    for (const WaitCase& c : cases)
        EXPECT_EQ(threadsSleepBetweenRegions(c.waitPolicy, c.spinCount), c.sleeps)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

struct SpinCase
{
    const char* waitPolicy;
    const char* spinCount;
    bool spinsLong;
};

TEST(WaitPolicy, IdleThreadsSpinLongUnderAnActivePolicyOrALargeSpinCount)
{
    // The run time's own default spins a few milliseconds only.
    const SpinCase cases[] = {
        { nullptr, nullptr, false },
        { "active", nullptr, true },
        { "\tACTIVE ", nullptr, true },
        { "passive", nullptr, false },
        { "actively", nullptr, false },
        // The spin count overrides the policy both ways, with its units.
        { "active", "300000", false },
        { "active", "10000000", false },
        { nullptr, "10000001", true },
        { "passive", "20M", true },
        { "passive", "10m", false },
        { nullptr, "1g", true },
        { nullptr, "3T", true },
        { nullptr, "99999999999999999999999", true },
        { nullptr, "infinite", true },
        { "active", "0", false },
        // A count the run time cannot read leaves the policy in charge.
        { "active", "lots", true },
        { "passive", "", false },
    };
    for (const SpinCase& c : cases)
        EXPECT_EQ(threadsSpinLongWhenIdle(c.waitPolicy, c.spinCount), c.spinsLong)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

TEST(WaitPolicy, OnlySettingsThatSleepWithinATimeSliceCountAsNotSpinningThroughPreemptions)
{
    const SpinCase cases[] = {
        // The run time's own default spins 300,000 turns.
        { nullptr, nullptr, true },
        { "", nullptr, true },
        { "active", nullptr, true },
        { "passive", nullptr, false },
        { " Passive ", nullptr, false },
        { nullptr, kEngineSpinCount, false },
        { nullptr, "100k", false },
        { nullptr, "100001", true },
        { "passive", "300000", true },
        { "active", "0", false },
        { nullptr, "infinite", true },
        // A count the run time cannot read leaves the policy in charge.
        { "passive", "lots", false },
        { nullptr, "lots", true },
    };
    for (const SpinCase& c : cases)
        EXPECT_EQ(threadsSpinThroughPreemption(c.waitPolicy, c.spinCount), c.spinsLong)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

TEST(WaitPolicy, TheSpinCountIsTheEnginesOnlyWhenItsMarkerNamesTheSameCount)
{
    struct Case
    {
        const char* spinCount;
        const char* marker;
        bool engines;
    };
    const Case cases[] = {
        { "10000", "10000", true },
        { "10000", nullptr, false },
        { "5", "10000", false }, // the user's count beside a marker left over from elsewhere
        { nullptr, "10000", false },
        { nullptr, nullptr, false },
    };
    for (const Case& c : cases) {
        const WaitSettings settings = waitSettingsFrom(nullptr, c.spinCount, "close", c.marker);
        EXPECT_EQ(settings.engineSpinCount, c.engines) << (c.spinCount ? c.spinCount : "-") << " "
                                                       << (c.marker ? c.marker : "-");
        EXPECT_EQ(settings.markerSeen, c.marker != nullptr);
        EXPECT_EQ(settings.spinCount, c.spinCount ? std::optional<std::string>(c.spinCount) : std::nullopt);
        EXPECT_EQ(settings.procBind, std::optional<std::string>("close"));
        EXPECT_FALSE(settings.waitPolicy);
    }
}

TEST(WaitPolicy, TheThreadInformationNamesEverySettingTheUserMade)
{
    struct Case
    {
        const char* waitPolicy;
        const char* spinCount;
        const char* procBind;
        const char* marker;
        std::string line;
    };
    const std::string engine = std::string("Waiting OpenMP threads spin for up to ") + kEngineSpinCount
        + " turns, then sleep (the engine's default; OMP_WAIT_POLICY or GOMP_SPINCOUNT choose another).";
    const Case cases[] = {
        { nullptr, kEngineSpinCount, nullptr, kEngineSpinCount, engine },
        { nullptr, kEngineSpinCount, "close", kEngineSpinCount,
            engine + " Threads are placed by the process's OMP_PROC_BIND=close." },
        { "active", nullptr, nullptr, nullptr, "Waiting OpenMP threads follow the process's OMP_WAIT_POLICY=active." },
        { "passive", "20k", "spread", nullptr,
            "Waiting OpenMP threads follow the process's OMP_WAIT_POLICY=passive GOMP_SPINCOUNT=20k. Threads are "
            "placed by the process's OMP_PROC_BIND=spread." },
        { nullptr, kEngineSpinCount, nullptr, nullptr,
            std::string("Waiting OpenMP threads follow the process's GOMP_SPINCOUNT=") + kEngineSpinCount + "." },
        { nullptr, nullptr, nullptr, nullptr,
            "Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then sleep): "
            "the run time was started before the engine could set its own." },
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeWaitSettings(waitSettingsFrom(c.waitPolicy, c.spinCount, c.procBind, c.marker)), c.line);
}

/// Sets or removes environment variables for one test and restores them afterwards.
class EnvironmentScope
{
public:
    explicit EnvironmentScope(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~EnvironmentScope()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(WaitPolicy, TheEnginesSpinCountIsSetOnlyWithoutAUserSettingAndWithdrawnWithItsMarker)
{
    const std::optional<std::string> engine(kEngineSpinCount);
    {
        EnvironmentScope scope { { "OMP_WAIT_POLICY", nullptr }, { "GOMP_SPINCOUNT", nullptr },
            { kEngineSpinCountMarker, nullptr } };
        ASSERT_TRUE(setEngineSpinCount());
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), engine);
        EXPECT_EQ(environmentValue(kEngineSpinCountMarker), engine);
        EXPECT_TRUE(withdrawEngineSpinCount());
        EXPECT_FALSE(environmentValue("GOMP_SPINCOUNT"));
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
        EXPECT_FALSE(withdrawEngineSpinCount()) << "nothing left to withdraw";
    }
    // Any wait setting of the user's, even an empty one, is kept as it is.
    for (const auto& [policy, count] : { std::pair<const char*, const char*> { "active", nullptr },
             { nullptr, "0" }, { "", nullptr }, { "passive", "300000" } }) {
        EnvironmentScope scope { { "OMP_WAIT_POLICY", policy }, { "GOMP_SPINCOUNT", count },
            { kEngineSpinCountMarker, nullptr } };
        EXPECT_FALSE(setEngineSpinCount());
        EXPECT_EQ(environmentValue("OMP_WAIT_POLICY"), policy ? std::optional<std::string>(policy) : std::nullopt);
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), count ? std::optional<std::string>(count) : std::nullopt);
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
    }
    {
        // A marker beside another count: the user's count stays, the marker goes.
        EnvironmentScope scope { { "GOMP_SPINCOUNT", "5" }, { kEngineSpinCountMarker, kEngineSpinCount } };
        EXPECT_FALSE(withdrawEngineSpinCount());
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), std::optional<std::string>("5"));
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
    }
}

TEST(WaitPolicy, AProgramIsStartedAgainOnlyFromTheFileItRuns)
{
    // This test program stands for a program that starts itself again: it runs its own file.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path folder
        = std::filesystem::path(testing::TempDir()) / ("start_again_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_symlink(self, folder / "bin" / "the-program");
    std::filesystem::create_symlink("/bin/sh", folder / "bin" / "another-program");
    const std::string link = (folder / "bin" / "the-program").string();
    const std::string missing = (folder / "missing").string();
    // An empty folder first: a name is looked up along PATH.
    const std::string search = (folder / "empty").string() + ":" + (folder / "bin").string();
    EnvironmentScope path { { "PATH", search.c_str() } };
    struct Case
    {
        const char* argv0;
        std::string program;
        std::string why;
    };
    const Case cases[] = {
        // Named as a shell names it: the path given (a link kept as the link, so the process keeps that name), or
        // the file of that name in PATH.
        { self.c_str(), self, "" },
        { link.c_str(), link, "" },
        { "the-program", link, "" },
        // Run by another file (a loader started as a program, a tool): started again, that file would take the
        // program's arguments for its own.
        { "/bin/sh", "",
            "the process runs \"" + self
                + "\", not the program its argv[0] names (\"/bin/sh\"): a loader or a tool runs it" },
        { "another-program", "",
            "the process runs \"" + self
                + "\", not the program its argv[0] names (\"another-program\"): a loader or a tool runs it" },
        // A name that names no file (exec -a): the file the process runs, which a loader or a tool never is.
        { "no-such-program", self, "" },
        { missing.c_str(), self, "" },
        { "", "", "the program gave no argv[0]" },
        { nullptr, "", "the program gave no argv[0]" },
    };
    for (const Case& c : cases) {
        std::string why = "unchanged";
        EXPECT_EQ(programFileToStartAgain(c.argv0, &why), c.program) << (c.argv0 ? c.argv0 : "(null)");
        EXPECT_EQ(why, c.program.empty() ? c.why : "unchanged") << (c.argv0 ? c.argv0 : "(null)");
    }
    std::filesystem::remove_all(folder);
}

TEST(WaitPolicy, TheThreadInformationSaysWhyTheProgramWasNotStartedAgain)
{
    WaitSettings settings = waitSettingsFrom(nullptr, nullptr, nullptr, nullptr);
    settings.notStartedAgain = "the process runs another file than the program its argv[0] names (\"./host\"), as "
                               "under valgrind";
    EXPECT_EQ(describeWaitSettings(settings),
        "Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then sleep): the "
        "process runs another file than the program its argv[0] names (\"./host\"), as under valgrind, so the engine "
        "did not start it again with its own (GOMP_SPINCOUNT or OMP_WAIT_POLICY sets one).");
}

TEST(WaitPolicy, ALoadIsToldFromCrowdedProcessorsOrFrequentPreemptions)
{
    struct CrowdCase
    {
        int others;
        int team;
        int processors;
        bool crowded;
    };
    // The counts are those of the processors the run may use: two pinned cores with a busy program on one of them
    // are crowded, whatever the machine's other cores do.
    const CrowdCase cases[] = {
        { 0, 2, 2, false },
        { 1, 2, 2, true },
        { 4, 2, 2, true },
        { 0, 8, 15, false },
        { 7, 8, 15, false },
        { 8, 8, 15, true },
        { 15, 1, 15, true },
        { 0, 0, 1, false },
        { -1, 8, 15, false }, // unknown
        { 100, 8, 0, false }, // unknown
    };
    for (const CrowdCase& c : cases)
        EXPECT_EQ(processorsCrowded(c.others, c.team, c.processors), c.crowded)
            << c.others << " others, team " << c.team << ", " << c.processors << " processors";
    EXPECT_FALSE(preemptedFarAboveNormal(0, 1.0, 6));
    EXPECT_FALSE(preemptedFarAboveNormal(150, 1.0, 6));
    EXPECT_TRUE(preemptedFarAboveNormal(151, 1.0, 6));
    EXPECT_FALSE(preemptedFarAboveNormal(300, 2.0, 6));
    EXPECT_TRUE(preemptedFarAboveNormal(60, 2.0, 1));
    EXPECT_FALSE(preemptedFarAboveNormal(1000, 0.0, 6));
}

/// A stat line as the kernel writes it: pid, name, state, fields 4 to 38, the processor and what follows.
std::string statLine(const std::string& name, const std::string& state, const std::string& processor, int after = 13)
{
    std::string line = "4242 (" + name + ") " + state;
    for (int field = 4; field <= 38; ++field)
        line += " " + std::to_string(field);
    line += " " + processor;
    for (int field = 0; field < after; ++field)
        line += " 0";
    return line + "\n";
}

TEST(WaitPolicy, AThreadsStateAndProcessorAreReadFromItsStatLine)
{
    struct StatCase
    {
        std::string line;
        std::optional<ThreadSchedule> schedule;
    };
    const StatCase cases[] = {
        // statLine writes each field's number into it: the thread count is field 20.
        { statLine("python3", "R", "3"), ThreadSchedule { 'R', 3, 20 } },
        { statLine("cc1plus", "S", "14", 0), ThreadSchedule { 'S', 14, 20 } },
        // A name may hold blanks and parentheses, even ") R 1 ".
        { statLine("a) R 1 (b", "D", "0"), ThreadSchedule { 'D', 0, 20 } },
        { statLine("", "R", "7"), ThreadSchedule { 'R', 7, 20 } },
        { statLine("x", "RR", "3"), std::nullopt },
        { statLine("x", "R", "-1"), std::nullopt },
        { statLine("x", "R", "3a"), std::nullopt },
        { "4242 (x) R 1 2 3", std::nullopt },
        { "4242 x R " + std::string(200, '1'), std::nullopt },
        { "", std::nullopt },
    };
    for (const StatCase& c : cases) {
        const std::optional<ThreadSchedule> read = threadScheduleOfStat(c.line);
        ASSERT_EQ(read.has_value(), c.schedule.has_value()) << c.line;
        if (read) {
            EXPECT_EQ(read->state, c.schedule->state) << c.line;
            EXPECT_EQ(read->processor, c.schedule->processor) << c.line;
            EXPECT_EQ(read->threads, c.schedule->threads) << c.line;
        }
    }
}

std::vector<int> callingThreadsProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            processors.push_back(cpu);
    return processors;
}

/// A thread of this process that spins on one processor until it is stopped.
class SpinningThread
{
public:
    explicit SpinningThread(int cpu)
        : m_thread([this] {
            while (!m_stop.load(std::memory_order_relaxed)) { }
        })
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        EXPECT_EQ(pthread_setaffinity_np(m_thread.native_handle(), sizeof set, &set), 0);
    }
    ~SpinningThread()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

TEST(WaitPolicy, TheProcessorsOfTheProcessAreThoseOfAllItsThreads)
{
    const std::vector<int> mine = callingThreadsProcessors();
    EXPECT_EQ(processorsOfProcess(), mine);
    // A thread bound to one processor (as the engine binds its team's) does not narrow the process's set.
    const SpinningThread bound(mine.front());
    EXPECT_EQ(processorsOfProcess(), mine);
}

/// A busy-looping program on one processor, from another process that ends with this test's process whatever
/// happens to it: its main thread, or a second thread while the main one sleeps.
class BusyProgram
{
public:
    BusyProgram(int cpu, bool inSecondThread)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const auto loop = [cpu, &ready] {
                // The kernel moves the thread there before sched_setaffinity returns.
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                const char told = sched_setaffinity(0, sizeof set, &set) == 0 ? 'y' : 'n';
                const pid_t tid = gettid();
                if (write(ready[1], &told, 1) != 1 || write(ready[1], &tid, sizeof tid) != sizeof tid)
                    _exit(1);
                for (;;)
                    asm volatile("" ::: "memory");
            };
            if (inSecondThread) {
                std::thread busy(loop);
                busy.join();
            }
            loop();
        }
        char told = 0;
        EXPECT_EQ(read(ready[0], &told, 1), 1);
        EXPECT_EQ(read(ready[0], &m_tid, sizeof m_tid), static_cast<ssize_t>(sizeof m_tid));
        EXPECT_EQ(told, 'y');
        close(ready[0]);
        close(ready[1]);
    }
    ~BusyProgram()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }
    pid_t tid() const { return m_tid; }

private:
    pid_t m_pid = -1;
    pid_t m_tid = -1;
};

TEST(WaitPolicy, OnlyOtherProgramsThreadsRunnableOnTheRunsProcessorsCount)
{
    const std::vector<int> mine = callingThreadsProcessors();
    const int cpu = mine.front();
    // A program of one thread is looked at through its own stat file, one of several through its thread listing.
    for (const bool inSecondThread : { false, true }) {
        const BusyProgram busy(cpu, inSecondThread);
        ASSERT_EQ(busy.tid() != busy.pid(), inSecondThread);
        // This process's own threads spinning there are the run's, not others'.
        const SpinningThread own(cpu);
        const std::vector<OtherThread> others = runnableThreadsOfOthers({ cpu });
        EXPECT_TRUE(std::any_of(others.begin(), others.end(),
            [&](const OtherThread& thread) { return thread.pid == busy.pid() && thread.tid == busy.tid(); }))
            << "the busy program on processor " << cpu << " is not counted (in a second thread: " << inSecondThread
            << ")";
        EXPECT_TRUE(std::none_of(others.begin(), others.end(),
            [](const OtherThread& thread) { return thread.pid == static_cast<int>(getpid()); }));
        if (mine.size() > 1) {
            const std::vector<OtherThread> elsewhere = runnableThreadsOfOthers({ mine.back() });
            EXPECT_TRUE(std::none_of(elsewhere.begin(), elsewhere.end(), [&](const OtherThread& thread) {
                return thread.pid == busy.pid();
            })) << "a program on another processor is counted";
        }
    }
    EXPECT_TRUE(runnableThreadsOfOthers({}).empty());
}

TEST(WaitPolicy, TheMachinesAndTheProcesssRunnableThreadsAreCountedFromTheKernelsFiles)
{
    struct LoadCase
    {
        const char* text;
        int runnable;
    };
    const LoadCase cases[] = {
        { "0.52 0.58 0.59 3/285 12345\n", 3 },
        { "12.00 9.10 8.00 41/30300 99", 41 },
        { "0.00 0.00 0.00 0/1 1", 0 },
        { "0.52 0.58 0.59 3 285", -1 },
        { "0.52 0.58 0.59 /285 1", -1 },
        { "0.52 0.58 3/285", -1 },
        { "", -1 },
    };
    for (const LoadCase& c : cases)
        EXPECT_EQ(runnableThreadsOfLoadAverage(c.text), c.runnable) << c.text;
    // The calling thread runs, and so does one that spins (runnable while it waits for its processor).
    EXPECT_GE(runnableThreadsOfProcess(), 1);
    const SpinningThread spinning(callingThreadsProcessors().front());
    EXPECT_GE(runnableThreadsOfProcess(), 2);
    EXPECT_GE(runnableThreadsOfMachine(), 2);
}

TEST(WaitPolicy, ACloserLookAtTheLoadWaitsAHundredTimesItsCostAndASecondAtLeast)
{
    using std::chrono::milliseconds;
    EXPECT_EQ(closeLookSpacing(milliseconds(0)), std::chrono::seconds(1));
    EXPECT_EQ(closeLookSpacing(milliseconds(4)), std::chrono::seconds(1));
    EXPECT_EQ(closeLookSpacing(milliseconds(40)), std::chrono::seconds(4));
    EXPECT_EQ(closeLookSpacing(milliseconds(200)), std::chrono::seconds(20));
}

TEST(WaitPolicy, ARunStartSeesABusyProgramOnTheProcessorsItMayUse)
{
    const std::vector<int> mine = callingThreadsProcessors();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two processors";
    // In a child of one thread pinned to two processors, one of which a busy program shares: the process's set is
    // that thread's, and the look is the first of the process.
    const BusyProgram busy(mine[0], false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(mine[0], &set);
        CPU_SET(mine[1], &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(2);
        const std::string reason = loadAtRunStart(2);
        // The busy program and the team are more than the two processors, whatever else the host runs.
        _exit(reason.find("beside this run's 2 on the 2 processors it may use") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the busy program on processor " << mine[0] << " was not seen";
}

TEST(WaitPolicy, TheLoadWarningNamesTheSpinningSettingAndTheOneThatHelps)
{
    const std::string reason = "20 runnable threads of other programs beside this run's 6 on 15 processors";
    const auto warning = [&](const char* policy, const char* count, const char* marker) {
        return spinningUnderLoadWarning(waitSettingsFrom(policy, count, nullptr, marker), reason);
    };
    EXPECT_EQ(warning(nullptr, kEngineSpinCount, kEngineSpinCount), "") << "the engine's default sleeps soon";
    EXPECT_EQ(warning("passive", nullptr, nullptr), "");
    EXPECT_EQ(warning("active", "0", nullptr), "");
    EXPECT_EQ(warning("active", nullptr, nullptr),
        "Other programs share this machine's processors (" + reason
            + "), and OMP_WAIT_POLICY=active keeps this run's waiting threads spinning while the threads they wait "
              "for are preempted: the run can take several times as long. To let waiting threads sleep, start it "
              "with OMP_WAIT_POLICY=passive (or without the setting, for the engine's default).");
    const std::string count = warning("passive", "infinite", nullptr);
    EXPECT_NE(count.find("GOMP_SPINCOUNT=infinite keeps"), std::string::npos) << count;
    EXPECT_NE(count.find(std::string("start it with GOMP_SPINCOUNT=") + kEngineSpinCount), std::string::npos)
        << count;
    const std::string late = warning(nullptr, nullptr, nullptr);
    EXPECT_NE(late.find("the OpenMP run time's default wait, started before the engine could set its own,"),
        std::string::npos)
        << late;
    EXPECT_NE(late.find("OMP_WAIT_POLICY=passive or GOMP_SPINCOUNT="), std::string::npos) << late;
}

constexpr const char* kLlvm = "/usr/lib/llvm-14/lib/libomp.so.5";
constexpr const char* kGcc = "/lib/x86_64-linux-gnu/libgomp.so.1";

/// The settings of a program that linked LLVM's run time before the library's GCC one.
WaitSettings servedByLlvm(const char* waitPolicy, const char* blockTime, const char* marker)
{
    WaitSettings settings = waitSettingsFrom(waitPolicy, marker, nullptr, marker);
    if (blockTime)
        settings.blockTime = blockTime;
    settings.runTimes.serving = { RunTimeMaker::Llvm, kLlvm };
    settings.runTimes.others = { { RunTimeMaker::Gcc, kGcc } };
    return settings;
}

TEST(WaitPolicy, RunTimesAreKnownByTheirFiles)
{
    EXPECT_EQ(runTimeMakerOfFile(kGcc), RunTimeMaker::Gcc);
    EXPECT_EQ(runTimeMakerOfFile(kLlvm), RunTimeMaker::Llvm);
    EXPECT_EQ(runTimeMakerOfFile("libomp-14.so.5"), RunTimeMaker::Llvm);
    EXPECT_EQ(runTimeMakerOfFile("/opt/intel/lib/libiomp5.so"), RunTimeMaker::Intel);
    EXPECT_EQ(runTimeMakerOfFile("/usr/lib/libompd.so"), std::nullopt);
    EXPECT_EQ(runTimeMakerOfFile("/usr/lib/x86_64-linux-gnu/libgomp-plugin-nvptx.so.1"), RunTimeMaker::Gcc);
    EXPECT_EQ(runTimeMakerOfFile("/usr/lib/x86_64-linux-gnu/libQt5Core.so.5"), std::nullopt);
    EXPECT_EQ(runTimeMakerOfFile(""), std::nullopt);
    // This program is built and linked as the library: GCC's run time runs its regions, and no other is loaded.
    const RunTimes here = loadedRunTimes();
    EXPECT_EQ(here.serving.maker, RunTimeMaker::Gcc) << here.serving.file;
    EXPECT_NE(here.serving.file.find("libgomp.so"), std::string::npos) << here.serving.file;
    EXPECT_TRUE(here.others.empty()) << here.others.front().file;
    EXPECT_TRUE(startWaitSettings().gccWaits());
}

TEST(WaitPolicy, LlvmsWaitIsItsBlockTime)
{
    struct Case
    {
        const char* waitPolicy;
        const char* blockTime;
        std::optional<long long> milliseconds;
    };
    const Case cases[] = {
        { nullptr, nullptr, 200 },
        { "passive", nullptr, 0 },
        { " Active ", nullptr, std::nullopt },
        { "passive", "50", 50 }, // the block time wins over the policy
        { "active", " 0", 0 },
        { nullptr, "infinite", std::nullopt },
        { nullptr, "Infinity", std::nullopt },
        { nullptr, "20ms", 20 },
        { nullptr, "soon", 200 },
        { "passive", "", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(blockTimeMilliseconds(c.waitPolicy, c.blockTime), c.milliseconds)
            << (c.waitPolicy ? c.waitPolicy : "-") << " " << (c.blockTime ? c.blockTime : "-");
}

TEST(WaitPolicy, TheThreadInformationNamesTheRunTimeThatServesTheEngine)
{
    const std::string serving = std::string("Waiting OpenMP threads follow LLVM's OpenMP run time (") + kLlvm
        + "), which the program loaded before GCC's (" + kGcc
        + ") that the library was built with, and which runs the engine's parallel regions too: ";
    const std::string tail = " does not reach it. A program linked with GCC's run time keeps the engine's wait (built "
                             "with clang: -fopenmp=libgomp).";
    EXPECT_EQ(describeWaitSettings(servedByLlvm(nullptr, nullptr, kEngineSpinCount)),
        serving
            + "they spin for up to 200 ms (its default KMP_BLOCKTIME), then sleep; GOMP_SPINCOUNT, the engine's "
              "default included,"
            + tail);
    EXPECT_EQ(describeWaitSettings(servedByLlvm("passive", "0", nullptr)),
        serving + "they wait as the process's OMP_WAIT_POLICY=passive KMP_BLOCKTIME=0 says; GOMP_SPINCOUNT" + tail);

    // GCC's serves, and a module of the process brought LLVM's for its own use.
    WaitSettings beside = waitSettingsFrom(nullptr, kEngineSpinCount, nullptr, kEngineSpinCount);
    beside.runTimes.serving = { RunTimeMaker::Gcc, kGcc };
    beside.runTimes.others = { { RunTimeMaker::Llvm, kLlvm } };
    EXPECT_EQ(describeWaitSettings(beside),
        std::string("Waiting OpenMP threads spin for up to ") + kEngineSpinCount
            + " turns, then sleep (the engine's default; OMP_WAIT_POLICY or GOMP_SPINCOUNT choose another). LLVM's "
              "OpenMP run time ("
            + kLlvm + ") is loaded too, with threads of its own for code that uses it.");
}

TEST(WaitPolicy, UnderLlvmsRunTimeTheLoadWarningNamesItsSettings)
{
    const std::string reason = "the host preempted this run's threads 90 times per thread and second";
    const std::string byDefault = spinningUnderLoadWarning(servedByLlvm(nullptr, nullptr, kEngineSpinCount), reason);
    EXPECT_NE(byDefault.find(std::string("the default wait of LLVM's OpenMP run time (") + kLlvm
                  + "), a spin of 200 ms, keeps this run's waiting threads spinning"),
        std::string::npos)
        << byDefault;
    EXPECT_NE(byDefault.find("start it with OMP_WAIT_POLICY=passive or KMP_BLOCKTIME=0"), std::string::npos)
        << byDefault;
    EXPECT_NE(spinningUnderLoadWarning(servedByLlvm(nullptr, "infinite", nullptr), reason)
                  .find("KMP_BLOCKTIME=infinite of LLVM's"),
        std::string::npos);
    EXPECT_EQ(spinningUnderLoadWarning(servedByLlvm("passive", nullptr, nullptr), reason), "");
    EXPECT_EQ(spinningUnderLoadWarning(servedByLlvm(nullptr, "2", nullptr), reason), "") << "within a time slice";
    // GCC's spin count means nothing to LLVM's run time: an endless one does not warn, its default does.
    EXPECT_EQ(spinningUnderLoadWarning(servedByLlvm("passive", nullptr, "infinite"), reason), "");
}

} // namespace
