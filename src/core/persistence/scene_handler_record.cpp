#include "core/persistence/scene_handler.h"

#include "core/objects/spatial.h"
#include "core/persistence/scene_handler_shared.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/storage_walks.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/storage/staged_change.h"
#include "core/storage/storage_helpers.h"
#include "core/storage/storage_item.h"
#include "core/storage/storage_user.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

// The frame record of the scene handler and what changes the stored frames it lists: reading the record, the frames a
// run replaces after the frame it goes on from, crops and resets, the statistics histories kept beside the frames, and
// the lock of the scene folder they are kept in (taking it reads again what another process recorded there).

namespace Merix::Core {

using namespace SceneHandling;

namespace {

/// The first file of a stored frame, of a frame number `counts` takes, that the walk of the scene's per-frame
/// simulation data meets; empty when the data holds no such frame.
QString firstStoredFrameFile(Scene& scene, const std::function<bool(std::int32_t)>& counts)
{
    ManagerRoot* root = scene.managerRoot();
    QString found;
    const auto look = [&found, &counts](const auto* item) {
        if (!item || !found.isEmpty())
            return;
        item->forAllExistingFiles(
            [&](const auto& values) {
                if (found.isEmpty() && counts(values.frame))
                    found = item->absolutePath(values);
            },
            nullptr);
    };
    Storage::forAllStorageUsers(&scene, root, root->simulationManager(), [&look](Storage::StorageUser* user) {
        for (const auto& item : user->storageMetaInfo()) {
            if (item->category() != Storage::Category::SimulationData)
                continue;
            look(dynamic_cast<const Storage::StorageItem<Storage::ModelFramePathValues>*>(item.get()));
            look(dynamic_cast<const Storage::StorageItem<Storage::FrameRigidValues>*>(item.get()));
        }
    });
    return found;
}

QString firstStoredFrameFile(Scene& scene)
{
    return firstStoredFrameFile(scene, [](std::int32_t) { return true; });
}

/// Calls `hold` once with every regular file of the scene's stored data that a run from frame `start` may write
/// before it has saved the frame after it, and `fresh` with the files of that kind it may make where none is: the
/// files of the two frames (and of the view frames from the one to the other) of every item but the resources and
/// the statistics histories (not written while frames are held), and the single files of the data, but for the
/// solids' sampling caches, which are patched in place and no frame's data. The files of a solid's or a camera's
/// frame are held where they are; one that a run makes for an object of none there before is not named.
void forEachFileOfRunStart(Scene& scene, int start, const QString& folder,
    const std::function<void(const QString&)>& hold, const std::function<void(const QString&)>& fresh)
{
    ManagerRoot* root = scene.managerRoot();
    const SceneState& state = scene.sceneState();
    const double from = state.m_simulationFrameMapper.computeFrameTime(start);
    const double to = state.m_simulationFrameMapper.computeFrameTime(start + 1);
    const int viewFrom = state.m_viewFrameMapper.computeFrameNumber(from);
    const int viewTo = state.m_viewFrameMapper.computeFrameNumber(to);
    std::set<QString> seen;
    const auto take = [&](const QString& path) {
        // Only what lies in the data folder, where the change acts (an object without a cache folder names none).
        if (path.isEmpty() || !Storage::Helpers::liesInside(QDir::cleanPath(path), folder) || !seen.insert(path).second)
            return;
        const QFileInfo info(path);
        if (info.isFile() && !info.isSymLink())
            hold(path);
        else if (!info.exists() && !info.isSymLink())
            fresh(path);
    };
    const auto numbered = [&take]<class Values>(const Storage::StorageItem<Values>* item, int first, int last) {
        if (!item)
            return;
        for (int frame = first; frame <= last; ++frame) {
            Values values;
            values.frame = frame;
            take(item->absolutePath(values));
        }
    };
    const auto walked = [&take](const auto* item, int first, int last) {
        if (!item)
            return;
        item->forAllExistingFiles(
            [&](const auto& values) {
                if (values.frame >= first && values.frame <= last)
                    take(item->absolutePath(values));
            },
            nullptr);
    };
    Storage::forAllStorageUsers(&scene, root, root->simulationManager(), [&](Storage::StorageUser* user) {
        for (const auto& item : user->storageMetaInfo()) {
            const Storage::Category category = item->category();
            if (category == Storage::Category::Resources || category == Storage::Category::Statistics)
                continue;
            const Storage::StorageItemInterface* any = item.get();
            numbered(dynamic_cast<const Storage::StorageItem<Storage::ModelFramePathValues>*>(any), start, start + 1);
            numbered(dynamic_cast<const Storage::StorageItem<Storage::ViewFramePathValues>*>(any), viewFrom, viewTo);
            walked(dynamic_cast<const Storage::StorageItem<Storage::FrameRigidValues>*>(any), start, start + 1);
            walked(dynamic_cast<const Storage::StorageItem<Storage::RenderingPathValues>*>(any), viewFrom, viewTo);
            if (const auto* single = dynamic_cast<const Storage::StorageItem<Storage::NonePathValues>*>(any)) {
                const QString path = single->absolutePath();
                if (!path.endsWith(QStringLiteral(".mxsampling")) && !path.endsWith(QStringLiteral(".mxrigext")))
                    take(path);
            }
        }
    });
}

/// Every object's frame record, and the scene's, as they stand once `request` has removed its frames.
void setFrameInfoAfter(Scene& scene, const Utility::DeleteRequest& request)
{
    for (const auto& [id, node] : scene.nodes())
        if (auto* spatial = dynamic_cast<Spatial*>(node))
            spatial->setFrameInfo(spatial->frameInfoAfter(request));
    scene.setFrameInfo(scene.frameInfoAfter(request));
}

} // namespace

void SceneHandler::requireCurrentFrameRecord()
{
    // Frames held by a run that saved no new frame (single steps prepared and never taken) come back first: the
    // change that asks for the record finds them as they were.
    putBackHeldFrames();
    const SceneSerializer& serializer = requireScene().serializer();
    if (!serializer.saveDirectory().isEmpty() && !serializer.holdsDataFolder())
        readRecordsWrittenByOthers();
    requireFrameRecord();
}

void SceneHandler::readRecordsWrittenByOthers()
{
    if (!m_managerRoot->simulationManager()->frameInfoChangedOnDisk())
        return;
    // The histories are written with the frames whose record changed.
    loadFrameRecord();
    loadStatisticsHistory();
}

void SceneHandler::loadFrameRecord()
{
    Scene& scene = requireScene();
    m_frameRecordFault.clear();
    QString problem;
    const Constants::ReturnType result = scene.loadFrameInfo(&problem);
    if (result == Constants::ReturnType::ReturnSuccess)
        return;
    const bool missing = result == Constants::ReturnType::ReturnCannotOpenFile && problem.isEmpty();
    const QString path = m_managerRoot->simulationManager()->frameInfoPath();
    const QString frame = firstStoredFrameFile(scene);
    if (frame.isEmpty()) {
        // Nothing is stored that the record could have listed.
        if (!missing)
            qWarning().noquote() << QStringLiteral("The frame record %1 cannot be read (%2); the scene's data holds no "
                                                   "frame, so it lists none.")
                                        .arg(path, problem);
        return;
    }
    if (missing) {
        // The record is written once a frame's files are: a first frame that was not written whole (a full disk, a
        // killed process) leaves files of the start frame and no record, and the run that writes it anew replaces
        // them.
        const FrameMapper& frames = scene.sceneState().m_simulationFrameMapper;
        const std::int32_t start = frames.computeFrameNumber(scene.simulationStart().toSeconds());
        if (firstStoredFrameFile(scene, [start](std::int32_t number) { return number != start; }).isEmpty()) {
            const QString note
                = QStringLiteral("The frame record %1 is missing, and the scene's data holds files of its "
                                 "first frame %2 alone (%3), as a first frame that was not written whole "
                                 "leaves them: the scene counts as never run, and its next run from "
                                 "frame %2 writes them anew.")
                      .arg(path)
                      .arg(start)
                      .arg(frame);
            qWarning().noquote() << note;
            return;
        }
    }
    m_frameRecordFault = QStringLiteral("The frame record %1 cannot be read: %2, and the scene's data holds frames "
                                        "(%3). Their range is not known, so the scene's data is not written (a run or "
                                        "crop would write a record without them): restore the record and read it "
                                        "again, or reset the simulation data to start anew.")
                             .arg(path, missing ? QStringLiteral("it is missing") : problem, frame);
    logCritical(utf8(m_frameRecordFault));
}

bool SceneHandler::replacesFramesAfterCurrent(const FrameInfo& stored) const
{
    const SceneState& state = requireScene().sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    // A run from the last stored frame, or from the start of a scene that stores none, replaces nothing.
    return isWorkerZero() && stored.holdsFrames() && stored.last > frame;
}

void SceneHandler::holdFramesAfterCurrent(const FrameInfo& stored)
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    scene.serializer().finishUnfinishedChange();
    auto held = std::make_unique<HeldReplacement>(scene, scene.serializer().absoluteCacheDirectory(), frame);
    Storage::StagedChange& change = *held->change;
    QString failure;
    forEachFileOfRunStart(
        scene, frame, change.folder(),
        [&](const QString& path) {
            if (failure.isEmpty())
                if (const QString refusal = change.hold(path); !refusal.isEmpty())
                    failure = path + QStringLiteral(": ") + refusal;
        },
        [&](const QString& path) {
            // A file the run makes where none was goes with the holds.
            if (failure.isEmpty())
                failure = change.removeLater(path);
        });
    // The record the replacement stages goes with the holds where a kill comes before the replacement's commit.
    const QString record = m_managerRoot->simulationManager()->frameInfoPath();
    if (failure.isEmpty() && !record.isEmpty())
        failure = change.removeLater(change.stagedPath(record, Storage::StagedChange::Kind::Deletion));
    if (failure.isEmpty() && change.commit() == Storage::StagedChange::Outcome::NotCommitted)
        failure = change.failure();
    if (!failure.isEmpty()) {
        change.drop();
        throwCritical<IoFailure>(
            utf8(QStringLiteral("The replacement of the frames %1 to %2 stored after frame %3 changed no stored data: "
                                "the files of the run's start could not be held (%4).")
                     .arg(std::max(frame + 1, stored.first))
                     .arg(stored.last)
                     .arg(frame)
                     .arg(failure)));
    }
    m_heldReplacement = std::move(held);
    m_recordWithReplacement = true;
}

