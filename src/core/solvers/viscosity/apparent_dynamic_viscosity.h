#pragma once

namespace Merix::Core {

/// A {shear, bulk} pair of dynamic viscosities (Pa·s); T is float or a vector of four floats.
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

} // namespace Merix::Core
