#include "core/domains/ray_mask.h"

#include "core/utility/aabb.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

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

namespace {

/// The merge of `RayMask::intersect` into `out`, which must hold sizeA + sizeB events (every taken event is written
/// and only kept ones advance the count); returns the number kept.
[[gnu::always_inline]] inline std::size_t mergeRayMaskEvents(const RayMask::InsideOutEvent* eventsA, std::size_t sizeA,
    bool unclippedA, const RayMask::InsideOutEvent* eventsB, std::size_t sizeB, bool unclippedB,
    RayMask::InsideOutEvent* out)
{
    std::size_t count = 0;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < sizeA || b < sizeB) {
        const bool takeA = b == sizeB || (a < sizeA && !(eventsA[a].t > eventsB[b].t));
        if (takeA) {
            out[count] = eventsA[a];
            count += unclippedB ? 1 : 0;
            unclippedA = !unclippedA;
            ++a;
        } else {
            out[count] = eventsB[b];
            count += unclippedA ? 1 : 0;
            unclippedB = !unclippedB;
            ++b;
        }
    }
    return count;
}

} // namespace

void RayMask::intersect(const RayMask& other)
{
    const std::size_t sizeA = events.size();
    const std::size_t sizeB = other.events.size();
    if (sizeA <= Events::kInlineCapacity && sizeA + sizeB <= events.capacity()) {
        // The usual case, a few events per mask: this list's events are set aside on the stack and the merge writes
        // straight into the list's own storage.
        alignas(InsideOutEvent) unsigned char setAside[Events::kInlineCapacity * sizeof(InsideOutEvent)];
        auto* const eventsA = reinterpret_cast<InsideOutEvent*>(setAside);
        std::memcpy(static_cast<void*>(eventsA), events.data(), sizeA * sizeof(InsideOutEvent));
        const InsideOutEvent* const eventsB = &other == this ? eventsA : other.events.data();
        events.resizeWithin(
            mergeRayMaskEvents(eventsA, sizeA, inverted, eventsB, sizeB, other.inverted, events.data()));
        inverted = inverted && other.inverted;
        return;
    }
    // One merge into scratch that then replaces this list. Two inline lists merge on the stack, so that a result
    // that fits inline takes no heap memory on the way.
    constexpr std::size_t kStackEvents = 2 * Events::kInlineCapacity;
    alignas(InsideOutEvent) unsigned char stackBytes[kStackEvents * sizeof(InsideOutEvent)];
    Events heapMerged;
    const bool onStack = sizeA + sizeB <= kStackEvents;
    if (!onStack)
        heapMerged.reserve(sizeA + sizeB);
    InsideOutEvent* const out = onStack ? reinterpret_cast<InsideOutEvent*>(stackBytes) : heapMerged.data();
    const std::size_t count
        = mergeRayMaskEvents(events.data(), sizeA, inverted, other.events.data(), sizeB, other.inverted, out);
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

/// (x, y, z, `pad`) of a vector in SSE lanes: x and y in one 8-byte load, z in a second one.
[[gnu::always_inline]] inline __m128 rayMaskLanes(const vec3f& v, float pad = 0.0f)
{
    double xy;
    std::memcpy(&xy, v.data(), sizeof(xy));
    return _mm_movelh_ps(_mm_castpd_ps(_mm_set_sd(xy)), _mm_unpacklo_ps(_mm_load_ss(v.data() + 2), _mm_set_ss(pad)));
}

/// Lane `i` of `v` in every lane.
template <int kLane>
[[gnu::always_inline]] inline __m128 rayMaskBroadcast(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane));
}

[[gnu::always_inline]] inline __m128 rayMaskSelect(__m128 mask, __m128 ifTrue, __m128 ifFalse)
{
    return _mm_or_ps(_mm_and_ps(mask, ifTrue), _mm_andnot_ps(mask, ifFalse));
}

