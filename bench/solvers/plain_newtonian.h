#pragma once

// The plain loops' form of the explicit Newtonian shear/bulk viscosity of a liquid: one scalar pair term at a
// time, with the constants read once from the liquid's model and kernel.

#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/viscosity_kernel.h"

#include <algorithm>
#include <cstdint>

namespace Merix::Bench {

class PlainNewtonian
{
public:
    using Model
        = Core::ViscosityComputerImplementation<Core::NewtonianViscosity, Core::ShearBulkDivergenceDiscretization>;

    /// The constants of `liquid`, whose viscosity model is Newtonian and whose kernel is the cubic spline.
    explicit PlainNewtonian(const Core::SphLiquidSolver& liquid)
    {
        const auto& model = static_cast<const Model&>(*liquid.getViscosityModelImpl(Core::SphLiquidSolver::OtherUse));
        const float scale = model.discretization().viscosityScale();
        m_epsilon = model.discretization().regularisation();
        const Core::Kernel::CubicSplineKernel& kernel = liquid.cubicSplineKernels().own();
        m_inverseRadius = kernel.inverseSupportRadius();
        m_sigmaGradient = kernel.radiusAgnosticGradientCoefficient();
        m_cutoff = static_cast<float>(liquid.supportRadius());
        m_shear = scale * static_cast<float>(liquid.dynamicShearViscosity());
        m_bulk = scale * static_cast<float>(liquid.dynamicBulkViscosity()) * 2.5f;
    }

    /// Adds the force density of the pair at offset d = x_i − x_j with relative velocity u = v_i − v_j to `sum`
    /// and raises `speed` to |u|² for a neighbour inside the support.
    void add(const Math::vec3f& d, const Math::vec3f& u, Math::vec3f& sum, float& speed) const
    {
        const float r = d.length();
        const float q = r * m_inverseRadius;
        const float g = r > 1e-6f ? m_sigmaGradient * Core::ViscosityKernel::wPrime(q) / r : 0.0f;
        const float projection = d.dot(u) / (d.dot(d) + m_epsilon);
        sum += u * (m_shear * g) + d * (m_bulk * g * projection);
        if (r < m_cutoff)
            speed = std::max(speed, u.squaredLength());
    }

private:
    float m_epsilon = 0.0f;
    float m_inverseRadius = 0.0f;
    float m_sigmaGradient = 0.0f;
    float m_cutoff = 0.0f;
    float m_shear = 0.0f;
    float m_bulk = 0.0f;
};

} // namespace Merix::Bench
