// The height sensor over a plate of 316² (about 10^5) samples under a jittered pool of 224² × 20 (about 10^6)
// particles of one liquid, each beside a plain loop over radius searches of the k-d tree library on an index
// built outside the timing:
// (a) identifySurfaceParticles beside the same kernel sums, gradient sums, neighbour counts and culling per
//     particle in an OpenMP loop over std::vector (the sensor's pass also annotates the tree and runs the volume
//     pass, which the loop leaves out);
// (b) the height pass (OneSided, straight up; it starts with the surface identification) beside the loop of (a)
//     and the same march per sample, the field summed at each step from a radius search; the loop cannot jump over a
//     stretch without surface particles as the sensor does, so it steps through the whole pool and its crossings are
//     interpolated between other points.
// Each case checks both sides against each other first (culled counts to 1e-5; the mean height to 1e-3 and three
// quarters of the samples to a hundredth of a spacing) and then times them interleaved, five repetitions each,
// reporting the medians and ours / reference.
//   OMP_WAIT_POLICY=passive OMP_PROC_BIND=close taskset -c 8-13 height_bench

#include "core/sensors/height_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/surface_particle_kernels.h"

#include "../buffers/bench_threads.h"
#include "sensor_bench_support.h"
#include "sensors/liquid_wall_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::simd_float4;
using Math::vec3f;

constexpr double kSpacing = 0.01;
constexpr int kPoolSide = 224;
constexpr int kLayers = 20;
constexpr int kPlateSide = 316;

using KDTree = Merix::Bench::SensorKDTree;
using Matches = Merix::Bench::RadiusMatches;

/// Up to a tenth of a spacing per axis.
float jitter(unsigned key)
{
    return Merix::Bench::latticeJitter(key, 0.2f * static_cast<float>(kSpacing));
}

/// The pool: kLayers layers of kPoolSide² particles, each moved by up to a tenth of a spacing per axis.
std::vector<vec3f> pool()
{
    std::vector<vec3f> particles;
    unsigned key = 0;
    const auto s = static_cast<float>(kSpacing);
    for (int k = 0; k < kLayers; ++k)
        for (int y = 0; y < kPoolSide; ++y)
            for (int x = 0; x < kPoolSide; ++x, key += 3)
                particles.emplace_back((static_cast<float>(x) + 0.5f) * s + jitter(key),
                    (static_cast<float>(y) + 0.5f) * s + jitter(key + 1),
                    (static_cast<float>(k) + 1.0f) * s + jitter(key + 2));
    return particles;
}

/// The plate under the pool's footprint.
std::vector<vec3f> plate()
{
    std::vector<vec3f> samples;
    const float step = static_cast<float>(kPoolSide * kSpacing) / static_cast<float>(kPlateSide);
    for (int y = 0; y < kPlateSide; ++y)
        for (int x = 0; x < kPlateSide; ++x)
            samples.emplace_back((static_cast<float>(x) + 0.5f) * step, (static_cast<float>(y) + 0.5f) * step, 0.0f);
    return samples;
}

float lane0(simd_float4 v)
{
    return _mm_cvtss_f32(v.m_Value);
}

struct Pool
{
    Pool()
        : particles(pool())
        , scene(kSpacing, plate(), particles, std::vector<float>(particles.size(), 0.0f))
    {
        Core::BufferSet& set = *scene.cell()->particles();
        if (!set.getTypedBuffer<vec3f>("objectSpaceNormal", true))
            set.addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f(0, 0, 0));
        vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        std::fill_n(normals, set.numItems(), vec3f(0.0f, 0.0f, 1.0f));
        scene.sensor.setRayNormalOptions(Core::HeightSensor::RayNormalOptions::OneSided);
        // The first update builds the trees (the liquid's particles sorted in tree order) and the field's columns.
        scene.update();
        const Core::BufferSet& fluid = *scene.liquid.particlesConst();
        cloud = { fluid.getTypedBuffer<vec3f>("Position")->typedData(), fluid.numItems() };
        index = std::make_unique<KDTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        index->buildIndex();
    }
    const float* column(const char* name) const
    {
        return scene.liquid.particlesConst()->getTypedBuffer<float>(name)->typedData();
    }

    std::vector<vec3f> particles;
    Merix::Test::LiquidAndSolid<Core::HeightSensor> scene;
    Merix::Bench::KDTreePoints cloud {};
    std::unique_ptr<KDTree> index;
};

