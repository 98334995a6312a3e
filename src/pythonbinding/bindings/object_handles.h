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
#include <vector>

namespace Merix::merixpy {

inline constexpr const char* kDeletedObjectMessage = "The scene object behind this Python object was deleted.";
inline constexpr const char* kSceneBusyMessage = "The scene is busy with a running job.";
inline constexpr const char* kInterpreterEndingMessage
    = "The interpreter is ending: no work of a scene starts on this thread any more.";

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
    /// The drivers (Core::FrameSynchronizer) of the scenes whose job (an export, an import, a rendering) is under
    /// way or waits for the engine's turn (SceneJobMark): the job keeps their objects across the wait, so the scene
    /// and its objects may not be deleted meanwhile. Changed with the interpreter lock held.
    std::unordered_multiset<const void*> jobDrivers;
    /// Scenes whose run (simulation, post-processing, single step) or engine's turn is under way, one entry per mark
    /// (a run's mark lies within its turn's): the worker uses them alone, so Python may not touch them or their
    /// objects until it ends. Changed with the interpreter lock held.
    std::unordered_multiset<const void*> busyScenes;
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

/// Raises RuntimeError "The scene is busy with a running job." for an object of a scene whose run is under
/// way. Needs the interpreter lock.
template <class T>
void checkSceneNotBusy(const T* object)
{
    if constexpr (std::is_base_of_v<Core::Object, T>) {
        const auto& busy = moduleShared().busyScenes;
        if (busy.empty())
            return;
        const auto* node = dynamic_cast<const Core::Node*>(object);
        if (node && (busy.count(node) || busy.count(node->scene())))
            throw std::runtime_error(kSceneBusyMessage);
    }
}

/// One entry of `key` in `marks` (ModuleShared's busyScenes or jobDrivers) for the scope; none for a null key. The
/// marks count: a run's mark lies within its turn's. Needs the interpreter lock.
class ScopedMark
{
public:
    ScopedMark(std::unordered_multiset<const void*>& marks, const void* key)
        : m_marks(marks)
        , m_key(key)
    {
        if (m_key)
            m_marks.insert(m_key);
    }
    ~ScopedMark()
    {
        if (!m_key)
            return;
        if (const auto mark = m_marks.find(m_key); mark != m_marks.end())
            m_marks.erase(mark);
    }
    ScopedMark(const ScopedMark&) = delete;
    ScopedMark& operator=(const ScopedMark&) = delete;

private:
    std::unordered_multiset<const void*>& m_marks;
    const void* m_key;
};

/// Marks a scene busy for the scope (ModuleShared::busyScenes).
class BusySceneMark : public ScopedMark
{
public:
    explicit BusySceneMark(const void* scene)
        : ScopedMark(moduleShared().busyScenes, scene)
    { }
};

/// Marks the scene of `driver` (a Core::FrameSynchronizer; none for null) as having a job under way for the scope
/// (ModuleShared::jobDrivers).
class SceneJobMark : public ScopedMark
{
public:
    explicit SceneJobMark(const void* driver)
        : ScopedMark(moduleShared().jobDrivers, driver)
    { }
};

/// Raises RuntimeError "The scene is busy with a running job." while a job of the scene of `driver` is under way
/// (SceneJobMark): for calls that delete the scene or its objects. Needs the interpreter lock.
inline void checkNoSceneJob(const void* driver)
{
    if (driver && moduleShared().jobDrivers.count(driver))
        throw std::runtime_error(kSceneBusyMessage);
}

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
