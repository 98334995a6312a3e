#include "scene_managers_support.h"

#include "core/objects/plugin_factory.h"
#include "core/objects/plugin_loader.h"
#include "core/scene/factory_catalogue.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/utility/standard_paths.h"

#include "common/message_capture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace Merix::Core;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;

namespace {

/// The solver plug-in folder of the test's private configuration, emptied before and after each test.
class PluginFolder : public testing::Test
{
protected:
    PluginFolder()
        : folder(StandardPaths::Instance()->pluginPath() + QStringLiteral("/solver"))
    {
        QDir(folder).removeRecursively();
    }
    ~PluginFolder() override { QDir(folder).removeRecursively(); }

    /// Copies `library` into the folder as `name`.
    QString install(const char* library, const QString& name)
    {
        QDir().mkpath(folder);
        const QString target = folder + QLatin1Char('/') + name;
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(library), target));
        return target;
    }

    QString folder;
};

} // namespace

TEST_F(PluginFolder, ALibraryFactoryReplacesTheBuiltInOneInBothTables)
{
    const QString path = install(MERIX_TEST_SOLVER_PLUGIN, QStringLiteral("solver.so"));
    // Versioned names and other cases of the extension are not plug-ins.
    install(MERIX_TEST_SOLVER_PLUGIN, QStringLiteral("x.so.1"));
    install(MERIX_TEST_SOLVER_PLUGIN, QStringLiteral("upper.SO"));
    QDir().mkpath(folder + QStringLiteral("/nested.so"));

    MessageCapture capture;
    auto managed = std::make_unique<ManagedScene>();
    SphLiquidManager* liquids = managed->root.simulationManager()->sphLiquidManager();
    EXPECT_EQ(liquids->pluginLibraryCount(), 1u);
    EXPECT_EQ(managed->root.findManager(QStringLiteral("Merix Solver")), liquids);
    PluginFactory* factory = liquids->findFactory(QStringLiteral("Merix Solver"));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->pluginVendor(), "Plug-in test");
    EXPECT_EQ(capture.texts(QtInfoMsg), (std::vector<QString> { "Loaded plugin from \"" + path + "\"" }));
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());

    // Its objects are owned like any other and go before the library closes.
    Node* solver = managed->create(QStringLiteral("Merix Solver"));
    ASSERT_NE(solver, nullptr);
    EXPECT_EQ(solver->objectName(), "LibrarySolver_1");
    EXPECT_EQ(solver->factory(), factory);
    managed.reset();
}

TEST_F(PluginFolder, BrokenLibrariesAreReportedAndSkipped)
{
    const QString notALibrary = folder + QStringLiteral("/broken.so");
    QDir().mkpath(folder);
    QFile file(notALibrary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a library");
    file.close();
    const QString withoutEntry = install(MERIX_TEST_NO_ENTRY_PLUGIN, QStringLiteral("plain.so"));

    MessageCapture capture;
    ManagedScene managed;
    SphLiquidManager* liquids = managed.root.simulationManager()->sphLiquidManager();
    EXPECT_EQ(liquids->pluginLibraryCount(), 0u);
    EXPECT_EQ(liquids->findFactory(QStringLiteral("Merix Solver"))->pluginVendor(), builtInFactoryVendor());
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 3u);
    std::vector<QString> loadFailures;
    for (const QString& text : critical)
        if (text.startsWith(QStringLiteral("Couldn't correctly load plugin from")))
            loadFailures.push_back(text);
    EXPECT_EQ(loadFailures.size(), 2u);
    EXPECT_TRUE(std::any_of(critical.begin(), critical.end(), [&](const QString& text) {
        return text.startsWith("Could not load \"" + notALibrary + "\"\ndlopen failed:\n");
    }));
}

TEST_F(PluginFolder, AMissingFolderLoadsNothingSilently)
{
    MessageCapture capture;
    ManagedScene managed;
    EXPECT_EQ(managed.root.simulationManager()->sphLiquidManager()->pluginLibraryCount(), 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(PluginLoader, AnEmptyLoaderMakesNoFactory)
{
    MessageCapture capture;
    PluginLoader loader("/nonexistent/library.so");
    EXPECT_FALSE(loader.isValid());
    EXPECT_EQ(loader.createFactory(), nullptr);
    EXPECT_EQ(PluginLoader::dynamicLibraryFileExtension(), ".so");
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}
