// The force and y+ sensors on a plate of 316² (about 10^5) samples under a resting block of 316² × 10 (about
// 10^6) liquid particles, each beside a plain loop: radius searches of the k-d tree library on an index built
// outside the timing, one per sample in an OpenMP loop, feeding the same pair function into per-sample values
// over std::vector.
// (a) a force sensor update beside the pair forces, areas, pressures and shear stresses of that loop;
// (b) the same with the liquid keeping no boundary gap (the sensor smooths the pressure forces; the plate's
//     samples half the liquid's spacing apart under a block of 158² × 40 particles) beside that loop plus the
//     smoothing over per-sample lists of the nearby samples (CSR, built outside the timing);
// (c) a y+ sensor update beside the kernel-weighted means of computeYPlus from that loop;
// (d) a thermal sensor update on the plate held at 20 °C under the block at 80 °C to 60 °C (heat-flux mode)
//     beside the conduction pair terms, near-wall temperatures, heat fluxes and heat transfer coefficients of
//     that loop;
// (e) the same without a boundary gap (the sensor smooths fluxes and temperatures over the nearby samples) beside
//     that loop plus the smoothing over the CSR lists of (b).
// Each case checks that both sides agree (sums to 1e-5) and then times them interleaved, five repetitions each,
// reporting the medians and ours / reference. Run it with the thread counts of the argument (1 and 6) pinned:
//   OMP_WAIT_POLICY=passive OMP_PROC_BIND=close taskset -c 8-13 wall_flux_bench

#include "core/objects/connection_slot_interface.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/statistics/statistic.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "sensor_bench_support.h"
#include "sensors/liquid_wall_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Core = Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::LiquidAndSolid;
using Result = Core::ForceSensor::ForceSensorResult;

constexpr double kSpacing = 0.01;
constexpr int kSide = 316;
constexpr int kLayers = 10;
const vec3f kFlow(0.2f, 0.0f, 0.0f);

using KDTree = Merix::Bench::SensorKDTree;
using Matches = Merix::Bench::RadiusMatches;

float at(int k, double spacing = kSpacing)
{
    return (static_cast<float>(k) + 0.5f) * static_cast<float>(spacing);
}

/// kSide² samples `spacing` apart.
std::vector<vec3f> plate(double spacing)
{
    std::vector<vec3f> samples;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            samples.emplace_back(at(x, spacing), at(y, spacing), 0.0f);
    return samples;
}

/// Up to 5 % of a spacing per axis.
float jitter(unsigned key)
{
    return Merix::Bench::latticeJitter(key, 0.1f * static_cast<float>(kSpacing));
}

/// The block over the plate: `layers` layers of side² particles, the lowest `gap` spacings above it.
std::vector<vec3f> block(double gap, int side, int layers)
{
    std::vector<vec3f> particles;
    unsigned key = 0;
    for (int k = 0; k < layers; ++k)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x, key += 3)
                particles.emplace_back(at(x) + jitter(key), at(y) + jitter(key + 1),
                    static_cast<float>((gap + k) * kSpacing) + jitter(key + 2));
    return particles;
}

std::vector<float> hydrostatic(const std::vector<vec3f>& particles)
{
    float top = 0.0f;
    for (const vec3f& p : particles)
        top = std::max(top, p[2]);
    std::vector<float> pressures;
    for (const vec3f& p : particles)
        pressures.push_back(1000.0f * 9.81f * (top - p[2]));
    return pressures;
}

struct AnyCase
{
    virtual ~AnyCase() = default;
};

