#include "core/persistence/loading_manager.h"

#include "core/persistence/scene_loader.h"
#include "core/utility/error_reporting.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QFileInfo>

#include <exception>

namespace Merix::Core {

LoadingManager::LoadingManager()
{
    registerStaticPlugins();
}

LoadingManager::~LoadingManager() = default;

void LoadingManager::registerStaticPlugins()
{
    m_plugins.push_back(std::make_unique<SceneLoader>());
}

int LoadingManager::loadSceneFile(
    const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly)
{
    if (!scene)
        return Failed;
    const QFileInfo file(path);
    if (!file.exists() || !file.isReadable() || file.isDir()) {
        if (!file.exists())
            logCritical("Scene file does not exist!");
        if (!file.isReadable())
            logCritical("Scene file is not readable!");
        if (file.isDir())
            logCritical("Scene file is a directory!");
        return FileNotAccessible;
    }
    const QString suffix = file.suffix();
    bool endingSupported = false;
    for (const std::unique_ptr<LoadingPlugin>& plugin : m_plugins) {
        if (!plugin->fileEndingSupported(suffix))
            continue;
        endingSupported = true;
        plugin->m_sceneOnly = sceneOnly;
        try {
            if (plugin->loadSceneFile(path, scene, version, progress) == Loaded)
                return Loaded;
        } catch (const std::exception& error) {
            logCritical(std::string("Exception on scene loading: ") + error.what());
            return Failed;
        } catch (...) {
            logCritical("Exception on scene loading.");
            return Failed;
        }
    }
    // A plug-in that took the file and refused it has said why: the file type was not the matter.
    if (endingSupported || (progress && progress->getAbortRequested()))
        return Failed;
    logCritical("Loading Scene: No plugin found to open the given scene file.");
    return NoPlugin;
}

} // namespace Merix::Core
