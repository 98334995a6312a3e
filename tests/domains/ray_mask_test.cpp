// Ray masks: the clipping rule, inversion, intersection and the rotated-box builder.

#include "core/domains/clipping_object.h"
#include "core/domains/ray_mask.h"
#include "core/utility/aabb.h"
#include "core/utility/ray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace Merix::Test {
namespace {

using Core::AABB;
using Core::Ray;
using Core::RayMask;
using Math::vec3f;
using Event = RayMask::InsideOutEvent;

const vec3f kZero(0.0f, 0.0f, 0.0f);

/// A mask from parameters; event i gets the normal (i + 1, 0, 0) so that the tests can tell events apart.
RayMask maskOf(std::initializer_list<float> parameters, bool inverted = false, float tag = 0.0f)
{
    RayMask mask;
    mask.inverted = inverted;
    float i = 1.0f;
    for (const float t : parameters)
        mask.events.push_back({ t, vec3f(tag + i++, 0.0f, 0.0f) });
    return mask;
}

std::vector<float> parametersOf(const RayMask& mask)
{
    std::vector<float> ts;
    for (const Event& e : mask.events)
        ts.push_back(e.t);
    return ts;
}

void expectClipped(const RayMask& mask, std::initializer_list<std::pair<float, bool>> probes)
{
    for (const auto& [t, clipped] : probes)
        EXPECT_EQ(mask.isClipped(t), clipped) << "t = " << t;
}

const AABB kUnitBox(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f));

TEST(RayMask, ANewMaskClipsEverythingAndInvertedNothing)
{
    RayMask mask;
    expectClipped(mask, { { -1e30f, true }, { 0.0f, true }, { 1e30f, true } });
    const Event none = mask.getNextInsideOutEvent(0.0f);
    EXPECT_EQ(none.t, 9999999.0f);
    EXPECT_EQ(none.normal, kZero);
    mask.invert();
    EXPECT_TRUE(mask.inverted);
    expectClipped(mask, { { -1e30f, false }, { 0.0f, false }, { 1e30f, false } });
}

