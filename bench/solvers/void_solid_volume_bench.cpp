// The void solver's coverage pass over 10^5 void particles scattered inside a 10^6-particle liquid lattice of the
// same spacing, its neighbours in stored lists, at one thread and at every core, beside the same sum as a plain
// OpenMP loop over CSR std::vector lists and std::vector positions. The plain loop keeps the pass's order of
// summation (four running lanes, paired at the end), so the coverage values are compared exactly before timing.
// Then a solid volume's step of heat bookkeeping over 10^6 particles: the temperature integration and the
// temperature statistics, beside the same two passes as plain OpenMP loops over std::vector columns; temperatures,
// flags and extremes are compared exactly, the average to the rounding of a differently ordered sum.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "solvers/solid_volume_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"
#include "solvers/void_solver_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
using Merix::Math::vec3f;

constexpr int kSide = 100;
constexpr std::size_t kVoids = 100000;
constexpr double kSpacing = 0.01;

struct VoidScene
{
    VoidScene()
        : liquid(kSpacing, 1)
        , voids(kSpacing)
    {
        const auto s = static_cast<float>(kSpacing);
        std::vector<vec3f> lattice;
        lattice.reserve(static_cast<std::size_t>(kSide) * kSide * kSide);
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    lattice.emplace_back(
                        static_cast<float>(x) * s, static_cast<float>(y) * s, static_cast<float>(z) * s);
        liquid.place(lattice);
        positions = lattice;

        // Void particles anywhere inside the lattice, listing the liquid particles within the kernel support.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> inside(2.0f * s, static_cast<float>(kSide - 3) * s);
        std::vector<vec3f> points(kVoids);
        for (vec3f& p : points)
            p = vec3f(inside(random), inside(random), inside(random));
        voids.place(points);
        const float support = static_cast<float>(voids.cubicSplineKernels().own().supportRadius());
        offsets.push_back(0);
        std::vector<std::uint32_t> list;
        for (std::size_t i = 0; i < kVoids; ++i) {
            list.clear();
            const vec3f& p = points[i];
            const int cx = static_cast<int>(std::lround(p[0] / s));
            const int cy = static_cast<int>(std::lround(p[1] / s));
            const int cz = static_cast<int>(std::lround(p[2] / s));
            for (int z = cz - 2; z <= cz + 2; ++z)
                for (int y = cy - 2; y <= cy + 2; ++y)
                    for (int x = cx - 2; x <= cx + 2; ++x) {
                        const auto j = static_cast<std::uint32_t>((z * kSide + y) * kSide + x);
                        if ((lattice[j] - p).length() < support)
                            list.push_back(j);
                    }
            voids.listEntries(i, &liquid, list);
            indices.insert(indices.end(), list.begin(), list.end());
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        }
        voidPositions = points;
        plainCoverage.assign(kVoids, 0.0f);
        queue = voids.pass();
    }

    /// The plain loop: same kernel coefficients, same lane order, same mapping.
    void runPlain(int threads)
    {
        const Core::Kernel::CubicSplineKernel& kernel = voids.cubicSplineKernels().own();
        const float coefficient = kernel.radiusAgnosticValueCoefficient();
        const float inverse = kernel.inverseSupportRadius();
        const float low = 0.3f;
        const float high = 0.95f;
        const vec3f* x = positions.data();
        const std::uint32_t* lists = indices.data();
        const std::uint32_t* begin = offsets.data();
        float* out = plainCoverage.data();
        const vec3f* v = voidPositions.data();
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(kVoids); ++i) {
            float lanes[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
            for (std::uint32_t k = begin[i]; k < begin[i + 1]; ++k) {
                const vec3f d = x[lists[k]] - v[i];
                const float q = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * inverse;
                float w = 0.0f;
                if (q < 1.0f)
                    w = coefficient * Core::Kernel::Smoothing::CubicSpline::shape(q);
                lanes[(k - begin[i]) % 4] += w;
            }
            const float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            const float o = (sum - low) / (high - low);
            out[i] = (o >= 1.0f || std::isnan(o)) ? 0.0f : (o <= 0.0f ? 1.0f : 1.0f - o);
        }
    }

    Merix::Test::NeighborPoolScope pools;
    Merix::Test::StoredLists::TestLiquid liquid;
    Merix::Test::Voids voids;
    std::unique_ptr<ParallelUtils::AbstractQueue> queue;
    std::vector<vec3f> positions;
    std::vector<vec3f> voidPositions;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<float> plainCoverage;
};

VoidScene& scene()
{
    static VoidScene instance;
    return instance;
}

void checkEqualResults()
{
    static bool checked = false;
    if (checked)
        return;
    checked = true;
    VoidScene& s = scene();
    s.queue->execute();
    s.runPlain(Core::OMP::get_max_threads());
    std::size_t differing = 0;
    std::size_t between = 0;
    for (std::size_t i = 0; i < kVoids; ++i) {
        differing += s.voids.coverage(i) != s.plainCoverage[i] ? 1 : 0;
        between += s.plainCoverage[i] > 0.0f && s.plainCoverage[i] < 1.0f ? 1 : 0;
    }
    if (differing != 0) {
        std::fprintf(stderr, "void coverage: %zu of %zu values differ from the plain loop\n", differing, kVoids);
        std::abort();
    }
    std::fprintf(
        stderr, "void coverage: %zu neighbours, %zu partly covered, results equal\n", s.indices.size(), between);
}

void BM_VoidCoverage(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualResults();
    DefaultThreads scope(threads);
    VoidScene& s = scene();
    // The queue was built for the process's team: rebuilt for this thread count.
    std::unique_ptr<ParallelUtils::AbstractQueue> queue = s.voids.pass();
    for (auto _ : state)
        queue->execute();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVoids));
}

