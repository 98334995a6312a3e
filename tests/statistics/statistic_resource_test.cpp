// The statistic resource: imports of CSV tables and statistics history files, registration of the imported
// series, its own statistics file and its settings.

#include "core/objects/manager.h"
#include "core/objects/statistic_resource.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/factory_catalogue.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/delete_request.h"
#include "core/units/unit.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace Merix::Test {
namespace {

using Core::FilePath;
using Core::StatisticResource;

class StatsManager : public Core::Manager
{
public:
    QString cachePathSuffix() const override { return QStringLiteral("Resources"); }
};

/// The display names of the resource's registered statistics.
std::set<std::string> namesOf(const StatisticResource& resource)
{
    std::set<std::string> names;
    for (const auto* item : resource.registeredStatistics())
        for (const std::string& name : item->displayNames())
            names.insert(name);
    return names;
}

class StatisticResources : public testing::Test
{
protected:
    StatisticResources()
    {
        Merix::Test::saveSceneInto(scene.serializer(), temp.path());
        manager.setScene(&scene);
        resource = std::unique_ptr<StatisticResource>(dynamic_cast<StatisticResource*>(factory.createInstance()));
        resource->setManager(&manager);
        resource->setScene(&scene);
        resource->setObjectName(QStringLiteral("measured"));
        resource->setUniqueID(1);
        scene.addNodeToMap(resource.get(), resource->uniqueID());
        resource->initialize(Core::Constants::InitMode::New);
    }
    ~StatisticResources() override { scene.removeNodeFromMap(resource->uniqueID()); }

