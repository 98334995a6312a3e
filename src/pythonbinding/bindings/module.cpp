// The entry of the Python module "_merixpy": the interpreter check, the start-up functions, the module
// functions, the class "SceneManager", the quantity class, the unit tables and the translation of the
// core's file and group errors into the module's own exception classes, or those of the script's exceptions module.

#include "async_worker.h"
#include "bindings.h"
#include "merixpy_state.h"
#include "object_handles.h"
#include "progress_line.h"
#include "python_scene_manager.h"

#include "core/context/frame_synchronizer.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/frame_info.h"
#include "core/objects/node.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/quantity.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/exceptions.h"
#include "core/utility/log.h"
#include "core/utility/standard_paths.h"
#include "core/utility/string_utils.h"
#include "core/utility/version.h"

#include <pybind11/stl.h>

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <tuple>

namespace py = pybind11;

namespace Merix::merixpy {

using Core::ConnectionSlotInterface;
using Core::Node;

namespace {

/// A Python weak reference (of the standard type or a subtype, or a weak proxy); nothing else converts.
struct WeakReference
{
    py::object reference;
};

} // namespace
} // namespace Merix::merixpy

namespace pybind11::detail {

template <>
struct type_caster<Merix::merixpy::WeakReference>
{
    PYBIND11_TYPE_CASTER(Merix::merixpy::WeakReference, const_name("weakref"));

    bool load(handle source, bool)
    {
        if (!source || !PyWeakref_Check(source.ptr()))
            return false;
        value.reference = reinterpret_borrow<object>(source);
        return true;
    }
};

} // namespace pybind11::detail

namespace Merix::merixpy {

std::string sceneText(const Core::Scene* scene)
{
    if (!scene)
        return "no scene";
    return "the scene \"" + toUtf8(scene->serializer().sceneFilePath()) + "\"";
}

void requireObjectOf(const Core::Scene* scene, const Node& object, const std::string& action)
{
    const Core::Scene* own = object.scene();
    if (own == scene)
        return;
    throw std::invalid_argument(action + ": \"" + toUtf8(object.objectName()) + "\" is an object of " + sceneText(own)
        + ", not of " + sceneText(scene) + ".");
}

namespace {

struct SlotPair
{
    ConnectionSlotInterface* output = nullptr;
    ConnectionSlotInterface* input = nullptr;

