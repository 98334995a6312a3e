#include "core/solvers/viscosity/viscosity_computer.h"

#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

ViscosityComputer::~ViscosityComputer() = default;

ApparentDynamicFriction<float> ViscosityComputer::apparentDynamicFriction(
    const SphRigid* solid, const ApparentDynamicViscosity<float>& mu) const
{
    const auto halfRoughness = static_cast<float>(0.5 * solid->roughness());
    return { halfRoughness * mu.shear, halfRoughness * mu.bulk };
}

ApparentDynamicViscosity<float> ViscosityComputer::spatiallyConstantDynamicViscosity() const
{
    return { static_cast<float>(m_liquid->dynamicShearViscosity()),
        static_cast<float>(m_liquid->dynamicBulkViscosity()) };
}

template <class Law, class Discretization>
ViscosityComputerImplementation<Law, Discretization>::~ViscosityComputerImplementation() = default;

template <class Law, class Discretization>
void ViscosityComputerImplementation<Law, Discretization>::preprocess(
    std::unique_ptr<const ViscosityPropertiesInterface> properties)
{
    m_discretization.preprocess();
    if (!dynamic_cast<const typename Law::Properties*>(properties.get())) {
        properties.reset();
        throwCritical<std::invalid_argument>("The viscosity property provided has not the expected type");
    }
    m_law.setParameters(std::move(properties));
    m_useWallFunction = m_liquid->useMomentumWallFunction();
    // Once made, the wall function stays when the switch goes off again.
    if (m_useWallFunction && !m_wallFunction)
        m_wallFunction = std::make_unique<MomentumWallFunction>(m_liquid);
}

template <class Law, class Discretization>
ApparentDynamicViscosity<float> ViscosityComputerImplementation<Law, Discretization>::apparentDynamicViscosity(
    std::size_t i) const
{
    if (m_useWallFunction && m_wallFunction && m_wallFunction->isParticleHandled(i))
        return m_wallFunction->apparentDynamicViscosity(i);
    if constexpr (std::is_same_v<Law, DummyViscosity>) {
        return { 0.0f, 0.0f };
    } else if constexpr (std::is_same_v<Law, NewtonianViscosity>) {
        return m_liquid->computeParticleViscosity(i);
    } else {
        const double rate = m_liquid->neighborsReady() ? m_law.updateStrainRate(i) : m_law.strainRate(i);
        if (std::abs(rate) < 2.220446049250313e-15)
            return { 0.0f, 0.0f };
        return m_law.apparentViscosity(rate, m_liquid->computeParticleViscosity(i));
    }
}

template class ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;
template class ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
template class ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity,
    ShearBulkDivergenceDiscretization>;
template class ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;

} // namespace Merix::Core
