#pragma once

#include "core/spatial/bvh.h"
#include "core/spatial/collider.h"
#include "core/utility/aabb.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class ColliderObject;
class ParticleColliderInterface;
class StatisticRegisterItemBase;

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

    /// Also gives the fluid its collider object, at the fluid's index.
    void addFluidToCollider(ParticleSolver* fluid) override;
    /// Also drops the fluid's collider object.
    void removeFluidFromCollider(ParticleSolver* fluid) override;

    /// The object keeps own neighbours and moved since they were stored, or keeps external neighbours.
    static bool objectNeedsNeighbors(ParticleColliderInterface* object);

    /// Brings the tree of fluid `fluidIndex` up to date at simulated time `time`: nothing when its positions did
    /// not move, a refit while the tree may be reused, otherwise a Morton re-sort and a rebuild. Unless
    /// `skipInvalidScan`, particles with a NaN position are marked deleted and every marked particle is removed
    /// by the rebuild; with it, marked particles are only left out of the tree.
    void updateFluidBVH(unsigned int fluidIndex, double time, bool skipInvalidScan);

protected:
    void resetSpecificContent() override { }
    bool constructGrid(double, bool) override { return false; }
    void collisionQuery(double) override { }

    // Fluid trees.
    /// Longest simulated time a fluid tree is refitted before it is rebuilt (just below 0.02 s).
    double m_maxBVHReuseTime = 0.01999777955395075;
    /// Most refits of a fluid tree before it is rebuilt.
    std::int32_t m_maxBVHReuseCount = 10;
    /// Node chunks per thread of the fluid trees.
    double m_taskThreadRatio = 10.0;
    /// The next update of every fluid rebuilds its tree.
    bool m_forceFluidRebuild = false;
    /// One per fluid, at the fluid's index in fluids().
    std::vector<std::unique_ptr<ColliderObject>> m_fluidObjects;
    /// Statistic items of the fluid tree update; null until registered.
    StatisticRegisterItemBase* m_statCountingDeleted = nullptr;
    StatisticRegisterItemBase* m_statInnerNodes = nullptr;
    StatisticRegisterItemBase* m_statLeafNodes = nullptr;
    StatisticRegisterItemBase* m_statParticlesPerLeaf = nullptr;

private:
    ObjectBVH m_objectBVH { kObjectTreePrelinkDepth };
};

} // namespace Merix::Core
