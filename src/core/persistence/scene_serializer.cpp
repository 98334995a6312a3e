#include "core/persistence/scene_serializer.h"

#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/persistence/loading_manager.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/saving_manager.h"
#include "core/persistence/scene_folder_lock.h"
#include "core/persistence/scene_handler_shared.h"
#include "core/persistence/scene_setup_lock.h"
#include "core/persistence/storage_walks.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/storage/staged_change.h"
#include "core/storage/storage_helpers.h"
#include "core/storage/storage_user.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/file_replacement.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/progress_interface.h"
#include "core/utility/qt_helper_tools.h"
#include "core/utility/scene_folders.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace Merix::Core {

namespace {

/// `directory` is `other` or lies inside it, compared by whole components.
bool sameOrInside(const QString& directory, const QString& other)
{
    return Storage::sameDirectory(directory, other) || Storage::Helpers::liesInside(directory, other);
}

/// The outermost folder of `path` (itself or a folder above it) that does not exist; empty when `path` exists.
QString outermostMissingFolder(const QString& path)
{
    QString missing;
    for (QFileInfo info(QDir::cleanPath(QDir(path).absolutePath())); !info.exists() && !info.isRoot();
         info = QFileInfo(info.absolutePath()))
        missing = info.absoluteFilePath();
    return missing;
}

/// Removes the folders above `folder` up to `outermost` that are empty, from the inside out: the folders a copy made
/// on its way to its data folder go with the copy. rmdir alone: a folder that holds anything stays, and so do the
/// ones above it.
void removeEmptyFoldersAbove(const QString& folder, const QString& outermost)
{
    if (outermost.isEmpty())
        return;
    QString current = QDir::cleanPath(QDir(folder).absolutePath());
    while (Storage::Helpers::liesInside(current, outermost)) {
        current = QFileInfo(current).absolutePath();
        if (!QDir().rmdir(current))
            return;
    }
}

QStringList folderEntries(const QDir& folder)
{
    return folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
}

/// A data folder may be emptied for a save-as when it is missing, empty (but for a lock file) or holds scene data:
/// a frame record, or the mark of a copy that a save-as did not finish.
bool holdsOnlySceneData(const QString& directory)
{
    const QDir folder(directory);
    if (!folder.exists())
        return true;
    QStringList entries = folderEntries(folder);
    entries.removeAll(QLatin1String(SceneFolderLock::kFileName));
    return entries.isEmpty() || QFileInfo::exists(folder.absoluteFilePath(QStringLiteral("SimData/frameInfo.xml")))
        || entries.contains(QLatin1String(SceneSerializer::kUnfinishedCopyFile));
}

/// Marks a data folder as a copy under way, so that the copy of a save-as cut short (a killed process) is known
/// for scene data and a retry may replace it; empty, or why the mark cannot be written.
QString markUnfinishedCopy(const QString& directory)
{
    SaveFile mark(QDir(directory).absoluteFilePath(QLatin1String(SceneSerializer::kUnfinishedCopyFile)));
    if (!openReplacing(mark))
        return mark.errorString();
    const QByteArray text
        = "The copy of a scene's data into this folder was not finished: a new save-as replaces it.\n";
    if (mark.write(text) != text.size() || !commitWhole(mark))
        return mark.errorString();
    return {};
}

/// Where the holder of a refused folder runs: what frees the folder differs.
enum class HolderPlace {
    ThisProcess, ///< another scene of this process: closing it frees the folder
    ThisHost, ///< another process on this host: its lock file is taken over once it has ended
    OtherHost, ///< a process on another host: whether it still runs cannot be seen from here
};

HolderPlace placeOf(const SceneFolderLock::Attempt& attempt)
{
    if (attempt.thisProcess)
        return HolderPlace::ThisProcess;
    return attempt.otherHost ? HolderPlace::OtherHost : HolderPlace::ThisHost;
}

/// The refusal of a folder that `holder` writes; `lockFile` is its lock file.
QString inUseRefusal(const QString& folder, const QString& holder, HolderPlace place, const QString& lockFile)
{
    if (place == HolderPlace::ThisProcess)
        return QStringLiteral("The scene folder %1 is in use by another scene of this process (process %2): a scene "
                              "folder takes one writer at a time. Close that scene (close_scene from Python; in C++ "
                              "SceneHandler::deleteCurrentScene, or the end of its SceneHandler), which frees the "
                              "folder, or save this one under another name.")
            .arg(folder, QString::number(QCoreApplication::applicationPid()));
    // How the folder is taken over: a process on another host cannot be seen from here.
    const QString takeOver = place == HolderPlace::OtherHost
        ? QStringLiteral("Whether a process on another host still runs cannot be seen from here: once it has "
                         "ended (a job that was stopped, a node that went down), delete its lock file %1 to take "
                         "the folder over.")
        : QStringLiteral("Its lock file %1 is taken over once that process has ended.");
    return QStringLiteral("The scene folder %1 is in use by %2: a scene folder takes one writer at a time. "
                          "Close the scene there, or save this one under another name. ")
               .arg(folder, holder)
        + takeOver.arg(lockFile);
}

QString lockFileOf(const QString& clean)
{
    return clean + QLatin1Char('/') + QLatin1String(SceneFolderLock::kFileName);
}

/// Empties a data folder whose lock this process holds; the lock file stays.
void emptyLockedFolder(const QString& directory)
{
    QDir folder(directory);
    for (const QString& entry : folderEntries(folder)) {
        if (entry == QLatin1String(SceneFolderLock::kFileName))
            continue;
        const QString path = folder.absoluteFilePath(entry);
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

bool writesOnThisWorker()
{
    return MPI::World::Instance()->ownNodeIndex() == 0;
}

/// How worker 0's refusal of a recovery reaches the others (SceneSerializer::recoverStoredData): its first character
/// tells the exception, the rest is its text.
constexpr char kRefusedFile = 'F';
constexpr char kRefusedStep = 'R';

/// The first character of worker 0's word to the others that it still waits for another process's change (the rest
/// names the folder and the process); the last word is its refusal or nothing.
constexpr char kStillWaiting = 'W';

/// SceneSerializer::recoverStoredData on the worker that writes the stored data. While it waits for a change under
/// way in another process, `waiting` is called with its note at least every `interval`.
void recoverOnWorkerZero(const QString& folder, const void* holder, std::chrono::milliseconds interval,
    const std::function<void(const QString&)>& waiting)
{
    const QString journal = QDir(folder).absoluteFilePath(QLatin1String(Storage::StagedChange::kJournalFile));
    if (!QFileInfo(journal).exists())
        return;
    // A change under way in another live process (made now, or finished by that process's opening) holds frames of
    // both states until it ends: the opening waits for it, and reads the folder once it ended or its process did.
    SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, holder);
    if (!attempt.lock && !attempt.holder.isEmpty()) {
        const std::chrono::milliseconds limit = Storage::StagedChange::liveChangeWait();
        const auto start = std::chrono::steady_clock::now();
        const QString note = QStringLiteral("The data folder %1 holds a change of its stored data under way in %2: the "
                                            "opening waits for it to end.")
                                 .arg(folder, attempt.holder);
        qInfo().noquote() << note;
        auto told = start;
        waiting(note);
        while (!attempt.lock && !attempt.holder.isEmpty() && QFileInfo(journal).exists()) {
            if (std::chrono::steady_clock::now() - told >= interval) {
                told = std::chrono::steady_clock::now();
                waiting(note);
            }
            if (std::chrono::steady_clock::now() - start > limit)
                throwCritical<std::runtime_error>(
                    QStringLiteral("The data folder %1 holds a change of its stored data under way in %2, which did "
                                   "not end within %3 s: the scene is not opened, as its frames are of both states "
                                   "until it ends. Open it again once that process has finished its change or ended.")
                        .arg(folder, attempt.holder)
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                        .toStdString());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            attempt = SceneFolderLock::tryTake(folder, holder);
        }
        if (!QFileInfo(journal).exists())
            return;
    }
    // A folder that takes no lock takes no change either (a read-only one): the staged files of a change cut short
    // before its commit point are no data and are left there, but one cut short after it would show frames of both.
    if (!attempt.lock) {
        if (Storage::StagedChange::committedIn(folder))
            throwCritical<InvalidFileError>(
                QStringLiteral("The data folder %1 holds a change of its stored data cut short after its commit point, "
                               "which cannot be finished here: %2")
                    .arg(folder, attempt.problem)
                    .toStdString());
        return;
    }
    const QString done = Storage::StagedChange::recover(folder);
    if (!done.isEmpty())
        qWarning().noquote() << done;
}

/// The frame rates and frame ranges that a save-as changes in memory (a thinning, a left-out item's frames), kept so
/// that a save-as that fails after it changed them leaves the scene as it was: the old data keep their old rates.
class KeptFrames
{
public:
    explicit KeptFrames(Scene& scene)
        : m_ranges(scene)
    {
        keepRates(scene.sceneState().m_simulationFrameMapper, &scene, "simulationFrameRate");
        for (const auto& [id, node] : scene.nodes())
            if (node && node != static_cast<Node*>(&scene))
                keepRates(node->individualFrameMapper(), node, "individualFramerate");
    }

    void restore()
    {
        for (Rates& rates : m_rates) {
            for (const auto& [key, value] : rates.values)
                rates.sequence->setKeyframeValue(key.get(), value);
            rates.mapper->setEntries(rates.entries);
        }
        m_ranges.restore();
    }

private:
    struct Rates
    {
        FrameMapper* mapper = nullptr;
        std::vector<FrameMapper::Entry> entries;
        std::shared_ptr<KeySequence> sequence;
        std::vector<std::pair<std::shared_ptr<Keyframe>, QVariant>> values;
    };

    void keepRates(FrameMapper& mapper, const Node* node, const char* sequenceName)
    {
        Rates rates { &mapper, mapper.entries(), nullptr, {} };
        if (const Keyframes* keyframes = KeyframeManager::keyframes(node))
            rates.sequence = keyframes->getKeySequence(QString::fromLatin1(sequenceName));
        if (rates.sequence)
            for (const std::shared_ptr<Keyframe>& key : rates.sequence->keys())
                rates.values.emplace_back(key, key->value());
        m_rates.push_back(std::move(rates));
    }

    SceneHandling::KeptFrameRanges m_ranges;
    std::vector<Rates> m_rates;
};

/// Gives the scene and its objects the frame rates and ranges of the saved data: every n-th frame kept and renumbered,
/// a left-out object's frames gone. Returns the objects whose data were left out: they forget them once saved.
std::vector<Spatial*> thinFramesInMemory(Scene& scene, const Storage::SaveAsRequestData& request)
{
    const int step = std::max(1, request.m_subsample);
    if (step > 1) {
        scene.subsampleFramerate(step);
        for (const auto& [id, node] : scene.nodes())
            if (node && node != static_cast<Node*>(&scene))
                node->subsampleFramerate(step);
    }
    // The frames kept are the multiples of the step in the range, each renumbered to its quotient: a range that
    // starts after frame 0 (a crop on the left) or ends between two of them lists only those.
    const auto thinned = [step](FrameInfo info) {
        if (!info.holdsFrames())
            return info;
        // In 64 bits: a record read from a file may hold any first frame, up to the largest.
        const auto first = static_cast<std::int32_t>((std::int64_t { info.first } + step - 1) / step);
        const FrameInfo kept { first, info.last / step, info.complete };
        return kept.first > kept.last ? FrameInfo {} : kept;
    };
    std::vector<Spatial*> dropped;
    for (const auto& [id, node] : scene.nodes()) {
        auto* spatial = dynamic_cast<Spatial*>(node);
        if (!spatial)
            continue;
        if (request.storageUserBlacklisted(spatial)) {
            spatial->setFrameInfo(FrameInfo {});
            dropped.push_back(spatial);
        } else {
            spatial->setFrameInfo(thinned(spatial->frameInfo()));
        }
    }
    scene.setFrameInfo(request.somethingBlacklisted() ? FrameInfo {} : thinned(scene.frameInfo()));
    return dropped;
}

/// Where the scene file's new content goes: the file a link at `sceneFile` leads to while it leads to `followed` (where
/// it led when the scene was read or last saved: the user's choice of where the file lives), else the path itself.
QString sceneFileTargetOf(const QString& sceneFile, const QString& followed)
{
    const QFileInfo info(sceneFile);
    if (!followed.isEmpty() && info.isSymLink() && info.canonicalFilePath() == followed)
        return followed;
    return QDir::cleanPath(info.absoluteFilePath());
}

} // namespace

SceneSerializer::SceneSerializer(Scene* scene)
    : m_scene(scene)
    , m_savingManager(std::make_unique<SavingManager>())
{ }

SceneSerializer::~SceneSerializer() = default;

void Scene::makeSerializer()
{
    auto serializer = std::make_unique<SceneSerializer>(this);
    m_serializer = serializer.get();
    m_paths = std::move(serializer);
}

void SceneSerializer::setDefaultSavingPlugin(const QString& key)
{
    m_savingManager->setDefaultSavingPlugin(key);
}

int SceneSerializer::save()
{
    const SceneSetupLock setup;
    // The file would name frames that are gone once the process ends.
    if (dataRemovedOnClose()) {
        logCritical(QStringLiteral("Cannot save the scene into \"%1\": it has never been saved, and its data folder "
                                   "\"%2\" is removed when the scene closes. Save it under a name of its own first "
                                   "(save_scene_as from Python, SceneSerializer::saveAs in C++).")
                        .arg(m_sceneFilePath, QDir::cleanPath(dataDirectory()))
                        .toStdString());
        return 0;
    }
    if (!tryHoldDataFolder())
        return 0;
    return m_savingManager->saveScene(m_sceneFilePath, m_scene, QString());
}

std::unique_ptr<SceneFolderLock> SceneSerializer::lockFolder(const QString& folder, QString* refusal) const
{
    SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, this);
    if (attempt.lock)
        return std::move(attempt.lock);
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    *refusal = !attempt.problem.isEmpty() ? attempt.problem
                                          : inUseRefusal(clean, attempt.holder, placeOf(attempt), lockFileOf(clean));
    logCritical(refusal->toStdString());
    return nullptr;
}

