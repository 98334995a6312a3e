// Run-length volumes over a closed, noisy subdivided sphere of 2·10^5 triangles, on one thread and on every
// core:
// (a) `fromMesh` along z at 512² and 1024² columns beside a plain ray-parity voxeliser over std::vector
//     (per triangle, the columns in its projected box tested with the same edge functions, heights appended
//     per column, columns sorted; OpenMP over bands of columns);
// (b) `getSign` of a triangle-mesh volume after `prepareSampling` at 10^7 random points beside the same
//     three-axis parity vote on the voxeliser's lists.
// Both pairs check once that they give the same crossings and answers. The ratios of the pairs are the figures
// that matter.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/volumes/rle_volume.h"
#include "core/volumes/triangle_mesh_volume.h"
#include "noisy_sphere.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::Area;
using Merix::Core::BVHScene;
using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshCache;
using Merix::Core::RLEVolume;
using Merix::Core::TNPVertex;
using Merix::Core::TriangleMeshVolume;
using Merix::Core::TriangleProjection;
using Merix::Core::TriangleSurfaceRobust;
using Merix::Math::vec2f;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
namespace OMP = Merix::Core::OMP;
using Merix::Bench::ThreadScope;

constexpr std::size_t kSignQueries = 10000000;
constexpr int kSignResolution = 512;
constexpr float kExtent = 2.2f;

void threadArguments(benchmark::internal::Benchmark* benchmark, const std::vector<long>& firsts)
{
    for (long first : firsts) {
        benchmark->Args({ first, 1 });
        if (OMP::get_num_procs() > 1)
            benchmark->Args({ first, OMP::get_num_procs() });
    }
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::shared_ptr<MeshCache<TriangleSurfaceRobust>> sphereCache()
{
    auto cache = std::make_shared<MeshCache<TriangleSurfaceRobust>>();
    cache->m_Mesh = &Merix::Bench::noisySphere();
    return cache;
}

BVHScene<TriangleSurfaceRobust>& scene()
{
    static const auto built = [] {
        auto s = std::make_unique<BVHScene<TriangleSurfaceRobust>>();
        s->addMeshCache(sphereCache());
        s->buildBVH();
        return s;
    }();
    return *built;
}

/// One grid of columns along an axis: origin, in-plane axes, size and step as the solid volume builds them.
struct Grid
{
    vec3f origin;
    vec3f direction;
    vec3f u;
    vec3f v;
    int resolution;

    float step() const { return kExtent / static_cast<float>(resolution); }
    vec3f corner() const { return origin - u * kExtent * 0.5f - v * kExtent * 0.5f; }
};

Grid gridAlong(int axis, int resolution)
{
    const vec3f axes[3] = { vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 1) };
    vec3f origin(0, 0, 0);
    origin[axis] = -kExtent * 0.5f;
    return { origin, axes[axis], axes[(axis + 1) % 3], axes[(axis + 2) % 3], resolution };
}

void engineVolume(RLEVolume& volume, const Grid& grid)
{
    BVHScene<TriangleSurfaceRobust>& s = scene();
    volume.fromMesh(s, vec2f(grid.step(), grid.step()), vec2f(kExtent, kExtent), grid.origin, grid.direction, grid.u,
        grid.v, s.getRootAABB());
}

// The plain voxeliser ------------------------------------------------------------------------------------------

/// A triangle in the grid's frame: the same symmetric edge functions, the frame plane and its projected box.
struct FrameTriangle
{
    vec3f edges[3];
    TriangleProjection plane;
    float lo[2];
    float hi[2];
};

bool edgePasses(const vec3f& e, float x, float y)
{
    const float value = e[0] * x + e[1] * y + e[2];
    return value > 0.0f || (value == 0.0f && (e[0] > 0.0f || (e[0] == 0.0f && e[1] > 0.0f)));
}

using Columns = std::vector<std::vector<float>>;

