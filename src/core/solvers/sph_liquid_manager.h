#pragma once

#include "core/objects/physical_entity_manager.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class ParticleRigid;
class ParticleSolver;
class ParticleSource;
class SceneState;
class SolverGraph;
class SphLiquidSolver;

/// The manager of the liquids, the other particle solvers, their sources and the air objects; a child of the
/// simulation manager. It creates them under the one-liquid-type rule, prepares and steps them as a group and
/// loads, saves and gathers their frames. Every operation runs on the simulation thread.
class SphLiquidManager : public PhysicalEntityManager
{
    Q_OBJECT

public:
    explicit SphLiquidManager(Manager* parent = nullptr);
    ~SphLiquidManager() override;

    /// The built-in factories, then the plug-in libraries of "<plug-in directory>/solver"; true.
    bool init(PluginTable& pluginTable) override;
    /// Null with a warning when the type would mix liquid types ("Cannot create object of type ..."); null for
    /// a type without a factory here. Records solvers and sources and follows physical objects' behaviour.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;
    /// "FluidData"
    QString cachePathSuffix() const override;
    /// Forgets the solver and source lists and the liquid type name (the base type name stays).
    void clearReferenceVectors() override;

    /// The particle solvers this manager created, in creation order.
    const std::vector<ParticleSolver*>& particleSolvers() const { return m_solvers; }
    /// The particle sources this manager created, in creation order.
    const std::vector<ParticleSource*>& sources() const { return m_sources; }
    /// The particle solvers that are liquids.
    std::vector<SphLiquidSolver*> fluids() const;
    /// The type name of the liquid created last; empty while there is none.
    const QString& liquidTypeName() const { return m_liquidTypeName; }
    const QString& liquidBaseTypeName() const { return m_liquidBaseTypeName; }
    /// 0 without solvers, else the count of the last frame load or statistics pass.
    std::uint64_t numberOfTotalParticles() const;
    /// The first solver that is not a boundary solver; the first one when all are; null without any.
    ParticleSolver* getMasterSolver() const;

    // Simulation services of the simulation manager.
    /// Multi-resolution flags, the CHT check, every solver's and source's preparation, the refusal of empty
    /// evaporating liquids, the air objects' preparation, the air overlap check and the "Fluids" synchronizer group.
    void prepareSolversForSimulation();
    /// Refuses a run in which a particle solver's particles or a source that feeds it reach so far along an axis
    /// that single-precision positions there step by more than 1/256 of the solver's spacing; the critical message
    /// and std::runtime_error name the solver, the largest coordinate, the spacing and the largest one that runs.
    void refuseRunsBeyondPositionPrecision() const;
    /// The smallest step the considered solvers and (for adaptive liquids) the sources allow; the state's step
    /// when no solver is considered. A NaN limit is passed on, so that the step driver aborts on it.
    double computeTimestep(const SceneState& state, double maxRigidBodyVelocity) const;
    /// The smallest emission step of the sources for `liquid`; the largest double without sources.
    double cflEmissionTime(const SphLiquidSolver* liquid, const SceneState& state) const;
    /// Sets the world state's integration step to `dt` and runs one graph of the considered solvers' steps
    /// before the time step computation; the step timings become statistics of the scene object.
    void updateExplicitForces(double dt) const;
    /// The considered solvers' steps of the work that needs the step size.
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) const;
    /// Keeps what each considered solver holds now (its particle count and its number of deletion records): the
    /// frame saved last, which refuseStepThatDeletedMostParticles measures the steps after it against.
    void keepDeletionBaseline();
    /// Fails the step (critical message and std::runtime_error naming the solver, the counts and the cause) when
    /// the steps since the last saved frame deleted more than half of a solver's particles as stuck or under too
    /// high a pressure: particles packed that far beyond their spacing were not made with it (a spacing changed
    /// under stored frames, sources filling one space twice), and the frame written next would hold what is left.
    /// On a distributed run the counts of all workers are summed, so every worker fails alike.
    void refuseStepThatDeletedMostParticles() const;
    /// Outflow domains, then every source, then the boundary solvers' particles.
    void emitParticlesBySources(const SceneState& state, const double& dt);
    /// The first considered liquid post-processes them all.
    void postprocess(const SceneState& state);
    void updateAllWorldSpaceParticles();
    void computeStatistics();
    void resetValues();
    void cleanSavedData();
    void convertCohesionAndFriction(const std::vector<ParticleRigid*>& rigids) const;

    // Frame data and result gathering (sph_liquid_manager_frame_data.cpp).
    void loadFrameData(bool force);
    /// Saves the active sources and then the active solvers whose cacheData is set below the cache directory (in
    /// a distributed run the gather saves both); with no cache directory nothing is saved.
    void saveFrameData(bool force);
    /// gather false: requests the "Velocity" and "Pressure" exchanges of "Fluids". gather true in a distributed
    /// run: gathers every worker object's particles into its primary solver on the root, saving meanwhile (the
    /// sources' frames first).
    void synchronizeSimulationResults(bool gather, bool save, bool saveFlag);
    /// Before the collider hands particles over and re-sorts them, each liquid a force sensor measures carries its
    /// particles' reaction scales past the re-sort (RigidReactionScale::carry): in a distributed run at a `frame`,
    /// each worker object into the gather; in one process where the sensors are `measuring`, the liquid itself.
    void carryReactionScales(bool frame, bool measuring);
    void deleteSynchronizedSimulationResults();

private:
    /// Whether the MPI backend distributes the run (false without a backend).
    static bool distributedRun();
    /// Active solvers without an associated MPI worker object, in list order.
    std::vector<ParticleSolver*> consideredSolvers() const;
    /// The considered liquids; without distribution those without particles are left out.
    std::vector<SphLiquidSolver*> consideredLiquidsWithParticles() const;
    /// Refuses a run in which a liquid starts empty and evaporates throughout while a source is to fill it.
    void refuseEmptyEvaporatingLiquids() const;
    /// Warns of each liquid whose cohesion model "CSS" has no other liquid to act against.
    void warnSurfaceTensionWithoutInterface() const;
    /// Creates the solver's folder below the cache directory and saves its frame; false when nothing was saved.
    bool saveSolverFrame(ParticleSolver* solver, const QString& cacheDir, bool force) const;
    /// Saves the frames of the active sources (a one-time source's emission record).
    void saveSourceFrames(bool force) const;

    std::vector<ParticleSolver*> m_solvers;
    struct DeletionBaseline
    {
        ParticleSolver* solver = nullptr;
        std::uint64_t particles = 0;
        std::size_t records = 0;
    };
    std::vector<DeletionBaseline> m_deletionBaseline;
    std::vector<ParticleSource*> m_sources;
    QString m_liquidTypeName;
    QString m_liquidBaseTypeName;
    std::uint64_t m_particleCount = 0;
};

/// Connects `other` (a source, a mesher, an open boundary plane) to `node` when `node` is the only solver of
/// type T that allows default connections, and an air object to every liquid; true when a connection was made.
template <class T>
bool makeDefaultConnectionsFromSolver(Node* node, Node* other, SphLiquidManager* manager);

extern template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
class SolidVolumeSolver;
extern template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