bool SceneSerializer::holdsDataFolder() const
{
    return m_folderLock && !m_saveDirectory.isEmpty()
        && m_folderLock->folder() == QDir::cleanPath(QDir(dataDirectory()).absolutePath());
}

QString SceneSerializer::otherProcessChange() const
{
    if (m_saveDirectory.isEmpty() || !writesOnThisWorker() || holdsDataFolder())
        return {};
    const QString journal = QDir(dataDirectory()).absoluteFilePath(QLatin1String(Storage::StagedChange::kJournalFile));
    struct stat status
    { };
    return ::lstat(QFile::encodeName(journal).constData(), &status) == 0 && S_ISREG(status.st_mode) ? journal
                                                                                                    : QString();
}

QString SceneSerializer::takeDataFolderLock()
{
    if (m_saveDirectory.isEmpty() || !writesOnThisWorker() || holdsDataFolder())
        return {};
    QString refusal;
    std::unique_ptr<SceneFolderLock> lock = lockFolder(dataDirectory(), &refusal);
    if (lock)
        m_folderLock = std::move(lock);
    return refusal;
}

bool SceneSerializer::tryHoldDataFolder()
{
    return takeDataFolderLock().isEmpty();
}

void SceneSerializer::holdDataFolder()
{
    const QString refusal = takeDataFolderLock();
    if (!refusal.isEmpty())
        throw std::runtime_error(refusal.toStdString());
}

