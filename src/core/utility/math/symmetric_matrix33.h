#pragma once

#include "core/utility/math/matrix.h"
#include "core/utility/meta_type_declaration.h"

namespace Merix::Math {

/// Compact symmetric 3×3 (inertia tensors): the upper triangle row by row, xx, xy, xz, yy, yz, zz;
/// the lower triangle is implied. Default all zero.
template <typename T>
class SymmetricMatrix33
{
public:
    constexpr SymmetricMatrix33()
        : m_Values {}
    { }
    constexpr SymmetricMatrix33(T xx, T xy, T xz, T yy, T yz, T zz)
        : m_Values { xx, xy, xz, yy, yz, zz }
    { }

    /// The upper triangle of `m`; its lower triangle is ignored.
    explicit constexpr SymmetricMatrix33(const matrix<3, 3, T>& m)
        : m_Values { m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2) }
    { }

    constexpr T& xx() { return m_Values[0]; }
    constexpr T& xy() { return m_Values[1]; }
    constexpr T& xz() { return m_Values[2]; }
    constexpr T& yy() { return m_Values[3]; }
    constexpr T& yz() { return m_Values[4]; }
    constexpr T& zz() { return m_Values[5]; }
    constexpr const T& xx() const { return m_Values[0]; }
    constexpr const T& xy() const { return m_Values[1]; }
    constexpr const T& xz() const { return m_Values[2]; }
    constexpr const T& yy() const { return m_Values[3]; }
    constexpr const T& yz() const { return m_Values[4]; }
    constexpr const T& zz() const { return m_Values[5]; }

    /// Element i in the order xx, xy, xz, yy, yz, zz.
    constexpr T& operator[](int i) { return m_Values[i]; }
    constexpr const T& operator[](int i) const { return m_Values[i]; }
    static constexpr int size() { return 6; }

    constexpr matrix<3, 3, T> toMatrix() const
    {
        matrix<3, 3, T> m;
        m(0, 0) = xx();
        m(0, 1) = m(1, 0) = xy();
        m(0, 2) = m(2, 0) = xz();
        m(1, 1) = yy();
        m(1, 2) = m(2, 1) = yz();
        m(2, 2) = zz();
        return m;
    }

    friend constexpr bool operator==(const SymmetricMatrix33& a, const SymmetricMatrix33& b)
    {
        for (int i = 0; i < 6; ++i)
            if (!(a.m_Values[i] == b.m_Values[i]))
                return false;
        return true;
    }

private:
    T m_Values[6];
};

using SymmetricMatrix33d = SymmetricMatrix33<double>;
using SymmetricMatrix33f = SymmetricMatrix33<float>;

static_assert(sizeof(SymmetricMatrix33d) == 6 * sizeof(double));

} // namespace Merix::Math

MERIX_DECLARE_NAMED_METATYPE(Merix::Math::SymmetricMatrix33f, "SymmetricMatrix33f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::SymmetricMatrix33d, "SymmetricMatrix33d")
