#include "core/distribution/particle_object.h"

#include "core/buffers/buffer_set.h"
#include "core/distribution/mpi_pair_exchange.h"
#include "core/distribution/mpi_world.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Merix::Core::MPI {

SynchronizationDomain::SynchronizationDomain()
{
    World::Instance()->registerSynchronizationDomain(this);
}

SynchronizationDomain::~SynchronizationDomain()
{
    if (m_registered)
        World::Instance()->unregisterSynchronizationDomain(this);
}

ParticleObject::ParticleObject(std::string name, BufferSet* sourceSet, BufferSet* targetSet)
    : m_name(std::move(name))
    , m_sourceSet(sourceSet)
    , m_targetSet(targetSet)
{ }

ParticleObject::~ParticleObject() = default;

PairExchangeInterface::~PairExchangeInterface() = default;

void ParticleObject::setMPINeighbors(const std::vector<WorkerNode*>& nodes)
{
    m_neighbors.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        ParticleNeighborNode& node = m_neighbors[i];
        node.m_worker = nodes[i];
        node.m_sendIndices.clear();
        node.m_receiveIndices.clear();
        node.m_receivedIds.clear();
    }
    if (World::Instance()->implementation().verboseLogging()) {
        std::string text = "Neighbors for " + m_name + ": ";
        for (const WorkerNode* worker : nodes)
            text += std::to_string(worker->m_rank) + " ";
        qInfo() << QString::fromStdString(text);
    }
}

BackgroundWorker::Future ParticleObject::queueSyncNeighborParticles(const std::string& bufferName)
{
    BufferSet::AbstractBuffer* source = m_sourceSet->findBuffer(bufferName);
    if (!source)
        throwCritical<std::invalid_argument>("Buffer " + bufferName + " does not exist!");
    if (!source->isEnabled())
        throwCritical<std::runtime_error>(bufferName + " is disabled while sending!");
    BufferSet::AbstractBuffer* target = m_targetSet->findBuffer(bufferName);
    if (!target)
        throwCritical<std::invalid_argument>("Buffer " + bufferName + " does not exist!");
    if (!target->isEnabled())
        m_targetSet->setBufferEnabled(target, true);

    World& world = *World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return {};
    return world.queueRunInMPIThread([this, source, target, &world] {
        if (!world.implementation().supportsDistributedComputation())
            return;
        const std::uint32_t own = world.ownNodeRank();
        // A backend that moves both directions at once lets the two transfers overlap; the blocking pair in rank
        // order puts both of them on each worker's path.
        auto* pair = dynamic_cast<PairExchangeInterface*>(&world.implementation());
        for (ParticleNeighborNode& node : m_neighbors) {
            const std::uint32_t peer = node.m_worker->m_rank;
            if (pair && own != peer) {
                exchangeWithNeighbor(*pair, source, target, node);
            } else if (own < peer) {
                sendFilteredBuffer(source, node);
                receiveAndMapBuffer(target, node);
            } else if (own > peer) {
                // The same messages in the same order, but packed before the neighbour's items arrive and
                // scattered after the own went out: the neighbour, which sent first, waits for neither.
                std::vector<unsigned char>& packed = world.sendBuffer();
                const bool sends = packFilteredBuffer(source, node, packed);
                if (!node.m_receiveIndices.empty()) {
                    m_receivedBytes.resize(node.m_receiveIndices.size() * target->itemSize());
                    world.implementation().receiveData(m_receivedBytes.data(), m_receivedBytes.size(), peer);
                }
                if (sends)
                    world.implementation().sendData(packed.data(), packed.size(), peer);
                if (!node.m_receiveIndices.empty())
                    scatterReceivedItems(target, node, m_receivedBytes);
            }
        }
    });
}

