// The line list's colour, box, arrow, grid, polyline and transform operations: the vertex and line orders callers
// rely on, the change flag, the refusals that leave the list as it was, and the tracer's placed copy.

#include "common/expect_critical.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Math::vec4f;
using Merix::Test::expectCriticalThrow;

namespace {

std::vector<std::pair<std::uint32_t, std::uint32_t>> linesOf(const LineGeometry& lines)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t k = 0; k + 1 < lines.indices().size(); k += 2)
        pairs.emplace_back(lines.indices()[k], lines.indices()[k + 1]);
    return pairs;
}

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

using LinePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

/// An observer registered on `lines` with its flag lowered.
std::shared_ptr<DirtyFlag::Observer> quietObserver(LineGeometry& lines)
{
    auto observer = std::make_shared<DirtyFlag::Observer>();
    lines.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    return observer;
}

} // namespace

namespace Merix::Core {

struct LineGeometryAccess
{
    static std::vector<std::uint32_t>& indices(LineGeometry& lines) { return lines.m_Indices; }
};

} // namespace Merix::Core

TEST(LineGeometry, ANewListIsAnEmptyLineDrawableUntilItHoldsASegment)
{
    LineGeometry lines;
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(lines.getType(), 1);
    EXPECT_EQ(lines.currentColor(), Color32(0, 0, 0, 255));
    EXPECT_EQ(lines.lineWidth(), 1.0f);
    EXPECT_EQ(lines.secondDisplayValue(), 10.0f);

    lines.addLine(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f));
    EXPECT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.colors(), std::vector<Color32>(2, Color32(0, 0, 0, 255)));
    lines.clear();
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(lines.vertices().empty());
    EXPECT_TRUE(lines.colors().empty());
}

TEST(LineGeometry, EveryAppendingCallMarksTheFlagAndNothingElseDoes)
{
    const AABB box(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
    const std::vector<vec3f> two = { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) };
    struct Case
    {
        std::string name;
        std::function<void(LineGeometry&)> call;
        bool marks;
    };
    const std::vector<Case> cases = {
        { "line", [](LineGeometry& l) { l.addLine(vec3f(0, 0, 0), vec3f(1, 0, 0)); }, true },
        { "two-colour line", [](LineGeometry& l) { l.addLine(vec3f(0, 0, 0), vec3f(1, 0, 0), Color32(), Color32()); },
            true },
        { "polyline", [&](LineGeometry& l) { l.addLine(two, std::vector<Color32>(2)); }, true },
        { "box", [&](LineGeometry& l) { l.addAABB(box); }, true },
        { "oriented box", [&](LineGeometry& l) { l.addOBB(OBB(box)); }, true },
        { "arrow", [](LineGeometry& l) { l.addArrow(vec3f(0, 0, 0), vec3f(0, 1, 0), 0.1f, 0.1f); }, true },
        { "grid", [](LineGeometry& l) { l.addUniformGrid(vec3f(0, 0, 0), vec3i(1, 2, 1), 0.5f); }, true },
        { "empty grid", [](LineGeometry& l) { l.addUniformGrid(vec3f(0, 0, 0), vec3i(1, -1, 1), 0.5f); }, true },
        { "point", [](LineGeometry& l) { l.addPoint(vec3f(1, 2, 3)); }, false },
        { "box edges only", [](LineGeometry& l) { l.addBoxLineIndices(0); }, false },
        { "colour", [](LineGeometry& l) { l.setCurrentColor(vec3f(1, 0, 0)); }, false },
        { "clear", [](LineGeometry& l) { l.clear(); }, false },
        { "transform", [](LineGeometry& l) { l.transformVertices(Merix::Math::matrix44f()); }, false },
    };
    for (const Case& c : cases) {
        LineGeometry lines;
        lines.addAABB(box);
        const auto observer = quietObserver(lines);
        c.call(lines);
        EXPECT_EQ(observer->m_Dirty, c.marks) << c.name;
    }

    // A point is not part of the list.
    LineGeometry lines;
    lines.addPoint(vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(lines.vertices().empty());
}

TEST(LineGeometryColor, ComponentsAreTruncatedAndKeptWithinAByte)
{
    struct Case
    {
        float component;
        std::uint8_t byte;
    };
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // Below 0 and NaN settle at 0 instead of an undefined conversion; infinity is limited like 1.5.
    for (const Case& c : { Case { 0.0f, 0 }, Case { 0.5f, 127 }, Case { 0.999f, 254 }, Case { 1.0f, 255 },
             Case { 1.5f, 255 }, Case { 1e10f, 255 }, Case { kInfinity, 255 }, Case { -0.5f, 0 }, Case { -1e10f, 0 },
             Case { -kInfinity, 0 }, Case { std::nanf(""), 0 } })
        EXPECT_EQ(LineGeometry::clampColor(c.component), c.byte) << c.component;

    LineGeometry lines;
    EXPECT_EQ(lines.currentColor(), Color32(0, 0, 0, 255));
    lines.setCurrentColor(vec3f(1.5f, 0.5f, 0.999f));
    EXPECT_EQ(lines.currentColor(), Color32(255, 127, 254, 255));
    lines.setCurrentColor(vec4f(0.2f, 0.4f, 0.6f, 0.5f));
    EXPECT_EQ(lines.currentColor(), Color32(51, 102, 153, 127));
    lines.clear();
    EXPECT_EQ(lines.currentColor(), Color32(51, 102, 153, 127)) << "clear keeps the current colour";
    lines.setCurrentColor(vec4f(std::nanf(""), -2.0f, 0.25f, -0.0f));
    EXPECT_EQ(lines.currentColor(), Color32(0, 0, 63, 0));

    // A two-colour segment leaves the current colour at its second colour, so a following box draws in it.
    lines.addLine(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), Color32(1, 2, 3, 4), Color32(5, 6, 7, 8));
    EXPECT_EQ(lines.colors(), std::vector<Color32>({ Color32(1, 2, 3, 4), Color32(5, 6, 7, 8) }));
    EXPECT_EQ(lines.currentColor(), Color32(5, 6, 7, 8));
    lines.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
    EXPECT_EQ(lines.colors().back(), Color32(5, 6, 7, 8));
}

