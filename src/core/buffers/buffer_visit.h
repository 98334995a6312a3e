#pragma once

#include "core/buffers/buffer_set.h"
#include "core/utility/error_reporting.h"

#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Merix::Core {

/// Turns a type-erased column into typed code once per operation: calls `f(column, items)` with the column as
/// its TypedBuffer<T> and its items as a span of T (constant for a constant column), and returns what f
/// returns. f is instantiated for all 46 element types and must return the same type for each.
template <class Column, class F>
    requires std::is_same_v<std::remove_const_t<Column>, BufferSet::AbstractBuffer>
decltype(auto) visitBuffer(Column& column, F&& f)
{
    using BoolColumn
        = std::conditional_t<std::is_const_v<Column>, const BufferSet::TypedBuffer<bool>, BufferSet::TypedBuffer<bool>>;
    using BoolItems = std::conditional_t<std::is_const_v<Column>, const bool, bool>;
    using Result = std::invoke_result_t<F&&, BoolColumn&, std::span<BoolItems>>;

    const std::optional<ElementType> type = elementTypeOf(column.typeIndex());
    if (!type)
        throwCritical<std::invalid_argument>("Buffer has wrong type!");
    switch (*type) {
#define MERIX_VISIT_ELEMENT_TYPE(Name, Type, ItemBytes, Prototype)                                                     \
    case ElementType::Name: {                                                                                          \
        using Typed = std::conditional_t<std::is_const_v<Column>, const BufferSet::TypedBuffer<Type>,                  \
            BufferSet::TypedBuffer<Type>>;                                                                             \
        Typed& typed = static_cast<Typed&>(column);                                                                    \
        return static_cast<Result>(std::forward<F>(f)(typed, std::span(typed.typedData(), typed.size())));             \
    }
        MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_VISIT_ELEMENT_TYPE)
#undef MERIX_VISIT_ELEMENT_TYPE
    }
    throwCritical<std::invalid_argument>("Buffer has wrong type!");
}

} // namespace Merix::Core
