// The snow's implicit elastic solve against plain loops, at one thread and at every core, on the snow benchmarks'
// block of 10^6 particles (about 30 stored neighbours each, no solids) with F_E = I plus up to 1 % of noise, the
// caches of its first step and a random trial vector:
// (a) the operator: the stress pass of the trial vector ("cauchy_stress" from the corrected, mixed velocity gradient
//     of the trial vector over one step) and the product loop (ρ0·y − dt·f of that stress), as a BiCGSTAB peer
//     runs them, beside the same velocity gradient, stress and force density as plain `#pragma omp parallel for`
//     loops over CSR std::vector lists and std::vector<float> columns, the same float arithmetic;
// (b) one BiCGSTAB iteration of the elastic system (two products, four vector passes and their reductions) beside
//     its plain form on std::vector columns with the plain operator.
// Before timing, both operators and one iteration of each are compared; a mismatch ends the process.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/steps/particle_world_state.h"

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

namespace SnowElasticBench {

using namespace SnowBench;
using Merix::Bench::DefaultThreads;
using Peer = Core::SnowBicgstabPeer;
using Linear = Core::MultiphaseBicgstabSolver<vec3f, Core::SnowLinearSolverData>;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// The block with its BiCGSTAB peer, a deformed F_E, the trial vector in the peer's p and the plain loops' copies.
struct ElasticBlock
{
    ElasticBlock()
    {
        Core::SnowSolver& s = snow();
        const std::size_t n = s.getNumParticles();
        block.block.liquid.countAllUnscripted();
        std::mt19937 random(23);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        s.m_bicgstabPeer = std::make_unique<Peer>(&s);
        peer = static_cast<Peer*>(s.m_bicgstabPeer.get());
        Linear& l = *peer->linearSolver();
        for (std::size_t i = 0; i < n; ++i) {
            matrix33f f = matrix33f::identity();
            for (int k = 0; k < 9; ++k)
                f[k] += noise(random);
            s.elasticDefGrad()[i] = f;
            l.m_p[i] = vec3f(unit(random), unit(random), unit(random));
        }
        defGrads.assign(s.elasticDefGrad().data(), s.elasticDefGrad().data() + n);
        kernels.assign(s.kernelCorrection().data(), s.kernelCorrection().data() + n);
        plasticDets.assign(s.plasticDefGradDet().data(), s.plasticDefGradDet().data() + n);
        invDiag.assign(s.invDiagA().data(), s.invDiagA().data() + n);
        trial.assign(l.m_p.data(), l.m_p.data() + n);
        stresses.assign(n, matrix33f::zero());
        products.assign(n, vec3f(0.0f, 0.0f, 0.0f));
        s.updateSnowNeighborTable();
    }
    Core::SnowSolver& snow() { return block.block.liquid; }

