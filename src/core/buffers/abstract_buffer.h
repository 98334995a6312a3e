#pragma once

#ifndef MERIX_BUFFER_SET_PARTS
#error "core/buffers/abstract_buffer.h is part of core/buffers/buffer_set.h; include that header"
#endif

#include "core/parallel/id_pair64.h"
#include "core/parallel/parallel_fwd.h"
#include "core/units/quantity_wrapper.h"
#include "core/units/unit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace Merix::Core {

/// One column of a buffer set, without its element type. The set, reordering, packing, the streams, the typed
/// handles and the item text all work through these virtual operations; loops reach the items through the
/// item array (`data()` or a bound handle), never through a call per item.
class BufferSet::AbstractBuffer
{
public:
    using OpList = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;
    using StreamProgress = StreamAvailability;

    /// Flag word 0, compression error 0, dimensionless unit.
    AbstractBuffer(const std::string& name, bool enabled);
    AbstractBuffer(const AbstractBuffer&) = delete;
    AbstractBuffer& operator=(const AbstractBuffer&) = delete;

    // Storage.
    /// Frees all storage: count and capacity 0, bound handles keep their registration with a null array.
    virtual void clear() = 0;
    /// Capacity := max(capacity, count), the items moved into storage of exactly that size.
    virtual void reserve(std::size_t capacity) = 0;
    /// Adopts the capacity hint (never below the count), then sets the count, growing by the growth rule when
    /// needed; new items are copies of the default item.
    virtual void resize(std::size_t count, std::size_t capacity) = 0;
    /// An empty column of the same class, name, flag word, enabled state and default item; no items, handles,
    /// compression error or unit.
    virtual std::unique_ptr<AbstractBuffer> createEmptyClone() const = 0;
    /// Frees the items; bound handles are left with null array and null column.
    virtual ~AbstractBuffer();

    // Element type.
    virtual std::size_t itemSize() const = 0;
    virtual std::type_index typeIndex() const = 0;
    virtual void* data() = 0;
    virtual const void* data() const = 0;

    // Item operations.
    /// Every item becomes a copy of the default item (one parallel region with the default thread count).
    virtual void resetData() = 0;
    /// Item `targetIndex` becomes a copy of item `sourceIndex` of `source` (same element type; may be this).
    /// Throws nothing; several threads may overwrite disjoint items of one column at once.
    virtual void overwriteItem(
        const AbstractBuffer& source, std::size_t targetIndex, std::size_t sourceIndex) noexcept = 0;
    virtual void reorderItems(const uint2& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list) = 0;
    virtual void reorderItems(
        const std::vector<unsigned int>& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list)
        = 0;
    virtual void reorderItemsCopy(const uint2& indices, std::size_t count, AbstractBuffer* target, OpList* list) = 0;
    virtual void swapToRange(const std::vector<unsigned int>& indices, unsigned int begin, unsigned int end) = 0;
    virtual void swapToEnd(const std::vector<unsigned int>& indices) = 0;
    virtual void swapRanges(unsigned int first, unsigned int second, unsigned int count) = 0;
    // Index packing (bodies in typed_buffer_pack_impl.h). A packed area holds one record of itemSize() bytes per
    // listed position, in list order, with no header. Both operations only queue work: a count of 0 appends
    // nothing, any other count one map operation and one barrier on `queue` (the barrier also when queuing
    // throws); the copy happens when the caller runs the queue, so the column, the index array and the area stay
    // alive and unchanged until then. Indices lie below size() when the queue runs; scatterItems on more than one
    // thread needs pairwise distinct indices (on one thread the last occurrence wins).
    //
    // A record of a list column (holdsLists()) is a list object that owns an element block in this process's
    // heap: such an area means nothing to another process and must never be sent or received as bytes. Its
    // owner starts it zeroed (every record an empty list), may pack into it again (each record releases its
    // previous block) and releases the records' blocks itself when done (releasePackedItems()).
    /// Record i of `out` becomes a copy of item indices[i] (lists: a deep copy; the record's old block is released).
    virtual void filterByIndices(
        const unsigned int* indices, std::size_t count, char* out, ParallelUtils::AbstractQueue* queue)
        = 0;
    /// Item indices[i] becomes a copy of record i of `in` (lists: a deep copy); `in` is only read.
    virtual void scatterItems(
        const unsigned int* indices, std::size_t count, char* in, ParallelUtils::AbstractQueue* queue)
        = 0;
    /// Copies `count` items from `sourceStart` into `target` from `targetStart` (same element type, sized by the
    /// caller). Overlapping ranges of one column give the result of a copy through a temporary. Throws nothing.
    virtual void copy(
        AbstractBuffer* target, std::size_t sourceStart, std::size_t targetStart, std::size_t count) const noexcept = 0;
    /// Exchanges item array, count and capacity with a column of the same element type; otherwise
    /// "Buffers must have the same type!" (std::runtime_error).
    virtual void swapData(AbstractBuffer* other) = 0;

