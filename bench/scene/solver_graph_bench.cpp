// One simulation step's solver graph against the same work as plain OpenMP loops. Per iteration a graph of
// 30 steps is built, ordered, executed and its timings written: every third step a deferred composite of
// four callables, the others lambdas, each step depending on the one before; every unit is one parallel map
// x += a·y over n floats. The plain side runs the same 30 steps as 30 OpenMP regions (a composite's four
// maps in one region without barriers between them, as the merged execution runs them). Between them, the
// same operation lists without the graph.
// Arguments: n, thread count.

#include "core/objects/object.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Merix::Core;
using Queue = std::unique_ptr<ParallelUtils::AbstractQueue>;
namespace OMP = Merix::Core::OMP;

constexpr int kSteps = 30;
constexpr int kCompositeEvery = 3;
constexpr std::size_t kUnitsPerComposite = 4;
constexpr float kFactor = 1e-3f;

// Binding as the engine runs it: hwloc from "lib_alt" beside the benchmark.
const bool kStarted = [] {
    ExecutableSettings* settings = ExecutableSettings::Instance();
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    settings->resourcePath = QString::fromStdString(executable.parent_path().string());
    settings->init(true);
    return true;
}();

bool isComposite(int step)
{
    return step % kCompositeEvery == kCompositeEvery - 1;
}

/// One y read by every unit; a composite's units write x[0] to x[3], the lambdas x[0].
struct Arrays
{
    explicit Arrays(std::size_t n)
        : y(n, 1.0f)
    {
        for (std::vector<float>& each : x)
            each.assign(n, 0.0f);
    }
    std::array<float*, kUnitsPerComposite> targets()
    {
        std::array<float*, kUnitsPerComposite> pointers {};
        for (std::size_t k = 0; k < kUnitsPerComposite; ++k)
            pointers[k] = x[k].data();
        return pointers;
    }

    std::vector<float> y;
    std::array<std::vector<float>, kUnitsPerComposite> x;
};

void addAxpy(ParallelUtils::OpList<>& queue, float* x, const float* y, std::size_t n)
{
    queue.map(n, [x, y](std::size_t i) { x[i] += kFactor * y[i]; });
}

void BM_SolverGraphStep(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    Arrays arrays(n);
    const float* y = arrays.y.data();
    std::array<float*, kUnitsPerComposite> x = arrays.targets();
    std::vector<std::string> names;
    for (int step = 0; step < kSteps; ++step)
        names.push_back("Step " + std::to_string(step));
    Object statistics;
    ParticleWorldState world;

    for (auto _ : state) {
        SolverGraph graph;
        for (int step = 0; step < kSteps; ++step) {
            SolverStep* added = nullptr;
            if (isComposite(step)) {
                auto* composite = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(names[step]);
                for (std::size_t k = 0; k < kUnitsPerComposite; ++k)
                    composite->addInstance([xk = x[k], y, n, threads](ParticleWorldState&) -> Queue {
                        auto queue = std::make_unique<ParallelUtils::OpList<>>(threads);
                        addAxpy(*queue, xk, y, n);
                        return queue;
                    });
                added = composite;
            } else {
                added = graph.getOrCreateSolverStep<SolverStepLambda>(
                    names[step], [x0 = x[0], y, n, threads](ParticleWorldState&) {
                        ParallelUtils::OpList<> queue(threads);
                        addAxpy(queue, x0, y, n);
                        queue.execute();
                    });
            }
            if (step > 0)
                added->addDependency(names[step - 1]);
        }
        graph.generateOrderedSolverSteps();
        graph.execute(world, false);
        graph.writeStepTimingsToStatisticsObject(&statistics);
        benchmark::ClobberMemory();
    }
}

// The same operation lists and merged executions without the graph: tells the graph's share of the cost
// from the parallel runtime's.
void BM_OperationListsAlone(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    Arrays arrays(n);
    const float* y = arrays.y.data();
    const std::array<float*, kUnitsPerComposite> x = arrays.targets();

    for (auto _ : state) {
        for (int step = 0; step < kSteps; ++step) {
            if (isComposite(step)) {
                std::vector<Queue> queues;
                for (std::size_t k = 0; k < kUnitsPerComposite; ++k) {
                    auto queue = std::make_unique<ParallelUtils::OpList<>>(threads);
                    addAxpy(*queue, x[k], y, n);
                    queues.push_back(std::move(queue));
                }
                ParallelUtils::mergedExecution(queues);
            } else {
                ParallelUtils::OpList<> queue(threads);
                addAxpy(queue, x[0], y, n);
                queue.execute();
            }
        }
        benchmark::ClobberMemory();
    }
}

void BM_PlainOmpLoops(benchmark::State& state)
{
    const auto n = static_cast<std::ptrdiff_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    Arrays arrays(static_cast<std::size_t>(n));
    const float* y = arrays.y.data();
    std::array<float*, kUnitsPerComposite> x = arrays.targets();
    float* x0 = x[0];

    for (auto _ : state) {
        for (int step = 0; step < kSteps; ++step) {
            if (isComposite(step)) {
                // Local pointers: with them shared the compiler leaves these loops scalar.
#pragma omp parallel num_threads(threads) firstprivate(x, y)
                for (std::size_t k = 0; k < kUnitsPerComposite; ++k) {
                    float* xk = x[k];
#pragma omp for schedule(static) nowait
                    for (std::ptrdiff_t i = 0; i < n; ++i)
                        xk[i] += kFactor * y[i];
                }
            } else {
#pragma omp parallel for schedule(static) num_threads(threads) firstprivate(x0, y)
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    x0[i] += kFactor * y[i];
            }
        }
        benchmark::ClobberMemory();
    }
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int64_t n : { 10'000, 1'000'000 })
        for (const int64_t threads : { 1, OMP::get_max_threads() })
            benchmark->Args({ n, threads });
}

BENCHMARK(BM_SolverGraphStep)->Apply(arguments)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OperationListsAlone)->Apply(arguments)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainOmpLoops)->Apply(arguments)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
