// The pressure system's per-particle assembly over a 48³ block of liquid resting in a tank of boundary particles,
// with the solver's own neighbour records (NeighborIndices / ExternalNeighborInfo, filled by a grid search here):
// (a) the plain row (rjBuildPressureSystem_FluidParticle) from an OpenMP loop, beside the same row written as scalar
//     loops over std::vectors with offset and index lists;
// (b) the kernel-corrected row, to be read as a ratio to (a).
// (c) the whole solve (ImplicitPressureSolver::execute) over 48³ liquid particles resting on two held layers, beside
//     the same plain relaxed Jacobi written as scalar OpenMP loops over std::vectors with offset and index lists:
//     per step (iterations counted) and per particle-iteration at 20 fixed iterations.
// Each at one thread and at every core, min and median of the repetitions.
// (d) the row and the 20-iteration solve in four and in eight lanes (argument "lanes"; eight only where the processor
//     runs AVX2), at one thread and at six: run with --benchmark_enable_random_interleaving=true and repetitions,
//     and read the CPU column at one thread (the host's other work does not count there).

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/lane_width.h"

#include "../buffers/bench_threads.h"
#include "solvers/sph_engine_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

constexpr int kSide = 48;
constexpr double kSpacing = 0.01;
constexpr double kDt = 0.002;
constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

class BenchSphSolver : public Core::SphSolver
{
public:
    double computeRequiredTimestep(double) override { return maxTimestep(); }
    Core::BufferSet& particleSet() { return m_particles; }
    template <class T>
    T* column(const char* name)
    {
        return m_particles.getTypedBuffer<T>(name)->typedData();
    }
};

/// Points within `radius` of a query, through a uniform grid of cell size `radius`.
class GridSearch
{
public:
    GridSearch(const std::vector<vec3f>& points, float radius)
        : m_points(points)
        , m_radius(radius)
    {
        for (std::size_t j = 0; j < points.size(); ++j)
            m_cells[key(cell(points[j]))].push_back(static_cast<std::uint32_t>(j));
    }
    template <class F>
    void forEachWithin(const vec3f& x, F&& f) const
    {
        const auto c = cell(x);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const auto it = m_cells.find(key({ c[0] + dx, c[1] + dy, c[2] + dz }));
                    if (it == m_cells.end())
                        continue;
                    for (std::uint32_t j : it->second)
                        if ((m_points[j] - x).length() < m_radius)
                            f(j);
                }
    }

private:
    std::array<int, 3> cell(const vec3f& x) const
    {
        return { static_cast<int>(std::floor(x[0] / m_radius)), static_cast<int>(std::floor(x[1] / m_radius)),
            static_cast<int>(std::floor(x[2] / m_radius)) };
    }
    static std::int64_t key(const std::array<int, 3>& c)
    {
        return (static_cast<std::int64_t>(c[0] + 1024) << 42) | (static_cast<std::int64_t>(c[1] + 1024) << 21)
            | static_cast<std::int64_t>(c[2] + 1024);
    }
    const std::vector<vec3f>& m_points;
    float m_radius;
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> m_cells;
};

