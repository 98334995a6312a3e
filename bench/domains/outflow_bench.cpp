// The outflow domain: the flow-rate measurement of one outflow box over a liquid of 10^6 particles (half of them in
// the measurement layer) beside a plain OpenMP reduction over a vector with the same box tests and record; and one
// rotated velocity-control outflow domain through the single-particle and the block arbitration beside the same
// decision inline. Each at one thread and at every core.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/outflow_domain.h"
#include "core/parallel/omp_wrappers.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/utility/math/quat.h"

#include "../buffers/bench_threads.h"
#include "block_arbitration_runner.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Core::OutflowDomain;
using Math::vec3d;
using Math::vec3f;
using Domain = Core::SimulationDomainBoundary;

constexpr std::size_t kCount = 1000000;
constexpr double kSpacing = 0.05;
constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// Across the unit square at the base of a box of height 4: even particles in the layer (below 0.4), odd ones
/// above it, a few of them beyond the region.
std::vector<vec3f> channelPositions()
{
    std::vector<vec3f> p(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float x = -0.5f + 0.001f * static_cast<float>(i % 1000) + 0.0005f;
        const float y = -0.5f + 0.001f * static_cast<float>(i / 1000 % 1000) + 0.0005f;
        const float z = i % 2 == 0 ? 0.39f * static_cast<float>(i % 97) / 97.0f
                                   : 0.41f + 3.8f * static_cast<float>(i % 89) / 89.0f;
        p[i] = vec3f(x, y, z);
    }
    return p;
}

/// A scene with one liquid of spacing 0.05 holding the channel positions, and one unturned outflow box (1, 1, 4) at
/// the origin; made once.
struct MeasurementScene
{
    MeasurementScene()
    {
        scene.setInitialized();
        liquid = dynamic_cast<Core::MerixSolver*>(scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Core::Constants::InitMode::New, 0));
        liquid->setSpacing(kSpacing);
        const std::vector<vec3f> p = channelPositions();
        liquid->resizeParticlesVector(kCount, false);
        std::copy(p.begin(), p.end(), liquid->particleColumns().getTypedBuffer<vec3f>("Position")->typedData());
        domain = dynamic_cast<OutflowDomain*>(scene.createObject(
            QStringLiteral("Outflow domain"), QStringLiteral("Out"), Core::Constants::InitMode::New, 0));
        domain->setScale(vec3d(1.0, 1.0, 4.0));
        domain->updateWorldTransform();
    }

    Core::Scene scene;
    Core::MerixSolver* liquid = nullptr;
    OutflowDomain* domain = nullptr;
};

MeasurementScene& measurementScene()
{
    static MeasurementScene scene;
    return scene;
}

void expectFullSpeed(benchmark::State& state, double speed)
{
    // Half of the 10^6 particles of 1.25e-4 m³ fill 62.5 m³ into a layer of 0.4 m³: far more than full.
    if (!(speed > 0.0 && speed < 1.0))
        state.SkipWithError("wrong scripted speed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void BM_PlainLayerReduction(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> p = channelPositions();
    const double volume = kSpacing * kSpacing * kSpacing;
    const vec3f lo(-0.5f, -0.5f, 0.0f), hi(0.5f, 0.5f, 4.0f);
    const Core::OBB layer(vec3f(0.0f, 0.0f, 0.2f), Math::quat<float>(1.0f, 0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.4f));
    const vec3f n(0.0f, 0.0f, -1.0f);
    const auto count = static_cast<std::ptrdiff_t>(kCount);
    double speed = 0.0;
    for (auto _ : state) {
        double sum = 0.0;
        double top = 0.0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(+ : sum) reduction(max : top)
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const vec3f& x = p[i];
            if (!Core::OutflowGeometry::aabbContains(lo, hi, x))
                continue;
            sum += Core::OutflowGeometry::obbContains(layer, x) ? volume : 0.0;
            const double h = static_cast<double>(0.0f - n.dot(x));
            top = h > top ? h : top;
        }
        speed = top > 0.4 ? 0.4 / sum : 1.0;
        benchmark::DoNotOptimize(speed);
    }
    expectFullSpeed(state, speed);
}
BENCHMARK(BM_PlainLayerReduction)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_OutflowFlowRateMeasurement(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    MeasurementScene& s = measurementScene();
    const int previous = Core::OMP::get_max_threads();
    omp_set_num_threads(threads);
    for (auto _ : state) {
        s.domain->clearStatisticsSnapshot();
        s.domain->prepareDomainQueries();
        benchmark::ClobberMemory();
    }
    omp_set_num_threads(previous);
    expectFullSpeed(state, s.domain->scriptedParticleVelocity()[2]);
}
BENCHMARK(BM_OutflowFlowRateMeasurement)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// Positions along the box (2, 2, 4) turned so that its axis is +x, and velocities of which some are slow, fast,
/// sideways or against the axis.
struct DecisionData
{
    DecisionData()
        : positions(kCount)
        , velocities(kCount)
    {
        for (std::size_t i = 0; i < kCount; ++i) {
            positions[i] = vec3f(-0.5f + 5.0f * static_cast<float>(i % 1000) / 1000.0f,
                -1.2f + 2.4f * static_cast<float>(i / 1000 % 100) / 100.0f, 0.3f);
            const float speed = 0.25f * static_cast<float>(i % 13);
            velocities[i] = i % 7 == 0 ? vec3f(0.0f, speed, 0.0f) : vec3f(speed, 0.1f * speed, 0.0f);
        }
    }
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
};

