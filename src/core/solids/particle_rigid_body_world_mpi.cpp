// The particle rigid-body world across MPI workers: the search for the particles of neighbouring workers' cells
// that this worker's dynamic cells need, the request exchange that tells each neighbour what to send, and the
// exchange of one buffer's values for those particles. Messages are raw little-endian integers, back to back:
//   request length (u64 L), then when L > 0 the request: entryCount (u64), then per entry rigidId (u32),
//   samplingIndex (u64), indexCount n (u64) and n particle indices (u32);
//   particle data: the named buffer's items of every requested particle, in request order, without a header.

#include "core/buffers/buffer_set.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace PrbWorldMpi {

using Synchronizer = ParticleRigidBodyWorld::MPISynchronizer;

/// Entries of a larger index count pack and unpack on all threads.
constexpr std::size_t kParallelIndexCount = 5000;
constexpr std::size_t kEntryHeaderBytes = 20;

bool distributes()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

int packingThreads(std::size_t count)
{
    return count > kParallelIndexCount ? OMP::get_max_threads() : 1;
}

/// Closed on all faces; a NaN coordinate lies nowhere.
bool holdsClosed(const AABB& box, const Math::vec3f& p)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(box.min()[axis] <= p[axis] && p[axis] <= box.max()[axis]))
            return false;
    return true;
}

bool overlapsClosed(const AABB& a, const AABB& b)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(a.max()[axis] >= b.min()[axis] && b.max()[axis] >= a.min()[axis]))
            return false;
    return true;
}

template <class T>
void appendRaw(std::vector<unsigned char>& bytes, const T& value)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

template <class T>
T readRaw(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

} // namespace PrbWorldMpi

ParticleRigidBodyWorld::MPISynchronizer::~MPISynchronizer()
{
    finishJobs();
}

void ParticleRigidBodyWorld::MPISynchronizer::finishJobs()
{
    // The jobs hold a plain pointer to this object. The world's last job comes after every job queued here, and
    // a world whose MPI thread was replaced has already run them all.
    // Called from destructors: never throws. A time-out is logged by the wait; a run that is stopping (the MPI
    // thread shut down) has its cause reported by the host, so it adds nothing here.
    MPI::World& world = *MPI::World::Instance();
    world.waitForMessagesQuietly("Finishing the rigid-body neighbour exchange");
    m_pendingSyncs.clear();
    std::lock_guard lock(m_failureMutex);
    if (!m_jobFailure.empty() && !world.shutdownRequested())
        logCritical("Dropped failure of the rigid-body neighbour exchange: " + m_jobFailure);
    m_jobFailure.clear();
}

void ParticleRigidBodyWorld::MPISynchronizer::setMPINeighbors(const std::vector<MPI::WorkerNode*>& nodes)
{
    m_neighbors.clear();
    m_neighbors.reserve(nodes.size());
    for (MPI::WorkerNode* node : nodes) {
        NeighborData record;
        record.m_worker = node;
        m_neighbors.push_back(std::move(record));
    }
}

void ParticleRigidBodyWorld::MPISynchronizer::clearSamplings()
{
    for (NeighborData& record : m_neighbors) {
        record.m_samplingsToSend.clear();
        record.m_samplingsToReceive.clear();
        record.m_numParticlesToReceive = 0;
    }
}

ParticleRigidBodyWorld::MPISynchronizer::NeighborData* ParticleRigidBodyWorld::MPISynchronizer::findResponsibleNeighbor(
    const Math::vec3f& position)
{
    for (NeighborData& record : m_neighbors)
        if (record.m_worker && MPI::ownsPosition(record.m_worker->m_ownershipAABB, position.data()))
            return &record;
    return nullptr;
}

void ParticleRigidBodyWorld::MPISynchronizer::finalizeNeighborData(SceneContext* scene)
{
    // A handful of records: counting them in parallel would cost more than it saves.
    for (NeighborData& record : m_neighbors) {
        std::uint64_t count = 0;
        for (const SamplingIndices& entry : record.m_samplingsToReceive)
            count += entry.m_indices.size();
        record.m_numParticlesToReceive = count;
    }
    if (PrbWorldMpi::distributes())
        queueJob([this, scene] { exchangeRequests(scene); });
}

