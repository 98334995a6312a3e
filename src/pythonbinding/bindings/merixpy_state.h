#pragma once

#include "core/utility/inline_singleton.h"

#include <pybind11/pytypes.h>

#include <QtCore/QMetaObject>
#include <QtCore/QString>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QCoreApplication;

namespace Merix::Core {
class Scene;
class SceneHandler;
} // namespace Merix::Core

namespace Merix::merixpy {

class PythonSceneManager;

/// Prints one line of the core log through Python's print, or queues it when the calling thread may not
/// call Python now; queued lines are printed before the next printed line. Never throws: a line that
/// cannot be printed goes to stderr.
void printLogLine(const QString& line);
/// Prints the queued lines; needs the interpreter lock.
void flushQueuedLogLines();

/// The module's one process-wide state: the Qt application, the scene managers made from Python with
/// their scene handlers, the log printer's connection, the default scene directory, the advanced switch
/// and the exceptions module. Hidden like the pybind11 objects it holds: only the module uses it.
class __attribute__((visibility("hidden"))) MerixpyState
{
public:
    /// Made on first use, destroyed at process exit (after the interpreter).
    static MerixpyState& Instance() { return Core::InlineSingleton<MerixpyState>::Instance(); }

    MerixpyState();
    virtual ~MerixpyState();
    MerixpyState(const MerixpyState&) = delete;
    MerixpyState& operator=(const MerixpyState&) = delete;

    /// The application directory of the executable settings; a relative path is made absolute against
    /// the working directory, since it locates the libraries loaded at start-up.
    void setResourcePath(const std::string& path);
    /// Initialises the process settings (thread binding, the default thread count from the machine or
    /// OMP_NUM_THREADS, the resource path, which defaults to the application's directory), then replaces the
    /// Qt application; the first call makes the application before the settings.
    void prepareCore();
    /// Starts the core and connects the log to the printer (once more on every call); prepares the process
    /// settings first when no prepareCore ran.
    void bootstrapCore();
    /// Runs whichever of prepareCore and bootstrapCore has not run yet, so that a script that only imports
    /// the module and makes a scene still simulates on the machine's threads.
    void ensureCoreStarted();
    /// Module teardown: ends the work of other threads (endInterpreterWork), drops the exceptions module, closes and
    /// destroys every manager, shuts the core down when it was started, deletes the Qt application. Work of another
    /// thread that could not end (the interpreter no longer hands its lock over, or a call did not return within the
    /// end's bound) keeps its scenes and the core: the process ends with them. In a child forked from the process
    /// that started the engine it only drops what it holds of the parent (leaveParentsState).
    void closeSceneManagers();
    /// The interpreter's end, before it stops handing its lock to other threads (at exit, and in closeSceneManagers):
    /// from now on the long calls of other threads stop at their next step, as a cancel stops them, none starts there
    /// (InterpreterEndingError), and they call no Python code of the script any more (their status callbacks, their
    /// cancel checks); it raises the cancel flag of the work under way, then waits, with the interpreter lock
    /// released, until the calls under way have returned, at most kEndWaitForCalls, and, past that bound, until the
    /// work they waited for has stopped. False when some call did not return: the interpreter can no longer hand its
    /// lock over, or a call is held up in Python code (a status callback that blocks). True at once in a forked child:
    /// the work under way there is the parent's.
    bool endInterpreterWork();

    /// A manager with a new untitled scene in the default scene directory. A folder that cannot be made, or that is no
    /// folder this process may write into, raises FileIOException (RuntimeError) "Cannot start a new scene in the
    /// folder "<dir>": <cause>" before any manager is made.
    PythonSceneManager* createSceneManager();
    /// A manager that opened the scene file. A file that does not exist: FileNotFoundError; one that could not be
    /// opened: InvalidFileError with the reasons the core logged. No manager is left behind then.
    PythonSceneManager* createSceneManager(const std::string& path, bool flag);
    /// Closes the manager's scene and destroys its scene handler; the manager itself stays, without
    /// handler, until teardown, so Python references to it stay valid. A manager that is not open:
    /// std::invalid_argument "The scene manager is not open.". While another scene's work runs it waits for it
    /// (PythonSceneManager::closeInTurn); other threads may make and close scenes meanwhile.
    void removeSceneManager(PythonSceneManager* manager);
    /// The open manager whose current scene is `scene`; null for none.
    PythonSceneManager* sceneManagerOf(const Core::Scene* scene) const;

    /// An empty path, and one with a NUL character, raise std::invalid_argument (ValueError); a folder that is not
    /// there yet is made by the next new_scene.
    void setDefaultSceneDir(const std::string& dir);
    const std::string& defaultSceneDir() const { return m_defaultSceneDir; }
    void allowAdvancedProperties(bool advanced) { m_advancedProperties = advanced; }
    bool advancedProperties() const { return m_advancedProperties; }
    const bool* advancedPropertiesFlag() const { return &m_advancedProperties; }

    /// The weak reference to the exceptions module; an empty object when none was registered.
    const pybind11::object& exceptionsModule() const { return m_exceptionsModule; }
    void setExceptionsModule(pybind11::object reference);

    bool coreInitialized() const { return m_coreInitialized; }

private:
    struct Entry;

    /// Records this process as the one that started the engine (ModuleShared::enginePid), once, with the fork handler
    /// that marks a forked child (ModuleShared::forkedChild).
    void recordEngineProcess();
    /// The end of a forked child: forgets the parent's managers, scene handlers and Qt application without closing
    /// or deleting anything, so that the child's end leaves the parent's scenes, folders and lock files alone.
    void leaveParentsState();

    PythonSceneManager* addSceneManager();
    /// Takes a manager that never got a scene out of the list and destroys it with its handler.
    void discardSceneManager(PythonSceneManager* manager);
    /// The entry of `manager` in m_sceneManagers, or its end; needs m_managersMutex.
    std::vector<Entry>::iterator findEntry(const PythonSceneManager* manager);
    /// Takes the entry of `manager` out of the list; an empty entry when it is not there.
    Entry takeEntry(const PythonSceneManager* manager);

    int m_argc = 0;
    bool m_coreInitialized = false;
    bool m_corePrepared = false;
    char* m_argv[2] = { nullptr, nullptr };
    std::unique_ptr<QCoreApplication> m_application;
    /// The thread that made m_application.
    std::thread::id m_applicationThread;
    /// Guards m_sceneManagers and m_closedManagers: Python threads make and close scenes while others wait with the
    /// interpreter lock released. Never held across a wait or a call of Python: every call finds its entry anew after
    /// one.
    mutable std::mutex m_managersMutex;
    std::vector<Entry> m_sceneManagers;
    /// Managers whose scene was closed from Python; they keep no handler and live until teardown.
    std::vector<std::unique_ptr<PythonSceneManager>> m_closedManagers;
    QMetaObject::Connection m_logConnection;
    bool m_advancedProperties = false;
    std::string m_defaultSceneDir;
    pybind11::object m_exceptionsModule;
};

} // namespace Merix::merixpy
