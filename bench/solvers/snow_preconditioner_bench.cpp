// The snow's Jacobi preconditioner against a plain loop, at one thread and at every core, on the snow benchmarks'
// block of 10^6 particles (about 30 stored neighbours each, no solids) with F_E = I plus up to 1 % of noise, J_p
// from the density and the kernel corrections of its first step: the list of computePreconditioner of a BiCGSTAB
// peer ("inv_diag_A" of every particle, all corrections and mixing on, as the elastic solve runs it) beside the same
// diagonal as a plain `#pragma omp parallel for` over CSR std::vector lists and std::vector columns, the same float
// and double steps in scalar form; and the pre-solve impulse collision run of a layer of 316 × 316 snow particles
// (about 10^5, heights between 3 and 8 mm, falling at up to 0.5 m/s) over a resting plane of boundary particles at
// half the spacing (restitution 0.5), beside the same collision as a plain loop over CSR copies of the boundary
// lists; both reset "Acceleration" and "collided" before each run. Both pairs are compared before timing; a mismatch
// ends the process.

#include "core/parallel/omp_wrappers.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/steps/particle_world_state.h"
#include "solvers/snow/snow_test_support.h"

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

// ---- (b) the pre-solve impulse collision run

constexpr int kLayerSide = 316;
constexpr float kSpacing = Merix::Bench::kSpacing;

/// The snow layer over the plane, its stored lists, and the plain loop's copies: per particle the boundary indices
/// (CSR), the boundary positions and volume scales, and the start values of "Acceleration".
struct CollisionLayer
{
    CollisionLayer()
    {
        std::mt19937 random(31);
        std::uniform_real_distribution<float> height(0.003f, 0.008f);
        std::uniform_real_distribution<float> fall(-0.5f, 0.1f);
        std::vector<vec3f> points;
        for (int y = 0; y < kLayerSide; ++y)
            for (int x = 0; x < kLayerSide; ++x)
                points.emplace_back(static_cast<float>(x) * kSpacing, static_cast<float>(y) * kSpacing, height(random));
        scene.add(snow);
        snow.place(points);
        snow.setBoundaryModel(Core::SnowSolver::Impulse);
        std::vector<vec3f> plate;
        const int side = 2 * kLayerSide + 4;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                plate.emplace_back(
                    static_cast<float>(x - 2) * 0.5f * kSpacing, static_cast<float>(y - 2) * 0.5f * kSpacing, 0.0f);
        scene.addSolid(solid, 0.5 * kSpacing, plate);
        solid.setRestitutiveCoefficient(0.5);
        scene.step();
        snow.updateSnowNeighborTable();
        const std::size_t n = snow.count();
        for (std::size_t i = 0; i < n; ++i) {
            snow.velocity(i) = vec3f(0.01f * fall(random), 0.0f, fall(random));
            snow.acceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
            startAccelerations.push_back(snow.acceleration(i));
        }
        Core::RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        const auto* x = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        boundaryPositions.assign(x, x + plate.size());
        boundaryVolumes.assign(cell->volumeScales(), cell->volumeScales() + plate.size());
        offsets.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            snow.neighborTable()->visit(
                i, [](const Core::SnowColumns&, const Core::NeighborList&) {},
                [&](const Core::RigidParticleSubsampling*, const Core::NeighborList& list) {
                    for (std::size_t k = 0; k < list.size(); ++k)
                        indices.push_back(list[k]);
                });
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        }
        for (std::size_t i = 0; i < n; ++i)
            velocities.push_back(snow.velocity(i));
        accelerations = startAccelerations;
        collided.assign(n, 0);
        after.assign(n, vec3f(0.0f, 0.0f, 0.0f));
        world.m_timestep = kStep;
    }
    /// "Acceleration" and "collided" of the snow back to their start.
    void resetOurs()
    {
        std::copy(startAccelerations.begin(), startAccelerations.end(), snow.accelerations().data());
        std::fill(snow.collided().data(), snow.collided().data() + snow.count(), false);
    }
    void resetPlain()
    {
        std::copy(startAccelerations.begin(), startAccelerations.end(), accelerations.begin());
        std::fill(collided.begin(), collided.end(), std::uint8_t { 0 });
    }

    Merix::Test::PlacedSnow snow { kSpacing };
    Merix::Test::ColliderScene scene;
    Core::SphAreaSourceBackplane solid { nullptr };
    Core::ParticleWorldState world;
    std::vector<vec3f> startAccelerations;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<vec3f> boundaryPositions;
    std::vector<float> boundaryVolumes;
    std::vector<vec3f> velocities;
    std::vector<vec3f> accelerations;
    std::vector<std::uint8_t> collided;
    std::vector<vec3f> after;
    /// The plane's motion: centre, linear and angular velocity (at rest).
    struct
    {
        vec3f centre { 0.0f, 0.0f, 0.0f };
        vec3f linear { 0.0f, 0.0f, 0.0f };
        vec3f angular { 0.0f, 0.0f, 0.0f };
    } motion;
};