void ParticleRigidBodyWorld::MPISynchronizer::queueSyncNeighborParticles(const std::string& name)
{
    BackgroundWorker::Future handle;
    if (PrbWorldMpi::distributes())
        handle = queueJob([this, name] { exchangeData(name); });
    m_pendingSyncs.insert_or_assign(name, handle);
}

void ParticleRigidBodyWorld::MPISynchronizer::waitForNeighborParticles(const std::string& name)
{
    const auto found = m_pendingSyncs.find(name);
    if (found == m_pendingSyncs.end())
        return;
    if (PrbWorldMpi::distributes())
        MPI::World::Instance()->waitForMessagesImpl(found->second, "Waiting for " + name);
    m_pendingSyncs.erase(found);
    raiseJobFailure();
}

BackgroundWorker::Future ParticleRigidBodyWorld::MPISynchronizer::queueJob(const std::function<void()>& job)
{
    m_lastJob = MPI::World::Instance()->queueRunInMPIThread([this, job] {
        try {
            job();
        } catch (const std::exception& error) {
            // Handled here: the failure is raised at the next wait of this exchange. Passed on to the MPI thread
            // it would stop every later wait of the run, this one's error included.
            std::lock_guard lock(m_failureMutex);
            if (m_jobFailure.empty())
                m_jobFailure = error.what();
        }
    });
    return m_lastJob;
}

void ParticleRigidBodyWorld::MPISynchronizer::raiseJobFailure()
{
    std::string failure;
    {
        std::lock_guard lock(m_failureMutex);
        failure.swap(m_jobFailure);
    }
    // Logged at critical level when the job failed.
    if (!failure.empty())
        throw std::runtime_error(failure);
}

void ParticleRigidBodyWorld::MPISynchronizer::exchangeRequests(SceneContext* scene)
{
    const std::uint32_t own = MPI::World::Instance()->ownNodeRank();
    for (NeighborData& record : m_neighbors) {
        const std::uint32_t rank = record.m_worker->m_rank;
        if (own < rank) {
            sendRequest(record);
            receiveRequest(record, scene);
        } else if (own > rank) {
            receiveRequest(record, scene);
            sendRequest(record);
        }
    }
}

void ParticleRigidBodyWorld::MPISynchronizer::exchangeData(const std::string& name)
{
    const std::uint32_t own = MPI::World::Instance()->ownNodeRank();
    for (NeighborData& record : m_neighbors) {
        const std::uint32_t rank = record.m_worker->m_rank;
        if (own < rank) {
            sendData(name, record);
            receiveData(name, record);
        } else if (own > rank) {
            receiveData(name, record);
            sendData(name, record);
        }
    }
}

void ParticleRigidBodyWorld::MPISynchronizer::sendRequest(const NeighborData& neighbor)
{
    std::vector<unsigned char> request;
    std::uint64_t length = 8;
    for (const SamplingIndices& entry : neighbor.m_samplingsToReceive)
        length += PrbWorldMpi::kEntryHeaderBytes + 4 * entry.m_indices.size();
    request.reserve(static_cast<std::size_t>(length));
    PrbWorldMpi::appendRaw(request, static_cast<std::uint64_t>(neighbor.m_samplingsToReceive.size()));
    for (const SamplingIndices& entry : neighbor.m_samplingsToReceive) {
        PrbWorldMpi::appendRaw(request, static_cast<std::uint32_t>(entry.m_sampling->baseRigid()->uniqueID()));
        PrbWorldMpi::appendRaw(request, static_cast<std::uint64_t>(entry.m_sampling->cellIndex()));
        PrbWorldMpi::appendRaw(request, static_cast<std::uint64_t>(entry.m_indices.size()));
        const auto* raw = reinterpret_cast<const unsigned char*>(entry.m_indices.data());
        request.insert(request.end(), raw, raw + 4 * entry.m_indices.size());
    }
    MPI::WorldInterface& backend = MPI::World::Instance()->implementation();
    const std::uint32_t rank = neighbor.m_worker->m_rank;
    backend.sendData(reinterpret_cast<unsigned char*>(&length), sizeof(length), rank);
    backend.sendData(request.data(), static_cast<unsigned long>(request.size()), rank);
}

