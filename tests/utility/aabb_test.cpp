#include "core/utility/aabb.h"
#include "core/utility/math/math_misc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using Merix::Core::AABB;
using Merix::Math::vec3f;
namespace MathMisc = Merix::Math::MathMisc;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

AABB cube(float lo, float hi)
{
    return AABB(vec3f(lo, lo, lo), vec3f(hi, hi, hi));
}

::testing::AssertionResult sameBox(const AABB& actual, const AABB& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "box (" << actual.min() << " .. " << actual.max() << "), expected ("
                                         << expected.min() << " .. " << expected.max() << ")";
}

} // namespace

TEST(AABB, DefaultIsTheEmptyBoxAndNotValid)
{
    const AABB box;
    EXPECT_EQ(box.min(), vec3f(9999.0f, 9999.0f, 9999.0f));
    EXPECT_EQ(box.max(), vec3f(-9999.0f, -9999.0f, -9999.0f));
    EXPECT_FALSE(box.isValid());
    EXPECT_TRUE(cube(2.0f, 2.0f).isValid()); // a single point is a valid box
    EXPECT_FALSE(AABB(vec3f(0, 0, 0), vec3f(1, -1, 1)).isValid());
    EXPECT_FALSE(AABB(vec3f(0, 0, kNaN), vec3f(1, 1, 1)).isValid());
}

TEST(AABB, InsertPointTreatsTheEmptySentinelsAsCoordinates)
{
    struct Case
    {
        const char* name;
        std::vector<vec3f> points;
        AABB expected;
    };
    const Case cases[] = {
        { "one point inside the sentinels", { { 1, 2, 3 } }, AABB(vec3f(1, 2, 3), vec3f(1, 2, 3)) },
        { "x beyond the minimum sentinel", { { 10000, 0, 0 } }, AABB(vec3f(9999, 0, 0), vec3f(10000, 0, 0)) },
        { "x beyond the maximum sentinel", { { -10000, 0, 0 } }, AABB(vec3f(-10000, 0, 0), vec3f(-9999, 0, 0)) },
        { "several points", { { 1, 5, -2 }, { -3, 2, 4 }, { 0, 7, 1 } }, AABB(vec3f(-3, 2, -2), vec3f(1, 7, 4)) },
    };
    for (const Case& c : cases) {
        AABB box;
        for (const vec3f& p : c.points)
            box.insertPoint(p);
        EXPECT_TRUE(sameBox(box, c.expected)) << c.name;
        for (const vec3f& p : c.points)
            EXPECT_TRUE(box.isInside(p)) << c.name;
    }
}

TEST(AABB, MergeIgnoresInvalidBoxes)
{
    const AABB unit = cube(0.0f, 1.0f);
    struct Case
    {
        const char* name;
        AABB target;
        AABB other;
        AABB expected;
    };
    const Case cases[] = {
        { "empty into a box", unit, AABB(), unit },
        { "a box into the empty box", AABB(), unit, unit },
        { "a box beyond the sentinels into the empty box", AABB(), cube(19999, 20001), cube(19999, 20001) },
        { "empty into empty", AABB(), AABB(), AABB() },
        { "overlapping boxes", unit, AABB(vec3f(0.5f, -1, 0.5f), vec3f(2, 0.5f, 0.5f)),
            AABB(vec3f(0, -1, 0), vec3f(2, 1, 1)) },
        { "disjoint boxes", unit, cube(3, 4), cube(0, 4) },
        { "inverted on one axis", unit, AABB(vec3f(2, 2, 2), vec3f(3, 1, 3)), unit },
        { "inverted overlap of disjoint boxes", unit, unit.overlapAABB(cube(2, 3)), unit },
        { "NaN corner", unit, AABB(vec3f(kNaN, 2, 2), vec3f(3, 3, 3)), unit },
    };
    for (const Case& c : cases) {
        AABB box = c.target;
        box.merge(c.other);
        EXPECT_TRUE(sameBox(box, c.expected)) << c.name;
    }
}

