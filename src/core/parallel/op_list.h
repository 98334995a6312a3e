#pragma once

// Operation lists: the parallel-execution model of the engine. A compute method appends operations
// (range maps, folds, master work, barriers, nested lists) to the queue it is given; the owner executes
// the list once, and the whole list runs inside one OpenMP parallel region.
//
// OpList<Tag, LocalDataCreator>:
//   Tag               a value type held by the list and read by nobody (kept for the lists that name
//                     their local-data type there); `unsigned char` by default.
//   LocalDataCreator  callable `L operator()(int threadIndex)`; its result L is each thread's local data,
//                     built on the thread's stack when the list runs. `NoThreadLocalData` gives `int`.
//
// Builders (each takes `BarrierFlags`, default `BarrierAfter`; value 2 puts a barrier before):
//   any queue:  append(op), addBarrier(), addMaster(f()), mapWithoutLocalData(n, f(i) or blockBody(f(b, e)), hints),
//               runInSubQueue(f(subList*), creator)
//   OpList:     map(n, f(i), hints), mapWithLocalData(n, f(i, L&), hints), addFold(f(L&), FoldFlags),
//               addEach(f(L&))
// Maps over zero items append nothing, not even their barrier. A builder opens its barrier guard before it creates
// the operation: a failure to create or append it still leaves the barrier behind and reaches the caller.

#include "core/parallel/cpu_topology.h"
#include "core/parallel/dynamic_schedule.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/run_errors.h"
#include "core/utility/small_vector.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace ParallelUtils {

/// How a range map spreads its indices: static blocks, one per thread, or dynamic chunks of `chunkSize`
/// indices with work stealing, or chunks of `chunkSize` indices claimed in ascending order from one counter of the
/// map, so that a list laid out largest item first starts its largest items first (merged execution runs such a
/// map as a static one).
struct ScheduleHints
{
    static constexpr int kStatic = 0;
    static constexpr int kDynamic = 1;
    static constexpr int kInOrder = 2;

    int mode = kStatic;
    std::size_t chunkSize = 1;

    static ScheduleHints dynamic(std::size_t chunkSize) { return { kDynamic, chunkSize }; }
    static ScheduleHints inOrder(std::size_t chunkSize) { return { kInOrder, chunkSize }; }
};

/// A map body that takes whole blocks: a map given `blockBody(f)` calls `f(begin, end)` once per static block or
/// claimed chunk, for the indices [begin, end) in ascending order, instead of a call per index. The body can then
/// load once, at the start of its block, what stays fixed during the block (a column's item array), where a
/// per-index body would reload it after every store through a byte pointer.
template <class F>
struct BlockBody
{
    F f;
};

template <class F>
BlockBody<F> blockBody(const F& f)
{
    return BlockBody<F> { f };
}

template <class F>
inline constexpr bool kIsBlockBody = false;
template <class F>
inline constexpr bool kIsBlockBody<BlockBody<F>> = true;

/// Where a builder adds barriers around the operation it appends.
enum BarrierFlags : int { NoBarrier = 0, BarrierAfter = 1, BarrierBefore = 2 };

inline BarrierFlags operator|(BarrierFlags a, BarrierFlags b)
{
    return static_cast<BarrierFlags>(static_cast<int>(a) | static_cast<int>(b));
}

/// How a fold combines the threads' local data: in no fixed order under a critical section, or in
/// thread-index order.
enum FoldFlags : int { FoldUnordered = 0, FoldOrdered = 1 };

/// Size, destruction need and alignment of a list's thread-local data, for merged execution, which
/// places the local data of several lists in one buffer per thread.
struct ThreadLocalDataInfo
{
    std::size_t size = 0;
    bool needsNoDestruction = true;
    std::size_t alignment = 1;
};

/// The creator for lists without local data: each thread's "local data" is its index.
struct NoThreadLocalData
{
    int operator()(int threadIndex) const { return threadIndex; }
};

