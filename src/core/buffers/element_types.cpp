#include "core/buffers/element_types.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace Merix::Core {

std::optional<ElementType> elementTypeOf(const std::type_index& type)
{
    static const std::array<std::type_index, kElementTypeCount> kTypes = {
#define MERIX_ELEMENT_TYPE_INDEX(Name, Type, ItemBytes, Prototype) std::type_index(typeid(Type)),
        MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_INDEX)
#undef MERIX_ELEMENT_TYPE_INDEX
    };
    const auto found = std::find(kTypes.begin(), kTypes.end(), type);
    if (found == kTypes.end())
        return std::nullopt;
    return static_cast<ElementType>(std::distance(kTypes.begin(), found));
}

} // namespace Merix::Core
