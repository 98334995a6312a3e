// The liquid's explicit heat-conduction step against a plain loop, at one thread and at every core: the block of
// 10^6 particles of the density benchmark (jittered cubic lattice, cubic spline, about 30 neighbours within two
// spacings, lists stored by the collider) with a temperature field, standing on a wall of boundary particles held
// at 20 °C one spacing below its lowest layer;
// - the thermal solver's explicit pass (the rate of every particle and the step limit) run as its operation list,
// - beside the same sums (own neighbours and wall neighbours with the cubic-spline gradient over the distance, the
//   effective conductivity, the division by ρ₀ c_p, the limit 0.5 |ΔT|max / |rate|) written as a plain OpenMP
//   loop over CSR std::vector lists and std::vector<float> temperatures.
// Both sides produce the same rates and limit (checked before timing).

#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace ThermalConductionBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;
using Type = Core::ThermoEnums::ThermodynamicSystemType;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;
constexpr float kWallTemperature = 20.0f;

class ThermalLiquid : public Core::SphLiquidSolver
{
public:
    ThermalLiquid()
    {
        m_objectMask = 0x0B;
        setUniqueID(1);
        // The wall is sampled at the liquid's spacing, one spacing below its lowest layer.
        setNoBoundaryGap(false);
        setSpacing(Merix::Bench::kSpacing);
        setMass();
        setCohesionModel(CohesionModel::None);
    }
    vec3f* positions() { return m_positions.data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
    Core::ThermoSolverFluid& thermo() { return *thermoSolverFluid(); }
    /// Replaces particle i's external groups by one group of `cell`'s samples `samples`.
    void storeWallNeighbors(std::size_t i, const Core::ParticleColliderInterface* cell,
        const std::vector<std::uint32_t>& samples)
    {
        m_externalNeighbors[i] = Core::kEmptyExternalNeighborInfo;
        Core::ExternalNeighborInfo& external = m_externalNeighbors[i];
        external.openGroup(cell, true);
        for (const std::uint32_t k : samples)
            external.append(k);
        m_ownNeighbors[i].finalizeNeighbors(&external);
    }
};

/// The block with its temperatures, the wall, and the plain loop's CSR lists and outputs.
struct Scene
{
    Scene()
    {
        ThermalLiquid& liquid = block.liquid;
        const std::size_t count = block.positions.size();
        const float s = Merix::Bench::kSpacing;
        const int side = Merix::Bench::kSide;

        // The wall: a square of samples at the spacing, one spacing below the lowest layer, two beyond each side.
        const int margin = 2;
        const int wallSide = side + 2 * margin;
        solid.setSpacing(s);
        solid.setAllowLazySampling(false);
        solid.setUniqueID(90);
        cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particles()->resize(static_cast<std::size_t>(wallSide) * wallSide);
        vec3f* samples = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        for (int y = 0; y < wallSide; ++y)
            for (int x = 0; x < wallSide; ++x) {
                const auto k = static_cast<std::size_t>(y * wallSide + x);
                samples[k] = vec3f(static_cast<float>(x - margin) * s, static_cast<float>(y - margin) * s, -s);
                cell->volumeScales()[k] = 1.0f;
            }
        wall.assign(samples, samples + cell->getNumParticles());
        solid.setBehavior(Core::Node::NodeState::active);
        solid.setThermodynamicSystemType(Type::ConstantTemperature);
        solid.setTemperature(kWallTemperature);

        liquid.setThermodynamicSystemType(Type::Closed);
        float* t = liquid.thermo().temperatures().data();
        const vec3f* x = block.positions.data();
        for (std::size_t i = 0; i < count; ++i)
            t[i] = 50.0f + 30.0f * std::sin(x[i][0] * 40.0f) * std::cos(x[i][1] * 30.0f) + 100.0f * x[i][2];
        temperatures.assign(t, t + count);

        // Own lists as CSR, and each low particle's wall samples within the support.
        const float support = static_cast<float>(liquid.cubicSplineKernels().own().supportRadius());
        offsets.assign(1, 0);
        wallOffsets.assign(1, 0);
        std::vector<std::uint32_t> near;
        for (std::size_t i = 0; i < count; ++i) {
            indices.insert(indices.end(), block.lists[i].begin(), block.lists[i].end());
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
            near.clear();
            if (x[i][2] < support - s) {
                const int cx = static_cast<int>(std::lround(x[i][0] / s)) + margin;
                const int cy = static_cast<int>(std::lround(x[i][1] / s)) + margin;
                for (int y = std::max(cy - 2, 0); y <= std::min(cy + 2, wallSide - 1); ++y)
                    for (int xw = std::max(cx - 2, 0); xw <= std::min(cx + 2, wallSide - 1); ++xw) {
                        const auto k = static_cast<std::uint32_t>(y * wallSide + xw);
                        if ((x[i] - wall[k]).length() < support)
                            near.push_back(k);
                    }
                if (!near.empty())
                    liquid.storeWallNeighbors(i, cell, near);
            }
            wallIndices.insert(wallIndices.end(), near.begin(), near.end());
            wallOffsets.push_back(static_cast<std::uint32_t>(wallIndices.size()));
        }
        liquid.setMaxTimestep(1.0);
        liquid.thermo().preprocess();
        const Core::ThermodynamicModelBase& model = liquid.thermo().getThermoModelImpl();
        const double k = liquid.thermo().thermalConductivity();
        ownConductivity = model.effectiveConductivity(k, k, false);
        wallConductivity = model.effectiveConductivity(k, k, true);
        distanceOffset = model.distanceOffset();
        distanceScale = model.distanceScale();
        // The pass starts its limit at s²/(8α) under the diffusivity criterion, else at the liquid's largest step.
        const double alpha = liquid.thermo().thermalDiffusivity();
        const double d = 2.0 * liquid.particleRadius();
        startLimit = liquid.thermo().convergenceCriterion() == Core::ThermoEnums::ConvergenceCriterion::Diffusivity
                && alpha != 0.0
            ? d * d / (8.0 * alpha)
            : liquid.maxTimestep();
        rates.assign(count, 0.0f);
    }
    ~Scene() { solid.setThermodynamicSystemType(Type::None); }