/// A scene of the plate and the block with a sensor S, the index over the liquid and the plate's normals (+z).
/// Without a boundary gap the liquid rests half a spacing above the plate, whose samples take half its spacing:
/// the block is then half as wide and four times as deep, over the same number of samples.
template <class S>
struct Case : AnyCase
{
    /// `prepare` sets the scene up further before the first update.
    explicit Case(bool noBoundaryGap, const std::function<void(LiquidAndSolid<S>&)>& prepare = {})
        : particles(noBoundaryGap ? block(0.5, kSide / 2, 4 * kLayers) : block(1.0, kSide, kLayers))
        , scene(kSpacing, plate(kSpacing), particles, hydrostatic(particles), kFlow)
    {
        if (noBoundaryGap) {
            scene.liquid.setNoBoundaryGap(true);
            Core::ConnectionSlotInterface::connect_throw(
                &scene.liquid.particleSpacingOutputSlot(), &scene.wall->particleSpacingInputSlot());
            Merix::Test::fill(scene.cell(), plate(scene.wall->spacing()));
        }
        Core::BufferSet& set = *scene.cell()->particles();
        if (!set.getTypedBuffer<vec3f>("objectSpaceNormal", true))
            set.addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f(0, 0, 0));
        vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        std::fill_n(normals, set.numItems(), vec3f(0.0f, 0.0f, 1.0f));
        if (prepare)
            prepare(scene);
        // The first update builds the trees and sorts the samples; the loops read them in that order.
        scene.update();
        const Core::BufferSet& fluid = *scene.liquid.particlesConst();
        cloud = { fluid.getTypedBuffer<vec3f>("Position")->typedData(), fluid.numItems() };
        index = std::make_unique<KDTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        index->buildIndex();
    }
    Core::RigidParticleSubsampling* cell() const { return scene.cell(); }
    std::size_t samples() const { return cell()->getNumParticles(); }
    const vec3f* positions() const { return cell()->positionRef().data(); }

    std::vector<vec3f> particles;
    LiquidAndSolid<S> scene;
    Merix::Bench::KDTreePoints cloud {};
    std::unique_ptr<KDTree> index;
};

/// The plain loop's raw pair forces and areas of every sample.
void rawForces(const Case<Core::ForceSensor>& c, std::vector<Result>& results)
{
    Core::RigidParticleSubsampling* cell = c.cell();
    const Core::SphLiquidSolver& liquid = c.scene.liquid;
    const auto radius = static_cast<float>(std::max(liquid.supportRadius(),
        Core::MeshSensorBase::defaultPairwiseQueryRadiusFunc()(const_cast<Core::SphLiquidSolver*>(&liquid), cell)));
    const double spacing = liquid.noBoundaryGap() ? 0.5 * liquid.spacing() : liquid.spacing();
    const auto close2 = static_cast<float>(4.0 * spacing * spacing);
    const double area = c.scene.wall->spacing() * c.scene.wall->spacing();
    const vec3f* positions = c.positions();
    const long n = static_cast<long>(c.samples());
    results.resize(static_cast<std::size_t>(n));
    const Core::VirtualWallLayer layer
        = Core::VirtualWallLayer::of(*cell, static_cast<float>(liquid.rigidSpacing()), liquid.dimensionExponent());
#pragma omp parallel
    {
        Matches matches;
        const nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 64)
        for (long i = 0; i < n; ++i) {
            Result r;
            const float query[3] = { positions[i][0], positions[i][1], positions[i][2] };
            c.index->radiusSearch(query, radius * radius, matches, params);
            for (const auto& [j, d2] : matches) {
                cell->computeRigidForceFromFluidParticle(static_cast<std::uint32_t>(i), j, &liquid, layer,
                    r.pressureForce, r.frictionForce, r.adhesionForce);
                r.hasFluidNeighbors = true;
                r.inContact = r.inContact || d2 < close2;
            }
            const double scale = static_cast<double>(cell->particleVolumeScale(static_cast<std::size_t>(i)));
            r.area = scale < 1.0 ? area * scale : area;
            results[static_cast<std::size_t>(i)] = r;
        }
    }
}

