#pragma once

#include "core/buffers/element_types.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The per-item attribute store: named, typed, flagged columns that all describe the same items (one per
/// particle, vertex, sample or record). Every enabled column holds exactly `numItems()` items, so item i of
/// every column belongs to the same particle. The set owns its columns; owners bind typed handles to them once
/// and then address items by index.
///
/// Structural operations (everything here except reading items) run on one thread while no parallel loop uses
/// the set; nothing is locked.
///
/// A host may hold views into the columns' memory (the scripting module's buffer views, behind which NumPy arrays
/// keep raw addresses): while one is pinned (columnPins), every operation that would free, resize or reorder the
/// columns is refused before anything changes.
class BufferSet
{
public:
    class AbstractBuffer;
    template <class T>
    class TypedBuffer;
    template <class T>
    class TypedBufferOfLists;
    template <class T>
    class TypedBufferRef;
    template <class T,
        class B = std::conditional_t<std::is_const_v<T>, const TypedBuffer<std::remove_const_t<T>>, TypedBuffer<T>>>
    class TempTypedBufferRef;

    // Column flag bits the engine agrees on; other bits belong to the columns' owners.
    /// Set from the add operations' flag: the column follows reorderings of the particles.
    static constexpr std::uint32_t kFlagReordered = 1;
    /// The column is saved with the simulation data.
    static constexpr std::uint32_t kFlagPersistent = 2;
    /// The column is listed in a particle's short information.
    static constexpr std::uint32_t kFlagParticleInfo = 8;

    // Writer flags of writeToStream.
    /// Columns are written compressed; their records carry flag 4.
    static constexpr std::uint32_t COMPRESS = 1;
    /// Lossy columns take the values a reader will decode (with COMPRESS only).
    static constexpr std::uint32_t WRITE_BACK = 2;
    /// "ID" is written even when its flags lack the mask, then as the first record.
    static constexpr std::uint32_t FORCE_ID_SERIALIZATION = 4;
    /// Every column is written in ascending order of "ID".
    static constexpr std::uint32_t ORDER_BY_ID = 8;
    /// Compressed columns are coded on the calling thread only.
    static constexpr std::uint32_t SINGLE_THREADED = 0x10;
    /// The stream is written in version 56, without the digest of a checked stream: for bytes that never reach a
    /// disk (the transfers between MPI workers), where a digest guards nothing the transport does not.
    static constexpr std::uint32_t UNCHECKED = 0x20;
    /// The stored record flag of compressed data; never one of a column's own flags on the stream.
    static constexpr std::uint32_t kRecordCompressed = 4;
    /// The layout of the records, and the version of a stream written UNCHECKED.
    static constexpr std::int32_t kStreamVersion = 56;
    /// The version of a checked stream: the version word, a 64-bit digest of everything after it, the byte count
    /// of the body (uint64) and the body, which is a version-56 stream after its version word. Two bits away from
    /// every older version, so that one flipped bit never makes a checked stream read as an unchecked one.
    static constexpr std::int32_t kCheckedStreamVersion = 59;

    /// What the stream reader does with a record of a column that the set lacks, and with one of an existing
    /// column that is not selected by the masks (disabled, or flags not matching).
    enum NewBufferLoadPolicy : std::uint32_t {
        /// Both records are skipped; a disabled column stays disabled.
        IGNORE = 0,
        /// A missing column is created with the record's flags; an unselected one is loaded (switched on first).
        ADD = 1,
        /// As ADD, but a created column's flags lose the `flagMask` bits (never with a non-zero `flagMaskAny`).
        ADD_AS_NONPERISTENT = 2,
    };

    /// The availability callback of the stream writers: called with a column and an item index, it returns once
    /// the column's items before that index are in place, with the number in place. May be called from several
    /// threads at once.
    using StreamAvailability = std::function<std::size_t(AbstractBuffer*, std::size_t)>;

    BufferSet();
    /// Takes the columns, swap pool and stream names; the source is left empty. Columns do not move in
    /// memory, so bound handles stay valid.
    BufferSet(BufferSet&& other) noexcept;
    BufferSet& operator=(BufferSet&& other) noexcept;
    BufferSet(const BufferSet&) = delete;
    BufferSet& operator=(const BufferSet&) = delete;
    ~BufferSet();

