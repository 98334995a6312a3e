#include "core/utility/poisson_sampling/poisson_volume_sampling.h"

#include "core/utility/poisson_sampling/dart_grid.h"

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "sampling_checks.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::minimumSquaredDistance;
using Merix::Test::samePoints;
using Voxel = PoissonVolumeSampling::Voxel;

namespace {

constexpr float kVoxelRadius = 0.02f;

/// n × n × n level-0 voxels of edge `size` from the origin.
std::vector<Voxel> voxelBlock(int n, float size, const vec3f& origin = vec3f())
{
    std::vector<Voxel> voxels;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                voxels.emplace_back(origin + vec3f(float(i), float(j), float(k)) * size, std::uint8_t { 0 });
    return voxels;
}

std::vector<vec3f> fastSamples(const std::vector<Voxel>& voxels, const std::vector<vec3f>& existing = {},
    std::shared_ptr<DartGrid> grid = std::make_shared<DartGrid>())
{
    PoissonVolumeSampling sampler(std::move(grid));
    std::vector<vec3f> out;
    sampler.sampleVoxelsFast(voxels, kVoxelRadius, 0.05f, existing, out, false);
    return out;
}

bool insideBox(const vec3f& p, const vec3f& lo, const vec3f& hi)
{
    for (int a = 0; a < 3; ++a)
        if (p[a] < lo[a] - 1e-6f || p[a] > hi[a] + 1e-6f)
            return false;
    return true;
}

} // namespace