/// A claim counter of a dynamic map, padded to a cache line: every claim writes its owner's counter,
/// and counters sharing a line would make every claim of one thread evict the line from the others.
/// Elements 64 bytes apart never share a line, so the padding needs no over-aligned storage.
struct ChunkCounter : std::atomic<unsigned long>
{
    using std::atomic<unsigned long>::atomic;
    using std::atomic<unsigned long>::operator=;

    char padding[kCacheLineSize - sizeof(std::atomic<unsigned long>)];
};
static_assert(sizeof(ChunkCounter) == kCacheLineSize);

/// One claim counter per thread of a dynamic map.
using ChunkCounters = Merix::Core::SmallVector<ChunkCounter, unsigned long, Merix::Core::DefaultMemoryAllocator, 8>;

class AbstractPerThreadOperation
{
public:
    virtual ~AbstractPerThreadOperation() = default;
    virtual bool isBarrier() const { return false; }
    /// True for work that runs once on the first thread and takes no local data (`MasterOp`).
    virtual bool isMaster() const { return false; }
};

class PerThreadOperationWithoutLocalData : public AbstractPerThreadOperation
{
public:
    virtual void doWork(int numThreads, int threadIndex) = 0;
};

template <class T>
class PerThreadOperation : public AbstractPerThreadOperation
{
public:
    using LocalData = T;
    virtual void doWork(int numThreads, int threadIndex, T& localData) = 0;
};

/// A team barrier; nothing with one thread.
class BarrierOp final : public PerThreadOperationWithoutLocalData
{
public:
    bool isBarrier() const override { return true; }
    void doWork(int numThreads, int threadIndex) override;
};

/// The range part of the map operations, shared with merged execution.
class AbstractMapOp
{
public:
    AbstractMapOp(std::size_t itemCount, const ScheduleHints& hints, int numThreads);
    virtual ~AbstractMapOp();

    /// Runs the body for the indices [begin, end) with the given local data.
    virtual void performMap(unsigned char* localData, std::size_t begin, std::size_t end) = 0;

    std::size_t itemCount() const { return m_ItemCount; }
    const ScheduleHints& hints() const { return m_Hints; }
    bool isDynamic() const { return m_Hints.mode == ScheduleHints::kDynamic; }
    bool isInOrder() const { return m_Hints.mode == ScheduleHints::kInOrder; }
    ChunkCounters& chunkCounters() { return m_ChunkCounters; }
    /// Zeroes the claim counters, so the map hands out its chunks again when its list runs again.
    void rearm();

protected:
    /// Calls `performMap(localData, begin, end)` for this thread's share of the indices, static or dynamic: one
    /// call per block or chunk, so the scheduling is compiled once (op_list.cpp) instead of once per body.
    void distribute(int numThreads, int threadIndex, unsigned char* localData);

    std::size_t m_ItemCount;
    ChunkCounters m_ChunkCounters;
    ScheduleHints m_Hints;
};

/// The fold part of `FoldOp`, shared with merged execution.
class AbstractFoldOp
{
public:
    virtual ~AbstractFoldOp() = default;
    /// Applies the fold body to the given local data.
    virtual void performFold(unsigned char* localData) = 0;
    virtual int getFoldFlags() const = 0;
};

/// Calls f() once: on the only thread, or on thread 0. No implied barrier.
template <class F>
class MasterOp final : public PerThreadOperationWithoutLocalData
{
public:
    explicit MasterOp(const F& f)
        : m_F(f)
    { }

    bool isMaster() const override { return true; }
    void doWork(int numThreads, int threadIndex) override
    {
        if (numThreads <= 1 || threadIndex == 0)
            runGuarded(RunErrors::current(), m_F);
    }

private:
    F m_F;
};

/// Calls f(i) for every index of [0, itemCount), each on one thread.
template <class F>
class MapWithoutLocalDataOp final : public PerThreadOperationWithoutLocalData, public AbstractMapOp
{
public:
    MapWithoutLocalDataOp(std::size_t itemCount, const F& f, const ScheduleHints& hints, int numThreads)
        : AbstractMapOp(itemCount, hints, numThreads)
        , m_F(f)
    { }

