#include "merixpy_state.h"

#include "async_worker.h"
#include "log_capture.h"
#include "object_handles.h"
#include "progress_line.h"
#include "progress_worker.h"
#include "python_scene_manager.h"

#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_file_refusal.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/merix_core.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/log.h"
#include "core/utility/standard_paths.h"

#include <pybind11/pybind11.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace Merix::merixpy {

namespace {

std::mutex queuedLinesMutex;
std::vector<std::string> queuedLines;

void writeToStderr(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

/// Needs the interpreter lock.
void printWithPython(const std::string& line)
{
    try {
        clearShownProgressLine();
        py::print(py::str(line));
    } catch (...) {
        // Also at shutdown, when print or its stream may be gone: the line is not lost.
        writeToStderr(line);
    }
}

bool pythonRunning()
{
    return Py_IsInitialized() && !_Py_IsFinalizing();
}

} // namespace

void flushQueuedLogLines()
{
    std::vector<std::string> lines;
    {
        std::lock_guard lock(queuedLinesMutex);
        lines.swap(queuedLines);
    }
    for (const std::string& line : lines)
        printWithPython(line);
}

void printLogLine(const QString& line)
{
    try {
        const std::string text = line.toStdString();
        if (pythonRunning() && interpreterEndingElsewhere() && t_longCallDepth == 0 && PyGILState_Check()) {
            // The interpreter is ending and does not wait for this thread, which could not take the lock back in a
            // print: the ending thread prints the line.
            std::lock_guard lock(queuedLinesMutex);
            queuedLines.push_back(text);
        } else if (Py_IsInitialized() && PyGILState_Check()) {
            flushQueuedLogLines();
            printWithPython(text);
        } else if (auto lock = pythonRunning() ? acquireGilIfReleased() : nullptr) {
            // A Python thread waits for this work with the lock released, so taking it cannot deadlock.
            flushQueuedLogLines();
            printWithPython(text);
        } else if (pythonRunning()) {
            // Another thread holds the interpreter lock (an OpenMP team under a Python call, say): the
            // Python thread prints the line with its next one.
            std::lock_guard lock(queuedLinesMutex);
            queuedLines.push_back(text);
        } else {
            writeToStderr(text);
        }
    } catch (...) {
        // The printer runs inside the core's logging; nothing may escape into it.
    }
}

namespace {

void printLogMessage(QtMsgType type, const QString& text)
{
    switch (type) {
    case QtDebugMsg:
        return;
    case QtWarningMsg:
        printLogLine(QStringLiteral("Warning: ") + text);
        return;
    case QtCriticalMsg:
    case QtFatalMsg:
        printLogLine(QStringLiteral("Error: ") + text);
        return;
    default:
        printLogLine(text);
    }
}

} // namespace

namespace {

/// How long the interpreter's end waits for the calls of other threads to return once it has stopped their work: a
/// call held up in Python code of the script (a status callback that blocks) may never return.
constexpr std::chrono::seconds kEndWaitForCalls { 5 };

/// Raises the cancel flag of every work under way in async_worker: it stops at its next step, also when the thread
/// that waits for it is held up in a callback of the script.
void stopRunningWork()
{
    ModuleShared& shared = moduleShared();
    const std::lock_guard lock(shared.mutex);
    for (const auto& [cancel, done] : shared.runningWork)
        cancel->store(true);
}

/// Whether some work listed by async_worker has not ended yet.
bool workStillRunning()
{
    ModuleShared& shared = moduleShared();
    const std::lock_guard lock(shared.mutex);
    return std::any_of(
        shared.runningWork.begin(), shared.runningWork.end(), [](const auto& entry) { return !entry.second->load(); });
}

/// The fork handler of the child: the engine, its threads and the scenes of this state are the parent's.
void markForkedChild()
{
    moduleShared().forkedChild.store(true);
}

} // namespace

struct MerixpyState::Entry
{
    std::unique_ptr<Core::SceneHandler> handler;
    std::unique_ptr<PythonSceneManager> manager;
};

MerixpyState::MerixpyState()
    : m_defaultSceneDir(Core::StandardPaths::Instance()->scenePath().toStdString())
{ }

MerixpyState::~MerixpyState()
{
    // A child forked on a thread other than the main one ends when that thread ends, without the interpreter's end
    // and so without the module's clean-up: what the state holds there is still the parent's.
    if (moduleShared().forkedChild.load())
        leaveParentsState();
    // At process exit the interpreter is normally gone: its objects must not be touched any more.
    if (!Py_IsInitialized())
        m_exceptionsModule.release();
}

void MerixpyState::setResourcePath(const std::string& path)
{
    QString resourcePath = pathFromUtf8(path);
    if (!resourcePath.isEmpty())
        resourcePath = QDir::cleanPath(QDir::current().absoluteFilePath(resourcePath));
    Core::ExecutableSettings::Instance()->resourcePath = resourcePath;
}

void MerixpyState::prepareCore()
{
    refuseInForkedChild();
    // Without a resource path the settings take the application's directory: with no application yet that
    // would be the working directory, from which no library may be loaded.
    const bool hadApplication = m_application != nullptr;
    if (!hadApplication)
        m_application = std::make_unique<QCoreApplication>(m_argc, m_argv);
    Core::ExecutableSettings::Instance()->init(true);
    if (hadApplication) {
        m_application.reset();
        m_application = std::make_unique<QCoreApplication>(m_argc, m_argv);
    }
    m_applicationThread = std::this_thread::get_id();
    m_corePrepared = true;
    recordEngineProcess();
}

void MerixpyState::recordEngineProcess()
{
    ModuleShared& shared = moduleShared();
    if (shared.enginePid.load() != 0)
        return;
    shared.enginePid.store(static_cast<long>(::getpid()));
    // A child forked from now on inherits the engine's state half: its calls are refused and its end leaves the
    // parent's scenes alone.
    ::pthread_atfork(nullptr, nullptr, &markForkedChild);
}

void MerixpyState::bootstrapCore()
{
    refuseInForkedChild();
    if (!m_corePrepared)
        prepareCore();
    Core::MerixCore::initializeCore();
    m_coreInitialized = true;
    Core::Log* log = Core::Log::Instance();
    m_logConnection = QObject::connect(
        log, &Core::Log::messageLogged, log,
        [](QtMsgType type, const QString& text, const QDateTime&) { printLogMessage(type, text); },
        Qt::DirectConnection);
}

bool MerixpyState::endInterpreterWork()
{
    ModuleShared& shared = moduleShared();
    // A forked child: the work under way is the parent's, on threads that do not exist here.
    if (shared.forkedChild.load())
        return true;
    if (!shared.interpreterEnding.load()) {
        shared.endingThread.store(std::this_thread::get_id());
        shared.interpreterEnding.store(true);
    }
    const auto underWay = [&shared] { return shared.longCalls.load() > 0 || shared.gilReleased.load() > 0; };
    if (underWay()) {
        // Other threads take the lock to end their work only while the interpreter still hands it over; a call that
        // did not return within the bound is not waited for again.
        if (!pythonRunning() || !PyGILState_Check() || shared.endGaveUp.load())
            return false;
        qInfo() << "The interpreter is ending: the work of scenes still under way on other threads stops at its next "
                   "step.";
        stopRunningWork();
        const py::gil_scoped_release release;
        const auto deadline = std::chrono::steady_clock::now() + kEndWaitForCalls;
        while (underWay() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (underWay()) {
            shared.endGaveUp.store(true);
            // The work itself was told to stop and does so at its next step: the frames it wrote stay whole, and no
            // step of it runs on while the process ends.
            while (workStillRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (Py_IsInitialized() && PyGILState_Check())
        flushQueuedLogLines();
    return !underWay();
}

void MerixpyState::closeSceneManagers()
{
    if (moduleShared().forkedChild.load()) {
        leaveParentsState();
        return;
    }
    const bool workEnded = endInterpreterWork();
    // Empty rather than None: an error raised after the clean-up takes the module's own classes instead of calling
    // None.
    m_exceptionsModule = py::object();
    std::vector<Entry> entries;
    std::vector<std::unique_ptr<PythonSceneManager>> closed;
    {
        std::lock_guard lock(m_managersMutex);
        entries.swap(m_sceneManagers);
        closed.swap(m_closedManagers);
    }
    if (!workEnded) {
        // Work of another thread still uses its scene and the engine: both stay for the rest of the process.
        std::fprintf(stderr,
            "Warning: work of a scene was still under way on another thread when the interpreter "
            "ended; the scenes stay open until the process ends.\n");
        for (Entry& entry : entries) {
            static_cast<void>(entry.manager.release());
            static_cast<void>(entry.handler.release());
        }
        for (std::unique_ptr<PythonSceneManager>& manager : closed)
            static_cast<void>(manager.release());
        // The Qt application too: the scenes that stay use it, and so does the work that did not return.
        static_cast<void>(m_application.release());
        return;
    }
    for (Entry& entry : entries)
        entry.manager->closeScene();
    for (Entry& entry : entries) {
        entry.manager.reset();
        entry.handler.reset();
    }
    entries.clear();
    closed.clear();
    if (m_coreInitialized) {
        QObject::disconnect(m_logConnection);
        Core::MerixCore::shutdownCore();
    }
    if (Py_IsInitialized() && PyGILState_Check())
        flushQueuedLogLines();
    // An application made on another thread (a script's first scene made there) cannot be destroyed here: Qt reads
    // that thread's data, which went when the thread ended. It goes with the process.
    if (m_applicationThread != std::this_thread::get_id())
        static_cast<void>(m_application.release());
    m_application.reset();
}

void MerixpyState::leaveParentsState()
{
    // The Python objects are this process's copies; the scenes, their folders and lock files, the engine and the Qt
    // application are the parent's, which goes on using them: nothing of them is closed, removed or waited for. Left
    // by a thread's end (the static objects' destruction), no thread holds the interpreter lock: the reference stays.
    if (Py_IsInitialized() && PyGILState_Check())
        m_exceptionsModule = py::object();
    else
        static_cast<void>(m_exceptionsModule.release());
    // No lock: only the forking thread lives on in the child, and a lock that a thread of the parent held at the fork
    // stays held for good.
    for (Entry& entry : m_sceneManagers) {
        static_cast<void>(entry.manager.release());
        static_cast<void>(entry.handler.release());
    }
    m_sceneManagers.clear();
    for (std::unique_ptr<PythonSceneManager>& manager : m_closedManagers)
        static_cast<void>(manager.release());
    m_closedManagers.clear();
    static_cast<void>(m_application.release());
}

void MerixpyState::ensureCoreStarted()
{
    refuseInForkedChild();
    if (!m_corePrepared)
        prepareCore();
    if (!m_coreInitialized)
        bootstrapCore();
}

PythonSceneManager* MerixpyState::addSceneManager()
{
    ensureCoreStarted();
    Entry entry;
    entry.handler = std::make_unique<Core::SceneHandler>();
    entry.manager = std::make_unique<PythonSceneManager>(entry.handler.get());
    PythonSceneManager* manager = entry.manager.get();
    std::lock_guard lock(m_managersMutex);
    m_sceneManagers.push_back(std::move(entry));
    return manager;
}

namespace {

/// Why no scene can start in the folder `dir`; empty when it is a folder this process can make files in, made (with the
/// folders above it) when it is not there yet. A scene in any other would have no folder, and its runs would save
/// nothing.
QString unusableSceneFolderCause(const QString& dir)
{
    const QString folder = QDir::cleanPath(QDir(dir).absolutePath());
    // The nearest part of the path that is there must be a folder; the parts below it are made one by one, so that the
    // system's reason names the one that failed.
    QStringList missing;
    QString existing = folder;
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
    }
    if (!QFileInfo(existing).isDir()) {
        const QString kind = Core::fileKindName(
            QFileInfo(existing).canonicalFilePath().isEmpty() ? existing : QFileInfo(existing).canonicalFilePath());
        return existing == folder ? QStringLiteral("it is %1, not a folder.").arg(kind)
                                  : QStringLiteral("\"%1\" is %2, not a folder.").arg(existing, kind);
    }
    for (const QString& part : std::as_const(missing)) {
        existing += (existing.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + part;
        if (::mkdir(QFile::encodeName(existing).constData(), 0777) != 0 && errno != EEXIST)
            return QStringLiteral("the folder \"%1\" cannot be made (%2).")
                .arg(existing, QString::fromStdString(Core::systemReason(errno)));
    }
    // A file made and taken away again: permissions alone do not tell (a superuser passes them where the file system
    // takes no files, as /proc).
    QByteArray probe = QFile::encodeName(folder + QStringLiteral("/.merix-probe-XXXXXX"));
    const int descriptor = ::mkstemp(probe.data());
    if (descriptor < 0)
        return QStringLiteral("no file can be made in it (%1).").arg(QString::fromStdString(Core::systemReason(errno)));
    ::close(descriptor);
    ::unlink(probe.constData());
    return {};
}

} // namespace

void MerixpyState::setDefaultSceneDir(const std::string& dir)
{
    if (dir.empty())
        throw std::invalid_argument("The default scene directory must name a folder, not be empty.");
    pathFromUtf8(dir);
    m_defaultSceneDir = dir;
}

PythonSceneManager* MerixpyState::createSceneManager()
{
    // Refused before a manager is made: a scene without a folder would run and save nothing, and say it succeeded.
    // The engine first, so that the refusal is printed as its other errors are.
    ensureCoreStarted();
    const QString dir = pathFromUtf8(m_defaultSceneDir);
    if (const QString cause = unusableSceneFolderCause(dir); !cause.isEmpty())
        Core::throwCritical<Core::FileIOException>(
            QStringLiteral("Cannot start a new scene in the folder \"%1\": %2").arg(dir, cause).toStdString());
    PythonSceneManager* manager = addSceneManager();
    manager->newScene(m_defaultSceneDir);
    return manager;
}

PythonSceneManager* MerixpyState::createSceneManager(const std::string& path, bool flag)
{
    const LongCall call;
    const QString file = pathFromUtf8(path);
    PythonSceneManager* manager = addSceneManager();
    QString refusal;
    try {
        // A change of the stored data cut short (a kill, a power cut) is finished or undone first: the scene file may
        // be one of its staged files. Then a missing file, a folder, a FIFO (which would keep the reader waiting) or
        // an unreadable file is refused with its cause before anything reads it.
        {
            // It may wait for another process's change of the folder: other threads run meanwhile.
            GilRelease release;
            Core::SceneSerializer::recoverStoredDataOfSceneFile(file, manager);
        }
        Core::refuseUnopenableSceneFile(file);
        LogCapture capture;
        // Read on this thread, which owns the scene's objects, with the interpreter lock let go: other threads run
        // meanwhile, and a Ctrl-C stops the reading at its next report. A stopped or interrupted opening leaves no
        // scene open: the manager goes, and the KeyboardInterrupt is raised.
        SignalPollingProgress progress;
        Core::Scene* opened = nullptr;
        {
            GilRelease release;
            opened = manager->openScene(path, flag, &progress);
        }
        progress.raiseKept();
        if (opened)
            return manager;
        refusal = capture.errors().join(QLatin1Char(' '));
    } catch (...) {
        discardSceneManager(manager);
        throw;
    }
    // A manager without scene is of no use to the script: it goes, and the script learns why.
    discardSceneManager(manager);
    // Also when the file went while it was read.
    Core::refuseUnopenableSceneFile(file);
    if (refusal.isEmpty())
        refusal = QStringLiteral("it could not be read.");
    Core::throwCritical<Core::InvalidFileError>(
        QStringLiteral("Cannot open the scene file \"%1\": %2").arg(file, refusal).toStdString());
}

std::vector<MerixpyState::Entry>::iterator MerixpyState::findEntry(const PythonSceneManager* manager)
{
    return std::find_if(m_sceneManagers.begin(), m_sceneManagers.end(),
        [manager](const Entry& candidate) { return manager && candidate.manager.get() == manager; });
}

MerixpyState::Entry MerixpyState::takeEntry(const PythonSceneManager* manager)
{
    std::lock_guard lock(m_managersMutex);
    const auto entry = findEntry(manager);
    if (entry == m_sceneManagers.end())
        return {};
    Entry taken = std::move(*entry);
    m_sceneManagers.erase(entry);
    return taken;
}

void MerixpyState::discardSceneManager(PythonSceneManager* manager)
{
    // Closing may wait for another scene's work: the entry is found after it.
    manager->closeScene();
    // The entry taken out goes here, with the manager and its handler.
    takeEntry(manager);
}

void MerixpyState::removeSceneManager(PythonSceneManager* manager)
{
    refuseInForkedChild();
    {
        std::lock_guard lock(m_managersMutex);
        if (findEntry(manager) == m_sceneManagers.end())
            throw std::invalid_argument("The scene manager is not open.");
    }
    // Refused while a run or another close uses the scene or views of its data live; nothing changes then. The close
    // may wait for another scene's work, while other threads make and close scenes: the entry is found after it.
    manager->closeInTurn();
    Entry entry = takeEntry(manager);
    if (!entry.manager)
        return;
    entry.manager->detachSceneHandler();
    {
        std::lock_guard lock(m_managersMutex);
        m_closedManagers.push_back(std::move(entry.manager));
    }
}

PythonSceneManager* MerixpyState::sceneManagerOf(const Core::Scene* scene) const
{
    std::lock_guard lock(m_managersMutex);
    for (const Entry& entry : m_sceneManagers) {
        if (scene && entry.handler && entry.handler->currentScene() == scene)
            return entry.manager.get();
    }
    return nullptr;
}

void MerixpyState::setExceptionsModule(py::object reference)
{
    m_exceptionsModule = std::move(reference);
}

} // namespace Merix::merixpy
