// The simulation manager's share of one step against one plain pass over the particles. Per iteration the
// step driver computes and stores the step size and runs the rest of the step (solver graph of the solids,
// car suspensions and the integration step, timing record, scene statistics) on a default scene with its
// eleven static objects and 100 groups, 10 of them with their own frame rate, so that the next frame time
// walks the node table. The reference is one OpenMP pass x += v·dt over 10⁶ vec3f.
// Argument: thread count (1 and every core).

#include "../buffers/bench_threads.h"
#include "plain_integration_pass.h"

#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>

#include <cstddef>
#include <memory>
#include <vector>

namespace {

using namespace Merix::Core;
using Merix::Math::vec3f;

constexpr int kExtraNodes = 100;
constexpr int kIndividuallyFramed = 10;

std::unique_ptr<Scene> makeScene()
{
    auto scene = std::make_unique<Scene>();
    scene->createAndInitStaticObjects();
    scene->setInitialized();
    scene->onInitializationCallback();
    for (int i = 0; i < kExtraNodes; ++i) {
        Node* node = scene->createObject(QStringLiteral("Group"), {}, Constants::InitMode::New, 0);
        if (node && i < kIndividuallyFramed) {
            node->setEnableIndividualFramerate(true);
            node->setIndividualFramerate(30.0 + i);
        }
    }
    return scene;
}

void BM_StepDriver(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    const std::unique_ptr<Scene> scene = makeScene();
    SimulationManager& simulation = *scene->managerRoot()->simulationManager();
    SceneState& sceneState = scene->sceneState();
    std::size_t framed = 0;
    for (const auto& [id, node] : scene->nodes())
        framed += node->enableIndividualFramerate() ? 1 : 0;
    state.counters["nodes"] = static_cast<double>(scene->nodes().size());
    state.counters["framed"] = static_cast<double>(framed);
    for (auto _ : state) {
        sceneState.m_time = 0.013;
        sceneState.m_timeStep = 0.004;
        const double dt = simulation.computeAndSetTimestep();
        benchmark::DoNotOptimize(simulation.updateSimulationAfterExplicitForces(dt));
    }
    state.counters["steps"] = simulation.stepCount();
}

void BM_PlainIntegrationPass(benchmark::State& state)
{
    Merix::Bench::plainIntegrationPass(state);
}

BENCHMARK(BM_StepDriver)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainIntegrationPass)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMicrosecond);

} // namespace
