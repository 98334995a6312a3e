#include "core/utility/obb.h"

#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using Merix::Core::AABB;
using Merix::Core::OBB;
using Merix::Math::matrix33f;
using Merix::Math::quat;
using Merix::Math::vec3f;

namespace {

const float kSqrtHalf = std::sqrt(0.5f);

// Right-handed rotations by `degrees` about a coordinate axis, built from the exact sine and cosine.
matrix33f rotationAboutZ(double degrees)
{
    const float c = static_cast<float>(std::cos(degrees * M_PI / 180.0));
    const float s = static_cast<float>(std::sin(degrees * M_PI / 180.0));
    return matrix33f({ c, -s, 0, s, c, 0, 0, 0, 1 });
}

matrix33f rotationAboutX(double degrees)
{
    const float c = static_cast<float>(std::cos(degrees * M_PI / 180.0));
    const float s = static_cast<float>(std::sin(degrees * M_PI / 180.0));
    return matrix33f({ 1, 0, 0, 0, c, -s, 0, s, c });
}

matrix33f rotationAboutY(double degrees)
{
    const float c = static_cast<float>(std::cos(degrees * M_PI / 180.0));
    const float s = static_cast<float>(std::sin(degrees * M_PI / 180.0));
    return matrix33f({ c, 0, s, 0, 1, 0, -s, 0, c });
}

OBB box(const vec3f& center, const vec3f& halfExtents, const matrix33f& orientation = matrix33f())
{
    OBB result;
    result.setOrientation(orientation);
    result.setCenter(center);
    result.setHalfExtents(halfExtents);
    return result;
}

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i << ": " << actual;
}

} // namespace

TEST(OBB, FromAxisAlignedBoxAndCorners)
{
    const AABB source(vec3f(0, 0, 0), vec3f(2, 4, 6));
    const OBB obb(source);
    EXPECT_EQ(obb.orientation(), matrix33f());
    EXPECT_EQ(obb.center(), vec3f(1, 2, 3));
    EXPECT_EQ(obb.halfExtents(), vec3f(1, 2, 3));
    EXPECT_EQ(obb.getAABB(), source);

    const vec3f corners[8]
        = { { 0, 0, 0 }, { 0, 0, 6 }, { 0, 4, 0 }, { 0, 4, 6 }, { 2, 0, 0 }, { 2, 0, 6 }, { 2, 4, 0 }, { 2, 4, 6 } };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(obb.getCorner(i), corners[i]) << "corner " << i;
}

TEST(OBB, FromBoxAndRotation)
{
    const AABB source(vec3f(0, 0, 0), vec3f(2, 4, 6));
    const matrix33f quarterTurn({ 0, -1, 0, 1, 0, 0, 0, 0, 1 }); // 90 degrees about z

    const OBB rotated(source, quarterTurn);
    EXPECT_EQ(rotated.orientation(), quarterTurn);
    EXPECT_EQ(rotated.center(), vec3f(-2, 1, 3)); // the box centre turned about the world origin
    EXPECT_EQ(rotated.halfExtents(), vec3f(1, 2, 3));
    EXPECT_EQ(rotated.getAABB(), AABB(vec3f(-4, 0, 0), vec3f(0, 2, 6)));
    EXPECT_EQ(rotated.getCorner(4), vec3f(-2, 1, 3) + vec3f(0, 1, 0) - vec3f(-2, 0, 0) - vec3f(0, 0, 3));

    const quat<float> q(kSqrtHalf, 0, 0, kSqrtHalf);
    const OBB fromQuaternion(source, q);
    expectNear(fromQuaternion.center(), vec3f(-2, 1, 3), 1e-6f, "centre");
    EXPECT_EQ(fromQuaternion.halfExtents(), vec3f(1, 2, 3));
    for (int j = 0; j < 3; ++j)
        expectNear(fromQuaternion.axis(j), quarterTurn.column(j), 1e-6f, "axis");

    const OBB placed(vec3f(5, 6, 7), q, vec3f(2, 4, 6)); // full edge lengths
    EXPECT_EQ(placed.center(), vec3f(5, 6, 7));
    EXPECT_EQ(placed.halfExtents(), vec3f(1, 2, 3));
    expectNear(placed.axis(0), vec3f(0, 1, 0), 1e-6f, "axis 0");
}

TEST(OBB, AxisAlignedBoxOfARotatedCube)
{
    const OBB cube = box(vec3f(1, 2, 3), vec3f(1, 1, 1), rotationAboutZ(45));
    const AABB around = cube.getAABB();
    expectNear(around.size() * 0.5f, vec3f(std::sqrt(2.0f), std::sqrt(2.0f), 1), 1e-6f, "half size");
    EXPECT_EQ(around.center(), vec3f(1, 2, 3));
}

