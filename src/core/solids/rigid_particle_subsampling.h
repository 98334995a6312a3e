#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component_owner.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Merix::Core {

class ColliderObject;
class SphLiquidSolver;
class SphRigid;
class SphSolver;
class UniformRigidSampling;
struct VirtualWallLayer;

/// The placement of a cell in its level and in the sampling cache file: one 80-byte block that the cache and
/// the MPI transfers copy whole.
struct SamplingCellRecord
{
    /// The cell's sampling region, in the sampling scale.
    AABB m_region;
    /// Centre of the region times the region's scale, in object space.
    Math::vec3f m_regionCenter { 0.0f, 0.0f, 0.0f };
    /// Half the region's diagonal times the region's scale.
    float m_regionRadius = 0.0f;
    std::uint64_t m_reserved = 0;
    std::uint64_t m_cellIndex = 0;
    /// Position of the cell's record in the sampling cache file; -1 before it was written.
    std::int64_t m_recordPosition = -1;
    /// Position of the cell's data block in that file; -1 while its particles are not stored there.
    std::int64_t m_dataOffset = -1;
    std::uint64_t m_dataSize = 0;
};

static_assert(std::is_standard_layout_v<SamplingCellRecord> && sizeof(SamplingCellRecord) == 80);
static_assert(offsetof(SamplingCellRecord, m_regionCenter) == 24 && offsetof(SamplingCellRecord, m_regionRadius) == 36
    && offsetof(SamplingCellRecord, m_reserved) == 40 && offsetof(SamplingCellRecord, m_cellIndex) == 48
    && offsetof(SamplingCellRecord, m_recordPosition) == 56 && offsetof(SamplingCellRecord, m_dataOffset) == 64
    && offsetof(SamplingCellRecord, m_dataSize) == 72);

/// One cell of a solid's boundary particles at one resolution level: the collider sees it as a particle object
/// of its own. The cell lives in the solid's local particle frame; the trees see it as a sphere about its centre
/// that holds it in any orientation.
class RigidParticleSubsampling : public ParticleColliderInterface, public ComponentOwner, public SamplingCellRecord
{
public:
    /// Bit 31 of an "ID" value: the particle was removed by a simulation domain boundary; not part of the ID.
    static constexpr std::uint32_t kDeletedByDomainBit = 0x80000000u;
    /// Level bits of the object mask: one per level from 0x40 on, all three for a level serving every level.
    static constexpr std::uint32_t kAllLevelBits = 0x1C0u;
    /// Object-mask bit of a cell whose solid takes the liquids' forces.
    static constexpr std::uint32_t kRequiresForcesBit = 0x4u;

    /// Column flag of the columns written with the per-frame extension data.
    static constexpr std::uint32_t kFlagFrameExtension = 16;
    /// The region of the single cell of a level that is not sampled by cells.
    static constexpr float kUnboundedRegion = 9999999.0f;

    /// A cell of `baseRigid` at `sampling` (its level 0 when null) with the empty region; both must outlive the
    /// cell.
    explicit RigidParticleSubsampling(SphRigid* baseRigid, UniformRigidSampling* sampling = nullptr);
    /// Cell `cellIndex` of `level` (whose solid must be an SPH solid) over `region`, scaled by `scale` into object
    /// space.
    RigidParticleSubsampling(UniformRigidSampling* level, std::uint64_t cellIndex, const AABB& region, float scale);
    /// The components go first, then the collider record and the columns.
    ~RigidParticleSubsampling() override;
    RigidParticleSubsampling(const RigidParticleSubsampling&) = delete;
    RigidParticleSubsampling& operator=(const RigidParticleSubsampling&) = delete;

