// Test-only companion module of _merixpy: it reaches into the core where the scripting interface has no
// door yet (throwing core exceptions, logging from threads, creating and deleting objects).

#include "bindings/bindings.h"
#include "bindings/buffer_views.h"
#include "bindings/joined_thread.h"
#include "bindings/object_handles.h"
#include "bindings/progress_worker.h"
#include "bindings/python_scene_manager.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/node.h"
#include "core/objects/units_manager.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/archived_node_serializer.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/sensors/pathlines.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/storage/staged_change.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/exceptions.h"

#include <pybind11/stl.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace py = pybind11;
using Merix::merixpy::ObjectArg;
using namespace Merix::Core;

namespace {

class DerivedInvalidFileError : public InvalidFileError
{
public:
    using InvalidFileError::InvalidFileError;
};

void throwCore(const std::string& kind, const std::string& message)
{
    if (kind == "file_not_found")
        throw FileNotFoundError(message);
    if (kind == "invalid_file")
        throw InvalidFileError(message);
    if (kind == "derived_invalid_file")
        throw DerivedInvalidFileError(message);
    if (kind == "group")
        throw GroupError(message);
    throw std::runtime_error(message);
}

void logMessage(const std::string& type, const std::string& text)
{
    const QString message = QString::fromStdString(text);
    if (type == "debug")
        qDebug().noquote() << message;
    else if (type == "info")
        qInfo().noquote() << message;
    else if (type == "warning")
        qWarning().noquote() << message;
    else
        qCritical().noquote() << message;
}

/// Logs one line from each of `threads` OpenMP threads while the calling thread keeps the interpreter lock.
void logFromThreads(int threads)
{
#pragma omp parallel num_threads(threads)
    {
        qInfo().noquote() << QStringLiteral("line from thread %1").arg(omp_get_thread_num());
    }
}

py::object createObject(ObjectArg<Scene> scene, const std::string& type, const std::string& name)
{
    Node* node = scene.required().createObject(
        QString::fromStdString(type), QString::fromStdString(name), Constants::InitMode::New, 0);
    return Merix::merixpy::toPython(node);
}

/// Deletes a node through its scene, then runs the deferred deletion the scene asks for: on the calling
/// thread, or on another thread while the interpreter lock is released.
bool deleteObject(ObjectArg<Scene> scene, ObjectArg<Node> node, bool onOtherThread)
{
    Node* target = &node.required();
    if (!scene.required().deleteObject(target, false))
        return false;
    if (!onOtherThread) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    }
    QCoreApplication::removePostedEvents(target, QEvent::DeferredDelete);
    py::gil_scoped_release release;
    std::thread([target] { delete target; }).join();
    return true;
}

/// Writes "destroyed <name>" to stderr when the object is deleted, so a test sees teardown order.
void reportDestruction(ObjectArg<Node> node)
{
    const std::string name = node.required().objectName().toStdString();
    QObject::connect(&node.required(), &QObject::destroyed, [name] {
        std::fprintf(stderr, "destroyed %s\n", name.c_str());
        std::fflush(stderr);
    });
}

/// The node's slots as (label, output, type name, reachable from scripts, peer count).
std::vector<std::tuple<std::string, bool, std::string, bool, std::size_t>> slotsOf(ObjectArg<Node> node)
{
    std::vector<std::tuple<std::string, bool, std::string, bool, std::size_t>> result;
    const Node::SlotMap* map = node.required().getSlotMap();
    for (const auto* side : { &map->outputs(), &map->inputs() }) {
        for (ConnectionSlotInterface* slot : *side) {
            result.emplace_back(slot->getLabel().toStdString(), slot->isOutput(), slot->getTypeName().toStdString(),
                slot->isUserAccessible(), slot->size());
        }
    }
    return result;
}

/// Runs `work` on a new thread while the calling thread waits without the interpreter lock, the release
/// counted for the printer (GilRelease: a Python thread waits for module work) or not.
void runOnThreadReleased(const std::function<void()>& work, bool counted)
{
    auto run = [&] { std::thread(work).join(); };
    if (counted) {
        Merix::merixpy::GilRelease release;
        run();
    } else {
        py::gil_scoped_release release;
        run();
    }
}

