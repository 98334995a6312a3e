// The column templates for the 24 list element types with a list prototype: both column classes of each type
// (the other element types are compiled in typed_buffer.cpp).

#include "core/buffers/typed_buffer_impl.h"
#include "core/buffers/typed_buffer_load_impl.h"
#include "core/buffers/typed_buffer_move_impl.h"
#include "core/buffers/typed_buffer_pack_impl.h"
#include "core/buffers/typed_buffer_reorder_impl.h"
#include "core/buffers/typed_buffer_storage_impl.h"
#include "core/buffers/typed_buffer_stream_impl.h"

namespace Merix::Core {

#define MERIX_INSTANTIATE_LIST_COLUMNS(Name, Type, ItemBytes, Prototype)                                               \
    template class BufferSet::TypedBuffer<Type>;                                                                       \
    template class BufferSet::TypedBufferOfLists<Type>;
MERIX_FOR_EACH_LIST_PROTOTYPE_ELEMENT_TYPE(MERIX_INSTANTIATE_LIST_COLUMNS)
#undef MERIX_INSTANTIATE_LIST_COLUMNS

} // namespace Merix::Core
