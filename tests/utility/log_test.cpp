#include "core/scene/merix_core.h"
#include "core/utility/log.h"
#include "core/utility/standard_paths.h"
#include "core/workers/mpi_world.h"

#include "common/file_size_limit.h"
#include "common/message_capture.h"
#include "common/shared_test_dir.h"
#include "common/stderr_pipe.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

const QMessageLogContext kNoContext;

QString readLogText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void writeLogText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

/// The name of a session file without ".log.htm".
QString stemOf(const QString& name)
{
    return name.chopped(int(std::strlen(".log.htm")));
}

// The entries of a session file without their "[hh:mm:ss]: " prefix and "<br>\n" ending; an entry
// of another shape fails the test.
QStringList entries(const QString& path)
{
    static const QRegularExpression entry(
        QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]: (.*)<br>$"), QRegularExpression::DotMatchesEverythingOption);
    const QString text = readLogText(path);
    QStringList result;
    if (text.isEmpty())
        return result;
    EXPECT_TRUE(text.endsWith(QStringLiteral("<br>\n")));
    for (QString line : text.split(QStringLiteral("<br>\n"), Qt::SkipEmptyParts)) {
        line += QStringLiteral("<br>");
        const QRegularExpressionMatch match = entry.match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        result << match.captured(1);
    }
    return result;
}

class FakeBackend : public MPI::WorldInterface
{
public:
    FakeBackend(std::uint32_t rank, bool distributed)
        : m_rank(rank)
        , m_distributed(distributed)
    { }
    std::uint32_t numWorkers() const override { return 4; }
    std::uint32_t ownNodeRank() const override { return m_rank; }
    bool supportsDistributedComputation() const override { return m_distributed; }

private:
    std::uint32_t m_rank;
    bool m_distributed;
};

// Every test writes into a log directory of its own.
class SessionLog : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        StandardPaths::Instance()->setCustomLogDir(m_dir.path());
    }
    void TearDown() override
    {
        StandardPaths::Instance()->setCustomLogDir(QString());
        MPI::World::Instance()->setMPIImplementation(nullptr);
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SessionLog, NamesTheSessionFileAfterTheTimeAndCreatesItWithTheFirstMessage)
{
    MessageCapture capture;
    Log log;
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(log.logDirectory(), m_dir.path());
    EXPECT_TRUE(log.logfileSuffix().isEmpty());
    const QString name = log.logfileName();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Merix_Session_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.log\\.htm$"))
                    .match(name.section(QLatin1Char('/'), -1))
                    .hasMatch())
        << name.toStdString();
    EXPECT_EQ(name.section(QLatin1Char('/'), 0, -2), m_dir.path());
    EXPECT_FALSE(QFile::exists(name));

    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("hello"));
    EXPECT_EQ(entries(name), QStringList { QStringLiteral("<font color=#c8c8c8>hello</font>") });
}

TEST_F(SessionLog, AFileOfItsNameIsAnotherProcesssAndTheLogMakesTheNextFreeOne)
{
    Log log;
    const QString name = log.logfileName();
    const QString stem = stemOf(name);
    // Two processes started in the same second made the files of this name and the next one first.
    writeLogText(name, "first process\n");
    writeLogText(stem + QStringLiteral("-2.log.htm"), "second process\n");
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("third"));
    const QString own = stem + QStringLiteral("-3.log.htm");
    EXPECT_EQ(log.logfileName(), own);
    EXPECT_EQ(log.sessionFile(), own);
    EXPECT_EQ(readLogText(name), QStringLiteral("first process\n"));
    EXPECT_EQ(readLogText(stem + QStringLiteral("-2.log.htm")), QStringLiteral("second process\n"));
    // The file stays this log's, also once the others' go.
    QFile::remove(name);
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("fourth"));
    EXPECT_EQ(log.logfileName(), own);
    EXPECT_EQ(entries(own),
        (QStringList {
            QStringLiteral("<font color=#c8c8c8>third</font>"), QStringLiteral("<font color=#c8c8c8>fourth</font>") }));
    EXPECT_FALSE(QFile::exists(name));
}

