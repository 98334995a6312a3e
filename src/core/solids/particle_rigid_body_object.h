#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Merix::Core {

class SphRigid;

/// The contact columns of one cell of a solid moved by the particle rigid-body world: "Pressure", "inv. a_ii"
/// and "error", floats, and "liquid near" and "wet contact", bytes, that follow every resize and reordering of the
/// cell's particles. Owned by the cell's component list.
class ParticleRigidBodySamplingExtension : public RigidParticleSubsamplingComponent
{
public:
    /// Defined here, so that a frame's load can make the columns without calling into the world's own files.
    explicit ParticleRigidBodySamplingExtension(RigidParticleSubsampling* cell)
        : RigidParticleSubsamplingComponent(cell)
    {
        BufferSet& set = cell->particleSet();
        set.addUniqueBuffer<float>("Pressure", true, &m_pressure, 0.0f);
        set.addUniqueBuffer<float>("inv. a_ii", false, &m_inverseDiagonal, 0.0f);
        set.addUniqueBuffer<float>("error", true, &m_error, 0.0f);
        set.addUniqueBuffer<std::uint8_t>("liquid near", true, &m_liquidNear, 0);
        set.addUniqueBuffer<std::uint8_t>("wet contact", true, &m_wetContact, kContactKindOpen);
        // The next step decides its contacts from both: a frame keeps them, so that a run going on from it is the
        // run that saved it (a frame without them starts every contact undecided).
        for (BufferSet::AbstractBuffer* column : { m_liquidNear.buffer(), m_wetContact.buffer() })
            column->setFlags(column->flags() | RigidParticleSubsampling::kFlagFrameExtension);
    }
    /// Removes the columns from the cell.
    ~ParticleRigidBodySamplingExtension() override
    {
        BufferSet& set = m_cell->particleSet();
        set.releaseBuffer(m_pressure.buffer());
        set.releaseBuffer(m_inverseDiagonal.buffer());
        set.releaseBuffer(m_error.buffer());
        set.releaseBuffer(m_liquidNear.buffer());
        set.releaseBuffer(m_wetContact.buffer());
    }
    ParticleRigidBodySamplingExtension(const ParticleRigidBodySamplingExtension&) = delete;
    ParticleRigidBodySamplingExtension& operator=(const ParticleRigidBodySamplingExtension&) = delete;

    /// Whether particle i has neighbours of other solids. False for every particle while the cell's neighbour
    /// records lag behind its particles (particles were just added): they join the contacts next step.
    bool particleHasNeighbors(std::uint64_t i) const
    {
        const std::vector<NeighborIndices>& records = m_cell->m_ownNeighbors;
        if (records.size() < m_cell->particleSet().numItems())
            return false;
        return (records[i].m_flags & NeighborIndices::ExternalRigid) != 0;
    }
    /// "wet contact" of a particle not decided yet (a new particle, or columns made after a frame was loaded).
    static constexpr std::uint8_t kContactKindOpen = 2;
    /// Whether particle i meets other solids through a wet contact, one that keeps a liquid layer between them.
    bool particleIsWet(std::uint32_t i) const { return m_wetContact[i] == 1; }
    /// Decides the kind of particle i's contacts: while it has no neighbours of other solids (or has not been
    /// decided), wet exactly when the liquid's forces found liquid within its reach; a contact keeps its kind while
    /// it lasts, so that a layer that drains or a wave that arrives never moves two touching solids by a layer in
    /// one step.
    void updateContactKind(std::uint32_t i, bool hasNeighbors)
    {
        std::uint8_t& kind = m_wetContact[i];
        if (hasNeighbors && kind != kContactKindOpen)
            return;
        kind = m_liquidNear[i] != 0 ? 1 : 0;
    }
    /// "liquid near": 1 where the last sum of the liquid's forces on the solid found a liquid particle within
    /// reach (always 0 for a solid that takes no forces from the liquid).
    std::uint8_t* liquidNear() { return m_liquidNear.data(); }
    /// 1 over the cell's own-solid kernel sum of particle i.
    float particleNormalizedRestVolume(std::uint32_t i) const { return 1.0f / m_cell->kernelSums()[i]; }
    float particleNormalizedVolume(std::uint32_t i) const { return m_cell->particleVolumeScale(i); }

    float* pressure() { return m_pressure.data(); }
    float* inverseDiagonal() { return m_inverseDiagonal.data(); }
    float* error() { return m_error.data(); }
    /// The cell's world positions ("Position").
    const Math::vec3f* positions() const { return m_cell->positionRef().data(); }

private:
    BufferSet::TypedBufferRef<float> m_pressure;
    BufferSet::TypedBufferRef<float> m_inverseDiagonal;
    BufferSet::TypedBufferRef<float> m_error;
    BufferSet::TypedBufferRef<std::uint8_t> m_liquidNear;
    BufferSet::TypedBufferRef<std::uint8_t> m_wetContact;
};

