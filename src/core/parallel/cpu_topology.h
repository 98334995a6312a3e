#pragma once

#include "core/parallel/hwloc_wrapper.h"

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ParallelUtils {

/// The machine's processing units, L3 caches and packages as hwloc reports them, and the binding of the
/// runtime's OpenMP threads to them: consecutive thread indices fill one L3 cache before the next, and
/// work stealing prefers victims on the thief's own cache and package.
class CpuTopology
{
public:
    /// Binding state of one hardware-thread slot, written only by the team thread of that index.
    struct ThreadInfo
    {
        std::atomic<bool> boundToL3 { false };
        std::atomic<pthread_t> thread {};
    };

    /// The counts and the binding flag, as `initHwloc` finds them or a test sets them.
    struct Layout
    {
        int hardwareThreads = 1;
        int l3Caches = 1;
        int packages = 1;
        int processorCount = 1;
        bool bindingEnabled = false;
    };

    /// The process-wide instance, made on first use.
    static CpuTopology* Instance();

    CpuTopology();
    ~CpuTopology();
    CpuTopology(const CpuTopology&) = delete;
    CpuTopology& operator=(const CpuTopology&) = delete;

    /// Loads hwloc from `directory` (the system's `systemLibrary` when the folder has none), reads the machine
    /// and decides whether threads are bound (only with `enableBinding`, more than one L3 cache and the whole
    /// machine available to the process). When hwloc loads from neither, one warning is logged and the
    /// previous state stays: before any successful load, threads run unbound.
    void initHwloc(const std::filesystem::path& directory, bool enableBinding,
        const std::string& systemLibrary = Merix::Core::HwlocWrapper::kLibraryName);
    /// Threads are bound only when the caller wants it, the process has the whole machine and there is more
    /// than one L3 cache to choose from.
    static bool bindingWanted(bool wholeMachine, bool enableBinding, int l3Caches)
    {
        return wholeMachine && enableBinding && l3Caches > 1;
    }
    /// Writes the counts to standard output, for troubleshooting.
    void printTopologyInfo() const;
    /// `numThreads` clamped to between 1 and the OpenMP processor count.
    int validateNumThreads(int numThreads) const;
    /// Called by the thread about to open a parallel region: a region opened by another thread than the
    /// last one gets a different OpenMP team, so every thread binds again.
    void prepareOmpParallelSection();
    /// Called by every team thread at the start of a region; binds the calling thread once per OS thread.
    void updateThreadBinding(int numThreads, int threadIndex);

    int getL3CacheIndex(int threadIndex) const { return threadIndex / m_ThreadsPerL3Cache; }
    int getPackageIndex(int threadIndex) const { return threadIndex / m_ThreadsPerPackage; }

    bool isBindingEnabled() const { return m_BindingEnabled; }
    int hardwareThreadCount() const { return m_HardwareThreadCount; }
    int l3CacheCount() const { return m_L3CacheCount; }
    int packageCount() const { return m_PackageCount; }
    int processorCount() const { return m_OpenMpProcessorCount; }
    int threadsPerL3Cache() const { return m_ThreadsPerL3Cache; }
    int threadsPerPackage() const { return m_ThreadsPerPackage; }
    bool isRebindAllRequested() const { return m_RebindAll.load(std::memory_order_relaxed); }
    /// Where hwloc was loaded from (the folder's copy or the system's library name); empty when it never was.
    std::string hwlocLibrary() const { return m_pHwloc != nullptr ? m_pHwloc->loadedFrom() : std::string(); }

    /// The cpusets binding targets (opaque hwloc bitmaps, or placeholders after `setLayoutForTesting`).
    const void* machineCpuset() const { return m_pMachineCpuset; }
    const void* l3Cpuset(int cacheIndex) const;

    Layout layout() const;
    /// Test seam: replaces the machine description (any loaded topology is released) with `layout`;
    /// binding targets become placeholders that only `setBindFunctionForTesting` sees.
    void setLayoutForTesting(const Layout& layout);
    /// Test seam: binding calls go to `bind` (cpuset, returns 0 on success) instead of hwloc; empty restores.
    void setBindFunctionForTesting(std::function<int(const void* cpuset)> bind);

private:
    void releaseTopology();
    void resizeBindingStates(int count);
    int bindCallingThread(void* cpuset);

    std::unique_ptr<Merix::Core::HwlocWrapper> m_pHwloc;
    void* m_pTopology = nullptr;
    int m_L3Depth = 0;
    int m_MachineDepth = 0;
    int m_L3CacheCount = 1;
    int m_PackageCount = 1;
    int m_HardwareThreadCount = 1;
    int m_OpenMpProcessorCount;
    int m_ThreadsPerL3Cache = 1;
    int m_ThreadsPerPackage = 1;
    bool m_BindingEnabled = false;
    void* m_pMachineCpuset = nullptr;
    std::vector<void*> m_L3Cpusets;
    std::unique_ptr<ThreadInfo[]> m_pThreadBindingStates;
    int m_ThreadBindingStateCount = 0;
    std::atomic<bool> m_RebindAll { true };

    std::vector<unsigned char> m_PlaceholderCpusets;
    std::function<int(const void*)> m_BindForTesting;
};

} // namespace ParallelUtils
