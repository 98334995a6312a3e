#pragma once

#include "core/utility/host_build_check.h"

// The small value types every viscosity computation passes around. T is float or a vector of four floats (one
// particle pair per lane).

namespace Merix::Core {

/// A {shear, bulk} pair of dynamic viscosities (Pa·s).
template <class T>
struct ApparentDynamicViscosity
{
    T shear {};
    T bulk {};
};

/// A {shear, bulk} pair of wall-friction coefficients towards a solid.
template <class T>
struct ApparentDynamicFriction
{
    T shear {};
    T bulk {};
};

/// The shear and bulk parts of a viscous force density, which callers sum.
template <class V>
struct ViscousForceDensity
{
    V shear {};
    V bulk {};
};

/// The compiled parameters of one viscosity law, rebuilt by the liquid every step; one record type per law.
struct ViscosityProperties
{
    virtual ~ViscosityProperties();
};

using ViscosityPropertiesInterface = ViscosityProperties;

} // namespace Merix::Core
