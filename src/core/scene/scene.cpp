#include "core/scene/scene.h"

#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/utility/error_reporting.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace Merix::Core {

Scene::Scene()
    : m_ThreadInformation(this)
{
    setIndividualNrOfThreads(false);
    setThreads(ParallelUtils::CpuTopology::Instance()->validateNumThreads(std::numeric_limits<int>::max()));
    resetDefaultValue(QStringLiteral("threads"));
    // Automatic: direct when the settings emit on this scene's thread, queued otherwise.
    connect(ExecutableSettings::Instance(), &ExecutableSettings::threadsChanged, this,
        [this] { m_ThreadInformation.updateNumThreads(); });
}

void Scene::setIndividualNrOfThreads(bool individual)
{
    m_IndividualNrOfThreads = individual;
    setShowInPropertyEditor("threads", individual);
    m_ThreadInformation.updateNumThreads();
}

void Scene::setThreads(int threads)
{
    m_Threads = ParallelUtils::CpuTopology::Instance()->validateNumThreads(threads);
    m_ThreadInformation.updateNumThreads();
}

void Scene::addNode(Node* node)
{
    const auto [position, added] = m_Nodes.try_emplace(node->uniqueID(), node);
    if (!added && position->second != node)
        throwCritical<std::invalid_argument>(
            "A node with unique id " + std::to_string(node->uniqueID()) + " is already in the scene");
}

void Scene::removeNode(Node* node)
{
    const auto position = m_Nodes.find(node->uniqueID());
    if (position != m_Nodes.end() && position->second == node)
        m_Nodes.erase(position);
}

} // namespace Merix::Core