void compare(CollisionLayer& b);

CollisionLayer& collisionLayer()
{
    static CollisionLayer instance;
    static const bool checked = (compare(instance), true);
    (void)checked;
    return instance;
}

inline float cubicSplineShape(float q)
{
    if (q < 0.5f)
        return 6.0f * (q * q * q - q * q) + 1.0f;
    const float s = 1.0f - q;
    return q < 1.0f ? 2.0f * s * s * s : 0.0f;
}

/// The plain collision of particle i with the acceleration tag over dt, on the plain copies.
inline void plainCollision(CollisionLayer& b, std::size_t i, const Core::SnowSolver& s, double dt)
{
    const std::uint32_t begin = b.offsets[i];
    const std::uint32_t end = b.offsets[i + 1];
    if (begin == end || b.collided[i])
        return;
    const auto& kernel = s.cubicSplineKernels().boundary();
    const float inverseRadius = kernel.inverseSupportRadius();
    const float valueCoefficient = kernel.radiusAgnosticValueCoefficient();
    const float gradientCoefficient = kernel.radiusAgnosticGradientCoefficient();
    const vec3f xi = b.snow.position(i);
    float w = 0.0f;
    vec3f p(0.0f, 0.0f, 0.0f);
    vec3f x(0.0f, 0.0f, 0.0f);
    vec3f normal(0.0f, 0.0f, 0.0f);
    const vec3f& g = b.motion.centre;
    const vec3f& lin = b.motion.linear;
    const vec3f& ang = b.motion.angular;
    for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t j = b.indices[k];
        const vec3f xb = b.boundaryPositions[j];
        const vec3f d = xi - xb;
        const float r = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
        const float volume = b.boundaryVolumes[j];
        const float wb = valueCoefficient * cubicSplineShape(r * inverseRadius) * volume;
        w += wb;
        // The solid's motion at the point, as the rigid gives it (at rest here).
        const vec3f o = xb - g;
        const vec3f vb(lin[0] + ang[1] * o[2] - ang[2] * o[1], lin[1] + ang[2] * o[0] - ang[0] * o[2],
            lin[2] + ang[0] * o[1] - ang[1] * o[0]);
        p += vb * wb;
        x += (xb - xi) * wb;
        normal -= d * (factorOf(r, inverseRadius, gradientCoefficient) * volume);
    }
    const float e = 0.5f * w;
    const double contact = s.noBoundaryGap() ? s.spacing() * 0.5 : s.spacing();
    if (std::abs(w) < 1e-6f)
        return;
    const vec3f meanVelocity = p * (1.0f / w);
    const vec3f meanOffset = x * (1.0f / w);
    const float restitution = e / w;
    const float length = normal.length();
    const vec3f n = length > 0.0f ? normal * (1.0f / length) : vec3f(0.0f, 0.0f, 0.0f);
    const double penetration = static_cast<double>(meanOffset.dot(n)) + contact;
    const vec3f v = b.velocities[i];
    const vec3f u0 = v - meanVelocity;
    const vec3f a = b.accelerations[i];
    const bool inWindow = penetration >= 0.0 && penetration < contact;
    vec3f correction(0.0f, 0.0f, 0.0f);
    double tc = 0.0;
    if (inWindow)
        for (int c = 0; c < 3; ++c)
            correction[c] = static_cast<float>(static_cast<double>(n[c]) * penetration);
    if (!inWindow || penetration <= 0.1 * contact) {
        const double gapA = -static_cast<double>(a.dot(n));
        const double gapB = -static_cast<double>(u0.dot(n));
        const double gapC = inWindow ? -2.220446049250313e-15 : penetration;
        const double disc = gapB * gapB - 4.0 * (0.5 * gapA) * gapC;
        tc = disc < 0.0 ? -1.0
                        : (gapB >= 0.0 ? 2.0 * gapC / (-gapB - std::sqrt(disc))
                                       : (std::sqrt(disc) - gapB) / (2.0 * (0.5 * gapA)));
    }
    if (std::isnan(tc) || tc < 0.0 || tc > dt)
        return;
    const auto deltaV = [&a](double t) {
        return vec3f(static_cast<float>(static_cast<double>(a[0]) * t), static_cast<float>(static_cast<double>(a[1]) * t),
            static_cast<float>(static_cast<double>(a[2]) * t));
    };
    const vec3f u = u0 + deltaV(tc);
    const float bounce = (1.0f + restitution) * n.dot(u);
    vec3f wv;
    for (int c = 0; c < 3; ++c)
        wv[c] = u[c] - static_cast<float>(static_cast<double>(bounce) * static_cast<double>(n[c]));
    wv = wv + deltaV(dt - tc);
    const float outward = n.dot(wv);
    if (outward < 0.0f)
        wv = wv - n * outward;
    b.collided[i] = 1;
    b.after[i] = wv + meanVelocity;
    const vec3f untilContact = v + deltaV(tc);
    vec3f stepVelocity;
    for (int c = 0; c < 3; ++c) {
        const auto before = static_cast<float>(static_cast<double>(untilContact[c]) * tc);
        const auto rest = static_cast<float>(static_cast<double>(b.after[i][c]) * (dt - tc));
        stepVelocity[c] = static_cast<float>(static_cast<double>((before + correction[c]) + rest) / dt);
    }
    for (int c = 0; c < 3; ++c)
        b.accelerations[i][c] = static_cast<float>(static_cast<double>(stepVelocity[c] - v[c]) / dt);
}

