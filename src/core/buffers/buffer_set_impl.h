#pragma once

#ifndef MERIX_BUFFER_SET_PARTS
#error "core/buffers/buffer_set_impl.h is part of core/buffers/buffer_set.h; include that header"
#endif

// Member template bodies of BufferSet.

#include <memory>
#include <typeindex>
#include <utility>

namespace Merix::Core {

template <class T>
BufferSet::TypedBuffer<T>* BufferSet::addUniqueBuffer(
    const std::string& name, bool flag, TypedBufferRef<T>* handle, const T& defaultValue)
{
    return addTypedBuffer<T>(name, flag, handle, defaultValue, true);
}

template <class T>
BufferSet::TypedBuffer<T>* BufferSet::addDisabledUniqueBuffer(
    const std::string& name, bool flag, TypedBufferRef<T>* handle, const T& defaultValue)
{
    return addTypedBuffer<T>(name, flag, handle, defaultValue, false);
}

template <class T>
BufferSet::TypedBuffer<T>* BufferSet::addTypedBuffer(
    const std::string& name, bool flag, TypedBufferRef<T>* handle, const T& defaultValue, bool enabled)
{
    checkNameAvailable(name);
    auto column = std::make_unique<TypedBuffer<T>>(name, enabled, defaultValue);
    column->setFlags(flag ? kFlagReordered : 0u);
    TypedBuffer<T>* added = column.get();
    appendColumn(std::move(column));
    if (handle)
        handle->bind(added);
    return added;
}

template <class T>
const BufferSet::TypedBuffer<T>* BufferSet::getTypedBuffer(const std::string& name, bool missingAllowed) const
{
    const AbstractBuffer* column = getRawBuffer(name, missingAllowed);
    if (!column)
        return nullptr;
    if (column->typeIndex() != std::type_index(typeid(T)))
        throwWrongType();
    return static_cast<const TypedBuffer<T>*>(column);
}

template <class T>
BufferSet::TypedBuffer<T>* BufferSet::getTypedBuffer(const std::string& name, bool missingAllowed)
{
    return const_cast<TypedBuffer<T>*>(std::as_const(*this).template getTypedBuffer<T>(name, missingAllowed));
}

template <class Handle, class Predicate>
int BufferSet::findItemIndex(const Handle& handle, Predicate predicate)
{
    int result = -1;
    const auto* column = handle.buffer();
    const auto* items = handle.data();
#pragma omp parallel default(none) shared(result, column, items, predicate)
    {
        if (column) {
            const auto [begin, end]
                = threadBlock(static_cast<int>(column->size()), OMP::get_num_threads(), OMP::get_thread_num());
            int found = -1;
            for (int i = begin; i < end; ++i)
                if (predicate(items[i]))
                    found = i;
            if (found >= 0) {
#pragma omp atomic write
                result = found;
            }
        }
    }
    return result;
}

} // namespace Merix::Core
