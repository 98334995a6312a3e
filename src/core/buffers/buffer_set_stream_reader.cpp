// The buffer stream reader of the set: header and record headers of versions 52 to 56, the checked streams whose
// digest vouches for their body, the load policies for columns the set lacks, matching items by "ID", and the two
// look-ups that only list or test a stream.

#include "core/buffers/buffer_set.h"

#include "core/buffers/buffer_stream_errors.h"
#include "core/buffers/buffer_stream_scratch.h"
#include "core/buffers/persistent_type_id_manager.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/statistics/statistics_stream.h"
#include "core/utility/content_digest.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/serialization_utils.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

constexpr std::int32_t kOldestVersion = 52;
constexpr std::int32_t kCompressedVersion = 53;
constexpr std::int32_t kNewestVersion = 56;

/// Pieces in which a stream that cannot tell its length is read or skipped: a damaged length costs no more than
/// the bytes that really arrive.
constexpr std::size_t kPieceBytes = 64 * 1024;

constexpr const char* kDamagedName = "Buffer stream is damaged: a column name is not UTF-8 text.";
constexpr const char* kDigestMismatch
    = "Buffer stream is damaged: its bytes do not match the digest it was written with.";

/// A checked stream's body is kept in the reading thread's scratch up to this size between calls.
constexpr std::size_t kKeptBodyBytes = std::size_t(64) << 20;

/// The smallest record header of a version (name bytes not counted).
std::uint64_t leastRecordHeaderBytes(std::int32_t version)
{
    return version <= kCompressedVersion ? 20 : version <= 55 ? 16 : 20;
}

/// The fewest bytes any writer stores for one column of `count` items: one byte per raw item, or one block record
/// per 8192 compressed items, each holding at least its step, a one-byte item, two counts and a bit count (17 bytes).
std::uint64_t leastColumnBytes(std::uint64_t count)
{
    return std::min(count, (count + 8191) / 8192 * 17);
}

/// The fewest bytes the data part of `count` items of `column` takes: the raw items, one length per list, or one
/// block record per compressed block.
std::uint64_t leastDataBytes(const BufferSet::AbstractBuffer& column, std::uint64_t count, bool compressed)
{
    const std::uint64_t itemSize = column.itemSize();
    if (column.holdsLists()) {
        // A list item is a pointer and two counts of the size type: 12, 16 or 24 bytes for 2-, 4- or 8-byte lengths.
        return count * ((itemSize - 8) / 2);
    }
    if (!compressed)
        return count * itemSize;
    const std::uint64_t blockSize = column.compressionBlockSize();
    return (count + blockSize - 1) / blockSize * (16 + itemSize);
}

/// The record fields, each checked as it is read: a stream too short for a field ends the read with
/// "Buffer stream ended unexpectedly!", a length beyond the bytes left (when the stream can tell them) is damage.
class RecordFields
{
public:
    explicit RecordFields(std::istream& stream)
        : m_stream(stream)
    {
        refresh();
    }

    /// Asks the stream again how many bytes are left (after a column reader consumed some).
    void refresh() { m_left = StatisticsStream::remainingBytes(m_stream); }
    const std::optional<std::uint64_t>& left() const { return m_left; }

    template <class V>
    V value()
    {
        V v {};
        take(&v, sizeof(V));
        return v;
    }

    /// `length` name bytes; more than are left is damage.
    std::string text(std::uint32_t length)
    {
        if (m_left && length > *m_left)
            BufferStream::throwDamaged();
        std::string text;
        while (text.size() < length) {
            const std::size_t offset = text.size();
            const std::size_t piece = std::min<std::size_t>(kPieceBytes, length - offset);
            text.resize(offset + piece);
            take(text.data() + offset, piece);
        }
        return text;
    }