/// Logs `text` from a new thread while the calling thread waits without the interpreter lock, the release
/// counted for the printer (GilRelease) or not.
/// Logs `text` on a joined thread, then throws `error` there.
int failOnJoinedThread(const std::string& text, const std::string& error)
{
    return Merix::merixpy::runOnJoinedThread([&]() -> int {
        qInfo().noquote() << QString::fromStdString(text);
        throw std::runtime_error(error);
    });
}

/// Whether the liquid's next steps include its neighbour-list scrambling.
bool scramblesNeighborLists(ObjectArg<SphLiquidSolver> solver)
{
    SolverGraph graph;
    solver.required().createScrambleNeighborListStep(graph);
    return graph.findSolverStep("Fluids scramble neighbor lists") != nullptr;
}

void logOnThread(const std::string& text, bool counted)
{
    runOnThreadReleased([&] { qInfo().noquote() << QString::fromStdString(text); }, counted);
}

/// Adds an empty statistic sequence to the node's recorder, hidden from users or not.
void addStatistic(ObjectArg<Node> node, const std::string& name, bool hidden)
{
    FloatRecorder::Sequence& sequence = node.required().statisticsRecorder()->getOrCreateSequence(
        StatisticMetaInfo::Identifier(name, StatisticType::None()), name);
    if (hidden)
        sequence.m_metaInfo->m_msgTypes |= StatisticMetaInfo::MsgHidden;
}

/// One scripted action of a test job: ("range", min, max), ("set", value), ("inc", delta), ("sleep", ms),
/// ("wait_abort", timeout ms), ("throw"), ("log"), ("region", threads): a parallel region of that many threads.
using JobOp = std::tuple<std::string, int, int>;

/// Runs the scripted job through the progress worker; returns (cancelled, abort seen by the job, OpenMP
/// threads of the job, progress and range the interface reports at the end).
std::tuple<bool, bool, int, int, std::pair<int, int>> runJob(
    py::function cancel, py::object status, const std::vector<JobOp>& ops, int threads)
{
    bool abortSeen = false;
    int jobThreads = 0;
    int progress = 0;
    std::pair<int, int> range;
    const bool cancelled = Merix::merixpy::progressInterfaceAsyncWorker(
        std::move(cancel), std::move(status),
        [&](ProgressInterface* sink) {
            jobThreads = omp_get_max_threads();
            for (const auto& [name, a, b] : ops) {
                if (name == "range") {
                    sink->setProgressRange(a, b);
                } else if (name == "set") {
                    sink->setProgress(a);
                } else if (name == "inc") {
                    sink->incrementProgress(a);
                } else if (name == "sleep") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(a));
                } else if (name == "wait_abort") {
                    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a);
                    while (!(abortSeen = sink->getAbortRequested()) && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else if (name == "throw") {
                    throw std::runtime_error("job failed");
                } else if (name == "log") {
                    qInfo().noquote() << "line from the job";
                } else if (name == "region") {
                    int inRegion = 0;
#pragma omp parallel num_threads(a)
                    {
#pragma omp atomic
                        ++inRegion;
                    }
                    jobThreads = std::max(jobThreads, inRegion);
                }
            }
            progress = sink->getProgress();
            range = sink->getProgressRange();
        },
        threads);
    return { cancelled, abortSeen, jobThreads, progress, range };
}

/// Owns the columns behind BufferSetRef views in the tests, as a scene object would.
class ViewedData : public QObject
{
public:
    BufferSet set;
};

std::vector<QPointer<ViewedData>>& viewedData()
{
    static std::vector<QPointer<ViewedData>> data;
    return data;
}

/// Columns (name, element type, flag word, enabled) with `count` items.
using ColumnSpec = std::tuple<std::string, std::string, unsigned, bool>;

