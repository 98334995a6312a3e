// The world's transfers of buffer sets: the gather at one worker and the sets sent between two workers.
#include "core/workers/mpi_world.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/error_reporting.h"
#include "core/utility/serialization_utils.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core::MPI {

// Gathering of buffer sets.

namespace {

/// Releases the readers blocked on a gather's stream whatever happens: a column that never arrives counts 0 items.
struct StreamFinisher
{
    BufferStreamFunc* stream;
    ~StreamFinisher()
    {
        if (stream)
            stream->finish();
    }
};

/// The columns a gather moves between workers: enabled, persistent, of plain items (a list item is a pointer into
/// its own process). The root takes those of its output set that the source set has too; the others send theirs.
bool isGatheredColumn(const BufferSet::AbstractBuffer& column)
{
    return column.isEnabled() && (column.flags() & BufferSet::kFlagPersistent) != 0 && !column.holdsLists();
}

/// Items per message of a column: pieces of at most `chunkBytes`, at least one item.
std::size_t chunkItems(std::size_t chunkBytes, std::size_t itemSize)
{
    return std::max<std::size_t>(1, chunkBytes / std::max<std::size_t>(1, itemSize));
}

} // namespace

void World::gatherBufferSet(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
    const std::function<void()>& started, std::size_t chunkBytes)
{
    if (m_workerNodes->size() > 1 && m_implementation->supportsDistributedComputation()) {
        gatherBufferSetFromWorkers(local, root, out, stream, started, chunkBytes);
        return;
    }
    if (m_ownNodeRank != root)
        return;
    if (!out)
        throwCritical<std::runtime_error>("Output BufferSet is nullptr!");
    const StreamFinisher finishStream { stream };

    const std::size_t items = local.numItems();
    std::vector<std::pair<BufferSet::AbstractBuffer*, const BufferSet::AbstractBuffer*>> columns;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& source : local.buffers()) {
        if (!source->isEnabled())
            continue;
        BufferSet::AbstractBuffer* target = out->findBuffer(source->name());
        if (!target)
            target = out->addBufferByTypeIndex(source->name(), source->typeIndex());
        else if (target->typeIndex() != source->typeIndex())
            throwCritical<std::runtime_error>("Buffer has wrong type!");
        if (!target->isEnabled())
            out->setBufferEnabled(target, true);
        columns.emplace_back(target, source.get());
    }
    out->resize(items);
    // With one worker the own items are all there is: every column is in place before the reader starts.
    for (const auto& [target, source] : columns) {
        BufferSet::copyBuffer(target, source, 0, 0, items);
        if (stream)
            stream->markAvailable(source->name(), items);
    }
    if (started)
        started();
}