/// The events (t, world normal of the nearest box face) at the two parameters `t0` and `t1` of the ray o + t·d in
/// the box frame; c and h are the box's centre and half extents in that frame (x, y, z in lanes 0 to 2). Both
/// parameters run side by side in two lanes, each lane with exactly the operations of the single-point formulas.
/// `unitAxes` says that the rotation's columns are exact unit axes (an identity rotation), whose normalisation
/// would give them back unchanged.
[[gnu::always_inline]] inline void boxFaceEvents(__m128 o, __m128 d, float t0, float t1,
    const Math::matrix33f& rotation, __m128 c, __m128 h, bool unitAxes, RayMask::InsideOutEvent* out)
{
    const __m128 t = _mm_setr_ps(t0, t1, 0.0f, 0.0f);
    const __m128 signBit = _mm_set1_ps(-0.0f);
    // Per axis the offset t·d + o − c from the centre and the distance | |offset| − h | from the nearer face.
    const auto offsetAlong = [&](__m128 dAxis, __m128 oAxis, __m128 cAxis) {
        return _mm_sub_ps(_mm_add_ps(_mm_mul_ps(t, dAxis), oAxis), cAxis);
    };
    const auto distanceAlong = [&](__m128 offset, __m128 hAxis) {
        return _mm_andnot_ps(signBit, _mm_sub_ps(_mm_andnot_ps(signBit, offset), hAxis));
    };
    const __m128 offsetX = offsetAlong(rayMaskBroadcast<0>(d), rayMaskBroadcast<0>(o), rayMaskBroadcast<0>(c));
    const __m128 offsetY = offsetAlong(rayMaskBroadcast<1>(d), rayMaskBroadcast<1>(o), rayMaskBroadcast<1>(c));
    const __m128 offsetZ = offsetAlong(rayMaskBroadcast<2>(d), rayMaskBroadcast<2>(o), rayMaskBroadcast<2>(c));
    const __m128 distanceX = distanceAlong(offsetX, rayMaskBroadcast<0>(h));
    const __m128 distanceY = distanceAlong(offsetY, rayMaskBroadcast<1>(h));
    const __m128 distanceZ = distanceAlong(offsetZ, rayMaskBroadcast<2>(h));
    // The face axis: y when strictly nearer than x, then z when strictly nearer than that.
    const __m128 isY = _mm_cmplt_ps(distanceY, distanceX);
    const __m128 isZ = _mm_cmplt_ps(distanceZ, rayMaskSelect(isY, distanceY, distanceX));
    const __m128 yOnly = _mm_andnot_ps(isZ, isY);
    const __m128 isX = _mm_andnot_ps(_mm_or_ps(isY, isZ), _mm_castsi128_ps(_mm_set1_epi32(-1)));
    const __m128 along = rayMaskSelect(isZ, offsetZ, rayMaskSelect(isY, offsetY, offsetX));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 sign = rayMaskSelect(_mm_cmpgt_ps(along, _mm_setzero_ps()), one, _mm_set1_ps(-1.0f));
    __m128 nx;
    __m128 ny;
    __m128 nz;
    if (unitAxes) {
        // (1 or 0) · sign per component, as the unit axis times the sign gives it (−0 off the axis for −1).
        nx = _mm_mul_ps(_mm_and_ps(isX, one), sign);
        ny = _mm_mul_ps(_mm_and_ps(yOnly, one), sign);
        nz = _mm_mul_ps(_mm_and_ps(isZ, one), sign);
    } else {
        // The rotated unit axis is the rotation's column; normalising keeps the normal unit for a rotation that is
        // not exactly orthonormal.
        __m128 n[3];
        for (int row = 0; row < 3; ++row) {
            const __m128 component = _mm_or_ps(_mm_and_ps(isZ, _mm_set1_ps(rotation(row, 2))),
                _mm_or_ps(
                    _mm_and_ps(yOnly, _mm_set1_ps(rotation(row, 1))), _mm_and_ps(isX, _mm_set1_ps(rotation(row, 0)))));
            n[row] = _mm_mul_ps(component, sign);
        }
        const __m128 length = _mm_sqrt_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(n[0], n[0]), _mm_mul_ps(n[1], n[1])), _mm_mul_ps(n[2], n[2])));
        if (_mm_movemask_ps(_mm_cmplt_ps(_mm_andnot_ps(signBit, length), _mm_set1_ps(Math::zeroTolerance<float>())))
            & 3)
            vec3f(0.0f, 0.0f, 0.0f).normalize(); // fails as the normalisation of a vector this short does
        nx = _mm_div_ps(n[0], length);
        ny = _mm_div_ps(n[1], length);
        nz = _mm_div_ps(n[2], length);
    }
    // (t, normal) per lane, laid out as the events are.
    const __m128 tx = _mm_unpacklo_ps(t, nx);
    const __m128 yz = _mm_unpacklo_ps(ny, nz);
    const __m128 first = _mm_movelh_ps(tx, yz);
    const __m128 second = _mm_movehl_ps(yz, tx);
    std::memcpy(static_cast<void*>(&out[0]), &first, sizeof(RayMask::InsideOutEvent));
    std::memcpy(static_cast<void*>(&out[1]), &second, sizeof(RayMask::InsideOutEvent));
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
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const auto keeps = [&](__m128 v) {
        return _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(signBit, v), largest), _mm_cmpneq_ps(v, _mm_setzero_ps()));
    };
    return _mm_movemask_ps(_mm_and_ps(keeps(rayMaskLanes(a, 1.0f)), keeps(rayMaskLanes(b, 1.0f)))) == 0xF;
}