/// The block, the tank (floor and four walls, two layers at the rigid spacing) and both list forms.
struct TankScene
{
    TankScene()
    {
        solver.setSpacing(kSpacing);
        solver.addSimulationBuffers();
        component = solver.ensureHasPressureComponent();
        component->ensureHasKernelCorrectionBuffer();

        const float h = static_cast<float>(kSpacing);
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    fluid.emplace_back(h * (static_cast<float>(x) + 0.5f), h * (static_cast<float>(y) + 0.5f),
                        h * (static_cast<float>(z) + 0.5f));
        // Two layers of boundary particles at the rigid spacing under and around the block.
        const float r = 0.5f * h;
        const int inner = 2 * kSide;
        for (int z = -2; z < inner; ++z)
            for (int y = -2; y < inner + 2; ++y)
                for (int x = -2; x < inner + 2; ++x)
                    if (z < 0 || x < 0 || y < 0 || x >= inner || y >= inner)
                        boundary.emplace_back(r * (static_cast<float>(x) + 0.5f), r * (static_cast<float>(y) + 0.5f),
                            r * (static_cast<float>(z) + 0.5f));

        const std::size_t n = fluid.size();
        solver.particleSet().resize(n);
        vec3f* x = solver.column<vec3f>("Position");
        vec3f* v = solver.column<vec3f>("Velocity");
        vec3f* a = solver.column<vec3f>("Acceleration");
        float* rho = solver.column<float>("Density");
        velocities.resize(n);
        accelerations.resize(n);
        densities.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = fluid[i];
            v[i] = velocities[i] = vec3f(0.0f, 0.0f, -0.01f * static_cast<float>(i % 7));
            a[i] = accelerations[i] = vec3f(0.0f, 0.0f, -9.81f);
            rho[i] = densities[i] = 1000.0f + static_cast<float>(i % 5);
        }
        rigid.setSpacing(0.5 * kSpacing);
        cell = rigid.createSubsampling();
        cell->particles()->resize(boundary.size());
        vec3f* xb = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        float* scales = cell->particles()->getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        for (std::size_t j = 0; j < boundary.size(); ++j) {
            xb[j] = boundary[j];
            scales[j] = 1.0f;
        }

        solver.resizeNeighborLists(n);
        const GridSearch fluidSearch(fluid, static_cast<float>(2.0 * kSpacing));
        const GridSearch boundarySearch(boundary, static_cast<float>(kSpacing));
        fluidOffsets.push_back(0);
        boundaryOffsets.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            Core::NeighborIndices& own = solver.m_ownNeighbors[i];
            Core::ExternalNeighborInfo& external = solver.m_externalNeighbors[i];
            fluidSearch.forEachWithin(fluid[i], [&](std::uint32_t j) {
                if (j != i) {
                    own.push_back(j);
                    fluidIndices.push_back(j);
                }
            });
            external.openGroup(cell, true);
            boundarySearch.forEachWithin(fluid[i], [&](std::uint32_t j) {
                external.append(j);
                boundaryIndices.push_back(j);
            });
            own.finalizeNeighbors(&external);
            fluidOffsets.push_back(static_cast<std::uint32_t>(fluidIndices.size()));
            boundaryOffsets.push_back(static_cast<std::uint32_t>(boundaryIndices.size()));
        }
        invDiag.resize(n);
        sources.resize(n);
        pressures.resize(n);
        boundarySums.resize(n);
    }

    Merix::Test::NeighborPoolScope pools;
    BenchSphSolver solver;
    Core::PressureSolverComponent* component = nullptr;
    Core::SphRigid rigid;
    Core::RigidParticleSubsampling* cell = nullptr;
    std::vector<vec3f> fluid, boundary, velocities, accelerations;
    std::vector<float> densities;
    std::vector<std::uint32_t> fluidOffsets, fluidIndices, boundaryOffsets, boundaryIndices;
    std::vector<float> invDiag, sources, pressures;
    std::vector<vec3f> boundarySums;
};

TankScene& tankScene()
{
    static TankScene scene;
    return scene;
}

