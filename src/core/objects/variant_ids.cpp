#include "core/objects/variant_ids.h"

namespace Merix::Core {

VariantIds* VariantIds::Instance()
{
    static VariantIds instance;
    return &instance;
}

} // namespace Merix::Core
