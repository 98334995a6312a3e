#include "core/parallel/merged_execution.h"

#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace ParallelUtils {

namespace {

namespace OMP = Merix::Core::OMP;
using PerThreadData = ReusableParallelUtilsData::PerThreadData;
using DeferredMapOp = ReusableParallelUtilsData::DeferredMapOp;
using DeferredFoldOp = ReusableParallelUtilsData::DeferredFoldOp;

constexpr int kKeepAllStates = ~0;
constexpr int kWaitingForMaps = 1;
constexpr int kWaitingForFolds = 2;

/// What every thread of one merged run shares (read-only inside the region).
struct MergedRun
{
    const std::vector<AbstractQueue*>& queues;
    const std::vector<std::size_t>& offsets;
    std::vector<PerThreadData>& perThreadData;
    CpuTopology* topology;
    std::size_t localDataSize;
    std::size_t localDataAlignment;
    bool noDestruction;
    int numThreads;
};

/// The running totals of the maps deferred in the current stage.
struct MapStage
{
    std::uint64_t chunkTotal = 0;
    std::uint64_t itemTotal = 0;
    std::ptrdiff_t lastDynamic = -1;

    void clear() { *this = MapStage {}; }
};

unsigned char* alignUp(unsigned char* pointer, std::size_t alignment)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return pointer + (alignment - address % alignment) % alignment;
}