    /// Stores the cell; its centre is the scaled box centre, its radius half the scaled box diagonal. The cache
    /// placement is forgotten (positions -1, size 0).
    void setSamplingRegion(unsigned long cellIndex, const AABB& region, float scale);
    /// Forgets the merged neighbour cells and the collider status; not generated, not relevant, far from others.
    void resetFlags();
    /// No particles and no storage in any column, then resetFlags().
    void clearSampling();
    /// Appends the object-space point of an analytic shape's unit frame `unitPoint` scaled by the solid's scale,
    /// unless a static deletion domain clips it or, with dynamic sampling, it lies outside the half-open region.
    void generateSimpleSphParticle(const Math::vec3f& unitPoint);
    /// The level-wide number of the cell's first particle while it is active.
    std::uint64_t globalOffset() const { return m_globalOffset; }
    void setGlobalOffset(std::uint64_t offset) { m_globalOffset = offset; }
    /// The particle set itself, for the sampling that fills it.
    BufferSet& particleSet() { return m_particles; }

    /// The solid that owns the cell.
    SphRigid* baseRigid() const { return m_baseRigid; }
    UniformRigidSampling* sampling() const { return m_sampling; }
    /// The centre the collider groups this cell's objects by: the point itself until solids sample lazily.
    Math::vec3f getSceneObjectCenter(const Math::vec3f& center) const override;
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

    // The collider contract.
    /// Half the level spacing.
    double particleRadius() const override;
    const BufferSet* particlesConst() const override { return &m_particles; }
    unsigned int objectMask() const override { return m_objectMask; }
    /// Replaces the object mask; a cell with mask 0 takes part in no solver's neighbour sums.
    void setObjectMask(std::uint32_t mask) { m_objectMask = mask; }
    /// Sets kRequiresForcesBit exactly while the solid requires forces, and the level bits.
    void updateQueryFlags() override;
    /// Replaces the level bits of the object mask by those of the cell's level as it is now.
    void refreshLevelBits();
    /// Enables "Forces" (sized to the cell) while the solid requires forces, disables it otherwise.
    void attachRequiredBuffers();
    /// The enabled "Forces" items (the summed force of the liquids on each boundary particle); null while the
    /// column is disabled.
    Math::vec3f* forces();
    const Math::vec3f* forces() const;
    /// The "ID" item without the domain bit.
    unsigned int getParticleId(unsigned int index) const override { return m_ids[index] & ~kDeletedByDomainBit; }
    /// An index whose "ID" without the domain bit is `id` (any one of several), or -1; one parallel scan.
    int findParticleIndexById(unsigned int id) const override;
    /// Asks the solid.
    bool requiresCollider() const override;
    /// The solid's answer: a dynamic solid of the particle rigid-body world keeps its liquid neighbours.
    bool storeExternalNeighbors() const override;
    /// The level bits of the object mask.
    FilterMask getStoredNeighborsFilterMask() const override { return { m_objectMask & kAllLevelBits, 0u }; }
    /// The solid's collider mask.
    std::uint32_t getBuildColliderMask() const override;

