// The maximum-velocity condition over 10^6 particles through the single-particle arbitration and through the
// collider's block arbitration, beside a plain OpenMP loop with the speed test inline; and two box ray masks
// (one rotated) built and intersected for 10^6 rays, beside the same slab arithmetic into a fixed array. Each at
// one thread and at every core. One unturned box domain through the block arbitration beside the same six
// comparisons inline. Four domains (an unturned deleting box, a turned velocity box, a cylinder and the
// maximum-velocity condition) through both arbitrations beside the same tests and priorities inline; and the box
// and cylinder domains' ray masks intersected for 10^6 rays beside the same slab and quadratic arithmetic.

#include "core/domains/box_domain.h"
#include "core/domains/clipping_object.h"
#include "core/domains/cylindrical_domain.h"
#include "core/domains/maximum_velocity_condition.h"
#include "core/domains/ray_mask.h"
#include "core/utility/aabb.h"
#include "core/utility/math/euler.h"
#include "core/utility/obb.h"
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
    box.updateWorldTransform();
    const Domain::BlockArbitration arbitration({ &box });
    runBlocks(state, threads, arbitration, p, v, results);
    expectBoxDeleted(state, results);
}
BENCHMARK(BM_BlockArbitrationUnrotatedBox)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The four domains of a typical scene: the unturned simulation box [5, 95]³ (Outside, deleteAll), a box of size 20
/// about (30, 30, 30) turned 30° about z (Inside, scriptFluidVelocity), the cylinder of radius 50 about the y axis
/// through (50, 50, 50) (Outside, deleteAll) and the maximum-velocity condition (40 m/s).
struct FourDomains
{
    Core::BoxDomain simulation;
    Core::BoxDomain velocityBox;
    Core::CylindricalDomain cylinder;
    Core::MaximumVelocityCondition condition;
    std::vector<Domain*> list { &simulation, &velocityBox, &cylinder, &condition };

    FourDomains()
    {
        simulation.setPosition(Math::vec3d(50.0, 50.0, 50.0));
        simulation.setScale(Math::vec3d(90.0, 90.0, 90.0));
        simulation.updateWorldTransform();
        velocityBox.setPosition(Math::vec3d(30.0, 30.0, 30.0));
        velocityBox.setScale(Math::vec3d(20.0, 20.0, 20.0));
        velocityBox.setOrientation(Math::eulerd(0.0, 0.0, 30.0));
        velocityBox.updateWorldTransform();
        velocityBox.setSimulationDomainRegion(Core::BoundaryDomainVolume::SimulationDomainRegion::Inside);
        velocityBox.setActionToPerform(Domain::scriptFluidVelocity);
        velocityBox.setScriptedParticleVelocity(Math::vec3d(0.0, 1.0, 0.0));
        cylinder.setPosition(Math::vec3d(50.0, 50.0, 50.0));
        cylinder.setScale(Math::vec3d(100.0, 100.0, 100.0));
        cylinder.updateWorldTransform();
    }
};

/// The same four tests written out, with the arbitration's two records: (priority, result) pairs compared as
/// 8 · priority + result, the deletion record winning ties of the result.
struct PlainFourDomains
{
    vec3f lo { 5.0f, 5.0f, 5.0f }, hi { 95.0f, 95.0f, 95.0f };
    Core::OBB turned;
    vec3f axisStart { 50.0f, 0.0f, 50.0f }, axis { 0.0f, 100.0f, 0.0f };
    float inverseAxisSquared = 1.0f / 10000.0f;
    float radiusSquared = 2500.0f;
    vec3f scripted { 0.0f, 1.0f, 0.0f };

    explicit PlainFourDomains(const Core::OBB& box)
        : turned(box)
    { }

    [[gnu::always_inline]] std::uint8_t verdict(const vec3f& x, const vec3f& u, vec3f& velocity) const
    {
        const bool inBox
            = lo[0] <= x[0] && x[0] <= hi[0] && lo[1] <= x[1] && x[1] <= hi[1] && lo[2] <= x[2] && x[2] <= hi[2];
        int deletion = inBox ? 0 * 8 + Domain::ignore : 1 * 8 + Domain::deleteParticles;
        const vec3f e = x - turned.center();
        bool inTurned = true;
        for (int k = 0; k < 3; ++k) {
            const float d = turned.orientation()(0, k) * e[0] + turned.orientation()(1, k) * e[1]
                + turned.orientation()(2, k) * e[2];
            inTurned = inTurned && std::abs(d) <= turned.halfExtents()[k];
        }
        const int other = inTurned ? 0 * 8 + Domain::scriptVelocity : 1 * 8 + Domain::ignore;
        const float lambda = (x - axisStart).dot(axis) * inverseAxisSquared;
        const vec3f offset = axisStart + axis * lambda - x;
        const bool inCylinder = lambda >= 0.0f && lambda <= 1.0f && radiusSquared >= offset.dot(offset);
        deletion = std::min(deletion, inCylinder ? 0 * 8 + Domain::ignore : 1 * 8 + Domain::deleteParticles);
        const float speedSquared = (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2];
        // The condition's deletion has priority 0, its ignore priority 1.
        deletion = std::min(deletion,
            static_cast<double>(speedSquared) > 1600.0 ? 0 * 8 + Domain::deleteParticles : 1 * 8 + Domain::ignore);
        if (inTurned)
            velocity = scripted;
        return static_cast<std::uint8_t>((deletion & 7) <= (other & 7) ? deletion & 7 : other & 7);
    }
};

