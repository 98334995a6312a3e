#pragma once

// A scene with a saved location, a manager and nodes in it, for the node tests.

#include "common/saved_scene.h"
#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Merix::Test {

/// What every node operation that needs a scene reports without one.
constexpr const char* kNoScene = "Trying to access undefined scene pointer from node. Is nullptr!";

/// A node that counts its hooks and can refuse its set-up.
class ProbeNode : public Core::Node
{
    Q_OBJECT

public:
    int loads = 0;
    int loadCallbacks = 0;
    int saves = 0;
    int initCallbacks = 0;
    bool initAnswer = true;
    bool viewRate = false;

    Core::Constants::ReturnType loadFrameData(const Core::SceneState& state) override
    {
        ++loads;
        return Node::loadFrameData(state);
    }
    void loadFrameDataCallback() override { ++loadCallbacks; }
    Core::Constants::ReturnType saveFrameData(const Core::SceneState&) override
    {
        ++saves;
        return Core::Constants::ReturnType::ReturnSuccess;
    }
    void onInitializationCallback() override { ++initCallbacks; }
    bool initInstance(Core::Constants::InitMode mode) override { return Node::initInstance(mode) && initAnswer; }
    bool usesViewFramerate() const override { return viewRate; }
};

/// A node with a keyable property whose write function records whether keyframes are being applied.
class LevelNode : public ProbeNode
{
    Q_OBJECT
    Q_PROPERTY(double level READ level WRITE setLevel)

public:
    double level() const { return m_level; }
    void setLevel(double level)
    {
        m_level = level;
        writtenByKeyframes = isKeyframeUpdateInProgress();
    }
    void addProperties() override
    {
        ProbeNode::addProperties();
        addProperty(QStringLiteral("level"), QStringLiteral("level"), QStringLiteral("General"), QString(), true);
    }

    double m_level = 0.0;
    bool writtenByKeyframes = false;
};

/// A manager whose cache folder has a chosen name.
class FolderManager : public Core::Manager
{
public:
    explicit FolderManager(QString folder, Core::Manager* parent = nullptr)
        : Core::Manager(parent)
        , m_folder(std::move(folder))
    { }
    QString cachePathSuffix() const override { return m_folder; }

private:
    QString m_folder;
};

/// The scene file "<temp>/a.mxscene" saved in the temporary folder with the cache setting "cache", so the
/// cache directory is "<temp>/a/cache" and the manager's ("Fluids") "<temp>/a/cache/Fluids/".
class NodeScene : public testing::Test
{
protected:
    NodeScene()
    {
        Merix::Test::saveSceneInto(scene.serializer(), temp.path());
        manager.setScene(&scene);
    }
    ~NodeScene() override
    {
        for (const auto& node : nodes)
            scene.removeNodeFromMap(node->uniqueID());
    }

    QString managerDir() const { return temp.path() + QStringLiteral("/a/cache/Fluids/"); }

    /// A node of the scene's manager, entered in the scene under the next id.
    template <class T = ProbeNode>
    T& addNode(const QString& name)
    {
        auto node = std::make_unique<T>();
        T& added = *node;
        added.setManager(&manager);
        added.setScene(&scene);
        added.setObjectName(name);
        added.setUniqueID(static_cast<uint32_t>(nodes.size() + 1));
        scene.addNodeToMap(&added, added.uniqueID());
        nodes.push_back(std::move(node));
        return added;
    }

    QTemporaryDir temp;
    Core::Scene scene;
    FolderManager manager { QStringLiteral("Fluids") };
    std::vector<std::unique_ptr<Core::Node>> nodes;
};

} // namespace Merix::Test
