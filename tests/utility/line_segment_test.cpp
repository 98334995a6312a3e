#include "core/geometry/line_geometry.h"
#include "core/geometry/line_segment.h"
#include "core/geometry/transformed_line_geometry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44f;
using Merix::Math::vec3f;

namespace {

const LineGeometry::Color kWhite(255, 255, 255, 255);

std::unique_ptr<TransformedLineGeometry> placedLines(
    const std::vector<std::pair<vec3f, vec3f>>& segments, const matrix44f& transform = matrix44f())
{
    // A placed copy reads its source in place: the sources live as long as the test program.
    static std::vector<std::unique_ptr<LineGeometry>> sources;
    LineGeometry* source = sources.emplace_back(std::make_unique<LineGeometry>()).get();
    for (const auto& [from, to] : segments)
        source->addLine(from, to, kWhite, kWhite);
    return std::make_unique<TransformedLineGeometry>(source, transform);
}

AABB unitCube()
{
    return AABB(vec3f(0, 0, 0), vec3f(1, 1, 1));
}

} // namespace

TEST(TransformedLineGeometry, TransformsVerticesAndMakesOneSegmentPerIndexPair)
{
    matrix44f shift;
    shift(0, 3) = 10.0f;
    shift(2, 3) = -1.0f;
    const auto placed = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } }, { { 0, 2, 0 }, { 0, 2, 3 } } }, shift);

    EXPECT_EQ(placed->traceWidth(), 0.01f);
    EXPECT_FALSE(placed->m_ClippingFunction(vec3f(0, 0, 0), true));
    ASSERT_EQ(placed->vertices().size(), 4u);
    EXPECT_EQ(placed->vertices()[3], vec3f(10, 2, 2));
    EXPECT_EQ(placed->source().vertices()[3], vec3f(0, 2, 3)); // the source keeps its positions

    ASSERT_EQ(placed->segments().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(placed->segments()[i].owner(), placed.get());
        EXPECT_EQ(placed->segments()[i].indexPosition(), 2 * i);
    }
    const LineSegment& second = placed->segments()[1];
    EXPECT_EQ(second.getStart(), vec3f(10, 2, -1));
    EXPECT_EQ(second.getEnd(), vec3f(10, 2, 2));
    EXPECT_EQ(second.getCenter(), vec3f(10, 2, 0.5f));
}

TEST(LineSegment, BoundingVolumeIsGrownByTheFullWidth)
{
    const auto placed = placedLines({ { { 1, 2, 3 }, { -1, 0, 5 } } });
    placed->setTraceWidth(0.25f);
    EXPECT_EQ(placed->segments()[0].boundingVolume(), AABB(vec3f(-1.25f, -0.25f, 2.75f), vec3f(1.25f, 2.25f, 5.25f)));
}

TEST(LineSegment, IntersectsTheBoxGrownByTheWidth)
{
    struct Case
    {
        const char* name;
        vec3f a, b;
        bool expected;
    };
    // Width 0.25: the grown box is [-0.25, 1.25]³.
    const Case cases[] = {
        { "crosses the box", { -1, 0.5f, 0.5f }, { 2, 0.5f, 0.5f }, true },
        { "inside the box", { 0.2f, 0.2f, 0.2f }, { 0.8f, 0.7f, 0.6f }, true },
        { "ends exactly at the grown face (tNear = 1)", { -1.25f, 0.5f, 0.5f }, { -0.25f, 0.5f, 0.5f }, false },
        { "ends just inside the grown face", { -1.25f, 0.5f, 0.5f }, { -0.2f, 0.5f, 0.5f }, true },
        { "starts exactly at the far grown face (tFar = 0)", { 1.25f, 0.5f, 0.5f }, { 2, 0.5f, 0.5f }, false },
        { "reversed, ending at the far grown face", { 2.25f, 0.5f, 0.5f }, { 1.25f, 0.5f, 0.5f }, false },
        { "within the width beside the box", { -1, 1.2f, 0.5f }, { 2, 1.2f, 0.5f }, true },
        { "beyond the width beside the box", { -1, 1.3f, 0.5f }, { 2, 1.3f, 0.5f }, false },
        { "diagonal past the corner", { 1.0f, 2.0f, 0.5f }, { 2.0f, 1.0f, 0.5f }, false },
        { "diagonal through the corner region", { 0.5f, 1.5f, 0.5f }, { 1.5f, 0.5f, 0.5f }, true },
        { "zero length inside", { 0.5f, 0.5f, 0.5f }, { 0.5f, 0.5f, 0.5f }, true },
        { "zero length outside", { 2, 0.5f, 0.5f }, { 2, 0.5f, 0.5f }, false },
    };
    for (const Case& c : cases) {
        const auto placed = placedLines({ { c.a, c.b } });
        placed->setTraceWidth(0.25f);
        EXPECT_EQ(placed->segments()[0].intersectsAABB(unitCube()), c.expected) << c.name;
    }
}