void SceneHandler::dropFramesAfterRunStart(const FrameInfo& before)
{
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    if (!m_heldReplacement)
        return;
    // Said by the worker that keeps the record, once: the record it writes with the run's first new frame lists no
    // frame after that one. After a crop on the left the stored frames start later than the run's start frame.
    qInfo().noquote() << QStringLiteral("The run goes on from frame %1: the frames %2 to %3 stored after it are "
                                        "replaced.")
                             .arg(frame)
                             .arg(std::max(frame + 1, before.first))
                             .arg(before.last);
    Utility::DeleteRequest request;
    request.operation = Utility::DeleteRequest::DeleteAfter;
    request.time = state.m_time;
    request.modelFrame = frame;
    request.viewFrame = state.m_viewFrameMapper.computeFrameNumber(state.m_time);
    // The objects forget the later frames now, as the run that replaces them starts (their histories, records and
    // caches); the files stay, held, until the run's first new frame is saved (commitHeldReplacement).
    request.change = m_heldReplacement->change.get();
    deleteStoredData(scene, request);
}

void SceneHandler::commitHeldReplacement(int frame)
{
    std::unique_ptr<HeldReplacement> held = std::move(m_heldReplacement);
    m_recordWithReplacement = false;
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    Storage::StagedChange& change = *held->change;
    change.release(QStringLiteral("replacement of the frames after a run's start"));
    Utility::DeleteRequest request;
    request.operation = Utility::DeleteRequest::DeleteAfter;
    request.time = state.m_time;
    request.modelFrame = frame;
    request.viewFrame = state.m_viewFrameMapper.computeFrameNumber(state.m_time);
    request.change = &change;
    const auto putBack = [&] {
        change.drop();
        restoreHeldMemory(*held);
    };
    if (const std::exception_ptr refused = stageFileDeletion(scene, request)) {
        putBack();
        std::rethrow_exception(refused);
    }
    setFrameInfoAfter(scene, request);
    // Refused before its commit point, the change puts the held files back itself (drop).
    commitStoredDataChange(
        change, [&] { restoreHeldMemory(*held); }, [&] { deleteStoredData(scene, request); });
}

