#pragma once

// The viscosity laws a liquid's viscosity model combines with a divergence discretisation: constant Newtonian,
// none, and the strain-rate driven Herschel-Bulkley law with Papanastasiou's regularisation of the yield term.

#include "core/buffers/buffer_set.h"
#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <memory>

namespace Merix::Core {

class SphLiquidSolver;

/// The common root of the laws: the liquid and the parameters the liquid compiled for the current step (none
/// before the first preprocess).
template <class Law>
class BaseViscosity
{
public:
    explicit BaseViscosity(SphLiquidSolver* liquid)
        : m_liquid(liquid)
    { }

    SphLiquidSolver* liquid() const { return m_liquid; }
    const ViscosityPropertiesInterface* parameters() const { return m_parameters.get(); }
    void setParameters(std::unique_ptr<const ViscosityPropertiesInterface> parameters)
    {
        m_parameters = std::move(parameters);
    }

protected:
    SphLiquidSolver* m_liquid;
    std::unique_ptr<const ViscosityPropertiesInterface> m_parameters;
};

class NewtonianViscosity : public BaseViscosity<NewtonianViscosity>
{
public:
    struct Properties : ViscosityPropertiesInterface
    { };
    using BaseViscosity::BaseViscosity;
};

class DummyViscosity : public BaseViscosity<DummyViscosity>
{
public:
    struct Properties : ViscosityPropertiesInterface
    { };
    using BaseViscosity::BaseViscosity;
};

/// A law driven by the particle's strain rate, kept in the liquid's float column "strain rate" for exactly as long
/// as the law exists.
template <class Law>
class StrainRateBasedViscosity : public BaseViscosity<Law>
{
public:
    explicit StrainRateBasedViscosity(SphLiquidSolver* liquid);
    virtual ~StrainRateBasedViscosity();
    StrainRateBasedViscosity(const StrainRateBasedViscosity&) = delete;
    StrainRateBasedViscosity& operator=(const StrainRateBasedViscosity&) = delete;

    /// The particle's strain rate γ̇ = √2 |D| (1/s) from its liquid and solid neighbours of the stored lists,
    /// D the symmetric part of the SPH velocity gradient; stored in "strain rate"[i] and returned. Writes only
    /// particle i's entry, so concurrent calls for different particles do not conflict.
    double updateStrainRate(std::size_t i) const;
    /// The stored strain rate of particle i.
    float strainRate(std::size_t i) const { return m_strainRates[i]; }

private:
    BufferSet::TypedBufferRef<float> m_strainRates;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    BufferSet::TypedBufferRef<Math::vec3f> m_velocities;
};

class HerschelBulkleyPapanastasiouViscosity final
    : public StrainRateBasedViscosity<HerschelBulkleyPapanastasiouViscosity>
{
public:
    /// Flow behaviour index n, yield stress τ_y (Pa), stress growth exponent m (s).
    struct Properties : ViscosityPropertiesInterface
    {
        Properties() = default;
        Properties(double n, double tauY, double m)
            : flowBehaviorIndex(n)
            , yieldStress(tauY)
            , stressGrowthExponent(m)
        { }
        double flowBehaviorIndex = 1.0;
        double yieldStress = 0.0;
        double stressGrowthExponent = 100.0;
    };
    using StrainRateBasedViscosity::StrainRateBasedViscosity;
    ~HerschelBulkleyPapanastasiouViscosity() override;

    /// μ γ̇^(n−1) + (1 − e^(−m γ̇)) τ_y / γ̇ per part for the consistency `k`; (0, 0) for |γ̇| below 2.2e-15.
    /// Without parameters (before the first preprocess) n = 1 and τ_y = 0: the consistency itself.
    ApparentDynamicViscosity<float> apparentViscosity(
        double strainRate, const ApparentDynamicViscosity<float>& k) const;
};

extern template class StrainRateBasedViscosity<HerschelBulkleyPapanastasiouViscosity>;

} // namespace Merix::Core
