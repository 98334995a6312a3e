#include "core/utility/math/matrix.h"
#include "core/utility/math/symmetric_matrix33.h"

#include "common/expect_critical.h"
#include "math_test_support.h"

#include <cmath>
#include <limits>

using namespace Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::matricesNear;
using Merix::Test::vectorsNear;

namespace {

const char* const kListLengthError = "The length of the intializer list does not match the size of the matrix";

// A general matrix whose leading minors are 2, 9, -47 and 290.
matrix44d generalMatrix()
{
    return matrix44d { 2, -1, 0, 3, 1, 4, 2, 0, 0, 5, -3, 1, 6, 0, 1, 2 };
}

// The values 0, 1, 2, ... through the list constructor of the 8x8 table.
template <std::size_t... I>
matrix88f countingTable(std::index_sequence<I...>)
{
    return matrix88f { float(I)... };
}

} // namespace

TEST(Matrix, ListIsReadRowByRowAndStoredColumnByColumn)
{
    const matrix33f m { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    const float storage[] = { 1, 4, 7, 2, 5, 8, 3, 6, 9 };
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(m[i], storage[i]) << "storage element " << i;
    EXPECT_EQ(m(0, 1), 2.0f);
    EXPECT_EQ(m.row(1), vec3f(4, 5, 6));
    EXPECT_EQ(m.column(1), vec3f(2, 5, 8));

    // A 4x4 transform keeps its translation in storage elements 12, 13, 14.
    const matrix44d t { 1, 0, 0, 7, 0, 1, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1 };
    EXPECT_EQ(t[12], 7.0);
    EXPECT_EQ(t[13], 8.0);
    EXPECT_EQ(t[14], 9.0);
    EXPECT_EQ(t[15], 1.0);
}

TEST(Matrix, ListOfWrongLengthFails)
{
    expectCriticalThrow<std::length_error>([] { matrix33f({ 1, 2, 3, 4, 5, 6, 7, 8 }); }, kListLengthError);
    expectCriticalThrow<std::length_error>([] { matrix33f({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }); }, kListLengthError);
    expectCriticalThrow<std::length_error>([] { matrix33d(std::initializer_list<double> {}); }, kListLengthError);
    expectCriticalThrow<std::length_error>([] { countingTable(std::make_index_sequence<63>()); }, kListLengthError);
}

TEST(Matrix, EightByEightTableFromSixtyFourValues)
{
    const matrix88f table = countingTable(std::make_index_sequence<64>());
    EXPECT_EQ(table(0, 7), 7.0f);
    EXPECT_EQ(table(7, 0), 56.0f);
    EXPECT_EQ(table[1], 8.0f) << "column-major storage";
}

TEST(Matrix, DefaultSquareIsIdentity)
{
    EXPECT_EQ(matrix33d(), (matrix33d { 1, 0, 0, 0, 1, 0, 0, 0, 1 }));
    EXPECT_EQ(matrix44f(), (matrix44f { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }));
    const matrix<2, 3, float> rectangular;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rectangular[i], 0.0f);
}

TEST(Matrix, CallableConstructorAndCast)
{
    const matrix44d m([](int r, int c) { return 10.0 * r + c + 0.1; });
    EXPECT_EQ(m(2, 3), 23.1);
    EXPECT_EQ(m[1], 10.1) << "storage element 1 is (1, 0)";

    const matrix44f f = cast<float>(m);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(f[i], static_cast<float>(m[i]));
}