void SceneHandler::restoreHeldMemory(const HeldReplacement& held)
{
    held.listed.restore();
    m_recordWithReplacement = false;
    // The histories' files and the records of deleted particles were not written while the frames were held: what
    // the run's start recorded goes, and an object without a history file (a worker's copy of a distributed run) has
    // none.
    loadStatisticsHistory();
    const auto reread = [](Node* node) {
        if (!QFileInfo::exists(node->absoluteStatisticsFilePath()))
            node->clearAllCachedStatistics(false);
        node->markStatisticsHistorySaved();
    };
    Scene& scene = requireScene();
    for (const auto& [id, node] : scene.nodes())
        reread(node);
    if (Node* world = rigidBodyWorld())
        reread(world);
    reread(&scene);
    for (const auto& [id, node] : scene.nodes())
        if (auto* solver = dynamic_cast<ParticleSolver*>(node)) {
            solver->getDeletedParticlesSerializer()->deserialize();
            try {
                solver->getParticleHistory()->loadFromFile();
            } catch (const IoFailure&) {
                // Reported by the history, which kept its rows (as at an opening).
            }
        }
}

void SceneHandler::putBackHeldFrames() noexcept
{
    if (!m_heldReplacement)
        return;
    std::unique_ptr<HeldReplacement> held = std::move(m_heldReplacement);
    try {
        Storage::StagedChange& change = *held->change;
        const QString folder = change.folder();
        change.drop();
        restoreHeldMemory(*held);
        qInfo().noquote() << QStringLiteral("The run saved no frame after frame %1: the frames stored after it stay "
                                            "as they were.")
                                 .arg(held->start);
        if (!change.failure().isEmpty())
            requireScene().serializer().failUnfinishedChange(folder, change.failure());
    } catch (const std::exception& failure) {
        qCritical().noquote() << QString::fromUtf8(failure.what());
    } catch (...) { }
}