void addColumns(BufferSet& set, const std::vector<ColumnSpec>& columns, std::size_t count)
{
    for (const auto& [name, type, flags, enabled] : columns) {
        BufferSet::AbstractBuffer* column = nullptr;
        if (type == "float")
            column = set.addUniqueBuffer<float>(name, false);
        else if (type == "double")
            column = set.addUniqueBuffer<double>(name, false);
        else if (type == "int")
            column = set.addUniqueBuffer<int>(name, false);
        else if (type == "uint")
            column = set.addUniqueBuffer<unsigned int>(name, false);
        else if (type == "vec3f")
            column = set.addUniqueBuffer<Merix::Math::vec3f>(name, false);
        else if (type == "vec3d")
            column = set.addUniqueBuffer<Merix::Math::vec3d>(name, false);
        else if (type == "vec4f")
            column = set.addUniqueBuffer<Merix::Math::vec4f>(name, false);
        else
            column = set.addUniqueBuffer<Color32>(name, false);
        column->setFlags(flags);
        if (!enabled)
            set.setBufferEnabled(column, false);
    }
    set.resize(count);
}

/// A view of new test columns through the manager, as a scene object's view would be made.
std::unique_ptr<Merix::merixpy::BufferSetRefWrapper> bufferSetRef(
    ObjectArg<Merix::merixpy::PythonSceneManager> manager, const std::vector<ColumnSpec>& columns, std::size_t count)
{
    auto* data = new ViewedData;
    viewedData().emplace_back(data);
    addColumns(data->set, columns, count);
    return std::make_unique<Merix::merixpy::BufferSetRefWrapper>(
        &data->set, manager.required().bufferUse(), Merix::merixpy::moduleShared().advancedSwitch, data);
}

std::unique_ptr<Merix::merixpy::OwningBufferSetWrapper> ownedBufferSet(
    const std::vector<ColumnSpec>& columns, std::size_t count)
{
    auto set = std::make_unique<BufferSet>();
    addColumns(*set, columns, count);
    return std::make_unique<Merix::merixpy::OwningBufferSetWrapper>(
        std::move(set), Merix::merixpy::moduleShared().advancedSwitch);
}

/// (address, item count) of the named column of a liquid's particles or of a solid's single sampling, as the engine
/// holds it now: what a NumPy view made earlier must still point at.
std::pair<std::uintptr_t, std::size_t> columnMemory(ObjectArg<Node> object, const std::string& name)
{
    Node& node = object.required();
    const BufferSet* set = nullptr;
    if (const auto* solver = dynamic_cast<const ParticleSolver*>(&node))
        set = solver->particlesConst();
    else if (auto* solid = dynamic_cast<SphRigid*>(&node))
        // The first view `_bufferset` gives: the first cell of a dynamic sampling, else the single one.
        set = solid->usesLazySampling() ? solid->getUniformSamplingForLevel(0)->getSubsampling(0)->particlesConst()
                                        : solid->singularSubsampling(false)->particlesConst();
    else
        throw std::invalid_argument("column_memory: neither a liquid nor a solid");
    const BufferSet::AbstractBuffer* column = set->getRawBuffer(name);
    return { reinterpret_cast<std::uintptr_t>(column->data()), column->size() };
}

void resizeViewedData(std::size_t count)
{
    for (ViewedData* data : viewedData()) {
        if (data)
            data->set.resize(count);
    }
}

void deleteViewedData()
{
    for (ViewedData* data : viewedData())
        delete data;
    viewedData().clear();
}

/// Makes every step of the manager from scene time `time` on fail: with a standard exception, or with one
/// of no standard type.
void failStepsFrom(ObjectArg<Merix::merixpy::PythonSceneManager> managerArg, double time, bool standard)
{
    Merix::merixpy::PythonSceneManager* manager = managerArg.get();
    manager->setStepFault([manager, time, standard] {
        const double now = manager->sceneHandler()->currentScene()->sceneState().m_time;
        if (now + 1e-9 < time)
            return;
        if (standard)
            throw std::runtime_error("step failed");
        throw 42;
    });
}

/// The step that holdStepsFrom holds, and whether release_held_steps let it go.
struct HeldSteps
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

HeldSteps& heldSteps()
{
    // Never destroyed: in a child forked while the worker waited, destroying the condition would wait for it.
    static HeldSteps* const steps = new HeldSteps;
    return *steps;
}

