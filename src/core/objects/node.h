#pragma once

#include "core/context/scene_context.h"
#include "core/objects/connections.h"
#include "core/objects/object.h"
#include "core/objects/objects_fwd.h"
#include "core/storage/storage_user.h"
#include "core/timing/frame_mapper.h"
#include "core/utility/constants.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class SceneState;

/// A scene object: a name unique in its scene, a unique id, a behaviour state, stored data of its own
/// (the statistics history and CSV files), per-frame data with an optional frame rate of its own, and
/// connection slots.
///
/// Names: an object's name becomes folder and file names in the cache directory, so setObjectName() refuses
/// invalid names and every path built from the name refuses them too (the "objectName" property can still be
/// written directly).
///
/// Slots: built-in slots are members of the node or of its derived classes; their constructors register
/// them with addBuiltInSlot(). Dynamic slots are created at run time (SlotFactory) and owned by the node.
/// Every node carries the two "Hierarchy" slots through which object groups hold their members. The slot
/// map finds a slot by id (unique per side) or by label.
class Node : public Object, public Storage::StorageUser
{
    Q_OBJECT
    Q_PROPERTY(NodeState behavior READ behavior WRITE setBehavior)
    Q_PROPERTY(uint uniqueID READ uniqueID WRITE setUniqueID)
    Q_PROPERTY(QString statisticsCsvPath READ absoluteStatisticsCsvPath)
    Q_PROPERTY(QString absoluteCacheDataPath READ absoluteCacheDataPath)
    Q_PROPERTY(bool enableIndividualFramerate READ enableIndividualFramerate WRITE setEnableIndividualFramerate)
    Q_PROPERTY(double individualFramerate READ individualFramerate WRITE setIndividualFramerate)

public:
    /// Key names are stored in scene files.
    enum class NodeState {
        inactive = 1,
        active = 2,
        cache = 4,
    };
    Q_ENUM(NodeState)

    /// The node's slots by effective id, one map per side; the maps do not own the slots.
    class SlotMap
    {
    public:
        /// The slot registered under `id` on the chosen side, or null.
        ConnectionSlotInterface* findSlot(const QString& id, bool output) const;
        /// The first slot in id order on the chosen side whose label equals `label`, or null.
        ConnectionSlotInterface* findSlotByLabel(const QString& label, bool output) const;
        /// Removes the slot's key from both sides, whichever slots the entries name; an absent key is ignored.
        void removeSlot(const ConnectionSlotInterface* slot);

        const QMap<QString, ConnectionSlotInterface*>& inputs() const { return m_inputs; }
        const QMap<QString, ConnectionSlotInterface*>& outputs() const { return m_outputs; }

    private:
        friend class Node;
        QMap<QString, ConnectionSlotInterface*> m_inputs;
        QMap<QString, ConnectionSlotInterface*> m_outputs;
    };

    /// Creates, registers and hides from scripts the two "Hierarchy" slots (output first) and registers the
    /// statistics history and CSV files ("<name>.stats", "<name>.csv" in the manager's cache directory).
    Node();
    /// Destroys the dynamic slots in creation order, then the "Hierarchy" input, then its output; each
    /// slot disconnects itself first.
    ~Node() override;

    // Identity.
    uint32_t uniqueID() const { return m_uniqueID; }
    /// Ignored for a static node.
    void setUniqueID(uint32_t uniqueId);
    /// Renames the node unless it is static, the name is empty, unchanged, invalid or taken in the scene;
    /// moves the node's statistics file and cache data folder when it is initialised. Hides
    /// QObject::setObjectName for callers that want these rules.
    virtual void setObjectName(const QString& name);
    /// The name before the first rename since the scene was last saved; empty when unchanged since then.
    const QString& nameAtLastSave() const { return m_nameAtLastSave; }
    void clearNameAtLastSave() { m_nameAtLastSave.clear(); }
    /// The object name, refused when it is not a valid object name (critical message and std::runtime_error
    /// "Invalid object name "<name>"."): for every path built from the name.
    QString validatedObjectName() const;

