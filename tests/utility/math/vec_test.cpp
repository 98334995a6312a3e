#include "core/utility/math/vec.h"
#include "core/utility/math/cpu_features.h"
#include "core/utility/math/lane_width.h"

#include "common/expect_critical.h"

#include <QtCore/QDebug>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace Merix::Math;
using Merix::Test::expectCriticalThrow;

TEST(Vec, DefaultIsZeroAndLayoutIsPacked)
{
    const vec3f v;
    EXPECT_EQ(v, vec3f(0, 0, 0));
    const vec3f packed[2] = {vec3f(1, 2, 3), vec3f(4, 5, 6)};
    const float* raw = packed[0].data();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(raw[i], float(i + 1));
}

TEST(Vec, NormalizeFailsBelowTheToleranceOfItsType)
{
    struct Case
    {
        double length;
        bool isFloat;
        bool throws;
    };
    const Case cases[] = {
        {0.0, true, true},  {5e-7, true, true},   {2e-6, true, false},
        {0.0, false, true}, {1e-15, false, true}, {1e-14, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << (c.isFloat ? " float" : " double"));
        if (c.isFloat) {
            vec3f v(float(c.length), 0.f, 0.f);
            if (c.throws) {
                expectCriticalThrow<std::domain_error>([&] { v.normalize(); },
                                                       "Normalizing a zero vector is undefined");
                EXPECT_EQ(v, vec3f(float(c.length), 0, 0)) << "a failed normalize keeps the value";
            } else {
                v.normalize();
                EXPECT_FLOAT_EQ(v.length(), 1.0f);
            }
        } else {
            vec3d v(0.0, c.length, 0.0);
            if (c.throws) {
                expectCriticalThrow<std::domain_error>([&] { v.normalize(); },
                                                       "Normalizing a zero vector is undefined");
                EXPECT_EQ(v, vec3d(0, c.length, 0));
            } else {
                v.normalize();
                EXPECT_DOUBLE_EQ(v.length(), 1.0);
            }
        }
    }
}

TEST(Vec, PseudoNormalizeLeavesZeroAndNanAlone)
{
    vec3f zero;
    zero.pseudoNormalize();
    EXPECT_EQ(zero, vec3f(0, 0, 0));

    vec3f withNan(std::nanf(""), 1, 0);
    withNan.pseudoNormalize();
    EXPECT_TRUE(std::isnan(withNan.x()));
    EXPECT_EQ(withNan.y(), 1.0f);

    vec3d v(3, 0, 4);
    v.pseudoNormalize();
    EXPECT_EQ(v, vec3d(0.6, 0, 0.8));
}

TEST(Vec, ArithmeticFollowsComponentRules)
{
    EXPECT_EQ(vec3f::crossProduct(vec3f(1, 0, 0), vec3f(0, 1, 0)), vec3f(0, 0, 1));
    EXPECT_EQ(vec3d::crossProduct(vec3d(0, 1, 0), vec3f(1, 0, 0)), vec3d(0, 0, -1));
    EXPECT_EQ(vec3f::abs(vec3f(-1, 2, -3)), vec3f(1, 2, 3));
    EXPECT_EQ(2.0 * vec3f(1, 2, 3), vec3f(2, 4, 6));
    EXPECT_EQ(vec3i(1, 2, 3) + vec3i(1, 1, 1) - vec3i(2, 2, 2), vec3i(0, 1, 2));
    // Division is a true division per component: 1/3 by division, not 1 * (1/3).
    const vec3f divided = vec3f(1, 2, 3) / 3.0f;
    EXPECT_EQ(divided.x(), 1.0f / 3.0f);
    EXPECT_EQ(divided.z(), 3.0f / 3.0f);
    EXPECT_EQ(cast<float>(vec3d(0.1, 0.2, 0.3)), vec3f(0.1f, 0.2f, 0.3f));
    EXPECT_EQ(vec3f(1, 2, 3).dot(vec3f(4, 5, 6)), 32.0f);
}

