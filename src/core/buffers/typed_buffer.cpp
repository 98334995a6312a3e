// The one place where the column templates are compiled: once per element type of element_types.h.

#include "core/buffers/typed_buffer_impl.h"
#include "core/buffers/typed_buffer_load_impl.h"
#include "core/buffers/typed_buffer_move_impl.h"
#include "core/buffers/typed_buffer_reorder_impl.h"
#include "core/buffers/typed_buffer_pack_impl.h"
#include "core/buffers/typed_buffer_storage_impl.h"
#include "core/buffers/typed_buffer_stream_impl.h"

namespace Merix::Core {

#define MERIX_INSTANTIATE_TYPED_BUFFER(Name, Type, ItemBytes, Prototype) template class BufferSet::TypedBuffer<Type>;
MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_INSTANTIATE_TYPED_BUFFER)
#undef MERIX_INSTANTIATE_TYPED_BUFFER

#define MERIX_INSTANTIATE_TYPED_BUFFER_OF_LISTS(Name, Type, ItemBytes, Prototype)                                      \
    template class BufferSet::TypedBufferOfLists<Type>;
MERIX_FOR_EACH_LIST_PROTOTYPE_ELEMENT_TYPE(MERIX_INSTANTIATE_TYPED_BUFFER_OF_LISTS)
#undef MERIX_INSTANTIATE_TYPED_BUFFER_OF_LISTS

} // namespace Merix::Core
