// The collider's share of a distributed run: handing fluid particles to the worker that owns their position
// (Collider::updateMpiPartitioning). The halo exchange of the fluids' border particles is set up with the fluids'
// trees (BVHCollider::setupFluidMpiSynchronization, bvh_collider.cpp).

#include "core/collision/collider_mpi_detail.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

/// Above this many items filtering and packing use every thread.
constexpr std::size_t kParallelItems = 5000;

int threadsFor(std::size_t items)
{
    return items > kParallelItems ? OMP::get_max_threads() : 1;
}

/// The columns a particle transfer carries: enabled ones whose flag bit 0 is set, in set order.
bool isTransferred(const BufferSet::AbstractBuffer& column)
{
    return column.isEnabled() && (column.flags() & 1u) != 0;
}

using ColliderMpiDetail::growParticles;
using ColliderMpiDetail::positionsOf;

/// Receives one particle transfer from `rank` and appends its particles (MPI thread). Every column receives
/// at most what fits behind the old particles.
void receiveParticles(MPI::World& world, ParticleSolver* fluid, std::uint32_t rank)
{
    MPI::WorldInterface& backend = world.implementation();
    std::uint32_t count = 0;
    backend.receiveData(reinterpret_cast<unsigned char*>(&count), sizeof count, rank);
    if (count == 0)
        return;
    BufferSet& set = fluid->particleColumns();
    const std::size_t first = set.numItems();
    growParticles(fluid, first + count);
    fluid->onNumParticlesChanged(false);
    for (const auto& column : set.buffers()) {
        if (!isTransferred(*column))
            continue;
        const std::size_t size = column->size();
        const std::size_t items = size > first ? std::min<std::size_t>(count, size - first) : 0;
        const std::size_t bytes = items * column->itemSize();
        if (bytes != 0)
            backend.receiveData(static_cast<unsigned char*>(column->data()) + first * column->itemSize(), bytes, rank);
    }
}

/// Packs the transferred columns of the listed particles one after the other into the world's send buffer.
void packParticles(MPI::World& world, ParticleSolver* fluid, const std::vector<std::uint32_t>& indices)
{
    std::vector<unsigned char>& bytes = world.sendBuffer();
    std::size_t total = 0;
    for (const auto& column : fluid->particleColumns().buffers())
        if (isTransferred(*column))
            total += indices.size() * column->itemSize();
    bytes.resize(total);
    std::size_t offset = 0;
    for (const auto& column : fluid->particleColumns().buffers()) {
        if (!isTransferred(*column))
            continue;
        ParallelUtils::OpList<> list(threadsFor(indices.size()));
        column->filterByIndices(indices.data(), indices.size(), reinterpret_cast<char*>(bytes.data() + offset), &list);
        list.execute();
        offset += indices.size() * column->itemSize();
    }
}

/// Sends the count, then each transferred column's slice of the packed send buffer (MPI thread).
void sendPackedParticles(MPI::World& world, ParticleSolver* fluid, std::uint32_t count, std::uint32_t rank)
{
    MPI::WorldInterface& backend = world.implementation();
    backend.sendData(reinterpret_cast<unsigned char*>(&count), sizeof count, rank);
    if (count == 0)
        return;
    std::size_t offset = 0;
    for (const auto& column : fluid->particleColumns().buffers()) {
        if (!isTransferred(*column))
            continue;
        const std::size_t bytes = count * column->itemSize();
        if (bytes != 0)
            backend.sendData(world.sendBuffer().data() + offset, bytes, rank);
        offset += bytes;
    }
}

/// Order-keeping selection of [0, n) into `out`, on every thread above 5000 items.
template <class Select>
void selectIndices(std::size_t n, std::vector<std::uint32_t>& out, const Select& select)
{
    ParallelUtils::filter_copy(
        n, select, [&out](std::size_t count, auto&) { out.resize(count); },
        [&out](std::size_t i, std::size_t at, auto&) { out[at] = static_cast<std::uint32_t>(i); });
}

/// Marks every particle outside the own ownership box deleted.
void markParticlesOutside(ParticleSolver* fluid, const AABB& own)
{
    const std::size_t count = fluid->getNumParticles();
    if (count == 0)
        return;
    const Math::vec3f* positions = positionsOf(fluid);
    std::uint8_t* states = fluid->particleStates();
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(count, [positions, states, &own](std::size_t i) {
        if (!MPI::ownsPosition(own, positions[i].data()))
            states[i] = ParticleSolver::kFlagDeleted;
    });
    list.execute();
}

bool overlapsGrown(const AABB& box, const AABB& grown, float margin)
{
    for (int a = 0; a < 3; ++a)
        if (!(box.min()[a] <= grown.max()[a] + margin && box.max()[a] >= grown.min()[a] - margin))
            return false;
    return true;
}

