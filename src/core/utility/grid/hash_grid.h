#pragma once

#include "core/utility/grid/grid.h"

namespace Merix::Core {

/// A grid that maps its cells to a fixed number of hash buckets instead of storing every cell.
class HashGrid : public virtual Grid
{
public:
    HashGrid() = default;
    HashGrid(const HashGrid&) = default;
    HashGrid& operator=(const HashGrid&) = default;
    ~HashGrid() override = default;
};

} // namespace Merix::Core
