#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/lazy_update.h"

#include <memory>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
} // namespace ParallelUtils

namespace Merix::Core {

class SceneState;

/// Base of every measuring and visualising object of a scene. The sensor manager updates the active sensors
/// after each step, sub-step or loaded frame; between those updates a sensor recomputes lazily: changes of its
/// placement, its behaviour, its settings or its connections raise the lazy-update flag, and the next access
/// (prepareLazyAccess) measures at the scene's current time. Sensors always record their statistics.
class Sensor : public Spatial, public LazyUpdateTarget
{
    Q_OBJECT

public:
    explicit Sensor(PluginFactory* factory = nullptr);
    ~Sensor() override;

    /// Measures at `state` (null when a sensor updates itself from a signal handler); `dt` is the time since the
    /// sensor's previous update as the manager counts it, 0 when time does not advance. Nothing here.
    virtual void update(const SceneState* state, double dt);
    /// Appends parallel work to `queues` instead of running it; the manager runs all queues of one pass together.
    /// Nothing here.
    virtual void updateDeferred(
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state, double dt);
    /// At the start of a run from the first frame, before its start row is recorded: measures the state the run
    /// starts in as at a loaded frame (update and updateDeferred with no time advanced), so that the start row holds
    /// what the sensor measures there on every run from that frame. A sensor that measures nothing without a step
    /// says so in measuresStartState().
    virtual void measureStartState(
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state);
    /// Whether a start state gives the sensor's figures; true here. A sensor whose figures come from a step (the
    /// loads its pressure solve puts on a solid) answers false: a run's start records none of them.
    virtual bool measuresStartState() const;
    /// Whether the saved data of the current frame must be loaded: never when inactive, always when cached, and
    /// for an active sensor only while the simulation itself does not advance the time.
    virtual bool frameDataLoadingRequired(bool simulationAdvancing) const;
    /// Under distributed computation only rank 0 updates the sensor on synchronised states; true here.
    virtual bool singleWorkerProcessesSynchronizedFrames() const;
    /// Whether the sensor can also be updated on states without synchronised MPI data; false here.
    virtual bool supportsMPISubstepUpdates() const;

    /// update(current scene state, 0). Without a scene: critical message and std::runtime_error "Trying to
    /// access scene pointer which is a nullptr.".
    void updateAtCurrentTime();
    /// Runs updateAtCurrentTime() once when the lazy-update flag is set; the flag is cleared also when it fails.
    void prepareLazyAccess() { m_LazyUpdater.prepareAccess(); }
    /// The sensor's results are stale.
    bool lazyUpdateRequired() const { return m_LazyUpdater.isDirty(); }
    /// Sets the lazy-update flag.
    void setLazyUpdateRequired() { m_LazyUpdater.setDirty(); }
    /// Lowers the lazy-update flag; for an update that has just measured.
    void clearLazyUpdateRequired() { m_LazyUpdater.setClean(); }
    /// The lazy-update flag under the name the solids use when they mark mesh sensors after a resampling.
    bool changed() const { return lazyUpdateRequired(); }

    /// Sets the lazy-update flag, then stores the state as every node does.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// The stored value, and false while the scene does not update sensors at sub-steps.
    bool storeStatisticsPerSubstep() const override;
    /// A sensor's frames follow the scene's view frame rate unless it has one of its own.
    bool usesViewFramerate() const override;
    /// The placed object's properties without "trackStatistics": sensors always record statistics.
    void addProperties() override;
    /// Shows "enableIndividualFramerate", then the node's rule for "individualFramerate".
    void enableDisableProperties() override;

public Q_SLOTS:
    /// Sets the lazy-update flag; other objects connect their change signals here.
    void updateLazy() override { setLazyUpdateRequired(); }

private:
    LazyUpdate m_LazyUpdater;
};

/// Base of the sensors that measure particles: particle providers (liquids, solids' boundary particles) connect
/// to its input "Particles", without limit. Which peers it accepts and what a connection does are each concrete
/// sensor's.
class ParticleSensor : public Sensor
{
    Q_OBJECT

public:
    explicit ParticleSensor(PluginFactory* factory = nullptr);
    ~ParticleSensor() override;

    ParticlePostProcessorSlot::Input& particlesInputSlot() { return m_particlesSlot; }
    const ParticlePostProcessorSlot::Input& particlesInputSlot() const { return m_particlesSlot; }

private:
    ParticlePostProcessorSlot::Input m_particlesSlot;
};

} // namespace Merix::Core
