#pragma once

#include "core/utility/host_build_check.h"

// How the OpenMP threads wait between parallel regions, as the process was started. With passive waiting they
// sleep as soon as a region ends, so every region starts by waking them and ends by waking the calling thread;
// on a virtual machine one wake-up costs tens of microseconds, more than the whole work of a small region.
// Callers with little work use this to run it on the calling thread instead of starting a team.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Merix::Core::OMP {

/// True when threads sleep between regions, judged from the two settings the OpenMP run time reads: a spin count
/// ("GOMP_SPINCOUNT") decides when given, 0 meaning sleep at once; otherwise the wait policy ("OMP_WAIT_POLICY")
/// "passive", in any case and with surrounding blanks. Null stands for an unset variable; an unset or other
/// policy spins first.
bool threadsSleepBetweenRegions(const char* waitPolicy, const char* spinCount);

/// threadsSleepBetweenRegions for this process's environment, read once.
bool teamSleepsBetweenRegions();

/// True when an idle team's threads spin for longer than a pause between two jobs (more than 10 million turns,
/// tenths of a second and more, before they sleep): an active wait policy ("OMP_WAIT_POLICY") without a spin
/// count, or a spin count ("GOMP_SPINCOUNT", with the run time's k, M, G and T multipliers) of "infinite" or
/// above that. The run time's default spins for a few milliseconds only.
bool threadsSpinLongWhenIdle(const char* waitPolicy, const char* spinCount);

/// threadsSpinLongWhenIdle for this process's environment, read once.
bool idleTeamsSpinLong();

/// True when waiting threads spin for longer than the host's time slice (more than 100,000 turns, a few
/// milliseconds) before they sleep: an active wait policy, no setting at all (the run time's own default spins
/// 300,000 turns) or such a spin count. On a machine whose processors other programs share, such a team spins at
/// every barrier while the thread it waits for is preempted, and the host then takes the spinning threads'
/// processors too: a run takes several times as long as with sleeping threads.
bool threadsSpinThroughPreemption(const char* waitPolicy, const char* spinCount);

/// Whose OpenMP run time a loaded file is. The library is built with GCC's; a program built with clang's -fopenmp links
/// LLVM's, which takes GCC's entry points too: loaded first, it runs the library's parallel regions as well, and its
/// threads wait by its own settings ("KMP_BLOCKTIME", "OMP_WAIT_POLICY"), not by "GOMP_SPINCOUNT".
enum class RunTimeMaker {
    Gcc, ///< libgomp
    Llvm, ///< libomp
    Intel, ///< libiomp5, which waits as LLVM's does
};

/// An OpenMP run time loaded in the process: whose it is and its file as the loader names it.
struct LoadedRunTime
{
    RunTimeMaker maker = RunTimeMaker::Gcc;
    std::string file;
};

/// The run time that runs the library's parallel regions (the one its OpenMP calls were bound to when it was
/// loaded) and the other OpenMP run times loaded in the process.
struct RunTimes
{
    LoadedRunTime serving;
    std::vector<LoadedRunTime> others;
};

/// Whose run time a file of this name is ("libgomp.so.1", "/usr/lib/llvm-14/lib/libomp.so.5"); none for a file that
/// is no OpenMP run time.
std::optional<RunTimeMaker> runTimeMakerOfFile(const std::string& file);

/// The run times of this process as they are now (dladdr of the library's own binding, the loader's list of files).
RunTimes loadedRunTimes();

/// The wait settings the OpenMP run time started with: what the environment held when the core library was
/// loaded, right after the run time, which reads them then. The engine's own spin count (wait_start.h) is taken out
/// of the environment at that moment and kept here.
struct WaitSettings
{
    std::optional<std::string> waitPolicy; ///< "OMP_WAIT_POLICY", the user's
    std::optional<std::string> spinCount; ///< "GOMP_SPINCOUNT", the user's or the engine's
    std::optional<std::string> procBind; ///< "OMP_PROC_BIND", the user's
    std::optional<std::string> blockTime; ///< "KMP_BLOCKTIME", the user's (LLVM's and Intel's run times read it)
    bool engineSpinCount = false; ///< spinCount is the engine's default, not the user's
    bool markerSeen = false; ///< the engine's marker was in the environment (set by a start of this process)
    /// Why startWithEngineWaitSetting did not start the program again with the engine's setting (the process runs
    /// under valgrind, say); empty when it was not asked or did.
    std::string notStartedAgain;
    /// The run time that reads them, GCC's unless the program loaded another one first, and any other loaded.
    RunTimes runTimes;

