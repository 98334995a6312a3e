// The snow's non-elastic forces: the explicit accelerations with their CFL bookkeeping, the boundary pressure on
// solids and the variant points of the impulse collision pass.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/sph_kernel.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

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
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const BufferSet::TypedBuffer<bool>* marks = m_collided.buffer();
    // The impulse columns exist only under the impulse model; without them there is nothing to record.
    if (getNumParticles() == 0 || !marks || !marks->isEnabled() || !m_collidedVelocities.buffer()
        || !m_collidedVelocities.buffer()->isEnabled())
        return list;
    updateSnowNeighborTable();
    const double dt = state.m_timestep;
    mapSimulationParticles(
        state, { collisionBufferId(Tag {}) }, {}, list, [this, dt](std::size_t i) { collideWithSolids(i, dt, Tag {}); },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::stressNonPenetration(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0)
        return list;
    updateSnowNeighborTable();
    const double dt = state.m_timestep;
    mapSimulationParticles(
        state, { "Velocity" }, {}, list,
        [this, dt](std::size_t i) { collideWithSolids(i, dt, CollisionResult::StressLayer {}); },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

template <class Tag>
void SnowSolver::collideWithSolids(std::size_t i, double dt, Tag tag)
{
    // Under Stress the pass only keeps particles out of the boundary's layer: no bounce (the solids' restitution
    // belongs to the impulse model), no marks (the particles stay in the elastic system).
    constexpr bool stressLayer = std::is_same_v<Tag, CollisionResult::StressLayer>;
    using namespace SnowOperators;
    if (!isParticlePartOfElasticSystem(i) || i >= m_ownNeighbors.size()
        || (m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) == 0)
        return;
    const SnowNeighborTable& table = *m_neighborTable;
    const vec3f xi = table.own.positions[i];
    const vec3s x = PressureLanes::broadcast(xi);
    const Kernel::CubicSplineKernel& kernel = cubicSplineKernels().boundary();
    const EosNeighbors::GradientKernel gradientKernel = rigidKernel(*this);
    float weights = 0.0f;
    float restitution = 0.0f;
    vec3s velocity;
    vec3s offset;
    vec3s normal;
    table.visit(
        i, [](const SnowColumns&, const NeighborList&) {},
        [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
            simd_float4 cellWeights;
            auto body = [&](const vec3s& xb, const vec3s& vb, simd_float4 volume) {
                const vec3s d = minus(x, xb);
                const simd_float4 r = Math::sqrt(d.squaredLength());
                const simd_float4 w = kernel.radiusAgnosticValue(r) * volume;
                cellWeights += w;
                const vec3s g = scaled(d, gradientFactor(r, gradientKernel) * volume);
                for (int c = 0; c < 3; ++c) {
                    velocity[c] += w * vb[c];
                    offset[c] += w * (xb[c] - x[c]);
                    normal[c] -= g[c];
                }
            };
            cell->processRigidNeighborsVectorized(list, body);
            const float sum = PressureLanes::laneSum(cellWeights);
            weights += sum;
            if constexpr (!stressLayer)
                restitution += static_cast<float>(cell->baseRigid()->restitutiveCoefficient()) * sum;
        });
    const double impulseContact = noBoundaryGap() ? spacing() * 0.5 : spacing();
    const double contact = stressLayer ? kStressContactShare * impulseContact : impulseContact;
    if (std::abs(weights) < 1e-6f)
        return;
    const vec3f meanVelocity = laneSums(velocity) * (1.0f / weights);
    const vec3f meanOffset = laneSums(offset) * (1.0f / weights);
    const float meanRestitution = restitution / weights;
    const vec3f gradientSum = laneSums(normal);
    const float gradientLength = gradientSum.length();
    const vec3f n = gradientLength > 0.0f ? gradientSum * (1.0f / gradientLength) : vec3f(0.0f, 0.0f, 0.0f);
    const double penetration = static_cast<double>(meanOffset.dot(n)) + contact;
    const vec3f v = m_velocities[i];
    const vec3f a = m_accelerations[i];
    const vec3f u0 = v - meanVelocity;

    vec3f correction(0.0f, 0.0f, 0.0f);
    double tc = 0.0;
    const bool inWindow = penetration >= 0.0 && penetration < contact;
    if (inWindow)
        for (int c = 0; c < 3; ++c)
            correction[c] = static_cast<float>(static_cast<double>(n[c]) * penetration);
    if (!inWindow || penetration <= 0.1 * contact) {
        const double gap = inWindow ? -2.220446049250313e-15 : penetration;
        tc = collisionTimestepToGap(
            -static_cast<double>(a.dot(n)), -static_cast<double>(u0.dot(n)), gap, tag);
    }
    // A contact time that is not a number (from non-finite velocities or accelerations) would pass both tests
    // below and write NaN into the particle: it counts as no contact.
    if (std::isnan(tc) || tc < 0.0 || tc > dt)
        return;

    const vec3f u = u0 + collisionDeltaV(tc, a, tag);
    const float k = n.dot(u);
    const float bounce = (1.0f + meanRestitution) * k;
    vec3f reflected;
    for (int c = 0; c < 3; ++c)
        reflected[c] = u[c] - static_cast<float>(static_cast<double>(bounce) * static_cast<double>(n[c]));
    vec3f w = reflected + collisionDeltaV(dt - tc, a, tag);
    const float outward = n.dot(w);
    if (outward < 0.0f)
        w = w - n * outward;

    const vec3f after = w + meanVelocity;
    if constexpr (!stressLayer) {
        m_collided[i] = true;
        m_collidedVelocities[i] = after;
    }
    const vec3f untilContact = v + collisionDeltaV(tc, a, tag);
    vec3f stepVelocity;
    for (int c = 0; c < 3; ++c) {
        const auto before = static_cast<float>(static_cast<double>(untilContact[c]) * tc);
        const auto rest = static_cast<float>(static_cast<double>(after[c]) * (dt - tc));
        stepVelocity[c] = static_cast<float>(static_cast<double>((before + correction[c]) + rest) / dt);
    }
    collisionStore(dt, i, stepVelocity, tag);
}

template std::unique_ptr<ParallelUtils::AbstractQueue>
SnowSolver::collisionRun<SnowSolver::CollisionResult::Acceleration>(ParticleWorldState&);
template std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::collisionRun<SnowSolver::CollisionResult::Velocity>(
    ParticleWorldState&);

} // namespace Merix::Core
