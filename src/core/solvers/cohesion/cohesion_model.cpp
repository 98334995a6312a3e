#include "core/solvers/cohesion/cohesion_model.h"

#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/utility/error_reporting.h"

#include <cmath>

namespace Merix::Core {

CohesionModelInterface::~CohesionModelInterface() = default;

double CohesionModelInterface::densityPrefactor(double) const
{
    return 1.0;
}

void MerixCohesion::preprocess(double h)
{
    m_fluidFactor = 1.0 / h;
    m_boundaryFactor = noBoundaryGap() ? m_fluidFactor * m_noGapBoundaryScale : m_fluidFactor;
    initKernels(h);
}

void PairwiseForceCohesion::preprocess(double h)
{
    m_fluidFactor = 1.0 / (h * h);
    m_boundaryFactor = noBoundaryGap() ? m_fluidFactor * m_noGapBoundaryScale : m_fluidFactor;
    initKernels(h);
}

template <class FluidTag, class NoGapTag>
void PotentialForceCohesion<FluidTag, NoGapTag>::preprocess(double h)
{
    // The dimension of h^d is the kernels' until they are re-initialised below.
    const double hd = std::pow(h, static_cast<double>(this->m_fluidKernel.dimension()));
    this->m_fluidFactor = (kQuality ? 0.00044357638888888886 : 0.016944444444444443) / hd;
    const bool noGap = this->noBoundaryGap();
    this->m_boundaryFactor = noGap ? this->m_noGapBoundaryScale : 1.0;
    this->m_boundaryDistanceOffset = noGap ? 0.5 * h : 0.0;
    this->initKernels(h);
}

std::unique_ptr<CohesionModelInterface> PotentialForceCohesionFactory::create(
    SphLiquidSolver* liquid, SphLiquidSolver::PerformanceMode mode, double h, std::uint64_t dimension)
{
    switch (mode) {
    case SphLiquidSolver::PerformanceMode::Speed:
        return std::make_unique<PotentialForceCohesionSpeed>(liquid, h, dimension);
    case SphLiquidSolver::PerformanceMode::Quality:
        return std::make_unique<PotentialForceCohesionQuality>(liquid, h, dimension);
    }
    logCritical("Unknown cohesion performance mode for " + liquid->objectName().toStdString());
    return std::make_unique<CohesionModelNone>(liquid);
}

template class PairwiseForceModelBase<Kernel::PairwiseForce::Akinci, Kernel::PairwiseForce::AkinciNoGap>;
template class PairwiseForceModelBase<Kernel::PairwiseForce::PotentialSpeed,
    Kernel::PairwiseForce::PotentialSpeedNoGap>;
template class PairwiseForceModelBase<Kernel::PairwiseForce::PotentialQuality,
    Kernel::PairwiseForce::PotentialQualityNoGap>;
template class PotentialForceCohesion<Kernel::PairwiseForce::PotentialSpeed,
    Kernel::PairwiseForce::PotentialSpeedNoGap>;
template class PotentialForceCohesion<Kernel::PairwiseForce::PotentialQuality,
    Kernel::PairwiseForce::PotentialQualityNoGap>;

} // namespace Merix::Core