void BM_ScalarPlainRow(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    TankScene& s = tankScene();
    const Core::Kernel::CubicSplineKernel& own = s.solver.cubicSplineKernels().own();
    const Core::Kernel::CubicSplineKernel& wall = s.solver.cubicSplineKernels().boundary();
    const float ownInverse = own.inverseSupportRadius();
    const float ownCoefficient = own.radiusAgnosticGradientCoefficient();
    const float wallInverse = wall.inverseSupportRadius();
    const float wallCoefficient = wall.radiusAgnosticGradientCoefficient();
    const double rho0 = s.solver.restDensity();
    const double f = 1.2;
    const float dtf = static_cast<float>(kDt);
    const vec3f linear(0.0f, 0.0f, 0.0f);
    const vec3f spin(0.0f, 0.0f, 0.0f);
    const vec3f centre(0.0f, 0.0f, 0.0f);
    const auto n = static_cast<std::ptrdiff_t>(s.fluid.size());
    const auto gradient = [](const vec3f& r, float inverse, float coefficient) {
        const float d = r.length();
        const float q = d * inverse;
        if (d > 1e-6f && q < 1.0f)
            return r * (coefficient * Core::Kernel::Smoothing::CubicSpline::shapeDerivative(q) / d);
        return vec3f();
    };
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const vec3f xi = s.fluid[i];
            const vec3f vi = s.velocities[i] + dtf * s.accelerations[i];
            float D = 0.0f, c = 0.0f;
            vec3f F, B;
            for (std::uint32_t k = s.boundaryOffsets[i]; k < s.boundaryOffsets[i + 1]; ++k) {
                const std::uint32_t j = s.boundaryIndices[k];
                const vec3f g = gradient(xi - s.boundary[j], wallInverse, wallCoefficient);
                // The solid's velocity at the boundary particle, as the engine's loop forms it.
                const vec3f arm = s.boundary[j] - centre;
                const vec3f vb(linear[0] + spin[1] * arm[2] - spin[2] * arm[1],
                    linear[1] + spin[2] * arm[0] - spin[0] * arm[2], linear[2] + spin[0] * arm[1] - spin[1] * arm[0]);
                D += (vb - vi).dot(g);
                B += g;
            }
            for (std::uint32_t k = s.fluidOffsets[i]; k < s.fluidOffsets[i + 1]; ++k) {
                const std::uint32_t j = s.fluidIndices[k];
                const vec3f g = gradient(xi - s.fluid[j], ownInverse, ownCoefficient);
                D += (s.velocities[j] + dtf * s.accelerations[j] - vi).dot(g);
                F += g;
                c -= g.dot(g);
            }
            s.boundarySums[i] = B;
            const vec3f u = F + static_cast<float>(f) * B;
            c -= u.dot(F + B);
            const float diagonal = static_cast<float>(static_cast<double>(c) * kDt);
            const float q = std::abs(diagonal) < 1e-6f ? 0.0f : 1.0f / diagonal;
            s.invDiag[i] = q;
            const double current = (rho0 - s.densities[i]) / kDt;
            const float source = std::min(static_cast<float>(current + rho0 * D), 0.0f);
            const float previous = s.sources[i];
            s.sources[i] = source;
            float factor = 0.0f;
            if (source < 0.0f && std::abs(previous) >= 1e-6f && std::abs(source) >= 1e-6f)
                factor = std::min(std::max(source / previous, 0.0f), 0.5f);
            s.pressures[i] = factor >= 1e-6f ? s.pressures[i] * factor : std::max(0.0f, source * 0.5f * q);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScalarPlainRow)->Apply(arguments)->Unit(benchmark::kMillisecond);

