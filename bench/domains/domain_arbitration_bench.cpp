// The maximum-velocity condition over 10^6 particles through the single-particle arbitration and through the
// collider's block arbitration, beside a plain OpenMP loop with the speed test inline; and two box ray masks
// (one rotated) built and intersected for 10^6 rays, beside the same slab arithmetic into a fixed array. Each at
// one thread and at every core. One unturned box domain through the block arbitration beside the same six
// comparisons inline.

#include "core/domains/box_domain.h"
#include "core/domains/clipping_object.h"
#include "core/domains/maximum_velocity_condition.h"
#include "core/domains/ray_mask.h"
#include "core/utility/aabb.h"
#include "core/utility/ray.h"

#include "../buffers/bench_threads.h"
#include "block_arbitration_runner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Core::RayMask;
using Math::vec3f;
using Domain = Core::SimulationDomainBoundary;

constexpr std::size_t kCount = 1000000;
constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// Velocities of which every tenth exceeds 40 m/s.
std::vector<vec3f> velocities()
{
    std::vector<vec3f> v(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float s = i % 10 == 0 ? 41.0f : 20.0f + static_cast<float>(i % 17);
        v[i] = vec3f(0.6f * s, -0.8f * s, 0.0f);
    }
    return v;
}

std::vector<vec3f> positions()
{
    std::vector<vec3f> p(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
        p[i] = vec3f(static_cast<float>(i % 100), static_cast<float>(i / 100 % 100), static_cast<float>(i / 10000));
    return p;
}

void expectDeleted(benchmark::State& state, const std::vector<std::uint8_t>& results)
{
    const auto deleted = std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::deleteParticles));
    if (static_cast<std::size_t>(deleted) != kCount / 10)
        state.SkipWithError("wrong deletion count");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void BM_PlainSpeedTest(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    std::vector<std::uint8_t> results(kCount);
    const double thresholdSquared = 1600.0;
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const vec3f& u = v[i];
            const float s = (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2];
            results[i] = static_cast<double>(s) > thresholdSquared ? Domain::deleteParticles : Domain::ignore;
        }
        benchmark::ClobberMemory();
    }
    expectDeleted(state, results);
}
BENCHMARK(BM_PlainSpeedTest)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ArbitrationMaximumVelocity(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    const std::vector<vec3f> p = positions();
    std::vector<std::uint8_t> results(kCount);
    Core::MaximumVelocityCondition condition;
    const std::vector<Domain*> domains { &condition };
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            vec3f u = v[i];
            results[i] = static_cast<std::uint8_t>(Domain::handledByBoundaryDomains(domains, p[i], u).first);
        }
        benchmark::ClobberMemory();
    }
    expectDeleted(state, results);
}
BENCHMARK(BM_ArbitrationMaximumVelocity)->Apply(arguments)->Unit(benchmark::kMillisecond);

using Merix::Bench::runBlocks;

void BM_BlockArbitrationMaximumVelocity(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    const std::vector<vec3f> p = positions();
    std::vector<std::uint8_t> results(kCount);
    Core::MaximumVelocityCondition condition;
    const Domain::BlockArbitration arbitration({ &condition });
    runBlocks(state, threads, arbitration, p, v, results);
    expectDeleted(state, results);
}
BENCHMARK(BM_BlockArbitrationMaximumVelocity)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The positions span [0, 100) × [0, 100) × [0, 100); the box [0, 50]³ keeps 51 % of each axis.
void expectBoxDeleted(benchmark::State& state, const std::vector<std::uint8_t>& results)
{
    const auto kept = std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::ignore));
    if (kept != 51 * 51 * 51)
        state.SkipWithError("wrong kept count");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void BM_PlainUnrotatedBox(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> p = positions();
    std::vector<std::uint8_t> results(kCount);
    const vec3f lo(0.0f, 0.0f, 0.0f), hi(50.0f, 50.0f, 50.0f);
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const vec3f& x = p[i];
            const bool inside
                = lo[0] <= x[0] && x[0] <= hi[0] && lo[1] <= x[1] && x[1] <= hi[1] && lo[2] <= x[2] && x[2] <= hi[2];
            results[i] = inside ? Domain::ignore : Domain::deleteParticles;
        }
        benchmark::ClobberMemory();
    }
    expectBoxDeleted(state, results);
}
BENCHMARK(BM_PlainUnrotatedBox)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_BlockArbitrationUnrotatedBox(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    const std::vector<vec3f> p = positions();
    std::vector<std::uint8_t> results(kCount);
    Core::BoxDomain box;
    box.setPosition(Math::vec3d(25.0, 25.0, 25.0));
    box.setScale(Math::vec3d(50.0, 50.0, 50.0));
    const Domain::BlockArbitration arbitration({ &box });
    runBlocks(state, threads, arbitration, p, v, results);
    expectBoxDeleted(state, results);
}
BENCHMARK(BM_BlockArbitrationUnrotatedBox)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The two boxes: an unrotated one and one turned 30° about z, overlapping.
struct Boxes
{
    Math::matrix33f identity;
    Math::matrix33f turned;
    Core::AABB box { vec3f(-1.0f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 1.0f) };
    Core::AABB turnedBox { vec3f(-0.5f, -1.5f, -0.5f), vec3f(1.5f, 0.5f, 1.5f) };