TEST(OBB, RotateReplacesTheOrientation)
{
    OBB obb(AABB(vec3f(0, 0, 0), vec3f(2, 4, 6)));
    const matrix33f quarterTurn({ 0, -1, 0, 1, 0, 0, 0, 0, 1 });
    obb.rotate(quarterTurn);
    EXPECT_EQ(obb.center(), vec3f(-2, 1, 3));
    EXPECT_EQ(obb.orientation(), quarterTurn);
    obb.rotate(quarterTurn);
    EXPECT_EQ(obb.center(), vec3f(-1, -2, 3)); // the centre turns again ...
    EXPECT_EQ(obb.orientation(), quarterTurn); // ... but the orientation is set, not combined
}

TEST(OBB, InsertPointGrowsAlongTheBoxAxes)
{
    OBB aligned(AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    aligned.insertPoint(vec3f(3, 0.5f, -1));
    EXPECT_EQ(aligned.center(), vec3f(1.5f, 0.5f, 0));
    EXPECT_EQ(aligned.halfExtents(), vec3f(1.5f, 0.5f, 1));
    aligned.insertPoint(vec3f(1, 1, 0)); // already inside
    EXPECT_EQ(aligned.halfExtents(), vec3f(1.5f, 0.5f, 1));

    // Axes u0 = y, u1 = -x, u2 = z: a point at x = -3 lies 3 along u1.
    OBB turned = box(vec3f(0, 0, 0), vec3f(1, 1, 1), matrix33f({ 0, -1, 0, 1, 0, 0, 0, 0, 1 }));
    turned.insertPoint(vec3f(-3, 0, 0));
    EXPECT_EQ(turned.halfExtents(), vec3f(1, 2, 1));
    EXPECT_EQ(turned.center(), vec3f(-1, 0, 0));
}

TEST(OBB, IntersectsWithoutTolerance)
{
    const vec3f half(0.5f, 0.5f, 0.5f);
    const float apart = std::nextafter(1.0f, 2.0f);
    struct Case
    {
        const char* name;
        OBB other;
        bool expected;
    };
    const Case cases[] = {
        { "same box", box(vec3f(0, 0, 0), half), true },
        { "faces touch", box(vec3f(1, 0, 0), half), true },
        { "one step apart", box(vec3f(apart, 0, 0), half), false },
        { "inside", box(vec3f(0.1f, 0.1f, 0.1f), vec3f(0.1f, 0.1f, 0.1f)), true },
        { "turned cube, corner short of the face", box(vec3f(1.2f, 0, 0), half, rotationAboutZ(45)), true },
        { "turned cube, corner beyond reach", box(vec3f(1.25f, 0, 0), half, rotationAboutZ(45)), false },
        { "NaN centre", box(vec3f(std::nanf(""), 0, 0), half), true },
    };
    const OBB reference = box(vec3f(0, 0, 0), half);
    for (const Case& c : cases) {
        EXPECT_EQ(reference.intersectsOBB(c.other), c.expected) << c.name;
        EXPECT_EQ(c.other.intersectsOBB(reference), c.expected) << c.name;
    }
}

TEST(OBB, EdgeEdgeAxisSeparatesCrossedRidges)
{
    // A ridge along x on top of one cube, a ridge along y under another: no face axis separates
    // them, only z, the cross product of the two edges.
    const vec3f half(1, 1, 1);
    const OBB lower = box(vec3f(0, 0, 0), half, rotationAboutX(45));
    const float ridges = 2.0f * std::sqrt(2.0f);
    const OBB above = box(vec3f(0, 0, ridges + 0.01f), half, rotationAboutY(45));
    const OBB crossing = box(vec3f(0, 0, ridges - 0.01f), half, rotationAboutY(45));
    EXPECT_FALSE(lower.intersectsOBB(above));
    EXPECT_FALSE(above.intersectsOBB(lower));
    EXPECT_TRUE(lower.intersectsOBB(crossing));
}

TEST(OBB, IntersectsAABBAgreesWithTheBoxAsOBB)
{
    const OBB turned = box(vec3f(0, 0, 0), vec3f(1, 0.5f, 0.25f), rotationAboutZ(30) * rotationAboutX(20));
    const AABB boxes[] = {
        AABB(vec3f(0.5f, 0.5f, 0.5f), vec3f(1, 1, 1)),
        AABB(vec3f(1, 1, -1), vec3f(2, 2, 1)),
        AABB(vec3f(-3, -3, -3), vec3f(3, 3, 3)),
        AABB(vec3f(0.8f, -0.1f, -0.1f), vec3f(1, 0.1f, 0.1f)),
        AABB(vec3f(-2, 0.9f, -0.1f), vec3f(-0.5f, 1.2f, 0.1f)),
        AABB(vec3f(0, 0, 0.6f), vec3f(0.1f, 0.1f, 0.8f)),
    };
    for (const AABB& b : boxes)
        EXPECT_EQ(turned.intersectsAABB(b), turned.intersectsOBB(OBB(b))) << b.min() << " " << b.max();

    const OBB unit = box(vec3f(0, 0, 0), vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_TRUE(unit.intersectsAABB(AABB(vec3f(0.5f, -1, -1), vec3f(2, 1, 1)))); // touching
    EXPECT_FALSE(unit.intersectsAABB(AABB(vec3f(0.5001f, -1, -1), vec3f(2, 1, 1))));
}

TEST(OBB, RemoveOverlapAlongTheShallowestEligibleFace)
{
    struct Case
    {
        const char* name;
        OBB a, b;
        bool result;
        vec3f centerA, halfA, centerB, halfB;
    };
    const vec3f half(0.5f, 0.5f, 0.5f);
    const Case cases[] = {
        { "shallow overlap along x", box(vec3f(0, 0, 0), half), box(vec3f(0.8f, 0, 0), half), true, vec3f(-0.05f, 0, 0),
            vec3f(0.45f, 0.5f, 0.5f), vec3f(0.85f, 0, 0), vec3f(0.45f, 0.5f, 0.5f) },
        { "no overlap", box(vec3f(0, 0, 0), half), box(vec3f(2, 0, 0), half), true, vec3f(0, 0, 0), half,
            vec3f(2, 0, 0), half },
        { "same box, thinnest axis", box(vec3f(0, 0, 0), vec3f(0.5f, 0.25f, 0.25f)),
            box(vec3f(0, 0, 0), vec3f(0.5f, 0.25f, 0.25f)), true, vec3f(0, 0.125f, 0), vec3f(0.5f, 0.125f, 0.25f),
            vec3f(0, -0.125f, 0), vec3f(0.5f, 0.125f, 0.25f) },
        { "shallowest axis would use up the thin box", box(vec3f(0, 0, 0), vec3f(1, 1, 1)),
            box(vec3f(0, 0, 0), vec3f(0.125f, 2, 2)), true, vec3f(0, 0.75f, 0), vec3f(1, 0.25f, 1), vec3f(0, -0.75f, 0),
            vec3f(0.125f, 1.25f, 2) },
        { "a point inside has no eligible axis", box(vec3f(0, 0, 0), vec3f(1, 1, 1)),
            box(vec3f(0, 0, 0), vec3f(0, 0, 0)), false, vec3f(0, 0, 0), vec3f(1, 1, 1), vec3f(0, 0, 0),
            vec3f(0, 0, 0) },
    };
    for (const Case& c : cases) {
        OBB a = c.a;
        OBB b = c.b;
        EXPECT_EQ(a.removeOverlap(b), c.result) << c.name;
        expectNear(a.center(), c.centerA, 1e-6f, c.name);
        expectNear(a.halfExtents(), c.halfA, 1e-6f, c.name);
        expectNear(b.center(), c.centerB, 1e-6f, c.name);
        expectNear(b.halfExtents(), c.halfB, 1e-6f, c.name);
    }
}

TEST(OBB, RemoveOverlapShrinksATurnedBoxOnEveryAxis)
{
    const vec3f half(0.5f, 0.5f, 0.5f);
    OBB a = box(vec3f(0, 0, 0), half);
    OBB b = box(vec3f(1, 0, 0), half, rotationAboutZ(45));
    ASSERT_TRUE(a.removeOverlap(b));
    // Depth along x is 0.5 + 0.5·√2 − 1; each box gives up half of it and they meet.
    const float q = (0.5f + kSqrtHalf - 1.0f) / 4.0f;
    expectNear(b.halfExtents(), vec3f(0.5f - q * kSqrtHalf, 0.5f - q * kSqrtHalf, 0.5f), 1e-6f, "turned half extents");
    EXPECT_NEAR(a.getAABB().max()[0], b.getAABB().min()[0], 1e-6f);
    EXPECT_NEAR(a.getAABB().max()[0], 0.5f - 2 * q, 1e-6f);
}

TEST(OBB, BestFittingOfRegularPointSets)
{
    const vec3f single(1, -2, 3);
    const OBB point = OBB::computeBestFitting(&single, 1);
    EXPECT_EQ(point.center(), single);
    EXPECT_EQ(point.halfExtents(), vec3f(0, 0, 0));
    EXPECT_EQ(point.orientation(), matrix33f());

    const OBB source(AABB(vec3f(0, 0, 0), vec3f(2, 4, 6)));
    std::vector<vec3f> corners;
    for (int i = 0; i < 8; ++i)
        corners.push_back(source.getCorner(i));
    const OBB fitted = OBB::computeBestFitting(corners.data(), corners.size());
    EXPECT_EQ(fitted.orientation(), matrix33f());
    EXPECT_EQ(fitted.center(), vec3f(1, 2, 3));
    EXPECT_EQ(fitted.halfExtents(), vec3f(1, 2, 3));
}

TEST(OBB, BestFittingFindsATurnedBox)
{
    const OBB turned = box(vec3f(1, 2, 3), vec3f(2, 0.5f, 0.25f), rotationAboutZ(30));
    std::vector<vec3f> corners;
    for (int i = 0; i < 8; ++i)
        corners.push_back(turned.getCorner(i));
    const OBB fitted = OBB::computeBestFitting(corners.data(), corners.size());

    expectNear(fitted.center(), turned.center(), 1e-5f, "centre");
    const vec3f& h = fitted.halfExtents();
    EXPECT_NEAR(8 * h[0] * h[1] * h[2], 2.0f, 1e-4f);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(fitted.axis(j).length(), 1.0f, 1e-6f);
    // The long axis is found, whichever slot and sign it takes.
    float longest = 0.0f;
    for (int j = 0; j < 3; ++j)
        longest = std::max(longest, std::abs(fitted.axis(j).dot(turned.axis(0))) * h[j]);
    EXPECT_NEAR(longest, 2.0f, 1e-5f);
}

TEST(OBB, BestFittingOfDegeneratePointSets)
{
    // Points along the diagonal: a box of no volume along ±(1, 1, 1)/√3, half length √3/2.
    std::vector<vec3f> diagonal;
    for (int i = 0; i <= 10; ++i)
        diagonal.push_back(vec3f(i / 10.0f, i / 10.0f, i / 10.0f));
    const OBB line = OBB::computeBestFitting(diagonal.data(), diagonal.size());
    const vec3f& h = line.halfExtents();
    EXPECT_NEAR(8 * h[0] * h[1] * h[2], 0.0f, 1e-6f);
    int along = -1;
    for (int j = 0; j < 3; ++j)
        if (std::abs(line.axis(j).dot(vec3f(1, 1, 1) / std::sqrt(3.0f))) > 0.9999f)
            along = j;
    ASSERT_GE(along, 0);
    EXPECT_NEAR(h[along], std::sqrt(3.0f) / 2, 1e-5f);
    for (int j = 0; j < 3; ++j) {
        if (j != along) {
            EXPECT_NEAR(h[j], 0.0f, 1e-5f);
        }
    }
    expectNear(line.center(), vec3f(0.5f, 0.5f, 0.5f), 1e-5f, "centre");

    // Collinear along x: both boxes have no volume, so the fitted one (identity) is kept.
    const vec3f onX[] = { { -1, 2, 3 }, { 0, 2, 3 }, { 3, 2, 3 } };
    const OBB segment = OBB::computeBestFitting(onX, 3);
    EXPECT_EQ(segment.orientation(), matrix33f());
    EXPECT_EQ(segment.center(), vec3f(1, 2, 3));
    EXPECT_EQ(segment.halfExtents(), vec3f(2, 0, 0));

    // Repeated points: a zero-size box at the point.
    const vec3f repeated[] = { { 4, 5, 6 }, { 4, 5, 6 }, { 4, 5, 6 } };
    const OBB same = OBB::computeBestFitting(repeated, 3);
    EXPECT_EQ(same.center(), vec3f(4, 5, 6));
    EXPECT_EQ(same.halfExtents(), vec3f(0, 0, 0));
}

TEST(OBB, BestFittingOfNoPointsIsTheEmptyFit)
{
    Merix::Test::MessageCapture capture;
    const OBB none = OBB::computeBestFitting(nullptr, 0);
    EXPECT_EQ(none.orientation(), matrix33f());
    EXPECT_EQ(none.center(), vec3f(0, 0, 0));
    EXPECT_EQ(none.halfExtents(), vec3f(-99999, -99999, -99999));
    EXPECT_TRUE(capture.messages().empty());
}

TEST(OBB, SelfCheckPassesSilently)
{
    Merix::Test::MessageCapture capture;
    OBB::runTests();
    EXPECT_TRUE(capture.messages().empty());
}