void SceneSerializer::adoptDataFolderLock(std::unique_ptr<SceneFolderLock> lock)
{
    if (lock)
        lock->passTo(this);
    m_folderLock = std::move(lock);
}

void SceneSerializer::removeSceneDataIfUntitled()
{
    ScenePaths::removeSceneDataIfUntitled();
    if (holdsDataFolder())
        m_folderLock.reset();
}

void SceneSerializer::removeCreatedDataFolder(const QString& folder)
{
    if (!m_folderLock || m_folderLock->folder() != QDir::cleanPath(QDir(folder).absolutePath())) {
        ScenePaths::removeCreatedDataFolder(folder);
        return;
    }
    // Released while the folder still holds something, a new scene of another process could take it and lose it.
    emptyLockedFolder(folder);
    m_folderLock.reset();
    QDir().rmdir(folder);
}

bool SceneSerializer::moveDataFolder(const QString& from, const QString& to)
{
    if (m_folderLock && m_folderLock->folder() == QDir::cleanPath(QDir(from).absolutePath()))
        return SceneFolderLock::moveLockedFolder(m_folderLock, to);
    return QDir().rename(from, to);
}

QString SceneSerializer::getSavingDialogFilterString() const
{
    return QtHelperTools::getDialogFileTypeFilter(
        m_savingManager->supportedFormats(), m_savingManager->supportedFormatDescriptions(), false, QString());
}

