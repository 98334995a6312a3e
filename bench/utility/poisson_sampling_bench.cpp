// Poisson-disk samplers against a plain sequential dart thrower over the same domain, per accepted sample:
// the parallel voxel sampler filling a 1 m cube at radius 0.02, and the triangle sampler covering a sphere of
// 2·10^5 triangles at radius 0.005. The "coverage" counter is samples per r³ of the cube's volume or per r²
// of the sphere's area.
// The dart grid's construction is measured apart, beside the bucket-per-vector layout it replaces.

#include "../buffers/bench_threads.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/poisson_sampling/poisson_mesh_sampling.h"
#include "core/utility/poisson_sampling/poisson_volume_sampling.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace {

constexpr float kCubeRadius = 0.02f;
constexpr int kCubeVoxelsPerAxis = 16;
constexpr float kSphereRadius = 0.5f;
constexpr float kSurfaceRadius = 0.005f;
constexpr int kMisses = 30;

std::vector<PoissonVolumeSampling::Voxel> cubeVoxels()
{
    std::vector<PoissonVolumeSampling::Voxel> voxels;
    const float edge = 1.0f / kCubeVoxelsPerAxis;
    for (int i = 0; i < kCubeVoxelsPerAxis; ++i)
        for (int j = 0; j < kCubeVoxelsPerAxis; ++j)
            for (int k = 0; k < kCubeVoxelsPerAxis; ++k)
                voxels.emplace_back(vec3f(float(i), float(j), float(k)) * edge, std::uint8_t { 0 });
    return voxels;
}

/// The baseline: uniform darts into a dense background grid of cell r/√3 (one sample per cell, neighbours
/// within two cells), until `kMisses` darts in a row fail. `draw` gives a uniform dart.
template <class Draw>
std::size_t throwDarts(const vec3f& lo, const vec3f& hi, float radius, Draw&& draw, std::vector<vec3f>& samples)
{
    const float cell = radius / std::sqrt(3.0f);
    int dims[3];
    for (int a = 0; a < 3; ++a)
        dims[a] = std::max(1, static_cast<int>(std::ceil((hi[a] - lo[a]) / cell)));
    std::vector<int> grid(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2], -1);
    samples.clear();
    const float r2 = radius * radius;
    int misses = 0;
    while (misses < kMisses) {
        const vec3f p = draw();
        int c[3];
        for (int a = 0; a < 3; ++a)
            c[a] = std::min(dims[a] - 1, std::max(0, static_cast<int>((p[a] - lo[a]) / cell)));
        bool free = grid[(static_cast<std::size_t>(c[0]) * dims[1] + c[1]) * dims[2] + c[2]] < 0;
        for (int x = std::max(0, c[0] - 2); free && x <= std::min(dims[0] - 1, c[0] + 2); ++x)
            for (int y = std::max(0, c[1] - 2); free && y <= std::min(dims[1] - 1, c[1] + 2); ++y)
                for (int z = std::max(0, c[2] - 2); free && z <= std::min(dims[2] - 1, c[2] + 2); ++z) {
                    const int s = grid[(static_cast<std::size_t>(x) * dims[1] + y) * dims[2] + z];
                    free = s < 0 || (samples[static_cast<std::size_t>(s)] - p).squaredLength() >= r2;
                }
        if (!free) {
            ++misses;
            continue;
        }
        misses = 0;
        grid[(static_cast<std::size_t>(c[0]) * dims[1] + c[1]) * dims[2] + c[2]] = static_cast<int>(samples.size());
        samples.push_back(p);
    }
    return samples.size();
}

void report(benchmark::State& state, std::size_t samples, double coverageUnit)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["coverage"] = static_cast<double>(samples) * coverageUnit;
}