TEST(Matrix, ProductsFollowRowByColumnRule)
{
    const matrix<2, 3, double> a { 1, 2, 3, 4, 5, 6 };
    const matrix<3, 2, double> b { 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ(a * b, (matrix<2, 2, double> { 58, 64, 139, 154 }));
    EXPECT_EQ(a * vec3d(1, 0, -1), vec2d(-2, -2));
    EXPECT_EQ(2.0 * a, (matrix<2, 3, double> { 2, 4, 6, 8, 10, 12 }));
    EXPECT_EQ(a.transposed(), (matrix<3, 2, double> { 1, 4, 2, 5, 3, 6 }));
}

TEST(Matrix, PointTransformDividesByW)
{
    const matrix44d translation { 1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1 };
    EXPECT_EQ(translation * vec3d(0, 0, 0), vec3d(1, 2, 3));

    const matrix44f homogeneous { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2 };
    EXPECT_EQ(homogeneous * vec3f(2, 4, 6), vec3f(1, 2, 3));

    // w = 0 is not checked: the point goes to infinity.
    const matrix44d projective { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0 };
    EXPECT_TRUE(std::isinf((projective * vec3d(1, 0, 0)).x()));
}

TEST(Matrix, DeterminantOfLeadingBlocks)
{
    const matrix44d m = generalMatrix();
    const double expected[] = { 2, 9, -47, 290 };
    for (int n = 1; n <= 4; ++n)
        EXPECT_NEAR(determinant(m, n), expected[n - 1], 1e-12) << "n = " << n;
    EXPECT_FLOAT_EQ(determinant(cast<float>(m), 4), 290.0f);
}

TEST(Matrix, DeterminantRejectsBlockSizesOutsideTheMatrix)
{
    const matrix44d m = generalMatrix();
    expectCriticalThrow<std::invalid_argument>([&] { determinant(m, 0); }, "n must be >= 1");
    expectCriticalThrow<std::invalid_argument>([&] { determinant(m, -3); }, "n must be >= 1");
    expectCriticalThrow<std::invalid_argument>([&] { determinant(m, 5); }, "n must not exceed the size of the matrix");
}

TEST(Matrix, DeterminantOfSubMatrixTakesColumnsFirst)
{
    const matrix44d m = generalMatrix();
    EXPECT_NEAR(determinant_m33(m, 0, 1, 2, 0, 1, 2), -47.0, 1e-12);
    EXPECT_NEAR(determinant_m33(m, 0, 1, 2, 1, 2, 3), -127.0, 1e-12) << "columns 0-2 of rows 1-3";
    EXPECT_NEAR(determinant_m33(m, 1, 2, 3, 0, 1, 2), -68.0, 1e-12) << "columns 1-3 of rows 0-2";
}

TEST(Matrix, InverseOfRegularMatrices)
{
    const matrix44d m = generalMatrix();
    EXPECT_TRUE(matricesNear(m * m.inverted(), matrix44d(), 1e-14));
    EXPECT_TRUE(matricesNear(m.inverted() * m, matrix44d(), 1e-14));

    // The float form shares 2x2 sub-determinants; it must agree with the double form.
    const matrix44f f = cast<float>(m);
    EXPECT_TRUE(matricesNear(f.inverted(), cast<float>(m.inverted()), 1e-6));
    EXPECT_TRUE(matricesNear(f * f.inverted(), matrix44f(), 1e-5));

    const matrix44d scale { 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1 };
    EXPECT_EQ(scale.inverted(), (matrix44d { 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1 }));
}

TEST(Matrix, InverseOfSingularMatrixIsIdentity)
{
    struct Case
    {
        double firstDiagonal;
        bool singular;
    };
    const Case doubleCases[] = { { 1e-16, true }, { 0.0, true }, { 1e-14, false } };
    for (const Case& c : doubleCases) {
        matrix44d m;
        m(0, 0) = c.firstDiagonal;
        m(1, 3) = 5.0;
        const matrix44d inverse = m.inverted();
        if (c.singular)
            EXPECT_EQ(inverse, matrix44d()) << "det " << c.firstDiagonal;
        else
            EXPECT_NEAR(inverse(0, 0), 1.0 / c.firstDiagonal, 1.0) << "det " << c.firstDiagonal;
    }
    const Case floatCases[] = { { 1e-7, true }, { 2e-6, false } };
    for (const Case& c : floatCases) {
        matrix44f m;
        m(0, 0) = float(c.firstDiagonal);
        const matrix44f inverse = m.inverted();
        if (c.singular)
            EXPECT_EQ(inverse, matrix44f()) << "det " << c.firstDiagonal;
        else
            EXPECT_FLOAT_EQ(inverse(0, 0), 1.0f / float(c.firstDiagonal));
    }
}

TEST(SymmetricMatrix33, SixElementsInUpperTriangleOrder)
{
    const SymmetricMatrix33d zero;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(zero[i], 0.0);

    const SymmetricMatrix33d s(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(s.xy(), 2.0);
    EXPECT_EQ(s.yz(), 5.0);
    EXPECT_EQ(s.toMatrix(), (matrix33d { 1, 2, 3, 2, 4, 5, 3, 5, 6 }));
    EXPECT_EQ(SymmetricMatrix33d(s.toMatrix()), s);

    const SymmetricMatrix33f f(1, 0, 0, 2, 0, 3);
    EXPECT_EQ(f.toMatrix(), (matrix33f { 1, 0, 0, 0, 2, 0, 0, 0, 3 }));
}
