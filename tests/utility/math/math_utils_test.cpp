#include "core/utility/math/math_utils.h"

#include "common/expect_critical.h"

#include <cmath>

using namespace Merix::Math;
using Merix::Test::expectCriticalThrow;

TEST(MathUtils, NextPowerOfTwoWithExpo)
{
    struct Case
    {
        int n, power, exponent;
    };
    const Case cases[] = {{0, 1, 0},       {1, 1, 0},          {2, 2, 1},          {5, 8, 3},
                          {8, 8, 3},       {9, 16, 4},         {(1 << 29) + 1, 1 << 30, 30},
                          {1 << 30, 1 << 30, 30}};
    for (const Case& c : cases) {
        const auto [power, exponent] = MathUtils::nextPowerOfTwoWithExpo(c.n);
        EXPECT_EQ(power, c.power) << c.n;
        EXPECT_EQ(exponent, c.exponent) << c.n;
    }
}

TEST(MathUtils, NextPowerOfTwoRejectsValuesOutsideTheIntRange)
{
    expectCriticalThrow<std::invalid_argument>([] { MathUtils::nextPowerOfTwoWithExpo(-1); },
                                               "negative value passed to nextPowerOfTwo!");
    for (int tooLarge : {(1 << 30) + 1, 2147483647})
        expectCriticalThrow<std::invalid_argument>([&] { MathUtils::nextPowerOfTwoWithExpo(tooLarge); },
                                                   "value passed to nextPowerOfTwo is too large!");
}

TEST(MathUtils, ClampToZeroOneScalarAndLanes)
{
    EXPECT_EQ(MathUtils::clampToZeroOne(-0.5f), 0.0f);
    EXPECT_EQ(MathUtils::clampToZeroOne(std::nan("")), 0.0);
    EXPECT_EQ(MathUtils::clampToZeroOne(0.25), 0.25);
    EXPECT_EQ(MathUtils::clampToZeroOne(7.0f), 1.0f);

    const simd_float4 clamped = MathUtils::clampToZeroOne(simd_float4(-0.5f, std::nanf(""), 0.25f, 7.0f));
    EXPECT_EQ(clamped.lane(0), 0.0f);
    EXPECT_EQ(clamped.lane(1), 0.0f);
    EXPECT_EQ(clamped.lane(2), 0.25f);
    EXPECT_EQ(clamped.lane(3), 1.0f);
}