    void doWork(int numThreads, int threadIndex) override { distribute(numThreads, threadIndex, nullptr); }

    void performMap(unsigned char*, std::size_t begin, std::size_t end) override { runRange(begin, end); }

private:
    void runRange(std::size_t begin, std::size_t end)
    {
        if constexpr (kIsBlockBody<F>) {
            if (begin < end)
                m_F.f(begin, end);
        } else {
            for (std::size_t i = begin; i < end; ++i)
                m_F(i);
        }
    }

    F m_F;
};

/// Calls f(i, localData) for every index of [0, itemCount), each on one thread, with that thread's data.
template <class T, class F>
class MapWithLocalDataOp final : public PerThreadOperation<T>, public AbstractMapOp
{
public:
    MapWithLocalDataOp(std::size_t itemCount, const F& f, const ScheduleHints& hints, int numThreads)
        : AbstractMapOp(itemCount, hints, numThreads)
        , m_F(f)
    { }

    void doWork(int numThreads, int threadIndex, T& localData) override
    {
        distribute(numThreads, threadIndex, reinterpret_cast<unsigned char*>(std::addressof(localData)));
    }

    void performMap(unsigned char* localData, std::size_t begin, std::size_t end) override
    {
        runRange(begin, end, *std::launder(reinterpret_cast<T*>(localData)));
    }

private:
    /// Small trivially copyable data and bodies run a range on copies of their own: sums then stay in registers
    /// instead of being loaded and stored around every item (the stores of the body could alias the record).
    /// The data is written back also when the body throws.
    static constexpr bool kCopiesData = std::is_trivially_copyable_v<T> && sizeof(T) <= 128;
    static constexpr bool kCopiesBody = std::is_trivially_copyable_v<F> && sizeof(F) <= 256;

    void runRange(std::size_t begin, std::size_t end, T& localData)
    {
        if constexpr (kCopiesData) {
            struct WriteBack
            {
                T& target;
                T value;
                ~WriteBack() { target = value; }
            } copy { localData, localData };
            runItems(begin, end, copy.value);
        } else {
            runItems(begin, end, localData);
        }
    }

    void runItems(std::size_t begin, std::size_t end, T& data)
    {
        if constexpr (kCopiesBody) {
            F f = m_F;
            for (std::size_t i = begin; i < end; ++i)
                f(i, data);
        } else {
            for (std::size_t i = begin; i < end; ++i)
                m_F(i, data);
        }
    }

    F m_F;
};

/// Folds each thread's local data into a shared result with f(localData): in thread order (the flags say
/// `FoldOrdered`; ends with a team barrier) or in no fixed order under the unnamed critical section.
template <class T, class F>
class FoldOp final : public PerThreadOperation<T>, public AbstractFoldOp
{
public:
    FoldOp(const F& f, int foldFlags)
        : m_F(f)
        , m_FoldFlags(foldFlags)
    { }

    void doWork(int numThreads, int threadIndex, T& localData) override;

    void performFold(unsigned char* localData) override { m_F(*std::launder(reinterpret_cast<T*>(localData))); }
    int getFoldFlags() const override { return m_FoldFlags; }

private:
    F m_F;
    int m_FoldFlags;
};

/// Calls f(localData) on every thread with its own local data; no synchronisation.
template <class T, class F>
class EachOp final : public PerThreadOperation<T>
{
public:
    explicit EachOp(const F& f)
        : m_F(f)
    { }

    void doWork(int, int, T& localData) override
    {
        runGuarded(RunErrors::current(), [&] { m_F(localData); });
    }

private:
    F m_F;
};

/// A list's iteration condition: evaluated once per pass by thread 0 and shared with the whole team. A
/// failed run repeats no more: the condition is then false without being called.
class IterateOp
{
public:
    explicit IterateOp(std::function<bool()> condition = {});