/// Every column's sorted crossing heights above the grid plane (which lies outside the sphere's box).
void plainVoxelise(const Grid& grid, Columns& columns)
{
    const IndexedTriMesh& mesh = Merix::Bench::noisySphere();
    const auto& triangles = mesh.getTriangles();
    const auto count = static_cast<long>(triangles.size());
    std::vector<FrameTriangle> frame(triangles.size());
    const vec3f c = grid.corner();
#pragma omp parallel for schedule(static)
    for (long t = 0; t < count; ++t) {
        const std::uint32_t index[3] = { triangles[t].first, triangles[t].second, triangles[t].third };
        vec3f p[3];
        for (int k = 0; k < 3; ++k) {
            const vec3f& w = mesh.getPositions()[index[k]];
            p[k] = vec3f(grid.u.dot(w), grid.v.dot(w), grid.direction.dot(w));
        }
        FrameTriangle& f = frame[t];
        static constexpr int kPairs[3][2] = { { 0, 1 }, { 2, 0 }, { 1, 2 } };
        float sumC = 0.0f;
        for (int e = 0; e < 3; ++e) {
            const vec3f& a = p[kPairs[e][0]];
            const vec3f& b = p[kPairs[e][1]];
            const float ea = a[1] - b[1];
            const float eb = b[0] - a[0];
            const float ec = -0.5f * ((a[0] + b[0]) * ea + (a[1] + b[1]) * eb);
            f.edges[e] = vec3f(ea, eb, ec);
            sumC += ec;
        }
        if (sumC < 0.0f)
            for (vec3f& e : f.edges)
                e = -e;
        f.plane = TriangleProjection::fromVertices(p[0], p[1], p[2]);
        for (int a = 0; a < 2; ++a) {
            f.lo[a] = std::min(p[0][a], std::min(p[1][a], p[2][a]));
            f.hi[a] = std::max(p[0][a], std::max(p[1][a], p[2][a]));
        }
    }

    const int n = grid.resolution;
    const float step = grid.step();
    const vec3f du = grid.u * step;
    const vec3f dv = grid.v * step;
    columns.assign(static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(n + 1), {});
#pragma omp parallel
    {
        const int threads = OMP::get_num_threads();
        const int thread = OMP::get_thread_num();
        const int i0 = (n + 1) * thread / threads;
        const int i1 = (n + 1) * (thread + 1) / threads;
        for (const FrameTriangle& f : frame) {
            if (f.plane.degenerate || std::abs(f.plane.normal[2]) < 1e-10f)
                continue;
            const float cu = grid.u.dot(c);
            const float cv = grid.v.dot(c);
            const int iLo = std::max(i0, static_cast<int>(std::ceil((f.lo[0] - cu) / step)) - 1);
            const int iHi = std::min(i1 - 1, static_cast<int>(std::floor((f.hi[0] - cu) / step)) + 1);
            const int jLo = std::max(0, static_cast<int>(std::ceil((f.lo[1] - cv) / step)) - 1);
            const int jHi = std::min(n, static_cast<int>(std::floor((f.hi[1] - cv) / step)) + 1);
            for (int i = iLo; i <= iHi; ++i) {
                for (int j = jLo; j <= jHi; ++j) {
                    const vec3f o = du * static_cast<float>(i) + c + dv * static_cast<float>(j);
                    const float x = grid.u.dot(o);
                    const float y = grid.v.dot(o);
                    if (!edgePasses(f.edges[0], x, y) || !edgePasses(f.edges[1], x, y) || !edgePasses(f.edges[2], x, y))
                        continue;
                    const vec3f& nn = f.plane.normal;
                    const float z = grid.direction.dot(o);
                    const float t = (f.plane.planeOffset - (nn[0] * x + nn[1] * y + nn[2] * z)) / nn[2];
                    columns[static_cast<std::size_t>(i) * static_cast<std::size_t>(n + 1) + static_cast<std::size_t>(j)]
                        .push_back(t);
                }
            }
        }
#pragma omp barrier
        const auto total = static_cast<long>(columns.size());
#pragma omp for schedule(static)
        for (long k = 0; k < total; ++k)
            std::sort(columns[k].begin(), columns[k].end());
    }
}

/// Number of columns whose crossings differ between the two voxelisers.
std::size_t countDifferences(const RLEVolume& volume, const Columns& columns)
{
    std::size_t differences = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto& hits = volume.hits(c);
        bool same = hits.size() == columns[c].size();
        for (unsigned int k = 0; same && k < hits.size(); ++k)
            same = hits[k].height == columns[c][k];
        differences += same ? 0 : 1;
    }
    return differences;
}

void BM_FromMesh(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(1)));
    const Grid grid = gridAlong(2, static_cast<int>(state.range(0)));
    {
        RLEVolume volume;
        engineVolume(volume, grid);
        Columns columns;
        plainVoxelise(grid, columns);
        if (const std::size_t differences = countDifferences(volume, columns))
            state.SkipWithError(("columns differ from the plain voxeliser: " + std::to_string(differences)).c_str());
    }
    for (auto _ : state) {
        RLEVolume volume;
        engineVolume(volume, grid);
        benchmark::DoNotOptimize(volume.hits(0).size());
    }
}
BENCHMARK(BM_FromMesh)->Apply([](benchmark::internal::Benchmark* b) { threadArguments(b, { 512, 1024 }); });

