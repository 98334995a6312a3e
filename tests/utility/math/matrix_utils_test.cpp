#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include "math_test_support.h"

#include <cmath>
#include <limits>

using namespace Merix::Math;
using Merix::Test::matricesNear;
using Merix::Test::vectorsNear;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

matrix44d translation(const vec3d& t)
{
    matrix44d m;
    MatrixUtils::translate(&m, t);
    return m;
}

matrix33d upperLeft(const matrix44d& m)
{
    return m.block<3, 3>();
}

} // namespace

TEST(MatrixUtils, NewestTransformActsFirst)
{
    matrix44d m;
    MatrixUtils::translate(&m, vec3d(1, 2, 3));
    EXPECT_EQ(m * vec3d(0, 0, 0), vec3d(1, 2, 3));
    MatrixUtils::scale(&m, vec3d(2, 2, 2));
    EXPECT_EQ(m * vec3d(1, 0, 0), vec3d(3, 2, 3)) << "the scale acts before the translation";

    matrix44f f;
    MatrixUtils::scale(&f, vec3f(2, 3, 4));
    MatrixUtils::translate(&f, vec3f(1, 1, 1));
    EXPECT_EQ(f * vec3f(0, 0, 0), vec3f(2, 3, 4)) << "the translation is scaled";
    EXPECT_EQ(f(3, 3), 1.0f);
}

TEST(MatrixUtils, RotateByAngleAndAxis)
{
    const double h = std::sqrt(0.5);
    struct Case
    {
        double angle;
        vec3d axis;
        vec3d point;
        vec3d expected;
        bool exact;
    };
    const Case cases[] = {
        { 90, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, true },
        { 90, { 0, 0, 1 }, { 0, 1, 0 }, { -1, 0, 0 }, true },
        { 90, { 0, 0, -1 }, { 1, 0, 0 }, { 0, -1, 0 }, true },
        { 90, { 0, 0, 5 }, { 1, 0, 0 }, { 0, 1, 0 }, true }, // length of a coordinate axis is ignored
        { -270, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, true },
        { 270, { 0, 0, 1 }, { 1, 0, 0 }, { 0, -1, 0 }, true },
        { -90, { 0, 0, 1 }, { 1, 0, 0 }, { 0, -1, 0 }, true },
        { 180, { 0, 0, 1 }, { 1, 2, 3 }, { -1, -2, 3 }, true },
        { -180, { 0, 0, 1 }, { 1, 2, 3 }, { -1, -2, 3 }, true },
        { 90, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, true },
        { 90, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 0, 0 }, true },
        { 90, { 0, -2, 0 }, { 0, 0, 1 }, { -1, 0, 0 }, true },
        { 33, { 0, 0, 1 }, { 1, 0, 0 }, { std::cos(33 * kDegreesToRadians), std::sin(33 * kDegreesToRadians), 0 },
            false },
        { 90, { 0, 1, 1 }, { 1, 0, 0 }, { 0, h, -h }, false },
        { 90, { 0, 3, 3 }, { 1, 0, 0 }, { 0, h, -h }, false }, // a general axis is normalised
        { 120, { 1, 1, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << " axis " << c.axis << " point " << c.point);
        matrix44d m;
        MatrixUtils::rotate(&m, c.angle, c.axis.x(), c.axis.y(), c.axis.z());
        if (c.exact)
            EXPECT_EQ(m * c.point, c.expected);
        else
            EXPECT_TRUE(vectorsNear(m * c.point, c.expected, 1e-15));
        EXPECT_TRUE(vectorsNear(MatrixUtils::makeRotation(c.angle, c.axis) * c.point, m * c.point, 0.0));
    }
}

TEST(MatrixUtils, RotateMultipliesOnTheRight)
{
    matrix44d m = translation(vec3d(5, 0, 0));
    MatrixUtils::rotate(&m, 90, 0, 0, 1);
    EXPECT_EQ(m * vec3d(1, 0, 0), vec3d(5, 1, 0));
    EXPECT_EQ(m.column(3), vec4d(5, 0, 0, 1));
}

