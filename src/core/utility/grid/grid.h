#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// The common base of the engine's grids (hash grids now, interpolation grids later): callers hold any
/// grid through it and release it through the virtual destructor.
class Grid
{
public:
    Grid() = default;
    Grid(const Grid&) = default;
    Grid& operator=(const Grid&) = default;
    virtual ~Grid() = default;
};

} // namespace Merix::Core
