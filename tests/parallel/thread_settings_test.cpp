#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/thread_information.h"
#include "core/scene/scene.h"

#include "common/message_capture.h"
#include "parallel/list_probe.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using ParallelUtils::CpuTopology;

namespace {

const QString kOverrideMessage = "The maximum number of threads from the User Preferences overrides the Scene "
                                 "properties. Now using  %1  thread(s).";

/// Sets or removes an environment variable for one scope.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value)
        : m_Name(name)
    {
        if (const char* previous = std::getenv(name))
            m_Previous = previous;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_Previous)
            setenv(m_Name, m_Previous->c_str(), 1);
        else
            unsetenv(m_Name);
    }

private:
    const char* m_Name;
    std::optional<std::string> m_Previous;
};

/// Restores the process-wide settings that a test changes.
class ThreadSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Settings = *ExecutableSettings::Instance();
        m_OmpThreads = OMP::get_max_threads();
    }

    void TearDown() override
    {
        ExecutableSettings* settings = ExecutableSettings::Instance();
        settings->hostModeFlag = m_Settings.hostModeFlag;
        settings->resourcePath = m_Settings.resourcePath;
        settings->allowSceneThreadCount = m_Settings.allowSceneThreadCount;
        settings->defaultNumberOfThreads = m_Settings.defaultNumberOfThreads;
        if (m_Layout)
            CpuTopology::Instance()->setLayoutForTesting(*m_Layout);
        OMP::set_num_threads(m_OmpThreads);
    }

    /// A machine of 16 processors, whatever the test runs on.
    void useSixteenProcessors()
    {
        m_Layout = CpuTopology::Instance()->layout();
        CpuTopology::Instance()->setLayoutForTesting({ 16, 1, 1, 16, false });
    }

    struct Copy
    {
        bool hostModeFlag;
        QString resourcePath;
        bool allowSceneThreadCount;
        int defaultNumberOfThreads;
        Copy& operator=(const ExecutableSettings& settings)
        {
            hostModeFlag = settings.hostModeFlag;
            resourcePath = settings.resourcePath;
            allowSceneThreadCount = settings.allowSceneThreadCount;
            defaultNumberOfThreads = settings.defaultNumberOfThreads;
            return *this;
        }
    };

    Copy m_Settings {};
    int m_OmpThreads = 1;
    std::optional<CpuTopology::Layout> m_Layout;
};

} // namespace

TEST(SceneObject, StatisticsChangedMarksTheStatisticsAndTheOnScreenDisplay)
{
    Object object;
    EXPECT_FALSE(object.isStatisticsChanged());
    object.setStatisticsChanged();
    EXPECT_TRUE(object.isStatisticsChanged());
    EXPECT_TRUE(object.isOsdChanged());
}

TEST(ExecutableSettingsTest, EnvironmentVariableCountsAsSetEvenWhenEmpty)
{
    {
        ScopedEnvironment variable("MERIX_TEST_VARIABLE", "");
        EXPECT_TRUE(isEnvironmentVarSet("MERIX_TEST_VARIABLE"));
    }
    EXPECT_FALSE(isEnvironmentVarSet("MERIX_TEST_VARIABLE"));
}

TEST(ExecutableSettingsTest, StartsWithItsDocumentedValues)
{
    const ExecutableSettings* settings = ExecutableSettings::Instance();
    EXPECT_EQ(settings, ExecutableSettings::Instance());
    EXPECT_FALSE(settings->hostModeFlag);
    EXPECT_TRUE(settings->allowSceneThreadCount);
}

TEST_F(ThreadSettings, InitDefaultsToTheProcessorCountOrToOpenMpsMaximumWhenTheVariableIsSet)
{
    ExecutableSettings* settings = ExecutableSettings::Instance();
    settings->resourcePath.clear();
    {
        ScopedEnvironment variable("OMP_NUM_THREADS", nullptr);
        ::testing::internal::CaptureStdout();
        settings->init(false);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(output.find("Could not open library"), std::string::npos) << output;
        EXPECT_EQ(settings->resourcePath, QCoreApplication::applicationDirPath());
        EXPECT_EQ(settings->defaultNumberOfThreads, CpuTopology::Instance()->processorCount());
    }
    {
        ScopedEnvironment variable("OMP_NUM_THREADS", "");
        OMP::set_num_threads(3);
        ::testing::internal::CaptureStdout();
        settings->init(false);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(settings->defaultNumberOfThreads, 3);
    }
}