void SceneHandler::removeUnlistedFrame(int frame) noexcept
{
    // Held frames are put back whole, the files of the frame among them.
    if (m_heldReplacement)
        return;
    try {
        Scene& scene = requireScene();
        const SceneState& state = scene.sceneState();
        Utility::DeleteRequest request;
        request.operation = Utility::DeleteRequest::DeleteAfter;
        request.modelFrame = frame - 1;
        // A hair after the frame before, whose statistics row stays; before the start when nothing was stored.
        request.time = frame > 0 ? state.m_simulationFrameMapper.computeFrameTime(frame - 1) + 1e-10 : -1.0;
        request.viewFrame = frame > 0 ? state.m_viewFrameMapper.computeFrameNumber(request.time) : -1;
        // The save's own failure is the one the caller raises; files that stay are named in the log.
        if (const std::exception_ptr stayed = deleteStoredData(scene, request))
            std::rethrow_exception(stayed);
    } catch (const std::exception& stayed) {
        qWarning().noquote() << QStringLiteral("The unlisted frame %1 could not be removed: %2")
                                    .arg(frame)
                                    .arg(QString::fromUtf8(stayed.what()));
    } catch (...) { }
}

void SceneHandler::replaceFramesAfterCurrent()
{
    // Only the worker that writes the record keeps it up to date: the others' copy still lists the frames of the
    // earlier run, which each of their steps would find "after the current one".
    if (!isWorkerZero())
        return;
    Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    if (m_heldReplacement) {
        // The run's start holds the frames after it already; a frame loaded since goes on from itself.
        if (m_heldReplacement->start == frame)
            return;
        putBackHeldFrames();
    }
    const FrameInfo stored = scene.frameInfo();
    if (!stored.holdsFrames() || stored.last <= frame)
        return;
    // As a run's start does: the files held, the rows of the frames that go, then the frames in memory.
    holdFramesAfterCurrent(stored);
    m_lastSavedFrameTime = state.m_time;
    cropStatisticsHistory(static_cast<float>(state.m_time + 1e-10), false, PostProcessingWhitelist());
    dropFramesAfterRunStart(stored);
}