/// Pressure and shear stress per sample from the results, and the sum of the pressures of the samples in contact.
double pressures(const std::vector<Result>& results, std::vector<float>& pressure, std::vector<float>& shear)
{
    const long n = static_cast<long>(results.size());
    pressure.resize(results.size());
    shear.resize(results.size());
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (long i = 0; i < n; ++i) {
        const Result& r = results[static_cast<std::size_t>(i)];
        const double p = r.area == 0.0 ? 0.0 : (r.pressureForce + r.adhesionForce).length() / r.area;
        pressure[static_cast<std::size_t>(i)] = static_cast<float>(p);
        shear[static_cast<std::size_t>(i)]
            = static_cast<float>(r.area == 0.0 ? 0.0 : r.frictionForce.length() / r.area);
        if (r.inContact)
            sum += p;
    }
    return sum;
}

/// The sum of the sensor's "CurrentForce" over the samples it measured.
double currentSum(const Core::RigidParticleSubsampling* cell, const char* name)
{
    const float* values = cell->particlesConst()->getTypedBuffer<float>(name)->typedData();
    double sum = 0.0;
    for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
        if (std::isfinite(values[i]))
            sum += values[i];
    return sum;
}

/// The nearby samples of every sample within the smoothing radius, as offsets into one list (CSR).
struct SampleLists
{
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> neighbours;
    std::vector<float> distances2;
};

template <class S>
SampleLists sampleLists(const Case<S>& c, float radius)
{
    const Merix::Bench::KDTreePoints points { c.positions(), c.samples() };
    KDTree tree(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    SampleLists lists;
    lists.offsets.push_back(0);
    Matches matches;
    for (std::size_t i = 0; i < c.samples(); ++i) {
        const float query[3] = { c.positions()[i][0], c.positions()[i][1], c.positions()[i][2] };
        tree.radiusSearch(query, radius * radius, matches, nanoflann::SearchParams(32, 0.0f, false));
        for (const auto& [j, d2] : matches) {
            lists.neighbours.push_back(j);
            lists.distances2.push_back(d2);
        }
        lists.offsets.push_back(static_cast<std::uint32_t>(lists.neighbours.size()));
    }
    return lists;
}

/// The pressure forces of `raw` smoothed over the lists into `smoothed`.
void smoothForces(const Case<Core::ForceSensor>& c, const SampleLists& lists, float radius,
    const std::vector<Result>& raw, std::vector<Result>& smoothed)
{
    const float* kernelSums = c.cell()->kernelSums();
    const float r2 = radius * radius;
    const float a2 = 0.64f * r2;
    const long n = static_cast<long>(raw.size());
    smoothed = raw;
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        vec3f sum(0.0f, 0.0f, 0.0f);
        float weights = 0.0f;
        for (std::uint32_t k = lists.offsets[static_cast<std::size_t>(i)];
             k < lists.offsets[static_cast<std::size_t>(i) + 1]; ++k) {
            const std::uint32_t j = lists.neighbours[k];
            const float d2 = lists.distances2[k];
            if (!(d2 < r2))
                continue;
            const float w = Core::MeshSensorHelper::smoothingWeight(d2, r2, a2, kernelSums[i], kernelSums[j]);
            sum += raw[j].pressureForce * w;
            weights += w;
        }
        if (weights > 0.0f)
            smoothed[static_cast<std::size_t>(i)].pressureForce = sum / weights;
    }
}