TEST_F(SessionLog, ANamingInTheSecondOfTheFileItWritesGoesOnWritingIt)
{
    // Repeated until the naming lands in the same second as the first one (a second may end between them), each
    // time in a folder of its own.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString folder = m_dir.path() + QStringLiteral("/attempt%1").arg(attempt);
        ASSERT_TRUE(QDir().mkpath(folder));
        StandardPaths::Instance()->setCustomLogDir(folder);
        Log log;
        const QString first = log.logfileName();
        writeLogText(first, "another process\n");
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("one"));
        const QString own = stemOf(first) + QStringLiteral("-2.log.htm");
        ASSERT_EQ(log.logfileName(), own);
        log.updateLogfileName();
        if (log.logfileName() != own) {
            // The next second: a name of its own, made by the next message.
            EXPECT_FALSE(QFile::exists(log.logfileName()));
            continue;
        }
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("two"));
        EXPECT_EQ(entries(own),
            (QStringList {
                QStringLiteral("<font color=#c8c8c8>one</font>"), QStringLiteral("<font color=#c8c8c8>two</font>") }));
        EXPECT_EQ(readLogText(first), QStringLiteral("another process\n"));
        return;
    }
    ADD_FAILURE() << "no naming landed in the second of the one before";
}

TEST_F(SessionLog, EntryFormByTypeAndContext)
{
    struct Case
    {
        QtMsgType type;
        const char* file;
        const char* function;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        { QtDebugMsg, nullptr, nullptr, "hello", "<font color=#c8c8c8>hello</font>" },
        { QtInfoMsg, nullptr, nullptr, "note", "<font color=#c8c8c8>note</font>" },
        { QtWarningMsg, "a.cpp", "void f()", "x",
            "<font color=#ff9d00>Warning in method void f(): x (a.cpp, line 12)</font>" },
        { QtWarningMsg, nullptr, nullptr, "x", "<font color=#ff9d00>Warning: x</font>" },
        { QtWarningMsg, "", "void f()", "x", "<font color=#ff9d00>Warning in method void f(): x</font>" },
        { QtWarningMsg, "a.cpp", "", "x", "<font color=#ff9d00>Warning: x (a.cpp, line 12)</font>" },
        { QtCriticalMsg, nullptr, nullptr, "x", "<font color=#b7967d>Error: x</font>" },
        { QtCriticalMsg, "b.cpp", "int g()", "y",
            "<font color=#b7967d>Error in method int g(): y (b.cpp, line 12)</font>" },
        // Debug and info never carry prefix or location; markup and line breaks pass unchanged.
        { QtDebugMsg, "a.cpp", "void f()", "<b>bold</b>", "<font color=#c8c8c8><b>bold</b></font>" },
        { QtInfoMsg, "a.cpp", "void f()", "two\nlines", "<font color=#c8c8c8>two\nlines</font>" },
        { QtDebugMsg, nullptr, nullptr, "\xc3\xa4 \xe2\x82\xac", "<font color=#c8c8c8>\xc3\xa4 \xe2\x82\xac</font>" },
    };
    Log log;
    QStringList expected;
    for (const Case& c : cases) {
        const QMessageLogContext context(c.file, 12, c.function, "default");
        log.logMessage(c.type, context, QString::fromUtf8(c.text));
        expected << QString::fromUtf8(c.expected);
    }
    EXPECT_EQ(entries(log.logfileName()), expected);
}

TEST_F(SessionLog, ColoursArePropertiesThatApplyFromTheNextMessage)
{
    // The property type is known to Qt by the name that core start-up registers.
    MerixCore::registerCustomQVariantTypes();
    Log log;
    const char* names[] = { "infoColor", "debugColor", "warningColor", "errorColor", "fatalColor" };
    const Color32 defaults[] = { { 200, 200, 200, 255 }, { 200, 200, 200, 255 }, { 255, 157, 0, 255 },
        { 183, 150, 125, 255 }, { 183, 150, 125, 255 } };
    for (int i = 0; i < 5; ++i) {
        const int index = log.metaObject()->indexOfProperty(names[i]);
        ASSERT_GE(index, 0) << names[i];
        const QMetaProperty property = log.metaObject()->property(index);
        EXPECT_TRUE(property.isReadable() && property.isWritable() && property.isStored()) << names[i];
        EXPECT_FALSE(property.hasNotifySignal()) << names[i];
        EXPECT_EQ(log.property(names[i]).value<Color32>(), defaults[i]) << names[i];
    }
    EXPECT_EQ(log.metaObject()->methodCount() - QObject::staticMetaObject.methodCount(), 1);

    log.logMessage(QtWarningMsg, kNoContext, QStringLiteral("before"));
    EXPECT_TRUE(log.setProperty("warningColor", QVariant::fromValue(Color32(255, 0, 0, 255))));
    log.setInfoColor(Color32(1, 2, 3, 4));
    log.logMessage(QtWarningMsg, kNoContext, QStringLiteral("after"));
    log.logMessage(QtInfoMsg, kNoContext, QStringLiteral("info"));
    EXPECT_EQ(entries(log.logfileName()),
        (QStringList { QStringLiteral("<font color=#ff9d00>Warning: before</font>"),
            QStringLiteral("<font color=#ff0000>Warning: after</font>"),
            QStringLiteral("<font color=#010203>info</font>") }));
}

