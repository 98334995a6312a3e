#include "sensors/mesh_sensor_test_support.h"

#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"

#include <algorithm>

namespace Merix::Test {

using namespace Core;

const BufferSet::TypedBufferRef<float>& testVisualizedColumn(ForceMapSamplingExtension* record, int mode)
{
    switch (mode) {
    case 2:
        return record->m_accumulatedMaxForce;
    case 3:
        return record->m_accumulatedMaxShearStress;
    default:
        return record->m_currentForce;
    }
}

const BufferSet::TypedBufferRef<float>& testVisualizedColumn(HeightMapSamplingExtension* record, int)
{
    return record->m_currentHeight;
}

const BufferSet::TypedBufferRef<float>& testVisualizedColumn(ThermoMapSamplingExtension* record, int mode)
{
    return mode == 0 ? record->m_solidTemperature : record->m_heatFlux;
}

const BufferSet::TypedBufferRef<float>& testVisualizedColumn(YPlusMapSamplingExtension* record, int)
{
    return record->m_currentYPlus;
}

TestSensorMesh::TestSensorMesh()
{
    m_input.setNumAllowedConnections(1);
    m_input.registerCompatibilityTest(MeshSensorConnectionFilter(this));
    addBuiltInSlot(&m_input);
}

TestSensorMesh::~TestSensorMesh()
{
    m_input.deleteAllConnections(true);
}

SampledSolid::SampledSolid(std::size_t count)
{
    solid.setAllowLazySampling(false);
    cell = solid.singularSubsampling(true);
    resize(count);
}

SampledSolid::~SampledSolid() = default;

void SampledSolid::resize(std::size_t count)
{
    BufferSet& set = *cell->particles();
    set.resize(count);
    Math::vec3f* positions = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
    for (std::size_t i = 0; i < count; ++i)
        positions[i] = Math::vec3f(static_cast<float>(i), 0.0f, 0.0f);
    solid.setDirtyParticleSampling(false);
}

std::vector<Color32> SampledSolid::colors() const
{
    const Color32* items = cell->particles()->getTypedBuffer<Color32>("Color")->typedData();
    return std::vector<Color32>(items, items + cell->getNumParticles());
}

std::vector<float> SampledSolid::column(const std::string& name) const
{
    const BufferSet::TypedBuffer<float>* buffer = cell->particles()->getTypedBuffer<float>(name);
    if (!buffer->isEnabled())
        return {};
    const float* items = buffer->typedData();
    return std::vector<float>(items, items + cell->getNumParticles());
}

void SampledSolid::fill(const std::string& name, const std::vector<float>& values)
{
    BufferSet& set = *cell->particles();
    BufferSet::AbstractBuffer* buffer = set.findBuffer(name);
    if (!buffer->isEnabled())
        set.setBufferEnabled(buffer, true);
    std::copy(values.begin(), values.end(), set.getTypedBuffer<float>(name)->typedData());
}

void connectSolid(SphRigid& solid, MeshSensorBase& sensor)
{
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot());
}

void connectSolid(SphRigid& solid, SensorMesh& sensor)
{
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot());
}

} // namespace Merix::Test