/// A velocity-control outflow domain of scale (2, 2, 4) turned by 90° about y, so that it points along +x.
void turnedVelocityControl(OutflowDomain& domain)
{
    domain.setScale(vec3d(2.0, 2.0, 4.0));
    const double h = std::sqrt(0.5);
    domain.setGlobalOrientation(Math::quatd(h, 0.0, h, 0.0));
    domain.updateWorldTransform();
    domain.setOutflowType(OutflowDomain::OutflowControlType::velocity);
    domain.setMinTargetSpeed(0.5);
    domain.setMaxTargetSpeed(2.0);
}

void expectDecisions(benchmark::State& state, const std::vector<std::uint8_t>& results)
{
    const auto kept = std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::ignore));
    const auto deleted = std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::deleteParticles));
    if (kept == 0 || deleted == 0 || kept + deleted == static_cast<std::ptrdiff_t>(kCount))
        state.SkipWithError("the decisions do not mix");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void BM_PlainOutflowDecision(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const DecisionData data;
    OutflowDomain domain;
    turnedVelocityControl(domain);
    const Core::OBB region = domain.outflowBox();
    const Core::OBB tail = domain.deletionBox();
    const vec3d axis(0.0, 0.0, 1.0);
    const Math::vec3d a = Math::quatd(std::sqrt(0.5), 0.0, std::sqrt(0.5), 0.0).rotatedVector(axis);
    const double threshold = 0.7, minimum = 0.5, maximum = 2.0;
    std::vector<std::uint8_t> results(kCount);
    std::vector<vec3f> out(kCount);
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const vec3f& x = data.positions[i];
            vec3f v = data.velocities[i];
            std::uint8_t r = Domain::ignore;
            if (Core::OutflowGeometry::obbContains(region, x)) {
                if (Core::OutflowGeometry::obbContains(tail, x)) {
                    r = Domain::deleteParticles;
                } else {
                    const float speed = std::sqrt(v.dot(v));
                    const double along = double(v[0]) * a[0] + double(v[1]) * a[1] + double(v[2]) * a[2];
                    if (threshold * double(speed) > along) {
                        r = Domain::deleteParticles;
                    } else {
                        r = Domain::scriptVelocity;
                        if (double(speed) < minimum)
                            v = Core::OutflowGeometry::toFloat(a * minimum);
                        else if (double(speed) > maximum)
                            v = Core::OutflowGeometry::toFloat(a * maximum);
                    }
                }
            }
            results[i] = r;
            out[i] = v;
        }
        benchmark::ClobberMemory();
    }
    expectDecisions(state, results);
}
BENCHMARK(BM_PlainOutflowDecision)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The turned velocity-control domain and its decisions' data.
struct TurnedDecisions
{
    TurnedDecisions() { turnedVelocityControl(domain); }
    const DecisionData data;
    OutflowDomain domain;
    std::vector<std::uint8_t> results = std::vector<std::uint8_t>(kCount);
};

void BM_ArbitrationOutflow(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    TurnedDecisions d;
    const std::vector<Domain*> domains { &d.domain };
    std::vector<vec3f> out(kCount);
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            vec3f v = d.data.velocities[i];
            d.results[i]
                = static_cast<std::uint8_t>(Domain::handledByBoundaryDomains(domains, d.data.positions[i], v).first);
            out[i] = v;
        }
        benchmark::ClobberMemory();
    }
    expectDecisions(state, d.results);
}
BENCHMARK(BM_ArbitrationOutflow)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_BlockArbitrationOutflow(benchmark::State& state)
{
    TurnedDecisions d;
    const Domain::BlockArbitration arbitration({ &d.domain });
    Merix::Bench::runBlocks(
        state, static_cast<int>(state.range(0)), arbitration, d.data.positions, d.data.velocities, d.results);
    expectDecisions(state, d.results);
}
BENCHMARK(BM_BlockArbitrationOutflow)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
