#pragma once

#include "core/objects/frame_info.h"
#include "core/objects/manager.h"
#include "core/utility/constants.h"
#include "core/utility/math/vec.h"

#include <QtCore/QXmlStreamWriter>

#include <units.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Merix::Core {

class CollisionManager;
class SceneState;
class Gravity;
class GravityFactory;
class ParticleSolver;
class RigidManager;
class Spatial;
class SphLiquidManager;
class SphLiquidSolver;
class SphRigid;
class XMLReaderHelper;

/// The manager of everything that takes part in the physics: it owns the liquid, rigid and collision
/// managers, and itself the domains, boundary planes, force fields, car suspension models and the MPI
/// domain. It wires its children together, keeps the prototype of the default gravity and makes the
/// default and mandatory connections between physical objects.
class SimulationManager : public Manager
{
    Q_OBJECT

public:
    /// Builds the children in the order liquid, collision, rigid manager.
    SimulationManager();
    /// Destroys the collider first, while its subscribers exist; then the children.
    ~SimulationManager() override;

    /// Connects the children's object signals, initialises the liquid, rigid and collision managers (in
    /// this order), then loadStatics; true.
    bool init(PluginTable& pluginTable) override;
    /// Registers the sixteen factories of the simulation objects; the gravity factory's first instance
    /// becomes the default gravity prototype.
    void loadStatics(PluginTable& pluginTable);
    /// "SimData"
    QString cachePathSuffix() const override;
    /// A second "Mpi domain" is refused ("A Mpi domain already exists in the scene!", critical message,
    /// null). Domains and boundary planes are subscribed to the collider as simulation boundaries.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;
    /// Forgets the MPI domain.
    void clearReferenceVectors() override;

    SphLiquidManager* sphLiquidManager() const { return m_liquidManager.get(); }
    RigidManager* rigidManager() const { return m_rigidManager.get(); }
    CollisionManager* collisionManager() const { return m_collisionManager.get(); }
    /// The rigid manager's current rigid-body world; null before the scene is initialised.
    Node* rigidBodyWorld() const;
    /// The prototype whose settings the scene's default gravity copies; not one of the manager's objects.
    Gravity* defaultGravity() const { return m_defaultGravity.get(); }
    /// The prototype's acceleration becomes `axis` times -9.81 m/s², announced with gravityChanged.
    void setDefaultGravityAxis(const Math::vec<3, double>& axis);

    /// Connections made when nodes meet in the scene (both orders of every pair); true when one was made.
    bool makePhysicalDefaultConnection(Node* a, Node* b);
    bool makePhysicalMandatoryConnections(Node* a, Node* b);
    /// The solid's "ParticleSpacing" input to the solver's "ParticleSpacing" output.
    bool connectRigidToSolver(ParticleSolver* solver, SphRigid* rigid);

    std::vector<SphLiquidSolver*> fluids() const;
    /// Whether the frames of every particle solver that stores frames give back the run's own state
    /// (ParticleSolver::framesRestoreExactly), so that a run from a saved frame can be the run through; with lossy
    /// frames it cannot be, and what serves that alone is not worth its cost.
    bool framesRestoreExactly() const;
    std::size_t numberOfSolverParticles() const;
    /// Both counts are the sum of the solids' particle counts.
    void numberOfRigidParticles(std::size_t* active, std::size_t* total) const;
    Node* mpiDomain() const { return m_mpiDomain; }
    /// Solids need boundary samplings: there is no liquid manager, or it has particle solvers.
    bool sampleMeshesWithParticles() const;
    /// The number of active physical objects reported by the children; the physics runs while it is above 0.
    std::int32_t requireSimulationCount() const { return m_requireSimulation; }
    /// Simulation steps since init.
    std::int32_t stepCount() const { return m_stepCount; }

