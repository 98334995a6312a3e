#include "python_scene_manager.h"

#include "core/scene/scene.h"
#include "core/scene/scene_handler.h"
#include "core/utility/file_path.h"
#include "core/utility/version.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <stdexcept>

namespace Merix::merixpy {

namespace {

/// Directories holding the untitled scene of a live manager, by the manager. Only the Python thread
/// makes and closes scenes, so no lock.
QHash<const PythonSceneManager*, QString>& untitledSceneDirs()
{
    static QHash<const PythonSceneManager*, QString> dirs;
    return dirs;
}

QString freeUntitledSceneDir(const QString& dir)
{
    const QString base = QDir::cleanPath(QDir(dir).absolutePath());
    const QList<QString> taken = untitledSceneDirs().values();
    if (!taken.contains(base))
        return base;
    for (int suffix = 2;; ++suffix) {
        const QString candidate = base + QStringLiteral("/untitled-%1").arg(suffix);
        if (!taken.contains(candidate))
            return candidate;
    }
}

} // namespace

PythonSceneManager::PythonSceneManager(Core::SceneHandler* handler)
    : m_pSceneHandler(handler)
{ }

PythonSceneManager::~PythonSceneManager()
{
    untitledSceneDirs().remove(this);
}

Core::SceneHandler& PythonSceneManager::checkedHandler() const
{
    if (!m_pSceneHandler) {
        const char* message = "Trying to access m_pSceneHandler which is a nullptr!";
        qCritical("%s", message);
        throw std::runtime_error(message);
    }
    return *m_pSceneHandler;
}

Core::Scene* PythonSceneManager::openScene(const std::string& path, bool flag)
{
    Core::SceneHandler& handler = checkedHandler();
    Core::Version version;
    const QString scenePath = QString::fromStdString(path);
    if (!handler.openScene(Core::SceneBuilder(), scenePath, &version, nullptr, flag))
        return nullptr;
    if (handler.sceneChangedOnLoading(version))
        handler.finalizeSceneUpgrade(version, scenePath);
    return handler.currentScene();
}

Core::Scene* PythonSceneManager::newScene(const std::string& dir)
{
    Core::SceneHandler& handler = checkedHandler();
    const QString sceneDir = freeUntitledSceneDir(QString::fromStdString(dir));
    Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(sceneDir));
    untitledSceneDirs().insert(this, sceneDir);
    return scene;
}

void PythonSceneManager::closeScene()
{
    untitledSceneDirs().remove(this);
    if (m_pSceneHandler)
        m_pSceneHandler->deleteCurrentScene();
}

Core::Scene* PythonSceneManager::currentScene() const
{
    return checkedHandler().currentScene();
}

} // namespace Merix::merixpy
