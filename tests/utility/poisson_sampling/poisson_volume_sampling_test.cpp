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

/// The parallel sampler's procedure written plainly on one thread through the grid's own queries: pre-split,
/// existing samples, batches of 1024 darts evaluated against the grid as it stood, merged in task order.
std::vector<vec3f> plainFastSamples(const std::vector<Voxel>& voxels, float radius, float voxelSize,
    const std::vector<vec3f>& existing, const std::shared_ptr<DartGrid>& grid)
{
    PoissonVolumeSampling sampler(grid);
    float edge = voxelSize / radius;
    int halvings = 0;
    while (edge > 0.57735026f) {
        edge *= 0.5f;
        ++halvings;
    }
    std::vector<vec3f> subVoxels;
    for (const Voxel& voxel : voxels) {
        const int n = 1 << (halvings + voxel.m_level);
        const vec3f base(voxel.m_position[0] / radius, voxel.m_position[1] / radius, voxel.m_position[2] / radius);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k)
                    subVoxels.push_back(base + vec3f(float(i), float(j), float(k)) * edge);
    }
    std::vector<vec3f> out;
    for (const vec3f& sample : existing) {
        const vec3f p(sample[0] / radius, sample[1] / radius, sample[2] / radius);
        if (!grid->conflicts(p, 0.99f)) {
            grid->insert(p);
            out.push_back(p);
        }
    }
    PoissonVolumeSampling::Engine engine(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    PoissonVolumeSampling::VoxelQueue queue;
    std::vector<vec3f> near;
    while (!subVoxels.empty()) {
        std::vector<PoissonVolumeSampling::DartTask> tasks;
        while (tasks.size() < 1024 && !subVoxels.empty()) {
            const std::size_t index = std::uniform_int_distribution<std::size_t>(0, subVoxels.size() - 1)(engine);
            const float oz = uniform(engine);
            const float oy = uniform(engine);
            const float ox = uniform(engine);
            tasks.emplace_back(Voxel(subVoxels[index], 4), vec3f(ox, oy, oz));
            subVoxels[index] = subVoxels.back();
            subVoxels.pop_back();
        }
        std::vector<vec3f> found;
        for (const PoissonVolumeSampling::DartTask& task : tasks) {
            const vec3f centre = task.m_voxel.m_position + vec3f::filled(0.5f * edge);
            near.clear();
            grid->forEachNear(centre, [&](const vec3f& p) {
                if ((p - centre).squaredLength() < 1.0001f)
                    near.push_back(p);
            });
            queue.clear();
            queue.push({ task.m_voxel, edge });
            vec3f result;
            if (sampler.findSamplePosition(queue, near, task.m_offset, *grid, result))
                found.push_back(result);
        }
        std::vector<vec3f> accepted;
        for (const vec3f& candidate : found) {
            bool drop = false;
            for (const vec3f& p : accepted) {
                double sum = 0.0;
                for (int a = 0; a < 3; ++a)
                    sum += (double(p[a]) - double(candidate[a])) * (double(p[a]) - double(candidate[a]));
                drop = drop || sum < 0.99;
            }
            if (drop)
                continue;
            accepted.push_back(candidate);
            out.push_back(candidate);
            grid->insert(candidate);
        }
    }
    for (vec3f& p : out)
        p *= radius;
    return out;
}

} // namespace

TEST(PoissonVolumeSampling, FastSamplesFollowThePlainProcedureExactly)
{
    // A compact block with a coarser voxel and a hole, points seeded into the grid, existing samples (one
    // dropped); a sparse pair of far-apart voxels; and voxels so large that darts refine down several levels.
    struct Case
    {
        const char* name;
        std::vector<Voxel> voxels;
        float radius;
        float voxelSize;
        std::vector<vec3f> existing;
        std::vector<vec3f> seeded; // radius units
    };
    std::vector<Voxel> holed;
    for (const Voxel& voxel : voxelBlock(4, 0.05f, vec3f(0.3f, -0.2f, 0.1f)))
        if (std::abs(voxel.m_position[0] - 0.4f) > 0.01f || std::abs(voxel.m_position[1] + 0.1f) > 0.01f)
            holed.push_back(voxel);
    holed.emplace_back(vec3f(0.5f, -0.2f, 0.1f), std::uint8_t { 1 });
    std::vector<Voxel> slab;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 2; ++k)
                slab.emplace_back(vec3f(float(i), float(j), float(k)) * 0.05f, std::uint8_t { 0 });
    const std::vector<Case> cases {
        { "compact", holed, 0.02f, 0.05f,
            { vec3f(0.41f, -0.1f, 0.2f), vec3f(0.415f, -0.1f, 0.2f), vec3f(0.45f, 0.0f, 0.15f) },
            { vec3f(0.4f, -0.15f, 0.12f) / 0.02f } },
        { "sparse", { Voxel(vec3f(0.0f, 0.0f, 0.0f), 0), Voxel(vec3f(40.0f, -30.0f, 20.0f), 0) }, 0.02f, 0.05f, {},
            {} },
        { "coarse", voxelBlock(2, 0.05f), 0.037f, 0.05f, {}, { vec3f(0.5f, 0.5f, 0.5f) } },
        // Wide and thin: late batches accept few samples, so several batches are evaluated together and the
        // darts that samples of earlier batches of the same round reach must be evaluated again.
        { "slab", slab, 0.037f, 0.05f, { vec3f(0.3f, 0.3f, 0.05f) }, { vec3f(0.9f, 0.2f, 0.03f) / 0.037f } },
    };
    for (const Case& c : cases) {
        auto plainGrid = std::make_shared<DartGrid>();
        auto grid = std::make_shared<DartGrid>();
        for (const vec3f& p : c.seeded) {
            plainGrid->insert(p);
            grid->insert(p);
        }
        const std::vector<vec3f> expected = plainFastSamples(c.voxels, c.radius, c.voxelSize, c.existing, plainGrid);
        ASSERT_GT(expected.size(), 20u) << c.name;
        for (int threads : { 1, 3 }) {
            Merix::Test::MaxThreadsGuard guard(threads);
            auto fresh = std::make_shared<DartGrid>();
            for (const vec3f& p : c.seeded)
                fresh->insert(p);
            PoissonVolumeSampling sampler(fresh);
            std::vector<vec3f> out;
            sampler.sampleVoxelsFast(c.voxels, c.radius, c.voxelSize, c.existing, out, false);
            EXPECT_TRUE(samePoints(out, expected))
                << c.name << ", " << threads << " threads: " << out.size() << " samples against " << expected.size();
            EXPECT_EQ(fresh->size(), plainGrid->size()) << c.name;
        }
    }
}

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
