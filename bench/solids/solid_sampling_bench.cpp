// A solid's regeneration through its driver (limit check, generation, post-processing, listeners), without a
// sampling cache, on the meshes of the boundary-sampling benchmark: the whole base level ("Mesh_Independent", not
// dynamic), to be set beside BM_VoxelSampling's bare generation of the same mesh, and the thinned mesh sampling
// ("Mesh_Thinned"), to be set beside BM_PoissonDiskReference. Argument 1 runs on one thread, 0 on all of
// OMP_NUM_THREADS.

#include "core/parallel/omp_wrappers.h"
#include "core/solids/sph_rigid.h"
#include "sampling_bench_meshes.h"

#include <benchmark/benchmark.h>

namespace {

namespace Core = Merix::Core;

/// A solid that samples whatever mesh it is given.
class RegeneratedSolid final : public Core::SphRigid
{
public:
    bool createMeshForGeometry() override { return true; }
};

void BM_SolidRegeneration(benchmark::State& state, Core::SphRigid::ParticleSamplingMethod method)
{
    const int shape = static_cast<int>(state.range(0));
    const int previous = Core::OMP::get_max_threads();
    const int threads = state.range(1) == 1 ? 1 : previous;
    Core::OMP::set_num_threads(threads);
    RegeneratedSolid solid;
    solid.setAllowLazySampling(false);
    solid.setParticleSamplingMethod(method);
    solid.setSpacing(Merix::Bench::samplingBenchSpacing(shape));
    solid.setTriMesh(Merix::Bench::samplingBenchMesh(shape));
    std::size_t particles = 0;
    for (auto _ : state) {
        solid.setDirtyParticleSampling(true);
        if (!solid.regenerateParticles(false)) {
            state.SkipWithError("the regeneration failed");
            break;
        }
        particles = solid.getNumParticles();
        benchmark::ClobberMemory();
    }
    Core::OMP::set_num_threads(previous);
    state.counters["particles"] = static_cast<double>(particles);
    state.counters["particles/s"] = benchmark::Counter(
        static_cast<double>(particles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

void BM_RegenerateIndependent(benchmark::State& state)
{
    BM_SolidRegeneration(state, Core::SphRigid::Mesh_Independent);
}

void BM_RegenerateThinned(benchmark::State& state)
{
    BM_SolidRegeneration(state, Core::SphRigid::Mesh_Thinned);
}

// Shape 0 cube, 1 sphere; second argument 1 one thread, 0 all threads.
void shapesAndThreads(benchmark::internal::Benchmark* b)
{
    b->Args({ 0, 1 })->Args({ 0, 0 })->Args({ 1, 1 })->Args({ 1, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_RegenerateIndependent)->Apply(shapesAndThreads);
BENCHMARK(BM_RegenerateThinned)->Apply(shapesAndThreads);
