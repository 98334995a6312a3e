// The equation-of-state liquid's passes against plain loops, at one thread and at every core: a resting cubic
// lattice of 64³ particles at the liquid's spacing (cubic spline, rest density just below the lattice's, so that the
// interior carries pressure) whose lists the collider stored, densities from the density step, small random
// velocities;
// - computePressure with the current and with the predicted density, and computeForces, each built and run as the
//   liquid's steps run them;
// - beside each, the same sums written as a plain `#pragma omp parallel for` loop over std::vector columns, with the
//   stored lists copied into offset and index vectors (no force fields, no viscosity or cohesion: the plain loop
//   adds the zero they contribute).

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/density_update.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "solvers/sph_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;
constexpr int kSide = 64;
constexpr float kSpacing = 0.01f;
constexpr double kStep = 1e-4;

class BenchLiquid : public Merix::Test::PlacedSph<Core::EosSphSolver>
{
public:
    BenchLiquid()
        : PlacedSph(kSpacing)
    {
        setCohesionModel(CohesionModel::None);
        setViscosityModel(ViscosityModel::None);
        // The lattice's interior sums to 998.18 kg/m³: a slightly lower rest density gives it pressure.
        setRestDensity(990.0);
        setMass();
        addSimulationBuffers();
    }
    const Math::vec3f* accelerations() const { return m_accelerations.data(); }
};

/// The liquid with its lists, densities and pressures, and the plain loops' copies.
struct EosBlock
{
    EosBlock()
    {
        std::vector<Math::vec3f> lattice;
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    lattice.emplace_back(static_cast<float>(x) * kSpacing, static_cast<float>(y) * kSpacing,
                        static_cast<float>(z) * kSpacing);
        liquid.assign(lattice);
        scene.add(liquid);
        scene.step();
        Core::SphDensityUpdate densities("Solvers: Compute Densities");
        densities.addInstance(&liquid);
        densities.computeDensity(world);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> speed(-0.01f, 0.01f);
        const std::size_t count = liquid.count();
        for (std::size_t i = 0; i < count; ++i)
            liquid.velocity(i) = Math::vec3f(speed(random), speed(random), speed(random));
        liquid.computePressureBasic(world)->execute();

        offsets.push_back(0);
        for (std::size_t i = 0; i < count; ++i) {
            positions.push_back(liquid.position(i));
            velocities.push_back(liquid.velocity(i));
            density.push_back(liquid.density(i));
            pressures.push_back(liquid.pressure(i));
            const Core::NeighborIndices own = liquid.m_ownNeighbors[i];
            indices.insert(indices.end(), own.m_indices, own.m_indices + own.m_size);
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        }
        out.assign(count, 0.0f);
        accelerations.assign(count, Math::vec3f(0.0f, 0.0f, 0.0f));
        world.m_timestep = kStep;
    }

    BenchLiquid liquid;
    Merix::Test::ColliderScene scene;
    Core::ParticleWorldState world;
    std::vector<Math::vec3f> positions;
    std::vector<Math::vec3f> velocities;
    std::vector<float> density;
    std::vector<float> pressures;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<float> out;
    std::vector<Math::vec3f> accelerations;
};

EosBlock& block()
{
    static EosBlock instance;
    return instance;
}

