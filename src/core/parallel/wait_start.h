#pragma once

#include "core/utility/host_build_check.h"

// The engine's own wait setting for the OpenMP run time, applied before the run time starts. The run time reads
// its wait settings once, when it is loaded, and its default lets a waiting thread spin for milliseconds: on a
// machine whose processors other programs share, a team that spins at every barrier while the thread it waits for
// is preempted runs several times as long as one whose threads sleep. So, when the user chose no wait setting,
// the engine's processes start the run time with a bounded spin count ("GOMP_SPINCOUNT"), and note in
// "MERIX_ENGINE_SPINCOUNT" that the count is the engine's, not the user's. Once the run time has read it, the core
// library takes both out of the environment again (wait_policy.cpp), so programs the process starts see the
// user's environment.
//
// Header only and without other dependencies: the Python module's loader, which must not load the run time
// itself, uses it too.

#include <cstdlib>
#include <cstring>

namespace Merix::Core::OMP {

/// The spin count the engine starts the run time with: 1000 turns, 25 to 80 µs on the processors measured (a
/// "pause" takes 25 ns there, more when the host runs another program on the same core), about what waking a
/// sleeping thread costs. A wait that ends sooner is caught spinning; a longer one, which on a loaded host is a wait
/// for a preempted thread, costs at most a wake-up more than sleeping at once. Under a competing load the dam break
/// ran at 1.0 to 1.45 times passive waiting's time with 1000 turns, 2.4 times with 10,000, 4.4 times with 30,000
/// and 4 to 14 times with the run time's default (docs/decisions/parallel.md).
inline constexpr const char* kEngineSpinCount = "1000";

/// The variable that marks the spin count as the engine's.
inline constexpr const char* kEngineSpinCountMarker = "MERIX_ENGINE_SPINCOUNT";

/// True when the user chose how OpenMP's threads wait: "OMP_WAIT_POLICY" or "GOMP_SPINCOUNT" set, to any text.
inline bool userChoseWaitSetting(const char* waitPolicy, const char* spinCount)
{
    return waitPolicy != nullptr || spinCount != nullptr;
}

/// Puts the engine's spin count and its marker into the environment when the user chose no wait setting; true when
/// it did. To be called before the OpenMP run time is loaded, with no other thread reading the environment.
inline bool setEngineSpinCount()
{
    if (userChoseWaitSetting(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT")))
        return false;
    return setenv("GOMP_SPINCOUNT", kEngineSpinCount, 1) == 0 && setenv(kEngineSpinCountMarker, kEngineSpinCount, 1) == 0;
}

/// Takes the marker out of the environment, and the spin count with it when it is the engine's (equal to the
/// marker); true when the spin count was the engine's.
inline bool withdrawEngineSpinCount()
{
    const char* marker = std::getenv(kEngineSpinCountMarker);
    if (marker == nullptr)
        return false;
    const char* spinCount = std::getenv("GOMP_SPINCOUNT");
    const bool engines = spinCount != nullptr && std::strcmp(spinCount, marker) == 0;
    if (engines)
        unsetenv("GOMP_SPINCOUNT");
    unsetenv(kEngineSpinCountMarker);
    return engines;
}

} // namespace Merix::Core::OMP