TEST(MatrixUtils, RotateByZeroAngleLeavesMatrixUntouchedEvenForNanAxis)
{
    const matrix44d original = translation(vec3d(1, 2, 3));
    matrix44d m = original;
    MatrixUtils::rotate(&m, 0, kNan, kNan, kNan);
    EXPECT_EQ(m, original);
    MatrixUtils::rotate(&m, 0, 0, 0, 0);
    EXPECT_EQ(m, original);
}

TEST(MatrixUtils, RotateAboutZeroAxisScalesByCosine)
{
    matrix44d m = translation(vec3d(1, 2, 3));
    MatrixUtils::rotate(&m, 45, 0, 0, 0);
    const double c = std::cos(45 * kDegreesToRadians);
    EXPECT_TRUE(matricesNear(upperLeft(m), c * matrix33d(), 0.0));
    EXPECT_EQ(m.column(3), vec4d(1, 2, 3, 1));
}

TEST(MatrixUtils, Projections)
{
    EXPECT_EQ(MatrixUtils::makeOrtho(-1, 1, -1, 1, 1, 1), matrix44d());

    const matrix44d frustum = MatrixUtils::makeFrustum(-1, 1, -1, 1, 1, 10);
    EXPECT_EQ(frustum(3, 2), -1.0);
    EXPECT_EQ(frustum(3, 3), 0.0);
    EXPECT_DOUBLE_EQ(frustum(2, 3), -20.0 / 9.0);

    // Corners of the view volume go to the corners of the clip cube (depth -1 at near, 1 at far).
    const matrix44d ortho = MatrixUtils::makeOrtho(0, 4, -2, 2, 1, 3);
    EXPECT_TRUE(vectorsNear(ortho * vec3d(0, -2, -1), vec3d(-1, -1, -1), 1e-15));
    EXPECT_TRUE(vectorsNear(ortho * vec3d(4, 2, -3), vec3d(1, 1, 1), 1e-15));
    const matrix44d perspective = MatrixUtils::makeFrustum(-1, 3, -1, 1, 1, 10);
    EXPECT_TRUE(vectorsNear(perspective * vec3d(-1, -1, -1), vec3d(-1, -1, -1), 1e-15));
    EXPECT_TRUE(vectorsNear(perspective * vec3d(30, 10, -10), vec3d(1, 1, 1), 1e-14));
}

TEST(MatrixUtils, DegenerateProjectionBoundsGiveIdentity)
{
    const double bounds[][6]
        = { { 2, 2, -1, 1, 1, 10 }, { -1, 1, 3, 3, 1, 10 }, { -1, 1, -1, 1, 4, 4 }, { 0, 0, 0, 0, 0, 0 } };
    for (const auto& b : bounds) {
        EXPECT_EQ(MatrixUtils::makeOrtho(b[0], b[1], b[2], b[3], b[4], b[5]), matrix44d());
        EXPECT_EQ(MatrixUtils::makeFrustum(b[0], b[1], b[2], b[3], b[4], b[5]), matrix44d());
    }
}

TEST(MatrixUtils, NormalMatrixIsInverseTranspose)
{
    matrix44d m = translation(vec3d(1, 2, 3));
    MatrixUtils::rotate(&m, 90, 0, 0, 1);
    MatrixUtils::scale(&m, vec3d(2, 4, 8));
    EXPECT_TRUE(
        matricesNear(MatrixUtils::makeNormalMatrix(m), (matrix33d { 0, -0.25, 0, 0.5, 0, 0, 0, 0, 0.125 }), 1e-16));

    MatrixUtils::scale(&m, vec3d(1, 0, 1));
    EXPECT_EQ(MatrixUtils::makeNormalMatrix(m), matrix33d()) << "singular gives the identity";
}