    bool available() const { return output && input && output->isUserAccessible() && input->isUserAccessible(); }
};

SlotPair findSlots(Node& first, Node& second, const std::string& firstLabel, const std::string& secondLabel)
{
    return { first.getSlotMap()->findSlotByLabel(fromUtf8(firstLabel), true),
        second.getSlotMap()->findSlotByLabel(fromUtf8(secondLabel), false) };
}

bool belowLimit(const ConnectionSlotInterface& slot)
{
    return slot.numAllowedConnections() == -1
        || slot.size() < static_cast<std::size_t>(std::max(slot.numAllowedConnections(), 0));
}

/// A link's callbacks add, drop, enable or resample columns of the objects it links and of the objects linked to them
/// (a sensor's solid, the liquids of a boundary), which no rule of its two ends foresees: a connection or a
/// disconnection is refused while views of the scene's particle data live, before anything changes.
void refuseWhileColumnsViewed(const Node& node)
{
    if (const Core::Scene* scene = node.scene())
        if (const Core::FrameSynchronizer* driver = scene->frameSynchronizer())
            driver->refuseWhileColumnsViewed();
}

void connectObjects(
    ObjectArg<Node> firstArg, ObjectArg<Node> secondArg, const std::string& firstLabel, const std::string& secondLabel)
{
    Node& first = firstArg.required("output_object");
    Node& second = secondArg.required("input_object");
    // A link between two scenes would go, unsaid, when one of them closes.
    requireObjectOf(first.scene(), second,
        "Cannot connect '" + firstLabel + "' of '" + toUtf8(first.objectName()) + "' to '" + secondLabel + "' of '"
            + toUtf8(second.objectName()) + "'");
    const SlotPair slots = findSlots(first, second, firstLabel, secondLabel);
    ConnectionSlotInterface* output = slots.output;
    ConnectionSlotInterface* input = slots.input;
    // The checks of the core's connect, in its order, plus the loop test the core itself leaves out.
    const bool allowed = slots.available() && output->direction() != input->direction() && belowLimit(*input)
        && input->testTypeCompatible(*output) && belowLimit(*output) && output->testTypeCompatible(*input)
        && !input->isConnectedTo(*output) && !output->isConnectedTo(*input)
        && !ConnectionSlotInterface::checkIfConnectionClosesLoop(output, input);
    if (!allowed) {
        throw std::invalid_argument("Cannot connect '" + firstLabel + "' of '" + toUtf8(first.objectName()) + "' to '"
            + secondLabel + "' of '" + toUtf8(second.objectName()) + "'.");
    }
    refuseWhileColumnsViewed(first);
    input->addConnection(output);
    output->addConnection(input);
    input->invokeAddCallback(output);
    output->invokeAddCallback(input);
}

void disconnectObjects(
    ObjectArg<Node> firstArg, ObjectArg<Node> secondArg, const std::string& firstLabel, const std::string& secondLabel)
{
    Node& first = firstArg.required("output_object");
    Node& second = secondArg.required("input_object");
    // Objects of two scenes are never connected: say which scenes they are, as connect_objects does.
    requireObjectOf(first.scene(), second,
        "Cannot disconnect '" + firstLabel + "' of '" + toUtf8(first.objectName()) + "' from '" + secondLabel + "' of '"
            + toUtf8(second.objectName()) + "'");
    const SlotPair slots = findSlots(first, second, firstLabel, secondLabel);
    if (!slots.available()) {
        throw std::invalid_argument("Cannot disconnect '" + firstLabel + "' of '" + toUtf8(first.objectName())
            + "' from '" + secondLabel + "' of '" + toUtf8(second.objectName()) + "'.");
    }
    ConnectionSlotInterface* output = slots.output;
    ConnectionSlotInterface* input = slots.input;
    if (!input->isConnectedTo(*output) || !output->isConnectedTo(*input)) {
        // The slots' type names alone ("ParticleEmitter and ParticleEmitter") do not say which link is meant.
        throw std::runtime_error(toUtf8(QStringLiteral("Failed to remove connection between %1 and %2")
                                            .arg(output->getTypeName(), input->getTypeName()))
            + ": '" + firstLabel + "' of '" + toUtf8(first.objectName()) + "' is not connected to '" + secondLabel
            + "' of '" + toUtf8(second.objectName()) + "'.");
    }
    refuseWhileColumnsViewed(first);
    input->removeConnection(output);
    output->removeConnection(input);
    input->invokeCleanupCallback(output, false, false);
    output->invokeCleanupCallback(input, false, false);
    input->invokeRemoveCallback(output);
    output->invokeRemoveCallback(input);
}

std::vector<std::string> abbreviations(const std::set<Core::Units::Unit>& units)
{
    std::vector<std::string> names;
    for (const Core::Units::Unit& unit : units)
        names.push_back(unit.abbreviation());
    return names;
}

std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> unitTable()
{
    const Core::Units::Registry& registry = Core::Units::Registry::Instance();
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> table;
    for (const Core::Units::Category* category : registry.categories()) {
        table.emplace_back(category->name(), category->baseUnit().abbreviation(),
            abbreviations(registry.compatibleUnits(category->baseUnit())));
    }
    return table;
}

std::vector<std::string> unitAlternatives(const std::string& unit)
{
    const Core::Units::Registry& registry = Core::Units::Registry::Instance();
    return abbreviations(registry.compatibleUnits(registry.query(unit)));
}

void registerQuantity(py::module_& m)
{
    using Core::ScalarQuantity;
    namespace Units = Core::Units;
    py::class_<ScalarQuantity>(m, "Quantity", "A number with a unit.")
        // Called through the class: an instance in the place of the value does not convert.
        .def(
            "create",
            [](double value, const std::string& unit) {
                return ScalarQuantity(value, Units::Registry::Instance().query(unit));
            },
            // The value takes the place of self: the class calls it unbound.
            py::arg("unit"), "Quantity.create(value, unit): a quantity of value in the unit.")
        .def(
            "value", [](const ScalarQuantity& quantity) { return quantity.value(); }, "The number in its unit.")
        .def(
            "unit", [](const ScalarQuantity& quantity) { return quantity.unit().abbreviation(); },
            "The unit's abbreviation.")
        .def(
            "convert",
            [](const ScalarQuantity& quantity, const std::string& unit) {
                return quantity.convertTo(Units::Registry::Instance().query(unit));
            },
            py::arg("unit"), "The quantity in another unit of its category.")
        .def(
            "convert_to_base", [](const ScalarQuantity& quantity) { return quantity.convertToBase(); },
            "The quantity in its category's base unit.");
}

/// The translator of core exception type T into the class `name` of the registered exceptions module; while none is
/// registered, into `ownClass`, the module's own class of that name, so that a script catches the error by name
/// without registering anything.
template <class T>
void registerCoreExceptionTranslator(const std::string& name, PyObject* ownClass)
{
    // Kept from the first registration for the life of the process (the module is imported once): the class stays
    // alive however the module's attribute is rebound.
    static const std::string className = name;
    static PyObject* const defaultClass = [ownClass] {
        Py_INCREF(ownClass);
        return ownClass;
    }();
    py::register_exception_translator([](std::exception_ptr pending) {
        if (!pending)
            return;
        try {
            std::rethrow_exception(pending);
        } catch (const T& error) {
            const py::object& reference = MerixpyState::Instance().exceptionsModule();
            if (!reference) {
                PyErr_SetObject(defaultClass, py::str(error.what()).ptr());
                return;
            }
            py::object module = reference();
            py::object exceptionClass = module.attr(className.c_str());
            PyErr_SetObject(exceptionClass.ptr(), py::str(error.what()).ptr());
        }
    });
}

/// Adds the module's own exception class `name`, derived from the built-in class `base`, to `m`.
PyObject* addExceptionClass(py::module_& m, const std::string& name, PyObject* base, const char* doc)
{
    const std::string qualified = "_merixpy." + name;
    py::object cls
        = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr));
    if (!cls)
        throw py::error_already_set();
    m.add_object(name.c_str(), cls);
    return cls.ptr();
}

} // namespace

