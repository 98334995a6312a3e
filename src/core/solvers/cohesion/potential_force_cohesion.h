#pragma once

#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"

#include <memory>

namespace Merix::Core {

/// Cohesion as a surface tension (N/m) from a potential between particles, in a Speed (support 2h) and a Quality
/// (support 4h, computed in a step of its own) variant. Without a boundary gap a boundary neighbour counts as if it
/// were h/2 farther away.
template <class FluidTag, class NoGapTag>
class PotentialForceCohesion final : public PairwiseForceModelBase<FluidTag, NoGapTag>
{
    using Base = PairwiseForceModelBase<FluidTag, NoGapTag>;

public:
    static constexpr bool kQuality = std::is_same_v<FluidTag, Kernel::PairwiseForce::PotentialQuality>;

    using Base::Base;
    void preprocess(double h) override;
    Math::vec3f forceDensityFluid(float r, const Math::vec3f& d) const override
    {
        return d * -this->m_fluidKernel.value(r);
    }
    Math::vec3s forceDensityFluid(Math::simd_float4 r, const Math::vec3s& d) const override
    {
        return this->fluidTermLanes(r, d);
    }
    /// −c1 f(x) d' with d' = d (r + o) / r (0 at r = 0) for the offset o, and x = 2 (r/H + s) without a boundary
    /// gap (s = 0.25 Speed, 0.125 Quality), else 2 r / H.
    Math::vec3f forceDensityBoundary(float r, const Math::vec3f& d) const override;
    Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& d) const override
    {
        return boundaryTermLanes(r, d);
    }
    /// The boundary term in the lanes of L (four or eight).
    template <class L>
    [[gnu::always_inline]] Math::vec<3, L> boundaryTermLanes(L r, const Math::vec<3, L>& d) const
    {
        const auto offset = static_cast<float>(this->m_boundaryDistanceOffset);
        Math::vec<3, L> lengthened = d;
        if (offset != 0.0f) {
            const L positive = r > L();
            // Lanes at r = 0 divide by zero; the select drops them.
            const L scale = Math::select(positive, (r + L(offset)) / r, L());
            lengthened = d * scale;
        }
        const L value = this->noBoundaryGap() ? this->m_noGapKernel.valueShiftedLanes(r, L(kNoGapShift))
                                              : this->m_fluidKernel.valueLanes(r);
        return lengthened * -value;
    }
    /// a · boundary factor · b.
    double boundaryPrefactor(double a, double b) const override { return a * this->m_boundaryFactor * b; }
    /// 998.2071 / ρ₀.
    double densityPrefactor(double restDensity) const override { return 998.2071 / restDensity; }
    SphLiquidSolver::PerformanceMode performanceMode() const
    {
        return kQuality ? SphLiquidSolver::PerformanceMode::Quality : SphLiquidSolver::PerformanceMode::Speed;
    }

private:
    static constexpr float kNoGapShift = kQuality ? 0.125f : 0.25f;
};

using PotentialForceCohesionSpeed
    = PotentialForceCohesion<Kernel::PairwiseForce::PotentialSpeed, Kernel::PairwiseForce::PotentialSpeedNoGap>;
using PotentialForceCohesionQuality
    = PotentialForceCohesion<Kernel::PairwiseForce::PotentialQuality, Kernel::PairwiseForce::PotentialQualityNoGap>;

template <class FluidTag, class NoGapTag>
Math::vec3f PotentialForceCohesion<FluidTag, NoGapTag>::forceDensityBoundary(float r, const Math::vec3f& d) const
{
    const auto offset = static_cast<float>(this->m_boundaryDistanceOffset);
    Math::vec3f lengthened = d;
    if (offset != 0.0f)
        lengthened = r != 0.0f ? d * ((r + offset) / r) : Math::vec3f(0.0f, 0.0f, 0.0f);
    const float value
        = this->noBoundaryGap() ? this->m_noGapKernel.valueShifted(r, kNoGapShift) : this->m_fluidKernel.value(r);
    return lengthened * -value;
}

extern template class PotentialForceCohesion<Kernel::PairwiseForce::PotentialSpeed,
    Kernel::PairwiseForce::PotentialSpeedNoGap>;
extern template class PotentialForceCohesion<Kernel::PairwiseForce::PotentialQuality,
    Kernel::PairwiseForce::PotentialQualityNoGap>;

struct PotentialForceCohesionFactory
{
    /// The Speed (0) or Quality (1) model of the liquid; any other mode logs "Unknown cohesion performance mode
    /// for <name>" as a critical message and gives the model without cohesion.
    static std::unique_ptr<CohesionModelInterface> create(
        SphLiquidSolver* liquid, SphLiquidSolver::PerformanceMode mode, double h, std::uint64_t dimension);
};

} // namespace Merix::Core
