#pragma once

#include "core/parallel/omp_wrappers.h"

namespace Merix::Test {

/// Keeps the OpenMP maximum thread count that a test changes and restores it at the end.
class MaxThreadsGuard
{
public:
    MaxThreadsGuard()
        : m_Previous(Core::OMP::get_max_threads())
    { }
    explicit MaxThreadsGuard(int threads)
        : MaxThreadsGuard()
    {
        Core::OMP::set_num_threads(threads);
    }
    ~MaxThreadsGuard() { Core::OMP::set_num_threads(m_Previous); }
    MaxThreadsGuard(const MaxThreadsGuard&) = delete;
    MaxThreadsGuard& operator=(const MaxThreadsGuard&) = delete;

private:
    int m_Previous;
};

} // namespace Merix::Test