    QString write(const QString& name, const QByteArray& content) const
    {
        const QString path = temp.path() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    std::set<std::string> registeredNames() const { return namesOf(*resource); }
    std::set<std::string> recordedNames() const
    {
        std::set<std::string> names;
        for (const auto& entry : resource->statisticsRecorder()->sequences())
            names.insert(entry.first);
        return names;
    }

    QTemporaryDir temp;
    Core::Scene scene;
    StatsManager manager;
    Core::StatisticResourceFactory factory;
    std::unique_ptr<StatisticResource> resource;
};

const QByteArray kTable = "time;pressure;level\n0;1;10\n0.5;2;20\n";

TEST_F(StatisticResources, CsvColumnsBecomeDimensionlessSeriesAndTheStatisticsFileIsWritten)
{
    EXPECT_TRUE(registeredNames().empty()) << "no statistics of its own, not even the memory one";
    resource->importStats(write(QStringLiteral("table.csv"), kTable));

    const Core::FloatRecorder& recorder = *resource->statisticsRecorder();
    EXPECT_EQ(recorder.timestamps(), std::vector<float>({ 0.0f, 0.5f }));
    EXPECT_EQ(recordedNames(), std::set<std::string>({ "level", "pressure" }));
    EXPECT_EQ(recorder.sequence("pressure").m_data->values(), std::vector<float>({ 1.0f, 2.0f }));
    EXPECT_EQ(recorder.sequence("level").m_data->values(), std::vector<float>({ 10.0f, 20.0f }));
    EXPECT_EQ(registeredNames(), std::set<std::string>({ "level", "pressure" }));
    for (const auto* item : resource->registeredStatistics()) {
        ASSERT_EQ(item->metaInfos().size(), 1u);
        EXPECT_EQ(item->metaInfos().front()->unit(), Core::Units::Unit::dimensionless());
    }

    const QString statsFile = resource->absoluteStatisticsFilePath();
    EXPECT_EQ(statsFile, temp.path() + QStringLiteral("/a/cache/Resources/measured.stats"));
    ASSERT_TRUE(QFileInfo::exists(statsFile));
    Core::FloatRecorder reread;
    std::ifstream file(statsFile.toStdString(), std::ios::binary);
    ASSERT_TRUE(reread.readFromStream(file, std::nullopt));
    EXPECT_EQ(reread.timestamps(), recorder.timestamps());

    // A second import of the same file registers nothing new.
    const std::size_t items = resource->registeredStatistics().size();
    resource->importStats(write(QStringLiteral("table.csv"), kTable));
    EXPECT_EQ(resource->registeredStatistics().size(), items);
}

TEST_F(StatisticResources, SuffixesInAnyCaseAndStatsFiles)
{
    resource->importStats(write(QStringLiteral("TABLE.CSV"), kTable));
    EXPECT_EQ(recordedNames(), std::set<std::string>({ "level", "pressure" }));

    // The statistics file written by that import is itself a valid source.
    const QString copy = temp.path() + QStringLiteral("/copy.STATS");
    ASSERT_TRUE(QFile::copy(resource->absoluteStatisticsFilePath(), copy));
    resource->statisticsRecorder()->clear();
    resource->importStats(copy);
    EXPECT_EQ(recordedNames(), std::set<std::string>({ "level", "pressure" }));
    EXPECT_EQ(resource->statisticsRecorder()->timestamps(), std::vector<float>({ 0.0f, 0.5f }));
}

TEST_F(StatisticResources, AnotherFileKeepsEarlierItemsButOnlyItsOwnSeries)
{
    resource->importStats(write(QStringLiteral("a.csv"), "time;alpha\n0;1\n1;2\n"));
    resource->importStats(write(QStringLiteral("b.csv"), "time;beta\n0;3\n1;4\n"));
    EXPECT_EQ(recordedNames(), std::set<std::string>({ "beta" }));
    EXPECT_EQ(registeredNames(), std::set<std::string>({ "alpha", "beta" }));
}

TEST_F(StatisticResources, FailuresThrowTheirPrefixFollowedByThePath)
{
    resource->importStats(write(QStringLiteral("table.csv"), kTable));
    const QString statsFile = resource->absoluteStatisticsFilePath();
    QFile saved(statsFile);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray before = saved.readAll();
    saved.close();

    const std::string prefix = "StatisticResource::importStats: ";
    const QString missing = temp.path() + QStringLiteral("/missing.csv");
    expectCriticalThrow<Core::FileNotFoundError>([&] { resource->importStats(missing); },
        prefix + "Cannot import, because file does not exist: " + missing.toStdString());
    expectCriticalThrow<Core::FileNotFoundError>(
        [&] { resource->importStats(QString()); }, prefix + "Cannot import, because file does not exist: ");

    struct Case
    {
        QString name;
        QByteArray content;
        std::string message;
    };
    const Case cases[] = {
        { QStringLiteral("table.txt"), kTable, "Unknown file type for a statistic resource: " },
        { QStringLiteral("header.csv"), "time;pressure\n", "Could not parse the CSV file properly: " },
        { QStringLiteral("broken.stats"), "not a history", "Could not parse the Calvento Statistic file properly: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        resource->importStats(write(QStringLiteral("table.csv"), kTable));
        const QString path = write(c.name, c.content);
        expectCriticalThrow<Core::InvalidFileError>(
            [&] { resource->importStats(path); }, prefix + c.message + path.toStdString());
        EXPECT_TRUE(recordedNames().empty());
    }
    // A failed import leaves the statistics file as the last good one wrote it.
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), before);
}

TEST_F(StatisticResources, ImportedSeriesSurviveResetsDeletionsAndAreReloaded)
{
    resource->importStats(write(QStringLiteral("table.csv"), kTable));
    EXPECT_FALSE(resource->clearStatisticsOnReset());
    for (const auto operation : { Core::Utility::DeleteRequest::CropLeft, Core::Utility::DeleteRequest::CropRight,
             Core::Utility::DeleteRequest::DeleteAll }) {
        Core::Utility::DeleteRequest request;
        request.operation = operation;
        request.time = 0.25;
        resource->deleteData(request);
    }
    EXPECT_EQ(resource->statisticsRecorder()->timestamps(), std::vector<float>({ 0.0f, 0.5f }));
    EXPECT_TRUE(QFileInfo::exists(resource->absoluteStatisticsFilePath()));

    // Opening the scene again: a fresh resource reads the file and registers the series.
    StatisticResource reopened(&factory);
    reopened.setManager(&manager);
    reopened.setObjectName(QStringLiteral("measured"));
    EXPECT_TRUE(reopened.loadStatisticsHistory(resource->absoluteStatisticsFilePath().toStdString()));
    EXPECT_EQ(namesOf(reopened), std::set<std::string>({ "level", "pressure" }));
    EXPECT_FALSE(reopened.loadStatisticsHistory((temp.path() + QStringLiteral("/none.stats")).toStdString()));
}

TEST_F(StatisticResources, AFileWithoutAPlaceIsReportedAndOneThatCannotBeWrittenFailsTheImportWithItsPath)
{
    StatisticResource orphan(&factory);
    orphan.setObjectName(QStringLiteral("orphan"));
    MessageCapture capture;
    EXPECT_NO_THROW(orphan.importStats(write(QStringLiteral("table.csv"), kTable)));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not write statistics file  for orphan")));
    EXPECT_EQ(namesOf(orphan), std::set<std::string>({ "level", "pressure" }));

    // A folder in the file's place cannot be replaced: a later opening would lack the values, so the import says so
    // with the path and the reason; the values stay in memory.
    ASSERT_TRUE(QDir().mkpath(resource->absoluteStatisticsFilePath()));
    Merix::Test::expectCriticalThrow<IoFailure>(
        [&] { resource->importStats(write(QStringLiteral("table.csv"), kTable)); },
        QStringLiteral("Could not write statistics file %1 for measured (a folder is in its place)")
            .arg(resource->absoluteStatisticsFilePath())
            .toStdString());
    EXPECT_EQ(namesOf(*resource), std::set<std::string>({ "level", "pressure" }));
}

TEST_F(StatisticResources, SettingsAndFormats)
{
    EXPECT_EQ(StatisticResource::supportedImportFormats(),
        std::vector<QString>({ QStringLiteral(".stats"), QStringLiteral(".csv") }));
    EXPECT_EQ(StatisticResource::supportedImportFormatsApplicationName(),
        std::vector<QString>({ QStringLiteral("Calvento"), QStringLiteral("Other") }));
    EXPECT_EQ(resource->behavior(), Core::Node::NodeState::inactive);
    EXPECT_FALSE(resource->propertyMetaInfo(QStringLiteral("behavior"))->keyable());
    EXPECT_FALSE(resource->trackStatistics());
    EXPECT_FALSE(resource->isPropertyGroupEnabled(QStringLiteral("Statistics")));
    EXPECT_STREQ(resource->metaObject()->className(), "Merix::Core::StatisticResource");

    // The statistics file is a resource: it sits where every node's does, but is stored as category 0.
    const auto& items = resource->storageMetaInfo();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front()->category(), Core::Storage::Category::Resources);
    EXPECT_EQ(items.size(), 2u);

    EXPECT_EQ(factory.pluginName(), QStringLiteral("Statistic resource"));
    EXPECT_EQ(factory.pluginVersion(), Core::Version(3, 1, 0));
    EXPECT_EQ(factory.pluginVendor(), QStringLiteral("TALMOR"));
    EXPECT_EQ(factory.pluginType(), Core::Constants::ObjectType::ObjectNone);
    EXPECT_EQ(factory.pluginInherits(), QStringLiteral("JXNode"));
    EXPECT_EQ(factory.objectName(), QStringLiteral("StatisticResource"));
    EXPECT_EQ(factory.objectType(), Core::ObjectType::CategoryResources);
    EXPECT_EQ(factory.pluginHelp(),
        QStringLiteral("The statistic resource loads CSV or Calvento stats files as statistics into Calvento which "
                       "allows to compare them with internally recorded statistics of other objects."));
}

} // namespace
} // namespace Merix::Test
