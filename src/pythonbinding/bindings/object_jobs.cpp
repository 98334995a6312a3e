// The methods of solids and fluids that export or view their particles: EnSight and CSV exports over a range of
// frames as progress jobs, views of their buffer sets, and the solid and liquid actions scripts call directly;
// and the renderer's image sequences, rendered as progress jobs too.

#include "bindings.h"
#include "buffer_views.h"
#include "object_handles.h"
#include "progress_worker.h"
#include "python_scene_manager.h"

#include "core/io/ensight_export.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/merix_renderer.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

constexpr const char* kCsvExportTitle = "Exporting data to CSV file";

Scene& sceneOf(const Node& node)
{
    node.currentSceneState();
    return *node.scene();
}

using CsvItem = Storage::StorageItem<Storage::ViewFramePathValues>;

QString framePath(const CsvItem& item, int frame)
{
    Storage::ViewFramePathValues values;
    values.frame = frame;
    return item.absolutePath(values);
}

/// Walks the frames first..last through a post-processing pass of the node's scene and calls `perFrame` with
/// each. The CSV folder exists afterwards even when no frame is walked; the pass is closed also when a frame
/// fails, so the scene shows its former frame and saves frames as before.
void exportFrames(Node& node, const CsvItem& item, int first, int last, const std::function<void(int)>& perFrame,
    ProgressInterface* progress)
{
    // The pass first: it refuses (live views of the columns) before anything is made.
    SceneHandler::PostProcessor pass(sceneOf(node).sceneHandler(), false);
    FileSystemHelper::ensureDirForFile(framePath(item, 0));
    try {
        pass.loadFrames(QString::fromLatin1(kCsvExportTitle), first, last, perFrame, progress);
    } catch (...) {
        pass.finish();
        throw;
    }
    pass.finish();
}

/// Runs `job` on the progress worker in the engine's turn of the node's scene, with the scene's thread count, `label`
/// naming it on the progress line; the cancellation report is not used. The job holds the scene until it has ended;
/// the calls below hold it from their start too (BusySceneMark), so that the frames they clamp and the samplings they
/// make stay as they are until the job has used them.
void runJob(const Node& node, const char* label, py::function cancel, py::object status,
    const std::function<void(ProgressInterface*)>& job)
{
    Scene& scene = sceneOf(node);
    const int threads = scene.threadInformation().threads();
    progressInterfaceAsyncWorker(std::move(cancel), std::move(status), job, threads, label, &scene);
}

/// The names of `names` that EnSight exports, in their order.
std::vector<std::string> ensightSupported(const std::vector<std::string>& names)
{
    std::vector<std::string> supported;
    for (const std::string& name : names)
        if (EnsightExport::isVariableBufferSupported(name))
            supported.push_back(name);
    return supported;
}

/// `names` in double quotation marks, separated by commas.
QString quotedList(const std::vector<std::string>& names)
{
    QStringList quoted;
    for (const std::string& name : names)
        quoted << QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"');
    return quoted.join(QStringLiteral(", "));
}

/// The exporter's names of `names`: each matched, whatever its case, to one of `exportable` (those the object
/// exports); "Position" (the geometry carries it) and "ID" with element ids (the element ids carry it) are taken and
/// need no variable. A name that matches none is refused by name, with the names the object exports, before anything
/// is written: an export without a variable that was asked for would look whole.
std::vector<std::string> ensightVariables(const Physical& object, const std::vector<std::string>& exportable,
    const std::vector<std::string>& names, bool elementIds)
{
    const auto same = [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
    };
    std::vector<std::string> variables;
    std::vector<std::string> unknown;
    for (const std::string& name : names) {
        const auto match = std::find_if(
            exportable.begin(), exportable.end(), [&](const std::string& known) { return same(known, name); });
        if (match != exportable.end()) {
            if (std::find(variables.begin(), variables.end(), *match) == variables.end())
                variables.push_back(*match);
        } else if (!same(name, "Position") && !(elementIds && same(name, "ID"))) {
            unknown.push_back(name);
        }
    }
    if (!unknown.empty())
        throwCritical<std::invalid_argument>(
            QStringLiteral("The EnSight export of \"%1\" has no variable %2: it exports %3 (in any case), the "
                           "geometry \"Position\" and, with element_ids True, \"ID\".")
                .arg(object.objectName(), quotedList(unknown),
                    exportable.empty() ? QStringLiteral("no variable") : quotedList(exportable))
                .toStdString());
    return variables;
}

