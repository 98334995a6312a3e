#include "core/domains/ray_mask.h"

#include "core/utility/aabb.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace Merix::Core {

using Math::vec3f;

RayMask::Events::Events(const Events& other)
{
    *this = other;
}

RayMask::Events::Events(Events&& other) noexcept
{
    swap(other);
}

RayMask::Events& RayMask::Events::operator=(const Events& other)
{
    if (this == &other)
        return *this;
    m_size = 0;
    reserve(other.m_size);
    std::copy(other.begin(), other.end(), data());
    m_size = other.m_size;
    return *this;
}

RayMask::Events& RayMask::Events::operator=(Events&& other) noexcept
{
    if (this != &other) {
        Events moved;
        moved.swap(other);
        swap(moved);
    }
    return *this;
}

void RayMask::Events::swap(Events& other) noexcept
{
    // Only the events in use are exchanged: the rest of the inline storage was never written.
    const std::size_t inlineBytes
        = sizeof(InsideOutEvent) * std::max(m_heap ? 0 : m_size, other.m_heap ? 0 : other.m_size);
    unsigned char buffer[sizeof(m_inline)];
    std::memcpy(buffer, m_inline, inlineBytes);
    std::memcpy(m_inline, other.m_inline, inlineBytes);
    std::memcpy(other.m_inline, buffer, inlineBytes);
    std::swap(m_heap, other.m_heap);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
}

void RayMask::Events::grow(std::size_t count)
{
    const std::size_t capacity = std::max(count, 2 * this->capacity());
    auto storage = std::make_unique_for_overwrite<InsideOutEvent[]>(capacity);
    std::copy(begin(), end(), storage.get());
    m_heap = std::move(storage);
    m_capacity = capacity;
}

void RayMask::sortEvents()
{
    std::sort(events.begin(), events.end(), [](const InsideOutEvent& a, const InsideOutEvent& b) { return a.t < b.t; });
}

void RayMask::invert()
{
    inverted = !inverted;
    for (InsideOutEvent& event : events)
        event.normal = -event.normal;
}

void RayMask::intersect(const RayMask& other)
{
    // One merge into scratch that then replaces this list. Two inline lists merge on the stack, so that a result
    // that fits inline takes no heap memory on the way.
    constexpr std::size_t kStackEvents = 2 * Events::kInlineCapacity;
    alignas(InsideOutEvent) unsigned char stackBytes[kStackEvents * sizeof(InsideOutEvent)];
    Events heapMerged;
    const std::size_t sizeA = events.size();
    const std::size_t sizeB = other.events.size();
    const bool onStack = sizeA + sizeB <= kStackEvents;
    if (!onStack)
        heapMerged.reserve(sizeA + sizeB);
    const InsideOutEvent* const eventsA = events.data();
    const InsideOutEvent* const eventsB = other.events.data();
    InsideOutEvent* const out = onStack ? reinterpret_cast<InsideOutEvent*>(stackBytes) : heapMerged.data();
    std::size_t count = 0;
    bool unclippedA = inverted;
    bool unclippedB = other.inverted;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < sizeA || b < sizeB) {
        const bool takeA = b == sizeB || (a < sizeA && !(eventsA[a].t > eventsB[b].t));
        if (takeA) {
            if (unclippedB)
                out[count++] = eventsA[a];
            unclippedA = !unclippedA;
            ++a;
        } else {
            if (unclippedA)
                out[count++] = eventsB[b];
            unclippedB = !unclippedB;
            ++b;
        }
    }
    inverted = inverted && other.inverted;
    if (!onStack && heapMerged.onHeap() && count > Events::kInlineCapacity) {
        heapMerged.resizeWithin(count);
        events.swap(heapMerged);
        return;
    }
    // The merged events go back into this list (inline while they fit).
    events.clear();
    events.reserve(count);
    InsideOutEvent* const target = events.data();
    for (std::size_t i = 0; i < count; ++i)
        target[i] = out[i];
    events.resizeWithin(count);
}

namespace {

/// The index of the first event whose parameter is strictly above t.
std::size_t firstEventAfter(const RayMask::Events& events, float t)
{
    const auto* found = std::upper_bound(
        events.begin(), events.end(), t, [](float value, const RayMask::InsideOutEvent& e) { return value < e.t; });
    return static_cast<std::size_t>(found - events.begin());
}

} // namespace

bool RayMask::isClipped(float t) const
{
    return (firstEventAfter(events, t) % 2 == 1) == inverted;
}

RayMask::InsideOutEvent RayMask::getNextInsideOutEvent(float t) const
{
    const std::size_t next = firstEventAfter(events, t);
    if (next < events.size())
        return events[next];
    return { kNoEventParameter, vec3f(0.0f, 0.0f, 0.0f) };
}