    // Step timing.
    /// Durations of the last step's phases (ms) and the running totals (s).
    struct TimingRecord
    {
        double colliderTime = 0.0;
        double neighbourTime = 0.0;
        double physicsTime = 0.0;
        double totalComputationTime = 0.0;
        double totalTime = 0.0;
        double totalPhysicsTime = 0.0;
    };
    const TimingRecord& timingRecord() const { return m_timing; }
    void setColliderUpdateTime(units::time::millisecond_t time) { m_timing.colliderTime = time.value(); }
    /// Adds `time` to the total time.
    void incrementTotalTime(units::time::millisecond_t time) { m_timing.totalTime += time.value() / 1000.0; }
    void setTotalTime(units::time::second_t time) { m_timing.totalTime = time.value(); }
    void setTotalComputationTimeSimulation(units::time::second_t time) { m_timing.totalComputationTime = time.value(); }
    void setTotalPhysicsTimeInSeconds(units::time::second_t time) { m_timing.totalPhysicsTime = time.value(); }
    double totalTimeInSeconds() const { return m_timing.totalTime; }
    double totalCompTimeSimInSeconds() const { return m_timing.totalComputationTime; }
    double totalPhysicsTimeInSeconds() const { return m_timing.totalPhysicsTime; }
    void setStepCount(std::int32_t count) { m_stepCount = count; }
    /// The step counter, the collider and neighbour times and the three totals become 0.
    void resetStatistics();

    // Time step.
    /// The earliest start of a next frame: of the scene's simulation frames, or of a node with its own frame
    /// rate (in id order). The scene's time when there is no scene.
    double getNextFrameTime() const;
    /// The time after a step of `dt`, ending exactly on the next frame time when it would end within 1e-10 s
    /// before it, or beyond it.
    double computeNextElapsedTime(double dt) const;

    // The physics step, in the order the scene handler calls it.
    /// Neighbour lists (timed as the neighbour time), then the solids' preparation and the liquids' and
    /// solids' explicit forces with the previous step size (timed as the physics time).
    void updateExplicitForces(double dtPrevious) const;
    /// The step size of this step, stored as the scene state's step: what every liquid and solid of every
    /// worker allows, the way to the next frame time when nothing limits it. A step below 1e-10 s aborts the
    /// simulation (critical message and std::runtime_error "Computed timestep is zero. Aborting the
    /// simulation."); the state keeps its previous step then. Logged into each active solver's "Time Step".
    double computeAndSetTimestep();
    /// The smallest step allowed by the liquids and the solids, reduced to the minimum over all MPI workers.
    /// A NaN step aborts (critical message and std::runtime_error "Computed timestep is not a number (nan).
    /// Aborting the simulation.") before the reduction.
    double requiredSimulationTimestep(const SceneState& state) const;
    /// Builds and runs the solver graph of the work that needs the step size, accounts the step's timings
    /// and statistics and returns the elapsed time at its end (snapped to the next frame time). The solvers
    /// integrate up to that time.
    double updateSimulationAfterExplicitForces(double dt);
    /// Brings the collider up to date for simulation, balancing the workers' load on several unless
    /// `loadBalancing` is false; its duration becomes the collider time.
    void updateCollider(bool loadBalancing = true);
    /// The step recorded at `time` in the "Time Step" statistic of the first active ordinary solver, at most
    /// its maximum step; `fallback` without such a solver or record.
    double getSimulationTimestep(double time, double fallback) const;
    /// The largest speed of the solids; bounds the liquids' step.
    double maxRigidBodyVel() const;
    /// resetStatistics(), a step of 0.01 s in the scene state, and the liquids' and the collider's resets.
    void resetValues();
    // Frame cache information and frame data.
    /// Writes "frameInfo.xml" into the manager's cache folder (made when missing): the scene's cached frame
    /// range and one entry per placed node. The file is replaced only when the whole document was written;
    /// false, without a message, when it cannot be written (the old file stays).
    bool writeFrameInfo();
    /// writeFrameInfo to `path` instead (its folder made when missing): the staged record of a change of the stored
    /// frames that puts it in place with the frames at one commit point (Storage::StagedChange); the reason of a
    /// failure is frameInfoFailure().
    bool writeFrameInfoTo(const QString& path);
    /// Why the last writeFrameInfo or writeFrameInfoTo failed (the system's reason); empty after a success.
    const QString& frameInfoFailure() const { return m_frameInfoFailure; }
    /// writeFrameInfo for a change of the stored frames (a saved frame, a crop, a reset): a record that is due and
    /// cannot be written throws IoFailure "The frame record <path> could not be written (<reason>).", since a later
    /// opening would list other frames than the folder holds.
    void writeFrameInfoOrThrow();
    /// The path of "frameInfo.xml" in the manager's cache folder; empty without one.
    QString frameInfoPath() const;
    /// Reads "frameInfo.xml" back into the scene and its placed nodes. ReturnCannotOpenFile without a
    /// message when the file cannot be opened (nothing changes; `problem` gets the reason when the file exists),
    /// ReturnFail for a record that cannot be trusted, with its cause in `problem` and nothing changed: an empty file,
    /// an XML error, no "CacheInformation" element, a frame number that is missing or no number, or a scene range
    /// that is no range of frames. Else ReturnSuccess, and the scene and its placed nodes take the record. Entries
    /// of objects the scene does not hold are warnings; the others are read.
    Constants::ReturnType loadFrameInfo(QString* problem = nullptr);
    /// Whether "frameInfo.xml" on disk differs from what this manager last read there or wrote (a file missing then
    /// and now is no change): another scene, of this process or another, wrote the record meanwhile.
    bool frameInfoChangedOnDisk() const;
    /// Reads the "object" element at which the reader stands into `infos`; a frame number that is no number is
    /// named in `damage` (unless it names a fault already).
    void readObjectFrameInfo(QString& damage, std::vector<std::pair<Spatial*, FrameInfo>>& infos);
    /// The MPI domain, the liquids, the solids, then domains and car suspension models load their frame.
    void loadFrameData(bool force);
    /// While the scene state is simulating: the liquids, the solids and the MPI domain save their frame.
    void saveFrameData(bool force);
    /// resetStatistics(), then the liquids' and the solids' saved data are deleted.
    void cleanSavedData();
    /// Converts the liquids' older cohesion and friction settings for the scene's solids.
    void convertToVersionTwo() const;
    /// At the start of a run: the solvers, the solids (`full` passed on) and this manager's physical objects
    /// prepare, then the collider is brought up to date; with `firstFrame` (a run from the first frame) it first lets
    /// go of the lazily sampled cells an earlier run chose (Collider::restartLazySampling).
    void preparePhysicalsForSimulation(bool full, bool firstFrame = false);

