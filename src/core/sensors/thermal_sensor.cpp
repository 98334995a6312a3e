#include "core/sensors/thermal_sensor.h"

namespace Merix::Core {

ThermalSensor::ThermalSensor(PluginFactory* factory)
    : ParticleSensor(factory)
    , m_scalarValueSlot(this, this)
{
    addBuiltInSlot(&m_scalarValueSlot);
}

ThermalSensor::~ThermalSensor() = default;

void ThermalSensor::prepareConnectedSolvers(Scene*, const std::vector<SphSolver*>&) { }

} // namespace Merix::Core
