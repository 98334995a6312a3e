#pragma once

#include "core/scene/physical_entity_manager.h"
#include "core/scene/solver_step.h"

#include <map>
#include <memory>
#include <vector>

namespace Merix::Core {

class CollisionManager;
class ParticleRigid;
class RigidBodyWorldFactory;

/// The manager of the solids; a child of the simulation manager. It keeps its own table of rigid-body world
/// factories and builds the scene's rigid-body world once the scene is set up.
class RigidManager : public PhysicalEntityManager, public SolverGraphBuilder
{
    Q_OBJECT

public:
    RigidManager(CollisionManager* collisionManager, Manager* parent);
    ~RigidManager() override;

    /// The world factories, then the ten solid factories; true.
    bool init(PluginTable& pluginTable) override;
    /// Builds the rigid-body world "Particle rigid body" when there is none yet.
    void notifySceneInitialized(Scene* scene) override;
    /// "RigidData"
    QString cachePathSuffix() const override;
    /// Physical objects are counted while active; solids are announced to the collider.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;

    /// The world factories by plug-in name.
    const std::map<QString, std::unique_ptr<RigidBodyWorldFactory>>& worldFactories() const { return m_worldFactories; }
    /// The current rigid-body world (id 53, not in the scene's node table); null before the scene is set up.
    Node* rigidBodyWorld() const { return m_rigidBodyWorld.get(); }
    CollisionManager* collisionManager() const { return m_collisionManager; }
    /// The solids among the objects, in creation order.
    std::vector<ParticleRigid*> solids() const;
    /// Regenerates the solids' boundary samplings; the samplings are not built yet.
    void resampleMeshesWithParticles();
    /// Adds "Rigids: Compute Implicit Forces" and "Rigids: Integrate" (after it), which other steps depend on.
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    // Step services of the simulation manager. The solids' own integration arrives with the rigid-body
    // world; until then they neither prepare, add forces nor limit the step.
    void prepareRigidsForIntegration() { }
    void updateExplicitForces(double) { }
    void prepareRigidsForSimulation(bool) { }
    void updateAllWorldSpaceParticles() { }
    /// Gathers the fluids' forces on the solids, which arrive with the solids' integration; nothing yet.
    void computeFluidForcesActingOnRigids() { }
    // The solids' frame data arrive with the rigid-body world's storage.
    void loadFrameData(bool) { }
    void saveFrameData(bool) { }
    void cleanSavedData() { }
    /// The step the solids allow with the liquids' step: the liquids' step.
    double computeTimestep(double liquidsStep) const { return liquidsStep; }
    /// The largest speed of the solids that are not inactive; 0 without one.
    double maximumRigidVelocity() const;
    /// Whether some solid of the scene uses the momentum (thermal) wall function, as of the last
    /// updateUseWallFunctions.
    bool useMomentumWallFunction() const { return m_useMomentumWallFunction; }
    bool useThermalWallFunction() const { return m_useThermalWallFunction; }
    /// Sets both flags from the SPH solids among the objects.
    void updateUseWallFunctions();

private:
    bool m_useMomentumWallFunction = false;
    bool m_useThermalWallFunction = false;
    std::map<QString, std::unique_ptr<RigidBodyWorldFactory>> m_worldFactories;
    std::unique_ptr<Node> m_rigidBodyWorld;
    CollisionManager* m_collisionManager;
};

} // namespace Merix::Core
