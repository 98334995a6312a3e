#include "core/solids/rigid.h"

#include "core/context/scene_context.h"
#include "core/field_interfaces/force_field.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/obb.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::vec3d;

namespace {

/// Offsets from the reference point closer than this get no scaling velocity.
constexpr double kMinScalingLever = 2.220446049250313e-15;

} // namespace

void Rigid::setLinearVelocity(const vec3d& velocity)
{
    m_linearVelocity = velocity;
    updateSimdResources();
}

void Rigid::setAngularVelocity(const vec3d& velocity)
{
    m_angularVelocity = velocity;
    updateSimdResources();
}

void Rigid::setLinearVelocitySetting(const vec3d& velocity)
{
    setLinearVelocity(velocity);
    keepAsStartVelocity(m_startLinearVelocity, velocity);
}

void Rigid::setAngularVelocitySetting(const vec3d& velocity)
{
    setAngularVelocity(velocity);
    keepAsStartVelocity(m_startAngularVelocity, velocity);
}

void Rigid::keepAsStartVelocity(vec3d& start, const vec3d& velocity)
{
    const SceneContext* owner = sceneContext();
    if (owner && owner->sceneState().m_isSimulating)
        return;
    start = velocity;
    m_velocitySetAtFrame = getCurrentObjectFrame();
}

void Rigid::setScalingVelocity(const vec3d& rate)
{
    const vec3d half = rate * 0.5;
    if (half == m_scalingVelocity)
        return;
    m_scalingVelocity = half;
    updateAABB();
    const AABB& box = aabb();
    updateWorldTransform();
    const vec3d g = storedGlobalPosition();
    for (int i = 0; i < 3; ++i) {
        const double far
            = std::max(std::abs(static_cast<double>(box.min()[i])), std::abs(static_cast<double>(box.max()[i])));
        const double lever = far - g[i];
        m_scalingVelocity[i] = std::abs(lever) < kMinScalingLever ? 0.0 : half[i] / lever;
    }
    updateSimdResources();
}

void Rigid::updateSimdResources()
{
    updateWorldTransform();
    const vec3d& g = storedGlobalPosition();
    const vec3d* sources[4] = { &g, &m_linearVelocity, &m_angularVelocity, &m_scalingVelocity };
    for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 3; ++i)
            m_simd[3 * s + i] = Math::simd_float4(static_cast<float>((*sources[s])[i]));
}

vec3d Rigid::pointVelocity(const vec3d& position) const
{
    const vec3d d = position - storedGlobalPosition();
    const vec3d& v = m_linearVelocity;
    const vec3d& w = m_angularVelocity;
    const vec3d& s = m_scalingVelocity;
    return vec3d(v[0] + w[1] * d[2] - w[2] * d[1] + s[0] * d[0], v[1] + w[2] * d[0] - w[0] * d[2] + s[1] * d[1],
        v[2] + w[0] * d[1] - w[1] * d[0] + s[2] * d[2]);
}

void Rigid::setMass(double mass)
{
    // The comparison is false for NaN, which is stored as 0 too.
    m_mass = mass > 0.0 ? mass : 0.0;
}

void Rigid::synchronizeMassWithDensityAndVolume()
{
    setMass(volume() * m_density);
    setDirtyCollisionShape();
}

bool Rigid::requiresForces() const
{
    return m_twoWayCoupling && (m_rigidType == dynamic || m_rigidType == guided) && behavior() == NodeState::active;
}

bool Rigid::hasStaticTransform() const
{
    return Spatial::hasStaticTransform() && m_rigidType != dynamic && behavior() != NodeState::cache;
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

void Rigid::computeSystem()
{
    const IndexedTriMesh& mesh = triangleMesh();
    const OBB box = OBB::computeBestFitting(mesh.getPositions().data(), mesh.getNumVertices());
    const Math::vec3f& c = box.center();
    const vec3d& s = scale();
    setPivot_FixPosition(vec3d(-c[0] * s[0], -c[1] * s[1], -c[2] * s[2]));
    // The box's axes are the columns of its orientation R; the angles follow R = Rz(psi)·Ry(theta)·Rx(phi).
    const Math::matrix33f& r = box.orientation();
    const double phi = std::atan2(static_cast<double>(r(2, 1)), static_cast<double>(r(2, 2)));
    const double theta = std::asin(std::clamp(-static_cast<double>(r(2, 0)), -1.0, 1.0));
    const double psi = std::atan2(static_cast<double>(r(1, 0)), static_cast<double>(r(0, 0)));
    const Math::eulerd angles(
        phi * Math::kRadiansToDegrees, theta * Math::kRadiansToDegrees, psi * Math::kRadiansToDegrees);
    setPivotOrientation_FixOrientation(Math::RotationUtils::quaternionsFromEulerAngles(angles));
    updateWorldTransform();
}

} // namespace Merix::Core
