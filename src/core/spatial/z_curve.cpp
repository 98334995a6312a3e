#include "core/spatial/z_curve.h"

namespace Merix::Core {

namespace {

constexpr std::array<std::uint32_t, 1024> makeInterleaveMap()
{
    std::array<std::uint32_t, 1024> map {};
    for (std::uint32_t v = 0; v < 1024; ++v)
        for (int bit = 0; bit < 10; ++bit)
            map[v] |= ((v >> bit) & 1u) << (3 * bit);
    return map;
}

static_assert(makeInterleaveMap()[1023] == 0x9249249u);

} // namespace

// Constant-initialised: the table is complete before any code of the library runs.
constinit const std::array<std::uint32_t, 1024> ZCurve::interleaveMap = makeInterleaveMap();

} // namespace Merix::Core
