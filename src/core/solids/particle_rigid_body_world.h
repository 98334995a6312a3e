#pragma once

#include "core/solids/rigid_body_world.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/workers/synchronization_domain.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

struct BVHNode;
class ParticleRigidBodyObject;
class ParticleRigidBodySamplingExtension;
class RigidParticleSubsampling;
class Scene;
class SpacingSourceInterface;
class SphRigid;
class StatisticRegisterItemBase;

/// The rigid-body world that moves solids from their boundary particles: it gives the solids their bodies,
/// follows the liquids' boundary spacing, turns force fields and the liquids' push into accelerations, limits
/// the time step, resolves contacts between solids with a relaxed Jacobi pressure solve on their boundary
/// particles, adds friction between them and integrates the dynamic solids with semi-implicit Euler.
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

    /// The exchange of boundary particles with the neighbouring workers: which particles of which of their cells
    /// this worker needs (found by the world's search), the requests exchanged once per step and the values of
    /// one buffer exchanged on demand, all on the MPI thread. Registered with the MPI world (by its base) for the
    /// world's lifetime; its query radius follows the rigid spacing. Without distributed computation it does
    /// nothing.
    class MPISynchronizer : public MPI::SynchronizationDomain
    {
    public:
        /// One cell and the indices of its particles, ascending.
        struct SamplingIndices
        {
            RigidParticleSubsampling* m_sampling = nullptr;
            std::vector<std::uint32_t> m_indices;
        };
        /// What is exchanged with one neighbouring worker.
        struct NeighborData
        {
            MPI::WorkerNode* m_worker = nullptr;
            /// Own cells and particles the neighbour asked for, in the order of its request.
            std::vector<SamplingIndices> m_samplingsToSend;
            /// Sum of the index counts of m_samplingsToReceive, from finalizeNeighborData on.
            std::uint64_t m_numParticlesToReceive = 0;
            /// The neighbour's cells and particles this worker needs.
            std::vector<SamplingIndices> m_samplingsToReceive;
        };

        MPISynchronizer() = default;
        /// Waits for every exchange still queued (their jobs point here); errors left by them are logged and
        /// dropped.
        ~MPISynchronizer() override;
        /// Waits for every job queued here; a failure they left is logged and dropped.
        void finishJobs();

        /// One record per worker, in the given order, with empty lists.
        void setMPINeighbors(const std::vector<MPI::WorkerNode*>& nodes) override;
        std::vector<NeighborData>& neighbors() { return m_neighbors; }
        const std::vector<NeighborData>& neighbors() const { return m_neighbors; }
        /// Empties both lists of every record and zeroes the counts; the records stay.
        void clearSamplings();
        /// The first record whose worker owns the world-space position (its box, upper faces open, as every
        /// worker counts its own samples); null if none.
        NeighborData* findResponsibleNeighbor(const Math::vec3f& position);
        /// Counts what each neighbour will send and queues the request exchange on the MPI thread.
        void finalizeNeighborData(SceneContext* scene);
        /// Queues the exchange of the buffer `name` with every neighbour; returns at once.
        void queueSyncNeighborParticles(const std::string& name);
        /// Returns when the exchange queued under `name` has run; at once when none is pending. A failure of an
        /// earlier exchange job (a refused request, a missing buffer) is raised here, once.
        void waitForNeighborParticles(const std::string& name);

        // The jobs' parts, on the MPI thread (public for the tests that drive them with a scripted peer).
        /// The request length and request messages to the neighbour.
        void sendRequest(const NeighborData& neighbor);
        /// The neighbour's request, checked against its bytes and this worker's cells, into m_samplingsToSend. A
        /// refused request leaves that list empty.
        void receiveRequest(NeighborData& neighbor, SceneContext* scene);
        /// The requested items of buffer `name`, as one message.
        void sendData(const std::string& name, NeighborData& neighbor);
        /// The items of buffer `name` this worker requested, into the foreign cells.
        void receiveData(const std::string& name, NeighborData& neighbor);
        /// The request exchange with every neighbour, in pair order.
        void exchangeRequests(SceneContext* scene);
        /// The data exchange of buffer `name` with every neighbour, in pair order.
        void exchangeData(const std::string& name);

    private:
        /// Runs `job` on the MPI thread; a failure is kept for the next wait and reported by the job runner.
        BackgroundWorker::Future queueJob(const std::function<void()>& job);
        /// Throws the kept failure, if any, once.
        void raiseJobFailure();

        std::vector<NeighborData> m_neighbors;
        std::unordered_map<std::string, BackgroundWorker::Future> m_pendingSyncs;
        /// The last job queued by this object: every earlier one has run once it has.
        BackgroundWorker::Future m_lastJob;
        std::mutex m_failureMutex;
        std::string m_jobFailure;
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
        /// On several workers, whether the cell reaches past this worker's ownership box: then each particle
        /// counts only where the box holds it.
        bool partlyOwned = false;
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
    void connectFluid(SpacingSourceInterface* fluid);
    /// The boundary spacing s; the synchronizer looks 2s + 64 × 0.5s = 34s beyond the worker's box.
    void setRigidSpacing(double spacing);
    double rigidSpacing() const { return m_rigidSpacing; }
    std::uint64_t numConnectedFluids() const { return m_numConnectedFluids; }
    std::uint64_t numDynamicObjects() const { return m_numDynamicObjects; }
    const MPISynchronizer& mpiSynchronizer() const { return m_mpiSynchronizer; }
    MPISynchronizer& mpiSynchronizer() { return m_mpiSynchronizer; }

    /// A body for every solid of the manager that takes part ("excludeFromRBSimulation" off) and has none.
    void createMissingPhysicsObjects();
    /// Force fields and gyroscopic terms into the explicit accelerations, then friction and the CFL limit.
    void computeExplicitAccelerations(double dt);
    /// Adds the friction of the chosen model to the explicit accelerations and returns the step it allows.
    double computeFriction(double dt);
    /// Coulomb friction of the dynamic solids in contact; limits nothing (the largest double).
    double computeCoulombFriction(double dt);
    /// Laminar friction of the dynamic solids in contact; returns the smallest bound, the largest double if none.
    double computeLaminarFriction(double dt);
    /// The liquids' forces, when the rigid manager computed any for a solid that asks for them.
    void handleTwoWayCoupling();
    /// The contact solve: prepares the system, then alternates pressure iterations, "Pressure" exchanges and
    /// pressure accelerations while doMoreIterations asks for more.
    void computePressureForces(double dt);
    /// Source terms, diagonals and contact flags of the solids in contact; logs "Prepare Solver System" and
    /// "Contact Points".
    void prepareSolverSystem(double dt);
    /// One Jacobi update of the pressures of `bodies`; true when every body's average predicted density lies
    /// below (1 + allowedError / 100) times its density (also for no bodies).
    bool computeErrorAndPressure(
        double dt, const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks);
    /// The pressure forces of `bodies` become their contact accelerations.
    void computePressureAccelerations(
        const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks);
    /// Whether the contact solve goes on after `iteration` (0 first).
    bool doMoreIterations(bool converged, unsigned int iteration) const;
    /// Finds, for every neighbouring worker, the particles of its cells near this worker's active dynamic cells,
    /// and queues the request exchange. Nothing without a BVH collider or distributed computation.
    void setupMPINeighbors();
    /// Whether the search may request the cell from another worker: only cells of the first sampling level, the
    /// level by whose cell indices requests name cells.
    static bool isRequestableCell(const RigidParticleSubsampling& cell);
    /// Collects into `indices` the particles of the tree below `root` that lie in the closed box.
    static void collectParticlesInBox(
        const BVHNode* root, const AABB& box, const Math::vec3f* positions, std::vector<std::uint32_t>& indices);

    /// The bodies of the solids that take part (not excluded, with a body) and pass `keep(solid)`, in the
    /// manager's order; `bodies` is emptied first.
    template <class Keep>
    void collectBodies(const Keep& keep, std::vector<ParticleRigidBodyObject*>& bodies) const;
    /// The chunks of the bodies' cells: every cell of their simulation levels with samples this worker counts
    /// (under distributed computation a sample counts on the worker whose ownership box holds it: a cell that
    /// reaches past the box is marked partly owned, one beyond it left out), cut into runs of
    /// max(kMinimumChunkSize, particles of the bodies / (3 × threads)) particles and a last one with the rest.
    /// Cells that carry no contact columns yet are left out. `chunks` is emptied first.
    static void buildParticleChunks(
        const std::vector<ParticleRigidBodyObject*>& bodies, std::vector<ParticleChunk>& chunks);

    /// Runs `map(body, extension, particle, accumulator)` over every particle of `chunks` in parallel with one
    /// accumulator per chunk (each starting as `identity`), folds them in chunk order into one per body with
    /// `fold(into, from)` (so the totals do not depend on the threads' timing), reduces those over the MPI workers and
    /// hands each body its total through `apply(body, total)` in list order. T travels between workers as raw bytes.
    /// Defined in particle_rigid_body_world_impl.h.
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
    /// Force and torque of the liquids' forces on the particles of `body`'s chunks that this worker owns: one
    /// partial per chunk, added up in chunk order, so the same bits at every run.
    ForceAndTorque sumFluidForces(const ParticleRigidBodyObject& body);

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
    /// The coupling forces' per-chunk partials, kept for the same reason.
    std::vector<ForceAndTorque> m_chunkForces;
    std::vector<ParticleRigidBodyObject*> m_bodies;
    std::vector<ParticleChunk> m_chunks;
    // The contact solve's two lists, kept so that a step allocates nothing once they have grown.
    std::vector<ParticleRigidBodyObject*> m_pressureBodies;
    std::vector<ParticleChunk> m_pressureChunks;
    /// One entry per thread for the force kernel's lookup of neighbour cells' contact columns.
    std::vector<unsigned char> m_extensionCaches;
};

} // namespace Merix::Core