void BM_PlainVoxeliser(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(1)));
    const Grid grid = gridAlong(2, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Columns columns;
        plainVoxelise(grid, columns);
        benchmark::DoNotOptimize(columns[0].size());
    }
}
BENCHMARK(BM_PlainVoxeliser)->Apply([](benchmark::internal::Benchmark* b) { threadArguments(b, { 512, 1024 }); });

// Inside votes ---------------------------------------------------------------------------------------------------

struct SignFixture
{
    std::shared_ptr<TriangleMeshVolume> volume;
    Columns axes[3];
    std::vector<vec3f> points;
    AABB bounds;

    SignFixture()
    {
        volume = std::make_shared<TriangleMeshVolume>(std::vector { sphereCache() });
        const float cell = kExtent / kSignResolution;
        volume->prepareSampling(Area(vec3i(0, 0, 0), 9, vec3f::filled(-kExtent * 0.5f), kExtent), cell);
        for (int a = 0; a < 3; ++a)
            plainVoxelise(gridAlong(a, kSignResolution), axes[a]);
        bounds = volume->getAABB();
        std::mt19937 random(7);
        std::uniform_real_distribution<float> coordinate(-1.1f, 1.1f);
        points.resize(kSignQueries);
        for (vec3f& p : points)
            p = vec3f(coordinate(random), coordinate(random), coordinate(random));
    }

    /// The three-axis vote on the voxeliser's lists: at least half of the six votes, inside the closed bounds.
    /// Points map to columns with the volume's own arithmetic, so both agree also next to rounding ties.
    bool plainSign(const vec3f& p) const
    {
        if (!bounds.isInside(p))
            return false;
        int votes = 0;
        for (int a = 0; a < 3; ++a) {
            const Grid grid = gridAlong(a, kSignResolution);
            const vec3f c = grid.corner();
            const int a1 = (a + 1) % 3;
            const int a2 = (a + 2) % 3;
            const float spanU = (c[a1] + kExtent) - c[a1];
            const float spanV = (c[a2] + kExtent) - c[a2];
            const double inverse = 1.0 / (static_cast<double>(spanU) * static_cast<double>(spanV));
            const auto mu = static_cast<float>(spanV * inverse);
            const auto mv = static_cast<float>(spanU * inverse);
            const auto n = static_cast<float>(kSignResolution);
            const int i = static_cast<int>(std::round(n * (mu * (p[a1] - c[a1]))));
            const int j = static_cast<int>(std::round(n * (mv * (p[a2] - c[a2]))));
            const std::vector<float>& column
                = axes[a][static_cast<std::size_t>(i) * (kSignResolution + 1) + static_cast<std::size_t>(j)];
            const float h = p[a] - c[a];
            const auto above = std::upper_bound(column.begin(), column.end(), h) - column.begin();
            const auto count = static_cast<long>(column.size());
            if (above < count)
                votes += static_cast<int>(above % 2 + (count - above) % 2);
        }
        return votes >= 3;
    }
};

SignFixture& signFixture()
{
    static SignFixture fixture;
    return fixture;
}

void BM_GetSign(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(1)));
    SignFixture& f = signFixture();
    const auto count = static_cast<long>(f.points.size());
    {
        long differences = 0;
#pragma omp parallel for reduction(+ : differences)
        for (long k = 0; k < count; ++k)
            differences += f.volume->getSign(f.points[k]) != f.plainSign(f.points[k]) ? 1 : 0;
        if (differences > 0)
            state.SkipWithError(("answers differ from the plain vote: " + std::to_string(differences)).c_str());
    }
    for (auto _ : state) {
        long inside = 0;
#pragma omp parallel for reduction(+ : inside)
        for (long k = 0; k < count; ++k)
            inside += f.volume->getSign(f.points[k]) ? 1 : 0;
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_GetSign)->Apply([](benchmark::internal::Benchmark* b) { threadArguments(b, { kSignResolution }); });

void BM_PlainSign(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(1)));
    SignFixture& f = signFixture();
    const auto count = static_cast<long>(f.points.size());
    for (auto _ : state) {
        long inside = 0;
#pragma omp parallel for reduction(+ : inside)
        for (long k = 0; k < count; ++k)
            inside += f.plainSign(f.points[k]) ? 1 : 0;
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_PlainSign)->Apply([](benchmark::internal::Benchmark* b) { threadArguments(b, { kSignResolution }); });

} // namespace
