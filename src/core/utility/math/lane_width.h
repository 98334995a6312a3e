#pragma once

#include "core/utility/host_build_check.h"

// The lane width of the particle loops that have an eight-lane form (the pressure iterations and the system
// assembly, the quality cohesion's leaf kernels, the particle-pair queries). One library serves every processor:
// the eight-lane forms are compiled for AVX2 through the function attribute below and chosen at run time where the
// processor runs AVX2 at full width; where it splits 256-bit operations into halves (cpu_features.h) four lanes are
// faster and stay. The environment variable "MERIX_SIMD_LANES" overrides the choice: "4" forces four lanes, "8"
// eight lanes wherever AVX2 runs. Both widths give the same bits.

#include <atomic>
#include <string>

/// Compiles one function for AVX2 without FMA, so that no product and sum of the wide forms is ever fused.
#define MERIX_EIGHT_LANES __attribute__((target("avx2")))

namespace Merix::Math {

enum class LaneWidth { Four = 4, Eight = 8 };

namespace Detail {
extern std::atomic<bool> g_eightLaneLoops;
}

/// Whether the loops with an eight-lane form run it; read per pass or per particle.
inline bool eightLaneLoops()
{
    return Detail::g_eightLaneLoops.load(std::memory_order_relaxed);
}

/// The width the loops run.
inline LaneWidth particleLoopLanes()
{
    return eightLaneLoops() ? LaneWidth::Eight : LaneWidth::Four;
}

/// The width chosen at start: eight where the processor runs AVX2 at full width, unless "MERIX_SIMD_LANES" says
/// otherwise.
LaneWidth defaultParticleLoopLanes();

/// Makes the loops run `width` from now on (tests and benchmarks compare the two); eight lanes fall back to four
/// where the processor lacks AVX2. Returns the width now in force. Not to be called while a pass runs.
LaneWidth setParticleLoopLanes(LaneWidth width);

/// One line for the start-up information: the width in force and why.
std::string particleLoopLanesDescription();

/// The start-up warning for a "MERIX_SIMD_LANES" value the engine does not take (anything but 4 and 8), naming it
/// and the width in force; empty when the setting is unset, empty, 4 or 8.
std::string ignoredLaneSettingWarning();

} // namespace Merix::Math