void SceneHandler::cropHistoryAfterLastSavedFrame()
{
    // A hair after the frame's time, as a run's start crop keeps the row of its own time.
    cropStatisticsHistory(static_cast<float>(m_lastSavedFrameTime + 1e-10), false, PostProcessingWhitelist());
}

void SceneHandler::forEachStatisticsHistory(const std::function<void(Node*)>& save)
{
    Scene& scene = requireScene();
    // Held frames keep the histories' files as they are: they come back with them, or the first new frame writes
    // them.
    if (!isWorkerZero() || m_heldReplacement)
        return;
    for (const auto& [id, node] : scene.nodes())
        save(node);
    if (Node* world = rigidBodyWorld())
        save(world);
    save(&scene);
}

void SceneHandler::saveStatisticsHistory()
{
    forEachStatisticsHistory([](Node* node) {
        node->saveStatisticsHistory(utf8(node->absoluteStatisticsFilePath()), utf8(node->absoluteStatisticsCsvPath()));
    });
    m_lastStatisticsSave = Clock::now();
}

void SceneHandler::saveStatisticsHistoryFiles()
{
    forEachStatisticsHistory(
        [](Node* node) { node->saveStatisticsHistoryFile(utf8(node->absoluteStatisticsFilePath())); });
}

void SceneHandler::loadStatisticsHistory()
{
    Scene& scene = requireScene();
    const auto load = [](Node* node) { node->loadStatisticsHistory(utf8(node->absoluteStatisticsFilePath())); };
    load(&scene);
    if (Node* world = rigidBodyWorld())
        load(world);
    for (const auto& [id, node] : scene.nodes())
        load(node);
}

void SceneHandler::clearStatisticsHistory()
{
    Scene& scene = requireScene();
    if (scene.clearStatisticsOnReset())
        scene.clearAllCachedStatistics(true);
    if (Node* world = rigidBodyWorld(); world && world->clearStatisticsOnReset())
        world->clearAllCachedStatistics(true);
    for (const auto& [id, node] : scene.nodes())
        if (node->clearStatisticsOnReset())
            node->clearAllCachedStatistics(false);
}

void SceneHandler::cropStatisticsHistory(float time, bool postprocessing, const PostProcessingWhitelist& whitelist)
{
    if (!std::isfinite(time))
        throwCritical<std::invalid_argument>(
            "Cannot crop the statistics history at a time that is not finite: " + std::to_string(time));
    forEachCroppedHistory(postprocessing, whitelist, [time](Node* node) {
        if (FloatRecorder* recorder = node->statisticsRecorder())
            recorder->cropAfter(time);
    });
}

void SceneHandler::forEachCroppedHistory(
    bool postprocessing, const PostProcessingWhitelist& whitelist, const std::function<void(Node*)>& visit) const
{
    Scene& scene = requireScene();
    if (!postprocessing || scene.gathersStatsInPostprocessing()) {
        visit(&scene);
        if (Node* world = rigidBodyWorld())
            visit(world);
    }
    for (const auto& [id, node] : scene.nodes())
        if (node->clearStatisticsOnReset() && whitelist.postprocess(node)
            && (!postprocessing || node->gathersStatsInPostprocessing()))
            visit(node);
}

std::exception_ptr SceneHandler::serveEveryOwner(Scene& scene, const std::function<void(Storage::StorageUser&)>& serve)
{
    // Every owner is served, also after one whose files stayed: the first failure is the caller's to raise.
    std::exception_ptr failed;
    Storage::forAllStorageUsers(
        &scene, m_managerRoot, m_managerRoot->simulationManager(), [&](Storage::StorageUser* user) {
            try {
                serve(*user);
            } catch (const std::runtime_error&) {
                if (!failed)
                    failed = std::current_exception();
            }
        });
    return failed;
}