TEST(PoissonVolumeSampling, FastSamplesKeepTheirDistanceAndFillTheVolume)
{
    const std::vector<vec3f> samples = fastSamples(voxelBlock(3, 0.05f));
    ASSERT_GT(samples.size(), 300u); // (0.15 / 0.02)^3 ≈ 420 radius cubes
    EXPECT_GE(minimumSquaredDistance(samples), 0.99f * kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
    for (const vec3f& p : samples)
        EXPECT_TRUE(insideBox(p, vec3f(), vec3f::filled(0.15f)));
    // No free spot is left: every sub-voxel was covered, sampled, or lost its dart to a sample of the same batch
    // within one radius, so every point of the volume lies within two radii of a sample.
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(0.0f, 0.15f);
    for (int probe = 0; probe < 500; ++probe) {
        const vec3f p(uniform(generator), uniform(generator), uniform(generator));
        EXPECT_LT(minimumSquaredDistance({ p }, samples), 4.0f * kVoxelRadius * kVoxelRadius) << probe;
    }
}

TEST(PoissonVolumeSampling, FastSamplesDoNotDependOnThreadCountOrRepeat)
{
    const std::vector<Voxel> voxels = voxelBlock(2, 0.05f);
    const std::vector<vec3f> existing { vec3f(0.05f, 0.05f, 0.05f), vec3f(0.051f, 0.05f, 0.05f) };
    std::vector<vec3f> reference;
    {
        Merix::Test::MaxThreadsGuard threads(1);
        reference = fastSamples(voxels, existing);
    }
    for (int count : { 2, 8 }) {
        Merix::Test::MaxThreadsGuard threads(count);
        EXPECT_TRUE(samePoints(fastSamples(voxels, existing), reference)) << count << " threads";
    }
    EXPECT_TRUE(samePoints(fastSamples(voxels, existing), reference)) << "repeat with a fresh grid";
}

TEST(PoissonVolumeSampling, ExistingSamplesComeFirstAndRepelDarts)
{
    // The second lies within √0.99 r of the first and is dropped; the third is far enough.
    const std::vector<vec3f> existing { vec3f(0.05f, 0.05f, 0.05f), vec3f(0.06f, 0.05f, 0.05f),
        vec3f(0.08f, 0.05f, 0.05f) };
    const std::vector<vec3f> samples = fastSamples(voxelBlock(2, 0.05f), existing);
    ASSERT_GE(samples.size(), 2u);
    EXPECT_NEAR(samples[0][0], 0.05f, 1e-6f);
    EXPECT_NEAR(samples[1][0], 0.08f, 1e-6f);
    for (std::size_t i = 2; i < samples.size(); ++i) {
        EXPECT_GE((samples[i] - samples[0]).squaredLength(), 0.99f * kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
        EXPECT_GE((samples[i] - samples[1]).squaredLength(), 0.99f * kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
    }
}

TEST(PoissonVolumeSampling, PointsSeededInTheGridBlockDartsAndAreNotReturned)
{
    auto grid = std::make_shared<DartGrid>();
    const vec3f seeded(0.05f, 0.05f, 0.05f); // world position; the grid holds radius units
    grid->insert(seeded / kVoxelRadius);
    const std::vector<vec3f> samples = fastSamples(voxelBlock(2, 0.05f), {}, grid);
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(minimumSquaredDistance(samples, { seeded }), 0.99f * kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
    EXPECT_EQ(grid->size(), samples.size() + 1);
}

TEST(PoissonVolumeSampling, CoveringVoxelsAreNotSplitAndHoldOneSampleEach)
{
    // Edge 0.5 r is below 1/√3 r: no halving, one dart covers a voxel. Voxels 3 r apart cannot interact.
    std::vector<Voxel> voxels;
    for (int i = 0; i < 10; ++i)
        voxels.emplace_back(vec3f(float(i) * 3.0f * kVoxelRadius, 0.0f, 0.0f), std::uint8_t { 0 });
    PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
    std::vector<vec3f> out;
    sampler.sampleVoxelsFast(voxels, kVoxelRadius, 0.5f * kVoxelRadius, {}, out, false);
    ASSERT_EQ(out.size(), voxels.size());
    for (const vec3f& p : out) {
        const float cell = std::round(p[0] / (3.0f * kVoxelRadius));
        const vec3f lo(cell * 3.0f * kVoxelRadius, 0.0f, 0.0f);
        EXPECT_TRUE(insideBox(p, lo, lo + vec3f::filled(0.5f * kVoxelRadius)));
    }
}

TEST(PoissonVolumeSampling, VerboseAndSequentialVariantsLogOpeningAndClosing)
{
    const QRegularExpression closing(
        QStringLiteral(R"(^\[Poisson voxel sampling\]\s+(\d+)\s+samples generated \(took\s+[0-9.e+-]+\s*ms\)\.$)"));
    {
        Merix::Test::MessageCapture capture;
        PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
        std::vector<vec3f> out;
        sampler.sampleVoxelsFast(voxelBlock(1, 0.05f), kVoxelRadius, 0.05f, {}, out, true);
        const std::vector<QString> info = capture.texts(QtInfoMsg);
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], QStringLiteral("[Poisson voxel sampling] Sampling... "));
        const QRegularExpressionMatch match = closing.match(info[1]);
        ASSERT_TRUE(match.hasMatch()) << info[1].toStdString();
        EXPECT_EQ(match.captured(1).toULongLong(), out.size());
    }
    {
        Merix::Test::MessageCapture capture;
        fastSamples(voxelBlock(1, 0.05f));
        EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    }
    {
        Merix::Test::MessageCapture capture;
        PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
        std::vector<vec3f> out;
        sampler.sampleVoxelsFast_SP(voxelBlock(2, 0.05f), kVoxelRadius, 0.05f, {}, out);
        EXPECT_GT(out.size(), 50u);
        EXPECT_GE(minimumSquaredDistance(out), 0.99f * kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
        const std::vector<QString> info = capture.texts(QtInfoMsg);
        ASSERT_EQ(info.size(), 2u);
        EXPECT_TRUE(closing.match(info[1]).hasMatch()) << info[1].toStdString();
    }
}

TEST(PoissonVolumeSampling, WeightedSamplesKeepOneRadiusAcrossLevels)
{
    // A level-1 voxel beside eight level-0 voxels: two levels, children of both in later bins.
    std::vector<Voxel> voxels = voxelBlock(2, 0.05f);
    voxels.emplace_back(vec3f(0.1f, 0.0f, 0.0f), std::uint8_t { 1 });
    PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
    std::vector<vec3f> out;
    sampler.sampleVoxels(voxels, kVoxelRadius, 0.05f, &out);
    ASSERT_GT(out.size(), 100u);
    EXPECT_GE(minimumSquaredDistance(out), kVoxelRadius * kVoxelRadius * (1.0f - 1e-5f));
    for (const vec3f& p : out)
        EXPECT_TRUE(insideBox(p, vec3f(), vec3f(0.2f, 0.1f, 0.1f)));
}

TEST(PoissonVolumeSampling, SingleLevelFillsOnlyTheFirstBin)
{
    vec3f origin;
    std::size_t skipped = 0;
    bool overflow = false;
    const auto bins = PoissonVolumeSampling::buildLogBins(
        voxelBlock(2, 0.1f, vec3f(1.0f, 2.0f, 3.0f)), kVoxelRadius, 0.1f, origin, skipped, overflow);
    ASSERT_EQ(bins.size(), 16u);
    EXPECT_EQ(bins[0].m_voxels.size(), 8u);
    EXPECT_EQ(bins[0].m_weight, 8ull << 48);
    for (std::size_t k = 1; k < bins.size(); ++k)
        EXPECT_TRUE(bins[k].m_voxels.empty()) << k;
    EXPECT_EQ(origin, vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_FLOAT_EQ(bins[0].m_edge, 5.0f);
    EXPECT_FLOAT_EQ(bins[3].m_edge, 0.625f);
    EXPECT_FALSE(bins[3].m_covering);
    EXPECT_TRUE(bins[4].m_covering);
    EXPECT_EQ(skipped, 0u);
    EXPECT_FALSE(overflow);
}

TEST(PoissonVolumeSampling, MaxExpoAboveTwentyIsReportedAndSamplingGoesOn)
{
    for (const int level : { 20, 21 }) {
        Merix::Test::MessageCapture capture;
        // One voxel whose edge is half a radius whatever its level.
        const std::vector<Voxel> voxels { Voxel(vec3f(), static_cast<std::uint8_t>(level)) };
        PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
        std::vector<vec3f> out;
        sampler.sampleVoxels(voxels, 1.0f, std::ldexp(0.5f, -level), &out);
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(capture.contains(QtCriticalMsg, QStringLiteral("Max expo is too large!")), level > 20) << level;
    }
}

TEST(PoissonVolumeSampling, VoxelsWithoutABinAreSkippedWithOneWarning)
{
    // Two voxels 16 levels below the largest, far away from it: they get no bin and no sample.
    std::vector<Voxel> voxels { Voxel(vec3f(), 16), Voxel(vec3f(100.0f, 0.0f, 0.0f), 0),
        Voxel(vec3f(101.0f, 0.0f, 0.0f), 0) };
    Merix::Test::MessageCapture capture;
    PoissonVolumeSampling sampler(std::make_shared<DartGrid>());
    std::vector<vec3f> out;
    sampler.sampleVoxels(voxels, 1.0f, 1.0f / 65536.0f * 0.5f, &out);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { QStringLiteral(
            "[Poisson voxel sampling] 2 voxels lie more than 15 levels below the largest and are left out.") });
    ASSERT_FALSE(out.empty());
    for (const vec3f& p : out)
        EXPECT_LT(p[0], 1.0f);
}

TEST(PoissonVolumeSampling, WeightOverflowIsRefusedAndSamplesNothing)
{
    // 65536 voxels of the largest level weigh 2^48 each: 2^64 in total.
    std::vector<Voxel> voxels(65536, Voxel(vec3f(), 0));
    auto grid = std::make_shared<DartGrid>();
    Merix::Test::MessageCapture capture;
    PoissonVolumeSampling sampler(grid);
    std::vector<vec3f> out;
    sampler.sampleVoxels(voxels, 1.0f, 0.5f, &out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(grid->empty());
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);

    voxels.pop_back(); // 2^64 − 2^48 still fits
    sampler.sampleVoxels(voxels, 1.0f, 0.5f, &out);
    EXPECT_EQ(out.size(), 1u); // all voxels at one spot: the first dart covers every one of them
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}