/// Makes the first step of the manager from scene time `time` on wait until release_held_steps(), so that the run's
/// worker waits in a condition, allocating nothing, while the script forks: the sanitizer's allocator takes no fork
/// handlers, and a fork while another thread allocates can leave the child's allocator locked.
void holdStepsFrom(ObjectArg<Merix::merixpy::PythonSceneManager> managerArg, double time)
{
    Merix::merixpy::PythonSceneManager* manager = managerArg.get();
    manager->setStepFault([manager, time] {
        if (manager->sceneHandler()->currentScene()->sceneState().m_time + 1e-9 < time)
            return;
        HeldSteps& steps = heldSteps();
        std::unique_lock lock(steps.mutex);
        steps.held = true;
        steps.changed.wait(lock, [&steps] { return steps.released; });
    });
}

/// Holds the engine's turn of a manager's scene on a thread of its own, as a run of that scene does, until
/// release() or its end.
class EngineTurnHolder
{
public:
    explicit EngineTurnHolder(ObjectArg<Merix::merixpy::PythonSceneManager> manager)
    {
        const SceneHandler* handler = manager.required().sceneHandler();
        std::promise<void> taken;
        std::future<void> isTaken = taken.get_future();
        m_thread = std::thread([handler, &taken, released = m_release.get_future()] {
            const ParallelUtils::EngineTurn turn = handler->engineTurn();
            taken.set_value();
            released.wait();
        });
        const py::gil_scoped_release unlocked;
        isTaken.wait();
    }
    ~EngineTurnHolder() { release(); }
    EngineTurnHolder(const EngineTurnHolder&) = delete;
    EngineTurnHolder& operator=(const EngineTurnHolder&) = delete;