namespace {

[[gnu::always_inline]] inline vec3f intoBoxFrame(const Math::matrix33f& m, const vec3f& v)
{
    return vec3f(m.column(0).dot(v), m.column(1).dot(v), m.column(2).dot(v));
}

/// Whether every entry of `m` has exactly the bits of the identity's (a −0 entry does not): the box frame is then
/// the world frame and its axes are the unit axes.
[[gnu::always_inline]] inline bool isExactIdentity(const Math::matrix33f& m)
{
    bool identity = true;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            identity &= std::bit_cast<std::uint32_t>(m(row, column))
                == std::bit_cast<std::uint32_t>(row == column ? 1.0f : 0.0f);
    return identity;
}

/// The world normal of the box face nearest to the point at parameter t of the ray (o, d) in the box frame; c and
/// h are the box's centre and half extents in that frame. `unitAxes` says that the rotation's columns are exact
/// unit axes (an identity rotation), whose normalisation would give them back unchanged.
[[gnu::always_inline]] inline vec3f boxFaceNormal(const vec3f& o, const vec3f& d, float t,
    const Math::matrix33f& rotation, const vec3f& c, const vec3f& h, bool unitAxes)
{
    float offset[3];
    float distance[3];
    for (int i = 0; i < 3; ++i) {
        offset[i] = t * d[i] + o[i] - c[i];
        distance[i] = std::abs(std::abs(offset[i]) - h[i]);
    }
    int axis = distance[1] < distance[0] ? 1 : 0;
    axis = distance[2] < distance[axis] ? 2 : axis;
    // The rotated unit axis is the rotation's column; normalising keeps the normal unit for a rotation that is
    // not exactly orthonormal.
    const float sign = offset[axis] > 0.0f ? 1.0f : -1.0f;
    if (unitAxes)
        return vec3f(
            (axis == 0 ? 1.0f : 0.0f) * sign, (axis == 1 ? 1.0f : 0.0f) * sign, (axis == 2 ? 1.0f : 0.0f) * sign);
    vec3f normal = rotation.column(axis);
    normal *= sign;
    normal.normalize();
    return normal;
}

/// 1 / value, taken from the ray's own reciprocal when `value` is the ray's component unchanged (the division
/// it holds is the same one); a zero component is divided afresh, as a default ray holds no reciprocal of it.
[[gnu::always_inline]] inline float boxReciprocal(float value, float rayComponent, float rayReciprocal)
{
    const bool same = std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(rayComponent);
    return same && value != 0.0f ? rayReciprocal : 1.0f / value;
}

} // namespace

namespace {

/// Whether every component is finite and not zero: then 1 · x + 0 · y + 0 · z is x exactly, and the identity frame
/// gives back the ray's own origin, direction and reciprocals.
[[gnu::always_inline]] inline bool boxFrameKeepsComponents(const vec3f& a, const vec3f& b)
{
    bool keeps = true;
    for (int i = 0; i < 3; ++i) {
        keeps &= std::abs(a[i]) <= std::numeric_limits<float>::max() && a[i] != 0.0f;
        keeps &= std::abs(b[i]) <= std::numeric_limits<float>::max() && b[i] != 0.0f;
    }
    return keeps;
}

/// The slab interval of the box for the ray (o, d) with reciprocals r in the box frame, as the entry and exit
/// events; returns how many it wrote (0 or 2). `kUnitAxes` as for `boxFaceNormal`.
template <bool kUnitAxes>
[[gnu::always_inline]] inline int boxSlabEvents(const vec3f& o, const vec3f& d, const vec3f& r,
    const Math::matrix33f& rotation, const AABB& box, RayMask::InsideOutEvent* out)
{
    // Per axis the entry and exit parameters of the slab, the faces swapped where the direction is negative.
    float near[3];
    float far[3];
    for (int axis = 0; axis < 3; ++axis) {
        const bool negative = r[axis] < 0.0f;
        const float entry = negative ? box.max()[axis] : box.min()[axis];
        const float exit = negative ? box.min()[axis] : box.max()[axis];
        near[axis] = (entry - o[axis]) * r[axis];
        far[axis] = (exit - o[axis]) * r[axis];
    }
    float tmin = near[0];
    float tmax = far[0];
    bool hit = !(tmin > far[1] || near[1] > tmax);
    tmin = std::max(tmin, near[1]);
    tmax = std::min(tmax, far[1]);
    hit = hit && !(tmin > far[2] || near[2] > tmax);
    tmin = std::max(tmin, near[2]);
    tmax = std::min(tmax, far[2]);
    if (!(hit && tmin < std::numeric_limits<float>::max() && tmax > 0.0f))
        return 0;
    const vec3f c = (box.min() + box.max()) * 0.5f;
    const vec3f h = (box.max() - box.min()) * 0.5f;
    out[0] = { tmin, boxFaceNormal(o, d, tmin, rotation, c, h, kUnitAxes) };
    out[1] = { tmax, boxFaceNormal(o, d, tmax, rotation, c, h, kUnitAxes) };
    return 2;
}

} // namespace

RayMask RayMask::ofBox(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert)
{
    RayMask mask;
    if (box.isValid()) {
        // A new mask holds its events inline, and two fit there.
        InsideOutEvent* const out = mask.events.data();
        int count = 0;
        const bool unitAxes = isExactIdentity(rotation);
        if (unitAxes && boxFrameKeepsComponents(ray.origin(), ray.direction())) {
            count = boxSlabEvents<true>(ray.origin(), ray.direction(), ray.inverseDirection(), rotation, box, out);
        } else {
            const vec3f o = intoBoxFrame(rotation, ray.origin());
            const vec3f d = intoBoxFrame(rotation, ray.direction());
            const vec3f& rayDirection = ray.direction();
            const vec3f& rayReciprocal = ray.inverseDirection();
            const vec3f r(boxReciprocal(d[0], rayDirection[0], rayReciprocal[0]),
                boxReciprocal(d[1], rayDirection[1], rayReciprocal[1]),
                boxReciprocal(d[2], rayDirection[2], rayReciprocal[2]));
            count = unitAxes ? boxSlabEvents<true>(o, d, r, rotation, box, out)
                             : boxSlabEvents<false>(o, d, r, rotation, box, out);
        }
        mask.events.resizeWithin(static_cast<std::size_t>(count));
    }
    if (invert)
        mask.invert();
    return mask;
}

} // namespace Merix::Core