TEST(MatrixUtils, InvertHighPrecisionUsesDoubleToleranceForFloat)
{
    const matrix33f a { 2, 1, 0, 1, 3, 1, 0, 1, 4 };
    EXPECT_TRUE(matricesNear(a * MatrixUtils::invertHighPrecision(a), matrix33f(), 1e-6));

    // det 1e-9: singular for the float 4x4 inverse, regular here.
    const matrix33f tiny { 1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f };
    EXPECT_TRUE(matricesNear(MatrixUtils::invertHighPrecision(tiny), 1000.0f * matrix33f(), 1e-3));

    const matrix33f singular { 1, 2, 3, 2, 4, 6, 0, 0, 1 };
    EXPECT_EQ(MatrixUtils::invertHighPrecision(singular), matrix33f());

    // The 4x4 form inverts the upper-left block only.
    matrix44d m = translation(vec3d(7, 8, 9));
    MatrixUtils::scale(&m, vec3d(2, 4, 5));
    EXPECT_EQ((MatrixUtils::invertHighPrecision<4, 4, double, 3>(m)), (matrix33d { 0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.2 }));
}

TEST(MatrixUtils, ExtractRotationRemovesTranslationAndScale)
{
    const matrix44d rotation = MatrixUtils::makeRotation(30, vec3d(1, 2, 3));
    matrix44d m = translation(vec3d(5, 6, 7)) * rotation;
    MatrixUtils::scale(&m, vec3d(2, 3, 4));
    // Column lengths are rounded to single precision.
    EXPECT_TRUE(matricesNear(MatrixUtils::extractRotationMatrix(m), upperLeft(rotation), 1e-7));

    MatrixUtils::scale(&m, vec3d(1, 0, 1));
    const matrix33d extracted = MatrixUtils::extractRotationMatrix(m);
    EXPECT_EQ(extracted.column(1), vec3d(0, 0, 0)) << "a zero column is copied unchanged";
    EXPECT_TRUE(vectorsNear(extracted.column(0), upperLeft(rotation).column(0), 1e-7));
}

TEST(MatrixUtils, JacobiRotationZeroesTheChosenElement)
{
    matrix33f a { 2, 1, 0, 1, 2, 0, 0, 0, 5 };
    matrix33f r;
    MatrixUtils::jacobiRotate(&a, &r, 0, 1);
    EXPECT_TRUE(matricesNear(a, (matrix33f { 3, 0, 0, 0, 1, 0, 0, 0, 5 }), 1e-6));
    const float h = std::sqrt(0.5f);
    EXPECT_TRUE(matricesNear(r, (matrix33f { h, h, 0, -h, h, 0, 0, 0, 1 }), 1e-7));
}

TEST(MatrixUtils, JacobiRotationOfZeroElementChangesNothing)
{
    // Equal diagonal elements and a zero off-diagonal would make the rotation angle 0/0.
    const matrix33f original{2, 0, 1, 0, 2, 0, 1, 0, 3};
    matrix33f a = original;
    matrix33f r;
    MatrixUtils::jacobiRotate(&a, &r, 0, 1);
    EXPECT_EQ(a, original);
    EXPECT_EQ(r, matrix33f());
}

TEST(MatrixUtils, RepeatedJacobiRotationsDiagonalise)
{
    const matrix33f original { 4, 1, -2, 1, 2, 0.5f, -2, 0.5f, 3 };
    matrix33f a = original;
    matrix33f r;
    for (int iteration = 0; iteration < 100; ++iteration) {
        int p = 0;
        int q = 1;
        if (std::abs(a(0, 2)) > std::abs(a(p, q)))
            q = 2;
        if (std::abs(a(1, 2)) > std::abs(a(p, q))) {
            p = 1;
            q = 2;
        }
        if (std::abs(a(p, q)) < 1e-15f)
            break;
        MatrixUtils::jacobiRotate(&a, &r, p, q);
        EXPECT_EQ(a(p, q), 0.0f);
        EXPECT_EQ(a(q, p), 0.0f);
    }
    // Eigenvectors in the rows of R, eigenvalues on the diagonal of A.
    EXPECT_TRUE(matricesNear(r * original * r.transposed(), a, 1e-5));
    EXPECT_TRUE(matricesNear(r * r.transposed(), matrix33f(), 1e-6));
    EXPECT_NEAR(a(0, 0) + a(1, 1) + a(2, 2), 9.0, 1e-5);
}

