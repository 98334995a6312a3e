#pragma once

// Scene objects and scene managers reach Python as references the module never owns. The core may delete
// such an object at any time (closing a scene, deleting a node, on any thread), so every Python object of a
// scene object is detached from its address when the object goes: it is removed from pybind11's instance
// registry (a recycled address never finds it again) and its value pointer is cleared (every later use
// raises instead of touching freed memory). The cleared pointer is a sentinel, not null: pybind11 takes a
// null value pointer for storage still to be allocated.
//
// Header-only on purpose: the test helper module uses the same code; the shared state lives in pybind11's
// shared data, so both modules see one registry and one count of released interpreter locks.

#include <pybind11/pybind11.h>

#include "core/objects/node.h"
#include "core/scene/scene.h"

#include <QtCore/QObject>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Merix::merixpy {

inline constexpr const char* kDeletedObjectMessage = "The scene object behind this Python object was deleted.";
inline constexpr const char* kSceneBusyMessage = "The scene is busy with a running job.";
inline constexpr const char* kInterpreterEndingMessage
    = "The interpreter is ending: no work of a scene starts on this thread any more.";
inline constexpr const char* kForkedProcessMessage
    = "This process was forked (os.fork, or the \"fork\" start method of multiprocessing) from one that had started "
      "the engine, whose threads and scenes it cannot use: start it with the \"spawn\" start method of "
      "multiprocessing (multiprocessing.get_context(\"spawn\")) instead.";

/// Raised (as RuntimeError) when Python uses an object whose scene object was deleted.
class DeletedObjectError : public std::runtime_error
{
public:
    DeletedObjectError()
        : std::runtime_error(kDeletedObjectMessage)
    { }
};

/// What the modules of the process share through pybind11's shared data: the scene objects currently
/// wrapped for Python (under the mutex, because objects die on any thread) and the count of released
/// interpreter locks.
struct ModuleShared
{
    std::mutex mutex;
    std::unordered_set<const QObject*> watched;
    /// Nodes their scene deleted that are still alive (kept aside until the scene destroys them): Python
    /// treats them as deleted.
    std::unordered_set<const QObject*> retired;
    /// Addresses whose object died while the thread held no interpreter lock; detached by the next caller
    /// that holds it.
    std::vector<const void*> pendingDetach;
    /// How many Python threads currently wait with the interpreter lock released (GilRelease) for work that
    /// may log; while it is non-zero the log printer may take the lock from other threads.
    std::atomic<int> gilReleased { 0 };
    /// Set by the thread that ends the interpreter (endInterpreterWork), once: from then on the module's long calls
    /// on other threads stop at their next step and none starts there, so that no thread of the module waits for
    /// the interpreter lock when the interpreter can no longer hand it over. `endingThread` is written first.
    std::atomic<bool> interpreterEnding { false };
    std::atomic<std::thread::id> endingThread {};
    /// How many long calls of the module (LongCall: runs, passes, jobs, single steps, frame loads, closes) are under
    /// way, from their start to their return to Python.
    std::atomic<int> longCalls { 0 };
    /// Scenes that a job holds, one entry per mark (marks nest: a run's mark lies within its turn's, an export's within
    /// its call's): runs, passes and single steps, frame loads and closes from their wait for the engine's turn until
    /// they let it go, and exports, renderings and imports from their start to their return. The job uses the scene
    /// alone: calls of Python on the scene or its objects are refused as busy until it ends. Changed with the
    /// interpreter lock held.
    std::unordered_multiset<const void*> busyScenes;
    /// The cancel flags and done flags of the work under way in async_worker, under `mutex`: the interpreter's end
    /// stops that work also when the thread that waits for it is held up in a callback of the script.
    std::vector<std::pair<std::atomic<bool>*, const std::atomic<bool>*>> runningWork;
    /// Set by the interpreter's end when the calls of other threads did not return within its bound: from then on
    /// it waits for none of them.
    std::atomic<bool> endGaveUp { false };
    /// The process that started the engine (MerixpyState::prepareCore); 0 before. Set in a child forked from it
    /// (os.fork, multiprocessing's "fork") by the fork handler: the engine's threads, scenes, folders and locks there
    /// are the parent's.
    std::atomic<long> enginePid { 0 };
    std::atomic<bool> forkedChild { false };
    /// The module state's advanced switch, which buffer-set views read; set when the module registers.
    const bool* advancedSwitch = nullptr;
    /// What the value pointer of a detached Python object points to.
    alignas(std::max_align_t) unsigned char deadObject[sizeof(std::max_align_t)] {};
};