    // Item text.
    /// The item as a person reads it (default stream formatting, classic locale).
    virtual std::string itemToString(std::size_t index) const = 0;
    /// The item with the column's unit for float, double and 3-vector columns; empty for the others.
    virtual std::optional<QuantityWrapper> itemToQuantity(std::size_t index) const = 0;
    virtual std::size_t size() const = 0;

    // Typed handles.
    /// Forgets the handle at that address (its column pointer becomes null); unknown addresses change nothing.
    virtual void notifyBufferRefDestruction(void* handle) = 0;
    /// Writes the current item array into every bound handle.
    virtual void updateBufferRef() = 0;

    // Streams.
    /// Fills items [start, start + count) from the data part of a stream record: raw item images, or with `flag`
    /// the compressed block records. Items beyond the column: "Loading stream from undefined Buffer data!"
    /// (std::runtime_error), nothing read. A stream that ends inside the data: "Buffer stream ended unexpectedly!",
    /// content no writer produces: "Buffer stream is damaged!" (both std::runtime_error).
    virtual void loadFromStream(std::istream& stream, std::size_t start, std::size_t count, bool flag) = 0;
    /// Writes the data part of a stream record for items [start, start + count): plain items as they lie in
    /// memory, list columns in the list layout, compressed blocks with COMPRESS. Calls `progress` (may be empty)
    /// before reading items. Items beyond the column: "Writing stream on undefined Buffer data!"
    /// (std::runtime_error), nothing written.
    virtual void writeToStream(
        std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags, const StreamProgress& progress)
        = 0;
    /// Items per compressed stream block: 8192 bytes / item size, rounded down.
    virtual std::size_t compressionBlockSize() const = 0;
    virtual bool supportsCompression() const = 0;

    /// Whether the items are lists whose element blocks live in this process (26 of the element types). Callers
    /// that move packed areas between processes refuse or serialise such columns.
    bool holdsLists() const;
    /// Releases the element blocks of `count` packed list records at `area` and leaves each an empty list (all
    /// bytes zero); nothing for a column of plain items. Runs at once, on the calling thread.
    void releasePackedItems(char* area, std::size_t count) const;

    const std::string& name() const { return m_name; }
    /// Renames the column; the set does not check the new name against its other columns.
    void setName(const std::string& name) { m_name = name; }
    std::uint32_t flags() const { return m_flags; }
    void setFlags(std::uint32_t flags) { m_flags = flags; }
    bool isEnabled() const { return m_enabled; }
    float compressionError() const { return m_compressionError; }
    void setCompressionError(float error) { m_compressionError = error; }
    const Units::Unit& unit() const { return m_unit; }
    void setUnit(const Units::Unit& unit) { m_unit = unit; }

protected:
    /// Set by BufferSet::resizeForOverwrite for one resize: plain columns leave their new items unset.
    bool m_newItemsOverwritten = false;

private:
    // The set names its columns (type-index adds, swap columns, stream reading) and switches them on and off.
    friend class BufferSet;

    std::uint32_t m_flags = 0;
    std::string m_name;
    float m_compressionError = 0.0f;
    bool m_enabled;
    Units::Unit m_unit;
};

} // namespace Merix::Core
