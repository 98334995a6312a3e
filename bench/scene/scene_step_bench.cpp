// One main-loop step of the scene handler against one plain pass over the particles. Per iteration the
// handler runs updateSimAndSynchronizeSceneState(true, {}) on a new default scene (its eleven static objects
// and 100 placed groups) from 0.013 s. BM_SceneStep takes a step of 0.01 s, which ends on the next frame time:
// it crosses a frame and does the whole frame work (keyframes, frame data, collider, memory statistics, the
// frame information file written safely to disk, the statistics history of every node). BM_SceneSubstep
// takes 0.001 s and stays inside the frame, as most steps of a run do. The reference is one OpenMP pass
// x += v·dt over 10⁶ vec3f. Argument: thread count (1 and every core).

#include "../buffers/bench_threads.h"
#include "plain_integration_pass.h"

#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

namespace {

using namespace Merix::Core;

constexpr int kExtraNodes = 100;

void runSteps(benchmark::State& state, double timeStep)
{
    const int threads = static_cast<int>(state.range(0));
    const Merix::Bench::DefaultThreads defaultThreads(threads);
    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
    scene->setIndividualNrOfThreads(true);
    scene->setThreads(threads);
    for (int i = 0; i < kExtraNodes; ++i)
        scene->createObject(QStringLiteral("Transform group"), {}, Constants::InitMode::New, 0);
    SceneState& sceneState = scene->sceneState();
    std::size_t crossed = 0;
    for (auto _ : state) {
        sceneState.m_time = 0.013;
        sceneState.m_timeStep = timeStep;
        const SynchronizationResult result = handler.updateSimAndSynchronizeSceneState(true, {});
        crossed += result.modelFrameChanged ? 1 : 0;
    }
    state.counters["nodes"] = static_cast<double>(scene->nodes().size());
    state.counters["crossed"] = static_cast<double>(crossed) / static_cast<double>(state.iterations());
    state.counters["per_node_us"] = benchmark::Counter(static_cast<double>(state.iterations() * scene->nodes().size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    handler.deleteCurrentScene();
}

void BM_SceneStep(benchmark::State& state)
{
    runSteps(state, 0.01);
}

void BM_SceneSubstep(benchmark::State& state)
{
    runSteps(state, 0.001);
}

void BM_PlainIntegrationPass(benchmark::State& state)
{
    Merix::Bench::plainIntegrationPass(state);
}

BENCHMARK(BM_SceneStep)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneSubstep)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainIntegrationPass)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMicrosecond);

} // namespace
