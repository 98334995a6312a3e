#pragma once

#include "core/scene/manager.h"

namespace Merix::Core {

class PostProcessingWhitelist;
class SceneState;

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

    // The per-step sensor loop and the sensors' frame data arrive with the sensors; until then no sensor
    // updates, saves or loads anything and none needs remote particles.
    void update(const SceneState*, bool, bool, const PostProcessingWhitelist&) { }
    void loadFrameData(bool, bool) { }
    void saveFrameData(bool) { }
    void cleanSavedData() { }
    void updateAnySensorNeedsMpiRemoteBuffers() { }
    bool anySensorNeedsMpiRemoteBuffers() const { return false; }
    /// When the sensors last updated (s); a run and a post-processing pass measure delta times from here.
    double lastUpdateTime() const { return m_lastUpdateTime; }
    void setLastUpdateTime(double time) { m_lastUpdateTime = time; }

private:
    double m_lastUpdateTime = 0.0;
};

} // namespace Merix::Core