TEST(RayMask, UnitBoxAlongZ)
{
    const Ray ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f));
    const RayMask mask = Core::ClippingObject::getRayMask(ray, Math::matrix33f(), kUnitBox, false);
    ASSERT_EQ(mask.events.size(), 2u);
    EXPECT_FALSE(mask.inverted);
    EXPECT_FLOAT_EQ(mask.events[0].t, 4.5f);
    EXPECT_EQ(mask.events[0].normal, vec3f(0.0f, 0.0f, -1.0f));
    EXPECT_FLOAT_EQ(mask.events[1].t, 5.5f);
    EXPECT_EQ(mask.events[1].normal, vec3f(0.0f, 0.0f, 1.0f));
    // An event counts as passed at its own parameter.
    expectClipped(mask,
        { { 0.0f, true }, { 4.4999f, true }, { 4.5f, false }, { 5.0f, false }, { 5.4999f, false }, { 5.5f, true },
            { 100.0f, true } });
    EXPECT_FLOAT_EQ(mask.getNextInsideOutEvent(4.5f).t, 5.5f);
    EXPECT_FLOAT_EQ(mask.getNextInsideOutEvent(0.0f).t, 4.5f);
    EXPECT_EQ(mask.getNextInsideOutEvent(5.5f).t, RayMask::kNoEventParameter);

    const RayMask inverted = Core::ClippingObject::getRayMask(ray, Math::matrix33f(), kUnitBox, true);
    EXPECT_TRUE(inverted.inverted);
    ASSERT_EQ(inverted.events.size(), 2u);
    EXPECT_EQ(inverted.events[0].normal, vec3f(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(inverted.events[1].normal, vec3f(0.0f, 0.0f, -1.0f));
    expectClipped(inverted, { { 0.0f, false }, { 5.0f, true }, { 6.0f, false } });
}

TEST(RayMask, BoxCasesWithoutOrWithOddEvents)
{
    struct Case
    {
        const char* what;
        vec3f origin;
        vec3f direction;
        AABB box;
        std::vector<float> parameters;
    };
    const Case cases[] = {
        { "origin inside", vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f), kUnitBox, { -0.5f, 0.5f } },
        { "box behind the origin", vec3f(0.0f, 0.0f, 5.0f), vec3f(0.0f, 0.0f, 1.0f), kUnitBox, {} },
        { "ray misses", vec3f(2.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f), kUnitBox, {} },
        { "empty box", vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f), AABB(), {} },
        { "inverted box", vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f),
            AABB(vec3f(-0.5f, 0.5f, -0.5f), vec3f(0.5f, -0.5f, 0.5f)), {} },
        { "touches an edge", vec3f(-1.0f, 0.0f, -0.5f), vec3f(1.0f, 1.0f, 0.0f), kUnitBox, { 0.5f, 0.5f } },
        { "unnormalised direction", vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 2.0f), kUnitBox, { 2.25f, 2.75f } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RayMask mask = RayMask::ofBox(Ray(c.origin, c.direction), Math::matrix33f(), c.box, false);
        ASSERT_EQ(mask.events.size(), c.parameters.size());
        for (std::size_t i = 0; i < c.parameters.size(); ++i)
            EXPECT_NEAR(mask.events[i].t, c.parameters[i], 1e-6f);
        if (c.parameters.empty()) {
            // Nothing is unclipped; inverted, nothing is clipped.
            expectClipped(mask, { { 0.0f, true }, { 5.0f, true } });
            expectClipped(
                RayMask::ofBox(Ray(c.origin, c.direction), Math::matrix33f(), c.box, true), { { 5.0f, false } });
        } else {
            expectClipped(mask, { { c.parameters.back() + 1.0f, true } });
        }
    }
    // A ray inside the plane of a face gives undefined parameters, but no error.
    EXPECT_NO_THROW(
        RayMask::ofBox(Ray(vec3f(-0.5f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f)), Math::matrix33f(), kUnitBox, false));
    EXPECT_TRUE(
        RayMask::ofBox(Ray(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f)), Math::matrix33f(), kUnitBox, false)
            .isClipped(0.0f)
        == false);
}

