#include "core/solvers/viscosity/viscosity_computer.h"

#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"

#include <cmath>
#include <type_traits>

namespace Merix::Core {

ViscosityProperties::~ViscosityProperties() = default;

HerschelBulkleyPapanastasiouViscosity::HerschelBulkleyPapanastasiouViscosity(SphLiquidSolver* liquid)
{
    BufferSet& particles = liquid->particleColumns();
    BufferSet::AbstractBuffer* column = particles.findBuffer("strain rate");
    if (!column)
        column = particles.addUniqueBuffer<float>("strain rate", true, nullptr, 0.0f);
    column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    m_strainRates.bind(particles.getTypedBuffer<float>("strain rate"));
}

ViscosityComputer::~ViscosityComputer() = default;

ApparentDynamicFriction<float> ViscosityComputer::apparentDynamicFriction(
    const SphRigid* solid, const ApparentDynamicViscosity<float>& mu) const
{
    const float halfRoughness = static_cast<float>(0.5 * solid->roughness());
    return { halfRoughness * mu.shear, halfRoughness * mu.bulk };
}

ApparentDynamicViscosity<float> ViscosityComputer::spatiallyConstantDynamicViscosity() const
{
    return { static_cast<float>(m_liquid->dynamicShearViscosity()),
        static_cast<float>(m_liquid->dynamicBulkViscosity()) };
}

template <class Model, class Discretization>
ViscosityComputerImplementation<Model, Discretization>::ViscosityComputerImplementation(SphLiquidSolver* liquid)
    : ViscosityComputer(liquid)
    , m_model(liquid)
{ }

template <class Model, class Discretization>
ViscosityComputerImplementation<Model, Discretization>::~ViscosityComputerImplementation() = default;

template <class Model, class Discretization>
void ViscosityComputerImplementation<Model, Discretization>::preprocess(const ViscosityProperties& properties)
{
    if (const auto* own = dynamic_cast<const typename Model::Properties*>(&properties))
        m_properties = *own;
}

// The viscous force densities are zero until the viscosity forces are built.
template <class Model, class Discretization>
ViscousForceDensity<Math::vec3f> ViscosityComputerImplementation<Model, Discretization>::forceDensityFluid(
    const Kernel&, const ApparentDynamicViscosity<float>&, const ApparentDynamicViscosity<float>&, const Math::vec3f&,
    const Math::vec3f&, float) const
{
    return { Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(0.0f, 0.0f, 0.0f) };
}

template <class Model, class Discretization>
ViscousForceDensity<Math::vec3s> ViscosityComputerImplementation<Model, Discretization>::forceDensityFluid(
    const Kernel&, const ApparentDynamicViscosity<Math::simd_float4>&,
    const ApparentDynamicViscosity<Math::simd_float4>&, const Math::vec3s&, const Math::vec3s&, Math::simd_float4) const
{
    const Math::simd_float4 zero(0.0f);
    return { Math::vec3s(zero, zero, zero), Math::vec3s(zero, zero, zero) };
}

template <class Model, class Discretization>
ViscousForceDensity<Math::vec3f> ViscosityComputerImplementation<Model, Discretization>::forceDensityBoundary(
    float, const Math::vec3f&, const Math::vec3f&, float) const
{
    return { Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(0.0f, 0.0f, 0.0f) };
}

template <class Model, class Discretization>
ViscousForceDensity<Math::vec3s> ViscosityComputerImplementation<Model, Discretization>::forceDensityBoundary(
    Math::simd_float4, const Math::vec3s&, const Math::vec3s&, Math::simd_float4) const
{
    const Math::simd_float4 zero(0.0f);
    return { Math::vec3s(zero, zero, zero), Math::vec3s(zero, zero, zero) };
}

template <class Model, class Discretization>
ApparentDynamicViscosity<float> ViscosityComputerImplementation<Model, Discretization>::apparentDynamicViscosity(
    std::size_t i) const
{
    if constexpr (std::is_same_v<Model, DummyViscosity>) {
        return { 0.0f, 0.0f };
    } else if constexpr (std::is_same_v<Model, NewtonianViscosity>) {
        return m_liquid->computeParticleViscosity(i);
    } else {
        const double rate = m_model.strainRate(i);
        if (std::abs(rate) < 2.220446049250313e-15)
            return { 0.0f, 0.0f };
        const ApparentDynamicViscosity<float> k = m_liquid->computeParticleViscosity(i);
        const float power = static_cast<float>(std::pow(rate, m_properties.flowBehaviorIndex - 1.0));
        const float yield = static_cast<float>(1.0 - std::exp(-m_properties.stressGrowthExponent * rate))
            * static_cast<float>(m_properties.yieldStress / rate);
        return { k.shear * power + yield, k.bulk * power + yield };
    }
}

template class ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;
template class ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
template class ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity,
    ShearBulkDivergenceDiscretization>;
template class ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;

} // namespace Merix::Core