/// Microseconds per particle and step.
void perParticle(benchmark::State& state, std::size_t count)
{
    state.counters["us_per_particle"] = benchmark::Counter(
        static_cast<double>(count) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// The state equation as the liquid evaluates it.
inline float pressureOf(float coefficient, float density, float rest, double gamma)
{
    const float ratio = density / rest;
    const double power = std::pow(static_cast<double>(ratio), gamma);
    const float p = static_cast<float>(static_cast<double>(coefficient * rest) * (power - 1.0));
    return p > 0.0f ? p : 0.0f;
}

/// (C f'(q)) / r of the cubic spline; 0 at r ≤ 1e-6 and from the support on.
inline float factorOf(float r, float inverseRadius, float coefficient)
{
    if (!(r > 1e-6f))
        return 0.0f;
    const float q = r * inverseRadius;
    if (!(q < 1.0f))
        return 0.0f;
    const float s = 1.0f - q;
    const float derivative = q < 0.5f ? (18.0f * q - 12.0f) * q : -6.0f * s * s;
    return coefficient * derivative / r;
}

void runLiquid(benchmark::State& state, Core::EosSphSolver::EosPressure term, bool forces)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    EosBlock& b = block();
    b.liquid.setPressureTerm(term);
    for (auto _ : state) {
        auto queue = forces ? b.liquid.computeForces(b.world) : b.liquid.computePressure(b.world);
        queue->execute();
        benchmark::ClobberMemory();
    }
    perParticle(state, b.liquid.count());
}

void BM_EosPressureCurrent(benchmark::State& state)
{
    runLiquid(state, Core::EosSphSolver::EosPressure::CurrentDensity, false);
}
BENCHMARK(BM_EosPressureCurrent)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_EosPressurePredicted(benchmark::State& state)
{
    runLiquid(state, Core::EosSphSolver::EosPressure::PredictedDensity, false);
}
BENCHMARK(BM_EosPressurePredicted)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_EosForces(benchmark::State& state)
{
    runLiquid(state, Core::EosSphSolver::EosPressure::CurrentDensity, true);
}
BENCHMARK(BM_EosForces)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// What the plain loops read: the block's std::vector copies and the liquid's values, fixed before the loop.
struct PlainInputs
{
    explicit PlainInputs(EosBlock& b)
        : x(b.positions.data())
        , v(b.velocities.data())
        , rho(b.density.data())
        , pressure(b.pressures.data())
        , offsets(b.offsets.data())
        , indices(b.indices.data())
        , n(static_cast<std::ptrdiff_t>(b.density.size()))
        , inverseRadius(b.liquid.cubicSplineKernels().own().inverseSupportRadius())
        , gradient(b.liquid.cubicSplineKernels().own().gradientCoefficient())
        , agnosticGradient(b.liquid.cubicSplineKernels().own().radiusAgnosticGradientCoefficient())
        , mass(b.liquid.mass())
        , coefficient(static_cast<float>(b.liquid.kappa() / b.liquid.gamma()))
        , rest(static_cast<float>(b.liquid.restDensity()))
        , gamma(b.liquid.gamma())
    { }

    /// body(j, x_i − x_j, (C f'(q)) / r) over the neighbours of particle i.
    template <class Body>
    void forNeighbors(std::ptrdiff_t i, float c, const Body& body) const
    {
        for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
            const std::uint32_t j = indices[k];
            const Math::vec3f d = x[i] - x[j];
            body(j, d, factorOf(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), inverseRadius, c));
        }
    }

    const Math::vec3f* x;
    const Math::vec3f* v;
    const float* rho;
    const float* pressure;
    const std::uint32_t* offsets;
    const std::uint32_t* indices;
    std::ptrdiff_t n;
    float inverseRadius;
    float gradient;
    float agnosticGradient;
    double mass;
    float coefficient;
    float rest;
    double gamma;
};

void BM_PlainEosPressureCurrent(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    EosBlock& b = block();
    const PlainInputs in(b);
    float* p = b.out.data();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < in.n; ++i)
            p[i] = pressureOf(in.coefficient, in.rho[i], in.rest, in.gamma);
        benchmark::ClobberMemory();
    }
    perParticle(state, b.density.size());
}
BENCHMARK(BM_PlainEosPressureCurrent)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainEosPressurePredicted(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    EosBlock& b = block();
    const PlainInputs in(b);
    float* p = b.out.data();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < in.n; ++i) {
            float rate = 0.0f;
            in.forNeighbors(i, in.gradient, [&](std::uint32_t j, const Math::vec3f& d, float f) {
                for (int axis = 0; axis < 3; ++axis)
                    rate += static_cast<float>(in.mass * static_cast<double>(in.v[i][axis] - in.v[j][axis])) * f
                        * d[axis];
            });
            const auto predicted
                = static_cast<float>(static_cast<double>(rate) * kStep + static_cast<double>(in.rho[i]));
            p[i] = pressureOf(in.coefficient, predicted, in.rest, in.gamma);
        }
        benchmark::ClobberMemory();
    }
    perParticle(state, b.density.size());
}
BENCHMARK(BM_PlainEosPressurePredicted)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainEosForces(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    EosBlock& b = block();
    const PlainInputs in(b);
    Math::vec3f* a = b.accelerations.data();
    double largest = 0.0;
    for (auto _ : state) {
        double squared = 0.0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(max : squared)
        for (std::ptrdiff_t i = 0; i < in.n; ++i) {
            Math::vec3f s(0.0f, 0.0f, 0.0f);
            in.forNeighbors(i, in.agnosticGradient, [&](std::uint32_t j, const Math::vec3f& d, float f) {
                const float factor = f * (in.pressure[j] + in.pressure[i]);
                for (int axis = 0; axis < 3; ++axis)
                    s[axis] += factor * d[axis];
            });
            const float inverse = 1.0f / in.rho[i];
            Math::vec3f ai;
            for (int axis = 0; axis < 3; ++axis)
                ai[axis] = ((-inverse * s[axis]) + 0.0f) + 0.0f;
            a[i] = ai;
            squared = std::max(squared, static_cast<double>((ai[1] * ai[1] + ai[0] * ai[0]) + ai[2] * ai[2]));
        }
        largest = std::sqrt(squared);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(largest);
    perParticle(state, b.density.size());
}
BENCHMARK(BM_PlainEosForces)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
