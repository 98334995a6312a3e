#include "core/utility/log.h"

#include "core/utility/standard_paths.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTextStream>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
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
        if (claimSessionFileLocked()) {
            QFile file(m_logfileName);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                QTextStream stream(&file);
                stream.setCodec("UTF-8");
                stream << '[' << now.toString(QStringLiteral("hh:mm:ss"))
                       << "]: <font color=" << QString::fromStdString((this->*colorField).toString(false)) << '>'
                       << body << "</font><br>\n";
            }
        }
        t_insideLogLock = false;
    }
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
    if (!QDir(directory).exists()) {
        if (paths->isCustomLogPath()) {
            qCritical() << "Log directory '" << directory
                        << "' does not exist. Logs will not be written until the directory is created.";
        } else if (!QDir(paths->configPath()).mkdir(QStringLiteral("Logs"))) {
            qCritical() << "Could not create log directory with path '" << directory
                        << "'. (Note: Parent directory must exist!) Logs will not be written until the "
                           "directory is created.";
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
    // Within the same second this process goes on with the file it writes (which may carry a "-2").
    if (name == m_sessionStem && m_fileMaker == ::getpid())
        return;
    m_sessionStem = name;
    m_logfileName = name + QStringLiteral(".log.htm");
    m_fileMaker = 0;
}

bool Log::claimSessionFileLocked()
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
        const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            m_logfileName = name;
            m_fileMaker = process;
            return true;
        }
        // No folder, no rights: the next message tries again.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

QString Log::sessionFile()
{
    std::lock_guard lock(m_mutex);
    return claimSessionFileLocked() ? m_logfileName : QString();
}

bool Log::keepSessionFileAs(const QString& path)
{
    std::lock_guard lock(m_mutex);
    if (m_fileMaker != ::getpid())
        return false;
    // One rename that replaces the file there: no moment without a copy of a clean session.
    if (std::rename(QFile::encodeName(m_logfileName).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    m_fileMaker = 0;
    return true;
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