/// The plain loop's kernel-weighted y+ means; returns their sum over the samples a particle reached.
double yPlusMeans(const Case<Core::YPlusSensor>& c, std::vector<double>& means)
{
    Core::RigidParticleSubsampling* cell = c.cell();
    const Core::SphLiquidSolver& liquid = c.scene.liquid;
    const auto radius = static_cast<float>(
        Core::MeshSensorBase::defaultPairwiseQueryRadiusFunc()(const_cast<Core::SphLiquidSolver*>(&liquid), cell));
    const auto& kernel = liquid.cubicSplineKernels().boundary();
    const float inverseH = kernel.inverseSupportRadius();
    const float coefficient = kernel.radiusAgnosticValueCoefficient();
    const double roughness = c.scene.wall->wallFunctionRoughnessFactor();
    const vec3f* positions = c.positions();
    const vec3f* velocities = liquid.particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    const vec3f normal(0.0f, 0.0f, 1.0f);
    const long n = static_cast<long>(c.samples());
    means.resize(static_cast<std::size_t>(n));
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        Matches matches;
        const nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 64)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { positions[i][0], positions[i][1], positions[i][2] };
            c.index->radiusSearch(query, radius * radius, matches, params);
            double sum = 0.0;
            float weights = 0.0f;
            for (const auto& [j, d2] : matches) {
                const vec3f d = positions[i] - c.cloud.points[j];
                const float q = d.length() * inverseH;
                float shape = 0.0f;
                if (q < 0.5f) {
                    shape = 6.0f * (q * q * q - q * q) + 1.0f;
                } else if (q < 1.0f) {
                    const float o = 1.0f - q;
                    shape = 2.0f * o * o * o;
                }
                const float w = coefficient * shape;
                if (std::abs(w) < 1e-6f)
                    continue;
                const double t = std::abs(d.dot(normal));
                sum += static_cast<double>(w)
                    * Core::YPlusComputer::computeYPlus(&liquid, t, velocities[j], normal, roughness);
                weights += w;
            }
            const double mean = std::abs(weights) >= 1e-6f ? sum / static_cast<double>(weights) : 0.0;
            means[static_cast<std::size_t>(i)] = mean;
            total += mean;
        }
    }
    return total;
}

/// The liquid conducting heat at 80 °C in its lowest layer down to 60 °C in its highest, the plate held at 20 °C.
void heatedBlockOnColdPlate(LiquidAndSolid<Core::ThermalSensor>& scene)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    Core::SphLiquidSolver& liquid = scene.liquid;
    liquid.setThermodynamicSystemType(Type::Closed);
    liquid.thermoSolverFluid()->setTemperature(80.0, true);
    liquid.thermoSolverFluid()->preprocess();
    const Core::BufferSet& fluid = *liquid.particlesConst();
    const vec3f* positions = fluid.getTypedBuffer<vec3f>("Position")->typedData();
    float* temperatures = liquid.thermoSolverFluid()->temperatures().data();
    if (!temperatures)
        throw std::runtime_error("The liquid has no temperature column.");
    float top = 0.0f;
    for (std::size_t j = 0; j < fluid.numItems(); ++j)
        top = std::max(top, positions[j][2]);
    for (std::size_t j = 0; j < fluid.numItems(); ++j)
        temperatures[j] = 80.0f - 20.0f * positions[j][2] / top;
    scene.wall->thermoSolver()->setThermodynamicSystemType(Type::ConstantTemperature);
    scene.wall->thermoSolver()->setTemperature(20.0, true);
}