    const char* waitPolicyText() const { return waitPolicy ? waitPolicy->c_str() : nullptr; }
    const char* spinCountText() const { return spinCount ? spinCount->c_str() : nullptr; }
    const char* blockTimeText() const { return blockTime ? blockTime->c_str() : nullptr; }
    /// The serving run time is GCC's, whose waits "GOMP_SPINCOUNT" sets.
    bool gccWaits() const { return runTimes.serving.maker == RunTimeMaker::Gcc; }
};

/// The settings from the variables' texts (null: unset) and the engine's marker (null: none); the marker makes the
/// spin count the engine's when the two are equal.
WaitSettings waitSettingsFrom(const char* waitPolicy, const char* spinCount, const char* procBind, const char* marker);

/// The settings this process's run time started with, recorded once when the core library is loaded.
const WaitSettings& startWaitSettings();

/// The time in milliseconds that waiting threads of LLVM's or Intel's run time spin before they sleep: 0 for the wait
/// policy "passive", none (without end) for "active" or "infinite"; otherwise "KMP_BLOCKTIME" in milliseconds, 200
/// when unset or unreadable.
std::optional<long long> blockTimeMilliseconds(const char* waitPolicy, const char* blockTime);

/// One line of the thread information printed at start: how waiting threads wait and whose setting that is, naming
/// each of "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME" and "OMP_PROC_BIND" the user set, and which run time
/// waits so: a program that loaded LLVM's run time before GCC's, which the library was built with, is told that
/// LLVM's runs the engine's threads and how they wait there, and another run time loaded beside the serving one is
/// named.
std::string describeWaitSettings(const WaitSettings& settings);

/// For programs, first thing in main(): when neither the user nor an earlier start of this process chose a wait
/// setting, sets the engine's spin count and starts the program again in this process (exec of the program's file,
/// programFileToStartAgain, with the same arguments), so that the run time reads it when it loads. Nothing when the
/// process runs another file than its program (under valgrind, through the dynamic loader started as a program) or
/// the exec fails: the run then waits as the run time's default, and the thread information says why
/// (WaitSettings::notStartedAgain). Must run before any thread is started.
void startWithEngineWaitSetting(char** argv);

/// The file a program is started again from, so that the process keeps its name (ps, top and pgrep show the name of
/// the file a process was started by): the program `argv0` names, as a shell finds it (a path such as "./host" or a
/// link, or a name looked up in "PATH"), when that is the file the process runs ("/proc/self/exe"); the running file
/// when `argv0` names no file at all (a name of the starter's choosing, `exec -a`); "/proc/self/exe" itself when the
/// named program's file was replaced since it started (the process then shows as "exe"). Empty when the program's
/// file was deleted since it started (its argv[0] then names no program file), and when the process runs another file
/// than that program: a tool that runs the program itself (valgrind, whose own file it is), the dynamic loader started
/// as a program ("/lib64/ld-linux-x86-64.so.2 ./host", also with its "--argv0"), an `argv0` that names another
/// program. Started again, that file would take the program's arguments for its own, or the program would run without
/// its tool. `why`, when given, then receives the reason in words.
std::string programFileToStartAgain(const char* argv0, std::string* why = nullptr);

/// How one thread stands with the scheduler: its state letter ('R' running or waiting for a processor, 'S' asleep...)
/// and the processor it runs on or last ran on, whose run queue holds it while it is runnable.
struct ThreadSchedule
{
    char state = 0;
    int processor = -1;
    /// The threads of its process.
    int threads = 0;
};

