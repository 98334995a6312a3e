#include "core/sensors/mesh_sensor.h"

namespace Merix::Core {

MeshSensor::MeshSensor(PluginFactory* factory)
    : Sensor(factory)
    , m_rigidSlot(this, this)
{
    addBuiltInSlot(&m_rigidSlot);
    m_rigidSlot.setNumAllowedConnections(1);
}

MeshSensor::~MeshSensor() = default;

} // namespace Merix::Core
