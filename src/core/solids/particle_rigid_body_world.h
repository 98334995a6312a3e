#pragma once

#include "core/distribution/synchronization_domain.h"
#include "core/solids/rigid_body_world.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleRigidBodyObject;
class ParticleRigidBodySamplingExtension;
class SphLiquidSolver;
class SphRigid;
class StatisticRegisterItemBase;

/// The rigid-body world that moves solids from their boundary particles: it gives the solids their bodies,
/// follows the liquids' boundary spacing, turns force fields and the liquids' push into accelerations, limits
/// the time step and integrates the dynamic solids with semi-implicit Euler. Contacts between solids and
/// friction are not resolved yet: their passes add nothing and limit nothing.
class ParticleRigidBodyWorld : public RigidBodyWorld
{
    Q_OBJECT
    // Read and written straight from and to the members; this order fixes the property indices.
    Q_PROPERTY(double restVolume MEMBER m_restVolume)
    Q_PROPERTY(double cflNumber MEMBER m_cflNumber)
    Q_PROPERTY(Merix::Core::ParticleRigidBodyWorld::FrictionType frictionType MEMBER m_frictionType)
    Q_PROPERTY(double omega MEMBER m_omega)
    Q_PROPERTY(int maxIterations MEMBER m_maxIterations)
    Q_PROPERTY(int minIterations MEMBER m_minIterations)
    Q_PROPERTY(double allowedError MEMBER m_allowedError)
    Q_PROPERTY(bool useNeighborsForAiiComputation MEMBER m_useNeighborsForAiiComputation)
    Q_PROPERTY(bool useMassRatioForAiiComputation MEMBER m_useMassRatioForAiiComputation)
    Q_PROPERTY(bool useAdaptiveTimestep MEMBER m_useAdaptiveTimestep)
    Q_PROPERTY(double maxTimestep MEMBER m_maxTimestep)

public:
    /// The friction model between solids; the keys are stored in scene files as spelled.
    enum class FrictionType { Visocsity = 0, CouloumbFriction = 1 };
    Q_ENUM(FrictionType)

    /// The exchange of boundary particles with the neighbouring workers. Registered with the MPI world (by its
    /// base) for the world's lifetime; its query radius follows the rigid spacing. The exchange itself does not exist
    /// yet: every request is answered at once.
    class MPISynchronizer : public MPI::SynchronizationDomain
    {
    public:
        void setMPINeighbors(const std::vector<MPI::WorkerNode*>& nodes) override { m_neighbors = nodes; }
        const std::vector<MPI::WorkerNode*>& neighbors() const { return m_neighbors; }
        void setupMPINeighbors() { }
        void queueSyncNeighborParticles(const std::string&) { }
        void waitForNeighborParticles() { }

    private:
        std::vector<MPI::WorkerNode*> m_neighbors;
    };

    /// Shown for a time-step limit that limits nothing.
    static constexpr double kUnlimitedStatistic = 10000.0;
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

    void addProperties() override;
    void registerStatistics() override;
    /// Connects the scene's liquids (present and future) and gives the solids (present and future) bodies.
    void setScene(Scene* scene) override;

    void setDefaultValues() override { }
    void reset() override { }
    /// No limit without dynamic solids; maxTimestep without adaptive stepping; else the smaller of the limit of
    /// the last explicit update and maxTimestep.
    double requiredTimestep() const override;
    /// Prepares the bodies, checks the scene, counts the contact particles and computes the explicit
    /// accelerations and the time-step limit.
    void updateExplicitForces(double dt) override;
    /// The liquids' forces on the coupled solids, when the manager computed any, then the contact forces.
    void updateImplicitForces(double dt) override;
    /// Moves the active dynamic solids by semi-implicit Euler.
    void integrate(double dt) override;

    /// The spacing follows the liquid's boundary spacing from now on; the liquid connected or changed last wins.
    void connectFluid(SphLiquidSolver* fluid);
    /// The boundary spacing s; the synchronizer looks 2s + 64 × 0.5s = 34s beyond the worker's box.
    void setRigidSpacing(double spacing);
    double rigidSpacing() const { return m_rigidSpacing; }
    std::uint64_t numConnectedFluids() const { return m_numConnectedFluids; }
    std::uint64_t numDynamicObjects() const { return m_numDynamicObjects; }
    const MPISynchronizer& mpiSynchronizer() const { return m_mpiSynchronizer; }

    /// A body for every solid of the manager that takes part ("excludeFromRBSimulation" off) and has none.
    void createMissingPhysicsObjects();
    /// Force fields and gyroscopic terms into the explicit accelerations, then friction and the CFL limit.
    void computeExplicitAccelerations(double dt);
    /// Adds friction forces between solids and returns the step they allow; no model acts yet.
    double computeFriction(double dt);
    /// The liquids' forces, when the rigid manager computed any for a solid that asks for them.
    void handleTwoWayCoupling();
    /// Contacts between solids; nothing resolves them yet.
    void computePressureForces(double) { }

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
    /// Logs `value` to the statistic item, if registered.
    static void logStatistic(StatisticRegisterItemBase* item, double value);
    void onPhysicalRigidCreated(Spatial* object);

    MPISynchronizer m_mpiSynchronizer;
    /// The handlers on the scene's managers, replaced when the world moves to another scene.
    std::vector<QMetaObject::Connection> m_sceneConnections;
    FrictionType m_frictionType = FrictionType::Visocsity;
    double m_restVolume = 0.7;
    double m_cflNumber = 1.0;
    double m_omega = 0.5;
    std::int32_t m_maxIterations = 100;
    std::int32_t m_minIterations = 1;
    double m_allowedError = 0.1;
    bool m_useNeighborsForAiiComputation = false;
    bool m_useMassRatioForAiiComputation = false;
    bool m_useAdaptiveTimestep = true;
    double m_maxTimestep = 1.0;
    double m_rigidSpacing = 0.05;
    double m_requiredTimestep = 0.0;
    std::uint64_t m_numDynamicObjects = 0;
    std::uint64_t m_numConnectedFluids = 0;

    StatisticRegisterItemBase* m_energyStatistic = nullptr;
    StatisticRegisterItemBase* m_prepareUpdateStatistic = nullptr;
    StatisticRegisterItemBase* m_explicitUpdateStatistic = nullptr;
    StatisticRegisterItemBase* m_dynamicParticlesStatistic = nullptr;
    StatisticRegisterItemBase* m_particlesStatistic = nullptr;
    StatisticRegisterItemBase* m_integrationStatistic = nullptr;
    StatisticRegisterItemBase* m_frictionTimestepStatistic = nullptr;
    StatisticRegisterItemBase* m_cflTimestepStatistic = nullptr;
    StatisticRegisterItemBase* m_requiredTimestepStatistic = nullptr;
    StatisticRegisterItemBase* m_iterationsStatistic = nullptr;
    StatisticRegisterItemBase* m_prepareSolverSystemStatistic = nullptr;
    StatisticRegisterItemBase* m_contactPointsStatistic = nullptr;

    /// Raw per-thread storage of the particle loop, kept so that a step allocates nothing once it has grown.
    std::vector<unsigned char> m_loopScratch;
    std::vector<ParticleRigidBodyObject*> m_bodies;
    std::vector<ParticleChunk> m_chunks;
};

} // namespace Merix::Core