void ParticleRigidBodyWorld::MPISynchronizer::receiveRequest(NeighborData& neighbor, SceneContext* scene)
{
    MPI::WorldInterface& backend = MPI::World::Instance()->implementation();
    const std::uint32_t rank = neighbor.m_worker->m_rank;
    std::vector<SamplingIndices>& toSend = neighbor.m_samplingsToSend;
    // A refused request leaves nothing half-resolved for the data exchanges.
    toSend.clear();
    std::uint64_t length = 0;
    backend.receiveData(reinterpret_cast<unsigned char*>(&length), sizeof(length), rank);
    if (length == 0)
        return;
    const std::string from = "Request of worker " + std::to_string(rank);
    if (length < 8) {
        // The message still has to be taken off the line.
        std::vector<unsigned char> ignored(static_cast<std::size_t>(length));
        backend.receiveData(ignored.data(), static_cast<unsigned long>(length), rank);
        throwCritical<std::runtime_error>(
            from + " is too short for its entry count (" + std::to_string(length) + " bytes).");
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length), 0);
    backend.receiveData(bytes.data(), static_cast<unsigned long>(length), rank);

    const std::size_t size = bytes.size();
    std::size_t offset = 8;
    const auto entryCount = PrbWorldMpi::readRaw<std::uint64_t>(bytes.data());
    // Every entry takes at least its header: a count beyond that cannot be met by the bytes.
    if (entryCount > (size - offset) / PrbWorldMpi::kEntryHeaderBytes)
        throwCritical<std::runtime_error>(
            from + " announces " + std::to_string(entryCount) + " entries in " + std::to_string(size) + " bytes.");
    toSend.resize(static_cast<std::size_t>(entryCount));
    for (std::size_t e = 0; e < toSend.size(); ++e) {
        const auto truncated = [&] {
            toSend.clear();
            throwCritical<std::runtime_error>(from + " is truncated: entry " + std::to_string(e) + " reaches past its "
                + std::to_string(size) + " bytes.");
        };
        if (size - offset < PrbWorldMpi::kEntryHeaderBytes)
            truncated();
        const auto rigidId = PrbWorldMpi::readRaw<std::uint32_t>(bytes.data() + offset);
        const auto cellIndex = PrbWorldMpi::readRaw<std::uint64_t>(bytes.data() + offset + 4);
        const auto indexCount = PrbWorldMpi::readRaw<std::uint64_t>(bytes.data() + offset + 12);
        offset += PrbWorldMpi::kEntryHeaderBytes;
        if (indexCount > (size - offset) / 4)
            truncated();

        auto* solid = scene ? dynamic_cast<ParticleRigid*>(scene->findNode(rigidId)) : nullptr;
        if (!solid) {
            toSend.clear();
            throwCritical<std::runtime_error>("Could not find requested rigid with id " + std::to_string(rigidId));
        }
        const std::string name = solid->objectName().toStdString();
        const std::string cellText = std::to_string(cellIndex);
        const UniformRigidSampling* level = solid->getUniformSamplingForLevel(0);
        RigidParticleSubsampling* cell = cellIndex < level->numSubsamplings()
            ? level->getSubsampling(static_cast<std::size_t>(cellIndex))
            : nullptr;
        if (!cell) {
            toSend.clear();
            throwCritical<std::runtime_error>(
                "Could not find sampling with id " + cellText + " in rigid " + name + "!");
        }
        if (!cell->isRelevant()) {
            toSend.clear();
            throwCritical<std::runtime_error>(
                "Requested sampling with id " + cellText + " in rigid " + name + " has no particles!");
        }
        SamplingIndices& entry = toSend[e];
        entry.m_sampling = cell;
        entry.m_indices.resize(static_cast<std::size_t>(indexCount));
        if (indexCount != 0)
            std::memcpy(entry.m_indices.data(), bytes.data() + offset, static_cast<std::size_t>(4 * indexCount));
        offset += static_cast<std::size_t>(4 * indexCount);
        const std::size_t particles = cell->particlesConst()->numItems();
        for (const std::uint32_t index : entry.m_indices) {
            if (index >= particles) {
                toSend.clear();
                throwCritical<std::runtime_error>("Requested particle " + std::to_string(index) + " of sampling "
                    + cellText + " in rigid " + name + " is out of range (" + std::to_string(particles)
                    + " particles).");
            }
        }
    }
    if (offset != size) {
        toSend.clear();
        throwCritical<std::runtime_error>(
            from + " holds " + std::to_string(size - offset) + " bytes after its last entry.");
    }
}