TEST(MatrixUtils, MaxEigenValueByPowerIteration)
{
    struct Case
    {
        matrix33f a;
        bool converged;
        float value;
        vec3f vector;
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {
        { { 3, 0, 0, 0, 1, 0, 0, 0, 1 }, true, 3, { 1, 0, 0 } },
        { { 2, 1, 0, 1, 2, 0, 0, 0, 1 }, true, 3, { h, h, 0 } },
        { { 0.5f, 0, 0, 0, 1, 0, 0, 0, 4 }, true, 4, { 0, 0, 1 } },
    };
    for (const Case& c : cases) {
        float value = -1;
        vec3f vector;
        EXPECT_EQ(MatrixUtils::computeMaxEigenValue(c.a, value, vector), c.converged);
        EXPECT_NEAR(value, c.value, 1e-3);
        // The iteration stops on the value; the vector lags behind by the ratio of the eigenvalues.
        EXPECT_TRUE(vectorsNear(vector, c.vector, 5e-3));
    }

    // The value is a length: a negative dominant eigenvalue is reported by its magnitude.
    float value = 0;
    vec3f vector;
    EXPECT_TRUE(MatrixUtils::computeMaxEigenValue(matrix33f { -5, 0, 0, 0, 1, 0, 0, 0, 1 }, value, vector));
    EXPECT_NEAR(value, 5.0f, 1e-3);
}

TEST(MatrixUtils, MaxEigenValueFailsWhenTheProductVanishes)
{
    float value = -1;
    vec3f vector(9, 9, 9);
    EXPECT_FALSE(MatrixUtils::computeMaxEigenValue(matrix33f::zero(), value, vector));
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(vector, vec3f(0, 0, 0));

    // The diagonal (1, -1, 0) lies in the null space of this matrix.
    const matrix33f nilpotent { 1, 1, 0, -1, -1, 0, 0, 0, 0 };
    EXPECT_FALSE(MatrixUtils::computeMaxEigenValue(nilpotent, value, vector));
}

namespace {

using lanes = simd_float4;

// Four 3x3 float matrices side by side, one per lane.
matrix<3, 3, lanes> laneMatrices(const matrix33f (&m)[4])
{
    return matrix<3, 3, lanes>([&](int r, int c) { return lanes(m[0](r, c), m[1](r, c), m[2](r, c), m[3](r, c)); });
}

vec3f lane(const vec<3, lanes>& v, int i)
{
    return vec3f(v[0].lane(i), v[1].lane(i), v[2].lane(i));
}

} // namespace

TEST(MatrixUtils, MaxEigenValueLanesMatchScalarAndZeroVanishingLanes)
{
    const matrix33f m[4] = {
        { 3, 0, 0, 0, 1, 0, 0, 0, 1 },
        matrix33f::zero(),
        { 2, 1, 0, 1, 2, 0, 0, 0, 1 },
        { 1, 1, 0, -1, -1, 0, 0, 0, 0 },
    };
    const matrix<3, 3, lanes> a = laneMatrices(m);
    lanes value;
    vec<3, lanes> vector;
    MatrixUtils::computeMaxEigenValue(a, value, vector);
    lanes adaptiveValue;
    vec<3, lanes> adaptiveVector;
    MatrixUtils::computeMaxEigenValue_Adaptive(a, adaptiveValue, adaptiveVector);

    for (int i : { 0, 2 }) {
        float scalarValue;
        vec3f scalarVector;
        MatrixUtils::computeMaxEigenValue(m[i], scalarValue, scalarVector);
        EXPECT_NEAR(value.lane(i), scalarValue, 1e-3) << "lane " << i;
        EXPECT_TRUE(vectorsNear(lane(vector, i), scalarVector, 5e-3)) << "lane " << i;
        EXPECT_NEAR(adaptiveValue.lane(i), scalarValue, 1e-3) << "lane " << i;
        EXPECT_TRUE(vectorsNear(lane(adaptiveVector, i), scalarVector, 5e-3)) << "lane " << i;
    }
    for (int i : { 1, 3 }) {
        EXPECT_EQ(value.lane(i), 0.0f) << "lane " << i;
        EXPECT_EQ(lane(vector, i), vec3f(0, 0, 0)) << "lane " << i;
    }
}

TEST(MatrixUtils, AdaptiveEigenValueStopsEarly)
{
    // Every lane's first product vanishes: the vector keeps the diagonal.
    const matrix33f nilpotent { 1, 1, 0, -1, -1, 0, 0, 0, 0 };
    const matrix33f allNilpotent[4] = { nilpotent, nilpotent, nilpotent, nilpotent };
    lanes value;
    vec<3, lanes> vector;
    MatrixUtils::computeMaxEigenValue_Adaptive(laneMatrices(allNilpotent), value, vector);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value.lane(i), 0.0f);
        EXPECT_EQ(lane(vector, i), vec3f(1, -1, 0));
    }
    MatrixUtils::computeMaxEigenValue(laneMatrices(allNilpotent), value, vector);
    EXPECT_EQ(lane(vector, 0), vec3f(0, 0, 0)) << "the fixed form zeroes vanishing lanes";

    // A rotation-scaling keeps the length at sqrt(10) from the second product on while the vector
    // keeps turning: the adaptive form stops after three products, the fixed form goes on to 20.
    const matrix33f spiral { 1, 3, 0, -3, 1, 0, 0, 0, 0 };
    const matrix33f allSpiral[4] = { spiral, spiral, spiral, spiral };
    MatrixUtils::computeMaxEigenValue_Adaptive(laneMatrices(allSpiral), value, vector);
    const vec3f afterThree = vec3f(-44, -8, 0) / std::sqrt(2000.0f);
    EXPECT_NEAR(value.lane(0), std::sqrt(10.0f), 1e-5);
    EXPECT_TRUE(vectorsNear(lane(vector, 0), afterThree, 1e-5));
    float scalarValue;
    vec3f scalarVector;
    EXPECT_TRUE(MatrixUtils::computeMaxEigenValue(spiral, scalarValue, scalarVector));
    EXPECT_TRUE(vectorsNear(scalarVector, afterThree, 1e-5));

    MatrixUtils::computeMaxEigenValue(laneMatrices(allSpiral), value, vector);
    EXPECT_NEAR(value.lane(0), std::sqrt(10.0f), 1e-4);
    EXPECT_FALSE(vectorsNear(lane(vector, 0), afterThree, 1e-2));
}

