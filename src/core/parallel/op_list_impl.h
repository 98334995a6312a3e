#pragma once

#ifndef MERIX_OP_LIST_PARTS
#error "core/parallel/op_list_impl.h is part of core/parallel/op_list.h; include that header"
#endif

// Template bodies of op_list.h; the hot loops of every map live here so that they inline into the
// caller's body.

#include "core/utility/error_reporting.h"

#include <algorithm>
#include <new>
#include <utility>

namespace ParallelUtils {

/// One thread's local data of a running list, on the thread's stack; constructed unless the creator threw,
/// destroyed with the slot.
template <class T>
class LocalDataSlot
{
public:
    LocalDataSlot() = default;
    LocalDataSlot(const LocalDataSlot&) = delete;
    LocalDataSlot& operator=(const LocalDataSlot&) = delete;
    ~LocalDataSlot()
    {
        if (m_pValue != nullptr)
            std::destroy_at(m_pValue);
    }

    template <class Create>
    void construct(const Create& create, int threadIndex)
    {
        m_pValue = ::new (static_cast<void*>(m_Storage)) T(create(threadIndex));
    }
    /// The value, or the unconstructed storage when the creator threw (touched by no body then).
    T& get() { return m_pValue != nullptr ? *m_pValue : *reinterpret_cast<T*>(m_Storage); }

private:
    alignas(T) unsigned char m_Storage[sizeof(T)];
    T* m_pValue = nullptr;
};

template <class T, class F>
void FoldOp<T, F>::doWork(int numThreads, int, T& localData)
{
    RunErrors* errors = RunErrors::current();
    auto fold = [&] { m_F(localData); };
    if (numThreads <= 1) {
        runGuarded(errors, fold);
        return;
    }
    if (m_FoldFlags == FoldOrdered) {
        // Only the thread whose number matches the iteration folds, so a smaller team folds each
        // thread's data once and still in thread order.
        const int me = Merix::Core::OMP::get_thread_num();
#pragma omp for ordered schedule(static)
        for (int thread = 0; thread < numThreads; ++thread) {
#pragma omp ordered
            {
                if (thread == me)
                    runGuarded(errors, fold);
            }
        }
    } else {
        // Caught inside: an exception must not leave the critical section.
#pragma omp critical
        {
            runGuarded(errors, fold);
        }
    }
}

template <class BeforeRepeat>
bool IterateOp::checkCondition(int numThreads, BeforeRepeat&& beforeRepeat)
{
    if (!m_Condition)
        return false;
    auto evaluate = [this, &beforeRepeat] {
        RunErrors* errors = RunErrors::current();
        bool result = false;
        runGuarded(errors, [&] { result = m_Condition(); });
        m_LastResult = result && (errors == nullptr || !errors->failed());
        if (m_LastResult)
            beforeRepeat();
    };
    if (numThreads <= 1) {
        evaluate();
        return m_LastResult;
    }
#pragma omp barrier
    if (Merix::Core::OMP::get_thread_num() == 0)
        evaluate();
#pragma omp barrier
    return m_LastResult;
}

template <class Op, class... Args>
void AbstractQueue::appendNew(BarrierFlags flags, Args&&... args)
{
    AddBarrierOps guard(flags, this);
    m_Operations.push_back(std::make_unique<Op>(std::forward<Args>(args)...));
}

template <class F>
void AbstractQueue::addMaster(const F& f, BarrierFlags flags)
{
    appendNew<MasterOp<F>>(flags, f);
}

template <class F>
void AbstractQueue::mapWithoutLocalData(std::size_t n, const F& f, const ScheduleHints& hints, BarrierFlags flags)
{
    if (n == 0)
        return;
    appendNew<MapWithoutLocalDataOp<F>>(flags, n, f, hints, std::max(1, numThreads()));
}

template <class F, class C>
void AbstractQueue::runInSubQueue(const F& f, const C& create)
{
    using SubList = OpList<unsigned char, C>;
    auto subList = std::make_unique<SubList>(std::max(1, numThreads()), create);
    SubList* target = subList.get();
    addMaster([f, target] { f(target); }, BarrierAfter);
    m_Operations.push_back(std::move(subList));
}

template <class Tag, class C>
OpList<Tag, C>::OpList(int numThreads)
    : OpList(numThreads, C {}, {})
{ }

template <class Tag, class C>
OpList<Tag, C>::OpList(int numThreads, std::function<bool()> iterationCondition)
    : OpList(numThreads, C {}, std::move(iterationCondition))
{ }

template <class Tag, class C>
OpList<Tag, C>::OpList(int numThreads, C create, std::function<bool()> iterationCondition)
    : OpListBase(numThreads, std::move(iterationCondition))
    , m_Create(std::move(create))
{ }

template <class Tag, class C>
OpList<Tag, C>::~OpList()
{
    runUnlessExecuted();
}

template <class Tag, class C>
void OpList<Tag, C>::runPasses(
    int numThreads, int threadIndex, bool skipTrailingBarrier, std::size_t begin, std::size_t end)
{
    if (threadIndex == 0)
        m_WasExecuted = true;
    // A creator that throws leaves this thread without local data: the run has failed then, so this thread
    // runs no body that could touch the storage, and only walks the list to meet the team's barriers.
    LocalDataSlot<LocalData> slot;
    runGuarded(RunErrors::current(), [&] { slot.construct(m_Create, threadIndex); });
    LocalData& localData = slot.get();
    // With an iteration condition the barrier orders one pass before the next.
    skipTrailingBarrier = skipTrailingBarrier && !hasIterationCondition();
    do {
        // Count and storage are read again before every operation: a master operation may append.
        for (std::size_t i = begin; i < std::min(end, m_Operations.size()); ++i) {
            AbstractPerThreadOperation* operation = m_Operations[i].get();
            // The region's join already waits for everyone.
            if (skipTrailingBarrier && i + 1 == std::min(end, m_Operations.size()) && operation->isBarrier())
                break;
            runOperation(operation, numThreads, threadIndex, localData);
        }
    } while (checkIterationCondition(numThreads));
}

template <class Tag, class C>
void OpList<Tag, C>::runOperation(
    AbstractPerThreadOperation* operation, int numThreads, int threadIndex, LocalData& localData)
{
    if (auto* withLocalData = dynamic_cast<PerThreadOperation<LocalData>*>(operation)) {
        withLocalData->doWork(numThreads, threadIndex, localData);
    } else if (auto* withoutLocalData = dynamic_cast<PerThreadOperationWithoutLocalData*>(operation)) {
        withoutLocalData->doWork(numThreads, threadIndex);
    } else if (threadIndex == 0) {
        MERIX_SOFT_ASSERT(!"operation expects local data of another type than its list");
    }
}

template <class Tag, class C>
void OpList<Tag, C>::executePerThreadOperation(
    unsigned char* localData, std::size_t operationIndex, std::size_t numThreads, std::size_t threadIndex)
{
    runOperation(m_Operations[operationIndex].get(), static_cast<int>(numThreads), static_cast<int>(threadIndex),
        *std::launder(reinterpret_cast<LocalData*>(localData)));
}

template <class Tag, class C>
ThreadLocalDataInfo OpList<Tag, C>::getThreadLocalDataInfo() const
{
    return { sizeof(LocalData), std::is_trivially_destructible_v<LocalData>, alignof(LocalData) };
}

template <class Tag, class C>
void OpList<Tag, C>::initThreadLocalData(unsigned char* buffer, std::size_t threadIndex)
{
    ::new (static_cast<void*>(buffer)) LocalData(m_Create(static_cast<int>(threadIndex)));
}

template <class Tag, class C>
void OpList<Tag, C>::destroyThreadLocalData(unsigned char* buffer)
{
    std::destroy_at(std::launder(reinterpret_cast<LocalData*>(buffer)));
}

template <class Tag, class C>
template <class F>
void OpList<Tag, C>::map(std::size_t n, const F& f, const ScheduleHints& hints, BarrierFlags flags)
{
    if (n == 0)
        return;
    // The guard opens before the body is wrapped: copying f may throw too.
    AddBarrierOps guard(flags, this);
    auto body = [f](std::size_t i, LocalData&) { f(i); };
    m_Operations.push_back(
        std::make_unique<MapWithLocalDataOp<LocalData, decltype(body)>>(n, body, hints, m_NumThreads));
}

template <class Tag, class C>
template <class F>
void OpList<Tag, C>::mapWithLocalData(std::size_t n, const F& f, const ScheduleHints& hints, BarrierFlags flags)
{
    if (n == 0)
        return;
    appendNew<MapWithLocalDataOp<LocalData, F>>(flags, n, f, hints, m_NumThreads);
}

template <class Tag, class C>
template <class F>
void OpList<Tag, C>::addFold(const F& f, FoldFlags foldFlags, BarrierFlags flags)
{
    appendNew<FoldOp<LocalData, F>>(flags, f, foldFlags);
}

template <class Tag, class C>
template <class F>
void OpList<Tag, C>::addEach(const F& f, BarrierFlags flags)
{
    appendNew<EachOp<LocalData, F>>(flags, f);
}

} // namespace ParallelUtils