TEST(AABB, IntersectsClosedBoxesWithAndWithoutMargin)
{
    struct Case
    {
        AABB a;
        AABB b;
        float margin;
        bool withoutMargin;
        bool withMargin;
    };
    const Case cases[] = {
        { cube(0, 1), cube(1, 2), 0.0f, true, true }, // touching faces
        { cube(0, 1), cube(0.25f, 0.75f), 0.0f, true, true }, // contained
        { cube(0, 1), cube(1.5f, 2), 0.5f, false, true },
        { cube(0, 1), cube(1.5f, 2), 0.49f, false, false },
        { cube(0, 1), cube(0.95f, 2), -0.1f, true, false }, // a negative margin shrinks this box
        { cube(0, 1), AABB(vec3f(0, 0, 1.0001f), vec3f(1, 1, 2)), 0.0f, false, false }, // z alone separates
        { cube(0, 1), AABB(vec3f(0, 0, kNaN), vec3f(1, 1, 2)), 0.0f, false, false },
        { cube(0, 1), AABB(), 0.0f, false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.intersects(c.b), c.withoutMargin) << c.b.min() << " " << c.b.max();
        EXPECT_EQ(c.b.intersects(c.a), c.withoutMargin) << c.b.min() << " " << c.b.max();
        EXPECT_EQ(c.a.intersects(c.b, c.margin), c.withMargin) << c.b.min() << " margin " << c.margin;
    }
}

TEST(AABB, OverlapOfDisjointBoxesIsInverted)
{
    EXPECT_TRUE(sameBox(cube(0, 1).overlapAABB(cube(2, 3)), AABB(vec3f(2, 2, 2), vec3f(1, 1, 1))));
    EXPECT_TRUE(sameBox(
        cube(0, 2).overlapAABB(AABB(vec3f(1, -1, 0.5f), vec3f(3, 1, 1))), AABB(vec3f(1, 0, 0.5f), vec3f(2, 1, 1))));

    // Equal coordinates keep this box's value: visible on the sign of zero.
    const AABB positiveZero(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f));
    const AABB negativeZero(vec3f(-0.0f, -0.0f, -0.0f), vec3f(-0.0f, -0.0f, -0.0f));
    EXPECT_FALSE(std::signbit(positiveZero.overlapAABB(negativeZero).min()[0]));
    EXPECT_FALSE(std::signbit(positiveZero.overlapAABB(negativeZero).max()[0]));
    EXPECT_TRUE(std::signbit(negativeZero.overlapAABB(positiveZero).min()[0]));
    EXPECT_TRUE(std::signbit(negativeZero.overlapAABB(positiveZero).max()[0]));
}

TEST(AABB, IsInsideTheClosedBox)
{
    const AABB unit = cube(0, 1);
    EXPECT_TRUE(unit.isInside(vec3f(0, 0, 0)));
    EXPECT_TRUE(unit.isInside(vec3f(1, 1, 1)));
    EXPECT_TRUE(unit.isInside(vec3f(0.5f, 1, 0)));
    EXPECT_FALSE(unit.isInside(vec3f(0.5f, 1.0001f, 0.5f)));
    EXPECT_FALSE(unit.isInside(vec3f(kNaN, 0.5f, 0.5f)));
    EXPECT_FALSE(AABB().isInside(vec3f(0, 0, 0)));
}

TEST(MathMisc, AabbPointSquaredDistance)
{
    struct Case
    {
        vec3f p;
        float expected;
    };
    const Case cases[] = {
        { { 3, 0.5f, -1 }, 5.0f },
        { { 0.5f, 0.5f, 0.5f }, 0.0f },
        { { 1, 0, 1 }, 0.0f },
        { { -2, 3, 0.5f }, 8.0f },
    };
    for (const Case& c : cases)
        EXPECT_EQ(MathMisc::aabbPointSquaredDistance(vec3f(0, 0, 0), vec3f(1, 1, 1), c.p), c.expected) << c.p;
}