bool SceneSerializer::mayReplaceDataDirectory(const Storage::SaveAsRequestData& request, const QString& sceneFile) const
{
    const QString& target = request.m_newDirectory;
    const QString& old = request.m_oldDirectory;
    QString reason;
    if (FileSystemHelper::isProtectedFromRemoval(target))
        reason = QStringLiteral("it is a protected folder");
    else if (sameOrInside(target, old) || Storage::Helpers::liesInside(old, target))
        reason = QStringLiteral("it is, contains or lies inside the current data directory \"%1\"").arg(old);
    else if (Storage::Helpers::liesInside(m_sceneFilePath, target) || Storage::Helpers::liesInside(sceneFile, target))
        reason = QStringLiteral("it holds a scene file");
    else if (!holdsOnlySceneData(target))
        reason = QStringLiteral("it holds files that are not scene data");
    if (reason.isEmpty())
        return true;
    logCritical(QStringLiteral("Cannot save the scene's data into \"%1\": %2.").arg(target, reason).toStdString());
    return false;
}

namespace {

/// Why saveAs refuses `name` and `directory` before anything is touched (logged), or false.
bool refusedSaveAsName(const QString& name, const QString& directory)
{
    // "" would make the target folder the data directory itself, and a separator would lead elsewhere.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\'))) {
        logCritical(QStringLiteral("Invalid scene name \"%1\".").arg(name).toStdString());
        return true;
    }
    // "" would put the scene file, its data folder and lock file at the file system's root.
    if (directory.isEmpty()) {
        logCritical(QStringLiteral("Cannot save the scene \"%1\" into an empty directory: name a folder.")
                        .arg(name)
                        .toStdString());
        return true;
    }
    return false;
}

} // namespace

/// One save-as in its steps (SceneSerializer::saveAs): check, stage, then commit and finish (a move or an in-place
/// save-as that staged its files), or save directly (a copy, or a change that staged nothing). What the steps share,
/// and what puts the scene and its folders back when one fails.
struct SceneSerializer::SaveAsRun
{
    SaveAsRun(
        SceneSerializer& serializer, const QString& name, const QString& directory, Storage::SaveAsRequestData& request)
        : self(serializer)
        , directory(directory)
        , request(request)
        , sceneFile(QFileInfo(directory).filePath() + QLatin1Char('/') + name + QStringLiteral(".mxscene"))
        , keptSaveDirectory(serializer.m_saveDirectory)
        , keptSceneFile(serializer.m_sceneFilePath)
        , keptCacheDirectory(serializer.m_cacheDirectory)
        , keptSceneFileTarget(serializer.m_sceneFileTarget)
        , copy(request.m_mode == Storage::SaveAsMode::Copy)
        , untitled(serializer.isUntitled())
        , newFolder(request.m_newDirectory)
        , outermostMade(outermostMissingFolder(request.m_newDirectory))
        , change(request.m_oldDirectory, Storage::StagedChange::Kind::SaveAs, QStringLiteral("save-as"))
    { }
    ~SaveAsRun() { request.m_change = nullptr; }
    SaveAsRun(const SaveAsRun&) = delete;
    SaveAsRun& operator=(const SaveAsRun&) = delete;

    bool check();
    bool stage(const Runner& runner);
    void thinFrames();
    /// Whether the save-as stages a change to put into effect at its commit point: a move or an in-place save-as
    /// that staged or noted files.
    bool staged() const { return !copy && !change.empty(); }
    int commitAndFinish();
    int saveDirectly();

    /// A copy given up takes the folders it made above its data folder (a nested directory that was missing) along.
    void giveUpCopy()
    {
        abandonCopy(request, newLock);
        removeEmptyFoldersAbove(request.m_newDirectory, outermostMade);
    }
    /// A copy that lacks files is no saved scene: it goes, and the scene stays with its data where they are.
    int failCopy(const QString& cause)
    {
        logCritical(QStringLiteral("Cannot save the scene's data into \"%1\": %2. Nothing was saved; the scene keeps "
                                   "its data in \"%3\".")
                        .arg(request.m_newDirectory, cause, request.m_oldDirectory)
                        .toStdString());
        giveUpCopy();
        return 0;
    }
    /// A move or an in-place save-as that fails before its commit point leaves every file where it was.
    int failChange(const QString& cause)
    {
        change.drop();
        logCritical(
            QStringLiteral("Cannot save the scene's data into \"%1\": %2. Nothing was saved; the scene keeps its "
                           "data in \"%3\" as they were.")
                .arg(request.m_newDirectory, cause, request.m_oldDirectory)
                .toStdString());
        self.tryHoldDataFolder();
        return 0;
    }
    /// "2 files could not be written (the first one's path and reason, ...)", in one substitution: a path may hold "%".
    QString failedFiles(const QString& what) const
    {
        const std::size_t count = request.m_failures.size();
        return QStringLiteral("%1 %2 could not be %3 (%4%5)")
            .arg(QString::number(count), count == 1 ? QStringLiteral("file") : QStringLiteral("files"), what,
                request.m_failures.front(), count > 1 ? QStringLiteral(", ...") : QString());
    }
    void restoreFrames()
    {
        if (kept)
            kept->restore();
    }
    /// The objects whose data were left out forget them once the scene is saved.
    int saved()
    {
        for (Spatial* spatial : dropped)
            spatial->cleanInMemoryData(false);
        return 1;
    }
    void takeNewPaths()
    {
        self.setSaveDir(FilePath(directory));
        self.setSceneFilePath(FilePath(sceneFile));
        self.setCacheDir(FilePath(QStringLiteral(".")));
    }

