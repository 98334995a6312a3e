#pragma once

#include "core/spatial/space_division_node.h"

#include <cstddef>

namespace Merix::Core {

/// The memory a voxel tree of surface sampling holds, as the memory reports estimate it: 8 bytes per reserved
/// slot of its node and chunk arrays, 32 per reserved per-thread pool and, per pool block, 24 bytes plus 56 per
/// node the block can hold.
std::size_t estimateVoxelTreeMemory(const SpaceDivisionBVH& tree);

} // namespace Merix::Core