void plainCollisions(CollisionLayer& b, int threads)
{
    const Core::SnowSolver& s = b.snow;
    const auto n = static_cast<std::ptrdiff_t>(b.velocities.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i)
        plainCollision(b, static_cast<std::size_t>(i), s, kStep);
}

void oursCollisions(CollisionLayer& b)
{
    b.snow.collisionRun<Core::SnowSolver::CollisionResult::Acceleration>(b.world)->execute();
}

void compare(CollisionLayer& b)
{
    b.resetOurs();
    b.resetPlain();
    oursCollisions(b);
    plainCollisions(b, Core::OMP::get_max_threads());
    const std::size_t n = b.velocities.size();
    std::size_t collisions = 0;
    std::size_t disagreeing = 0;
    float worst = 0.0f;
    float scale = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        collisions += b.collided[i];
        disagreeing += (b.snow.collided()[i] ? 1u : 0u) != b.collided[i];
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(b.snow.acceleration(i)[c] - b.accelerations[i][c]));
            scale = std::max(scale, std::abs(b.accelerations[i][c]));
        }
    }
    std::fprintf(stderr,
        "snow collisions vs plain: %zu of %zu particles collided, %zu decided otherwise, |d Acceleration| %.3g of "
        "%.3g\n",
        collisions, n, disagreeing, worst, scale);
    if (collisions < n / 4 || disagreeing > n / 10000 || !(worst <= 1e-3f * scale))
        std::abort();
}

void BM_SnowPreSolveCollision(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    CollisionLayer& b = collisionLayer();
    for (auto _ : state) {
        b.resetOurs();
        oursCollisions(b);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.velocities.size());
}
BENCHMARK(BM_SnowPreSolveCollision)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainPreSolveCollision(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    CollisionLayer& b = collisionLayer();
    for (auto _ : state) {
        b.resetPlain();
        plainCollisions(b, threads);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.velocities.size());
}
BENCHMARK(BM_PlainPreSolveCollision)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace SnowPreconditionerBench
