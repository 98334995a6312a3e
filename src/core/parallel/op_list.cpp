#include "core/parallel/op_list.h"

#include <algorithm>
#include <utility>

namespace ParallelUtils {

void BarrierOp::doWork(int numThreads, int)
{
    if (numThreads > 1) {
#pragma omp barrier
    }
}

AbstractMapOp::AbstractMapOp(std::size_t itemCount, const ScheduleHints& hints, int numThreads)
    : m_ItemCount(itemCount)
    , m_Hints(hints)
{
    // A chunk of zero indices would never end a range.
    m_Hints.chunkSize = std::max<std::size_t>(1, m_Hints.chunkSize);
    if (isDynamic())
        m_ChunkCounters = ChunkCounters(static_cast<unsigned long>(std::max(1, numThreads)), 0);
    else if (isInOrder())
        m_ChunkCounters = ChunkCounters(1, 0);
}

AbstractMapOp::~AbstractMapOp() = default;

void AbstractMapOp::distribute(int numThreads, int threadIndex, unsigned char* localData)
{
    const std::size_t count = m_ItemCount;
    if (count == 0)
        return;
    // Exceptions are caught per chunk, never per item: a try block around the item loop costs nothing
    // until something throws.
    RunErrors* errors = RunErrors::current();
    if (numThreads <= 1) {
        runGuarded(errors, [&] { performMap(localData, 0, count); });
        return;
    }
    const std::size_t threads = static_cast<std::size_t>(numThreads);
    if (isInOrder() && m_ChunkCounters.size() == 1) {
        // Relaxed is enough, as for the stealing counters: the barriers after the map publish the results.
        const std::size_t chunkSize = m_Hints.chunkSize;
        const std::size_t chunks = ceilDivide(count, chunkSize);
        ChunkCounter& next = m_ChunkCounters[0];
        const StopWhenFailed stop { errors };
        while (!stop()) {
            const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks)
                break;
            const std::size_t begin = chunk * chunkSize;
            runGuarded(errors, [&] { performMap(localData, begin, std::min(count, begin + chunkSize)); });
        }
        return;
    }
    if (isDynamic() && threads < count && m_ChunkCounters.size() >= threads) {
        const std::size_t chunkSize = m_Hints.chunkSize;
        const StealTopology topology = StealTopology::forTeam(*CpuTopology::Instance(), numThreads);
        scheduleDynamicChunks(
            m_ChunkCounters, numThreads, threadIndex, ceilDivide(count, chunkSize), topology,
            [&](std::size_t chunk) {
                const std::size_t begin = chunk * chunkSize;
                runGuarded(errors, [&] { performMap(localData, begin, std::min(count, begin + chunkSize)); });
            },
            StopWhenFailed { errors });
        return;
    }
    // Blocks go through OpenMP's own static loop, so a team smaller than the list (a nested region)
    // still covers every block; with a full team thread t gets block t.
    const std::size_t blockSize = ceilDivide(count, threads);
#pragma omp for schedule(static) nowait
    for (int block = 0; block < numThreads; ++block) {
        const std::size_t begin = std::min(count, static_cast<std::size_t>(block) * blockSize);
        const std::size_t end = std::min(count, begin + blockSize);
        if (begin < end)
            runGuarded(errors, [&] { performMap(localData, begin, end); });
    }
}

void AbstractMapOp::rearm()
{
    for (unsigned long i = 0; i < m_ChunkCounters.size(); ++i)
        m_ChunkCounters[i].store(0, std::memory_order_relaxed);
}

IterateOp::IterateOp(std::function<bool()> condition)
    : m_Condition(std::move(condition))
{ }

AbstractQueue::AddBarrierOps::AddBarrierOps(int flags, AbstractQueue* queue)
    : m_Flags(flags)
    , m_pQueue(queue)
    , m_InitialCount(queue->getNumPerThreadOperations())
{
    if ((m_Flags & BarrierBefore) != 0 && m_InitialCount > 0
        && !m_pQueue->getPerThreadOperation(m_InitialCount - 1)->isBarrier())
        m_pQueue->addBarrier();
}

AbstractQueue::AddBarrierOps::~AddBarrierOps()
{
    if ((m_Flags & BarrierAfter) != 0)
        m_pQueue->addBarrier();
}

AbstractQueue::~AbstractQueue() = default;

void AbstractQueue::append(std::unique_ptr<AbstractPerThreadOperation> operation, BarrierFlags flags)
{
    if (operation == nullptr)
        return;
    AddBarrierOps guard(flags, this);
    m_Operations.push_back(std::move(operation));
}

