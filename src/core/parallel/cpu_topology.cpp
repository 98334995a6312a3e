#include "core/parallel/cpu_topology.h"

#include "core/parallel/hwloc_wrapper.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/utility/math/lane_width.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <iostream>

namespace ParallelUtils {

using Merix::Core::HwlocWrapper;
namespace OMP = Merix::Core::OMP;

CpuTopology* CpuTopology::Instance()
{
    static CpuTopology instance;
    return &instance;
}

CpuTopology::CpuTopology()
    : m_OpenMpProcessorCount(OMP::get_num_procs())
{ }

CpuTopology::~CpuTopology()
{
    releaseTopology();
}

void CpuTopology::releaseTopology()
{
    if (m_pTopology != nullptr && m_pHwloc != nullptr)
        m_pHwloc->hwloc_topology_destroy(m_pTopology);
    m_pTopology = nullptr;
    m_pMachineCpuset = nullptr;
    m_L3Cpusets.clear();
    m_PlaceholderCpusets.clear();
}

void CpuTopology::resizeBindingStates(int count)
{
    // Atomics do not move, so the table is rebuilt; this only happens before any region runs.
    m_ThreadBindingStateCount = std::max(0, count);
    m_pThreadBindingStates = m_ThreadBindingStateCount > 0
        ? std::make_unique<ThreadInfo[]>(static_cast<std::size_t>(m_ThreadBindingStateCount))
        : nullptr;
    m_RebindAll.store(true, std::memory_order_relaxed);
}

void CpuTopology::initHwloc(
    const std::filesystem::path& directory, bool enableBinding, const std::string& systemLibrary)
{
    // Built before anything changes: without hwloc the previous library and topology stay in use.
    auto hwloc = std::make_unique<HwlocWrapper>(directory, systemLibrary);
    if (!hwloc->isAvailable()) {
        qWarning().noquote() << QStringLiteral("hwloc could not be loaded (%1); threads run without binding.")
                                    .arg(QString::fromStdString(hwloc->loadErrors()));
        return;
    }
    releaseTopology();
    m_pHwloc = std::move(hwloc);

    m_L3Depth = 0;
    m_MachineDepth = 0;
    m_L3CacheCount = 1;
    m_PackageCount = 1;
    m_HardwareThreadCount = 1;
    m_ThreadsPerL3Cache = 1;
    m_ThreadsPerPackage = 1;
    m_BindingEnabled = false;

    void* topology = nullptr;
    if (m_pHwloc->hwloc_topology_init(&topology) == 0) {
        if (m_pHwloc->hwloc_topology_load(topology) == 0)
            m_pTopology = topology;
        else
            m_pHwloc->hwloc_topology_destroy(topology);
    }
    if (m_pTopology == nullptr) {
        // Without a machine description nothing can be bound; the counts keep their defaults.
        resizeBindingStates(0);
        printTopologyInfo();
        return;
    }

    m_L3Depth = m_pHwloc->hwloc_get_type_or_below_depth(m_pTopology, HwlocWrapper::kL3CacheType);
    m_MachineDepth = m_pHwloc->hwloc_get_type_or_below_depth(m_pTopology, HwlocWrapper::kMachineType);
    m_L3CacheCount = std::max(1, m_pHwloc->hwloc_get_nbobjs_by_type(m_pTopology, HwlocWrapper::kL3CacheType));
    m_PackageCount = std::max(1, m_pHwloc->hwloc_get_nbobjs_by_type(m_pTopology, HwlocWrapper::kPackageType));
    const int puDepth = m_pHwloc->hwloc_get_type_or_below_depth(m_pTopology, HwlocWrapper::kProcessingUnitType);
    m_HardwareThreadCount = std::max(1, static_cast<int>(m_pHwloc->hwloc_get_nbobjs_by_depth(m_pTopology, puDepth)));
    // At least 1, so that the cache and package indices never divide by zero.
    m_ThreadsPerL3Cache = std::max(1, m_HardwareThreadCount / m_L3CacheCount);
    m_ThreadsPerPackage = std::max(1, m_HardwareThreadCount / m_PackageCount);
    resizeBindingStates(m_HardwareThreadCount);

    m_pMachineCpuset = m_pHwloc->cpuset(m_pHwloc->hwloc_get_obj_by_depth(m_pTopology, m_MachineDepth, 0));
    for (int cache = 0; cache < m_L3CacheCount; ++cache)
        m_L3Cpusets.push_back(
            m_pHwloc->cpuset(m_pHwloc->hwloc_get_obj_by_depth(m_pTopology, m_L3Depth, static_cast<unsigned>(cache))));

    bool wholeMachine = false;
    if (void* current = m_pHwloc->hwloc_bitmap_alloc()) {
        m_pHwloc->hwloc_get_cpubind(m_pTopology, current, m_pHwloc->getCpubindFlags());
        wholeMachine = m_pMachineCpuset != nullptr && m_pHwloc->hwloc_bitmap_isequal(current, m_pMachineCpuset) != 0;
        m_pHwloc->hwloc_bitmap_free(current);
    }

    const bool targetsKnown = m_pMachineCpuset != nullptr
        && std::none_of(m_L3Cpusets.begin(), m_L3Cpusets.end(), [](void* cpuset) { return cpuset == nullptr; });
    m_BindingEnabled = bindingWanted(wholeMachine, enableBinding, m_L3CacheCount) && targetsKnown;
    // Told once per process: a host that starts the topology again learns nothing new from it.
    static std::atomic<bool> toldPartialMachine { false };
    if (!wholeMachine && enableBinding && !toldPartialMachine.exchange(true))
        qInfo() << "Thread binding will be disabled because the full machine is not available for the process.";

    printTopologyInfo();
}

void CpuTopology::printTopologyInfo() const
{
    std::cout << "Detected " << m_HardwareThreadCount << " threads, " << m_L3CacheCount << " l3 caches and "
              << m_PackageCount << " packages on the machine.\n"
              << "Number of processors reported by OpenMP: " << m_OpenMpProcessorCount << "\n"
              << "Maximum number of threads reported by OpenMP: " << OMP::get_max_threads() << "\n"
              << OMP::describeWaitSettings(OMP::startWaitSettings()) << "\n"
              << Merix::Math::particleLoopLanesDescription() << "\n";
    // Beside the width it concerns; the log does not run yet when a host prepares the engine.
    if (const std::string warning = Merix::Math::ignoredLaneSettingWarning(); !warning.empty())
        std::cout << "Warning: " << warning << "\n";
    std::cout << "These messages only serve troubleshooting; the number of threads actually used may vary with "
                 "other parameters."
              << std::endl;
}

int CpuTopology::validateNumThreads(int numThreads) const
{
    return std::max(1, std::min(numThreads, m_OpenMpProcessorCount));
}

void CpuTopology::prepareOmpParallelSection()
{
    if (m_ThreadBindingStateCount == 0)
        return;
    const pthread_t recorded = m_pThreadBindingStates[0].thread.load(std::memory_order_relaxed);
    m_RebindAll.store(pthread_equal(recorded, pthread_self()) == 0, std::memory_order_relaxed);
}

void CpuTopology::updateThreadBinding(int numThreads, int threadIndex)
{
    if (!m_BindingEnabled || threadIndex < 0)
        return;
    if (threadIndex >= m_ThreadBindingStateCount) {
        // A team larger than the machine has no slot for this thread: spread it over the whole machine.
        if (bindCallingThread(m_pMachineCpuset) != 0)
            qCritical() << "Failed to bind thread " << threadIndex << " to l3 cache " << getL3CacheIndex(threadIndex);
        return;
    }

    const bool full = numThreads == m_HardwareThreadCount;
    ThreadInfo& slot = m_pThreadBindingStates[threadIndex];
    const pthread_t me = pthread_self();
    if (!m_RebindAll.load(std::memory_order_relaxed) && slot.boundToL3.load(std::memory_order_relaxed) == full
        && pthread_equal(slot.thread.load(std::memory_order_relaxed), me) != 0)
        return;
    slot.boundToL3.store(full, std::memory_order_relaxed);
    slot.thread.store(me, std::memory_order_relaxed);

    const int cache = getL3CacheIndex(threadIndex);
    if (cache >= static_cast<int>(m_L3Cpusets.size()))
        return;
    void* target = full ? m_L3Cpusets[static_cast<std::size_t>(cache)] : m_pMachineCpuset;
    if (bindCallingThread(target) != 0)
        qCritical() << "Failed to bind thread " << threadIndex << " to l3 cache " << cache;
}

int CpuTopology::bindCallingThread(void* cpuset)
{
    if (m_BindForTesting)
        return m_BindForTesting(cpuset);
    if (m_pHwloc == nullptr || m_pTopology == nullptr || cpuset == nullptr)
        return 0;
    return m_pHwloc->hwloc_set_cpubind(m_pTopology, cpuset, m_pHwloc->setCpubindFlags());
}

const void* CpuTopology::l3Cpuset(int cacheIndex) const
{
    if (cacheIndex < 0 || cacheIndex >= static_cast<int>(m_L3Cpusets.size()))
        return nullptr;
    return m_L3Cpusets[static_cast<std::size_t>(cacheIndex)];
}

CpuTopology::Layout CpuTopology::layout() const
{
    return { m_HardwareThreadCount, m_L3CacheCount, m_PackageCount, m_OpenMpProcessorCount, m_BindingEnabled };
}

void CpuTopology::setLayoutForTesting(const Layout& layout)
{
    releaseTopology();
    m_HardwareThreadCount = std::max(1, layout.hardwareThreads);
    m_L3CacheCount = std::max(1, layout.l3Caches);
    m_PackageCount = std::max(1, layout.packages);
    m_OpenMpProcessorCount = std::max(1, layout.processorCount);
    m_ThreadsPerL3Cache = std::max(1, m_HardwareThreadCount / m_L3CacheCount);
    m_ThreadsPerPackage = std::max(1, m_HardwareThreadCount / m_PackageCount);
    m_BindingEnabled = layout.bindingEnabled;
    resizeBindingStates(m_HardwareThreadCount);

    m_PlaceholderCpusets.assign(static_cast<std::size_t>(m_L3CacheCount) + 1, 0);
    m_pMachineCpuset = &m_PlaceholderCpusets[0];
    for (int cache = 0; cache < m_L3CacheCount; ++cache)
        m_L3Cpusets.push_back(&m_PlaceholderCpusets[static_cast<std::size_t>(cache) + 1]);
}

void CpuTopology::setBindFunctionForTesting(std::function<int(const void* cpuset)> bind)
{
    m_BindForTesting = std::move(bind);
}

} // namespace ParallelUtils