/// The plain loop's heat flux, near-wall temperature and heat transfer coefficient per sample (the sensor's pair
/// terms and conversions; dry samples read 0); returns the sum of the fluxes of the wet samples.
double heatFluxes(const Case<Core::ThermalSensor>& c, std::vector<float>& flux, std::vector<float>& fluid,
    std::vector<float>& coefficient)
{
    using Spline = Core::Kernel::Smoothing::CubicSpline;
    Core::RigidParticleSubsampling* cell = c.cell();
    const Core::SphLiquidSolver& liquid = c.scene.liquid;
    const Core::ThermoSolverFluid& thermo = *liquid.thermoSolverFluid();
    const Core::ThermodynamicModelBase& model = thermo.getThermoModelImpl();
    const auto radius = static_cast<float>(
        Core::MeshSensorBase::defaultPairwiseQueryRadiusFunc()(const_cast<Core::SphLiquidSolver*>(&liquid), cell));
    const Core::Kernel::CubicSplineKernel& kernel = liquid.cubicSplineKernels().own();
    const float inverseH = kernel.inverseSupportRadius();
    const float sigma = kernel.radiusAgnosticValueCoefficient();
    const float gradientSigma = kernel.radiusAgnosticGradientCoefficient();
    const float offset = model.distanceOffset();
    const float scale = model.distanceScale();
    const double k = thermo.thermalConductivity();
    const float conductivity = model.effectiveConductivity(k, k, true);
    const auto wall = static_cast<float>(c.scene.wall->thermoSolver()->temperature());
    const float* temperatures = thermo.temperatures().data();
    const float* fluidScales = thermo.particleVolumeScaleFactors().data();
    const float* sampleScales = cell->volumeScales();
    const bool meanScale = thermo.applyFluidVolumeScaleFactor();
    const double spacing = liquid.spacing();
    const auto sampleSpacing = static_cast<float>(cell->sampling()->getSpacing());
    const auto fluidSpacing = static_cast<float>(liquid.noBoundaryGap() ? 0.5 * spacing : spacing);
    const float ratio = (sampleSpacing / fluidSpacing) * (sampleSpacing / fluidSpacing);
    const auto toFlux = static_cast<float>(spacing * spacing * spacing / (sampleSpacing * sampleSpacing));
    const auto threshold = static_cast<float>(c.scene.sensor.kernelWeightThreshold());
    const Core::SphRigid& solid = *c.scene.wall;
    const auto gap = static_cast<float>(solid.noBoundaryGap() ? solid.spacing() : 0.5 * solid.spacing());
    const vec3f* positions = c.positions();
    const long n = static_cast<long>(c.samples());
    flux.resize(static_cast<std::size_t>(n));
    fluid.resize(static_cast<std::size_t>(n));
    coefficient.resize(static_cast<std::size_t>(n));
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        Matches matches;
        const nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 64)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { positions[i][0], positions[i][1], positions[i][2] };
            c.index->radiusSearch(query, radius * radius, matches, params);
            float weights = 0.0f, weighted = 0.0f, conduction = 0.0f;
            const float vi = sampleScales ? sampleScales[i] : 1.0f;
            for (const auto& [j, d2] : matches) {
                const float d = (positions[i] - c.cloud.points[j]).length();
                const float vj = fluidScales ? fluidScales[j] : 1.0f;
                const float corrected = std::max(d - offset, 0.0f);
                const float q = corrected * inverseH;
                const float w = q < 1.0f ? sigma * Spline::shape(q) * vj : 0.0f;
                weights += w;
                weighted += w * temperatures[j];
                const float e = corrected * scale;
                const float qe = e * inverseH;
                const float g = e > 1e-6f && qe < 1.0f ? Spline::shapeDerivative(qe) * gradientSigma / e : 0.0f;
                conduction += (wall - temperatures[j]) * g * (meanScale ? 0.5f * (vi + vj) : vi) * ratio;
            }
            const auto s = static_cast<std::size_t>(i);
            if (!(weights > threshold)) {
                flux[s] = fluid[s] = coefficient[s] = 0.0f;
                continue;
            }
            flux[s] = toFlux * (conduction * conductivity);
            fluid[s] = weighted / weights;
            const float difference = (fluid[s] - wall) / gap;
            coefficient[s] = difference != 0.0f ? flux[s] / difference : 0.0f;
            total += flux[s];
        }
    }
    return total;
}

