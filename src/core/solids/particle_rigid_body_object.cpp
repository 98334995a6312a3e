#include "core/solids/particle_rigid_body_object.h"

#include "core/field_interfaces/external_forces.h"
#include "core/solids/inertia_tensor_computation.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <cmath>
#include <memory>

namespace Merix::Core {

using Math::matrix33d;
using Math::vec3d;

namespace {

/// Calls `visit` for every cell of the solid's simulation levels, in level and cell order.
template <class F>
void forEachSimulationCell(const SphRigid& rigid, F&& visit)
{
    for (const std::unique_ptr<UniformRigidSampling>& level : rigid.samplings()) {
        if (!level->isSimulationLevel())
            continue;
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
            visit(*level->getSubsampling(i));
    }
}

/// The rotation matrix of q as stored (not normalised).
matrix33d storedQuaternionRotation(const Math::quatd& q)
{
    const double w = q.w();
    const double x = q.x();
    const double y = q.y();
    const double z = q.z();
    return matrix33d { 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y), 2.0 * (x * y + w * z),
        1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x), 2.0 * (x * z - w * y), 2.0 * (y * z + w * x),
        1.0 - 2.0 * (x * x + y * y) };
}

double determinant33(const matrix33d& m)
{
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0))
        + m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

matrix33d adjugate33(const matrix33d& m)
{
    return matrix33d { m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1), m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2),
        m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1), m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2),
        m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0), m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2),
        m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0), m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1),
        m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0) };
}

} // namespace

ParticleRigidBodyObject::ParticleRigidBodyObject(SphRigid* rigid)
    : m_rigid(rigid)
    , m_worldPosition(&rigid->storedGlobalPosition())
    , m_linearVelocity(&rigid->linearVelocity())
    , m_angularVelocity(&rigid->angularVelocity())
    , m_inertiaObserver(std::make_shared<DirtyFlag::Observer>())
{
    rigid->collisionShapeDirtyFlag().addObserver(m_inertiaObserver);
    m_inertiaObserver->m_Dirty = true;
}

ParticleRigidBodyObject::~ParticleRigidBodyObject()
{
    // A solid that is going destroys its cells, and with them their extensions, itself.
    if (m_ownerDestroyed)
        return;
    forEachSimulationCell(*m_rigid, [](RigidParticleSubsampling& cell) {
        while (auto* extension = cell.findComponent<ParticleRigidBodySamplingExtension>())
            cell.takeComponent(extension).reset();
    });
}

matrix33d ParticleRigidBodyObject::guardedInverse(const matrix33d& m)
{
    const double d = determinant33(m);
    if (std::abs(d) < kEpsilon)
        return matrix33d::identity();
    return adjugate33(m) * (1.0 / d);
}

double ParticleRigidBodyObject::mass() const
{
    return m_rigid->mass();
}

void ParticleRigidBodyObject::prepareUpdateStep()
{
    forEachSimulationCell(*m_rigid, [](RigidParticleSubsampling& cell) {
        if (!cell.findComponent<ParticleRigidBodySamplingExtension>())
            cell.addComponent(std::make_unique<ParticleRigidBodySamplingExtension>(&cell));
    });
    m_rigid->transform();

    if (m_rigid->rigidType() == Rigid::dynamic) {
        if (m_inertiaObserver->m_Dirty) {
            const double s = m_rigid->spacing();
            m_particleVolume = static_cast<float>((s * s) * s);
            if (m_rigid->useUserDefinedInertiaTensor()) {
                const Math::SymmetricMatrix33d& u = m_rigid->userDefinedInertiaTensor();
                m_inertiaTensor = matrix33d { u.xx(), u.xy(), u.xz(), u.xy(), u.yy(), u.yz(), u.xz(), u.yz(), u.zz() };
            } else {
                m_inertiaTensor = InertiaTensorComputation::computeInitialInertiaTensor(m_rigid);
            }
            m_inertiaObserver->m_Dirty = false;
        }

        m_rigid->updateWorldTransform();
        const matrix33d r = storedQuaternionRotation(m_rigid->storedGlobalOrientation());
        const matrix33d rt = r.transposed();
        m_inertiaTensorWorld = r * m_inertiaTensor * rt;
        const double d = determinant33(m_inertiaTensorWorld);
        const double m = mass();
        if (std::abs(d) >= kEpsilon) {
            m_inverseInertiaTensorWorld = adjugate33(m_inertiaTensorWorld) * (1.0 / d);
        } else if (std::abs(m) < kEpsilon) {
            m_inverseInertiaTensorWorld = matrix33d::identity();
        } else {
            // Small light solids: the mass-normalised tensor stays well conditioned. |m| >= kEpsilon is known
            // here, so the mass factor is 1/m even where m·identity is too small for the guarded inverse.
            m_inverseInertiaTensorWorld
                = guardedInverse(rt) * guardedInverse(m_inertiaTensor * (1.0 / m)) * guardedInverse(r) * (1.0 / m);
        }
    }

    m_contactLinearAcceleration = vec3d(0.0, 0.0, 0.0);
    m_contactAngularAcceleration = vec3d(0.0, 0.0, 0.0);
}