    // Behaviour.
    NodeState behavior() const { return m_behavior; }
    /// ReturnNotChanged for the current state; otherwise stores it, asks the scene for a redraw and marks the
    /// statistics as changed.
    virtual Constants::ReturnType setBehavior(NodeState state);
    /// 0 for an inactive node; otherwise the OSD flags as stored.
    std::uint32_t getOsdVisibilityMask() const override;
    /// Whether the scene file stores the node (its object, slots, connections, properties and keyframes); false
    /// for helper objects that the scene or another object makes for its own use.
    bool saveToSceneFile() const { return m_saveToSceneFile; }
    void setSaveToSceneFile(bool save) { m_saveToSceneFile = save; }
    bool isKeyframeUpdateInProgress() const { return m_keyframeUpdateInProgress; }
    void setKeyframeUpdateInProgress(bool inProgress) { m_keyframeUpdateInProgress = inProgress; }

    // Scene and manager.
    /// The scene the node belongs to (not owned); null outside a scene.
    Scene* scene() const { return m_scene; }
    /// What the node reads of its scene, without the scene's header; null outside a scene.
    SceneContext* sceneContext() const { return m_sceneContext; }
    virtual void setScene(Scene* scene);
    /// The manager that created the node (not owned); null for a node made without one.
    Manager* manager() const { return m_manager; }
    void setManager(Manager* manager) { m_manager = manager; }
    /// The scene's state; without a scene logs "Trying to access undefined scene pointer from node. Is
    /// nullptr!" and throws std::runtime_error with that text.
    const SceneState& currentSceneState() const;
    bool hasInitializedScene() const;
    bool sceneIsDeletingAllObjects() const;
    /// The node's group (followed through the "Hierarchy" input), and its group on up; this node when it has
    /// none. A cyclic chain ends at the last node before the repetition (critical message).
    Node* getParentRecursive();

    // Life cycle.
    /// initializeWithoutProperties(mode), then the property registration.
    virtual void initialize(Constants::InitMode mode);
    /// For nodes whose values come from a file or a duplicated node: registerStatistics(), initInstance(mode)
    /// (its answer becomes isInitialized()), onInitializationCallback().
    virtual void initializeWithoutProperties(Constants::InitMode mode);
    virtual void finalize();
    /// Shows "individualFramerate" exactly when the individual frame rate is enabled.
    void enableDisableProperties() override;
    /// Applies the node's keyframes at the scene's current time; nothing without a scene or keyframes.
    virtual void updateProperties();
    virtual void updatePropertiesBasedOnTimestep(double timestep);
    /// Crops the statistics history for crop requests, then hands the request to the storage items.
    void deleteData(const Utility::DeleteRequest& request) override;
    virtual void onInitializationCallback();
    virtual void onFinishSimulationCallback();
    virtual bool usesViewFramerate() const;
    /// Divides the individual frame rate (and its keyframes) by `factor`; nothing while it is disabled.
    virtual void subsampleFramerate(int factor);
    /// Appends the cache data folder to `directories`, the statistics history and CSV files to `files`.
    virtual void directoriesAndFilesFootprint(QStringList& directories, QStringList& files) const;
    virtual void onSaveSceneCallback();
    virtual bool denyDefaultConnections() const;
    /// Loads the data of the state's frame; ReturnSuccess in Node.
    virtual Constants::ReturnType loadFrameData(const SceneState& state);
    virtual void loadFrameDataCallback();
    /// Writes the data of the state's frame; ReturnNotChanged in Node.
    virtual Constants::ReturnType saveFrameData(const SceneState& state);
    /// The scene's cache directory; empty while the node belongs to no scene.
    QString absoluteCacheDir() const override;
    /// The scene's data directory ("<save directory>/<scene name>"), in which relative resource paths lie; empty
    /// without a scene.
    QString sceneDataDirectory() const;
    /// The class-specific set-up; true in Node.
    virtual bool initInstance(Constants::InitMode mode);
    bool isInitialized() const { return m_initialized; }

