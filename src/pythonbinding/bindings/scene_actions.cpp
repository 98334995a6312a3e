// Direct actions on single scene object classes: the scene's collider, the liquid's neighbour-list scramble
// seed, a solid's ray cast, the path lines' line data, a planar field's value at a point, the placement of
// a car suspension's transform group, the point cloud's CSV import as a progress job and the CSV import of
// the air flow and the acceleration field.

#include "bindings.h"
#include "buffer_views.h"
#include "joined_thread.h"
#include "merixpy_state.h"
#include "object_handles.h"
#include "progress_worker.h"

#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/point_cloud_resource.h"
#include "core/objects/transform_group.h"
#include "core/scene/scene.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/pathlines.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/collider.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

using Vec3 = std::tuple<float, float, float>;

/// Prints the log lines queued while the calling thread waited, also when the wait ends with an error.
struct QueuedLinesPrinter
{
    QueuedLinesPrinter() = default;
    QueuedLinesPrinter(const QueuedLinesPrinter&) = delete;
    QueuedLinesPrinter& operator=(const QueuedLinesPrinter&) = delete;
    ~QueuedLinesPrinter() { flushQueuedLogLines(); }
};

float raycast(ObjectArg<SphRigid> self, const Vec3& origin, const Vec3& direction)
{
    SphRigid& rigid = self.required();
    Math::vec3f dir(std::get<0>(direction), std::get<1>(direction), std::get<2>(direction));
    const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (length > 0.0f)
        dir = Math::vec3f(dir[0] / length, dir[1] / length, dir[2] / length);
    const Ray ray(Math::vec3f(std::get<0>(origin), std::get<1>(origin), std::get<2>(origin)), dir);
    const QueuedLinesPrinter printer;
    // The cast opens its own OpenMP region, which must not nest in a region of the caller.
    return runOnJoinedThread([&] { return rigid.raycastSlow(ray); });
}

Math::vec3f toVec3f(const Vec3& value)
{
    return Math::vec3f(std::get<0>(value), std::get<1>(value), std::get<2>(value));
}

/// The path lines' line data as a "BufferSet" that Python owns.
std::unique_ptr<OwningBufferSetWrapper> lineData(ObjectArg<Pathlines> self)
{
    Pathlines& pathlines = self.required();
    MerixpyState::Instance();
    return std::make_unique<OwningBufferSetWrapper>(pathlines.getLineData(), moduleShared().advancedSwitch);
}

/// The field's value at the point projected onto its plane; `fallback` where the field holds none.
float projectedValue(ObjectArg<DataFieldWrapper<float>> self, const Vec3& position, float fallback)
{
    float value = fallback;
    self.required().getValueAt(toVec3f(position), &value);
    return value;
}

/// Reads the CSV file into the point cloud on the progress worker (pybind11 turns the separator text into its one
/// byte, or refuses it); an error of the import is raised after the job has ended.
void importPointCloud(
    ObjectArg<PointCloudResource> self, const std::string& path, char byte, py::function cancel, py::object status)
{
    PointCloudResource& cloud = self.required();
    Scene* scene = cloud.scene();
    const int threads = scene ? scene->threadInformation().threads() : OMP::get_max_threads();
    const QString file = pathFromUtf8(path);
    // The job runs while this call waits for it, so it may refer to the call's values.
    const std::function<void(ProgressInterface*)> job
        = [&cloud, &file, byte](ProgressInterface* progress) { cloud.importFromCSV(file, progress, byte); };
    progressInterfaceAsyncWorker(std::move(cancel), std::move(status), job, threads, "Point cloud import", scene);
}

