// The SPH solver's four-lane loops against plain scalar OpenMP loops:
// (a) a cubic-spline gradient sum over 32 boundary neighbours per particle through processRigidNeighborsVectorized
//     (gather, rigid-body velocities, sentinel padding) beside the same sum over std::vectors;
// (b) the static solver's world-space update of 10^6 particles beside a plain loop with the same double-precision
//     quaternion transform.
// Each at one thread and at every core, min and median of the repetitions.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/static_sph_solver.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Merix::Bench::DefaultThreads;

constexpr std::size_t kFluidParticles = 100'000;
constexpr std::size_t kBoundaryParticles = 200'000;
constexpr std::size_t kNeighbors = 32;
constexpr std::size_t kStaticParticles = 1'000'000;
constexpr double kSpacing = 0.01;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// Boundary particles on a plane grid, fluid particles just above it, each with 32 neighbours of a local block.
struct BoundaryScene
{
    BoundaryScene()
        : kernel(2.0 * kSpacing, 2.0, 3)
    {
        rigid.setSpacing(kSpacing);
        // Turning about (0.5, 0.5, 0), the solid's global position.
        rigid.setPosition(Math::vec3d(0.5, 0.5, 0.0));
        rigid.setLinearVelocity(Math::vec3d(0.1, 0.0, 0.0));
        rigid.setAngularVelocity(Math::vec3d(0.0, 0.0, 0.5));
        cell = rigid.createSubsampling();
        cell->particles()->resize(kBoundaryParticles);
        Math::vec3f* positions = cell->particles()->getTypedBuffer<Math::vec3f>("Position")->typedData();
        float* scales = cell->particles()->getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        const std::size_t side = 450;
        boundaryPositions.resize(kBoundaryParticles);
        boundaryVolumes.resize(kBoundaryParticles);
        for (std::size_t j = 0; j < kBoundaryParticles; ++j) {
            const Math::vec3f p(
                static_cast<float>(kSpacing * double(j % side)), static_cast<float>(kSpacing * double(j / side)), 0.0f);
            positions[j] = boundaryPositions[j] = p;
            scales[j] = boundaryVolumes[j] = 1.0f;
        }
        std::mt19937 random(7);
        std::uniform_real_distribution<float> jitter(0.0f, 0.5f * static_cast<float>(kSpacing));
        fluidPositions.resize(kFluidParticles);
        neighbors.resize(kFluidParticles * kNeighbors);
        for (std::size_t i = 0; i < kFluidParticles; ++i) {
            const std::size_t base = (i * 2) % (kBoundaryParticles - 2 * side - 8);
            fluidPositions[i] = boundaryPositions[base + side + 2]
                + Math::vec3f(jitter(random), jitter(random), 0.5f * static_cast<float>(kSpacing));
            for (std::size_t k = 0; k < kNeighbors; ++k)
                neighbors[i * kNeighbors + k]
                    = static_cast<std::uint32_t>(base + (k / 8) * side + (k % 8)); // four rows of eight
        }
        sums.resize(kFluidParticles);
    }

    Core::SphRigid rigid;
    Core::RigidParticleSubsampling* cell = nullptr;
    Core::Kernel::CubicSplineKernel kernel;
    std::vector<Math::vec3f> boundaryPositions;
    std::vector<float> boundaryVolumes;
    std::vector<Math::vec3f> fluidPositions;
    std::vector<std::uint32_t> neighbors;
    std::vector<Math::vec3f> sums;
};

BoundaryScene& boundaryScene()
{
    static BoundaryScene scene;
    return scene;
}

