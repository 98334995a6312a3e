#pragma once

#include "core/buffers/buffer_set.h"
#include "core/workers/synchronization_domain.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core::MPI {

class PairExchangeInterface;

/// One neighbouring worker of a particle object and the lists of the halo exchange with it.
struct ParticleNeighborNode
{
    /// Receive index of a received item that has no place in the target set: the item is dropped.
    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

    WorkerNode* m_worker = nullptr;
    /// Indices of own particles sent to the neighbour, in sending order.
    std::vector<std::uint32_t> m_sendIndices;
    /// For the i-th item the neighbour sends, its index in the target set (kNoIndex: dropped).
    std::vector<std::uint32_t> m_receiveIndices;
    /// The particle IDs the neighbour sent, in its order.
    std::vector<std::uint32_t> m_receivedIds;
};

/// The halo-exchange object of one particle solver: sends the items of its own set at each neighbour's send
/// list and scatters the items it receives into the set of remote particles.
class ParticleObject : public SynchronizationDomain
{
public:
    ParticleObject(std::string name, BufferSet* sourceSet, BufferSet* targetSet);
    ~ParticleObject() override;

    /// One node per given worker, in the given order, with empty lists.
    void setMPINeighbors(const std::vector<WorkerNode*>& nodes) override;
    /// Checks the column in both sets (enabling the target's), then with distributed computation queues the
    /// exchange with every neighbour, the lower rank sending first. Without it the future is done at once.
    virtual BackgroundWorker::Future queueSyncNeighborParticles(const std::string& bufferName);

    /// Packs the column's items at the node's send list and sends them; nothing for an empty list. MPI thread.
    void sendFilteredBuffer(BufferSet::AbstractBuffer* buffer, ParticleNeighborNode& node);
    /// Receives the node's items and writes item k at receive index k; entries that are kNoIndex or lie outside
    /// the column are skipped. Nothing for an empty list. MPI thread.
    void receiveAndMapBuffer(BufferSet::AbstractBuffer* buffer, ParticleNeighborNode& node);
    /// The node of the worker of that rank, or null.
    ParticleNeighborNode* findNeighbor(std::uint32_t rank);
    /// Drops the nodes whose send and receive lists are both empty, keeping the others' order.
    void pruneEmptyNeighbors();

    const std::string& name() const { return m_name; }
    BufferSet* sourceSet() const { return m_sourceSet; }
    BufferSet* targetSet() const { return m_targetSet; }

    std::vector<ParticleNeighborNode> m_neighbors;

private:
    /// Packs the column's items at the node's send list into `bytes`; false (and nothing packed) for an empty list.
    bool packFilteredBuffer(
        BufferSet::AbstractBuffer* buffer, const ParticleNeighborNode& node, std::vector<unsigned char>& bytes);
    /// Packs, moves both directions through the backend's pair exchange, then scatters; the same bytes as the
    /// blocking pair.
    void exchangeWithNeighbor(PairExchangeInterface& pair, BufferSet::AbstractBuffer* source,
        BufferSet::AbstractBuffer* target, ParticleNeighborNode& node);
    /// Writes item k of `bytes` at the node's receive index k, with the skip rule of receiveAndMapBuffer.
    void scatterReceivedItems(
        BufferSet::AbstractBuffer* buffer, const ParticleNeighborNode& node, std::vector<unsigned char>& bytes);

    std::string m_name;
    BufferSet* m_sourceSet;
    BufferSet* m_targetSet;
    /// Receive indices that survive the skip rule, when some do not; MPI thread only.
    std::vector<std::uint32_t> m_validIndices;
    /// The items a neighbour sent, while the world's exchange buffer holds the own; MPI thread only.
    std::vector<unsigned char> m_receivedBytes;
};

} // namespace Merix::Core::MPI