    void release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        const py::gil_scoped_release unlocked;
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

void setDefaultUnit(ObjectArg<Scene> scene, const std::string& abbreviation)
{
    scene.required().unitsManager()->setDefaultUnit(Units::Registry::Instance().query(abbreviation));
}

/// Deletes the nodes through their scene on a new thread while the interpreter lock is released, the
/// release counted (a Python thread waits for module work) or not.
void deleteObjectsOnThread(ObjectArg<Scene> sceneArg, const std::vector<ObjectArg<Node>>& nodeArgs, bool counted)
{
    Scene* scene = &sceneArg.required();
    QList<Node*> nodes;
    for (const auto& node : nodeArgs)
        nodes.append(&node.required());
    runOnThreadReleased([&] { scene->deleteObjects(nodes, false); }, counted);
}

/// Nodes made outside any scene, deleted by delete_detached_nodes.
std::vector<std::unique_ptr<Node>>& detachedNodes()
{
    static std::vector<std::unique_ptr<Node>> nodes;
    return nodes;
}

py::object detachedNode(const std::string& name)
{
    auto node = std::make_unique<Node>();
    node->QObject::setObjectName(QString::fromStdString(name));
    detachedNodes().push_back(std::move(node));
    return Merix::merixpy::toPython(detachedNodes().back().get());
}

/// Records rows (time, one value per statistic) of the statistics (name, unit, hidden from users). A row
/// replaces the rows at and after its time, as recording does.
void recordStatistics(ObjectArg<Node> node, const std::vector<std::tuple<std::string, std::string, bool>>& specs,
    const std::vector<std::pair<float, std::vector<float>>>& rows)
{
    std::vector<std::shared_ptr<StatisticMetaInfo>> infos;
    for (const auto& [name, unit, hidden] : specs) {
        auto info = std::make_shared<StatisticMetaInfo>(
            StatisticMetaInfo::Identifier(name, StatisticType::None()), StatisticMetaInfo::MsgStatistic);
        info->setUnit(Units::Registry::Instance().query(unit));
        if (hidden)
            info->m_msgTypes |= StatisticMetaInfo::MsgHidden;
        infos.push_back(std::move(info));
    }
    for (const auto& [time, values] : rows) {
        std::vector<Statistic> statistics;
        for (std::size_t i = 0; i < infos.size() && i < values.size(); ++i)
            statistics.emplace_back(infos[i], QVariant(values[i]));
        node.required().statisticsRecorder()->appendRecord(time, statistics);
    }
}

void setFrameRates(ObjectArg<Scene> scene, double simulation, double view)
{
    SceneState& state = scene.required().sceneState();
    state.m_simulationFrameMapper.setEntries({ { 0.0, 0.0, simulation } });
    state.m_viewFrameMapper.setEntries({ { 0.0, 0.0, view } });
}

py::object propertyOf(ObjectArg<Node> node, const std::string& name)
{
    const QVariant value = node.required().property(name.c_str());
    switch (value.userType()) {
    case QMetaType::Bool:
        return py::bool_(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
        return py::int_(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return py::float_(value.toDouble());
    default:
        return py::str(value.toString().toStdString());
    }
}

/// Writes `copies` archived copies of the node into the file at `path`.
void writePreset(ObjectArg<Node> node, const std::string& path, int copies)
{
    ArchivedNode archived;
    archived.archiveNode(&node.required());
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path);
    ArchivedNodeSerializer::writeArchivedNodesToBuffer(std::vector<ArchivedNode>(std::size_t(copies), archived), &file);
}

/// Switches the solid's dynamic sampling of its mesh on or off, and samples it.
void setLazySampling(ObjectArg<SphRigid> solid, bool lazy)
{
    solid.required().setParticleSamplingMethod(SphRigid::Mesh_Independent);
    solid.required().setAllowLazySampling(lazy);
    solid.required().regenerateParticles(false);
    if (solid.required().usesLazySampling() != lazy)
        throw std::runtime_error("the solid's sampling did not follow");
}

/// Puts the export flags on the solid's "ID" column alone, or takes them off every column, after sampling.
void setExportable(ObjectArg<SphRigid> solid, bool exportable)
{
    constexpr std::uint32_t kExportFlags = 144;
    solid.required().regenerateParticles(false);
    for (const auto& column : solid.required().singularParticles(false)->buffers())
        column->setFlags(
            exportable && column->name() == "ID" ? column->flags() | 16u : column->flags() & ~kExportFlags);
}

/// A planar field that holds the sum of the point's coordinates wherever x >= 0, and no value elsewhere.
class CoordinateSumField : public DataFieldWrapper<float>
{
public:
    bool getValueAt(const Merix::Math::vec3f& point, float* value) const override
    {
        if (point[0] < 0.0f)
            return false;
        *value = point[0] + point[1] + point[2];
        return true;
    }
};

py::object coordinateSumField(const std::string& name)
{
    auto field = std::make_unique<CoordinateSumField>();
    field->QObject::setObjectName(QString::fromStdString(name));
    DataFieldWrapper<float>* wrapper = field.get();
    detachedNodes().push_back(std::move(field));
    return Merix::merixpy::toPython(wrapper);
}

/// Sizes the field to its scale and cell size and fills a new field with i + 10 j in cell (i, j), every cell
/// valid, as a measuring update of a planar sensor does.
void fillField(ObjectArg<DataFieldWrapper<float>> object)
{
    DataFieldWrapper<float>& field = object.required();
    field.prepareUpdate();
    field.reinitializeField();
    for (int j = 0; j < field.cellsZ(); ++j)
        for (int i = 0; i < field.cellsX(); ++i) {
            auto& entry = field.field()->at(i, j);
            entry.value = static_cast<float>(i + 10 * j);
            entry.valid = true;
        }
}

/// Reports one sample per cell of a planar field at the cell's centre, with the values[k] = 1000 k + the scene
/// time of the frame being exported, all valid.
class CellSamples : public Merix::Core::FluidPropertySensor::ExportSensorSamplesCSVInterface
{
public:
    explicit CellSamples(DataFieldWrapper<float>* field)
        : m_field(field)
    { }
    void gatherCSVSensorData(bool, const Resize& resize, const Sample& sample) override
    {
        m_field->prepareUpdate();
        const int cellsX = m_field->cellsX();
        resize(static_cast<std::size_t>(cellsX * m_field->cellsZ()));
        Merix::Core::FluidPropertySensor::DensityPropertyResult result;
        result.valid = true;
        for (std::size_t k = 0; k < result.values.size(); ++k)
            result.values[k] = 1000.0 * static_cast<double>(k) + m_field->currentSceneState().m_time;
        for (int j = 0; j < m_field->cellsZ(); ++j)
            for (int i = 0; i < cellsX; ++i)
                sample(static_cast<std::size_t>(i + cellsX * j),
                    Merix::Math::cast<float>(m_field->worldCellCenter(i, j)), result);
    }

private:
    DataFieldWrapper<float>* m_field;
};

/// Exports the field's cells through a fluid property sensor whose mappers `active` have data, one CSV file
/// per view frame of [first, last] in the field's folder; returns the path of the first frame's file.
std::string exportCellSamples(ObjectArg<DataFieldWrapper<float>> object, int first, int last,
    const std::vector<std::string>& names, const std::vector<std::uint32_t>& active)
{
    DataFieldWrapper<float>& field = object.required();
    auto* item
        = field.registerStorage(Merix::Core::Storage::viewFrameBased(&field, Merix::Core::Storage::Category::Results)
                                    .objectDir()
                                    .frameFile(QStringLiteral("csv")));
    Merix::Core::FluidPropertySensor sensor(&field);
    sensor.m_activeMappers = active;
    CellSamples samples(&field);
    sensor.exportSampleDataToCSV(field.scene()->sceneHandler(), *item, first, last, false, names, &samples, nullptr);
    return item->absolutePath(Merix::Core::Storage::ViewFramePathValues { first }).toStdString();
}

/// Replaces the path lines' line data: the points in "Points" (vec4f) and the values in "Age" (float), both
/// shown to scripts (flag 8); "Internal" (float, no flags) and a disabled "Unused" beside them.
void fillLineData(
    ObjectArg<Pathlines> pathlines, const std::vector<std::array<float, 4>>& points, const std::vector<float>& ages)
{
    if (points.size() != ages.size())
        throw std::invalid_argument("points and ages differ in length");
    BufferSet& data = pathlines.required().lineData();
    data.clearAllBuffers();
    auto* pointColumn = data.addUniqueBuffer<Merix::Math::vec4f>("Points", true);
    auto* ageColumn = data.addUniqueBuffer<float>("Age", true);
    auto* internalColumn = data.addUniqueBuffer<float>("Internal", true);
    data.addDisabledUniqueBuffer<float>("Unused", true);
    pointColumn->setFlags(8);
    ageColumn->setFlags(8);
    internalColumn->setFlags(0);
    ageColumn->setUnit(Units::Registry::Instance().query("s"));
    data.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        pointColumn->typedData()[i] = Merix::Math::vec4f(points[i][0], points[i][1], points[i][2], points[i][3]);
        ageColumn->typedData()[i] = ages[i];
        internalColumn->typedData()[i] = -ages[i];
    }
}

} // namespace

