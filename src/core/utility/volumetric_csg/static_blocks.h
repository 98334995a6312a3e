#pragma once

#include "core/parallel/omp_wrappers.h"

#include <algorithm>

namespace Merix::Core {

/// Calls fn(begin, end) once per thread inside one OpenMP region of the default team, each thread with
/// its own contiguous block of [0, count): count / T items each, the first count mod T threads one more.
/// fn must not throw.
template <class F>
void forEachStaticBlock(long count, const F& fn)
{
#pragma omp parallel
    {
        const long threads = OMP::get_num_threads();
        const long thread = OMP::get_thread_num();
        const long base = count / threads, extra = count % threads;
        const long begin = thread * base + std::min(thread, extra);
        fn(begin, begin + base + (thread < extra ? 1 : 0));
    }
}

/// Calls fn(i) for every i in [0, count), each thread on its block of forEachStaticBlock.
template <class F>
void forEachInStaticBlocks(long count, const F& fn)
{
    forEachStaticBlock(count, [&fn](long begin, long end) {
        for (long i = begin; i < end; ++i)
            fn(i);
    });
}

} // namespace Merix::Core
