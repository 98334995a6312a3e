// The two-way coupling sum of the Bullet body of a solid: the liquids' forces on 10^6 boundary particles in 100
// cells summed into a force and a torque (BulletPhysicsObject::applyTwoWayCouplingForces), beside a plain OpenMP
// reduction over std::vector columns with the same float arithmetic. Threads as OMP_NUM_THREADS says; the pairs
// alternate so both see the same load.

#include "core/buffers/buffer_set.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/bullet_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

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

void BM_BulletCoupling(benchmark::State& state)
{
    Core::RigidManager manager(nullptr, nullptr);
    Core::Bullet world(&manager);
    Core::SphRigid solid;
    solid.setAllowLazySampling(true);
    solid.setRigidType(Core::Rigid::dynamic);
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
    if (solid.getNumParticleChunks() != kCouplingCells) {
        state.SkipWithError("the solid does not list its 100 cells as chunks");
        return;
    }
    Core::BulletPhysicsObject object(&solid, &world);
    object.createBulletRigid();
    for (auto _ : state) {
        object.applyTwoWayCouplingForces();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCouplingParticles));
}

void BM_PlainCouplingReduction(benchmark::State& state)
{
    std::vector<vec3f> positions(kCouplingParticles);
    std::vector<vec3f> forces(kCouplingParticles);
    for (std::size_t i = 0; i < kCouplingParticles; ++i) {
        positions[i] = couplingPoint(i);
        forces[i] = couplingForce(i);
    }
    const vec3f centre(0.0f, 0.0f, 0.0f);
    for (auto _ : state) {
        vec3f force(0.0f, 0.0f, 0.0f);
        vec3f torque(0.0f, 0.0f, 0.0f);
        const vec3f* x = positions.data();
        const vec3f* f = forces.data();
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
        benchmark::DoNotOptimize(force);
        benchmark::DoNotOptimize(torque);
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
    }
    return true;
}();

} // namespace
