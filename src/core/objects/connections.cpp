#include "core/objects/connections.h"

#include "core/objects/typed_connection_slot_impl.h"

namespace Merix::Core {

#define MERIX_INSTANTIATE_SLOT_PAIR(FROM, TO)                                                                          \
    template class TypedConnectionSlot<FROM, TO>;                                                                      \
    template class TypedConnectionSlotImpl<FROM, TO>;
#define MERIX_INSTANTIATE_SLOT_MIRROR(A, B) MERIX_INSTANTIATE_SLOT_PAIR(A, B) MERIX_INSTANTIATE_SLOT_PAIR(B, A)
#define MERIX_INSTANTIATE_SLOT_SELF(A) MERIX_INSTANTIATE_SLOT_PAIR(A, A)
MERIX_FOR_EACH_SLOT_TYPE_PAIR(MERIX_INSTANTIATE_SLOT_MIRROR, MERIX_INSTANTIATE_SLOT_SELF)
#undef MERIX_INSTANTIATE_SLOT_SELF
#undef MERIX_INSTANTIATE_SLOT_MIRROR
#undef MERIX_INSTANTIATE_SLOT_PAIR

#define MERIX_DEFINE_SLOT_KIND(KIND, TYPE_NAME, INPUT_OWNER, INPUT_PEER, INPUT_LIMIT, OUTPUT_LIMIT)                    \
    KIND::Input::Input(Node* node, INPUT_OWNER* slotObject)                                                            \
        : InputConnectionSlot<INPUT_OWNER, INPUT_PEER>(QStringLiteral(TYPE_NAME), node, slotObject, kInputLimit)       \
    { }                                                                                                                \
    KIND::Input::~Input() = default;                                                                                   \
    KIND::Output::Output(Node* node, INPUT_PEER* slotObject)                                                           \
        : OutputConnectionSlot<INPUT_PEER, INPUT_OWNER>(QStringLiteral(TYPE_NAME), node, slotObject, kOutputLimit)     \
    { }                                                                                                                \
    KIND::Output::~Output() = default;
MERIX_FOR_EACH_SLOT_KIND(MERIX_DEFINE_SLOT_KIND)
#undef MERIX_DEFINE_SLOT_KIND

} // namespace Merix::Core
