// Friction between touching solids of the particle rigid-body world: the Coulomb and the laminar model, added to
// the explicit accelerations of the dynamic solids in contact.

#include "core/solids/particle_rigid_body_world_impl.h"

#include <cmath>
#include <limits>

namespace Merix::Core {

namespace PrbWorldFriction {

constexpr double kUnlimited = std::numeric_limits<double>::max();

bool isDynamicInContact(const SphRigid& rigid)
{
    return rigid.rigidType() == Rigid::dynamic && rigid.particleRigidBodyObject()->m_numContactParticles != 0;
}

void addFriction(ParticleRigidBodyObject& body, const ParticleRigidBodyWorld::ForceAndTorque& totals)
{
    body.m_explicitLinearAcceleration += body.linearAccelerationFromForce(totals.force);
    body.m_explicitAngularAcceleration += body.angularAccelerationFromTorque(totals.torque);
    body.clampAccelerationsAndVelocities();
}

} // namespace PrbWorldFriction

double ParticleRigidBodyWorld::computeFriction(double dt)
{
    // Any stored value but the laminar model's selects Coulomb friction.
    if (m_frictionType != FrictionType::Visocsity)
        return computeCoulombFriction(dt);
    return computeLaminarFriction(dt);
}

double ParticleRigidBodyWorld::computeCoulombFriction(double dt)
{
    collectBodies(PrbWorldFriction::isDynamicInContact, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    parallelForAllParticles<ForceAndTorque>(PrbContact::CoulombFrictionKernel { dt }, PrbContact::foldForces,
        PrbWorldFriction::addFriction, ForceAndTorque {}, m_bodies, m_chunks);
    return PrbWorldFriction::kUnlimited;
}

double ParticleRigidBodyWorld::computeLaminarFriction(double)
{
    // 0.18 at the reference spacing 0.05: 12.760729313591826 = 20^0.85.
    const double coefficient = std::pow(m_rigidSpacing, 0.85) * 12.760729313591826 * 0.18;
    double bound = PrbWorldFriction::kUnlimited;
    collectBodies(PrbWorldFriction::isDynamicInContact, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    parallelForAllParticles<PrbContact::LaminarTotals>(
        PrbContact::LaminarFrictionKernel { coefficient }, PrbContact::LaminarTotals::fold,
        [&bound](ParticleRigidBodyObject& body, const PrbContact::LaminarTotals& totals) {
            PrbWorldFriction::addFriction(body, totals.forces);
            bound = std::min(bound, totals.bound);
        },
        PrbContact::LaminarTotals {}, m_bodies, m_chunks);
    return bound;
}

} // namespace Merix::Core
