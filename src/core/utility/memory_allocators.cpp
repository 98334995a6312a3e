#include "core/utility/memory_allocators.h"

#include "core/utility/error_reporting.h"
#include "core/utility/object_pool.h"

#include <omp.h>

#include <stdexcept>

namespace Merix::Core {

unsigned char* GlobalPooledAllocator::allocateBytes(std::size_t byteCount, std::size_t alignment)
{
    const int thread = omp_get_thread_num();
    // Without a pool for this thread the request would write through a dangling or null pool.
    if (m_pPool == nullptr || thread >= m_pPool->size())
        throwCritical<std::runtime_error>("GlobalPooledAllocator has no memory pool for the calling thread");
    return (*m_pPool)[static_cast<std::size_t>(thread)].newObjects(byteCount, alignment);
}

} // namespace Merix::Core