    SceneSerializer& self;
    const QString& directory;
    Storage::SaveAsRequestData& request;
    const QString sceneFile;
    const QString keptSaveDirectory;
    const QString keptSceneFile;
    const QString keptCacheDirectory;
    const QString keptSceneFileTarget;
    const bool copy;
    const bool untitled;
    /// The writers treat the new data folder as the scene's from the first file on: no link there is written through.
    const SceneFolders::Scoped newFolder;
    /// The new data folder's lock, taken before anything is written there.
    std::unique_ptr<SceneFolderLock> newLock;
    const QString outermostMade;
    /// A move's or an in-place save-as's staged files, put into effect at one commit point.
    Storage::StagedChange change;
    SimulationManager* simulation = nullptr;
    /// The frame rates and ranges before the thinning in memory, put back by a save-as that fails after it.
    std::optional<KeptFrames> kept;
    std::vector<Spatial*> dropped;
};

int SceneSerializer::saveAs(
    const QString& name, const QString& directory, Storage::SaveAsRequestData& request, const Runner& runner)
{
    const SceneSetupLock setup;
    if (refusedSaveAsName(name, directory))
        return 0;
    SaveAsRun run(*this, name, directory, request);
    if (!run.check() || !run.stage(runner))
        return 0;
    run.thinFrames();
    return run.staged() ? run.commitAndFinish() : run.saveDirectly();
}

/// The check: the new data folder is this scene's before anything is written there (another live process's scene,
/// or another scene of this process, keeps it), emptied, and marked as a copy under way; a move gives up the locks
/// that would travel with the folder. False (its critical message logged) when the save-as ends here with 0.
bool SceneSerializer::SaveAsRun::check()
{
    using Storage::SaveAsMode;
    if (request.m_mode == SaveAsMode::InPlace)
        return self.tryHoldDataFolder();
    if (!self.mayReplaceDataDirectory(request, sceneFile))
        return false;
    const QString target = QDir::cleanPath(QDir(request.m_newDirectory).absolutePath());
    if (writesOnThisWorker() && self.isDataDirectoryOfAnotherScene(target)) {
        // An open scene whose folder would be emptied under it, whether it has written there yet or not.
        logCritical(inUseRefusal(target, SceneFolderLock::thisProcess(), HolderPlace::ThisProcess, lockFileOf(target))
                        .toStdString());
        return false;
    }
    const bool existed = QFileInfo(request.m_newDirectory).isDir();
    if (writesOnThisWorker() && (existed || copy)) {
        if (!existed && !QDir().mkpath(request.m_newDirectory)) {
            logCritical(QStringLiteral("Could not create the data directory \"%1\".")
                            .arg(request.m_newDirectory)
                            .toStdString());
            return false;
        }
        QString refusal;
        newLock = self.lockFolder(request.m_newDirectory, &refusal);
        if (!refusal.isEmpty()) {
            if (!existed && QDir().rmdir(request.m_newDirectory))
                removeEmptyFoldersAbove(request.m_newDirectory, outermostMade);
            return false;
        }
    }
    if (newLock)
        emptyLockedFolder(request.m_newDirectory);
    else
        QDir(request.m_newDirectory).removeRecursively();
    // Without its data folder the saved scene would lose its frames: nothing is saved then.
    if (copy && !QDir().mkpath(request.m_newDirectory)) {
        logCritical(
            QStringLiteral("Could not create the data directory \"%1\".").arg(request.m_newDirectory).toStdString());
        return false;
    }
    if (copy) {
        if (const QString failure = markUnfinishedCopy(request.m_newDirectory); !failure.isEmpty()) {
            logCritical(QStringLiteral("Cannot save the scene's data into \"%1\": %2.")
                            .arg(request.m_newDirectory, failure)
                            .toStdString());
            giveUpCopy();
            return false;
        }
    }
    if (request.m_mode == SaveAsMode::Move) {
        // The folder moves whole and keeps its lock to the rename (moveDataFolder); the emptied target's goes.
        newLock.reset();
        QDir(request.m_newDirectory).removeRecursively();
    }
    return true;
}

/// The staging: the runner runs the data transfer, in which every item carries its data over (a copy writes them into
/// the new folder; a move or an in-place save-as stages its changed files beside the old ones, and until its commit
/// point, and for good when a step fails or the job ends early, every file is where the frame record says). False
/// (its critical message logged) when a file could not be carried over; what stopped it (the host's sink or runner)
/// is passed on once a copy is gone and a move's data are where they were.
bool SceneSerializer::SaveAsRun::stage(const Runner& runner)
{
    if (!copy)
        request.m_change = &change;
    std::exception_ptr stopped;
    try {
        runner([this, &stopped](ProgressInterface* progress) { self.transferData(request, progress, stopped); });
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        // Stopped before the scene changed in memory.
        change.drop();
        if (copy)
            giveUpCopy();
        if (request.m_mode == Storage::SaveAsMode::Move)
            self.tryHoldDataFolder();
        std::rethrow_exception(stopped);
    }
    simulation = self.m_scene ? self.m_scene->managerRoot()->simulationManager() : nullptr;
    if (!copy && !request.m_failures.empty())
        return failChange(failedFiles(QStringLiteral("written"))) != 0;
    if (copy && !request.m_failures.empty())
        return failCopy(failedFiles(QStringLiteral("copied there"))) != 0;
    return true;
}

/// The scene takes its thinned frame rates and ranges before its record and scene file are written; a save-as that
/// fails from here on puts them back.
void SceneSerializer::SaveAsRun::thinFrames()
{
    if (!self.m_scene)
        return;
    kept.emplace(*self.m_scene);
    dropped = thinFramesInMemory(*self.m_scene, request);
}

