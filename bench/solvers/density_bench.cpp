// The density pass of an SPH liquid against a plain loop, at one thread and at every core: a jittered cubic
// lattice of 10^6 particles (cubic spline, about 30 neighbours within two spacings) whose lists the collider stored;
// - the pass over the stored lists beside the same sum (Σ w(r/R) + w(0), times N, the clamp, times the rest density)
//   written as a plain OpenMP loop over per-particle std::vector neighbour lists and a std::vector of positions;
// - the pass by tree traversal beside the pass over the stored lists;
// - the liquid's velocity and position passes over a liquid of the same particles beside plain OpenMP loops of
//   v += a·dt and x += v·dt over std::vector columns, each product formed in double precision and rounded to float
//   as the passes must (the per-particle hooks are not replaced, so not called); the velocity loop also compiled for
//   AVX, as the pass's velocity loop is where the processor has it.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/density_update.h"
#include "core/solvers/liquid_integration_groups.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;
using Merix::Bench::Block;
using Merix::Bench::kSpacing;

Block& block()
{
    return Merix::Bench::liquidBlock();
}

void BM_PlainOmpDensity(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Block& b = block();
    const Math::vec3f* x = b.positions.data();
    const std::vector<std::uint32_t>* lists = b.lists.data();
    float* out = b.densities.data();
    const float inverseRadius = 1.0f / (2.0f * kSpacing);
    const auto normalisation = static_cast<float>((8.0 / std::numbers::pi) / 8.0);
    const float clamp = std::min(0.85f, 0.98f);
    const double restDensity = b.liquid.restDensity();
    const auto n = static_cast<std::ptrdiff_t>(b.positions.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            float sum = 1.0f;
            for (const std::uint32_t j : lists[i]) {
                const Math::vec3f d = x[i] - x[j];
                const float q = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * inverseRadius;
                const float s = 1.0f - q;
                sum += q < 0.5f ? 6.0f * (q * q * q - q * q) + 1.0f : (q < 1.0f ? 2.0f * s * s * s : 0.0f);
            }
            out[i] = static_cast<float>(static_cast<double>(std::max(sum * normalisation, clamp)) * restDensity);
        }
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = b.averageNeighbors;
}
BENCHMARK(BM_PlainOmpDensity)->Apply(arguments)->Unit(benchmark::kMillisecond);

void runPass(benchmark::State& state, bool stored)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = block();
    Core::ParticleWorldState world;
    const Core::ParticleProvider::FilterMask fluid { 0x18, 0 };
    const Core::ParticleProvider::FilterMask rigid { 0x1c0, 0 };
    for (auto _ : state) {
        auto queue = Core::SphDensityUpdate::computeFluidParticleDensity(
            &b.liquid, world, stored, fluid, rigid, true, {}, false, false);
        queue->execute();
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = b.averageNeighbors;
}

void BM_DensityStoredLists(benchmark::State& state)
{
    runPass(state, true);
}
BENCHMARK(BM_DensityStoredLists)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_DensityTreeTraversal(benchmark::State& state)
{
    runPass(state, false);
}
BENCHMARK(BM_DensityTreeTraversal)->Apply(arguments)->Unit(benchmark::kMillisecond);

// Integration passes. The time step keeps every particle far inside the CFL rule however often a pass repeats.

constexpr double kStepTime = 1e-5;

class IntegratedLiquid : public Core::SphLiquidSolver
{
public:
    IntegratedLiquid()
    {
        setSpacing(kSpacing);
        addSimulationBuffers();
    }
    void assign(const std::vector<Math::vec3f>& positions)
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
            m_accelerations[i] = Math::vec3f(0.0f, -9.81f, 0.0f);
            m_flags[i] = 0;
            m_pressures[i] = 0.0f;
        }
    }
};

/// A liquid of the block's particles, with the plain loops' std::vector columns beside it.
struct IntegrationBlock
{
    IntegrationBlock()
    {
        const Block& b = block();
        liquid.assign(b.positions);
        positions = b.positions;
        velocities.assign(positions.size(), Math::vec3f(0.0f, 0.0f, 0.0f));
        accelerations.assign(positions.size(), Math::vec3f(0.0f, -9.81f, 0.0f));
    }

    IntegratedLiquid liquid;
    std::vector<Math::vec3f> positions;
    std::vector<Math::vec3f> velocities;
    std::vector<Math::vec3f> accelerations;
};

IntegrationBlock& integrationBlock()
{
    static IntegrationBlock instance;
    return instance;
}

/// One run of the plain loop: target += float(double(source) · dt) over every particle.
void plainRun(int threads, Math::vec3f* target, const Math::vec3f* source, std::ptrdiff_t n)
{
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            target[i][k] += static_cast<float>(static_cast<double>(source[i][k]) * kStepTime);
}

/// The plain loop compiled for AVX: four lanes wider, beside the pass's eight-lane velocity loop.
__attribute__((target("avx"))) void plainRunWide(
    int threads, Math::vec3f* target, const Math::vec3f* source, std::ptrdiff_t n)
{
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            target[i][k] += static_cast<float>(static_cast<double>(source[i][k]) * kStepTime);
}

void plainStep(benchmark::State& state, std::vector<Math::vec3f>& targets, const std::vector<Math::vec3f>& sources,
    bool wide = false)
{
    const int threads = static_cast<int>(state.range(0));
    const auto n = static_cast<std::ptrdiff_t>(targets.size());
    for (auto _ : state) {
        if (wide)
            plainRunWide(threads, targets.data(), sources.data(), n);
        else
            plainRun(threads, targets.data(), sources.data(), n);
        benchmark::ClobberMemory();
    }
}

/// One of the liquid's passes, built and executed once per iteration.
template <class Pass>
void liquidPass(benchmark::State& state, const Pass& pass)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    IntegratedLiquid& liquid = integrationBlock().liquid;
    Core::ParticleWorldState world;
    world.m_timestep = kStepTime;
    for (auto _ : state) {
        (liquid.*pass)(world)->execute();
        benchmark::ClobberMemory();
    }
    state.counters["deleted"] = static_cast<double>(liquid.numDeletedParticles());
}

void BM_PlainVelocityStep(benchmark::State& state)
{
    IntegrationBlock& b = integrationBlock();
    plainStep(state, b.velocities, b.accelerations);
}
BENCHMARK(BM_PlainVelocityStep)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainVelocityStepWide(benchmark::State& state)
{
    if (!Core::LiquidIntegration::hasWideVectors()) {
        state.SkipWithError("the processor has no AVX");
        return;
    }
    IntegrationBlock& b = integrationBlock();
    plainStep(state, b.velocities, b.accelerations, true);
}
BENCHMARK(BM_PlainVelocityStepWide)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_LiquidVelocityPass(benchmark::State& state)
{
    liquidPass(state, &Core::SphLiquidSolver::integrateVelocities);
}
BENCHMARK(BM_LiquidVelocityPass)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_PlainPositionStep(benchmark::State& state)
{
    IntegrationBlock& b = integrationBlock();
    plainStep(state, b.positions, b.velocities);
}
BENCHMARK(BM_PlainPositionStep)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_LiquidPositionPass(benchmark::State& state)
{
    liquidPass(state, &Core::SphLiquidSolver::integratePositions);
}
BENCHMARK(BM_LiquidPositionPass)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