void BM_VoxelsFast(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    const auto voxels = cubeVoxels();
    std::size_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = std::make_shared<DartGrid>();
        PoissonVolumeSampling sampler(grid);
        std::vector<vec3f> out;
        state.ResumeTiming();
        sampler.sampleVoxelsFast(voxels, kCubeRadius, 1.0f / kCubeVoxelsPerAxis, {}, out, false);
        samples = out.size();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    report(state, samples, std::pow(double(kCubeRadius), 3));
}
BENCHMARK(BM_VoxelsFast)->Apply(Merix::Bench::threadArguments)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_CubeDartThrower(benchmark::State& state)
{
    std::size_t samples = 0;
    std::vector<vec3f> out;
    for (auto _ : state) {
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        samples = throwDarts(
            vec3f(), vec3f(1, 1, 1), kCubeRadius,
            [&] { return vec3f(uniform(generator), uniform(generator), uniform(generator)); }, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, samples, std::pow(double(kCubeRadius), 3));
}
BENCHMARK(BM_CubeDartThrower)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Sphere
{
    Sphere()
    {
        IndexedTriMesh mesh;
        // 2·400·250 = 2·10^5 triangles.
        MeshGenerator::addSphereToMesh(&mesh, kSphereRadius, 251, 400, vec3f(), 0.0f, float(M_PI), true, true);
        const vec3f* p = mesh.getPositions().data();
        vertices.assign(p, p + mesh.getNumVertices());
        triangles = mesh.getTriangles();
        for (const TriangleIndexed& t : triangles) {
            const vec3f& a = vertices[t.first];
            area += 0.5 * vec3f::crossProduct(vertices[t.second] - a, vertices[t.third] - a).length();
        }
    }
    double area = 0.0;
    std::vector<vec3f> vertices;
    std::vector<TriangleIndexed> triangles;
};

const Sphere& sphere()
{
    static const Sphere instance;
    return instance;
}

void BM_TrianglesSphere(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    const Sphere& s = sphere();
    std::size_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = std::make_shared<DartGrid>();
        PoissonMeshSampling sampler(grid);
        std::vector<vec3f> out;
        state.ResumeTiming();
        sampler.sampleTriangles(s.triangles, s.vertices, vec3f(1, 1, 1), kSurfaceRadius, &out, nullptr);
        samples = out.size();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    report(state, samples, std::pow(double(kSurfaceRadius), 2) / sphere().area);
}
BENCHMARK(BM_TrianglesSphere)->Apply(Merix::Bench::threadArguments)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_SphereDartThrower(benchmark::State& state)
{
    const Sphere& s = sphere();
    // Area-weighted triangle choice through the cumulative areas, a uniform point inside the triangle.
    std::vector<double> cumulative;
    double area = 0.0;
    for (const TriangleIndexed& t : s.triangles) {
        const vec3f& a = s.vertices[t.first];
        area += 0.5 * vec3f::crossProduct(s.vertices[t.second] - a, s.vertices[t.third] - a).length();
        cumulative.push_back(area);
    }
    std::size_t samples = 0;
    std::vector<vec3f> out;
    for (auto _ : state) {
        std::mt19937 generator(1);
        std::uniform_real_distribution<double> pick(0.0, area);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        auto draw = [&] {
            const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), pick(generator));
            const TriangleIndexed& t = s.triangles[std::min<std::size_t>(
                static_cast<std::size_t>(it - cumulative.begin()), s.triangles.size() - 1)];
            float u = uniform(generator), v = uniform(generator);
            if (u + v > 1.0f) {
                u = 1.0f - u;
                v = 1.0f - v;
            }
            const vec3f& a = s.vertices[t.first];
            return a + (s.vertices[t.second] - a) * u + (s.vertices[t.third] - a) * v;
        };
        samples = throwDarts(vec3f::filled(-kSphereRadius), vec3f::filled(kSphereRadius), kSurfaceRadius, draw, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, samples, std::pow(double(kSurfaceRadius), 2) / s.area);
}
BENCHMARK(BM_SphereDartThrower)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DartGridConstruction(benchmark::State& state)
{
    for (auto _ : state) {
        DartGrid grid;
        benchmark::DoNotOptimize(&grid);
    }
}
BENCHMARK(BM_DartGridConstruction)->Unit(benchmark::kMicrosecond);

/// What a grid of one vector per bucket costs before its first point (the layout the flat grid replaces).
void BM_BucketVectorsConstruction(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::vector<vec3f>> buckets(DartGrid::kDefaultBucketCount);
        benchmark::DoNotOptimize(buckets.data());
    }
    state.counters["bytes"] = double(DartGrid::kDefaultBucketCount) * sizeof(std::vector<vec3f>);
}
BENCHMARK(BM_BucketVectorsConstruction)->Unit(benchmark::kMillisecond);

} // namespace
