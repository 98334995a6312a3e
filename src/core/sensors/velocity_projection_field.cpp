#include "core/sensors/velocity_projection_field.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/property_meta_info.h"
#include "core/solvers/particle_solver.h"

#include <units.h>

#include <atomic>
#include <cmath>

namespace Merix::Core {

VelocityProjectionField::VelocityProjectionField(PluginFactory* factory)
    : ParticleProjectionField(factory)
    , m_unit(units::velocity::meters_per_second {})
{
    setFactory(factory);
}

VelocityProjectionField::~VelocityProjectionField() = default;

void VelocityProjectionField::setProjectFirst(bool on)
{
    m_projectFirst = on;
    update(nullptr, 0.0);
}

void VelocityProjectionField::registerStatistics()
{
    ParticleProjectionField::registerStatistics();
    registerRangeStatistics("Velocity", m_unit);
}

void VelocityProjectionField::addProperties()
{
    ParticleProjectionField::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("projectFirst"), QStringLiteral("project first"),
        QStringLiteral("Settings"),
        QStringLiteral("If set, only that amount of the quantity that is parallel to the field is considered."), false);
    info->m_Visibility = Visibility::Advanced;
}

void VelocityProjectionField::initializeField()
{
    const auto* column = m_solver->particlesConst()->getTypedBuffer<Math::vec3f>("Velocity", true);
    m_velocities = column ? column->typedData() : nullptr;
    updateWorldTransform();
    const Math::quatd& q = storedGlobalOrientation();
    m_toPlane = Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()))
                    .conjugated();
}

void VelocityProjectionField::accumulateValue(int i, int j, unsigned particleIndex, const Math::vec3f&, float weight)
{
    if (!m_velocities)
        return;
    const Math::vec3f& v = m_velocities[particleIndex];
    float speed = 0.0f;
    if (m_projectFirst) {
        const Math::vec3f l = m_toPlane.rotatedVector(v);
        speed = std::sqrt(l[0] * l[0] + l[2] * l[2]);
    } else {
        speed = std::sqrt(v.dot(v));
    }
    std::atomic_ref<float>(m_field->at(i, j).value).fetch_add(speed * weight, std::memory_order_relaxed);
}

float VelocityProjectionField::finalizeValue(int i, int j)
{
    const FieldEntry& entry = m_field->at(i, j);
    return entry.value / entry.weight;
}

void VelocityProjectionField::updateStatistics(float meanValue)
{
    logRangeStatistics(meanValue);
}

} // namespace Merix::Core
