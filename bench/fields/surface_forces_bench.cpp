// The surface fields and the vortex's wrench against plain OpenMP loops, at one thread and at every core:
// - the drag force (deformed-droplet model, box region over the upper half) and the air pressure (box over the
//   upper half) over every particle of a main liquid of 100³ = 10^6 particles (jittered lattice, spacing 0.01,
//   about 30 neighbours within two spacings) whose own lists the collider stored, summed the way a liquid sums its
//   fields (its chunked force-field pass); beside the same formulas over std::vector positions and
//   std::vector<std::vector<uint32_t>> lists in a plain loop;
// - RotationalForce::computeRigidForce over a solid of 10^6 boundary particles (one cell, chunks of 1024) beside a
//   plain OpenMP reduction over the positions.
// Both sides of each pair give the same results (checked before timing).

#include "core/fields/air_pressure.h"
#include "core/fields/drag_force.h"
#include "core/fields/rotational_force.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "../solvers/liquid_block.h"
#include "slab_liquid.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace SurfaceForcesBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3f;
using Merix::Bench::DefaultThreads;

using Merix::Bench::SlabLiquid;

/// The liquid, its plain copies and velocities, and both fields with their prepared data.
struct Scene
{
    Scene()
    {
        const std::size_t n = block.positions.size();
        std::mt19937 random(11);
        std::uniform_real_distribution<float> speed(-0.5f, 0.5f);
        velocities.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            velocities[i] = vec3f(speed(random), speed(random), speed(random));
        std::copy(velocities.begin(), velocities.end(), block.liquid.velocities());

        // Both regions: the upper half of the block (it spans about 0 to 1 along each axis).
        for (Core::Spatial* node : { static_cast<Core::Spatial*>(&drag), static_cast<Core::Spatial*>(&pressure) }) {
            node->setPosition(vec3d(0.5, 0.5, 0.75));
            node->setScale(vec3d(1.2, 1.2, 0.5));
            node->updateWorldTransform();
        }
        drag.setApplyForceEverywhere(false);
        drag.setVelocity(vec3d(5.0, 0.0, 1.0));
        dragData = drag.prepareParticleAccelerationAccess(&block.liquid);
        pressureData = pressure.prepareParticleAccelerationAccess(&block.liquid);
        out.resize(n);
        reference.resize(n);
    }

    Merix::Bench::LiquidBlock<SlabLiquid> block;
    std::vector<vec3f> velocities;
    Core::DragForce drag;
    Core::AirPressure pressure;
    std::shared_ptr<Core::ForceField::AbstractCachedFluidData> dragData;
    std::shared_ptr<Core::ForceField::AbstractCachedFluidData> pressureData;
    std::vector<vec3f> out;
    std::vector<vec3f> reference;
};

Scene& scene()
{
    static Scene instance;
    return instance;
}

/// out[i] = body(i) for every particle in a plain OpenMP loop of static blocks.
template <class Body>
void plainLoop(std::size_t count, int threads, vec3f* out, const Body& body)
{
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = body(static_cast<std::size_t>(i));
}

/// The drag of DragForce written as a plain loop: identity orientation, region centre c and half size e.
void plainDrag(Scene& s, vec3f* out, int threads)
{
    const Core::DragForce::LiuDragModel& liu = static_cast<Core::DragForce::CachedFluidData&>(*s.dragData).m_liuModel;
    const float reynoldsFactor = liu.reynoldsFactor();
    const float accelerationFactor = liu.accelerationFactor();
    const float deformationFactor = liu.deformationFactor();
    const float radius = liu.radius();
    const float face = liu.faceArea();
    const vec3f c(0.5f, 0.5f, 0.75f);
    const vec3f inverseSize(1.0f / 1.2f, 1.0f / 1.2f, 1.0f / 0.5f);
    const vec3f air(5.0f, 0.0f, 1.0f);
    const std::vector<vec3f>& x = s.block.positions;
    const std::vector<vec3f>& v = s.velocities;
    const std::vector<std::vector<std::uint32_t>>& lists = s.block.lists;
    plainLoop(x.size(), threads, out, [&](std::size_t i) {
        const vec3f zero(0.0f, 0.0f, 0.0f);
        const std::vector<std::uint32_t>& list = lists[i];
        if (list.size() > 25)
            return zero;
        const vec3f local = Math::cwiseProduct(x[i] - c, inverseSize);
        if (std::abs(local[0]) > 0.5f || std::abs(local[1]) > 0.5f || std::abs(local[2]) > 0.5f)
            return zero;
        const vec3f r = air - v[i];
        const float speed = r.length();
        if (speed == 0.0f)
            return zero;
        const vec3f direction = r / speed;
        float largest = 0.0f;
        for (const std::uint32_t j : list) {
            const vec3f d = x[i] - x[j];
            const float length = d.length();
            if (length > 0.0f)
                largest = std::max(largest, d.dot(direction) / length);
        }
        const float w = std::max(0.0f, 1.0f - largest);
        const float reynolds = reynoldsFactor * speed;
        float sphere = 0.424f;
        if (std::abs(reynolds) < 1e-6f)
            sphere = 0.0f;
        else if (reynolds <= 1000.0f)
            sphere = (std::pow(reynolds, 0.6666667f) * 4.0f + 24.0f) / reynolds;
        const float y = std::min(speed * speed * deformationFactor, 1.0f);
        const float f = static_cast<float>(list.size()) / 25.0f;
        const float widened = y * 0.5f * radius + radius;
        const float disc = 3.1415927f * widened * widened;
        const float area = f < 1.0f ? disc * (1.0f - f) + f * face : face;
        const float factor = w * sphere * (y * 2.632f + 1.0f) * accelerationFactor * area;
        return direction * (speed * speed * factor);
    });
}

