#pragma once

#include "core/utility/color32.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <mutex>

namespace Merix::Core {

/// The session log: every Qt message of the process becomes one HTML line of the session file
/// "Merix_Session_MM_dd_hh_mm_ss[_rank].log.htm" in the log directory, and is re-emitted as
/// messageLogged for the host. MerixCore::initializeCore installs it as Qt's message handler.
///
/// Every process writes a file of its own: the first message makes the file, and only when no file of that name
/// exists yet. A process started in the same second as another (or a child forked from one) takes the name with
/// "-2", "-3", ... before ".log.htm" instead of writing into the other's file.
class Log : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Color32 infoColor READ infoColor WRITE setInfoColor STORED true)
    Q_PROPERTY(Color32 debugColor READ debugColor WRITE setDebugColor STORED true)
    Q_PROPERTY(Color32 warningColor READ warningColor WRITE setWarningColor STORED true)
    Q_PROPERTY(Color32 errorColor READ errorColor WRITE setErrorColor STORED true)
    Q_PROPERTY(Color32 fatalColor READ fatalColor WRITE setFatalColor STORED true)

public:
    /// The process's log, made on the first call. It must exist before the message handler that
    /// forwards to it is installed: its construction issues messages itself.
    static Log* Instance();
    /// The message handler that MerixCore installs: forwards every message unchanged to Instance().
    static void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    /// A log of its own, named like the process's one (the process uses Instance()).
    explicit Log(QObject* parent = nullptr);
    /// Gives the message handler back to Qt when it still points at the session log, so that
    /// messages issued during process exit do not reach a destroyed log.
    ~Log() override;

    /// Formats the message, appends it to the session file and emits messageLogged. A fatal
    /// message aborts the process after both.
    void logMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    /// Names a new session file from the current log directory of StandardPaths and the current time.
    /// Creates only the default log directory and the configuration folder it lies in (one level each, not the
    /// configuration location); a level that cannot be made is reported with the system's reason. Nothing is
    /// written. A naming within the second of the previous one keeps the file this process writes.
    void updateLogfileName();
    /// The session file this process writes, made now when no message has made it yet; empty when it cannot be made
    /// (the log directory is missing or cannot be written), when the file holds no entry and an entry was lost or
    /// none can reach it now (a full disk, the file size limit: the empty file is removed, as the session's end would
    /// remove it), and in a process forked from the one that started the log until its first entry: a child that
    /// writes nothing leaves no file. A name it gives is of a file that is there and stays.
    QString sessionFile();
    /// Renames the session file this process made to `path`, replacing a file there; false, and nothing renamed, when
    /// this process made none (no message could be written, or the file is another process's: a forked child's log
    /// before its first message) or when an entry did not reach the file (a full disk): an incomplete file is no
    /// copy of the session, and the clean copy at `path` stays. The next message makes a new session file.
    bool keepSessionFileAs(const QString& path);
    /// Removes the session file this process made when it holds nothing (no entry reached it).
    void removeEmptySessionFile();
    /// Whether the last message reached the session file. When one does not, the log says once per file on standard
    /// error that the file is not written and why ("The session log "<file>" is not written: No space left on
    /// device."), and while nothing receives messageLogged it prints the warnings and errors there too, so that a
    /// host without a log still names the cause of a failure.
    bool isWritten() const;
    /// Tells this worker's rank (true) when the run is spread over several workers, nothing (false) otherwise.
    using WorkerRankQuery = bool (*)(std::uint32_t& rank);
    /// The MPI world installs its query when it is made and removes it when it goes, so that the session file of
    /// a distributed run names its worker; without a query the file names no rank.
    static void setWorkerRankQuery(WorkerRankQuery query);

    Color32 infoColor() const { return color(&Log::m_infoColor); }
    Color32 debugColor() const { return color(&Log::m_debugColor); }
    Color32 warningColor() const { return color(&Log::m_warningColor); }
    Color32 errorColor() const { return color(&Log::m_errorColor); }
    Color32 fatalColor() const { return color(&Log::m_fatalColor); }
    /// A colour is replaced only when it differs; there is no change signal.
    void setInfoColor(const Color32& color) { setColor(&Log::m_infoColor, color); }
    void setDebugColor(const Color32& color) { setColor(&Log::m_debugColor, color); }
    void setWarningColor(const Color32& color) { setColor(&Log::m_warningColor, color); }
    void setErrorColor(const Color32& color) { setColor(&Log::m_errorColor, color); }
    void setFatalColor(const Color32& color) { setColor(&Log::m_fatalColor, color); }

    /// Set by the first critical or fatal message, never cleared.
    bool errorLogged() const;
    QString logfileName() const;
    QString logfileSuffix() const;
    QString logDirectory() const;

Q_SIGNALS:
    /// The raw message text, once per message, in the issuing thread, after the entry was written.
    void messageLogged(QtMsgType type, const QString& msg, const QDateTime& timestamp);

private:
    void setColor(Color32 Log::*field, const Color32& color);
    Color32 color(Color32 Log::*field) const;
    /// Makes this process's session file under m_mutex unless it did already; false when no file can be made, with
    /// the errno in `failure` when given.
    bool claimSessionFileLocked(int* failure);
    void removeEmptySessionFileLocked();

    Color32 m_infoColor { 200, 200, 200, 255 };
    Color32 m_debugColor { 200, 200, 200, 255 };
    Color32 m_warningColor { 255, 157, 0, 255 };
    Color32 m_errorColor { 183, 150, 125, 255 };
    Color32 m_fatalColor { 183, 150, 125, 255 };
    mutable std::mutex m_mutex;
    /// The session file: the one this process made (m_fileMaker), else the one its first message makes.
    QString m_logfileName;
    /// The name of the session before ".log.htm" and any "-2", "-3", ... of a name taken by another process.
    QString m_sessionStem;
    /// The process that made m_logfileName; 0 while no file was made.
    long m_fileMaker = 0;
    QString m_logfileSuffix;
    QString m_logDirectory;
    bool m_errorLogged = false;
    /// The process that made this log; a process forked from it makes a session file only for an entry.
    long m_startingProcess = 0;
    /// An entry did not reach the file this process made.
    bool m_entriesLost = false;
    /// The last message reached no file.
    bool m_unwritten = false;
    /// The file whose failure standard error was told.
    QString m_toldUnwritten;
    /// Why the log folder of the last naming could not be made ("its folder cannot be made (...)"); empty when it
    /// was there, was made, or its parent is missing.
    QString m_folderFailure;
};

} // namespace Merix::Core