void AbstractQueue::addBarrier()
{
    m_Operations.push_back(std::make_unique<BarrierOp>());
}

void AbstractQueue::rearmDynamicMaps()
{
    for (const std::unique_ptr<AbstractPerThreadOperation>& operation : m_Operations) {
        if (auto* map = dynamic_cast<AbstractMapOp*>(operation.get()))
            map->rearm();
        else if (auto* nested = dynamic_cast<AbstractQueue*>(operation.get()))
            nested->rearmDynamicMaps();
    }
}

OpListBase::OpListBase(int numThreads, std::function<bool()> iterationCondition)
    : m_NumThreads(std::max(1, numThreads))
    , m_IterateOp(std::move(iterationCondition))
{ }

OpListBase::~OpListBase() = default;

void OpListBase::runUnlessExecuted() noexcept
{
    if (m_WasExecuted)
        return;
    RunErrors errors;
    {
        RunErrors::Scope scope(errors);
        runRegion();
    }
    // A destructor must not throw: the failure is reported instead.
    if (errors.failed())
        Merix::Core::logCritical("An operation list run by its destructor failed: " + errors.describe());
}

void OpListBase::execute()
{
    RunErrors errors;
    {
        RunErrors::Scope scope(errors);
        runRegion();
    }
    errors.rethrowIfFailed();
}

void OpListBase::runRegion()
{
    // A list run before hands its dynamic chunks out again.
    if (m_WasExecuted)
        rearmDynamicMaps();
    if (m_NumThreads == 1) {
        doWorkPerThread(1, 0);
        return;
    }
    const std::size_t count = m_Operations.size();
    const std::size_t tail = masterTailBarrier();
    if (tail == count) {
        runParallel(0, static_cast<std::size_t>(-1));
        return;
    }
    runParallel(0, tail);
    // The calling thread is the region's first thread: the master operations after the barrier run here.
    for (std::size_t i = tail + 1; i < count; ++i)
        if (!m_Operations[i]->isBarrier())
            static_cast<PerThreadOperationWithoutLocalData*>(m_Operations[i].get())->doWork(m_NumThreads, 0);
    // Operations a master appended run with the team (with new local data), as they would have inside the region.
    if (m_Operations.size() > count)
        runParallel(count, static_cast<std::size_t>(-1));
}

void OpListBase::runParallel(std::size_t begin, std::size_t end)
{
    CpuTopology* topology = CpuTopology::Instance();
    topology->prepareOmpParallelSection();
    const int numThreads = m_NumThreads;
    RunErrors* errors = RunErrors::current();
#pragma omp parallel num_threads(numThreads)
    {
        RunErrors::Scope scope(*errors);
        const int threadIndex = Merix::Core::OMP::get_thread_num();
        topology->updateThreadBinding(numThreads, threadIndex);
        runPasses(numThreads, threadIndex, true, begin, end);
    }
}

std::size_t OpListBase::masterTailBarrier() const
{
    const std::size_t count = m_Operations.size();
    if (m_IterateOp.hasCondition())
        return count;
    std::size_t barrier = count;
    bool master = false;
    for (std::size_t i = count; i-- > 0;) {
        const AbstractPerThreadOperation* operation = m_Operations[i].get();
        if (operation->isMaster()) {
            master = true;
        } else if (operation->isBarrier()) {
            if (master)
                barrier = i;
        } else {
            return barrier;
        }
    }
    // A list of master operations and barriers alone keeps its region: its masters may rely on running inside one.
    return count;
}

void OpListBase::doWork(int numThreads, int threadIndex)
{
    // Nested in another list there is no join at the end of this one: its trailing barrier must run, or
    // the enclosing list's next operation would race with this list's last one.
    runPasses(numThreads, threadIndex, false, 0, static_cast<std::size_t>(-1));
}

void OpListBase::doWorkPerThread(int numThreads, int threadIndex)
{
    runPasses(numThreads, threadIndex, true, 0, static_cast<std::size_t>(-1));
}

bool OpListBase::checkIterationCondition(int numThreads) const
{
    // Thread 0 rearms the dynamic maps while the rest of the team waits between the two barriers, after
    // every thread has finished the pass.
    return m_IterateOp.checkCondition(numThreads, [this] { const_cast<OpListBase*>(this)->rearmDynamicMaps(); });
}

} // namespace ParallelUtils
