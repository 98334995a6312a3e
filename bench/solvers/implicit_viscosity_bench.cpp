// The implicit viscosity solve of one liquid against the same matrix-free conjugate gradients written plainly, at one
// thread and at every core: jittered cubic lattices of 46³ (about 10^5) and 100³ (10^6) particles (cubic spline,
// about 30 neighbours within two spacings, lists stored by the collider), Newtonian with μ = 10 Pa·s in a shear
// flow with noise, no solids, minimum = maximum iterations = 20;
// - ViscositySolver::update (start-guess reset, right-hand side, 20 iterations, finalisation), and the right-hand
//   side alone (Implementation::prepareSystem),
// - beside a plain OpenMP solve over std::vector columns and CSR lists copied from the engine's: the same r₀ and A·p
//   (float force densities, double sums), the same three sums per iteration.
// Both produce the same correction δ (checked before timing). Reported per particle and iteration.

#include "core/parallel/omp_wrappers.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/implicit_viscosity.h"
#include "core/solvers/viscosity/viscosity_solver.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"
#include "plain_newtonian.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace ImplicitViscosityBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;
using Implementation = Core::ViscositySolver::Implementation;

constexpr int kIterations = 20;
constexpr double kTimestep = 0.001;

class ImplicitLiquid : public Core::SphLiquidSolver
{
public:
    ImplicitLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(Merix::Bench::kSpacing);
        setCohesionModel(CohesionModel::None);
        setViscosityModel(ViscosityModel::Newtonian);
        setDynamicShearViscosity(10.0);
        setDynamicBulkViscosity(10.0);
        addSimulationBuffers();
        Core::ViscositySolver& solver = *implicitViscositySolver();
        solver.setEnabled(true);
        solver.setMinIterations(kIterations);
        solver.setMaxIterations(kIterations);
        solver.setTolerance(0.0);
        solver.setSolverInitialization(Core::ViscositySolver::Zero);
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* velocities() { return m_velocities.data(); }
    vec3f* accelerations() { return m_accelerations.data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
};

inline float dot(const vec3f& a, const vec3f& b)
{
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

inline double ratio(double numerator, double denominator)
{
    return std::abs(denominator) < 2.220446049250313e-15 ? 0.0 : numerator / denominator;
}

/// One block: the engine's liquid with its implementation, and the plain solve's columns and CSR lists.
struct Setup
{
    explicit Setup(int side)
        : block(side)
    {
        ImplicitLiquid& liquid = block.liquid;
        const std::size_t count = block.positions.size();
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        vec3f* x = liquid.positions();
        vec3f* v = liquid.velocities();
        for (std::size_t i = 0; i < count; ++i) {
            v[i] = vec3f(3.0f * x[i][1] + noise(random), noise(random), noise(random));
            liquid.accelerations()[i] = vec3f(0.0f, 0.0f, 0.0f);
        }
        liquid.preprocess();
        Core::ParticleWorldState state;
        if (auto list = liquid.fillViscosityBuffer(state))
            list->execute();
        liquid.setNumUnscriptedParticles(count);
        liquid.implicitViscositySolver()->prepareUpdate();

        velocities.assign(v, v + count);
        offsets.assign(count + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
            offsets[i + 1] = offsets[i] + static_cast<std::uint32_t>(block.lists[i].size());
        indices.reserve(offsets[count]);
        for (const std::vector<std::uint32_t>& list : block.lists)
            indices.insert(indices.end(), list.begin(), list.end());
        for (std::vector<vec3f>* column : { &delta, &r, &p, &ap })
            column->assign(count, vec3f(0.0f, 0.0f, 0.0f));
    }

    /// Σ_j f(w_i − w_j) / ρ at particle i, the engine's order of roundings.
    vec3f viscous(const Merix::Bench::PlainNewtonian& model, std::size_t i, const vec3f* w, double restDensity) const
    {
        const vec3f* x = block.positions.data();
        vec3f sum(0.0f, 0.0f, 0.0f);
        float speed = 0.0f;
        for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
            const std::uint32_t j = indices[k];
            model.add(x[i] - x[j], w[i] - w[j], sum, speed);
        }
        vec3f a;
        for (int c = 0; c < 3; ++c)
            a[c] = static_cast<float>(static_cast<double>(sum[c]) / restDensity);
        return a;
    }

    /// r₀ = Δt·f(v) (no accelerations, no start guess) into r and p, δ = 0.
    void plainSetup(int threads)
    {
        const Merix::Bench::PlainNewtonian model(block.liquid);
        const double restDensity = block.liquid.restDensity();
        const vec3f* w = velocities.data();
        const auto count = static_cast<std::ptrdiff_t>(velocities.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const vec3f f = viscous(model, static_cast<std::size_t>(i), w, restDensity);
            vec3f residual;
            for (int c = 0; c < 3; ++c)
                residual[c] = static_cast<float>(static_cast<double>(f[c]) * kTimestep);
            r[i] = residual;
            p[i] = residual;
            delta[i] = vec3f(0.0f, 0.0f, 0.0f);
        }
    }

    void plainSolve(int threads)
    {
        plainSetup(threads);
        const Merix::Bench::PlainNewtonian model(block.liquid);
        const double restDensity = block.liquid.restDensity();
        const auto count = static_cast<std::ptrdiff_t>(velocities.size());
        vec3f* dx = delta.data();
        vec3f* rr_ = r.data();
        vec3f* pp = p.data();
        vec3f* app = ap.data();
        for (int iteration = 0; iteration < kIterations; ++iteration) {
            double rr = 0.0;
            double denom = 0.0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(+ : rr, denom)
            for (std::ptrdiff_t i = 0; i < count; ++i) {
                const vec3f f = viscous(model, static_cast<std::size_t>(i), pp, restDensity);
                vec3f product;
                for (int c = 0; c < 3; ++c)
                    product[c] = pp[i][c] - static_cast<float>(static_cast<double>(f[c]) * kTimestep);
                app[i] = product;
                rr += dot(rr_[i], rr_[i]);
                denom += dot(product, pp[i]);
            }
            const double alpha = ratio(rr, denom);
            double rrNew = 0.0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : rrNew)
            for (std::ptrdiff_t i = 0; i < count; ++i) {
                for (int c = 0; c < 3; ++c) {
                    dx[i][c] += static_cast<float>(alpha * pp[i][c]);
                    rr_[i][c] -= static_cast<float>(alpha * app[i][c]);
                }
                rrNew += dot(rr_[i], rr_[i]);
            }
            const double beta = ratio(rrNew, rr);
#pragma omp parallel for schedule(static) num_threads(threads)
            for (std::ptrdiff_t i = 0; i < count; ++i)
                for (int c = 0; c < 3; ++c)
                    pp[i][c] = rr_[i][c] + static_cast<float>(beta * pp[i][c]);
        }
    }

    void engineSolve()
    {
        Core::ParticleWorldState state;
        state.m_timestep = kTimestep;
        // Each update adds its change to "Acceleration": start every solve from the same state.
        vec3f* a = block.liquid.accelerations();
        for (std::size_t i = 0; i < velocities.size(); ++i)
            a[i] = vec3f(0.0f, 0.0f, 0.0f);
        Core::ViscositySolver::update(state, { block.liquid.implicitViscositySolver() });
    }

    void engineSetup()
    {
        Core::ParticleWorldState state;
        state.m_timestep = kTimestep;
        const std::vector<Implementation*> set { block.liquid.implicitViscositySolver()->implementation() };
        const Implementation::CoupledSet coupled(set);
        Implementation::prepareSystem(state, set);
    }

    Merix::Bench::LiquidBlock<ImplicitLiquid> block;
    std::vector<vec3f> velocities;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<vec3f> delta, r, p, ap;
};

Setup& setup(int side)
{
    static std::map<int, std::unique_ptr<Setup>> blocks;
    std::unique_ptr<Setup>& entry = blocks[side];
    if (!entry) {
        entry = std::make_unique<Setup>(side);
        // The same correction on both sides before anything is timed.
        entry->plainSolve(1);
        {
            const Merix::Bench::DefaultThreads one(1);
            entry->engineSolve();
        }
        const Implementation& implementation = *entry->block.liquid.implicitViscositySolver()->implementation();
        double difference = 0.0;
        double norm = 0.0;
        for (std::size_t i = 0; i < entry->delta.size(); ++i) {
            const vec3f d = implementation.missingChange()[i] - entry->delta[i];
            difference += static_cast<double>(dot(d, d));
            norm += static_cast<double>(dot(entry->delta[i], entry->delta[i]));
        }
        if (!(norm > 0.0) || std::sqrt(difference / norm) > 1e-5) {
            std::fprintf(stderr, "implicit_viscosity_bench: the corrections differ (%g relative)\n",
                std::sqrt(difference / norm));
            std::abort();
        }
    }
    return *entry;
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int side : { 46, 100 }) {
        benchmark->Args({ side, 1 });
        if (Core::OMP::get_num_procs() > 1)
            benchmark->Args({ side, Core::OMP::get_num_procs() });
    }
    benchmark->UseRealTime();
    benchmark->Unit(benchmark::kMillisecond);
}

