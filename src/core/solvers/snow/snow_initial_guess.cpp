// The snow's side of the elastic solve's start: the candidate accelerations, the per-particle energy of a trial
// velocity field, the greedy choice among the candidates and the cache of the stress a trial field produces.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/steps/particle_world_state.h"

#include <cmath>
#include <memory>

namespace Merix::Core {

using Math::vec3f;

vec3f SnowSolver::accelerationFactory(std::size_t i, VelocityComputer::Known) const
{
    return m_accelerations[i];
}

vec3f SnowSolver::accelerationFactory(std::size_t i, VelocityComputer::DampedLastSolution) const
{
    const vec3f a = m_accelerations[i];
    const vec3f g = m_initialGuess[i];
    return vec3f(0.5f * g[0] + a[0], 0.5f * g[1] + a[1], 0.5f * g[2] + a[2]);
}

vec3f SnowSolver::accelerationFactory(std::size_t i, VelocityComputer::LastSolution) const
{
    const vec3f a = m_accelerations[i];
    const vec3f g = m_initialGuess[i];
    return vec3f(a[0] + g[0], a[1] + g[1], a[2] + g[2]);
}

vec3f SnowSolver::initialGuessFactory(std::size_t i, std::int32_t kind) const
{
    switch (kind) {
    case static_cast<std::int32_t>(InitialGuess::Known):
        return accelerationFactory(i, VelocityComputer::Known {});
    case static_cast<std::int32_t>(InitialGuess::DampedLastSolution):
        return accelerationFactory(i, VelocityComputer::DampedLastSolution {});
    case static_cast<std::int32_t>(InitialGuess::LastSolution):
        return accelerationFactory(i, VelocityComputer::LastSolution {});
    default:
        return vec3f(0.0f, 0.0f, 0.0f);
    }
}

double SnowSolver::computeForceFieldEnergy(std::size_t i, double dt, const vec3f& v) const
{
    const vec3f a = m_accelerations[i];
    const vec3f u = m_velocities[i];
    const auto mass = static_cast<double>(this->mass());
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float d = std::abs(v[k] - (static_cast<float>(static_cast<double>(a[k]) * dt) + u[k]));
        const auto w = static_cast<float>(static_cast<double>(std::abs(a[k])) * mass);
        sum += d * w;
    }
    return static_cast<double>(sum);
}

double SnowSolver::computeCollisionEnergy(std::size_t i, const vec3f& x) const
{
    using namespace SnowOperators;
    const SnowNeighborTable& table = *m_neighborTable;
    const NeighborIndices lists = i < table.numOwnLists ? table.ownLists[i] : kEmptyNeighborIndices;
    if ((lists.m_flags & NeighborIndices::ExternalRigid) == 0)
        return 0.0;
    const Kernel::CubicSplineKernel& kernel = cubicSplineKernels().boundary();
    const vec3s xs = PressureLanes::broadcast(x);
    simd_float4 sum;
    table.visit(
        i, [](const SnowColumns&, const NeighborList&) {},
        [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
            auto body = [&](const vec3s& xb, const vec3s&, simd_float4 volume) {
                sum += kernel.value(Math::sqrt(minus(xs, xb).squaredLength())) * volume;
            };
            cell->processRigidNeighborsVectorized(list, body);
        });
    return static_cast<double>(PressureLanes::laneSum(sum)) * m_collisionEnergyWeight;
}

template <class Source>
double SnowSolver::computeTotalEnergy(std::size_t i, double dt, Source source) const
{
    const SnowNeighborTable& table = *m_neighborTable;
    const auto dtf = static_cast<float>(dt);
    const vec3f v = SnowOperators::Trial<Source>::at(table.own, i, dtf);
    const matrix33f f = computePredElasticDefGrad(i, dt, source);
    const matrix33f strain = computeStrain(f);
    const double e = m_youngModulus;
    const double nu = m_poissonsRatio;
    const double h = std::exp(m_hardeningCoefficient * (1.0 - static_cast<double>(m_plasticDefGradDet[i])));
    const double halfLambda = h * (e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu))) * 0.5;
    const double mu = (e / (2.0 * (1.0 + nu))) * h;
    float running = 0.0f;
    for (int k = 0; k < 9; ++k) {
        const auto element = static_cast<double>(strain[k]);
        running = static_cast<float>(static_cast<double>(running) + element * element);
    }
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(running)));
    const float trace = (strain(1, 1) + strain(0, 0)) + strain(2, 2);
    const double volume = particleVolume();
    const double elastic = volume
        * (halfLambda * static_cast<double>(trace) * static_cast<double>(trace) + mu * static_cast<double>(norm));
    const float speedSquared = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    const double kinetic = 0.5 * static_cast<double>(speedSquared) * mass();
    const double field = computeForceFieldEnergy(i, dt, v);
    const vec3f xi = table.own.positions[i];
    vec3f x;
    for (int k = 0; k < 3; ++k)
        x[k] = xi[k] + static_cast<float>(static_cast<double>(v[k]) * dt);
    return field + (kinetic + elastic) + computeCollisionEnergy(i, x);
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::computeGreedyGuess(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0 || !m_cauchyAccel)
        return list;
    updateSnowNeighborTable();
    const double dt = state.m_timestep;
    Math::vec3f* target = m_cauchyAccel->data();
    mapSimulationParticles(
        state, { m_cauchyAccel->buffer()->name() },
        { fluidNeighborDependency("initial guess", 1), fluidNeighborDependency("Acceleration", 1),
            fluidNeighborDependency("Velocity", 1) },
        list,
        [this, dt, target](std::size_t i) {
            if (!isParticlePartOfElasticSystem(i))
                return;
            double best = computeTotalEnergy(i, dt, VelocityComputer::Known {});
            std::int32_t choice = 0;
            const double damped = computeTotalEnergy(i, dt, VelocityComputer::DampedLastSolution {});
            if (best > damped) {
                best = damped;
                choice = 1;
            }
            const double last = computeTotalEnergy(i, dt, VelocityComputer::LastSolution {});
            if (best > last)
                choice = 2;
            target[i] = initialGuessFactory(i, choice);
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

template <class Source>
std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::cacheStressGuess(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0)
        return list;
    updateSnowNeighborTable();
    const double dt = state.m_timestep;
    const std::uint8_t* flags = m_flags.data();
    mapSimulationParticles(
        state, { "cauchy_stress" },
        { fluidNeighborDependency("initial guess", 1), fluidNeighborDependency("Acceleration", 1),
            fluidNeighborDependency("Velocity", 1) },
        list,
        [this, dt, flags](std::size_t i) {
            if (isPassive(flags[i])) {
                m_cauchyStress[i] = matrix33f::zero();
                return;
            }
            const matrix33f f = computePredElasticDefGrad(i, dt, Source {});
            m_cauchyStress[i] = computeCauchyStress(computeStrain(f), m_plasticDefGradDet[i]);
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

template double SnowSolver::computeTotalEnergy(std::size_t, double, VelocityComputer::Known) const;
template double SnowSolver::computeTotalEnergy(std::size_t, double, VelocityComputer::DampedLastSolution) const;
template double SnowSolver::computeTotalEnergy(std::size_t, double, VelocityComputer::LastSolution) const;
template std::unique_ptr<ParallelUtils::AbstractQueue>
SnowSolver::cacheStressGuess<SnowSolver::VelocityComputer::InitialGuess>(ParticleWorldState&);
template std::unique_ptr<ParallelUtils::AbstractQueue>
SnowSolver::cacheStressGuess<SnowSolver::VelocityComputer::Known>(ParticleWorldState&);

} // namespace Merix::Core