template <bool Corrected>
void runAssembly(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    TankScene& s = tankScene();
    Core::ImplicitPressureSolverSettings settings;
    settings.enableKernelCorrection = Corrected;
    Core::PressureSolverComponent* component = s.component;
    const auto n = static_cast<std::ptrdiff_t>(s.fluid.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if constexpr (Corrected)
                component->rjBuildPressureSystem_FluidParticle_kernelcorrected(
                    static_cast<std::uint64_t>(i), settings, kDt, 1.0 / kDt);
            else
                component->rjBuildPressureSystem_FluidParticle(static_cast<std::uint64_t>(i), settings, kDt, 1.0 / kDt);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_PlainRow(benchmark::State& state)
{
    runAssembly<false>(state);
}
BENCHMARK(BM_PlainRow)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_KernelCorrectedRow(benchmark::State& state)
{
    runAssembly<true>(state);
}
BENCHMARK(BM_KernelCorrectedRow)->Apply(arguments)->Unit(benchmark::kMillisecond);

// The whole solve.

constexpr int kInner = 48;
constexpr double kSolveSpacing = 0.02;
constexpr std::uint8_t kHeld = 0x40;

/// 48³ liquid particles at rest in a tank of two held layers (below and on four sides) of the same liquid, a = g
/// for the free particles, "Density" ρ0; the engine's neighbour records and the baseline's offset lists hold the
/// same neighbours. The baseline's columns persist between runs, as the engine's do (warm start).
struct SolveScene
{
    SolveScene()
    {
        solver.setSpacing(kSolveSpacing);
        solver.setRestDensity(1000.0);
        solver.addSimulationBuffers();
        const float h = static_cast<float>(kSolveSpacing);
        for (int z = -2; z < kInner; ++z)
            for (int y = -2; y < kInner + 2; ++y)
                for (int x = -2; x < kInner + 2; ++x) {
                    positions.emplace_back(
                        h * static_cast<float>(x), h * static_cast<float>(y), h * static_cast<float>(z));
                    flags.push_back(x < 0 || y < 0 || z < 0 || x >= kInner || y >= kInner ? kHeld : 0);
                }
        const std::size_t n = positions.size();
        solver.particleSet().resize(n);
        vec3f* x = solver.column<vec3f>("Position");
        vec3f* v = solver.column<vec3f>("Velocity");
        vec3f* a = solver.column<vec3f>("Acceleration");
        float* rho = solver.column<float>("Density");
        std::uint8_t* f = solver.column<std::uint8_t>("Flags");
        accelerations.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = positions[i];
            v[i] = vec3f();
            accelerations[i] = flags[i] ? vec3f() : vec3f(0.0f, 0.0f, -9.81f);
            a[i] = accelerations[i];
            rho[i] = 1000.0f;
            f[i] = flags[i];
        }
        solver.setNumUnscriptedParticles(static_cast<std::uint64_t>(kInner) * kInner * kInner);
        solver.resizeNeighborLists(n);
        const GridSearch search(positions, static_cast<float>(2.0 * kSolveSpacing));
        offsets.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            Core::NeighborIndices& own = solver.m_ownNeighbors[i];
            search.forEachWithin(positions[i], [&](std::uint32_t j) {
                if (j != i) {
                    own.push_back(j);
                    indices.push_back(j);
                }
            });
            own.finalizeNeighbors(&solver.m_externalNeighbors[i]);
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        }
        invDiag.assign(n, 0.0f);
        sources.assign(n, 0.0f);
        pressures.assign(n, 0.0f);
        newPressures.assign(n, 0.0f);
        gradients.assign(n, vec3f());
        ownParts.assign(n, 0.0f);
    }

    Merix::Test::NeighborPoolScope pools;
    BenchSphSolver solver;
    std::vector<vec3f> positions, accelerations, gradients;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint32_t> offsets, indices;
    std::vector<float> invDiag, sources, pressures, newPressures, ownParts;
};

SolveScene& solveScene()
{
    static SolveScene scene;
    return scene;
}

double freeParticles()
{
    return static_cast<double>(kInner) * kInner * kInner;
}

