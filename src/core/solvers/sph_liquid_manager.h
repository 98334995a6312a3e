#pragma once

#include "core/scene/physical_entity_manager.h"

#include <cstddef>
#include <vector>

namespace Merix::Core {

class ParticleRigid;
class ParticleSolver;
class SceneState;
class SolverGraph;
class SphLiquidSolver;

/// The manager of the liquids, the other particle solvers and the sources; a child of the simulation
/// manager. Besides its built-in factories it registers those of the solver plug-in libraries.
class SphLiquidManager : public PhysicalEntityManager
{
    Q_OBJECT

public:
    explicit SphLiquidManager(Manager* parent = nullptr);
    ~SphLiquidManager() override;

    /// The built-in factories, then the plug-in libraries of "<plug-in directory>/solver"; true.
    bool init(PluginTable& pluginTable) override;
    /// "FluidData"
    QString cachePathSuffix() const override;
    /// Physical objects are counted while active; particle solvers are announced as liquids.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;

    /// The particle solvers among the objects, in creation order.
    std::vector<ParticleSolver*> particleSolvers() const;
    /// The particle solvers that are liquids.
    std::vector<SphLiquidSolver*> fluids() const;
    std::size_t numberOfTotalParticles() const;
    /// The first particle solver that is not a boundary solver; the first one when all are; null without any.
    ParticleSolver* getMasterSolver() const;

    // Step services of the simulation manager.
    /// The smallest step the active solvers allow, from the largest finite double; the state's step when no
    /// solver is active; NaN when a solver's limit is NaN.
    double computeTimestep(const SceneState& state, double maxRigidBodyVelocity) const;
    /// Builds, orders and runs the explicit-force graph of the active solvers, and logs its step timings on
    /// the scene.
    void updateExplicitForces(double dt) const;
    /// The active solvers' steps of the work that needs the step size.
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) const;
    /// Each solver's statistics of the current state.
    void computeStatistics();
    // The liquids' emission, post-processing, MPI gathering and resets arrive with the liquid solver; until
    // then the liquids have nothing to do here.
    void emitParticlesBySources(const SceneState&, const double&) { }
    void postprocess(const SceneState&) { }
    void synchronizeSimulationResults(bool, bool, bool) { }
    void deleteSynchronizedSimulationResults() { }
    void resetValues() { }
    void prepareSolversForSimulation() { }
    void updateAllWorldSpaceParticles() { }
    void convertCohesionAndFriction(const std::vector<ParticleRigid*>&) const { }
    // The liquids' frame data arrive with the liquid solver's storage.
    void loadFrameData(bool) { }
    void saveFrameData(bool) { }
    void cleanSavedData() { }

private:
    /// The particle solvers whose behaviour is active.
    std::vector<ParticleSolver*> activeSolvers() const;
};

/// Connects `b` (a source, a mesher, an open boundary plane) to `a` when `a` is the only liquid of type T
/// that allows default connections; true when a connection was made. The receiving slots of the liquids are
/// not built yet, so nothing is connected.
template <class T>
bool makeDefaultConnectionsFromSolver(Node* a, Node* b, SphLiquidManager* manager);

extern template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
class SolidVolumeSolver;
extern template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
