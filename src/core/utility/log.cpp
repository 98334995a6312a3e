#include "core/utility/log.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/standard_paths.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaMethod>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Merix::Core {

namespace {

// Set while this thread holds the log's lock.
thread_local bool t_insideLogLock = false;

std::atomic<Log*> g_processLog { nullptr };

std::atomic<Log::WorkerRankQuery> g_workerRankQuery { nullptr };

bool hasText(const char* text)
{
    return text && *text;
}

/// How many session files of one second a process tries before it writes none: far more than processes start in a
/// second.
constexpr int kSessionFilesPerSecond = 1000;

/// Appends all of `bytes` to the file at `path`; 0, or the errno of the failure (ENOSPC for a write the file system
/// cut short).
int appendEntry(const QString& path, const QByteArray& bytes)
{
    const int fd = openForAppending(path, true);
    if (fd < 0)
        return errno;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int failure = 0;
    // A write that starts at the file size limit ("ulimit -f") raises SIGXFSZ, whose default action ends the process:
    // an entry that would pass the limit is not begun, so the log never ends the run it describes, and the file
    // holds whole entries only.
    struct rlimit limit
    { };
    struct stat status
    { };
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && ::fstat(fd, &status) == 0
        && static_cast<rlim_t>(status.st_size) + static_cast<rlim_t>(left) > limit.rlim_cur) {
        failure = EFBIG;
        left = 0;
    }
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            failure = written < 0 ? errno : ENOSPC;
            break;
        }
        data += written;
        left -= written;
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR)
        failure = errno;
    return failure;
}

/// Whether an entry could reach the empty file at `path` now: its file system has room for this process (root may
/// use the blocks kept for it) and the file size limit lets the file grow.
bool roomForAnEntry(const QString& path)
{
    struct statvfs fileSystem
    { };
    if (::statvfs(QFile::encodeName(path).constData(), &fileSystem) == 0
        && (::geteuid() == 0 ? fileSystem.f_bfree : fileSystem.f_bavail) == 0)
        return false;
    struct rlimit limit
    { };
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0;
}

/// Why the session file at `path` takes no entry, in the system's words; `folderFailure` says why its folder could
/// not be made, when the log knows it.
QString unwrittenReason(const QString& path, int error, const QString& folderFailure)
{
    const bool folderMissing = !QFileInfo(QFileInfo(path).absolutePath()).isDir();
    if (folderMissing && !folderFailure.isEmpty() && (error == ENOENT || error == ENOTDIR))
        return folderFailure;
    if (error == ENOENT && folderMissing)
        return QStringLiteral("its folder does not exist");
    if (error == ENOTSUP || error == ELOOP)
        return fileKindName(path) + QStringLiteral(" is in its place");
    return fileSystemReason(path, QString::fromStdString(systemReason(error)));
}

} // namespace

Log* Log::Instance()
{
    static Log* const instance = [] {
        static Log log;
        g_processLog = &log;
        return &log;
    }();
    return instance;
}

void Log::handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    Instance()->logMessage(type, context, msg);
}

Log::Log(QObject* parent)
    : QObject(parent)
    , m_startingProcess(::getpid())
{
    updateLogfileName();
}

Log::~Log()
{
    if (g_processLog != this)
        return;
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    if (current != &Log::handleMessage)
        qInstallMessageHandler(current);
}

