#include "core/sensors/sensor_manager.h"

#include "core/fields/tensor_field_box.h"
#include "core/fields/vector_field.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/parallel/merged_execution.h"
#include "core/scene/factory_catalogue.h"
#include "core/sensors/deleted_particles_visualizer.h"
#include "core/sensors/distance_sensor.h"
#include "core/sensors/sensor.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/vector_field_visualizer.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDir>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// The queues of one update pass. They are destroyed on every path; a queue that did not run (a sensor's update
/// failed before the merged execution) is marked executed first, so that its destructor does not run other sensors'
/// work while the error unwinds.
class CollectedQueues
{
public:
    CollectedQueues() = default;
    CollectedQueues(const CollectedQueues&) = delete;
    CollectedQueues& operator=(const CollectedQueues&) = delete;
    ~CollectedQueues()
    {
        for (const auto& queue : m_queues)
            if (queue)
                queue->setWasExecuted(true);
        m_queues.clear();
    }

    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues() { return m_queues; }

private:
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> m_queues;
};

bool isRankZero()
{
    return MPI::World::Instance()->ownNodeRank() == 0;
}

/// A thermal sensor that waits for the value of another sensor.
bool waitsForScalarValue(Sensor* sensor)
{
    const auto* thermal = dynamic_cast<const ThermalSensor*>(sensor);
    return thermal && thermal->scalarValueInputSlot().size() > 0;
}

} // namespace

SensorManager::~SensorManager() = default;

bool SensorManager::init(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_SENSOR_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    return true;
}

void SensorManager::notifySceneInitialized(Scene*)
{
    registerMeshSensors();
}

bool SensorManager::makeSensorDefaultConnection(Node* node, Node* other)
{
    if (!node || !other || node == other || node->denyDefaultConnections() || other->denyDefaultConnections())
        return false;
    // Each rule names the slot whose tests and callbacks come first.
    if (auto* sensor = dynamic_cast<ParticleSensor*>(node))
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(other))
            return ConnectionSlotInterface::tryConnect(&sensor->particlesInputSlot(), &liquid->particlesOutputSlot());
    if (auto* field = dynamic_cast<VectorField*>(node))
        if (auto* visualizer = dynamic_cast<VectorFieldVisualizer*>(other))
            return ConnectionSlotInterface::tryConnect(
                &visualizer->vectorFieldInputSlot(), &field->vectorFieldOutputSlot());
    if (auto* box = dynamic_cast<TensorFieldBox*>(node))
        if (auto* field = dynamic_cast<VectorField*>(other))
            return box->extentSlot()
                && ConnectionSlotInterface::tryConnect(&field->extentInputSlot(), box->extentSlot());
    if (auto* solver = dynamic_cast<ParticleSolver*>(node))
        if (auto* visualizer = dynamic_cast<DeletedParticlesVisualizer*>(other))
            return ConnectionSlotInterface::tryConnect(
                &visualizer->deletedParticlesInputSlot(), &solver->deletedParticlesOutputSlot());
    return false;
}

QString SensorManager::cachePathSuffix() const
{
    return QStringLiteral("SensorData");
}

void SensorManager::registerMeshSensors()
{
    // The names of the factory map, copied: creating and deleting objects does not touch the map, but the walk
    // should not depend on that.
    QStringList pluginNames;
    for (const auto& [name, factory] : factories())
        pluginNames.append(name);
    for (const QString& pluginName : pluginNames) {
        Node* object = createObject(pluginName, QStringLiteral("dummy@952391"));
        if (!object)
            continue;
        if (dynamic_cast<MeshSensorInterface*>(object))
            m_meshSensorNames.append(pluginName);
        deleteObject(object, false);
        delete object;
    }
}

Sensor* SensorManager::dueSensor(Node* node, const SceneState& state, bool updateAtEveryCall,
    const PostProcessingWhitelist& whitelist, bool checkRank) const
{
    if (!whitelist.postprocess(node) || node->behavior() != Node::NodeState::active)
        return nullptr;
    auto* sensor = dynamic_cast<Sensor*>(node);
    if (!sensor)
        return nullptr;
    const bool synchronized = state.synchronizedMPIDataAvailable();
    if (!synchronized && !sensor->supportsMPISubstepUpdates())
        return nullptr;
    if (checkRank && !isRankZero() && synchronized && sensor->singleWorkerProcessesSynchronizedFrames())
        return nullptr;
    if (updateAtEveryCall || state.m_previousTime < 0.0)
        return sensor;
    const FrameMapper& mapper = sensor->objectFrameMapper();
    return mapper.computeFrameNumber(state.m_previousTime) != mapper.computeFrameNumber(state.m_time) ? sensor
                                                                                                      : nullptr;
}

std::pair<double, double> SensorManager::updateDeltaTime(const SceneState& state, bool advanceTime) const
{
    if (!advanceTime)
        return { 0.0, 0.0 };
    return { state.m_time - m_lastUpdateTime, state.m_time - m_lastSynchronizedTime };
}

void SensorManager::prepareSensorUpdate(
    const SceneState* state, bool updateAtEveryCall, const PostProcessingWhitelist& whitelist)
{
    if (!isRankZero())
        return;
    std::vector<SphSolver*> solvers;
    for (const auto& object : objects()) {
        Sensor* sensor = dueSensor(object.get(), *state, updateAtEveryCall, whitelist, false);
        auto* thermal = dynamic_cast<ThermalSensor*>(sensor);
        if (!thermal)
            continue;
        thermal->particlesInputSlot().forEachConnectedObject([&solvers](ParticleProvider* provider) {
            auto* liquid = dynamic_cast<SphLiquidSolver*>(provider);
            if (liquid && liquid->applyFluidVolumeScaleFactor()
                && std::find(solvers.begin(), solvers.end(), liquid) == solvers.end())
                solvers.push_back(liquid);
        });
    }
    if (!solvers.empty())
        ThermalSensor::prepareConnectedSolvers(sceneContext(), solvers);
}

