#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// Where a column ray of a run-length volume crosses a surface: the height along the ray and the crossing's
/// flags. The plain record lives apart from `RLEVolume` (as `RLEVolume::RayHit`) because buffer columns hold
/// lists of it and the volume itself holds a buffer set.
struct RLERayHit
{
    float height = 0.0f;
    std::uint32_t flags = 0;

    friend bool operator==(const RLERayHit&, const RLERayHit&) = default;
};

static_assert(sizeof(RLERayHit) == 8);

} // namespace Merix::Core
