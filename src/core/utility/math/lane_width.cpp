#include "core/utility/math/lane_width.h"

#include "core/utility/math/cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace Merix::Math {

namespace {

/// The width "MERIX_SIMD_LANES" asks for: 4, 8, or 0 (unset or another value: the processor decides).
int requestedLaneWidth()
{
    const char* value = std::getenv("MERIX_SIMD_LANES");
    if (value == nullptr)
        return 0;
    if (std::strcmp(value, "4") == 0)
        return 4;
    if (std::strcmp(value, "8") == 0)
        return 8;
    return 0;
}

} // namespace

namespace Detail {
std::atomic<bool> g_eightLaneLoops { defaultParticleLoopLanes() == LaneWidth::Eight };
}

LaneWidth defaultParticleLoopLanes()
{
    if (!processorRunsAvx2())
        return LaneWidth::Four;
    switch (requestedLaneWidth()) {
    case 4:
        return LaneWidth::Four;
    case 8:
        return LaneWidth::Eight;
    default:
        return processorSplitsWideVectors() ? LaneWidth::Four : LaneWidth::Eight;
    }
}

LaneWidth setParticleLoopLanes(LaneWidth width)
{
    Detail::g_eightLaneLoops.store(width == LaneWidth::Eight && processorRunsAvx2(), std::memory_order_relaxed);
    return particleLoopLanes();
}

std::string ignoredLaneSettingWarning()
{
    const char* value = std::getenv("MERIX_SIMD_LANES");
    // Set empty is as good as unset.
    if (value == nullptr || *value == '\0' || requestedLaneWidth() != 0)
        return {};
    return std::string("MERIX_SIMD_LANES is \"") + value + "\", not 4 or 8, and is ignored: the particle loops run "
        + (eightLaneLoops() ? "eight" : "four") + " lanes.";
}

std::string particleLoopLanesDescription()
{
    const int requested = requestedLaneWidth();
    std::string line = "Particle loops run ";
    if (eightLaneLoops()) {
        line += "eight single-precision lanes (AVX2)";
        if (requested == 8 && processorSplitsWideVectors())
            line += ", as MERIX_SIMD_LANES=8 asks on a processor that splits them into halves";
        return line + ".";
    }
    line += "four single-precision lanes (SSE2)";
    if (!processorRunsAvx2())
        return line + "; the processor has no AVX2.";
    if (requested == 4)
        return line + ", as MERIX_SIMD_LANES=4 asks.";
    if (processorSplitsWideVectors() && requested == 0)
        return line + "; the processor splits eight-lane operations into halves (MERIX_SIMD_LANES=8 forces them).";
    return line + ".";
}

} // namespace Merix::Math
