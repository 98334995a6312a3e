// The dense trilinear interpolation grid: node counts and addressing, filling from scattered samples with the
// discarding modes, interpolated reads, refused sizes and damaged input; and the sample statistics it uses.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/geometry/line_geometry.h"
#include "core/utility/exceptions.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"
#include "core/utility/sampling/stochastics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace TrilinearInterpolationGridTest {
namespace {

using Merix::Core::TrilinearInterpolationGrid;
using Merix::Math::vec3f;
using Merix::Math::vec3i;

const vec3f kZero(0.0f, 0.0f, 0.0f);

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance = 1e-5f)
{
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(actual[axis], expected[axis], tolerance) << "axis " << axis;
}

TrilinearInterpolationGrid gridOf(TrilinearInterpolationGrid::SampleDiscarding mode)
{
    TrilinearInterpolationGrid grid;
    grid.m_sampleDiscarding = mode;
    return grid;
}

TEST(TrilinearInterpolationGridTest, ANewGridHoldsNothing)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    const TrilinearInterpolationGrid grid;
    EXPECT_EQ(grid.cellSize(), 0.10000000149011612);
    EXPECT_EQ(grid.inverseCellSize(), 1.0 / 0.10000000149011612);
    EXPECT_EQ(grid.totalNrOfCells(), 0);
    EXPECT_EQ(grid.boundingBox().min(), vec3f::filled(9999.0f));
    EXPECT_EQ(grid.boundingBox().max(), vec3f::filled(-9999.0f));
    EXPECT_EQ(grid.m_sampleDiscarding, TrilinearInterpolationGrid::StandardDeviation);
    EXPECT_EQ(grid.velocityAtPosition(vec3f::filled(9999.0f)), kZero);
    EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), kZero);
}

TEST(TrilinearInterpolationGridTest, NodeCountsRoundTheExtentToTheNearestNode)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    struct Case
    {
        float extent;
        int nodes;
    };
    for (const Case c : { Case { 0.24f, 3 }, Case { 0.26f, 4 }, Case { 0.0f, 1 }, Case { 0.1f, 2 } }) {
        SCOPED_TRACE(c.extent);
        TrilinearInterpolationGrid grid;
        grid.setCellSize(0.1);
        grid.fillGrid(kZero, vec3f(c.extent, 0.0f, 0.0f), {}, {});
        EXPECT_EQ(grid.nrOfCells(), vec3i(c.nodes, 1, 1));
        EXPECT_EQ(grid.byteSize(), std::size_t(c.nodes) * 12);
        for (const vec3f& value : grid.cellValues())
            EXPECT_EQ(value, kZero);
        // The upper corner lies one cell beyond the last node.
        EXPECT_FLOAT_EQ(grid.boundingBox().max()[0], float(c.nodes) * 0.1f);
    }

    TrilinearInterpolationGrid empty;
    empty.fillGrid({}, {});
    EXPECT_EQ(empty.nrOfCells(), vec3i(0, 0, 0));
    EXPECT_EQ(empty.byteSize(), 0u);
    EXPECT_EQ(empty.velocityAtPosition(kZero), kZero);
}

TEST(TrilinearInterpolationGridTest, AddressingFollowsTheNodeLattice)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    TrilinearInterpolationGrid grid;
    grid.setCellSize(0.5);
    grid.fillGrid(vec3f(-1.0f, 0.0f, 2.0f), vec3f(0.0f, 1.5f, 3.0f), {}, {});
    ASSERT_EQ(grid.nrOfCells(), vec3i(3, 4, 3));
    EXPECT_EQ(grid.gridCellId(vec3i(2, 1, 2)), 2 + 3 * 1 + 3 * 4 * 2);
    EXPECT_EQ(grid.computeCellCoordinate(vec3f(-0.3f, 1.4f, 2.5f)), vec3i(1, 2, 1));
    // Less than a cell below the lower corner truncates to 0.
    EXPECT_EQ(grid.computeCellCoordinate(vec3f(-1.2f, 0.0f, 2.0f)), vec3i(0, 0, 0));
    EXPECT_EQ(grid.positionOfCell(vec3i(2, 3, 1)), vec3f(0.0f, 1.5f, 2.5f));
    EXPECT_EQ(grid.computeCellId(vec3f(-0.3f, 1.4f, 2.5f)), grid.gridCellId(vec3i(1, 2, 1)));
    for (const vec3i& cell : { vec3i(-1, 0, 0), vec3i(3, 0, 0), vec3i(0, 4, 0), vec3i(0, 0, 3) })
        EXPECT_FALSE(grid.ccValid(cell));
    EXPECT_TRUE(grid.ccValid(vec3i(2, 3, 2)));
    // Positions that no int holds reach no node.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f })
        EXPECT_FALSE(grid.ccValid(grid.computeCellCoordinate(vec3f(bad, 0.0f, 2.0f))));

    Merix::Core::LineGeometry lines;
    grid.addUniformGridToLineGeometry(&lines);
    EXPECT_EQ(lines.vertices().size(), std::size_t(4 * 5 * 4));
    EXPECT_EQ(lines.vertices().front(), vec3f(-1.0f, 0.0f, 2.0f));
    EXPECT_EQ(lines.vertices().back(), vec3f(0.5f, 2.0f, 3.5f));
}

