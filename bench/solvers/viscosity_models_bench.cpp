// The viscosity and cohesion models against plain loops, at one thread and at every core:
// (a) the Herschel-Bulkley-Papanastasiou apparent viscosity of every particle of a jittered cubic lattice of 10^6
//     particles (cubic spline, about 33 neighbours within two spacings) whose lists the collider stored, so that
//     every call computes the strain rate, in one operation-list map through the model interface, beside the same
//     gradient sums and law written as a plain OpenMP loop over std::vector columns and CSR lists;
// (b) the four-lane fluid force densities of the shear/bulk viscosity model and of the Quality cohesion model
//     over 10^7 packed pairs, beside the same models' scalar forms looping over std::vector.
// Both sides of each pair produce the same sums (checked before timing).

#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/viscosity_kernel.h"

#include "../buffers/bench_threads.h"
#include "jittered_lattice.h"
#include "solvers/sph_test_support.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

constexpr int kSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;
constexpr std::size_t kPairs = 10'000'000;
constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

using HerschelBulkleyModel = Core::ViscosityComputerImplementation<Core::HerschelBulkleyPapanastasiouViscosity,
    Core::ShearBulkDivergenceDiscretization>;
using NewtonianModel
    = Core::ViscosityComputerImplementation<Core::NewtonianViscosity, Core::ShearBulkDivergenceDiscretization>;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "viscosity_models_bench: %s differ\n", what);
        std::abort();
    }
}

bool close(double a, double b)
{
    return std::abs(a - b) <= 1e-5 * std::max(std::abs(a), std::abs(b));
}

class Liquid : public Core::MerixSolver
{
public:
    Liquid()
        : Core::MerixSolver(nullptr)
    {
        m_objectMask = 0x0B;
        setSpacing(kSpacing);
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* velocities() { return m_velocities.data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
};

/// The liquid with stored lists and its model, and the plain loop's copies in std::vector columns and CSR lists.
struct Block
{
    Block()
    {
        const std::size_t count = static_cast<std::size_t>(kSide) * kSide * kSide;
        liquid.resizeParticlesVector(count, false);
        Merix::Bench::fillJitteredLattice(liquid.positions(), kSide, kSpacing);
        liquid.setSortingConsistentWithCollider(false, false);
        collider.addFluidToCollider(&liquid);
        liquid.setCollider(&collider);
        liquid.updateStoredNeighborMask();
        collider.step();
        // A shear flow with noise, after the collider's re-sort.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        vec3f* x = liquid.positions();
        vec3f* v = liquid.velocities();
        for (std::size_t i = 0; i < count; ++i)
            v[i] = vec3f(3.0f * x[i][1] + noise(random), noise(random), noise(random));
        model.preprocess(std::make_unique<Core::HerschelBulkleyPapanastasiouViscosity::Properties>(0.5, 2.0, 100.0));

        positions.assign(x, x + count);
        velocities.assign(v, v + count);
        offsets.assign(1, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const Core::NeighborIndices own = liquid.m_ownNeighbors[i];
            indices.insert(indices.end(), own.m_indices, own.m_indices + own.m_size);
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        }
        averageNeighbors = static_cast<double>(indices.size()) / static_cast<double>(count);
        out.assign(count, 0.0f);
    }
    ~Block()
    {
        collider.removeFluidFromCollider(&liquid);
        liquid.setCollider(nullptr);
    }

    Liquid liquid;
    Merix::Test::SteppedCollider collider;
    HerschelBulkleyModel model { &liquid };
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<float> out;
    double averageNeighbors = 0.0;
};

Block& block()
{
    static Block instance;
    return instance;
}

double sum(const std::vector<float>& values)
{
    double total = 0.0;
    for (const float v : values)
        total += v;
    return total;
}

/// The plain loop: the same four-lane gradient sums, strain rate and law, over std::vector columns.
void plainApparentViscosity(Block& b, int threads)
{
    const Core::Kernel::CubicSplineKernel& kernel = b.liquid.cubicSplineKernels().own();
    const simd_float4 inverseRadius(kernel.inverseSupportRadius());
    const simd_float4 sigmaGradient(kernel.radiusAgnosticGradientCoefficient());
    const vec3f* x = b.positions.data();
    const vec3f* v = b.velocities.data();
    const std::uint32_t* offsets = b.offsets.data();
    const std::uint32_t* indices = b.indices.data();
    float* out = b.out.data();
    const double n = 0.5, yieldStress = 2.0, growth = 100.0;
    const float muShear = 0.001f;
    const auto count = static_cast<std::ptrdiff_t>(b.positions.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const vec3s xi(simd_float4(x[i][0]), simd_float4(x[i][1]), simd_float4(x[i][2]));
        const vec3s vi(simd_float4(v[i][0]), simd_float4(v[i][1]), simd_float4(v[i][2]));
        simd_float4 t[3][3];
        const std::uint32_t begin = offsets[i];
        const std::uint32_t size = offsets[i + 1] - begin;
        for (std::uint32_t k = 0; k < size; k += 4) {
            alignas(16) float px[3][4];
            alignas(16) float pv[3][4];
            for (std::uint32_t lane = 0; lane < 4; ++lane) {
                const bool valid = k + lane < size;
                const std::uint32_t j = valid ? indices[begin + k + lane] : 0;
                for (int c = 0; c < 3; ++c) {
                    px[c][lane] = valid ? x[j][c] : Core::Kernel::kSentinelCoordinate;
                    pv[c][lane] = valid ? v[j][c] : v[i][c];
                }
            }
            const vec3s d = xi - vec3s(_mm_load_ps(px[0]), _mm_load_ps(px[1]), _mm_load_ps(px[2]));
            const vec3s u = vec3s(_mm_load_ps(pv[0]), _mm_load_ps(pv[1]), _mm_load_ps(pv[2])) - vi;
            const simd_float4 r = Math::sqrt(d.squaredLength());
            const simd_float4 q = r * inverseRadius;
            const simd_float4 f = Math::select(
                r > simd_float4(1e-6f), sigmaGradient * Core::ViscosityKernel::wPrime(q) / r, simd_float4());
            const vec3s g = d * f;
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c)
                    t[a][c] += g[a] * u[c];
        }
        float m[3][3];
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c)
                m[a][c] = ((t[a][c].lane(0) + t[a][c].lane(1)) + t[a][c].lane(2)) + t[a][c].lane(3);
        float squares = 0.0f;
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) {
                const float e = (m[a][c] + m[c][a]) * 0.5f;
                squares += e * e;
            }
        const double rate = 1.4142135623730951 * static_cast<double>(std::sqrt(squares));
        if (std::abs(rate) < 2.220446049250313e-15) {
            out[i] = 0.0f;
            continue;
        }
        const double power = std::pow(rate, n - 1.0);
        const auto yield = static_cast<float>((1.0 - std::exp(-growth * rate)) * yieldStress / rate);
        out[i] = static_cast<float>(muShear * power) + yield;
    }
}