    SnowBlock block;
    Peer* peer = nullptr;
    Peer::Queues queues;
    std::vector<matrix33f> defGrads;
    std::vector<matrix33f> kernels;
    std::vector<float> plasticDets;
    std::vector<vec3f> invDiag;
    std::vector<vec3f> trial;
    std::vector<matrix33f> stresses;
    std::vector<vec3f> products;
};

void compare(ElasticBlock& b);

ElasticBlock& elasticBlock()
{
    static ElasticBlock instance;
    static const bool checked = (compare(instance), true);
    (void)checked;
    return instance;
}

// ---- ours

/// The stress pass and the product loop of the peer for the vector `Selector` names; A·y into "snow_BicgstabAp".
template <class Selector>
void oursApply(ElasticBlock& b)
{
    Core::ParticleWorldState& world = b.block.world;
    Peer::cacheTrialStress(b.queues, { b.peer }, world, kStep, Selector {});
    Linear& l = *b.peer->linearSolver();
    vec3f* out = l.m_ap.data();
    const Core::SnowLinearSolverData* data = b.peer;
    ParallelUtils::OpList<> list(Core::OMP::get_max_threads());
    list.map(
        b.trial.size(), [data, out](std::size_t i) { out[i] = Peer::computeElasticAp(data, i, Selector {}, kStep); },
        ParallelUtils::ScheduleHints::dynamic(64));
    list.execute();
}

/// One BiCGSTAB iteration with the elastic solve's callbacks.
bool oursIteration(ElasticBlock& b)
{
    Core::ParticleWorldState& world = b.block.world;
    const std::vector<Core::NeighborDataDependency> dependencies { Core::ParticleSolver::fluidNeighborDependency(
        b.snow().cauchyStress().buffer()->name(), 1) };
    const auto applyA = [](const Core::SnowLinearSolverData* d, std::size_t i, const auto& selector) {
        return Peer::computeElasticAp(d, i, selector, kStep);
    };
    const auto solution
        = [](Core::SnowLinearSolverData* d) -> Core::BufferSet::TypedBufferRef<vec3f>& { return d->m_solution; };
    const auto converged = [](const Core::SnowLinearSolverData* d, const Core::IterativeSolver<double>::Error& error) {
        return Peer::converged(d, error, kStep);
    };
    const auto stressPass
        = [&b, &world](const auto& selector) { Peer::cacheTrialStress(b.queues, { b.peer }, world, kStep, selector); };
    const auto member = [](const Core::SnowLinearSolverData* d, std::size_t i) { return Peer::isMember(d, i); };
    const auto precondition = [](const Core::SnowLinearSolverData* d, std::size_t i, const vec3f& r) {
        return Peer::precondition(d, i, r);
    };
    return Linear::solverIteration(
        world, dependencies, { b.peer->linearSolver() }, applyA, solution, converged, member, stressPass, precondition);
}

// ---- plain

/// The plain stress of particle i for the trial vector y: L = the corrected, mixed gradient of y (the boundary sum
/// term −y_i ⊗ γ_i, volume part only), F' = (dt·L)·F, σ = C(sym F', J_p).
inline matrix33f plainStress(const Plain& in, const ElasticBlock& b, const vec3f* y, std::ptrdiff_t i)
{
    const Core::SnowSolver& snow = b.block.block.liquid;
    const vec3f yi = y[i];
    matrix33f a = matrix33f::zero();
    in.forNeighbors(i, [&](std::uint32_t j, const vec3f& d, float f) {
        const vec3f g = d * f;
        const vec3f dy = y[j] - yi;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                a(r, c) += dy[r] * g[c];
    });
    matrix33f boundary = matrix33f::zero();
    const vec3f gamma = in.gamma[i];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            boundary(r, c) = -yi[r] * gamma[c];
    const matrix33f kt = b.kernels[i].transposed();
    const matrix33f x = a * kt;
    const matrix33f yb = snow.computeVolumetricPart(boundary * kt);
    const matrix33f uncorrected = a + snow.computeVolumetricPart(boundary);
    const Core::SnowSolver::TransformationParts parts = snow.additiveTransformationDecomposition(x + yb);
    const matrix33f l = (parts.rotation + snow.computeVolumetricPart(uncorrected)) + parts.shear;
    matrix33f scaled = l;
    const auto dt = static_cast<float>(kStep);
    for (int k = 0; k < 9; ++k)
        scaled[k] *= dt;
    return snow.computeCauchyStress(snow.computeSymmetricPart(scaled * b.defGrads[i]), b.plasticDets[i]);
}

/// The plain product of particle i: float(y_i·ρ0) − float(f_i·dt), f the corrected divergence of `stress` with the
/// wall's pressure term.
inline vec3f plainProduct(const Plain& in, const ElasticBlock& b, const vec3f* y, std::ptrdiff_t i)
{
    const Core::SnowSolver& snow = b.block.block.liquid;
    const matrix33f* k = b.kernels.data();
    const matrix33f* stress = b.stresses.data();
    const matrix33f own = stress[i] * k[i];
    vec3f sum(0.0f, 0.0f, 0.0f);
    vec3f neighbors(0.0f, 0.0f, 0.0f);
    in.forNeighbors(i, [&](std::uint32_t j, const vec3f& d, float f) {
        const vec3f g = d * f;
        sum += g;
        neighbors += (stress[j] * k[j]) * g;
    });
    vec3f force = own * sum + neighbors;
    const float p = snow.extractBoundaryPressure(stress[i]);
    force += (k[i] * in.gamma[i]) * (in.forceCoefficient * -p);
    vec3f out;
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<float>(static_cast<double>(y[i][c]) * in.rest)
            - static_cast<float>(static_cast<double>(force[c]) * kStep);
    return out;
}

/// Plain A·y into `out`.
void plainApply(const Plain& in, ElasticBlock& b, const vec3f* y, vec3f* out, int threads)
{
    matrix33f* stress = b.stresses.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < in.n; ++i)
        stress[i] = plainStress(in, b, y, i);
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < in.n; ++i)
        out[i] = plainProduct(in, b, y, i);
}

inline double dot(const vec3f& a, const vec3f& b)
{
    return (static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1]) + static_cast<double>(a[2]) * b[2];
}