void SensorManager::update(
    const SceneState* state, bool advanceTime, bool updateAtEveryCall, const PostProcessingWhitelist& whitelist)
{
    const auto [dtSubstep, dtSynchronized] = updateDeltaTime(*state, advanceTime);
    const auto timeStepOf = [dtSubstep = dtSubstep, dtSynchronized = dtSynchronized](const Sensor* sensor) {
        return sensor->supportsMPISubstepUpdates() ? dtSubstep : dtSynchronized;
    };
    prepareSensorUpdate(state, updateAtEveryCall, whitelist);

    std::vector<Sensor*> deferredThermal;
    CollectedQueues collected;
    for (const auto& object : objects()) {
        Sensor* sensor = dueSensor(object.get(), *state, updateAtEveryCall, whitelist, true);
        if (!sensor)
            continue;
        if (waitsForScalarValue(sensor)) {
            deferredThermal.push_back(sensor);
            continue;
        }
        sensor->update(state, timeStepOf(sensor));
        sensor->updateDeferred(collected.queues(), state, timeStepOf(sensor));
    }
    ParallelUtils::mergedExecution(collected.queues());
    for (Sensor* sensor : deferredThermal)
        sensor->update(state, timeStepOf(sensor));

    m_lastUpdateTime = state->m_time;
    if (state->synchronizedMPIDataAvailable())
        m_lastSynchronizedTime = state->m_time;
}

void SensorManager::logRunStartState(const SceneState& state)
{
    // The sensors due as at a loaded frame, on the state the run starts in.
    const PostProcessingWhitelist all;
    prepareSensorUpdate(&state, true, all);
    std::vector<Sensor*> deferredThermal;
    CollectedQueues collected;
    for (const auto& object : objects()) {
        Sensor* sensor = dueSensor(object.get(), state, true, all, true);
        if (!sensor)
            continue;
        if (!sensor->measuresStartState()) {
            // What it logged before (at a frame shown, or the first run's start row taken again) was measured
            // elsewhere: the start row holds none of its figures.
            sensor->clearStatisticsSnapshot();
            continue;
        }
        if (waitsForScalarValue(sensor)) {
            deferredThermal.push_back(sensor);
            continue;
        }
        sensor->measureStartState(collected.queues(), &state);
    }
    ParallelUtils::mergedExecution(collected.queues());
    for (Sensor* sensor : deferredThermal)
        sensor->update(&state, 0.0);
}

bool SensorManager::saveFrameData(bool force)
{
    if (objects().empty())
        return true;
    // Creates "SensorData" itself; empty while the scene has no cache directory.
    const QString root = fullCachePath(true);
    for (const auto& object : objects()) {
        auto* sensor = dynamic_cast<Sensor*>(object.get());
        if (!sensor || sensor->behavior() != Node::NodeState::active || sensor->dontSaveFrameData())
            continue;
        if (!root.isEmpty()) {
            QString folder;
            try {
                // The validated path: a name that cannot name a folder is refused (critical message) and the
                // sensor saves nothing.
                folder = sensor->absoluteCacheDataPath();
            } catch (const std::runtime_error&) {
                continue;
            }
            QDir().mkpath(folder);
        }
        if (sensor->saveFrameDataIfNecessary(force) == Constants::ReturnType::ReturnSuccess)
            sensor->updateFrameCachingInformation(sensor->getCurrentObjectFrame());
    }
    return true;
}

bool SensorManager::loadFrameData(bool force, bool simulationAdvancing)
{
    for (const auto& object : objects())
        if (auto* sensor = dynamic_cast<Sensor*>(object.get());
            sensor && sensor->frameDataLoadingRequired(simulationAdvancing))
            sensor->loadFrameDataIfNecessary(force);
    return true;
}

bool SensorManager::cleanSavedData()
{
    for (const auto& object : objects()) {
        if (auto* sensor = dynamic_cast<Sensor*>(object.get())) {
            sensor->setCacheInformation(-1, 0, false);
            sensor->cleanData();
        }
    }
    return true;
}

void SensorManager::updateAnySensorNeedsMpiRemoteBuffers()
{
    m_anySensorNeedsMpiRemoteBuffers = false;
    for (const auto& object : objects())
        if (auto* sensor = dynamic_cast<Sensor*>(object.get());
            sensor && sensor->behavior() != Node::NodeState::inactive)
            m_anySensorNeedsMpiRemoteBuffers = m_anySensorNeedsMpiRemoteBuffers || sensor->supportsMPISubstepUpdates();
}

bool SensorManager::anySensorLacksMpiSubstepUpdates() const
{
    for (const auto& object : objects()) {
        auto* sensor = dynamic_cast<Sensor*>(object.get());
        // A distance sensor (the scene's measure tool among them) reads object positions, which every worker has.
        if (sensor && sensor->behavior() != Node::NodeState::inactive && !sensor->supportsMPISubstepUpdates()
            && !dynamic_cast<DistanceSensor*>(sensor))
            return true;
    }
    return false;
}

} // namespace Merix::Core