    /// The views a host holds into the columns: while `count` is not zero, reserve, resize, clear, deleteItem,
    /// removeBuffer, clearAllBuffers, setBufferEnabled, reorderItems and loadFromStream refuse, with `refusal`
    /// (critical message and std::runtime_error), any call that would change the columns' memory or order; calls that
    /// change nothing pass. Shared with the views, so that a set that goes while views of it live (a scene closed at
    /// the interpreter's end) marks them `gone`.
    struct ColumnPins
    {
        std::atomic<int> count { 0 };
        std::atomic<bool> gone { false };
        /// The host's text of the refusal (static storage).
        std::atomic<const char*> refusal { "The columns of this buffer set are held by views; release them first." };
    };
    /// The set's pins, made on first use; a view counts on them from its start to its end. The pins move with the
    /// columns.
    const std::shared_ptr<ColumnPins>& columnPins();
    /// Whether a view holds the columns in place.
    bool columnsPinned() const { return m_pins && m_pins->count.load(std::memory_order_relaxed) != 0; }

    std::size_t numItems() const { return m_numItems; }
    std::size_t capacity() const { return m_capacity; }
    /// The columns in the order they were added.
    const std::vector<std::unique_ptr<AbstractBuffer>>& buffers() const { return m_buffers; }
    bool keepSwapBuffers() const { return m_keepSwapBuffers; }
    void setKeepSwapBuffers(bool keep) { m_keepSwapBuffers = keep; }

    /// Room for at least `capacity` items in every enabled column: from a non-zero capacity the room grows
    /// by ×1.5 + 1 steps until it suffices, then rounds up to a multiple of 8.
    void reserve(std::size_t capacity);
    /// Sets the item count, keeping at least 8 spare slots; new items take their column's default item.
    void resize(std::size_t count);
    /// As resize, but the new items of the `overwritten` columns of plain element types are left unset: the caller
    /// writes every one of them before anything reads them (appending a batch column by column).
    void resizeForOverwrite(std::size_t count, const std::vector<AbstractBuffer*>& overwritten);
    /// Count and capacity 0; every column (also disabled ones) loses its storage but stays in the set.
    void clear();
    /// Moves the last item into `index` and drops the last slot. Fails with a critical message and
    /// std::out_of_range for an index at or beyond the item count.
    void deleteItem(std::size_t index);
    /// Copies `count` items of `source` from `sourceStart` to `target` from `targetStart`; both columns have
    /// the same element type and the ranges exist in both.
    static void copyBuffer(AbstractBuffer* target, const AbstractBuffer* source, std::size_t targetStart,
        std::size_t sourceStart, std::size_t count);
    /// Memory estimate: 96 bytes per allocated column slot and one for the set, plus the item storage of the
    /// enabled columns at the set's capacity.
    std::size_t byteSize() const;

    /// Adds an enabled column holding the set's items, all `defaultValue`, and binds `handle` to it. An enabled
    /// column of the same name is refused ("Buffer name <name> already in use!", std::invalid_argument); a
    /// disabled one does not block the name and keeps being the one found by it.
    template <class T>
    TypedBuffer<T>* addUniqueBuffer(
        const std::string& name, bool flag, TypedBufferRef<T>* handle = nullptr, const T& defaultValue = T());
    /// As addUniqueBuffer, but the column is disabled: it holds no items until setBufferEnabled.
    template <class T>
    TypedBuffer<T>* addDisabledUniqueBuffer(
        const std::string& name, bool flag, TypedBufferRef<T>* handle = nullptr, const T& defaultValue = T());
    /// Adds a clone of the persistent type registry's prototype for `type` under `name` (no name test, no
    /// handle). "Could not find type!" (std::runtime_error) when no prototype has that type.
    AbstractBuffer* addBufferByTypeIndex(const std::string& name, std::type_index type);
    /// Deletes the column (also from the swap pool); bound handles become unbound. A foreign pointer changes
    /// nothing.
    void removeBuffer(AbstractBuffer* column);
    /// For destructors and slot clean-ups, which must not throw: removes the column as removeBuffer does, also while
    /// views pin the columns. Then the column only leaves the set (no lookup, stream or listing finds it, its name is
    /// free) and keeps its items and its bound handles until no view pins the set: the set's next change frees it, or
    /// the set's end, so that a view of it never reads freed memory. A foreign pointer changes nothing.
    void releaseBuffer(AbstractBuffer* column) noexcept;
    /// clear(), then deletes every column and empties the swap pool.
    void clearAllBuffers();
    /// Enabling sizes the column to the set (new items are default items); disabling empties it.
    void setBufferEnabled(AbstractBuffer* column, bool enabled);