namespace {

/// A time of a script as a time text holds it: finite and no longer than kLargestTimeText (either sign).
double checkedTime(double seconds, const std::string& what)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) > Core::StringUtils::kLargestTimeText)
        throw py::value_error(what + " is no time a time text can hold: it must be a finite number of at most "
            + std::to_string(static_cast<long long>(Core::StringUtils::kLargestTimeText))
            + " seconds (999999 months).");
    return seconds;
}

} // namespace

double timeStringToSeconds(const std::string& text)
{
    const double seconds = Core::StringUtils::stringToTime(fromUtf8(text), true, false);
    checkedTime(seconds, "'" + text + "'");
    return seconds >= 0.0 ? seconds : 0.0;
}

std::string secondsToTimeString(double seconds)
{
    std::ostringstream number;
    number << seconds;
    checkedTime(seconds, number.str() + " s");
    return toUtf8(
        Core::StringUtils::timeToString(seconds, Core::StringUtils::Auto, 0, Core::StringUtils::Milliseconds, 4));
}

std::pair<int, int> storedFrames(const Core::Scene& scene, std::int64_t first, std::int64_t last)
{
    // The rule every walk over frames asks when it starts (PostProcessingPass::loadFrames): asked here too, so that a
    // refused range starts no job.
    return scene.frameSynchronizer()->walkableViewFrames(first, last);
}

std::pair<int, int> storedDataFrames(const Core::Scene& scene, std::int64_t first, std::int64_t last)
{
    return scene.frameSynchronizer()->storedViewFrames(first, last);
}

void registerFileNotFoundErrorTranslator(py::module_& m, const std::string& name)
{
    // Derived from Python's own, so that `except FileNotFoundError` and `except OSError` catch it as well.
    registerCoreExceptionTranslator<Core::FileNotFoundError>(name,
        addExceptionClass(m, name, PyExc_FileNotFoundError,
            "A file or folder the engine was given does not exist; a FileNotFoundError (OSError) of Python's too."));
}

void registerInvalidFileFormatTranslator(py::module_& m, const std::string& name)
{
    // Derived from the RuntimeError these errors raised before the module had classes of its own.
    registerCoreExceptionTranslator<Core::InvalidFileError>(name,
        addExceptionClass(m, name, PyExc_RuntimeError,
            "A file the engine cannot read or trust (a damaged scene file, frame or frame record); a RuntimeError "
            "too."));
}

void registerGroupErrorTranslator(py::module_& m, const std::string& name)
{
    registerCoreExceptionTranslator<Core::GroupError>(name,
        addExceptionClass(m, name, PyExc_RuntimeError,
            "A change of an object group against its rules (add_object, remove_object); a RuntimeError too."));
}

