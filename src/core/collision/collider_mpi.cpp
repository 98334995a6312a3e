// The collider's share of a distributed run: handing fluid particles to the worker that owns their position
// (Collider::updateMpiPartitioning) and setting up the halo exchange of the fluids' border particles
// (BVHCollider::setupFluidMpiSynchronization).

#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/parallel/sort.h"
#include "core/parallel/thread_information.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/halo_send_lists.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/precise_timer.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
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

const Math::vec3f* positionsOf(ParticleSolver* fluid)
{
    return static_cast<const Math::vec3f*>(fluid->particleColumns().getRawBuffer("Position")->data());
}

/// Grows the set by `count`, reporting a failed allocation in the system's words.
void growParticles(ParticleSolver* fluid, std::size_t count)
{
    try {
        fluid->particleColumns().resize(count);
    } catch (const std::bad_alloc&) {
        logCritical(fluid->objectName().toStdString() + " is trying to allocate more memory than the system provides.");
        throw;
    }
}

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

    bool rebuilt = false;
    if (loadBalancing)
        rebuilt = world.performLoadBalancing(scene());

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

    world.updateNeighborNodes();

    if (m_mpiPartitioningTimingStatistic) {
        m_mpiPartitioningTimingStatistic->updateForAverageReduction();
        m_mpiPartitioningTimingStatistic->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
    }
}

// The halo exchange set-up.

namespace {

using IdIndexPair = BVHColliderImpl::IdIndexPair;
using IndexList = std::vector<std::uint32_t>;

struct CachedFluidData
{
    std::uint64_t m_fluidIndex = 0;
    std::vector<IdIndexPair> m_idIndexMap;
    /// Per worker rank: (count, first) of the particles received from it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_receivedRanges;
};

/// Appends the particle indices of `node`'s subtree whose position lies in the closed box, left before right.
void collectInBox(const BVHNode* node, const AABB& box, const Math::vec3f* positions, IndexList& out)
{
    while (node->m_aabb.intersects(box)) {
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                if (box.isInside(positions[i]))
                    out.push_back(i);
            return;
        }
        collectInBox(node->m_left, box, positions, out);
        node = node->m_right;
    }
}

AABB grownBox(const AABB& box, float r)
{
    return AABB(box.min() - Math::vec3f(r, r, r), box.max() + Math::vec3f(r, r, r));
}

struct LocalIndices
{
    IndexList operator()(int) const { return {}; }
};

using IndexListQueue = ParallelUtils::OpList<unsigned char, LocalIndices>;

} // namespace

void appendSendListQueue(const ParticleBVH& tree, const Math::vec3f* positions, const AABB& box,
    std::vector<std::uint32_t>* out, std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues)
{
    const std::vector<BVHNode*>& chunks = tree.nodeChunks();
    auto queue = std::make_unique<IndexListQueue>(chunks.size() >= 2 ? OMP::get_max_threads() : 1);
    if (!chunks.empty()) {
        // Static split: each thread walks a contiguous run of chunks, so the ordered fold keeps tree order.
        queue->mapWithLocalData(chunks.size(), [&chunks, box, positions](std::size_t k, IndexList& local) {
            collectInBox(chunks[k], box, positions, local);
        });
    }
    queue->addFold(
        [out](IndexList& local) { out->insert(out->end(), local.begin(), local.end()); }, ParallelUtils::FoldOrdered);
    queues.push_back(std::move(queue));
}

