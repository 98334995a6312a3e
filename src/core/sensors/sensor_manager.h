#pragma once

#include "core/scene/manager.h"

namespace Merix::Core {

/// The manager of the sensors.
class SensorManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~SensorManager() override;

    /// Registers the sixteen sensor factories; true.
    bool init(PluginTable& pluginTable) override;
    /// Nothing yet.
    void notifySceneInitialized(Scene* scene) override;
    /// "SensorData"
    QString cachePathSuffix() const override;
    /// Connections made when a sensor meets another node in the scene; none are made yet (false).
    bool makeSensorDefaultConnection(Node* a, Node* b);
};

} // namespace Merix::Core
