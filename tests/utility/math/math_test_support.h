#pragma once

#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <sstream>

// Readable failure messages for the math value types (found by GoogleTest through ADL).
namespace Merix::Math {

template <int R, int C, typename T>
void PrintTo(const matrix<R, C, T>& m, std::ostream* os)
{
    *os << "rows [";
    for (int r = 0; r < R; ++r) {
        *os << (r ? "; " : "");
        for (int c = 0; c < C; ++c)
            *os << (c ? ", " : "") << m(r, c);
    }
    *os << "]";
}

template <typename T>
void PrintTo(const quat<T>& q, std::ostream* os)
{
    *os << "quat(" << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z() << ")";
}

template <typename T>
void PrintTo(const euler<T>& e, std::ostream* os)
{
    *os << "euler(" << e.phi() << ", " << e.theta() << ", " << e.psi() << ")";
}

} // namespace Merix::Math

namespace Merix::Test {

template <int R, int C, typename T>
::testing::AssertionResult matricesNear(
    const Math::matrix<R, C, T>& actual, const Math::matrix<R, C, T>& expected, double tolerance)
{
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            if (!(std::abs(double(actual(r, c)) - double(expected(r, c))) <= tolerance)) {
                std::ostringstream text;
                Math::PrintTo(actual, &text);
                text << " differs from ";
                Math::PrintTo(expected, &text);
                text << " at (" << r << ", " << c << ")";
                return ::testing::AssertionFailure() << text.str();
            }
    return ::testing::AssertionSuccess();
}

template <int N, typename T>
::testing::AssertionResult vectorsNear(const Math::vec<N, T>& actual, const Math::vec<N, T>& expected, double tolerance)
{
    for (int i = 0; i < N; ++i)
        if (!(std::abs(double(actual[i]) - double(expected[i])) <= tolerance))
            return ::testing::AssertionFailure() << actual << " differs from " << expected << " at " << i;
    return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult quaternionsNear(const Math::quat<T>& actual, const Math::quat<T>& expected, double tolerance)
{
    for (int i = 0; i < 4; ++i)
        if (!(std::abs(double(actual[i]) - double(expected[i])) <= tolerance)) {
            std::ostringstream text;
            Math::PrintTo(actual, &text);
            text << " differs from ";
            Math::PrintTo(expected, &text);
            return ::testing::AssertionFailure() << text.str();
        }
    return ::testing::AssertionSuccess();
}

} // namespace Merix::Test