void BVHCollider::setupFluidMpiSynchronization(double time)
{
    MPI::World& world = *MPI::World::Instance();
    const bool distributed = world.implementation().supportsDistributedComputation();

    // Step 1: the fluids that take part.
    std::vector<CachedFluidData> records;
    for (std::size_t i = 0; i < m_fluids.size(); ++i) {
        ParticleSolver* remote = m_fluids[i]->mpiRemoteObject();
        if (!remote)
            continue;
        if (m_fluidObjects[i]->m_isInactive) {
            if (remote->getNumParticles() != 0) {
                remote->particleColumns().resize(0);
                remote->onNumParticlesChanged(true);
            }
            updateFluidBVH(remote->m_colliderIndex, time, false);
            continue;
        }
        records.push_back({ i, {}, {} });
    }

    // Step 2: the send lists, walked chunk by chunk through each fluid's tree.
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        for (const CachedFluidData& record : records) {
            ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
            fluid->mpiRemoteObject()->setSortingConsistentWithCollider(false, false);
            MPI::ParticleObject* big = fluid->getMpiBigParticleObject();
            if (!big)
                continue;
            for (MPI::ParticleNeighborNode& node : big->m_neighbors)
                node.m_sendIndices.clear();
            const ParticleBVH& tree = m_fluidObjects[record.m_fluidIndex]->m_bvh;
            // Refused before any node is looked at, also without neighbours.
            tree.nodeChunks();
            const auto r = static_cast<float>(big->queryRadius());
            const Math::vec3f* positions = positionsOf(fluid);
            for (MPI::ParticleNeighborNode& node : big->m_neighbors)
                appendSendListQueue(
                    tree, positions, grownBox(node.m_worker->m_ownershipAABB, r), &node.m_sendIndices, queues);
        }
        if (!queues.empty())
            ParallelUtils::mergedExecution(queues);
    }

    // Visits the taking-part fluids that have a big particle object: record, fluid, its remote copy, that object.
    const auto forEachExchanging = [this, &records](auto&& visit) {
        for (CachedFluidData& record : records) {
            ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
            if (MPI::ParticleObject* big = fluid->getMpiBigParticleObject())
                visit(record, fluid, fluid->mpiRemoteObject(), big);
        }
    };

    // Step 3: counts and IDs, on the MPI thread.
    const std::uint32_t ownRank = world.ownNodeRank();
    const std::size_t numWorkers = world.workerNodes().size();
    for (CachedFluidData& record : records)
        record.m_receivedRanges.assign(numWorkers, { 0, 0 });
    const auto exchangeColumn = [forEachExchanging, &world, ownRank](const char* name) {
        forEachExchanging(
            [&](CachedFluidData& record, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
                BufferSet::AbstractBuffer* source = fluid->particleColumns().getRawBuffer(name);
                BufferSet::AbstractBuffer* target = remote->particleColumns().getRawBuffer(name);
                for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                    const std::uint32_t peer = node.m_worker->m_rank;
                    const auto receive = [&] {
                        const auto [count, first] = record.m_receivedRanges[peer];
                        const std::size_t size = target->size();
                        const std::size_t items = size > first ? std::min<std::size_t>(count, size - first) : 0;
                        if (items != 0)
                            world.implementation().receiveData(
                                static_cast<unsigned char*>(target->data()) + first * target->itemSize(),
                                items * target->itemSize(), peer);
                    };
                    if (ownRank < peer) {
                        big->sendFilteredBuffer(source, node);
                        receive();
                    } else if (peer < ownRank) {
                        receive();
                        big->sendFilteredBuffer(source, node);
                    }
                }
            });
    };
    const std::string label = "Collider: Exchange border particles";
    if (distributed) {
        world.queueRunInMPIThread([forEachExchanging, &world, ownRank, exchangeColumn] {
            MPI::WorldInterface& backend = world.implementation();
            forEachExchanging(
                [&](CachedFluidData& record, ParticleSolver*, ParticleSolver* remote, MPI::ParticleObject* big) {
                    std::uint64_t total = 0;
                    for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                        const std::uint32_t peer = node.m_worker->m_rank;
                        if (peer == ownRank || peer >= record.m_receivedRanges.size())
                            continue;
                        auto own = static_cast<std::uint32_t>(node.m_sendIndices.size());
                        std::uint32_t received = 0;
                        if (ownRank < peer) {
                            backend.sendData(reinterpret_cast<unsigned char*>(&own), sizeof own, peer);
                            backend.receiveData(reinterpret_cast<unsigned char*>(&received), sizeof received, peer);
                        } else {
                            backend.receiveData(reinterpret_cast<unsigned char*>(&received), sizeof received, peer);
                            backend.sendData(reinterpret_cast<unsigned char*>(&own), sizeof own, peer);
                        }
                        record.m_receivedRanges[peer] = { received, total };
                        total += received;
                    }
                    if (total != remote->getNumParticles()) {
                        growParticles(remote, total);
                        remote->onNumParticlesChanged(false);
                    }
                });
            exchangeColumn("ID");
        });
    }
    world.waitForMessages(label);

    // Step 4: positions, while step 5 reads the received IDs.
    if (distributed)
        world.queueRunInMPIThread([exchangeColumn] { exchangeColumn("Position"); });

    // Step 5: each neighbour's received IDs.
    forEachExchanging([](CachedFluidData& record, ParticleSolver*, ParticleSolver* remote, MPI::ParticleObject* big) {
        const auto* ids = static_cast<const std::uint32_t*>(remote->particleColumns().getRawBuffer("ID")->data());
        const std::size_t size = remote->getNumParticles();
        for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
            node.m_receivedIds.clear();
            const std::uint32_t peer = node.m_worker->m_rank;
            if (peer >= record.m_receivedRanges.size())
                continue;
            const auto [count, first] = record.m_receivedRanges[peer];
            if (count > 0 && first < size)
                node.m_receivedIds.assign(ids + first, ids + std::min<std::size_t>(first + count, size));
        }
    });
    world.waitForMessages("Collider: Exchange border particles 3");

    // Step 6: the remote trees and the ID-to-index maps.
    Sort& sort = InlineSingleton<Sort>::Instance();
    SceneContext* owner = sceneContext();
    const auto sortThreads = static_cast<std::uint32_t>(owner ? owner->threadInformation().threads() : 1);
    for (CachedFluidData& record : records) {
        ParticleSolver* remote = m_fluids[record.m_fluidIndex]->mpiRemoteObject();
        updateFluidBVH(remote->m_colliderIndex, time, true);
        const std::size_t count = remote->getNumParticles();
        record.m_idIndexMap.resize(count);
        const auto* ids = static_cast<const std::uint32_t*>(remote->particleColumns().getRawBuffer("ID")->data());
        {
            ParallelUtils::OpList<> list(count > 1000 ? OMP::get_max_threads() : 1);
            IdIndexPair* map = record.m_idIndexMap.data();
            list.map(count, [map, ids](std::size_t i) { map[i] = { ids[i], static_cast<std::uint32_t>(i) }; });
            list.execute();
        }
        sort.sort(record.m_idIndexMap.begin(), record.m_idIndexMap.end(), sortThreads, std::less<IdIndexPair>());
    }

    // Step 7: the receive lists, and both lists of the default particle objects.
    std::atomic<std::size_t> missing { 0 };
    std::atomic<std::size_t> doubled { 0 };
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        forEachExchanging(
            [&](CachedFluidData& record, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
                if (!fluid->getMpiDefaultParticleObject())
                    return;
                const std::size_t remoteCount = remote->getNumParticles();
                const int threads = remoteCount > 1000 ? OMP::get_max_threads() : 1;
                const std::vector<IdIndexPair>& map = record.m_idIndexMap;
                for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                    // An ID without exactly one match keeps an index that the exchange skips, never particle 0.
                    node.m_receiveIndices.assign(node.m_receivedIds.size(), MPI::ParticleNeighborNode::kNoIndex);
                    auto queue = std::make_unique<ParallelUtils::OpList<>>(threads);
                    if (!node.m_receivedIds.empty()) {
                        const std::uint32_t* received = node.m_receivedIds.data();
                        std::uint32_t* receiveIndices = node.m_receiveIndices.data();
                        queue->map(node.m_receivedIds.size(),
                            [&map, received, receiveIndices, &missing, &doubled](std::size_t i) {
                                const auto lower = std::lower_bound(map.begin(), map.end(), received[i]);
                                const auto upper = std::upper_bound(lower, map.end(), received[i]);
                                if (upper - lower == 1)
                                    receiveIndices[i] = lower->m_index;
                                else if (lower == upper)
                                    missing.fetch_add(1, std::memory_order_relaxed);
                                else
                                    doubled.fetch_add(1, std::memory_order_relaxed);
                            });
                    }
                    queues.push_back(std::move(queue));
                }
            });
        if (!queues.empty())
            ParallelUtils::mergedExecution(queues);
    }
    // The default object's lists: the big object's lists cut to the default radius, order kept.
    forEachExchanging([&](CachedFluidData&, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
        MPI::ParticleObject* def = fluid->getMpiDefaultParticleObject();
        if (!def || big == def)
            return;
        const auto radius = static_cast<float>(def->queryRadius());
        const AABB ownBox = grownBox(world.ownWorkerNode().m_ownershipAABB, radius);
        const Math::vec3f* remotePositions = positionsOf(remote);
        const Math::vec3f* ownPositions = positionsOf(fluid);
        const std::size_t remoteCount = remote->getNumParticles();
        for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
            MPI::ParticleNeighborNode* d = def->findNeighbor(node.m_worker->m_rank);
            if (!d)
                continue;
            const IndexList& receiveIndices = node.m_receiveIndices;
            ParallelUtils::filter_copy(
                receiveIndices.size(),
                [&](std::size_t k) {
                    return receiveIndices[k] < remoteCount && ownBox.isInside(remotePositions[receiveIndices[k]]);
                },
                [d](std::size_t count, auto&) { d->m_receiveIndices.resize(count); },
                [&](std::size_t k, std::size_t at, auto&) { d->m_receiveIndices[at] = receiveIndices[k]; });
            const IndexList& sendIndices = node.m_sendIndices;
            const AABB peerBox = grownBox(node.m_worker->m_ownershipAABB, radius);
            ParallelUtils::filter_copy(
                sendIndices.size(), [&](std::size_t k) { return peerBox.isInside(ownPositions[sendIndices[k]]); },
                [d](std::size_t count, auto&) { d->m_sendIndices.resize(count); },
                [&](std::size_t k, std::size_t at, auto&) { d->m_sendIndices[at] = sendIndices[k]; });
        }
    });
    if (missing.load() != 0)
        logCritical("Could not find id in id to index map!");
    if (doubled.load() != 0)
        logCritical("Found id multiple times in id to index map!");

    // Step 8: neighbours with nothing to exchange go.
    for (const CachedFluidData& record : records) {
        ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
        if (MPI::ParticleObject* big = fluid->getMpiBigParticleObject())
            big->pruneEmptyNeighbors();
        if (MPI::ParticleObject* def = fluid->getMpiDefaultParticleObject())
            def->pruneEmptyNeighbors();
    }
}

} // namespace Merix::Core
