// The particle rigid-body world's explicit passes, contact count and predicted speed, over 20 dynamic solids of
// 5·10^4 boundary particles each: through the world's particle loop (chunks, per-thread per-solid accumulators,
// fold), beside the same two passes as plain OpenMP loops over std::vector columns (the same neighbour records)
// with per-thread per-solid arrays folded afterwards. Threads as OMP_NUM_THREADS says; the pairs alternate so both
// see the same load.

#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/particle_neighbors.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kLoopSolids = 20;
constexpr std::size_t kLoopParticles = 50'000;
constexpr int kLoopPairs = 5;
constexpr double kLoopStep = 0.001;

Math::vec3f loopPoint(std::size_t solid, std::size_t i)
{
    const auto k = static_cast<std::uint32_t>(i * 2654435761u);
    return Math::vec3f(static_cast<float>(solid) * 3.0f + static_cast<float>(k % 1000) * 0.001f,
        static_cast<float>((k >> 10) % 1000) * 0.001f, static_cast<float>((k >> 20) % 1000) * 0.001f);
}

/// Every seventh particle touches another solid.
bool loopTouches(std::size_t i)
{
    return i % 7 == 3;
}

/// The solids with their bodies, cells, neighbour records and contact columns, moving and turning.
struct LoopScene
{
    LoopScene()
    {
        for (std::size_t s = 0; s < kLoopSolids; ++s) {
            auto solid = std::make_unique<Core::SphCuboid>(nullptr);
            solid->setRigidType(Core::Rigid::dynamic);
            solid->setPosition(Math::vec3d(3.0 * static_cast<double>(s) + 0.5, 0.5, 0.5));
            solid->setMass(10.0);
            solid->addParticleRigidBodyPhysicsObject();
            Core::RigidParticleSubsampling* cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);
            cell->particleSet().resize(kLoopParticles);
            cell->resizeNeighborLists(kLoopParticles);
            Core::ParticleRigidBodyObject* body = solid->particleRigidBodyObject();
            body->prepareUpdateStep();
            // After the preparation, which brings the world-space particles up to date from the object space.
            Math::vec3f* x = cell->positionRef().data();
            for (std::size_t i = 0; i < kLoopParticles; ++i) {
                x[i] = loopPoint(s, i);
                cell->m_ownNeighbors[i].m_flags = loopTouches(i) ? Core::NeighborIndices::ExternalRigid : 0;
            }
            solid->setLinearVelocity(Math::vec3d(0.1 * static_cast<double>(s), 0.0, -1.0));
            solid->setAngularVelocity(Math::vec3d(0.0, 0.5, 0.01 * static_cast<double>(s)));
            body->m_explicitLinearAcceleration = Math::vec3d(0.0, 0.0, -9.81);
            body->m_explicitAngularAcceleration = Math::vec3d(0.1, 0.0, 0.0);
            bodies.push_back(body);
            solids.push_back(std::move(solid));
        }
    }

    std::vector<std::unique_ptr<Core::SphCuboid>> solids;
    std::vector<Core::ParticleRigidBodyObject*> bodies;
};

void BM_RigidWorldPasses(benchmark::State& state)
{
    LoopScene scene;
    Core::ParticleRigidBodyWorld world(nullptr);
    std::vector<Core::ParticleRigidBodyWorld::ParticleChunk> chunks;
    Core::ParticleRigidBodyWorld::buildParticleChunks(scene.bodies, chunks);
    double largest = 0.0;
    for (auto _ : state) {
        world.parallelForAllParticles<std::uint64_t>(
            Core::ContactCountKernel {}, Core::ContactCountKernel::fold,
            [](Core::ParticleRigidBodyObject& body, const std::uint64_t& total) { body.m_numContactParticles = total; },
            std::uint64_t { 0 }, scene.bodies, chunks);
        largest = 0.0;
        world.parallelForAllParticles<double>(
            Core::PredictedSpeedKernel { kLoopStep }, Core::PredictedSpeedKernel::fold,
            [&largest](Core::ParticleRigidBodyObject&, const double& total) {
                if (total > largest)
                    largest = total;
            },
            0.0, scene.bodies, chunks);
        benchmark::DoNotOptimize(largest);
    }
    state.counters["contacts"] = static_cast<double>(scene.bodies.front()->m_numContactParticles);
    state.counters["speed"] = largest;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kLoopSolids * kLoopParticles));
}