TEST_F(SessionLog, CriticalMessagesMarkTheSessionAsFailed)
{
    Log log;
    EXPECT_FALSE(log.errorLogged());
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("d"));
    log.logMessage(QtInfoMsg, kNoContext, QStringLiteral("i"));
    log.logMessage(QtWarningMsg, kNoContext, QStringLiteral("w"));
    EXPECT_FALSE(log.errorLogged());
    log.logMessage(QtCriticalMsg, kNoContext, QStringLiteral("c"));
    EXPECT_TRUE(log.errorLogged());
    // A new session file keeps the flag.
    log.updateLogfileName();
    EXPECT_TRUE(log.errorLogged());
}

TEST_F(SessionLog, SignalCarriesTheRawTextAndTheEntryTime)
{
    Log log;
    struct Received
    {
        QtMsgType type;
        QString text;
        QDateTime time;
    };
    std::vector<Received> received;
    QObject::connect(&log, &Log::messageLogged, [&](QtMsgType type, const QString& text, const QDateTime& time) {
        // The entry is on disk before the signal.
        EXPECT_EQ(entries(log.logfileName()).size(), int(received.size()) + 1);
        received.push_back({ type, text, time });
    });
    const QDateTime before = QDateTime::currentDateTime();
    log.logMessage(QtWarningMsg, QMessageLogContext("a.cpp", 3, "void f()", "default"), QStringLiteral("<i>x</i>"));
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("y"));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, QtWarningMsg);
    EXPECT_EQ(received[0].text, QStringLiteral("<i>x</i>"));
    EXPECT_GE(received[0].time, before);
    EXPECT_LE(received[0].time, QDateTime::currentDateTime());
    EXPECT_TRUE(
        readLogText(log.logfileName())
            .startsWith(QLatin1Char('[') + received[0].time.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char(']')));
    EXPECT_EQ(received[1].type, QtDebugMsg);
    EXPECT_EQ(received[1].text, QStringLiteral("y"));
}

TEST_F(SessionLog, AReceiverThatLogsDoesNotBlock)
{
    Log log;
    int calls = 0;
    QObject::connect(&log, &Log::messageLogged, [&](QtMsgType, const QString& text, const QDateTime&) {
        ++calls;
        if (text == QStringLiteral("first"))
            log.logMessage(QtInfoMsg, kNoContext, QStringLiteral("from the receiver"));
    });
    log.logMessage(QtInfoMsg, kNoContext, QStringLiteral("first"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(entries(log.logfileName()),
        (QStringList { QStringLiteral("<font color=#c8c8c8>first</font>"),
            QStringLiteral("<font color=#c8c8c8>from the receiver</font>") }));
}

TEST_F(SessionLog, EntriesOfConcurrentThreadsNeverInterleave)
{
    Log log;
    constexpr int kThreads = 4;
    constexpr int kMessages = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kMessages; ++i)
                log.logMessage(
                    QtInfoMsg, kNoContext, QStringLiteral("thread %1 message %2 ").arg(t).arg(i).repeated(20));
        });
    for (std::thread& thread : threads)
        thread.join();
    const QStringList written = entries(log.logfileName());
    ASSERT_EQ(written.size(), kThreads * kMessages);
    std::vector<int> next(kThreads, 0);
    for (const QString& entry : written) {
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^<font color=#c8c8c8>thread (\\d) message (\\d+) ")).match(entry);
        ASSERT_TRUE(match.hasMatch()) << entry.toStdString();
        const int thread = match.captured(1).toInt();
        // Each thread's entries keep their order.
        EXPECT_EQ(match.captured(2).toInt(), next[thread]++);
        EXPECT_EQ(entry,
            QStringLiteral("<font color=#c8c8c8>")
                + QStringLiteral("thread %1 message %2 ").arg(thread).arg(match.captured(2)).repeated(20)
                + QStringLiteral("</font>"));
    }
}