/// The commit and the finish of a move or an in-place save-as: the frame record and the scene file are staged with
/// the data, and one rename of the journal puts all of them into effect; a move renames the folder, its journal in
/// it, between the commit point and the names. From the commit point on the saved state is the scene's, finished now
/// or by its next opening (a step that fails then raises, failUnfinishedChange).
int SceneSerializer::SaveAsRun::commitAndFinish()
{
    using Storage::SaveAsMode;
    using Storage::StagedChange;
    if (simulation) {
        const QString record = simulation->frameInfoPath();
        QString failure = change.prepare(record);
        if (failure.isEmpty() && !simulation->writeFrameInfoTo(change.stagedPath(record)))
            failure = simulation->frameInfoFailure().isEmpty() ? QStringLiteral("it cannot be written")
                                                               : simulation->frameInfoFailure();
        if (!failure.isEmpty()) {
            restoreFrames();
            return failChange(QStringLiteral("its frame record %1 could not be written (%2)").arg(record, failure));
        }
        change.add(record);
    }
    if (request.m_mode == SaveAsMode::Move)
        change.willMoveTo(request.m_newDirectory);
    const QString sceneTarget
        = sceneFileTargetOf(sceneFile, request.m_mode == SaveAsMode::InPlace ? self.m_sceneFileTarget : QString());
    QString failure = change.prepare(sceneTarget);
    if (failure.isEmpty()
        && self.m_savingManager->saveScene(change.stagedPath(sceneTarget), self.m_scene, QString()) != 1)
        failure = self.m_savingManager->lastFailure();
    if (!failure.isEmpty()) {
        restoreFrames();
        return failChange(QStringLiteral("its scene file %1 could not be written (%2)").arg(sceneTarget, failure));
    }
    change.add(sceneTarget);
    StagedChange::Outcome outcome = change.commit();
    if (outcome == StagedChange::Outcome::NotCommitted) {
        restoreFrames();
        return failChange(change.failure());
    }
    // A rename of the folder that fails withdraws the journal, and nothing happened.
    if (outcome == StagedChange::Outcome::Done && request.m_mode == SaveAsMode::Move
        && !self.moveDataFolder(request.m_oldDirectory, request.m_newDirectory)) {
        const QString reason = QString::fromStdString(systemReason(errno));
        restoreFrames();
        return failChange(
            QStringLiteral("the data folder \"%1\" could not be moved there (%2)").arg(request.m_oldDirectory, reason));
    }
    if (outcome == StagedChange::Outcome::Done)
        outcome = change.finish();
    takeNewPaths();
    self.noteSceneFileTarget();
    self.tryHoldDataFolder();
    if (outcome != StagedChange::Outcome::Done)
        self.failUnfinishedChange(change.folder(), change.failure());
    return saved();
}

/// A copy, or a move or an in-place save-as that staged nothing: a move renames the folder, the scene takes its new
/// paths, writes its frame record there and is saved; a failure puts the paths, the folder and the frames back.
int SceneSerializer::SaveAsRun::saveDirectly()
{
    using Storage::SaveAsMode;
    if (request.m_mode == SaveAsMode::Move && !self.moveDataFolder(request.m_oldDirectory, request.m_newDirectory)) {
        const int error = errno;
        restoreFrames();
        // The record of the frames where they are, as the scene keeps them.
        if (simulation)
            simulation->writeFrameInfo();
        logCritical(
            QStringLiteral("Could not rename cache directory to \"%1\" (%2); the scene keeps its data in "
                           "\"%3\".")
                .arg(request.m_newDirectory, QString::fromStdString(systemReason(error)), request.m_oldDirectory)
                .toStdString());
        self.tryHoldDataFolder();
        return 0;
    }
    takeNewPaths();
    std::unique_ptr<SceneFolderLock> keptLock;
    const bool swapped = newLock != nullptr;
    if (swapped) {
        keptLock = std::move(self.m_folderLock);
        self.m_folderLock = std::move(newLock);
    }
    const auto restorePaths = [&] {
        // Restored as they were, unchecked: after a move the old folders may be gone until the data returns.
        self.m_saveDirectory = keptSaveDirectory;
        self.m_sceneFilePath = keptSceneFile;
        self.m_cacheDirectory = keptCacheDirectory;
        self.m_sceneFileTarget = keptSceneFileTarget;
        self.publishFolders();
        if (swapped) {
            newLock = std::move(self.m_folderLock);
            self.m_folderLock = std::move(keptLock);
        }
        restoreFrames();
        if (request.m_mode == SaveAsMode::Move) {
            // The data go back where the scene looks for them.
            self.moveDataFolder(request.m_newDirectory, request.m_oldDirectory);
            self.m_folderLock.reset();
            self.tryHoldDataFolder();
        }
    };
    if (simulation && !simulation->writeFrameInfo()) {
        const QString cause = QStringLiteral("its frame record %1 could not be written (%2)")
                                  .arg(simulation->frameInfoPath(), simulation->frameInfoFailure());
        restorePaths();
        if (copy)
            return failCopy(cause);
        logCritical(QStringLiteral("Cannot save the scene's data into \"%1\": %2. Nothing was saved; the scene keeps "
                                   "its data in \"%3\".")
                        .arg(request.m_newDirectory, cause, request.m_oldDirectory)
                        .toStdString());
        return 0;
    }
    const int result = self.save();
    if (result != 1) {
        restorePaths();
        if (copy)
            giveUpCopy();
        return result;
    }
    if (copy) {
        QFile::remove(QDir(request.m_newDirectory).absoluteFilePath(QLatin1String(kUnfinishedCopyFile)));
        // An untitled scene gives up its old folder once the copy is saved, emptied under its lock (the lock goes
        // before the empty folder does).
        if (untitled) {
            std::swap(self.m_folderLock, keptLock);
            self.removeCreatedUntitledDirectory();
            std::swap(self.m_folderLock, keptLock);
            keptLock.reset();
        }
    }
    return saved();
}