/// A solid's state in the particle rigid-body world, attached to the solid as a component: the accelerations of
/// the current step, the inertia tensors and the conversions of forces into accelerations with the solid's
/// frozen axes honoured. The mass properties are recomputed when the solid marks its collision shape dirty.
class ParticleRigidBodyObject : public Component
{
public:
    /// Below this a mass or a determinant counts as zero.
    static constexpr double kEpsilon = 2.220446049250313e-15;

    /// Registers with the solid's collision-shape flag, raised: the first prepareUpdateStep computes the mass
    /// properties.
    explicit ParticleRigidBodyObject(SphRigid* rigid);
    /// Takes the extensions off the cells of the solid's simulation levels (unless the solid itself is going).
    ~ParticleRigidBodyObject() override;
    ParticleRigidBodyObject(const ParticleRigidBodyObject&) = delete;
    ParticleRigidBodyObject& operator=(const ParticleRigidBodyObject&) = delete;

    SphRigid* rigid() const { return m_rigid; }

    /// Once per step before the kernels: an extension for every cell of the simulation levels, the mass
    /// properties of a dynamic solid when marked, its world tensor and inverse, and zero contact accelerations.
    void prepareUpdateStep();

    std::uint64_t numParticles() const;
    double translationalKineticEnergy() const;
    double rotationalKineticEnergy() const;
    /// m·|a|·h with a the external acceleration (frozen axes zero) and h the length of the world position's
    /// projection on its direction: the reference is the world origin, and h is never negative.
    double potentialEnergy() const;

    /// linear + angular × (x − c), c the solid's world position as last brought up to date.
    Math::vec3d particleVelocity(const Math::vec3d& x, const Math::vec3d& linear, const Math::vec3d& angular) const
    {
        return linear + Math::vec3d::crossProduct(angular, relativePosition(x));
    }
    /// The same for four particles at once, with the relative positions given.
    static Math::vec3s particleVelocity(const Math::vec3s& r, const Math::vec3s& linear, const Math::vec3s& angular)
    {
        return linear + Math::vec3s::crossProduct(angular, r);
    }
    /// The velocity of the particle at x after dt under every acceleration of this step.
    Math::vec3d predictedParticleVelocity(const Math::vec3d& x, double dt) const
    {
        return particleVelocity(x,
            *m_linearVelocity + dt * (m_explicitLinearAcceleration + m_contactLinearAcceleration),
            *m_angularVelocity + dt * (m_explicitAngularAcceleration + m_contactAngularAcceleration));
    }
    Math::vec3d relativePosition(const Math::vec3d& x) const { return x - *m_worldPosition; }
    double particleMass(double normalizedVolume) const;

    void clampLinearVector(Math::vec3d& a) const;
    void clampAngularVector(Math::vec3d& a) const;
    /// F/m with the frozen axes zero; zero for a mass below kEpsilon.
    Math::vec3d linearAccelerationFromForce(const Math::vec3d& force) const;
    Math::vec3d angularAccelerationFromTorque(const Math::vec3d& torque) const;
    /// Zeroes the frozen axes of the four accelerations and of both velocities (written back to the solid).
    void clampAccelerationsAndVelocities();

    /// The 3×3 inverse by the adjugate; the identity when |det| < kEpsilon.
    static Math::matrix33d guardedInverse(const Math::matrix33d& m);

    std::uint64_t m_numContactParticles = 0;
    bool m_isInContactSolve = true;
    Math::vec3d m_explicitLinearAcceleration { 0.0, 0.0, 0.0 };
    Math::vec3d m_explicitAngularAcceleration { 0.0, 0.0, 0.0 };
    Math::vec3d m_contactLinearAcceleration { 0.0, 0.0, 0.0 };
    Math::vec3d m_contactAngularAcceleration { 0.0, 0.0, 0.0 };
    Math::matrix33d m_inertiaTensorWorld = Math::matrix33d::identity();
    Math::matrix33d m_inverseInertiaTensorWorld = Math::matrix33d::identity();
    /// Object axes, about the object origin; what the solid reports as its "inertiaTensor".
    Math::matrix33d m_inertiaTensor = Math::matrix33d::identity();
    float m_particleVolume = 0.1f;

private:
    double mass() const;

    SphRigid* m_rigid;
    // The solid's stored pose and velocities, read by the per-particle operations without the solid's header.
    const Math::vec3d* m_worldPosition;
    const Math::vec3d* m_linearVelocity;
    const Math::vec3d* m_angularVelocity;
    std::shared_ptr<DirtyFlag::Observer> m_inertiaObserver;
};

} // namespace Merix::Core