/// Made once; at the end of the process it is left alone: its teardown needs the engine's singletons, which static
/// destruction may have taken by then.
Pool& thePool()
{
    struct Keeper
    {
        std::unique_ptr<Pool> pool = std::make_unique<Pool>();
        ~Keeper() { static_cast<void>(pool.release()); }
    };
    static Keeper keeper;
    return *keeper.pool;
}

/// The plain loop's surface identification: per particle the weight sum, the gradient sum and the neighbour count
/// over the particles within the search radius, the culling rule and the kernel radius. Returns the culled count.
std::size_t identifyByRadiusSearch(Pool& p, std::vector<float>& kernelRadii, std::vector<unsigned char>& culled)
{
    Core::SphSolver& liquid = p.scene.liquid;
    const Core::SurfaceParticles::SolverKernel kernel = Core::SurfaceParticles::solverKernelOf(&liquid);
    const double s = liquid.spacing();
    const double factor = p.scene.sensor.smoothingRadiusFactor();
    const auto h = static_cast<float>(factor * s);
    const float inverseH2 = 1.0f / (h * h);
    const float search = std::max(kernel.supportRadius, h);
    const float count2 = kernel.supportRadius * kernel.supportRadius;
    const int minNeighbors = p.scene.sensor.minNeighborCountForCulling();
    const auto weight = [](double d, double radius) {
        const double a = 1.0 - d * d / (radius * radius);
        return static_cast<float>(a > 0.0 ? a * a * a : 0.0);
    };
    const float self = weight(0.0, h);
    const auto k = static_cast<float>(2.0 * s);
    const double ratio = h / k;
    const double low = ratio * ratio * ratio * static_cast<double>(weight(0.0, k));
    const double high = 3.0 * low;
    const vec3f* x = p.cloud.points;
    const long n = static_cast<long>(p.cloud.count);
    kernelRadii.resize(p.cloud.count);
    culled.resize(p.cloud.count);
    std::size_t total = 0;
#pragma omp parallel reduction(+ : total)
    {
        Matches matches;
        const nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 256)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { x[i][0], x[i][1], x[i][2] };
            p.index->radiusSearch(query, search * search, matches, params);
            float sum = 0.0f;
            vec3f gradient(0.0f, 0.0f, 0.0f);
            std::int64_t neighbours = 0;
            for (const auto& [j, d2] : matches) {
                if (j == static_cast<unsigned>(i))
                    continue;
                sum += lane0(Core::SurfaceParticles::adaptiveWeight(simd_float4(d2), simd_float4(inverseH2)));
                gradient += (x[i] - x[j]) * lane0(kernel.gradientFactor(simd_float4(std::sqrt(d2))));
                neighbours += d2 < count2 ? 1 : 0;
            }
            const vec3f v = gradient * static_cast<float>(s);
            const bool cull = neighbours >= minNeighbors && v.squaredLength() < 0.05f;
            culled[static_cast<std::size_t>(i)] = cull ? 1 : 0;
            total += cull ? 1 : 0;
            const float weights = self + sum;
            const double t = (static_cast<double>(weights) - low) / (high - low);
            const double f = t >= 1.0 || std::isnan(t) ? factor : t > 0.0 ? 1.5 * (1.0 - t) + factor * t : 1.5;
            kernelRadii[static_cast<std::size_t>(i)] = static_cast<float>(f * s);
        }
    }
    return total;
}

/// The sensor's culled count: the particles whose surface radius it set to 0.
std::size_t culledBySensor(const Pool& p)
{
    const float* radii = p.column(Core::SurfaceParticles::kSquaredRadiusColumn);
    return static_cast<std::size_t>(std::count(radii, radii + p.cloud.count, 0.0f));
}

