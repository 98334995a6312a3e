// The Python classes "SceneManager", "Buffer", "BufferSetRef" and "BufferSet".

#include "bindings.h"
#include "buffer_views.h"
#include "object_handles.h"
#include "python_scene_manager.h"

#include "core/objects/node.h"
#include "core/scene/scene.h"

#include <pybind11/stl.h>

#include <cstring>
#include <string>

namespace py = pybind11;

namespace Merix::merixpy {

namespace {

using Manager = PythonSceneManager;

/// The objects of a pass over `scene`: every item must be one of its objects.
std::vector<Core::Node*> nodePointers(const std::vector<ObjectArg<Core::Node>>& nodes, const Core::Scene* scene)
{
    std::vector<Core::Node*> pointers;
    pointers.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].get())
            throw py::type_error(
                "The argument \"objects\" must hold scene objects; item " + std::to_string(i) + " is None.");
        requireObjectOf(scene, *nodes[i].get(), "Cannot post-process item " + std::to_string(i) + " of \"objects\"");
        pointers.push_back(nodes[i].get());
    }
    return pointers;
}

/// The buffer request of "Buffer". pybind11's own hook lets a C++ exception run into the interpreter;
/// this one turns it into the Python error (a view of a deleted object, a busy scene).
extern "C" int bufferWrapperGetBuffer(PyObject* object, Py_buffer* view, int flags)
{
    if (!view) {
        PyErr_SetString(PyExc_BufferError, "No view to fill.");
        return -1;
    }
    std::memset(view, 0, sizeof(Py_buffer));
    try {
        py::detail::make_caster<BufferWrapper> caster;
        if (!caster.load(object, false)) {
            PyErr_SetString(PyExc_BufferError, "Not a buffer.");
            return -1;
        }
        auto info = std::make_unique<py::buffer_info>(py::detail::cast_op<BufferWrapper&>(caster).bufferInfo());
        view->obj = object;
        view->buf = info->ptr;
        view->itemsize = info->itemsize;
        view->len = info->itemsize;
        for (py::ssize_t extent : info->shape)
            view->len *= extent;
        view->readonly = 0;
        view->ndim = 1;
        if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT)
            view->format = const_cast<char*>(info->format.c_str());
        if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) {
            view->ndim = static_cast<int>(info->ndim);
            view->strides = info->strides.data();
            view->shape = info->shape.data();
        }
        // Freed by pybind11's release hook with the view.
        view->internal = info.release();
        Py_INCREF(object);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown error.");
    }
    view->obj = nullptr;
    return -1;
}

constexpr const char* kGetItemDoc = "\n        Returns the requested buffer object.\n\n        Usage example:\n\n"
                                    "        >>> pos = buffers[\"Position\"]\n    ";
constexpr const char* kKeysDoc
    = "\n        :returns: A list of buffer names that can be requested using the [] operator.";
constexpr const char* kBufferDoc = "Represents memory that contains a (potentially multi-dimensional) array of a "
                                   "certain data type. Read more about :ref:`buffer usage<doc-bufferusage>`.";
constexpr const char* kBufferSetRefDoc
    = "\n        This is a container of one or more :class:`merixpy.Buffer` objects. The contained buffers can be of "
      "different\n        type, but always contain the same number of elements. In contrast to a "
      ":class:`merixpy.BufferSet`, objects\n        of this class expose memory which is still used by MerixCore. "
      "Read more about :ref:`safe usage<doc-buffersetref>`.\n    ";
constexpr const char* kBufferSetDoc
    = "\n        This is a container of one or more :class:`merixpy.Buffer` objects. The contained buffers can be of "
      "different\n        type, but always contain the same number of elements.\n    ";

/// "__len__", "__getitem__" and "keys"; nothing else, so iteration and "in" fall back to integer keys,
/// which the name conversion refuses.
template <class Wrapper, class... GetItemExtras>
void bindContainerMethods(py::class_<Wrapper>& cls, GetItemExtras... extras)
{
    cls.def("__len__", &BufferSetWrapper::size, "The number of buffers.")
        .def("__getitem__", &BufferSetWrapper::get, py::arg("buffer_name"), kGetItemDoc, extras...)
        .def("keys", &BufferSetWrapper::keys, kKeysDoc);
}

} // namespace

