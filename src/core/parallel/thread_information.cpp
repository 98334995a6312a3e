#include "core/parallel/thread_information.h"

#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"

#include <QtCore/QDebug>

namespace Merix::Core {

ThreadInformation::ThreadInformation(ThreadCountSource* source)
    : m_pSource(source)
{ }

void ThreadInformation::setThreads(int numThreads)
{
    m_Threads = ParallelUtils::CpuTopology::Instance()->validateNumThreads(numThreads);
    updateSimThreads();
    OMP::set_num_threads(m_Threads);
}

void ThreadInformation::updateSimThreads()
{
    m_SimThreads = m_Threads;
    if (m_pSource != nullptr)
        m_pSource->simThreadsChanged();
}

void ThreadInformation::updateNumThreads()
{
    const ExecutableSettings* settings = ExecutableSettings::Instance();
    const int defaultThreads = settings->defaultNumberOfThreads;
    if (!settings->allowSceneThreadCount || m_pSource == nullptr || !m_pSource->individualNrOfThreads()) {
        setThreads(defaultThreads);
        return;
    }
    const int sceneThreads = m_pSource->threads();
    if (defaultThreads >= sceneThreads) {
        setThreads(sceneThreads);
        return;
    }
    // Compared in its clamped form: a default of 0 or below must not log a change to the same count again.
    if (m_Threads == ParallelUtils::CpuTopology::Instance()->validateNumThreads(defaultThreads))
        return;
    setThreads(defaultThreads);
    qInfo() << "The maximum number of threads from the User Preferences overrides the Scene properties. Now using "
            << m_Threads << " thread(s).";
}

} // namespace Merix::Core