TEST_F(SessionLog, DistributedWorkersNameTheirFilesAfterTheirRank)
{
    MPI::World::Instance()->setMPIImplementation(std::make_unique<FakeBackend>(3, true));
    Log log;
    EXPECT_EQ(log.logfileSuffix(), QStringLiteral("_3"));
    EXPECT_TRUE(log.logfileName().endsWith(QStringLiteral("_3.log.htm"))) << log.logfileName().toStdString();

    // A backend that is not distributed adds no suffix; the last suffix is kept for the shut-down.
    MPI::World::Instance()->setMPIImplementation(std::make_unique<FakeBackend>(2, false));
    log.updateLogfileName();
    EXPECT_EQ(log.logfileSuffix(), QStringLiteral("_3"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/Merix_Session_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.log\\.htm$"))
                    .match(log.logfileName())
                    .hasMatch())
        << log.logfileName().toStdString();
}

TEST_F(SessionLog, AMissingCustomDirectoryIsReportedAndNotCreated)
{
    const QString missing = m_dir.path() + QStringLiteral("/not/there");
    StandardPaths::Instance()->setCustomLogDir(missing);
    MessageCapture capture;
    Log log;
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("Log directory ' \"") + missing
            + QStringLiteral("\" ' does not exist. Logs will not be written until the directory is created.") });
    EXPECT_FALSE(QDir(missing).exists());
    EXPECT_EQ(log.logfileName().section(QLatin1Char('/'), 0, -2), missing);

    // Entries are lost until the directory exists; the signal and the flag still work. There is no session file.
    int signals = 0;
    QObject::connect(&log, &Log::messageLogged, [&] { ++signals; });
    log.logMessage(QtCriticalMsg, kNoContext, QStringLiteral("lost"));
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(log.errorLogged());
    EXPECT_TRUE(log.sessionFile().isEmpty());
    EXPECT_FALSE(QDir(missing).exists());
    ASSERT_TRUE(QDir().mkpath(missing));
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("kept"));
    EXPECT_EQ(entries(log.logfileName()), QStringList { QStringLiteral("<font color=#c8c8c8>kept</font>") });
    EXPECT_EQ(log.sessionFile(), log.logfileName());
}

TEST_F(SessionLog, TheSessionFileIsMadeWhenAskedForBeforeAnyMessage)
{
    Log log;
    EXPECT_FALSE(QFile::exists(log.logfileName()));
    const QString file = log.sessionFile();
    EXPECT_EQ(file, log.logfileName());
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(readLogText(file).isEmpty());
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("x"));
    EXPECT_EQ(entries(file), QStringList { QStringLiteral("<font color=#c8c8c8>x</font>") });
}

TEST_F(SessionLog, AFileNoEntryCanReachIsNotNamed)
{
    Log log;
    {
        // As a full disk before the first entry: a file named now would be removed empty at the session's end.
        const Merix::Test::FileSizeLimit full(0);
        ASSERT_TRUE(full.active());
        EXPECT_TRUE(log.sessionFile().isEmpty());
        EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
        // An entry lost leaves the file empty: still not named, and gone.
        Merix::Test::StderrPipe stderrText;
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("lost"));
        EXPECT_TRUE(log.sessionFile().isEmpty());
        EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
    }
    // With room again the file is made and named, and it stays.
    const QString file = log.sessionFile();
    EXPECT_EQ(file, log.logfileName());
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(SessionLog, TheDefaultDirectoryIsMadeInTheConfigurationLocationButNotThatLocation)
{
    StandardPaths::Instance()->setCustomLogDir(QString());
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir root;
    const QString location = root.path() + QStringLiteral("/config");
    qputenv("XDG_CONFIG_HOME", location.toUtf8());
    const QString logs = location + QStringLiteral("/Calvento/Logs");
    {
        // Without the configuration location no level can be made: the user's to make.
        MessageCapture capture;
        Log log;
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Could not create log directory with path ' \"") + logs
                + QStringLiteral("\" '. (Note: Parent directory must exist!) Logs will not be written until the "
                                 "directory is created.") });
        EXPECT_FALSE(QDir(location).exists());
        EXPECT_EQ(log.logDirectory(), logs);
    }
    // The location there, each missing level below it is made: "Calvento" (which the standard paths made at their
    // start, when they could), then "Logs".
    ASSERT_TRUE(QDir().mkpath(location));
    for (int round = 0; round < 2; ++round) {
        MessageCapture capture;
        Log log;
        EXPECT_TRUE(capture.messages().empty());
        EXPECT_TRUE(QDir(logs).exists());
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("x"));
        EXPECT_EQ(entries(log.logfileName()).size(), 1);
    }
    qputenv("XDG_CONFIG_HOME", previous);
}