std::size_t alignUp(std::size_t offset, std::size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

class ThreadRun
{
public:
    ThreadRun(const MergedRun& run, int threadIndex)
        : m_Run(run)
        , m_Data(run.perThreadData[static_cast<std::size_t>(threadIndex)])
        , m_pErrors(RunErrors::current())
        , m_ThreadIndex(threadIndex)
        , m_NumThreads(run.numThreads)
    {
        m_Data.localDataBuffer.resize(run.localDataSize + run.localDataAlignment);
        m_pBase = alignUp(m_Data.localDataBuffer.data(), run.localDataAlignment);
        m_Data.queueProgress.assign(run.queues.size(), {});
        m_Data.deferredMaps.clear();
        m_Data.deferredFolds.clear();
    }

    void run()
    {
        int keepMask = kKeepAllStates;
        for (;;) {
            bool allDone = true;
            bool barrierSeen = false;
            for (std::size_t q = 0; q < m_Run.queues.size(); ++q)
                walkQueue(q, keepMask, allDone, barrierSeen);

            if (barrierSeen) {
#pragma omp barrier
                keepMask = kKeepAllStates;
                continue;
            }
            if (!m_Data.deferredFolds.empty()) {
                runDeferredFolds();
                keepMask = ~kWaitingForFolds;
                if (allDone && m_Data.deferredMaps.empty())
                    break;
                continue;
            }
            if (!m_Data.deferredMaps.empty()) {
                runDeferredMaps();
                keepMask = ~kWaitingForMaps;
                if (allDone)
                    break;
                continue;
            }
            if (allDone)
                break;
            keepMask = kKeepAllStates;
        }
        finish();
    }

private:
    unsigned char* localData(std::size_t queue) const
    {
        return m_pBase + m_Run.offsets[queue];
    }

    void walkQueue(std::size_t q, int keepMask, bool& allDone, bool& barrierSeen)
    {
        ReusableParallelUtilsData::PerThreadPerQueueData& progress = m_Data.queueProgress[q];
        progress.waitingState &= keepMask;
        if (progress.waitingState != 0) {
            allDone = false;
            return;
        }
        AbstractQueue* queue = m_Run.queues[q];
        unsigned char* data = localData(q);
        if (progress.nextOperation == 0) {
            // A restarted queue gets fresh local data: the old value is destroyed first so that
            // local data owning memory does not leak.
            if (progress.localDataLive && !m_Run.noDestruction)
                queue->destroyThreadLocalData(data);
            progress.localDataLive = false;
            // A creator that throws fails the run: no body runs on this thread after that, so the
            // missing local data is never touched.
            runGuarded(m_pErrors, [&] {
                queue->initThreadLocalData(data, static_cast<std::size_t>(m_ThreadIndex));
                progress.localDataLive = true;
            });
        }
        while (progress.nextOperation < queue->getNumPerThreadOperations()) {
            const std::size_t k = progress.nextOperation;
            AbstractPerThreadOperation* operation = queue->getPerThreadOperation(k);
            progress.nextOperation = k + 1;
            if (auto* map = dynamic_cast<AbstractMapOp*>(operation)) {
                deferMap(q, map, k);
                progress.waitingState = kWaitingForMaps;
                break;
            }
            if (auto* fold = dynamic_cast<AbstractFoldOp*>(operation)) {
                m_Data.deferredFolds.push_back({ q, fold, k });
                m_FoldFlags |= fold->getFoldFlags();
                progress.waitingState = kWaitingForFolds;
                break;
            }
            if (operation->isBarrier()) {
                if (k + 1 != queue->getNumPerThreadOperations())
                    barrierSeen = true;
                break;
            }
            queue->executePerThreadOperation(
                data, k, static_cast<std::size_t>(m_NumThreads), static_cast<std::size_t>(m_ThreadIndex));
        }
        const std::size_t count = queue->getNumPerThreadOperations();
        if (progress.nextOperation == count && queue->checkIterationCondition(m_NumThreads))
            progress.nextOperation = 0;
        if (progress.nextOperation != count)
            allDone = false;
    }

    void deferMap(std::size_t q, AbstractMapOp* map, std::size_t operationIndex)
    {
        const std::uint64_t items = map->itemCount();
        std::uint64_t chunkSize = 0;
        std::uint64_t chunks = 0;
        if (map->isDynamic()) {
            chunkSize = map->hints().chunkSize;
            chunks = ceilDivide(items, chunkSize);
            m_Stage.lastDynamic = static_cast<std::ptrdiff_t>(m_Data.deferredMaps.size());
        } else {
            chunkSize = ceilDivide(items, static_cast<std::size_t>(m_NumThreads));
            chunks = static_cast<std::uint64_t>(m_NumThreads);
        }
        m_Data.deferredMaps.push_back(
            { q, map, items, chunks, chunkSize, m_Stage.chunkTotal, m_Stage.chunkTotal + chunks, operationIndex });
        m_Stage.chunkTotal += chunks;
        m_Stage.itemTotal += items;
    }

    void runDeferredFolds()
    {
        const std::vector<DeferredFoldOp>& folds = m_Data.deferredFolds;
        if (folds.size() == 1) {
            // Its own operation, so its own ordering applies.
            m_Run.queues[folds[0].queueIndex]->executePerThreadOperation(localData(folds[0].queueIndex),
                folds[0].operationIndex, static_cast<std::size_t>(m_NumThreads),
                static_cast<std::size_t>(m_ThreadIndex));
        } else if (m_FoldFlags == FoldOrdered) {
            const int me = OMP::get_thread_num();
#pragma omp for ordered schedule(static)
            for (int thread = 0; thread < m_NumThreads; ++thread) {
#pragma omp ordered
                {
                    if (thread == me)
                        applyFolds();
                }
            }
        } else {
#pragma omp critical
            {
                applyFolds();
            }
        }
        m_Data.deferredFolds.clear();
        m_FoldFlags = 0;
    }

    void applyFolds()
    {
        // Inside the ordered loop or the critical section: an exception must not leave either.
        for (const DeferredFoldOp& fold : m_Data.deferredFolds)
            runGuarded(m_pErrors, [&] { fold.fold->performFold(localData(fold.queueIndex)); });
    }

    void runDeferredMaps()
    {
        std::vector<DeferredMapOp>& maps = m_Data.deferredMaps;
        const auto threads = static_cast<std::size_t>(m_NumThreads);
        if (maps.size() == 1) {
            m_Run.queues[maps[0].queueIndex]->executePerThreadOperation(localData(maps[0].queueIndex),
                maps[0].operationIndex, threads, static_cast<std::size_t>(m_ThreadIndex));
        } else if (m_Stage.lastDynamic >= 0
            && maps[static_cast<std::size_t>(m_Stage.lastDynamic)].map->chunkCounters().size() >= threads) {
            ChunkCounters& counters = maps[static_cast<std::size_t>(m_Stage.lastDynamic)].map->chunkCounters();
            const StealTopology topology = StealTopology::forTeam(*m_Run.topology, m_NumThreads);
            scheduleDynamicChunks(
                counters, m_NumThreads, m_ThreadIndex, m_Stage.chunkTotal, topology,
                [&](std::size_t chunk) {
                    // The end chunks grow with the deferral order.
                    const auto owner = std::upper_bound(maps.begin(), maps.end(), chunk,
                        [](std::size_t c, const DeferredMapOp& map) { return c < map.endChunk; });
                    const std::uint64_t begin = (chunk - owner->firstChunk) * owner->chunkSize;
                    const std::uint64_t end = std::min(owner->itemCount, begin + owner->chunkSize);
                    if (begin < end)
                        runGuarded(
                            m_pErrors, [&] { owner->map->performMap(localData(owner->queueIndex), begin, end); });
                },
                StopWhenFailed { m_pErrors });
        } else {
            // All item ranges end to end, cut into one block per thread; OpenMP's static loop hands
            // block t to thread t and still covers every block in a smaller team.
            const std::uint64_t blockSize = ceilDivide(m_Stage.itemTotal, threads);
#pragma omp for schedule(static) nowait
            for (int block = 0; block < m_NumThreads; ++block) {
                const std::uint64_t blockBegin = std::min<std::uint64_t>(m_Stage.itemTotal, block * blockSize);
                const std::uint64_t blockEnd = std::min<std::uint64_t>(m_Stage.itemTotal, blockBegin + blockSize);
                std::uint64_t mapStart = 0;
                for (const DeferredMapOp& map : maps) {
                    const std::uint64_t low = std::max(blockBegin, mapStart);
                    const std::uint64_t high = std::min(blockEnd, mapStart + map.itemCount);
                    if (low < high)
                        runGuarded(m_pErrors,
                            [&] { map.map->performMap(localData(map.queueIndex), low - mapStart, high - mapStart); });
                    mapStart += map.itemCount;
                }
            }
        }
        maps.clear();
        m_Stage.clear();
    }

    void finish()
    {
        for (std::size_t q = 0; q < m_Run.queues.size(); ++q) {
            ReusableParallelUtilsData::PerThreadPerQueueData& progress = m_Data.queueProgress[q];
            if (progress.localDataLive && !m_Run.noDestruction)
                m_Run.queues[q]->destroyThreadLocalData(localData(q));
            progress.localDataLive = false;
        }
    }

    const MergedRun& m_Run;
    PerThreadData& m_Data;
    RunErrors* m_pErrors;
    unsigned char* m_pBase = nullptr;
    int m_ThreadIndex;
    int m_NumThreads;
    int m_FoldFlags = 0;
    MapStage m_Stage;
};

/// Storage of one merged run: the shared instance, or a private one while the shared one is busy (a merged
/// execution started from another thread or from inside a running one).
class StorageLease
{
public:
    StorageLease()
        : m_pData(&Merix::Core::InlineSingleton<ReusableParallelUtilsData>::Instance())
    {
        if (m_pData->inUse.exchange(true, std::memory_order_acquire)) {
            m_pOwn = std::make_unique<ReusableParallelUtilsData>();
            m_pData = m_pOwn.get();
        }
    }

    ~StorageLease()
    {
        if (m_pOwn == nullptr)
            m_pData->inUse.store(false, std::memory_order_release);
    }

    StorageLease(const StorageLease&) = delete;
    StorageLease& operator=(const StorageLease&) = delete;

    ReusableParallelUtilsData& data() { return *m_pData; }

private:
    ReusableParallelUtilsData* m_pData;
    std::unique_ptr<ReusableParallelUtilsData> m_pOwn;
};

} // namespace