TEST_F(ThreadSettings, InitKeepsAResourcePathSetBeforeAndPrefersHwlocFromItsLibAltFolder)
{
    QTemporaryDir resources;
    ASSERT_TRUE(resources.isValid());
    ExecutableSettings* settings = ExecutableSettings::Instance();
    settings->resourcePath = resources.path();

    // No "lib_alt" folder: the system's library, without a complaint.
    MessageCapture capture;
    ::testing::internal::CaptureStdout();
    settings->init(true);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("Could not open library"), std::string::npos) << output;
    EXPECT_EQ(CpuTopology::Instance()->hwlocLibrary(), "libhwloc.so.15");
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());

    ASSERT_TRUE(QDir(resources.path()).mkdir("lib_alt"));
    ASSERT_TRUE(QFile::link(QCoreApplication::applicationDirPath() + "/lib_alt/libhwloc.so.15",
        resources.path() + "/lib_alt/libhwloc.so.15"));
    ::testing::internal::CaptureStdout();
    settings->init(true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(CpuTopology::Instance()->hwlocLibrary(), (resources.path() + "/lib_alt/libhwloc.so.15").toStdString());
    EXPECT_EQ(settings->resourcePath, resources.path());
}

// What a host without "lib_alt" does at start-up, also when the system has no hwloc either: it starts,
// and operation lists compute.
TEST_F(ThreadSettings, AHostWithoutLibAltStartsAndRunsAnOperationList)
{
    QTemporaryDir resources;
    ASSERT_TRUE(resources.isValid());
    ExecutableSettings* settings = ExecutableSettings::Instance();
    settings->resourcePath = resources.path();
    for (bool systemLibrary : { true, false }) {
        MessageCapture capture;
        ::testing::internal::CaptureStdout();
        settings->init(true);
        if (!systemLibrary)
            CpuTopology::Instance()->initHwloc(
                (resources.path() + "/lib_alt").toStdString(), true, "libhwloc-not-installed.so.15");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), systemLibrary ? 0u : 1u);

        EXPECT_TRUE(Merix::Test::listCoversEveryItemOnce(10000)) << systemLibrary;
    }
}

TEST_F(ThreadSettings, SetDefaultNumberOfThreadsAlwaysSignals)
{
    ExecutableSettings* settings = ExecutableSettings::Instance();
    int signals = 0;
    QObject receiver;
    QObject::connect(settings, &ExecutableSettings::threadsChanged, &receiver, [&signals] { ++signals; });
    settings->setDefaultNumberOfThreads(5);
    settings->setDefaultNumberOfThreads(5);
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(settings->defaultNumberOfThreads, 5);
    settings->setDefaultNumberOfThreads(-2);
    EXPECT_EQ(settings->defaultNumberOfThreads, -2) << "stored unvalidated";
}

TEST_F(ThreadSettings, ANewSceneUsesTheDefaultAndOffersTheProcessorCount)
{
    useSixteenProcessors();
    ExecutableSettings::Instance()->defaultNumberOfThreads = 6;
    Scene scene;
    EXPECT_FALSE(scene.property("individualNrOfThreads").toBool());
    EXPECT_EQ(scene.property("threads").toInt(), 16);
    EXPECT_EQ(scene.threadInformation().threads(), 6);
    EXPECT_EQ(scene.threadInformation().simThreads(), 6);
    EXPECT_EQ(OMP::get_max_threads(), 6);
    EXPECT_TRUE(scene.isStatisticsChanged());

    scene.setProperty("threads", 40);
    EXPECT_EQ(scene.threads(), 16);
    scene.setProperty("threads", 0);
    EXPECT_EQ(scene.threads(), 1);
}

