#pragma once

#include "core/utility/meta_type_declaration.h"

#include <type_traits>

namespace Merix::Math {

/// Euler angles in degrees: component 0 about X (phi), 1 about Y (theta), 2 about Z (psi). They
/// compose as Rz(psi)·Ry(theta)·Rx(phi): the rotation about X acts first. Default (0, 0, 0).
template <typename T>
class euler
{
public:
    using value_type = T;

    constexpr euler()
        : m_Angles {}
    { }
    constexpr euler(T phi, T theta, T psi)
        : m_Angles { phi, theta, psi }
    { }

    constexpr T& phi() { return m_Angles[0]; }
    constexpr T& theta() { return m_Angles[1]; }
    constexpr T& psi() { return m_Angles[2]; }
    constexpr const T& phi() const { return m_Angles[0]; }
    constexpr const T& theta() const { return m_Angles[1]; }
    constexpr const T& psi() const { return m_Angles[2]; }

    constexpr T& operator[](int i) { return m_Angles[i]; }
    constexpr const T& operator[](int i) const { return m_Angles[i]; }
    static constexpr int size() { return 3; }

    friend constexpr bool operator==(const euler& a, const euler& b)
    {
        return a.m_Angles[0] == b.m_Angles[0] && a.m_Angles[1] == b.m_Angles[1] && a.m_Angles[2] == b.m_Angles[2];
    }

private:
    T m_Angles[3];
};

using eulerf = euler<float>;
using eulerd = euler<double>;

static_assert(sizeof(eulerd) == 3 * sizeof(double) && std::is_trivially_copyable_v<eulerd>);

} // namespace Merix::Math

MERIX_DECLARE_NAMED_METATYPE(Merix::Math::eulerf, "eulerf")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::eulerd, "eulerd")