void BM_ScalarOmpRigidGradientSum(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    BoundaryScene& s = boundaryScene();
    const Math::vec3f* xj = s.boundaryPositions.data();
    const float* vj = s.boundaryVolumes.data();
    const Math::vec3f* xi = s.fluidPositions.data();
    const std::uint32_t* lists = s.neighbors.data();
    Math::vec3f* out = s.sums.data();
    const float inverseRadius = s.kernel.inverseSupportRadius();
    const float coefficient = s.kernel.radiusAgnosticGradientCoefficient();
    const auto n = static_cast<std::ptrdiff_t>(kFluidParticles);
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            Math::vec3f sum(0.0f, 0.0f, 0.0f);
            for (std::size_t k = 0; k < kNeighbors; ++k) {
                const std::uint32_t j = lists[i * kNeighbors + k];
                const Math::vec3f r = xi[i] - xj[j];
                const float d = r.length();
                const float q = d * inverseRadius;
                if (d > 1e-6f && q < 1.0f)
                    sum += r * (coefficient * Core::Kernel::Smoothing::CubicSpline::shapeDerivative(q) / d * vj[j]);
            }
            out[i] = sum;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFluidParticles * kNeighbors));
}
BENCHMARK(BM_ScalarOmpRigidGradientSum)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_VectorizedRigidGradientSum(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    BoundaryScene& s = boundaryScene();
    const Core::RigidParticleSubsampling* cell = s.cell;
    const Core::Kernel::CubicSplineKernel& kernel = s.kernel;
    const Math::vec3f* xi = s.fluidPositions.data();
    const std::uint32_t* lists = s.neighbors.data();
    Math::vec3f* out = s.sums.data();
    for (auto _ : state) {
        ParallelUtils::OpList<> queue(threads);
        queue.map(
            kFluidParticles,
            [&](std::size_t i) {
                const Math::vec3s x(
                    Math::simd_float4(xi[i][0]), Math::simd_float4(xi[i][1]), Math::simd_float4(xi[i][2]));
                Math::vec3s sum;
                auto body = [&](const Math::vec3s& xj, const Math::vec3s&, const Math::simd_float4& volume) {
                    const Math::vec3s g
                        = kernel.radiusAgnosticGradient(Math::vec3s(x[0] - xj[0], x[1] - xj[1], x[2] - xj[2]));
                    sum[0] += g[0] * volume;
                    sum[1] += g[1] * volume;
                    sum[2] += g[2] * volume;
                };
                const Core::NeighborList list { lists + i * kNeighbors, static_cast<std::uint16_t>(kNeighbors) };
                cell->processRigidNeighborsVectorized(list, body);
                for (int c = 0; c < 3; ++c)
                    out[i][c] = (sum[c].lane(0) + sum[c].lane(1)) + (sum[c].lane(2) + sum[c].lane(3));
            },
            ParallelUtils::ScheduleHints::dynamic(64));
        queue.execute();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFluidParticles * kNeighbors));
}
BENCHMARK(BM_VectorizedRigidGradientSum)->Apply(arguments)->Unit(benchmark::kMillisecond);

class BenchStaticSolver : public Core::StaticSphSolver
{
public:
    double computeRequiredTimestep(double) override { return maxTimestep(); }
    Core::BufferSet& particleSet() { return m_particles; }
};

struct StaticScene
{
    StaticScene()
    {
        solver.particleSet().resize(kStaticParticles);
        Math::vec3f* objectSpace = solver.particleSet().getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        objectSpacePositions.resize(kStaticParticles);
        worldPositions.resize(kStaticParticles);
        for (std::size_t i = 0; i < kStaticParticles; ++i)
            objectSpace[i] = objectSpacePositions[i] = Math::vec3f(0.01f * static_cast<float>(i % 100),
                0.01f * static_cast<float>((i / 100) % 100), 0.01f * static_cast<float>(i / 10000));
        const double half = 0.1 * std::numbers::pi;
        solver.setGlobalOrientation(Math::quatd(std::cos(half), 0.0, std::sin(half), 0.0));
        solver.setGlobalPosition(Math::vec3d(1.0, 2.0, 3.0));
        solver.updateWorldTransform();
    }

    BenchStaticSolver solver;
    std::vector<Math::vec3f> objectSpacePositions;
    std::vector<Math::vec3f> worldPositions;
};

StaticScene& staticScene()
{
    static StaticScene scene;
    return scene;
}

void BM_PlainOmpWorldSpaceTransform(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    StaticScene& s = staticScene();
    const Math::quatd orientation = s.solver.storedGlobalOrientation();
    const Math::vec3d translation = s.solver.storedGlobalPosition();
    const Math::vec3f* in = s.objectSpacePositions.data();
    Math::vec3f* out = s.worldPositions.data();
    const auto n = static_cast<std::ptrdiff_t>(kStaticParticles);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Math::vec3f p = in[i];
            const Math::vec3d w
                = orientation.rotatedVector(Math::vec3d(double { p[0] }, double { p[1] }, double { p[2] }))
                + translation;
            out[i] = Math::vec3f(static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStaticParticles));
}
BENCHMARK(BM_PlainOmpWorldSpaceTransform)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_UpdateWorldSpaceParticles(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    StaticScene& s = staticScene();
    for (auto _ : state) {
        s.solver.updateWorldSpaceParticles()->execute();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStaticParticles));
}
BENCHMARK(BM_UpdateWorldSpaceParticles)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