    /// The first column of that name, enabled or not, or null.
    const AbstractBuffer* findBuffer(const std::string& name) const;
    AbstractBuffer* findBuffer(const std::string& name);
    /// As findBuffer; a missing column is null when `missingAllowed`, else "Buffer <name> does not exist!"
    /// (std::invalid_argument).
    const AbstractBuffer* getRawBuffer(const std::string& name, bool missingAllowed = false) const;
    AbstractBuffer* getRawBuffer(const std::string& name, bool missingAllowed = false);
    /// As getRawBuffer, then a column of another element type fails with "Buffer has wrong type!"
    /// (std::invalid_argument).
    template <class T>
    const TypedBuffer<T>* getTypedBuffer(const std::string& name, bool missingAllowed = false) const;
    template <class T>
    TypedBuffer<T>* getTypedBuffer(const std::string& name, bool missingAllowed = false);
    /// Views of "ID" and "Position" as they are now (they do not follow a later reallocation).
    TempTypedBufferRef<unsigned int> ids();
    TempTypedBufferRef<Math::vec3f> positions();

    /// The pooled swap column for `column`'s element type ("Reorder-Buffer", flag word 0), made when the pool
    /// has none; it takes the column's compression error.
    AbstractBuffer* getOrCreateSwapBuffer(const AbstractBuffer* column);
    /// Removes every pooled swap column from the set.
    void clearSwapBuffers();

    /// Permutes every selected column in place: afterwards item j holds what item `indices[j]` held (the `ref` of
    /// record j in the record form). A column is selected when it is enabled, has every bit of `flagMask` and,
    /// when `flagMaskAny` is not 0, one of its bits; pooled swap columns never are. A list shorter than the set
    /// replaces items 0 to length − 1 only. One operation list serves all columns; it runs on
    /// OMP::get_max_threads() threads when `parallel` and the list has more than 5000 entries, else on the
    /// caller's thread. Swap columns are released afterwards unless keepSwapBuffers(). Sets of 0 or 1 item are
    /// left alone. The caller guarantees every index is below numItems().
    void reorderItems(
        const std::vector<unsigned int>& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel);
    void reorderItems(const uint2& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel);

    /// Writes the buffer stream of the set at the stream's position: a checked stream (kCheckedStreamVersion: its
    /// 28-byte header holds the digest and the byte count of the body), or with UNCHECKED the 12-byte header of
    /// version 56; then the record count, the item count and one record per enabled column whose flags hold every
    /// bit of `flagMask`, in set order (pooled swap columns never), each with its persistent type id, data byte
    /// count, flags, name and data. A checked body is gathered in memory (the calling thread's scratch) and goes out
    /// in one write after its header.
    /// `flags` are the writer flags above. With ORDER_BY_ID the items come out in ascending "ID" order through the
    /// pooled swap columns; the set's own columns stay unchanged. Failures are critical messages and exceptions;
    /// the stream keeps what was written before. The stream must be seekable (the byte count of data whose length
    /// is not item size × count is patched afterwards), and a stream that fails while written is reported.
    void writeToStream(
        std::ostream& stream, std::uint32_t flags, std::uint32_t flagMask, const StreamAvailability& available = {});

    /// Reads one whole buffer stream of version 52 to 56, or a checked one, from the stream's position into this
    /// set (reader in buffer_set_stream_reader.cpp). A checked stream's body is read whole and compared with its
    /// digest before any of it is used: a body that differs is refused ("Buffer stream is damaged: its bytes do not
    /// match the digest it was written with."), one cut short ends unexpectedly. Without `indexMatching` the set takes
    /// the stream's item count and item i of every loaded column is the stream's item i; with it the set keeps its
    /// count and order, and the selected columns are permuted afterwards so that each item receives the stream item of
    /// the same "ID" (pairing by rank). A column is selected when it is enabled and its flags hold every `flagMask` bit
    /// and, when `flagMaskAny` is not 0, one of its bits; `policy` decides about the other records. Every way out,
    /// normal or by exception, resets the selected columns the stream did not fill to their default items. Failures are
    /// critical messages and exceptions; damaged or short streams are refused before anything is sized for them
    /// ("Buffer stream is damaged!", "Buffer stream ended unexpectedly!").
    void loadFromStream(std::istream& stream, NewBufferLoadPolicy policy, std::uint32_t flagMask,
        std::uint32_t flagMaskAny, bool indexMatching);
    /// Appends the name of every record of the stream to `names` (empty names too) and leaves the stream after
    /// the last record.
    static void getPresentBuffersInStream(std::istream& stream, std::vector<std::string>* names);
    /// Whether the stream at its position is of version 53 (every column compressed); the position is kept.
    static bool isStreamCompressed(std::istream& stream);
    /// The columns the last loadFromStream filled, in stream order (a name loaded twice is listed twice).
    const std::vector<std::string>& loadedBufferNames() const { return m_streamBufferNames; }

