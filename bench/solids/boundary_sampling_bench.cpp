// Boundary sampling of a whole level (sampling mesh tree plus voxel sampling into the single cell) of a closed unit
// cube (12 triangles, spacing 0.005) and of a sphere of radius 0.5 (about 500,000 triangles, spacing 0.0025),
// beside a plain per-triangle Poisson-disk sampler over std::vector: darts on each triangle, a 2-D grid of cell
// spacing / sqrt 2 per triangle, 30 misses end a triangle, OpenMP over triangles. Argument 1 runs on one thread,
// 0 on all of OMP_NUM_THREADS; the pairs are registered alternately so that both see the same machine load.

#include "core/parallel/omp_wrappers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "sampling_bench_meshes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

/// A solid that samples whatever mesh it is given.
class BenchSolid final : public Core::SphRigid
{
public:
    bool createMeshForGeometry() override { return true; }
};

const Core::IndexedTriMesh& mesh(int shape)
{
    return Merix::Bench::samplingBenchMesh(shape);
}

double spacingOf(int shape)
{
    return Merix::Bench::samplingBenchSpacing(shape);
}

int threadsOf(const benchmark::State& state)
{
    static const int all = Core::OMP::get_max_threads();
    return state.range(1) == 1 ? 1 : all;
}

void BM_VoxelSampling(benchmark::State& state)
{
    const int shape = static_cast<int>(state.range(0));
    const int previous = Core::OMP::get_max_threads();
    Core::OMP::set_num_threads(threadsOf(state));
    BenchSolid solid;
    solid.setAllowLazySampling(false);
    solid.setSpacing(spacingOf(shape));
    solid.setTriMesh(mesh(shape));
    std::size_t particles = 0;
    for (auto _ : state) {
        solid.setupSamplingResources();
        Core::UniformRigidSampling& level = *solid.getUniformSamplingForLevel(0);
        level.generateBoundaryParticles_Grid();
        particles = level.getSubsampling(0)->getNumParticles();
        benchmark::DoNotOptimize(level.getSubsampling(0)->objectSpacePositions());
    }
    Core::OMP::set_num_threads(previous);
    state.counters["particles"] = static_cast<double>(particles);
    state.counters["particles/s"] = benchmark::Counter(
        static_cast<double>(particles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threadsOf(state);
}

/// Darts on one triangle with a minimum distance of `spacing`, 30 misses in a row end it.
void sampleTriangle(const vec3f& a, const vec3f& b, const vec3f& c, float spacing, std::mt19937& random,
    std::vector<float>& grid, std::vector<vec3f>& out)
{
    const vec3f e = b - a;
    const float el = e.length();
    if (el <= 0.0f)
        return;
    const vec3f u = e * (1.0f / el);
    const vec3f n = vec3f::crossProduct(e, c - a);
    const float nl = n.length();
    if (nl <= 0.0f)
        return;
    const vec3f v = vec3f::crossProduct(n * (1.0f / nl), u);
    // The triangle in its plane: (0, 0), (el, 0), (cu, cv).
    const float cu = (c - a).dot(u);
    const float cv = (c - a).dot(v);
    const float lo = std::min(0.0f, cu);
    const float hi = std::max(el, cu);
    const float cell = spacing / std::sqrt(2.0f);
    const int nx = static_cast<int>((hi - lo) / cell) + 1;
    const int ny = static_cast<int>(std::abs(cv) / cell) + 1;
    grid.assign(static_cast<std::size_t>(nx) * 2 * static_cast<std::size_t>(ny), NAN);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float r2 = spacing * spacing;
    for (int misses = 0; misses < 30;) {
        float s = unit(random);
        float t = unit(random);
        if (s + t > 1.0f) {
            s = 1.0f - s;
            t = 1.0f - t;
        }
        const float pu = s * el + t * cu;
        const float pv = t * cv;
        const int gx = std::min(nx - 1, static_cast<int>((pu - lo) / cell));
        const int gy = std::min(ny - 1, static_cast<int>(std::abs(pv) / cell));
        bool free = true;
        for (int y = std::max(0, gy - 2); y <= std::min(ny - 1, gy + 2) && free; ++y)
            for (int x = std::max(0, gx - 2); x <= std::min(nx - 1, gx + 2); ++x) {
                const std::size_t k = (static_cast<std::size_t>(y) * nx + x) * 2;
                if (std::isnan(grid[k]))
                    continue;
                const float du = grid[k] - pu;
                const float dv = grid[k + 1] - pv;
                if (du * du + dv * dv < r2) {
                    free = false;
                    break;
                }
            }
        if (!free) {
            ++misses;
            continue;
        }
        misses = 0;
        const std::size_t k = (static_cast<std::size_t>(gy) * nx + gx) * 2;
        grid[k] = pu;
        grid[k + 1] = pv;
        out.push_back(a + u * pu + v * pv);
    }
}

void BM_PoissonDiskReference(benchmark::State& state)
{
    const int shape = static_cast<int>(state.range(0));
    const Core::IndexedTriMesh& source = mesh(shape);
    const auto spacing = static_cast<float>(spacingOf(shape));
    const std::vector<vec3f> positions(
        source.getPositions().data(), source.getPositions().data() + source.getNumVertices());
    const std::vector<Core::TriangleIndexed>& triangles = source.getTriangles();
    const int threads = threadsOf(state);
    std::vector<std::vector<vec3f>> perThread(static_cast<std::size_t>(threads));
    std::vector<vec3f> all;
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        {
            std::vector<vec3f>& out = perThread[static_cast<std::size_t>(Core::OMP::get_thread_num())];
            out.clear();
            std::vector<float> grid;
            std::mt19937 random(1234u + static_cast<unsigned>(Core::OMP::get_thread_num()));
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(triangles.size()); ++i) {
                const Core::TriangleIndexed& t = triangles[static_cast<std::size_t>(i)];
                sampleTriangle(positions[t.first], positions[t.second], positions[t.third], spacing, random, grid, out);
            }
        }
        all.clear();
        for (const std::vector<vec3f>& list : perThread)
            all.insert(all.end(), list.begin(), list.end());
        benchmark::DoNotOptimize(all.data());
    }
    state.counters["particles"] = static_cast<double>(all.size());
    state.counters["particles/s"] = benchmark::Counter(
        static_cast<double>(all.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

} // namespace

// Shape 0 cube, 1 sphere; second argument 1 one thread, 0 all threads.
BENCHMARK(BM_VoxelSampling)->Args({ 0, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoissonDiskReference)->Args({ 0, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxelSampling)->Args({ 0, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoissonDiskReference)->Args({ 0, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxelSampling)->Args({ 1, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoissonDiskReference)->Args({ 1, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxelSampling)->Args({ 1, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoissonDiskReference)->Args({ 1, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
