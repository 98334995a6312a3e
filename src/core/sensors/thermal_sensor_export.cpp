#include "core/field_interfaces/tensor_field_interface.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/thermal_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

std::vector<std::string> ThermalSensor::namesOfMeasuredValues() const
{
    // The list follows the solid's current boundary condition.
    const_cast<ThermalSensor*>(this)->updateOperatingMode();
    std::vector<std::string> names { quantityName(), "HeatTransferCoefficient",
        m_operatingMode == CHT ? "SolidTemperature" : "FluidTemperature", "SurfaceArea" };
    if (m_trackSurfaceNormal)
        names.emplace_back("SurfaceNormal");
    if (m_operatingMode != Temperature && m_trackAvgHeatFlux)
        names.emplace_back("AvgHeatFlux");
    if (m_operatingMode != HeatFlux && m_trackAvgTemperature)
        names.emplace_back("AvgTemperature");
    if (m_trackAvgHTC)
        names.emplace_back("AvgHeatTransferCoefficient");
    return names;
}

std::unique_ptr<PositionalSensorData> ThermalSensor::initForExport(const std::vector<std::string>& names) const
{
    std::vector<std::string> measurable = namesOfMeasuredValues();
    measurable.emplace_back();
    auto table = std::make_unique<PositionalSensorData>("ThermalSensorData", measurable);
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        if (name == "AvgHeatFlux" && !(m_operatingMode != Temperature && m_trackAvgHeatFlux))
            continue;
        if (name == "AvgTemperature" && !(m_operatingMode != HeatFlux && m_trackAvgTemperature))
            continue;
        if (name == "AvgHeatTransferCoefficient" && !m_trackAvgHTC)
            continue;
        table->addValueColumn(name, name == "SurfaceNormal");
    }
    m_tensorFieldSlot.forEachConnectedObject([](TensorFieldInterface* field) { field->prepareAccess(); });
    return table;
}

void ThermalSensor::updateForExport(bool local, SphRigid* solid, PositionalSensorData& table,
    const Math::matrix44f& toLocal, const ThermoMapSamplingExtension* record, std::uint64_t index,
    Math::vec3f& position, ThermalSensorResult* result) const
{
    solid->updateWorldTransform();
    const RigidParticleSubsampling* cell = record->subsampling();
    const std::uint64_t row = cell->globalOffset() + index;
    const Math::vec3f world = position;
    if (local)
        position = toLocal * position;
    if (row >= table.numRows())
        throwCritical<std::out_of_range>(table.tableName() + "::write: row out of range");
    table.setRowPosition(row, position);
    const auto write = [&table, row](const std::string& name, float value) {
        const SensorDataInfo& info = table.sensorDataInfo(name);
        if (info.isExported)
            table.setRowValue(row, info.firstValueColumn, value);
    };
    const Math::vec3d at(world[0], world[1], world[2]);

    float primary = result->primaryValue;
    if (m_ignoreDryAreas && primary == NO_MEASURED_DATA)
        primary = static_cast<float>(getValueToInject(
            m_operatingMode == Temperature ? TensorFieldEnums::Temperature : TensorFieldEnums::HeatFlux, at));
    write(quantityName(), primary);
    float coefficient = result->heatTransferCoefficient;
    if (m_ignoreDryAreas && coefficient == NO_MEASURED_DATA)
        coefficient = static_cast<float>(getValueToInject(TensorFieldEnums::HeatTransferCoefficient, at));
    write("HeatTransferCoefficient", coefficient);
    write(m_operatingMode == CHT ? "SolidTemperature" : "FluidTemperature", result->secondaryTemperature);

    ParticleSolver::SolverDimension dimension = ParticleSolver::ThreeDimensional;
    bool found = false;
    particlesInputSlot().forEachConnectedObject([&](ParticleProvider* provider) {
        if (const auto* solver = dynamic_cast<const ParticleSolver*>(provider); solver && !found) {
            dimension = solver->solverDimension();
            found = true;
        }
    });
    auto area = static_cast<float>(computeParticleSurfaceArea(solid->spacing(), dimension));
    if (const float* kernelSums = cell->kernelSums()) {
        const float s = static_cast<float>(volumeScaleFactorPrefactor()) / kernelSums[index];
        if (s < 1.0f)
            area *= s;
    }
    write("SurfaceArea", area);

    if (m_trackSurfaceNormal) {
        Math::vec3f normal = result->surfaceNormal;
        if (!local)
            normal = MeshSensorHelper::toFloat(solid->globalOrientation()).rotatedVector(normal);
        const SensorDataInfo& info = table.sensorDataInfo("SurfaceNormal");
        if (info.isExported)
            for (std::size_t k = 0; k < 3; ++k)
                table.setRowValue(row, info.firstValueColumn + k, normal[static_cast<int>(k)]);
    }
    const auto averaged = [&](const BufferSet::TypedBufferRef<float>& column, const char* name) {
        if (const float* items = column.buffer() && column.buffer()->isEnabled() ? column.data() : nullptr)
            write(name, items[index]);
    };
    if (m_operatingMode != Temperature && m_trackAvgHeatFlux)
        averaged(record->m_avgHeatFlux, "AvgHeatFlux");
    if (m_operatingMode != HeatFlux && m_trackAvgTemperature)
        averaged(record->m_avgTemperatures, "AvgTemperature");
    if (m_trackAvgHTC)
        averaged(record->m_avgHtc, "AvgHeatTransferCoefficient");
}

void ThermalSensor::measureForExport(bool local, PositionalSensorData& table, SphRigid* rigid)
{
    const Math::matrix44f toLocal = MeshSensorHelper::worldToObject(*rigid);
    updateStats(
        MeshSensorHelper::sceneCollider(*this), rigid, [](unsigned long) {},
        [](ThermoMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, ThermoMapSamplingExtension* record, unsigned long index, Math::vec3f position,
            const Math::vec3f&, ThermalSensorResult* result) {
            updateForExport(local, rigid, table, toLocal, record, index, position, result);
        });
}

SphRigid* ThermalSensor::exportableRigid()
{
    updateOperatingMode();
    SphRigid* rigid = connectedRigid();
    if (!hasInitializedScene() || !MeshSensorHelper::sceneCollider(*this) || !rigid)
        return nullptr;
    return m_operatingMode == CHT || thermallyInteracting(rigid) ? rigid : nullptr;
}

void ThermalSensor::exportSampleDataToCSV(
    int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names, ProgressInterface* progress)
{
    SphRigid* rigid = exportableRigid();
    SceneContext* owner = sceneContext();
    if (!rigid || !owner || lastFrame < firstFrame)
        return;
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    MeshSensorHelper::exportSampleDataToCSV<ThermoMapSamplingExtension>(*table, this,
        MeshSensorHelper::sceneCollider(*this), rigid, firstFrame, lastFrame, progress, csvExportItem(), owner,
        [&] { measureForExport(local, *table, rigid); });
}

std::unique_ptr<BufferSet> ThermalSensor::exportSampleDataToBufferSet(
    bool local, const std::vector<std::string>& names)
{
    SphRigid* rigid = exportableRigid();
    if (!rigid)
        return nullptr;
    std::unique_ptr<PositionalSensorData> table = initForExport(names);
    rigid->regenerateParticles(false);
    table->setNumRows(rigid->getNumParticles());
    measureForExport(local, *table, rigid);
    return table->toBufferSet();
}

} // namespace Merix::Core
