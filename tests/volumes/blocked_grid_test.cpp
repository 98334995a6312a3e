#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/utility/exceptions.h"
#include "core/volumes/blocked_grid.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;

namespace {

using Grid3 = BlockedGrid<vec3f, 3>;
using Samples = std::vector<Grid3::PointSample>;

constexpr float kCell = 0.01f;
constexpr std::uint64_t kNoLimit = 1000000000ull;

void expectVecNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(actual[axis], expected[axis], tolerance) << "axis " << axis;
}

/// The kernel weight of one sample of radius r at the centre of `cell`.
float kernelWeight(const Grid3& grid, const vec3i& cell, const vec3f& sample, float r)
{
    vec3f centre;
    for (int axis = 0; axis < 3; ++axis)
        centre[axis]
            = grid.m_cellOrigin[axis] + static_cast<float>(cell[axis]) * grid.m_cellSize + grid.m_cellSize * 0.5f;
    const float d2 = (centre - sample).squaredLength();
    if (!(d2 < r * r))
        return 0.0f;
    const float w = 1.0f - d2 / (r * r);
    return w * w * w;
}

/// The cell whose centre lies nearest to p.
vec3i cellAt(const Grid3& grid, const vec3f& p)
{
    vec3i cell;
    for (int axis = 0; axis < 3; ++axis)
        cell[axis] = static_cast<int>(std::floor((p[axis] - grid.m_cellOrigin[axis]) / grid.m_cellSize));
    return cell;
}

class SingleSampleGrid : public ::testing::Test
{
protected:
    void build(const vec3f& defaultValue = vec3f(0.0f, 0.0f, 0.0f))
    {
        grid.m_defaultValue = defaultValue;
        grid.constructFromPointCloud(samples, 1, 3, kCell, kNoLimit, offset);
    }

    Samples samples { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 2.0f, 3.0f) } };
    vec3f offset { 0.5f, 0.0f, 0.0f };
    Grid3 grid;
};

TEST_F(SingleSampleGrid, StoresTheReachedBlocksAndInterpolatesValuePlusOffset)
{
    build();
    EXPECT_EQ(grid.m_numBlocks, vec3i(3, 3, 3));
    EXPECT_EQ(grid.m_numCells, vec3i(24, 24, 24));
    EXPECT_EQ(grid.m_blocks.size(), 20u);
    EXPECT_EQ(grid.m_blockIndex.size(), 27u);
    expectVecNear(grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f)), vec3f(1.5f, 2.0f, 3.0f), 1e-5f);
    // Every stored block has its entry 2i + 1 at its lattice place, every other entry is 0.
    std::size_t stored = 0;
    for (const auto& entry : grid.m_blockIndex)
        stored += entry.flag() ? 1 : 0;
    EXPECT_EQ(stored, 20u);
    for (std::size_t i = 0; i < grid.m_blocks.size(); ++i) {
        const vec3i p = grid.m_blocks[i].m_min;
        const auto entry = grid.m_blockIndex[(p[0] / 8) * 9 + (p[1] / 8) * 3 + p[2] / 8];
        EXPECT_EQ(entry.word(), 2u * i + 1u);
    }
}

TEST_F(SingleSampleGrid, ThinlyCoveredCellsFadeTowardsTheDefaultSetBeforeConstruction)
{
    const vec3f defaultValue(10.0f, -4.0f, 7.0f);
    build(defaultValue);
    const float r = 0.5f * 4.0f * 4.0f * kCell; // no other sample: the largest radius, 8 cells
    const vec3f value(1.5f, 2.0f, 3.0f);

    const vec3i thin = cellAt(grid, vec3f(0.065f, 0.005f, 0.005f));
    const float w = kernelWeight(grid, thin, samples[0].first, r);
    ASSERT_GT(w, 0.0f);
    ASSERT_LT(w, 0.5f);
    expectVecNear(grid.lookup_cell(thin), value * (2.0f * w) + defaultValue * (1.0f - 2.0f * w), 1e-4f);

    const vec3i thick = cellAt(grid, vec3f(0.005f, 0.005f, 0.005f));
    ASSERT_GE(kernelWeight(grid, thick, samples[0].first, r), 0.5f);
    expectVecNear(grid.lookup_cell(thick), value, 1e-5f);

    // A default changed afterwards reaches only the border and the cells no sample reaches.
    const vec3f stored = grid.lookup_cell(thin);
    grid.m_defaultValue = vec3f(-1.0f, -1.0f, -1.0f);
    EXPECT_EQ(grid.lookup_cell(thin), stored);
    EXPECT_EQ(grid.lookup_trilinear(vec3f(0.2f, 0.0f, 0.0f)), grid.m_defaultValue);
    // A stored cell that no sample reaches took the default of its construction; a block without values
    // answers the current one.
    EXPECT_EQ(grid.lookup_cell(vec3i(9, 9, 23)), defaultValue);
    EXPECT_EQ(grid.lookup_cell(vec3i(23, 23, 23)), grid.m_defaultValue);
}

