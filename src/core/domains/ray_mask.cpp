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

/// Whether every entry of `m` is exactly that of the identity: the box frame is then the world frame.
[[gnu::always_inline]] inline bool isExactIdentity(const Math::matrix33f& m)
{
    bool identity = true;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            identity &= m(row, column) == (row == column ? 1.0f : 0.0f);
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
    vec3f normal = rotation.column(axis);
    normal *= sign;
    if (!unitAxes)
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

RayMask RayMask::ofBox(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert)
{
    RayMask mask;
    if (box.isValid()) {
        const bool unitAxes = isExactIdentity(rotation);
        const vec3f o = intoBoxFrame(rotation, ray.origin());
        const vec3f d = intoBoxFrame(rotation, ray.direction());
        const vec3f& rayDirection = ray.direction();
        const vec3f& rayReciprocal = ray.inverseDirection();
        const vec3f r(boxReciprocal(d[0], rayDirection[0], rayReciprocal[0]),
            boxReciprocal(d[1], rayDirection[1], rayReciprocal[1]),
            boxReciprocal(d[2], rayDirection[2], rayReciprocal[2]));
        const vec3f* corners[2] = { &box.min(), &box.max() };
        const auto slab = [&](int axis, float& near, float& far) {
            const int s = r[axis] < 0.0f ? 1 : 0;
            near = ((*corners[s])[axis] - o[axis]) * r[axis];
            far = ((*corners[1 - s])[axis] - o[axis]) * r[axis];
        };
        float tmin = 0.0f;
        float tmax = 0.0f;
        float tymin = 0.0f;
        float tymax = 0.0f;
        slab(0, tmin, tmax);
        slab(1, tymin, tymax);
        bool hit = !(tmin > tymax || tymin > tmax);
        if (hit) {
            tmin = std::max(tmin, tymin);
            tmax = std::min(tmax, tymax);
            float tzmin = 0.0f;
            float tzmax = 0.0f;
            slab(2, tzmin, tzmax);
            hit = !(tmin > tzmax || tzmin > tmax);
            if (hit) {
                tmin = std::max(tmin, tzmin);
                tmax = std::min(tmax, tzmax);
            }
        }
        if (hit && tmin < std::numeric_limits<float>::max() && tmax > 0.0f) {
            const vec3f c = (box.min() + box.max()) * 0.5f;
            const vec3f h = (box.max() - box.min()) * 0.5f;
            mask.events.push_back({ tmin, boxFaceNormal(o, d, tmin, rotation, c, h, unitAxes) });
            mask.events.push_back({ tmax, boxFaceNormal(o, d, tmax, rotation, c, h, unitAxes) });
        }
    }
    if (invert)
        mask.invert();
    return mask;
}

} // namespace Merix::Core
