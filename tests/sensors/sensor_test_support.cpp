#include "sensors/sensor_test_support.h"

#include "core/parallel/op_list.h"
#include "core/timing/scene_state.h"

#include <algorithm>

namespace Merix::Test {

void RecordingSensor::updateDeferred(
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const Core::SceneState*, double dt)
{
    if (log)
        log->push_back(formatCall(*this, "deferred", dt));
    if (!defers)
        return;
    auto list = std::make_unique<ParallelUtils::OpList<>>(2);
    list->addMaster([this] {
        if (log)
            log->push_back(objectName().toStdString() + ".queue");
    });
    queues.push_back(std::move(list));
}

ParticleCloud::ParticleCloud(double radius, std::size_t chunkSize)
    : m_radius(radius)
    , m_output(this, this)
{
    m_chunkSize = chunkSize;
    addBuiltInSlot(&m_output);
}

ParticleCloud::~ParticleCloud()
{
    m_output.deleteAllConnections(true);
}

void ParticleCloud::setPositions(const std::vector<Math::vec3f>& positions)
{
    m_set.clear();
    auto* column = m_set.addUniqueBuffer<Math::vec3f>("Position", false, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_set.resize(positions.size());
    std::copy(positions.begin(), positions.end(), column->typedData());
}

SensorScene::SensorScene()
    : sensors(*scene.managerRoot()->sensorManager())
{
    saveSceneInto(scene.serializer(), temp.path());
    Core::Manager::PluginTable table;
    sensors.addFactoriesToMaps(table, new RecordingFactory<RecordingSensor>(QStringLiteral("Recording sensor")));
    sensors.addFactoriesToMaps(
        table, new RecordingFactory<RecordingThermalSensor>(QStringLiteral("Recording thermal sensor")));
    scene.setInitialized();
}

SensorScene::~SensorScene()
{
    for (Core::Node* node : m_entered)
        scene.removeNodeFromMap(node->uniqueID());
}

Core::Node* SensorScene::add(const QString& pluginName, const QString& name, bool initialize)
{
    Core::Node* node = sensors.createObject(pluginName, name);
    if (!node)
        return nullptr;
    scene.addNodeToMap(node, 0);
    m_entered.push_back(node);
    if (initialize)
        node->initialize(Core::Constants::InitMode::New);
    return node;
}

RecordingSensor* SensorScene::recording(const QString& name, CallLog* log)
{
    auto* sensor = add<RecordingSensor>(QStringLiteral("Recording sensor"), name);
    sensor->log = log;
    return sensor;
}

void SensorScene::remove(Core::Node* node)
{
    sensors.deleteObject(node, false);
    scene.removeNodeFromMap(node->uniqueID());
    std::erase(m_entered, node);
    delete node;
}

} // namespace Merix::Test