TEST(MatrixUtils, ZhouBridsonNormalUsesTransposedJacobian)
{
    const matrix33f j { 0, 1, 0, 0, 0, 0, 0, 0, 0 };
    // (I - J)^T g: the (0, 1) entry of J moves g.x into component 1.
    EXPECT_EQ(computeZhouBridsonNormal(vec3f(2, 3, 4), j), vec3f(2, 1, 4));
    EXPECT_EQ(computeZhouBridsonNormal(vec3f(2, 3, 4), matrix33f::zero()), vec3f(2, 3, 4));
}

TEST(MatrixUtils, QuaternionRotationMatchesAngleAxis)
{
    const quatd q = quatd::fromAngleAxis(30 * kDegreesToRadians, vec3d(1, 2, 3).normalized());
    const matrix44d expected = MatrixUtils::makeRotation(30, vec3d(1, 2, 3));
    EXPECT_TRUE(matricesNear(MatrixUtils::makeRotation(q), expected, 1e-15));
    EXPECT_TRUE(matricesNear(
        cast<double>(MatrixUtils::fromQuaternion(quatf(float(q.w()), float(q.x()), float(q.y()), float(q.z())))),
        upperLeft(expected), 1e-6));

    matrix44f m;
    MatrixUtils::translate(&m, vec3f(5, 0, 0));
    MatrixUtils::rotate(&m, quatf::fromAngleAxis(float(90 * kDegreesToRadians), vec3f(0, 0, 1)));
    EXPECT_TRUE(vectorsNear(m * vec3f(1, 0, 0), vec3f(5, 1, 0), 1e-6)) << "rotation acts before translation";
}