    /// The next `length` bytes into the first `length` bytes of `into`, which grows to hold them and is never
    /// shrunk (so that a scratch reused frame after frame is not cleared each time). More than are left end the
    /// stream unexpectedly; from a stream that cannot tell its length they are read in pieces.
    void bytes(std::vector<char>& into, std::uint64_t length)
    {
        if (m_left && length > *m_left)
            BufferStream::throwEndedUnexpectedly();
        if (m_left && into.size() < length)
            into.resize(static_cast<std::size_t>(length));
        for (std::uint64_t offset = 0; offset < length;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, length - offset));
            if (into.size() < offset + piece)
                into.resize(static_cast<std::size_t>(offset + piece));
            take(into.data() + offset, piece);
            offset += piece;
        }
    }

    /// Moves past `bytes` bytes without reading them where the stream can seek; more than are left is damage.
    void skip(std::uint64_t bytes)
    {
        if (m_left) {
            if (bytes > *m_left)
                BufferStream::throwDamaged();
            if (bytes != 0 && !m_stream.seekg(static_cast<std::streamoff>(bytes), std::ios::cur))
                BufferStream::throwEndedUnexpectedly();
            *m_left -= bytes;
            return;
        }
        while (bytes > 0) {
            const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(kPieceBytes, bytes));
            m_stream.ignore(piece);
            if (m_stream.gcount() != piece)
                BufferStream::throwEndedUnexpectedly();
            bytes -= static_cast<std::uint64_t>(piece);
        }
    }

private:
    void take(void* target, std::size_t bytes)
    {
        if (m_left && bytes > *m_left)
            BufferStream::throwEndedUnexpectedly();
        if (!m_stream.read(static_cast<char*>(target), static_cast<std::streamsize>(bytes)))
            BufferStream::throwEndedUnexpectedly();
        if (m_left)
            *m_left -= bytes;
    }

    std::istream& m_stream;
    std::optional<std::uint64_t> m_left;
};

struct StreamHeader
{
    std::int32_t version = 0;
    std::uint32_t recordCount = 0;
    std::uint32_t itemCount = 0;
};

/// The body of a checked stream (BufferSet::kCheckedStreamVersion), read whole after its version word and compared
/// with its digest before any of it is used; then read as a version-56 stream after its version word.
class CheckedBody
{
public:
    explicit CheckedBody(RecordFields& fields)
    {
        const auto digest = fields.value<std::uint64_t>();
        const auto length = fields.value<std::uint64_t>();
        std::vector<char>& bytes = scratch();
        fields.bytes(bytes, length);
        ContentDigest computed;
        computed.add(&length, sizeof(length));
        computed.add(bytes.data(), static_cast<std::size_t>(length));
        if (computed.value() != digest)
            throwCritical<std::runtime_error>(kDigestMismatch);
        m_buffer.emplace(bytes.data(), bytes.data() + length);
        m_stream.emplace(&*m_buffer);
        m_fields.emplace(*m_stream);
    }
    CheckedBody(const CheckedBody&) = delete;
    CheckedBody& operator=(const CheckedBody&) = delete;
    ~CheckedBody()
    {
        m_fields.reset();
        m_stream.reset();
        m_buffer.reset();
        if (scratch().size() > kKeptBodyBytes)
            std::vector<char>().swap(scratch());
    }

    std::istream& stream() { return *m_stream; }
    RecordFields& fields() { return *m_fields; }
    /// Every byte of the body was read: the digest vouches for the body's bytes, not for a body its records do not
    /// fill.
    void checkConsumed()
    {
        m_fields->refresh();
        if (!m_fields->left() || *m_fields->left() != 0)
            BufferStream::throwDamaged();
    }

private:
    static std::vector<char>& scratch()
    {
        thread_local std::vector<char> bytes;
        return bytes;
    }

    std::optional<SerializationUtils::MemoryStream> m_buffer;
    std::optional<std::istream> m_stream;
    std::optional<RecordFields> m_fields;
};

/// The version word; an unknown version is refused.
std::int32_t readVersion(RecordFields& fields)
{
    const auto version = fields.value<std::int32_t>();
    if ((version < kOldestVersion || version > kNewestVersion) && version != BufferSet::kCheckedStreamVersion)
        throwCritical<std::runtime_error>("This file version is not supported!");
    return version;
}