    // Boundary-particle volumes and lazy sampling (the collider's rigid steps).
    /// The kernel support radius of the cell's level: spacing times kernel radius factor, in double, as a float.
    float neighborQueryRadius() const override;
    /// Towards another solid's cell, a cell that keeps its neighbours reaches a wet contact's support
    /// (kWetContactReach times its own radius); towards anything else the larger of the two radii.
    float neighborQueryRadiusPairwise(ParticleColliderInterface* other) const override;
    float externalNeighborReach() const override;
    /// A boundary particle with liquid within reach meets other solids through a wet contact, whose kernel is the
    /// dry one moved out by this share of its support: the solids then rest a liquid layer (1.15 spacings) apart.
    static constexpr float kWetContactShift = 0.6f;
    static constexpr float kWetContactReach = 1.0f + kWetContactShift;
    /// Own-solid kernel sum and relative volume per particle ("AgnosticAdaptedKernelSum", "VolumeScaleFactor").
    /// The sampled positions in the solid's own frame ("objectSpacePosition").
    const Math::vec3f* objectSpacePositions() const { return m_objectSpacePositions.data(); }
    float* kernelSums() { return m_kernelSums.data(); }
    const float* kernelSums() const { return m_kernelSums.data(); }
    float* volumeScales() { return m_volumeScales.data(); }
    const float* volumeScales() const { return m_volumeScales.data(); }
    /// Asks the solid for the metric of the cell's current proximity distance and caches it.
    void updateCachedRelevanceMetric();
    double relevanceMetric() const { return m_relevanceMetric; }
    void setRelevanceMetric(double metric) { m_relevanceMetric = metric; }
    /// A metric of at most 0 is relevant, of at least 1 never, anything between keeps the relevant flag.
    bool evaluateRelevanceMetric(double metric) const;
    bool isRelevant() const { return m_relevant; }
    void setRelevant(bool relevant) { m_relevant = relevant; }
    /// The boundary particles of the cell exist.
    bool isGenerated() const { return m_samplingGenerated; }
    void setGenerated(bool generated) { m_samplingGenerated = generated; }
    /// Marks the particles generated and out of step with the collider; with `assignIds` "ID" i := i; every
    /// "Position" from "objectSpacePosition" through the solid's placement.
    void postProcessParticleGeneration(bool assignIds);
    /// Largest boundary-particle speed, measured by the collider's refit.
    double maxParticleSpeed() const { return m_maxParticleSpeed; }
    void setMaxParticleSpeed(double speed) { m_maxParticleSpeed = speed; }
    /// Cell indices of the same solid and level already summed into the kernel sums; ascending, no duplicates.
    std::vector<std::uint64_t> m_mergedNeighborCellIds;
    /// The collider's density-update flags of the nodes of the cell's tree, one byte per node slot
    /// (`BVHCollider::densityFlags`).
    std::vector<std::uint8_t> m_densityFlags;
    // The solvers' side of the cell: boundary-particle volumes and velocities, and the four-lane loop over a
    // particle's boundary neighbours in this cell (defined in solids/rigid_particle_subsampling_loops.h).
    /// The cell's "VolumeScaleFactor" entry.
    float particleVolumeScale(std::size_t index) const override;
    /// The first user adds the optional "Velocity" column (one 3-vector per boundary particle), the last one
    /// leaving removes it again (released while views pin the cell's columns: users leave from destructors). A release
    /// without a user is refused ("m_VelocityBufferUsers is already zero!", std::runtime_error) and changes nothing.
    void registerVelocityBufferUser();
    void unregisterVelocityBufferUser();
    std::uint64_t velocityBufferUsers() const { return m_VelocityBufferUsers; }
    bool hasVelocityBuffer() const { return m_boundaryVelocities.buffer() != nullptr; }
    /// The "Velocity" items; null while no user has registered the column.
    const Math::vec3f* boundaryVelocities() const { return m_boundaryVelocities.data(); }
    /// The mass boundary particle `i` represents for `liquid`: the solid's density × the liquid's particle
    /// volume × the particle's volume scale × the liquid's samplingCorrection, formed in double precision.
    float rigidParticleMass(const SphSolver& liquid, std::uint32_t i) const;
    /// Stores as much of `mass` in particle i's wetting film as its capacity allows and returns the rest; without
    /// a "FilmMasses" item i all of it. The capacity follows the liquid's spacing and particle mass.
    float addFilmMass(
        const std::uint32_t& i, const float& mass, const double& fluidSpacing, const float& fluidParticleMass);
    /// The "FilmMasses" items (film mass in kilograms); null while the column is disabled.
    float* filmMasses() { return enabledData(m_filmMasses); }
    const float* filmMasses() const { return enabledData(m_filmMasses); }
    /// The "HasFluidNeighbors" items (1: a liquid particle was within reach at the last film step); null while
    /// the column is disabled.
    std::uint8_t* hasFluidNeighbors() { return enabledData(m_hasFluidNeighbors); }
    /// Particle i's film holds exactly its capacity; false without a "FilmMasses" item i.
    bool hasMaximumFilmMass(std::uint32_t i, const double& fluidSpacing, const float& fluidParticleMass) const;
    /// Adds the pressure, friction and adhesion forces of fluid particle j of `solver` on boundary particle i;
    /// `layer` is the cell's VirtualWallLayer towards `solver`.
    void computeRigidForceFromFluidParticle(std::uint32_t i, std::uint32_t j, const SphLiquidSolver* solver,
        const VirtualWallLayer& layer, Math::vec3f& pressureForce, Math::vec3f& frictionForce,
        Math::vec3f& adhesionForce) const;
    /// The area factor of that force towards `solver`: this cell's spacing squared over the liquid's (half the
    /// liquid's spacing where it keeps no boundary gap).
    float fluidAreaFactor(const SphLiquidSolver& solver) const;
    /// The listed columns (flag 8, or every enabled one with `allColumns`), then the position relative to the
    /// solid, its length, the surface velocity of the turn (omega x r, a velocity), its length and the velocity.
    ParticleInfo particleInfo(unsigned int index, bool allColumns) const override;
    /// The velocity of boundary particle i: its "Velocity" item while the solid moves its particles one by one
    /// and the column exists, else the solid's motion at its position.
    Math::vec3f particleVelocity(std::uint32_t i) const;
    /// body(positions, velocities, volume scales) for the listed boundary particles, four at a time; a last
    /// group of one to three is padded with sentinel lanes far outside every support with volume scale 0.
    /// Velocities come from "Velocity" while the solid moves its particles one by one, else from its motion.
    template <class F>
    void processRigidNeighborsVectorized(const NeighborList& list, F& body) const;
    /// The same with every gathered volume scale multiplied by `volumeFactor`.
    template <class F>
    void processRigidNeighborsVectorized(const NeighborList& list, F& body, float volumeFactor) const;

