#pragma once

#include "core/persistence/storage_user.h"
#include "core/scene/connections.h"
#include "core/scene/object.h"
#include "core/scene/scene_fwd.h"

#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

/// A scene object with a unique id, stored data of its own and connection slots.
///
/// Slots: built-in slots are members of the node or of its derived classes; their constructors register
/// them with addBuiltInSlot(). Dynamic slots are created at run time (SlotFactory) and owned by the node.
/// Every node carries the two "Hierarchy" slots through which object groups hold their members. The slot
/// map finds a slot by id (unique per side) or by label.
class Node : public Object, public Storage::StorageUser
{
    Q_OBJECT
    Q_PROPERTY(uint uniqueID READ uniqueID WRITE setUniqueID)

public:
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

    /// Creates, registers and hides from scripts the two "Hierarchy" slots (output first).
    Node();
    /// Destroys the dynamic slots in creation order, then the "Hierarchy" input, then its output; each
    /// slot disconnects itself first.
    ~Node() override;

    uint32_t uniqueID() const { return m_UniqueID; }
    void setUniqueID(uint32_t uniqueId) { m_UniqueID = uniqueId; }

    /// The cache directory of the node's scene; empty while the node belongs to no scene.
    QString absoluteCacheDir() const override;

    /// The scene the node belongs to (not owned); null outside a scene.
    Scene* scene() const { return m_scene; }
    virtual void setScene(Scene* scene);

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

protected:
    /// For constructors: appends a member slot to the built-in slots and registers it (addSlotToMap). Set an
    /// id before, since the slot map keys the slot by it.
    void addBuiltInSlot(ConnectionSlotInterface* slot);

private:
    /// Unregisters and destroys the dynamic slots in creation order.
    void destroyDynamicSlots();
    /// SlotMap::removeSlot, and any entry still naming the slot (an id changed after registration).
    void unregisterSlot(const ConnectionSlotInterface* slot);

    Scene* m_scene = nullptr;
    HierarchySlot::Output m_hierarchyOutput;
    HierarchySlot::Input m_hierarchyInput;
    uint32_t m_UniqueID = 0;
    SlotMap m_slotMap;
    std::vector<ConnectionSlotInterface*> m_connectionSlots;
    std::vector<std::unique_ptr<ConnectionSlotInterface>> m_dynamicSlots;
};

} // namespace Merix::Core