inline vec3f times(const vec3f& a, const vec3f& m)
{
    return vec3f(a[0] * m[0], a[1] * m[1], a[2] * m[2]);
}

inline double stepRatio(double numerator, double denominator)
{
    return std::abs(denominator) < 2.220446049250313e-15 ? 0.0 : numerator / denominator;
}

/// The plain BiCGSTAB state: x, r, r̂, the direction d and p = M⁻¹d, s, v = A·p and t = A·s.
struct PlainBicgstab
{
    explicit PlainBicgstab(std::size_t n)
        : x(n)
        , r(n)
        , rStar(n)
        , d(n)
        , p(n)
        , s(n)
        , v(n)
        , t(n)
    { }
    std::vector<vec3f> x, r, rStar, d, p, s, v, t;
    double averageError = 0.0;
    double maximumError = 0.0;
};

void plainIteration(const Plain& in, ElasticBlock& b, PlainBicgstab& k, int threads)
{
    const std::ptrdiff_t n = in.n;
    const vec3f* m = b.invDiag.data();
    plainApply(in, b, k.p.data(), k.v.data(), threads);
    double rr = 0.0;
    double denom = 0.0;
#pragma omp parallel for reduction(+ : rr, denom) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        rr += dot(k.r[i], k.rStar[i]);
        denom += dot(k.rStar[i], k.v[i]);
    }
    const double alpha = stepRatio(rr, denom);
#pragma omp parallel for num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        vec3f sv;
        for (int c = 0; c < 3; ++c)
            sv[c] = static_cast<float>(static_cast<double>(k.r[i][c]) - alpha * static_cast<double>(k.v[i][c]));
        k.r[i] = sv;
        k.s[i] = times(sv, m[i]);
    }
    plainApply(in, b, k.s.data(), k.t.data(), threads);
    double ts = 0.0;
    double tt = 0.0;
#pragma omp parallel for reduction(+ : ts, tt) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        ts += dot(k.r[i], k.t[i]);
        tt += dot(k.t[i], k.t[i]);
    }
    const double omega = stepRatio(ts, tt);
    const double weight = 1.0 / (3.0 * static_cast<double>(n));
    double rrNew = 0.0;
    double average = 0.0;
    double maximum = 0.0;
#pragma omp parallel for reduction(+ : rrNew, average) reduction(max : maximum) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const vec3f pre = times(k.d[i], m[i]);
        vec3f residual;
        for (int c = 0; c < 3; ++c) {
            const double x1 = static_cast<double>(k.x[i][c]) + alpha * static_cast<double>(pre[c]);
            k.x[i][c] = static_cast<float>(
                static_cast<double>(static_cast<float>(x1)) + omega * static_cast<double>(k.s[i][c]));
            residual[c] = static_cast<float>(static_cast<double>(k.r[i][c]) - omega * static_cast<double>(k.t[i][c]));
            average += std::abs(static_cast<double>(residual[c])) * weight;
            maximum = std::max(maximum, std::abs(static_cast<double>(residual[c])));
        }
        k.r[i] = residual;
        rrNew += dot(residual, k.rStar[i]);
    }
    k.averageError = average;
    k.maximumError = maximum;
    const double beta = stepRatio(rrNew, rr) * stepRatio(alpha, omega);
#pragma omp parallel for num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        vec3f next;
        for (int c = 0; c < 3; ++c) {
            const double back = static_cast<double>(k.d[i][c]) - omega * static_cast<double>(k.v[i][c]);
            next[c] = static_cast<float>(
                static_cast<double>(k.r[i][c]) + beta * static_cast<double>(static_cast<float>(back)));
        }
        k.d[i] = next;
        k.p[i] = times(next, m[i]);
    }
}

/// The start of both iterations: x = 0, r = r̂ = d = the right-hand side of the elastic system, p = M⁻¹d.
void prepareBoth(ElasticBlock& b, PlainBicgstab* plain)
{
    Core::SnowSolver& s = b.snow();
    const std::size_t n = b.trial.size();
    for (std::size_t i = 0; i < n; ++i) {
        s.accelerations()[i] = vec3f(0.0f, -9.81f, 0.0f);
        s.initialGuess()[i] = s.accelerations()[i];
    }
    Core::ParticleWorldState& world = b.block.world;
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    queues.push_back(s.cacheStressGuess<Core::SnowSolver::VelocityComputer::InitialGuess>(world));
    ParallelUtils::mergedExecution(queues);
    for (std::size_t i = 0; i < n; ++i)
        b.peer->m_solution[i] = vec3f(0.0f, 0.0f, 0.0f);
    s.setElasticMaxIterations(1000000);
    s.setElasticTolerance(0.0);
    Peer::prepareSystem(world, { b.peer });
    Linear& l = *b.peer->linearSolver();
    if (plain)
        for (std::size_t i = 0; i < n; ++i) {
            plain->x[i] = b.peer->m_solution[i];
            plain->r[i] = l.m_residual[i];
            plain->rStar[i] = l.m_residualStar[i];
            plain->d[i] = l.m_as[i];
            plain->p[i] = l.m_p[i];
        }
}

