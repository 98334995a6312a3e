// The sort methods over 10^7 id pairs beside std::sort and std::stable_sort, on one thread and on all
// cores. Each iteration sorts a fresh copy of the same input; the copy is not timed.

#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/utility/inline_singleton.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

constexpr std::size_t kCount = 10'000'000;

// Two shapes of "95 % in order": 2.5 % of the positions swapped in random pairs (outliers everywhere,
// so natural runs stay short), and an ascending 95 % followed by 5 % random keys (items appended to a
// sorted set, as emitted particles are).
enum class Input { Random, NearlySorted, SortedThenAppended };

const std::vector<IdPair64>& input(Input kind)
{
    static const std::vector<IdPair64> random = [] {
        std::mt19937_64 generator(1);
        std::vector<IdPair64> records(kCount);
        for (std::size_t i = 0; i < kCount; ++i)
            records[i] = IdPair64 { generator(), static_cast<uint32_t>(i) };
        return records;
    }();
    static const std::vector<IdPair64> nearlySorted = [] {
        std::mt19937_64 generator(2);
        std::vector<IdPair64> records(kCount);
        for (std::size_t i = 0; i < kCount; ++i)
            records[i] = IdPair64 { i, static_cast<uint32_t>(i) };
        for (std::size_t swaps = 0; swaps < kCount / 40; ++swaps)
            std::swap(records[generator() % kCount], records[generator() % kCount]);
        return records;
    }();
    static const std::vector<IdPair64> appended = [] {
        std::mt19937_64 generator(3);
        std::vector<IdPair64> records(kCount);
        const std::size_t inOrder = kCount / 20 * 19;
        for (std::size_t i = 0; i < kCount; ++i)
            records[i] = IdPair64 { i < inOrder ? i * 8 : generator() % (kCount * 8), static_cast<uint32_t>(i) };
        return records;
    }();
    switch (kind) {
    case Input::Random:
        return random;
    case Input::NearlySorted:
        return nearlySorted;
    case Input::SortedThenAppended:
        break;
    }
    return appended;
}

/// The thread count of a run: 1, or every core the OpenMP run time offers.
int threadsFor(bool allCores)
{
    static const int machine = OMP::get_max_threads();
    return allCores ? machine : 1;
}

template <class SortCall>
void runSort(benchmark::State& state, Input kind, bool allCores, SortCall&& sortCall)
{
    const int threads = threadsFor(allCores);
    OMP::set_num_threads(threads);
    const std::vector<IdPair64>& source = input(kind);
    std::vector<IdPair64> records(source.size());
    std::vector<IdPair64> scratch(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), records.begin());
        state.ResumeTiming();
        sortCall(records.data(), records.data() + records.size(), scratch.data(), static_cast<uint32_t>(threads));
        benchmark::DoNotOptimize(records.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
    state.counters["rounded"] = Sort::roundThreadCount(static_cast<uint32_t>(threads));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * source.size()));
    OMP::set_num_threads(threadsFor(true));
}

struct MethodCase
{
    const char* name;
    Sort::SortingMethod method;
    bool withScratch;
};

const std::vector<MethodCase> kMethods {
    { "STLSort", Sort::SortingMethod::STLSort, false },
    { "StableSort", Sort::SortingMethod::StableSort, false },
    { "ParallelSort", Sort::SortingMethod::ParallelSort, false },
    { "ParallelStableSort", Sort::SortingMethod::ParallelStableSort, false },
    { "TimSort", Sort::SortingMethod::TimSort, false },
    { "FullyParallelSort", Sort::SortingMethod::FullyParallelSort, false },
    { "FullyParallelSortWithScratch", Sort::SortingMethod::FullyParallelSort, true },
};

void configure(benchmark::internal::Benchmark* benchmark)
{
    // The parallel sorts spend their time on other threads: wall time is what counts.
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

void registerAll()
{
    const std::vector<std::pair<Input, std::string>> inputs { { Input::Random, "random" },
        { Input::NearlySorted, "nearly_sorted" }, { Input::SortedThenAppended, "sorted_then_appended" } };
    for (const auto& [kind, inputName] : inputs) {
        for (bool allCores : { false, true }) {
            const std::string suffix = inputName + (allCores ? "/all_cores" : "/1_thread");
            configure(benchmark::RegisterBenchmark(
                ("std::sort/" + suffix).c_str(), [kind = kind, allCores](benchmark::State& state) {
                    runSort(state, kind, allCores,
                        [](IdPair64* first, IdPair64* last, IdPair64*, uint32_t) { std::sort(first, last); });
                }));
            configure(benchmark::RegisterBenchmark(
                ("std::stable_sort/" + suffix).c_str(), [kind = kind, allCores](benchmark::State& state) {
                    runSort(state, kind, allCores,
                        [](IdPair64* first, IdPair64* last, IdPair64*, uint32_t) { std::stable_sort(first, last); });
                }));
            for (const MethodCase& method : kMethods) {
                configure(benchmark::RegisterBenchmark((std::string(method.name) + "/" + suffix).c_str(),
                    [kind = kind, allCores, method](benchmark::State& state) {
                        Sort& settings = InlineSingleton<Sort>::Instance();
                        settings.sortingMethod = method.method;
                        runSort(state, kind, allCores,
                            [&settings, method](IdPair64* first, IdPair64* last, IdPair64* scratch, uint32_t threads) {
                                if (method.withScratch)
                                    settings.sort(first, last, scratch, threads, std::less<IdPair64>());
                                else
                                    settings.sort(first, last, threads, std::less<IdPair64>());
                            });
                    }));
            }
        }
    }
}

const bool kRegistered = (registerAll(), true);

} // namespace
