#include "core/solvers/viscosity/y_plus.h"

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/spatial/particle_neighbors.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

double modify_E(double E)
{
    return 2.454 * std::log(2.377 * E);
}

double reichardtVelocity(double kappa, double yPlus, double C)
{
    const double g = yPlus / 11.0;
    return std::log(1.0 + kappa * yPlus) / kappa + C * (1.0 - std::exp(-g) - g * std::exp(-yPlus / 3.0));
}

std::vector<NeighborDataDependency> YPlusComputer::dependencies()
{
    return { ParticleSolver::fluidNeighborDependency("Position", 1),
        ParticleSolver::fluidNeighborDependency("Velocity", 1) };
}

double YPlusComputer::computeYPlus(double kappa, double u, double y, double nu, double E)
{
    const double c = kappa * modify_E(E);
    const double target = kappa * u * y / nu;
    const auto f = [&](double g) {
        return (c * (1.0 - std::exp(-g / 11.0) - (g / 11.0) * std::exp(-g / 3.0)) + std::log(1.0 + kappa * g)) * g
            - target;
    };
    const auto derivative = [&](double g) {
        return (c / 11.0) * std::exp(-g / 11.0) * (g - 11.0) + kappa * g / (1.0 + kappa * g) + std::log(1.0 + kappa * g)
            + c + std::exp(-g / 3.0) * (c / 33.0) * (g - 6.0) * g;
    };
    double g = 100.0;
    double next = g;
    for (int step = 0; step < 20; ++step) {
        next = g - f(g) / derivative(g);
        if (std::abs(next - g) <= 0.001)
            break;
        g = next;
    }
    if (next < 0.0)
        return 0.0;
    return std::min(next, 300.0);
}

double YPlusComputer::computeYPlus(const SphLiquidSolver* liquid, double y, Math::vec3f v, Math::vec3f n, double E)
{
    const double nu = liquid->dynamicShearViscosity() / liquid->restDensity();
    const Math::vec3f tangential = v - n * v.dot(n);
    return computeYPlus(liquid->vonKarmanConstant(), static_cast<double>(tangential.length()), y, nu, E);
}

std::pair<double, double> YPlusComputer::computeYPlus(const SphLiquidSolver* liquid, std::size_t index)
{
    using Math::simd_float4;
    using Math::vec3s;
    if (index >= liquid->m_ownNeighbors.size() || index >= liquid->m_externalNeighbors.size()
        || (liquid->m_ownNeighbors[index].m_flags & NeighborIndices::ExternalRigid) == 0)
        return { 0.0, 0.0 };
    const ViscosityKernel::Factors kernel(liquid->cubicSplineKernels().boundary());
    const BufferSet& columns = const_cast<SphLiquidSolver*>(liquid)->particleColumns();
    const Math::vec3f xi = columns.getTypedBuffer<Math::vec3f>("Position")->typedData()[index];
    const Math::vec3f vi = columns.getTypedBuffer<Math::vec3f>("Velocity")->typedData()[index];
    const vec3s xI = ViscosityKernel::broadcast(xi);

    double totalWeight = 0.0;
    double roughness = 0.0;
    Math::vec3d weightedPosition;
    Math::vec3d normal;
    simd_float4 setWeight;
    vec3s setPosition;
    vec3s setNormal;
    auto body = [&](const vec3s& xB, const vec3s&, simd_float4 volume) {
        const vec3s xIB = xI - xB;
        const simd_float4 r = Math::sqrt(xIB.squaredLength());
        const simd_float4 w = kernel.value(r) * volume;
        setWeight += w;
        setPosition += xB * w;
        setNormal -= xIB * (volume * kernel.gradientFactor(r));
    };
    const auto lanes
        = [](simd_float4 v) { return static_cast<double>(((v.lane(0) + v.lane(1)) + v.lane(2)) + v.lane(3)); };
    const ExternalNeighborInfo& external = liquid->m_externalNeighbors[index];
    external.forEachGroup(std::min(external.m_firstRigidGroup, external.m_size), external.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
            if (cell->objectMask() == 0)
                return;
            setWeight = simd_float4();
            setPosition = vec3s();
            setNormal = vec3s();
            liquid->processRigidNeighborsVectorized(
                cell, NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count }, body);
            const double weight = lanes(setWeight);
            totalWeight += weight;
            roughness += weight * cell->baseRigid()->wallFunctionRoughnessFactor();
            for (int c = 0; c < 3; ++c) {
                weightedPosition[c] += lanes(setPosition[c]);
                normal[c] += lanes(setNormal[c]);
            }
        });
    if (!(totalWeight > 0.0))
        return { 0.0, 0.0 };
    const Math::vec3d wall = weightedPosition / totalWeight;
    const double length = normal.length();
    const Math::vec3d n = length == 0.0 ? normal : normal / length;
    const double E = roughness / totalWeight;
    const Math::vec3d offsetToWall(xi[0] - wall[0], xi[1] - wall[1], xi[2] - wall[2]);
    const Math::vec3f unitNormal(static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]));
    return { computeYPlus(liquid, offsetToWall.length(), vi, unitNormal, E), E };
}

} // namespace Merix::Core
