// The pressures of the equation-of-state liquid: the state equation on the current density, or on the density
// predicted one time step ahead by the continuity equation over the stored neighbour lists.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/eos_sph_neighbors.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/steps/particle_world_state.h"

#include <cmath>
#include <emmintrin.h>
#include <memory>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using namespace EosNeighbors;

/// float(m · double(v)) in every lane: the fluid neighbours' mass term is formed in double precision.
simd_float4 massTimes(simd_float4 v, __m128d mass)
{
    const __m128d low = _mm_mul_pd(_mm_cvtps_pd(v.m_Value), mass);
    const __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v.m_Value, v.m_Value)), mass);
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

/// Stores no negative pressure; a NaN also becomes 0.
float storedPressure(float p)
{
    return p > 0.0f ? p : 0.0f;
}

/// The continuity equation's density rate of one particle; everything it reads is fixed when the list is built.
class PredictedDensity
{
public:
    PredictedDensity(const EosSphSolver& solver, const vec3f* positions, const vec3f* velocities)
        : m_positions(positions)
        , m_velocities(velocities)
        , m_lists(solver)
        , m_kernel { solver.cubicSplineKernels().own().inverseSupportRadius(),
            solver.cubicSplineKernels().own().gradientCoefficient() }
        , m_mass(solver.mass())
        , m_particleVolume(solver.particleVolume())
        , m_samplingCorrection(solver.samplingCorrection())
    { }

    /// D of particle i: the own list, other liquids' groups with this liquid's mass, then the boundary groups.
    float rate(std::size_t i) const
    {
        const vec3f xi = m_positions[i];
        const vec3f vi = m_velocities[i];
        const vec3s x = PressureLanes::broadcast(xi);
        const vec3s v = PressureLanes::broadcast(vi);
        const __m128d mass = _mm_set1_pd(m_mass);
        simd_float4 sum;
        float boundary = 0.0f;
        m_lists.visit(
            i, true,
            [&](const FluidProvider* provider, const NeighborList& list) {
                const vec3f* velocities = provider ? provider->velocities : m_velocities;
                forEachFourNeighbors(list, provider ? provider->positions : m_positions, x, m_kernel,
                    [&](const std::uint32_t(&j)[4], const Offsets& o, simd_float4 factor) {
                        const vec3s vj = PressureLanes::gatherVec(velocities, j);
                        const simd_float4 t0 = massTimes(v[0] - vj[0], mass) * factor * o.d[0];
                        const simd_float4 t1 = massTimes(v[1] - vj[1], mass) * factor * o.d[1];
                        const simd_float4 t2 = massTimes(v[2] - vj[2], mass) * factor * o.d[2];
                        sum += (t0 + t1) + t2;
                    });
            },
            [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
                boundary += boundaryRate(xi, vi, cell, list);
            });
        return PressureLanes::laneSum(sum) + boundary;
    }

private:
    /// Σ m_b (v_i − v_b) · ∇W_ib over the listed boundary particles of one cell, in single precision.
    float boundaryRate(
        const vec3f& xi, const vec3f& vi, const RigidParticleSubsampling* cell, const NeighborList& list) const
    {
        const SphRigid& solid = *cell->baseRigid();
        const float* scales = cell->volumeScales();
        const vec3f* velocities = solid.useParticleVelocities() ? cell->boundaryVelocities() : nullptr;
        const vec3f* positions = cell->positionRef().data();
        // The mass of RigidParticleSubsampling::rigidParticleMass, with the liquid's share taken once per cell.
        const double densityTimesVolume = solid.density() * m_particleVolume;
        float rate = 0.0f;
        forEachBoundaryNeighbor(cell, list, xi, m_kernel, [&](std::uint32_t b, const vec3f& d, float factor) {
            const vec3f vb
                = velocities ? velocities[b] : Math::cast<float>(solid.pointVelocity(Math::cast<double>(positions[b])));
            const auto mb
                = static_cast<float>(densityTimesVolume * static_cast<double>(scales[b]) * m_samplingCorrection);
            rate += ((mb * (vi[0] - vb[0])) * factor * d[0] + (mb * (vi[1] - vb[1])) * factor * d[1])
                + (mb * (vi[2] - vb[2])) * factor * d[2];
        });
        return rate;
    }

    const vec3f* m_positions;
    const vec3f* m_velocities;
    StoredLists m_lists;
    GradientKernel m_kernel;
    double m_mass;
    double m_particleVolume;
    double m_samplingCorrection;
};

/// Particles per claimed chunk of both variants.
const ParallelUtils::ScheduleHints kChunks = ParallelUtils::ScheduleHints::dynamic(64);

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> EosSphSolver::computePressure(ParticleWorldState& state)
{
    switch (m_pressureTerm) {
    case EosPressure::CurrentDensity:
        return computePressureBasic(state);
    case EosPressure::PredictedDensity:
        return computePressurePredicted(state);
    }
    // A script may store any integer: no work, "Pressure" keeps its values.
    return nullptr;
}

std::unique_ptr<ParallelUtils::AbstractQueue> EosSphSolver::computePressureBasic(ParticleWorldState& state)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const auto coefficient = static_cast<float>(m_kappa / m_gamma);
    const float* densities = m_densities.data();
    float* pressures = m_pressures.data();
    mapSimulationParticles(
        state, { "Pressure" }, {}, list,
        [this, coefficient, densities, pressures](std::size_t i) {
            const auto rest = static_cast<float>(getParticleRestDensity(i));
            pressures[i] = storedPressure(computeParticlePressure(coefficient, densities[i], rest));
        },
        kChunks);
    return list;
}

std::unique_ptr<ParallelUtils::AbstractQueue> EosSphSolver::computePressurePredicted(ParticleWorldState& state)
{
    const double dt = state.m_timestep;
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const auto coefficient = static_cast<float>(m_kappa / m_gamma);
    const float* densities = m_densities.data();
    float* pressures = m_pressures.data();
    const PredictedDensity predicted(*this, m_positions.data(), m_velocities.data());
    mapSimulationParticles(
        state, { "Pressure" }, { fluidNeighborDependency("Position", 1), fluidNeighborDependency("Velocity", 1) }, list,
        [this, coefficient, densities, pressures, dt, predicted](std::size_t i) {
            const auto density
                = static_cast<float>(static_cast<double>(predicted.rate(i)) * dt + static_cast<double>(densities[i]));
            const auto rest = static_cast<float>(getParticleRestDensity(i));
            pressures[i] = storedPressure(computeParticlePressure(coefficient, density, rest));
        },
        kChunks);
    return list;
}

float EosSphSolver::computeParticlePressure(float coefficient, float density, float restDensity) const
{
    const float ratio = density / restDensity;
    const double power = std::pow(static_cast<double>(ratio), m_gamma);
    const float scaled = coefficient * restDensity;
    return static_cast<float>(static_cast<double>(scaled) * (power - 1.0));
}

} // namespace Merix::Core