/// The EnSight export of `object` on the progress worker, of the variables `ensightVariables` takes from `variables`.
/// A failed export reaches the script as the error the exporter logged.
void exportEnsight(Physical& object, const std::vector<std::string>& exportable, FrameArg firstFrame,
    FrameArg lastFrame, const std::string& directory, bool perNode, bool elementIds,
    const std::vector<std::string>& variables, py::function cancel, py::object status)
{
    const QString folder = pathFromUtf8(directory);
    int first = 0;
    int last = 0;
    // Plain values, not a structured binding: the job's lambda takes them by reference. A liquid's particles are
    // its stored frames; a solid's samples exist on the timeline of a scene that never ran too.
    std::tie(first, last) = dynamic_cast<const ParticleSolver*>(&object)
        ? storedDataFrames(sceneOf(object), firstFrame, lastFrame)
        : storedFrames(sceneOf(object), firstFrame, lastFrame);
    const std::vector<std::string> names = ensightVariables(object, exportable, variables, elementIds);
    runJob(object, "EnSight export", std::move(cancel), std::move(status), [&](ProgressInterface* progress) {
        if (progress)
            progress->setProgressRange(first, last);
        EnsightExport exporter(object.objectName(), &object);
        exporter.m_exportIds = elementIds;
        exporter.m_perNode = perNode;
        for (const std::string& name : names)
            exporter.addVariable(name);
        if (!exporter.writeFilesAllFrames(sceneOf(object).sceneHandler(), first, last, folder, progress)) {
            // A folder that is not there is a missing file to a script, as a missing scene file is.
            if (!QFileInfo::exists(folder))
                throw FileNotFoundError(exporter.lastError());
            throw std::runtime_error(exporter.lastError());
        }
    });
}

/// The names of the solid's columns that an EnSight export writes, from its current sampling.
std::vector<std::string> solidEnsightNames(const SphRigid& solid)
{
    std::vector<std::string*> ids;
    solid.getExportableBufferIds(ids);
    std::vector<std::string> names;
    for (const std::string* id : ids)
        names.push_back(*id);
    return ensightSupported(names);
}

std::vector<std::string> fluidEnsightNames(const ParticleSolver& solver)
{
    std::vector<std::string> names;
    solver.getExportableBufferIds(&names);
    return ensightSupported(names);
}

std::vector<std::string> solidEnsightData(ObjectArg<SphRigid> self)
{
    // The columns of the sampling an export would write.
    SphRigid& solid = self.required();
    solid.regenerateParticles(false);
    return solidEnsightNames(solid);
}

std::vector<std::string> fluidEnsightData(ObjectArg<ParticleSolver> self)
{
    return fluidEnsightNames(self.required());
}

void exportSolidEnsight(ObjectArg<SphRigid> self, FrameArg first, FrameArg last, const std::string& directory,
    bool perNode, bool elementIds, const std::vector<std::string>& variables, py::function cancel, py::object status)
{
    SphRigid& solid = self.required();
    const BusySceneMark hold(solid.scene());
    // Refused before the solid samples its whole surface anew under live views.
    sceneOf(solid).frameSynchronizer()->refuseWhileColumnsViewed();
    // A dynamically sampled solid exports its whole surface, not only the cells near a liquid.
    const SphRigid::WholeSurfaceScope surface(solid);
    exportEnsight(solid, solidEnsightNames(solid), first, last, directory, perNode, elementIds, variables,
        std::move(cancel), std::move(status));
}