/// The schedule of a line of /proc/<pid>/task/<tid>/stat or /proc/<pid>/stat (fields 3, 20 and 39); none when the
/// line is not one. The program's name in parentheses may itself hold blanks and parentheses.
std::optional<ThreadSchedule> threadScheduleOfStat(std::string_view line);

/// The runnable threads that a line of /proc/loadavg counts ("0.52 0.58 0.59 3/285 12345": 3, the threads on the run
/// queues of all processors, those of the reading process included); -1 when the text is not such a line.
int runnableThreadsOfLoadAverage(std::string_view text);

/// The machine's runnable threads now (runnableThreadsOfLoadAverage of /proc/loadavg); -1 when unknown.
int runnableThreadsOfMachine();

/// This process's runnable threads now (state R), the calling thread among them.
int runnableThreadsOfProcess();

/// The processors this process's threads may run on: the union of their CPU sets (sched_getaffinity), which the
/// engine's binding of its own threads never widens. Empty when unknown.
std::vector<int> processorsOfProcess();

/// A thread of another process.
struct OtherThread
{
    int pid = 0;
    int tid = 0;
};

/// The threads of other processes that are runnable on one of `processors` (state R on its run queue) at each of
/// `looks` looks 2 ms apart: a thread runnable for a moment only does not count. The first look reads the stat file
/// of every process and then of every thread of the processes of several, those of the fewest threads first (some
/// 8 us a thread on a loaded host); it ends after 200 ms, and, with `ownRunnable` (this process's runnable threads)
/// given, once it has seen as many runnable threads of others as the machine then holds (runnableThreadsOfMachine):
/// a process holding many sleeping threads is then not read at all. The other looks read those that counted before.
std::vector<OtherThread> runnableThreadsOfOthers(
    const std::vector<int>& processors, int looks = 3, int ownRunnable = -1);

/// True when the processors a run may use are crowded: other programs' threads runnable on them and a team of
/// teamThreads together are more than the processors.
bool processorsCrowded(int othersRunnable, int teamThreads, int processors);

/// True when a team was preempted far more often than on free processors: more than 25 times per thread and second
/// (a spinning thread on a free processor is preempted a few times per second at most; one that shares its
/// processor with a busy program about every time slice).
bool preemptedFarAboveNormal(long preemptions, double seconds, int teamThreads);

/// The warning for a setting that spins through preemptions while the machine is loaded; reason says what showed
/// the load. Empty when the settings do not spin that long.
std::string spinningUnderLoadWarning(const WaitSettings& settings, const std::string& reason);

/// How long a closer look at the load that took `took` waits before the next: a hundred times its cost, a second
/// at least.
std::chrono::nanoseconds closeLookSpacing(std::chrono::nanoseconds took);

/// The reason for spinningUnderLoadWarning when the threads of other programs runnable on the processors this
/// process may use (processorsOfProcess) crowd them beside a team of teamThreads, else empty. First the machine's
/// runnable threads less this process's (runnableThreadsOfMachine, runnableThreadsOfProcess), an upper bound of the
/// others' on any of its processors: room for the team there ends the look, at some 20 us whatever the machine's
/// thread count. Otherwise a closer look, at most once in closeLookSpacing of its last cost: the same count at three
/// looks 2 ms apart when the process may use every processor of the machine, else runnableThreadsOfOthers.
std::string loadAtRunStart(int teamThreads);

/// At the start of a simulation run of teamThreads threads: when the run's wait setting spins through preemptions
/// and loadAtRunStart finds the processors crowded, logs spinningUnderLoadWarning, once per process.
void checkLoadAtRunStart(int teamThreads);

/// After each simulation step: under a setting that spins through preemptions, counts the process's involuntary
/// context switches over at least a second and five steps, and logs spinningUnderLoadWarning once per process when
/// they are far above normal. Nothing else (one flag test) for other settings.
void checkLoadAfterStep(int teamThreads);

} // namespace Merix::Core::OMP
