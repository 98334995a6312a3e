// The snow's Jacobi preconditioner against a plain loop, at one thread and at every core, on the snow benchmarks'
// block of 10^6 particles (about 30 stored neighbours each, no solids) with F_E = I plus up to 1 % of noise, J_p
// from the density and the kernel corrections of its first step: the list of computePreconditioner of a BiCGSTAB
// peer ("inv_diag_A" of every particle, all corrections and mixing on, as the elastic solve runs it) beside the same
// diagonal as a plain `#pragma omp parallel for` over CSR std::vector lists and std::vector columns, the same float
// and double steps in scalar form. Both are compared before timing; a mismatch ends the process.

#include "core/parallel/omp_wrappers.h"
#include "core/scene/particle_world_state.h"
#include "core/solvers/snow/snow_elastic.h"

#include "../buffers/bench_threads.h"
#include "snow_bench_block.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace SnowPreconditionerBench {

using namespace SnowBench;
using Merix::Bench::DefaultThreads;
using Peer = Core::SnowBicgstabPeer;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// The block with its BiCGSTAB peer, a deformed F_E and the plain loop's copies.
struct PreconditionerBlock
{
    PreconditionerBlock()
    {
        Core::SnowSolver& s = snow();
        const std::size_t n = s.getNumParticles();
        std::mt19937 random(29);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        s.m_bicgstabPeer = std::make_unique<Peer>(&s);
        peer = static_cast<Peer*>(s.m_bicgstabPeer.get());
        for (std::size_t i = 0; i < n; ++i) {
            matrix33f f = matrix33f::identity();
            for (int k = 0; k < 9; ++k)
                f[k] += noise(random);
            s.elasticDefGrad()[i] = f;
        }
        defGrads.assign(s.elasticDefGrad().data(), s.elasticDefGrad().data() + n);
        kernels.assign(s.kernelCorrection().data(), s.kernelCorrection().data() + n);
        plasticDets.assign(s.plasticDefGradDet().data(), s.plasticDefGradDet().data() + n);
        inverse.assign(n, vec3f(0.0f, 0.0f, 0.0f));
        block.world.m_timestep = kStep;
    }
    Core::SnowSolver& snow() { return block.block.liquid; }

    SnowBlock block;
    Peer* peer = nullptr;
    std::vector<matrix33f> defGrads;
    std::vector<matrix33f> kernels;
    std::vector<float> plasticDets;
    std::vector<vec3f> inverse;
};

void compare(PreconditionerBlock& b);

PreconditionerBlock& preconditionerBlock()
{
    static PreconditionerBlock instance;
    static const bool checked = (compare(instance), true);
    (void)checked;
    return instance;
}

/// The material of the plain loop: μ0, λ0 and the hardening coefficient as the solve reads them.
struct Material
{
    explicit Material(const Core::SnowSolver& s)
        : mu0(s.youngModulus() / (2.0 * (1.0 + s.poissonsRatio())))
        , lambda0(s.youngModulus() * s.poissonsRatio() / ((1.0 + s.poissonsRatio()) * (1.0 - 2.0 * s.poissonsRatio())))
        , xi(s.hardeningCoefficient())
        , cf(static_cast<float>(s.forceCoefficient()))
        , rho(static_cast<float>(s.restDensity()))
    { }
    double mu0;
    double lambda0;
    double xi;
    float cf;
    float rho;
};

/// M·v and Mᵀ·v of the column-major matrices.
inline vec3f times(const matrix33f& m, const vec3f& v)
{
    return vec3f((m[0] * v[0] + m[3] * v[1]) + m[6] * v[2], (m[1] * v[0] + m[4] * v[1]) + m[7] * v[2],
        (m[2] * v[0] + m[5] * v[1]) + m[8] * v[2]);
}
inline vec3f transposedTimes(const matrix33f& m, const vec3f& v)
{
    return vec3f((m[0] * v[0] + m[1] * v[1]) + m[2] * v[2], (m[3] * v[0] + m[4] * v[1]) + m[5] * v[2],
        (m[6] * v[0] + m[7] * v[1]) + m[8] * v[2]);
}

