// The buffer stream writer of the set: header (with the digest of a checked stream), column selection, ordering by
// "ID" and one record per column.

#include "core/buffers/buffer_set.h"

#include "core/buffers/buffer_stream_scratch.h"
#include "core/buffers/persistent_type_id_manager.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/utility/content_digest.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_write_channel.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/serialization_utils.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace Merix::Core {

namespace {

template <class V>
void writeStreamValue(std::ostream& stream, const V& value)
{
    stream.write(reinterpret_cast<const char*>(&value), sizeof(V));
}

void checkStreamWritten(const std::ostream& stream)
{
    if (stream)
        return;
    // A file's stream knows the system's reason (a full disk, a read-only file system); other streams do not.
    const auto* file = dynamic_cast<const ChannelStreamBuffer*>(stream.rdbuf());
    const QString reason = file ? file->reason() : QString();
    throwCritical<std::runtime_error>(reason.isEmpty()
            ? std::string("Could not write the buffer stream!")
            : "Could not write the buffer stream! (" + reason.toStdString() + ")");
}

/// Threads of the writer's own parallel steps: inside an enclosing parallel region its lists run on the calling
/// thread alone, as each thread there writes a set of its own.
int writerThreads()
{
    return OMP::in_parallel_region() ? 1 : OMP::get_max_threads();
}

/// Where a checked stream's body is gathered before its digest is known: the calling thread's own, kept between
/// calls up to kKeptScratchBytes so that frame after frame reuses it.
std::vector<char>& checkedBodyScratch()
{
    thread_local std::vector<char> scratch;
    return scratch;
}

constexpr std::size_t kKeptScratchBytes = std::size_t(64) << 20;

} // namespace

void BufferSet::writeToStream(
    std::ostream& stream, std::uint32_t flags, std::uint32_t flagMask, const StreamAvailability& available)
{
    // Refused before anything is written: a failed stream, a count the header cannot hold, and a stream whose
    // byte counts could not be patched.
    checkStreamWritten(stream);
    if (m_numItems > std::numeric_limits<std::uint32_t>::max())
        throwCritical<std::runtime_error>("Buffer set has too many items for a buffer stream!");
    if (stream.tellp() == std::streampos(-1))
        throwCritical<std::runtime_error>("Buffer stream needs a seekable output stream!");

    if (flags & UNCHECKED) {
        writeStreamValue(stream, kStreamVersion);
        writeStreamBody(stream, flags, flagMask, available);
        return;
    }
    // The body is the layout of version 56 after its version word; it is gathered first, as its byte counts are
    // patched after each column and its digest is known only at its end.
    std::vector<char>& scratch = checkedBodyScratch();
    {
        SerializationUtils::MemoryWriteStream gathered(scratch);
        std::ostream body(&gathered);
        writeStreamBody(body, flags, flagMask, available);
        const auto bodyBytes = static_cast<std::uint64_t>(gathered.size());
        ContentDigest digest;
        digest.add(&bodyBytes, sizeof(bodyBytes));
        digest.add(gathered.data(), gathered.size());
        writeStreamValue(stream, kCheckedStreamVersion);
        writeStreamValue(stream, digest.value());
        writeStreamValue(stream, bodyBytes);
        stream.write(gathered.data(), static_cast<std::streamsize>(gathered.size()));
    }
    if (scratch.size() > kKeptScratchBytes)
        std::vector<char>().swap(scratch);
    checkStreamWritten(stream);
}