TEST_F(SingleSampleGrid, BlockLimitIsInclusiveAndARefusedLatticeLeavesAnEmptyGrid)
{
    Grid3 exact;
    exact.constructFromPointCloud(samples, 1, 3, kCell, 27, offset);
    EXPECT_EQ(exact.m_blocks.size(), 20u);

    build();
    expectCriticalThrow<GridSizeLimitException>([&] { grid.constructFromPointCloud(samples, 1, 3, kCell, 26, offset); },
        "[VectorFieldGrid] Estimated number of grid cells (27) exceeds user-specified limit (26). Grid can't be "
        "generated.");
    EXPECT_TRUE(grid.m_blocks.empty());
    EXPECT_TRUE(grid.m_blockIndex.empty());
    // The counts still describe the earlier lattice, but nothing reads the emptied arrays.
    EXPECT_EQ(grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f)), grid.m_defaultValue);
    EXPECT_EQ(grid.lookup_cell(vec3i(9, 9, 9)), grid.m_defaultValue);

    expectCriticalThrow<GridSizeLimitException>([&] { grid.constructFromPointCloud(samples, 1, 3, kCell, 0, offset); },
        "[VectorFieldGrid] Estimated number of grid cells (27) exceeds user-specified limit (0). Grid can't be "
        "generated.");
}

TEST_F(SingleSampleGrid, EveryLookupAfterClearGivesTheDefault)
{
    build(vec3f(4.0f, 5.0f, 6.0f));
    ASSERT_GT(grid.byteSize(), 0u);
    grid.clear();
    EXPECT_EQ(grid.byteSize(), 0u);
    EXPECT_EQ(grid.m_numBlocks, vec3i(3, 3, 3)); // geometry is kept
    EXPECT_EQ(grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f)), vec3f(4.0f, 5.0f, 6.0f));
    EXPECT_EQ(grid.lookup_cell(vec3i(9, 9, 9)), vec3f(4.0f, 5.0f, 6.0f));
}

TEST_F(SingleSampleGrid, QueriesOutsideTheOutermostCellCentresGiveTheDefault)
{
    build(vec3f(9.0f, 9.0f, 9.0f));
    const float lo = grid.m_cellOrigin[0] + 0.5f * kCell;
    const float hi = grid.m_cellOrigin[0] + (static_cast<float>(grid.m_numCells[0]) - 0.5f) * kCell;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const vec3f outside[] = {
        vec3f(lo - 0.001f, 0.0f, 0.0f),
        vec3f(0.0f, hi + 0.001f, 0.0f),
        vec3f(0.0f, 0.0f, hi), // exactly on the upper outermost centre: excluded
        vec3f(nan, 0.0f, 0.0f),
        vec3f(0.0f, 0.0f, nan),
        vec3f(1e30f, 0.0f, 0.0f),
        vec3f(-1e30f, 0.0f, 0.0f),
        vec3f(0.0f, inf, 0.0f),
    };
    for (const vec3f& q : outside)
        EXPECT_EQ(grid.lookup_trilinear(q), grid.m_defaultValue) << q[0] << " " << q[1] << " " << q[2];
}