    /// Index of an item for which `predicate(item)` holds, or -1: one parallel region with the default thread
    /// count, each thread scanning one contiguous block and reporting its last match. With unique keys the
    /// result is the one match. `handle` is a TypedBufferRef<unsigned int> or a TempTypedBufferRef of
    /// constant unsigned int; an unbound handle gives -1.
    template <class Handle, class Predicate>
    static int findItemIndex(const Handle& handle, Predicate predicate);

    /// The contiguous block [begin, end) of `count` items that thread `thread` of `threads` takes in the set's and
    /// columns' own parallel regions: the first count mod threads threads take one item more. Count is the integer
    /// type of the loop (64 bits where a column may hold 2^31 items or more).
    template <class Count>
    static std::pair<Count, Count> threadBlock(Count count, int threads, int thread)
    {
        static_assert(std::is_integral_v<Count>);
        const auto team = static_cast<Count>(threads);
        const auto index = static_cast<Count>(thread);
        const Count share = count / team;
        const Count remainder = count % team;
        const Count begin = index < remainder ? index * (share + 1) : remainder + index * share;
        return { begin, begin + share + (index < remainder ? 1 : 0) };
    }

private:
    template <class T>
    TypedBuffer<T>* addTypedBuffer(
        const std::string& name, bool flag, TypedBufferRef<T>* handle, const T& defaultValue, bool enabled);
    void checkNameAvailable(const std::string& name) const;
    /// Sizes an enabled column to the set and appends it.
    AbstractBuffer* appendColumn(std::unique_ptr<AbstractBuffer> column);
    [[noreturn]] static void throwWrongType();
    /// What follows the version word: the record count, the item count and the records.
    void writeStreamBody(
        std::ostream& stream, std::uint32_t flags, std::uint32_t flagMask, const StreamAvailability& available);
    /// The permutation of index matching after the records are read (buffer_set_stream_reader.cpp): the selected
    /// columns are permuted so that each item receives the stream item whose id in `streamIds` (null: the stream's
    /// positions) has the rank of the item's own id in `idColumn`.
    void matchItemsById(
        AbstractBuffer* idColumn, AbstractBuffer* streamIds, std::uint32_t flagMask, std::uint32_t flagMaskAny);
    void destroyColumns() noexcept;
    /// Count and capacity 0, every column's storage released (clear without the pins' refusal).
    void releaseColumnStorage() noexcept;
    /// The pins' refusal when the columns are pinned; unpinned, the columns released under views go now.
    void refuseWhilePinned()
    {
        if (columnsPinned())
            refusePinned();
        m_releasedColumns.clear();
    }
    [[noreturn]] void refusePinned() const;
    /// Takes the column at `found` out of the set and out of the swap pool, for removeBuffer and releaseBuffer.
    std::unique_ptr<AbstractBuffer> detachColumn(std::vector<std::unique_ptr<AbstractBuffer>>::iterator found) noexcept;
    /// Both reorderItems forms (buffer_set_reorder.cpp).
    template <class Indices>
    void reorderItems(const Indices& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel);

    std::uint64_t m_numItems = 0;
    std::uint64_t m_capacity = 0;
    bool m_keepSwapBuffers = false;
    std::vector<std::unique_ptr<AbstractBuffer>> m_buffers;
    std::vector<std::string> m_streamBufferNames;
    /// Not owned: every pooled column is also an entry of m_buffers.
    std::vector<AbstractBuffer*> m_swapBuffers;
    std::shared_ptr<ColumnPins> m_pins;
    /// Columns released while views pinned the set (releaseBuffer), kept until no view can reach them.
    std::vector<std::unique_ptr<AbstractBuffer>> m_releasedColumns;
};

/// The capacity a buffer grows to for `required` items from `current`: `required` when `current` is 0,
/// otherwise repeated steps c ← c·1.5 + 1 (computed in single precision, truncated) until c ≥ `required`;
/// then rounded up to a multiple of 8. A capacity beyond the 64-bit range fails with std::bad_alloc.
std::size_t grownBufferCapacity(std::size_t current, std::size_t required);

} // namespace Merix::Core

// The nested column and handle classes, each in its own header, and the member template bodies.
#define MERIX_BUFFER_SET_PARTS
#include "core/buffers/abstract_buffer.h"
#include "core/buffers/buffer_set_impl.h"
#include "core/buffers/typed_buffer.h"
#include "core/buffers/typed_buffer_of_lists.h"
#include "core/buffers/typed_buffer_ref.h"