    bool hasCondition() const { return static_cast<bool>(m_Condition); }
    /// False without a condition. With several threads: barrier, thread 0 evaluates (and, when the list
    /// repeats, calls `beforeRepeat` while the others wait), barrier, everyone returns the same result.
    template <class BeforeRepeat>
    bool checkCondition(int numThreads, BeforeRepeat&& beforeRepeat);
    bool checkCondition(int numThreads)
    {
        return checkCondition(numThreads, [] {});
    }

private:
    std::function<bool()> m_Condition;
    bool m_LastResult = false;
};

/// The interface through which compute methods append work and merged execution runs lists side by side.
class AbstractQueue
{
public:
    /// Scope guard of the builders: value 2 of the flags appends a barrier now (unless the queue is empty
    /// or already ends with one), value 1 appends one when the guard ends.
    class AddBarrierOps
    {
    public:
        AddBarrierOps(int flags, AbstractQueue* queue);
        ~AddBarrierOps();
        AddBarrierOps(const AddBarrierOps&) = delete;
        AddBarrierOps& operator=(const AddBarrierOps&) = delete;

    private:
        int m_Flags;
        AbstractQueue* m_pQueue;
        std::size_t m_InitialCount;
    };

    AbstractQueue() = default;
    AbstractQueue(const AbstractQueue&) = delete;
    AbstractQueue& operator=(const AbstractQueue&) = delete;
    virtual ~AbstractQueue();

    virtual int numThreads() const { return 0; }
    virtual void execute() = 0;
    virtual std::size_t getNumPerThreadOperations() const { return m_Operations.size(); }
    virtual AbstractPerThreadOperation* getPerThreadOperation(std::size_t index) { return m_Operations[index].get(); }
    virtual ThreadLocalDataInfo getThreadLocalDataInfo() const = 0;
    /// Constructs the local data of `threadIndex` in `buffer` (aligned as the info says).
    virtual void initThreadLocalData(unsigned char* buffer, std::size_t threadIndex) = 0;
    virtual void destroyThreadLocalData(unsigned char* buffer) = 0;
    virtual void executePerThreadOperation(
        unsigned char* localData, std::size_t operationIndex, std::size_t numThreads, std::size_t threadIndex)
        = 0;
    virtual bool checkIterationCondition(int numThreads) const = 0;
    virtual void setWasExecuted(bool executed) = 0;

    /// Appends a constructed operation; the queue owns it from now on.
    void append(std::unique_ptr<AbstractPerThreadOperation> operation, BarrierFlags flags = BarrierAfter);
    void addBarrier();
    template <class F>
    void addMaster(const F& f, BarrierFlags flags = BarrierAfter);
    template <class F>
    void mapWithoutLocalData(
        std::size_t n, const F& f, const ScheduleHints& hints = {}, BarrierFlags flags = BarrierAfter);
    /// Work whose shape is known only while the list runs: thread 0 calls f with a new sub-list (same
    /// thread count, local data from `create`) while the team waits, then every thread runs the sub-list.
    template <class F, class C = NoThreadLocalData>
    void runInSubQueue(const F& f, const C& create = C {});

    /// Zeroes the claim counters of every dynamic map of this queue and of the lists nested in it.
    void rearmDynamicMaps();

protected:
    /// Creates an operation of type Op and appends it inside the barrier guard of `flags`, so that the barrier
    /// after it is appended also when creating or appending the operation throws.
    template <class Op, class... Args>
    void appendNew(BarrierFlags flags, Args&&... args);

    std::vector<std::unique_ptr<AbstractPerThreadOperation>> m_Operations;
};

/// The part of an operation list that does not depend on its local data: running the list (one region, the master
/// tail, the iteration condition) is compiled once (op_list.cpp) instead of once per list type.
class OpListBase : public PerThreadOperationWithoutLocalData, public AbstractQueue
{
public:
    ~OpListBase() override;