    /// Clearance to the nearest particles of other objects, measured by the collider; 9999999 until then.
    float m_nearestExternalDistance = 9999999.0f;

private:
    template <class T>
    static T* enabledData(const BufferSet::TypedBufferRef<T>& handle)
    {
        return handle.buffer() && handle.buffer()->isEnabled() ? handle.data() : nullptr;
    }
    std::uint32_t levelBits() const;
    void createColumns();
    /// The film capacity of particle i for a liquid of that spacing and particle mass.
    float filmCapacity(std::uint32_t i, double fluidSpacing, float fluidParticleMass) const;

    SphRigid* m_baseRigid;
    UniformRigidSampling* m_sampling;
    BufferSet m_particles;
    BufferSet::TypedBufferRef<unsigned int> m_ids;
    BufferSet::TypedBufferRef<Math::vec3f> m_objectSpacePositions;
    BufferSet::TypedBufferRef<float> m_kernelSums;
    BufferSet::TypedBufferRef<float> m_volumeScales;
    BufferSet::TypedBufferRef<Math::vec3f> m_forces;
    BufferSet::TypedBufferRef<std::uint8_t> m_hasFluidNeighbors;
    BufferSet::TypedBufferRef<float> m_filmMasses;
    BufferSet::TypedBufferRef<bool> m_isOnSurface;
    std::uint32_t m_objectMask = 3u;
    std::unique_ptr<ColliderObject> m_colliderObject;
    std::uint64_t m_globalOffset = 0;
    // Lazy sampling state.
    double m_relevanceMetric = 1.0;
    bool m_relevant = false;
    bool m_samplingGenerated = false;
    double m_maxParticleSpeed = 0.0;
    // The optional "Velocity" column and the number of its users.
    BufferSet::TypedBufferRef<Math::vec3f> m_boundaryVelocities;
    std::uint64_t m_VelocityBufferUsers = 0;
};

/// Data that another part of the engine keeps per cell (the surface records of deforming solids), owned by the
/// cell's component list, which destroys it while the cell's columns still exist.
class RigidParticleSubsamplingComponent : public Component
{
public:
    explicit RigidParticleSubsamplingComponent(RigidParticleSubsampling* cell)
        : m_cell(cell)
    { }
    RigidParticleSubsampling* cell() const { return m_cell; }

protected:
    RigidParticleSubsampling* m_cell;
};

/// 1 when the cell's solid is dynamic (its cells take part in the particle rigid-body solver), else 0.
int rigidSamplingRBPSMask(const RigidParticleSubsampling* cell);

/// The tree over a collider's active subsamplings; its build computes the boxes, the refit follows the solids.
using RigidSubsamplingBVH = BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

extern template class BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

} // namespace Merix::Core