TEST(Vec, FuzzyCompareIsRelativePerComponent)
{
    struct Case
    {
        vec3f a, b;
        bool equal;
    };
    const Case cases[] = {
        {vec3f(0, 0, 0), vec3f(0, 0, 0), true},
        {vec3f(0, 0, 0), vec3f(1e-30f, 0, 0), false},
        {vec3f(100000, 1, 1), vec3f(100001, 1, 1), true},
        {vec3f(1, 1, 1), vec3f(1.0001f, 1, 1), false},
        {vec3f(1, 2, 3), vec3f(1, 2, 3.000001f), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qFuzzyCompare(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Vec, QDebugFormPrefixesDimensionAndEndsWithBlank)
{
    QString text;
    {
        QDebug debug(&text);
        debug << vec3i(1, -2, 3);
    }
    EXPECT_EQ(text.toStdString(), "vec3(1, -2, 3) ");

    QString floats;
    {
        QDebug debug(&floats);
        debug << vec3f(1, 2.5f, -3) << 7;
    }
    EXPECT_EQ(floats.toStdString(), "vec3(1, 2.5, -3) 7 ");
}

TEST(Vec, StreamOverloadChoiceDecidesFormatting)
{
    // A general output stream gets the text of a fresh stream: precision 10 is ignored.
    const std::string path = testing::TempDir() + "/vec_stream.txt";
    {
        std::ofstream file(path);
        file.precision(10);
        file << vec3f(0.1234567f, 2, 3);
    }
    std::ifstream in(path);
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, "(0.123457, 2, 3)");

    // A string stream is written into directly, so its own precision applies.
    std::stringstream direct;
    direct.precision(10);
    direct << vec3d(0.1234567, 2, 3);
    EXPECT_EQ(direct.str(), "(0.1234567, 2, 3)");

    std::ostringstream general;
    general << vec2i(4, -5) << ' ' << vec4ub(1, 2, 3, 255);
    EXPECT_EQ(general.str(), "(4, -5) (1, 2, 3, 255)");
}

TEST(Vec, SimdLanesNormalizeWithoutBranches)
{
    // Four 3-vectors side by side: a regular one, a zero one, a NaN one and an axis.
    vec3s lanes(simd_float4(3, 0, std::nanf(""), 0), simd_float4(4, 0, 1, 0), simd_float4(0, 0, 0, 2));
    vec3s normalized = lanes;
    normalized.normalize();
    EXPECT_FLOAT_EQ(normalized.x().lane(0), 0.6f);
    EXPECT_FLOAT_EQ(normalized.y().lane(0), 0.8f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(normalized[i].lane(1), 0.0f);
        EXPECT_EQ(normalized[i].lane(2), 0.0f) << "a NaN lane becomes zero";
    }
    EXPECT_EQ(normalized.z().lane(3), 1.0f);

    vec3s pseudo = lanes;
    pseudo.pseudoNormalize();
    EXPECT_TRUE(std::isnan(pseudo.x().lane(2))) << "pseudoNormalize keeps a NaN lane";
    EXPECT_FLOAT_EQ(pseudo.y().lane(0), 0.8f);

    // Lanes agree with the scalar form.
    for (int lane : {0, 3}) {
        vec3f scalar(lanes.x().lane(lane), lanes.y().lane(lane), lanes.z().lane(lane));
        scalar.normalize();
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(normalized[i].lane(lane), scalar[i]);
    }
}

TEST(Vec, LaneWidthFollowsTheEnvironmentWhereTheProcessorAllows)
{
    // "MERIX_SIMD_LANES" forces four lanes everywhere and eight wherever AVX2 runs; unset or any other value
    // leaves the choice to the processor. The start-up line names the width in force and why.
    const char* saved = std::getenv("MERIX_SIMD_LANES");
    const std::string previous = saved != nullptr ? saved : "";
    const LaneWidth inForce = particleLoopLanes();
    const LaneWidth processorChoice = processorRunsAvx2() && !processorSplitsWideVectors() ? LaneWidth::Eight
                                                                                           : LaneWidth::Four;
    struct Case
    {
        const char* value;
        LaneWidth expected;
    };
    const Case cases[] = {
        { "4", LaneWidth::Four },
        { "8", processorRunsAvx2() ? LaneWidth::Eight : LaneWidth::Four },
        { "16", processorChoice },
        { "", processorChoice },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("MERIX_SIMD_LANES", c.value, 1);
        EXPECT_EQ(defaultParticleLoopLanes(), c.expected);
        EXPECT_EQ(setParticleLoopLanes(defaultParticleLoopLanes()), c.expected);
        const std::string line = particleLoopLanesDescription();
        EXPECT_NE(line.find(c.expected == LaneWidth::Eight ? "eight single-precision lanes (AVX2)"
                                                           : "four single-precision lanes (SSE2)"),
            std::string::npos)
            << line;
        if (c.value == std::string("4") && processorRunsAvx2()) {
            EXPECT_NE(line.find("as MERIX_SIMD_LANES=4 asks"), std::string::npos) << line;
        }
    }
    // Eight lanes are asked in vain where the processor has no AVX2.
    EXPECT_EQ(setParticleLoopLanes(LaneWidth::Eight), processorRunsAvx2() ? LaneWidth::Eight : LaneWidth::Four);
    if (saved != nullptr)
        setenv("MERIX_SIMD_LANES", previous.c_str(), 1);
    else
        unsetenv("MERIX_SIMD_LANES");
    setParticleLoopLanes(inForce);
}

TEST(Vec, IntegerPointHashCombinesWidenedComponentsByXor)
{
    const std::hash<vec3i> hash;
    EXPECT_EQ(hash(vec3i(1, 2, 3)), std::size_t(147163718u)); // 73856093 ^ 38699326 ^ 250478373
    EXPECT_EQ(hash(vec3i(-1, 0, 0)), std::size_t(18446744073635695523ull)); // wraps modulo 2^64
    EXPECT_EQ(hash(vec3i(0, 0, 0)), 0u);
}
