#pragma once

#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Merix::Test {

/// A scene with a manager root whose managers serve it. Objects made through create() are entered in the
/// scene's node table, as the scene does with the objects it creates; they leave it before the root goes.
class ManagedScene
{
public:
    ManagedScene() = default;
    ~ManagedScene() { leaveScene(); }
    ManagedScene(const ManagedScene&) = delete;
    ManagedScene& operator=(const ManagedScene&) = delete;

    /// The object the plug-in's manager makes, entered in the scene under the next free id; null when the
    /// manager makes none.
    Core::Node* create(const QString& pluginName, const QString& objectName = {})
    {
        Core::Node* node = root.findManager(pluginName)->createObject(pluginName, objectName);
        if (node)
            enter(node);
        return node;
    }
    /// Enters `node` in the scene's node table under the next automatic id.
    void enter(Core::Node* node)
    {
        scene.addNodeToMap(node, 0);
        m_entered.push_back(node);
    }
    /// Takes every entered node out of the scene's node table.
    void leaveScene()
    {
        for (Core::Node* node : m_entered)
            scene.removeNodeFromMap(node->uniqueID());
        m_entered.clear();
    }
    /// Takes `node` out of the scene and its manager, and destroys it.
    bool remove(Core::Node* node)
    {
        if (!node->manager()->deleteObject(node, false))
            return false;
        scene.removeNodeFromMap(node->uniqueID());
        std::erase(m_entered, node);
        delete node;
        return true;
    }

    Core::Scene scene;
    Core::ManagerRoot& root = *scene.managerRoot();

private:
    std::vector<Core::Node*> m_entered;
};

} // namespace Merix::Test
