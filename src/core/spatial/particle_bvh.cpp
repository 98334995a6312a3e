#include "core/spatial/particle_bvh.h"

#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace Merix::Core {

using Math::simd_float4;
using Math::vec3f;

void BVHParticleContainer::computeBoundingVolume(BVHNode* node, bool) const
{
    AABB box;
    // The first particle that adds to the box starts it: the empty box's sentinels (+-9999) would stay on a fluid
    // beyond them, and the worker's particle box, which load balancing splits, with it.
    const vec3f* positions = m_positions.data();
    std::uint32_t i = node->m_begin;
    if (m_radiusBuffer && m_radiusBuffer->isEnabled() && m_radii) {
        // A negative or NaN radius or coordinate would widen the box wrongly: such a particle adds nothing.
        const auto corners = [&](std::uint32_t k, vec3f& lo, vec3f& hi) {
            const float r = m_radii[k];
            lo = positions[k] - vec3f::filled(r);
            hi = positions[k] + vec3f::filled(r);
            return hi[0] >= lo[0] && hi[1] >= lo[1] && hi[2] >= lo[2];
        };
        vec3f lo;
        vec3f hi;
        for (; i < node->m_end; ++i)
            if (corners(i, lo, hi)) {
                box = AABB(lo, hi);
                break;
            }
        for (; i < node->m_end; ++i)
            if (corners(i, lo, hi)) {
                box.insertPoint(lo);
                box.insertPoint(hi);
            }
    } else {
        // A NaN coordinate compares false and so adds nothing to a box; it cannot start one either.
        for (; i < node->m_end; ++i) {
            const vec3f& p = positions[i];
            if (!std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2])) {
                box = AABB(p, p);
                break;
            }
        }
        for (; i < node->m_end; ++i)
            box.insertPoint(positions[i]);
    }
    node->m_aabb = box;
}

std::uint32_t BVHParticleContainer::partitionData(BVHNode* node, int) const
{
    const std::uint32_t first = node->m_begin;
    const std::uint32_t end = node->m_end;
    const IdPair64* keys = m_sortedKeys->data();
    const std::uint64_t firstKey = keys[first].id;
    const std::uint64_t lastKey = keys[end - 1].id;
    // Equal keys carry no split information: halve the range (one particle thus stays a leaf).
    if (firstKey == lastKey)
        return first + (end - first) / 2;

    const int h = 63 - std::countl_zero(firstKey ^ lastKey);
    node->m_flags = static_cast<std::uint8_t>((node->m_flags & ~BVHNode::kAxisMask) | ((h % 3) << BVHNode::kAxisShift));
    const std::uint32_t count = end - first;
    if (count <= m_leafSize || (h <= kSmallBlockBit && count <= kSmallBlockLeafSize))
        return first;

    // The keys share every bit above h, so those with bit h clear come first.
    const std::uint64_t bit = std::uint64_t(1) << h;
    const IdPair64* split
        = std::partition_point(keys + first, keys + end, [bit](const IdPair64& key) { return (key.id & bit) == 0; });
    return static_cast<std::uint32_t>(split - keys);
}

bool BVHParticleContainer::intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const
{
    const vec3f* positions = m_positions.data();
    for (unsigned i = begin; i < end; ++i)
        if (box.isInside(positions[i]))
            return true;
    return false;
}

void BVHParticleContainer::getClosestLeaf(
    unsigned begin, unsigned end, const vec3f& point, ClosestLeafResult& result, unsigned excluded) const
{
    const vec3f* positions = m_positions.data();
    for (unsigned i = begin; i < end; ++i) {
        if (i == excluded)
            continue;
        const float d = (positions[i] - point).squaredLength();
        if (result.m_squaredDistance > d) {
            result.m_squaredDistance = d;
            result.m_position = positions[i];
            result.m_index = i;
        }
    }
}

namespace {

/// The stand-in of a missing lane: far from every ray of the scene and of zero radius, so never hit.
constexpr float kFarLane = 9999999.0f;

} // namespace

