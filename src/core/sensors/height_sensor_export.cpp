// The height sensor's sample export: one table row per boundary sample of the solid with its position, height
// and the direction the height was measured in, written per frame to CSV files or taken from the current state.

#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix.h"

#include <stdexcept>

namespace Merix::Core {

using Math::vec3f;

namespace {

constexpr const char* kTableName = "HeightSensorData";
constexpr const char* kHeightName = "CurrentHeight";
constexpr const char* kNormalName = "EvaluatedNormal";

Math::matrix44f inverseWorldTransform(SphRigid* solid)
{
    const Math::matrix44d inverse = solid->transform().inverted();
    Math::matrix44f single;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            single(r, c) = static_cast<float>(inverse(r, c));
    return single;
}

} // namespace

std::vector<std::string> HeightSensor::namesOfMeasuredValues() const
{
    return { kHeightName, kNormalName };
}

std::unique_ptr<PositionalSensorData> HeightSensor::initForExport(const std::vector<std::string>& names) const
{
    auto table = std::make_unique<PositionalSensorData>(kTableName, namesOfMeasuredValues());
    for (const std::string& name : names)
        if (!name.empty())
            table->addValueColumn(name, name == kNormalName);
    return table;
}

void HeightSensor::updateForExport(bool localCoordinates, PositionalSensorData& table,
    HeightMapSamplingExtension* record, unsigned long index, vec3f& position, const Math::matrix44f& inverseTransform,
    const HeightSensorResult& result, SphRigid* solid) const
{
    if (localCoordinates) {
        const float x = position[0], y = position[1], z = position[2];
        float out[4];
        for (int r = 0; r < 4; ++r)
            out[r] = inverseTransform(r, 0) * x + inverseTransform(r, 1) * y + inverseTransform(r, 2) * z
                + inverseTransform(r, 3);
        position = vec3f(out[0] / out[3], out[1] / out[3], out[2] / out[3]);
    }
    const std::size_t row = record->subsampling()->globalOffset() + index;
    if (row >= table.numRows())
        throwCritical<std::out_of_range>(std::string(kTableName) + "::write: row out of range");
    table.setRowPosition(row, position);
    const SensorDataInfo& height = table.sensorDataInfo(kHeightName);
    if (height.isExported)
        table.setRowValue(row, height.firstValueColumn, static_cast<float>(result.height));

    solid->updateWorldTransform();
    const Math::quatd& qd = solid->globalOrientation();
    const Math::quat<float> q(
        static_cast<float>(qd.w()), static_cast<float>(qd.x()), static_cast<float>(qd.y()), static_cast<float>(qd.z()));
    vec3f d(0.0f, 0.0f, 0.0f);
    const auto* normals = record->subsampling()->particleSet().getTypedBuffer<vec3f>("objectSpaceNormal", true);
    if (normals && normals->isEnabled())
        d = localCoordinates ? normals->typedData()[index] : q.rotatedVector(normals->typedData()[index]);
    if (m_rayNormalOptions == RayNormalOptions::Custom) {
        Math::vec3d v = m_rayDirection;
        const double length = v.length();
        if (length > 0.0)
            v = v / length;
        d = vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
        if (m_localTransform && !localCoordinates)
            d = q.rotatedVector(d);
    }
    if (m_rayNormalOptions == RayNormalOptions::OneSided_Flipped
        || (m_rayNormalOptions == RayNormalOptions::TwoSided && result.flipped))
        d = d * -1.0f;
    const SensorDataInfo& normal = table.sensorDataInfo(kNormalName);
    if (normal.isExported)
        for (std::size_t axis = 0; axis < 3; ++axis)
            table.setRowValue(row, normal.firstValueColumn + axis, d[static_cast<int>(axis)]);
}

void HeightSensor::fillExportTable(bool localCoordinates, PositionalSensorData& table, SphRigid* solid)
{
    const Math::matrix44f inverse = inverseWorldTransform(solid);
    updateStats(
        solid, [](unsigned long) {}, [](HeightMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, HeightMapSamplingExtension* record, unsigned long index, vec3f position,
            HeightSensorResult* result) {
            updateForExport(localCoordinates, table, record, index, position, inverse, *result, solid);
        });
}

bool HeightSensor::exportPreconditions() const
{
    return MeshSensorHelper::sceneCollider(*this) && hasInitializedScene() && connectedRigid()
        && particlesInputSlot().size() > 0;
}

void HeightSensor::exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
    const std::vector<std::string>& names, ProgressInterface* progress)
{
    if (!exportPreconditions() || firstFrame > lastFrame)
        return;
    SphRigid* solid = connectedRigid();
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    takeSceneCollider();
    MeshSensorHelper::exportSampleDataToCSV<HeightMapSamplingExtension>(*table, this, m_collider, solid, firstFrame,
        lastFrame, progress, csvExportItem(), sceneContext(),
        [&] { fillExportTable(localCoordinates, *table, solid); });
}

std::unique_ptr<PositionalSensorData> HeightSensor::exportSampleDataTable(
    bool localCoordinates, const std::vector<std::string>& names)
{
    if (!exportPreconditions())
        return nullptr;
    SphRigid* solid = connectedRigid();
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    takeSceneCollider();
    solid->regenerateParticles(false);
    table->setNumRows(solid->getNumParticles());
    fillExportTable(localCoordinates, *table, solid);
    return table;
}

std::unique_ptr<BufferSet> HeightSensor::exportSampleDataToBufferSet(
    bool localCoordinates, const std::vector<std::string>& names)
{
    const std::unique_ptr<PositionalSensorData> table = exportSampleDataTable(localCoordinates, names);
    return table ? table->toBufferSet() : nullptr;
}

} // namespace Merix::Core