/// The same data as plain columns and plain per-solid motion.
struct PlainSolid
{
    std::vector<float> pressure;
    std::vector<Core::NeighborIndices> records;
    std::vector<Math::vec3f> positions;
    Math::vec3d centre;
    Math::vec3d linear;
    Math::vec3d angular;
};

void BM_RigidPlainPasses(benchmark::State& state)
{
    std::vector<PlainSolid> solids(kLoopSolids);
    for (std::size_t s = 0; s < kLoopSolids; ++s) {
        PlainSolid& solid = solids[s];
        solid.pressure.assign(kLoopParticles, 1.0f);
        solid.records.assign(kLoopParticles, Core::NeighborIndices { nullptr, 0, 0, 0 });
        solid.positions.resize(kLoopParticles);
        for (std::size_t i = 0; i < kLoopParticles; ++i) {
            solid.positions[i] = loopPoint(s, i);
            solid.records[i].m_flags = loopTouches(i) ? Core::NeighborIndices::ExternalRigid : 0;
        }
        solid.centre = Math::vec3d(3.0 * static_cast<double>(s) + 0.5, 0.5, 0.5);
        solid.linear = Math::vec3d(0.1 * static_cast<double>(s), 0.0, -1.0) + kLoopStep * Math::vec3d(0.0, 0.0, -9.81);
        solid.angular = Math::vec3d(0.0, 0.5, 0.01 * static_cast<double>(s)) + kLoopStep * Math::vec3d(0.1, 0.0, 0.0);
    }
    const int threads = omp_get_max_threads();
    std::vector<std::uint64_t> localCounts(static_cast<std::size_t>(threads) * kLoopSolids);
    std::vector<double> localSpeeds(static_cast<std::size_t>(threads) * kLoopSolids);
    std::vector<std::uint64_t> counts(kLoopSolids);
    double largest = 0.0;
    const long n = static_cast<long>(kLoopParticles);
    for (auto _ : state) {
        std::fill(localCounts.begin(), localCounts.end(), 0);
        std::fill(localSpeeds.begin(), localSpeeds.end(), 0.0);
#pragma omp parallel
        {
            const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
            for (std::size_t s = 0; s < kLoopSolids; ++s) {
                float* pressure = solids[s].pressure.data();
                const Core::NeighborIndices* records = solids[s].records.data();
                std::uint64_t count = 0;
#pragma omp for schedule(static) nowait
                for (long i = 0; i < n; ++i) {
                    pressure[i] = 0.0f;
                    if ((records[i].m_flags & Core::NeighborIndices::ExternalRigid) != 0)
                        ++count;
                }
                localCounts[t * kLoopSolids + s] += count;
            }
        }
        for (std::size_t s = 0; s < kLoopSolids; ++s) {
            counts[s] = 0;
            for (int t = 0; t < threads; ++t)
                counts[s] += localCounts[static_cast<std::size_t>(t) * kLoopSolids + s];
        }
#pragma omp parallel
        {
            const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
            for (std::size_t s = 0; s < kLoopSolids; ++s) {
                const PlainSolid& solid = solids[s];
                const Math::vec3f* x = solid.positions.data();
                double speed = 0.0;
#pragma omp for schedule(static) nowait
                for (long i = 0; i < n; ++i) {
                    const Math::vec3d r = Math::vec3d(x[i][0], x[i][1], x[i][2]) - solid.centre;
                    const Math::vec3d u = solid.linear + Math::vec3d::crossProduct(solid.angular, r);
                    const double v = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
                    if (v > speed)
                        speed = v;
                }
                double& local = localSpeeds[t * kLoopSolids + s];
                if (speed > local)
                    local = speed;
            }
        }
        largest = 0.0;
        for (const double speed : localSpeeds)
            if (speed > largest)
                largest = speed;
        benchmark::DoNotOptimize(counts.data());
        benchmark::DoNotOptimize(largest);
    }
    state.counters["contacts"] = static_cast<double>(counts.front());
    state.counters["speed"] = largest;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kLoopSolids * kLoopParticles));
}

const bool kLoopRegistered = [] {
    for (int pair = 0; pair < kLoopPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_RigidWorldLoop" + suffix).c_str(), BM_RigidWorldPasses)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_RigidPlainLoop" + suffix).c_str(), BM_RigidPlainPasses)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
