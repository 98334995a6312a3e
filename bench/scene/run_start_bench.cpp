// Short calls on a machine with many threads: each with 10,000 threads held (asleep) by another process against the
// same calls with none, under a spinning wait setting, where the run start's load check runs (OMP_WAIT_POLICY=active
// unless the environment names a setting; the program starts itself again with it). The holder is this program
// started again with --hold-threads. Per repetition both sides run in turn, the side that goes first alternating;
// median of 5, the ratio held / none:
//  (a) BM_RunStartLoadLook: the load look of a run's start (OMP::loadAtRunStart with the team of the process), called
//      for a second per side: the median call, the mean call (the closer looks that the machine-wide count asks for
//      included, at most one per closeLookSpacing) and the slowest;
//  (b) BM_CloserLook: the walk over the machine's threads that a closer look makes where the process may not use every
//      processor (OMP::runnableThreadsOfOthers on the process's processors, ended once it has seen as many runnable
//      threads as the machine holds), at most once a second and a hundredth of the time; BM_WalkOfEveryThread the
//      same walk over every thread (at most 200 ms), which every run start paid before its look at the machine-wide
//      count;
//  (c) BM_OneFrameRun: a one-frame run from frame 0 of a block of 8 x 8 x 8 liquid particles through the scene
//      handler, as the module's simulate(0, 1) makes it (the start frame loaded, the run started, its steps on the
//      job thread, finished), 20 per side.
// Run it pinned to a part of the machine (taskset -c 0-5) for the walk of (b) to be the one a run start makes, and on
// all processors for the machine-wide count.

#include "core/parallel/job_thread.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/volume_source.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using namespace Merix;
using Clock = std::chrono::steady_clock;

constexpr int kHeldThreads = 10000;
constexpr int kRepetitions = 5;
constexpr const char* kHoldFlag = "--hold-threads";

/// The holder's side: `count` threads that sleep until this process's standard input ends.
int holdThreads(int count)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(
                &thread, &attributes,
                [](void*) -> void* {
                    for (;;)
                        pause();
                },
                nullptr)
            != 0) {
            std::fprintf(stderr, "only %d threads could be started\n", i);
            return 1;
        }
    }
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) { }
    _exit(0);
}

/// Another process holding kHeldThreads threads asleep while it lives; it ends with this one whatever happens.
class HeldThreads
{
public:
    HeldThreads()
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("no pipe for the holder");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string count = std::to_string(kHeldThreads);
        char flag[] = "--hold-threads";
        char* argv[] = { flag, flag, count.data(), nullptr };
        const int failed = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        char line[16] = {};
        const bool held = failed == 0 && read(out[0], line, sizeof line - 1) > 0 && std::strcmp(line, "held\n") == 0;
        close(out[0]);
        if (!held) {
            stop();
            throw std::runtime_error("the holder did not start its threads");
        }
    }
    ~HeldThreads() { stop(); }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;

private:
    void stop()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t m_pid = -1;
    int m_input = -1;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct SideFigures
{
    std::vector<double> median;
    std::vector<double> mean;
    std::vector<double> slowest;
};

/// Per repetition one side with the threads held and one without, the side that goes first alternating; `side`
/// makes the calls and gives back the seconds of each.
void heldAgainstNone(benchmark::State& state, const std::function<std::vector<double>()>& side)
{
    for (auto _ : state) {
        SideFigures held;
        SideFigures none;
        for (int r = 0; r < kRepetitions; ++r)
            for (int turn = 0; turn < 2; ++turn) {
                const bool holding = (turn == 0) == (r % 2 == 0);
                std::vector<double> calls;
                if (holding) {
                    const HeldThreads holder;
                    calls = side();
                } else {
                    calls = side();
                }
                double sum = 0.0;
                for (double s : calls)
                    sum += s;
                SideFigures& figures = holding ? held : none;
                figures.median.push_back(median(calls));
                figures.mean.push_back(sum / static_cast<double>(calls.size()));
                figures.slowest.push_back(*std::max_element(calls.begin(), calls.end()));
            }
        for (const auto& [name, a, b] :
            { std::tuple { "median", &held.median, &none.median }, std::tuple { "mean", &held.mean, &none.mean },
                std::tuple { "slowest", &held.slowest, &none.slowest } }) {
            state.counters[std::string(name) + "_held_us"] = 1e6 * median(*a);
            state.counters[std::string(name) + "_none_us"] = 1e6 * median(*b);
            state.counters[std::string(name) + "_ratio"] = median(*a) / median(*b);
        }
    }
}

