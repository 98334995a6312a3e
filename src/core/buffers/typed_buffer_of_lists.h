#pragma once

#ifndef MERIX_BUFFER_SET_PARTS
#error "core/buffers/typed_buffer_of_lists.h is part of core/buffers/buffer_set.h; include that header"
#endif

namespace Merix::Core {

/// The column class of the registered list prototypes (the 24 step-8 lists): a TypedBuffer whose clones stay
/// of this class and whose streams hold each list element by element. It has no data of its own and shares
/// the element type (type index) of TypedBuffer<T>.
template <class T>
class BufferSet::TypedBufferOfLists : public BufferSet::TypedBuffer<T>
{
    static_assert(ElementTypeTraits<T>::kPrototype == PrototypeKind::OfLists,
        "TypedBufferOfLists exists for the step-8 list element types only");

public:
    using TypedBuffer<T>::TypedBuffer;
    ~TypedBufferOfLists() override;

    std::unique_ptr<AbstractBuffer> createEmptyClone() const override;
    void loadFromStream(std::istream& stream, std::size_t start, std::size_t count, bool flag) override;
    void writeToStream(std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags,
        const typename TypedBuffer<T>::StreamProgress& progress) override;
};

#define MERIX_DECLARE_TYPED_BUFFER_OF_LISTS(Name, Type, ItemBytes, Prototype)                                          \
    extern template class BufferSet::TypedBufferOfLists<Type>;
MERIX_FOR_EACH_LIST_PROTOTYPE_ELEMENT_TYPE(MERIX_DECLARE_TYPED_BUFFER_OF_LISTS)
#undef MERIX_DECLARE_TYPED_BUFFER_OF_LISTS

} // namespace Merix::Core