void report(benchmark::State& state, const Setup& s, int iterations)
{
    state.counters["ns_per_particle_iteration"]
        = benchmark::Counter(static_cast<double>(s.velocities.size()) * iterations * 1e-9,
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["neighbors"] = s.block.averageNeighbors;
}

void BM_PlainOmpImplicitViscositySolve(benchmark::State& state)
{
    Setup& s = setup(static_cast<int>(state.range(0)));
    const auto threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        s.plainSolve(threads);
        benchmark::ClobberMemory();
    }
    report(state, s, kIterations);
}
BENCHMARK(BM_PlainOmpImplicitViscositySolve)->Apply(arguments);

void BM_ImplicitViscositySolve(benchmark::State& state)
{
    Setup& s = setup(static_cast<int>(state.range(0)));
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        s.engineSolve();
        benchmark::ClobberMemory();
    }
    report(state, s, kIterations);
}
BENCHMARK(BM_ImplicitViscositySolve)->Apply(arguments);

void BM_PlainOmpImplicitViscositySetup(benchmark::State& state)
{
    Setup& s = setup(static_cast<int>(state.range(0)));
    const auto threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        s.plainSetup(threads);
        benchmark::ClobberMemory();
    }
    report(state, s, 1);
}
BENCHMARK(BM_PlainOmpImplicitViscositySetup)->Apply(arguments);

void BM_ImplicitViscositySetup(benchmark::State& state)
{
    Setup& s = setup(static_cast<int>(state.range(0)));
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        s.engineSetup();
        benchmark::ClobberMemory();
    }
    report(state, s, 1);
}
BENCHMARK(BM_ImplicitViscositySetup)->Apply(arguments);

} // namespace

} // namespace ImplicitViscosityBench
