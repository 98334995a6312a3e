#pragma once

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

} // namespace Merix::Math