TEST(MathMisc, ProjectAABBOnAxis)
{
    struct Case
    {
        vec3f axis;
        vec3f corners[2];
        float lo;
        float hi;
    };
    const Case cases[] = {
        { { 1, -1, 0 }, { { 0, 0, 0 }, { 1, 1, 1 } }, -1.0f, 1.0f },
        { { 0, 0, 2 }, { { 0, 0, -1 }, { 1, 1, 3 } }, -2.0f, 6.0f },
        { { -1, -1, -1 }, { { 1, 2, 3 }, { 2, 3, 4 } }, -9.0f, -6.0f },
        { { 0, 0, 0 }, { { 1, 2, 3 }, { 2, 3, 4 } }, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        float lo = 99.0f;
        float hi = -99.0f;
        MathMisc::projectAABBOnAxis(c.axis, c.corners, lo, hi);
        EXPECT_EQ(lo, c.lo) << c.axis;
        EXPECT_EQ(hi, c.hi) << c.axis;
    }
}

TEST(AABB, IntersectsTriangleBySeparatingAxes)
{
    struct Case
    {
        const char* name;
        vec3f t0, t1, t2;
        bool expected;
    };
    const Case cases[] = {
        { "touches the top face", { 0, 0, 1 }, { 1, 0, 1 }, { 0, 1, 1 }, true },
        { "just above the top face (z axis)", { 0, 0, 1.0001f }, { 1, 0, 1.0001f }, { 0, 1, 1.0001f }, false },
        { "cuts through the box", { -1, -1, 0.5f }, { 3, -1, 0.5f }, { -1, 3, 0.5f }, true },
        { "encloses no box point but its plane does (edge axis)", { 0.8f, 1.8f, 0.5f }, { 1.8f, 0.8f, 0.5f },
            { 1.8f, 1.8f, 0.5f }, false },
        { "hypotenuse touches the corner edge", { 0.5f, 1.5f, 0.5f }, { 1.5f, 0.5f, 0.5f }, { 1.5f, 1.5f, 0.5f },
            true },
        { "plane passes beside the box corner", { 1.4f, 0, 0 }, { 0, 1.4f, 0 }, { 0, 0, 1.4f }, true },
        { "plane cuts off the far corner", { 2.1f, 0, 0 }, { 0, 2.1f, 0 }, { 0, 0, 2.1f }, true },
        { "degenerate triangle inside", { 0.5f, 0.5f, 0.5f }, { 0.5f, 0.5f, 0.5f }, { 0.5f, 0.5f, 0.5f }, true },
        { "degenerate triangle outside", { 1.5f, 0.5f, 0.5f }, { 1.5f, 0.5f, 0.5f }, { 1.5f, 0.5f, 0.5f }, false },
    };
    const AABB unit = cube(0, 1);
    for (const Case& c : cases) {
        vec3f normal = vec3f::crossProduct(c.t1 - c.t0, c.t2 - c.t0);
        normal.pseudoNormalize();
        EXPECT_EQ(unit.intersectsTriangle(c.t0, c.t1, c.t2, normal.dot(c.t0), normal), c.expected) << c.name;
    }
}

TEST(AABB, TrianglePlaneAxisSeparatesOnItsOwn)
{
    // The coordinate intervals overlap the box and the triangle is large, yet its plane
    // x + y + z = 3.1 lies beyond the box's far corner.
    const vec3f t0(3.1f, 0, 0);
    const vec3f t1(0, 3.1f, 0);
    const vec3f t2(0, 0, 3.1f);
    const vec3f normal(1, 1, 1);
    EXPECT_FALSE(cube(0, 1).intersectsTriangle(t0, t1, t2, normal.dot(t0), normal));
    // The same plane through the far corner touches it; any scale of normal and offset works alike.
    EXPECT_TRUE(cube(0, 1).intersectsTriangle(t0, t1, t2, 3.0f, normal));
    EXPECT_TRUE(cube(0, 1).intersectsTriangle(t0, t1, t2, 6.0f, normal * 2.0f));
    EXPECT_FALSE(cube(0, 1).intersectsTriangle(t0, t1, t2, 3.0001f, normal));
}