TEST_F(SessionLog, AFileThatTakesNoEntryIsToldOnceAndItsWarningsReachStandardErrorWhileNothingReceivesThem)
{
    Log log;
    std::string told;
    {
        // As a full disk: the file can be made, but no byte of an entry reaches it.
        Merix::Test::StderrPipe stderrText;
        ASSERT_TRUE(stderrText.active());
        const Merix::Test::FileSizeLimit full(0);
        ASSERT_TRUE(full.active());
        log.logMessage(QtWarningMsg, kNoContext, QStringLiteral("first"));
        log.logMessage(QtCriticalMsg, kNoContext, QStringLiteral("second"));
        log.logMessage(QtInfoMsg, kNoContext, QStringLiteral("third"));
        int received = 0;
        const QMetaObject::Connection receiver = QObject::connect(&log, &Log::messageLogged, [&] { ++received; });
        log.logMessage(QtCriticalMsg, kNoContext, QStringLiteral("shown by the receiver"));
        QObject::disconnect(receiver);
        told = stderrText.take();
        EXPECT_EQ(received, 1);
        EXPECT_FALSE(log.isWritten());
    }
    const std::string notice = "The session log \"" + log.logfileName().toStdString() + "\" is not written: ";
    EXPECT_EQ(told.find(notice), told.rfind(notice)) << told;
    EXPECT_NE(told.find(notice + "File too large.\n"), std::string::npos) << told;
    EXPECT_NE(told.find("Warning: first\n"), std::string::npos) << told;
    EXPECT_NE(told.find("Error: second\n"), std::string::npos) << told;
    EXPECT_EQ(told.find("third"), std::string::npos) << told;
    EXPECT_EQ(told.find("shown by the receiver"), std::string::npos) << told;
    // The file lacks entries: it is no copy of a clean session, and, empty, it goes.
    const QString kept = m_dir.path() + QStringLiteral("/kept.log.htm");
    writeLogText(kept, "previous clean session");
    EXPECT_FALSE(log.keepSessionFileAs(kept));
    EXPECT_EQ(readLogText(kept), QStringLiteral("previous clean session"));
    EXPECT_FALSE(QFile::exists(log.logfileName()));
    // With room again the next entry is written, into a file of its own.
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("room again"));
    EXPECT_TRUE(log.isWritten());
    EXPECT_EQ(entries(log.logfileName()), QStringList { QStringLiteral("<font color=#c8c8c8>room again</font>") });
}

TEST_F(SessionLog, ASessionThatLostAnEntryKeepsItsFileUnderItsOwnName)
{
    Log log;
    log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("written"));
    {
        Merix::Test::StderrPipe stderrText;
        const Merix::Test::FileSizeLimit full(0);
        ASSERT_TRUE(full.active());
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("lost"));
    }
    const QString kept = m_dir.path() + QStringLiteral("/kept.log.htm");
    EXPECT_FALSE(log.keepSessionFileAs(kept));
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_EQ(entries(log.logfileName()), QStringList { QStringLiteral("<font color=#c8c8c8>written</font>") });
}

