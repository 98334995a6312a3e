#pragma once

#include "core/spatial/bvh.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <memory>

namespace Merix::Core {

class ColliderObject;
class Spatial;

/// One cell of a solid's boundary particles at one resolution level. The cell lives in the solid's local
/// particle frame; the trees see it as a sphere about its centre that holds it in any orientation.
class RigidParticleSubsampling
{
public:
    /// A cell of `baseRigid`, which must outlive it.
    explicit RigidParticleSubsampling(Spatial* baseRigid);
    ~RigidParticleSubsampling();
    RigidParticleSubsampling(const RigidParticleSubsampling&) = delete;
    RigidParticleSubsampling& operator=(const RigidParticleSubsampling&) = delete;

    /// Stores the cell; its centre is the scaled box centre, its radius half the scaled box diagonal.
    void setSamplingRegion(unsigned long cellIndex, const AABB& region, float scale);

    /// The solid that owns the cell.
    Spatial* baseRigid() const { return m_baseRigid; }
    /// The centre the collider groups this cell's objects by: the point itself until solids sample lazily.
    Math::vec3f getSceneObjectCenter(const Math::vec3f& center) const;
    /// Creates the cell's collider record (a particle tree of 31 array nodes) when it has none, and gives it
    /// the solid's unique ID.
    void ensureHasColliderObject();
    ColliderObject* colliderObject() const { return m_colliderObject.get(); }

    unsigned long cellIndex() const { return m_cellIndex; }
    const AABB& region() const { return m_region; }

    /// The cell centre in world space, with the solid's current placement.
    Math::vec3f leafCenter() const;
    /// The cube of half-size `m_regionRadius` about `leafCenter()`.
    AABB leafBoundingVolume() const;

    /// In the solid's local particle frame.
    Math::vec3f m_regionCenter { 0.0f, 0.0f, 0.0f };
    float m_regionRadius = 0.0f;
    /// The clearance to the nearest fluid particles (and to other solids' cells) that the collider's lazy
    /// sampling measured; 9999999 until it measures.
    float m_proximityDistance = 9999999.0f;

private:
    Spatial* m_baseRigid;
    unsigned long m_cellIndex = 0;
    AABB m_region;
    std::unique_ptr<ColliderObject> m_colliderObject;
};

/// The tree over a collider's active subsamplings; its build computes the boxes, the refit follows the solids.
using RigidSubsamplingBVH = BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

extern template class BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

} // namespace Merix::Core