void Log::logMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    const QDateTime now = QDateTime::currentDateTime();
    QString body;
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        const QString method = hasText(context.function)
            ? QStringLiteral(" in method ") + QString::fromUtf8(context.function)
            : QString();
        body = (type == QtWarningMsg ? QStringLiteral("Warning") : QStringLiteral("Error")) + method
            + QStringLiteral(": ") + msg;
        if (hasText(context.file))
            body += QStringLiteral(" (") + QString::fromUtf8(context.file) + QStringLiteral(", line ")
                + QString::number(context.line) + QStringLiteral(")");
    } else {
        body = msg;
    }

    // A message that Qt issues while this thread appends an entry cannot take the lock again.
    if (t_insideLogLock) {
        std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
        return;
    }
    bool written = false;
    QString untold;
    {
        std::lock_guard lock(m_mutex);
        t_insideLogLock = true;
        Color32 Log::*colorField = &Log::m_debugColor;
        switch (type) {
        case QtInfoMsg:
            colorField = &Log::m_infoColor;
            break;
        case QtWarningMsg:
            colorField = &Log::m_warningColor;
            break;
        case QtCriticalMsg:
            colorField = &Log::m_errorColor;
            m_errorLogged = true;
            break;
        case QtFatalMsg:
            colorField = &Log::m_fatalColor;
            m_errorLogged = true;
            break;
        case QtDebugMsg:
            break;
        }
        int failure = 0;
        if (claimSessionFileLocked(&failure)) {
            const QString entry = QLatin1Char('[') + now.toString(QStringLiteral("hh:mm:ss"))
                + QStringLiteral("]: <font color=") + QString::fromStdString((this->*colorField).toString(false))
                + QLatin1Char('>') + body + QStringLiteral("</font><br>\n");
            failure = appendEntry(m_logfileName, entry.toUtf8());
            written = failure == 0;
            // A file that lacks an entry is no copy of the session: it keeps its own name at the end.
            if (!written)
                m_entriesLost = true;
        }
        m_unwritten = !written;
        // Told once per file: the first entry that does not reach it says why on standard error.
        const QString file = m_fileMaker == ::getpid() ? m_logfileName : m_sessionStem + QStringLiteral(".log.htm");
        if (!written && m_toldUnwritten != file && !m_sessionStem.isEmpty()) {
            m_toldUnwritten = file;
            untold = QStringLiteral("The session log \"%1\" is not written: %2.")
                         .arg(file, unwrittenReason(file, failure, m_folderFailure));
        }
        t_insideLogLock = false;
    }
    if (!untold.isEmpty())
        std::fprintf(stderr, "%s\n", untold.toLocal8Bit().constData());
    // Without a file and without a receiver (a host that shows no messages) warnings and errors would reach nobody:
    // they go to standard error, as Qt's own handler would print them.
    if (!written && type != QtDebugMsg && type != QtInfoMsg
        && !isSignalConnected(QMetaMethod::fromSignal(&Log::messageLogged)))
        std::fprintf(stderr, "%s\n", body.toLocal8Bit().constData());
    // Emitted after the lock is released: a directly connected receiver may log itself.
    Q_EMIT messageLogged(type, msg, now);

    if (type == QtFatalMsg)
        std::abort();
}

void Log::setWorkerRankQuery(WorkerRankQuery query)
{
    g_workerRankQuery.store(query);
}

void Log::updateLogfileName()
{
    StandardPaths* paths = StandardPaths::Instance();
    const QString directory = paths->logPath();
    // Reported before the new name applies, so a report after start-up lands in the previous file.
    QString folderFailure;
    if (!QDir(directory).exists()) {
        if (paths->isCustomLogPath()) {
            qCritical() << "Log directory '" << directory
                        << "' does not exist. Logs will not be written until the directory is created.";
        } else {
            // Each missing level in turn, the configuration folder first (its own making at start-up may have
            // failed); the one that cannot be made is named with the system's reason.
            const QString config = paths->configPath();
            QString level = config;
            int error = QFileInfo(config).isDir() ? 0 : paths->makeConfigFolder();
            if (error == 0) {
                level = directory;
                error = ::mkdir(QFile::encodeName(directory).constData(), 0777) != 0 ? errno : 0;
            }
            // Only one level is made below the configuration location: a missing location is the user's to make.
            if (error == ENOENT) {
                qCritical() << "Could not create log directory with path '" << directory
                            << "'. (Note: Parent directory must exist!) Logs will not be written until the "
                               "directory is created.";
            } else if (error != 0) {
                const QString reason = error == EEXIST
                    ? QStringLiteral("%1 is in its place, not a folder").arg(fileKindName(level))
                    : fileSystemReason(level, QString::fromStdString(systemReason(error)));
                const QString where
                    = level == directory ? reason : QStringLiteral("\"%1\" cannot be made: %2").arg(level, reason);
                qCritical().noquote() << QStringLiteral("Could not create log directory with path ' \"%1\" ': %2. Logs "
                                                        "will not be written until the directory is created.")
                                             .arg(directory, where);
                folderFailure = level == directory ? QStringLiteral("its folder cannot be made: ") + reason : where;
            }
        }
    }

    QString name = directory + QStringLiteral("/Merix_Session_")
        + QDateTime::currentDateTime().toString(QStringLiteral("MM_dd_hh_mm_ss"));
    std::uint32_t rank = 0;
    const WorkerRankQuery query = g_workerRankQuery.load();
    const bool distributed = query && query(rank);
    std::lock_guard lock(m_mutex);
    if (distributed) {
        m_logfileSuffix = QStringLiteral("_") + QString::number(rank);
        name += m_logfileSuffix;
    }
    m_logDirectory = directory;
    m_folderFailure = folderFailure;
    // Within the same second this process goes on with the file it writes (which may carry a "-2").
    if (name == m_sessionStem && m_fileMaker == ::getpid())
        return;
    m_sessionStem = name;
    m_logfileName = name + QStringLiteral(".log.htm");
    m_fileMaker = 0;
}