/// The heat fluxes and near-wall temperatures of the samples with a non-zero flux smoothed over the lists, and the
/// coefficients from the smoothed values; returns the sum of the smoothed fluxes.
double smoothHeatFluxes(const Case<Core::ThermalSensor>& c, const SampleLists& lists, float radius,
    const std::vector<float>& flux, const std::vector<float>& fluid, std::vector<float>& smoothed,
    std::vector<float>& coefficient)
{
    const float* kernelSums = c.cell()->kernelSums();
    const auto wall = static_cast<float>(c.scene.wall->thermoSolver()->temperature());
    const auto gap = static_cast<float>(c.scene.wall->spacing());
    const float r2 = radius * radius;
    const float a2 = 0.64f * r2;
    const long n = static_cast<long>(flux.size());
    smoothed.assign(flux.size(), 0.0f);
    coefficient.assign(flux.size(), 0.0f);
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (long i = 0; i < n; ++i) {
        const auto a = static_cast<std::size_t>(i);
        if (flux[a] == 0.0f)
            continue;
        float q = 0.0f, t = 0.0f, weights = 0.0f;
        for (std::uint32_t k = lists.offsets[a]; k < lists.offsets[a + 1]; ++k) {
            const std::uint32_t b = lists.neighbours[k];
            const float d2 = lists.distances2[k];
            if (!(d2 < r2) || flux[b] == 0.0f)
                continue;
            const float w = Core::MeshSensorHelper::smoothingWeight(d2, r2, a2, kernelSums[a], kernelSums[b]);
            q += w * flux[b];
            t += w * fluid[b];
            weights += w;
        }
        smoothed[a] = q / weights;
        const float difference = (t / weights - wall) / gap;
        coefficient[a] = difference != 0.0f ? smoothed[a] / difference : 0.0f;
        total += smoothed[a];
    }
    return total;
}

/// The sensor's last logged "Update Sensor" timing (its measuring pass alone).
double passMilliseconds(const Core::Node& sensor)
{
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        if (name == "Update Sensor")
            return statistic.value().toDouble();
    return 0.0;
}

void requireEqual(double ours, double reference, const char* what)
{
    if (!(std::abs(ours - reference) <= 1e-5 * std::max(std::abs(reference), 1e-30)))
        throw std::runtime_error(std::string(what) + ": the sensor and the plain loop disagree");
}

/// The case of the running benchmark. At the end of the process it is left alone: its teardown needs the engine's
/// singletons, which static destruction may have taken by then.
struct CaseKeeper
{
    std::unique_ptr<AnyCase> current;
    int id = -1;
    ~CaseKeeper() { static_cast<void>(current.release()); }
};

/// One case at a time: the scenes hold 10^6 particles each.
CaseKeeper& caseKeeper()
{
    static CaseKeeper keeper;
    return keeper;
}

template <class S>
Case<S>& theCase(int id, bool noBoundaryGap, const std::function<void(LiquidAndSolid<S>&)>& prepare = {})
{
    CaseKeeper& keeper = caseKeeper();
    if (keeper.id != id) {
        keeper.current.reset();
        keeper.current = std::make_unique<Case<S>>(noBoundaryGap, prepare);
        keeper.id = id;
    }
    return static_cast<Case<S>&>(*keeper.current);
}