    // Properties.
    void addProperties() override;
    /// Marks the scene's editor visibility when `show` differs from the record's keyability before.
    void setShowInPropertyAndKeyframeEditor(const char* name, bool show) override;
    using Object::setShowInPropertyAndKeyframeEditor;

    // Frame data.
    /// Loads unless the node's frame is the same at the previous and the current scene time (`force` skips
    /// that test); then calls loadFrameDataCallback().
    Constants::ReturnType loadFrameDataIfNecessary(bool force);
    /// Saves unless the node's frame is the same at the previous and the current scene time.
    Constants::ReturnType saveFrameDataIfNecessary(bool force);
    /// The node's own mapping when its individual frame rate is enabled, else the scene's view or model
    /// mapping (usesViewFramerate()).
    const FrameMapper& objectFrameMapper() const;
    int getCurrentObjectFrame() const;
    /// The node's own mapping, whether enabled or not (one entry at first).
    FrameMapper& individualFrameMapper() { return m_objectFrameMapper; }
    const FrameMapper& individualFrameMapper() const { return m_objectFrameMapper; }
    bool enableIndividualFramerate() const { return m_enableIndividualFramerate; }
    void setEnableIndividualFramerate(bool on);
    /// The rate of the own mapping's entry in effect at the scene time (0 without a scene).
    double individualFramerate() const;
    /// Sets that entry's rate (corrected when below 1e-6) and marks the mapping's change flag.
    void setIndividualFramerate(double rate);
    /// 1 / the largest rate of the scene's view frame mapping.
    double csvExportTimestep() override;

    // Paths. Building a path from the node's name refuses an invalid name (validatedObjectName()); paths are
    // empty while the scene has no cache directory.
    /// The manager's cache path followed by the object name; "Manager not set!" (critical message and
    /// std::runtime_error) without a manager.
    QString absoluteCacheDataPath() const;
    /// The manager's cache path, `text`, then the object name.
    QString absoluteCacheDataPath(const QString& text) const;
    QString absoluteStatisticsFilePath() const;
    QString absoluteStatisticsCsvPath() const;

    // Copying through the property system.
    /// Writes every stored property of the source's class but "objectName" to this node; refused (critical
    /// message, nothing copied) unless this node's class inherits the source's.
    void copyProperties(const Node* source);
    /// Writes the writable properties of the nearest class both share, except the `excluded` names.
    void copySharedProperties(const Node* source, const QSet<QString>& excluded);
    /// Excludes "uniqueID" and "name".
    void copySharedProperties(const Node* source);
    /// copyProperties, then copyConnections.
    void cloneNode(const Node* source);

    // Slots.
    const SlotMap* getSlotMap() const { return &m_slotMap; }
    /// Registration goes through addSlotToMap(); the map itself only offers lookups and removal.
    SlotMap* getSlotMap() { return &m_slotMap; }
    /// Registers `slot` under its effective id on its side; on a clash the id gets "_1", "_2", ... appended
    /// (the first free one), which is stored as the slot's id.
    void addSlotToMap(ConnectionSlotInterface* slot);
    /// Takes ownership of `slot`, registers it and, in a scene, marks the scene's change flag and emits
    /// Scene::sceneChanged. Returns the slot; a null slot is a soft assertion and returns null.
    ConnectionSlotInterface* addDynamicSlot(std::unique_ptr<ConnectionSlotInterface> slot);
    /// Disconnects (flag false), unregisters and destroys every dynamic slot; no scene notification.
    void removeAllDynamicSlots();
    /// Disconnects every built-in slot in registration order, then every dynamic slot (flag false); the slots
    /// and their registrations stay.
    void removeAllConnections();
    /// For a duplicate: replaces this node's dynamic slots by copies of the source's (id, label, limit) and
    /// connects this node's slots to the source's peers wherever the connect tests allow (tryConnect).
    void copyConnections(const Node* source);
    /// Built-in slots in registration order (members of the node; not owned).
    const std::vector<ConnectionSlotInterface*>& connectionSlots() const { return m_connectionSlots; }
    /// Dynamic slots in creation order.
    const std::vector<std::unique_ptr<ConnectionSlotInterface>>& dynamicSlots() const { return m_dynamicSlots; }