void init_merixpy(py::module_& m, bool restrictSceneControl)
{
    moduleShared().advancedSwitch = MerixpyState::Instance().advancedPropertiesFlag();
    // A Python thread that waits inside the engine for another scene's turn lets the interpreter lock go.
    ParallelUtils::EngineTurn::setHostWait(&InterpreterWait::make);
    m.def(
        "get_version", [] { return toUtf8(Core::MerixCore::getVersion().toReleaseString()); },
        "The engine's release version (\"1.2.3\").");
    m.def(
        "get_full_version", [] { return toUtf8(Core::MerixCore::getVersion().toFullString()); },
        "The engine's release version with its build text.");
    m.def(
        "get_logfile_path",
        []() -> std::optional<std::string> {
            const QString file = Core::Log::Instance()->sessionFile();
            return file.isEmpty() ? std::nullopt : std::optional<std::string>(toUtf8(file));
        },
        "The path of this process's session log file (made now if no message has made it yet); None when the session "
        "has none: its log folder is missing or cannot be written, or the process was forked from one that had "
        "started the engine and has written no message of its own.");
    m.def(
        "get_log_dir", [] { return toUtf8(Core::StandardPaths::Instance()->logPath()); },
        "The directory of the session logs.");
    m.def(
        "set_log_dir",
        [](const std::string& dir) {
            const QString path = pathFromUtf8(dir);
            // A file (or a FIFO, a device) where the folder should be takes no log: refused, the log stays where it is.
            const QFileInfo place(path);
            if (place.exists() && !place.isDir())
                throw py::value_error("set_log_dir: \"" + dir + "\" is no folder; the session log stays in \""
                    + toUtf8(Core::StandardPaths::Instance()->logPath()) + "\".");
            Core::StandardPaths::Instance()->setCustomLogDir(path);
            Core::Log::Instance()->updateLogfileName();
        },
        py::arg("directory"),
        "Writes the next session log into this directory (made when missing); ValueError for a path that is no "
        "folder.");
    m.def(
        "set_default_scene_dir", [](const std::string& dir) { MerixpyState::Instance().setDefaultSceneDir(dir); },
        py::arg("directory"),
        "The directory in which new_scene places new scenes (made by it when missing); ValueError for an empty path.");
    m.def(
        "get_default_scene_dir", [] { return MerixpyState::Instance().defaultSceneDir(); },
        "The directory in which new_scene places new scenes.");
    m.def(
        "set_progress_line", [](std::optional<bool> enabled) { setProgressLineEnabled(enabled); }, py::arg("enabled"),
        "Whether simulate, post_process, render and the exports and imports called without a status callback print "
        "a progress line on standard error; None returns to the default: on, unless the environment setting "
        "MERIX_PROGRESS is 0. A status callback replaces the line.");
    m.def("progress_line_enabled", &progressLineEnabled,
        "Whether jobs without a status callback print the progress line.");
    m.def(
        "allow_advanced_properties", [](bool advanced) { MerixpyState::Instance().allowAdvancedProperties(advanced); },
        py::arg("advanced") = true, "Shows (or hides) the advanced settings of objects to metautil.");
    m.def(
        "advanced_properties", [] { return MerixpyState::Instance().advancedProperties(); },
        "Whether metautil shows the advanced settings.");
    m.def("connect_objects", &connectObjects, py::arg("output_object"), py::arg("input_object"), py::arg("output_slot"),
        py::arg("input_slot"),
        "Connects an output slot of the first object to an input slot of the second; ValueError when "
        "refused." MERIXPY_VIEWS_REFUSAL_DOC);
    m.def("disconnect_objects", &disconnectObjects, py::arg("output_object"), py::arg("input_object"),
        py::arg("output_slot"), py::arg("input_slot"),
        "Disconnects an output slot of the first object from an input slot of the second; ValueError for a slot "
        "either object lacks and for objects of two scenes, RuntimeError when the two slots are not "
        "connected." MERIXPY_VIEWS_REFUSAL_DOC);
    m.def("time_string_to_seconds", &timeStringToSeconds, py::arg("text"),
        "The seconds of a duration text such as \"1m:30s\" (0 for a negative one); ValueError for a text without "
        "units and for a time that is not finite or longer than 999999 months.");
    m.def("seconds_to_time_string", &secondsToTimeString, py::arg("seconds"),
        "The duration text of a number of seconds (\"2m:5s:250ms\"); ValueError for a time that is not finite or "
        "longer than 999999 months.");
    if (!restrictSceneControl) {
        m.def(
            "new_scene", [] { return ObjectArg<PythonSceneManager> { MerixpyState::Instance().createSceneManager() }; },
            "A manager of a new scene in the default scene directory; starts the engine when no prepare_core and "
            "bootstrap_core ran. RuntimeError naming the folder and the cause when no scene can be kept there.");
        m.def(
            "load_scene",
            [](const std::string& path, bool flag) {
                return ObjectArg<PythonSceneManager> { MerixpyState::Instance().createSceneManager(path, flag) };
            },
            py::arg("path"), py::arg("without_initialization"),
            "A manager of the scene file at path; with without_initialization its objects are not initialised and "
            "no statistics are read. FileNotFoundError for a file that does not exist, InvalidFileFormat (with the "
            "reasons) for one that cannot be opened. Other threads run while the scene is read; a Ctrl-C stops the "
            "reading and raises KeyboardInterrupt with no scene left open.");
        m.def(
            "close_scene",
            [](ObjectArg<PythonSceneManager> manager) {
                MerixpyState::Instance().removeSceneManager(&manager.required("manager"));
            },
            py::arg("manager"),
            "Closes the manager's scene (which frees its folder; a scene never saved takes its folder with it). "
            "ValueError for a manager closed already, RuntimeError while a job runs on the scene; nothing is closed "
            "then." MERIXPY_VIEWS_REFUSAL_DOC);
    }
    registerSceneManager(m, restrictSceneControl);
    registerSceneClasses(m);
    registerBufferClasses(m);
    registerQuantity(m);
    m.def("unit_table", &unitTable, "Every unit category as (name, base unit, units).");
    m.def("unit_alternatives", &unitAlternatives, py::arg("unit"),
        "The units of the same category as this unit; ValueError for a unit that is not registered.");
    registerFileNotFoundErrorTranslator(m, "FileNotFoundError");
    registerInvalidFileFormatTranslator(m, "InvalidFileFormat");
    registerGroupErrorTranslator(m, "GroupError");
    m.def(
        "set_exceptions_module",
        [](WeakReference reference) { MerixpyState::Instance().setExceptionsModule(std::move(reference.reference)); },
        py::arg("module_reference"),
        "Registers (as a weakref.ref, kept alive by the script) a module whose FileNotFoundError, InvalidFileFormat "
        "and GroupError the engine's file and group errors raise instead of this module's own classes.");
}

