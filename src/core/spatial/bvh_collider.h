#pragma once

#include "core/spatial/bvh.h"
#include "core/spatial/collider.h"
#include "core/utility/aabb.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class ColliderObject;

/// The collider built on bounding volume hierarchies; it takes liquids, solids and simulation boundaries.
class BVHCollider : public Collider
{
    Q_OBJECT

public:
    /// The leaf container of the object tree: the collider's objects (fluids and boundary-particle
    /// subsamplings), split at the midpoint of a node's box so that the objects of one scene object stay
    /// together. The list does not own the objects; the build permutes it inside each node's range.
    class BVHObjectContainer
    {
    public:
        /// Objects of one scene object share leaves of at most this many.
        static constexpr std::uint32_t kMaxSceneObjectLeafSize = 5;

        std::uint32_t numElements() const { return static_cast<std::uint32_t>(m_objects.size()); }

        /// Sets the node's box to the union of its objects' valid boxes and returns the split index; the
        /// node's first index makes it a leaf. `numThreads` takes no part: the split runs on this thread.
        std::uint32_t partitionData(BVHNode* node, int numThreads);

        /// True when a particle of an object at [begin, end) lies in the closed box; objects are asked in
        /// order, and the first that answers true ends the test.
        bool intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const;

        std::vector<ColliderObject*> m_objects;
    };

    /// The tree over the collider's objects; rebuilt whenever the collider updates its trees, never refitted.
    using ObjectBVH = BVH<BVHObjectContainer, BVHNode>;
    /// The object tree pre-links ten levels (2047 array nodes).
    static constexpr unsigned kObjectTreePrelinkDepth = 10;

    /// Named `name`; the collider keeps no factory.
    explicit BVHCollider(const QString& name);
    ~BVHCollider() override;

    int inputObjectTypes() const override;

    ObjectBVH& objectBVH() { return m_objectBVH; }
    const ObjectBVH& objectBVH() const { return m_objectBVH; }

protected:
    void resetSpecificContent() override { }
    bool constructGrid(double, bool) override { return false; }
    void collisionQuery(double) override { }

private:
    ObjectBVH m_objectBVH { kObjectTreePrelinkDepth };
};

} // namespace Merix::Core
