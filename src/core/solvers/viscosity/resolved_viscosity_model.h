#pragma once

// A liquid's viscosity model resolved to its class once per particle and neighbour set, so that the four-lane
// pair terms of the particle loops inline; a model of a class not listed here goes through the virtual interface.

#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <type_traits>
#include <typeinfo>

namespace Merix::Core::ResolvedViscosity {

using NewtonianShearBulk = ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>;
using HerschelBulkleyShearBulk
    = ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity, ShearBulkDivergenceDiscretization>;
using NewtonianXsph = ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>;
using NoViscosity = ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>;

/// A viscosity model resolved to its divergence discretisation (the pair terms depend on nothing else).
template <class D>
struct Known
{
    static constexpr bool kActive = !std::is_same_v<D, DummyDivergenceDiscretization>;

    const ViscosityComputer* model;
    const D* discretization;

    Math::vec3s fluid(const Kernel::CubicSplineKernel& kernel, const ApparentDynamicViscosity<Math::simd_float4>& muI,
        const ApparentDynamicViscosity<Math::simd_float4>& muJ, const Math::vec3s& vIJ, const Math::vec3s& xIJ,
        Math::simd_float4 r) const
    {
        if constexpr (std::is_same_v<D, ShearBulkDivergenceDiscretization>) {
            const auto parts = discretization->fluid(kernel, muI, muJ, vIJ, xIJ, r);
            return parts.shear + parts.bulk;
        } else if constexpr (std::is_same_v<D, XsphDivergenceDiscretization>) {
            const auto parts = discretization->fluid(kernel, muI, muJ, vIJ, r);
            return parts.shear + parts.bulk;
        } else {
            return Math::vec3s();
        }
    }
    Math::vec3s boundary(const ApparentDynamicFriction<Math::simd_float4>& phi, const Math::vec3s& vIB,
        const Math::vec3s& xIB, Math::simd_float4 r) const
    {
        if constexpr (std::is_same_v<D, ShearBulkDivergenceDiscretization>) {
            const auto parts = discretization->boundary(phi, vIB, xIB, r);
            return parts.shear + parts.bulk;
        } else if constexpr (std::is_same_v<D, XsphDivergenceDiscretization>) {
            const auto parts = discretization->boundary(phi, vIB, r);
            return parts.shear + parts.bulk;
        } else {
            return Math::vec3s();
        }
    }
    ApparentDynamicFriction<float> friction(const SphRigid* solid, const ApparentDynamicViscosity<float>& mu) const
    {
        // No model class replaces the common friction rule.
        return model->ViscosityComputer::apparentDynamicFriction(solid, mu);
    }
};

/// A viscosity model of a class this header does not know.
struct Generic
{
    static constexpr bool kActive = true;

    const ViscosityComputer* model;

    Math::vec3s fluid(const Kernel::CubicSplineKernel& kernel, const ApparentDynamicViscosity<Math::simd_float4>& muI,
        const ApparentDynamicViscosity<Math::simd_float4>& muJ, const Math::vec3s& vIJ, const Math::vec3s& xIJ,
        Math::simd_float4 r) const
    {
        const auto parts = model->forceDensityFluid(kernel, muI, muJ, vIJ, xIJ, r);
        return parts.shear + parts.bulk;
    }
    Math::vec3s boundary(const ApparentDynamicFriction<Math::simd_float4>& phi, const Math::vec3s& vIB,
        const Math::vec3s& xIB, Math::simd_float4 r) const
    {
        const auto parts = model->forceDensityBoundary(phi, vIB, xIB, r);
        return parts.shear + parts.bulk;
    }
    ApparentDynamicFriction<float> friction(const SphRigid* solid, const ApparentDynamicViscosity<float>& mu) const
    {
        return model->apparentDynamicFriction(solid, mu);
    }
};

enum class ModelClass { None, NewtonianShearBulk, HerschelBulkleyShearBulk, NewtonianXsph, Other };

inline ModelClass classOf(const ViscosityComputer& model)
{
    const std::type_info& type = typeid(model);
    if (type == typeid(NewtonianShearBulk))
        return ModelClass::NewtonianShearBulk;
    if (type == typeid(HerschelBulkleyShearBulk))
        return ModelClass::HerschelBulkleyShearBulk;
    if (type == typeid(NewtonianXsph))
        return ModelClass::NewtonianXsph;
    if (type == typeid(NoViscosity))
        return ModelClass::None;
    return ModelClass::Other;
}

/// f(resolved model) for a model of a known class `c` (its `classOf`); an unknown class calls f(Generic).
template <class F>
decltype(auto) withModel(const ViscosityComputer& model, ModelClass c, F&& f)
{
    switch (c) {
    case ModelClass::NewtonianShearBulk:
        return f(Known<ShearBulkDivergenceDiscretization> {
            &model, &static_cast<const NewtonianShearBulk&>(model).discretization() });
    case ModelClass::HerschelBulkleyShearBulk:
        return f(Known<ShearBulkDivergenceDiscretization> {
            &model, &static_cast<const HerschelBulkleyShearBulk&>(model).discretization() });
    case ModelClass::NewtonianXsph:
        return f(
            Known<XsphDivergenceDiscretization> { &model, &static_cast<const NewtonianXsph&>(model).discretization() });
    case ModelClass::None:
        return f(Known<DummyDivergenceDiscretization> { &model, nullptr });
    case ModelClass::Other:
        break;
    }
    return f(Generic { &model });
}

template <class F>
decltype(auto) withModel(const ViscosityComputer& model, F&& f)
{
    return withModel(model, classOf(model), static_cast<F&&>(f));
}

} // namespace Merix::Core::ResolvedViscosity
