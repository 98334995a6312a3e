#pragma once

// Small mesh sensors over each per-cell record type that keep their solid as the concrete sensors do (records on
// every cell, a resampling listener, map data while connected), a sensor-mesh stand-in that shares its solid with
// no other sensor, and solids whose single cell holds a given number of samples.

#include "core/objects/node.h"
#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/sensors/sensor_mesh.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {

/// The no-measured-data marker of the sample columns.
inline constexpr float kUnmeasured = std::numeric_limits<float>::infinity();

/// offset, offset + 1, ... (`count` values).
inline std::vector<float> rampValues(std::size_t count, float offset = 0.0f)
{
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = offset + static_cast<float>(i);
    return values;
}

/// The buffer a test sensor colours by; `mode` picks among the force and thermal records' buffers as the
/// sensors' colouring modes do.
const Core::BufferSet::TypedBufferRef<float>& testVisualizedColumn(Core::ForceMapSamplingExtension* record, int mode);
const Core::BufferSet::TypedBufferRef<float>& testVisualizedColumn(Core::HeightMapSamplingExtension* record, int mode);
const Core::BufferSet::TypedBufferRef<float>& testVisualizedColumn(Core::ThermoMapSamplingExtension* record, int mode);
const Core::BufferSet::TypedBufferRef<float>& testVisualizedColumn(Core::YPlusMapSamplingExtension* record, int mode);

/// A mesh sensor over `Ext` that measures nothing: it counts its updates and colouring notifications.
template <class Ext>
class TestMeshSensor : public Core::MeshSensorTypedBase<Ext>
{
    using Base = Core::MeshSensorTypedBase<Ext>;

public:
    explicit TestMeshSensor(Core::PluginFactory* factory = nullptr)
        : Base(Core::Units::Unit::dimensionless(), factory)
    {
        this->rigidInputSlot().registerAddCallback([this](Core::SphRigid* rigid) { attach(rigid); });
        this->rigidInputSlot().registerCleanupCallback(
            [this](Core::SphRigid* rigid, bool ownSlotDestroyed, bool) { detach(rigid, ownSlotDestroyed); });
    }

    void addProperties() override
    {
        Base::addProperties();
        this->addColoringProperties();
    }
    void update(const Core::SceneState*, double) override { ++updates; }
    Core::SphRigid* connectedRigid() const override { return this->m_mapData ? this->m_mapData->rigid : nullptr; }
    const Core::BufferSet::TypedBufferRef<float>& visualizedData(Ext* record) override
    {
        return testVisualizedColumn(record, coloringMode);
    }
    /// A record on every cell of the solid's levels that has none yet.
    void notifyResampling(Core::SphRigid* rigid) override
    {
        rigid->forEachColliderCell([](Core::RigidParticleSubsampling* cell) {
            if (!cell->template findComponent<Ext>())
                cell->addComponent(std::make_unique<Ext>(cell));
        });
    }
    void exportSampleDataToCSV(int, int, bool, const std::vector<std::string>&, Core::ProgressInterface*) override { }
    std::unique_ptr<Core::BufferSet> exportSampleDataToBufferSet(bool, const std::vector<std::string>&) override
    {
        return nullptr;
    }
    std::vector<std::string> namesOfMeasuredValues() const override { return {}; }
    QString getColorGradientLabel() const override { return QStringLiteral("Test"); }
    void onColoringChanged() override
    {
        ++coloringChanges;
        Base::onColoringChanged();
    }

    typename Base::MapData* data() const { return this->m_mapData.get(); }
    Core::ColorMapper& mapper() { return this->colorMapper(); }

    int updates = 0;
    int coloringChanges = 0;
    int coloringMode = 0;

private:
    void attach(Core::SphRigid* rigid)
    {
        rigid->increasePostprocessingColliderUseCount();
        rigid->addResamplingListener(this);
        notifyResampling(rigid);
        this->m_mapData = std::make_unique<typename Base::MapData>(typename Base::MapData { rigid, 0.0f, 0.0f });
        this->synchronizeSensorData();
    }
    void detach(Core::SphRigid* rigid, bool ownSlotDestroyed)
    {
        rigid->forEachColliderCell([](Core::RigidParticleSubsampling* cell) { cell->template removeComponent<Ext>(); });
        rigid->decreasePostprocessingColliderUseCount();
        rigid->removeResamplingListener(this);
        // The typed base has freed the map data already when the sensor itself goes.
        if (!ownSlotDestroyed)
            this->m_mapData.reset();
    }
};

class TestForceSensor : public TestMeshSensor<Core::ForceMapSamplingExtension>
{
    Q_OBJECT

public:
    using TestMeshSensor::TestMeshSensor;
    int getVisualizationPriority() const override { return 5; }
};

class TestHeightSensor : public TestMeshSensor<Core::HeightMapSamplingExtension>
{
    Q_OBJECT

public:
    using TestMeshSensor::TestMeshSensor;
    int getVisualizationPriority() const override { return 3; }
};

class TestThermalSensor : public TestMeshSensor<Core::ThermoMapSamplingExtension>
{
    Q_OBJECT

public:
    using TestMeshSensor::TestMeshSensor;
    int getVisualizationPriority() const override { return 4; }
};

class TestYPlusSensor : public TestMeshSensor<Core::YPlusMapSamplingExtension>
{
    Q_OBJECT

public:
    using TestMeshSensor::TestMeshSensor;
    int getVisualizationPriority() const override { return 3; }
};

/// A node on a solid's "TriangleMesh" output that shares its solid with no other mesh sensor, behind the mesh
/// sensors' connection filter, as the sensor mesh does.
class TestSensorMesh : public Core::Node, public Core::MeshSensorInterface
{
    Q_OBJECT

public:
    TestSensorMesh();
    ~TestSensorMesh() override;

    Core::TriangleMeshSlot::Input& rigidInputSlot() { return m_input; }
    bool enableMeshColoring() const override { return false; }
    void colorizeRigidParticles(Core::SphRigid*) override { }
    bool compatibleWith(Core::MeshSensorInterface*) const override { return false; }

private:
    Core::TriangleMeshSlot::Input m_input { this, this };
};

/// A solid sampled eagerly whose single cell holds `count` samples at (i, 0, 0); its sampling counts as current,
/// so updates and exports do not regenerate it.
class SampledSolid
{
public:
    explicit SampledSolid(std::size_t count);
    ~SampledSolid();

    /// Changes the number of samples; the new ones at (i, 0, 0).
    void resize(std::size_t count);
    /// The "Color" items of the cell.
    std::vector<Core::Color32> colors() const;
    /// The items of the cell's float column `name`.
    std::vector<float> column(const std::string& name) const;
    /// Fills the cell's float column `name` with `values`.
    void fill(const std::string& name, const std::vector<float>& values);
    std::size_t chunks() const { return solid.getNumParticleChunks(); }

    Core::SphRigid solid;
    Core::RigidParticleSubsampling* cell = nullptr;
};

/// Connects the solid's "TriangleMesh" output to the sensor; throws when refused.
void connectSolid(Core::SphRigid& solid, Core::MeshSensorBase& sensor);
void connectSolid(Core::SphRigid& solid, Core::SensorMesh& sensor);

} // namespace Merix::Test