void redistribute(MPI::World& world, ParticleSolver* fluid, std::size_t count)
{
    const bool requested = fluid->m_mpiRedistributionRequested;
    const auto margin = static_cast<float>(fluid->supportRadius());
    const std::uint32_t ownIndex = world.ownNodeIndex();
    std::vector<std::uint32_t> indices;
    const std::string label = "Collider: Redistribute particles according to load balancing";
    if (world.implementation().supportsDistributedComputation()) {
        const auto send = [&, fluid](const MPI::WorkerNode& target) {
            const MPI::WorkerNode& own = world.workerNodes()[ownIndex];
            if (!requested && !fluid->m_hasTeleportedParticles
                && !overlapsGrown(target.m_ownershipAABB, own.m_previousOwnershipAABB, margin))
                return;
            // Particles received earlier in this job lie at `count` and above: they are never sent on.
            const Math::vec3f* positions = positionsOf(fluid);
            const AABB box = target.m_ownershipAABB;
            selectIndices(count, indices,
                [positions, &box](std::size_t i) { return MPI::ownsPosition(box, positions[i].data()); });
            MPI::WorldInterface& backend = world.implementation();
            auto n = static_cast<std::uint32_t>(indices.size());
            backend.sendData(reinterpret_cast<unsigned char*>(&n), sizeof n, target.m_rank);
            if (n == 0)
                return;
            std::vector<unsigned char>& bytes = world.sendBuffer();
            for (const auto& column : fluid->particleColumns().buffers()) {
                if (!isTransferred(*column))
                    continue;
                bytes.resize(n * column->itemSize());
                ParallelUtils::OpList<> list(threadsFor(n));
                column->filterByIndices(indices.data(), n, reinterpret_cast<char*>(bytes.data()), &list);
                list.execute();
                if (!bytes.empty())
                    backend.sendData(bytes.data(), bytes.size(), target.m_rank);
            }
        };
        const auto receive = [&, fluid](const MPI::WorkerNode& source) {
            const MPI::WorkerNode& own = world.workerNodes()[ownIndex];
            if (!requested && !fluid->m_hasTeleportedParticles
                && !overlapsGrown(own.m_ownershipAABB, source.m_previousOwnershipAABB, margin))
                return;
            receiveParticles(world, fluid, source.m_rank);
        };
        world.queueSynchronizeWithAllNodes(send, receive);
    }
    world.waitForMessages(label);

    markParticlesOutside(fluid, world.ownWorkerNode().m_ownershipAABB);
    fluid->setSortingConsistentWithCollider(false, false);
    fluid->m_mpiRedistributionRequested = false;
}

void migrate(MPI::World& world, ParticleSolver* fluid)
{
    MPI::ParticleObject* object = fluid->getMpiDefaultParticleObject();
    if (!object)
        return;
    std::vector<std::uint32_t> indices;
    std::size_t migrated = 0;
    const bool distributed = world.implementation().supportsDistributedComputation();
    for (MPI::ParticleNeighborNode& node : object->m_neighbors) {
        const Math::vec3f* positions = positionsOf(fluid);
        const std::vector<std::uint32_t>& candidates = node.m_sendIndices;
        const AABB box = node.m_worker->m_ownershipAABB;
        indices.clear();
        ParallelUtils::filter_copy(
            candidates.size(), [&](std::size_t k) { return MPI::ownsPosition(box, positions[candidates[k]].data()); },
            [&indices](std::size_t count, auto&) { indices.resize(count); },
            [&](std::size_t k, std::size_t at, auto&) { indices[at] = candidates[k]; });
        if (!indices.empty())
            packParticles(world, fluid, indices);

        if (distributed) {
            const std::uint32_t own = world.ownNodeRank();
            const std::uint32_t peer = node.m_worker->m_rank;
            const auto count = static_cast<std::uint32_t>(indices.size());
            world.queueRunInMPIThread([&world, fluid, own, peer, count] {
                if (own < peer) {
                    sendPackedParticles(world, fluid, count, peer);
                    receiveParticles(world, fluid, peer);
                } else if (own > peer) {
                    receiveParticles(world, fluid, peer);
                    sendPackedParticles(world, fluid, count, peer);
                }
            });
            world.waitForMessages("Synchronizing remote solver data.");
        }

        std::uint8_t* states = fluid->particleStates();
        const std::uint32_t* sent = indices.data();
        const auto sentCount = static_cast<std::ptrdiff_t>(indices.size());
#pragma omp parallel for schedule(static)
        for (std::ptrdiff_t k = 0; k < sentCount; ++k)
            states[sent[k]] = ParticleSolver::kFlagDeleted;
        migrated += indices.size();
    }
    if (migrated != 0)
        fluid->setSortingConsistentWithCollider(false, false);
}

