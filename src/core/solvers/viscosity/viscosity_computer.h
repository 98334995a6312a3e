#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_kernel.h"
#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cstddef>

namespace Merix::Core {

class SphLiquidSolver;
class SphRigid;

/// The compiled settings a viscosity model reads each step; one record type per model.
struct ViscosityProperties
{
    virtual ~ViscosityProperties();
};

/// The shear and bulk parts of a viscous force density, which callers sum.
template <class V>
struct ViscousForceDensity
{
    V shear {};
    V bulk {};
};

// Viscosity models.
struct DummyViscosity
{
    struct Properties : ViscosityProperties
    { };
    explicit DummyViscosity(SphLiquidSolver*) { }
};

struct NewtonianViscosity
{
    struct Properties : ViscosityProperties
    { };
    explicit NewtonianViscosity(SphLiquidSolver*) { }
};

/// Models whose viscosity follows the particle's strain rate.
struct StrainRateBasedViscosity
{ };

/// Herschel-Bulkley with the Papanastasiou regularisation of the yield part. Building it adds the persistent
/// float column "strain rate" to the liquid's particles.
struct HerschelBulkleyPapanastasiouViscosity : StrainRateBasedViscosity
{
    struct Properties : ViscosityProperties
    {
        double flowBehaviorIndex = 1.0;
        double yieldStress = 0.0;
        double stressGrowthExponent = 100.0;
    };
    explicit HerschelBulkleyPapanastasiouViscosity(SphLiquidSolver* liquid);
    /// The particle's stored strain rate (1/s).
    float strainRate(std::size_t i) const { return m_strainRates[i]; }

private:
    BufferSet::TypedBufferRef<float> m_strainRates;
};

// Divergence discretisations.
struct DummyDivergenceDiscretization
{ };
struct ShearBulkDivergenceDiscretization
{ };
struct XsphDivergenceDiscretization
{ };

/// What the liquid's force computations ask of its viscosity model. The viscous force densities are zero until
/// the viscosity forces arrive; the apparent viscosities and frictions are the models' own.
class ViscosityComputer
{
public:
    using Kernel = Kernel::CubicSplineKernel;

    virtual ~ViscosityComputer();
    virtual void preprocess(const ViscosityProperties& properties) = 0;
    virtual ViscousForceDensity<Math::vec3f> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<float>& muI, const ApparentDynamicViscosity<float>& muJ, const Math::vec3f& vIJ,
        const Math::vec3f& xIJ, float r) const = 0;
    virtual ViscousForceDensity<Math::vec3s> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<Math::simd_float4>& muI, const ApparentDynamicViscosity<Math::simd_float4>& muJ,
        const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const = 0;
    virtual ViscousForceDensity<Math::vec3f> forceDensityBoundary(
        float phi, const Math::vec3f& vIJ, const Math::vec3f& xIJ, float r) const = 0;
    virtual ViscousForceDensity<Math::vec3s> forceDensityBoundary(
        Math::simd_float4 phi, const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const = 0;
    virtual ApparentDynamicViscosity<float> apparentDynamicViscosity(std::size_t i) const = 0;
    /// {0.5 × roughness × μ_shear, 0.5 × roughness × μ_bulk} for every model.
    virtual ApparentDynamicFriction<float> apparentDynamicFriction(
        const SphRigid* solid, const ApparentDynamicViscosity<float>& mu) const;
    /// The owning liquid's {dynamicShearViscosity, dynamicBulkViscosity} as floats, for every model.
    virtual ApparentDynamicViscosity<float> spatiallyConstantDynamicViscosity() const;

    SphLiquidSolver* liquid() const { return m_liquid; }

protected:
    explicit ViscosityComputer(SphLiquidSolver* liquid)
        : m_liquid(liquid)
    { }

    SphLiquidSolver* m_liquid;
};

/// The viscosity computer of one model and one divergence discretisation.
template <class Model, class Discretization>
class ViscosityComputerImplementation final : public ViscosityComputer
{
public:
    explicit ViscosityComputerImplementation(SphLiquidSolver* liquid);
    ~ViscosityComputerImplementation() override;

    void preprocess(const ViscosityProperties& properties) override;
    ViscousForceDensity<Math::vec3f> forceDensityFluid(const Kernel& kernel, const ApparentDynamicViscosity<float>& muI,
        const ApparentDynamicViscosity<float>& muJ, const Math::vec3f& vIJ, const Math::vec3f& xIJ,
        float r) const override;
    ViscousForceDensity<Math::vec3s> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<Math::simd_float4>& muI, const ApparentDynamicViscosity<Math::simd_float4>& muJ,
        const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const override;
    ViscousForceDensity<Math::vec3f> forceDensityBoundary(
        float phi, const Math::vec3f& vIJ, const Math::vec3f& xIJ, float r) const override;
    ViscousForceDensity<Math::vec3s> forceDensityBoundary(
        Math::simd_float4 phi, const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const override;
    ApparentDynamicViscosity<float> apparentDynamicViscosity(std::size_t i) const override;

    const typename Model::Properties& properties() const { return m_properties; }

private:
    Model m_model;
    typename Model::Properties m_properties;
};

extern template class ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity,
    ShearBulkDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;

} // namespace Merix::Core
