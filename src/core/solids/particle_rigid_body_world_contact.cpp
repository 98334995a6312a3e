// The contact solve of the particle rigid-body world: the density-error system of the boundary particles in
// contact with other solids, solved by relaxed Jacobi iteration, and its pressure forces as contact accelerations.

#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/statistics/statistic_register_item.h"

#include <QtCore/QDebug>

#include <chrono>
#include <vector>

namespace Merix::Core {

namespace PrbWorldContact {

bool isActiveDynamic(const SphRigid& rigid)
{
    return rigid.rigidType() == Rigid::dynamic && rigid.behavior() == Node::NodeState::active;
}

} // namespace PrbWorldContact

void ParticleRigidBodyWorld::updateImplicitForces(double dt)
{
    const ScopedPerformanceTiming timing(createScopedPerformanceTiming("Implicit Update and twc", true, false));
    handleTwoWayCoupling();
    if (m_numDynamicObjects != 0)
        computePressureForces(dt);
}

void ParticleRigidBodyWorld::prepareSolverSystem(double dt)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    collectBodies(
        [](const SphRigid& rigid) { return rigid.particleRigidBodyObject()->m_numContactParticles != 0; }, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    std::uint64_t contactPoints = 0;
    const PrbContact::PrepareKernel kernel { dt, m_restVolume, m_useNeighborsForAiiComputation,
        m_useMassRatioForAiiComputation };
    parallelForAllParticles<PrbContact::SolverSystemTotals>(
        kernel, PrbContact::SolverSystemTotals::fold,
        [&contactPoints](ParticleRigidBodyObject& body, const PrbContact::SolverSystemTotals& totals) {
            body.m_isInContactSolve = body.m_isInContactSolve || totals.hasSolvableParticles;
            contactPoints += totals.numContactPoints;
        },
        PrbContact::SolverSystemTotals {}, m_bodies, m_chunks);
    logStatistic(
        m_prepareSolverSystemStatistic, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    logStatistic(m_contactPointsStatistic, static_cast<double>(contactPoints));
}

bool ParticleRigidBodyWorld::computeErrorAndPressure(
    double dt, const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks)
{
    bool converged = true;
    const double allowedError = m_allowedError;
    const bool debug = consoleDebug();
    parallelForAllParticles<PrbContact::IterationTotals>(
        PrbContact::IterationKernel { dt, m_omega }, PrbContact::IterationTotals::fold,
        [&](ParticleRigidBodyObject& body, const PrbContact::IterationTotals& totals) {
            const SphRigid& rigid = *body.rigid();
            if (debug)
                qInfo() << rigid.objectName() << totals.averageDensity
                        << static_cast<qulonglong>(body.m_numContactParticles) << totals.maxPressure;
            const double rho0 = rigid.density();
            converged = converged && (0.01 * allowedError * rho0 + rho0 > totals.averageDensity);
        },
        PrbContact::IterationTotals {}, bodies, chunks);
    return converged;
}

void ParticleRigidBodyWorld::computePressureAccelerations(
    const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks)
{
    using Cache = PrbContact::PressureForceKernel::ExtensionCache;
    const auto threads = static_cast<std::size_t>(OMP::get_max_threads());
    if (m_extensionCaches.size() < threads * sizeof(Cache))
        m_extensionCaches.resize(threads * sizeof(Cache));
    auto* caches = reinterpret_cast<Cache*>(m_extensionCaches.data());
    for (std::size_t t = 0; t < threads; ++t)
        caches[t] = Cache { nullptr, nullptr };
    const bool debug = consoleDebug();
    parallelForAllParticles<ForceAndTorque>(
        PrbContact::PressureForceKernel { caches }, PrbContact::foldForces,
        [debug](ParticleRigidBodyObject& body, const ForceAndTorque& totals) {
            if (debug) {
                const Math::vec3d a = body.linearAccelerationFromForce(totals.force);
                qInfo() << "applid to " << body.rigid()->objectName() << totals.force[0] << totals.force[1]
                        << totals.force[2] << a[0] << a[1] << a[2];
            }
            body.m_contactLinearAcceleration = body.linearAccelerationFromForce(totals.force);
            body.m_contactAngularAcceleration = body.angularAccelerationFromTorque(totals.torque);
            body.clampAccelerationsAndVelocities();
        },
        ForceAndTorque {}, bodies, chunks);
}

bool ParticleRigidBodyWorld::doMoreIterations(bool converged, unsigned int iteration) const
{
    const auto n = static_cast<std::int32_t>(iteration);
    return (!converged && n < m_maxIterations) || n < m_minIterations;
}

void ParticleRigidBodyWorld::computePressureForces(double dt)
{
    prepareSolverSystem(dt);
    // m_bodies and m_chunks hold the acceleration list from here on.
    collectBodies(PrbWorldContact::isActiveDynamic, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    collectBodies(
        [](const SphRigid& rigid) {
            const ParticleRigidBodyObject& body = *rigid.particleRigidBodyObject();
            return body.m_numContactParticles != 0 && body.m_isInContactSolve;
        },
        m_pressureBodies);
    buildParticleChunks(m_pressureBodies, m_pressureChunks);

    m_mpiSynchronizer.waitForNeighborParticles("Pressure");
    unsigned int iteration = 0;
    for (;; ++iteration) {
        const bool converged = computeErrorAndPressure(dt, m_pressureBodies, m_pressureChunks);
        if (!doMoreIterations(converged, iteration))
            break;
        m_mpiSynchronizer.queueSyncNeighborParticles("Pressure");
        m_mpiSynchronizer.waitForNeighborParticles("Pressure");
        computePressureAccelerations(m_bodies, m_chunks);
    }
    logStatistic(m_iterationsStatistic, static_cast<double>(iteration));
}

} // namespace Merix::Core
