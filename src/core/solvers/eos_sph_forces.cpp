// The accelerations of the equation-of-state liquid: pressure forces over the stored own, other-liquid and
// boundary neighbours, plus the explicit viscosity and cohesion and the force fields; the largest magnitude
// feeds the liquid's CFL time-step limit.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/scene/particle_world_state.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/eos_sph_neighbors.h"
#include "core/solvers/eos_sph_solver.h"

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
    PressureForce(const EosSphSolver& solver, const vec3f* positions, const float* pressures,
        const std::vector<NeighborIndices>& own, const std::vector<ExternalNeighborInfo>& external)
        : m_positions(positions)
        , m_pressures(pressures)
        , m_own(own.data())
        , m_numOwn(own.size())
        , m_external(external.data())
        , m_fluids(std::make_shared<const FluidProviders>(solver))
    {
        const Kernel::CubicSplineKernel& kernel = solver.cubicSplineKernels().own();
        m_inverseRadius = kernel.inverseSupportRadius();
        m_coefficient = kernel.radiusAgnosticGradientCoefficient();
        m_ownCounts = (solver.objectMask() & EosSphSolver::kFluidObjectMaskBits) != 0;
        m_forceCoefficient = solver.forceCoefficient();
        m_samplingCorrection = solver.samplingCorrection();
    }

    vec3f sum(std::size_t i) const
    {
        const NeighborIndices own = i < m_numOwn ? m_own[i] : kEmptyNeighborIndices;
        const vec3f xi = m_positions[i];
        const float pi = m_pressures[i];
        const vec3s x = PressureLanes::broadcast(xi);
        const simd_float4 p(pi);
        const simd_float4 inverseRadius(m_inverseRadius);
        const simd_float4 coefficient(m_coefficient);
        vec3s s;
        const auto fluid = [&](const vec3f* positions, const float* pressures, const NeighborList& list) {
            forEachFour(list, [&](const std::uint32_t(&j)[4], simd_float4 valid) {
                const Offsets o = offsets(x, positions, j);
                const simd_float4 factor = gradientFactor(o.r, inverseRadius, coefficient, valid)
                    * (PressureLanes::gatherFloat(pressures, j) + p);
                s[0] += factor * o.d[0];
                s[1] += factor * o.d[1];
                s[2] += factor * o.d[2];
            });
        };
        if (m_ownCounts)
            fluid(m_positions, m_pressures, NeighborList { own.m_indices, own.m_size });
        if ((own.m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) == 0)
            return laneSums(s);
        const ExternalNeighborInfo external = m_external[i];
        const std::uint16_t rigidBegin = firstRigidGroup(external);
        if ((own.m_flags & NeighborIndices::ExternalFluid) != 0)
            external.forEachGroup(
                0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    if (const FluidProvider* provider = m_fluids->find(object))
                        fluid(provider->positions, provider->pressures, groupList(external, offset, count));
                });
        vec3f total = laneSums(s);
        if ((own.m_flags & NeighborIndices::ExternalRigid) != 0)
            external.forEachGroup(rigidBegin, external.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    addBoundary(total, xi, pi, boundaryCell(object), groupList(external, offset, count));
                });
        return total;
    }

private:
    static vec3f laneSums(const vec3s& s)
    {
        return vec3f(PressureLanes::laneSum(s[0]), PressureLanes::laneSum(s[1]), PressureLanes::laneSum(s[2]));
    }

    /// The boundary particles of one cell push with the fluid particle's own pressure, weighted by their volume.
    void addBoundary(
        vec3f& total, const vec3f& xi, float pi, const RigidParticleSubsampling* cell, const NeighborList& list) const
    {
        if (boundaryMask(cell) == 0)
            return;
        const vec3f* positions = cell->positionRef().data();
        // The column particleVolumeScale answers for every cell type that exists; read without a virtual call.
        const float* scales = cell->volumeScales();
        const double pressure = static_cast<double>(pi) * m_forceCoefficient;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const std::uint32_t g = list[k];
            const vec3f y = positions[g];
            const vec3f d(xi[0] - y[0], xi[1] - y[1], xi[2] - y[2]);
            const float factor = gradientFactor(d.length(), m_inverseRadius, m_coefficient);
            if (factor == 0.0f)
                continue;
            const auto weight = static_cast<float>(static_cast<double>(scales[g]) * m_samplingCorrection);
            const double c = static_cast<double>(factor) * (pressure * static_cast<double>(weight));
            for (int axis = 0; axis < 3; ++axis)
                total[axis] += static_cast<float>(static_cast<double>(d[axis]) * c);
        }
    }

    const vec3f* m_positions;
    const float* m_pressures;
    const NeighborIndices* m_own;
    std::size_t m_numOwn;
    const ExternalNeighborInfo* m_external;
    std::shared_ptr<const FluidProviders> m_fluids;
    float m_inverseRadius = 0.0f;
    float m_coefficient = 0.0f;
    bool m_ownCounts = false;
    double m_forceCoefficient = 0.0;
    double m_samplingCorrection = 0.0;
};

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> EosSphSolver::computeForces(ParticleWorldState& state)
{
    prepareForceFieldsForParticleAccelerationAccess();
    addSimulationBuffers();
    setMaxAcceleration(0.0);
    auto list = std::make_unique<ParallelUtils::OpList<unsigned char, NoAcceleration>>(
        OMP::get_max_threads(), NoAcceleration {});
    const PressureForce force(*this, m_positions.data(), m_pressures.data(), m_ownNeighbors, m_externalNeighbors);
    const float* densities = m_densities.data();
    vec3f* accelerations = m_accelerations.data();
    const std::string& bulk = bulkViscositySource().perParticle.buffer()->name();
    const std::string& shear = shearViscositySource().perParticle.buffer()->name();
    mapSimulationParticlesWithLocalData(
        state, { "Acceleration" },
        { fluidNeighborDependency("Position", 1), fluidNeighborDependency("Pressure", 1),
            fluidNeighborDependency("Velocity", 1), fluidNeighborDependency(bulk, 1),
            fluidNeighborDependency(shear, 1) },
        list,
        [this, force, densities, accelerations](std::size_t i, double& largestSquared) {
            const vec3f s = force.sum(i);
            const float v = 1.0f / densities[i];
            const vec3f viscous = viscosityAndCohesionAcceleration(static_cast<unsigned int>(i)).acceleration;
            const vec3f fields = totalParticleAcceleration(static_cast<unsigned int>(i));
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