void exportFluidEnsight(ObjectArg<ParticleSolver> self, FrameArg first, FrameArg last, const std::string& directory,
    bool perNode, bool elementIds, const std::vector<std::string>& variables, py::function cancel, py::object status)
{
    ParticleSolver& solver = self.required();
    const BusySceneMark hold(solver.scene());
    exportEnsight(solver, fluidEnsightNames(solver), first, last, directory, perNode, elementIds, variables,
        std::move(cancel), std::move(status));
}

void exportSolidCsv(ObjectArg<SphRigid> self, FrameArg firstFrame, FrameArg lastFrame, bool objectSpace,
    py::function cancel, py::object status)
{
    SphRigid& solid = self.required();
    const BusySceneMark hold(solid.scene());
    int first = 0;
    int last = 0;
    std::tie(first, last) = storedFrames(sceneOf(solid), firstFrame, lastFrame);
    // The export walks frames into the columns: refused under live views before the solid samples anew.
    sceneOf(solid).frameSynchronizer()->refuseWhileColumnsViewed();
    // The solid's CSV writer refuses a dynamic sampling at every frame; said before any folder or file is made.
    if (solid.usesLazySampling())
        throwCritical<std::runtime_error>(
            "Rigid particle CSV export is currently not supported when using dynamic sampling! \""
            + toUtf8(solid.objectName()) + "\" samples dynamically: switch its setting \"dynamic sampling\" off "
            + "(allowLazySampling) to export its samples, or export them with export_sample_data_to_ensight.");
    solid.regenerateParticles(false);
    // Said once, before the frames each say that they wrote nothing.
    std::vector<std::string*> exportable;
    solid.getExportableBufferIds(exportable);
    if (exportable.empty())
        qWarning().noquote() << QStringLiteral("%1: its samples carry no values that the CSV export writes (their "
                                               "thermal values, which its thermodynamics or a thermal sensor records, "
                                               "or their per-frame data): no CSV file is written for them.")
                                    .arg(solid.objectName());
    runJob(solid, "CSV export", std::move(cancel), std::move(status), [&](ProgressInterface* progress) {
        const CsvItem& item = *solid.csvItem();
        exportFrames(
            solid, item, first, last,
            [&](int frame) {
                std::vector<std::string*> ids;
                solid.getExportableBufferIds(ids);
                // The writer refuses a dynamic sampling with its own message.
                if (ids.empty() && !solid.usesLazySampling()) {
                    qInfo() << solid.objectName() << ": No exportable sample data for frame " << frame << ".";
                    return;
                }
                solid.writeParticlesToCSV(framePath(item, frame), objectSpace);
            },
            progress);
    });
}

void exportFluidCsv(
    ObjectArg<ParticleSolver> self, FrameArg firstFrame, FrameArg lastFrame, py::function cancel, py::object status)
{
    ParticleSolver& solver = self.required();
    const BusySceneMark hold(solver.scene());
    int first = 0;
    int last = 0;
    std::tie(first, last) = storedDataFrames(sceneOf(solver), firstFrame, lastFrame);
    runJob(solver, "CSV export", std::move(cancel), std::move(status), [&](ProgressInterface* progress) {
        const CsvItem& item = *solver.csvStorageItem();
        exportFrames(
            solver, item, first, last, [&](int frame) { solver.writeParticlesToCSV(framePath(item, frame)); },
            progress);
    });
}

/// The manager of `owner`'s scene, on whose use of the scene's data its views count: the scene's close and every call
/// that frees or moves its particles are refused while they live. The manager of another scene, or one that was
/// closed, is refused: counted there, the views would not keep the owner's scene from freeing their memory.
PythonSceneManager& managerOfViews(ObjectArg<PythonSceneManager> managerArg, const Node& owner)
{
    PythonSceneManager& manager = managerArg.required("manager");
    const Scene* scene = manager.currentScene();
    if (scene != owner.scene())
        throw std::invalid_argument("_bufferset: \"manager\" holds " + sceneText(scene) + ", but \""
            + toUtf8(owner.objectName()) + "\" is an object of " + sceneText(owner.scene())
            + ": pass the manager of its own scene.");
    return manager;
}