float worstOf(const vec3f* a, const vec3f* b, std::size_t n, float& scale)
{
    float worst = 0.0f;
    scale = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(a[i][c] - b[i][c]));
            scale = std::max(scale, std::abs(b[i][c]));
        }
    return worst;
}

void compare(ElasticBlock& b)
{
    const Plain in(b.block);
    const std::size_t n = b.trial.size();
    Linear& l = *b.peer->linearSolver();
    for (std::size_t i = 0; i < n; ++i)
        l.m_p[i] = b.trial[i];
    oursApply<Linear::PSelector>(b);
    std::vector<vec3f> plain(n);
    plainApply(in, b, b.trial.data(), plain.data(), Core::OMP::get_max_threads());
    float scale = 0.0f;
    const float worstProduct = worstOf(l.m_ap.data(), plain.data(), n, scale);
    float stressWorst = 0.0f;
    float stressScale = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 9; ++k) {
            stressWorst = std::max(stressWorst, std::abs(b.snow().cauchyStress()[i][k] - b.stresses[i][k]));
            stressScale = std::max(stressScale, std::abs(b.stresses[i][k]));
        }
    // The stiffness part alone: A·y − ρ0·y.
    float stiffness = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            stiffness = std::max(
                stiffness, std::abs(plain[i][c] - static_cast<float>(static_cast<double>(b.trial[i][c]) * in.rest)));

    PlainBicgstab k(n);
    prepareBoth(b, &k);
    oursIteration(b);
    plainIteration(in, b, k, Core::OMP::get_max_threads());
    float xScale = 0.0f;
    float rScale = 0.0f;
    const float worstX = worstOf(b.peer->m_solution.data(), k.x.data(), n, xScale);
    const float worstR = worstOf(l.m_residual.data(), k.r.data(), n, rScale);
    std::fprintf(stderr,
        "snow elastic vs plain: |d sigma| %.3g of %.3g, |d Ay| %.3g of %.3g (stiffness part %.3g), one BiCGSTAB "
        "iteration |dx| %.3g of %.3g, |dr| %.3g of %.3g, error %.6g vs %.6g\n",
        stressWorst, stressScale, worstProduct, scale, stiffness, worstX, xScale, worstR, rScale, l.m_error.avgResidual,
        k.averageError);
    if (!(stressWorst <= 1e-4f * stressScale) || !(worstProduct <= 1e-4f * stiffness) || !(stiffness > 0.0f)
        || !(worstX <= 1e-4f * xScale) || !(worstR <= 1e-3f * rScale)
        || !(std::abs(l.m_error.avgResidual - k.averageError) <= 1e-3 * k.averageError))
        std::abort();
}

void BM_SnowElasticOperator(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ElasticBlock& b = elasticBlock();
    Linear& l = *b.peer->linearSolver();
    for (std::size_t i = 0; i < b.trial.size(); ++i)
        l.m_p[i] = b.trial[i];
    for (auto _ : state) {
        oursApply<Linear::PSelector>(b);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.trial.size());
}
BENCHMARK(BM_SnowElasticOperator)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainElasticOperator(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    ElasticBlock& b = elasticBlock();
    const Plain in(b.block);
    for (auto _ : state) {
        plainApply(in, b, b.trial.data(), b.products.data(), threads);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.trial.size());
}
BENCHMARK(BM_PlainElasticOperator)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_SnowElasticBicgstabIteration(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ElasticBlock& b = elasticBlock();
    prepareBoth(b, nullptr);
    for (auto _ : state) {
        oursIteration(b);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.trial.size());
}
BENCHMARK(BM_SnowElasticBicgstabIteration)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainElasticBicgstabIteration(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    ElasticBlock& b = elasticBlock();
    const Plain in(b.block);
    PlainBicgstab k(b.trial.size());
    prepareBoth(b, &k);
    for (auto _ : state) {
        plainIteration(in, b, k, threads);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.trial.size());
}
BENCHMARK(BM_PlainElasticBicgstabIteration)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace SnowElasticBench
