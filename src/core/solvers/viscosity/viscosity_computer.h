#pragma once

// The viscosity model of a liquid: a viscosity law (Newtonian, none, Herschel-Bulkley-Papanastasiou) combined with
// a divergence discretisation (shear/bulk, XSPH, none), behind one interface that the liquid's force passes and the
// implicit viscosity call. Near solids with a momentum wall function the wall-function viscosity replaces the law's.

#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/solvers/viscosity/divergence_discretization.h"
#include "core/solvers/viscosity/viscosity_laws.h"
#include "core/solvers/viscosity/wall_function.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

namespace Merix::Core {

class SphLiquidSolver;
class SphRigid;

/// What the liquid's force computations ask of its viscosity model. v_ij = v_i − v_j, x_ij = x_i − x_j and
/// r = |x_ij| in every pair operation; the four-lane forms compute per lane what the scalar forms compute.
class ViscosityComputer
{
public:
    using Kernel = Kernel::CubicSplineKernel;

    virtual ~ViscosityComputer();
    /// Once per step, before any other use: reads the discretisation's constants from the liquid, takes the
    /// parameters (empty or of another law's type: critical message and std::invalid_argument "The viscosity
    /// property provided has not the expected type", the previous parameters kept) and creates the wall function
    /// while the liquid uses the momentum wall function.
    virtual void preprocess(std::unique_ptr<const ViscosityPropertiesInterface> properties) = 0;
    virtual ViscousForceDensity<Math::vec3f> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<float>& muI, const ApparentDynamicViscosity<float>& muJ, const Math::vec3f& vIJ,
        const Math::vec3f& xIJ, float r) const = 0;
    virtual ViscousForceDensity<Math::vec3s> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<Math::simd_float4>& muI, const ApparentDynamicViscosity<Math::simd_float4>& muJ,
        const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const = 0;
    /// Towards a boundary particle b, with the liquid's own kernel.
    virtual ViscousForceDensity<Math::vec3f> forceDensityBoundary(const ApparentDynamicFriction<float>& friction,
        const Math::vec3f& vIB, const Math::vec3f& xIB, float r) const = 0;
    virtual ViscousForceDensity<Math::vec3s> forceDensityBoundary(
        const ApparentDynamicFriction<Math::simd_float4>& friction, const Math::vec3s& vIB, const Math::vec3s& xIB,
        Math::simd_float4 r) const = 0;
    /// A distance from which on forceDensityBoundary gives zero vectors (finite inputs); infinite where unknown.
    virtual float boundaryReach() const { return std::numeric_limits<float>::infinity(); }
    /// The particle's apparent viscosity. Const for the callers' sake: the strain-rate law writes only the
    /// particle's own "strain rate" entry, so concurrent calls for different particles do not conflict.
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

using ViscosityComputerInterface = ViscosityComputer;

/// The viscosity model of one law and one divergence discretisation.
template <class Law, class Discretization>
class ViscosityComputerImplementation final : public ViscosityComputer
{
public:
    explicit ViscosityComputerImplementation(SphLiquidSolver* liquid)
        : ViscosityComputer(liquid)
        , m_law(liquid)
        , m_discretization(liquid)
    { }
    ~ViscosityComputerImplementation() override;

    void preprocess(std::unique_ptr<const ViscosityPropertiesInterface> properties) override;
    ViscousForceDensity<Math::vec3f> forceDensityFluid(const Kernel& kernel, const ApparentDynamicViscosity<float>& muI,
        const ApparentDynamicViscosity<float>& muJ, const Math::vec3f& vIJ, const Math::vec3f& xIJ,
        float r) const override
    {
        return fluid(kernel, muI, muJ, vIJ, xIJ, r);
    }
    ViscousForceDensity<Math::vec3s> forceDensityFluid(const Kernel& kernel,
        const ApparentDynamicViscosity<Math::simd_float4>& muI, const ApparentDynamicViscosity<Math::simd_float4>& muJ,
        const Math::vec3s& vIJ, const Math::vec3s& xIJ, Math::simd_float4 r) const override
    {
        return fluid(kernel, muI, muJ, vIJ, xIJ, r);
    }
    ViscousForceDensity<Math::vec3f> forceDensityBoundary(const ApparentDynamicFriction<float>& friction,
        const Math::vec3f& vIB, const Math::vec3f& xIB, float r) const override
    {
        return boundary(friction, vIB, xIB, r);
    }
    ViscousForceDensity<Math::vec3s> forceDensityBoundary(const ApparentDynamicFriction<Math::simd_float4>& friction,
        const Math::vec3s& vIB, const Math::vec3s& xIB, Math::simd_float4 r) const override
    {
        return boundary(friction, vIB, xIB, r);
    }
    ApparentDynamicViscosity<float> apparentDynamicViscosity(std::size_t i) const override;
    float boundaryReach() const override
    {
        if constexpr (
            std::is_same_v<Discretization,
                ShearBulkDivergenceDiscretization> || std::is_same_v<Discretization, XsphDivergenceDiscretization>)
            return m_discretization.boundaryReach();
        else
            return 0.0f;
    }

    const Law& law() const { return m_law; }
    const Discretization& discretization() const { return m_discretization; }
    const MomentumWallFunction* wallFunction() const { return m_wallFunction.get(); }

private:
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> fluid(const Kernel& kernel, const ApparentDynamicViscosity<T>& muI,
        const ApparentDynamicViscosity<T>& muJ, const Math::vec<3, T>& vIJ, const Math::vec<3, T>& xIJ, T r) const
    {
        if constexpr (std::is_same_v<Discretization, ShearBulkDivergenceDiscretization>)
            return m_discretization.fluid(kernel, muI, muJ, vIJ, xIJ, r);
        else if constexpr (std::is_same_v<Discretization, XsphDivergenceDiscretization>)
            return m_discretization.fluid(kernel, muI, muJ, vIJ, r);
        else
            return { Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)), Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)) };
    }
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> boundary(
        const ApparentDynamicFriction<T>& friction, const Math::vec<3, T>& vIB, const Math::vec<3, T>& xIB, T r) const
    {
        if constexpr (std::is_same_v<Discretization, ShearBulkDivergenceDiscretization>)
            return m_discretization.boundary(friction, vIB, xIB, r);
        else if constexpr (std::is_same_v<Discretization, XsphDivergenceDiscretization>)
            return m_discretization.boundary(friction, vIB, r);
        else
            return { Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)), Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)) };
    }

    Law m_law;
    Discretization m_discretization;
    std::unique_ptr<MomentumWallFunction> m_wallFunction;
    /// The liquid's momentum-wall-function switch as of the last preprocess (the per-particle calls of the step
    /// read it instead of asking the scene's solids each time).
    bool m_useWallFunction = false;
};

extern template class ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity,
    ShearBulkDivergenceDiscretization>;
extern template class ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;

} // namespace Merix::Core