TEST(LineGeometryBox, CornersByBitsAndTwelveEdgesOffsetByTheBase)
{
    LineGeometry lines;
    auto observer = std::make_shared<DirtyFlag::Observer>();
    lines.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    lines.setCurrentColor(vec3f(0.0f, 1.0f, 0.0f));
    lines.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 2.0f, 3.0f)));
    EXPECT_TRUE(observer->m_Dirty);

    const std::vector<vec3f> corners
        = { { 0, 0, 0 }, { 0, 0, 3 }, { 0, 2, 0 }, { 0, 2, 3 }, { 1, 0, 0 }, { 1, 0, 3 }, { 1, 2, 0 }, { 1, 2, 3 } };
    EXPECT_EQ(lines.vertices(), corners);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = { { 0, 1 }, { 0, 2 }, { 0, 4 }, { 1, 3 },
        { 1, 5 }, { 2, 3 }, { 2, 6 }, { 3, 7 }, { 4, 5 }, { 4, 6 }, { 5, 7 }, { 6, 7 } };
    EXPECT_EQ(linesOf(lines), edges);
    for (const Color32& color : lines.colors())
        EXPECT_EQ(color, Color32(0, 255, 0, 255));

    lines.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
    const auto all = linesOf(lines);
    ASSERT_EQ(all.size(), 24u);
    for (std::size_t k = 0; k < 12; ++k)
        EXPECT_EQ(all[12 + k], std::make_pair(edges[k].first + 8, edges[k].second + 8));
}

TEST(LineGeometryArrow, ShaftThenThreeHeadLinesAThirdOfATurnApart)
{
    struct Case
    {
        vec3f from;
        vec3f to;
        std::vector<vec3f> head;
    };
    const std::vector<Case> cases = {
        { { 0, 0, 0 }, { 1, 0, 0 }, { { 0.8f, 0.0f, 0.1f }, { 0.8f, -0.0866f, -0.05f }, { 0.8f, 0.0866f, -0.05f } } },
        // Along z the perpendicular comes from the x axis; the head is twice as long behind a tip at 2.
        { { 0, 0, 0 }, { 0, 0, 2 }, { { 0.0f, 0.1f, 1.8f } } },
    };
    for (const Case& c : cases) {
        LineGeometry lines;
        lines.addArrow(c.from, c.to, 0.1f, 0.2f);
        ASSERT_EQ(lines.vertices().size(), 5u);
        EXPECT_EQ(lines.vertices()[0], c.from);
        EXPECT_EQ(lines.vertices()[1], c.to);
        for (std::size_t k = 0; k < c.head.size(); ++k)
            expectNear(lines.vertices()[2 + k], c.head[k], 1e-4f);
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected
            = { { 0, 1 }, { 1, 2 }, { 1, 3 }, { 1, 4 } };
        EXPECT_EQ(linesOf(lines), expected);
    }
}

TEST(LineGeometryArrow, WithoutLengthTheShaftStaysAndNothingIsMarked)
{
    LineGeometry lines;
    auto observer = std::make_shared<DirtyFlag::Observer>();
    lines.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    const vec3f p(1.0f, 2.0f, 3.0f);
    expectCriticalThrow<std::domain_error>(
        [&] { lines.addArrow(p, p, 0.1f, 0.2f); }, "Normalizing a zero vector is undefined");
    EXPECT_EQ(lines.vertices().size(), 2u);
    EXPECT_EQ(lines.indices().size(), 2u);
    EXPECT_FALSE(observer->m_Dirty);
}