TEST(RayMask, RotatedBoxGivesWorldFaceNormals)
{
    // The box's x axis is world y, its y axis world −x; in its frame it spans x' ∈ [1, 3] (world y ∈ [1, 3]) and
    // y' ∈ [−0.25, 0.25] (world x ∈ [−0.25, 0.25]).
    Math::matrix33f rotation;
    rotation.setColumn(0, vec3f(0.0f, 1.0f, 0.0f));
    rotation.setColumn(1, vec3f(-1.0f, 0.0f, 0.0f));
    rotation.setColumn(2, vec3f(0.0f, 0.0f, 1.0f));
    const AABB box(vec3f(1.0f, -0.25f, -1.0f), vec3f(3.0f, 0.25f, 1.0f));
    const RayMask mask = RayMask::ofBox(Ray(vec3f(-5.0f, 2.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)), rotation, box, false);
    ASSERT_EQ(mask.events.size(), 2u);
    EXPECT_FLOAT_EQ(mask.events[0].t, 4.75f);
    EXPECT_EQ(mask.events[0].normal, vec3f(-1.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(mask.events[1].t, 5.25f);
    EXPECT_EQ(mask.events[1].normal, vec3f(1.0f, 0.0f, 0.0f));
    EXPECT_TRUE(
        RayMask::ofBox(Ray(vec3f(-5.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)), rotation, box, false).events.empty());
}

TEST(RayMask, TheUnturnedBoxAgreesWithTheGeneralFrame)
{
    // The identity with negative zeros off the diagonal is no exact identity: its masks take the general frame
    // transform and normalisation. Rays from every side, through edges, corners and past the box, some with zero
    // direction or origin components, must get the same events from both.
    Math::matrix33f signedZeros;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            signedZeros(row, column) = row == column ? 1.0f : -0.0f;
    const AABB box(vec3f(-1.0f, -0.5f, -2.0f), vec3f(1.5f, 0.5f, 2.0f));
    int hits = 0;
    for (int i = 0; i < 400; ++i) {
        const float a = static_cast<float>(i % 20) / 19.0f - 0.5f;
        const float b = static_cast<float>(i / 20) / 19.0f - 0.5f;
        const vec3f origins[]
            = { vec3f(-4.0f, 3.0f * a, 5.0f * b), vec3f(0.0f, 3.0f * a, 4.0f), vec3f(0.2f, 0.1f, 0.3f) };
        const vec3f directions[]
            = { vec3f(1.0f, 0.4f * b, -0.3f * a), vec3f(0.0f, a, -1.0f), vec3f(-b, a, 0.5f - a * b) };
        for (const vec3f& origin : origins)
            for (const vec3f& direction : directions) {
                if (direction.squaredLength() == 0.0f)
                    continue;
                const Ray ray(origin, direction.normalized());
                for (const bool invert : { false, true }) {
                    const RayMask unturned = RayMask::ofBox(ray, Math::matrix33f(), box, invert);
                    const RayMask general = RayMask::ofBox(ray, signedZeros, box, invert);
                    ASSERT_EQ(unturned.events.size(), general.events.size()) << i;
                    EXPECT_EQ(unturned.inverted, general.inverted);
                    for (std::size_t k = 0; k < unturned.events.size(); ++k) {
                        EXPECT_EQ(unturned.events[k].t, general.events[k].t) << i;
                        EXPECT_EQ(unturned.events[k].normal, general.events[k].normal) << i;
                    }
                    hits += unturned.events.empty() ? 0 : 1;
                }
            }
    }
    EXPECT_GT(hits, 1000);
}

/// The box mask worked out one component and one event at a time, in the order of the slab test and the face
/// normal rule, for comparing the builder's lane code with bit for bit.
RayMask componentwiseBoxMask(const Ray& ray, const Math::matrix33f& rotation, const AABB& box)
{
    RayMask mask;
    if (!box.isValid())
        return mask;
    vec3f o, d, r;
    for (int i = 0; i < 3; ++i) {
        o[i] = rotation.column(i).dot(ray.origin());
        d[i] = rotation.column(i).dot(ray.direction());
        r[i] = 1.0f / d[i];
    }
    float near[3], far[3];
    for (int i = 0; i < 3; ++i) {
        const bool negative = r[i] < 0.0f;
        near[i] = ((negative ? box.max() : box.min())[i] - o[i]) * r[i];
        far[i] = ((negative ? box.min() : box.max())[i] - o[i]) * r[i];
    }
    float tmin = near[0], tmax = far[0];
    for (int i = 1; i < 3; ++i) {
        if (tmin > far[i] || near[i] > tmax)
            return mask;
        tmin = std::max(tmin, near[i]);
        tmax = std::min(tmax, far[i]);
    }
    if (!(tmin < std::numeric_limits<float>::max() && tmax > 0.0f))
        return mask;
    const vec3f c = (box.min() + box.max()) * 0.5f;
    const vec3f h = (box.max() - box.min()) * 0.5f;
    for (const float t : { tmin, tmax }) {
        float offset[3], distance[3];
        for (int i = 0; i < 3; ++i) {
            offset[i] = t * d[i] + o[i] - c[i];
            distance[i] = std::abs(std::abs(offset[i]) - h[i]);
        }
        int axis = distance[1] < distance[0] ? 1 : 0;
        axis = distance[2] < distance[axis] ? 2 : axis;
        vec3f normal = rotation.column(axis) * (offset[axis] > 0.0f ? 1.0f : -1.0f);
        normal.normalize();
        mask.events.push_back({ t, normal });
    }
    return mask;
}

bool sameBits(const RayMask& a, const RayMask& b)
{
    if (a.inverted != b.inverted || a.events.size() != b.events.size())
        return false;
    for (std::size_t i = 0; i < a.events.size(); ++i)
        if (std::memcmp(&a.events[i].t, &b.events[i].t, sizeof(float)) != 0
            || std::memcmp(a.events[i].normal.data(), b.events[i].normal.data(), 3 * sizeof(float)) != 0)
            return false;
    return true;
}

TEST(RayMask, TheBoxBuilderGivesTheComponentwiseEventsBitForBit)
{
    // A turned box and one whose frame is not exactly orthonormal (normals need their normalisation); rays with
    // zero, negative-zero and long components, from inside and outside, through faces, edges and corners.
    Math::matrix33f turned;
    turned.setColumn(0, vec3f(0.8f, 0.6f, 0.0f));
    turned.setColumn(1, vec3f(-0.6f, 0.8f, 0.0f));
    turned.setColumn(2, vec3f(0.0f, 0.0f, 1.0f));
    Math::matrix33f skewed;
    skewed.setColumn(0, vec3f(0.9f, 0.1f, 0.0f));
    skewed.setColumn(1, vec3f(0.0f, 1.1f, 0.2f));
    skewed.setColumn(2, vec3f(0.1f, 0.0f, 0.95f));
    const Math::matrix33f rotations[] = { turned, skewed };
    const AABB boxes[] = { AABB(vec3f(-1.0f, -0.5f, -2.0f), vec3f(1.5f, 0.5f, 2.0f)),
        AABB(vec3f(0.25f, -1.0f, -1.0f), vec3f(0.25f, 1.0f, 3.0f)) };
    const float values[] = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.3f, 2.5f, -4.0f };
    int hits = 0;
    for (const Math::matrix33f& rotation : rotations)
        for (const AABB& box : boxes)
            for (int i = 0; i < 8 * 8 * 8; ++i) {
                const vec3f origin(values[i % 8] * 3.0f, values[i / 8 % 8], values[i / 64] * 2.0f);
                for (int j = 0; j < 8 * 8 * 8; j += 5) {
                    const Ray ray(origin, vec3f(values[j % 8], values[(j / 8 + 3) % 8], values[(j / 64 + 5) % 8]));
                    const RayMask expected = componentwiseBoxMask(ray, rotation, box);
                    ASSERT_TRUE(sameBits(RayMask::ofBox(ray, rotation, box, false), expected)) << i << " " << j;
                    hits += expected.events.empty() ? 0 : 1;
                }
            }
    EXPECT_GT(hits, 5000);
}

TEST(RayMask, IntersectionKeepsWhatBothLeaveUnclipped)
{
    struct Case
    {
        const char* what;
        RayMask a;
        RayMask b;
        std::vector<float> parameters;
        std::vector<float> tags; // normal x of each result event: which mask it came from
        bool inverted;
    };
    const Case cases[] = {
        { "[1, 3) and [2, 4)", maskOf({ 1.0f, 3.0f }), maskOf({ 2.0f, 4.0f }, false, 10.0f), { 2.0f, 3.0f },
            { 11.0f, 2.0f }, false },
        { "with a mask clipping nothing", maskOf({ 1.0f, 3.0f }), maskOf({}, true), { 1.0f, 3.0f }, { 1.0f, 2.0f },
            false },
        { "with a new mask", maskOf({ 1.0f, 3.0f }), RayMask(), {}, {}, false },
        { "two inverted masks", maskOf({ 1.0f, 3.0f }, true), maskOf({ 2.0f, 4.0f }, true, 10.0f), { 1.0f, 4.0f },
            { 1.0f, 12.0f }, true },
        { "touching at 2: this mask's event first", maskOf({ 1.0f, 2.0f }), maskOf({ 2.0f, 3.0f }, false, 10.0f), {},
            {}, false },
        { "touching at 2, the other way round", maskOf({ 2.0f, 3.0f }, false, 10.0f), maskOf({ 1.0f, 2.0f }),
            { 2.0f, 2.0f }, { 11.0f, 2.0f }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RayMask result = c.a;
        result.intersect(c.b);
        EXPECT_EQ(parametersOf(result), c.parameters);
        ASSERT_EQ(result.events.size(), c.tags.size());
        for (std::size_t i = 0; i < c.tags.size(); ++i)
            EXPECT_EQ(result.events[i].normal[0], c.tags[i]) << i;
        EXPECT_EQ(result.inverted, c.inverted);
        // The rule itself: unclipped exactly where both are.
        for (float t = 0.0f; t < 5.0f; t += 0.25f)
            EXPECT_EQ(result.isClipped(t), c.a.isClipped(t) || c.b.isClipped(t)) << t;
    }
}

TEST(RayMask, InvertNegatesNormalsAndSortOrders)
{
    RayMask mask = maskOf({ 3.0f, -1.0f, 2.0f });
    mask.sortEvents();
    EXPECT_EQ(parametersOf(mask), (std::vector<float> { -1.0f, 2.0f, 3.0f }));
    EXPECT_EQ(mask.events[0].normal, vec3f(2.0f, 0.0f, 0.0f));
    mask.invert();
    EXPECT_EQ(parametersOf(mask), (std::vector<float> { -1.0f, 2.0f, 3.0f }));
    EXPECT_EQ(mask.events[0].normal, vec3f(-2.0f, 0.0f, 0.0f));
    expectClipped(mask, { { -2.0f, false }, { 0.0f, true }, { 2.5f, false }, { 4.0f, true } });
}

TEST(RayMask, LongEventListsLeaveTheInlineStorage)
{
    RayMask few = maskOf({ 1.0f, 2.0f, 3.0f, 4.0f });
    few.intersect(maskOf({ 0.5f, 5.0f, 6.0f, 7.0f }));
    EXPECT_FALSE(few.events.onHeap());
    // Twelve events in, six out: the merge passes no heap memory on to a result that fits inline.
    RayMask six = maskOf({ 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f });
    six.intersect(maskOf({ 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f }, false, 10.0f));
    EXPECT_FALSE(six.events.onHeap());
    EXPECT_EQ(parametersOf(six), (std::vector<float> { 1.5f, 2.0f, 3.5f, 4.0f, 5.5f, 6.0f }));
    EXPECT_EQ(six.events[0].normal[0], 11.0f);
    EXPECT_EQ(six.events[1].normal[0], 2.0f);
    // Two inline lists whose intersection keeps eleven events: the result leaves the inline storage.
    RayMask eleven = maskOf({ 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f }, true);
    eleven.intersect(maskOf({ 0.5f, 0.7f, 0.9f }));
    EXPECT_EQ(parametersOf(eleven),
        (std::vector<float> { 0.5f, 0.7f, 0.9f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f }));
    EXPECT_TRUE(eleven.events.onHeap());
    EXPECT_FALSE(eleven.inverted);

    RayMask many;
    for (int i = 0; i < 20; ++i)
        many.events.push_back({ static_cast<float>(i), vec3f(static_cast<float>(i), 0.0f, 0.0f) });
    EXPECT_TRUE(many.events.onHeap());
    RayMask copy = many;
    many.events[0].t = -100.0f; // the copy owns its events
    EXPECT_EQ(copy.events[0].t, 0.0f);
    copy.intersect(maskOf({}, true));
    ASSERT_EQ(copy.events.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(copy.events[i].normal[0], static_cast<float>(i));

    RayMask moved = std::move(copy);
    EXPECT_EQ(moved.events.size(), 20u);
    RayMask small = maskOf({ 1.0f, 2.0f });
    small.events.swap(moved.events);
    EXPECT_EQ(small.events.size(), 20u);
    EXPECT_EQ(parametersOf(moved), (std::vector<float> { 1.0f, 2.0f }));
    moved = small;
    EXPECT_EQ(moved.events.size(), 20u);
    EXPECT_EQ(moved.events[19].t, 19.0f);
}

} // namespace
} // namespace Merix::Test