inline ModuleShared& moduleShared()
{
    static ModuleShared* objects = [] {
        constexpr const char* key = "_merixpy_module_shared";
        auto* shared = static_cast<ModuleShared*>(pybind11::get_shared_data(key));
        if (!shared) {
            // Lives for the process: objects may die after the interpreter is gone.
            static ModuleShared own;
            shared = static_cast<ModuleShared*>(pybind11::set_shared_data(key, &own));
        }
        return shared;
    }();
    return *objects;
}

/// Whether the interpreter is ending (ModuleShared::interpreterEnding) and the calling thread is not the one that
/// ends it.
inline bool interpreterEndingElsewhere()
{
    const ModuleShared& shared = moduleShared();
    return shared.interpreterEnding.load() && shared.endingThread.load() != std::this_thread::get_id();
}

/// Raised (as RuntimeError) by work that would start on another thread than the one that ends the interpreter.
class InterpreterEndingError : public std::runtime_error
{
public:
    InterpreterEndingError()
        : std::runtime_error(kInterpreterEndingMessage)
    { }
};

/// Raised (as RuntimeError) by the module's calls in a child forked from a process that had started the engine.
class ForkedProcessError : public std::runtime_error
{
public:
    ForkedProcessError()
        : std::runtime_error(kForkedProcessMessage)
    { }
};

/// Whether this process is a child forked from the process that started the engine (ModuleShared::forkedChild).
inline bool inForkedChild()
{
    return moduleShared().forkedChild.load(std::memory_order_relaxed);
}

/// Raises ForkedProcessError in a child forked from the process that started the engine (ModuleShared::forkedChild):
/// the engine's thread team there is half of the parent's (its first parallel work would wait for threads that do
/// not exist), and its scenes, folders and locks are the parent's. Also asked after the script's code ran inside a
/// call of the module (a status callback, a cancel check, a signal handler), which may have forked.
inline void refuseInForkedChild()
{
    if (inForkedChild())
        throw ForkedProcessError();
}

/// How many long calls (LongCall) the calling thread is inside.
inline thread_local int t_longCallDepth = 0;

/// Counts a long call of the module for its lifetime, so that the interpreter's end waits for it; refused with
/// InterpreterEndingError on another thread than the ending one once the interpreter ends. Needs the interpreter
/// lock.
class LongCall
{
public:
    LongCall()
    {
        refuseInForkedChild();
        ++moduleShared().longCalls;
        if (interpreterEndingElsewhere()) {
            --moduleShared().longCalls;
            throw InterpreterEndingError();
        }
        ++t_longCallDepth;
    }
    ~LongCall()
    {
        --t_longCallDepth;
        --moduleShared().longCalls;
    }
    LongCall(const LongCall&) = delete;
    LongCall& operator=(const LongCall&) = delete;
};

