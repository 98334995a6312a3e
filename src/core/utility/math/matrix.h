#pragma once

#include "core/utility/error_reporting.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/math/vec.h"
#include "core/utility/meta_type_declaration.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Merix::Math {

/// Dense R×C matrix stored column by column: element (r, c) is storage element c·R + r. Vectors are
/// columns and a matrix acts on them from the left (M·v). A default-constructed square matrix is
/// the identity, any other one zero.
template <int R, int C, typename T>
class matrix
{
    static_assert(R >= 1 && C >= 1, "a matrix has at least one row and one column");

public:
    using value_type = T;
    static constexpr int kRows = R;
    static constexpr int kColumns = C;
    static constexpr int kSize = R * C;

    constexpr matrix()
        : m_Data {}
    {
        if constexpr (R == C)
            for (int i = 0; i < R; ++i)
                m_Data[i * R + i] = T(1);
    }

    /// The R·C elements row by row, as a matrix is written on paper. Any other length fails with a
    /// critical message and std::length_error.
    matrix(std::initializer_list<T> rowByRow)
        : m_Data {}
    {
        if (rowByRow.size() != static_cast<std::size_t>(kSize))
            Core::throwCritical<std::length_error>(
                "The length of the intializer list does not match the size of the matrix");
        auto it = rowByRow.begin();
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                (*this)(r, c) = *it++;
    }

    /// Fills element (r, c) with `element(r, c)`.
    template <typename F>
    requires(!std::is_convertible_v<F, T> && std::is_invocable_v<F&, int, int>) explicit matrix(F&& element)
    {
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r)
                m_Data[c * R + r] = static_cast<T>(element(r, c));
    }

    static constexpr matrix identity() requires(R == C) { return matrix(); }

    static constexpr matrix zero()
    {
        matrix result;
        for (int i = 0; i < kSize; ++i)
            result.m_Data[i] = T(0);
        return result;
    }

    static constexpr int rows() { return R; }
    static constexpr int columns() { return C; }

    constexpr T& operator()(int row, int column) { return m_Data[column * R + row]; }
    constexpr const T& operator()(int row, int column) const { return m_Data[column * R + row]; }

    /// Storage element i (column-major).
    constexpr T& operator[](int i) { return m_Data[i]; }
    constexpr const T& operator[](int i) const { return m_Data[i]; }

    constexpr T* data() { return m_Data; }
    constexpr const T* data() const { return m_Data; }

    constexpr vec<R, T> column(int c) const
    {
        vec<R, T> result;
        for (int r = 0; r < R; ++r)
            result[r] = (*this)(r, c);
        return result;
    }

    constexpr vec<C, T> row(int r) const
    {
        vec<C, T> result;
        for (int c = 0; c < C; ++c)
            result[c] = (*this)(r, c);
        return result;
    }

    constexpr void setColumn(int c, const vec<R, T>& values)
    {
        for (int r = 0; r < R; ++r)
            (*this)(r, c) = values[r];
    }

    constexpr void setRow(int r, const vec<C, T>& values)
    {
        for (int c = 0; c < C; ++c)
            (*this)(r, c) = values[c];
    }

    constexpr matrix<C, R, T> transposed() const
    {
        matrix<C, R, T> result;
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r)
                result(c, r) = (*this)(r, c);
        return result;
    }

    /// The top-left N×M block.
    template <int N, int M>
    requires(N <= R && M <= C) constexpr matrix<N, M, T> block() const
    {
        matrix<N, M, T> result;
        for (int c = 0; c < M; ++c)
            for (int r = 0; r < N; ++r)
                result(r, c) = (*this)(r, c);
        return result;
    }

    /// Inverse by the adjugate. A determinant below the zero tolerance of T gives the identity,
    /// silently: a singular input cannot be told from one whose inverse is the identity.
    matrix inverted() const requires(R == 4 && C == 4);

    constexpr matrix& operator+=(const matrix& o)
    {
        for (int i = 0; i < kSize; ++i)
            m_Data[i] += o.m_Data[i];
        return *this;
    }

    constexpr matrix& operator-=(const matrix& o)
    {
        for (int i = 0; i < kSize; ++i)
            m_Data[i] -= o.m_Data[i];
        return *this;
    }

    template <typename S>
    constexpr matrix& operator*=(S s)
    {
        for (int i = 0; i < kSize; ++i)
            m_Data[i] = static_cast<T>(m_Data[i] * s);
        return *this;
    }

