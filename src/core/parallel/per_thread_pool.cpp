#include "core/parallel/per_thread_pool.h"

#include "core/parallel/omp_wrappers.h"

namespace Merix::Core {

void PerThreadMemoryPool::reset()
{
    // A growing resize value-constructs new pools (empty, block size 4096); a shrinking one frees the
    // surplus pools with their blocks.
    resize(static_cast<std::size_t>(OMP::get_max_threads()));
    // With the block size already 65536 the blocks stay and are emptied; otherwise they are freed.
    for (ObjectPool<unsigned char>& pool : *this)
        pool.reset(kBlockSize);
}

} // namespace Merix::Core
