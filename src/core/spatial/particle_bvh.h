#pragma once

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The leaf container of the particle trees: particles ordered by Morton key, split at the highest key bit
/// in which a node's first and last particle differ. The owner fills the members before each build; the
/// container holds no memory of its own.
class BVHParticleContainer
{
public:
    /// Largest element count that always makes a leaf unless set otherwise.
    static constexpr std::uint32_t kDefaultLeafSize = 4;
    /// Keys that differ only in their lowest bits (the particles lie in one block of 4 x 4 x 4 cells) make
    /// a leaf of up to this many particles.
    static constexpr int kSmallBlockBit = 5;
    static constexpr std::uint32_t kSmallBlockLeafSize = 24;

    BVHParticleContainer() = default;
    BVHParticleContainer(BVHParticleContainer&&) noexcept = default;
    BVHParticleContainer& operator=(BVHParticleContainer&&) noexcept = default;

    std::uint32_t numElements() const { return m_numElements; }

    /// The node's box over its particles: by their centres, or, in radius mode (radius column present and
    /// enabled), by the corners centre ± radius of every particle whose corner box is valid. An empty range
    /// leaves the empty box. `parallel` takes no part.
    void computeBoundingVolume(BVHNode* node, bool parallel) const;

    /// The split index of the node's range; `first` (a leaf) when the range is small or the particles lie
    /// close together. Records the split axis in flag bits 2-3 and keeps every other flag bit.
    /// `numThreads` takes no part: a split is one binary search.
    std::uint32_t partitionData(BVHNode* node, int numThreads) const;

    /// True when a particle of [begin, end) lies in the closed box; a NaN coordinate lies outside.
    bool intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const;

    /// Improves `result` with the particle of [begin, end) closest to `point`, skipping `excluded`; of equally
    /// near particles the first one found stays.
    void getClosestLeaf(
        unsigned begin, unsigned end, const Math::vec3f& point, ClosestLeafResult& result, unsigned excluded) const;

    /// Improves `best` with the particle sphere of [begin, end) that the ray enters first, four particles at a
    /// time. A sphere holding the ray's origin is hit at a negative distance. Without squared radii nothing is
    /// hit.
    void rayIntersectClosest(
        unsigned begin, unsigned end, const Ray& ray, std::pair<const Math::vec3f*, Ray::Intersection>& best) const;

    /// The particles' "Position" column; element i is particle i.
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    /// Morton keys in element order, ascending (for the collider's fluid trees the process-wide reorder ids).
    const std::vector<IdPair64>* m_sortedKeys = nullptr;
    const float* m_squaredRadii = nullptr;
    const float* m_radii = nullptr;
    const BufferSet::AbstractBuffer* m_radiusBuffer = nullptr;
    std::uint32_t m_numElements = 0;
    std::uint32_t m_leafSize = kDefaultLeafSize;
};

using ParticleBVH = BVH<BVHParticleContainer, BVHNode>;

template <>
void ParticleBVH::rayIntersectClosest(const BVHNode* node, const Ray& ray, float radius,
    std::pair<const Math::vec3f*, Ray::Intersection>& best, std::uint32_t excludeMask) const;

extern template class BVH<BVHParticleContainer, BVHNode>;

} // namespace Merix::Core