/// Releases the interpreter lock for its lifetime and counts the release, so that log lines of the work it
/// waits for may print at once. Refused (InterpreterEndingError) on another thread than the one that ends the
/// interpreter once it ends: that thread could not take the lock back.
class GilRelease
{
public:
    GilRelease()
    {
        if (interpreterEndingElsewhere())
            throw InterpreterEndingError();
        ++moduleShared().gilReleased;
        m_state = PyEval_SaveThread();
    }
    ~GilRelease()
    {
        PyEval_RestoreThread(m_state);
        --moduleShared().gilReleased;
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* m_state;
};

/// Whether a job holds `scene` (ModuleShared::busyScenes); false for null. Needs the interpreter lock.
inline bool sceneBusy(const void* scene)
{
    const auto& busy = moduleShared().busyScenes;
    return scene && !busy.empty() && busy.count(scene) != 0;
}

/// Whether a job holds the scene of `node`, or the scene that `node` is; false for null.
inline bool nodeSceneBusy(const Core::Node* node)
{
    return node && (sceneBusy(node) || sceneBusy(node->scene()));
}

/// Raises RuntimeError "The scene is busy with a running job." for an object of a scene that a job holds. Needs the
/// interpreter lock.
template <class T>
void checkSceneNotBusy(const T* object)
{
    if constexpr (std::is_base_of_v<Core::Object, T>) {
        if (!moduleShared().busyScenes.empty() && nodeSceneBusy(dynamic_cast<const Core::Node*>(object)))
            throw std::runtime_error(kSceneBusyMessage);
    }
}

/// Holds `scene` for a job for the scope: one entry in ModuleShared::busyScenes, none for null. Needs the interpreter
/// lock.
class BusySceneMark
{
public:
    explicit BusySceneMark(const void* scene)
        : m_scene(scene)
    {
        if (m_scene)
            moduleShared().busyScenes.insert(m_scene);
    }
    ~BusySceneMark()
    {
        if (!m_scene)
            return;
        auto& busy = moduleShared().busyScenes;
        if (const auto mark = busy.find(m_scene); mark != busy.end())
            busy.erase(mark);
    }
    BusySceneMark(const BusySceneMark&) = delete;
    BusySceneMark& operator=(const BusySceneMark&) = delete;

private:
    const void* m_scene;
};

/// Detaches every Python object registered at `address`. Needs the interpreter lock.
inline void detachInstancesAt(const void* address)
{
    auto& registered = pybind11::detail::get_internals().registered_instances;
    auto range = registered.equal_range(address);
    std::vector<pybind11::detail::instance*> instances;
    for (auto it = range.first; it != range.second; ++it)
        instances.push_back(it->second);
    registered.erase(range.first, range.second);
    for (pybind11::detail::instance* inst : instances) {
        for (auto& valueAndHolder : pybind11::detail::values_and_holders(inst)) {
            valueAndHolder.set_instance_registered(false);
            valueAndHolder.value_ptr() = moduleShared().deadObject;
        }
    }
}

/// Detaches the objects that died while their thread held no interpreter lock. Needs the lock.
inline void detachPendingObjects()
{
    std::vector<const void*> pending;
    {
        std::lock_guard lock(moduleShared().mutex);
        pending.swap(moduleShared().pendingDetach);
    }
    for (const void* address : pending)
        detachInstancesAt(address);
}

/// Detaches the Python objects of `object` now or, on a thread without the interpreter lock, at the next
/// caller that holds it. Needs the mutex.
inline void detachOrQueue(const QObject* object)
{
    if (!(Py_IsInitialized() && PyGILState_Check())) {
        moduleShared().pendingDetach.push_back(object);
        return;
    }
    detachInstancesAt(object);
}

/// Called from QObject::destroyed on whichever thread deletes the object.
inline void onWatchedObjectDestroyed(const QObject* object)
{
    std::lock_guard lock(moduleShared().mutex);
    moduleShared().watched.erase(object);
    moduleShared().retired.erase(object);
    detachOrQueue(object);
}

/// Called when the scene takes `node` out: the node may live on until the scene destroys it, but scripts
/// must not reach it any more.
inline void onWatchedNodeRemoved(const QObject* node)
{
    std::lock_guard lock(moduleShared().mutex);
    if (!moduleShared().watched.count(node))
        return;
    moduleShared().retired.insert(node);
    detachOrQueue(node);
}

/// Whether the scene took the object out while it still lives.
inline bool isRetired(const QObject* object)
{
    std::lock_guard lock(moduleShared().mutex);
    return moduleShared().retired.count(object) != 0;
}

/// Watches `object` so that its Python objects are detached when it is deleted, or, for a node, when its
/// scene takes it out. Needs the lock.
inline void watchObject(QObject* object)
{
    {
        std::lock_guard lock(moduleShared().mutex);
        if (!moduleShared().watched.insert(object).second)
            return;
    }
    // Direct connections: they run in the deleting thread, the first one also during the destruction of
    // every derived part (only the address is used).
    QObject::connect(object, &QObject::destroyed, [object] { onWatchedObjectDestroyed(object); });
    if (auto* node = dynamic_cast<Core::Node*>(object); node && node->scene() && node->scene() != object) {
        // The node as context: the connection ends with it.
        QObject::connect(
            node->scene(), &Core::Scene::aboutToDeleteObject, node,
            [object](Core::Node* removed) {
                if (removed == object)
                    onWatchedNodeRemoved(object);
            },
            Qt::DirectConnection);
    }
}

/// A scene object as a Python object of the class of its run-time type, never owned by Python; None for
/// null.
template <class T>
pybind11::object toPython(T* object)
{
    detachPendingObjects();
    if (!object)
        return pybind11::none();
    if constexpr (std::is_base_of_v<QObject, T>)
        watchObject(object);
    return pybind11::cast(object, pybind11::return_value_policy::reference);
}

class PythonSceneManager;

/// An argument that is a scene object of type T (or None). Python objects whose scene object was deleted
/// raise DeletedObjectError while the arguments are converted.
template <class T>
struct ObjectArg
{
    T* object = nullptr;
    bool none = false;

