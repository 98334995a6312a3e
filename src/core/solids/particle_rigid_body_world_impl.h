#pragma once

// The particle loop of the particle rigid-body world and the body selection, for the files that run passes.

#include "core/distribution/mpi_world.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Merix::Core {

template <class Keep>
void ParticleRigidBodyWorld::collectBodies(const Keep& keep, std::vector<ParticleRigidBodyObject*>& bodies) const
{
    bodies.clear();
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    for (const std::unique_ptr<Node>& node : manager->objects()) {
        auto* rigid = dynamic_cast<SphRigid*>(node.get());
        if (!rigid || rigid->excludeFromRBSimulation() || !rigid->particleRigidBodyObject())
            continue;
        if (keep(*rigid))
            bodies.push_back(rigid->particleRigidBodyObject());
    }
}

namespace ParticleLoopDetail {

/// Per-thread accumulator arrays live in one scratch block, each array on its own cache lines so that threads
/// never write to a line another thread writes.
constexpr std::size_t kLine = 64;

inline std::size_t arrayStride(std::size_t count, std::size_t itemBytes)
{
    return (count * itemBytes + kLine - 1) / kLine * kLine;
}

/// Each thread's local data: its own array, filled with the identity before its first chunk.
template <class T>
struct ThreadArrays
{
    unsigned char* base;
    std::size_t stride;
    std::size_t count;
    const T* identity;

    T* operator()(int threadIndex) const
    {
        T* array = reinterpret_cast<T*>(base + stride * (static_cast<std::size_t>(threadIndex) + 2));
        std::uninitialized_fill_n(array, count, *identity);
        return array;
    }
};

} // namespace ParticleLoopDetail

/// The contact-count pass: every particle's pressure starts the step at 0, and the particles with neighbours of
/// other solids are counted; the reset rides along, so the contact iteration's start values cost no pass.
struct ContactCountKernel
{
    void operator()(ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
        std::uint64_t& count) const
    {
        extension.pressure()[i] = 0.0f;
        if (extension.particleHasNeighbors(static_cast<std::uint64_t>(i)))
            ++count;
    }
    static void fold(std::uint64_t& into, const std::uint64_t& from) { into += from; }
};

/// The predicted-speed pass: the largest speed a particle reaches after dt under this step's accelerations.
struct PredictedSpeedKernel
{
    double dt;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
        double& speed) const
    {
        const Math::vec3f& p = extension.positions()[i];
        const Math::vec3d u = body.predictedParticleVelocity(Math::vec3d(p[0], p[1], p[2]), dt);
        const double s = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
        // A NaN never replaces the maximum.
        if (s > speed)
            speed = s;
    }
    static void fold(double& into, const double& from)
    {
        if (from > into)
            into = from;
    }
};

template <class T, class Map, class Fold, class Apply>
void ParticleRigidBodyWorld::parallelForAllParticles(const Map& map, const Fold& fold, const Apply& apply,
    const T& identity, const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks)
{
    static_assert(std::is_trivially_copyable_v<T>, "per-body totals travel between workers as raw bytes");
    static_assert(alignof(T) <= ParticleLoopDetail::kLine);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();

    const std::size_t count = bodies.size();
    // Nothing to hand out and nothing every worker would need to exchange.
    if (count == 0)
        return;
    const int threads = OMP::get_max_threads();
    const std::size_t stride = ParticleLoopDetail::arrayStride(count, sizeof(T));
    // Slot 0: the result, slot 1: an array received from another worker, then one slot per thread.
    const std::size_t bytes = stride * (static_cast<std::size_t>(threads) + 2) + ParticleLoopDetail::kLine;
    if (m_loopScratch.size() < bytes)
        m_loopScratch.resize(bytes);
    unsigned char* base = m_loopScratch.data();
    base += (ParticleLoopDetail::kLine - reinterpret_cast<std::uintptr_t>(base) % ParticleLoopDetail::kLine)
        % ParticleLoopDetail::kLine;
    T* result = reinterpret_cast<T*>(base);
    std::uninitialized_fill_n(result, count, identity);

    {
        using Arrays = ParticleLoopDetail::ThreadArrays<T>;
        ParallelUtils::OpList<unsigned char, Arrays> list(threads, Arrays { base, stride, count, &identity });
        list.mapWithLocalData(
            chunks.size(),
            [&map, &bodies, &chunks](std::size_t c, T*& local) {
                const ParticleChunk& chunk = chunks[c];
                ParticleRigidBodyObject& body = *bodies[chunk.solidIndex];
                ParticleRigidBodySamplingExtension& extension = *chunk.extension;
                // The accumulator stays in a register for the whole run.
                T accumulator = local[chunk.solidIndex];
                for (std::uint32_t i = chunk.begin; i < chunk.end; ++i)
                    map(body, extension, static_cast<std::int32_t>(i), accumulator);
                local[chunk.solidIndex] = accumulator;
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.addFold(
            [&fold, result, count](T*& local) {
                for (std::size_t k = 0; k < count; ++k)
                    fold(result[k], static_cast<const T&>(local[k]));
            },
            ParallelUtils::FoldUnordered);
        list.execute();
    }

    MPI::World* world = MPI::World::Instance();
    if (world->implementation().supportsDistributedComputation() && world->workerNodes().size() > 1) {
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        world->ownWorkerNode().m_loadBalancingMetric += elapsed.count();
        T* received = reinterpret_cast<T*>(base + stride);
        const unsigned long arrayBytes = static_cast<unsigned long>(count * sizeof(T));
        world->queueRunInMPIThread([world, &fold, result, received, count, arrayBytes] {
            MPI::WorldInterface& backend = world->implementation();
            auto* bytesOfResult = reinterpret_cast<unsigned char*>(result);
            const auto workers = static_cast<unsigned int>(world->workerNodes().size());
            if (world->ownNodeRank() == 0) {
                for (unsigned int worker = 1; worker < workers; ++worker) {
                    backend.receiveData(reinterpret_cast<unsigned char*>(received), arrayBytes, worker);
                    for (std::size_t k = 0; k < count; ++k)
                        fold(result[k], static_cast<const T&>(received[k]));
                }
            } else {
                backend.sendData(bytesOfResult, arrayBytes, 0);
            }
            backend.broadcastData(bytesOfResult, arrayBytes, 0);
        });
        world->waitForMessages("Reducing per-rigid data");
    }

    for (std::size_t k = 0; k < count; ++k)
        apply(*bodies[k], static_cast<const T&>(result[k]));
}

} // namespace Merix::Core
