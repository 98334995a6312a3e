#pragma once

#include "core/buffers/buffer_set.h"
#include "core/utility/math/vec.h"

#include <vector>

namespace Merix::Test {

/// An empty set with an enabled "Position" column, as the lattice fills write it.
inline Core::BufferSet positionSet()
{
    Core::BufferSet set;
    set.addUniqueBuffer<Math::vec3f>("Position", true);
    return set;
}

/// The positions of every item, in item order.
inline std::vector<Math::vec3f> positionsOf(Core::BufferSet& set)
{
    const auto* column = set.getTypedBuffer<Math::vec3f>("Position");
    return std::vector<Math::vec3f>(column->typedData(), column->typedData() + set.numItems());
}

} // namespace Merix::Test