TEST_F(SessionLog, ALogFolderThatCannotBeMadeNamesTheLevelAndWhatIsInTheWay)
{
    StandardPaths::Instance()->setCustomLogDir(QString());
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    // (the level that is a file, the critical message's reason, the reason the session file is not written)
    const struct
    {
        QString file;
        QString reason;
        QString unwritten;
    } cases[] = {
        { QStringLiteral("Calvento/Logs"), QStringLiteral("a regular file is in its place, not a folder"),
            QStringLiteral("its folder cannot be made: a regular file is in its place, not a folder") },
        { QStringLiteral("Calvento"),
            QStringLiteral("\"%1/Calvento\" cannot be made: a regular file is in its place, not a folder"),
            QStringLiteral("\"%1/Calvento\" cannot be made: a regular file is in its place, not a folder") },
    };
    for (const auto& c : cases) {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString logs = config.path() + QStringLiteral("/Calvento/Logs");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(config.path() + QLatin1Char('/') + c.file).absolutePath()));
        writeLogText(config.path() + QLatin1Char('/') + c.file, "a file, not a folder");
        MessageCapture capture;
        Log log;
        const QString reason = c.reason.contains(QStringLiteral("%1")) ? c.reason.arg(config.path()) : c.reason;
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Could not create log directory with path ' \"") + logs
                + QStringLiteral("\" ': ") + reason
                + QStringLiteral(". Logs will not be written until the directory is created.") })
            << c.file.toStdString();
        // The first entry that does not reach the file says why, with the same cause.
        Merix::Test::StderrPipe stderrText;
        ASSERT_TRUE(stderrText.active());
        log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("lost"));
        const QString unwritten
            = c.unwritten.contains(QStringLiteral("%1")) ? c.unwritten.arg(config.path()) : c.unwritten;
        EXPECT_NE(stderrText.take().find("is not written: " + unwritten.toStdString() + ".\n"), std::string::npos)
            << c.file.toStdString();
    }
    qputenv("XDG_CONFIG_HOME", previous);
}

TEST_F(SessionLog, ALaterNamingReportsIntoThePreviousFile)
{
    Log log;
    const QString first = log.logfileName();
    static Log* target = nullptr;
    target = &log;
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
              target->logMessage(type, context, msg);
          });
    const QString missing = m_dir.path() + QStringLiteral("/gone");
    StandardPaths::Instance()->setCustomLogDir(missing);
    log.updateLogfileName();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(log.logfileName().startsWith(missing + QStringLiteral("/Merix_Session_")));
    const QStringList written = entries(first);
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(written[0].startsWith(QStringLiteral("<font color=#b7967d>Error: Log directory '")));
    EXPECT_TRUE(log.errorLogged());
}

