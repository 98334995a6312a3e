#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace Merix::Core {

class LoadingPlugin;
class ProgressInterface;
class Scene;
class Version;

/// Entry point of reading a scene file: checks the file, hands it to the loading plug-in of its ending and
/// turns the outcome, exceptions included, into a result code. Made for one load and destroyed after it.
class LoadingManager
{
public:
    enum Result : int {
        Failed = 0,
        Loaded = 1,
        FileNotAccessible = 3,
        NoPlugin = 4,
    };

    LoadingManager();
    ~LoadingManager();
    LoadingManager(const LoadingManager&) = delete;
    LoadingManager& operator=(const LoadingManager&) = delete;

    /// A `Result`. Nothing is thrown; every problem is a critical message. `progress` may be null; `version`
    /// receives the file's version when a plug-in reads the file and returns normally.
    int loadSceneFile(const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly);

    const std::vector<std::unique_ptr<LoadingPlugin>>& plugins() const { return m_plugins; }

private:
    void registerStaticPlugins();

    std::vector<std::unique_ptr<LoadingPlugin>> m_plugins;
};

} // namespace Merix::Core