/// The header after the version word (a checked stream's body is read as version 56); more records than the bytes
/// left can hold are refused.
StreamHeader readHeader(RecordFields& fields, std::int32_t version)
{
    StreamHeader header;
    header.version = version == BufferSet::kCheckedStreamVersion ? kNewestVersion : version;
    header.recordCount = fields.value<std::uint32_t>();
    header.itemCount = fields.value<std::uint32_t>();
    if (fields.left() && header.recordCount > *fields.left() / leastRecordHeaderBytes(header.version))
        BufferStream::throwDamaged();
    return header;
}

struct RecordHeader
{
    std::uint32_t typeId = 0;
    /// Versions 52 and 53 only: bytes per item.
    std::optional<std::uint32_t> itemSize;
    std::uint64_t byteCount = 0;
    std::uint32_t flags = 0;
    std::string name;
};

/// One record header of `version`; the byte count of versions 52 and 53 is item size × `itemCount`.
RecordHeader readRecordHeader(RecordFields& fields, std::int32_t version, std::uint64_t itemCount)
{
    RecordHeader record;
    if (version <= kCompressedVersion) {
        fields.value<std::int32_t>(); // reserved
        record.typeId = fields.value<std::uint32_t>();
        record.itemSize = fields.value<std::uint32_t>();
        record.byteCount = std::uint64_t(*record.itemSize) * itemCount;
    } else {
        record.typeId = fields.value<std::uint32_t>();
        if (version < kNewestVersion) {
            record.byteCount = fields.value<std::uint32_t>();
        } else {
            const auto bytes = fields.value<std::int64_t>();
            if (bytes < 0)
                BufferStream::throwDamaged();
            record.byteCount = static_cast<std::uint64_t>(bytes);
        }
    }
    record.flags = fields.value<std::uint32_t>();
    record.name = fields.text(fields.value<std::uint32_t>());
    // Names are UTF-8 text without NUL, as every writer stores them: bytes that are not were damaged, and a column
    // made under such a name would outlive the read.
    const QByteArray name = QByteArray::fromStdString(record.name);
    if (name.contains('\0') || QString::fromUtf8(name).toUtf8() != name)
        throwCritical<std::runtime_error>(kDamagedName);
    return record;
}

/// Whether the record's data part is laid out for `column`: a column found by name reads the data with its own
/// element type, so a record of another item size (or a list record for a plain column, and the reverse) would
/// leave every later record out of step. Records whose item size the stream does not tell pass.
bool recordFitsColumn(const RecordHeader& record, const BufferSet::AbstractBuffer& column)
{
    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    const BufferSet::AbstractBuffer* prototype
        = record.typeId < registry.typeCount() ? registry.entries()[record.typeId].prototype.get() : nullptr;
    const std::optional<std::size_t> itemSize = record.itemSize ? std::optional<std::size_t>(*record.itemSize)
        : prototype                                             ? std::optional<std::size_t>(prototype->itemSize())
                                                                : std::nullopt;
    if (itemSize && *itemSize != column.itemSize())
        return false;
    return !prototype || prototype->holdsLists() == column.holdsLists();
}

/// Threads of the reader's own parallel steps: inside an enclosing parallel region they run on the calling thread.
int readerThreads()
{
    return OMP::in_parallel_region() ? 1 : std::max(1, OMP::get_max_threads());
}

/// Fills `pairs` with (id, position) of `ids` and tells whether the ids are already in ascending order.
bool fillIdPairs(uint2& pairs, const unsigned int* ids, std::size_t count, int threads)
{
    pairs.resize(count);
    std::atomic<bool> ascending { true };
    IdPair64* const out = pairs.data();
    BufferSet::AbstractBuffer::OpList fill(threads);
    fill.mapWithoutLocalData(
        count, ParallelUtils::blockBody([ids, out, &ascending](std::size_t begin, std::size_t end) {
            bool inOrder = begin == 0 || ids[begin - 1] <= ids[begin];
            for (std::size_t i = begin; i < end; ++i) {
                out[i] = IdPair64 { ids[i], static_cast<std::uint32_t>(i) };
                inOrder = inOrder && (i == begin || ids[i - 1] <= ids[i]);
            }
            if (!inOrder)
                ascending.store(false, std::memory_order_relaxed);
        }));
    fill.execute();
    return ascending.load();
}

/// Resets the pending columns when the reader leaves, normally or by an exception.
struct PendingColumns
{
    std::vector<BufferSet::AbstractBuffer*> columns;

