#pragma once

#include "core/spatial/particle_bvh.h"
#include "core/utility/math/vec.h"

#include <QtCore/QObject>

#include <cstdint>
#include <vector>

namespace Merix::Core {

class ParticleColliderInterface;

/// The collider's record of one particle set (a fluid, or one boundary-particle subsampling of a solid): its
/// own particle tree, whose root box is the object's box, with the centre and the unique node ID of the
/// scene object it belongs to, and the tree's reuse state.
class ColliderObject
{
public:
    /// What the record belongs to (`m_type`).
    enum Type : std::int32_t {
        FluidObject = 0,
        RigidSubsamplingObject = 1,
    };

    /// Sub-samplings hold few particles: their trees pre-link four levels (31 array nodes).
    static constexpr unsigned kSubsamplingPrelinkDepth = 4;
    /// Fluid trees pre-link ten levels (2047 array nodes).
    static constexpr unsigned kFluidPrelinkDepth = 10;
    /// The build time of a tree that was never built.
    static constexpr double kNeverBuilt = -9999999.0;

    /// The record of a fluid solver's or a boundary-particle cell's collider side, classified by its class.
    /// Any other object, null included, is refused: critical message and std::runtime_error "Object type not
    /// supported by BVH Collider!".
    ColliderObject(ParticleColliderInterface* object, unsigned long prelinkDepth);
    /// A record without an object: a bare tree for the object tree's own tests and tools, and for cells
    /// that do not take part in a collider.
    explicit ColliderObject(unsigned prelinkDepth = ParticleBVH::kDefaultPrelinkDepth)
        : m_bvh(prelinkDepth)
    { }

    /// The next tree update rebuilds instead of refitting.
    void resetReuseData()
    {
        m_reuseCount = 0;
        m_lastBuildTime = kNeverBuilt;
    }

    /// Null for a record without an object.
    ParticleColliderInterface* m_object = nullptr;
    ParticleBVH m_bvh;
    std::int32_t m_type = FluidObject;
    double m_lastBuildTime = kNeverBuilt;
    /// Steps since the last build.
    std::int32_t m_reuseCount = 0;
    /// For a boundary-particle cell: a number the collider gives every new tree of the cell (a re-sort of its
    /// particles, or a cleared tree), unique over the process; 0 before the first. While it stays, the cell keeps
    /// its particle order and its tree nodes their ranges.
    std::uint64_t m_treeStamp = 0;
    /// For a lazily sampled cell: a fingerprint of what its tree was last built from (the particles' positions in
    /// the order of that build, their object-space positions and IDs, the kernel), 0 while none is kept, and the
    /// cell's own kernel sums of that build. A re-sort of the same particles gives the same order, tree and sums,
    /// so the collider takes them from here instead (a run restarts its neighbour search at every saved frame).
    std::uint64_t m_builtFrom = 0;
    std::vector<float> m_builtKernelSums;
    /// Refreshed by the collider before each build of its object tree.
    Math::vec3f m_sceneObjectCenter { 0.0f, 0.0f, 0.0f };
    /// The fluid's ID, or that of the solid owning the subsampling; all subsamplings of a solid share it.
    std::uint32_t m_uniqueId = 0;
    /// The position among the object tree's elements.
    std::int32_t m_objectIndex = 0;
    /// The fluid's position in the collider's fluid list.
    std::uint32_t m_fluidIndex = 0;
    /// The subsampling's range of rigid chunks.
    std::int32_t m_firstChunk = 0;
    std::int32_t m_numChunks = 0;
    /// Meaningful on the MPI master only, for the cell of a dynamically sampled solid: the rank of the worker that
    /// generates or generated the cell's particles (0 the master), -1 while none was chosen. Set back to -1 only
    /// when a new sampling is broadcast, so that within one sampling a cell is generated once in the whole run and
    /// later requesters receive the master's copy.
    std::int32_t m_samplingGeneratorRank = -1;
    /// The owning scene node is inactive.
    bool m_isInactive = false;
    bool m_needsRefit = false;
    bool m_needsMaxVelocityUpdate = false;
    bool m_needsNeighbors = false;
    /// The fluid's radius signal to the collider; disconnected when the record goes.
    QMetaObject::Connection m_radiusConnection;
};

} // namespace Merix::Core
