// The fluid mesher's update pipeline (`DualContouringMesher::meshParticles`: particle volume, octree sampling,
// adaptive dual contouring, normals) with default settings on the jittered block of 10^5 and 10^6 particles and on
// a lattice sphere of about 10^5 particles (spacing s: r = s/2, R = 2.5 s, iso = s/2, cells of s/2), for the
// Zhou–Bridson and the Solenthaler volume, on one thread and on every core. Counters: particles meshed per
// second, triangles, vertices, and the milliseconds of the last pass's phases.
//
// The baseline in the same run, over std::vector: the dense Zhou–Bridson grid of the same cells over the same box
// (dense_zhou_bridson_grid.h), then plain marching cubes over it in blocks of 16 cubes
// (marching_cubes_baseline.h), the blocks in parallel static shares and their output joined in block order.

#include "bench_support.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/aabb.h"
#include "dense_zhou_bridson_grid.h"
#include "marching_cubes_baseline.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Merix::Bench::threadArguments;
using Merix::Bench::ThreadScope;
using Merix::Core::AABB;
using Merix::Core::BufferSet;
using Merix::Core::DualContouringMesher;
using Merix::Core::IndexedTriMesh;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

constexpr float kSpacing = 1.0f;
constexpr float kRadius = 0.5f * kSpacing;

/// Shape 0: the jittered block of `count`; shape 1: the lattice ball of the radius that holds about `count`.
std::vector<vec3f> shapePoints(long shape, long count)
{
    if (shape == 0)
        return Merix::Bench::jitteredBlock(count, kSpacing);
    const int radius = static_cast<int>(std::lround(std::cbrt(3.0 * double(count) / (4.0 * 3.14159265358979))));
    std::vector<vec3f> points;
    for (int i = -radius; i <= radius; ++i)
        for (int j = -radius; j <= radius; ++j)
            for (int k = -radius; k <= radius; ++k)
                if (i * i + j * j + k * k <= radius * radius)
                    points.emplace_back(float(i) * kSpacing, float(j) * kSpacing, float(k) * kSpacing);
    return points;
}

struct Particles
{
    std::vector<vec3f> points;
    BufferSet set;
};

const Particles& particles(long shape, long count)
{
    static std::map<std::pair<long, long>, std::unique_ptr<Particles>> cache;
    auto& stored = cache[{ shape, count }];
    if (!stored) {
        stored = std::make_unique<Particles>();
        stored->points = shapePoints(shape, count);
        stored->set.addUniqueBuffer<vec3f>("Position", true);
        stored->set.resize(stored->points.size());
        std::copy(
            stored->points.begin(), stored->points.end(), stored->set.getTypedBuffer<vec3f>("Position")->typedData());
    }
    return *stored;
}

/// Args: shape, particles, SDF method (0 ZhouBridson, 1 Solenthaler), threads.
void BM_MesherPipeline(benchmark::State& state)
{
    const Particles& p = particles(state.range(0), state.range(1));
    const ThreadScope threads(static_cast<int>(state.range(3)));
    DualContouringMesher::Settings settings;
    settings.sdfGenerationMethod = static_cast<DualContouringMesher::SDFGenerationMethods>(state.range(2));
    IndexedTriMesh mesh;
    DualContouringMesher::MeshingReport report;
    for (auto _ : state) {
        report = DualContouringMesher::meshParticles(p.set, kRadius, settings, false, mesh);
        benchmark::DoNotOptimize(mesh.getTriangles().data());
    }
    // The phases of the last pass, to see which of them holds back the threads.
    state.counters["volume_ms"] = report.volumeMilliseconds;
    state.counters["sampling_ms"] = report.samplingMilliseconds;
    state.counters["meshing_ms"] = report.meshingMilliseconds;
    state.counters["post_ms"] = report.postprocessingMilliseconds;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.points.size()));
    state.counters["particles"] = static_cast<double>(p.points.size());
    state.counters["triangles"] = static_cast<double>(mesh.getNumTriangles());
    state.counters["vertices"] = static_cast<double>(mesh.getNumVertices());
}
BENCHMARK(BM_MesherPipeline)->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm,
        { { 0, 100000, 0 }, { 0, 100000, 1 }, { 0, 1000000, 0 }, { 0, 1000000, 1 }, { 1, 100000, 0 },
            { 1, 100000, 1 } });
});