    ~PendingColumns()
    {
        for (BufferSet::AbstractBuffer* column : columns)
            column->resetData();
    }
    void remove(const BufferSet::AbstractBuffer* column) { std::erase(columns, column); }
};

/// The columns a read made: removed again when the read fails, so that nothing of a refused stream stays in the set.
struct CreatedColumns
{
    BufferSet& set;
    std::vector<BufferSet::AbstractBuffer*> columns;
    bool kept = false;

    ~CreatedColumns()
    {
        if (!kept)
            for (BufferSet::AbstractBuffer* column : columns)
                set.removeBuffer(column);
    }
};

} // namespace

void BufferSet::loadFromStream(std::istream& stream, NewBufferLoadPolicy policy, std::uint32_t flagMask,
    std::uint32_t flagMaskAny, bool indexMatching)
{
    refuseWhilePinned();
    m_streamBufferNames.clear();
    const auto isSwapColumn = [this](const AbstractBuffer* column) {
        return std::find(m_swapBuffers.begin(), m_swapBuffers.end(), column) != m_swapBuffers.end();
    };
    const auto isSelected = [&](const AbstractBuffer* column) {
        const std::uint32_t flags = column->flags();
        return column->isEnabled() && (flags & flagMask) == flagMask && (flagMaskAny == 0 || (flags & flagMaskAny) != 0)
            && !isSwapColumn(column);
    };
    // Declared before the pending columns: a failed read resets those first, then drops the columns it made.
    CreatedColumns created { *this, {} };
    PendingColumns pending;
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (isSelected(column.get()))
            pending.columns.push_back(column.get());

    RecordFields outer(stream);
    const std::int32_t version = readVersion(outer);
    std::optional<CheckedBody> checked;
    if (version == kCheckedStreamVersion)
        checked.emplace(outer);
    std::istream& source = checked ? checked->stream() : stream;
    RecordFields& fields = checked ? checked->fields() : outer;
    const StreamHeader header = readHeader(fields, version);
    const std::uint64_t count = header.itemCount;
    // Every record holds at least the least data part of its items: an item count no record could hold is damage,
    // refused before anything is sized for it.
    if (fields.left() && header.recordCount > 0
        && std::uint64_t(header.recordCount) * (leastRecordHeaderBytes(header.version) + leastColumnBytes(count))
            > *fields.left())
        BufferStream::throwDamaged();

    AbstractBuffer* idColumn = nullptr;
    if (indexMatching) {
        idColumn = findBuffer("ID");
        if (!idColumn || !idColumn->isEnabled())
            throwCritical<std::runtime_error>("Can't reorder by indices without a given index buffer!");
        if (idColumn->typeIndex() != std::type_index(typeid(unsigned int)))
            throwCritical<std::invalid_argument>("Buffer has wrong type!");
        if (isSelected(idColumn))
            throwCritical<std::runtime_error>(
                "Can't perform index matching if the existing index buffer is overwritten.");
        if (count != m_numItems)
            throwCritical<std::invalid_argument>("Rejected data because the buffer size in the file does not match.");
    } else {
        resize(static_cast<std::size_t>(count));
    }

    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    AbstractBuffer* streamIds = nullptr;
    // The bytes left are asked for again after a column reader consumed some (once per record).
    bool fresh = false;
    for (std::uint32_t r = 0; r < header.recordCount; ++r) {
        if (!std::exchange(fresh, false))
            fields.refresh();
        const RecordHeader record = readRecordHeader(fields, header.version, count);
        const bool compressed = header.version == kCompressedVersion || (record.flags & kRecordCompressed) != 0;
        // Nothing is sized for a data part that the bytes left cannot hold.
        const auto checkDataFits = [&](const AbstractBuffer& column) {
            if (!fields.left() || leastDataBytes(column, count, compressed) <= *fields.left())
                return;
            if (compressed && !column.holdsLists())
                BufferStream::throwDamaged();
            BufferStream::throwEndedUnexpectedly();
        };

        AbstractBuffer* column = record.name.empty() ? nullptr : findBuffer(record.name);
        if (!column) {
            if (record.typeId >= registry.typeCount()) {
                qCritical() << "Buffer" << QByteArray::fromStdString(record.name) << "has an unkown buffer type!";
                fields.skip(record.byteCount);
                continue;
            }
            if (policy == IGNORE) {
                fields.skip(record.byteCount);
                continue;
            }
            const AbstractBuffer* prototype = registry.entries()[record.typeId].prototype.get();
            if (!prototype)
                throwCritical<std::runtime_error>("Buffer prototype not available for this type!");
            std::uint32_t flags = record.flags;
            if (policy == ADD_AS_NONPERISTENT) {
                if (flagMaskAny != 0)
                    throwCritical<std::runtime_error>("ADD_AS_NONPERISTENT must not be used with flagMaskAny!");
                flags &= ~flagMask;
            }
            checkDataFits(*prototype);
            std::unique_ptr<AbstractBuffer> clone = prototype->createEmptyClone();
            clone->m_flags = flags;
            clone->m_name = record.name;
            column = appendColumn(std::move(clone));
            created.columns.push_back(column);
        }

        const bool idRecord = indexMatching && record.name == "ID";
        const bool selected = isSelected(column);
        if (!selected && !idRecord && policy == IGNORE) {
            fields.skip(record.byteCount);
            continue;
        }
        if (!recordFitsColumn(record, *column))
            BufferStream::throwDamaged();

        AbstractBuffer* target = column;
        if (idRecord) {
            // The stream's ids go to the pooled swap column; the set's own ids stay as they are.
            target = getOrCreateSwapBuffer(column);
            streamIds = target;
        } else {
            m_streamBufferNames.push_back(record.name);
        }
        checkDataFits(*target);
        if (!target->isEnabled())
            setBufferEnabled(target, true);
        const std::optional<std::uint64_t> leftBefore = fields.left();
        try {
            target->loadFromStream(source, 0, static_cast<std::size_t>(count), compressed);
            // The writer of today's version records the bytes of every data part: a column that read another
            // number of bytes for the stream's item count was not written so (a damaged count or data part).
            if (header.version == kNewestVersion && leftBefore) {
                fields.refresh();
                fresh = true;
                if (fields.left() && *leftBefore - *fields.left() != record.byteCount)
                    throwCritical<std::runtime_error>(
                        QStringLiteral("Buffer stream is damaged: the column \"%1\" records %2 bytes, but its %3 "
                                       "items took %4.")
                            .arg(QString::fromStdString(record.name), QString::number(record.byteCount),
                                QString::number(count), QString::number(*leftBefore - *fields.left()))
                            .toStdString());
            }
        } catch (...) {
            // Nothing of a read that failed part-way is left behind.
            target->resetData();
            throw;
        }
        // A selected column stays pending until its data is in, so a failed read leaves it at its defaults.
        if (selected)
            pending.remove(column);
    }

    if (checked)
        checked->checkConsumed();
    if (indexMatching)
        matchItemsById(idColumn, streamIds, flagMask, flagMaskAny);
    created.kept = true;
}

