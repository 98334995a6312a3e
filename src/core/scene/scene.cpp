#include "core/scene/scene.h"

#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"

#include <limits>

namespace Merix::Core {

Scene::Scene(QObject* parent)
    : Object(parent)
    , m_ThreadInformation(this)
{
    setIndividualNrOfThreads(false);
    setThreads(ParallelUtils::CpuTopology::Instance()->validateNumThreads(std::numeric_limits<int>::max()));
    // Automatic: direct when the settings emit on this scene's thread, queued otherwise.
    connect(ExecutableSettings::Instance(), &ExecutableSettings::threadsChanged, this,
        [this] { m_ThreadInformation.updateNumThreads(); });
}

void Scene::setIndividualNrOfThreads(bool individual)
{
    m_IndividualNrOfThreads = individual;
    m_ThreadInformation.updateNumThreads();
}

void Scene::setThreads(int threads)
{
    m_Threads = ParallelUtils::CpuTopology::Instance()->validateNumThreads(threads);
    m_ThreadInformation.updateNumThreads();
}

} // namespace Merix::Core
