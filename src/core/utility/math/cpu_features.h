#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Math {

/// True where the processor and the operating system run AVX; passes with a wide form compiled for it choose that
/// form once at run time. Read once and kept.
inline bool processorRunsAvx()
{
#if defined(__GNUC__)
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
#else
    return false;
#endif
}

/// True where the processor and the operating system run AVX2 (the run time's check includes the operating
/// system's saving of the wide registers). Read once and kept.
inline bool processorRunsAvx2()
{
#if defined(__GNUC__)
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

/// True where the processor runs AVX2 but executes each 256-bit operation as two 128-bit halves (AMD's first Zen
/// cores and their Hygon twins, and Excavator): eight lanes then cost what two sets of four cost, plus the work of
/// joining and splitting the halves.
inline bool processorSplitsWideVectors()
{
#if defined(__GNUC__)
    static const bool split = [] {
        __builtin_cpu_init();
        return __builtin_cpu_is("znver1") != 0 || __builtin_cpu_is("bdver4") != 0;
    }();
    return split;
#else
    return false;
#endif
}

} // namespace Merix::Math