void BufferSet::matchItemsById(
    AbstractBuffer* idColumn, AbstractBuffer* streamIds, std::uint32_t flagMask, std::uint32_t flagMaskAny)
{
    const std::size_t count = m_numItems;
    const int threads = readerThreads();
    if (!streamIds) {
        // Without an "ID" record the stream's items count as ids 0 to n − 1 in order.
        streamIds = getOrCreateSwapBuffer(idColumn);
        if (!streamIds->isEnabled())
            setBufferEnabled(streamIds, true);
        auto* values = static_cast<unsigned int*>(streamIds->data());
        AbstractBuffer::OpList fill(threads);
        fill.mapWithoutLocalData(count, ParallelUtils::blockBody([values](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                values[i] = static_cast<unsigned int>(i);
        }));
        fill.execute();
    }
    if (idColumn->typeIndex() != std::type_index(typeid(unsigned int)))
        throwCritical<std::invalid_argument>("Buffer has wrong type!");
    if (streamIds->typeIndex() != std::type_index(typeid(unsigned int)))
        throwCritical<std::invalid_argument>(
            "Trying to create a TempTypedBufferRef for a buffer with a mismatching type!");
    const auto* setIds = static_cast<const unsigned int*>(idColumn->data());
    const auto* fileIds = static_cast<const unsigned int*>(streamIds->data());

    // A stream in the set's own order costs one comparison and nothing else; the same pass tells whether the set's
    // ids already ascend.
    std::atomic<std::size_t> mismatches { 0 };
    std::atomic<bool> setAscending { true };
    {
        AbstractBuffer::OpList compare(threads);
        compare.mapWithoutLocalData(count,
            ParallelUtils::blockBody([setIds, fileIds, &mismatches, &setAscending](std::size_t begin, std::size_t end) {
                std::size_t differing = 0;
                bool ascending = begin == 0 || setIds[begin - 1] <= setIds[begin];
                for (std::size_t i = begin; i < end; ++i) {
                    differing += setIds[i] != fileIds[i] ? 1 : 0;
                    ascending = ascending && (i == begin || setIds[i - 1] <= setIds[i]);
                }
                if (differing != 0)
                    mismatches.fetch_add(differing, std::memory_order_relaxed);
                if (!ascending)
                    setAscending.store(false, std::memory_order_relaxed);
            }));
        compare.execute();
    }
    if (mismatches.load() == 0)
        return;

    // Items are paired by rank: the k-th smallest id of the set takes the stream item of the k-th smallest id of
    // the stream. A side already in ascending order is not sorted (a stable sort would leave it as it is); a set in
    // ascending order needs no list of its own ranks.
    BufferStream::IdPairScratch& scratch = BufferStream::idPairScratch();
    uint2& order = scratch.items;
    const Sort& sorter = InlineSingleton<Sort>::Instance();
    if (!fillIdPairs(order, fileIds, count, threads))
        sorter.sort(order.data(), order.data() + count, static_cast<std::uint32_t>(threads), std::less<IdPair64>());
    if (!setAscending.load()) {
        uint2& ranks = scratch.setItems;
        if (!fillIdPairs(ranks, setIds, count, threads))
            sorter.sort(ranks.data(), ranks.data() + count, static_cast<std::uint32_t>(threads), std::less<IdPair64>());
        // order[k].ref is the stream position of rank k; the set position of rank k must receive it.
        IdPair64* const byRank = ranks.data();
        IdPair64* const out = order.data();
        AbstractBuffer::OpList rank(threads);
        rank.mapWithoutLocalData(count, ParallelUtils::blockBody([byRank, out](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                byRank[k].id = out[k].ref;
        }));
        rank.mapWithoutLocalData(count, ParallelUtils::blockBody([byRank, out](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                out[byRank[k].ref].ref = static_cast<std::uint32_t>(byRank[k].id);
        }));
        rank.execute();
    }
    reorderItems(order, flagMask, flagMaskAny, true);
}