void BVHParticleContainer::rayIntersectClosest(
    unsigned begin, unsigned end, const Ray& ray, std::pair<const vec3f*, Ray::Intersection>& best) const
{
    if (!m_squaredRadii || static_cast<int>(begin) >= static_cast<int>(end))
        return;
    const vec3f* positions = m_positions.data();
    const vec3f& o = ray.origin();
    const vec3f& d = ray.direction();
    const simd_float4 ox(o[0]), oy(o[1]), oz(o[2]);
    const simd_float4 dx(d[0]), dy(d[1]), dz(d[2]);
    const simd_float4 originAlongRay(o.dot(d));
    const simd_float4 zero(0.0f);

    for (unsigned group = begin; static_cast<int>(group) < static_cast<int>(end); group += 4) {
        // The last group loads only the lanes that exist; the others keep the far point and radius 0.
        const unsigned lanes = std::min(4u, end - group);
        alignas(16) float px[4] = { kFarLane, kFarLane, kFarLane, kFarLane };
        alignas(16) float py[4] = { kFarLane, kFarLane, kFarLane, kFarLane };
        alignas(16) float pz[4] = { kFarLane, kFarLane, kFarLane, kFarLane };
        alignas(16) float s[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        for (unsigned lane = 0; lane < lanes; ++lane) {
            const vec3f& p = positions[group + lane];
            px[lane] = p[0];
            py[lane] = p[1];
            pz[lane] = p[2];
            s[lane] = m_squaredRadii[group + lane];
        }
        const simd_float4 x(_mm_load_ps(px)), y(_mm_load_ps(py)), z(_mm_load_ps(pz)), radius2(_mm_load_ps(s));

        // Closest approach of the ray to each centre, not behind the origin.
        simd_float4 q = x * dx + y * dy + z * dz - originAlongRay;
        q = select(zero < q, q, zero);
        const simd_float4 cx = ox + q * dx - x;
        const simd_float4 cy = oy + q * dy - y;
        const simd_float4 cz = oz + q * dz - z;
        const simd_float4 e = cx * cx + cy * cy + cz * cz;
        const simd_float4 hitMask = e < radius2;
        const simd_float4 t = q - sqrt(radius2 - e);
        const int hits = _mm_movemask_ps((hitMask & (t < simd_float4(best.second.m_Distance))).m_Value);
        if (hits == 0)
            continue;

        alignas(16) float tLanes[4];
        _mm_store_ps(tLanes, t.m_Value);
        const int hitLanes = _mm_movemask_ps(hitMask.m_Value);
        for (unsigned lane = 0; lane < lanes; ++lane) {
            if ((hitLanes >> lane) & 1 && best.second.m_Distance > tLanes[lane]) {
                best.second.m_Distance = tLanes[lane];
                best.first = positions + group + lane;
            }
        }
    }
}

template <>
void ParticleBVH::rayIntersectClosest(const BVHNode* node, const Ray& ray, float radius,
    std::pair<const vec3f*, Ray::Intersection>& best, std::uint32_t excludeMask) const
{
    if (node->m_mask & excludeMask)
        return;

    // Slabs of the box grown by the radius: the boxes bound particle centres.
    const vec3f grow(radius, radius, radius);
    const vec3f corners[2] = { node->m_aabb.min() - grow, node->m_aabb.max() + grow };
    const vec3f& o = ray.origin();
    const vec3f& inv = ray.inverseDirection();
    const float tx0 = (corners[ray.sign(0)][0] - o[0]) * inv[0];
    const float tx1 = (corners[1 - ray.sign(0)][0] - o[0]) * inv[0];
    const float ty0 = (corners[ray.sign(1)][1] - o[1]) * inv[1];
    const float ty1 = (corners[1 - ray.sign(1)][1] - o[1]) * inv[1];
    if (tx0 > ty1 || ty0 > tx1)
        return;
    float t0 = std::max(tx0, ty0);
    float t1 = std::min(tx1, ty1);
    const float tz0 = (corners[ray.sign(2)][2] - o[2]) * inv[2];
    const float tz1 = (corners[1 - ray.sign(2)][2] - o[2]) * inv[2];
    if (t0 > tz1 || tz0 > t1)
        return;
    t0 = std::max(t0, tz0);
    t1 = std::min(t1, tz1);
    if (!(best.second.m_Distance > t0 && t1 > 0.0f))
        return;

    if (node->isInner()) {
        // Axis 3 is never recorded; it would read past the ray's three signs.
        const int axis = node->splitAxis();
        const bool rightFirst = axis < 3 && ray.sign(axis) != 0;
        const BVHNode* nearChild = rightFirst ? node->m_right : node->m_left;
        const BVHNode* farChild = rightFirst ? node->m_left : node->m_right;
        rayIntersectClosest(nearChild, ray, radius, best, excludeMask);
        rayIntersectClosest(farChild, ray, radius, best, excludeMask);
    } else {
        m_container.rayIntersectClosest(node->m_begin, node->m_end, ray, best);
    }
}

template class BVH<BVHParticleContainer, BVHNode>;

} // namespace Merix::Core
