#pragma once

#include "core/utility/host_build_check.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Merix::Core {

/// The Morton (Z-curve) code of the particle re-sort: three signed cell coordinates, of which the low 20 bits
/// each are interleaved into one 60-bit key (bit 3i of the key is bit i of x, 3i + 1 of y, 3i + 2 of z).
/// Coordinates outside [0, 2^20) wrap to their low 20 bits.
class ZCurve
{
public:
    /// Entry v holds bit i of v at bit 3i (i = 0 to 9): a 10-bit number spread over 30 bits.
    static const std::array<std::uint32_t, 1024> interleaveMap;

    /// Bits of each coordinate that reach the key.
    static constexpr int kBitsPerAxis = 20;

    /// floor(`scaled`) as a signed 32-bit cell coordinate. The conversion saturates (NaN gives INT32_MIN,
    /// values beyond the range its ends), where a plain cast would be undefined; every finite value inside the
    /// range converts exactly as the cast does.
    static std::int32_t cellCoordinate(float scaled)
    {
        const float cell = std::floor(scaled);
        // 2^31 is exact in single precision; every float below it converts.
        if (cell >= 2147483648.0f)
            return std::numeric_limits<std::int32_t>::max();
        if (cell >= -2147483648.0f)
            return static_cast<std::int32_t>(cell);
        return std::numeric_limits<std::int32_t>::min(); // below the range, or NaN
    }

    /// The key of cell (x, y, z): six table lookups, two halves of 30 bits.
    static std::uint64_t encode(std::int32_t x, std::int32_t y, std::int32_t z)
    {
        const auto low = static_cast<std::uint64_t>(
            interleaveMap[x & 1023] | interleaveMap[y & 1023] << 1 | interleaveMap[z & 1023] << 2);
        const auto high = static_cast<std::uint64_t>(interleaveMap[(x >> 10) & 1023]
            | interleaveMap[(y >> 10) & 1023] << 1 | interleaveMap[(z >> 10) & 1023] << 2);
        return high << 30 | low;
    }
};

} // namespace Merix::Core