PYBIND11_MODULE(_merixpy_testhooks, m)
{
    m.def("version_error", [](const std::string& text) {
        return Merix::merixpy::interpreterVersionError(text.c_str(), PY_MAJOR_VERSION, PY_MINOR_VERSION);
    });
    m.def("throw_core", &throwCore);
    m.def("set_live_change_wait", [](double seconds) {
        Merix::Core::Storage::StagedChange::setLiveChangeWaitForTesting(
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
    });
    m.def("log", &logMessage);
    m.def("log_from_threads", &logFromThreads);
    m.def("log_on_thread", &logOnThread);
    m.def("fail_on_joined_thread", &failOnJoinedThread);
    m.def("scrambles_neighbor_lists", &scramblesNeighborLists);
    m.def("scramble_seed", [](ObjectArg<SphLiquidSolver> solver) { return solver.required().scrambleSeed(); });
    m.def("create_object", &createObject);
    m.def("delete_object", &deleteObject);
    m.def("report_destruction", &reportDestruction);
    m.def("resource_path", [] { return ExecutableSettings::Instance()->resourcePath.toStdString(); });
    m.def("slots", &slotsOf);
    m.def("add_statistic", &addStatistic);
    m.def("address", [](ObjectArg<Node> node) { return reinterpret_cast<std::uintptr_t>(node.get()); });
    m.def("run_job", &runJob);
    m.def("gil_released", [] { return Merix::merixpy::gilReleased(); });
    // How many jobs of the module run on their workers now (ModuleShared::runningWork).
    m.def("running_jobs", [] {
        Merix::merixpy::ModuleShared& shared = Merix::merixpy::moduleShared();
        const std::lock_guard lock(shared.mutex);
        return shared.runningWork.size();
    });
    m.def("percent", &Merix::merixpy::PythonProgressInterface::percent);
    m.def("buffer_set_ref", &bufferSetRef);
    m.def("owned_buffer_set", &ownedBufferSet);
    m.def("buffer_use_count", [](ObjectArg<Merix::merixpy::PythonSceneManager> manager) {
        return manager.required().bufferUse()->count.load();
    });
    m.def("column_memory", &columnMemory);
    m.def("resize_viewed_data", &resizeViewedData);
    m.def("delete_viewed_data", &deleteViewedData);
    m.def("fail_steps_from", &failStepsFrom);
    m.def("hold_steps_from", &holdStepsFrom);
    m.def("steps_held", [] {
        HeldSteps& steps = heldSteps();
        const std::lock_guard lock(steps.mutex);
        return steps.held && !steps.released;
    });
    m.def("release_held_steps", [] {
        HeldSteps& steps = heldSteps();
        {
            const std::lock_guard lock(steps.mutex);
            steps.released = true;
        }
        steps.changed.notify_all();
    });
    // A manager whose scene is gone, as no module function leaves one.
    m.def("delete_scene", [](ObjectArg<Merix::merixpy::PythonSceneManager> manager) {
        manager.required().sceneHandler()->deleteCurrentScene();
    });
    m.def("set_default_unit", &setDefaultUnit);
    m.def("run_flags", [](ObjectArg<Scene> scene) {
        const SceneState& state = scene.required().sceneState();
        return std::make_pair(state.m_isSimulating, state.m_isRunning);
    });
    m.def("delete_objects_on_thread", &deleteObjectsOnThread);
    m.def("detached_node", &detachedNode);
    m.def("delete_detached_nodes", [] { detachedNodes().clear(); });
    m.def("record_statistics", &recordStatistics);
    m.def("set_frame_rates", &setFrameRates);
    m.def("set_individual_framerate", [](ObjectArg<Node> node, double rate) {
        node.required().setEnableIndividualFramerate(true);
        node.required().setIndividualFramerate(rate);
    });
    m.def("set_frame_info", [](ObjectArg<Scene> scene, int first, int last) {
        scene.required().setFrameInfo(FrameInfo { first, last, false });
    });
    m.def("set_static", [](ObjectArg<Node> node) { node.required().setStatic(true); });
    m.def("property", &propertyOf);
    m.def("set_property", [](ObjectArg<Node> node, const std::string& name, double value) {
        return node.required().setProperty(name.c_str(), QVariant(value));
    });
    m.def("write_preset", &writePreset);
    m.def("scene_time", [](ObjectArg<Scene> scene) { return scene.required().sceneState().m_time; });
    m.def("set_lazy_sampling", &setLazySampling);
    m.def("set_exportable", &setExportable);
    m.def("subsampling_count",
        [](ObjectArg<SphRigid> solid) { return solid.required().getUniformSamplingForLevel(0)->numSubsamplings(); });
    m.def("fill_field", &fillField, py::arg("field"));
    m.def("export_cell_samples", &exportCellSamples);
    m.def("coordinate_sum_field", &coordinateSumField);
    m.def("fill_line_data", &fillLineData);
    m.def("force_name", [](ObjectArg<Node> node, const std::string& name) {
        node.required().QObject::setObjectName(QString::fromStdString(name));
    });
    py::class_<EngineTurnHolder>(m, "EngineTurnHolder")
        .def(py::init<ObjectArg<Merix::merixpy::PythonSceneManager>>())
        .def("release", &EngineTurnHolder::release);
}
