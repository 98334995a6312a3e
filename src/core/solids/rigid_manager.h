#pragma once

#include "core/objects/physical_entity_manager.h"
#include "core/steps/solver_step.h"
#include "core/utility/constants.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <vector>

class QXmlStreamWriter;

namespace Merix::Core {

class ColliderHolder;
class ParticleRigid;
class RigidBodyWorld;
class RigidBodyWorldFactory;
class Scene;

namespace Storage {
struct ModelFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// The manager of the solids; a child of the simulation manager. It creates the solids by type name and keeps
/// them in creation order, owns the scene's one rigid-body world (chosen by plug-in name from its own table of
/// world factories, its settings stored with the scene), drives the solids through each step, gathers the
/// liquids' forces on their boundary particles (rigid_manager_forces.cpp) and saves and reads their per-frame
/// state (rigid_manager_frames.cpp). It runs on the thread that drives the scene.
class RigidManager : public PhysicalEntityManager, public SolverGraphBuilder
{
    Q_OBJECT

public:
    /// The smallest step a moving solid may ask for.
    static constexpr double kSmallestTimestep = 1e-10;

    RigidManager(ColliderHolder* colliderHolder, Manager* parent);
    ~RigidManager() override;

    /// The world factories, then the ten solid factories; frames not cached yet; true.
    bool init(PluginTable& pluginTable) override;
    /// Enters the particle rigid-body world factory; a second registration keeps the first.
    void loadRigidBodyWorldPlugins();
    /// Enters a world factory under its plug-in name unless the name is taken (the first one stays); whether
    /// it was entered. Plug-ins outside the built-in table register this way.
    bool addWorldFactory(std::unique_ptr<RigidBodyWorldFactory> factory);
    void loadStatics(PluginTable& pluginTable);
    /// Withdraws the world settings from the new scene and hands it to the world.
    void setScene(Scene* scene) override;
    /// Builds the world from the settings the scene holds, or the default world without them; a scene other
    /// than the manager's is refused ("Rigid Manager: Postload scene pointer wrong.").
    void notifySceneInitialized(Scene* scene) override;
    /// Replaces the world by a new one of the plug-in; an unknown name is logged and keeps the world.
    void createPhysicsWorld(const QString& pluginName, bool registerSaveData);
    /// Solids join the solid list, are counted while active and announced to the collider.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;
    void removeAllCurrentSaveLoadData();
    void addCurrentSaveLoadData();
    /// "RigidData"
    QString cachePathSuffix() const override;
    void clearReferenceVectors() override;

    /// The world factories by plug-in name.
    const QHash<QString, RigidBodyWorldFactory*>& worldFactories() const { return m_worldFactories; }
    RigidBodyWorldFactory* currentWorldFactory() const { return m_currentFactory; }
    /// The current rigid-body world (id 53, not in the scene's node table); null before the scene is set up.
    RigidBodyWorld* rigidBodyWorld() const { return m_rigidBodyWorld.get(); }
    /// The holder of the collider over which the liquids' forces are summed (the scene's collision manager).
    ColliderHolder* colliderHolder() const { return m_colliderHolder; }
    /// The solids this manager made, in creation order.
    const std::vector<ParticleRigid*>& solids() const { return m_solids; }

    // The solids' share of a step. Calls into the world are skipped while there is none.
    void prepareRigidsForSimulation(bool resetWorld);
    void prepareRigidsForIntegration();
    void updateExplicitForces(double dt);
    /// The largest maximum particle speed of the solids that are not inactive; 0 without one.
    double maximumRigidVelocity() const;
    /// The largest step the active solids and the world allow, at most `dt`. A solid asking for less than
    /// kSmallestTimestep aborts the step ("Computed CFL timestep for <name> is zero. Aborting the simulation.").
    double computeTimestep(double dt) const;
    /// Adds "Rigids: Compute Implicit Forces" and "Rigids: Integrate".
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    /// Updates the solids' world transforms and runs their pending world-space particle updates in one region.
    void updateAllWorldSpaceParticles();
    /// Every solid regenerates its boundary sampling before its next use.
    void resampleMeshesWithParticles();

    /// Fills "Forces" of every boundary particle of every solid that takes the liquids' forces; whether any
    /// solid does.
    bool computeFluidForcesActingOnRigids();

    // Per-frame state (rigid_manager_frames.cpp).
    /// Records the frame in every solid and writes the state file of the scene's current frame.
    Constants::ReturnType saveFrameData(bool force);
    /// Reads the state files into the frame caches once (cacheStoredFrames), then loads every solid's frame. A state
    /// file of the frame that could not be read, or a solid whose state is missing between two frames it saved, is
    /// told to the scene, which refuses the frame (Scene::noteUnreadableFrame).
    Constants::ReturnType loadFrameData(bool force);
    /// Fills the frame caches from the state files once after the scene was opened; nothing before the scene is
    /// initialised. Every frame load and step calls it before the solids take their poses from the caches, so that
    /// the first frame loaded after opening shows the solids' stored poses, as every later one does.
    void cacheStoredFrames();
    /// Empties all frame caches and fills them from every existing state file.
    void loadAvailableFramesToCache();
    /// Reads the state file of `frame` into the solids' frame caches. A file that is no whole number of records,
    /// or holds a value that is not a finite number, is refused as a whole (ReturnFail, critical message
    /// "Error while reading file: <path>: <cause>", kept for the frame's loads); nothing of it is cached.
    Constants::ReturnType cacheFrame(int frame);
    /// Element "Rigids" with each solid's cached-frame range; true.
    bool writeFrameInfo(QXmlStreamWriter& writer, int) const;
    void cleanSavedData();
    bool framesCached() const { return m_framesCached; }
    /// The item through which the state files are named, listed and deleted.
    Storage::StorageItem<Storage::ModelFramePathValues>* frameStorageItem() const { return m_frameStorageItem; }
    const QString& stateExtension() const { return m_stateExtension; }

    /// Whether some solid of the scene uses the momentum (thermal) wall function.
    bool useMomentumWallFunction() const { return m_useMomentumWallFunction; }
    bool useThermalWallFunction() const { return m_useThermalWallFunction; }

Q_SIGNALS:
    void createdRigidBodyWorld(Merix::Core::RigidBodyWorld* pWorld);

public Q_SLOTS:
    /// Sets both answers from the SPH solids of the solid list.
    void updateUseWallFunctions();

private:
    /// Tells `owner` what of the state of its current frame could not be read (outside a run).
    void noteUnreadableFrame(const SceneContext& owner);

    std::vector<ParticleRigid*> m_solids;
    QHash<QString, RigidBodyWorldFactory*> m_worldFactories;
    RigidBodyWorldFactory* m_currentFactory = nullptr;
    std::unique_ptr<RigidBodyWorld> m_rigidBodyWorld;
    ColliderHolder* m_colliderHolder;
    QString m_stateExtension;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_frameStorageItem = nullptr;
    bool m_framesCached = false;
    /// The read errors of the state files, by frame, until the frame is saved again or its file is gone.
    std::map<int, QString> m_unreadableStateFiles;
    bool m_useMomentumWallFunction = false;
    bool m_useThermalWallFunction = false;
};

} // namespace Merix::Core