private:
    T m_Data[R * C];
};

template <int R, int C, typename T>
constexpr matrix<R, C, T> operator+(matrix<R, C, T> a, const matrix<R, C, T>& b)
{
    return a += b;
}

template <int R, int C, typename T>
constexpr matrix<R, C, T> operator-(matrix<R, C, T> a, const matrix<R, C, T>& b)
{
    return a -= b;
}

template <int R, int C, typename T, VecScalar S>
constexpr matrix<R, C, T> operator*(S s, matrix<R, C, T> m)
{
    return m *= s;
}

template <int R, int C, typename T, VecScalar S>
constexpr matrix<R, C, T> operator*(matrix<R, C, T> m, S s)
{
    return m *= s;
}

/// Row-by-column product.
template <int R, int K, int C, typename T>
constexpr matrix<R, C, T> operator*(const matrix<R, K, T>& a, const matrix<K, C, T>& b)
{
    matrix<R, C, T> result;
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < R; ++r) {
            T sum = a(r, 0) * b(0, c);
            for (int k = 1; k < K; ++k)
                sum += a(r, k) * b(k, c);
            result(r, c) = sum;
        }
    return result;
}

/// M·v for a column vector of matching dimension.
template <int R, int C, typename T>
constexpr vec<R, T> operator*(const matrix<R, C, T>& m, const vec<C, T>& v)
{
    vec<R, T> result;
    for (int r = 0; r < R; ++r) {
        T sum = m(r, 0) * v[0];
        for (int c = 1; c < C; ++c)
            sum += m(r, c) * v[c];
        result[r] = sum;
    }
    return result;
}