void ParticleRigidBodyWorld::MPISynchronizer::sendData(const std::string& name, NeighborData& neighbor)
{
    MPI::World& world = *MPI::World::Instance();
    std::vector<unsigned char>& transfer = world.sendBuffer();
    transfer.clear();
    for (SamplingIndices& entry : neighbor.m_samplingsToSend) {
        BufferSet::AbstractBuffer* column = entry.m_sampling->particleSet().findBuffer(name);
        if (!column)
            throwCritical<std::runtime_error>(
                "Could not find buffer " + name + " " + " in rigid sampling during MPISynchronizer::sendData.");
        const std::size_t itemSize = column->itemSize();
        const std::size_t n = entry.m_indices.size();
        const std::size_t start = transfer.size();
        transfer.resize(start + itemSize * n);
        ParallelUtils::OpList<> list(PrbWorldMpi::packingThreads(n));
        column->filterByIndices(entry.m_indices.data(), n, reinterpret_cast<char*>(transfer.data() + start), &list);
        list.execute();
    }
    if (!transfer.empty())
        world.implementation().sendData(
            transfer.data(), static_cast<unsigned long>(transfer.size()), neighbor.m_worker->m_rank);
}

void ParticleRigidBodyWorld::MPISynchronizer::receiveData(const std::string& name, NeighborData& neighbor)
{
    if (neighbor.m_numParticlesToReceive == 0 || neighbor.m_samplingsToReceive.empty())
        return;
    const std::string missing = "Could not find buffer " + name
        + " in rigid sampling during "
          "MPISynchronizer::receiveData.";
    const BufferSet::AbstractBuffer* first
        = neighbor.m_samplingsToReceive.front().m_sampling->particleSet().findBuffer(name);
    if (!first)
        throwCritical<std::runtime_error>(missing);
    const std::size_t itemSize = first->itemSize();
    MPI::World& world = *MPI::World::Instance();
    std::vector<unsigned char>& transfer = world.sendBuffer();
    transfer.resize(itemSize * static_cast<std::size_t>(neighbor.m_numParticlesToReceive));
    if (!transfer.empty())
        world.implementation().receiveData(
            transfer.data(), static_cast<unsigned long>(transfer.size()), neighbor.m_worker->m_rank);
    std::size_t offset = 0;
    for (SamplingIndices& entry : neighbor.m_samplingsToReceive) {
        BufferSet::AbstractBuffer* column = entry.m_sampling->particleSet().findBuffer(name);
        if (!column)
            throwCritical<std::runtime_error>(missing);
        if (column->itemSize() != itemSize)
            throwCritical<std::runtime_error>("Buffer item size mismatch in MPISynchronizer::receiveData!");
        const std::size_t n = entry.m_indices.size();
        ParallelUtils::OpList<> list(PrbWorldMpi::packingThreads(n));
        column->scatterItems(entry.m_indices.data(), n, reinterpret_cast<char*>(transfer.data() + offset), &list);
        list.execute();
        offset += n * itemSize;
    }
}

bool ParticleRigidBodyWorld::isRequestableCell(const RigidParticleSubsampling& cell)
{
    // Requests name a cell by its index in the first level, which is the only level the solver uses: a cell of
    // another level could not be told apart from the first level's cell of that index.
    return cell.sampling() && cell.sampling()->levelIndex() == 0;
}