/// The field at x: the particles' weights within their kernel radii, less the iso level.
float field(const Pool& p, const vec3f& x, float searchRadius, Matches& matches, const float* scales,
    const float* inverseRadii2, float isoLevel)
{
    const float query[3] = { x[0], x[1], x[2] };
    p.index->radiusSearch(query, searchRadius * searchRadius, matches, nanoflann::SearchParams(32, 0.0f, false));
    float density = 0.0f;
    for (const auto& [j, d2] : matches) {
        const float a = std::max(1.0f - d2 * inverseRadii2[j], 0.0f);
        density += scales[j] * a * a * a;
    }
    return density == 0.0f ? std::numeric_limits<float>::quiet_NaN() : density - isoLevel;
}

/// The sensor's search along one ray (entry, then exit from there) in blocks of four steps, without jumps.
struct PlainMarch
{
    const Pool& pool;
    float searchRadius;
    const float* scales;
    const float* inverseRadii2;
    float isoLevel;
    double spacing;
    float step;
    double threshold;

    /// Entry (from the sample) or exit (from the entry) distance along +z; false when not found.
    bool search(const vec3f& origin, bool entry, float& distance, Matches& matches) const
    {
        const double base = 1.25 * spacing;
        double t = entry ? base - 1.25 * spacing : 1.1 * step;
        const double end = entry ? spacing * (threshold - 1.0) + base : 9999999.0;
        float previous = entry ? std::numeric_limits<float>::max() : 0.1f * step;
        double previousDistance = entry ? 0.0 : 0.1 * step;
        float deepest = 0.1f * step;
        while (t < end) {
            float values[4];
            float at[4];
            bool any = false;
            for (int k = 0; k < 4; ++k) {
                at[k] = static_cast<float>(t + k * static_cast<double>(step));
                values[k] = field(
                    pool, origin + vec3f(0.0f, 0.0f, at[k]), searchRadius, matches, scales, inverseRadii2, isoLevel);
                any = any || !std::isnan(values[k]);
            }
            if (!any) {
                if (!entry) {
                    distance = deepest;
                    return true;
                }
                return false;
            }
            for (float& v : values)
                if (std::isnan(v))
                    v = -isoLevel;
            if (entry && values[0] > 0.0f) {
                distance = at[0];
                return true;
            }
            float a = previous;
            double ta = previousDistance;
            for (int k = 0; k < 4; ++k) {
                const float b = values[k];
                if (b > 0.0f)
                    deepest = at[k];
                if (a != std::numeric_limits<float>::max() && (a > 0.0f) != (b > 0.0f)) {
                    const float w = b / (b - a);
                    distance = static_cast<float>(static_cast<double>(w) * ta + (1.0 - static_cast<double>(w)) * at[k]);
                    return true;
                }
                a = b;
                ta = at[k];
            }
            previous = values[3];
            previousDistance = at[3];
            t += 4.0 * step;
        }
        if (!entry) {
            distance = deepest;
            return true;
        }
        return false;
    }
};

/// The plain loop's heights of every sample (0 where no liquid lies above).
void heightsByRadiusSearch(const Pool& p, const PlainMarch& march, std::vector<float>& heights)
{
    const vec3f* samples = p.scene.cell()->positionRef().data();
    const long n = static_cast<long>(p.scene.cell()->getNumParticles());
    heights.resize(static_cast<std::size_t>(n));
#pragma omp parallel
    {
        Matches matches;
#pragma omp for schedule(dynamic, 64)
        for (long i = 0; i < n; ++i) {
            float entry = 0.0f;
            float height = 0.0f;
            if (march.search(samples[i], true, entry, matches)) {
                march.search(samples[i] + vec3f(0.0f, 0.0f, entry), false, height, matches);
            }
            heights[static_cast<std::size_t>(i)] = height;
        }
    }
}