/// Blocks of 16 cubes of a dense grid; corners outside the grid are outside.
class DenseBlockAccessor
{
public:
    DenseBlockAccessor(const Merix::Bench::DenseZhouBridsonGrid& grid, int bx, int by, int bz)
        : m_grid(grid)
        , m_base { bx * 16, by * 16, bz * 16 }
    { }
    int cubes() const { return 16; }
    bool inside(int x, int y, int z) const { return value(x, y, z) > 0.0f; }
    vec3f crossing(int x, int y, int z, int axis) const
    {
        const int step[3] = { axis == 0, axis == 1, axis == 2 };
        const float a = value(x, y, z), b = value(x + step[0], y + step[1], z + step[2]);
        const float t = a / (a - b);
        vec3f position;
        const int corner[3] = { x, y, z };
        for (int k = 0; k < 3; ++k)
            position[k] = m_grid.origin[k] + (float(m_base[k] + corner[k]) + (k == axis ? t : 0.0f)) * m_grid.cellSize;
        return position;
    }

private:
    float value(int x, int y, int z) const
    {
        const int g[3] = { m_base[0] + x, m_base[1] + y, m_base[2] + z };
        for (int k = 0; k < 3; ++k)
            if (g[k] >= m_grid.dims[k])
                return -1.0f;
        return m_grid
            .values[(std::size_t(g[2]) * std::size_t(m_grid.dims[1]) + std::size_t(g[1])) * std::size_t(m_grid.dims[0])
                + std::size_t(g[0])];
    }

    const Merix::Bench::DenseZhouBridsonGrid& m_grid;
    int m_base[3];
};

/// Args: shape, particles, threads. The dense grid over the octree's box (particles grown by 2R, then three cells),
/// marching cubes per block of 16 cubes, the blocks' output joined in block order.
void BM_DenseZhouBridsonMarchingCubesBaseline(benchmark::State& state)
{
    const Particles& p = particles(state.range(0), state.range(1));
    const ThreadScope threads(static_cast<int>(state.range(2)));
    const DualContouringMesher::Settings settings;
    const auto radius = float(settings.smoothingRadiusMultiplier * kRadius);
    const auto iso = float(settings.isoThresholdMultiplier * kRadius);
    const auto cell = float(settings.cellSizeMultiplier * kRadius);
    vec3f low = p.points.front(), high = p.points.front();
    for (const vec3f& x : p.points)
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], x[k]);
            high[k] = std::max(high[k], x[k]);
        }
    const vec3f margin = vec3f::filled(2 * radius + 3 * cell);
    const AABB box(low - margin, high + margin);

    Merix::Bench::DenseZhouBridsonGrid grid;
    std::vector<Merix::Bench::MarchingCubesOutput> perBlock;
    Merix::Bench::MarchingCubesOutput joined;
    for (auto _ : state) {
        Merix::Bench::computeDenseZhouBridson(p.points, box, cell, radius, iso, grid);
        int blocks[3];
        for (int k = 0; k < 3; ++k)
            blocks[k] = (grid.dims[k] - 1 + 15) / 16;
        const long count = long(blocks[0]) * blocks[1] * blocks[2];
        perBlock.resize(std::size_t(count));
#pragma omp parallel
        {
            Merix::Bench::MarchingCubesScratch scratch;
            const long t = OMP::get_thread_num(), team = OMP::get_num_threads();
            const long base = count / team, extra = count % team;
            const long begin = t * base + std::min(t, extra), end = begin + base + (t < extra ? 1 : 0);
            for (long i = begin; i < end; ++i) {
                perBlock[i].vertices.clear();
                perBlock[i].triangles.clear();
                const int bx = int(i % blocks[0]), by = int(i / blocks[0] % blocks[1]),
                          bz = int(i / (long(blocks[0]) * blocks[1]));
                Merix::Bench::marchingCubes(DenseBlockAccessor(grid, bx, by, bz), scratch, perBlock[i]);
            }
        }
        Merix::Bench::joinInBlockOrder(perBlock, joined);
        benchmark::DoNotOptimize(joined.triangles.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.points.size()));
    state.counters["particles"] = static_cast<double>(p.points.size());
    state.counters["triangles"] = static_cast<double>(joined.triangles.size());
    state.counters["vertices"] = static_cast<double>(joined.vertices.size());
}
BENCHMARK(BM_DenseZhouBridsonMarchingCubesBaseline)->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 0, 100000 }, { 0, 1000000 }, { 1, 100000 } });
});

} // namespace