void BufferSet::getPresentBuffersInStream(std::istream& stream, std::vector<std::string>* names)
{
    if (!names)
        throwCritical<std::invalid_argument>("The list for the buffer names is missing!");
    RecordFields outer(stream);
    const std::int32_t version = readVersion(outer);
    std::optional<CheckedBody> checked;
    if (version == kCheckedStreamVersion)
        checked.emplace(outer);
    RecordFields& fields = checked ? checked->fields() : outer;
    const StreamHeader header = readHeader(fields, version);
    for (std::uint32_t r = 0; r < header.recordCount; ++r) {
        const RecordHeader record = readRecordHeader(fields, header.version, header.itemCount);
        names->push_back(record.name);
        fields.skip(record.byteCount);
    }
}

bool BufferSet::isStreamCompressed(std::istream& stream)
{
    // Through the stream buffer, so that a short stream changes neither the position nor the stream's state (nor
    // raises the exceptions a caller may have enabled).
    std::streambuf* buffer = stream.rdbuf();
    if (!stream || !buffer)
        return false;
    const std::streampos position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    std::int32_t version = 0;
    const bool read = buffer->sgetn(reinterpret_cast<char*>(&version), sizeof(version)) == sizeof(version);
    if (position != std::streampos(-1))
        buffer->pubseekpos(position, std::ios::in);
    return read && version == kCompressedVersion;
}

} // namespace Merix::Core
