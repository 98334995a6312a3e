// The snow's non-elastic forces: the explicit accelerations with their CFL bookkeeping, the boundary pressure on
// solids and the variant points of the impulse collision pass.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/scene/particle_world_state.h"
#include "core/solvers/snow/snow.h"
#include "core/solvers/sph_kernel.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Merix::Core {

namespace {

/// Each thread's largest squared acceleration starts at zero.
struct NoSnowAcceleration
{
    double operator()(int) const { return 0.0; }
};

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::computeExplicitAccelerations(ParticleWorldState& state)
{
    prepareForceFieldsForParticleAccelerationAccess();
    setMaxAcceleration(0.0);
    auto list = std::make_unique<ParallelUtils::OpList<unsigned char, NoSnowAcceleration>>(
        OMP::get_max_threads(), NoSnowAcceleration {});
    if (getNumParticles() > 0) {
        const std::string& shear = shearViscositySource().perParticle.buffer()->name();
        const std::string& bulk = bulkViscositySource().perParticle.buffer()->name();
        const std::uint8_t* flags = m_flags.data();
        Math::vec3f* accelerations = m_accelerations.data();
        mapSimulationParticlesWithLocalData(
            state, { "Acceleration" },
            { fluidNeighborDependency("Velocity", 1), fluidNeighborDependency(shear, 1),
                fluidNeighborDependency(bulk, 1) },
            list,
            [this, flags, accelerations](std::size_t i, double& largestSquared) {
                if (isPassive(flags[i])) {
                    accelerations[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
                    return;
                }
                const auto index = static_cast<unsigned int>(i);
                const Math::vec3f fields = totalParticleAcceleration(index);
                const Math::vec3f viscous = viscosityAndCohesionAcceleration(index).acceleration;
                const Math::vec3f a(fields[0] + viscous[0], fields[1] + viscous[1], fields[2] + viscous[2]);
                accelerations[i] = a;
                largestSquared
                    = std::max(largestSquared, static_cast<double>((a[1] * a[1] + a[0] * a[0]) + a[2] * a[2]));
            },
            ParallelUtils::ScheduleHints::dynamic(64));
    }
    list->addFold(
        [this](double& largestSquared) { setMaxAcceleration(std::max(maxAcceleration(), std::sqrt(largestSquared))); },
        ParallelUtils::FoldUnordered);
    if (consoleDebug()) {
        list->addMaster([this] {
            qInfo().noquote() << QStringLiteral("m_MaxAccel from explicit forces is ")
                    + QString::number(maxAcceleration());
        });
    }
    return list;
}

Math::vec3f SnowSolver::computeRigidPressureForce(
    unsigned int particle, float rigidWeight, const Math::vec3f& r, float rLength) const
{
    const Kernel::CubicSplineKernel& kernel = cubicSplineKernels().boundary();
    const float q = rLength * kernel.inverseSupportRadius();
    const float derivative = q < 0.5f ? (18.0f * q - 12.0f) * q : (q < 1.0f ? -6.0f * (1.0f - q) * (1.0f - q) : 0.0f);
    const float s = rLength > 1e-6f ? kernel.radiusAgnosticGradientCoefficient() * derivative / rLength : 0.0f;
    Math::vec3f g(s * r[0], s * r[1], s * r[2]);
    if (m_useKernelCorrectionForCauchy)
        g = m_kernelCorrection[particle] * g;
    const float volume = static_cast<float>(particleVolume()) * rigidWeight;
    const double w = static_cast<double>(volume) * forceCoefficient() * static_cast<double>(m_pressures[particle]);
    return Math::vec3f(static_cast<float>(static_cast<double>(g[0]) * w),
        static_cast<float>(static_cast<double>(g[1]) * w), static_cast<float>(static_cast<double>(g[2]) * w));
}

Math::vec3f SnowSolver::collisionDeltaV(double t, const Math::vec3f& a, CollisionResult::Acceleration) const
{
    return Math::vec3f(static_cast<float>(static_cast<double>(a[0]) * t),
        static_cast<float>(static_cast<double>(a[1]) * t), static_cast<float>(static_cast<double>(a[2]) * t));
}

Math::vec3f SnowSolver::collisionDeltaV(double, const Math::vec3f&, CollisionResult::Velocity) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

double SnowSolver::collisionTimestepToGap(double a, double b, double c, CollisionResult::Acceleration) const
{
    // The cancellation-free form of the root (−B + √D)/A of ½·A·t² + B·t + C.
    const double d = b * b - 4.0 * (0.5 * a) * c;
    if (d < 0.0)
        return -1.0;
    if (b >= 0.0)
        return 2.0 * c / (-b - std::sqrt(d));
    return (std::sqrt(d) - b) / (2.0 * (0.5 * a));
}

double SnowSolver::collisionTimestepToGap(double, double b, double c, CollisionResult::Velocity) const
{
    return -c / b;
}

void SnowSolver::collisionStore(double dt, std::uint64_t particle, const Math::vec3f& v, CollisionResult::Acceleration)
{
    const Math::vec3f u = m_velocities[particle];
    Math::vec3f a;
    for (int k = 0; k < 3; ++k)
        a[k] = static_cast<float>(static_cast<double>(v[k] - u[k]) / dt);
    m_accelerations[particle] = a;
}

void SnowSolver::collisionStore(double, std::uint64_t particle, const Math::vec3f& v, CollisionResult::Velocity)
{
    m_velocities[particle] = v;
}

template <class Tag>
std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::collisionRun(ParticleWorldState& state)
{
    // The impulse pass itself is not built yet: the list only declares its written buffer.
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() > 0)
        mapSimulationParticles(state, { collisionBufferId(Tag {}) }, {}, list, [](std::size_t) {});
    return list;
}

template std::unique_ptr<ParallelUtils::AbstractQueue>
SnowSolver::collisionRun<SnowSolver::CollisionResult::Acceleration>(ParticleWorldState&);
template std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::collisionRun<SnowSolver::CollisionResult::Velocity>(
    ParticleWorldState&);

} // namespace Merix::Core