    T* get() const { return object; }
    T* operator->() const { return object; }
    /// The object itself; None where an object is required raises TypeError naming the parameter. (pybind11's
    /// own reference_cast_error would make the call look like a mismatch of the signature.)
    T& required(const char* parameter = "self") const
    {
        if (!object) {
            constexpr const char* kind = std::is_same_v<T, PythonSceneManager> ? "a SceneManager" : "a scene object";
            throw pybind11::type_error(
                std::string("The argument \"") + parameter + "\" must be " + kind + ", not None.");
        }
        return *object;
    }
};

} // namespace Merix::merixpy

namespace Merix::merixpy {

class PythonSceneManager;

/// The Python class name that signatures show for an object argument or result. pybind11 resolves a bound
/// class's name when a function is registered, so functions registered before the class would show the C++
/// name; these classes are named outright.
template <class T>
struct PythonClassName
{
    static constexpr auto name = pybind11::detail::make_caster<T>::name;
};
template <>
struct PythonClassName<Core::Node>
{
    static constexpr auto name = pybind11::detail::const_name("_merixpy.JXNode");
};
template <>
struct PythonClassName<Core::Scene>
{
    static constexpr auto name = pybind11::detail::const_name("_merixpy.Scene");
};
template <>
struct PythonClassName<PythonSceneManager>
{
    static constexpr auto name = pybind11::detail::const_name("_merixpy.SceneManager");
};

} // namespace Merix::merixpy

namespace pybind11::detail {

template <class T>
struct type_caster<Merix::merixpy::ObjectArg<T>>
{
    PYBIND11_TYPE_CASTER(Merix::merixpy::ObjectArg<T>, Merix::merixpy::PythonClassName<T>::name);

    bool load(handle source, bool convert)
    {
        Merix::merixpy::refuseInForkedChild();
        Merix::merixpy::detachPendingObjects();
        if (source.is_none()) {
            value.object = nullptr;
            value.none = true;
            return true;
        }
        type_caster_base<T> base;
        if (!base.load(source, convert))
            return false;
        if (base.value == Merix::merixpy::moduleShared().deadObject)
            throw Merix::merixpy::DeletedObjectError();
        value.object = static_cast<T*>(base.value);
        Merix::merixpy::checkSceneNotBusy(value.object);
        return true;
    }

    static handle cast(const Merix::merixpy::ObjectArg<T>& argument, return_value_policy, handle)
    {
        return Merix::merixpy::toPython(argument.object).release();
    }
};

} // namespace pybind11::detail
