#include "core/solvers/viscosity/divergence_discretization.h"

#include "core/solvers/sph_liquid_solver.h"
#include "core/timing/scene_state.h"

namespace Merix::Core {

template <class Discretization>
void DivergenceDiscretizationBase<Discretization>::preprocess()
{
    readBoundaryConstants();
}

template <class Discretization>
void DivergenceDiscretizationBase<Discretization>::readBoundaryConstants()
{
    const SphLiquidSolver& liquid = *m_liquid;
    const double s = liquid.spacing();
    const bool noGap = liquid.noBoundaryGap();
    m_boundaryFactor.set(noGap ? 1.9f : 1.0f);
    double offset = 0.0;
    if (liquid.frictionDistanceCorrection())
        offset = noGap ? 0.25 * s : 0.5 * s;
    m_frictionOffset.set(static_cast<float>(offset));
    m_ownKernel = ViscosityKernel::Factors(liquid.cubicSplineKernels().own());
}

void DummyDivergenceDiscretization::preprocess()
{
    readBoundaryConstants();
    m_scale.set(0.0f);
}

void XsphDivergenceDiscretization::preprocess()
{
    readBoundaryConstants();
    const SceneContext* scene = m_liquid->sceneContext();
    m_scale.set(scene ? static_cast<float>(1.0 / scene->sceneState().m_timeStep) : 1.0f);
}

void ShearBulkDivergenceDiscretization::preprocess()
{
    readBoundaryConstants();
    const SphLiquidSolver& liquid = *m_liquid;
    const double s = liquid.spacing();
    double scale = 2.0;
    if (liquid.useLegacyViscosityValues()) {
        // The scale of older scenes: 0.01 at fine spacings, blending into 10000 s² up to 2 cm.
        double c = 0.01;
        if (s > 0.001 && liquid.addArtificialViscosity()) {
            const double t = (s - 0.001) / 0.019;
            if (t >= 1.0)
                c = 10000.0 * s * s;
            else if (t > 0.0)
                c = (1.0 - t) * 0.01 + t * 10000.0 * s * s;
        }
        scale = liquid.restDensity() * c;
    }
    m_scale.set(static_cast<float>(scale));
    m_epsilon.set(static_cast<float>(0.01 * s * s));
}

template class DivergenceDiscretizationBase<DummyDivergenceDiscretization>;
template class DivergenceDiscretizationBase<XsphDivergenceDiscretization>;
template class DivergenceDiscretizationBase<ShearBulkDivergenceDiscretization>;

} // namespace Merix::Core