TEST(TrilinearInterpolationGridTest, SamplesGoToTheirNearestNodeWithDistanceWeights)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    // One sample: a single node holding its vector.
    {
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
        grid.fillGrid({ vec3f(1.0f, 2.0f, 3.0f) }, { vec3f(4.0f, -5.0f, 6.0f) });
        EXPECT_EQ(grid.nrOfCells(), vec3i(1, 1, 1));
        EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(4.0f, -5.0f, 6.0f));
        expectNear(grid.boundingBox().max() - grid.boundingBox().min(), vec3f::filled(0.1f), 1e-6f);
    }
    // A sample half a cell off on every axis weighs nothing against one on the node; a sample exactly halfway
    // along one axis goes to the lower node.
    {
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
        grid.fillGrid(kZero, vec3f(0.2f, 0.2f, 0.2f), { kZero, vec3f(0.05f, 0.05f, 0.05f), vec3f(0.15f, 0.2f, 0.2f) },
            { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 10.0f, 0.0f), vec3f(0.0f, 0.0f, 7.0f) });
        expectNear(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(1.0f, 0.0f, 0.0f), 1e-4f);
        EXPECT_EQ(grid.velocityAtCell(vec3i(1, 2, 2)), vec3f(0.0f, 0.0f, 7.0f));
        EXPECT_EQ(grid.velocityAtCell(vec3i(2, 2, 2)), kZero);
    }
    // Two samples of one node: the mean weighted by 1 - distance / half diagonal.
    {
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
        grid.setCellSize(1.0);
        const float quarter = 0.25f;
        grid.fillGrid(kZero, vec3f(2.0f, 2.0f, 2.0f), { kZero, vec3f(quarter, 0.0f, 0.0f) },
            { vec3f(2.0f, 0.0f, 0.0f), vec3f(0.0f, 2.0f, 0.0f) });
        const float w = 1.0f - quarter / 0.8660254f;
        expectNear(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(2.0f / (1.0f + w), 2.0f * w / (1.0f + w), 0.0f));
    }
}

TEST(TrilinearInterpolationGridTest, DiscardingModesDropOutlyingLengths)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    struct Case
    {
        const char* name;
        TrilinearInterpolationGrid::SampleDiscarding mode;
        float length;
        bool kept;
    };
    const Case cases[] = {
        { "fixed value at the limit", TrilinearInterpolationGrid::FixedValue, 200.0f, true },
        { "fixed value beyond", TrilinearInterpolationGrid::FixedValue, 200.001f, false },
        { "equal lengths", TrilinearInterpolationGrid::StandardDeviation, 3.0f, true },
        { "none", TrilinearInterpolationGrid::None, 1e6f, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrilinearInterpolationGrid grid = gridOf(c.mode);
        // Every sample on its own node, the last one under test; the others are of length 3.
        std::vector<vec3f> positions { kZero, vec3f(0.1f, 0.0f, 0.0f), vec3f(0.2f, 0.0f, 0.0f) };
        std::vector<vec3f> vectors { vec3f(3.0f, 0.0f, 0.0f), vec3f(0.0f, 3.0f, 0.0f), vec3f(0.0f, 0.0f, c.length) };
        grid.fillGrid(kZero, vec3f(0.2f, 0.0f, 0.0f), positions, vectors);
        EXPECT_EQ(grid.velocityAtCell(vec3i(2, 0, 0)), c.kept ? vectors[2] : kZero);
        EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), vectors[0]);
    }

    TrilinearInterpolationGrid grid;
    grid.m_allowedDeviationFactor = 1.0;
    Merix::Core::Stochastics::Statistics<float> statistics;
    statistics.m_Mean = 2.8f;
    statistics.m_StdDeviation = 3.6f;
    EXPECT_TRUE(grid.discardValue(10.0f, statistics));
    EXPECT_FALSE(grid.discardValue(1.0f, statistics));
    EXPECT_FALSE(grid.discardValue(6.3f, statistics));
}