/// The air pressure written as a plain loop: box region, own neighbours, Poly6 gradient weights.
void plainPressure(Scene& s, vec3f* out, int threads)
{
    const Core::Kernel::Poly6Kernel kernel(Merix::Bench::kSpacing, 2.0, 3);
    const float inverseRadius = kernel.inverseSupportRadius();
    const float coefficient = kernel.radiusAgnosticGradientCoefficient();
    const vec3f low(0.5f - 0.6f, 0.5f - 0.6f, 0.5f);
    const vec3f high(0.5f + 0.6f, 0.5f + 0.6f, 1.0f);
    const float scale = static_cast<float>(2.0 * 101325.0 / 1000.0);
    const std::vector<vec3f>& x = s.block.positions;
    const std::vector<std::vector<std::uint32_t>>& lists = s.block.lists;
    plainLoop(x.size(), threads, out, [&](std::size_t i) {
        const vec3f p = x[i];
        if (p[0] < low[0] || p[0] > high[0] || p[1] < low[1] || p[1] > high[1] || p[2] < low[2] || p[2] > high[2])
            return vec3f(0.0f, 0.0f, 0.0f);
        vec3f gradient(0.0f, 0.0f, 0.0f);
        for (const std::uint32_t j : lists[i]) {
            const vec3f d = p - x[j];
            const float r = d.length();
            const float q = r * inverseRadius;
            if (r > 1e-6f && q < 1.0f) {
                const float t = 1.0f - q * q;
                gradient += d * (coefficient * -6.0f * q * t * t / r);
            }
        }
        return gradient * scale;
    });
}

void check(const std::vector<vec3f>& engine, const std::vector<vec3f>& plain, const char* what)
{
    float largest = 0.0f;
    for (const vec3f& a : plain)
        largest = std::max(largest, a.length());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < engine.size(); ++i)
        if ((engine[i] - plain[i]).length() > 1e-3f * largest)
            ++differing;
    // A particle exactly on the region's face may fall on either side of it; no more than a handful.
    if (differing > 10 || largest == 0.0f) {
        std::fprintf(stderr, "%s: %zu particles differ (largest %g)\n", what, differing, largest);
        std::abort();
    }
}

/// A field of the scene with the data it prepared for the liquid.
struct PreparedField
{
    const Core::ForceField& field;
    const std::shared_ptr<Core::ForceField::AbstractCachedFluidData>& data;
};

PreparedField drag(Scene& s)
{
    return { s.drag, s.dragData };
}

PreparedField pressure(Scene& s)
{
    return { s.pressure, s.pressureData };
}

using PlainLoop = void (*)(Scene&, vec3f*, int);
using FieldChoice = PreparedField (*)(Scene&);
constexpr char kDragName[] = "drag";
constexpr char kPressureName[] = "air pressure";

