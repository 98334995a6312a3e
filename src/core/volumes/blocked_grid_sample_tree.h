#pragma once

// The blocked grid's sample tree: the engine's tree template over the weighted samples of one construction.
// Only the element adaptor is new here: a sample's box is the cube of half edge r around its position, its
// centre the position; the nearest-sample search skips the excluded sample by identity, and a sample reaches
// a box when its distance to the box is strictly below its radius.

#include "core/spatial/bvh_default_leaf_container.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/volumes/blocked_grid.h"

#include <cstdint>

namespace Merix::Core {

using BlockedGridSample = BlockedGrid<Math::vec3f, 3>::WeightedSample;
using BlockedGridSampleTree = BlockedGrid<Math::vec3f, 3>::SampleTree;

/// Squared distance from `p` to the closed box, per axis only beyond its faces: (d²x + d²y) + d²z.
inline float squaredDistanceToBox(const Math::vec3f& p, const AABB& box)
{
    float d[3];
    for (int axis = 0; axis < 3; ++axis) {
        float e = 0.0f;
        if (p[axis] < box.min()[axis])
            e = p[axis] - box.min()[axis];
        else if (p[axis] > box.max()[axis])
            e = p[axis] - box.max()[axis];
        d[axis] = e * e;
    }
    return (d[0] + d[1]) + d[2];
}

template <>
struct BVHLeafElement<const BlockedGridSample>
{
    /// The cube of half edge r, built directly: a negative or NaN radius gives an invalid box, which adds
    /// nothing to a node box.
    static AABB boundingVolume(const BlockedGridSample& s)
    {
        const Math::vec3f& p = s.m_sample->first;
        const Math::vec3f r = Math::vec3f::filled(s.m_radius);
        return AABB(p - r, p + r);
    }
    static Math::vec3f center(const BlockedGridSample& s) { return s.m_sample->first; }

    /// Strictly closer only, so of equal distances the first met stays and an unbeaten seed is kept whole.
    /// Writes the squared distance and the element index, nothing else of the result.
    static void closestInRange(const BlockedGridSample* const* elements, std::uint32_t begin, std::uint32_t end,
        const Math::vec3f& point, ClosestLeafResult& result, const BlockedGridSample* excluded)
    {
        for (std::uint32_t i = begin; i < end; ++i) {
            const BlockedGridSample* s = elements[i];
            if (s == excluded)
                continue;
            const Math::vec3f d = point - s->m_sample->first;
            const float e = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
            if (result.m_squaredDistance > e) {
                result.m_squaredDistance = e;
                result.m_index = i;
            }
        }
    }

    /// True at the first sample whose radius is strictly larger than its distance to the box: a radius-0
    /// sample reaches nothing, not even a box around it.
    static bool intersectsRange(
        const BlockedGridSample* const* elements, std::uint32_t begin, std::uint32_t end, const AABB& box)
    {
        for (std::uint32_t i = begin; i < end; ++i) {
            const BlockedGridSample* s = elements[i];
            const float r2 = s->m_radius * s->m_radius;
            if (r2 > squaredDistanceToBox(s->m_sample->first, box))
                return true;
        }
        return false;
    }
};

extern template class BVH<BVHDefaultLeafContainer<const BlockedGridSample>, BVHNode>;

} // namespace Merix::Core