    Merix::Bench::LiquidBlock<ThermalLiquid> block;
    Core::SphRigid solid;
    Core::RigidParticleSubsampling* cell = nullptr;
    std::vector<vec3f> wall;
    std::vector<float> temperatures;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> wallOffsets;
    std::vector<std::uint32_t> wallIndices;
    double ownConductivity = 0.0;
    double wallConductivity = 0.0;
    float distanceOffset = 0.0f;
    float distanceScale = 1.0f;
    double startLimit = 0.0;
    std::vector<float> rates;
    double limit = 0.0;
};

Scene& scene()
{
    static Scene instance;
    return instance;
}

/// The cubic spline's derivative shape.
inline float shapeDerivative(float q)
{
    if (q < 0.5f)
        return (18.0f * q - 12.0f) * q;
    const float s = 1.0f - q;
    return -6.0f * s * s;
}

/// The plain loop: the same sums, scalar, over CSR lists.
void plainStep(Scene& f, int threads)
{
    const ThermalLiquid& liquid = f.block.liquid;
    const auto& kernels = liquid.cubicSplineKernels();
    const float coefficient = kernels.own().radiusAgnosticGradientCoefficient();
    const float inverseRadius = kernels.own().inverseSupportRadius();
    const auto ownK = static_cast<float>(f.ownConductivity);
    const auto wallK = static_cast<float>(f.wallConductivity);
    const double heat = liquid.restDensity() * liquid.thermoSolverFluid()->heatCapacity();
    const float offset = f.distanceOffset;
    const float scale = f.distanceScale;
    const vec3f* x = f.block.positions.data();
    const vec3f* wall = f.wall.data();
    const float* t = f.temperatures.data();
    const std::uint32_t* offsets = f.offsets.data();
    const std::uint32_t* indices = f.indices.data();
    const std::uint32_t* wallOffsets = f.wallOffsets.data();
    const std::uint32_t* wallIndices = f.wallIndices.data();
    float* rates = f.rates.data();
    const auto count = static_cast<std::ptrdiff_t>(f.rates.size());
    double limit = f.startLimit;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(min : limit)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const float ti = t[i];
        float own = 0.0f;
        float largest = 0.0f;
        for (std::uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            const std::uint32_t j = indices[e];
            const float r = (x[i] - x[j]).length();
            const float q = r * inverseRadius;
            if (r <= 1e-6f || q >= 1.0f)
                continue;
            const float dT = ti - t[j];
            const float term = coefficient * shapeDerivative(q) / r * dT;
            own += term;
            if (term != 0.0f)
                largest = std::max(largest, std::abs(dT));
        }
        float walls = 0.0f;
        for (std::uint32_t e = wallOffsets[i]; e < wallOffsets[i + 1]; ++e) {
            const float r = std::max((x[i] - wall[wallIndices[e]]).length() - offset, 0.0f) * scale;
            const float q = r * inverseRadius;
            if (r <= 1e-6f || q >= 1.0f)
                continue;
            const float dT = ti - kWallTemperature;
            const float term = coefficient * shapeDerivative(q) / r * dT;
            walls += term;
            if (term != 0.0f)
                largest = std::max(largest, std::abs(dT));
        }
        const float sum = own * ownK + walls * wallK;
        const auto c = static_cast<float>(static_cast<double>(sum) / heat);
        rates[i] = c;
        if (std::abs(c) >= 1e-6f)
            limit = std::min(limit, 0.5 * static_cast<double>(largest) / static_cast<double>(std::abs(c)));
    }
    f.limit = limit;
}