TEST(TrilinearInterpolationGridTest, ReadsInterpolateTheEightSurroundingNodes)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
    grid.setCellSize(1.0);
    std::vector<vec3f> positions;
    std::vector<vec3f> vectors;
    vec3f mean = kZero;
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            for (int z = 0; z < 2; ++z) {
                positions.emplace_back(float(x), float(y), float(z));
                vectors.emplace_back(float(1 + x + 2 * y + 4 * z), float(-x), 1.0f);
                mean += vectors.back() * 0.125f;
            }
    grid.fillGrid(kZero, vec3f(2.0f, 2.0f, 2.0f), positions, vectors);
    ASSERT_EQ(grid.nrOfCells(), vec3i(3, 3, 3));
    expectNear(grid.velocityAtPosition(vec3f(1.0f, 1.0f, 0.0f)), vectors[6]);
    expectNear(grid.velocityAtPosition(vec3f(0.5f, 0.5f, 0.5f)), mean);
    // Just below the lower corner: the outside corners weigh in as zero vectors.
    expectNear(grid.velocityAtPosition(vec3f(-0.5f, 0.0f, 0.0f)), vectors[0] * 0.5f);
    // Coordinates -1 and n are outside.
    EXPECT_EQ(grid.velocityAtPosition(vec3f(-1.5f, 0.0f, 0.0f)), kZero);
    EXPECT_EQ(grid.velocityAtPosition(vec3f(0.0f, 3.2f, 0.0f)), kZero);
    EXPECT_EQ(grid.velocityAtPosition(vec3f(0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f)), kZero);
}

TEST(TrilinearInterpolationGridTest, TheIdPairsAndTheirRuns)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
    grid.setCellSize(1.0);
    grid.fillGrid(kZero, vec3f(3.0f, 0.0f, 0.0f), {}, {});
    const std::vector<vec3f> positions { vec3f(2.0f, 0.0f, 0.0f), kZero, vec3f(2.2f, 0.0f, 0.0f),
        vec3f(0.1f, 0.0f, 0.0f), vec3f(3.0f, 0.0f, 0.0f), vec3f(std::numeric_limits<float>::infinity(), 0.0f, 0.0f) };
    grid.buildIdPairVector(positions);
    ASSERT_EQ(grid.idPairs().size(), positions.size());
    for (std::size_t i = 1; i < positions.size(); ++i)
        EXPECT_LE(grid.idPairs()[i - 1].id, grid.idPairs()[i].id);
    EXPECT_EQ(grid.idPairs()[0].id, 0u);
    EXPECT_EQ(grid.idPairs()[4].id, 3u);
    EXPECT_EQ(grid.idPairs()[5].ref, 5u) << "a sample that reaches no node sorts last";

    std::vector<std::uint32_t> starts(positions.size());
    EXPECT_EQ(grid.streamCompaction(&starts), 4u);
    EXPECT_EQ(starts, (std::vector<std::uint32_t> { 0, 2, 4, 5, 6 }));
}