TEST(LineSegment, RayHitsTheRibbonWithItsCoordinate)
{
    // The segment from (0, 0, 0) to (1, 0, 0), width w = 0.01: the ribbon spans x from -w/2 to
    // 1 + w/2 and, facing a ray along -z, y from -w/2 to w/2.
    const auto placed = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } } });
    const LineSegment& segment = placed->segments()[0];
    const float w = 0.01f;
    struct Case
    {
        const char* name;
        vec3f origin;
        vec3f direction;
        bool hit;
        float distance;
        float coordinate;
    };
    const Case cases[] = {
        { "inside the widened start", { -w / 4, 0, 1 }, { 0, 0, -1 }, true, 1.0f, (w / 4) / (1 + w) },
        { "middle, from below", { 0.5f, 0, -2 }, { 0, 0, 1 }, true, 2.0f, 0.5f },
        { "inside the widened end", { 1 + w / 4, 0, 1 }, { 0, 0, -1 }, true, 1.0f, (1 + 0.75f * w) / (1 + w) },
        { "within the half width", { 0.5f, 0.004f, 1 }, { 0, 0, -1 }, true, 1.0f, 0.5f },
        { "beyond the half width", { 0.5f, 0.006f, 1 }, { 0, 0, -1 }, false, 0, 0 },
        { "beyond the widened end", { 1 + w, 0, 1 }, { 0, 0, -1 }, false, 0, 0 },
        { "origin on the ribbon (t = 0)", { 0.5f, 0, 0 }, { 0, 0, -1 }, true, 0.0f, 0.5f },
        { "ribbon behind the origin", { 0.5f, 0, -1 }, { 0, 0, -1 }, false, 0, 0 },
        { "along the segment", { -1, 0, 0 }, { 1, 0, 0 }, false, 0, 0 },
        { "against the segment", { 2, 0, 0 }, { -1, 0, 0 }, false, 0, 0 },
        { "turned to face a ray along -y", { 0.25f, 3, 0 }, { 0, -1, 0 }, true, 3.0f, (0.25f + w / 2) / (1 + w) },
        { "oblique", { 0.5f, 0.6f, 0.8f }, { 0, -0.6f, -0.8f }, true, 1.0f, 0.5f },
    };
    for (const Case& c : cases) {
        Ray::Intersection record;
        record.m_Distance = 100.0f;
        record.m_Flags = 5;
        record.m_Auxiliary[1] = 7.0f;
        const LineSegment* result = segment.rayIntersectUpdate(record, Ray(c.origin, c.direction));
        EXPECT_EQ(result, c.hit ? &segment : nullptr) << c.name;
        if (c.hit) {
            EXPECT_NEAR(record.m_Distance, c.distance, 1e-6f) << c.name;
            EXPECT_NEAR(record.m_Coordinate, c.coordinate, 1e-6f) << c.name;
        } else {
            EXPECT_EQ(record.m_Distance, 100.0f) << c.name;
            EXPECT_EQ(record.m_Coordinate, 0.0f) << c.name;
        }
        EXPECT_EQ(record.m_Flags, 5) << c.name;
        EXPECT_EQ(record.m_Auxiliary[1], 7.0f) << c.name;
    }
}

TEST(LineSegment, RayHitMustBeStrictlyCloserThanTheRecord)
{
    const auto placed = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } } });
    const LineSegment& segment = placed->segments()[0];
    const Ray ray(vec3f(0.5f, 0, 2), vec3f(0, 0, -1));

    Ray::Intersection record;
    record.m_Distance = 2.0f;
    EXPECT_EQ(segment.rayIntersectUpdate(record, ray), nullptr);
    EXPECT_EQ(record.m_Distance, 2.0f);

    record.m_Distance = 2.0001f;
    EXPECT_EQ(segment.rayIntersectUpdate(record, ray), &segment);
    EXPECT_EQ(record.m_Distance, 2.0f);
    // The record now holds this hit: asking again finds nothing closer.
    EXPECT_EQ(segment.rayIntersectUpdate(record, ray), nullptr);
}

TEST(LineSegment, ClosestOfSeveralSegmentsIsTheLastHit)
{
    // Three parallel segments under a ray along -z, at heights 0, 2 and 1.
    const auto placed
        = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } }, { { 0, 0, 2 }, { 1, 0, 2 } }, { { 0, 0, 1 }, { 1, 0, 1 } } });
    const Ray ray(vec3f(0.5f, 0, 5), vec3f(0, 0, -1));
    Ray::Intersection record;
    const LineSegment* closest = nullptr;
    for (const LineSegment& segment : placed->segments())
        if (const LineSegment* hit = segment.rayIntersectUpdate(record, ray))
            closest = hit;
    EXPECT_EQ(closest, &placed->segments()[1]);
    EXPECT_EQ(record.m_Distance, 3.0f);
}

