#include "core/buffers/buffer_set.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix.h"

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

bool isScalarForceValue(const std::string& name)
{
    return name == "Pressure" || name == "ShearStress" || name == "MaxPressure" || name == "MaxShearStress";
}

/// The solid's world transform inverted (in double) and its orientation inverted, both as floats.
void localTransforms(SphRigid* rigid, Math::matrix44f& toLocal, Math::quatf& toLocalRotation)
{
    toLocal = MeshSensorHelper::worldToObject(*rigid);
    const Math::quatd q = rigid->globalOrientation();
    const double norm = q.length();
    toLocalRotation = MeshSensorHelper::toFloat(Math::quatd(q.w() / norm, -q.x() / norm, -q.y() / norm, -q.z() / norm));
}

} // namespace

std::vector<std::string> ForceSensor::namesOfMeasuredValues() const
{
    std::vector<std::string> names { "PressureForce", "AdhesionForce", "FrictionForce", "Pressure", "ShearStress" };
    if (m_trackMaxPressure)
        names.emplace_back("MaxPressure");
    if (m_trackMaxShearStress)
        names.emplace_back("MaxShearStress");
    return names;
}

std::unique_ptr<PositionalSensorData> ForceSensor::initForExport(
    const std::vector<std::string>& names, bool& wantsPressure, bool& wantsShearStress) const
{
    wantsPressure = false;
    wantsShearStress = false;
    std::vector<std::string> measurable = namesOfMeasuredValues();
    measurable.insert(measurable.begin(), std::string());
    auto table = std::make_unique<PositionalSensorData>("ForceSensorData", measurable);
    for (const std::string& name : names) {
        wantsPressure = wantsPressure || name == "Pressure";
        wantsShearStress = wantsShearStress || name == "ShearStress";
        if (name.empty())
            continue;
        table->addValueColumn(name, !isScalarForceValue(name));
    }
    return table;
}

void ForceSensor::updateForExport(bool local, bool wantsPressure, bool wantsShearStress, PositionalSensorData& table,
    const Math::matrix44f& toLocal, const Math::quatf& toLocalRotation, const ForceMapSamplingExtension* record,
    std::uint64_t index, Math::vec3f& position, ForceSensorResult* result) const
{
    if (local) {
        result->pressureForce = toLocalRotation.rotatedVector(result->pressureForce);
        result->adhesionForce = toLocalRotation.rotatedVector(result->adhesionForce);
        result->frictionForce = toLocalRotation.rotatedVector(result->frictionForce);
        position = toLocal * position;
    }
    const std::uint64_t row = record->subsampling()->globalOffset() + index;
    if (row >= table.numRows())
        throwCritical<std::out_of_range>(table.tableName() + "::write: row out of range");
    table.setRowPosition(row, position);
    const auto write = [&](const char* name, float value) {
        const SensorDataInfo& info = table.sensorDataInfo(name);
        if (info.isExported)
            table.setRowValue(row, info.firstValueColumn, value);
    };
    if (wantsPressure)
        write("Pressure", static_cast<float>(computePressure(*result)));
    if (wantsShearStress)
        write("ShearStress", static_cast<float>(computeShearStress(*result)));
    const std::pair<const char*, const Math::vec3f*> vectors[] = { { "PressureForce", &result->pressureForce },
        { "AdhesionForce", &result->adhesionForce }, { "FrictionForce", &result->frictionForce } };
    for (const auto& [name, value] : vectors) {
        const SensorDataInfo& info = table.sensorDataInfo(name);
        if (!info.isExported)
            continue;
        for (std::size_t k = 0; k < 3; ++k)
            table.setRowValue(row, info.firstValueColumn + k, (*value)[static_cast<int>(k)]);
    }
    const auto maximum = [index](const BufferSet::TypedBufferRef<float>& column) {
        const float* items = column.data();
        const float value = items ? items[index] : NO_MEASURED_DATA;
        return value == NO_MEASURED_DATA ? 0.0f : value;
    };
    if (m_trackMaxPressure)
        write("MaxPressure", maximum(record->m_accumulatedMaxForce));
    if (m_trackMaxShearStress)
        write("MaxShearStress", maximum(record->m_accumulatedMaxShearStress));
}

void ForceSensor::exportSampleDataToCSV(
    int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names, ProgressInterface* progress)
{
    SceneContext* owner = sceneContext();
    Collider* collider = MeshSensorHelper::sceneCollider(*this);
    SphRigid* rigid = nullptr;
    rigidInputSlot().forEachConnectedObject([&rigid](SphRigid* peer) { rigid = rigid ? rigid : peer; });
    if (!hasInitializedScene() || !collider || !rigid || particlesInputSlot().size() == 0 || firstFrame > lastFrame)
        return;
    bool wantsPressure = false;
    bool wantsShearStress = false;
    std::unique_ptr<PositionalSensorData> table = initForExport(names, wantsPressure, wantsShearStress);
    MeshSensorHelper::exportSampleDataToCSV<ForceMapSamplingExtension>(
        *table, this, collider, rigid, firstFrame, lastFrame, progress, csvExportItem(), owner, [&] {
            Math::matrix44f toLocal;
            Math::quatf toLocalRotation;
            localTransforms(rigid, toLocal, toLocalRotation);
            updateStats(
                false, collider, rigid, [](unsigned long) {}, [](ForceMapSamplingExtension*, unsigned long) {},
                [&](unsigned long, ForceMapSamplingExtension* record, unsigned long index, Math::vec3f position,
                    Math::vec3f&, ForceSensorResult* result) {
                    updateForExport(local, wantsPressure, wantsShearStress, *table, toLocal, toLocalRotation, record,
                        index, position, result);
                });
        });
}

std::unique_ptr<BufferSet> ForceSensor::exportSampleDataToBufferSet(bool local, const std::vector<std::string>& names)
{
    SphRigid* rigid = nullptr;
    rigidInputSlot().forEachConnectedObject([&rigid](SphRigid* peer) { rigid = rigid ? rigid : peer; });
    Collider* collider = MeshSensorHelper::sceneCollider(*this);
    if (!rigid || !hasInitializedScene() || !collider || particlesInputSlot().size() == 0)
        return nullptr;
    bool wantsPressure = false;
    bool wantsShearStress = false;
    std::unique_ptr<PositionalSensorData> table = initForExport(names, wantsPressure, wantsShearStress);
    rigid->regenerateParticles(false);
    table->setNumRows(rigid->getNumParticles());
    Math::matrix44f toLocal;
    Math::quatf toLocalRotation;
    localTransforms(rigid, toLocal, toLocalRotation);
    updateStats(
        false, collider, rigid, [](unsigned long) {}, [](ForceMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, ForceMapSamplingExtension* record, unsigned long index, Math::vec3f position, Math::vec3f&,
            ForceSensorResult* result) {
            updateForExport(local, wantsPressure, wantsShearStress, *table, toLocal, toLocalRotation, record, index,
                position, result);
        });
    return table->toBufferSet();
}

} // namespace Merix::Core