TEST(TrilinearInterpolationGridTest, DamagedInputIsReportedAndReachesNoNode)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    // Unequal lists: the soft assertion, and only the common length takes part.
    {
        Merix::Test::MessageCapture capture;
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::StandardDeviation);
        grid.fillGrid(kZero, vec3f(0.2f, 0.0f, 0.0f), { kZero, vec3f(0.1f, 0.0f, 0.0f), vec3f(0.2f, 0.0f, 0.0f) },
            { vec3f(1.0f, 0.0f, 0.0f) });
        EXPECT_EQ(grid.nrOfCells(), vec3i(3, 1, 1));
        EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(1.0f, 0.0f, 0.0f));
        EXPECT_EQ(grid.velocityAtCell(vec3i(2, 0, 0)), kZero);
        const std::vector<QString> infos = capture.texts(QtInfoMsg);
        ASSERT_EQ(infos.size(), 1u);
        for (const char* item : { "assertion failed:", "positions.size() == velocities.size()",
                 "src/core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid", "line", "25" })
            EXPECT_TRUE(infos[0].contains(QString::fromLatin1(item))) << item;
    }
    // Non-finite samples neither widen the box nor reach a node.
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
        grid.fillGrid({ vec3f(nan, 0.0f, 0.0f), kZero, vec3f(0.0f, -std::numeric_limits<float>::infinity(), 0.0f) },
            { vec3f(9.0f, 9.0f, 9.0f), vec3f(1.0f, 2.0f, 3.0f), vec3f(9.0f, 9.0f, 9.0f) });
        EXPECT_EQ(grid.nrOfCells(), vec3i(1, 1, 1));
        EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(1.0f, 2.0f, 3.0f));
    }
    // A box beyond 2^31 - 1 nodes is refused before anything changes.
    {
        TrilinearInterpolationGrid grid = gridOf(TrilinearInterpolationGrid::None);
        grid.fillGrid({ kZero }, { vec3f(1.0f, 0.0f, 0.0f) });
        for (const vec3f& max : { vec3f(200.0f, 200.0f, 200.0f), vec3f(1e30f, 0.0f, 0.0f),
                 vec3f(std::numeric_limits<float>::infinity(), 0.0f, 0.0f) }) {
            Merix::Test::MessageCapture capture;
            try {
                grid.fillGrid(kZero, max, {}, {});
                ADD_FAILURE() << "no refusal";
            } catch (const Merix::Core::GridSizeLimitException& error) {
                const QString text = QString::fromStdString(error.what());
                EXPECT_TRUE(text.contains("TrilinearInterpolationGrid")) << text.toStdString();
                EXPECT_TRUE(text.contains("2147483647")) << text.toStdString();
                EXPECT_TRUE(capture.contains(QtCriticalMsg, text));
            }
            EXPECT_EQ(grid.nrOfCells(), vec3i(1, 1, 1));
            EXPECT_EQ(grid.velocityAtCell(vec3i(0, 0, 0)), vec3f(1.0f, 0.0f, 0.0f));
        }
    }
}

TEST(TrilinearInterpolationGridTest, TheBaseInterpolatorMustBeOverridden)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    Merix::Core::TrilinearInterpolator interpolator(0.5f, vec3f(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(interpolator.scaledOffset(), vec3f(2.0f, 0.0f, 0.0f));
    try {
        interpolator.interpolate(vec3f(1.2f, 0.3f, 0.1f));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "TrilinearInterpolator::interpolationStep: Override it!");
    }
    // The eight weights sum to one.
    float sum = 0.0f;
    const vec3f local(0.3f, 1.75f, -0.4f);
    const vec3f localFloor(0.0f, 1.0f, -1.0f);
    for (int c = 0; c < 8; ++c)
        sum += Merix::Core::TrilinearInterpolator::computeWeight(vec3i(c >> 2, (c >> 1) & 1, c & 1), local, localFloor);
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

// ---- Sample statistics -------------------------------------------------------------------------------------------

TEST(SampleStatisticsTest, LengthStatisticsOfSamples)
{
    // Small inputs: a small team keeps the parallel passes quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    using Sample = std::pair<vec3f, vec3f>;
    struct Case
    {
        std::vector<float> lengths;
        float min, mean, max, variance, deviation;
    };
    const Case cases[] = {
        { { 1, 1, 1, 1, 10 }, 1.0f, 2.8f, 10.0f, 12.96f, 3.6f },
        { { 4, 4, 4 }, 4.0f, 4.0f, 4.0f, 0.0f, 0.0f },
        { {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        std::vector<Sample> samples;
        for (float length : c.lengths)
            samples.emplace_back(vec3f(length, -1.0f, 0.0f), vec3f(0.0f, 0.0f, -length));
        Merix::Core::Stochastics::Statistics<float> statistics;
        Merix::Core::Stochastics::calculateStatistics(samples, &statistics);
        EXPECT_FLOAT_EQ(statistics.m_Min, c.min);
        EXPECT_FLOAT_EQ(statistics.m_Mean, c.mean);
        EXPECT_FLOAT_EQ(statistics.m_Max, c.max);
        EXPECT_NEAR(statistics.m_Variance, c.variance, 1e-5f);
        EXPECT_NEAR(statistics.m_StdDeviation, c.deviation, 1e-6f);
    }
}

} // namespace
} // namespace TrilinearInterpolationGridTest