void modelApparentViscosity(Block& b, int threads)
{
    const Core::ViscosityComputer* model = &b.model;
    float* out = b.out.data();
    ParallelUtils::OpList<> queue(threads);
    queue.map(
        b.out.size(), [model, out](std::size_t i) { out[i] = model->apparentDynamicViscosity(i).shear; },
        ParallelUtils::ScheduleHints::dynamic(64));
    queue.execute();
}

bool equalViscositySums()
{
    static const bool equal = [] {
        Block& b = block();
        plainApparentViscosity(b, 1);
        const double plain = sum(b.out);
        modelApparentViscosity(b, 1);
        return close(plain, sum(b.out));
    }();
    return equal;
}

void BM_PlainOmpHerschelBulkley(benchmark::State& state)
{
    check(equalViscositySums(), "apparent viscosity sums");
    const auto threads = static_cast<int>(state.range(0));
    Block& b = block();
    for (auto _ : state) {
        plainApparentViscosity(b, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = b.averageNeighbors;
}
BENCHMARK(BM_PlainOmpHerschelBulkley)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ModelHerschelBulkley(benchmark::State& state)
{
    check(equalViscositySums(), "apparent viscosity sums");
    const auto threads = static_cast<int>(state.range(0));
    const DefaultThreads defaults(threads);
    Block& b = block();
    for (auto _ : state) {
        modelApparentViscosity(b, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = b.averageNeighbors;
}
BENCHMARK(BM_ModelHerschelBulkley)->Apply(arguments)->Unit(benchmark::kMillisecond);

// (b) Packed pairs.

struct Pairs
{
    Pairs()
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> offset(-0.02f, 0.02f);
        std::uniform_real_distribution<float> speed(-1.0f, 1.0f);
        std::uniform_real_distribution<float> mu(0.0005f, 0.002f);
        x.resize(kPairs);
        v.resize(kPairs);
        r.resize(kPairs);
        muI.resize(kPairs);
        muJ.resize(kPairs);
        for (std::size_t k = 0; k < kPairs; ++k) {
            x[k] = vec3f(offset(random), offset(random), offset(random));
            v[k] = vec3f(speed(random), speed(random), speed(random));
            r[k] = x[k].length();
            muI[k] = { mu(random), 3.0f * mu(random) };
            muJ[k] = { mu(random), 3.0f * mu(random) };
        }
        // The same pairs four to a group, one per lane.
        const std::size_t groups = kPairs / 4;
        x4.resize(groups);
        v4.resize(groups);
        r4.resize(groups);
        muI4.resize(groups);
        muJ4.resize(groups);
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t k = 4 * g;
            const auto lanes = [&](auto get) { return simd_float4(get(k), get(k + 1), get(k + 2), get(k + 3)); };
            for (int c = 0; c < 3; ++c) {
                x4[g][c] = lanes([&](std::size_t i) { return x[i][c]; });
                v4[g][c] = lanes([&](std::size_t i) { return v[i][c]; });
            }
            r4[g] = lanes([&](std::size_t i) { return r[i]; });
            muI4[g] = { lanes([&](std::size_t i) { return muI[i].shear; }),
                lanes([&](std::size_t i) { return muI[i].bulk; }) };
            muJ4[g] = { lanes([&](std::size_t i) { return muJ[i].shear; }),
                lanes([&](std::size_t i) { return muJ[i].bulk; }) };
        }
        viscosity.preprocess(std::make_unique<Core::NewtonianViscosity::Properties>());
        cohesion.preprocess(kSpacing);
    }

    Liquid liquid;
    NewtonianModel viscosity { &liquid };
    Core::PotentialForceCohesionQuality cohesion { &liquid, kSpacing, 3 };
    std::vector<vec3f> x, v;
    std::vector<float> r;
    std::vector<Core::ApparentDynamicViscosity<float>> muI, muJ;
    std::vector<vec3s> x4, v4;
    std::vector<simd_float4> r4;
    std::vector<Core::ApparentDynamicViscosity<simd_float4>> muI4, muJ4;
};

Pairs& pairs()
{
    static Pairs instance;
    return instance;
}

double scalarViscosity(int threads)
{
    Pairs& p = pairs();
    const Core::Kernel::CubicSplineKernel& kernel = p.liquid.cubicSplineKernels().own();
    double total = 0.0;
    const auto n = static_cast<std::ptrdiff_t>(kPairs);
#pragma omp parallel for reduction(+ : total) schedule(static) num_threads(threads)
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const auto f = p.viscosity.forceDensityFluid(kernel, p.muI[k], p.muJ[k], p.v[k], p.x[k], p.r[k]);
        total += static_cast<double>((f.shear[0] + f.bulk[0]) + (f.shear[1] + f.bulk[1]) + (f.shear[2] + f.bulk[2]));
    }
    return total;
}

double laneViscosity(int threads)
{
    Pairs& p = pairs();
    const Core::Kernel::CubicSplineKernel& kernel = p.liquid.cubicSplineKernels().own();
    double total = 0.0;
    const auto n = static_cast<std::ptrdiff_t>(kPairs / 4);
#pragma omp parallel for reduction(+ : total) schedule(static) num_threads(threads)
    for (std::ptrdiff_t g = 0; g < n; ++g) {
        const auto f = p.viscosity.forceDensityFluid(kernel, p.muI4[g], p.muJ4[g], p.v4[g], p.x4[g], p.r4[g]);
        const simd_float4 s = (f.shear[0] + f.bulk[0]) + (f.shear[1] + f.bulk[1]) + (f.shear[2] + f.bulk[2]);
        total += static_cast<double>(s.lane(0)) + s.lane(1) + s.lane(2) + s.lane(3);
    }
    return total;
}

double scalarCohesion(int threads)
{
    Pairs& p = pairs();
    double total = 0.0;
    const auto n = static_cast<std::ptrdiff_t>(kPairs);
#pragma omp parallel for reduction(+ : total) schedule(static) num_threads(threads)
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const vec3f f = p.cohesion.forceDensityFluid(p.r[k], p.x[k]);
        total += static_cast<double>((f[0] + f[1]) + f[2]);
    }
    return total;
}

