#pragma once

// Sensors that record what the sensor manager asks of them, a placed cloud of particles to connect to particle
// sensors, and a saved scene whose sensor manager also makes the recording sensors.

#include "common/saved_scene.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connections.h"
#include "core/objects/plugin_factory.h"
#include "core/particles/particle_array.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/sensors/sensor.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/thermal_sensor.h"

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {

/// What the recording sensors were asked, in call order: "<name>.update(<dt>)", "<name>.deferred(<dt>)" and
/// "<name>.queue" when the work a sensor deferred runs.
using CallLog = std::vector<std::string>;

inline std::string formatCall(const Core::Node& node, const char* what, double dt)
{
    return node.objectName().toStdString() + "." + what + "(" + std::to_string(dt) + ")";
}

/// A sensor that records its calls; it may defer one master operation and may fail in `update`.
class RecordingSensor : public Core::Sensor
{
    Q_OBJECT

public:
    explicit RecordingSensor(Core::PluginFactory* factory = nullptr)
        : Sensor(factory)
    { }

    void update(const Core::SceneState* state, double dt) override
    {
        lastState = state;
        ++updates;
        if (log)
            log->push_back(formatCall(*this, "update", dt));
        if (failing)
            throw std::runtime_error("measurement failed");
    }
    void updateDeferred(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues,
        const Core::SceneState* state, double dt) override;
    bool supportsMPISubstepUpdates() const override { return substeps; }
    bool singleWorkerProcessesSynchronizedFrames() const override { return !everyWorker; }
    Core::Constants::ReturnType saveFrameData(const Core::SceneState&) override
    {
        ++saves;
        return Core::Constants::ReturnType::ReturnSuccess;
    }
    Core::Constants::ReturnType loadFrameData(const Core::SceneState&) override
    {
        ++loads;
        return Core::Constants::ReturnType::ReturnSuccess;
    }
    bool cleanData() override
    {
        ++cleans;
        return Sensor::cleanData();
    }

    CallLog* log = nullptr;
    const Core::SceneState* lastState = nullptr;
    int updates = 0;
    int saves = 0;
    int loads = 0;
    int cleans = 0;
    bool substeps = false;
    bool everyWorker = false;
    bool defers = false;
    bool failing = false;
};

/// A thermal sensor that records its calls.
class RecordingThermalSensor : public Core::ThermalSensor
{
    Q_OBJECT

public:
    explicit RecordingThermalSensor(Core::PluginFactory* factory = nullptr)
        : ThermalSensor(factory)
    { }

    void update(const Core::SceneState*, double dt) override
    {
        if (log)
            log->push_back(formatCall(*this, "update", dt));
    }
    void updateDeferred(
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&, const Core::SceneState*, double dt) override
    {
        if (log)
            log->push_back(formatCall(*this, "deferred", dt));
    }

    CallLog* log = nullptr;
};

/// Makes one class of recording objects under a plug-in name of its own.
template <class T>
class RecordingFactory : public Core::PluginFactory
{
public:
    explicit RecordingFactory(QString name = QStringLiteral("Recording sensor"))
        : m_name(std::move(name))
    { }
    QString pluginName() const override { return m_name; }
    Core::Version pluginVersion() const override { return { 1, 0, 0 }; }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("Sensor"); }
    QString objectName() const override { return QStringLiteral("Recording"); }
    Core::Object* createInstance() override { return new T(this); }
    Core::ObjectType objectType() const override { return Core::CategorySensors; }

private:
    QString m_name;
};

/// A placed set of particles of one radius, cut into chunks of `chunkSize`, offered on a "Particles" output.
class ParticleCloud : public Core::Spatial, public Core::ParticleArray
{
    Q_OBJECT

public:
    explicit ParticleCloud(double radius, std::size_t chunkSize = Core::ParticleArray::kDefaultChunkSize);
    ~ParticleCloud() override;

    double particleRadius() const override { return m_radius; }
    const Core::BufferSet* particlesConst() const override { return &m_set; }
    /// Replaces the particles by `positions` (a vec3f column "Position").
    void setPositions(const std::vector<Math::vec3f>& positions);

    Core::BufferSet& set() { return m_set; }
    Core::ParticlePostProcessorSlot::Output& particlesOutput() { return m_output; }

private:
    double m_radius;
    Core::BufferSet m_set;
    Core::ParticlePostProcessorSlot::Output m_output;
};

/// Particle centres around the box of edge 2 at the origin: `inside` of them spread along x over [-0.9, 0.9) at
/// (x, 0.1, -0.2), then 10 centred on the face x = 1, then 5 far outside.
inline std::vector<Math::vec3f> boxTestPositions(int inside)
{
    std::vector<Math::vec3f> positions;
    const float step = 1.8f / static_cast<float>(inside);
    for (int i = 0; i < inside; ++i)
        positions.emplace_back(-0.9f + step * static_cast<float>(i), 0.1f, -0.2f);
    for (int i = 0; i < 10; ++i)
        positions.emplace_back(1.0f, 0.05f * static_cast<float>(i), 0.0f);
    for (int i = 0; i < 5; ++i)
        positions.emplace_back(0.0f, 5.0f, 0.0f);
    return positions;
}

/// A scene saved into a temporary folder (cache directory "<temp>/a/cache"), marked initialised, whose sensor
/// manager also makes recording sensors ("Recording sensor") and recording thermal sensors ("Recording thermal
/// sensor"). Objects made through add() are entered in the scene and leave it before the scene goes.
class SensorScene
{
public:
    SensorScene();
    ~SensorScene();
    SensorScene(const SensorScene&) = delete;
    SensorScene& operator=(const SensorScene&) = delete;

    /// A sensor of the plug-in type, entered in the scene; with `initialize` also set up as a new object.
    Core::Node* add(const QString& pluginName, const QString& name, bool initialize = true);
    template <class T>
    T* add(const QString& pluginName, const QString& name, bool initialize = true)
    {
        return dynamic_cast<T*>(add(pluginName, name, initialize));
    }
    RecordingSensor* recording(const QString& name, CallLog* log = nullptr);
    /// Takes the sensor out of the scene and its manager, and destroys it.
    void remove(Core::Node* node);
    QString sensorDataDir() const { return temp.path() + QStringLiteral("/a/cache/SensorData"); }

    QTemporaryDir temp;
    Core::Scene scene;
    Core::SensorManager& sensors;

private:
    std::vector<Core::Node*> m_entered;
};

} // namespace Merix::Test
