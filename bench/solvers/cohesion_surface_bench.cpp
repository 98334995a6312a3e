// The quality cohesion pass and the surface normals of a liquid against plain loops, at one thread and at every core,
// on a jittered cubic lattice of 10^6 particles:
// - the cohesion pass, which finds its neighbours within four spacings by walking the trees, beside radius searches of
//   the k-d tree library on a built index summing the same pair force in a plain OpenMP loop over std::vector data;
// - the surface normals over the stored lists beside the same sums (kernel-gradient sum, asymmetry sum, surface rule)
//   over per-particle std::vector lists in a plain OpenMP loop.
// Both pairs are checked for equal results (relative 1e-5) before timing.

#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/cohesion/surface_particles_and_normal.h"
#include "core/solvers/sph_liquid_solver.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include "../spatial/kdtree_points.h"

#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;
using Merix::Bench::kSpacing;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

class QualityLiquid : public Merix::Test::TestSph<Core::SphLiquidSolver>
{
public:
    QualityLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(kSpacing);
        setMass();
        setCohesionModel(CohesionModel::PotentialForce);
        setCohesionPerformanceMode(PerformanceMode::Quality);
        setProperty("cohesion", 0.07);
        addSimulationBuffers();
        preprocess();
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* accelerations() { return m_accelerations.data(); }
    const Core::CohesionModelInterface& model() const { return *getCohesionModelImpl(OtherUse); }
};

using Block = Merix::Bench::LiquidBlock<QualityLiquid>;

Block& block()
{
    static Block instance;
    return instance;
}

bool near(const vec3f& a, const vec3f& b, float scale)
{
    return (a - b).length() <= 1e-5f * scale;
}

// The quality cohesion.

void runCohesion(Block& b, int threads)
{
    std::fill_n(b.liquid.accelerations(), b.positions.size(), vec3f(0.0f, 0.0f, 0.0f));
    b.liquid.setupOwnQueryObject();
    Core::SPHEngine::QueryObject query = b.liquid.ownQueryObject();
    double maximum = 0.0;
    Core::CohesionQualityUpdate::computeCohesion(query, 4.0 * kSpacing, threads, maximum)->execute();
}

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Merix::Bench::KDTreePoints>,
    Merix::Bench::KDTreePoints, 3, std::uint32_t>;

struct Reference
{
    Reference()
        : cloud { block().positions.data(), block().positions.size() }
        , index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10))
        , out(block().positions.size())
    {
        index.buildIndex();
    }
    Merix::Bench::KDTreePoints cloud;
    KDTree index;
    std::vector<vec3f> out;
};

Reference& reference()
{
    static Reference instance;
    return instance;
}

/// The same pair force and prefactor, summed over the library's matches.
void runReference(int threads)
{
    Block& b = block();
    Reference& r = reference();
    const Core::CohesionModelInterface& model = b.liquid.model();
    const double prefactor
        = model.fluidPrefactor(b.liquid.totalCohesion(&b.liquid)) * model.densityPrefactor(b.liquid.restDensity());
    const float radius = static_cast<float>(model.supportRadius());
    const vec3f* x = b.positions.data();
    const auto n = static_cast<long>(b.positions.size());
#pragma omp parallel num_threads(threads)
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 256)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { x[i][0], x[i][1], x[i][2] };
            r.index.radiusSearch(query, radius * radius, matches, params);
            vec3f sum(0.0f, 0.0f, 0.0f);
            for (const auto& [j, d2] : matches) {
                if (d2 <= 0.0f)
                    continue;
                const vec3f d = x[i] - x[j];
                sum = sum + model.forceDensityFluid(std::sqrt(d2), d);
            }
            for (int c = 0; c < 3; ++c)
                r.out[static_cast<std::size_t>(i)][c] = static_cast<float>(static_cast<double>(sum[c]) * prefactor);
        }
    }
}

bool cohesionAgrees()
{
    static const bool agrees = [] {
        Block& b = block();
        runCohesion(b, 1);
        runReference(1);
        float scale = 0.0f;
        for (std::size_t i = 0; i < b.positions.size(); ++i)
            scale = std::max(scale, reference().out[i].length());
        for (std::size_t i = 0; i < b.positions.size(); ++i)
            if (!near(b.liquid.accelerations()[i], reference().out[i], scale))
                return false;
        return true;
    }();
    return agrees;
}

