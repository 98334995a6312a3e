#include "core/utility/determinism_utils.h"
#include "core/utility/sampling/halton_sampler.h"
#include "core/utility/sampling/stochastics.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace Merix::Core;
using Merix::Math::vec2f;
using Merix::Math::vec3f;

namespace {

TEST(HaltonSequence, RadicalInversesOfBasesTwoAndThree)
{
    const double base2[] = { 0.0, 0.5, 0.25, 0.75, 0.125, 0.625 };
    const double base3[] = { 0.0, 1.0 / 3, 2.0 / 3, 1.0 / 9, 4.0 / 9, 7.0 / 9 };
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(HaltonSequence::radicalInverse(i, 2), base2[i]) << i;
        EXPECT_DOUBLE_EQ(HaltonSequence::radicalInverse(i, 3), base3[i]) << i;
    }
    EXPECT_EQ((HaltonSampler<2, float>::getBase(0)), 2u);
    EXPECT_EQ((HaltonSampler<2, float>::getBase(1)), 3u);
}

TEST(SaltedHaltonSampler, FirstSaltsDoNotDependOnTheBlockLength)
{
    for (std::uint64_t n : { 0u, 1u, 4u, 4096u }) {
        const SaltedHaltonSampler<2, float> sampler(n);
        EXPECT_EQ(sampler.salt(0), (vec2f(7.825903594493866e-06f, 0.1315377950668335f))) << n;
        EXPECT_EQ(sampler.salt(1), (vec2f(0.7556053400039673f, 0.458650141954422f))) << n;
    }
}

TEST(SaltedHaltonSampler, PointsFollowTheRotatedSaltedBlocks)
{
    const SaltedHaltonSampler<2, float> sampler(4);
    EXPECT_EQ(sampler.samplePoint(0), sampler.salt(0));
    const vec2f p4 = sampler.samplePoint(4);
    EXPECT_NEAR(p4[0], 0.2556053f, 1e-6f);
    EXPECT_NEAR(p4[1], 0.4586501f, 1e-6f);
    // Every point from the definition: x rotated by the block, both wrapped into the unit square.
    for (std::uint64_t j = 0; j < 4 * 4096 + 9; ++j) {
        const std::uint64_t block = (j / 4) % 4096;
        float x = static_cast<float>(HaltonSequence::radicalInverse((j + block) % 4, 2)) + sampler.salt(block)[0];
        float y = static_cast<float>(HaltonSequence::radicalInverse(j % 4, 3)) + sampler.salt(block)[1];
        x = x > 1.0f ? x - 1.0f : x;
        y = y > 1.0f ? y - 1.0f : y;
        ASSERT_EQ(sampler.samplePoint(j), vec2f(x, y)) << j;
    }

    const SaltedHaltonSampler<2, float> single(1);
    for (std::uint64_t j : { 0u, 7u, 4095u, 5000u })
        EXPECT_EQ(single.samplePoint(j), single.salt(j));
}

TEST(SaltedHaltonSampler, NeighbouringBlocksJoinWithoutCrowding)
{
    const SaltedHaltonSampler<2, float> sampler(16);
    int crowded = 0;
    for (std::uint64_t k = 2; k < 4096; ++k)
        for (std::uint64_t a = k * 16 - 10; a < k * 16; ++a)
            for (std::uint64_t b = k * 16; b < k * 16 + 10; ++b)
                crowded += (sampler.samplePoint(a) - sampler.samplePoint(b)).squaredLength() < 0.001f;
    EXPECT_EQ(crowded, 0);
}

TEST(SaltedHaltonSampler, SamplersShareSequencesAndAgree)
{
    // A sampler keeps sampling correctly after a later one grew the shared sequences.
    const SaltedHaltonSampler<2, float> early(8);
    const vec2f before = early.samplePoint(13);
    const SaltedHaltonSampler<2, float> growing(1 << 16);
    EXPECT_EQ(early.samplePoint(13), before);

    const SaltedHaltonSampler<2, float> large(64);
    const SaltedHaltonSampler<2, float> small(8);
    const SaltedHaltonSampler<2, float> again(8);
    EXPECT_GE(small.sequence(0).values().size(), 64u);
    EXPECT_EQ(&small.sequence(1), &large.sequence(1));
    for (std::uint64_t k = 0; k < 4096; ++k)
        ASSERT_EQ(small.salt(k), again.salt(k)) << k;
}