/// The plain loop, checked afterwards against the field's own loop.
template <PlainLoop plain, FieldChoice choose, const char* what>
void runPlain(benchmark::State& state)
{
    Scene& s = scene();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        plain(s, s.reference.data(), threads);
    const PreparedField chosen = choose(s);
    Merix::Bench::engineLoop(chosen.field, chosen.data, s.out.data(), s.out.size(), threads);
    check(s.out, s.reference, what);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

template <FieldChoice choose>
void runField(benchmark::State& state)
{
    Scene& s = scene();
    const int threads = static_cast<int>(state.range(0));
    const PreparedField chosen = choose(s);
    for (auto _ : state)
        Merix::Bench::engineLoop(chosen.field, chosen.data, s.out.data(), s.out.size(), threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

/// A solid of 10^6 boundary particles in a cube of side 4 about the origin, turning and moving slowly.
struct Solid
{
    Solid()
    {
        solid.setAllowLazySampling(false);
        solid.setAngularVelocity(vec3d(0.0, 1.0, 0.0));
        solid.setLinearVelocity(vec3d(0.1, 0.0, 0.0));
        Core::RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        const std::size_t n = 1000000;
        cell->particles()->resize(n);
        vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        std::mt19937 random(5);
        std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
        positions.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            positions[k] = vec3f(coordinate(random), coordinate(random), coordinate(random));
            world[k] = positions[k];
        }
    }
    Core::SphRigid solid;
    Core::RotationalForce vortex;
    std::vector<vec3f> positions;
};

Solid& solid()
{
    static Solid instance;
    return instance;
}

/// The vortex's wrench as a plain OpenMP reduction.
Core::ExternalForces plainWrench(const Solid& s, int threads)
{
    const vec3d w = s.solid.angularVelocity();
    const vec3d v = s.solid.linearVelocity();
    const vec3d scaling = s.solid.scalingVelocity();
    const double strength = s.vortex.strength();
    const double radius = s.vortex.radius();
    const double maxSquared = s.vortex.maxVel() * s.vortex.maxVel();
    const vec3d axis = s.vortex.axis();
    double sum[6] = { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
    const auto n = static_cast<std::int64_t>(s.positions.size());
#pragma omp parallel num_threads(threads)
    {
        double local[6] = { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < n; ++k) {
            const vec3d p = Math::cast<double>(s.positions[static_cast<std::size_t>(k)]);
            const vec3d velocity = v + vec3d::crossProduct(w, p) + Math::cwiseProduct(scaling, p);
            if (velocity.squaredLength() > maxSquared)
                continue;
            const double f = (radius - p.length()) / radius;
            if (!(f > 0.0))
                continue;
            vec3d t = vec3d::crossProduct(axis, p);
            const double length = t.length();
            if (length > 0.0)
                t = t / length;
            const vec3d a = t * (strength * f);
            const vec3d m = vec3d::crossProduct(p, a);
            for (int c = 0; c < 3; ++c) {
                local[c] += a[c];
                local[3 + c] += m[c];
            }
        }
#pragma omp critical
        for (int c = 0; c < 6; ++c)
            sum[c] += local[c];
    }
    return { vec3d(sum[0], sum[1], sum[2]), vec3d(sum[3], sum[4], sum[5]) };
}

void BM_PlainOmpVortexWrench(benchmark::State& state)
{
    Solid& s = solid();
    const int threads = static_cast<int>(state.range(0));
    Core::ExternalForces plain;
    for (auto _ : state) {
        plain = plainWrench(s, threads);
        benchmark::DoNotOptimize(plain);
    }
    const DefaultThreads scope(threads);
    const Core::ExternalForces engine = s.vortex.computeRigidForce(&s.solid);
    if ((engine.force - plain.force).length() > 1e-6 * plain.force.length()
        || (engine.torque - plain.torque).length() > 1e-6 * plain.torque.length()) {
        std::fprintf(stderr, "vortex wrench differs\n");
        std::abort();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.positions.size()));
}

void BM_VortexWrench(benchmark::State& state)
{
    Solid& s = solid();
    const DefaultThreads scope(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Core::ExternalForces engine = s.vortex.computeRigidForce(&s.solid);
        benchmark::DoNotOptimize(engine);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.positions.size()));
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    Merix::Bench::threadArgumentsWithMinimum(benchmark);
    benchmark->ArgName("threads");
}

} // namespace

BENCHMARK(runPlain<plainDrag, drag, kDragName>)
    ->Name("BM_PlainOmpDrag")
    ->Apply(arguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runField<drag>)->Name("BM_DragForce")->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(runPlain<plainPressure, pressure, kPressureName>)
    ->Name("BM_PlainOmpAirPressure")
    ->Apply(arguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runField<pressure>)->Name("BM_AirPressure")->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOmpVortexWrench)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VortexWrench)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace SurfaceForcesBench
