#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/scene/merix_core.h"
#include "core/utility/log.h"
#include "core/utility/settings.h"
#include "core/utility/standard_paths.h"
#include "core/workers/mpi_world.h"

#include "common/file_size_limit.h"
#include "common/shared_test_dir.h"
#include "common/stderr_pipe.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

using namespace Merix::Core;

namespace {

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class DistributedBackend : public MPI::WorldInterface
{
public:
    std::uint32_t numWorkers() const override { return 3; }
    std::uint32_t ownNodeRank() const override { return 2; }
    bool supportsDistributedComputation() const override { return true; }
};

// A session from start-up to shut-down runs in a process of its own (a threadsafe death test re-runs
// the test in a fresh process), since the session log is process-wide and its error flag is never cleared.
class CoreSession : public testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(m_dir.isValid());
    }
    QString file(const char* name) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(name); }
    QStringList files() const { return QDir(m_dir.path()).entryList(QDir::Files, QDir::Name); }

    // Starts the core with the log in the shared folder; `work` runs between start-up and shut-down.
    template <class F>
    void runSession(F&& work)
    {
        StandardPaths::Instance()->setCustomLogDir(m_dir.path());
        MerixCore::initializeCore();
        work();
        MerixCore::shutdownCore();
        qDebug("after shut-down");
        std::exit(0);
    }

    // As runSession with no file of the process growing past 0 bytes, as on a full disk; what the session wrote on
    // standard error goes out once the limit is lifted (gtest's capture of it is a file too).
    template <class F>
    void runLimitedSession(F&& work)
    {
        std::string told;
        {
            Merix::Test::StderrPipe stderrText;
            const Merix::Test::FileSizeLimit full(0);
            StandardPaths::Instance()->setCustomLogDir(m_dir.path());
            MerixCore::initializeCore();
            work();
            MerixCore::shutdownCore();
            told = stderrText.take();
        }
        std::fputs(told.c_str(), stderr);
        std::exit(0);
    }

    Merix::Test::SharedTestDir m_dir;
};

} // namespace