TEST_F(SingleSampleGrid, TrilinearLookupEqualsThePerCellBlendBitForBitAcrossBlockBorders)
{
    // 20 of the 27 blocks hold values, so the eight cells around a query lie in one block, in two to eight
    // blocks, and partly in blocks without values. Every interpolating cell is visited once, at a random
    // place inside it; the lookup must equal the blend of the eight `lookup_cell` values in corner order.
    build(vec3f(10.0f, -4.0f, 7.0f));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> inside(0.05f, 0.95f);
    const auto bits = [](const vec3f& v) {
        return std::array<std::uint32_t, 3> { std::bit_cast<std::uint32_t>(v[0]), std::bit_cast<std::uint32_t>(v[1]),
            std::bit_cast<std::uint32_t>(v[2]) };
    };
    int straddling = 0, mixed = 0, compared = 0;
    const int last = grid.m_numCells[0] - 1;
    for (int i = 0; i < last; ++i)
        for (int j = 0; j < last; ++j)
            for (int k = 0; k < last; ++k) {
                vec3f q;
                const int cell[3] = { i, j, k };
                for (int axis = 0; axis < 3; ++axis)
                    q[axis] = grid.m_cellOrigin[axis]
                        + (static_cast<float>(cell[axis]) + 0.5f + inside(random)) * grid.m_cellSize;
                const vec3f u
                    = (q - vec3f::filled(0.5f * grid.m_cellSize) - grid.m_cellOrigin) * grid.m_inverseCellSize;
                const vec3i base(static_cast<int>(std::floor(u[0])), static_cast<int>(std::floor(u[1])),
                    static_cast<int>(std::floor(u[2])));
                ASSERT_TRUE(
                    base[0] >= 0 && base[0] < last && base[1] >= 0 && base[1] < last && base[2] >= 0 && base[2] < last);
                const vec3f f = u - vec3f(float(base[0]), float(base[1]), float(base[2]));
                vec3f expected(0.0f, 0.0f, 0.0f);
                bool stored = false, empty = false;
                for (int c = 0; c < 8; ++c) {
                    const vec3i d((c >> 2) & 1, (c >> 1) & 1, c & 1);
                    const float w = (d[0] ? f[0] : 1 - f[0]) * (d[1] ? f[1] : 1 - f[1]) * (d[2] ? f[2] : 1 - f[2]);
                    expected += grid.lookup_cell(base + d) * w;
                    const vec3i b = (base + d) / 8;
                    (grid.m_blockIndex[b[0] * 9 + b[1] * 3 + b[2]].flag() ? stored : empty) = true;
                }
                straddling += (base[0] % 8 == 7 || base[1] % 8 == 7 || base[2] % 8 == 7) ? 1 : 0;
                mixed += (stored && empty) ? 1 : 0;
                ++compared;
                ASSERT_EQ(bits(grid.lookup_trilinear(q)), bits(expected)) << "cell " << i << " " << j << " " << k;
            }
    EXPECT_EQ(compared, 23 * 23 * 23);
    EXPECT_GT(straddling, 0);
    EXPECT_GT(mixed, 0);
}

TEST(BlockedGrid, ZeroSamplesGiveOneBlockPerAxisAndTheDefaultEverywhere)
{
    Grid3 grid;
    grid.m_defaultValue = vec3f(1.0f, 2.0f, 3.0f);
    const Samples none;
    grid.constructFromPointCloud(none, 0, 3, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(grid.m_numBlocks, vec3i(1, 1, 1));
    EXPECT_TRUE(grid.m_blocks.empty());
    ASSERT_EQ(grid.m_blockIndex.size(), 1u);
    const vec3f inside = grid.m_cellOrigin + vec3f(0.03f, 0.03f, 0.03f);
    EXPECT_EQ(grid.lookup_trilinear(inside), grid.m_defaultValue);
    EXPECT_EQ(grid.lookup_cell(vec3i(3, 3, 3)), grid.m_defaultValue);
}

TEST(BlockedGrid, TwoSamplesAtOnePositionGetTheSmallestRadius)
{
    Grid3 grid;
    const Samples twins { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f) },
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f) } };
    grid.constructFromPointCloud(twins, 2, 3, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    const float r = 2.0f * kCell; // 4.0 x 0.5 x one cell
    // Beside the sample each twin weighs below 0.25, so the cell is faded; with the largest radius it would not be.
    const vec3i beside = cellAt(grid, vec3f(0.015f, 0.005f, 0.005f));
    const float w = 2.0f * kernelWeight(grid, beside, twins[0].first, r);
    ASSERT_GT(w, 0.0f);
    ASSERT_LT(w, 0.5f);
    expectVecNear(grid.lookup_cell(beside), vec3f(1.0f, 1.0f, 1.0f) * (2.0f * w), 1e-5f);
    // Beyond two cells nothing reaches.
    EXPECT_EQ(grid.lookup_cell(cellAt(grid, vec3f(0.035f, 0.005f, 0.005f))), vec3f(0.0f, 0.0f, 0.0f));
}

TEST(BlockedGrid, CountOutsideTheListIsRefusedWithTheGridUnchanged)
{
    Grid3 grid;
    const Samples samples { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 2.0f, 3.0f) } };
    grid.constructFromPointCloud(samples, 1, 3, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    const vec3f before = grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f));
    for (int count : { -1, 2, std::numeric_limits<int>::max() }) {
        expectCriticalThrow<std::invalid_argument>(
            [&] { grid.constructFromPointCloud(samples, count, 3, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f)); },
            "[BlockedGrid::constructFromPointCloud] Sample count " + std::to_string(count)
                + " lies outside the list of 1 samples.");
        EXPECT_EQ(grid.m_blocks.size(), 20u);
        EXPECT_EQ(grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f)), before);
    }
}