TEST(LineGeometryTransform, VerticesMoveColoursAndLinesStay)
{
    LineGeometry lines;
    lines.setCurrentColor(vec3f(1.0f, 0.0f, 0.0f));
    lines.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
    const std::vector<vec3f> before = lines.vertices();
    const auto beforeLines = linesOf(lines);
    Merix::Math::matrix44f move;
    move(0, 3) = 1.0f;
    move(1, 3) = 2.0f;
    move(2, 3) = 3.0f;
    lines.transformVertices(move);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(lines.vertices()[i], before[i] + vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(linesOf(lines), beforeLines);
    EXPECT_EQ(lines.colors().front(), Color32(255, 0, 0, 255));
}

TEST(LineGeometry, APolylineJoinsConsecutivePointsInTheirOwnColours)
{
    LineGeometry lines;
    lines.setCurrentColor(vec3f(0.0f, 0.0f, 1.0f));
    lines.addLine(vec3f(9.0f, 9.0f, 9.0f), vec3f(8.0f, 8.0f, 8.0f), Color32(1, 1, 1, 1), Color32(2, 2, 2, 2));
    const auto observer = quietObserver(lines);

    const std::vector<vec3f> points = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f) };
    const std::vector<Color32> colours = { Color32(255, 0, 0, 255), Color32(0, 255, 0, 255), Color32(0, 0, 255, 9) };
    lines.addLine(points, colours);
    // Indices continue after the vertices already there.
    EXPECT_EQ(linesOf(lines), LinePairs({ { 0, 1 }, { 2, 3 }, { 3, 4 } }));
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(lines.vertices()[2 + i], points[i]);
        EXPECT_EQ(lines.colors()[2 + i], colours[i]);
    }
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_EQ(lines.currentColor(), Color32(2, 2, 2, 2)) << "a polyline leaves the current colour alone";

    lines.addLine({ points[0], points[2] }, { colours[0], colours[2] });
    EXPECT_EQ(linesOf(lines).size(), 4u) << "two points make exactly one line";
}

TEST(LineGeometry, ARefusedPolylineLeavesTheListAsItWas)
{
    const vec3f p(1.0f, 2.0f, 3.0f);
    const Color32 c(0, 0, 0, 255);
    struct Case
    {
        std::vector<vec3f> points;
        std::vector<Color32> colors;
        std::string message;
    };
    const std::string sizes = "positions and colors must have the same size!";
    const std::string tooFew = "At least two vertices must be provided!";
    // The sizes are compared before the point count.
    const std::vector<Case> cases = { { { p }, { c }, tooFew }, { {}, {}, tooFew }, { { p, p, p }, { c, c }, sizes },
        { { p }, { c, c }, sizes } };
    for (const Case& k : cases) {
        LineGeometry lines;
        lines.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
        const std::vector<vec3f> vertices = lines.vertices();
        const std::vector<std::uint32_t> indices = lines.indices();
        const auto observer = quietObserver(lines);
        expectCriticalThrow<std::runtime_error>([&] { lines.addLine(k.points, k.colors); }, k.message);
        EXPECT_EQ(lines.vertices(), vertices);
        EXPECT_EQ(lines.colors().size(), vertices.size());
        EXPECT_EQ(lines.indices(), indices);
        EXPECT_FALSE(observer->m_Dirty);
    }
}

TEST(LineGeometryBox, AnOrientedBoxTakesItsCornersInBitOrderAndTheBoxEdges)
{
    const OBB box(vec3f(1.0f, 2.0f, 3.0f), Merix::Math::quatf::fromAngleAxis(0.5f, vec3f(0.0f, 0.0f, 1.0f)),
        vec3f(2.0f, 4.0f, 6.0f));
    LineGeometry lines;
    lines.addLine(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f));
    lines.setCurrentColor(vec3f(1.0f, 1.0f, 0.0f));
    lines.addOBB(box);
    ASSERT_EQ(lines.vertices().size(), 10u);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(lines.vertices()[2 + c], box.getCorner(c)) << c;
        EXPECT_EQ(lines.colors()[2 + c], Color32(255, 255, 0, 255)) << c;
    }
    LineGeometry reference;
    reference.addBoxLineIndices(2);
    const LinePairs all = linesOf(lines);
    EXPECT_EQ(LinePairs(all.begin() + 1, all.end()), linesOf(reference));
}

