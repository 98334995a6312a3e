#pragma once

#include <string>

namespace Merix::Core {
class Scene;
class SceneHandler;
} // namespace Merix::Core

namespace Merix::merixpy {

/// What a script holds to work with one scene ("SceneManager"): it wraps one scene handler that the
/// module state owns beside it.
class PythonSceneManager
{
public:
    explicit PythonSceneManager(Core::SceneHandler* handler);
    virtual ~PythonSceneManager();
    PythonSceneManager(const PythonSceneManager&) = delete;
    PythonSceneManager& operator=(const PythonSceneManager&) = delete;

    /// Opens the scene file at the UTF-8 `path`; null when nothing could be opened. A scene written by
    /// an older version is brought up to date.
    Core::Scene* openScene(const std::string& path, bool flag);
    /// A new untitled scene in the UTF-8 directory `dir`. When `dir` already holds the untitled scene of
    /// another live manager, the scene starts in the first free subfolder "untitled-2", "untitled-3", …
    Core::Scene* newScene(const std::string& dir);
    /// Deletes the current scene.
    void closeScene();
    /// Null without a scene; a manager without handler: "Trying to access m_pSceneHandler which is a
    /// nullptr!" (critical message and std::runtime_error).
    Core::Scene* currentScene() const;

    Core::SceneHandler* sceneHandler() const { return m_pSceneHandler; }
    /// The handler goes away before the manager when the manager's scene is closed from Python.
    void detachSceneHandler() { m_pSceneHandler = nullptr; }

private:
    Core::SceneHandler& checkedHandler() const;

    Core::SceneHandler* m_pSceneHandler;
};

} // namespace Merix::merixpy
