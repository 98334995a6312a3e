#pragma once

#include "core/parallel/id_pair64.h"
#include "core/utility/memory_allocators.h"
#include "core/utility/object_pool.h"
#include "core/utility/small_vector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// One object pool per thread, indexed by the thread number, so that parallel builders allocate
/// without a lock: an operation list's local data hands thread t a pointer to pool t. The pools live
/// on between runs and keep their memory. Resized only outside parallel regions.
template <class T>
class PerThreadPool : public SmallVector<ObjectPool<T>, int32_t, DefaultMemoryAllocator, 8>
{
public:
    /// Frees every block of every pool and gives each the block size `bucketSize`, the pools shared
    /// statically over one OpenMP team (freeing many blocks is itself worth spreading).
    void clearAndSetBucketSize(std::size_t bucketSize);
};

template <class T>
void PerThreadPool<T>::clearAndSetBucketSize(std::size_t bucketSize)
{
    const int32_t pools = this->size();
    ObjectPool<T>* data = this->data();
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < pools; ++i)
        data[i] = ObjectPool<T>(bucketSize);
}

/// The byte pools of the collider's collision query, one per OpenMP thread; `GlobalPooledAllocator` is
/// pointed at them before the pooled parallel phase.
class PerThreadMemoryPool : public GlobalPooledAllocator::MemoryPools
{
public:
    static constexpr uint64_t kBlockSize = 65536;

    /// Prepares the pools for a new query: one pool per OpenMP thread (surplus pools freed, new ones
    /// empty), and every pool at block size 65536 with its earlier blocks emptied for reuse, so steady
    /// state queries allocate nothing.
    void reset();
};

/// The process-wide scratch list of id pairs that particle reorders, particle histories and sources fill and
/// sort (buffer streams keep a list per thread instead); reached through
/// `InlineSingleton<GlobalReorderIds>::Instance()`. Users resize it as needed and keep its storage. Not locked:
/// its users run one after another.
class GlobalReorderIds : public std::vector<IdPair64>
{ };

} // namespace Merix::Core