double laneCohesion(int threads)
{
    Pairs& p = pairs();
    double total = 0.0;
    const auto n = static_cast<std::ptrdiff_t>(kPairs / 4);
#pragma omp parallel for reduction(+ : total) schedule(static) num_threads(threads)
    for (std::ptrdiff_t g = 0; g < n; ++g) {
        const vec3s f = p.cohesion.forceDensityFluid(p.r4[g], p.x4[g]);
        const simd_float4 s = (f[0] + f[1]) + f[2];
        total += static_cast<double>(s.lane(0)) + s.lane(1) + s.lane(2) + s.lane(3);
    }
    return total;
}

bool equalPairSums()
{
    static const bool equal = close(scalarViscosity(1), laneViscosity(1)) && close(scalarCohesion(1), laneCohesion(1));
    return equal;
}

template <double (*F)(int)>
void runPairs(benchmark::State& state)
{
    check(equalPairSums(), "pair force sums");
    const auto threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(F(threads));
}

void BM_ScalarViscosityForce(benchmark::State& state)
{
    runPairs<scalarViscosity>(state);
}
BENCHMARK(BM_ScalarViscosityForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_FourLaneViscosityForce(benchmark::State& state)
{
    runPairs<laneViscosity>(state);
}
BENCHMARK(BM_FourLaneViscosityForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ScalarQualityCohesionForce(benchmark::State& state)
{
    runPairs<scalarCohesion>(state);
}
BENCHMARK(BM_ScalarQualityCohesionForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_FourLaneQualityCohesionForce(benchmark::State& state)
{
    runPairs<laneCohesion>(state);
}
BENCHMARK(BM_FourLaneQualityCohesionForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