/// The sensor's pass; the heights of the samples it covered into `heights` (0 elsewhere).
void heightsBySensor(Pool& p, std::vector<float>& heights)
{
    heights.assign(p.scene.cell()->getNumParticles(), 0.0f);
    p.scene.sensor.updateStats(
        p.scene.wall.get(), [](unsigned long) {}, [](Core::HeightMapSamplingExtension*, unsigned long) {},
        [&heights](unsigned long, Core::HeightMapSamplingExtension*, unsigned long i, vec3f,
            Core::HeightSensor::HeightSensorResult* result) {
            if (result->valid)
                heights[i] = static_cast<float>(result->height);
        });
}

void BM_IdentifySurfaceParticles(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Pool& p = thePool();
    std::vector<float> kernelRadii;
    std::vector<unsigned char> culled;
    p.scene.sensor.identifySurfaceParticles();
    const std::size_t ours = culledBySensor(p);
    const std::size_t reference = identifyByRadiusSearch(p, kernelRadii, culled);
    std::printf("culled: sensor %zu, loop %zu of %zu particles\n", ours, reference, p.cloud.count);
    if (std::abs(static_cast<double>(ours) - static_cast<double>(reference)) > 1e-5 * static_cast<double>(p.cloud.count)
        || ours == 0)
        throw std::runtime_error("the sensor and the plain loop cull different particles");
    Merix::Bench::timeInterleaved(
        state, [&] { p.scene.sensor.identifySurfaceParticles(); },
        [&] { benchmark::DoNotOptimize(identifyByRadiusSearch(p, kernelRadii, culled)); });
}
BENCHMARK(BM_IdentifySurfaceParticles)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeightPass(benchmark::State& state)
{
    Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Pool& p = thePool();
    p.scene.sensor.identifySurfaceParticles();
    const Core::HeightSensor::FluidData& entry = p.scene.sensor.fluidData()[0];
    const float* inverseRadii2 = p.column(Core::SurfaceParticles::kInverseKernelRadiusColumn);
    float largest = 0.0f;
    for (std::size_t j = 0; j < p.cloud.count; ++j)
        largest = std::max(largest, 1.0f / std::sqrt(inverseRadii2[j]));
    const PlainMarch march { p, largest, p.column(Core::SurfaceParticles::kVolumeScaleColumn), inverseRadii2,
        entry.isoLevel, kSpacing,
        static_cast<float>(static_cast<double>(static_cast<float>(kSpacing)) * p.scene.sensor.zStepFactor()),
        p.scene.sensor.heightThreshold() };
    std::vector<float> ours, reference;
    heightsBySensor(p, ours);
    heightsByRadiusSearch(p, march, reference);
    double worst = 0.0;
    double sum = 0.0;
    double referenceSum = 0.0;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const double difference = std::abs(ours[i] - reference[i]);
        worst = std::max(worst, difference);
        apart += difference > 0.01 * kSpacing ? 1 : 0;
        sum += ours[i];
        referenceSum += reference[i];
    }
    std::printf("heights: mean %.6f m (loop %.6f m), largest difference %.2e m, %zu of %zu samples apart by more "
                "than a hundredth of a spacing\n",
        sum / double(ours.size()), referenceSum / double(ours.size()), worst, apart, ours.size());
    std::fflush(stdout);
    // The loop steps through the whole pool where the sensor jumps, so it meets dips of the jittered field that the
    // sensor passes over: the heights agree sample by sample for most samples and on average, not everywhere.
    if (!(std::abs(sum - referenceSum) <= 1e-3 * referenceSum) || apart > ours.size() / 4 || sum == 0.0)
        throw std::runtime_error("the sensor and the plain loop measure different heights");
    // The sensor's pass identifies the surface particles first (buildScene): the loop does its identification too.
    std::vector<float> kernelRadii;
    std::vector<unsigned char> culled;
    Merix::Bench::timeInterleaved(
        state, [&] { heightsBySensor(p, ours); },
        [&] {
            benchmark::DoNotOptimize(identifyByRadiusSearch(p, kernelRadii, culled));
            heightsByRadiusSearch(p, march, reference);
        });
}
BENCHMARK(BM_HeightPass)->Arg(1)->Arg(6)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