void liquidStep(Scene& f, int threads)
{
    ThermalLiquid& liquid = f.block.liquid;
    const Merix::Bench::DefaultThreads scope(threads);
    Core::ParticleWorldState state;
    std::unique_ptr<ParallelUtils::AbstractQueue> list = liquid.thermo().computeTemperatureChangeExplicit(1.0, state);
    list->execute();
    const float* changes = liquid.thermo().temperatureChanges().data();
    std::copy(changes, changes + f.rates.size(), f.rates.begin());
    f.limit = liquid.thermo().maximumTimestepTemperature();
}

void checkEqualResults()
{
    static const bool equal = [] {
        Scene& f = scene();
        plainStep(f, 1);
        const std::vector<float> plain = f.rates;
        const double plainLimit = f.limit;
        liquidStep(f, 1);
        double total = 0.0;
        double difference = 0.0;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            total += std::abs(plain[i]);
            difference += std::abs(plain[i] - f.rates[i]);
        }
        std::fprintf(stderr, "thermal_conduction_bench: Σ|rate| %.6g, Σ|difference| %.3g, limits %.6g and %.6g\n",
            total, difference, plainLimit, f.limit);
        return total > 0.0 && difference <= 1e-4 * total && std::abs(plainLimit - f.limit) <= 1e-4 * plainLimit;
    }();
    if (!equal) {
        std::fprintf(stderr, "thermal_conduction_bench: the rates or limits differ\n");
        std::abort();
    }
}

void BM_PlainOmpThermalConduction(benchmark::State& state)
{
    checkEqualResults();
    const auto threads = static_cast<int>(state.range(0));
    Scene& f = scene();
    for (auto _ : state) {
        plainStep(f, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = f.block.averageNeighbors;
}

void BM_LiquidThermalConduction(benchmark::State& state)
{
    checkEqualResults();
    const auto threads = static_cast<int>(state.range(0));
    Scene& f = scene();
    for (auto _ : state) {
        liquidStep(f, threads);
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = f.block.averageNeighbors;
}

// Interleaved per thread count, so that both sides meet the same load of a shared host.
BENCHMARK(BM_LiquidThermalConduction)->Arg(1)->UseRealTime()->Apply(Merix::Bench::minimumStatistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOmpThermalConduction)->Arg(1)->UseRealTime()->Apply(Merix::Bench::minimumStatistic)->Unit(benchmark::kMillisecond);
void everyCore(benchmark::internal::Benchmark* benchmark)
{
    if (Core::OMP::get_num_procs() > 1)
        benchmark->Arg(Core::OMP::get_num_procs());
    benchmark->UseRealTime();
    Merix::Bench::minimumStatistic(benchmark);
}
BENCHMARK(BM_LiquidThermalConduction)->Apply(everyCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOmpThermalConduction)->Apply(everyCore)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ThermalConductionBench
