#pragma once

#include "core/objects/manager.h"

#include <QtCore/QString>

#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class GeometryManager;
class PluginFactory;
class MiscManager;
class RenderManager;
class ResourceManager;
class SensorManager;
class SimulationManager;
class TransformManager;

/// The root of a scene's managers: builds the seven managers below it (the simulation manager builds its
/// own three children), initialises them so that every manager registers its factories in the shared table
/// of plug-in names, and destroys them again.
class ManagerRoot
{
public:
    /// Builds the managers in the order simulation, render, sensor, geometry, transform, resource, misc,
    /// initialises them in the same order, then gathers the managers that registered factories.
    ManagerRoot();
    /// Destroys the managers in the order they were built.
    ~ManagerRoot();
    ManagerRoot(const ManagerRoot&) = delete;
    ManagerRoot& operator=(const ManagerRoot&) = delete;

    SimulationManager* simulationManager() const { return m_simulationManager.get(); }
    RenderManager* renderManager() const { return m_renderManager.get(); }
    SensorManager* sensorManager() const { return m_sensorManager.get(); }
    GeometryManager* geometryManager() const { return m_geometryManager.get(); }
    TransformManager* transformManager() const { return m_transformManager.get(); }
    ResourceManager* resourceManager() const { return m_resourceManager.get(); }
    MiscManager* miscManager() const { return m_miscManager.get(); }

    /// Every manager that registered a factory, each once, in the order of its first plug-in name.
    const std::vector<Manager*>& managers() const { return m_managerSet; }
    /// Plug-in name to the manager that registered it.
    const Manager::PluginTable& pluginTable() const { return m_pluginTable; }
    /// True between the end of construction and the start of destruction.
    bool isInitialized() const { return m_initialized; }

    /// Registers `factory` with `manager` (which owns it from now on) and in the shared table of plug-in names, as
    /// the managers' own registrations do, so that objects of that plug-in can be created and duplicated by name;
    /// for factories added after construction. The manager joins managers() at the end when it registered none
    /// before.
    void registerFactory(Manager& manager, PluginFactory* factory);
    /// The manager that registered `pluginName`; null with the critical message "Could not find manager for
    /// plugin" and the name when none did.
    Manager* findManager(const QString& pluginName) const;
    /// Every registered plug-in name as UTF-8, in ascending order. A name whose manager has no factory for it
    /// fails with "Factory for type should be available" (critical message and std::runtime_error).
    std::vector<std::string> getPluginNames() const;

private:
    bool m_initialized = false;
    std::unique_ptr<SimulationManager> m_simulationManager;
    std::unique_ptr<RenderManager> m_renderManager;
    std::unique_ptr<SensorManager> m_sensorManager;
    std::unique_ptr<GeometryManager> m_geometryManager;
    std::unique_ptr<TransformManager> m_transformManager;
    std::unique_ptr<ResourceManager> m_resourceManager;
    std::unique_ptr<MiscManager> m_miscManager;
    std::vector<Manager*> m_managerSet;
    Manager::PluginTable m_pluginTable;
};

} // namespace Merix::Core
