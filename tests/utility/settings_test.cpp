#include "core/scene/merix_core.h"
#include "core/utility/settings.h"
#include "core/utility/standard_paths.h"

#include "common/message_capture.h"
#include "common/shared_test_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

// Points the XDG locations at a fresh folder for one test and restores them afterwards.
class FreshHome : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        for (const char* variable : { "XDG_CONFIG_HOME", "HOME" })
            m_previous.emplace_back(variable, qgetenv(variable));
        qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/cfg")).toUtf8());
        qputenv("HOME", m_home.path().toUtf8());
    }
    void TearDown() override
    {
        for (const auto& [variable, value] : m_previous)
            qputenv(variable, value);
        StandardPaths::Instance()->setCustomLogDir(QString());
    }

    QTemporaryDir m_home;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(FreshHome, DirectoriesFollowTheEnvironmentAtEveryCall)
{
    const StandardPaths& paths = *StandardPaths::Instance();
    const QString config = m_home.path() + QStringLiteral("/cfg/Calvento");
    EXPECT_EQ(paths.configPath(), config);
    EXPECT_EQ(paths.logPath(), config + QStringLiteral("/Logs"));
    EXPECT_EQ(paths.pluginPath(), config + QStringLiteral("/plugins/") + MerixCore::getVersion().toString());
    EXPECT_EQ(paths.pluginPath(), config + QStringLiteral("/plugins/5.1.0"));
    EXPECT_EQ(paths.scenePath(), m_home.path() + QStringLiteral("/Documents/MerixScenes"));
    EXPECT_FALSE(paths.isCustomLogPath());
    // Looked up anew, nothing is created by asking.
    EXPECT_FALSE(QDir(config).exists());
}

TEST_F(FreshHome, CustomLogDirectoryIsTakenAsGiven)
{
    StandardPaths& paths = *StandardPaths::Instance();
    paths.setCustomLogDir(QStringLiteral("/data/logs"));
    EXPECT_EQ(paths.logPath(), QStringLiteral("/data/logs"));
    EXPECT_TRUE(paths.isCustomLogPath());
    EXPECT_FALSE(QDir(QStringLiteral("/data/logs")).exists());
    paths.setCustomLogDir(QString());
    EXPECT_EQ(paths.logPath(), m_home.path() + QStringLiteral("/cfg/Calvento/Logs"));
    EXPECT_FALSE(paths.isCustomLogPath());
}

// Construction is seen only in a process of its own: the child makes the singleton in a new home.
TEST(StandardPathsConstruction, CreatesTheConfigurationAndSceneDirectoriesOneLevelDeep)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Merix::Test::SharedTestDir home;
    ASSERT_TRUE(home.isValid());
    EXPECT_EXIT(
        {
            qputenv("HOME", home.path().toUtf8());
            qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/cfg")).toUtf8());
            QDir(home.path()).mkdir(QStringLiteral("Documents"));
            StandardPaths::Instance();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The configuration location itself did not exist, so nothing was made there.
    EXPECT_FALSE(QDir(home.path() + QStringLiteral("/cfg")).exists());
    EXPECT_TRUE(QDir(home.path() + QStringLiteral("/Documents/MerixScenes")).exists());

    EXPECT_EXIT(
        {
            qputenv("HOME", home.path().toUtf8());
            qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/cfg")).toUtf8());
            QDir(home.path()).mkdir(QStringLiteral("cfg"));
            StandardPaths::Instance();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(QDir(home.path() + QStringLiteral("/cfg/Calvento")).exists());
}

class SettingsScopes : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sceneA.isValid() && m_sceneB.isValid());
        settings().setDefaultScope(Settings::UserScope);
    }
    void TearDown() override
    {
        settings().remove(QStringLiteral("test"), Settings::UserScope);
        settings().setDefaultScope(Settings::UserScope);
        settings().sync();
    }
    static Settings& settings() { return *Settings::Instance(); }

    QTemporaryDir m_sceneA;
    QTemporaryDir m_sceneB;
};