double secondsOf(const std::function<void()>& call)
{
    const Clock::time_point start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RunStartLoadLook(benchmark::State& state)
{
    const int team = Core::OMP::get_max_threads();
    heldAgainstNone(state, [team] {
        std::vector<double> calls;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < end)
            calls.push_back(secondsOf([team] { benchmark::DoNotOptimize(Core::OMP::loadAtRunStart(team)); }));
        return calls;
    });
    state.counters["team"] = team;
}

/// The walk of a closer look at the process's processors: as the run start makes it (ended once it has seen as many
/// runnable threads as the machine holds), or over every thread.
void closerLook(benchmark::State& state, bool endOnceAllSeen)
{
    const std::vector<int> processors = Core::OMP::processorsOfProcess();
    heldAgainstNone(state, [&processors, endOnceAllSeen] {
        std::vector<double> calls;
        for (int i = 0; i < 5; ++i)
            calls.push_back(secondsOf([&processors, endOnceAllSeen] {
                const int own = endOnceAllSeen ? Core::OMP::runnableThreadsOfProcess() : -1;
                benchmark::DoNotOptimize(Core::OMP::runnableThreadsOfOthers(processors, 3, own).size());
            }));
        return calls;
    });
    state.counters["processors"] = static_cast<double>(processors.size());
}

void BM_CloserLook(benchmark::State& state)
{
    closerLook(state, true);
}

void BM_WalkOfEveryThread(benchmark::State& state)
{
    closerLook(state, false);
}

void BM_OneFrameRun(benchmark::State& state)
{
    QTemporaryDir folder;
    Core::SceneHandler handler;
    Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(folder.path()));
    auto* liquid = dynamic_cast<Core::MerixSolver*>(scene->createObject(
        QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Core::Constants::InitMode::New, 0));
    auto* block = dynamic_cast<Core::VolumeSource*>(scene->createObject(
        QStringLiteral("Volume Source"), QStringLiteral("Block"), Core::Constants::InitMode::New, 0));
    if (!liquid || !block)
        throw std::runtime_error("The block's objects could not be made.");
    liquid->setSpacing(0.05);
    block->setScale(Math::vec3d(0.4, 0.4, 0.4));
    block->setPosition(Math::vec3d(0.0, 0.0, 0.3));
    block->updateWorldTransform();
    const auto oneFrame = [&] {
        handler.synchronizeWithModelFrame(0, true);
        handler.startSimulationRun();
        ParallelUtils::Job job([&] {
            const Core::SceneState& sceneState = scene->sceneState();
            while (sceneState.m_simulationFrameMapper.computeFrameNumber(sceneState.m_time) < 1)
                handler.updateSimAndSynchronizeSceneState(true, {});
        });
        job.wait();
        handler.finishSimulation();
    };
    // The first run fills the block and writes frame 0.
    oneFrame();
    heldAgainstNone(state, [&] {
        std::vector<double> calls;
        for (int i = 0; i < 20; ++i)
            calls.push_back(secondsOf(oneFrame));
        return calls;
    });
    state.counters["particles"] = static_cast<double>(liquid->getNumParticles());
    handler.deleteCurrentScene();
}

BENCHMARK(BM_RunStartLoadLook)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CloserLook)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkOfEveryThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneFrameRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kHoldFlag) == 0)
        return holdThreads(std::atoi(argv[2]));
    // The load check runs only under a setting that spins through preemptions: the run time reads it at its start.
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
        setenv("OMP_WAIT_POLICY", "active", 1);
        execv("/proc/self/exe", argv);
        std::perror("starting again with OMP_WAIT_POLICY=active");
        return 1;
    }
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    std::printf("OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s, %d held threads\n", std::getenv("OMP_WAIT_POLICY") ?: "",
        std::getenv("GOMP_SPINCOUNT") ?: "", kHeldThreads);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
