#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/rotation_utils.h"

#include "math_test_support.h"

#include <cmath>
#include <limits>

using namespace Merix::Math;
using namespace Merix::Math::RotationUtils;
using Merix::Test::matricesNear;
using Merix::Test::quaternionsNear;
using Merix::Test::vectorsNear;

namespace {

::testing::AssertionResult anglesNear(const eulerd& actual, const eulerd& expected, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        if (!(std::abs(actual[i] - expected[i]) <= tolerance)) {
            std::ostringstream text;
            PrintTo(actual, &text);
            text << " differs from ";
            PrintTo(expected, &text);
            return ::testing::AssertionFailure() << text.str();
        }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(RotationUtils, QuaternionFromEulerAnglesRotatesXFirst)
{
    const double h = std::sqrt(0.5);
    EXPECT_TRUE(quaternionsNear(quaternionsFromEulerAngles(eulerd(90, 0, 0)), quatd(h, h, 0, 0), 1e-15));
    EXPECT_EQ(quaternionsFromEulerAngles(eulerd()), quatd());

    struct Case
    {
        eulerd angles;
        vec3d point;
        vec3d expected;
    };
    const Case cases[] = {
        { { 0, 0, 90 }, { 1, 0, 0 }, { 0, 1, 0 } },
        { { 0, 90, 0 }, { 0, 0, 1 }, { 1, 0, 0 } },
        { { 90, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } },
        { { 90, 90, 0 }, { 0, 1, 0 }, { 1, 0, 0 } }, // X then Y; the other order would give (0, 0, 1)
        { { 90, 0, 90 }, { 0, 1, 0 }, { 0, 0, 1 } },
        { { 0, 90, 90 }, { 0, 0, 1 }, { 0, 1, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "angles " << c.angles.phi() << ", " << c.angles.theta() << ", " << c.angles.psi());
        const quatd q = quaternionsFromEulerAngles(c.angles);
        EXPECT_TRUE(vectorsNear(q.rotatedVector(c.point), c.expected, 1e-15));
        EXPECT_TRUE(vectorsNear(matrixFromEulerAngle(c.angles) * c.point, c.expected, 1e-15));
    }
}

TEST(RotationUtils, QuaternionMatrixAndEulerMatrixAgree)
{
    const eulerd angles[] = { { 10, 20, 30 }, { -170, 45, 120 }, { 0, -89, 0 }, { 33, 90, -12 }, { 400, -200, 725 } };
    for (const eulerd& e : angles) {
        const quatd q = quaternionsFromEulerAngles(e);
        EXPECT_TRUE(matricesNear(MatrixUtils::fromQuaternion(q), matrixFromEulerAngle(e), 1e-15));
        EXPECT_TRUE(matricesNear(matrixFromQuaternions(q), matrixFromEulerAngle(e), 1e-15));
    }
}

TEST(RotationUtils, EulerAnglesRoundTripAwayFromGimbalLock)
{
    const eulerd angles[] = { { 0, 0, 0 }, { 10, 20, 30 }, { -170, 45, 120 }, { 90, 0, 0 }, { 0, -89, 0 },
        { 179, -60, -179 }, { -45, 10, 90 } };
    for (const eulerd& e : angles) {
        EXPECT_TRUE(anglesNear(eulerAnglesFromQuaternion(quaternionsFromEulerAngles(e)), e, 1e-10));
        const quatd q = quaternionsFromEulerAngles(e);
        const eulerf single = eulerAnglesFromQuaternion(quatf(float(q.w()), float(q.x()), float(q.y()), float(q.z())));
        EXPECT_TRUE(anglesNear(eulerd(single.phi(), single.theta(), single.psi()), e, 1e-3));
    }
    EXPECT_EQ(eulerAnglesFromQuaternion(quatd()), eulerd(0, 0, 0));
}

TEST(RotationUtils, UnturnedAxesGiveAPositiveZeroAngle)
{
    // A negative zero compares equal to 0, so a setter keeps the 0 it has and a saved "-0" would not load back.
    const quatd poses[] = { quatd(), quaternionsFromEulerAngles(eulerd(0, 0, 30)),
        quaternionsFromEulerAngles(eulerd(-40, 0, 0)), quaternionsFromEulerAngles(eulerd(0, 25, 0)),
        quaternionsFromEulerAngles(eulerd(90, 0, -90)), quatd(0, 0, 0, 1) };
    for (const quatd& q : poses) {
        const eulerd angles = eulerAnglesFromQuaternion(q);
        const eulerf single = eulerAnglesFromQuaternion(quatf(float(q.w()), float(q.x()), float(q.y()), float(q.z())));
        for (int i = 0; i < 3; ++i) {
            if (angles[i] == 0.0) {
                EXPECT_FALSE(std::signbit(angles[i])) << "angle " << i << " of " << q.w() << " " << q.z();
            }
            if (single[i] == 0.0f) {
                EXPECT_FALSE(std::signbit(single[i])) << "single angle " << i;
            }
        }
    }
}

TEST(RotationUtils, GimbalLockPutsTheRemainingRotationIntoPhi)
{
    struct Case
    {
        eulerd angles;
        eulerd expected;
    };
    const Case cases[] = {
        { { 30, 90, 40 }, { -10, 90, 0 } },
        { { 30, -90, 40 }, { 70, -90, 0 } },
        { { 0, 90, 25 }, { -25, 90, 0 } },
    };
    for (const Case& c : cases) {
        const quatd q = quaternionsFromEulerAngles(c.angles);
        const eulerd result = eulerAnglesFromQuaternion(q);
        EXPECT_TRUE(anglesNear(result, c.expected, 1e-6));
        EXPECT_TRUE(matricesNear(matrixFromEulerAngle(result), matrixFromEulerAngle(c.angles), 1e-7))
            << "the same rotation";
    }
}

TEST(RotationUtils, MatrixFromQuaternionsNormalises)
{
    const quatd q = quaternionsFromEulerAngles(eulerd(10, 20, 30));
    const quatd scaled(5 * q.w(), 5 * q.x(), 5 * q.y(), 5 * q.z());
    EXPECT_TRUE(matricesNear(matrixFromQuaternions(scaled), matrixFromQuaternions(q), 1e-15));
    EXPECT_TRUE(anglesNear(eulerAnglesFromQuaternion(scaled), eulerd(10, 20, 30), 1e-10));

    const matrix33d fromZero = matrixFromQuaternions(quatd(0, 0, 0, 0));
    EXPECT_FALSE(std::isfinite(fromZero(0, 0))) << "a zero quaternion is not checked";
}