    /// Runs the operations on this thread as part of an enclosing list's region.
    void doWork(int numThreads, int threadIndex) override;
    std::size_t getNumPerThreadOperations() const override { return m_Operations.size(); }
    AbstractPerThreadOperation* getPerThreadOperation(std::size_t index) override { return m_Operations[index].get(); }
    void setWasExecuted(bool executed) override { m_WasExecuted = executed; }
    bool checkIterationCondition(int numThreads) const override;
    /// Runs the list: on the calling thread with one thread, otherwise in one parallel region. The first
    /// exception of a body is rethrown here once every thread has stopped.
    void execute() override;
    int numThreads() const override { return m_NumThreads; }

    /// One thread's share of `execute`: all operations, repeated while the iteration condition holds.
    void doWorkPerThread(int numThreads, int threadIndex);
    bool wasExecuted() const { return m_WasExecuted; }

protected:
    OpListBase(int numThreads, std::function<bool()> iterationCondition);

    /// The destructor's run of a list that has not run: a destructor cannot throw, so a failure is logged. Called by
    /// the concrete list's destructor, while its passes can still run.
    void runUnlessExecuted() noexcept;
    bool hasIterationCondition() const { return m_IterateOp.hasCondition(); }

    /// Runs the operations from `begin` on (up to `end`, the current count when it is npos).
    virtual void runPasses(
        int numThreads, int threadIndex, bool skipTrailingBarrier, std::size_t begin, std::size_t end)
        = 0;

    int m_NumThreads;
    bool m_WasExecuted = false;

private:
    void runRegion();
    /// Runs the operations from `begin` on in one parallel region of the list's threads.
    void runParallel(std::size_t begin, std::size_t end);
    /// The index of the first barrier after which only master operations and barriers follow (a master among them,
    /// other work before it), or the operation count when there is none or the list repeats.
    std::size_t masterTailBarrier() const;

    mutable IterateOp m_IterateOp;
};

/// The concrete operation list. Executes itself on destruction unless it ran already (explicitly, nested
/// in another list, or through merged execution); a destructor cannot throw, so a body's exception in that
/// run is logged at critical level instead: owners that need to handle it call `execute()`.
/// Run in its own region, a list without iteration condition whose last operations after a barrier are all master
/// operations (and barriers) runs those on the calling thread once the region has ended: the region's end orders
/// them after all earlier work, as the barrier would, without the team meeting at the barrier first.
template <class Tag = unsigned char, class LocalDataCreator = NoThreadLocalData>
class OpList : public OpListBase
{
public:
    using LocalData = std::decay_t<std::invoke_result_t<const LocalDataCreator&, int>>;

    explicit OpList(int numThreads);
    OpList(int numThreads, std::function<bool()> iterationCondition);
    OpList(int numThreads, LocalDataCreator create, std::function<bool()> iterationCondition = {});
    ~OpList() override;

    void executePerThreadOperation(
        unsigned char* localData, std::size_t operationIndex, std::size_t numThreads, std::size_t threadIndex) override;
    ThreadLocalDataInfo getThreadLocalDataInfo() const override;
    void initThreadLocalData(unsigned char* buffer, std::size_t threadIndex) override;
    void destroyThreadLocalData(unsigned char* buffer) override;

    template <class F>
    void map(std::size_t n, const F& f, const ScheduleHints& hints = {}, BarrierFlags flags = BarrierAfter);
    template <class F>
    void mapWithLocalData(
        std::size_t n, const F& f, const ScheduleHints& hints = {}, BarrierFlags flags = BarrierAfter);
    template <class F>
    void addFold(const F& f, FoldFlags foldFlags, BarrierFlags flags = BarrierAfter);
    template <class F>
    void addEach(const F& f, BarrierFlags flags = BarrierAfter);

private:
    void runPasses(
        int numThreads, int threadIndex, bool skipTrailingBarrier, std::size_t begin, std::size_t end) override;
    void runOperation(AbstractPerThreadOperation* operation, int numThreads, int threadIndex, LocalData& localData);

    LocalDataCreator m_Create;
    Tag m_Value {};
};

} // namespace ParallelUtils

#define MERIX_OP_LIST_PARTS
#include "core/parallel/op_list_impl.h"
