#pragma once

// The snow benchmarks' block: 10^6 snow particles of the liquid benchmarks' jittered lattice (spacing 0.01, about 30
// stored neighbours each, no solids) at about the rest density, with small random velocities, accelerations and
// stresses, the caches of its first step, and the plain loops' CSR copies and kernel.

#include "core/parallel/omp_wrappers.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/steps/particle_world_state.h"

#include "liquid_block.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace SnowBench {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using matrix33f = Core::SnowSolver::matrix33f;
using Math::vec3f;

constexpr double kStep = 1e-3;

class BenchSnow : public Merix::Test::PlacedSph<Core::SnowSolver>
{
public:
    BenchSnow()
        : PlacedSph(Merix::Bench::kSpacing)
    {
        m_objectMask = 0x0B | kSnowObjectMaskBit;
        setCohesionModel(CohesionModel::None);
        setMass();
        addSimulationBuffers();
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* accelerations() { return m_accelerations.data(); }
    /// Every particle counts in the Krylov solvers' error weights, as a density pass would count them.
    void countAllUnscripted() { setNumUnscriptedParticles(getNumParticles()); }
};

/// The snow block with random fields and the plain loops' CSR copies.
struct SnowBlock
{
    SnowBlock()
    {
        Core::SnowSolver& s = block.liquid;
        const std::size_t n = s.getNumParticles();
        std::mt19937 random(11);
        std::uniform_real_distribution<float> small(-0.01f, 0.01f);
        std::uniform_real_distribution<float> stress(-100.0f, 100.0f);
        auto& b = block.liquid;
        for (std::size_t i = 0; i < n; ++i) {
            b.velocity(i) = vec3f(small(random), small(random), small(random));
            b.accelerations()[i] = vec3f(small(random), small(random), small(random));
            b.density(i) = static_cast<float>(b.restDensity()) * (1.0f + small(random));
            matrix33f m = matrix33f::zero();
            for (int k = 0; k < 9; ++k)
                m[k] = stress(random);
            b.cauchyStress()[i] = m;
        }
        offsets.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            indices.insert(indices.end(), block.lists[i].begin(), block.lists[i].end());
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
            velocities.push_back(b.velocity(i));
            accelerations.push_back(b.accelerations()[i]);
            densities.push_back(b.density(i));
            stresses.push_back(b.cauchyStress()[i]);
        }
        world.m_timestep = kStep;
        kernels.assign(n, matrix33f::identity());
        plasticDets.assign(n, 1.0f);
        gradients.assign(n, matrix33f::zero());
        forces.assign(n, vec3f(0.0f, 0.0f, 0.0f));
        b.computePlasticDetAndCacheHelpers(world)->execute();
    }

    Merix::Bench::LiquidBlock<BenchSnow> block;
    Core::ParticleWorldState world;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<vec3f> velocities;
    std::vector<vec3f> accelerations;
    std::vector<float> densities;
    std::vector<matrix33f> stresses;
    std::vector<matrix33f> kernels;
    std::vector<float> plasticDets;
    std::vector<matrix33f> gradients;
    std::vector<vec3f> forces;
};

/// (C f'(q)) / r of the cubic spline; 0 at r ≤ 1e-6 and from the support on.
inline float factorOf(float r, float inverseRadius, float coefficient)
{
    if (!(r > 1e-6f))
        return 0.0f;
    const float q = r * inverseRadius;
    if (!(q < 1.0f))
        return 0.0f;
    const float s = 1.0f - q;
    return coefficient * (q < 0.5f ? (18.0f * q - 12.0f) * q : -6.0f * s * s) / r;
}

/// The plain loops' inputs.
struct Plain
{
    explicit Plain(SnowBlock& b)
        : x(b.block.positions.data())
        , offsets(b.offsets.data())
        , indices(b.indices.data())
        , n(static_cast<std::ptrdiff_t>(b.densities.size()))
        , inverseRadius(b.block.liquid.cubicSplineKernels().own().inverseSupportRadius())
        , coefficient(b.block.liquid.cubicSplineKernels().own().radiusAgnosticGradientCoefficient())
        , rest(b.block.liquid.restDensity())
        , forceCoefficient(static_cast<float>(b.block.liquid.forceCoefficient()))
        , gamma(b.block.liquid.boundaryGradSum().data())
    { }

    template <class Body>
    void forNeighbors(std::ptrdiff_t i, const Body& body) const
    {
        for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
            const std::uint32_t j = indices[k];
            const vec3f d = x[i] - x[j];
            body(j, d, factorOf(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), inverseRadius, coefficient));
        }
    }

    const vec3f* x;
    const std::uint32_t* offsets;
    const std::uint32_t* indices;
    std::ptrdiff_t n;
    float inverseRadius;
    float coefficient;
    double rest;
    float forceCoefficient;
    const vec3f* gamma;
};

/// Reports the run's time per particle in microseconds as the counter "us_per_particle".
inline void perParticle(benchmark::State& state, std::size_t count)
{
    state.counters["us_per_particle"] = benchmark::Counter(
        static_cast<double>(count) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace SnowBench