void SceneSerializer::abandonCopy(const Storage::SaveAsRequestData& request, std::unique_ptr<SceneFolderLock>& lock)
{
    if (lock)
        emptyLockedFolder(request.m_newDirectory);
    lock.reset();
    QDir(request.m_newDirectory).removeRecursively();
}

void SceneSerializer::transferData(
    Storage::SaveAsRequestData& request, ProgressInterface* progress, std::exception_ptr& stopped)
{
    using Storage::SaveAsMode;
    using Storage::StorageUser;
    const bool copy = request.m_mode == SaveAsMode::Copy;
    // The host's sink may throw to stop the save-as. A copy stops at any report (saveAs removes it). A move or an
    // in-place save-as stages its files from its first item on: only its first report stops it, and a later failure
    // of the sink is told and the save-as goes on to its end without reports.
    bool changing = false;
    bool sinkFailed = false;
    const auto sinkFailure = [&](const char* what) {
        sinkFailed = true;
        if (copy || !changing) {
            stopped = std::current_exception();
            return;
        }
        qWarning().noquote() << QStringLiteral("The progress report of the save-as failed (%1): a save-as that changes "
                                               "the scene's data where they are goes on to its end.")
                                    .arg(QString::fromUtf8(what));
    };
    const auto report = [&](int value) {
        if (!progress || sinkFailed)
            return;
        try {
            if (value == 0)
                progress->setProgressRange(0, 100);
            progress->setProgress(value);
        } catch (const std::exception& error) {
            sinkFailure(error.what());
        } catch (...) {
            sinkFailure("an exception of no standard type");
        }
    };
    // A copy stops before its next file when the host asks (a Ctrl-C); saveAs then removes it.
    if (copy && progress)
        request.m_stopRequested = [progress] { return progress->getAbortRequested(); };
    // The interface lives only as long as this call.
    const auto forgetStop = qScopeGuard([&request] { request.m_stopRequested = nullptr; });
    // A copy's files are put in place together once all of them are written, so that their waits for the storage
    // overlap; a copy that stops drops the ones not placed.
    SaveBatch placements;
    if (copy)
        request.m_placements = &placements;
    const auto forgetPlacements = qScopeGuard([&request] { request.m_placements = nullptr; });
    const auto stopAsked = [&] {
        if (!stopped && request.stopRequested())
            stopped = std::make_exception_ptr(
                SaveAsStopped(QStringLiteral("The save-as into \"%1\" was stopped before its copy was whole: the copy "
                                             "was removed, and the scene keeps its data in \"%2\".")
                                  .arg(request.m_newDirectory, request.m_oldDirectory)
                                  .toStdString()));
        return stopped != nullptr;
    };
    report(0);
    if (stopped || stopAsked())
        return;
    if (m_scene) {
        ManagerRoot* root = m_scene->managerRoot();
        SimulationManager* simulation = root->simulationManager();
        const auto forAllUsers = [&](const std::function<void(StorageUser*)>& fn) {
            Storage::forAllStorageUsers(m_scene, root, simulation, fn);
        };
        forAllUsers([&request](StorageUser* user) {
            for (const auto& item : user->storageMetaInfo())
                item->prepareSaveAs(request);
        });
        int total = 0;
        if (progress)
            forAllUsers([&total](StorageUser* user) { total += user->storageMetaInfo().empty() ? 0 : 1; });
        int done = 0;
        forAllUsers([&](StorageUser* user) {
            if (stopped)
                return;
            for (const auto& item : user->storageMetaInfo()) {
                const auto* file = dynamic_cast<const Storage::VariableStorageItem*>(item.get());
                if (file && file->subdirectory() == QStringLiteral("Tensors")
                    && file->representativePath().endsWith(QStringLiteral(".case"))
                    && ((file->location() == Storage::Location::External && request.itemMakePortable(item.get()))
                        || (request.m_mode != SaveAsMode::InPlace && file->location() == Storage::Location::Internal)))
                    qCritical() << "Transient tensor field data is referenced in this scene. Please copy the "
                                   ".mxtensor files manually next to the .case file to the new location.";
            }
            changing = true;
            for (const auto& item : user->storageMetaInfo()) {
                if (stopAsked())
                    return;
                item->saveAsRequest(request);
            }
            if (!user->storageMetaInfo().empty() && total > 0)
                report(static_cast<int>(float(++done) / float(total) * 90.0f));
        });
        // A copy that already lacks a file is given up: its other files are not synced for nothing.
        if (copy && !stopped && request.m_failures.empty()) {
            placements.place();
            for (const SaveBatch::Failure& failure : placements.failures())
                request.noteFailure(failure.path + QStringLiteral(": ") + failure.reason);
        }
    }
    // The last report comes before the scene changes in memory and its folder moves.
    if (!stopped && !stopAsked())
        report(100);
}

void SceneSerializer::failUnfinishedChange(const QString& folder, const QString& failure)
{
    m_unfinishedChange = folder;
    throwCritical<std::runtime_error>(
        QStringLiteral("The change of the stored data in \"%1\" passed its commit point, but it could not be "
                       "finished: %2. The scene holds the changed state; it loads, runs and changes no frame until "
                       "its data are finished, which is tried again before each of them and at its next opening.")
            .arg(folder, failure)
            .toStdString());
}

void SceneSerializer::finishUnfinishedChange()
{
    if (m_unfinishedChange.isEmpty())
        return;
    const QString done = Storage::StagedChange::recover(m_unfinishedChange);
    if (!done.isEmpty())
        qInfo().noquote() << done;
    m_unfinishedChange.clear();
}