namespace {

void cleanup()
{
    MerixpyState::Instance().closeSceneManagers();
}

PyObject* createModule()
{
    static PyModuleDef definition {};
    auto m = py::module_::create_extension_module("_merixpy", nullptr, &definition);
    m.attr("__doc__") = "Python bindings for Calvento";
    m.def(
        "set_resource_path", [](const std::string& path) { MerixpyState::Instance().setResourcePath(path); },
        py::arg("path"), "The directory of the engine's run-time libraries; read by the next prepare_core.");
    m.def(
        "prepare_core", [] { MerixpyState::Instance().prepareCore(); },
        "Initialises the process settings (threads: the machine's, or OMP_NUM_THREADS) and the Qt application; "
        "optional, the first scene does it.");
    m.def(
        "bootstrap_core", [] { MerixpyState::Instance().bootstrapCore(); },
        "Starts the engine and prints its log in the script's output; optional, the first scene does it.");
    init_merixpy(m, false);
    // `from _merixpy import *` leaves the name FileNotFoundError to Python's own class: a script's `except
    // FileNotFoundError` then catches the module's as well (a subclass of it), and still every other missing file.
    py::list names;
    for (const auto& entry : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const std::string name = py::str(entry.first);
        if (!name.empty() && name.front() != '_' && name != "FileNotFoundError")
            names.append(entry.first);
    }
    m.attr("__all__") = names;
    m.add_object("_cleanup", py::capsule(&cleanup));
    // At exit, while other threads can still take the interpreter lock: runs of daemon threads stop at their next
    // step before the clean-up deletes their scenes.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { MerixpyState::Instance().endInterpreterWork(); }));
    return m.release().ptr();
}

} // namespace

} // namespace Merix::merixpy

// Written out rather than generated: the module checks the interpreter's version itself and turns every
// failure of the registration into ImportError.
extern "C" PYBIND11_EXPORT PyObject* PyInit__merixpy()
{
    using namespace Merix::merixpy;
    if (auto error = interpreterVersionError(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION)) {
        PyErr_SetString(PyExc_ImportError, error->c_str());
        return nullptr;
    }
    try {
        return createModule();
    } catch (py::error_already_set& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
