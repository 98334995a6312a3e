// The accelerations of the equation-of-state liquid: pressure forces over the stored own, other-liquid and
// boundary neighbours, plus the explicit viscosity and cohesion and the force fields; the largest magnitude
// feeds the liquid's CFL time-step limit.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/eos_sph_neighbors.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/steps/particle_world_state.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using namespace EosNeighbors;

/// Each thread's largest squared acceleration starts at zero.
struct NoAcceleration
{
    double operator()(int) const { return 0.0; }
};

/// The pressure-gradient sum S of one particle; everything it reads is fixed when the list is built.
class PressureForce
{
public:
    PressureForce(const EosSphSolver& solver, const vec3f* positions, const float* pressures)
        : m_positions(positions)
        , m_pressures(pressures)
        , m_lists(solver)
        , m_kernel { solver.cubicSplineKernels().own().inverseSupportRadius(),
            solver.cubicSplineKernels().own().radiusAgnosticGradientCoefficient() }
        , m_ownCounts((solver.objectMask() & EosSphSolver::kFluidObjectMaskBits) != 0)
        , m_forceCoefficient(solver.forceCoefficient())
        , m_samplingCorrection(solver.samplingCorrection())
    { }

    /// S of particle i: Σ (p_i + p_j) K(r) (x_i − x_j) over its own list and other liquids' groups, then the
    /// boundary groups with p_i standing for the boundary particles.
    vec3f sum(std::size_t i) const
    {
        const vec3f xi = m_positions[i];
        const float pi = m_pressures[i];
        const vec3s x = PressureLanes::broadcast(xi);
        const simd_float4 p(pi);
        vec3s s;
        vec3f boundary(0.0f, 0.0f, 0.0f);
        m_lists.visit(
            i, m_ownCounts,
            [&](const FluidProvider* provider, const NeighborList& list) {
                const float* pressures = provider ? provider->pressures : m_pressures;
                forEachFourNeighbors(list, provider ? provider->positions : m_positions, x, m_kernel,
                    [&](const std::uint32_t(&j)[4], const Offsets& o, simd_float4 factor) {
                        const simd_float4 scaled = factor * (PressureLanes::gatherFloat(pressures, j) + p);
                        s[0] += scaled * o.d[0];
                        s[1] += scaled * o.d[1];
                        s[2] += scaled * o.d[2];
                    });
            },
            [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
                // The boundary particles push with the fluid particle's own pressure, weighted by their volume;
                // the column particleVolumeScale answers for every cell type that exists, read without a virtual
                // call.
                const float* scales = cell->volumeScales();
                const double pressure = static_cast<double>(pi) * m_forceCoefficient;
                forEachBoundaryNeighbor(cell, list, xi, m_kernel, [&](std::uint32_t g, const vec3f& d, float factor) {
                    const auto weight = static_cast<float>(static_cast<double>(scales[g]) * m_samplingCorrection);
                    const double c = static_cast<double>(factor) * (pressure * static_cast<double>(weight));
                    for (int axis = 0; axis < 3; ++axis)
                        boundary[axis] += static_cast<float>(static_cast<double>(d[axis]) * c);
                });
            });
        return vec3f(PressureLanes::laneSum(s[0]) + boundary[0], PressureLanes::laneSum(s[1]) + boundary[1],
            PressureLanes::laneSum(s[2]) + boundary[2]);
    }

private:
    const vec3f* m_positions;
    const float* m_pressures;
    StoredLists m_lists;
    GradientKernel m_kernel;
    bool m_ownCounts;
    double m_forceCoefficient;
    double m_samplingCorrection;
};

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> EosSphSolver::computeForces(ParticleWorldState& state)
{
    prepareForceFieldsForParticleAccelerationAccess();
    addSimulationBuffers();
    setMaxAcceleration(0.0);
    auto list = std::make_unique<ParallelUtils::OpList<unsigned char, NoAcceleration>>(
        OMP::get_max_threads(), NoAcceleration {});
    const PressureForce force(*this, m_positions.data(), m_pressures.data());
    const float* densities = m_densities.data();
    vec3f* accelerations = m_accelerations.data();
    // The fields read each particle's own columns and the neighbours' positions: with the positions current
    // (always so after the neighbour search) their pass runs ahead, chunk by chunk; otherwise each particle asks
    // them after the exchange, in the force map.
    const vec3f* fieldAccelerations = state.isNeighborDataAvailable(fluidNeighborDependency("Position", 1))
        ? appendForceFieldAccelerations(*list)
        : nullptr;
    const std::string& bulk = bulkViscositySource().perParticle.buffer()->name();
    const std::string& shear = shearViscositySource().perParticle.buffer()->name();
    mapSimulationParticlesWithLocalData(
        state, { "Acceleration" },
        { fluidNeighborDependency("Position", 1), fluidNeighborDependency("Pressure", 1),
            fluidNeighborDependency("Velocity", 1), fluidNeighborDependency(bulk, 1),
            fluidNeighborDependency(shear, 1) },
        list,
        [this, force, densities, accelerations, fieldAccelerations](std::size_t i, double& largestSquared) {
            const vec3f s = force.sum(i);
            const float v = 1.0f / densities[i];
            const vec3f viscous = viscosityAndCohesionAcceleration(static_cast<unsigned int>(i)).acceleration;
            const vec3f fields
                = fieldAccelerations ? fieldAccelerations[i] : totalParticleAcceleration(static_cast<unsigned int>(i));
            vec3f a;
            for (int axis = 0; axis < 3; ++axis)
                a[axis] = ((-v * s[axis]) + viscous[axis]) + fields[axis];
            accelerations[i] = a;
            largestSquared = std::max(largestSquared, static_cast<double>((a[1] * a[1] + a[0] * a[0]) + a[2] * a[2]));
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    list->addFold(
        [this](double& largestSquared) { setMaxAcceleration(std::max(maxAcceleration(), std::sqrt(largestSquared))); },
        ParallelUtils::FoldUnordered);
    return list;
}

} // namespace Merix::Core
