#pragma once

// Declarations shared by the translation units of the module; only they include it.

#include "utf8_text.h"

#include <pybind11/pybind11.h>

#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;

namespace Merix::Core {
class Node;
class Object;
class Scene;
} // namespace Merix::Core

namespace Merix::merixpy {

/// Texts between Python and the core are UTF-8.
inline std::string toUtf8(const QString& text)
{
    return text.toStdString();
}

inline QString fromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Adds `function` to the class as an instance method, as pybind11's class_::def does, with its argument
/// names, defaults and docstring in `extra`.
template <class F, class... Extra>
void addMethod(pybind11::handle cls, const char* name, F&& function, const Extra&... extra)
{
    pybind11::cpp_function method(std::forward<F>(function), pybind11::name(name), pybind11::is_method(cls),
        pybind11::sibling(pybind11::getattr(cls, name, pybind11::none())), extra...);
    pybind11::setattr(cls, name, method);
}

/// The getter of a read-only property as a method of `cls`, so that its signature names "self" (pybind11 marks
/// a getter as a method only after it made its signature).
template <class F>
pybind11::cpp_function getter(pybind11::handle cls, F&& function)
{
    return pybind11::cpp_function(std::forward<F>(function), pybind11::is_method(cls));
}

/// The docstrings' words for the views refusal (buffer_views.h), appended to the docstring of every call that
/// refuses while views of the scene's particle data live; a macro, so that literals take it at compile time.
#define MERIXPY_VIEWS_REFUSAL_DOC                                                                                      \
    " RuntimeError \"Buffer views of this scene are still in use; release them first: ...\" while a BufferSetRef, a "  \
    "Buffer or a NumPy array made from _bufferset lives; nothing changes then."

/// The largest frame number a scene can hold.
inline constexpr std::int64_t kLastFrame = std::numeric_limits<std::int32_t>::max();

/// A frame argument of a script, the one type of every frame parameter of the module (`frame`, `first`, `last`): any
/// Python int is taken (a float, a text or None is no frame: TypeError), so that the call's own rule names a frame it
/// refuses (IndexError for one not stored, below 0 or beyond 2147483647, ValueError for a range beside the scene's
/// frames) instead of the argument conversion's "incompatible function arguments". An int beyond 64 bits lies beyond
/// every frame and raises IndexError naming it at once.
struct FrameArg
{
    std::int64_t value = 0;
    operator std::int64_t() const { return value; }
};

/// A single frame number of a script as the engine holds it, an int: a negative one or one beyond 2147483647 raises
/// IndexError naming it, as a run over it does.
inline int checkedFrame(std::int64_t frame)
{
    if (frame > kLastFrame)
        throw pybind11::index_error("Frame " + std::to_string(frame) + " is beyond the last frame a scene can hold, "
            + std::to_string(kLastFrame) + ".");
    if (frame < 0)
        throw pybind11::index_error(
            "Frame " + std::to_string(frame) + " lies before frame 0, the first frame a scene can hold.");
    return static_cast<int>(frame);
}

/// Registers every module function, class and exception translator after the start-up functions. With
/// `restrictSceneControl` the scene functions "new_scene", "load_scene" and "close_scene" are left out.
void init_merixpy(pybind11::module_& m, bool restrictSceneControl);
/// The classes of the scene object types, "QObject" to "StatisticResource", with their properties.
void registerSceneClasses(pybind11::module_& m);
/// "SceneManager"; with `restrictSceneControl` the saving, reset and reload methods are left out.
void registerSceneManager(pybind11::module_& m, bool restrictSceneControl);
/// "MetaUtil", and on "JXObject" its read-only attribute "metautil".
void registerMetaUtil(pybind11::module_& m, pybind11::class_<Core::Object, QObject>& objectClass);
/// "Buffer", "BufferSetRef" and "BufferSet".
void registerBufferClasses(pybind11::module_& m);

// The methods of the scene object classes, each added right after its class.
/// "JXObject": the statistics methods that take any object.
void registerObjectMethods(pybind11::handle cls);
/// "JXNode": connections, keyframes and presets, then on "JXObject" the statistics methods that need a node,
/// then on "JXNode" times and frames.
void registerNodeMethods(pybind11::handle cls, pybind11::handle objectClass);
/// "Scene": find_object, delete_object, get_available_object_names, create_object.
void registerSceneMethods(pybind11::handle cls);
/// "Scene": collider and rigid_body_world (after "find_object").
void registerSceneColliderMethod(pybind11::handle cls);
/// "SphRigid": raycast.
void registerRigidActionMethods(pybind11::handle cls);
/// "LiquidSolver": set_scramble_neighbor_list_seed.
void registerLiquidSolverSeedMethod(pybind11::handle cls);
/// "Scene": import_mesh, view_frame_range (after "object_names").
void registerSceneFrameMethods(pybind11::handle cls);
/// "Group": add_object, remove_object, list_sub_objects.
void registerGroupMethods(pybind11::handle cls);
/// "Spatial": transform.
void registerSpatialMethods(pybind11::handle cls);
/// "SphRigid": ensight_exportable_data, export_sample_data_to_ensight, export_sample_data_to_csv, _bufferset,
/// compute_system, reset_pivot, apply_connected_point_cloud.
void registerSphRigidMethods(pybind11::handle cls);
/// "ParticleFluid": ensight_exportable_data, export_sample_data_to_ensight, export_sample_data_to_csv, _bufferset.
void registerParticleFluidMethods(pybind11::handle cls);
/// "Pathlines": get_line_data.
void registerPathlinesMethods(pybind11::handle cls);
/// "PointCloudResource": import_from_csv.
void registerPointCloudMethods(pybind11::handle cls);
/// "FloatFieldWrapper": get_projected_value.
void registerFieldWrapperMethods(pybind11::handle cls);
/// "CarSuspensionModel": position_base_transform.
void registerCarSuspensionMethods(pybind11::handle cls);
/// "MerixRenderer": render_connected_cameras, render (after "Camera", which their signatures name).
void registerRendererMethods(pybind11::handle cls);
/// "LiquidSolver": compute_surface_particles.
void registerLiquidSolverMethods(pybind11::handle cls);
/// "AirFlow" and "AccelerationField": import_from_csv (a CSV table into the field's sample file).
void registerVectorFieldImportMethod(pybind11::handle cls);
/// "StatisticResource": importStats.
void registerStatisticResourceMethods(pybind11::handle cls);

/// The index of the object's visible property with this scripting name or, failing that, this property name;
/// -1 for none.
int findPropertyIndex(const Core::Object& object, const std::string& name);
/// The property name of the visible property with this scripting or property name; `name` itself for none.
std::string propertyNameOf(const Core::Object& object, const std::string& name);
/// The scripting names of the object's visible settings (metautil's property_names).
std::vector<std::string> settingNames(const Core::Object& object);

/// "the scene "<its scene file>"", or "no scene" for null: how messages name a scene.
std::string sceneText(const Core::Scene* scene);
/// Raises ValueError when `object` is no object of `scene`: "<action>: "<name>" is an object of the scene "<its
/// file>", not of the scene "<file of scene>".". A link into another scene would go when that scene closes, and its
/// data would be reached without that scene's hold.
void requireObjectOf(const Core::Scene* scene, const Core::Node& object, const std::string& action);

/// The text's time in seconds, raised to 0 when negative; ValueError for a text without units, a malformed one and
/// one whose time is not finite ("nan s") or too long. time_string_to_frame reads its text so too.
double timeStringToSeconds(const std::string& text);
/// The time text of a number of seconds ("2m:5s:250ms"), UTF-8. A time that is not finite or longer than
/// Core::StringUtils::kLargestTimeText: ValueError.
std::string secondsToTimeString(double seconds);
/// The view frames first..last of an export or a rendering as the scene's frame loops take them
/// (SceneHandler::walkableViewFrames), asked before the job starts: clamped to the frames of the scene (an info line
/// tells of the clamp), those it stored, or from 0 to its simulation end when it stores none. A range wholly beside
/// them and a reversed range: ValueError naming them; a frame beyond 2147483647: IndexError.
std::pair<int, int> storedFrames(const Core::Scene& scene, std::int64_t first, std::int64_t last);
/// storedFrames of an export of a liquid's particles (SceneHandler::storedViewFrames): a scene that stores no frame
/// has none to export (ValueError).
std::pair<int, int> storedDataFrames(const Core::Scene& scene, std::int64_t first, std::int64_t last);
/// The folder of the node type's presets: the resource path, "/ObjectPresets/", the name of the node's
/// factory (its own object name without one) and "/"; nothing is checked or created.
QString presetDirectory(const Core::Node& node);

/// The import error for the interpreter's version text, or nothing when the module may load: only the
/// major and minor number of the version the module was built for are accepted.
inline std::optional<std::string> interpreterVersionError(const char* versionText, int builtMajor, int builtMinor)
{
    int major = 0;
    int minor = 0;
    if (std::sscanf(versionText, "%i.%i", &major, &minor) != 2)
        return std::string("Can't parse Python version.");
    if (major == builtMajor && minor == builtMinor)
        return std::nullopt;
    char message[160];
    std::snprintf(message, sizeof message,
        "Python version mismatch: module was compiled for version %i.%i, while the interpreter is running version "
        "%i.%i.",
        builtMajor, builtMinor, major, minor);
    return std::string(message);
}

/// The core's FileNotFoundError, InvalidFileError and GroupError as the class `name` of the exceptions module the
/// script registered (set_exceptions_module); while none is, as the class `name` each adds to `m`: a subclass of
/// Python's FileNotFoundError for the first, of RuntimeError for the other two.
void registerFileNotFoundErrorTranslator(pybind11::module_& m, const std::string& name);
void registerInvalidFileFormatTranslator(pybind11::module_& m, const std::string& name);
void registerGroupErrorTranslator(pybind11::module_& m, const std::string& name);

} // namespace Merix::merixpy

namespace pybind11::detail {

template <>
struct type_caster<Merix::merixpy::FrameArg>
{
    PYBIND11_TYPE_CASTER(Merix::merixpy::FrameArg, const_name("int"));

    bool load(handle source, bool)
    {
        // Python's own ints and what converts to one exactly (__index__); a float would be rounded.
        if (!source || PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr()))
            return false;
        const auto number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!number) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long frame = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0) {
            const std::string shown = str(number);
            throw index_error(overflow > 0
                    ? "Frame " + shown + " is beyond the last frame a scene can hold, "
                        + std::to_string(Merix::merixpy::kLastFrame) + "."
                    : "Frame " + shown + " lies before frame 0, the first frame a scene can hold.");
        }
        if (frame == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.value = frame;
        return true;
    }

    static handle cast(const Merix::merixpy::FrameArg& frame, return_value_policy, handle)
    {
        return PyLong_FromLongLong(frame.value);
    }
};

} // namespace pybind11::detail
