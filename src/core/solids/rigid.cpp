#include "core/solids/rigid.h"

#include "core/fields/force_field.h"

namespace Merix::Core {

namespace {

Math::vec3f toFloat(const Math::vec3d& v)
{
    return Math::vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

} // namespace

Math::vec3d Rigid::pointVelocity(const Math::vec3d& position) const
{
    return m_linearVelocity + Math::vec3d::crossProduct(m_angularVelocity, position - m_centerOfMass);
}

void Rigid::setRigidBodyMotion(const Math::vec3d& linearVelocity, const Math::vec3d& angularVelocity,
    const Math::vec3d& scalingVelocity, const Math::vec3d& centerOfMass)
{
    m_linearVelocity = linearVelocity;
    m_angularVelocity = angularVelocity;
    m_scalingVelocity = scalingVelocity;
    m_centerOfMass = centerOfMass;
    m_linearVelocityF = toFloat(linearVelocity);
    m_angularVelocityF = toFloat(angularVelocity);
    m_scalingVelocityF = toFloat(scalingVelocity);
    m_centerOfMassF = toFloat(centerOfMass);
}

ExternalForces Rigid::getExternalForces() const
{
    ExternalForces sum;
    forceFieldInputSlot().forEachConnectedObject([this, &sum](const ForceField* field) {
        if (field->behavior() == NodeState::active)
            sum += field->computeRigidForce(this);
    });
    return sum;
}

} // namespace Merix::Core