TEST(LineSegment, ClippingFunctionSeesTheHitPointAndTheFlag)
{
    const auto placed = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } } });
    const LineSegment& segment = placed->segments()[0];
    const Ray ray(vec3f(0.25f, 0, 1), vec3f(0, 0, -1));

    std::vector<std::pair<vec3f, bool>> calls;
    placed->m_ClippingFunction = [&calls](const vec3f& p, bool flag) {
        calls.emplace_back(p, flag);
        return true;
    };
    Ray::Intersection record;
    record.m_Flags = 0;
    EXPECT_EQ(segment.rayIntersectUpdate(record, ray), nullptr);
    record.m_Flags = -3;
    EXPECT_EQ(segment.rayIntersectUpdate(record, ray), nullptr);
    EXPECT_EQ(record.m_Distance, std::numeric_limits<float>::max());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, vec3f(0.25f, 0, 0));
    EXPECT_FALSE(calls[0].second);
    EXPECT_TRUE(calls[1].second);

    // Misses are decided before the clipping function is asked.
    calls.clear();
    EXPECT_EQ(segment.rayIntersectUpdate(record, Ray(vec3f(0.25f, 0, -1), vec3f(0, 0, -1))), nullptr);
    EXPECT_TRUE(calls.empty());

    placed->m_ClippingFunction = nullptr;
    EXPECT_THROW(segment.rayIntersectUpdate(record, ray), std::bad_function_call);
}

TEST(LineSegment, RibbonProjectionTieOrder)
{
    struct Case
    {
        vec3f normal;
        int dropped;
    };
    const Case cases[] = {
        { { 1, 1, 1 }, 1 },
        { { -1, 1, 1 }, 1 },
        { { 1, -1, 0 }, 1 },
        { { 0, 1, -1 }, 1 },
        { { 0.5f, 1, 0.5f }, 1 },
        { { 1, 0, 1 }, 2 },
        { { -1, 0.5f, 1 }, 2 },
        { { 0, 0, -1 }, 2 },
        { { 1, 0.5f, 0.5f }, 0 },
        { { -1, 0, 0.5f }, 0 },
        { { 0, 0, 0 }, 1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LineSegment::ribbonDroppedAxis(c.normal), c.dropped) << c.normal;
}

TEST(LineSegment, TiedNormalsStillFindTheHit)
{
    // A vertical segment seen along (1, 1, 0)/√2: the ribbon normal has equal x and y parts.
    const auto placed = placedLines({ { { 0, 0, 0 }, { 0, 0, 1 } } });
    const LineSegment& segment = placed->segments()[0];
    const float s = 0.70710677f;
    Ray::Intersection record;
    EXPECT_EQ(segment.rayIntersectUpdate(record, Ray(vec3f(-1, -1, 0.5f), vec3f(s, s, 0))), &segment);
    EXPECT_NEAR(record.m_Distance, 1.4142135f, 1e-6f);
    EXPECT_NEAR(record.m_Coordinate, (0.5f + 0.005f) / 1.01f, 1e-6f);

    Ray::Intersection missRecord;
    EXPECT_EQ(segment.rayIntersectUpdate(missRecord, Ray(vec3f(-1, -0.98f, 0.5f), vec3f(s, s, 0))), nullptr);
}

TEST(LineSegment, ZeroWidthRibbonIsDegenerateAndHitsWithCoordinateZero)
{
    // With no width the ribbon spans no area: every plane hit counts, at coordinate 0.
    const auto placed = placedLines({ { { 0, 0, 0 }, { 1, 0, 0 } } });
    placed->setTraceWidth(0.0f);
    const LineSegment& segment = placed->segments()[0];
    Ray::Intersection record;
    record.m_Coordinate = 0.75f;
    EXPECT_EQ(segment.rayIntersectUpdate(record, Ray(vec3f(5, 3, 1), vec3f(0, 0, -1))), &segment);
    EXPECT_EQ(record.m_Distance, 1.0f);
    EXPECT_EQ(record.m_Coordinate, 0.0f);
}

TEST(LineSegment, ZeroLengthSegmentIsNeverHit)
{
    const auto placed = placedLines({ { { 0, 0, 0 }, { 0, 0, 0 } } });
    Ray::Intersection record;
    EXPECT_EQ(placed->segments()[0].rayIntersectUpdate(record, Ray(vec3f(0, 0, 1), vec3f(0, 0, -1))), nullptr);
}
