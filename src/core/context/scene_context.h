#pragma once

#include "core/utility/constants.h"
#include "core/utility/dirty_flag.h"

#include <QtCore/qobjectdefs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QString;

namespace Merix::Core {

class Collider;
class Color32;
class ForceField;
class FrameSynchronizer;
class Gravity;
class Node;
class ParticleWorldState;
class PhysicalEntityManager;
class ProgressInterface;
class RenderManager;
class RenderManagerInterface;
class RigidManager;
class SaveLoadData;
class Scene;
class ScenePaths;
class SceneState;
class SpacingSourceInterface;
class SphLiquidManager;
class ThreadInformation;
class UnitsManager;

/// What the objects of a scene read of it, without the scene's own header: its time and state, thread count,
/// settings, change marks and collider, the objects it holds and the managers it keeps. The scene implements
/// it (Scene derives from it); a node reaches it through Node::sceneContext().
///
/// Data read often is held here and read inline; the virtual methods are for calls made once per step, node
/// or object, never per particle.
class SceneContext
{
public:
    SceneContext(const SceneContext&) = delete;
    SceneContext& operator=(const SceneContext&) = delete;

    /// The scene as a node: its properties, statistics registration and initialisation state.
    Node& sceneNode() const { return *m_sceneNode; }
    /// The scene's time and frame mappings.
    SceneState& sceneState() { return *m_contextSceneState; }
    const SceneState& sceneState() const { return *m_contextSceneState; }
    /// Which neighbour data of the particles is current; every solver step works on it.
    ParticleWorldState& particleWorldState() { return *m_contextParticleWorldState; }
    const ParticleWorldState& particleWorldState() const { return *m_contextParticleWorldState; }
    ThreadInformation& threadInformation() { return *m_contextThreadInformation; }
    const ThreadInformation& threadInformation() const { return *m_contextThreadInformation; }
    /// The scene file, save and cache directories (the scene's serializer as its paths).
    ScenePaths& serializer() { return *m_contextSerializer; }
    const ScenePaths& serializer() const { return *m_contextSerializer; }

    /// Which world axis points up.
    Constants::CameraUpAxis cameraUpAxis() const { return m_cameraUpAxis; }
    bool updateSensorsAtSubsteps() const { return m_updateSensorsAtSubsteps; }
    /// Set while the scene deletes all its objects.
    bool isDeletingAllObjects() const { return m_deletingAllObjects; }
    void setDeletingAllObjects(bool deleting) { m_deletingAllObjects = deleting; }
    /// Set when the scene's destruction begins; objects skip notifying it from then on.
    bool isBeingDestroyed() const { return m_beingDestroyed; }
    /// The progress reporting of long jobs that the host gives the scene; null when it gives none.
    ProgressInterface* progressInterface() const { return m_progressInterface; }
    void setProgressInterface(ProgressInterface* progress) { m_progressInterface = progress; }

    // Change marks for the host, clear at construction.
    /// Objects were created, deleted, grouped or ungrouped.
    bool objectsChanged() const { return m_objectsChanged; }
    void setObjectsChanged(bool changed) { m_objectsChanged = changed; }
    /// Content or look changed.
    bool redrawNeeded() const { return m_redrawNeeded; }
    void setRedrawNeeded(bool needed) { m_redrawNeeded = needed; }
    /// Properties were keyframed, shown or hidden.
    bool propertyRefreshNeeded() const { return m_propertyRefreshNeeded; }
    void setPropertyRefreshNeeded(bool needed) { m_propertyRefreshNeeded = needed; }
    /// A property's keyframe-editor visibility changed.
    bool editorVisibilityChanged() const { return m_editorVisibilityChanged; }
    void setEditorVisibilityChanged(bool changed) { m_editorVisibilityChanged = changed; }
    /// Marked on changes of the scene's objects and connections.
    DirtyFlag& changeFlag() { return m_changeFlag; }
    /// A solid generated a sampling with a fresh time stamp that no scene file carries yet; writing the scene file
    /// clears it.
    bool unsavedSampling() const { return m_unsavedSampling; }
    void setUnsavedSampling(bool unsaved) { m_unsavedSampling = unsaved; }
    /// Tells the host that something it shows changed (emits Scene::sceneChanged); record the change first.
    virtual void notifySceneChanged() = 0;
    /// Runs `handler` in `receiver`'s context on every Scene::sceneChanged, or on every
    /// Scene::aboutToDeleteObject with the node, until the connection or `receiver` ends.
    virtual QMetaObject::Connection connectSceneChanged(
        const QObject* receiver, std::function<void()> handler, Qt::ConnectionType type)
        = 0;
    virtual QMetaObject::Connection connectAboutToDeleteObject(
        const QObject* receiver, std::function<void(Node*)> handler, Qt::ConnectionType type)
        = 0;