// The scene scope exists from the first setSceneSettingsPath of the process on and is never taken away, so a
// settings object without one is seen only in a process of its own (a threadsafe death test runs the test again
// in a fresh process). The child reports the first check that fails on standard error.
TEST_F(SettingsScopes, SceneScopeWithoutAFileReadsInvalidAndTakesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto firstFailure = []() -> const char* {
        if (settings().getScopeSettings(Settings::SceneScope) != nullptr)
            return "a fresh process has a scene scope";
        MessageCapture capture;
        if (settings().value(QStringLiteral("test/k"), 7, Settings::SceneScope).isValid())
            return "reading the scene scope gave a valid value";
        settings().setValue(QStringLiteral("test/k"), 1, Settings::SceneScope);
        settings().setValue(QString(), 1, Settings::SceneScope);
        settings().beginGroup(QStringLiteral("test"), Settings::SceneScope);
        settings().endGroup(Settings::SceneScope);
        settings().remove(QStringLiteral("test"), Settings::SceneScope);
        if (!settings().childGroups(Settings::SceneScope).isEmpty()
            || !settings().childKeys(Settings::SceneScope).isEmpty())
            return "the scene scope took a value";
        settings().setDefaultScope(Settings::SceneScope);
        if (settings().value(QStringLiteral("test/k"), 7, Settings::DefaultScope).isValid())
            return "the default scope read a value";
        if (!capture.messages().empty())
            return "the scene scope logged a message";
        return nullptr;
    };
    EXPECT_EXIT(
        {
            const char* failure = firstFailure();
            if (failure)
                std::fprintf(stderr, "%s\n", failure);
            std::exit(failure ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SettingsScopes, UserScopeIsPreferencesDatInTheConfigurationDirectory)
{
    const QString file = StandardPaths::Instance()->configPath() + QStringLiteral("/preferences.dat");
    EXPECT_EQ(settings().settingsFilePath(), file);
    QSettings* user = settings().getScopeSettings(Settings::UserScope);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->fileName(), file);
    EXPECT_EQ(user->format(), QSettings::IniFormat);

    EXPECT_EQ(settings().value(QStringLiteral("test/missing"), 7, Settings::UserScope), QVariant(7));
    settings().setValue(QStringLiteral("test/answer"), 42, Settings::UserScope);
    settings().sync();
    QSettings onDisk(file, QSettings::IniFormat);
    EXPECT_EQ(onDisk.value(QStringLiteral("test/answer")).toInt(), 42);
    EXPECT_TRUE(readAll(file).contains("[test]"));
}

TEST_F(SettingsScopes, EmptyKeyIsRefusedWithAWarning)
{
    MessageCapture capture;
    settings().setValue(QString(), 5, Settings::UserScope);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { QStringLiteral("JXSettings: Called set value for empty key") });
    EXPECT_FALSE(settings().getScopeSettings(Settings::UserScope)->contains(QString()));
}

TEST_F(SettingsScopes, DefaultScopeIsUserOrSceneOnly)
{
    settings().setSceneSettingsPath(m_sceneA.path());
    settings().setValue(QStringLiteral("test/where"), QStringLiteral("user"), Settings::UserScope);
    settings().setValue(QStringLiteral("test/where"), QStringLiteral("scene"), Settings::SceneScope);

    const auto where = [] { return settings().value(QStringLiteral("test/where"), QString(), Settings::DefaultScope); };
    EXPECT_EQ(where(), QStringLiteral("user"));
    settings().setDefaultScope(Settings::SceneScope);
    EXPECT_EQ(where(), QStringLiteral("scene"));
    EXPECT_EQ(settings().getScopeSettings(Settings::DefaultScope), settings().getScopeSettings(Settings::SceneScope));
    // Values outside the enumeration count as the default scope.
    EXPECT_EQ(settings().value(QStringLiteral("test/where"), QString(), static_cast<Settings::SettingsScope>(9)),
        QStringLiteral("scene"));
    settings().setDefaultScope(Settings::DefaultScope);
    EXPECT_EQ(where(), QStringLiteral("user"));
    settings().setDefaultScope(Settings::SceneScope);
    settings().setDefaultScope(Settings::UserScope);
    EXPECT_EQ(where(), QStringLiteral("user"));
    settings().setDefaultScope(Settings::SceneScope);
    settings().setDefaultScope(static_cast<Settings::SettingsScope>(-3));
    EXPECT_EQ(where(), QStringLiteral("user"));
}

TEST_F(SettingsScopes, ReplacingTheSceneFileWritesTheOldOne)
{
    settings().setSceneSettingsPath(m_sceneA.path());
    const QString fileA = m_sceneA.path() + QStringLiteral("/preferences.dat");
    EXPECT_EQ(settings().getScopeSettings(Settings::SceneScope)->fileName(), fileA);
    settings().setValue(QStringLiteral("test/a"), 1, Settings::SceneScope);

    settings().setSceneSettingsPath(m_sceneB.path());
    EXPECT_EQ(QSettings(fileA, QSettings::IniFormat).value(QStringLiteral("test/a")).toInt(), 1);
    EXPECT_EQ(settings().getScopeSettings(Settings::SceneScope)->fileName(),
        m_sceneB.path() + QStringLiteral("/preferences.dat"));
    EXPECT_FALSE(settings().value(QStringLiteral("test/a"), QVariant(), Settings::SceneScope).isValid());

    settings().setValue(QStringLiteral("test/b"), 2, Settings::SceneScope);
    settings().sync();
    EXPECT_EQ(QSettings(m_sceneB.path() + QStringLiteral("/preferences.dat"), QSettings::IniFormat)
                  .value(QStringLiteral("test/b"))
                  .toInt(),
        2);
    EXPECT_FALSE(QSettings(fileA, QSettings::IniFormat).contains(QStringLiteral("test/b")));
}

TEST_F(SettingsScopes, GroupsNestPerScope)
{
    settings().setSceneSettingsPath(m_sceneA.path());
    settings().beginGroup(QStringLiteral("test"), Settings::UserScope);
    settings().beginGroup(QStringLiteral("inner"), Settings::UserScope);
    settings().setValue(QStringLiteral("k1"), 1, Settings::UserScope);
    settings().setValue(QStringLiteral("k2"), 2, Settings::UserScope);
    settings().setValue(QStringLiteral("k3"), 3, Settings::SceneScope); // the scene scope has no group open
    settings().endGroup(Settings::UserScope);
    EXPECT_EQ(settings().childGroups(Settings::UserScope), QStringList { QStringLiteral("inner") });
    settings().endGroup(Settings::UserScope);

    EXPECT_EQ(settings().value(QStringLiteral("test/inner/k2"), QVariant(), Settings::UserScope), QVariant(2));
    EXPECT_EQ(settings().childKeys(Settings::SceneScope), QStringList { QStringLiteral("k3") });
    settings().remove(QStringLiteral("test/inner/k1"), Settings::UserScope);
    settings().beginGroup(QStringLiteral("test/inner"), Settings::UserScope);
    EXPECT_EQ(settings().childKeys(Settings::UserScope), QStringList { QStringLiteral("k2") });
    settings().endGroup(Settings::UserScope);
}

TEST_F(SettingsScopes, ScenesOpenedOnSeveralThreadsAtOnceSetTheSceneFileSafely)
{
    // Scenes opened on several threads point the scene scope at their folders at once while others read and write
    // it: every call takes the object's lock (two replacements at once once deleted the old file's object twice).
    // The scope ends as one of the files, and every value written through it is in one of them.
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    const QString folders[2] = { m_sceneA.path(), m_sceneB.path() };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                settings().setSceneSettingsPath(folders[(t + round) % 2]);
                settings().setValue(QStringLiteral("test/t%1").arg(t), round, Settings::SceneScope);
                static_cast<void>(settings().value(QStringLiteral("test/t0"), QVariant(), Settings::SceneScope));
                static_cast<void>(settings().childKeys(Settings::SceneScope));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    settings().sync();
    const QString file = settings().getScopeSettings(Settings::SceneScope)->fileName();
    EXPECT_TRUE(file == folders[0] + QStringLiteral("/preferences.dat")
        || file == folders[1] + QStringLiteral("/preferences.dat"))
        << file.toStdString();
    for (int t = 0; t < kThreads; ++t) {
        const QString key = QStringLiteral("test/t%1").arg(t);
        EXPECT_TRUE(QSettings(folders[0] + QStringLiteral("/preferences.dat"), QSettings::IniFormat).contains(key)
            || QSettings(folders[1] + QStringLiteral("/preferences.dat"), QSettings::IniFormat).contains(key))
            << key.toStdString();
    }
}