void mergedExecution(const std::vector<std::unique_ptr<AbstractQueue>>& queues)
{
    int numThreads = std::numeric_limits<int>::max();
    std::size_t queueCount = 0;
    for (const std::unique_ptr<AbstractQueue>& queue : queues) {
        if (queue == nullptr)
            continue;
        numThreads = std::min(numThreads, queue->numThreads());
        ++queueCount;
    }
    if (queueCount == 0)
        return;
    if (numThreads <= 1 || queueCount < 2) {
        // After a failure the remaining queues do not run, but count as run: their destructors must not
        // run them later.
        std::exception_ptr failure;
        for (const std::unique_ptr<AbstractQueue>& queue : queues) {
            if (queue == nullptr)
                continue;
            if (failure != nullptr) {
                queue->setWasExecuted(true);
                continue;
            }
            try {
                queue->execute();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure != nullptr)
            std::rethrow_exception(failure);
        return;
    }

    StorageLease lease;
    ReusableParallelUtilsData& data = lease.data();
    // All three keep their storage between calls: a solver iteration's merge allocates nothing.
    std::vector<AbstractQueue*>& active = data.activeQueues;
    active.clear();
    active.reserve(queueCount);
    data.perThreadData.resize(static_cast<std::size_t>(numThreads));
    data.localDataOffsets.resize(queueCount);

    std::size_t totalSize = 0;
    std::size_t alignment = 1;
    bool noDestruction = true;
    for (const std::unique_ptr<AbstractQueue>& queue : queues) {
        if (queue == nullptr)
            continue;
        const ThreadLocalDataInfo info = queue->getThreadLocalDataInfo();
        const std::size_t queueAlignment = std::max<std::size_t>(1, info.alignment);
        totalSize = alignUp(totalSize, queueAlignment);
        data.localDataOffsets[active.size()] = totalSize;
        totalSize += info.size;
        alignment = std::max(alignment, queueAlignment);
        noDestruction = noDestruction && info.needsNoDestruction;
        // Queues run before hand out their dynamic chunks again.
        queue->rearmDynamicMaps();
        queue->setWasExecuted(true);
        active.push_back(queue.get());
    }

    CpuTopology* topology = CpuTopology::Instance();
    const MergedRun run { active, data.localDataOffsets, data.perThreadData, topology, totalSize, alignment,
        noDestruction, numThreads };
    RunErrors errors;
    topology->prepareOmpParallelSection();
#pragma omp parallel num_threads(numThreads)
    {
        RunErrors::Scope scope(errors);
        const int threadIndex = OMP::get_thread_num();
        topology->updateThreadBinding(numThreads, threadIndex);
        ThreadRun(run, threadIndex).run();
    }

    active.clear();
    errors.rethrowIfFailed();
}

} // namespace ParallelUtils