void BM_PlainOmpVoidCoverage(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualResults();
    VoidScene& s = scene();
    for (auto _ : state) {
        s.runPlain(threads);
        benchmark::DoNotOptimize(s.plainCoverage.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVoids));
}

BENCHMARK(BM_PlainOmpVoidCoverage)->Apply(Merix::Bench::threadArgumentsWithMinimum);
BENCHMARK(BM_VoidCoverage)->Apply(Merix::Bench::threadArgumentsWithMinimum);

// Solid-volume heat bookkeeping.

constexpr std::size_t kSolidParticles = 1000000;
constexpr double kSolidStep = 1e-3;

/// The solid's columns as plain vectors, the same starting values, and the plain passes.
struct PlainSolid
{
    std::vector<float> temperatures;
    std::vector<float> changes;
    std::vector<std::uint8_t> flags;
    double minimum = 0.0;
    double maximum = 0.0;
    double average = 0.0;

    void run(int threads)
    {
        const auto dt = static_cast<float>(kSolidStep);
        float* t = temperatures.data();
        const float* c = changes.data();
        std::uint8_t* f = flags.data();
        const auto n = static_cast<std::int64_t>(temperatures.size());
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t i = 0; i < n; ++i) {
            t[i] += dt * c[i];
            f[i] = static_cast<std::uint8_t>(f[i] & ~0x4u);
        }
        double low = std::numeric_limits<double>::max();
        double high = -std::numeric_limits<double>::max();
        double sum = 0.0;
        std::uint64_t count = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(min : low) reduction(max : high)             \
    reduction(+ : sum, count)
        for (std::int64_t i = 0; i < n; ++i) {
            if (f[i] == 1)
                continue;
            const auto value = static_cast<double>(t[i]);
            low = std::min(low, value);
            high = std::max(high, value);
            sum += value;
            ++count;
        }
        minimum = low;
        maximum = high;
        average = count != 0 ? sum / static_cast<double>(count) : sum;
    }
};

struct SolidScene
{
    SolidScene()
    {
        solid.registerStatistics();
        solid.fill(kSolidParticles);
        plain.temperatures.resize(kSolidParticles);
        plain.changes.resize(kSolidParticles);
        plain.flags.resize(kSolidParticles);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> temperature(-20.0f, 400.0f);
        std::uniform_real_distribution<float> rate(-3.0f, 3.0f);
        for (std::size_t i = 0; i < kSolidParticles; ++i) {
            solid.temperature(i) = plain.temperatures[i] = temperature(random);
            solid.temperatureChange(i) = plain.changes[i] = rate(random);
            // Some new particles and some removed ones, as after a source emitted and a deletion.
            solid.flag(i) = plain.flags[i] = i % 97 == 0 ? std::uint8_t { 1 } : (i % 5 == 0 ? std::uint8_t { 4 } : 0);
        }
        state.m_timestep = kSolidStep;
    }

    void runOurs()
    {
        if (auto queue = solid.integrateTemperatures(state))
            queue->execute();
        solid.computeStatistics();
    }

    float loggedValue(std::size_t item) const
    {
        const Core::StatisticRegisterItemBase* registered = solid.temperatureStatistic(item);
        const auto& snapshot = registered->statisticsSnapshot();
        const auto found = snapshot.find(registered->displayNames().at(0));
        return found == snapshot.end() ? std::numeric_limits<float>::quiet_NaN() : found->second.value().toFloat();
    }

    Merix::Test::TestSolid solid { 0.01 };
    PlainSolid plain;
    Core::ParticleWorldState state;
};

SolidScene& solidScene()
{
    static SolidScene instance;
    return instance;
}

void checkEqualSolidResults()
{
    static bool checked = false;
    if (checked)
        return;
    checked = true;
    SolidScene& s = solidScene();
    s.runOurs();
    s.plain.run(Core::OMP::get_max_threads());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < kSolidParticles; ++i)
        differing += s.solid.temperature(i) != s.plain.temperatures[i] || s.solid.flag(i) != s.plain.flags[i] ? 1 : 0;
    const bool extremes = s.loggedValue(0) == static_cast<float>(s.plain.minimum)
        && s.loggedValue(1) == static_cast<float>(s.plain.maximum);
    const double average = static_cast<double>(s.loggedValue(2));
    const bool averaged = std::abs(average - s.plain.average) <= 1e-6 * std::abs(s.plain.average);
    if (differing != 0 || !extremes || !averaged) {
        std::fprintf(stderr, "solid volume heat: %zu particles differ, extremes %s, average %.9g against %.9g\n",
            differing, extremes ? "equal" : "differ", average, s.plain.average);
        std::abort();
    }
    std::fprintf(stderr, "solid volume heat: %zu particles, results equal\n", kSolidParticles);
}

void BM_SolidVolumeHeat(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualSolidResults();
    DefaultThreads scope(threads);
    SolidScene& s = solidScene();
    for (auto _ : state)
        s.runOurs();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSolidParticles));
}

void BM_PlainOmpSolidVolumeHeat(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualSolidResults();
    SolidScene& s = solidScene();
    for (auto _ : state) {
        s.plain.run(threads);
        benchmark::DoNotOptimize(s.plain.temperatures.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSolidParticles));
}

BENCHMARK(BM_PlainOmpSolidVolumeHeat)->Apply(Merix::Bench::threadArgumentsWithMinimum);
BENCHMARK(BM_SolidVolumeHeat)->Apply(Merix::Bench::threadArgumentsWithMinimum);

} // namespace
