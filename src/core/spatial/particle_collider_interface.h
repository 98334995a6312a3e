#pragma once

#include "core/particles/particle_array.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class Collider;

/// What every particle-carrying object offers the collider: the questions it asks (does the object take part,
/// which lists it keeps, with which radius, against which objects) and the results it writes back, one own and one
/// external neighbour list per particle. Solvers and rigid samplings derive from it; the collider fills and clears
/// the lists, the solvers' loops read them. The flags are plain: parallel loops only ever store equal values.
class ParticleColliderInterface : public ParticleArray
{
public:
    ParticleColliderInterface();
    ~ParticleColliderInterface() override;

    virtual void onPrepareBuildOwnBVH();
    virtual void onRebuildSceneBVHCallback();
    virtual bool deferBVHConstruction() const;
    virtual bool requiresCollider() const;
    virtual bool storeSelfNeighbors() const;
    virtual bool storeExternalNeighbors() const;
    virtual FilterMask getStoredNeighborsFilterMask() const = 0;
    virtual std::uint32_t getBuildColliderMask() const = 0;
    virtual float neighborQueryRadius() const;
    /// The other object's radius when it is strictly larger than this object's, else this object's (also when
    /// either is NaN).
    virtual float neighborQueryRadiusPairwise(ParticleColliderInterface* other) const;
    /// How far from this object's particles the collider looks for other objects whose neighbours it stores: the
    /// largest pairwise radius this object asks for (its query radius unless it asks for more).
    virtual float externalNeighborReach() const;
    virtual void updateQueryFlags();
    virtual Math::vec3f getSceneObjectCenter(const Math::vec3f& point) const;

    /// Asks the registered collider to run its next grid update; nothing without a collider.
    void requestColliderUpdate();
    /// False also marks the neighbours outdated and, with `requestUpdate` on an active object, asks for a
    /// collider update.
    void setPositionsConsistentWithCollider(bool consistent, bool requestUpdate);
    /// A new order counts as moved positions, a restored one as consistent positions.
    void setSortingConsistentWithCollider(bool consistent, bool requestUpdate);

    /// Reserved records times 14 and 16 bytes; pooled list storage is not counted.
    std::size_t computeByteSizeOfOwnNeighbors() const;
    std::size_t computeByteSizeOfExternalNeighbors() const;
    /// n records each; new ones empty, dropped ones leave their storage to the pools.
    void resizeNeighborLists(std::size_t n);

    /// Positions changed since the own neighbours were last stored.
    bool m_neighborsOutdated = false;
    /// The collider's tree and cached neighbour data match the current particles.
    bool m_neighborsCached = false;
    /// The object takes part in the collider; only an active object may request an update.
    bool m_isActive = false;
    bool m_positionsConsistent = false;
    bool m_sortingConsistent = false;
    /// Asks for a full redistribution over the MPI workers at the next partitioning.
    bool m_mpiRedistributionRequested = false;
    /// Set on the solver copy that holds the particles received from other MPI workers. Kept here, not in the
    /// solver, so that list finalisation can tell remote groups without knowing the solver class.
    bool m_isMpiRemoteObject = false;
    /// Set on a liquid whose particles a periodic boundary moves across the domain: the MPI partitioning then
    /// hands its particles to every worker region without testing its bounding box first.
    bool m_hasTeleportedParticles = false;
    std::vector<NeighborIndices> m_ownNeighbors;
    std::vector<ExternalNeighborInfo> m_externalNeighbors;
    /// Own-list entries reserved for every particle when the lists are rebuilt.
    std::int32_t m_neighborAllocSize = 0;
    /// The collider the object is registered with; not owned.
    Collider* m_collider = nullptr;
};

} // namespace Merix::Core