/// The verdicts of the plain loop, to which the domain runs must agree.
std::vector<std::uint8_t> plainFourDomainVerdicts(const FourDomains& domains)
{
    const std::vector<vec3f> p = positions();
    const std::vector<vec3f> v = velocities();
    const PlainFourDomains plain(domains.velocityBox.orientedBox());
    std::vector<std::uint8_t> results(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        vec3f u = v[i];
        results[i] = plain.verdict(p[i], v[i], u);
    }
    return results;
}

void expectFourDomainVerdicts(
    benchmark::State& state, const std::vector<std::uint8_t>& results, const std::vector<std::uint8_t>& expected)
{
    if (results != expected)
        state.SkipWithError("verdicts differ from the plain loop's");
    state.counters["deleted"] = static_cast<double>(
        std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::deleteParticles)));
    state.counters["scripted"] = static_cast<double>(
        std::count(results.begin(), results.end(), static_cast<std::uint8_t>(Domain::scriptVelocity)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

/// One verdict per particle through `verdict(position, velocity in, velocity out)`, in a plain OpenMP loop over the
/// four-domain scene; the verdicts must be the plain loop's.
template <class F>
void runFourDomainParticles(benchmark::State& state, const FourDomains& domains, const F& verdict)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    const std::vector<vec3f> p = positions();
    const std::vector<std::uint8_t> expected = plainFourDomainVerdicts(domains);
    std::vector<std::uint8_t> results(kCount);
    std::vector<vec3f> out(kCount);
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            vec3f u = v[i];
            results[i] = verdict(p[i], v[i], u);
            out[i] = u;
        }
        benchmark::ClobberMemory();
    }
    expectFourDomainVerdicts(state, results, expected);
}

void BM_PlainFourDomains(benchmark::State& state)
{
    const FourDomains domains;
    const PlainFourDomains plain(domains.velocityBox.orientedBox());
    runFourDomainParticles(state, domains,
        [&plain](const vec3f& x, const vec3f& u, vec3f& velocity) { return plain.verdict(x, u, velocity); });
}
BENCHMARK(BM_PlainFourDomains)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ArbitrationFourDomains(benchmark::State& state)
{
    const FourDomains domains;
    runFourDomainParticles(state, domains, [&domains](const vec3f& x, const vec3f&, vec3f& velocity) {
        return static_cast<std::uint8_t>(Domain::handledByBoundaryDomains(domains.list, x, velocity).first);
    });
}
BENCHMARK(BM_ArbitrationFourDomains)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_BlockArbitrationFourDomains(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<vec3f> v = velocities();
    const std::vector<vec3f> p = positions();
    const FourDomains domains;
    const std::vector<std::uint8_t> expected = plainFourDomainVerdicts(domains);
    std::vector<std::uint8_t> results(kCount);
    const Domain::BlockArbitration arbitration(domains.list);
    runBlocks(state, threads, arbitration, p, v, results);
    expectFourDomainVerdicts(state, results, expected);
}
BENCHMARK(BM_BlockArbitrationFourDomains)->Apply(arguments)->Unit(benchmark::kMillisecond);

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