    // Forwarded to the liquid manager.
    void emitParticlesBySources(const SceneState& state, const double& dt);
    void postprocess(const SceneState& state);
    void synchronizeSimulationResults(bool a, bool b, bool c);
    void deleteSynchronizedSimulationResults();
    void recomputeStatistics();

    /// One more for true, one fewer for false; emits nothing.
    void setRequireSimulation(bool required);
    /// From the liquid manager: the solids are resampled when a liquid arrives and when the last particle
    /// solver has gone.
    void physicalObjectCreated(Constants::ObjectType type, Spatial* object);
    void physicalObjectDeleted(Constants::ObjectType type, Spatial* object);

private:
    /// Registration hook: the gravity factory gives the prototype.
    template <class F>
    void factoryRegistered(F*)
    { }
    void factoryRegistered(GravityFactory* factory);
    /// Whether the scene is set up and `type` and `object` are a liquid's.
    bool isInitializedSceneLiquid(Constants::ObjectType type, Spatial* object) const;

    std::unique_ptr<Gravity> m_defaultGravity;
    std::int32_t m_stepCount = 0;
    // Written by the const explicit-force phase, which the scene handler calls on a const manager.
    mutable TimingRecord m_timing;
    std::unique_ptr<SphLiquidManager> m_liquidManager;
    std::unique_ptr<RigidManager> m_rigidManager;
    std::unique_ptr<CollisionManager> m_collisionManager;
    Node* m_mpiDomain = nullptr;
    std::int32_t m_requireSimulation = 0;
    /// Reused for every write and read of "frameInfo.xml".
    QXmlStreamWriter m_xmlWriter;
    QByteArray m_frameInfoText;
    /// The record as this manager last read or wrote it; empty while there was no file.
    std::optional<QByteArray> m_frameInfoSeen;
    /// Why the last record that was due did not reach the disk; empty after one that did.
    QString m_frameInfoFailure;
    std::unique_ptr<XMLReaderHelper> m_xmlReader;
};

} // namespace Merix::Core