TEST_F(CoreSession, ACleanSessionIsKeptUnderTheLastSessionName)
{
    QFile previous(file("Merix_LastSessionWithoutErrors.log.htm"));
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    previous.write("older session");
    previous.close();

    EXPECT_EXIT(runSession([] {
        qDebug("hello");
        qWarning("careful");
        // A library message carries no source location.
        Settings::Instance()->setValue(QString(), 1, Settings::UserScope);
    }),
        testing::ExitedWithCode(0), "");

    EXPECT_EQ(files(), QStringList { QStringLiteral("Merix_LastSessionWithoutErrors.log.htm") });
    const QString text = readFile(file("Merix_LastSessionWithoutErrors.log.htm"));
    EXPECT_FALSE(text.contains(QStringLiteral("older session")));
    EXPECT_TRUE(text.contains(QStringLiteral("<font color=#c8c8c8>hello</font><br>\n")));
    EXPECT_TRUE(text.contains(
        QStringLiteral("<font color=#ff9d00>Warning: JXSettings: Called set value for empty key</font><br>\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("<font color=#c8c8c8>Merix says goodbye. Until next time!</font><br>\n")));
    // After shut-down Qt's own handler applies again.
    EXPECT_FALSE(text.contains(QStringLiteral("after shut-down")));
}

TEST_F(CoreSession, ASessionWithAnErrorKeepsItsOwnFile)
{
    QFile previous(file("Merix_LastSessionWithoutErrors.log.htm"));
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    previous.write("older session");
    previous.close();

    EXPECT_EXIT(runSession([] { qCritical("broken"); }), testing::ExitedWithCode(0), "");

    const QStringList names = files();
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(readFile(file("Merix_LastSessionWithoutErrors.log.htm")), QStringLiteral("older session"));
    const QString session = names[0] == QStringLiteral("Merix_LastSessionWithoutErrors.log.htm") ? names[1] : names[0];
    EXPECT_TRUE(session.startsWith(QStringLiteral("Merix_Session_")));
    const QString text = readFile(m_dir.path() + QLatin1Char('/') + session);
    EXPECT_TRUE(text.contains(QStringLiteral("<font color=#b7967d>Error: broken</font><br>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Merix says goodbye. Until next time!")));
}

TEST_F(CoreSession, ASessionWhoseLogTakesNoEntryKeepsThePreviousCleanCopyAndSaysSo)
{
    QFile previous(file("Merix_LastSessionWithoutErrors.log.htm"));
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    previous.write("older session");
    previous.close();

    // As a full disk from start to end: no entry reaches the session file.
    EXPECT_EXIT(runLimitedSession([] { qDebug("hello"); }), testing::ExitedWithCode(0),
        "The session log \"[^\"]*Merix_Session_[^\"]*\" is not written: File too large\\.");
    EXPECT_EQ(files(), QStringList { QStringLiteral("Merix_LastSessionWithoutErrors.log.htm") });
    EXPECT_EQ(readFile(file("Merix_LastSessionWithoutErrors.log.htm")), QStringLiteral("older session"));
}

TEST_F(CoreSession, AHostWithoutALogNamesTheCauseOfAnErrorOnStandardError)
{
    // No receiver of the log's messages, as the README's host: the error reaches standard error all the same.
    EXPECT_EXIT(runLimitedSession([] { qCritical("Cannot open the scene file \"x.mxscene\": it does not exist."); }),
        testing::ExitedWithCode(0), "Error: Cannot open the scene file \"x.mxscene\": it does not exist\\.");
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(' ')).toStdString();
}

TEST_F(CoreSession, TwoProcessesOfOneSecondKeepTheirOwnLogsAndTheFailedOneItsFile)
{
    // The log is named before the fork: both processes name their files in the same second, as two started at once
    // do. One fails, the other ends cleanly.
    EXPECT_EXIT(
        {
            StandardPaths::Instance()->setCustomLogDir(m_dir.path());
            Log::Instance();
            const pid_t failing = ::fork();
            MerixCore::initializeCore();
            if (failing == 0)
                qCritical("broken in one process");
            else
                qDebug("clean in the other");
            MerixCore::shutdownCore();
            if (failing == 0)
                std::_Exit(0);
            int status = 0;
            ::waitpid(failing, &status, 0);
            std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    const QStringList names = files();
    ASSERT_EQ(names.size(), 2) << names.join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(names.contains(QStringLiteral("Merix_LastSessionWithoutErrors.log.htm")));
    const QString clean = readFile(file("Merix_LastSessionWithoutErrors.log.htm"));
    const QString failed = readFile(m_dir.path() + QLatin1Char('/')
        + names[names[0] == QStringLiteral("Merix_LastSessionWithoutErrors.log.htm") ? 1 : 0]);
    EXPECT_TRUE(clean.contains(QStringLiteral(">clean in the other<")));
    EXPECT_FALSE(clean.contains(QStringLiteral("broken")));
    EXPECT_EQ(clean.count(QStringLiteral("Merix says goodbye")), 1);
    EXPECT_TRUE(failed.contains(QStringLiteral("<font color=#b7967d>Error: broken in one process</font><br>\n")));
    EXPECT_FALSE(failed.contains(QStringLiteral("clean in the other")));
    EXPECT_EQ(failed.count(QStringLiteral("Merix says goodbye")), 1);
}

TEST_F(CoreSession, DistributedWorkersKeepTheirOwnLastSession)
{
    EXPECT_EXIT(
        {
            MPI::World::Instance()->setMPIImplementation(std::make_unique<DistributedBackend>());
            runSession([] { qInfo("worker"); });
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(files(), QStringList { QStringLiteral("Merix_LastSessionWithoutErrors_2.log.htm") });
    EXPECT_TRUE(readFile(file("Merix_LastSessionWithoutErrors_2.log.htm")).contains(QStringLiteral(">worker<")));
}

TEST_F(CoreSession, StartUpMessagesGoToTheDefaultHandlerBeforeTheLogIsInstalled)
{
    // The log directory is missing: the report made while the log is built cannot reach the log itself,
    // so it does not mark the session as failed.
    EXPECT_EXIT(
        {
            StandardPaths::Instance()->setCustomLogDir(m_dir.path() + QStringLiteral("/later"));
            MerixCore::initializeCore();
            QDir().mkpath(m_dir.path() + QStringLiteral("/later"));
            qInfo("logged");
            MerixCore::shutdownCore();
            std::exit(Log::Instance()->errorLogged() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "Log directory ' \".*/later\" ' does not exist");
    EXPECT_EQ(QDir(m_dir.path() + QStringLiteral("/later")).entryList(QDir::Files),
        QStringList { QStringLiteral("Merix_LastSessionWithoutErrors.log.htm") });
}

// A host's start-up gives its scenes the threads the process is given, as scripts get them, without a call of its
// own; what a host chose before (its own count, its own start of the settings) stays. Each case runs in a fresh
// process, since the settings are started once per process; OMP_NUM_THREADS reaches the child's OpenMP run time.
TEST_F(CoreSession, TheCoreStartsTheThreadSettingsAndKeepsWhatAHostChoseBefore)
{
    struct Case
    {
        const char* name;
        const char* ompNumThreads; // null: unset
        int hostCount; // 0: the host sets no count before the start
        bool hostStartsSettings; // the host calls init(false) itself before the start
    };
    const Case cases[] = {
        { "the processor count", nullptr, 0, false },
        { "one thread from the environment", "1", 0, false },
        { "two threads from the environment", "2", 0, false },
        { "a count the host set", "2", 3, false },
        { "settings the host started", "2", 0, true },
    };
    const QByteArray kept = qgetenv("OMP_NUM_THREADS");
    const bool wasSet = qEnvironmentVariableIsSet("OMP_NUM_THREADS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ompNumThreads)
            qputenv("OMP_NUM_THREADS", c.ompNumThreads);
        else
            qunsetenv("OMP_NUM_THREADS");
        EXPECT_EXIT(
            {
                ExecutableSettings& settings = *ExecutableSettings::Instance();
                if (c.hostCount > 0)
                    settings.setDefaultNumberOfThreads(c.hostCount);
                if (c.hostStartsSettings) {
                    settings.init(false);
                    settings.defaultNumberOfThreads = 5;
                }
                StandardPaths::Instance()->setCustomLogDir(m_dir.path());
                MerixCore::initializeCore();
                // A second start changes nothing.
                MerixCore::initializeCore();
                const int processors = ParallelUtils::CpuTopology::Instance()->processorCount();
                const int expected = c.hostStartsSettings ? 5
                    : c.hostCount > 0                     ? c.hostCount
                    : c.ompNumThreads                     ? std::atoi(c.ompNumThreads)
                                                          : processors;
                std::fprintf(stderr, "default %d, expected %d\n", settings.defaultNumberOfThreads, expected);
                std::exit(settings.initialized() && settings.defaultNumberOfThreads == expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    if (wasSet)
        qputenv("OMP_NUM_THREADS", kept);
    else
        qunsetenv("OMP_NUM_THREADS");
}