/// The particles of the worker objects that are not marked deleted, wherever they lie: the ownership boxes tile all
/// of space, so each has an owner. A position that is not a number has none; such a particle is deleted as invalid
/// by the grid build of this step on any worker count, so it counts neither before nor after the hand-over.
std::uint64_t liveWorkerParticles(const std::vector<ParticleSolver*>& fluids)
{
    std::uint64_t live = 0;
    for (ParticleSolver* fluid : fluids) {
        if (!fluid->isMpiWorkerObject())
            continue;
        const std::uint8_t* states = fluid->particleStates();
        const Math::vec3f* positions = positionsOf(fluid);
        const auto count = static_cast<std::ptrdiff_t>(fluid->getNumParticles());
        std::uint64_t own = 0;
#pragma omp parallel for schedule(static) reduction(+ : own)
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const Math::vec3f& p = positions[i];
            const bool number = !std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2]);
            own += states[i] != ParticleSolver::kFlagDeleted && number ? 1u : 0u;
        }
        live += own;
    }
    return live;
}

/// The live particles of all workers before and after the hand-over.
struct HandOverCounts
{
    std::uint64_t m_before = 0;
    std::uint64_t m_after = 0;
};

std::string boxText(const AABB& box)
{
    std::stringstream text;
    text << "aabb(MinPos: " << box.min() << ", MaxPos: " << box.max() << ")";
    return text.str();
}

} // namespace

void Collider::updateMpiPartitioning(bool loadBalancing)
{
    const auto start = std::chrono::system_clock::now();
    MPI::World& world = *MPI::World::Instance();
    world.waitForMessages("updateMpiPartitioning preparation");

    std::uint64_t total = 0;
    for (ParticleSolver* fluid : m_fluids) {
        if (!fluid->isMpiWorkerObject())
            continue;
        total += fluid->getNumParticles();
        fluid->updateMpiQueryRadii();
    }
    world.ownWorkerNode().m_numFluidParticles = static_cast<double>(total);
    const bool distributed = world.implementation().supportsDistributedComputation();

    bool rebuilt = false;
    if (loadBalancing)
        rebuilt = world.performLoadBalancing(scene());

    // Only a redistribution deletes the particles outside the own box without handing them over one by one; a
    // migration deletes just what it sent. So the particles are counted only when one runs, which every worker
    // decides alike (a changed tree, a loaded frame).
    bool redistributing = false;
    for (const ParticleSolver* fluid : m_fluids)
        redistributing
            = redistributing || (fluid->isMpiWorkerObject() && (fluid->m_mpiRedistributionRequested || rebuilt));
    const bool counting = distributed && redistributing;
    HandOverCounts counts;
    if (counting)
        counts.m_before = liveWorkerParticles(m_fluids);

    if (world.implementation().verboseLogging()) {
        qInfo().noquote() << "ownership AABBs: ";
        for (const MPI::WorkerNode& node : world.workerNodes())
            qInfo().noquote() << QString::fromStdString(
                std::to_string(node.m_rank) + " " + boxText(node.m_ownershipAABB));
    }

    for (std::size_t i = 0; i < m_fluids.size(); ++i) {
        ParticleSolver* fluid = m_fluids[i];
        if (!fluid->isMpiWorkerObject())
            continue;
        const std::size_t count = fluid->getNumParticles();
        if (fluid->m_mpiRedistributionRequested || rebuilt)
            redistribute(world, fluid, count);
        else
            migrate(world, fluid);
    }

    // The hand-over neither makes nor deletes particles: a sum that changed lost (or doubled) particles between the
    // workers, and the run stops on every worker alike before a frame with them is written.
    if (counting) {
        counts.m_after = liveWorkerParticles(m_fluids);
        HandOverCounts all;
        world.queueReduceGlobally(counts, all, [](const HandOverCounts& a, const HandOverCounts& b) {
            return HandOverCounts { a.m_before + b.m_before, a.m_after + b.m_after };
        });
        world.waitForMessages("Collider: Count handed-over particles");
        if (all.m_before != all.m_after)
            throwCritical<std::runtime_error>("The workers held " + std::to_string(all.m_before)
                + " particles before handing them over to the workers that own their positions and "
                + std::to_string(all.m_after) + " after it: particles were "
                + (all.m_after < all.m_before ? "lost" : "doubled") + " between the workers.");
    }

    world.updateNeighborNodes();

    if (m_mpiPartitioningTimingStatistic) {
        m_mpiPartitioningTimingStatistic->updateForAverageReduction();
        m_mpiPartitioningTimingStatistic->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
    }
}

} // namespace Merix::Core
