#include "core/scene/manager_root.h"

#include "core/objects/plugin_factory.h"
#include "core/rendering/render_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/misc_manager.h"
#include "core/scene/resource_manager.h"
#include "core/scene/simulation_manager.h"
#include "core/scene/transform_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

ManagerRoot::ManagerRoot()
{
    m_initialized = false;
    m_simulationManager = std::make_unique<SimulationManager>();
    m_renderManager = std::make_unique<RenderManager>();
    m_sensorManager = std::make_unique<SensorManager>();
    m_sensorManager->setObjectName(QStringLiteral("SensorManager"));
    m_geometryManager = std::make_unique<GeometryManager>();
    m_geometryManager->setObjectName(QStringLiteral("GeometryManager"));
    m_transformManager = std::make_unique<TransformManager>();
    m_resourceManager = std::make_unique<ResourceManager>();
    m_miscManager = std::make_unique<MiscManager>();

    for (Manager* manager :
        std::initializer_list<Manager*> { m_simulationManager.get(), m_renderManager.get(), m_sensorManager.get(),
            m_geometryManager.get(), m_transformManager.get(), m_resourceManager.get(), m_miscManager.get() })
        manager->init(m_pluginTable);

    for (const auto& [name, manager] : m_pluginTable)
        if (std::find(m_managerSet.begin(), m_managerSet.end(), manager) == m_managerSet.end())
            m_managerSet.push_back(manager);
    m_initialized = true;
}

ManagerRoot::~ManagerRoot()
{
    m_initialized = false;
    m_simulationManager.reset();
    m_renderManager.reset();
    m_sensorManager.reset();
    m_geometryManager.reset();
    m_transformManager.reset();
    m_resourceManager.reset();
    m_miscManager.reset();
}

void ManagerRoot::registerFactory(Manager& manager, PluginFactory* factory)
{
    if (!factory)
        return;
    manager.addFactoriesToMaps(m_pluginTable, factory);
    if (std::find(m_managerSet.begin(), m_managerSet.end(), &manager) == m_managerSet.end())
        m_managerSet.push_back(&manager);
}

Manager* ManagerRoot::findManager(const QString& pluginName) const
{
    const auto found = m_pluginTable.find(pluginName);
    if (found == m_pluginTable.end()) {
        qCritical() << "Could not find manager for plugin" << pluginName << ".";
        return nullptr;
    }
    return found->second;
}

std::vector<std::string> ManagerRoot::getPluginNames() const
{
    std::vector<std::string> names;
    names.reserve(m_pluginTable.size());
    for (const auto& [name, manager] : m_pluginTable) {
        if (!manager->findFactory(name))
            throwCritical<std::runtime_error>("Factory for type should be available");
        names.push_back(name.toStdString());
    }
    return names;
}

} // namespace Merix::Core