TEST(MatrixUtils, QuaternionBuildersDoNotNormalise)
{
    const quatd half(0, 2, 0, 0);
    EXPECT_EQ(MatrixUtils::fromQuaternion(half), (matrix33d { 1, 0, 0, 0, -7, 0, 0, 0, -7 }));
    const matrix44d m = MatrixUtils::makeRotation(half);
    EXPECT_EQ(upperLeft(m), (matrix33d { 1, 0, 0, 0, -7, 0, 0, 0, -7 }));
    EXPECT_EQ(m.column(3), vec4d(0, 0, 0, 1));
    EXPECT_EQ(m.row(3), vec4d(0, 0, 0, 1));
}

TEST(MatrixUtils, WorldTransformScaleOffsetFlag)
{
    struct Case
    {
        vec3d position;
        quatd rotation;
        vec3d scale;
        vec3d offset;
        bool scaleOffset;
        vec3d point;
        vec3d expected;
    };
    const quatd quarterZ = quatd::fromAngleAxis(90 * kDegreesToRadians, vec3d(0, 0, 1));
    const Case cases[] = {
        { { 1, 0, 0 }, quatd(), { 2, 2, 2 }, { 1, 0, 0 }, true, { 0, 0, 0 }, { 3, 0, 0 } },
        { { 1, 0, 0 }, quatd(), { 2, 2, 2 }, { 1, 0, 0 }, false, { 0, 0, 0 }, { 2, 0, 0 } },
        { { 1, 2, 3 }, quarterZ, { 2, 2, 2 }, { 1, 0, 0 }, true, { 0, 0, 0 }, { 1, 4, 3 } },
        { { 1, 2, 3 }, quarterZ, { 2, 2, 2 }, { 1, 0, 0 }, false, { 0, 0, 0 }, { 1, 3, 3 } },
        { { 1, 2, 3 }, quarterZ, { 2, 3, 4 }, { 0, 0, 0 }, false, { 1, 1, 1 }, { -2, 4, 7 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "position " << c.position << " offset " << c.offset << " flag " << c.scaleOffset);
        const matrix44d m = MatrixUtils::worldTransform(c.position, c.rotation, c.scale, c.offset, c.scaleOffset);
        EXPECT_TRUE(vectorsNear(m * c.point, c.expected, 1e-15));

        const quatf rotation(
            float(c.rotation.w()), float(c.rotation.x()), float(c.rotation.y()), float(c.rotation.z()));
        const matrix44f f = MatrixUtils::worldTransform(
            cast<float>(c.position), rotation, cast<float>(c.scale), cast<float>(c.offset), c.scaleOffset);
        EXPECT_TRUE(vectorsNear(f * cast<float>(c.point), cast<float>(c.expected), 1e-6));

        if (c.offset == vec3d(0, 0, 0)) {
            EXPECT_TRUE(matricesNear(MatrixUtils::worldTransform(c.position, c.rotation, c.scale), m, 1e-15));
        }
    }
}
