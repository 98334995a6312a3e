#pragma once

#include "core/objects/manager.h"

#include <QtCore/QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
} // namespace ParallelUtils

namespace Merix::Core {

class PostProcessingWhitelist;
class SceneState;
class Sensor;

/// The manager of the sensors: owns every sensor of the scene and their factories, updates the due sensors after
/// each step, sub-step or frame change, and saves, loads and clears their per-frame data in "SensorData".
class SensorManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~SensorManager() override;

    /// Registers the sixteen sensor factories; true.
    bool init(PluginTable& pluginTable) override;
    /// registerMeshSensors().
    void notifySceneInitialized(Scene* scene) override;
    /// "SensorData"
    QString cachePathSuffix() const override;
    /// The default connection of `node` to `other`, by the first rule whose types match: a particle sensor to a
    /// liquid, a vector field to a vector field visualiser, a tensor field box to a vector field (their "Extent"
    /// slots), a particle solver to a deleted-particles visualiser. Whether a connection was made; a rule whose
    /// slots refuse (limits, type tests, already connected) connects nothing, silently.
    bool makeSensorDefaultConnection(Node* node, Node* other);

    /// Creates one throw-away object per factory and appends the plug-in names of the mesh sensors among them.
    void registerMeshSensors();
    /// Plug-in names of the sensor types that are mesh sensors, appended once per scene initialisation.
    const QStringList& meshSensorNames() const { return m_meshSensorNames; }

    /// The per-step loop: updates the due sensors in manager order, runs the work they deferred in one merged
    /// execution, then the thermal sensors that wait for a connected scalar value. `advanceTime` false gives every
    /// sensor dt = 0; `updateAtEveryCall` updates each due sensor on every call instead of once per frame of its
    /// frame rate. Errors of the sensors reach the caller; the collected work is then dropped unexecuted.
    void update(
        const SceneState* state, bool advanceTime, bool updateAtEveryCall, const PostProcessingWhitelist& whitelist);
    /// (time since the previous update, time since the previous update on synchronised data); (0, 0) without
    /// `advanceTime`.
    std::pair<double, double> updateDeltaTime(const SceneState& state, bool advanceTime) const;
    /// At the start of a run from the first frame, before its start row is recorded: every sensor due as at a loaded
    /// frame measures the state the run starts in (Sensor::measureStartState, no time advanced); one that measures
    /// nothing without a step (Sensor::measuresStartState) logs no value there.
    void logRunStartState(const SceneState& state);
    /// On rank 0, lets the thermal sensors prepare the liquids connected to them.
    void prepareSensorUpdate(const SceneState* state, bool updateAtEveryCall, const PostProcessingWhitelist& whitelist);

    /// Saves the frame data of the active sensors, each into its folder in "SensorData"; true.
    bool saveFrameData(bool force);
    /// Loads the frame data of the sensors that need it; true.
    bool loadFrameData(bool force, bool simulationAdvancing);
    /// Forgets every sensor's cached frames and deletes their data; true.
    bool cleanSavedData();
    /// Whether any sensor that is not inactive is updated on sub-steps without synchronised MPI data.
    void updateAnySensorNeedsMpiRemoteBuffers();
    bool anySensorNeedsMpiRemoteBuffers() const { return m_anySensorNeedsMpiRemoteBuffers; }
    /// Whether a sensor that is not inactive reads particles and cannot update at the sub-steps of a distributed run
    /// (between frames it would see no current particles).
    bool anySensorLacksMpiSubstepUpdates() const;

    /// Scene time of the previous update (s); the scene handler sets it at the start of a run or a pass.
    double lastUpdateTime() const { return m_lastUpdateTime; }
    void setLastUpdateTime(double time) { m_lastUpdateTime = time; }
    /// Scene time of the previous update on a state with synchronised MPI data (s).
    double lastSynchronizedTime() const { return m_lastSynchronizedTime; }

private:
    /// Whether `node` is a sensor that the loop updates now (`checkRank`: also the distributed rank rule).
    Sensor* dueSensor(Node* node, const SceneState& state, bool updateAtEveryCall,
        const PostProcessingWhitelist& whitelist, bool checkRank) const;

    double m_lastUpdateTime = 0.0;
    double m_lastSynchronizedTime = 0.0;
    bool m_anySensorNeedsMpiRemoteBuffers = false;
    QStringList m_meshSensorNames;
};

} // namespace Merix::Core
