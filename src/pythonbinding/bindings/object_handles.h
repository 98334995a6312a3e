#pragma once

// Scene objects and scene managers reach Python as references the module never owns. The core may delete
// such an object at any time (closing a scene, deleting a node, on any thread), so every Python object of a
// scene object is detached from its address when the object goes: it is removed from pybind11's instance
// registry (a recycled address never finds it again) and its value pointer is cleared (every later use
// raises instead of touching freed memory). The cleared pointer is a sentinel, not null: pybind11 takes a
// null value pointer for storage still to be allocated.
//
// Header-only on purpose: the test helper module uses the same code; the shared state lives in pybind11's
// shared data, so both modules see one registry.

#include <pybind11/pybind11.h>

#include <QtCore/QObject>

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace Merix::merixpy {

inline constexpr const char* kDeletedObjectMessage = "The scene object behind this Python object was deleted.";

/// Raised (as RuntimeError) when Python uses an object whose scene object was deleted.
class DeletedObjectError : public std::runtime_error
{
public:
    DeletedObjectError()
        : std::runtime_error(kDeletedObjectMessage)
    { }
};

/// The scene objects currently wrapped for Python. Shared by every module of the process through
/// pybind11's shared data; touched under its mutex, because objects die on any thread.
struct LiveObjects
{
    std::mutex mutex;
    std::unordered_set<const QObject*> watched;
    /// Addresses whose object died while the thread held no interpreter lock; detached by the next caller
    /// that holds it.
    std::vector<const void*> pendingDetach;
    /// What the value pointer of a detached Python object points to.
    alignas(std::max_align_t) unsigned char deadObject[sizeof(std::max_align_t)] {};
};

inline LiveObjects& liveObjects()
{
    static LiveObjects* objects = [] {
        constexpr const char* key = "_merixpy_live_objects";
        auto* shared = static_cast<LiveObjects*>(pybind11::get_shared_data(key));
        if (!shared) {
            // Lives for the process: objects may die after the interpreter is gone.
            static LiveObjects own;
            shared = static_cast<LiveObjects*>(pybind11::set_shared_data(key, &own));
        }
        return shared;
    }();
    return *objects;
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
            valueAndHolder.value_ptr() = liveObjects().deadObject;
        }
    }
}

/// Detaches the objects that died while their thread held no interpreter lock. Needs the lock.
inline void detachPendingObjects()
{
    std::vector<const void*> pending;
    {
        std::lock_guard lock(liveObjects().mutex);
        pending.swap(liveObjects().pendingDetach);
    }
    for (const void* address : pending)
        detachInstancesAt(address);
}

/// Called from QObject::destroyed on whichever thread deletes the object.
inline void onWatchedObjectDestroyed(const QObject* object)
{
    const bool pythonUsable = Py_IsInitialized() && PyGILState_Check();
    std::lock_guard lock(liveObjects().mutex);
    liveObjects().watched.erase(object);
    if (!pythonUsable) {
        liveObjects().pendingDetach.push_back(object);
        return;
    }
    detachInstancesAt(object);
}

/// Watches `object` so that its Python objects are detached when it is deleted. Needs the lock.
inline void watchObject(QObject* object)
{
    {
        std::lock_guard lock(liveObjects().mutex);
        if (!liveObjects().watched.insert(object).second)
            return;
    }
    // Direct connection without context: runs in the deleting thread, also during the destruction of
    // every derived part (only the address is used).
    QObject::connect(object, &QObject::destroyed, [object] { onWatchedObjectDestroyed(object); });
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

/// An argument that is a scene object of type T (or None). Python objects whose scene object was deleted
/// raise DeletedObjectError while the arguments are converted.
template <class T>
struct ObjectArg
{
    T* object = nullptr;
    bool none = false;

    T* get() const { return object; }
    T* operator->() const { return object; }
    /// The object itself; None where an object is required raises RuntimeError with no text, as pybind11
    /// does for references.
    T& required() const
    {
        if (!object)
            throw pybind11::reference_cast_error();
        return *object;
    }
};

} // namespace Merix::merixpy

namespace pybind11::detail {

template <class T>
struct type_caster<Merix::merixpy::ObjectArg<T>>
{
    PYBIND11_TYPE_CASTER(Merix::merixpy::ObjectArg<T>, make_caster<T>::name);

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
        if (base.value == Merix::merixpy::liveObjects().deadObject)
            throw Merix::merixpy::DeletedObjectError();
        value.object = static_cast<T*>(base.value);
        return true;
    }

    static handle cast(const Merix::merixpy::ObjectArg<T>& argument, return_value_policy, handle)
    {
        return Merix::merixpy::toPython(argument.object).release();
    }
};

} // namespace pybind11::detail