void BM_ForceSensorUpdate(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Case<Core::ForceSensor>& c = theCase<Core::ForceSensor>(0, false);
    std::vector<Result> results;
    std::vector<float> pressure, shear;
    c.scene.update();
    rawForces(c, results);
    requireEqual(currentSum(c.cell(), "CurrentForce"), pressures(results, pressure, shear), "pressures");
    Merix::Bench::timeInterleaved(
        state, [&] { c.scene.update(); },
        [&] {
            rawForces(c, results);
            benchmark::DoNotOptimize(pressures(results, pressure, shear));
        },
        [&] { return passMilliseconds(c.scene.sensor); });
}
BENCHMARK(BM_ForceSensorUpdate)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ForceSensorSmoothedUpdate(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Case<Core::ForceSensor>& c = theCase<Core::ForceSensor>(1, true);
    const float radius = c.cell()->neighborQueryRadius();
    const SampleLists lists = sampleLists(c, radius);
    std::vector<Result> raw, smoothed;
    std::vector<float> pressure, shear;
    c.scene.update();
    rawForces(c, raw);
    smoothForces(c, lists, radius, raw, smoothed);
    requireEqual(currentSum(c.cell(), "CurrentForce"), pressures(smoothed, pressure, shear), "smoothed pressures");
    Merix::Bench::timeInterleaved(
        state, [&] { c.scene.update(); },
        [&] {
            rawForces(c, raw);
            smoothForces(c, lists, radius, raw, smoothed);
            benchmark::DoNotOptimize(pressures(smoothed, pressure, shear));
        },
        [&] { return passMilliseconds(c.scene.sensor); });
}
BENCHMARK(BM_ForceSensorSmoothedUpdate)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_YPlusSensorUpdate(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Case<Core::YPlusSensor>& c = theCase<Core::YPlusSensor>(2, false);
    std::vector<double> means;
    c.scene.update();
    requireEqual(currentSum(c.cell(), "CurrentY+"), yPlusMeans(c, means), "y+ means");
    Merix::Bench::timeInterleaved(
        state, [&] { c.scene.update(); }, [&] { benchmark::DoNotOptimize(yPlusMeans(c, means)); },
        [&] { return passMilliseconds(c.scene.sensor); });
}
BENCHMARK(BM_YPlusSensorUpdate)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThermalSensorUpdate(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Case<Core::ThermalSensor>& c = theCase<Core::ThermalSensor>(3, false, heatedBlockOnColdPlate);
    std::vector<float> flux, fluid, coefficient;
    c.scene.update();
    if (c.scene.sensor.operatingMode() != Core::ThermalSensor::HeatFlux)
        throw std::runtime_error("The thermal sensor does not measure heat flux.");
    const double total = heatFluxes(c, flux, fluid, coefficient);
    if (!(total > 0.0))
        throw std::runtime_error("The plain loop finds no heat flux into the plate.");
    requireEqual(currentSum(c.cell(), "heat_flux"), total, "heat fluxes");
    requireEqual(currentSum(c.cell(), "heat_transfer_coefficient"),
        std::accumulate(coefficient.begin(), coefficient.end(), 0.0), "heat transfer coefficients");
    Merix::Bench::timeInterleaved(
        state, [&] { c.scene.update(); }, [&] { benchmark::DoNotOptimize(heatFluxes(c, flux, fluid, coefficient)); },
        [&] { return passMilliseconds(c.scene.sensor); });
}
BENCHMARK(BM_ThermalSensorUpdate)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThermalSensorSmoothedUpdate(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Case<Core::ThermalSensor>& c = theCase<Core::ThermalSensor>(4, true, heatedBlockOnColdPlate);
    const float radius = c.cell()->neighborQueryRadius();
    const SampleLists lists = sampleLists(c, radius);
    std::vector<float> flux, fluid, coefficient, smoothed, smoothedCoefficient;
    c.scene.update();
    heatFluxes(c, flux, fluid, coefficient);
    const double total = smoothHeatFluxes(c, lists, radius, flux, fluid, smoothed, smoothedCoefficient);
    if (!(total > 0.0))
        throw std::runtime_error("The plain loop finds no heat flux into the plate.");
    requireEqual(currentSum(c.cell(), "heat_flux"), total, "smoothed heat fluxes");
    requireEqual(currentSum(c.cell(), "heat_transfer_coefficient"),
        std::accumulate(smoothedCoefficient.begin(), smoothedCoefficient.end(), 0.0),
        "smoothed heat transfer coefficients");
    Merix::Bench::timeInterleaved(
        state, [&] { c.scene.update(); },
        [&] {
            heatFluxes(c, flux, fluid, coefficient);
            benchmark::DoNotOptimize(smoothHeatFluxes(c, lists, radius, flux, fluid, smoothed, smoothedCoefficient));
        },
        [&] { return passMilliseconds(c.scene.sensor); });
}
BENCHMARK(BM_ThermalSensorSmoothedUpdate)
    ->Arg(1)
    ->Arg(6)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