std::uint64_t ParticleRigidBodyObject::numParticles() const
{
    return static_cast<std::uint32_t>(m_rigid->getNumParticles());
}

double ParticleRigidBodyObject::translationalKineticEnergy() const
{
    const vec3d& v = *m_linearVelocity;
    return 0.5 * mass() * v.squaredLength();
}

double ParticleRigidBodyObject::rotationalKineticEnergy() const
{
    const vec3d& w = *m_angularVelocity;
    return 0.5 * w.dot(m_inertiaTensorWorld * w);
}

double ParticleRigidBodyObject::potentialEnergy() const
{
    const vec3d a = linearAccelerationFromForce(m_rigid->getExternalForces().force);
    const double g = a.length();
    const vec3d n = g > 0.0 ? a * (1.0 / g) : a;
    const vec3d p = m_rigid->globalPosition();
    const double h = (p.dot(n) * n).length();
    return (g * mass()) * h;
}

double ParticleRigidBodyObject::particleMass(double normalizedVolume) const
{
    return static_cast<double>(m_particleVolume) * m_rigid->density() * normalizedVolume;
}

void ParticleRigidBodyObject::clampLinearVector(vec3d& a) const
{
    if (m_rigid->freezeMovementX())
        a[0] = 0.0;
    if (m_rigid->freezeMovementY())
        a[1] = 0.0;
    if (m_rigid->freezeMovementZ())
        a[2] = 0.0;
}

void ParticleRigidBodyObject::clampAngularVector(vec3d& a) const
{
    if (m_rigid->freezeRotationX())
        a[0] = 0.0;
    if (m_rigid->freezeRotationY())
        a[1] = 0.0;
    if (m_rigid->freezeRotationZ())
        a[2] = 0.0;
}

vec3d ParticleRigidBodyObject::linearAccelerationFromForce(const vec3d& force) const
{
    const double m = mass();
    if (std::abs(m) < kEpsilon)
        return vec3d(0.0, 0.0, 0.0);
    const double inverse = 1.0 / m;
    vec3d a(force[0] * inverse, force[1] * inverse, force[2] * inverse);
    clampLinearVector(a);
    return a;
}

vec3d ParticleRigidBodyObject::angularAccelerationFromTorque(const vec3d& torque) const
{
    vec3d a = m_inverseInertiaTensorWorld * torque;
    clampAngularVector(a);
    return a;
}

void ParticleRigidBodyObject::clampAccelerationsAndVelocities()
{
    clampLinearVector(m_explicitLinearAcceleration);
    clampLinearVector(m_contactLinearAcceleration);
    vec3d v = *m_linearVelocity;
    clampLinearVector(v);
    m_rigid->setLinearVelocity(v);
    clampAngularVector(m_explicitAngularAcceleration);
    clampAngularVector(m_contactAngularAcceleration);
    vec3d w = *m_angularVelocity;
    clampAngularVector(w);
    m_rigid->setAngularVelocity(w);
}

void SphRigid::addParticleRigidBodyPhysicsObject()
{
    setParticleRigidBodyObject(
        static_cast<ParticleRigidBodyObject*>(addComponent(std::make_unique<ParticleRigidBodyObject>(this))));
}

void SphRigid::removeParticleRigidBodyPhysicsObject()
{
    while (findComponent<ParticleRigidBodyObject>() != nullptr)
        removeComponent<ParticleRigidBodyObject>();
    setParticleRigidBodyObject(nullptr);
}

} // namespace Merix::Core