void BufferSet::writeStreamBody(
    std::ostream& stream, std::uint32_t flags, std::uint32_t flagMask, const StreamAvailability& available)
{
    std::vector<AbstractBuffer*> columns;
    if (flags & FORCE_ID_SERIALIZATION) {
        if (flags & ORDER_BY_ID)
            throwCritical<std::runtime_error>(
                "The FORCE_ID_SERIALIZATION flag is incompatible with the ORDER_BY_ID flag!");
        AbstractBuffer* idColumn = findBuffer("ID");
        if (!idColumn)
            throwCritical<std::runtime_error>("FORCE_ID_SERIALIZATION is enabled, but there is no ID buffer!");
        if (!idColumn->isEnabled())
            throwCritical<std::runtime_error>("FORCE_ID_SERIALIZATION is enabled, but ID buffer is disabled!");
        if ((idColumn->flags() & flagMask) != flagMask)
            columns.push_back(idColumn);
    }
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers) {
        // Pooled swap columns are scratch copies of other columns, never data of their own.
        if (column->isEnabled() && (column->flags() & flagMask) == flagMask
            && std::find(m_swapBuffers.begin(), m_swapBuffers.end(), column.get()) == m_swapBuffers.end())
            columns.push_back(column.get());
    }
    const std::size_t count = m_numItems;
    writeStreamValue(stream, static_cast<std::uint32_t>(columns.size()));
    writeStreamValue(stream, static_cast<std::uint32_t>(count));

    const bool ordered = (flags & ORDER_BY_ID) != 0;
    uint2& pairs = BufferStream::idPairScratch().items;
    if (ordered) {
        const AbstractBuffer* idColumn = findBuffer("ID");
        if (!idColumn || !idColumn->isEnabled())
            throwCritical<std::runtime_error>("ORDER_BY_ID is enabled, but there is no ID buffer!");
        const unsigned int* ids = getTypedBuffer<unsigned int>("ID")->typedData();
        pairs.resize(count);
        if (count > 0) {
            IdPair64* const out = pairs.data();
            AbstractBuffer::OpList fill(writerThreads());
            fill.mapWithoutLocalData(count, ParallelUtils::blockBody([ids, out](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    out[i] = IdPair64 { ids[i], static_cast<std::uint32_t>(i) };
            }));
            fill.execute();
            InlineSingleton<Sort>::Instance().sort(
                pairs.data(), pairs.data() + count, static_cast<std::uint32_t>(writerThreads()), std::less<IdPair64>());
        }
    }

    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    const StreamAvailability none;
    for (AbstractBuffer* column : columns) {
        const std::uint32_t typeId = registry.persistentTypeIdOfType(column->typeIndex());
        AbstractBuffer* source = column;
        if (ordered) {
            if (available)
                available(column, count);
            source = getOrCreateSwapBuffer(column);
            AbstractBuffer::OpList gather(writerThreads());
            column->reorderItemsCopy(pairs, count, source, &gather);
            gather.execute();
        }

        writeStreamValue(stream, typeId);
        const std::streampos byteCountPosition = stream.tellp();
        const auto plainBytes = static_cast<std::int64_t>(column->itemSize() * count);
        writeStreamValue(stream, plainBytes);
        // A column that a reader created from a compressed record keeps flag 4 in its own word: it must not mark
        // plain data as compressed.
        const bool compressed = (flags & COMPRESS) && column->supportsCompression();
        const std::uint32_t recordFlags = (column->flags() & ~kRecordCompressed) | (compressed ? kRecordCompressed : 0);
        writeStreamValue(stream, recordFlags);
        const std::string& name = column->name();
        writeStreamValue(stream, static_cast<std::uint32_t>(name.size()));
        stream.write(name.data(), static_cast<std::streamsize>(name.size()));

        const std::streampos dataStart = stream.tellp();
        source->writeToStream(stream, 0, count, flags, ordered ? none : available);
        checkStreamWritten(stream);
        const std::streampos dataEnd = stream.tellp();
        const std::int64_t dataBytes = dataEnd - dataStart;
        if (dataBytes != plainBytes) {
            stream.seekp(byteCountPosition);
            writeStreamValue(stream, dataBytes);
            stream.seekp(dataEnd);
        }
        checkStreamWritten(stream);
    }
}

} // namespace Merix::Core