/// The plain inverse diagonal of particle i, all corrections and mixing on, no boundary neighbours.
inline vec3f plainInverse(const Plain& in, const PreconditionerBlock& b, const Material& mat, std::ptrdiff_t i, float dt)
{
    const matrix33f* f = b.defGrads.data();
    const matrix33f* k = b.kernels.data();
    const float* jp = b.plasticDets.data();
    const auto mu0f = static_cast<float>(mat.mu0);
    const auto lambda0f = static_cast<float>(mat.lambda0);
    const auto xi = static_cast<float>(mat.xi);
    vec3f g(0.0f, 0.0f, 0.0f);
    vec3f dn(0.0f, 0.0f, 0.0f);
    in.forNeighbors(i, [&](std::uint32_t j, const vec3f& d, float factor) {
        const vec3f gradient = d * factor;
        g += gradient;
        const vec3f omega = gradient * -1.0f;
        const vec3f corrected = times(k[j], omega);
        const vec3f mix = omega - corrected;
        const float e = std::exp(xi * (1.0f - jp[j]));
        const float mu = mu0f * e;
        const float lambda = lambda0f * e;
        const vec3f fEta = transposedTimes(f[j], corrected);
        const float traceThird = ((f[j][0] + f[j][4]) + f[j][8]) * (1.0f / 3.0f);
        const float along = (fEta[0] * corrected[0] + fEta[1] * corrected[1]) + fEta[2] * corrected[2];
        for (int c = 0; c < 3; ++c) {
            const float symmetric = ((f[j][c] + f[j][3 * c]) * corrected[0]
                                        + (f[j][c + 3] + f[j][3 * c + 1]) * corrected[1])
                + (f[j][c + 6] + f[j][3 * c + 2]) * corrected[2];
            const float n = fEta[c] + traceThird * mix[c];
            dn[c] += ((mu * fEta[c] * corrected[c] + mu * along) + (mu * (1.0f / 3.0f)) * symmetric * mix[c])
                + lambda * n * corrected[c];
        }
    });
    const double h = std::exp(mat.xi * (1.0 - static_cast<double>(jp[i])));
    const auto mu = static_cast<float>(h * mat.mu0);
    const auto lambda = static_cast<float>(h * mat.lambda0);
    const vec3f kg = times(k[i], g);
    const vec3f m = g - kg;
    const float trace = (f[i][0] + f[i][4]) + f[i][8];
    const float t = trace * (1.0f / 3.0f);
    const vec3f fh = transposedTimes(f[i], kg);
    const float along = (fh[0] * kg[0] + fh[1] * kg[1]) + fh[2] * kg[2];
    const double muThird = static_cast<double>(mu) * (1.0 / 3.0);
    vec3f out;
    for (int c = 0; c < 3; ++c) {
        float symmetric = 0.0f;
        for (int q = 0; q < 3; ++q)
            symmetric += (f[i][c + 3 * q] + f[i][q + 3 * c]) * kg[q];
        const vec3f n(fh[0] + t * m[0], fh[1] + t * m[1], fh[2] + t * m[2]);
        // No boundary neighbours: b = 0, so the boundary terms vanish.
        const float own = ((mu * fh[c] * kg[c] + mu * along)
                              + static_cast<float>(muThird * static_cast<double>(symmetric)) * m[c])
            + lambda * n[c] * kg[c];
        const float diagonal = mat.rho + ((own + dn[c]) * dt) * dt;
        out[c] = std::abs(diagonal) < 1e-6f ? 1.0f : 1.0f / diagonal;
    }
    return out;
}

void plainPreconditioner(const Plain& in, PreconditionerBlock& b, int threads)
{
    const Material mat(b.snow());
    const auto dt = static_cast<float>(kStep);
    vec3f* out = b.inverse.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < in.n; ++i)
        out[i] = plainInverse(in, b, mat, i, dt);
}

void oursPreconditioner(PreconditionerBlock& b)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.push_back(b.peer->computePreconditioner(b.block.world));
    ParallelUtils::mergedExecution(queues);
}

void compare(PreconditionerBlock& b)
{
    const Plain in(b.block);
    oursPreconditioner(b);
    plainPreconditioner(in, b, Core::OMP::get_max_threads());
    const vec3f* ours = b.snow().invDiagA().data();
    float worst = 0.0f;
    float smallest = 1.0f;
    float largest = 0.0f;
    for (std::size_t i = 0; i < b.inverse.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(ours[i][c] - b.inverse[i][c]) / b.inverse[i][c]);
            smallest = std::min(smallest, b.inverse[i][c]);
            largest = std::max(largest, b.inverse[i][c]);
        }
    std::fprintf(stderr, "snow preconditioner vs plain: relative |d inv_diag_A| %.3g, inv_diag_A from %.6g to %.6g\n",
        worst, smallest, largest);
    // The stiffness part must show: 1/ρ0 is 0.0025.
    if (!(worst <= 1e-5f) || !(smallest < 0.0024f))
        std::abort();
}

void BM_SnowPreconditioner(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    PreconditionerBlock& b = preconditionerBlock();
    for (auto _ : state) {
        oursPreconditioner(b);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.inverse.size());
}
BENCHMARK(BM_SnowPreconditioner)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainPreconditioner(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    PreconditionerBlock& b = preconditionerBlock();
    const Plain in(b.block);
    for (auto _ : state) {
        plainPreconditioner(in, b, threads);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.inverse.size());
}
BENCHMARK(BM_PlainPreconditioner)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace SnowPreconditionerBench
