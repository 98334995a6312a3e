// The line list's colour, box, arrow and transform operations: the vertex and line orders callers rely on, the
// change flag, and the refusal of an arrow without a direction.

#include "common/expect_critical.h"
#include "core/rendering/line_geometry.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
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

} // namespace

TEST(LineGeometryColor, ComponentsAreTruncatedAndLimitedFromAbove)
{
    struct Case
    {
        float component;
        std::uint8_t byte;
    };
    for (const Case& c :
        { Case { 0.0f, 0 }, Case { 0.5f, 127 }, Case { 0.999f, 254 }, Case { 1.0f, 255 }, Case { 1.5f, 255 } })
        EXPECT_EQ(LineGeometry::clampColor(c.component), c.byte) << c.component;

    LineGeometry lines;
    EXPECT_EQ(lines.currentColor(), Color32(0, 0, 0, 255));
    lines.setCurrentColor(vec3f(1.5f, 0.5f, 0.999f));
    EXPECT_EQ(lines.currentColor(), Color32(255, 127, 254, 255));
    lines.setCurrentColor(vec4f(0.2f, 0.4f, 0.6f, 0.5f));
    EXPECT_EQ(lines.currentColor(), Color32(51, 102, 153, 127));
    lines.clear();
    EXPECT_EQ(lines.currentColor(), Color32(51, 102, 153, 127)) << "clear keeps the current colour";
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
    lines.addLine(vec3f(9.0f, 9.0f, 9.0f), vec3f(8.0f, 8.0f, 8.0f), Color32(1, 1, 1, 1), Color32(2, 2, 2, 2));
    auto observer = std::make_shared<DirtyFlag::Observer>();
    lines.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;

    const std::vector<vec3f> points = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f) };
    const std::vector<Color32> colours = { Color32(255, 0, 0, 255), Color32(0, 255, 0, 255), Color32(0, 0, 255, 9) };
    lines.addLine(points, colours);
    // Indices continue after the vertices already there.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = { { 0, 1 }, { 2, 3 }, { 3, 4 } };
    EXPECT_EQ(linesOf(lines), expected);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(lines.vertices()[2 + i], points[i]);
        EXPECT_EQ(lines.colors()[2 + i], colours[i]);
    }
    EXPECT_FALSE(observer->m_Dirty);

    // One point makes no segment; mismatched colours are refused with nothing appended.
    lines.addLine({ vec3f(5.0f, 5.0f, 5.0f) }, { Color32(0, 0, 0, 255) });
    expectCriticalThrow<std::invalid_argument>(
        [&] { lines.addLine(points, { Color32(0, 0, 0, 255) }); }, "A polyline of 3 points cannot take 1 colours.");
    EXPECT_EQ(lines.vertices().size(), 5u);
    EXPECT_EQ(lines.indices().size(), 6u);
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