void registerSceneManager(py::module_& m, bool restrictSceneControl)
{
    py::class_<Manager> cls(m, "SceneManager",
        "One scene of the script: its file, its runs (simulation, post-processing, single steps), its frames and "
        "saving. While a run lasts every call on the scene raises \"The scene is busy with a running job.\".");
    cls.def("path", &Manager::path, "The path of the scene file.")
        .def("working_dir", &Manager::workingDir, "The folder of the scene's data.")
        .def(
            "current_scene", [](Manager& manager) { return ObjectArg<Core::Scene> { manager.currentScene() }; },
            "The scene; None when the manager holds none.")
        .def("on_object_delete", &Manager::setOnObjectDelete, py::arg("callback"),
            "Calls callback(object) with every object the scene is about to delete.")
        .def(
            "load_frame", [](Manager& manager, FrameArg frame) { manager.loadFrame(frame); }, py::arg("frame"),
            "Makes the stored frame the scene's current one; IndexError naming a frame the scene does not "
            "store." MERIXPY_VIEWS_REFUSAL_DOC)
        .def(
            "simulate",
            [](Manager& manager, FrameArg first, FrameArg last, py::function cancel, py::object status) {
                manager.simulate(first, last, std::move(cancel), std::move(status));
            },
            py::arg("first"), py::arg("last"), py::arg("cancel"), py::arg("status"),
            "Simulates frames first..last on a worker thread. cancel() -> bool is polled every 0.2 s and stops the "
            "run when True; status(seconds, frame, done), or None, reports the simulated time and frame. A step that "
            "fails stops the run and raises its cause; so does a cancel or status that raises, with its own error. "
            "first must be the scene's start or a stored frame and last not before it, else IndexError or ValueError "
            "names the frame before anything is written; first == last simulates nothing. The run replaces the "
            "frames stored after first." MERIXPY_VIEWS_REFUSAL_DOC)
        .def("simulate_prepare", &Manager::simulatePrepare,
            "Prepares single steps (simulate_step) from the current frame; from the last stored frame when the "
            "current one lies after it (crop_right deleted it), from the scene's start when no frame is stored. "
            "IndexError for another frame the scene does not store." MERIXPY_VIEWS_REFUSAL_DOC)
        .def("simulate_cleanup", &Manager::simulateCleanup,
            "Ends the single steps that simulate_prepare began." MERIXPY_VIEWS_REFUSAL_DOC)
        .def("simulate_step", &Manager::stepOnThread,
            "Runs one step of the simulation; a step that fails raises its cause, and IndexError when a crop or reset "
            "since simulate_prepare deleted the frame the steps go on from." MERIXPY_VIEWS_REFUSAL_DOC)
        .def(
            "post_process",
            [](Manager& manager, FrameArg first, FrameArg last, const std::vector<ObjectArg<Core::Node>>& nodes,
                py::function cancel, py::object status) {
                manager.postProcess(
                    first, last, nodePointers(nodes, manager.currentScene()), std::move(cancel), std::move(status));
            },
            py::arg("first"), py::arg("last"), py::arg("objects"), py::arg("cancel"), py::arg("status"),
            "Runs the post-processing of the objects (all for an empty list) over the frames first..last, clamped to "
            "the scene's frames, as a run steps through them: frame first is the state it starts from, and the objects "
            "record the frames first + 1 to last that its steps reach (pathlines have no point at frame first); "
            "ValueError for frames wholly beyond them or last < first, IndexError for a frame "
            "beyond 2147483647. cancel and status(seconds, frame, done) as for simulate." MERIXPY_VIEWS_REFUSAL_DOC)
        .def("get_default_unit", &Manager::getDefaultUnit, py::arg("unit"),
            "The scene's default unit of the unit's category (\"m\" for \"mm\", say).")
        .def_property_readonly("elapsed_time", getter(cls, &Manager::elapsedTime), "The simulated time in seconds.")
        .def("crop_left", &Manager::cropLeft, py::arg("time"),
            "Deletes the cached frames before the time in seconds; ValueError for a time before 0 s or one that "
            "would keep no frame." MERIXPY_VIEWS_REFUSAL_DOC)
        .def("crop_right", &Manager::cropRight, py::arg("time"),
            "Deletes the cached frames after the time in seconds; ValueError for a time before 0 s or one that "
            "would keep no frame." MERIXPY_VIEWS_REFUSAL_DOC);
    if (!restrictSceneControl) {
        cls.def("save_scene", &Manager::saveScene, "Saves the scene into its file; False when it could not be saved.")
            .def("save_scene_as", &Manager::saveSceneAs, py::arg("name"), py::arg("directory"),
                py::arg("make_portable"), py::arg("compress"), py::arg("compression_error"), py::arg("subsample"),
                py::arg("overwrite"),
                "Saves the scene as directory/name.mxscene with its data; False when it could not be saved (the reason "
                "in the log); InvalidFileFormat naming the frame record while that cannot be read, ValueError for an "
                "empty directory. The data are carried while other threads run: a Ctrl-C stops a copy before its next "
                "file and raises KeyboardInterrupt with no copy left and the scene where it was; one that comes once "
                "the save-as is whole (or during a move, which goes on to its end) is raised with the scene at its new "
                "place.")
            .def("reset_simulationdata", &Manager::resetSimulationData,
                "Deletes the scene's simulated frames." MERIXPY_VIEWS_REFUSAL_DOC)
            .def("reload_statistics", &Manager::reloadStatistics,
                "Reads the scene's statistics from disk again." MERIXPY_VIEWS_REFUSAL_DOC)
            .def("reload_framedata", &Manager::reloadFrameData,
                "Reads the scene's record of cached frames from disk again." MERIXPY_VIEWS_REFUSAL_DOC);
    }
    cls.def("get_resource_files", &Manager::getResourceFiles, "The files the scene uses.")
        .def("is_portable", &Manager::isPortable, "Whether the scene keeps copies of the files it uses.")
        .def("all_buffers_released", &Manager::allBuffersReleased,
            "Whether no buffer view of the scene's data is alive.");
}

void registerBufferClasses(py::module_& m)
{
    py::class_<BufferWrapper> buffer(m, "Buffer", py::buffer_protocol(), kBufferDoc);
    reinterpret_cast<PyHeapTypeObject*>(buffer.ptr())->as_buffer.bf_getbuffer = &bufferWrapperGetBuffer;

    py::class_<BufferSetRefWrapper> ref(m, "BufferSetRef", kBufferSetRefDoc);
    bindContainerMethods(ref);
    py::class_<OwningBufferSetWrapper> owning(m, "BufferSet", kBufferSetDoc);
    // A Buffer of an owned set keeps the set, and so its memory, alive.
    bindContainerMethods(owning, py::keep_alive<0, 1>());
}

} // namespace Merix::merixpy
