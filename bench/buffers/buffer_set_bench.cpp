// Buffer-set columns against plain std::vector data in the same OpenMP loops, on one thread and on all cores:
// (a) an explicit integration step x += v·dt through two bound handles, (b) the parallel search for an id.
// Each pair runs in one process; the ratio of the pair is the figure that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"

#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

namespace {

using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

constexpr long kParticles = 1'000'000;
constexpr float kTimeStep = 0.001f;

/// One explicit step x += v·dt on `threads` threads; the same loop for both kinds of storage.
template <class Positions, class Velocities>
void integrate(benchmark::State& state, Positions& x, const Velocities& v)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < kParticles; ++i)
            x[i] += v[i] * kTimeStep;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
}

void BM_IntegrateVectors(benchmark::State& state)
{
    std::vector<vec3f> positions(kParticles, vec3f(0, 0, 0));
    std::vector<vec3f> velocities(kParticles, vec3f(1, 2, 3));
    vec3f* x = positions.data();
    const vec3f* v = velocities.data();
    integrate(state, x, v);
}
BENCHMARK(BM_IntegrateVectors)->Apply(threadArguments);

void BM_IntegrateHandles(benchmark::State& state)
{
    BufferSet set;
    BufferSet::TypedBufferRef<vec3f> x;
    BufferSet::TypedBufferRef<vec3f> v;
    set.addUniqueBuffer<vec3f>("Position", true, &x, vec3f(0, 0, 0));
    set.addUniqueBuffer<vec3f>("Velocity", true, &v, vec3f(1, 2, 3));
    set.resize(kParticles);
    integrate(state, x, v);
}
BENCHMARK(BM_IntegrateHandles)->Apply(threadArguments);

void BM_ScanVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int previous = OMP::get_max_threads();
    OMP::set_num_threads(threads);
    std::vector<unsigned int> ids(kParticles);
    std::iota(ids.begin(), ids.end(), 0u);
    const unsigned int* items = ids.data();
    const unsigned int wanted = static_cast<unsigned int>(kParticles - 1);
    const int count = static_cast<int>(kParticles);
    for (auto _ : state) {
        int result = -1;
        // The same contiguous blocks as the set's search.
#pragma omp parallel
        {
            const int team = OMP::get_num_threads();
            const int thread = OMP::get_thread_num();
            const int share = count / team;
            const int remainder = count % team;
            const int begin = thread < remainder ? thread * (share + 1) : remainder + thread * share;
            const int end = begin + share + (thread < remainder ? 1 : 0);
            int found = -1;
            for (int i = begin; i < end; ++i)
                if (items[i] == wanted)
                    found = i;
            if (found >= 0) {
#pragma omp atomic write
                result = found;
            }
        }
        benchmark::DoNotOptimize(result);
    }
    OMP::set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_ScanVector)->Apply(threadArguments);

void BM_FindItemIndex(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int previous = OMP::get_max_threads();
    OMP::set_num_threads(threads);
    BufferSet set;
    BufferSet::TypedBufferRef<unsigned int> ids;
    set.addUniqueBuffer<unsigned int>("ID", true, &ids);
    set.resize(kParticles);
    std::iota(ids.data(), ids.data() + kParticles, 0u);
    const unsigned int wanted = static_cast<unsigned int>(kParticles - 1);
    for (auto _ : state) {
        int result = BufferSet::findItemIndex(ids, [wanted](unsigned int id) { return id == wanted; });
        benchmark::DoNotOptimize(result);
    }
    OMP::set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_FindItemIndex)->Apply(threadArguments);

} // namespace