/// A view of `set` owned by `owner`, counted on the manager's use of the scene's data.
std::unique_ptr<BufferSetRefWrapper> viewOf(const BufferSet* set, PythonSceneManager& manager, QObject* owner)
{
    // Views are writable: scripts change the scene's own columns in place.
    return std::make_unique<BufferSetRefWrapper>(
        const_cast<BufferSet*>(set), manager.bufferUse(), moduleShared().advancedSwitch, owner);
}

/// (views, lazy): each view is handed to Python in order; a view that does not convert drops the list.
py::tuple viewsResult(std::vector<std::unique_ptr<BufferSetRefWrapper>> views, bool lazy)
{
    py::list list;
    for (auto& view : views)
        list.append(py::cast(std::move(view), py::return_value_policy::take_ownership));
    return py::make_tuple(std::move(list), lazy);
}

py::tuple solidBufferSets(ObjectArg<SphRigid> self, ObjectArg<PythonSceneManager> managerArg)
{
    SphRigid& solid = self.required();
    PythonSceneManager& manager = managerOfViews(managerArg, solid);
    std::vector<std::unique_ptr<BufferSetRefWrapper>> views;
    if (solid.usesLazySampling()) {
        const UniformRigidSampling* sampling = solid.getUniformSamplingForLevel(0);
        // The count is read again after each cell: building a view must not run past a shrunk sampling.
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i)
            views.push_back(viewOf(sampling->getSubsampling(i)->particlesConst(), manager, &solid));
        return viewsResult(std::move(views), true);
    }
    views.push_back(viewOf(solid.singularSubsampling(false)->particlesConst(), manager, &solid));
    return viewsResult(std::move(views), false);
}

py::tuple fluidBufferSets(ObjectArg<ParticleSolver> self, ObjectArg<PythonSceneManager> managerArg)
{
    ParticleSolver& solver = self.required();
    PythonSceneManager& manager = managerOfViews(managerArg, solver);
    // A loaded frame hands what it holds, and "Density" computed for its particles where the liquid can: the other
    // working columns of a step are not the frame's.
    std::vector<std::string> hidden = solver.columnsNotInLoadedFrame();
    if (const auto density = std::find(hidden.begin(), hidden.end(), "Density"); density != hidden.end()) {
        const BusySceneMark hold(solver.scene());
        if (solver.recomputeDensity())
            hidden.erase(density);
    }
    std::vector<std::unique_ptr<BufferSetRefWrapper>> views;
    views.push_back(viewOf(solver.particlesConst(), manager, &solver));
    views.back()->hide(std::move(hidden));
    return viewsResult(std::move(views), false);
}

/// Frames first..last through the cameras connected to the renderer: false when none is connected (nothing is
/// rendered then), true otherwise, also after a cancellation.
bool renderConnectedCameras(ObjectArg<Renderer::MerixRenderer> self, FrameArg firstFrame, FrameArg lastFrame,
    py::function cancel, py::object status)
{
    Renderer::MerixRenderer& renderer = self.required();
    const BusySceneMark hold(renderer.scene());
    // The frames the scene has, as the exports take them: a range beside them starts no job.
    const auto [first, last] = storedFrames(sceneOf(renderer), firstFrame, lastFrame);
    try {
        runJob(renderer, "Rendering", std::move(cancel), std::move(status),
            [&, first = first, last = last](
                ProgressInterface* progress) { renderer.tryRenderSequence(first, last, progress); });
    } catch (const Renderer::NoCameraConnectedError&) {
        return false;
    }
    return true;
}