/// The plain loop of the mask benchmarks: `perRay` returns the events it wrote for one ray into its fixed arrays.
template <class F>
void runPlainRays(benchmark::State& state, const F& perRay)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<Core::Ray> r = rays();
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    std::int64_t events = 0;
    for (auto _ : state) {
        events = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : events)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            events += perRay(r[i]);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(events);
    state.counters["events"] = static_cast<double>(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

/// The mask loop of the mask benchmarks: `build` returns the intersected mask of one ray; no mask may leave its
/// inline storage.
template <class F>
void runRayMasks(benchmark::State& state, const F& build)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<Core::Ray> r = rays();
    const auto n = static_cast<std::ptrdiff_t>(kCount);
    std::int64_t events = 0;
    std::int64_t onHeap = 0;
    for (auto _ : state) {
        events = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : events, onHeap)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            RayMask mask = build(r[i]);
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

void BM_PlainTwoBoxSlabs(benchmark::State& state)
{
    const Boxes boxes;
    runPlainRays(state, [&boxes](const Core::Ray& ray) {
        std::array<float, 4> t {};
        std::array<vec3f, 4> normals {};
        const int a = plainBox(ray, boxes.identity, boxes.box, t.data(), normals.data());
        const int b = plainBox(ray, boxes.turned, boxes.turnedBox, t.data() + 2, normals.data() + 2);
        benchmark::DoNotOptimize(normals);
        // Both intervals present: their intersection.
        return a == 2 && b == 2 && std::max(t[0], t[2]) < std::min(t[1], t[3]) ? 2 : 0;
    });
}
BENCHMARK(BM_PlainTwoBoxSlabs)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_TwoBoxRayMasks(benchmark::State& state)
{
    const Boxes boxes;
    runRayMasks(state, [&boxes](const Core::Ray& ray) {
        RayMask mask = Core::ClippingObject::getRayMask(ray, boxes.identity, boxes.box, false);
        mask.intersect(Core::ClippingObject::getRayMask(ray, boxes.turned, boxes.turnedBox, false));
        return mask;
    });
}
BENCHMARK(BM_TwoBoxRayMasks)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// The box [−1, 1]³ and the cylinder of radius 0.8 about the y axis from y = −1.2 to 1.2, both domains Outside.
struct BoxAndCylinder
{
    Core::BoxDomain box;
    Core::CylindricalDomain cylinder;

    BoxAndCylinder()
    {
        box.setScale(Math::vec3d(2.0, 2.0, 2.0));
        box.updateWorldTransform();
        cylinder.setScale(Math::vec3d(1.6, 2.4, 1.6));
        cylinder.updateWorldTransform();
    }
};

/// The plain form of the two masks' intersection: the box's slab interval, the cylinder's cap slab and lateral
/// quadratic, their common interval and the unit normals of its two ends into a fixed array.
inline int plainBoxAndCylinder(const Core::Ray& ray, float* t, vec3f* normals)
{
    const vec3f& o = ray.origin();
    const vec3f& d = ray.direction();
    float near = -std::numeric_limits<float>::infinity();
    float far = std::numeric_limits<float>::infinity();
    vec3f nearNormal(0.0f, 0.0f, 0.0f), farNormal(0.0f, 0.0f, 0.0f);
    // The slab [lo, hi] along one coordinate axis narrows the interval.
    const auto slab = [&](int axis, float lo, float hi) {
        const float r = 1.0f / d[axis];
        float t0 = (lo - o[axis]) * r;
        float t1 = (hi - o[axis]) * r;
        float sign = -1.0f;
        if (r < 0.0f) {
            std::swap(t0, t1);
            sign = 1.0f;
        }
        if (t0 > near) {
            near = t0;
            nearNormal = vec3f(0.0f, 0.0f, 0.0f);
            nearNormal[axis] = sign;
        }
        if (t1 < far) {
            far = t1;
            farNormal = vec3f(0.0f, 0.0f, 0.0f);
            farNormal[axis] = -sign;
        }
    };
    // The box, then the cylinder's caps.
    for (int axis = 0; axis < 3; ++axis)
        slab(axis, -1.0f, 1.0f);
    slab(1, -1.2f, 1.2f);
    // The lateral surface.
    const float a = d[0] * d[0] + d[2] * d[2];
    const float b = 2.0f * (o[0] * d[0] + o[2] * d[2]);
    const float c = o[0] * o[0] + o[2] * o[2] - 0.64f;
    const float discriminant = b * b - 4.0f * a * c;
    if (!(discriminant >= 0.0f))
        return 0;
    const float root = std::sqrt(discriminant);
    const float t0 = (-b - root) / (2.0f * a);
    const float t1 = (root - b) / (2.0f * a);
    const auto lateralNormal = [&o, &d](float at) {
        const vec3f h = o + at * d;
        const float length = std::sqrt(h[0] * h[0] + h[2] * h[2]);
        return vec3f(h[0] / length, 0.0f, h[2] / length);
    };
    if (t0 > near) {
        near = t0;
        nearNormal = lateralNormal(t0);
    }
    if (t1 < far) {
        far = t1;
        farNormal = lateralNormal(t1);
    }
    if (!(near < far) || far < 0.0f || near < 0.0f)
        return 0;
    t[0] = near;
    t[1] = far;
    normals[0] = nearNormal;
    normals[1] = farNormal;
    return 2;
}

void BM_PlainBoxAndCylinderSlabs(benchmark::State& state)
{
    runPlainRays(state, [](const Core::Ray& ray) {
        std::array<float, 2> t {};
        std::array<vec3f, 2> normals {};
        const int events = plainBoxAndCylinder(ray, t.data(), normals.data());
        benchmark::DoNotOptimize(normals);
        return events;
    });
}
BENCHMARK(BM_PlainBoxAndCylinderSlabs)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_BoxAndCylinderRayMasks(benchmark::State& state)
{
    const BoxAndCylinder domains;
    runRayMasks(state, [&domains](const Core::Ray& ray) {
        RayMask mask = domains.box.getRayMask(ray, 0.0f);
        mask.intersect(domains.cylinder.getRayMask(ray, 0.0f));
        return mask;
    });
}
BENCHMARK(BM_BoxAndCylinderRayMasks)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