// The runtime reads a scene's two settings through its source alone; without one the default applies.
TEST_F(ThreadSettings, ThreadInformationReadsTheSceneSettingsThroughItsSource)
{
    useSixteenProcessors();
    struct Source final : ThreadCountSource
    {
        bool individual = true;
        int count = 8;
        int changes = 0;
        bool individualNrOfThreads() const override { return individual; }
        int threads() const override { return count; }
        void simThreadsChanged() override { ++changes; }
    } source;
    ExecutableSettings::Instance()->defaultNumberOfThreads = 12;

    ThreadInformation information(&source);
    information.updateNumThreads();
    EXPECT_EQ(information.threads(), 8);
    EXPECT_EQ(information.simThreads(), 8);
    EXPECT_EQ(source.changes, 1);
    source.individual = false;
    information.updateNumThreads();
    EXPECT_EQ(information.threads(), 12);
    EXPECT_EQ(source.changes, 2);

    ThreadInformation alone(nullptr);
    alone.updateNumThreads();
    EXPECT_EQ(alone.threads(), 12);
}

TEST_F(ThreadSettings, TheSceneGetsTheSmallerOfItsOwnCountAndTheDefault)
{
    useSixteenProcessors();
    struct Case
    {
        bool allowSceneThreadCount;
        bool individual;
        int sceneThreads;
        int defaultThreads;
        int expected;
        bool message;
    };
    const std::vector<Case> cases {
        { true, false, 8, 4, 4, false },
        { true, true, 8, 4, 4, true },
        { true, true, 4, 8, 4, false },
        { false, true, 4, 8, 8, false },
        { true, false, 8, 100, 16, false },
        { true, false, 8, 0, 1, false },
        { true, false, 8, -5, 1, false },
        { true, true, 20, 12, 12, true },
    };
    ExecutableSettings* settings = ExecutableSettings::Instance();
    for (const Case& c : cases) {
        settings->defaultNumberOfThreads = 1;
        settings->allowSceneThreadCount = c.allowSceneThreadCount;
        Scene scene;
        scene.setThreads(c.sceneThreads);
        scene.setIndividualNrOfThreads(c.individual);
        MessageCapture capture;
        settings->setDefaultNumberOfThreads(c.defaultThreads);
        EXPECT_EQ(scene.threadInformation().threads(), c.expected) << c.sceneThreads << " / " << c.defaultThreads;
        EXPECT_EQ(scene.threadInformation().simThreads(), c.expected);
        EXPECT_EQ(OMP::get_max_threads(), c.expected);
        const std::vector<QString> infos = capture.texts(QtInfoMsg);
        const std::vector<QString> expected
            = c.message ? std::vector<QString> { kOverrideMessage.arg(c.expected) } : std::vector<QString> {};
        EXPECT_EQ(infos, expected) << c.sceneThreads << " / " << c.defaultThreads;
    }
}

TEST_F(ThreadSettings, AnUnchangedOverrideLogsNothingAndLeavesOpenMpAlone)
{
    useSixteenProcessors();
    ExecutableSettings* settings = ExecutableSettings::Instance();
    settings->defaultNumberOfThreads = 1;
    Scene scene;
    scene.setThreads(8);
    scene.setIndividualNrOfThreads(true);
    for (int preference : { 4, 0 }) {
        MessageCapture capture;
        settings->setDefaultNumberOfThreads(preference);
        const int expected = std::max(1, preference);
        EXPECT_EQ(capture.texts(QtInfoMsg), std::vector<QString> { kOverrideMessage.arg(expected) });
        capture.clear();
        OMP::set_num_threads(7);
        settings->setDefaultNumberOfThreads(preference);
        EXPECT_TRUE(capture.texts(QtInfoMsg).empty()) << preference;
        EXPECT_EQ(OMP::get_max_threads(), 7) << preference;
        EXPECT_EQ(scene.threadInformation().threads(), expected);
    }
}

TEST_F(ThreadSettings, APreferenceFromAnotherThreadReachesTheSceneThroughItsEventLoop)
{
    useSixteenProcessors();
    ExecutableSettings* settings = ExecutableSettings::Instance();
    settings->defaultNumberOfThreads = 2;
    Scene scene;
    std::thread host([settings] { settings->setDefaultNumberOfThreads(5); });
    host.join();
    EXPECT_EQ(scene.threadInformation().threads(), 2) << "queued, not yet delivered";
    QCoreApplication::processEvents();
    EXPECT_EQ(scene.threadInformation().threads(), 5);
}