void World::gatherBufferSetFromWorkers(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
    const std::function<void()>& started, std::size_t chunkBytes)
{
    const std::vector<WorkerNode> nodes = *m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    std::exception_ptr failure;
    const auto guarded = [&failure](const auto& job) {
        return [&failure, job] {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        };
    };
    const auto rethrow = [&failure] {
        if (failure)
            std::rethrow_exception(failure);
    };

    if (ownRank != root) {
        std::vector<const BufferSet::AbstractBuffer*> columns;
        for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : local.buffers())
            if (isGatheredColumn(*column))
                columns.push_back(column.get());
        queueRunInMPIThread(guarded([this, &local, &columns, root, chunkBytes] {
            auto count = static_cast<std::uint64_t>(local.numItems());
            m_implementation->sendData(reinterpret_cast<unsigned char*>(&count), sizeof(count), root);
            for (const BufferSet::AbstractBuffer* column : columns) {
                const std::size_t itemSize = column->itemSize();
                const std::size_t perChunk = chunkItems(chunkBytes, itemSize);
                // The backend's send only reads through the pointer.
                auto* items = static_cast<unsigned char*>(const_cast<void*>(column->data()));
                for (std::size_t first = 0; first < count; first += perChunk) {
                    const std::size_t n = std::min<std::size_t>(perChunk, count - first);
                    m_implementation->sendData(
                        items + first * itemSize, static_cast<unsigned long>(n * itemSize), root);
                }
            }
        }));
        waitForMessages("Sending results");
        rethrow();
        return;
    }

    if (!out)
        throwCritical<std::runtime_error>("Output BufferSet is nullptr!");
    const StreamFinisher finishStream { stream };

    // The columns every other worker sends, in the order it sends them: its own set's gathered columns, which the
    // root's own set holds alike (every worker's object is made the same way). Each goes into the output's enabled
    // column of its name; one the output does not hold is taken off the channel and dropped, so that no message is
    // taken for another column's.
    std::vector<std::pair<BufferSet::AbstractBuffer*, const BufferSet::AbstractBuffer*>> columns;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& source : local.buffers()) {
        if (!isGatheredColumn(*source))
            continue;
        BufferSet::AbstractBuffer* target = out->findBuffer(source->name());
        if (target && (!target->isEnabled() || target->holdsLists()))
            target = nullptr;
        if (target && target->itemSize() != source->itemSize())
            throwCritical<std::runtime_error>("Buffer has wrong type!");
        columns.emplace_back(target, source.get());
    }

    struct Neighbor
    {
        std::uint32_t rank;
        std::uint64_t offset;
        std::uint64_t count;
    };
    std::vector<Neighbor> neighbors;
    const std::uint64_t own = local.numItems();
    std::uint64_t total = own;
    queueRunInMPIThread(guarded([this, &nodes, &neighbors, &total, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank == ownRank)
                continue;
            std::uint64_t count = 0;
            m_implementation->receiveData(reinterpret_cast<unsigned char*>(&count), sizeof(count), node.m_rank);
            neighbors.push_back({ node.m_rank, total, count });
            total += count;
        }
    }));
    waitForMessages("Gather results 1");
    rethrow();

    out->resize(static_cast<std::size_t>(total));
    if (total == 0) {
        if (started)
            started();
        return;
    }
    for (const auto& [target, source] : columns) {
        if (!target)
            continue;
        if (&local != out)
            BufferSet::copyBuffer(target, source, 0, 0, static_cast<std::size_t>(own));
        if (stream)
            stream->markAvailable(target->name(), static_cast<std::size_t>(own));
    }
    queueRunInMPIThread(guarded([this, &columns, &neighbors, stream, chunkBytes] {
        std::vector<unsigned char> dropped;
        for (const auto& [target, source] : columns) {
            const std::size_t itemSize = source->itemSize();
            const std::size_t perChunk = chunkItems(chunkBytes, itemSize);
            auto* items = target ? static_cast<unsigned char*>(target->data()) : nullptr;
            for (const Neighbor& neighbor : neighbors) {
                for (std::uint64_t first = 0; first < neighbor.count; first += perChunk) {
                    const std::uint64_t n = std::min<std::uint64_t>(perChunk, neighbor.count - first);
                    const std::uint64_t at = neighbor.offset + first;
                    const auto bytes = static_cast<unsigned long>(n * itemSize);
                    if (!target) {
                        dropped.resize(bytes);
                        m_implementation->receiveData(dropped.data(), bytes, neighbor.rank);
                        continue;
                    }
                    m_implementation->receiveData(items + at * itemSize, bytes, neighbor.rank);
                    if (stream)
                        stream->markAvailable(target->name(), static_cast<std::size_t>(at + n));
                }
            }
        }
    }));
    // The receive job writes into the output set, the caller's stream and the lists above: a consumer that fails
    // (a frame that cannot be written) is reported only once the job has ended, the other workers' items all taken.
    std::exception_ptr consumerFailure;
    try {
        if (started)
            started();
    } catch (...) {
        consumerFailure = std::current_exception();
    }
    waitForMessages("Gather results 2");
    if (consumerFailure)
        std::rethrow_exception(consumerFailure);
    rethrow();
}

// Buffer sets between two workers.

void World::sendBufferSet(BufferSet* set, unsigned int rank)
{
    std::string bytes;
    if (set) {
        std::ostringstream stream(std::ios::out | std::ios::binary);
        set->writeToStream(stream, 0, BufferSet::kFlagPersistent);
        bytes = std::move(stream).str();
    }
    auto count = static_cast<std::uint64_t>(bytes.size());
    m_implementation->sendData(reinterpret_cast<unsigned char*>(&count), sizeof(count), rank);
    if (count != 0)
        m_implementation->sendData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(count), rank);
}

void World::receiveBufferset(
    BufferSet* set, std::uint32_t policy, std::uint32_t flagMask, std::uint32_t flagMaskAny, unsigned int rank)
{
    std::uint64_t count = 0;
    m_implementation->receiveData(reinterpret_cast<unsigned char*>(&count), sizeof(count), rank);
    if (count == 0)
        return;
    std::vector<char> bytes(static_cast<std::size_t>(count));
    m_implementation->receiveData(
        reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(count), rank);
    if (!set)
        return;
    SerializationUtils::MemoryStream block(bytes.data(), bytes.data() + bytes.size());
    std::istream stream(&block);
    set->loadFromStream(stream, static_cast<BufferSet::NewBufferLoadPolicy>(policy), flagMask, flagMaskAny, false);
}

} // namespace Merix::Core::MPI
