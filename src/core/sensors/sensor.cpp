#include "core/sensors/sensor.h"

#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

Sensor::Sensor(PluginFactory* factory)
    : m_LazyUpdater([this] { updateAtCurrentTime(); })
{
    setFactory(factory);
    setTrackStatistics(true);
    setShowStatistics(true);
    connect(this, &Spatial::globalTransformChanged, this, &Sensor::updateLazy, Qt::DirectConnection);
}

Sensor::~Sensor() = default;

void Sensor::update(const SceneState*, double) { }

void Sensor::updateDeferred(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&, const SceneState*, double) { }

void Sensor::measureStartState(
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state)
{
    update(state, 0.0);
    updateDeferred(queues, state, 0.0);
}

bool Sensor::measuresStartState() const
{
    return true;
}

bool Sensor::frameDataLoadingRequired(bool simulationAdvancing) const
{
    switch (behavior()) {
    case NodeState::inactive:
        return false;
    case NodeState::cache:
        return true;
    default:
        return !simulationAdvancing;
    }
}

bool Sensor::singleWorkerProcessesSynchronizedFrames() const
{
    return true;
}

bool Sensor::supportsMPISubstepUpdates() const
{
    return false;
}

void Sensor::updateAtCurrentTime()
{
    if (!scene())
        throwCritical<std::runtime_error>("Trying to access scene pointer which is a nullptr.");
    update(&sceneContext()->sceneState(), 0.0);
}

Constants::ReturnType Sensor::setBehavior(NodeState state)
{
    setLazyUpdateRequired();
    return Spatial::setBehavior(state);
}

bool Sensor::storeStatisticsPerSubstep() const
{
    return Spatial::storeStatisticsPerSubstep() && (!scene() || sceneContext()->updateSensorsAtSubsteps());
}

bool Sensor::usesViewFramerate() const
{
    return true;
}

void Sensor::addProperties()
{
    Spatial::addProperties();
    removeProperty(QStringLiteral("trackStatistics"));
}

void Sensor::enableDisableProperties()
{
    setShowInPropertyEditor("enableIndividualFramerate", true);
    Spatial::enableDisableProperties();
}

ParticleSensor::ParticleSensor(PluginFactory* factory)
    : Sensor(factory)
    , m_particlesSlot(this, this)
{
    addBuiltInSlot(&m_particlesSlot);
}

ParticleSensor::~ParticleSensor()
{
    m_particlesSlot.deleteAllConnections(true);
}

} // namespace Merix::Core