bool Log::claimSessionFileLocked(int* failure)
{
    const long process = ::getpid();
    if (m_fileMaker == process)
        return true;
    if (m_sessionStem.isEmpty())
        return false;
    // Made exclusively: a file of that name is another process's (one started in the same second, or the parent of
    // a forked child), and appending to it would mix two sessions and let the one that ends cleanly take the other's
    // lines along.
    for (int n = 1; n <= kSessionFilesPerSecond; ++n) {
        const QString name
            = m_sessionStem + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".log.htm");
        const int fd = createNewFile(name);
        if (fd >= 0) {
            ::close(fd);
            m_logfileName = name;
            m_fileMaker = process;
            m_entriesLost = false;
            return true;
        }
        // No folder, no rights: the next message tries again.
        if (errno != EEXIST) {
            if (failure)
                *failure = errno;
            return false;
        }
    }
    if (failure)
        *failure = EEXIST;
    return false;
}

QString Log::sessionFile()
{
    std::lock_guard lock(m_mutex);
    // A process forked from the one that started the log has no file of its own until it writes an entry: one made
    // for the asking would stay behind empty.
    if (m_fileMaker != ::getpid() && m_startingProcess != ::getpid())
        return {};
    if (!claimSessionFileLocked(nullptr))
        return {};
    // A file that holds no entry goes at the session's end: when entries were lost, or none can reach it now (a full
    // disk, the file size limit), it is removed at once and not named, so that no name is handed out for a file that
    // will not be there. The next message tries again.
    struct stat status
    { };
    const bool empty = ::stat(QFile::encodeName(m_logfileName).constData(), &status) == 0 && status.st_size == 0;
    if (empty && (m_entriesLost || !roomForAnEntry(m_logfileName))) {
        removeEmptySessionFileLocked();
        if (m_fileMaker != ::getpid())
            return {};
    }
    return m_logfileName;
}

bool Log::keepSessionFileAs(const QString& path)
{
    std::lock_guard lock(m_mutex);
    if (m_fileMaker != ::getpid())
        return false;
    // A file that lacks entries is no copy of a clean session: the previous clean copy stays, and this file keeps
    // its own name (when it holds anything at all).
    if (m_entriesLost) {
        removeEmptySessionFileLocked();
        return false;
    }
    // One rename that replaces the file there: no moment without a copy of a clean session.
    if (std::rename(QFile::encodeName(m_logfileName).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    m_fileMaker = 0;
    return true;
}

void Log::removeEmptySessionFile()
{
    std::lock_guard lock(m_mutex);
    removeEmptySessionFileLocked();
}

void Log::removeEmptySessionFileLocked()
{
    if (m_fileMaker != ::getpid())
        return;
    struct stat status
    { };
    const QByteArray name = QFile::encodeName(m_logfileName);
    if (::lstat(name.constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0
        && ::unlink(name.constData()) == 0)
        m_fileMaker = 0;
}

bool Log::isWritten() const
{
    std::lock_guard lock(m_mutex);
    return !m_unwritten;
}

Color32 Log::color(Color32 Log::*field) const
{
    std::lock_guard lock(m_mutex);
    return this->*field;
}

void Log::setColor(Color32 Log::*field, const Color32& color)
{
    std::lock_guard lock(m_mutex);
    if (this->*field != color)
        this->*field = color;
}

bool Log::errorLogged() const
{
    std::lock_guard lock(m_mutex);
    return m_errorLogged;
}

QString Log::logfileName() const
{
    std::lock_guard lock(m_mutex);
    return m_logfileName;
}

QString Log::logfileSuffix() const
{
    std::lock_guard lock(m_mutex);
    return m_logfileSuffix;
}

QString Log::logDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_logDirectory;
}

} // namespace Merix::Core
