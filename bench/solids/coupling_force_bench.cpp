// The liquids' forces on 10^6 boundary particles in 100 cells, summed two ways: into a force and a torque for the
// solid's Bullet body (BulletPhysicsObject::applyTwoWayCouplingForces), and split at a plane into the front and rear
// axle loads of the car suspension (CarSuspensionModel::gatherFluidForces). Each beside a plain OpenMP reduction
// over std::vector columns with the same arithmetic, whose result it must match before it is timed. Threads as
// OMP_NUM_THREADS says; the pairs alternate so both see the same load.

#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/bullet_world.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

constexpr std::size_t kCouplingParticles = 1'000'000;
constexpr std::size_t kCouplingCells = 100;
constexpr int kCouplingPairs = 5;

vec3f couplingPoint(std::size_t i)
{
    return vec3f(static_cast<float>(i % 1000) * 0.001f, static_cast<float>((i / 1000) % 1000) * 0.001f,
        static_cast<float>(i % 7) * 0.01f);
}

vec3f couplingForce(std::size_t i)
{
    return vec3f(0.001f * static_cast<float>(i % 5), -0.002f, 0.0005f * static_cast<float>(i % 3));
}

/// Fills the solid's first sampling level with 100 cells of the benchmark's particles and forces.
bool fillCouplingSolid(Core::SphRigid& solid)
{
    solid.setAllowLazySampling(true);
    solid.setBehavior(Core::Node::NodeState::active);
    solid.setTwoWayCoupling(true);
    for (std::size_t c = 1; c < kCouplingCells; ++c)
        solid.createSubsampling(0);
    const std::size_t perCell = kCouplingParticles / kCouplingCells;
    for (std::size_t c = 0; c < kCouplingCells; ++c) {
        Core::RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(c);
        Core::BufferSet& set = *cell->particles();
        set.resize(perCell);
        set.setBufferEnabled(set.findBuffer("Forces"), true);
        vec3f* x = set.getTypedBuffer<vec3f>("Position")->typedData();
        vec3f* f = cell->forces();
        for (std::size_t k = 0; k < perCell; ++k) {
            x[k] = couplingPoint(c * perCell + k);
            f[k] = couplingForce(c * perCell + k);
        }
    }
    solid.getUniformSamplingForLevel(0)->refreshParticleChunks();
    return solid.getNumParticleChunks() == kCouplingCells;
}

/// The plain columns of the same particles.
struct CouplingColumns
{
    CouplingColumns()
        : positions(kCouplingParticles)
        , forces(kCouplingParticles)
    {
        for (std::size_t i = 0; i < kCouplingParticles; ++i) {
            positions[i] = couplingPoint(i);
            forces[i] = couplingForce(i);
        }
    }
    std::vector<vec3f> positions;
    std::vector<vec3f> forces;
};

/// The force and its torque about the origin, one float partial per thread.
void plainCouplingSum(const CouplingColumns& columns, vec3f& force, vec3f& torque)
{
    force = vec3f(0.0f, 0.0f, 0.0f);
    torque = vec3f(0.0f, 0.0f, 0.0f);
    const vec3f centre(0.0f, 0.0f, 0.0f);
    const vec3f* x = columns.positions.data();
    const vec3f* f = columns.forces.data();
    const long n = static_cast<long>(kCouplingParticles);
#pragma omp parallel
    {
        vec3f fs(0.0f, 0.0f, 0.0f);
        vec3f ts(0.0f, 0.0f, 0.0f);
#pragma omp for schedule(static) nowait
        for (long i = 0; i < n; ++i) {
            fs += f[i];
            ts += vec3f::crossProduct(x[i] - centre, f[i]);
        }
#pragma omp critical
        {
            force += fs;
            torque += ts;
        }
    }
}

// The split plane of the car: x = 0.5 with the driving axis +x, so that the particles fall on both sides.
const vec3f kSplitNormal(1.0f, 0.0f, 0.0f);
constexpr float kSplitOffset = 0.5f;

/// Front and rear loads in double, one partial pair per thread.
void plainSplitSum(const CouplingColumns& columns, Math::vec3d& front, Math::vec3d& rear)
{
    double sums[2][3] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
    const vec3f* x = columns.positions.data();
    const vec3f* f = columns.forces.data();
    const long n = static_cast<long>(kCouplingParticles);
#pragma omp parallel
    {
        double own[2][3] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
#pragma omp for schedule(static) nowait
        for (long i = 0; i < n; ++i) {
            double* sum = own[kSplitOffset - x[i].dot(kSplitNormal) > 0.0f ? 1 : 0];
            sum[0] += f[i][0];
            sum[1] += f[i][1];
            sum[2] += f[i][2];
        }
#pragma omp critical
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 3; ++k)
                sums[s][k] += own[s][k];
    }
    front = Math::vec3d(sums[0][0], sums[0][1], sums[0][2]);
    rear = Math::vec3d(sums[1][0], sums[1][1], sums[1][2]);
}