void BM_QualityCohesionKDTreeBaseline(benchmark::State& state)
{
    if (!cohesionAgrees()) {
        state.SkipWithError("the sums differ");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        runReference(threads);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QualityCohesionKDTreeBaseline)->Apply(arguments)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

void BM_QualityCohesionPass(benchmark::State& state)
{
#ifdef MERIX_BENCH_HAVE_NANOFLANN
    if (!cohesionAgrees()) {
        state.SkipWithError("the sums differ");
        return;
    }
#endif
    const int threads = static_cast<int>(state.range(0));
    const DefaultThreads defaults(threads);
    for (auto _ : state) {
        runCohesion(block(), threads);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QualityCohesionPass)->Apply(arguments)->Unit(benchmark::kMillisecond)->Iterations(1);

// The surface normals.

struct Normals
{
    std::vector<vec3f> normal;
    std::vector<float> length;
    std::vector<std::uint8_t> onSurface;
    void resize(std::size_t n)
    {
        normal.assign(n, vec3f(0.0f, 0.0f, 0.0f));
        length.assign(n, 0.0f);
        onSurface.assign(n, 0);
    }
};

Normals& engineNormals()
{
    static Normals n;
    return n;
}

Normals& plainNormals()
{
    static Normals n;
    return n;
}

void runNormals()
{
    Block& b = block();
    Normals& out = engineNormals();
    out.resize(b.positions.size());
    Core::SurfaceParticlesAndNormal::compute(
        b.liquid, static_cast<int>(b.positions.size()),
        [&out](int i, bool on, vec3f n, float g) {
            out.normal[i] = n;
            out.length[i] = g;
            out.onSurface[i] = on ? 1 : 0;
        },
        false);
}

/// The cubic spline gradient of support 2h without 1/h³: (1/π) w'(q) / (2h) · x / d.
vec3f gradient(const vec3f& x, float inverseSupport)
{
    const float d = x.length();
    const float q = d * inverseSupport;
    if (d <= 1e-6f || q >= 1.0f)
        return vec3f(0.0f, 0.0f, 0.0f);
    const float w = q < 0.5f ? (18.0f * q - 12.0f) * q : -6.0f * (1.0f - q) * (1.0f - q);
    return x * (static_cast<float>(1.0 / std::numbers::pi) * w * inverseSupport / d);
}

void runPlainNormals(int threads)
{
    Block& b = block();
    Normals& out = plainNormals();
    out.resize(b.positions.size());
    const vec3f* x = b.positions.data();
    const std::vector<std::uint32_t>* lists = b.lists.data();
    const float diameter = kSpacing;
    const float support = 2.0f * kSpacing;
    const float inverseSupport = 1.0f / support;
    const auto n = static_cast<long>(b.positions.size());
#pragma omp parallel for schedule(guided, 1) num_threads(threads)
    for (long i = 0; i < n; ++i) {
        vec3f g(0.0f, 0.0f, 0.0f);
        vec3f s(0.0f, 0.0f, 0.0f);
        for (const std::uint32_t j : lists[i]) {
            const vec3f d = x[i] - x[j];
            g = g + gradient(d, inverseSupport);
            const float r = d.length();
            if (r > 0.0f && r < support)
                s = s + gradient(d * (diameter / r), inverseSupport);
        }
        const float asymmetry = (s * diameter).length();
        const bool on = Core::isOnSurface(static_cast<float>(lists[i].size()), asymmetry);
        const float length = g.length();
        out.onSurface[i] = on ? 1 : 0;
        out.length[i] = on ? length : 0.0f;
        out.normal[i] = on && diameter * length >= 0.01f ? g * (-1.0f / length) : vec3f(0.0f, 0.0f, 0.0f);
    }
}

bool normalsAgree()
{
    static const bool agrees = [] {
        runNormals();
        runPlainNormals(1);
        const Normals& a = engineNormals();
        const Normals& p = plainNormals();
        float scale = 0.0f;
        for (const float g : p.length)
            scale = std::max(scale, g);
        for (std::size_t i = 0; i < a.length.size(); ++i)
            if (a.onSurface[i] != p.onSurface[i] || std::abs(a.length[i] - p.length[i]) > 1e-5f * scale
                || !near(a.normal[i], p.normal[i], 1.0f))
                return false;
        return true;
    }();
    return agrees;
}

void BM_SurfaceNormalsPlainOmpBaseline(benchmark::State& state)
{
    if (!normalsAgree()) {
        state.SkipWithError("the normals differ");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        runPlainNormals(threads);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SurfaceNormalsPlainOmpBaseline)->Apply(arguments)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SurfaceNormals(benchmark::State& state)
{
    if (!normalsAgree()) {
        state.SkipWithError("the normals differ");
        return;
    }
    const DefaultThreads defaults(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        runNormals();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SurfaceNormals)->Apply(arguments)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