    /// The collision manager's current collider; null when there is none.
    virtual Collider* collider() const = 0;
    virtual UnitsManager* unitsManager() const = 0;
    /// A stored frame file of one of the scene's objects could not be read while a frame was loaded: the handler
    /// refuses the frame with `message`. Nothing without a handler.
    virtual void noteUnreadableFrame(const QString& message) const = 0;
    /// The loaded frame can be shown but no run may start from it (a source's record of what it emitted there
    /// is missing or damaged): the handler refuses such a run with `message`. Nothing without a handler.
    virtual void noteRunBlocker(const QString& message) const = 0;

    // Objects (Scene documents each).
    virtual Node* findNode(uint32_t uniqueId) const = 0;
    virtual Node* retrieveObject(const QString& name) const = 0;
    virtual Node* createObject(
        const QString& type, const QString& name, Constants::InitMode initMode, uint32_t uniqueId)
        = 0;
    virtual Node* duplicateObject(const Node* node, const QString& name) = 0;
    virtual bool deleteObject(Node* node, bool deleteData) = 0;

    // Managers; null while the scene has none of them.
    /// Whether the manager root finished building its managers.
    virtual bool managersInitialized() const = 0;
    virtual SphLiquidManager* sphLiquidManager() const = 0;
    virtual RigidManager* rigidManager() const = 0;
    virtual RenderManager* renderManager() const = 0;
    /// The gravity prototype that new gravities start from.
    virtual Gravity* defaultGravity() const = 0;

    // --- What the solids read of the scene (the rigid manager, the car suspension, the rigid-body world) ---
    /// The gravity prototype (defaultGravity()) as a force field, for code below the fields that reads its
    /// acceleration; null while the scene has none.
    virtual ForceField* defaultGravityField() const = 0;
    /// The additional data blocks saved with the scene file, keyed by their names (Scene documents each).
    virtual SaveLoadData* getCoreAdditionalData(const QString& key) const = 0;
    virtual void registerCoreAdditionalData(std::unique_ptr<SaveLoadData> block) = 0;
    virtual void removeCoreAdditionalData(const QString& key) = 0;
    /// Emits Scene::aboutToDeleteObjects with `node` alone, then Scene::aboutToDeleteObject, for an object that
    /// leaves without the scene deleting it (the rigid-body world that a new one replaces).
    virtual void notifyAboutToDeleteObject(Node* node) = 0;
    /// The liquid manager as the physical-entity manager whose creation and deletion signals tell of new and
    /// deleted liquids; null while the scene has none.
    virtual PhysicalEntityManager* liquidEntityManager() const = 0;
    /// The liquids of the liquid manager, in its order, as the spacing sources they are; none without one.
    virtual std::vector<SpacingSourceInterface*> liquidSpacingSources() const = 0;
    // --- end of what the solids read ---

    // --- Frames and pictures: what meshers, sensors and renderers read of the scene and its driver ---------
    /// The scene's nodes by unique id, in ascending id order, without the scene and the rigid-body world.
    virtual const std::map<uint32_t, Node*>& nodes() const = 0;
    /// The scene's background colours (the first and, for a gradient, the second).
    virtual Color32 backgroundColor() const = 0;
    virtual Color32 backgroundColor2() const = 0;
    /// The driver of the scene's time (its handler), which post-processing passes step frame by frame and
    /// objects re-synchronise the scene through; null when the scene has no handler.
    virtual FrameSynchronizer* frameSynchronizer() const = 0;
    /// The render manager's materials and rendering lock; null while the scene has no render manager.
    virtual RenderManagerInterface* renderManagerInterface() const = 0;
    // --- end of frames and pictures -------------------------------------------------------------------------

protected:
    SceneContext(Node& sceneNode, SceneState& state, ThreadInformation& threads)
        : m_sceneNode(&sceneNode)
        , m_contextSceneState(&state)
        , m_contextThreadInformation(&threads)
    { }
    ~SceneContext() = default;

    Node* m_sceneNode;
    SceneState* m_contextSceneState;
    ThreadInformation* m_contextThreadInformation;
    ParticleWorldState* m_contextParticleWorldState = nullptr;
    ScenePaths* m_contextSerializer = nullptr;
    Constants::CameraUpAxis m_cameraUpAxis = Constants::CameraUpAxis::AXIS_Z;
    bool m_updateSensorsAtSubsteps = true;
    bool m_deletingAllObjects = false;
    bool m_beingDestroyed = false;
    bool m_objectsChanged = false;
    bool m_redrawNeeded = false;
    bool m_propertyRefreshNeeded = false;
    bool m_editorVisibilityChanged = false;
    ProgressInterface* m_progressInterface = nullptr;
    bool m_unsavedSampling = false;
    DirtyFlag m_changeFlag;
};

/// The context of `scene` (null for a null scene), for code that holds the scene only by its forward name.
SceneContext* sceneContextOf(Scene* scene);

} // namespace Merix::Core
