#include "core/utility/math/quat.h"

#include "common/expect_critical.h"
#include "math_test_support.h"

#include <cmath>
#include <limits>
#include <numbers>

using namespace Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::quaternionsNear;
using Merix::Test::vectorsNear;

TEST(Quat, DefaultIsIdentityAndLayoutIsAligned)
{
    EXPECT_EQ(quatd(), quatd(1, 0, 0, 0));
    EXPECT_EQ(quatf(), quatf(1, 0, 0, 0));
    const quatf packed[2];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&packed[1]) % 16, 0u);
    EXPECT_EQ(quatd().rotatedVector(vec3d(1, 2, 3)), vec3d(1, 2, 3));
}

TEST(Quat, HamiltonProduct)
{
    struct Case
    {
        quatd a;
        quatd b;
        quatd product;
    };
    const Case cases[] = {
        { { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } }, // i·j = k
        { { 0, 0, 1, 0 }, { 0, 1, 0, 0 }, { 0, 0, 0, -1 } }, // j·i = -k
        { { 0, 0, 1, 0 }, { 0, 0, 0, 1 }, { 0, 1, 0, 0 } }, // j·k = i
        { { 0, 1, 0, 0 }, { 0, 1, 0, 0 }, { -1, 0, 0, 0 } }, // i·i = -1
        { { 1, 2, 3, 4 }, { 5, 6, 7, 8 }, { -60, 12, 30, 24 } },
        { { 2, 0, 0, 0 }, { 1, 2, 3, 4 }, { 2, 4, 6, 8 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a * c.b, c.product);
        const quatf af(float(c.a.w()), float(c.a.x()), float(c.a.y()), float(c.a.z()));
        const quatf bf(float(c.b.w()), float(c.b.x()), float(c.b.y()), float(c.b.z()));
        const quatf pf = af * bf;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(pf[i], float(c.product[i]));
    }
}

TEST(Quat, ProductAppliesRightOperandFirst)
{
    const quatd aboutX = quatd::fromAngleAxis(std::numbers::pi / 2, vec3d(1, 0, 0));
    const quatd aboutY = quatd::fromAngleAxis(std::numbers::pi / 2, vec3d(0, 1, 0));
    // X first: (0, 1, 0) -> (0, 0, 1), then Y: -> (1, 0, 0).
    EXPECT_TRUE(vectorsNear((aboutY * aboutX).rotatedVector(vec3d(0, 1, 0)), vec3d(1, 0, 0), 1e-15));
    EXPECT_TRUE(vectorsNear(aboutY.rotatedVector(aboutX.rotatedVector(vec3d(0, 1, 0))), vec3d(1, 0, 0), 1e-15));
}

TEST(Quat, RotatedVectorIsScaledBySquaredNorm)
{
    EXPECT_EQ(quatd(2, 0, 0, 0).rotatedVector(vec3d(1, 0, 0)), vec3d(4, 0, 0));
    const quatd quarterZ = quatd::fromAngleAxis(std::numbers::pi / 2, vec3d(0, 0, 1));
    EXPECT_TRUE(vectorsNear(quarterZ.rotatedVector(vec3d(1, 0, 0)), vec3d(0, 1, 0), 1e-15));
    const quatd scaled(3 * quarterZ.w(), 3 * quarterZ.x(), 3 * quarterZ.y(), 3 * quarterZ.z());
    EXPECT_TRUE(vectorsNear(scaled.rotatedVector(vec3d(1, 0, 0)), vec3d(0, 9, 0), 1e-14));
}

TEST(Quat, NormalizeFailsForZeroAndKeepsNearUnitExactly)
{
    const char* const text = "Cannot normalize a zero quaternion!";
    expectCriticalThrow<std::runtime_error>([] { quatd(0, 0, 0, 0).normalize(); }, text);
    expectCriticalThrow<std::runtime_error>([] { quatd(1e-15, 0, 0, 0).normalize(); }, text);
    expectCriticalThrow<std::runtime_error>([] { quatf(5e-7f, 0, 0, 0).normalize(); }, text);

    // Within the tolerance of length 1 nothing is divided: the value stays bit for bit.
    quatf nearUnit(1, 0.001f, 0, 0);
    nearUnit.normalize();
    EXPECT_EQ(nearUnit, quatf(1, 0.001f, 0, 0));

    quatd q(3, 0, 4, 0);
    q.normalize();
    EXPECT_EQ(q, quatd(0.6, 0, 0.8, 0));
    EXPECT_EQ(quatf(0, 0, 0, 2).normalized(), quatf(0, 0, 0, 1));
}

TEST(Quat, RotationBetweenDirections)
{
    struct Case
    {
        vec3d from;
        vec3f to;
    };
    const double h = std::sqrt(0.5);
    const Case cases[] = {
        { { 0, 1, 0 }, { 1, 0, 0 } },
        { { 1, 0, 0 }, { 0, 0, 1 } },
        { { h, h, 0 }, { 0, 0, -1 } },
        { { 1, 0, 0 }, { -1, 0, 0 } }, // opposite, auxiliary axis Y
        { { 0, 0, 1 }, { 0, 0, -1 } }, // opposite, auxiliary axis X
        { { 0, 1, 0 }, { 0, -1, 0 } }, // opposite, auxiliary axis Z
        { { 0, 0, 1 }, { 0, 0, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
        const quatd q = quatd::rotationBetween(c.from, c.to, 1e-4);
        EXPECT_NEAR(q.length(), 1.0, 1e-15);
        EXPECT_TRUE(vectorsNear(q.rotatedVector(c.from), cast<double>(c.to), 1e-7));
    }
}

TEST(Quat, RotationBetweenParallelAndOppositeDirections)
{
    EXPECT_EQ(quatd::rotationBetween(vec3d(0, 1, 0), vec3f(0, 1, 0), 1e-4), quatd(1, 0, 0, 0));
    // Opposite: a half turn about (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
    const quatd halfTurn = quatd::rotationBetween(vec3d(0, 1, 0), vec3f(0, -1, 0), 1e-4);
    EXPECT_TRUE(quaternionsNear(halfTurn, quatd(0, 1, 0, 0), 1e-16));
    EXPECT_EQ(halfTurn.x(), 1.0);
    // A cross product below the tolerance counts as parallel: the turn goes about the auxiliary axis
    // (X for from = (0, 1, 0)), not about from x to.
    const vec3f nearlyUp = vec3f(0.05f, 1, 0).normalized();
    const double angle = std::acos(double(nearlyUp.y()));
    EXPECT_TRUE(quaternionsNear(quatd::rotationBetween(vec3d(0, 1, 0), nearlyUp, 0.1),
        quatd(std::cos(angle / 2), std::sin(angle / 2), 0, 0), 1e-15));
}

TEST(Quat, RotationBetweenChecksFromBeforeTo)
{
    const auto between = [](vec3d from, vec3f to) { return [=] { quatd::rotationBetween(from, to, 1e-4); }; };
    expectCriticalThrow<std::runtime_error>(between(vec3d(0, 1.001, 0), vec3f(0, 2, 0)), "from is not normalized!");
    expectCriticalThrow<std::runtime_error>(between(vec3d(0, 1.001, 0), vec3f(0, 1, 0)), "from is not normalized!");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expectCriticalThrow<std::runtime_error>(between(vec3d(nan, 0, 0), vec3f(0, 1, 0)), "from is not normalized!");
    expectCriticalThrow<std::runtime_error>(between(vec3d(0, 1, 0), vec3f(0, 1.01f, 0)), "to is not normalized!");
    expectCriticalThrow<std::runtime_error>(between(vec3d(0, 1, 0), vec3f(0, 0, 0)), "to is not normalized!");
}
