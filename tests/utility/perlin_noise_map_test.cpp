#include "core/utility/sampling/perlin_noise_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace Merix::Core;
using Merix::Math::vec2f;

namespace {

/// World position of grid coordinates (gx, gy) of `map`.
vec2f worldAt(const PerlinNoiseMap& map, float gx, float gy)
{
    return { map.origin()[0] + gx * map.cellSize(), map.origin()[1] + gy * map.cellSize() };
}

const vec2f& gradientOf(const PerlinNoiseMap& map, std::uint64_t x, std::uint64_t y)
{
    return map.gradients()[x * map.ny() + y];
}

TEST(PerlinNoiseMap, GridCountsAreEvenAndNeverZero)
{
    struct Case
    {
        std::uint64_t given;
        std::uint64_t used;
    };
    for (const Case c : { Case { 511, 512 }, Case { 512, 512 }, Case { 1, 2 }, Case { 0, 2 }, Case { 3, 4 } }) {
        std::minstd_rand0 generator;
        const PerlinNoiseMap map(generator, 1.0f, 1.0f, c.given, 6);
        EXPECT_EQ(map.nx(), c.used) << c.given;
        EXPECT_EQ(map.ny(), 6u);
        EXPECT_EQ(map.gradients().size(), c.used * 6);
        // A count given as 0 samples like any other instead of dividing by zero.
        EXPECT_TRUE(std::isfinite(map.gradientAt({ 0.3f, -0.7f })[0]));
    }
}

TEST(PerlinNoiseMap, CentredOnTheOriginWithUnitGradientsFromTheGenerator)
{
    std::minstd_rand0 generator;
    const PerlinNoiseMap map(generator, 0.5f, 2.0f, 4, 6);
    EXPECT_EQ(map.origin(), vec2f(-1.0f, -1.5f));
    for (const vec2f& g : map.gradients())
        EXPECT_NEAR(g.length(), 1.0f, 1e-6f);

    // The first grid point draws y, then x, from the generator seeded with 1.
    std::minstd_rand0 reference;
    auto draw = [&reference] { return -1.0f + 2.0f * (static_cast<float>(reference() - 1) * 0x1p-31f); };
    const float y = draw();
    const float x = draw();
    const vec2f expected = vec2f(x, y).normalized();
    EXPECT_EQ(map.gradients()[0], expected);
}

TEST(PerlinNoiseMap, AtAGridPointTheGradientIsTheScaledCornerGradient)
{
    std::minstd_rand0 generator;
    const float cell = 0.25f;
    const float amplitude = 3.0f;
    const PerlinNoiseMap map(generator, cell, amplitude, 8, 8);
    for (const auto& [x, y] : { std::pair { 0, 0 }, std::pair { 3, 5 }, std::pair { 7, 1 } }) {
        const vec2f g = gradientOf(map, x, y);
        const vec2f result = map.gradientAt(worldAt(map, float(x), float(y)));
        EXPECT_NEAR(result[0], -(amplitude / cell) * g[0], 1e-5f);
        EXPECT_NEAR(result[1], -(amplitude / cell) * g[1], 1e-5f);
    }
}

TEST(PerlinNoiseMap, MatchesTheNumericalGradientOfTheNoise)
{
    std::minstd_rand0 generator;
    const PerlinNoiseMap map(generator, 1.0f, 1.0f, 8, 8);
    // The noise value itself, from the same corners, to difference numerically.
    auto noise = [&map](double gx, double gy) {
        const double i = std::floor(gx);
        const double j = std::floor(gy);
        auto fade = [](double d) {
            const double s = 1.0 - std::fabs(d);
            return ((6.0 * s - 15.0) * s + 10.0) * s * s * s;
        };
        double sum = 0.0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
                const vec2f& g = gradientOf(map, std::uint64_t(i) + a, std::uint64_t(j) + b);
                const double dx = i + a - gx;
                const double dy = j + b - gy;
                sum += fade(dx) * fade(dy) * (g[0] * dx + g[1] * dy);
            }
        return sum;
    };
    const double gx = 2.3;
    const double gy = 4.6;
    const double h = 1e-4;
    const vec2f analytic = map.gradientAt(worldAt(map, float(gx), float(gy)));
    EXPECT_NEAR(analytic[0], (noise(gx + h, gy) - noise(gx - h, gy)) / (2 * h), 2e-3);
    EXPECT_NEAR(analytic[1], (noise(gx, gy + h) - noise(gx, gy - h)) / (2 * h), 2e-3);
}

