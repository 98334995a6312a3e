#pragma once

#include "core/parallel/op_list.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ParallelUtils {

/// Working storage of `mergedExecution`, kept between calls so that solver iterations allocate nothing.
class ReusableParallelUtilsData
{
public:
    /// How far one thread got in one queue.
    struct PerThreadPerQueueData
    {
        std::size_t nextOperation = 0;
        /// 0 ready, 1 waiting for the deferred maps, 2 waiting for the deferred folds.
        int waitingState = 0;
        /// Whether the queue's local data is constructed in the thread's buffer.
        bool localDataLive = false;
    };

    struct DeferredMapOp
    {
        std::uint64_t queueIndex;
        AbstractMapOp* map;
        std::uint64_t itemCount;
        std::uint64_t chunkCount;
        std::uint64_t chunkSize;
        std::uint64_t firstChunk;
        std::uint64_t endChunk;
        std::uint64_t operationIndex;
    };

    struct DeferredFoldOp
    {
        std::uint64_t queueIndex;
        AbstractFoldOp* fold;
        std::uint64_t operationIndex;
    };

    struct PerThreadData
    {
        std::vector<unsigned char> localDataBuffer;
        std::vector<PerThreadPerQueueData> queueProgress;
        std::vector<DeferredMapOp> deferredMaps;
        std::vector<DeferredFoldOp> deferredFolds;
    };

    /// Where each queue's local data starts in a thread's buffer.
    std::vector<std::size_t> localDataOffsets;
    /// The queues of the current call, without the null entries.
    std::vector<AbstractQueue*> activeQueues;
    std::vector<PerThreadData> perThreadData;
    /// Set while a merged execution uses this storage; a second one at the same time uses its own.
    std::atomic<bool> inUse { false };
};

/// Runs several queues in one parallel region with the smallest of their thread counts: maps reached at
/// the same time run as one combined range, their folds together, and barriers due at the same time are
/// one team barrier. The queues are marked executed; the caller keeps and destroys them. The first
/// exception of a body stops the team from taking work and is rethrown here after the region.
void mergedExecution(const std::vector<std::unique_ptr<AbstractQueue>>& queues);

} // namespace ParallelUtils
