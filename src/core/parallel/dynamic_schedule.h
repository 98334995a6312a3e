#pragma once

#include "core/parallel/cpu_topology.h"
#include "core/parallel/run_errors.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace ParallelUtils {

/// What work stealing needs of the machine: whether to prefer victims on the thief's own L3 cache and
/// package, and how thread indices map onto them.
struct StealTopology
{
    bool aware = false;
    int threadsPerL3Cache = 1;
    int threadsPerPackage = 1;

    /// The cache layout counts only when threads are bound and the team fills the machine.
    static StealTopology forTeam(const CpuTopology& topology, int numThreads)
    {
        return { topology.isBindingEnabled() && numThreads == topology.hardwareThreadCount(),
            std::max(1, topology.threadsPerL3Cache()), std::max(1, topology.threadsPerPackage()) };
    }

    bool sameL3Cache(int a, int b) const { return a / threadsPerL3Cache == b / threadsPerL3Cache; }
    bool samePackage(int a, int b) const { return a / threadsPerPackage == b / threadsPerPackage; }
};

/// The order in which a thread that ran out of work visits the others: nearest first, alternating sides
/// (left on ties), with cache and package preference when the topology is aware. Each victim once.
class VictimSelector
{
public:
    VictimSelector(int threadIndex, int numThreads, const StealTopology& topology)
        : m_ThreadIndex(threadIndex)
        , m_NumThreads(numThreads)
        , m_Topology(topology)
    { }

    /// The next victim, or -1 when every other thread was visited.
    int next()
    {
        const int left = m_ThreadIndex - m_LeftDistance;
        const int right = m_ThreadIndex + m_RightDistance;
        const bool leftValid = left >= 0;
        const bool rightValid = right < m_NumThreads;
        if (!leftValid && !rightValid)
            return -1;
        bool takeLeft = leftValid;
        if (leftValid && rightValid) {
            const bool preferLeft = m_LeftDistance <= m_RightDistance;
            const int preferred = preferLeft ? left : right;
            const int other = preferLeft ? right : left;
            int chosen = preferred;
            if (m_Topology.aware && !m_Topology.sameL3Cache(preferred, m_ThreadIndex)) {
                if (m_Topology.sameL3Cache(other, m_ThreadIndex))
                    chosen = other;
                else if (!m_Topology.samePackage(preferred, m_ThreadIndex)
                    && m_Topology.samePackage(other, m_ThreadIndex))
                    chosen = other;
            }
            takeLeft = chosen == left;
        }
        if (takeLeft) {
            ++m_LeftDistance;
            return left;
        }
        ++m_RightDistance;
        return right;
    }

private:
    int m_ThreadIndex;
    int m_NumThreads;
    StealTopology m_Topology;
    int m_LeftDistance = 1;
    int m_RightDistance = 1;
};

/// Every victim of `threadIndex` in visiting order (for diagnostics and tests).
inline std::vector<int> victimOrder(int threadIndex, int numThreads, const StealTopology& topology)
{
    std::vector<int> order;
    VictimSelector victims(threadIndex, numThreads, topology);
    for (int victim = victims.next(); victim >= 0; victim = victims.next())
        order.push_back(victim);
    return order;
}

inline std::size_t ceilDivide(std::size_t numerator, std::size_t denominator)
{
    return denominator == 0 ? 0 : (numerator + denominator - 1) / denominator;
}

/// Never stops work stealing early.
struct NeverStop
{
    constexpr bool operator()() const { return false; }
};

/// Work stealing over `chunkCount` chunks: thread v owns ceil(chunkCount / numThreads) consecutive chunks
/// and `counters[v]` counts how many of them were claimed, by anyone. The calling thread drains its own
/// range, then the victims' ranges; `chunkBody(k)` runs once per chunk over all threads. `stop()` is asked
/// before every claim: once it holds, the thread claims nothing more (chunks may then stay unrun). No
/// barrier.
template <class Counters, class ChunkBody, class Stop = NeverStop>
void scheduleDynamicChunks(Counters& counters, int numThreads, int threadIndex, std::size_t chunkCount,
    const StealTopology& topology, ChunkBody&& chunkBody, Stop&& stop = Stop {})
{
    const std::size_t perThread = ceilDivide(chunkCount, static_cast<std::size_t>(numThreads));
    VictimSelector victims(threadIndex, numThreads, topology);
    for (int owner = threadIndex; owner >= 0; owner = victims.next()) {
        const std::size_t begin = std::min(chunkCount, static_cast<std::size_t>(owner) * perThread);
        const std::size_t end = std::min(chunkCount, begin + perThread);
        if (begin >= end)
            continue;
        auto& counter = counters[static_cast<std::size_t>(owner)];
        // Relaxed is enough: the increment only has to hand each chunk to one thread; the results are
        // published by the barriers that follow the map.
        for (;;) {
            if (stop())
                return;
            const std::size_t chunk = counter.fetch_add(1, std::memory_order_relaxed) + begin;
            if (chunk >= end)
                break;
            chunkBody(chunk);
        }
    }
}

/// Dynamic scheduling of a range map: chunks of `chunkSize` indices of [0, itemCount), stolen as above
/// with the machine's topology; `body(i, localData)` runs once per index. Inside a run, an exception of
/// the body is kept by the run and the thread claims no more chunks.
template <class Counters, class Body, class LocalData>
void scheduleDynamic(Counters& counters, int numThreads, int threadIndex, std::size_t itemCount, std::size_t chunkSize,
    Body&& body, LocalData& localData)
{
    chunkSize = std::max<std::size_t>(1, chunkSize);
    const StealTopology topology = StealTopology::forTeam(*CpuTopology::Instance(), numThreads);
    RunErrors* errors = RunErrors::current();
    scheduleDynamicChunks(
        counters, numThreads, threadIndex, ceilDivide(itemCount, chunkSize), topology,
        [&](std::size_t chunk) {
            const std::size_t begin = chunk * chunkSize;
            const std::size_t end = std::min(itemCount, begin + chunkSize);
            runGuarded(errors, [&] {
                for (std::size_t i = begin; i < end; ++i)
                    body(i, localData);
            });
        },
        StopWhenFailed { errors });
}

} // namespace ParallelUtils
