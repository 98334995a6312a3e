// The liquid's explicit viscous acceleration against a plain loop, at one thread and at every core: the block of
// 10^6 particles of the density benchmark (jittered cubic lattice, cubic spline, about 30 neighbours within two
// spacings, lists stored by the collider) in a shear flow with noise, Newtonian viscosity, no cohesion, no solids;
// - viscosityAndCohesionAcceleration(i) of every particle in one operation-list map,
// - beside the same sum (the shear/bulk force density with the cubic-spline gradient, divided by the rest density,
//   and the largest squared relative speed) written as a plain OpenMP loop over per-particle std::vector lists.
// Both sides produce the same accelerations (checked before timing).

#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"
#include "plain_newtonian.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace ExplicitViscosityBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

class ViscousLiquid : public Core::SphLiquidSolver
{
public:
    ViscousLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(Merix::Bench::kSpacing);
        setCohesionModel(CohesionModel::None);
        setViscosityModel(ViscosityModel::Newtonian);
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* velocities() { return m_velocities.data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
};

/// The block with a shear flow and the models prepared, and the plain loop's velocities and outputs.
struct Flow
{
    Flow()
    {
        ViscousLiquid& liquid = block.liquid;
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        const std::size_t count = block.positions.size();
        vec3f* x = liquid.positions();
        vec3f* v = liquid.velocities();
        for (std::size_t i = 0; i < count; ++i)
            v[i] = vec3f(3.0f * x[i][1] + noise(random), noise(random), noise(random));
        velocities.assign(v, v + count);
        liquid.preprocess();
        Core::ParticleWorldState state;
        if (auto list = liquid.fillViscosityBuffer(state))
            list->execute();
        out.assign(count, vec3f(0.0f, 0.0f, 0.0f));
        measures.assign(count, 0.0);
    }

    Merix::Bench::LiquidBlock<ViscousLiquid> block;
    std::vector<vec3f> velocities;
    std::vector<vec3f> out;
    std::vector<double> measures;
};

Flow& flow()
{
    static Flow instance;
    return instance;
}

/// The plain loop: the same pair terms, scalar, over std::vector lists.
void plainAcceleration(Flow& f, int threads)
{
    const ViscousLiquid& liquid = f.block.liquid;
    const Merix::Bench::PlainNewtonian viscosity(liquid);
    const double restDensity = liquid.restDensity();
    const vec3f* x = f.block.positions.data();
    const vec3f* v = f.velocities.data();
    const std::vector<std::uint32_t>* lists = f.block.lists.data();
    vec3f* out = f.out.data();
    double* measures = f.measures.data();
    const auto count = static_cast<std::ptrdiff_t>(f.block.positions.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        vec3f sum(0.0f, 0.0f, 0.0f);
        float speed = 0.0f;
        for (const std::uint32_t j : lists[i])
            viscosity.add(x[i] - x[j], v[i] - v[j], sum, speed);
        vec3f a;
        for (int k = 0; k < 3; ++k)
            a[k] = static_cast<float>(static_cast<double>(sum[k]) / restDensity);
        out[i] = a;
        const float s = a.squaredLength();
        measures[i] = static_cast<double>(s) < 2.220446049250313e-15 ? std::numeric_limits<double>::max()
                                                                     : static_cast<double>(speed) / s;
    }
}

void liquidAcceleration(Flow& f, int threads)
{
    const ViscousLiquid& liquid = f.block.liquid;
    vec3f* out = f.out.data();
    double* measures = f.measures.data();
    ParallelUtils::OpList<> list(threads);
    list.map(
        f.out.size(),
        [&liquid, out, measures](std::size_t i) {
            const Core::SphLiquidSolver::ViscousCohesiveAcceleration a
                = liquid.viscosityAndCohesionAcceleration(static_cast<unsigned int>(i));
            out[i] = a.acceleration;
            measures[i] = a.timestepMeasure;
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    list.execute();
}

double magnitudeSum(const std::vector<vec3f>& values)
{
    double total = 0.0;
    for (const vec3f& a : values)
        total += a.length();
    return total;
}

void checkEqualSums()
{
    static const bool equal = [] {
        Flow& f = flow();
        plainAcceleration(f, 1);
        const double plain = magnitudeSum(f.out);
        liquidAcceleration(f, 1);
        const double liquid = magnitudeSum(f.out);
        return plain > 0.0 && std::abs(plain - liquid) <= 1e-4 * plain;
    }();
    if (!equal) {
        std::fprintf(stderr, "explicit_viscosity_bench: the accelerations differ\n");
        std::abort();
    }
}

void BM_PlainOmpExplicitViscosity(benchmark::State& state)
{
    checkEqualSums();
    const auto threads = static_cast<int>(state.range(0));
    Flow& f = flow();
    for (auto _ : state) {
        plainAcceleration(f, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = f.block.averageNeighbors;
}
BENCHMARK(BM_PlainOmpExplicitViscosity)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_LiquidExplicitViscosity(benchmark::State& state)
{
    checkEqualSums();
    const auto threads = static_cast<int>(state.range(0));
    Flow& f = flow();
    for (auto _ : state) {
        liquidAcceleration(f, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = f.block.averageNeighbors;
}
BENCHMARK(BM_LiquidExplicitViscosity)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ExplicitViscosityBench