/// The slab interval of the box for the ray (o, d) with reciprocals r in the box frame, as the entry and exit
/// events; returns how many it wrote (0 or 2). `kUnitAxes` as for `boxFaceEvents`.
template <bool kUnitAxes>
[[gnu::always_inline]] inline int boxSlabEvents(const vec3f& origin, const vec3f& direction, const vec3f& reciprocal,
    const Math::matrix33f& rotation, const AABB& box, RayMask::InsideOutEvent* out)
{
    // Per axis (one lane each) the entry and exit parameters of the slab, the faces swapped where the direction is
    // negative.
    const __m128 o = rayMaskLanes(origin);
    const __m128 r = rayMaskLanes(reciprocal);
    const __m128 lo = rayMaskLanes(box.min());
    const __m128 hi = rayMaskLanes(box.max());
    const __m128 negative = _mm_cmplt_ps(r, _mm_setzero_ps());
    const __m128 near = _mm_mul_ps(_mm_sub_ps(rayMaskSelect(negative, hi, lo), o), r);
    const __m128 far = _mm_mul_ps(_mm_sub_ps(rayMaskSelect(negative, lo, hi), o), r);
    const float near0 = _mm_cvtss_f32(near);
    const float near1 = _mm_cvtss_f32(rayMaskBroadcast<1>(near));
    const float near2 = _mm_cvtss_f32(rayMaskBroadcast<2>(near));
    const float far0 = _mm_cvtss_f32(far);
    const float far1 = _mm_cvtss_f32(rayMaskBroadcast<1>(far));
    const float far2 = _mm_cvtss_f32(rayMaskBroadcast<2>(far));
    float tmin = near0;
    float tmax = far0;
    bool hit = !(tmin > far1 || near1 > tmax);
    tmin = std::max(tmin, near1);
    tmax = std::min(tmax, far1);
    hit = hit && !(tmin > far2 || near2 > tmax);
    tmin = std::max(tmin, near2);
    tmax = std::min(tmax, far2);
    if (!(hit && tmin < std::numeric_limits<float>::max() && tmax > 0.0f))
        return 0;
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), half);
    const __m128 h = _mm_mul_ps(_mm_sub_ps(hi, lo), half);
    boxFaceEvents(o, rayMaskLanes(direction), tmin, tmax, rotation, c, h, kUnitAxes, out);
    return 2;
}

} // namespace

RayMask RayMask::ofBox(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert)
{
    if (isExactIdentity(rotation))
        return ofUnturnedBox(ray, box, invert);
    RayMask mask;
    if (box.isValid()) {
        // A new mask holds its events inline, and two fit there.
        const vec3f o = intoBoxFrame(rotation, ray.origin());
        const vec3f d = intoBoxFrame(rotation, ray.direction());
        const vec3f& rayDirection = ray.direction();
        const vec3f& rayReciprocal = ray.inverseDirection();
        const vec3f r(boxReciprocal(d[0], rayDirection[0], rayReciprocal[0]),
            boxReciprocal(d[1], rayDirection[1], rayReciprocal[1]),
            boxReciprocal(d[2], rayDirection[2], rayReciprocal[2]));
        mask.events.resizeWithin(
            static_cast<std::size_t>(boxSlabEvents<false>(o, d, r, rotation, box, mask.events.data())));
    }
    if (invert)
        mask.invert();
    return mask;
}

RayMask RayMask::ofUnturnedBox(const Ray& ray, const AABB& box, bool invert)
{
    RayMask mask;
    if (box.isValid()) {
        // A new mask holds its events inline, and two fit there.
        InsideOutEvent* const out = mask.events.data();
        int count = 0;
        if (boxFrameKeepsComponents(ray.origin(), ray.direction())) {
            count = boxSlabEvents<true>(
                ray.origin(), ray.direction(), ray.inverseDirection(), Math::matrix33f(), box, out);
        } else {
            // A zero or non-finite component: the identity frame is applied as for any rotation, which can turn
            // the signs of zeros.
            const Math::matrix33f identity;
            const vec3f o = intoBoxFrame(identity, ray.origin());
            const vec3f d = intoBoxFrame(identity, ray.direction());
            const vec3f& rayDirection = ray.direction();
            const vec3f& rayReciprocal = ray.inverseDirection();
            const vec3f r(boxReciprocal(d[0], rayDirection[0], rayReciprocal[0]),
                boxReciprocal(d[1], rayDirection[1], rayReciprocal[1]),
                boxReciprocal(d[2], rayDirection[2], rayReciprocal[2]));
            count = boxSlabEvents<true>(o, d, r, identity, box, out);
        }
        mask.events.resizeWithin(static_cast<std::size_t>(count));
    }
    if (invert)
        mask.invert();
    return mask;
}

} // namespace Merix::Core
