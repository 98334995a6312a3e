// The column templates compiled once per element type of element_types.h, in two translation units of about equal
// cost (each a few minutes under the sanitizers): this one for the 22 types without a list prototype,
// typed_buffer_lists.cpp for the 24 list types with one. Both stay out of the unity batches.

#include "core/buffers/typed_buffer_impl.h"
#include "core/buffers/typed_buffer_load_impl.h"
#include "core/buffers/typed_buffer_move_impl.h"
#include "core/buffers/typed_buffer_pack_impl.h"
#include "core/buffers/typed_buffer_reorder_impl.h"
#include "core/buffers/typed_buffer_storage_impl.h"
#include "core/buffers/typed_buffer_stream_impl.h"

namespace Merix::Core {

#define MERIX_INSTANTIATE_TYPED_BUFFER(Name, Type, ItemBytes, Prototype) template class BufferSet::TypedBuffer<Type>;
MERIX_FOR_EACH_NON_LIST_PROTOTYPE_ELEMENT_TYPE(MERIX_INSTANTIATE_TYPED_BUFFER)
#undef MERIX_INSTANTIATE_TYPED_BUFFER

} // namespace Merix::Core
