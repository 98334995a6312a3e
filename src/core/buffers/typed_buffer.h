#pragma once

#ifndef MERIX_BUFFER_SET_PARTS
#error "core/buffers/typed_buffer.h is part of core/buffers/buffer_set.h; include that header"
#endif

#include <cstddef>
#include <vector>

namespace Merix::Core {

/// A column of element type T (one of the 46 of element_types.h): one contiguous item array, its count and
/// capacity, the handles bound to it and the default item that new items copy. The operation bodies are in
/// typed_buffer_impl.h (the storage operations in typed_buffer_storage_impl.h) and compiled once per element type
/// in typed_buffer.cpp and typed_buffer_lists.cpp.
template <class T>
class BufferSet::TypedBuffer : public BufferSet::AbstractBuffer
{
    static_assert(kIsElementType<T>, "TypedBuffer exists for the element types of element_types.h only");

public:
    using value_type = T;

    /// No storage and no handles; construction never allocates items.
    TypedBuffer(const std::string& name, bool enabled, const T& defaultValue);
    ~TypedBuffer() override;

    void clear() override;
    void reserve(std::size_t capacity) override;
    void resize(std::size_t count, std::size_t capacity) override;
    std::unique_ptr<AbstractBuffer> createEmptyClone() const override;
    std::size_t itemSize() const override { return sizeof(T); }
    std::type_index typeIndex() const override { return std::type_index(typeid(T)); }
    void* data() override { return m_data; }
    const void* data() const override { return m_data; }
    void resetData() override;
    void overwriteItem(
        const AbstractBuffer& source, std::size_t targetIndex, std::size_t sourceIndex) noexcept override;
    void reorderItems(const uint2& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list) override;
    void reorderItems(
        const std::vector<unsigned int>& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list) override;
    void reorderItemsCopy(const uint2& indices, std::size_t count, AbstractBuffer* target, OpList* list) override;
    void swapToRange(const std::vector<unsigned int>& indices, unsigned int begin, unsigned int end) override;
    void swapToEnd(const std::vector<unsigned int>& indices) override;
    void swapRanges(unsigned int first, unsigned int second, unsigned int count) override;
    void filterByIndices(
        const unsigned int* indices, std::size_t count, char* out, ParallelUtils::AbstractQueue* queue) override;
    void scatterItems(
        const unsigned int* indices, std::size_t count, char* in, ParallelUtils::AbstractQueue* queue) override;
    void copy(AbstractBuffer* target, std::size_t sourceStart, std::size_t targetStart,
        std::size_t count) const noexcept override;
    void swapData(AbstractBuffer* other) override;
    std::string itemToString(std::size_t index) const override;
    std::optional<QuantityWrapper> itemToQuantity(std::size_t index) const override;
    std::size_t size() const override { return m_size; }
    void notifyBufferRefDestruction(void* handle) override;
    void updateBufferRef() override;
    void loadFromStream(std::istream& stream, std::size_t start, std::size_t count, bool flag) override;
    void writeToStream(std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags,
        const StreamProgress& progress) override;
    std::size_t compressionBlockSize() const override { return 8192 / sizeof(T); }
    bool supportsCompression() const override { return true; }

    /// The item array (null without storage).
    T* typedData() { return m_data; }
    const T* typedData() const { return m_data; }
    std::size_t capacity() const { return m_capacity; }
    const T& defaultValue() const { return m_defaultValue; }
    /// Items made from now on copy this value; resetData() applies it to the existing ones.
    void setDefaultValue(const T& value) { m_defaultValue = value; }
    /// The bound handles, in registration order.
    const std::vector<TypedBufferRef<T>*>& bufferRefs() const { return m_bufferRefs; }

    /// The body of both reorderItems overloads: appends the gather into `swapColumn` and then the storage
    /// exchange (count equal to size()) or the copy-back (a shorter count) to `list`, each behind one barrier.
    /// `sourceIndex(i)` is the item that moves to position i; it is read when the list runs. Plain items are
    /// copied, list items exchange their headers. A swap column of another element type is refused before
    /// anything is appended: "Buffers must have the same type!" (std::runtime_error).
    template <class SourceIndex>
    void reorderItemsGeneric(
        const SourceIndex& sourceIndex, std::size_t count, AbstractBuffer* swapColumn, OpList* list);

private:
    friend class TypedBufferRef<T>;

    /// Items [start, start + count) (checked by the caller) as compressed block records, coded in parallel and
    /// written in block order (typed_buffer_stream_impl.h).
    void writeToStreamCompressedImpl(
        std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags, const StreamProgress& progress);

    /// Moves the items into new storage of exactly `capacity` (≥ count) slots. The handles are not rebound.
    void reallocate(std::size_t capacity);
    /// Carries the items into `storage` (`capacity` slots, ≥ count), releases the old array and keeps the new one.
    void adoptStorage(T* storage, std::size_t capacity) noexcept;
    /// Copies the default item into `count` uninitialised slots; a failed list copy releases the copies made and
    /// rethrows.
    void fillWithDefault(T* items, std::size_t count) const;
    /// A handle that moved from `from` to `to` takes its old place in the handle list.
    void replaceBufferRef(TypedBufferRef<T>* from, TypedBufferRef<T>* to) noexcept;

    T* m_data = nullptr;
    std::uint64_t m_size = 0;
    std::uint64_t m_capacity = 0;
    std::vector<TypedBufferRef<T>*> m_bufferRefs;
    T m_defaultValue;
};

#define MERIX_DECLARE_TYPED_BUFFER(Name, Type, ItemBytes, Prototype) extern template class BufferSet::TypedBuffer<Type>;
MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_DECLARE_TYPED_BUFFER)
#undef MERIX_DECLARE_TYPED_BUFFER

} // namespace Merix::Core