TEST(SaltedHaltonSampler, BlockLengthZeroIsRefused)
{
    const SaltedHaltonSampler<2, float> sampler(0);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { sampler.samplePoint(3); }, "A Halton sampler of block length 0 has no points to sample!");
}

using Statistics = Stochastics::Statistics<float>;

TEST(Stochastics, StatisticsOfAFilteredSet)
{
    const std::vector<vec3f> samples { { 1, 0, 0 }, { 2, 0, 0 }, { 3, 0, 0 }, { 100, 1, 0 } };
    const std::function<float(const vec3f&)> value = [](const vec3f& v) { return v[0]; };
    const std::function<bool(const vec3f&)> withoutMarked = [](const vec3f& v) { return v[1] == 0.0f; };
    Statistics out;
    Stochastics::calculateStatistics(samples, &out, value, withoutMarked);
    EXPECT_EQ(out.m_Min, 1.0f);
    EXPECT_EQ(out.m_Mean, 2.0f);
    EXPECT_EQ(out.m_Max, 3.0f);
    EXPECT_FLOAT_EQ(out.m_Variance, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(out.m_StdDeviation, 0.8164966f);

    for (const auto& set : { std::vector<vec3f> {}, std::vector<vec3f> { { 5, 1, 0 } } }) {
        Statistics empty;
        Stochastics::calculateStatistics(set, &empty, value, withoutMarked);
        EXPECT_EQ(empty.m_Min, 0.0f);
        EXPECT_EQ(empty.m_Mean, 0.0f);
        EXPECT_EQ(empty.m_Max, 0.0f);
        EXPECT_EQ(empty.m_Variance, 0.0f);
        EXPECT_EQ(empty.m_StdDeviation, 0.0f);
    }
}

TEST(Stochastics, ManySamplesOverAllThreads)
{
    using Pair = std::pair<vec3f, vec3f>;
    std::vector<Pair> samples(10000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i].first = vec3f(float(i % 100), 0.0f, 0.0f);
    auto value = [](const Pair& p) { return p.first[0]; };
    const std::function<bool(const Pair&)> all = [](const Pair&) { return true; };
    Statistics out;
    Stochastics::calculateStatistics(samples, &out, value, all);
    EXPECT_EQ(out.m_Min, 0.0f);
    EXPECT_EQ(out.m_Max, 99.0f);
    EXPECT_NEAR(out.m_Mean, 49.5f, 0.01f);
    EXPECT_NEAR(out.m_Variance, 833.25f, 0.5f);
}

TEST(Stochastics, EmptyCallablesThrowOnTheCallingThread)
{
    const std::vector<vec3f> samples(100);
    Statistics out;
    const std::function<float(const vec3f&)> noValue;
    const std::function<float(const vec3f&)> value = [](const vec3f& v) { return v[0]; };
    const std::function<bool(const vec3f&)> noFilter;
    const std::function<bool(const vec3f&)> filter = [](const vec3f&) { return true; };
    EXPECT_THROW(Stochastics::calculateStatistics(samples, &out, noValue, filter), std::bad_function_call);
    EXPECT_THROW(Stochastics::calculateStatistics(samples, &out, value, noFilter), std::bad_function_call);
    // A callable that throws inside the region reaches the caller too.
    const std::function<float(const vec3f&)> failing = [](const vec3f&) -> float { throw std::runtime_error("no"); };
    EXPECT_THROW(Stochastics::calculateStatistics(samples, &out, failing, filter), std::runtime_error);
}

TEST(DeterminismUtils, StartsOff)
{
    EXPECT_FALSE(DeterminismUtils().m_Deterministic);
}

} // namespace
