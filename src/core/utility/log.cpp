#include "core/utility/log.h"

#include "core/utility/standard_paths.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTextStream>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
        if (!m_logfileName.isEmpty()) {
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
    m_logfileName = name + QStringLiteral(".log.htm");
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
