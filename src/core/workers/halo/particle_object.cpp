#include "core/workers/halo/particle_object.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/parent_id_and_level.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_pair_exchange.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <typeindex>

namespace Merix::Core::MPI {

namespace {

// The halo's pack and scatter for columns whose items travel as their plain bytes: a fixed-size copy per item,
// compiled per item size. Index lists often hold runs of consecutive particles (the collider sorts them
// spatially); a block of kHaloRunBlock entries that is one run is one copy. The block's last entry is looked at
// first, so lists without runs pay one comparison per block.
constexpr std::size_t kHaloRunBlock = 8;

/// Whether indices[0..kHaloRunBlock) are first, first + 1, ...
inline bool haloIsRunBlock(const std::uint32_t* indices)
{
    // Counted in 64 bits: a run never wraps past the largest index.
    const std::size_t first = indices[0];
    if (indices[kHaloRunBlock - 1] != first + (kHaloRunBlock - 1))
        return false;
    std::size_t differs = 0;
    for (std::size_t j = 1; j + 1 < kHaloRunBlock; ++j)
        differs |= indices[j] ^ (first + j);
    return differs == 0;
}

/// Records 0..count-1 of `out` become the items at `indices` of `items` (items of S bytes each).
template <std::size_t S>
void haloGatherItems(const unsigned char* items, const std::uint32_t* indices, std::size_t count, unsigned char* out)
{
    std::size_t k = 0;
    for (; k + kHaloRunBlock <= count; k += kHaloRunBlock) {
        if (haloIsRunBlock(indices + k)) {
            std::memcpy(out + k * S, items + static_cast<std::size_t>(indices[k]) * S, kHaloRunBlock * S);
            continue;
        }
        for (std::size_t j = k; j < k + kHaloRunBlock; ++j)
            std::memcpy(out + j * S, items + static_cast<std::size_t>(indices[j]) * S, S);
    }
    for (; k < count; ++k)
        std::memcpy(out + k * S, items + static_cast<std::size_t>(indices[k]) * S, S);
}

/// The item at indices[k] of `items` becomes record k of `in`, in list order (a repeated index keeps the last
/// record); an index not below `size` has no item and its record is dropped.
template <std::size_t S>
void haloScatterItems(
    unsigned char* items, std::size_t size, const std::uint32_t* indices, std::size_t count, const unsigned char* in)
{
    std::size_t k = 0;
    for (; k + kHaloRunBlock <= count; k += kHaloRunBlock) {
        const std::size_t first = indices[k];
        if (first + kHaloRunBlock <= size && haloIsRunBlock(indices + k)) {
            std::memcpy(items + first * S, in + k * S, kHaloRunBlock * S);
            continue;
        }
        for (std::size_t j = k; j < k + kHaloRunBlock; ++j)
            if (indices[j] < size)
                std::memcpy(items + static_cast<std::size_t>(indices[j]) * S, in + j * S, S);
    }
    for (; k < count; ++k)
        if (indices[k] < size)
            std::memcpy(items + static_cast<std::size_t>(indices[k]) * S, in + k * S, S);
}

/// Item sizes of the plain columns with a copy of their own; the others take the generic column operations.
template <class F>
bool haloVisitItemSize(std::size_t itemSize, F&& f)
{
    switch (itemSize) {
    case 1:
        f(std::integral_constant<std::size_t, 1> {});
        return true;
    case 4:
        f(std::integral_constant<std::size_t, 4> {});
        return true;
    case 8:
        f(std::integral_constant<std::size_t, 8> {});
        return true;
    case 12:
        f(std::integral_constant<std::size_t, 12> {});
        return true;
    case 16:
        f(std::integral_constant<std::size_t, 16> {});
        return true;
    case 24:
        f(std::integral_constant<std::size_t, 24> {});
        return true;
    case 32:
        f(std::integral_constant<std::size_t, 32> {});
        return true;
    case 36:
        f(std::integral_constant<std::size_t, 36> {});
        return true;
    default:
        return false;
    }
}

/// Whether the column's items are copied as their bytes by its own pack and scatter: not a list (a record owns a
/// heap block) and not a parent record (whose pack leaves its padding bytes alone).
bool haloCopiesPlainBytes(const BufferSet::AbstractBuffer& column)
{
    return !column.holdsLists() && column.typeIndex() != std::type_index(typeid(ParentIdAndLevel));
}

} // namespace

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
    const std::size_t itemSize = buffer->itemSize();
    bytes.resize(count * itemSize);
    if (haloCopiesPlainBytes(*buffer)) {
        const auto* items = static_cast<const unsigned char*>(buffer->data());
        if (haloVisitItemSize(itemSize, [&](auto size) {
                haloGatherItems<decltype(size)::value>(items, node.m_sendIndices.data(), count, bytes.data());
            }))
            return true;
    }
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
    if (haloCopiesPlainBytes(*buffer)) {
        auto* items = static_cast<unsigned char*>(buffer->data());
        const std::size_t size = buffer->size();
        if (haloVisitItemSize(itemSize, [&](auto itemBytes) {
                haloScatterItems<decltype(itemBytes)::value>(
                    items, size, node.m_receiveIndices.data(), count, bytes.data());
            }))
            return;
    }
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
