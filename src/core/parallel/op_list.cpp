#include "core/parallel/op_list.h"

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

} // namespace ParallelUtils