/// The engine's solve; `fixedIterations` 0 runs to the stopping criterion.
void runEngineSolve(benchmark::State& state, bool defaults, std::uint32_t fixedIterations)
{
    const int threads = static_cast<int>(state.range(0));
    const Merix::Bench::DefaultThreads scope(threads);
    SolveScene& s = solveScene();
    Core::ImplicitPressureSolverSettings settings;
    if (!defaults) {
        // The baseline's scheme: ω 0.5 throughout, the average-error stop.
        settings.iterativeSettings.enableAdaptiveRjOmega = false;
        settings.iterativeSettings.stoppingCriterion
            = Core::IterativePressureSolverSettings::StoppingCriterion::DensityErrorAvg;
    }
    if (fixedIterations > 0) {
        settings.iterativeSettings.minIterations = fixedIterations;
        settings.iterativeSettings.maxIterations = fixedIterations;
    }
    std::uint32_t iterations = 0;
    settings.statisticsCallback
        = [&iterations](const Core::PressureSolverIterationStatistic& statistic) { iterations = statistic.iterations; };
    Core::ImplicitPressureSolver step("MerixSolver: Compute Pressures");
    step.addSolver(&s.solver, settings);
    Core::ParticleWorldState world;
    world.m_timestep = kDt;
    double total = 0.0;
    for (auto _ : state) {
        step.execute(world);
        // Every executed iteration: the counted ones and the one that ends the solve.
        total += iterations + 1.0;
    }
    state.counters["iterations"] = total / static_cast<double>(state.iterations());
    state.counters["us_per_particle_step"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * freeParticles() * 1e-6,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["us_per_particle_iteration"]
        = benchmark::Counter(total * freeParticles() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// The same plain relaxed Jacobi as scalar loops: assembly, gradient pass, row product with the statistics, update
/// and clamp, average-error stop; ω 0.5. `fixedIterations` 0 runs to the stop.
void runBaselineSolve(benchmark::State& state, std::uint32_t fixedIterations)
{
    const int threads = static_cast<int>(state.range(0));
    SolveScene& s = solveScene();
    const Core::Kernel::CubicSplineKernel& kernel = s.solver.cubicSplineKernels().own();
    const float inverse = kernel.inverseSupportRadius();
    const float coefficient = kernel.radiusAgnosticGradientCoefficient();
    const auto gradient = [inverse, coefficient](const vec3f& r) {
        const float d = r.length();
        const float q = d * inverse;
        if (d > 1e-6f && q < 1.0f)
            return r * (coefficient * Core::Kernel::Smoothing::CubicSpline::shapeDerivative(q) / d);
        return vec3f();
    };
    const double rho0 = 1000.0;
    const float dtf = static_cast<float>(kDt);
    const float omega = 0.5f;
    const double weight = 1.0 / freeParticles();
    const auto n = static_cast<std::ptrdiff_t>(s.positions.size());
    double total = 0.0;
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const vec3f xi = s.positions[i];
            const vec3f vi = dtf * s.accelerations[i];
            float D = 0.0f, c = 0.0f;
            vec3f F;
            for (std::uint32_t k = s.offsets[i]; k < s.offsets[i + 1]; ++k) {
                const std::uint32_t j = s.indices[k];
                const vec3f g = gradient(xi - s.positions[j]);
                D += (dtf * s.accelerations[j] - vi).dot(g);
                F += g;
                c -= g.dot(g);
            }
            if (!(s.flags[i] & kHeld))
                c -= (1.2f * F).dot(F);
            const float diagonal = static_cast<float>(static_cast<double>(c) * kDt);
            const float q = std::abs(diagonal) < 1e-6f ? 0.0f : 1.0f / diagonal;
            s.invDiag[i] = q;
            const float source = std::min(static_cast<float>(rho0 * D), 0.0f);
            const float previous = s.sources[i];
            s.sources[i] = source;
            float factor = 0.0f;
            if (source < 0.0f && std::abs(previous) >= 1e-6f && std::abs(source) >= 1e-6f)
                factor = std::min(std::max(source / previous, 0.0f), 0.5f);
            s.pressures[i] = factor >= 1e-6f ? s.pressures[i] * factor : std::max(0.0f, source * omega * q);
        }
        std::uint32_t iterations = 0;
        while (true) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                if (s.flags[i] & kHeld) {
                    s.gradients[i] = vec3f();
                    s.ownParts[i] = 0.0f;
                    continue;
                }
                const vec3f xi = s.positions[i];
                vec3f sg, sp;
                for (std::uint32_t k = s.offsets[i]; k < s.offsets[i + 1]; ++k) {
                    const std::uint32_t j = s.indices[k];
                    const vec3f g = gradient(xi - s.positions[j]);
                    sg += g;
                    sp += s.pressures[j] * g;
                }
                const vec3f G = sp + s.pressures[i] * sg;
                s.gradients[i] = G;
                s.ownParts[i] = G.dot(sg);
            }
            double error = 0.0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(+ : error)
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const vec3f xi = s.positions[i];
                float sum = 0.0f;
                for (std::uint32_t k = s.offsets[i]; k < s.offsets[i + 1]; ++k) {
                    const std::uint32_t j = s.indices[k];
                    sum += s.gradients[j].dot(gradient(xi - s.positions[j]));
                }
                const float a = static_cast<float>(static_cast<double>(sum - s.ownParts[i]) * kDt);
                if (!(s.flags[i] & kHeld)) {
                    const float r = s.sources[i] - a;
                    const float ratio = static_cast<float>(rho0 - static_cast<double>(r) * kDt) / 1000.0f;
                    error += weight * (ratio >= 1.0f ? ratio - 1.0f : 0.0f);
                }
                s.newPressures[i] = std::max(0.0f, (s.invDiag[i] * omega) * (s.sources[i] - a) + s.pressures[i]);
            }
            const bool goOn = fixedIterations > 0 ? iterations < fixedIterations
                                                  : (iterations < 1 || (iterations < 100 && 100.0 * error > 0.1));
            if (!goOn)
                break;
            std::swap(s.pressures, s.newPressures);
            ++iterations;
        }
        total += iterations + 1.0;
        benchmark::ClobberMemory();
    }
    state.counters["iterations"] = total / static_cast<double>(state.iterations());
    state.counters["us_per_particle_step"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * freeParticles() * 1e-6,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["us_per_particle_iteration"]
        = benchmark::Counter(total * freeParticles() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SolveDefaults(benchmark::State& state)
{
    runEngineSolve(state, true, 0);
}
void BM_SolveFixedOmega(benchmark::State& state)
{
    runEngineSolve(state, false, 0);
}
void BM_BaselineSolveFixedOmega(benchmark::State& state)
{
    runBaselineSolve(state, 0);
}
void BM_Solve20Iterations(benchmark::State& state)
{
    runEngineSolve(state, false, 20);
}
void BM_BaselineSolve20Iterations(benchmark::State& state)
{
    runBaselineSolve(state, 20);
}
/// The loops' lane width for one benchmark run.
class LaneScope
{
public:
    explicit LaneScope(std::int64_t lanes)
        : m_previous(Math::particleLoopLanes())
    {
        Math::setParticleLoopLanes(lanes == 8 ? Math::LaneWidth::Eight : Math::LaneWidth::Four);
    }
    ~LaneScope() { Math::setParticleLoopLanes(m_previous); }
    LaneScope(const LaneScope&) = delete;
    LaneScope& operator=(const LaneScope&) = delete;
    bool ran(std::int64_t lanes) const { return static_cast<int>(Math::particleLoopLanes()) == lanes; }

private:
    Math::LaneWidth m_previous;
};

void laneArguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int threads : { 1, 6 })
        for (const int lanes : { 4, 8 })
            benchmark->Args({ threads, lanes });
    benchmark->ArgNames({ "threads", "lanes" });
    benchmark->UseRealTime();
    Merix::Bench::minimumStatistic(benchmark);
}

void BM_PlainRowLanes(benchmark::State& state)
{
    const LaneScope lanes(state.range(1));
    if (!lanes.ran(state.range(1))) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    runAssembly<false>(state);
}
BENCHMARK(BM_PlainRowLanes)->Apply(laneArguments)->Unit(benchmark::kMillisecond);

void BM_Solve20IterationsLanes(benchmark::State& state)
{
    const LaneScope lanes(state.range(1));
    if (!lanes.ran(state.range(1))) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    runEngineSolve(state, false, 20);
}
BENCHMARK(BM_Solve20IterationsLanes)->Apply(laneArguments)->Unit(benchmark::kMillisecond);

// Interleaved: each engine figure next to its baseline.
BENCHMARK(BM_SolveDefaults)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveFixedOmega)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSolveFixedOmega)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve20Iterations)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSolve20Iterations)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
