#pragma once

#include "core/solids/rigid_body_world.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleRigidBodyObject;
class ParticleRigidBodySamplingExtension;
class SphRigid;

/// The rigid-body world that moves solids from their boundary particles. So far it gives solids their bodies,
/// runs the per-particle passes with per-solid results (contact counts, predicted particle speeds, the liquids'
/// forces) and takes every body away again when it goes; its step driver does not move anything yet.
class ParticleRigidBodyWorld : public RigidBodyWorld
{
    Q_OBJECT

public:
    /// A run of particles of one cell, the unit of parallel work of the particle loop.
    struct ParticleChunk
    {
        std::uint32_t begin = 0;
        /// One past the last particle.
        std::uint32_t end = 0;
        /// The owning body's position in the body list handed to the loop with the chunks.
        std::uint32_t solidIndex = 0;
        ParticleRigidBodySamplingExtension* extension = nullptr;
    };

    /// A force and a torque about a solid's world position, in double precision.
    struct ForceAndTorque
    {
        Math::vec3d force { 0.0, 0.0, 0.0 };
        Math::vec3d torque { 0.0, 0.0, 0.0 };
    };

    /// Chunks never hold fewer particles than this, whatever the thread count.
    static constexpr std::uint32_t kMinimumChunkSize = 10000;

    explicit ParticleRigidBodyWorld(RigidManager* manager);
    /// Takes the body off every solid of the manager, excluded ones included: a body left behind would keep
    /// reporting its tensor under a later world.
    ~ParticleRigidBodyWorld() override;

    void setDefaultValues() override { }
    void reset() override { }
    double requiredTimestep() const override;
    void updateExplicitForces(double) override { }
    /// The liquids' forces on the coupled solids, when the manager computed any.
    void updateImplicitForces(double dt) override;
    void integrate(double) override { }

    /// A body for every solid of the manager that takes part ("excludeFromRBSimulation" off) and has none.
    void createMissingPhysicsObjects();

    /// The bodies of the solids that take part (not excluded, with a body) and pass `keep(solid)`, in the
    /// manager's order; `bodies` is emptied first.
    template <class Keep>
    void collectBodies(const Keep& keep, std::vector<ParticleRigidBodyObject*>& bodies) const;
    /// The chunks of the bodies' cells: every cell of their simulation levels that this worker owns (under
    /// distributed computation the cell centre lies in its ownership box), cut into runs of
    /// max(kMinimumChunkSize, particles of the bodies / (3 × threads)) particles and a last one with the rest.
    /// Cells that carry no contact columns yet are left out. `chunks` is emptied first.
    static void buildParticleChunks(
        const std::vector<ParticleRigidBodyObject*>& bodies, std::vector<ParticleChunk>& chunks);

    /// Runs `map(body, extension, particle, accumulator)` over every particle of `chunks` in parallel with one
    /// accumulator per thread and body (each starting as `identity`), folds them into one per body with
    /// `fold(into, from)`, reduces those over the MPI workers and hands each body its total through
    /// `apply(body, total)` in list order. T travels between workers as raw bytes. Defined in
    /// particle_rigid_body_world_impl.h.
    template <class T, class Map, class Fold, class Apply>
    void parallelForAllParticles(const Map& map, const Fold& fold, const Apply& apply, const T& identity,
        const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks);

    /// Resets every contact pressure of the active bodies and counts their particles with neighbours of other
    /// solids (over all workers) into their contact counts; inactive bodies count 0.
    void updateContactParticleCounts();
    /// The larger of `largest` and the largest speed a particle of an active dynamic body reaches after `dt`
    /// under its velocities and this step's accelerations.
    double computeLargestPredictedParticleSpeed(double dt, double largest);
    /// Adds the liquids' forces on the particles of every active dynamic two-way coupled body, summed over the
    /// workers, to its explicit accelerations.
    void applyWeakTwoWayCouplingForces();
    /// The pair summed over the workers in rank order, on every worker; `context` names the wait.
    static ForceAndTorque mpiReduceForces(const ForceAndTorque& local, const std::string& context);
    /// Force and torque of the liquids' forces on the particles of `body`'s chunks that this worker owns.
    static ForceAndTorque sumFluidForces(const ParticleRigidBodyObject& body);

private:
    /// Raw per-thread storage of the particle loop, kept so that a step allocates nothing once it has grown.
    std::vector<unsigned char> m_loopScratch;
    std::vector<ParticleRigidBodyObject*> m_bodies;
    std::vector<ParticleChunk> m_chunks;
};

} // namespace Merix::Core