TEST(SessionLogDeath, AForkedChildWritesAFileOfItsOwnAndLeavesItsParentsAlone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Merix::Test::SharedTestDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kept = dir.path() + QStringLiteral("/kept.log.htm");
    // In a process of its own, which forks once: the parent's file is named and made before the fork.
    EXPECT_EXIT(
        {
            StandardPaths::Instance()->setCustomLogDir(dir.path());
            Log log;
            log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("parent"));
            const pid_t child = ::fork();
            if (child == 0) {
                // The file is the parent's: a child's end keeps nothing of it, and its messages go elsewhere. Asked
                // for its file before it wrote anything, it has none.
                const bool keptParents = log.keepSessionFileAs(kept);
                const bool hadFile = !log.sessionFile().isEmpty();
                log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("child"));
                std::_Exit(keptParents || hadFile || log.sessionFile().isEmpty() ? 1 : 0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("parent again"));
            std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    // "-" sorts before ".": the child's file comes first.
    const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(files[0], stemOf(files[1]) + QStringLiteral("-2.log.htm"));
    EXPECT_EQ(entries(dir.path() + QLatin1Char('/') + files[1]),
        (QStringList { QStringLiteral("<font color=#c8c8c8>parent</font>"),
            QStringLiteral("<font color=#c8c8c8>parent again</font>") }));
    EXPECT_EQ(entries(dir.path() + QLatin1Char('/') + files[0]),
        QStringList { QStringLiteral("<font color=#c8c8c8>child</font>") });
}

TEST(SessionLogDeath, AForkedChildThatWritesNothingLeavesNoFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Merix::Test::SharedTestDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EXIT(
        {
            StandardPaths::Instance()->setCustomLogDir(dir.path());
            Log log;
            log.logMessage(QtDebugMsg, kNoContext, QStringLiteral("parent"));
            const pid_t child = ::fork();
            if (child == 0)
                std::_Exit(log.sessionFile().isEmpty() ? 0 : 1);
            int status = 0;
            ::waitpid(child, &status, 0);
            std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

TEST(SessionLogDeath, ALogThatReachesTheFileSizeLimitNeverEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Merix::Test::SharedTestDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr rlim_t kLimit = 4096;
    // As a host under "ulimit -f" that left SIGXFSZ at its default action, which would end it at the write that
    // meets the limit: far more entries than the limit holds, then a clean end.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit limit {};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = kLimit;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                std::_Exit(3);
            StandardPaths::Instance()->setCustomLogDir(dir.path());
            Log log;
            // Received, as a host that shows its messages: the death test's standard error is a file under the limit
            // too.
            QObject::connect(&log, &Log::messageLogged, [] {});
            for (int i = 0; i < 500; ++i)
                log.logMessage(QtWarningMsg, kNoContext, QStringLiteral("warning %1 of a long run").arg(i));
            std::_Exit(log.isWritten() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "The session log \"[^\"]*\" is not written: File too large\\.");
    // The file stops before the limit, at the end of an entry.
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QString file = dir.path() + QLatin1Char('/') + files[0];
    EXPECT_LE(QFileInfo(file).size(), qint64(kLimit));
    const QStringList written = entries(file);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(),
        QStringLiteral("<font color=#ff9d00>Warning: warning %1 of a long run</font>").arg(written.size() - 1));
}

namespace {

void hostsFileSizeHandler(int) { }

} // namespace

TEST(SessionLogDeath, TheEngineIgnoresTheFileSizeSignalOnlyWhereTheHostLeftItsDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Handler = void (*)(int);
    // (what the host set before initializeCore, what it sets in between (null: nothing), what the signal is while
    // the engine runs, what it is after shutdownCore)
    const struct
    {
        const char* host;
        Handler before;
        Handler between;
        Handler running;
        Handler after;
    } cases[] = {
        { "default", SIG_DFL, nullptr, SIG_IGN, SIG_DFL },
        { "own handler", &hostsFileSizeHandler, nullptr, &hostsFileSizeHandler, &hostsFileSizeHandler },
        { "ignored", SIG_IGN, nullptr, SIG_IGN, SIG_IGN },
        { "handler set later", SIG_DFL, &hostsFileSizeHandler, &hostsFileSizeHandler, &hostsFileSizeHandler },
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                const auto current = [] {
                    struct sigaction action
                    { };
                    sigaction(SIGXFSZ, nullptr, &action);
                    return action.sa_handler;
                };
                std::signal(SIGXFSZ, c.before);
                MerixCore::initializeCore();
                if (c.between)
                    std::signal(SIGXFSZ, c.between);
                const bool running = current() == c.running;
                // A write at the limit fails with EFBIG instead of ending the process (a handler is called first).
                bool refused = true;
                if (c.running != SIG_DFL) {
                    Merix::Test::SharedTestDir dir;
                    FILE* file = std::fopen((dir.path() + QStringLiteral("/data")).toLocal8Bit().constData(), "w");
                    rlimit limit {};
                    getrlimit(RLIMIT_FSIZE, &limit);
                    const rlimit previous = limit;
                    limit.rlim_cur = 0;
                    setrlimit(RLIMIT_FSIZE, &limit);
                    refused = file && std::fputc('x', file) != EOF && std::fflush(file) != 0 && errno == EFBIG;
                    setrlimit(RLIMIT_FSIZE, &previous);
                    if (file)
                        std::fclose(file);
                }
                MerixCore::shutdownCore();
                const bool after = current() == c.after;
                std::fprintf(stderr, "running %d refused %d after %d\n", running, refused, after);
                std::_Exit(running && refused && after ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.host;
    }
}

TEST(SessionLogDeath, AFatalMessageIsWrittenAndSignalledBeforeTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Merix::Test::SharedTestDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_DEATH(
        {
            StandardPaths::Instance()->setCustomLogDir(dir.path());
            Log log;
            QObject::connect(&log, &Log::messageLogged, [](QtMsgType, const QString& text, const QDateTime&) {
                std::fprintf(stderr, "signalled %s\n", qPrintable(text));
            });
            log.logMessage(QtFatalMsg, kNoContext, QStringLiteral("the end"));
        },
        "signalled the end");
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(entries(dir.path() + QLatin1Char('/') + files[0]),
        QStringList { QStringLiteral("<font color=#b7967d>Error: the end</font>") });
}