    /// Holds the node's group members.
    HierarchySlot::Output& hierarchyOutput() { return m_hierarchyOutput; }
    const HierarchySlot::Output& hierarchyOutput() const { return m_hierarchyOutput; }
    /// Holds the node's group (its parent).
    HierarchySlot::Input& hierarchyInput() { return m_hierarchyInput; }
    const HierarchySlot::Input& hierarchyInput() const { return m_hierarchyInput; }

Q_SIGNALS:
    /// Emitted by setObjectName after a rename.
    void objectNameChanged(Merix::Core::Node* nodePtr, const QString& oldName, const QString& newName);

protected:
    // The volume component registers its inputs among the built-in slots of the node it belongs to.
    friend class VolumeComponent;

    /// For constructors: appends a member slot to the built-in slots and registers it (addSlotToMap). Set an
    /// id before, since the slot map keys the slot by it.
    void addBuiltInSlot(ConnectionSlotInterface* slot);
    /// Takes a built-in slot out of the slot list and the slot map; it can no longer be found or connected.
    void removeBuiltInSlot(ConnectionSlotInterface* slot);
    /// The registered item of the statistics history file, for classes that store it differently.
    Storage::StorageItem<Storage::NonePathValues>& statisticsFileItem() { return *m_statisticsFileItem; }
    /// The registered item of the statistics CSV export file.
    Storage::StorageItem<Storage::NonePathValues>& statisticsCsvItem() { return *m_statisticsCsvItem; }
    /// For a node whose initialisation is completed from outside (the scene, by its host).
    void setInitializedFlag(bool initialized) { m_initialized = initialized; }
    /// The scene time, or 0 without a scene.
    double sceneTimeOrZero() const;

private:
    /// Unregisters and destroys the dynamic slots in creation order.
    void destroyDynamicSlots();
    /// SlotMap::removeSlot, and any entry still naming the slot (an id changed after registration).
    void unregisterSlot(const ConnectionSlotInterface* slot);
    /// The scene to notify of changes: null without one and while it is being destroyed.
    /// The scene to tell about changes: null outside a scene and while the scene is being destroyed.
    SceneContext* notifiableScene() const;
    /// Whether the node's frame is the same at the previous and the current time of `state`.
    bool frameUnchanged(const SceneState& state) const;
    /// Renames the statistics file and the cache data folder after a rename; failures are warnings.
    void moveStoredData(const QString& oldStatisticsFile, const QString& oldCacheDataPath);
    void cropStatisticsHistoryBefore(float time);

    Manager* m_manager = nullptr;
    Scene* m_scene = nullptr;
    SceneContext* m_sceneContext = nullptr;
    bool m_keyframeUpdateInProgress = false;
    Storage::StorageItem<Storage::NonePathValues>* m_statisticsFileItem = nullptr;
    Storage::StorageItem<Storage::NonePathValues>* m_statisticsCsvItem = nullptr;
    HierarchySlot::Output m_hierarchyOutput;
    HierarchySlot::Input m_hierarchyInput;
    NodeState m_behavior = NodeState::active;
    bool m_initialized = false;
    uint32_t m_uniqueID = 0;
    bool m_saveToSceneFile = true;
    QString m_nameAtLastSave;
    SlotMap m_slotMap;
    std::vector<ConnectionSlotInterface*> m_connectionSlots;
    std::vector<std::unique_ptr<ConnectionSlotInterface>> m_dynamicSlots;
    FrameMapper m_objectFrameMapper;
    bool m_enableIndividualFramerate = false;
};

} // namespace Merix::Core
