// The particle rigid-body world's step: the explicit update (bodies prepared, scene checked, contact counts,
// explicit accelerations and the time-step limit) and the semi-implicit Euler integration of the dynamic solids.

#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/statistics/statistic_register_item.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Merix::Core {

// A named namespace: the sources of a unity batch share one anonymous namespace.
namespace PrbWorldStep {

using Clock = std::chrono::steady_clock;
constexpr double kEpsilon = ParticleRigidBodyObject::kEpsilon;
constexpr double kUnlimited = std::numeric_limits<double>::max();

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool isActive(const SphRigid& rigid)
{
    return rigid.behavior() == Node::NodeState::active;
}

/// A limit that limits nothing is shown as a large round number.
double shownLimit(double limit)
{
    return limit >= kUnlimited ? ParticleRigidBodyWorld::kUnlimitedStatistic : limit;
}

/// The solid's own energy item of this name, searched from the end, where the energies are registered.
StatisticRegisterItemBase* solidStatistic(const SphRigid& rigid, const std::string& name)
{
    const std::vector<StatisticRegisterItemBase*>& items = rigid.statisticItems();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if ((*it)->metaInfos()[0]->identifier().name() == name)
            return *it;
    return nullptr;
}

} // namespace PrbWorldStep

void ParticleRigidBodyWorld::updateExplicitForces(double dt)
{
    const PrbWorldStep::Clock::time_point t0 = PrbWorldStep::Clock::now();
    createMissingPhysicsObjects();
    m_numDynamicObjects = 0;
    double energy = 0.0;
    bool lacksDynamicSampling = false;

    collectBodies([](const SphRigid&) { return true; }, m_bodies);
    for (ParticleRigidBodyObject* body : m_bodies) {
        SphRigid& rigid = *body->rigid();
        rigid.transform();
        body->m_isInContactSolve = false;
        if (rigid.rigidType() == Rigid::dynamic) {
            ++m_numDynamicObjects;
            lacksDynamicSampling = lacksDynamicSampling || !rigid.usesLazySampling();
        }
    }
    if (m_numDynamicObjects == 0)
        return;

    for (ParticleRigidBodyObject* body : m_bodies) {
        body->prepareUpdateStep();
        SphRigid& rigid = *body->rigid();
        rigid.takePendingContactKinds();
        if (rigid.rigidType() != Rigid::dynamic)
            continue;
        if (std::abs(rigid.mass()) < PrbWorldStep::kEpsilon)
            throwCritical<std::runtime_error>(
                "Cannot simulate dynamic object " + rigid.objectName().toStdString() + " with mass 0.");
        const auto translational = static_cast<float>(body->translationalKineticEnergy());
        const auto rotational = static_cast<float>(body->rotationalKineticEnergy());
        const auto potential = static_cast<float>(body->potentialEnergy());
        const float total = (translational + rotational) + potential;
        logStatistic(PrbWorldStep::solidStatistic(rigid, "Translational Kinetic Energy"), translational);
        logStatistic(PrbWorldStep::solidStatistic(rigid, "Rotational Kinetic Energy"), rotational);
        logStatistic(PrbWorldStep::solidStatistic(rigid, "Potential Energy"), potential);
        logStatistic(PrbWorldStep::solidStatistic(rigid, "Energy"), total);
        energy += total;
    }
    if (lacksDynamicSampling && MPI::World::Instance()->implementation().supportsDistributedComputation())
        throwCritical<std::runtime_error>("Dynamic sampling must be enabled for MPI simulations involving dynamic "
                                          "rigid bodies. Please enable it for all dynamic rigid bodies.");
    setupMPINeighbors();
    logStatistic(m_energyStatistic, energy);
    logStatistic(m_prepareUpdateStatistic, PrbWorldStep::millisecondsSince(t0));

    const PrbWorldStep::Clock::time_point t1 = PrbWorldStep::Clock::now();
    updateContactParticleCounts();
    m_mpiSynchronizer.queueSyncNeighborParticles("Pressure");
    computeExplicitAccelerations(dt);
    logStatistic(m_explicitUpdateStatistic, PrbWorldStep::millisecondsSince(t1));
}