TEST(LineGeometryGrid, NodesZInnermostEachFollowedByItsLinesAlongXYZ)
{
    struct Case
    {
        vec3i cells;
        std::vector<vec3f> vertices;
        LinePairs lines;
    };
    const std::vector<Case> cases = {
        // The edges of the unit box, in another order than a box's.
        { { 1, 1, 1 },
            { { 0, 0, 0 }, { 0, 0, 1 }, { 0, 1, 0 }, { 0, 1, 1 }, { 1, 0, 0 }, { 1, 0, 1 }, { 1, 1, 0 }, { 1, 1, 1 } },
            { { 0, 4 }, { 0, 2 }, { 0, 1 }, { 1, 5 }, { 1, 3 }, { 2, 6 }, { 2, 3 }, { 3, 7 }, { 4, 6 }, { 4, 5 },
                { 5, 7 }, { 6, 7 } } },
        { { 2, 1, 0 }, { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 2, 0, 0 }, { 2, 1, 0 } },
            { { 0, 2 }, { 0, 1 }, { 1, 3 }, { 2, 4 }, { 2, 3 }, { 3, 5 }, { 4, 5 } } },
        { { 0, 0, 0 }, { { 0, 0, 0 } }, {} },
        { { 2, -1, 2 }, {}, {} },
    };
    for (const Case& c : cases) {
        LineGeometry lines;
        lines.setCurrentColor(vec3f(0.0f, 0.5f, 0.0f));
        lines.addUniformGrid(vec3f(0.0f, 0.0f, 0.0f), c.cells, 1.0f);
        EXPECT_EQ(lines.vertices(), c.vertices) << c.cells[0] << c.cells[1] << c.cells[2];
        EXPECT_EQ(lines.colors(), std::vector<Color32>(c.vertices.size(), Color32(0, 127, 0, 255)));
        EXPECT_EQ(linesOf(lines), c.lines) << c.cells[0] << c.cells[1] << c.cells[2];
    }

    // Offsets from the origin and the spacing; the counts of a larger grid; indices after earlier vertices.
    LineGeometry lines;
    lines.addLine(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f));
    lines.addUniformGrid(vec3f(1.0f, 2.0f, 3.0f), vec3i(3, 2, 4), 0.5f);
    ASSERT_EQ(lines.vertices().size(), 2u + 4 * 3 * 5);
    EXPECT_EQ(lines.vertices()[2 + 1], vec3f(1.0f, 2.0f, 3.5f));
    EXPECT_EQ(lines.vertices().back(), vec3f(2.5f, 3.0f, 5.0f));
    EXPECT_EQ(linesOf(lines).size(), 1u + 3 * 3 * 5 + 4 * 2 * 5 + 4 * 3 * 4);
    EXPECT_EQ(linesOf(lines)[1], std::make_pair(2u, 2u + 3 * 5));
}

TEST(TransformedLineGeometry, OneSegmentPerIndexPairOverTransformedVertices)
{
    LineGeometry source;
    source.addAABB(AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
    const std::vector<vec3f> before = source.vertices();
    Merix::Math::matrix44f move;
    move(0, 3) = 1.0f;
    move(1, 3) = 2.0f;
    move(2, 3) = 3.0f;
    const TransformedLineGeometry placed(&source, move);
    EXPECT_EQ(&placed.source(), &source);
    EXPECT_EQ(placed.traceWidth(), 0.01f);
    EXPECT_FALSE(placed.m_ClippingFunction(vec3f(0.0f, 0.0f, 0.0f), true));
    EXPECT_EQ(source.vertices(), before) << "the source is not changed";
    ASSERT_EQ(placed.vertices().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(placed.vertices()[i], before[i] + vec3f(1.0f, 2.0f, 3.0f));
    ASSERT_EQ(placed.segments().size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(placed.segments()[k].owner(), &placed);
        EXPECT_EQ(placed.segments()[k].indexPosition(), 2 * k);
    }

    // A trailing odd index makes no segment; an empty list gives an empty copy.
    LineGeometry odd;
    odd.addLine(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f));
    odd.addLine(vec3f(0.0f, 1.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f));
    LineGeometryAccess::indices(odd).push_back(0);
    const TransformedLineGeometry placedOdd(&odd, Merix::Math::matrix44f());
    ASSERT_EQ(placedOdd.segments().size(), 2u);
    EXPECT_EQ(placedOdd.segments()[1].indexPosition(), 2u);

    const LineGeometry empty;
    const TransformedLineGeometry placedEmpty(&empty, move);
    EXPECT_TRUE(placedEmpty.vertices().empty());
    EXPECT_TRUE(placedEmpty.segments().empty());
}

TEST(LineGeometry, ALineWidthChangeMarksTheFlag)
{
    LineGeometry lines;
    EXPECT_EQ(lines.lineWidth(), 1.0f);
    auto observer = std::make_shared<DirtyFlag::Observer>();
    lines.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    lines.setLineWidth(1.0f);
    EXPECT_FALSE(observer->m_Dirty);
    lines.setLineWidth(2.0f);
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_EQ(lines.lineWidth(), 2.0f);
    lines.clear();
    EXPECT_EQ(lines.lineWidth(), 2.0f);
}