/// Frames first..last through the given cameras. Every item must be a camera: a None item would reach the
/// frame loop as a null camera, so the list is refused before anything is rendered.
void renderCameras(ObjectArg<Renderer::MerixRenderer> self, FrameArg firstFrame, FrameArg lastFrame,
    const std::vector<ObjectArg<Camera>>& cameraArgs, py::function cancel, py::object status)
{
    Renderer::MerixRenderer& renderer = self.required();
    std::vector<Camera*> cameras;
    cameras.reserve(cameraArgs.size());
    for (std::size_t i = 0; i < cameraArgs.size(); ++i) {
        if (!cameraArgs[i].get())
            throw py::type_error("render: item " + std::to_string(i) + " of the camera list is None, not a Camera.");
        requireObjectOf(
            renderer.scene(), *cameraArgs[i].get(), "render: item " + std::to_string(i) + " of the camera list");
        cameras.push_back(cameraArgs[i].get());
    }
    const BusySceneMark hold(renderer.scene());
    const auto [first, last] = storedFrames(sceneOf(renderer), firstFrame, lastFrame);
    runJob(renderer, "Rendering", std::move(cancel), std::move(status),
        [&, first = first, last = last](ProgressInterface* progress) {
            // The renderer takes its own copy of the list.
            renderer.tryRenderSequence(first, last, cameras, progress);
        });
}

} // namespace

namespace {

constexpr const char* kJobCallbacks = " cancel() -> bool is polled every 0.2 s and stops the job when True; "
                                      "status(percent, frame, done), or None, reports the progress.";

/// A job's docstring: its own text, the callbacks and the views refusal, which every job here asks (it loads frames).
std::string jobDoc(const char* text)
{
    return std::string(text) + kJobCallbacks + MERIXPY_VIEWS_REFUSAL_DOC;
}

/// "export_sample_data_to_ensight" of the solid and the fluid classes.
template <class F>
void addEnsightExport(py::handle cls, F function)
{
    static const std::string doc = jobDoc("Exports frames first..last (clamped to the scene's frames; ValueError for "
                                          "frames wholly beyond them or last < first, and for a liquid of a scene that "
                                          "stores no frame) of the named variables (ensight_exportable_data, in any "
                                          "case; \"Position\" is the geometry, \"ID\" the element ids; ValueError "
                                          "naming any other, before anything is written) as an EnSight case into "
                                          "directory, a folder that must exist (FileNotFoundError, an OSError, when it "
                                          "does not; RuntimeError when it is a file).");
    addMethod(cls, "export_sample_data_to_ensight", function, py::arg("first"), py::arg("last"), py::arg("directory"),
        py::arg("per_node"), py::arg("element_ids"), py::arg("variables"), py::arg("cancel"), py::arg("status"),
        doc.c_str());
}

} // namespace

void registerSphRigidMethods(py::handle cls)
{
    static const std::string csvDoc = jobDoc(
        "Writes one CSV file of the solid's samples per frame first..last (clamped to the scene's frames; ValueError "
        "for frames wholly beyond them or last < first) into the solid's folder of the scene's data, "
        "SimData/RigidData/<name>/000003.csv for frame 3: the samples' thermal values (which the solid's "
        "thermodynamics or a thermal sensor records) and per-frame data, with their positions (object_space: in the "
        "solid's own frame); without such values no file is written, as the log says. "
        "RuntimeError, before anything is made, for a solid that samples dynamically (its setting \"dynamic "
        "sampling\"), which this export cannot write.");
    addMethod(cls, "ensight_exportable_data", &solidEnsightData,
        "The variables an EnSight export can write; the solid samples its surface first when it is to be sampled "
        "anew." MERIXPY_VIEWS_REFUSAL_DOC);
    addEnsightExport(cls, &exportSolidEnsight);
    addMethod(cls, "export_sample_data_to_csv", &exportSolidCsv, py::arg("first"), py::arg("last"),
        py::arg("object_space"), py::arg("cancel"), py::arg("status"), csvDoc.c_str());
    addMethod(cls, "_bufferset", &solidBufferSets, py::arg("manager"),
        "(views, lazy): BufferSetRef views of the solid's boundary particles, given the manager of its scene. lazy is "
        "True for a solid sampled dynamically (its setting \"dynamic sampling\"): its particles are made cell by "
        "cell, only where a run or an export needs them, and views holds one view per cell made so far. A solid of a "
        "scene just opened or loaded at a frame has made none yet (its views hold 0 particles) until a run or an "
        "export "
        "(export_sample_data_to_csv, export_sample_data_to_ensight) samples it. lazy False: one view of all of the "
        "solid's particles. While a view, a Buffer of it or a NumPy array made from one lives, calls that load "
        "frames or free particles of the scene raise RuntimeError; delete them first.");
    addMethod(
        cls, "compute_system", [](ObjectArg<SphRigid> self) { self.required().computeSystem(); },
        "Computes the solid's mass properties again.");
    addMethod(
        cls, "reset_pivot", [](ObjectArg<SphRigid> self) { self.required().resetPivot(); },
        "Puts the pivot back at the solid's centre.");
    addMethod(
        cls, "apply_connected_point_cloud", [](ObjectArg<SphRigid> self) { self.required().importTensorFields(); },
        "Takes the fields of the connected point cloud onto the solid.");
}

