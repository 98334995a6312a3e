#pragma once

#include <cstdint>

namespace Merix::Core {

/// Run-length encoded occupancy volume. For now only the element type of its ray-hit lists, which buffer
/// columns store; the volume itself comes with the volume grids.
class RLEVolume
{
public:
    /// Where a ray enters or leaves the volume: the height along the ray and the crossing's flags.
    struct RayHit
    {
        float height = 0.0f;
        std::uint32_t flags = 0;

        friend bool operator==(const RayHit&, const RayHit&) = default;
    };
};

static_assert(sizeof(RLEVolume::RayHit) == 8);

} // namespace Merix::Core