void ParticleRigidBodyWorld::collectParticlesInBox(
    const BVHNode* root, const AABB& box, const Math::vec3f* positions, std::vector<std::uint32_t>& indices)
{
    const BVHNode* node = root;
    // The first child by recursion, the second by iteration.
    while (node && PrbWorldMpi::overlapsClosed(node->m_aabb, box)) {
        if (node->isInner()) {
            collectParticlesInBox(node->m_left, box, positions, indices);
            node = node->m_right;
            continue;
        }
        for (std::uint32_t k = node->m_begin; k < node->m_end; ++k)
            if (PrbWorldMpi::holdsClosed(box, positions[k]))
                indices.push_back(k);
        return;
    }
}

void ParticleRigidBodyWorld::setupMPINeighbors()
{
    RigidManager* manager = rigidManager();
    SceneContext* scene = manager ? manager->sceneContext() : nullptr;
    auto* collider = scene ? dynamic_cast<BVHCollider*>(scene->collider()) : nullptr;
    if (!collider || !PrbWorldMpi::distributes())
        return;
    const ScopedPerformanceTiming timing(createScopedPerformanceTiming("Setup MPI Neighbors", true, false));
    m_mpiSynchronizer.clearSamplings();

    MPI::World& world = *MPI::World::Instance();
    const AABB own = world.ownWorkerNode().m_ownershipAABB;
    const std::vector<ColliderObject*>& objects = collider->objectBVH().m_container.m_objects;
    std::mutex appending;
    const ParticleProvider::FilterMask filter { RigidParticleSubsampling::kRequiresForcesBit, 0u };
    MPISynchronizer& synchronizer = m_mpiSynchronizer;

    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.mapWithoutLocalData(objects.size(), [&](std::size_t k) {
        const ColliderObject* object = objects[k];
        if (object->m_type != ColliderObject::RigidSubsamplingObject || !object->m_object)
            return;
        // The cells with samples this worker counts (each sample counts on the worker whose box holds it) need
        // the pressures of the other solids' samples near them that other workers count.
        const auto* query = static_cast<const RigidParticleSubsampling*>(object->m_object);
        if (!PrbOwnership::mayOwn(own, query->leafBoundingVolume()))
            return;
        const SphRigid& solid = *query->baseRigid();
        if (solid.rigidType() != Rigid::dynamic || solid.behavior() != Node::NodeState::active)
            return;
        const AABB& reach = object->m_bvh.root()->m_aabb;
        const float radius = query->neighborQueryRadius();
        const AABB grown(
            reach.min() - Math::vec3f(radius, radius, radius), reach.max() + Math::vec3f(radius, radius, radius));
        std::vector<std::uint32_t> indices;
        std::vector<std::uint32_t> theirs;
        collider->traverseCollidingObjectLeaves(reach, radius, filter, false, [&](const ColliderObject* candidate) {
            auto* cell = static_cast<RigidParticleSubsampling*>(candidate->m_object);
            if (candidate->m_type != ColliderObject::RigidSubsamplingObject || !cell || cell->baseRigid() == &solid)
                return;
            if (PrbOwnership::ownsAll(own, cell->leafBoundingVolume()))
                return;
            if (!isRequestableCell(*cell))
                return;
            const auto* positions = static_cast<const Math::vec3f*>(
                cell->particlesConst()->getTypedBuffer<Math::vec3f>("Position")->data());
            indices.clear();
            collectParticlesInBox(candidate->m_bvh.root(), grown, positions, indices);
            if (indices.empty())
                return;
            std::sort(indices.begin(), indices.end());
            // Each sample from the worker that counts it; this worker's own are left out, no neighbour holds them.
            for (MPISynchronizer::NeighborData& record : synchronizer.neighbors()) {
                theirs.clear();
                for (const std::uint32_t index : indices)
                    if (synchronizer.findResponsibleNeighbor(positions[index]) == &record)
                        theirs.push_back(index);
                if (theirs.empty())
                    continue;
                std::lock_guard lock(appending);
                record.m_samplingsToReceive.push_back({ cell, theirs });
            }
        });
    });
    list.addBarrier();
    list.execute();

    synchronizer.finalizeNeighborData(scene);
}

} // namespace Merix::Core
