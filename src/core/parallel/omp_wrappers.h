#pragma once

#include "core/utility/host_build_check.h"

#include <omp.h>

// The engine calls the OpenMP run time only through these forwards, so every use is easy to find.
namespace Merix::Core::OMP {

inline int get_max_threads()
{
    return omp_get_max_threads();
}

inline int get_thread_num()
{
    return omp_get_thread_num();
}

inline int get_num_threads()
{
    return omp_get_num_threads();
}

inline void set_nested(int nested)
{
    omp_set_nested(nested);
}

inline void set_num_threads(int numThreads)
{
    omp_set_num_threads(numThreads);
}

inline int get_num_procs()
{
    return omp_get_num_procs();
}

inline bool in_parallel_region()
{
    return omp_in_parallel() != 0;
}

} // namespace Merix::Core::OMP