void ParticleRigidBodyWorld::computeExplicitAccelerations(double dt)
{
    m_requiredTimestep = PrbWorldStep::kUnlimited;
    if (m_numDynamicObjects == 0)
        return;

    // Inactive solids keep the accelerations they had.
    collectBodies(PrbWorldStep::isActive, m_bodies);
    for (ParticleRigidBodyObject* body : m_bodies) {
        SphRigid& rigid = *body->rigid();
        if (rigid.rigidType() != Rigid::dynamic) {
            body->m_explicitLinearAcceleration = Math::vec3d(0.0, 0.0, 0.0);
            body->m_explicitAngularAcceleration = Math::vec3d(0.0, 0.0, 0.0);
        } else {
            const ExternalForces external = rigid.getExternalForces();
            body->m_explicitLinearAcceleration = body->linearAccelerationFromForce(external.force);
            const Math::vec3d& omega = rigid.angularVelocity();
            const Math::vec3d momentum = body->m_inertiaTensorWorld * omega;
            const Math::vec3d gyroscopic = -Math::vec3d::crossProduct(omega, momentum);
            body->m_explicitAngularAcceleration
                = body->angularAccelerationFromTorque(external.torque) + body->m_inverseInertiaTensorWorld * gyroscopic;
        }
        body->clampAccelerationsAndVelocities();
    }

    const double friction = computeFriction(dt);
    if (m_numConnectedFluids == 0)
        throwCritical<std::runtime_error>("Rigid body solver: Please insert a least one fluid solver to enable "
                                          "solving of particle-based rigid body dynamics.");
    logStatistic(m_frictionTimestepStatistic, PrbWorldStep::shownLimit(friction));

    // Scripted solids move the contact partners; guided and stationary ones are not counted.
    double largestSpeed = 0.0;
    collectBodies(
        [](const SphRigid& rigid) { return PrbWorldStep::isActive(rigid) && rigid.rigidType() == Rigid::scripted; },
        m_bodies);
    for (const ParticleRigidBodyObject* body : m_bodies)
        largestSpeed = std::max(largestSpeed, body->rigid()->maxSpeed());
    largestSpeed = computeLargestPredictedParticleSpeed(dt, largestSpeed);

    double cfl = PrbWorldStep::kUnlimited;
    if (std::abs(largestSpeed) >= PrbWorldStep::kEpsilon) {
        cfl = (m_rigidSpacing * 1.001) * m_cflNumber / largestSpeed;
        if (cfl >= PrbWorldStep::kUnlimited)
            cfl = PrbWorldStep::kUnlimited;
    }
    logStatistic(m_cflTimestepStatistic, PrbWorldStep::shownLimit(cfl));
    m_requiredTimestep = std::min({ friction, cfl, m_requiredTimestep });
    logStatistic(m_requiredTimestepStatistic, PrbWorldStep::shownLimit(m_requiredTimestep));
}

void ParticleRigidBodyWorld::integrate(double dt)
{
    if (m_numDynamicObjects == 0)
        return;
    const PrbWorldStep::Clock::time_point start = PrbWorldStep::Clock::now();
    std::uint64_t all = 0;
    std::uint64_t dynamic = 0;

    collectBodies([](const SphRigid&) { return true; }, m_bodies);
    for (ParticleRigidBodyObject* body : m_bodies) {
        SphRigid& rigid = *body->rigid();
        if (rigid.rigidType() == Rigid::scripted
            && (body->m_explicitLinearAcceleration.length() >= PrbWorldStep::kEpsilon
                || body->m_explicitAngularAcceleration.length() >= PrbWorldStep::kEpsilon))
            logCritical(rigid.objectName().toStdString()
                + ": Explicit acceleration not zero although object is scripted. Check your code!");
        const std::uint64_t particles = rigid.getNumParticles();
        all += particles;
        if (rigid.rigidType() != Rigid::dynamic || !PrbWorldStep::isActive(rigid))
            continue;
        dynamic += particles;
        body->clampAccelerationsAndVelocities();

        const Math::vec3d omega
            = rigid.angularVelocity() + dt * (body->m_explicitAngularAcceleration + body->m_contactAngularAcceleration);
        rigid.setAngularVelocity(omega);
        rigid.updateWorldTransform();
        // First-order update q' = q + dt · ((0, ω'/2) ⊗ q); the setter normalises.
        const Math::quatd q = rigid.globalOrientation();
        const Math::vec3d w = 0.5 * omega;
        const Math::vec3d qv = q.vectorPart();
        const double scalar = q.w() - dt * w.dot(qv);
        const Math::vec3d vector = qv + dt * (q.w() * w + Math::vec3d::crossProduct(w, qv));
        rigid.setGlobalOrientation(Math::quatd(scalar, vector));

        const Math::vec3d velocity
            = rigid.linearVelocity() + dt * (body->m_explicitLinearAcceleration + body->m_contactLinearAcceleration);
        rigid.updateWorldTransform();
        const Math::vec3d position = rigid.globalPosition();
        rigid.setLinearVelocity(velocity);
        rigid.setGlobalPosition(position + dt * velocity);
        // The new pose reaches the solid's world transform and the broadcasts of its point velocities now: the
        // liquid's next step reads them before anything else updates the transform, and a run that goes on from
        // a stored frame starts with them fresh.
        rigid.updateWorldTransform();
    }
    logStatistic(m_dynamicParticlesStatistic, static_cast<double>(dynamic));
    logStatistic(m_particlesStatistic, static_cast<double>(all));
    logStatistic(m_integrationStatistic, PrbWorldStep::millisecondsSince(start));
}

} // namespace Merix::Core