void SceneSerializer::recoverStoredData(const QString& folder, const void* holder)
{
    if (folder.isEmpty())
        return;
    // Worker 0 alone changes the stored data; the other workers of a distributed run read the scene file, the frame
    // record and the frames only once it has finished or undone a change cut short, and its refusal ends each of
    // them alike: none opens a scene half recovered, and none waits for a worker that gave up.
    // While worker 0 waits for another process's change, it tells the others so well within their time-out, and they
    // wait with it: they no longer gave up on it, blaming it for a wait it had told the user of.
    const char* const checkpoint = "Sharing the recovery of the stored data";
    std::exception_ptr failure;
    QString refusal;
    if (writesOnThisWorker()) {
        const double timeout = MPI::World::Instance()->implementation().getTimeout();
        const auto interval
            = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(250.0 * timeout, 100.0, 1000.0)));
        try {
            recoverOnWorkerZero(folder, holder, interval, [checkpoint](const QString& note) {
                QString word = QLatin1Char(kStillWaiting) + note;
                SceneHandling::shareWorkerZeroText(word, checkpoint);
            });
        } catch (const std::exception& error) {
            failure = std::current_exception();
            const bool damaged = dynamic_cast<const InvalidFileError*>(&error) != nullptr;
            refusal = QLatin1Char(damaged ? kRefusedFile : kRefusedStep) + QString::fromUtf8(error.what());
        }
        SceneHandling::shareWorkerZeroText(refusal, checkpoint);
    } else {
        bool told = false;
        for (;;) {
            refusal.clear();
            SceneHandling::shareWorkerZeroText(refusal, checkpoint);
            if (!refusal.startsWith(QLatin1Char(kStillWaiting)))
                break;
            if (!told)
                qInfo().noquote() << QStringLiteral("Worker 0 waits for another process: %1").arg(refusal.mid(1));
            told = true;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (refusal.isEmpty())
        return;
    // Worker 0 logged it.
    const std::string text = refusal.mid(1).toUtf8().toStdString();
    if (refusal.front() == QLatin1Char(kRefusedFile))
        throw InvalidFileError(text);
    throw std::runtime_error(text);
}

void SceneSerializer::tellUnjournaledStagedFiles(const QString& folder)
{
    if (folder.isEmpty() || !writesOnThisWorker())
        return;
    QStringList temporaries;
    if (const QString note = Storage::StagedChange::unjournaledStagedFiles(folder, &temporaries); !note.isEmpty())
        qWarning().noquote() << note;
    if (temporaries.isEmpty())
        return;
    // Removed only while no live process holds the folder (they may be its writes under way) and it takes a lock
    // (not a read-only one). The identity is the opening's own: a scene of this process that holds the folder keeps
    // them too.
    static const char opening = 0;
    const SceneFolderLock::Attempt attempt = SceneFolderLock::tryTake(folder, &opening);
    if (!attempt.lock)
        return;
    if (const QString done = Storage::StagedChange::removeLeftTemporaries(folder, temporaries); !done.isEmpty())
        qWarning().noquote() << done;
}

void SceneSerializer::recoverStoredDataOfSceneFile(const QString& sceneFile, const void* holder)
{
    const QFileInfo file(sceneFile);
    const QString name = file.completeBaseName();
    if (sceneFile.isEmpty() || name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return;
    recoverStoredData(file.absolutePath() + QLatin1Char('/') + name, holder);
}

int SceneSerializer::readSceneFile(
    const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly)
{
    const SceneSetupLock setup;
    // The objects that read large files while the scene is read (meshes) report to the opening's progress, and stop
    // when it asks, as the opening does between its parts.
    ProgressInterface* const hostProgress = scene ? scene->progressInterface() : nullptr;
    if (scene)
        scene->setProgressInterface(progress);
    const auto restore = qScopeGuard([scene, hostProgress] {
        if (scene)
            scene->setProgressInterface(hostProgress);
    });
    LoadingManager manager;
    return manager.loadSceneFile(path, scene, version, progress, sceneOnly);
}

bool SceneSerializer::conversionOfSimDataRequired() const
{
    const QString data = absoluteCacheDirectory() + QStringLiteral("/SimData/");
    const bool rigid = FileSystemHelper::conversionOfLegacyDataRequired(
        data + QStringLiteral("RigidData"), QStringLiteral("jxrigidstate"), false);
    const bool oldest = QFileInfo::exists(data + QStringLiteral("SphData"));
    const bool fluid = FileSystemHelper::conversionOfLegacyDataRequired(
        data + QStringLiteral("FluidData"), QStringLiteral("jxparticles"), true);
    return rigid || oldest || fluid;
}

void SceneSerializer::convertSimData() const
{
    const QString data = absoluteCacheDirectory() + QStringLiteral("/SimData/");
    FileSystemHelper::convertLegacyFiles(FileSystemHelper::getLegacyFilesToBeConverted(
                                             data + QStringLiteral("RigidData"), QStringLiteral("jxrigidstate"), false),
        QStringLiteral("jxrigidstate"), QStringLiteral("mxrigidstate"));
    const QString fluid = data + QStringLiteral("FluidData");
    const QString oldest = data + QStringLiteral("SphData");
    if (!QFileInfo::exists(fluid) && !QFileInfo::exists(oldest))
        return;
    const auto entries = [](const QString& path) {
        return QDir(path).exists() ? QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System).size() : 0;
    };
    const bool fromOldest = entries(fluid) <= 2 && entries(oldest) > 2;
    const QString source = fromOldest ? oldest : fluid;
    FileSystemHelper::convertLegacyFiles(
        FileSystemHelper::getLegacyFilesToBeConverted(source, QStringLiteral("jxparticles"), true),
        QStringLiteral("jxparticles"), QStringLiteral("mxstate"));
    if (fromOldest) {
        QDir(data).rmdir(QStringLiteral("FluidData"));
        QDir().rename(oldest, fluid);
    }
}

} // namespace Merix::Core