/// Point transform with perspective division: p' = M·(x, y, z, 1), returned as p'.xyz · (1 / p'.w).
/// w is not checked for zero.
template <typename T>
vec<3, T> operator*(const matrix<4, 4, T>& m, const vec<3, T>& p)
{
    T h[4];
    for (int r = 0; r < 4; ++r)
        h[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
    const T inverseW = T(1) / h[3];
    return vec<3, T>(h[0] * inverseW, h[1] * inverseW, h[2] * inverseW);
}

template <int R, int C, typename T>
constexpr bool operator==(const matrix<R, C, T>& a, const matrix<R, C, T>& b) requires PlainScalar<T>
{
    for (int i = 0; i < R * C; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

/// Element-wise numeric conversion.
template <typename To, typename From, int R, int C>
matrix<R, C, To> cast(const matrix<R, C, From>& m)
{
    return matrix<R, C, To>([&m](int r, int c) { return static_cast<To>(m(r, c)); });
}

/// Determinant of the top-left n×n block (1 ≤ n ≤ R) by expansion along the first row.
template <int R, typename T>
T determinant(const matrix<R, R, T>& m, int n)
{
    if (n < 1)
        Core::throwCritical<std::invalid_argument>("n must be >= 1");
    // Larger blocks would read past the storage.
    if (n > R)
        Core::throwCritical<std::invalid_argument>("n must not exceed the size of the matrix");
    if (n == 1)
        return m(0, 0);
    if (n == 2)
        return m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1);
    T det = T(0);
    T sign = T(1);
    for (int j = 0; j < n; ++j) {
        matrix<R, R, T> minor;
        for (int r = 1; r < n; ++r)
            for (int c = 0, mc = 0; c < n; ++c)
                if (c != j)
                    minor(r - 1, mc++) = m(r, c);
        det += sign * m(0, j) * determinant(minor, n - 1);
        sign = -sign;
    }
    return det;
}

/// The 3×3 determinant of columns c0, c1, c2 and rows r0, r1, r2 of a 4×4 matrix, expanded along
/// row r0.
template <typename T>
constexpr T determinant_m33(const matrix<4, 4, T>& m, int c0, int c1, int c2, int r0, int r1, int r2)
{
    return m(r0, c0) * (m(r1, c1) * m(r2, c2) - m(r2, c1) * m(r1, c2))
        - m(r0, c1) * (m(r1, c0) * m(r2, c2) - m(r2, c0) * m(r1, c2))
        + m(r0, c2) * (m(r1, c0) * m(r2, c1) - m(r2, c0) * m(r1, c1));
}

template <int R, int C, typename T>
matrix<R, C, T> matrix<R, C, T>::inverted() const requires(R == 4 && C == 4)
{
    const matrix& m = *this;
    const T det = determinant(m, 4);
    if (std::abs(det) < zeroTolerance<T>())
        return matrix();

    // The three indices other than `skip`, ascending.
    const auto others = [](int skip) {
        struct Three
        {
            int a, b, c;
        };
        return skip == 0 ? Three { 1, 2, 3 }
            : skip == 1  ? Three { 0, 2, 3 }
            : skip == 2  ? Three { 0, 1, 3 }
                         : Three { 0, 1, 2 };
    };

    matrix result;
    if constexpr (std::is_same_v<T, float>) {
        // 2×2 determinants of row pairs (0, 1) and (2, 3), shared by all sixteen cofactors.
        T low[4][4];
        T high[4][4];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                low[i][j] = m(0, i) * m(1, j) - m(0, j) * m(1, i);
                high[i][j] = m(2, i) * m(3, j) - m(2, j) * m(3, i);
            }
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col) {
                const auto k = others(col);
                T minor;
                switch (row) {
                case 0:
                    minor = m(1, k.a) * high[k.b][k.c] - m(1, k.b) * high[k.a][k.c] + m(1, k.c) * high[k.a][k.b];
                    break;
                case 1:
                    minor = m(0, k.a) * high[k.b][k.c] - m(0, k.b) * high[k.a][k.c] + m(0, k.c) * high[k.a][k.b];
                    break;
                case 2:
                    minor = m(3, k.a) * low[k.b][k.c] - m(3, k.b) * low[k.a][k.c] + m(3, k.c) * low[k.a][k.b];
                    break;
                default:
                    minor = m(2, k.a) * low[k.b][k.c] - m(2, k.b) * low[k.a][k.c] + m(2, k.c) * low[k.a][k.b];
                    break;
                }
                // Element (col, row) of the inverse is the cofactor of (row, col) over det.
                result(col, row) = ((row + col) % 2 == 0 ? minor : -minor) / det;
            }
    } else {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                const auto rows = others(c);
                const auto cols = others(r);
                const T minor = determinant_m33(m, cols.a, cols.b, cols.c, rows.a, rows.b, rows.c);
                result(r, c) = ((r + c) % 2 == 0 ? minor : -minor) / det;
            }
    }
    return result;
}

using matrix33f = matrix<3, 3, float>;
using matrix33d = matrix<3, 3, double>;
using matrix44f = matrix<4, 4, float>;
using matrix44d = matrix<4, 4, double>;
using matrix88f = matrix<8, 8, float>;

static_assert(sizeof(matrix44f) == 16 * sizeof(float));
static_assert(std::is_trivially_copyable_v<matrix44d> && std::is_standard_layout_v<matrix44d>);

// The instances the engine uses are compiled once, in matrix.cpp.
extern template class matrix<3, 3, float>;
extern template class matrix<3, 3, double>;
extern template class matrix<4, 4, float>;
extern template class matrix<4, 4, double>;
extern template class matrix<8, 8, float>;
extern template vec<3, float> operator*(const matrix<4, 4, float>&, const vec<3, float>&);
extern template vec<3, double> operator*(const matrix<4, 4, double>&, const vec<3, double>&);
extern template matrix<4, 4, float> cast<float, double, 4, 4>(const matrix<4, 4, double>&);

} // namespace Merix::Math

MERIX_DECLARE_NAMED_METATYPE(Merix::Math::matrix33f, "matrix33f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::matrix33d, "matrix33d")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::matrix44f, "matrix44f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::matrix44d, "matrix44d")
