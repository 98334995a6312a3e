// The fields on imported vector data without a data file, at one thread and at every core, over the 10^6 particles
// of the benchmark block (velocities random), each summed the way a liquid sums its fields (the liquid's chunked
// force-field pass, one range call per chunk):
// - the acceleration field (flag off, so every particle takes the matrix product and the box test) beside a plain
//   OpenMP loop with the same double-precision product and single-precision box test over std::vector positions;
// - the air flow beside a drag force with equal settings (deformed-droplet model, everywhere, a turned and moved
//   frame).
// Both sides of each pair give the same results (checked before timing).

#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/parallel/op_list.h"
#include "core/utility/math/euler.h"

#include "../buffers/bench_threads.h"
#include "slab_liquid.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace AccelerationFieldBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3f;

struct Fields
{
    Fields()
    {
        const std::size_t n = block.positions.size();
        std::mt19937 random(17);
        std::uniform_real_distribution<float> speed(-0.5f, 0.5f);
        vec3f* v = block.liquid.velocities();
        for (std::size_t i = 0; i < n; ++i)
            v[i] = vec3f(speed(random), speed(random), speed(random));

        acceleration.setDefaultAcceleration(vec3d(0.0, 0.0, -9.81));
        acceleration.setApplyAccelerationEverywhere(false);
        for (Core::DragForce* f : { static_cast<Core::DragForce*>(&air), &drag }) {
            f->setVelocity(vec3d(5.0, 0.0, 1.0));
            f->setApplyForceEverywhere(true);
        }
        for (Core::Spatial* node : { static_cast<Core::Spatial*>(&acceleration), static_cast<Core::Spatial*>(&air),
                 static_cast<Core::Spatial*>(&drag) }) {
            node->setPosition(vec3d(0.5, 0.5, 0.75));
            node->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 30.0));
            node->setScale(vec3d(1.2, 1.2, 0.5));
            node->updateWorldTransform();
        }
        accelerationData = acceleration.prepareParticleAccelerationAccess(&block.liquid);
        airData = air.prepareParticleAccelerationAccess(&block.liquid);
        dragData = drag.prepareParticleAccelerationAccess(&block.liquid);
        out.resize(n);
        reference.resize(n);
    }

    Merix::Bench::LiquidBlock<Merix::Bench::SlabLiquid> block;
    Core::AccelerationField acceleration;
    Core::AirFlow air;
    Core::DragForce drag;
    std::shared_ptr<Core::ForceField::AbstractCachedFluidData> accelerationData;
    std::shared_ptr<Core::ForceField::AbstractCachedFluidData> airData;
    std::shared_ptr<Core::ForceField::AbstractCachedFluidData> dragData;
    std::vector<vec3f> out;
    std::vector<vec3f> reference;
};

Fields& fields()
{
    static Fields instance;
    return instance;
}

void check(const std::vector<vec3f>& a, const std::vector<vec3f>& b, const char* what)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) {
            std::fprintf(stderr, "%s: particle %zu differs\n", what, i);
            std::abort();
        }
}

/// The acceleration field's lookup written as a plain loop: M·(p, 1) / w in double, the closed box test in float.
void plainLookup(Fields& s, vec3f* out, int threads)
{
    const Math::matrix44d m = s.acceleration.worldToField();
    const Core::AABB box = s.acceleration.aabb();
    const vec3f sample = Math::cast<float>(s.acceleration.defaultAcceleration());
    const std::vector<vec3f>& x = s.block.positions;
    const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i) {
        const vec3f p = x[static_cast<std::size_t>(i)];
        double q[4];
        for (int r = 0; r < 4; ++r)
            q[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
        const vec3f l(
            static_cast<float>(q[0] / q[3]), static_cast<float>(q[1] / q[3]), static_cast<float>(q[2] / q[3]));
        bool inside = true;
        for (int k = 0; k < 3; ++k)
            inside = inside && box.min()[k] <= l[k] && l[k] <= box.max()[k];
        out[i] = inside ? sample : vec3f(0.0f, 0.0f, 0.0f);
    }
}

void BM_PlainOmpFieldLookup(benchmark::State& state)
{
    Fields& s = fields();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        plainLookup(s, s.reference.data(), threads);
    Merix::Bench::engineLoop(s.acceleration, s.accelerationData, s.out.data(), s.out.size(), threads);
    check(s.out, s.reference, "acceleration field");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

void BM_AccelerationField(benchmark::State& state)
{
    Fields& s = fields();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        Merix::Bench::engineLoop(s.acceleration, s.accelerationData, s.out.data(), s.out.size(), threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

void BM_DragForceOfTheAirFlow(benchmark::State& state)
{
    Fields& s = fields();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        Merix::Bench::engineLoop(s.drag, s.dragData, s.reference.data(), s.out.size(), threads);
    Merix::Bench::engineLoop(s.air, s.airData, s.out.data(), s.out.size(), threads);
    check(s.out, s.reference, "air flow");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

void BM_AirFlow(benchmark::State& state)
{
    Fields& s = fields();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        Merix::Bench::engineLoop(s.air, s.airData, s.out.data(), s.out.size(), threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.out.size()));
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    Merix::Bench::threadArgumentsWithMinimum(benchmark);
}

} // namespace

BENCHMARK(BM_PlainOmpFieldLookup)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccelerationField)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragForceOfTheAirFlow)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AirFlow)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace AccelerationFieldBench
