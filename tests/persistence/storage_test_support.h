#pragma once

#include "core/objects/node.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/camera.h"
#include "core/rendering/render_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/misc_manager.h"
#include "core/scene/resource_manager.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/storage/storage_item.h"
#include "core/storage/storage_user.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"

#include "common/message_capture.h"
#include "common/qt_printers.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace Merix::Test {

/// A scene saved as "<temp>/s.mxscene" with the default cache setting, so its cache directory is "<temp>/s".
/// Nodes are made with a manager of the scene and entered in its node map under increasing ids.
class StorageScene : public testing::Test
{
public:
    StorageScene()
    {
        scene.serializer().setSceneFilePath(Core::FilePath(temp.path() + QStringLiteral("/s.mxscene")));
        scene.serializer().setSaveDir(Core::FilePath(temp.path()));
    }
    ~StorageScene() override
    {
        for (const auto& node : nodes)
            scene.removeNodeFromMap(node->uniqueID());
    }

    QString cache() const { return temp.path() + QStringLiteral("/s"); }

    Core::ManagerRoot& root() { return *scene.managerRoot(); }
    Core::SimulationManager& simulation() { return *root().simulationManager(); }
    Core::Manager* liquids() { return simulation().sphLiquidManager(); }
    Core::Manager* rigids() { return simulation().rigidManager(); }

    /// A node named `name` (set past the scene's unique-name rule, so two may share a name).
    template <class T = Core::Node, class... Args>
    T& add(const QString& name, Core::Manager* manager, Args&&... args)
    {
        auto node = std::make_unique<T>(std::forward<Args>(args)...);
        T& added = *node;
        added.setManager(manager);
        added.setScene(&scene);
        static_cast<QObject&>(added).setObjectName(name);
        added.setUniqueID(nextId++);
        scene.addNodeToMap(&added, added.uniqueID());
        nodes.push_back(std::move(node));
        return added;
    }
    Core::SphRigid& addRigid(const QString& name) { return add<Core::SphRigid>(name, rigids()); }
    Core::Camera& addCamera(const QString& name) { return add<Core::Camera>(name, root().renderManager(), nullptr); }

    /// Creates the file (and its directories) at `relative` below the cache directory.
    void touch(const QString& relative) const
    {
        const QString path = cache() + QLatin1Char('/') + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    bool exists(const QString& relative) const { return QFileInfo::exists(cache() + QLatin1Char('/') + relative); }

    QTemporaryDir temp;
    Core::Scene scene;
    std::vector<std::unique_ptr<Core::Node>> nodes;
    uint32_t nextId = 100;
};

/// Answers the abort question with a fixed value and counts how often it was asked.
class AbortAfter : public Core::EmptyProgressImpl
{
public:
    /// Asks for an abort from the `limit`-th question on (0: from the first).
    explicit AbortAfter(int limit)
        : m_limit(limit)
    { }
    bool getAbortRequested() override { return m_asked++ >= m_limit; }
    void setProgressText(const QString& text) override { texts.push_back(text); }

    std::vector<QString> texts;

private:
    int m_limit;
    int m_asked = 0;
};

/// The relative paths an item reports, sorted.
inline std::vector<QString> relativeFiles(
    const Core::Storage::StorageItemInterface& item, Core::ProgressInterface* progress = nullptr)
{
    std::vector<QString> paths;
    item.forAllExistingRelativeFilePaths([&paths](const QString& path) { paths.push_back(path); }, progress);
    std::sort(paths.begin(), paths.end());
    return paths;
}

/// Whether a captured message of `type` holds `text` (messages carry quoted paths after their text).
inline bool anyContains(const MessageCapture& capture, QtMsgType type, const QString& text)
{
    for (const QString& message : capture.texts(type))
        if (message.contains(text))
            return true;
    return false;
}

} // namespace Merix::Test