/// The field's CSV import as a job on the progress worker, in the engine's turn and with the thread count of the
/// field's scene; errors of the import reach the script after the job.
template <class Field>
void importFromCsv(ObjectArg<Field> self, const std::string& path, char separator,
    const std::vector<std::string>& columns, py::function cancel, py::object status)
{
    Field& field = self.required();
    field.currentSceneState();
    const int threads = field.scene()->threadInformation().threads();
    const QString file = pathFromUtf8(path);
    progressInterfaceAsyncWorker(
        std::move(cancel), std::move(status),
        [&](ProgressInterface* progress) { field.importFromCSV(file, progress, separator, columns); }, threads,
        "CSV import", field.scene());
}

} // namespace

void registerPointCloudMethods(py::handle cls)
{
    addMethod(cls, "import_from_csv", &importPointCloud, py::arg("path"), py::arg("separator"), py::arg("cancel"),
        py::arg("status"),
        "Reads the CSV file (one-character separator) into the point cloud and caches it beside the scene; "
        "cancel() is asked every 0.2 s, status(percent, line, done) told unless None.");
}

void registerVectorFieldImportMethod(py::handle cls)
{
    const char* help = "Imports the CSV table at path (cells split at separator) into the field's sample file beside "
                       "it, \"<name>.mxtensor\", and makes that the field's data file. columns names the x, y and z "
                       "position columns, then the x, y and z vector columns. Runs as a job: cancel() is asked "
                       "whether to stop, status receives the progress (or is None).";
    const auto add = [&](auto function) {
        addMethod(cls, "import_from_csv", function, py::arg("path"), py::arg("separator"), py::arg("columns"),
            py::arg("cancel"), py::arg("status"), help);
    };
    if (py::cast<std::string>(cls.attr("__name__")) == "AirFlow")
        add(&importFromCsv<AirFlow>);
    else
        add(&importFromCsv<AccelerationField>);
}

void registerPathlinesMethods(py::handle cls)
{
    addMethod(cls, "get_line_data", &lineData, "The path lines as a BufferSet.");
}

void registerFieldWrapperMethods(py::handle cls)
{
    addMethod(cls, "get_projected_value", &projectedValue, py::arg("position"), py::arg("fallback"),
        "The field's value projected at the (x, y, z) position; fallback outside the field.");
}

void registerCarSuspensionMethods(py::handle cls)
{
    addMethod(
        cls, "position_base_transform",
        [](ObjectArg<CarSuspensionModel> self, ObjectArg<TransformGroup> group, const Vec3& position) {
            CarSuspensionModel& model = self.required();
            model.repositionParentTransform(&group.required("transform_group"), toVec3f(position));
        },
        py::arg("transform_group"), py::arg("position"),
        "Moves the transform group so that the suspension's base lies at the (x, y, z) position.");
}

void registerSceneColliderMethod(py::handle cls)
{
    addMethod(
        cls, "collider",
        [](ObjectArg<Scene> self) {
            // As the object itself: its own class when the collider's type has one, else "JXObject".
            return toPython(static_cast<Object*>(self.required().collider()));
        },
        "The scene's collider object; None before it exists.");
    addMethod(
        cls, "rigid_body_world",
        [](ObjectArg<Scene> self) {
            const RigidManager* rigids = self.required().rigidManager();
            return toPython(static_cast<Object*>(rigids ? rigids->rigidBodyWorld() : nullptr));
        },
        "The scene's rigid-body world, whose settings (its \"friction model\", the contact solve's) metautil reads "
        "and writes and the scene file keeps; None before it exists.");
}

void registerRigidActionMethods(py::handle cls)
{
    addMethod(cls, "raycast", &raycast, py::arg("origin"), py::arg("direction"),
        "The distance along the ray from origin in direction to the solid's surface.");
}

void registerLiquidSolverSeedMethod(py::handle cls)
{
    addMethod(
        cls, "set_scramble_neighbor_list_seed",
        [](ObjectArg<SphLiquidSolver> self, std::uint64_t seed) { self.required().setScrambleSeed(seed); },
        py::arg("seed"), "The seed of the neighbour-list scrambling.");
}

} // namespace Merix::merixpy
