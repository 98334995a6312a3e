#pragma once

#ifndef MERIX_MATRIX_UTILS_PARTS
#error "core/utility/math/matrix_utils_impl.h is part of core/utility/math/matrix_utils.h; include that header"
#endif

// Inline bodies of the helpers that run per particle (included at the end of matrix_utils.h).

namespace Merix::Math::MatrixUtils {

template <int R, int C, typename T, int N>
matrix<N, N, T> invertHighPrecision(const matrix<R, C, T>& m)
{
    static_assert(N == 3 && R >= 3 && C >= 3, "the double-precision inverse is defined for the upper-left 3x3");
    const auto n = [&m](int r, int c) { return static_cast<double>(m(r, c)); };
    const double det = n(0, 0) * (n(1, 1) * n(2, 2) - n(2, 1) * n(1, 2))
        - n(0, 1) * (n(1, 0) * n(2, 2) - n(2, 0) * n(1, 2)) + n(0, 2) * (n(1, 0) * n(2, 1) - n(2, 0) * n(1, 1));
    if (std::abs(det) < zeroTolerance<double>())
        return matrix<N, N, T>();
    matrix<N, N, T> result;
    result(0, 0) = static_cast<T>((n(1, 1) * n(2, 2) - n(2, 1) * n(1, 2)) / det);
    result(0, 1) = static_cast<T>((n(0, 2) * n(2, 1) - n(0, 1) * n(2, 2)) / det);
    result(0, 2) = static_cast<T>((n(0, 1) * n(1, 2) - n(0, 2) * n(1, 1)) / det);
    result(1, 0) = static_cast<T>((n(1, 2) * n(2, 0) - n(1, 0) * n(2, 2)) / det);
    result(1, 1) = static_cast<T>((n(0, 0) * n(2, 2) - n(0, 2) * n(2, 0)) / det);
    result(1, 2) = static_cast<T>((n(1, 0) * n(0, 2) - n(0, 0) * n(1, 2)) / det);
    result(2, 0) = static_cast<T>((n(1, 0) * n(2, 1) - n(2, 0) * n(1, 1)) / det);
    result(2, 1) = static_cast<T>((n(2, 0) * n(0, 1) - n(0, 0) * n(2, 1)) / det);
    result(2, 2) = static_cast<T>((n(0, 0) * n(1, 1) - n(1, 0) * n(0, 1)) / det);
    return result;
}

template <PlainScalar T>
bool computeMaxEigenValue(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector)
{
    vector = vec<3, T>(a(0, 0), a(1, 1), a(2, 2));
    value = vector.length();
    for (int iteration = 0; iteration < 20; ++iteration) {
        const T previous = value;
        vector = a * vector;
        value = vector.length();
        if (std::abs(value) < T(1e-6))
            return false;
        vector /= value;
        if (std::abs(previous - value) < T(0.001))
            return true;
    }
    return true;
}

template <typename T>
requires is_simd_scalar_v<T>
void computeMaxEigenValue(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector)
{
    const T zero(0.0f);
    vector = vec<3, T>(a(0, 0), a(1, 1), a(2, 2));
    value = vector.length();
    for (int iteration = 0; iteration < 20; ++iteration) {
        const vec<3, T> product = a * vector;
        value = product.length();
        const T positive = value > zero;
        for (int i = 0; i < 3; ++i)
            vector[i] = select(positive, product[i] / value, zero);
    }
}

template <typename T>
requires is_simd_scalar_v<T>
void computeMaxEigenValue_Adaptive(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector)
{
    const T zero(0.0f);
    const T convergence(0.001f);
    vector = vec<3, T>(a(0, 0), a(1, 1), a(2, 2));
    value = vector.length();
    for (int iteration = 0; iteration < 20; ++iteration) {
        const vec<3, T> product = a * vector;
        const T length = product.length();
        const T previous = value;
        value = length;
        if (allLanes(length == zero))
            return;
        const T positive = length > zero;
        for (int i = 0; i < 3; ++i)
            vector[i] = select(positive, product[i] / length, zero);
        if (allLanes(abs(previous - length) < convergence))
            return;
    }
}

} // namespace Merix::Math::MatrixUtils

template <typename T>
Merix::Math::vec<3, T> computeZhouBridsonNormal(const Merix::Math::vec<3, T>& g, const Merix::Math::matrix<3, 3, T>& j)
{
    Merix::Math::vec<3, T> result;
    for (int i = 0; i < 3; ++i)
        result[i] = g[i] - (j(0, i) * g[0] + j(1, i) * g[1] + j(2, i) * g[2]);
    return result;
}
