// The snow's particle operators against plain loops, at one thread and at every core: a jittered block of 10^6 snow
// particles (spacing 0.01, about 30 stored neighbours each, no solids), at rest density, with small random
// velocities, accelerations and stresses;
// - the list of computePlasticDetAndCacheHelpers (density-based J_p, kernel correction K, boundary sums), and a map
//   of computeVelocityGradient (source Known) plus computeCauchyForceDensity, each as the snow's steps run them;
// - beside each, the same sums in scalar float as a plain `#pragma omp parallel for` over CSR std::vector lists.
// The results of both are compared once before timing.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "snow_bench_block.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace SnowBench {

using Merix::Bench::DefaultThreads;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

void compare(SnowBlock& b);

/// The block, built and checked against the plain forms on first use.
SnowBlock& snowBlock()
{
    static SnowBlock instance;
    static const bool checked = (compare(instance), true);
    (void)checked;
    return instance;
}

/// The plain cache of particle i: J_p = ρ0/ρ (F_E = I), K = M⁻¹ in double.
inline void plainCache(const Plain& in, const SnowBlock& b, std::ptrdiff_t i, matrix33f& k, float& jp)
{
    jp = static_cast<float>(in.rest / static_cast<double>(b.densities[i]));
    float m[9] = {};
    in.forNeighbors(i, [&](std::uint32_t, const vec3f& d, float f) {
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                m[r + 3 * c] += (d[r] * f) * -d[c];
    });
    double md[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            md[r][c] = m[r + 3 * c];
    k = Core::SnowOperators::invertInDouble(md);
}

void BM_SnowCacheHelpers(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    SnowBlock& b = snowBlock();
    for (auto _ : state) {
        b.block.liquid.computePlasticDetAndCacheHelpers(b.world)->execute();
        benchmark::ClobberMemory();
    }
    perParticle(state, b.densities.size());
}
BENCHMARK(BM_SnowCacheHelpers)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainCacheHelpers(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    SnowBlock& b = snowBlock();
    const Plain in(b);
    matrix33f* k = b.kernels.data();
    float* jp = b.plasticDets.data();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < in.n; ++i)
            plainCache(in, b, i, k[i], jp[i]);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.densities.size());
}
BENCHMARK(BM_PlainCacheHelpers)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_SnowVelocityGradientAndForce(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    SnowBlock& b = snowBlock();
    const Core::SnowSolver& snow = b.block.liquid;
    matrix33f* l = b.gradients.data();
    vec3f* f = b.forces.data();
    const auto dt = static_cast<float>(kStep);
    for (auto _ : state) {
        b.block.liquid.updateSnowNeighborTable();
        ParallelUtils::OpList<> list(Core::OMP::get_max_threads());
        list.map(
            b.densities.size(),
            [&snow, l, f, dt](std::size_t i) {
                l[i] = snow.computeVelocityGradient(i, false, Core::SnowSolver::VelocityComputer::Known {}, dt);
                f[i] = snow.computeCauchyForceDensity(i);
            },
            ParallelUtils::ScheduleHints::dynamic(64));
        list.execute();
        benchmark::ClobberMemory();
    }
    perParticle(state, b.densities.size());
}
BENCHMARK(BM_SnowVelocityGradientAndForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The plain velocity gradient (corrected, mixed, no boundary) and force density of particle i.
inline void plainOperators(const Plain& in, const SnowBlock& b, std::ptrdiff_t i, float dt, matrix33f& l, vec3f& force)
{
    const Core::SnowSolver& snow = b.block.liquid;
    const matrix33f* k = snow.neighborTable()->own.kernelCorrection;
    const auto trial = [&](std::uint32_t j) {
        return vec3f(b.velocities[j][0] + dt * b.accelerations[j][0], b.velocities[j][1] + dt * b.accelerations[j][1],
            b.velocities[j][2] + dt * b.accelerations[j][2]);
    };
    const vec3f vi = trial(static_cast<std::uint32_t>(i));
    matrix33f a = matrix33f::zero();
    const matrix33f own = b.stresses[i] * k[i];
    vec3f sum(0.0f, 0.0f, 0.0f);
    vec3f neighbors(0.0f, 0.0f, 0.0f);
    in.forNeighbors(i, [&](std::uint32_t j, const vec3f& d, float f) {
        const vec3f g = d * f;
        const vec3f dv = trial(j) - vi;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                a(r, c) += dv[r] * g[c];
        sum += g;
        neighbors += (b.stresses[j] * k[j]) * g;
    });
    const matrix33f x = a * k[i].transposed();
    const Core::SnowSolver::TransformationParts parts = snow.additiveTransformationDecomposition(x);
    l = (parts.rotation + snow.computeVolumetricPart(a)) + parts.shear;
    force = own * sum + neighbors;
    const float p = snow.extractBoundaryPressure(b.stresses[i]);
    const vec3f gamma = k[i] * in.gamma[i];
    force += gamma * (in.forceCoefficient * -p);
}

void BM_PlainVelocityGradientAndForce(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    SnowBlock& b = snowBlock();
    const Plain in(b);
    matrix33f* l = b.gradients.data();
    vec3f* f = b.forces.data();
    const auto dt = static_cast<float>(kStep);
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < in.n; ++i)
            plainOperators(in, b, i, dt, l[i], f[i]);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.densities.size());
}
BENCHMARK(BM_PlainVelocityGradientAndForce)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// Both forms agree before anything is timed: a mismatch ends the process.
void compare(SnowBlock& b)
{
    {
        const Plain in(b);
        Core::SnowSolver& snow = b.block.liquid;
        snow.updateSnowNeighborTable();
        float worstK = 0.0f;
        float worstL = 0.0f;
        float worstF = 0.0f;
        float scaleF = 0.0f;
        for (std::ptrdiff_t i = 0; i < in.n; i += 97) {
            matrix33f k;
            float jp = 0.0f;
            plainCache(in, b, i, k, jp);
            matrix33f l;
            vec3f f;
            plainOperators(in, b, i, static_cast<float>(kStep), l, f);
            const matrix33f sl = snow.computeVelocityGradient(static_cast<std::size_t>(i), false,
                Core::SnowSolver::VelocityComputer::Known {}, static_cast<float>(kStep));
            const vec3f sf = snow.computeCauchyForceDensity(static_cast<std::size_t>(i));
            for (int e = 0; e < 9; ++e) {
                worstK = std::max(worstK, std::abs(k[e] - snow.kernelCorrection()[i][e]));
                worstL = std::max(worstL, std::abs(l[e] - sl[e]));
            }
            for (int e = 0; e < 3; ++e) {
                worstF = std::max(worstF, std::abs(f[e] - sf[e]));
                scaleF = std::max(scaleF, std::abs(sf[e]));
            }
            if (jp != snow.plasticDefGradDet()[i])
                worstK = 1.0f;
        }
        std::fprintf(stderr, "snow operators vs plain: |dK| %.3g, |dL| %.3g, |df| %.3g of %.3g\n", worstK, worstL,
            worstF, scaleF);
        if (worstK > 1e-3f || worstL > 1e-5f || worstF > 1e-4f * scaleF)
            std::abort();
    }
}

} // namespace SnowBench