std::exception_ptr SceneHandler::deleteStoredData(Scene& scene, const Utility::DeleteRequest& request)
{
    return serveEveryOwner(scene, [&request](Storage::StorageUser& owner) { owner.deleteData(request); });
}

void SceneHandler::crop(double time, Utility::DeleteRequest::Operation operation)
{
    const bool before = operation == Utility::DeleteRequest::DeleteBefore;
    const QString side = before ? QStringLiteral("before") : QStringLiteral("after");
    // A time that is no number is after and before every frame's, so it would delete all of them.
    if (!std::isfinite(time))
        throwCritical<std::invalid_argument>(
            "Cannot delete simulation data before or after a time that is not finite: " + std::to_string(time));
    // Frame 0 holds every time before 0 s: a crop there would cut at frame 0.
    if (time < 0.0)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot delete simulation data %1 %2 s: the scene's time starts at 0 s.")
                     .arg(side, QString::number(time))));
    if (!m_scene)
        return;
    refuseWhileColumnsViewed();
    Scene& scene = *m_scene;
    requireCurrentFrameRecord();
    const SceneState& state = scene.sceneState();
    Utility::DeleteRequest request;
    request.operation = operation;
    request.time = time;
    request.modelFrame = state.m_simulationFrameMapper.computeFrameNumber(time);
    request.viewFrame = state.m_viewFrameMapper.computeFrameNumber(time);
    // Deleting every frame is a reset's business; a crop keeps at least its boundary frame.
    const FrameInfo stored = scene.frameInfo();
    const FrameInfo kept = before ? stored.keptFrom(request.modelFrame) : stored.keptUpTo(request.modelFrame);
    if (stored.holdsFrames() && !kept.holdsFrames()) {
        const FrameMapper& frames = state.m_simulationFrameMapper;
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot delete simulation data %1 %2 s: %3 (%4 s to %5 s), and none would stay. Reset "
                                "the simulation data to delete every frame.")
                     .arg(side, QString::number(time), storedFramesText(stored))
                     .arg(frames.computeFrameTime(stored.first))
                     .arg(frames.computeFrameTime(stored.last))));
    }
    holdSceneFolder();
    cropStoredData(scene, request, QStringLiteral("crop"));
    // The histories' files hold the rows of the frames that went: written anew, so that the scene opened again
    // answers as this one does.
    saveStatisticsHistory();
    Storage::Helpers::removeEmptyDirs(&scene);
    if (scene.isInitialized())
        markStructureChanged(scene);
}

void SceneHandler::cropLeft(double time)
{
    crop(time, Utility::DeleteRequest::DeleteBefore);
}

void SceneHandler::cropRight(double time)
{
    crop(time, Utility::DeleteRequest::DeleteAfter);
}

void SceneHandler::resetSimulationData()
{
    Scene& scene = requireScene();
    refuseWhileColumnsViewed();
    holdSceneFolder();
    putBackHeldFrames();
    scene.serializer().finishUnfinishedChange();
    SimulationManager* simulation = m_managerRoot->simulationManager();
    Storage::StagedChange change(
        scene.serializer().absoluteCacheDirectory(), Storage::StagedChange::Kind::Deletion, QStringLiteral("reset"));
    Utility::DeleteRequest request; // DeleteAll at 0 s, frames 0 and 0
    request.change = &change;
    // Every file is noted before anything changes: a folder that would keep one refuses the whole reset.
    if (const std::exception_ptr refused = stageFileDeletion(scene, request))
        std::rethrow_exception(refused);
    if (scene.isInitialized())
        simulation->resetValues();
    deleteStoredData(scene, request);
    scene.setFrameInfo(FrameInfo {});
    clearStatisticsHistory();
    simulation->cleanSavedData();
    m_managerRoot->sensorManager()->cleanSavedData();
    m_managerRoot->geometryManager()->cleanSavedData();
    // The record, written once every object has forgotten its frames, goes in place with the removals: a record
    // written before would still list them, one written after a kill among the removals would list deleted frames.
    // A reset that does not reach its commit point reads the scene's record and histories back from its files.
    commitStoredDataChange(
        change,
        [this] {
            loadFrameRecord();
            loadStatisticsHistory();
        },
        [] {});
    Storage::Helpers::removeEmptyDirs(&scene);
    // Every frame is gone: a record that could not be read has nothing left to list.
    m_frameRecordFault.clear();
    if (scene.isInitialized()) {
        synchronizeWithElapsedTime(
            scene.sceneState().m_time, UpdateMode::LoadFrame, UpdateSensorsAlways, PostProcessingWhitelist());
        markStructureChanged(scene);
    }
}