    Boxes()
    {
        const float c = std::cos(0.5235988f);
        const float s = std::sin(0.5235988f);
        turned.setColumn(0, vec3f(c, s, 0.0f));
        turned.setColumn(1, vec3f(-s, c, 0.0f));
        turned.setColumn(2, vec3f(0.0f, 0.0f, 1.0f));
    }
};

std::vector<Core::Ray> rays()
{
    std::vector<Core::Ray> r(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float a = 0.001f * static_cast<float>(i % 1000) - 0.5f;
        const float b = 0.001f * static_cast<float>(i / 1000) - 0.5f;
        r[i] = Core::Ray(vec3f(-5.0f, 2.0f * a, 2.0f * b), vec3f(1.0f, 0.1f * a, -0.1f * b).normalized());
    }
    return r;
}

/// The plain form of the box mask: the slab test in the box frame and the nearest face's unit normal.
inline int plainBox(const Core::Ray& ray, const Math::matrix33f& m, const Core::AABB& box, float* t, vec3f* normals)
{
    const vec3f o(m.column(0).dot(ray.origin()), m.column(1).dot(ray.origin()), m.column(2).dot(ray.origin()));
    const vec3f d(m.column(0).dot(ray.direction()), m.column(1).dot(ray.direction()), m.column(2).dot(ray.direction()));
    float tmin = -std::numeric_limits<float>::infinity();
    float tmax = std::numeric_limits<float>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        const float r = 1.0f / d[axis];
        float near = (box.min()[axis] - o[axis]) * r;
        float far = (box.max()[axis] - o[axis]) * r;
        if (r < 0.0f)
            std::swap(near, far);
        tmin = std::max(tmin, near);
        tmax = std::min(tmax, far);
    }
    if (!(tmin <= tmax) || tmax <= 0.0f)
        return 0;
    const vec3f c = box.center();
    const vec3f h = box.size() * 0.5f;
    for (int k = 0; k < 2; ++k) {
        const float tk = k == 0 ? tmin : tmax;
        const vec3f p = o + tk * d;
        int axis = 0;
        float best = std::abs(std::abs(p[0] - c[0]) - h[0]);
        for (int j = 1; j < 3; ++j) {
            const float dj = std::abs(std::abs(p[j] - c[j]) - h[j]);
            if (dj < best) {
                best = dj;
                axis = j;
            }
        }
        // The rotated face axis, normalised as the mask's normals are (divided by the length).
        vec3f n = m.column(axis) * (p[axis] - c[axis] > 0.0f ? 1.0f : -1.0f);
        const float length = std::sqrt(n.dot(n));
        n = vec3f(n[0] / length, n[1] / length, n[2] / length);
        t[k] = tk;
        normals[k] = n;
    }
    return 2;
}

void BM_PlainTwoBoxSlabs(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<Core::Ray> r = rays();
    const Boxes boxes;
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    std::int64_t events = 0;
    for (auto _ : state) {
        events = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : events)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            std::array<float, 4> t {};
            std::array<vec3f, 4> normals {};
            const int a = plainBox(r[i], boxes.identity, boxes.box, t.data(), normals.data());
            const int b = plainBox(r[i], boxes.turned, boxes.turnedBox, t.data() + 2, normals.data() + 2);
            // Both intervals present: their intersection.
            if (a == 2 && b == 2 && std::max(t[0], t[2]) < std::min(t[1], t[3]))
                events += 2;
            benchmark::DoNotOptimize(normals);
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(events);
    state.counters["events"] = static_cast<double>(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_PlainTwoBoxSlabs)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_TwoBoxRayMasks(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<Core::Ray> r = rays();
    const Boxes boxes;
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    std::int64_t events = 0;
    std::int64_t onHeap = 0;
    for (auto _ : state) {
        events = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : events, onHeap)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            RayMask mask = Core::ClippingObject::getRayMask(r[i], boxes.identity, boxes.box, false);
            mask.intersect(Core::ClippingObject::getRayMask(r[i], boxes.turned, boxes.turnedBox, false));
            events += static_cast<std::int64_t>(mask.events.size());
            onHeap += mask.events.onHeap() ? 1 : 0;
            benchmark::DoNotOptimize(mask);
        }
        benchmark::ClobberMemory();
    }
    if (onHeap != 0)
        state.SkipWithError("a mask left its inline storage");
    state.counters["events"] = static_cast<double>(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_TwoBoxRayMasks)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