TEST(PerlinNoiseMap, RepeatsWithItsPeriodAndMirrorsBelowZero)
{
    std::minstd_rand0 generator;
    const PerlinNoiseMap map(generator, 1.0f, 1.0f, 4, 4);
    const vec2f p = worldAt(map, 1.25f, 2.5f);
    EXPECT_EQ(map.gradientAt(p), map.gradientAt({ p[0] + 4.0f, p[1] }));
    EXPECT_EQ(map.gradientAt(p), map.gradientAt({ p[0], p[1] + 8.0f }));

    // At grid x −0.5 the corners are columns −1 and 0, and column −1 reads the gradients of column 1.
    const vec2f mirrored = map.gradientAt(worldAt(map, -0.5f, 2.0f));
    const vec2f g0 = gradientOf(map, 0, 2);
    const vec2f g1 = gradientOf(map, 1, 2);
    // At the row y = 2 only the two corners of that row count, each with weight 1/2 and derivative ±15/8.
    const float w = 0.5f;
    const float wd = 30.0f * 0.25f * 0.25f;
    const float sx = -wd * (g1[0] * 0.5f) + w * g1[0] + wd * (g0[0] * -0.5f) + w * g0[0];
    EXPECT_NEAR(mirrored[0], -sx, 1e-5f);
    EXPECT_NEAR(mirrored[1], -(w * g1[1] + w * g0[1]), 1e-5f);
}

TEST(PerlinNoiseMap, PositionsOutsideTheIntegerRangeGiveZero)
{
    std::minstd_rand0 generator;
    const PerlinNoiseMap map(generator, 1.0f, 1.0f, 4, 4);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const vec2f p :
        { vec2f(nan, 0.0f), vec2f(0.0f, inf), vec2f(-inf, 1.0f), vec2f(1e30f, 0.0f), vec2f(0.0f, -1e30f) })
        EXPECT_EQ(map.gradientAt(p), vec2f(0.0f, 0.0f));
    // Far but still inside 64 bits: wraps like any other position.
    EXPECT_TRUE(std::isfinite(map.gradientAt({ 1e18f, -1e18f })[0]));
}

TEST(FractalPerlinNoise, OctavesHalveTheCellAndContinueOneGenerator)
{
    const FractalPerlinNoise noise(2.0, 1.0, 0.75, 3, 6, 4);
    ASSERT_EQ(noise.maps().size(), 3u);
    EXPECT_EQ(noise.cellSize(), 2.0);
    const float cells[] = { 2.0f, 1.0f, 0.5f };
    const float amplitudes[] = { 1.0f, 0.75f, 0.5625f };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(noise.maps()[i].cellSize(), cells[i]);
        EXPECT_EQ(noise.maps()[i].amplitude(), amplitudes[i]);
    }
    // The second octave starts where the first stopped in the generator's sequence.
    std::minstd_rand0 generator;
    const PerlinNoiseMap first(generator, 2.0f, 1.0f, 6, 4);
    const PerlinNoiseMap second(generator, 1.0f, 0.75f, 6, 4);
    EXPECT_EQ(noise.maps()[0].gradients(), first.gradients());
    EXPECT_EQ(noise.maps()[1].gradients(), second.gradients());

    const FractalPerlinNoise again(2.0, 1.0, 0.75, 3, 6, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(noise.maps()[i].gradients(), again.maps()[i].gradients());
    EXPECT_TRUE(FractalPerlinNoise(1.0, 1.0, 0.5, 0, 512, 512).maps().empty());
}

} // namespace