std::exception_ptr SceneHandler::stageFileDeletion(Scene& scene, const Utility::DeleteRequest& request)
{
    return serveEveryOwner(scene, [&request](Storage::StorageUser& owner) { owner.deleteFiles(request); });
}

void SceneHandler::cropStoredData(
    Scene& scene, Utility::DeleteRequest request, const QString& what, const KeptFrameRanges* listed)
{
    const KeptFrameRanges found(scene);
    const KeptFrameRanges& kept = listed ? *listed : found;
    try {
        scene.serializer().finishUnfinishedChange();
    } catch (...) {
        kept.restore();
        throw;
    }
    Storage::StagedChange change(
        scene.serializer().absoluteCacheDirectory(), Storage::StagedChange::Kind::Deletion, what);
    request.change = &change;
    // The files first, with nothing changed in memory: a file that cannot be staged or removed refuses the whole
    // crop, every file as it was.
    if (const std::exception_ptr refused = stageFileDeletion(scene, request)) {
        kept.restore();
        std::rethrow_exception(refused);
    }
    // The record that goes in place with the files lists the frames that stay; the objects forget the others (their
    // histories, caches and records) once the change has passed its commit point.
    setFrameInfoAfter(scene, request);
    commitStoredDataChange(
        change, [&kept] { kept.restore(); }, [&] { deleteStoredData(scene, request); });
}

void SceneHandler::commitStoredDataChange(
    Storage::StagedChange& change, const std::function<void()>& undo, const std::function<void()>& afterCommit)
{
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    const QString record = simulation.frameInfoPath();
    // A scene without a data folder stores nothing for a record to list.
    if (record.isEmpty()) {
        afterCommit();
        return;
    }
    QString failure = change.prepare(record);
    if (failure.isEmpty() && !simulation.writeFrameInfoTo(change.stagedPath(record)))
        failure = simulation.frameInfoFailure().isEmpty() ? QStringLiteral("it cannot be written")
                                                          : simulation.frameInfoFailure();
    if (!failure.isEmpty()) {
        change.drop();
        undo();
        throwCritical<IoFailure>(
            utf8(QStringLiteral("The %1 changed no stored data: the frame record %2 could not be written (%3).")
                     .arg(change.what(), record, failure)));
    }
    change.add(record);
    Storage::StagedChange::Outcome outcome = change.commit();
    if (outcome == Storage::StagedChange::Outcome::NotCommitted) {
        undo();
        throwCritical<IoFailure>(
            utf8(QStringLiteral("The %1 changed no stored data: %2.").arg(change.what(), change.failure())));
    }
    if (outcome == Storage::StagedChange::Outcome::Done)
        outcome = change.finish();
    afterCommit();
    if (outcome != Storage::StagedChange::Outcome::Done)
        requireScene().serializer().failUnfinishedChange(change.folder(), change.failure());
}

void SceneHandler::holdSceneFolder()
{
    if (const QString refusal = takeSceneFolder(); !refusal.isEmpty())
        throw std::runtime_error(utf8(refusal));
}

QString SceneHandler::takeSceneFolder()
{
    SceneSerializer& serializer = requireScene().serializer();
    const bool held = serializer.holdsDataFolder();
    const QString refusal = serializer.takeDataFolderLock();
    if (refusal.isEmpty() && !held && serializer.holdsDataFolder())
        readRecordsWrittenByOthers();
    return refusal;
}

} // namespace Merix::Core