bool ParticleObject::packFilteredBuffer(
    BufferSet::AbstractBuffer* buffer, const ParticleNeighborNode& node, std::vector<unsigned char>& bytes)
{
    if (node.m_sendIndices.empty())
        return false;
    const std::size_t count = node.m_sendIndices.size();
    bytes.resize(count * buffer->itemSize());
    ParallelUtils::OpList<> list(1);
    buffer->filterByIndices(node.m_sendIndices.data(), count, reinterpret_cast<char*>(bytes.data()), &list);
    list.execute();
    return true;
}

void ParticleObject::exchangeWithNeighbor(PairExchangeInterface& pair, BufferSet::AbstractBuffer* source,
    BufferSet::AbstractBuffer* target, ParticleNeighborNode& node)
{
    World& world = *World::Instance();
    std::vector<unsigned char>& packed = world.sendBuffer();
    const bool sends = packFilteredBuffer(source, node, packed);
    const std::size_t receiveBytes = node.m_receiveIndices.size() * target->itemSize();
    if (!sends && receiveBytes == 0)
        return;
    m_receivedBytes.resize(receiveBytes);
    pair.exchangeData(sends ? packed.data() : nullptr, sends ? packed.size() : 0,
        receiveBytes ? m_receivedBytes.data() : nullptr, receiveBytes, node.m_worker->m_rank);
    if (receiveBytes != 0)
        scatterReceivedItems(target, node, m_receivedBytes);
}

void ParticleObject::sendFilteredBuffer(BufferSet::AbstractBuffer* buffer, ParticleNeighborNode& node)
{
    World& world = *World::Instance();
    std::vector<unsigned char>& bytes = world.sendBuffer();
    if (packFilteredBuffer(buffer, node, bytes))
        world.implementation().sendData(bytes.data(), bytes.size(), node.m_worker->m_rank);
}

void ParticleObject::receiveAndMapBuffer(BufferSet::AbstractBuffer* buffer, ParticleNeighborNode& node)
{
    if (node.m_receiveIndices.empty())
        return;
    World& world = *World::Instance();
    std::vector<unsigned char>& bytes = world.sendBuffer();
    bytes.resize(node.m_receiveIndices.size() * buffer->itemSize());
    world.implementation().receiveData(bytes.data(), bytes.size(), node.m_worker->m_rank);
    scatterReceivedItems(buffer, node, bytes);
}

void ParticleObject::scatterReceivedItems(
    BufferSet::AbstractBuffer* buffer, const ParticleNeighborNode& node, std::vector<unsigned char>& bytes)
{
    const std::size_t itemSize = buffer->itemSize();
    const std::size_t count = node.m_receiveIndices.size();
    // An id the collider could not map, or an index beyond the column, has no item to overwrite: the record is
    // dropped rather than written over another particle.
    const std::size_t size = buffer->size();
    const std::uint32_t* indices = node.m_receiveIndices.data();
    std::size_t valid = 0;
    for (std::size_t k = 0; k < count; ++k)
        valid += indices[k] < size ? 1 : 0;
    if (valid != count) {
        m_validIndices.clear();
        for (std::size_t k = 0; k < count; ++k) {
            if (indices[k] >= size)
                continue;
            std::memmove(bytes.data() + m_validIndices.size() * itemSize, bytes.data() + k * itemSize, itemSize);
            m_validIndices.push_back(indices[k]);
        }
        indices = m_validIndices.data();
    }
    if (valid == 0)
        return;
    ParallelUtils::OpList<> list(1);
    buffer->scatterItems(indices, valid, reinterpret_cast<char*>(bytes.data()), &list);
    list.execute();
}

ParticleNeighborNode* ParticleObject::findNeighbor(std::uint32_t rank)
{
    for (ParticleNeighborNode& node : m_neighbors)
        if (node.m_worker && node.m_worker->m_rank == rank)
            return &node;
    return nullptr;
}

void ParticleObject::pruneEmptyNeighbors()
{
    std::erase_if(m_neighbors,
        [](const ParticleNeighborNode& node) { return node.m_sendIndices.empty() && node.m_receiveIndices.empty(); });
}

} // namespace Merix::Core::MPI