/// Equal up to the rounding of sums taken in another order.
template <class V>
bool couplingSumsAgree(const V& ours, const V& plain, double tolerance)
{
    double scale = 1.0;
    for (int k = 0; k < 3; ++k)
        scale = std::max(scale, std::fabs(static_cast<double>(plain[k])));
    for (int k = 0; k < 3; ++k)
        if (!(std::fabs(static_cast<double>(ours[k]) - static_cast<double>(plain[k])) <= tolerance * scale))
            return false;
    return true;
}

void BM_BulletCoupling(benchmark::State& state)
{
    Core::RigidManager manager(nullptr, nullptr);
    Core::Bullet world(&manager);
    Core::SphRigid solid;
    solid.setRigidType(Core::Rigid::dynamic);
    if (!fillCouplingSolid(solid)) {
        state.SkipWithError("the solid does not list its 100 cells as chunks");
        return;
    }
    Core::BulletPhysicsObject object(&solid, &world);
    object.createBulletRigid();
    {
        const CouplingColumns columns;
        vec3f force;
        vec3f torque;
        vec3f plainForce;
        vec3f plainTorque;
        object.sumCouplingForces(vec3f(0.0f, 0.0f, 0.0f), force, torque);
        plainCouplingSum(columns, plainForce, plainTorque);
        if (!couplingSumsAgree(force, plainForce, 1e-3) || !couplingSumsAgree(torque, plainTorque, 1e-3)) {
            state.SkipWithError("the body's coupling sum differs from the plain reduction");
            return;
        }
    }
    for (auto _ : state) {
        object.applyTwoWayCouplingForces();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCouplingParticles));
}

void BM_PlainCouplingReduction(benchmark::State& state)
{
    const CouplingColumns columns;
    for (auto _ : state) {
        vec3f force;
        vec3f torque;
        plainCouplingSum(columns, force, torque);
        benchmark::DoNotOptimize(force);
        benchmark::DoNotOptimize(torque);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCouplingParticles));
}

void BM_CarForceSplit(benchmark::State& state)
{
    Core::CarSuspensionModel car(nullptr);
    Core::SphRigid solid;
    solid.setRigidType(Core::Rigid::guided);
    if (!fillCouplingSolid(solid) || !solid.requiresForces()) {
        state.SkipWithError("the body does not list its 100 cells as chunks or asks for no forces");
        return;
    }
    Core::ConnectionSlotInterface::connect(&car.transformOutputSlot(), &solid.transformInputSlot());
    {
        const CouplingColumns columns;
        Math::vec3d front;
        Math::vec3d rear;
        Math::vec3d plainFront;
        Math::vec3d plainRear;
        car.gatherFluidForces(kSplitNormal, kSplitOffset, front, rear);
        plainSplitSum(columns, plainFront, plainRear);
        if (!couplingSumsAgree(front, plainFront, 1e-12) || !couplingSumsAgree(rear, plainRear, 1e-12)
            || !(std::fabs(rear[1]) > 0.0) || !(std::fabs(front[1]) > 0.0)) {
            state.SkipWithError("the car's force split differs from the plain reduction");
            return;
        }
    }
    for (auto _ : state) {
        Math::vec3d front;
        Math::vec3d rear;
        car.gatherFluidForces(kSplitNormal, kSplitOffset, front, rear);
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(rear);
    }
    Core::ConnectionSlotInterface::disconnect(&car.transformOutputSlot(), &solid.transformInputSlot());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCouplingParticles));
}

void BM_PlainForceSplit(benchmark::State& state)
{
    const CouplingColumns columns;
    for (auto _ : state) {
        Math::vec3d front;
        Math::vec3d rear;
        plainSplitSum(columns, front, rear);
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(rear);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCouplingParticles));
}

const bool kCouplingRegistered = [] {
    for (int pair = 0; pair < kCouplingPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_BulletCoupling" + suffix).c_str(), BM_BulletCoupling)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_PlainCouplingReduction" + suffix).c_str(), BM_PlainCouplingReduction)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_CarForceSplit" + suffix).c_str(), BM_CarForceSplit)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_PlainForceSplit" + suffix).c_str(), BM_PlainForceSplit)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