void registerParticleFluidMethods(py::handle cls)
{
    static const std::string csvDoc = jobDoc(
        "Writes one CSV file of the particles per frame first..last (clamped to the scene's frames; ValueError for "
        "frames wholly beyond them or last < first, and for a scene that stores no frame, before anything is "
        "written).");
    addMethod(cls, "ensight_exportable_data", &fluidEnsightData, "The variables an EnSight export can write.");
    addEnsightExport(cls, &exportFluidEnsight);
    addMethod(cls, "export_sample_data_to_csv", &exportFluidCsv, py::arg("first"), py::arg("last"), py::arg("cancel"),
        py::arg("status"), csvDoc.c_str());
    addMethod(cls, "_bufferset", &fluidBufferSets, py::arg("manager"),
        "(views, lazy): BufferSetRef views of the particles (\"Position\", ...), given the manager of the liquid's "
        "scene. After a frame is loaded, views hand the columns the frame stores, and \"Density\" computed for the "
        "frame's particles where the solver can (a liquid); the other columns of a run's steps (\"Acceleration\", "
        "...) are not handed until a run computes them again. While a view, a Buffer of it or a NumPy array made from "
        "one lives, calls that load frames or free "
        "particles of the scene raise RuntimeError; delete them first.");
}

void registerRendererMethods(py::handle cls)
{
    static const std::string connectedDoc = jobDoc(
        "Renders frames first..last (clamped to the scene's frames; ValueError for frames wholly beyond them or last "
        "< first, IndexError beyond 2147483647) through the connected cameras into PNG files; False when none is "
        "connected, when nothing is rendered. InvalidFileFormat for a stored frame that cannot be read.");
    static const std::string renderDoc = jobDoc(
        "Renders frames first..last (clamped to the scene's frames; ValueError for frames wholly beyond them or last "
        "< first, IndexError beyond 2147483647) through the given cameras into PNG files; TypeError for an item of "
        "cameras that is None, ValueError for a camera of another scene, InvalidFileFormat for a stored frame that "
        "cannot be read.");
    addMethod(cls, "render_connected_cameras", &renderConnectedCameras, py::arg("first"), py::arg("last"),
        py::arg("cancel"), py::arg("status"), connectedDoc.c_str());
    addMethod(cls, "render", &renderCameras, py::arg("first"), py::arg("last"), py::arg("cameras"), py::arg("cancel"),
        py::arg("status"), renderDoc.c_str());
}

void registerLiquidSolverMethods(py::handle cls)
{
    addMethod(
        cls, "compute_surface_particles",
        [](ObjectArg<SphLiquidSolver> self, bool method, bool option) {
            self.required().computeAndShowSurfaceParticles(method, option);
        },
        py::arg("use_normals"), py::arg("option"),
        "Marks the surface particles (by normals, else by area), writes them as CSV and colours by them.");
}

} // namespace Merix::merixpy