TEST(BlockedGrid, UncomputableLatticesAreRefusedWithTheLargestEstimate)
{
    const std::string text = "[VectorFieldGrid] Estimated number of grid cells (18446744073709551615) exceeds "
                             "user-specified limit (18446744073709551615). Grid can't be generated.";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Samples one { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) } };
    const Samples far { { vec3f(-3e38f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) },
        { vec3f(3e38f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) } };
    const Samples wide { { vec3f(-1e6f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) },
        { vec3f(1e6f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) } };
    struct Case
    {
        const Samples* samples;
        float cellSize;
    };
    const Case cases[]
        = { { &one, 0.0f }, { &one, -0.01f }, { &one, nan }, { &one, inf }, { &far, kCell }, { &wide, 1e-6f } };
    for (const Case& c : cases) {
        Grid3 grid;
        expectCriticalThrow<GridSizeLimitException>(
            [&] {
                grid.constructFromPointCloud(*c.samples, static_cast<int>(c.samples->size()), 3, c.cellSize,
                    std::numeric_limits<std::uint64_t>::max(), vec3f(0.0f, 0.0f, 0.0f));
            },
            text);
        EXPECT_EQ(grid.lookup_trilinear(vec3f(0.0f, 0.0f, 0.0f)), grid.m_defaultValue);
    }
}

TEST(BlockedGrid, LevelsAreClampedToOneToThirtyOne)
{
    const Samples one { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) } };
    Grid3 clampedLow, levelOne;
    clampedLow.constructFromPointCloud(one, 1, -5, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    levelOne.constructFromPointCloud(one, 1, 1, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(clampedLow.m_numBlocks, levelOne.m_numBlocks);
    EXPECT_EQ(clampedLow.m_blocks.size(), levelOne.m_blocks.size());

    // 2^30 cells of spacing: a pad of 2^31 cells, far beyond the int range of the cell counts.
    Grid3 high;
    const MessageCapture quiet;
    EXPECT_THROW(
        high.constructFromPointCloud(one, 1, 100, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f)), GridSizeLimitException);
}

TEST(BlockedGrid, TrilinearLookupBlendsTheEightSurroundingCells)
{
    // A jittered lattice covering a cube densely; queries spread over it and its border.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> jitter(-0.002f, 0.002f);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Samples samples;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k)
                samples.push_back(
                    { vec3f(i * 0.02f + jitter(random), j * 0.02f + jitter(random), k * 0.02f + jitter(random)),
                        vec3f(value(random), value(random), value(random)) });
    Grid3 grid;
    grid.m_defaultValue = vec3f(5.0f, 5.0f, 5.0f);
    grid.constructFromPointCloud(
        samples, static_cast<int>(samples.size()), 3, kCell, kNoLimit, vec3f(0.1f, 0.2f, 0.3f));

    std::uniform_real_distribution<float> where(-0.15f, 0.3f);
    for (int n = 0; n < 200; ++n) {
        const vec3f q(where(random), where(random), where(random));
        const vec3f u = (q - vec3f::filled(0.5f * grid.m_cellSize) - grid.m_cellOrigin) * grid.m_inverseCellSize;
        const vec3i base(
            static_cast<int>(std::floor(u[0])), static_cast<int>(std::floor(u[1])), static_cast<int>(std::floor(u[2])));
        bool inside = true;
        for (int axis = 0; axis < 3; ++axis)
            inside = inside && base[axis] >= 0 && base[axis] < grid.m_numCells[axis] - 1;
        if (!inside) {
            EXPECT_EQ(grid.lookup_trilinear(q), grid.m_defaultValue);
            continue;
        }
        const vec3f f = u - vec3f(float(base[0]), float(base[1]), float(base[2]));
        vec3f expected(0.0f, 0.0f, 0.0f);
        for (int c = 0; c < 8; ++c) {
            const vec3i d((c >> 2) & 1, (c >> 1) & 1, c & 1);
            const float w = (d[0] ? f[0] : 1 - f[0]) * (d[1] ? f[1] : 1 - f[1]) * (d[2] ? f[2] : 1 - f[2]);
            expected += grid.lookup_cell(base + d) * w;
        }
        expectVecNear(grid.lookup_trilinear(q), expected, 1e-5f);
    }
}

TEST(BlockedGrid, VerboseConstructionReportsItsPhases)
{
    const Samples one { { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) } };
    Grid3 grid;
    grid.m_verbose = true;
    MessageCapture capture;
    grid.constructFromPointCloud(one, 1, 3, kCell, kNoLimit, vec3f(0.0f, 0.0f, 0.0f));
    const auto texts = capture.texts(QtInfoMsg);
    const QString prefix = "[BlockedGrid::constructFromPointCloud] ";
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], prefix + "Constructing air flow field from 1 sample points.");
    EXPECT_TRUE(texts[1].startsWith(prefix + "Building the BVH took ") && texts[1].endsWith(" ms."));
    EXPECT_TRUE(texts[2].startsWith(prefix + "Distance computations took ") && texts[2].endsWith(" ms."));
    EXPECT_EQ(texts[3], prefix + "Recomputed bounding volumes.");
    EXPECT_EQ(texts[4], prefix + "Num subdivided blocks: 20");
    EXPECT_EQ(texts[5], prefix + "Memory consumption: " + QString::number(grid.byteSize()));
}

} // namespace
