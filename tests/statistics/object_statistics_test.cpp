#include "core/objects/object.h"
#include "core/objects/plugin_factory.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/scene_time.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::readFileText;
using Merix::Test::simulatingAt;

namespace {

using M = StatisticMetaInfo;
using Identifier = StatisticMetaInfo::Identifier;
using Meters = units::length::meters;
using Vec3 = Merix::Math::vec3f;

constexpr float kUndefinedValue = std::numeric_limits<float>::lowest();

class DeletionsFactory : public PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Deleted particles visualizer"); }
    Version pluginVersion() const override { return Version(5, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("DeletedParticlesVisualizer"); }
    Object* createInstance() override { return nullptr; }
    ObjectType objectType() const override { return CategorySensors; }
};

/// An object with the hooks the history reads: post-processing statistics and an MPI worker object.
class StatObject : public Object
{
public:
    StatisticRegisterItemBase* memoryItem() const { return m_memoryStatisticItem; }
    bool gathersStatsInPostprocessing() const override { return m_gathers; }
    Object* getAssociatedMpiWorkerObject() override { return m_worker; }
    bool isMpiWorkerObject() const override { return m_isWorker; }
    void prepareStatistics() override { ++m_prepared; }

    bool m_gathers = false;
    Object* m_worker = nullptr;
    bool m_isWorker = false;
    int m_prepared = 0;
};

std::vector<float> valuesOf(const Object& object, const std::string& name)
{
    return object.statisticsRecorder()->sequence(name).m_data->values();
}

} // namespace

TEST(ObjectStatistics, RegistersTheMemoryStatisticOnItselfOrATarget)
{
    StatObject object;
    object.registerStatistics();
    ASSERT_NE(object.memoryItem(), nullptr);
    const M& memory = *object.memoryItem()->metaInfos()[0];
    EXPECT_EQ(memory.displayName(), "Memory");
    EXPECT_EQ(memory.unit(), Units::Unit(units::data::megabytes()));
    EXPECT_EQ(memory.m_msgTypes, M::MsgTypes(M::MsgGranularStatistic));

    // A second registration of the same name fails and keeps the first statistic.
    StatisticRegisterItemBase* first = object.memoryItem();
    expectCriticalThrow<std::runtime_error>([&object] { object.registerStatistics(); },
        "A statistic item with the name 'Memory` has already been registered.");
    EXPECT_EQ(object.memoryItem(), first);

    // The collider keeps its memory statistic on the scene.
    StatObject collider;
    collider.registerStatistics("Collider: ", &object);
    EXPECT_EQ(collider.registeredStatistics().size(), 0u);
    ASSERT_EQ(object.registeredStatistics().size(), 2u);
    EXPECT_EQ(object.registeredStatistics()[1], collider.memoryItem());
    EXPECT_EQ(collider.memoryItem()->metaInfos()[0]->displayName(), "Collider: Memory");
    EXPECT_EQ(collider.memoryItem()->metaInfos()[0]->m_msgTypes, M::MsgTypes(M::MsgGranularStatistic));
}

TEST(ObjectStatistics, MemoryIsLoggedOnlyWhileTracked)
{
    StatObject object;
    object.setObjectName(QStringLiteral("Box"));
    object.registerStatistics();
    object.writeMemoryStatistic();
    EXPECT_TRUE(object.statisticsSnapshots().empty());
    EXPECT_FALSE(object.isStatisticsChanged());

    object.setTrackMemory(true);
    object.writeMemoryStatistic();
    ASSERT_EQ(object.statisticsSnapshots().size(), 1u);
    EXPECT_EQ(
        object.statisticsSnapshots().at("Memory").value().toFloat(), object.memoryConsumption().consumptionInMb());
    EXPECT_TRUE(object.isStatisticsChanged());

    object.clearStatisticsSnapshot();
    EXPECT_TRUE(object.statisticsSnapshots().empty());
    EXPECT_FALSE(object.isStatisticsChanged());
}

TEST(ObjectStatistics, PersistentStatisticsAreTheSnapshotInNameOrderAppended)
{
    StatObject object;
    auto* b = object.registerStatistic<Meters, float>(Identifier("B", StatisticType::None()), " ");
    auto* a = object.registerStatistic<Meters, float>(Identifier("A", StatisticType::Sum()), " ");
    b->logFloat(2.0f);
    a->logFloat(1.0f);
    std::vector<Statistic> statistics { Statistic(a->metaInfos()[0], QVariant(0.0f)) };
    object.getPersistentStatistics(statistics);
    EXPECT_EQ(object.m_prepared, 1);
    ASSERT_EQ(statistics.size(), 3u);
    EXPECT_EQ(statistics[1].metaInfo().displayName(), "B");
    EXPECT_EQ(statistics[2].metaInfo().displayName(), "Tot. A");
}

TEST(ObjectStatistics, OsdShowsTheSnapshotThenTheHistoryAtTheStateTime)
{
    StatObject object;
    auto* a = object.registerStatistic<Meters, float>(Identifier("A", StatisticType::None()), " ");
    auto* b = object.registerStatistic<Meters, float>(Identifier("B", StatisticType::None()), " ");
    auto* c = object.registerStatistic<Meters, float>(Identifier("C", StatisticType::None()), " ");
    auto* d = object.registerStatistic<Meters, float>(Identifier("D", StatisticType::None()), " ");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::tuple<float, float, float, float>> rows
        = { { 1.0f, 10.0f, kUndefinedValue, 5.0f }, { 2.0f, 20.0f, kUndefinedValue, nan } };
    float time = 1.0f;
    for (const auto& [va, vb, vc, vd] : rows) {
        a->logFloat(va);
        b->logFloat(vb);
        c->logFloat(vc);
        d->logFloat(vd);
        object.updateStatisticsHistory(*simulatingAt(time));
        object.clearStatisticsSnapshot();
        time += 1.0f;
    }
    a->logFloat(7.0f);

    std::vector<Statistic> messages;
    object.getOsdMessages(*simulatingAt(1.5), messages);
    // A from the snapshot only; B halfway between its rows; C (undefined) left out; D is NaN at the later
    // row, so the nearer value of the two is taken.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].metaInfo().displayName(), "A");
    EXPECT_EQ(messages[0].value().toFloat(), 7.0f);
    EXPECT_EQ(messages[1].metaInfo().displayName(), "B");
    EXPECT_EQ(messages[1].value().toFloat(), 15.0f);
    EXPECT_EQ(messages[2].metaInfo().displayName(), "D");
    EXPECT_TRUE(std::isnan(messages[2].value().toFloat()));

    messages.clear();
    object.getOsdMessages(*simulatingAt(2.5), messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].metaInfo().displayName(), "A");
}

TEST(ObjectStatistics, OneRowPerChangedStateWhileRecordingIsDue)
{
    StatObject object;
    auto* height = object.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    height->logFloat(1.0f);
    object.updateStatisticsHistory(*simulatingAt(0.1));
    object.updateStatisticsHistory(*simulatingAt(0.2));
    EXPECT_EQ(object.statisticsRecorder()->timestamps(), std::vector<float> { 0.1f });
    EXPECT_TRUE(object.isStatisticsHistoryUnsaved());

    // Not simulating, and no post-processing statistics: nothing is due.
    height->logFloat(2.0f);
    SceneState playback;
    Merix::Test::setSceneTime(playback, 0.3);
    object.updateStatisticsHistory(playback);
    EXPECT_EQ(object.statisticsRecorder()->timestamps().size(), 1u);
    object.m_gathers = true;
    object.updateStatisticsHistory(playback);
    EXPECT_EQ(object.statisticsRecorder()->timestamps(), (std::vector<float> { 0.1f, 0.3f }));

    height->logFloat(3.0f);
    object.setTrackStatistics(false);
    object.updateStatisticsHistory(*simulatingAt(0.4));
    object.m_isWorker = true;
    object.setTrackStatistics(true);
    object.updateStatisticsHistory(*simulatingAt(0.5));
    EXPECT_EQ(object.statisticsRecorder()->timestamps().size(), 2u);
    EXPECT_EQ(valuesOf(object, "Height"), (std::vector<float> { 1.0f, 2.0f }));
}

TEST(ObjectStatistics, ReadsRecordedValuesAtATime)
{
    StatObject object;
    auto* height = object.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    auto* gap = object.registerStatistic<Meters, float>(Identifier("Gap", StatisticType::None()), " ");
    const std::vector<std::pair<float, float>> rows = { { 1.0f, 10.0f }, { 2.0f, 20.0f }, { 3.0f, kUndefinedValue } };
    float time = 1.0f;
    for (const auto& [h, g] : rows) {
        height->logFloat(h);
        gap->logFloat(g);
        object.updateStatisticsHistory(*simulatingAt(time));
        time += 1.0f;
    }
    const Identifier heightId("Height", StatisticType::None());
    const Identifier gapId("Gap", StatisticType::None());
    struct Case
    {
        const Identifier* identifier;
        float time;
        bool lowerKey;
        float loaded;
        std::optional<float> loadedNew;
    };
    const Case cases[] = {
        { &heightId, 0.5f, false, -1.0f, std::nullopt },
        { &heightId, 1.5f, false, 1.5f, 1.5f },
        { &heightId, 1.5f, true, 1.0f, 1.0f },
        { &heightId, 9.0f, false, 3.0f, 3.0f },
        { &gapId, 1.25f, false, 12.5f, 12.5f },
        { &gapId, 2.75f, false, -1.0f, std::nullopt },
        // Past the last row, whose value is undefined: the default, not the undefined value.
        { &gapId, 9.0f, false, -1.0f, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.identifier->name() << " at " << c.time);
        EXPECT_EQ(object.loadStatistic(*c.identifier, c.time, -1.0f, c.lowerKey, true), c.loaded);
        EXPECT_EQ(object.loadStatisticNew(*c.identifier, c.time, c.lowerKey), c.loadedNew);
    }
    const Identifier missing("Width", StatisticType::None());
    EXPECT_EQ(object.loadStatistic(missing, 1.0f, -1.0f, false, false), -1.0f);
    EXPECT_EQ(object.loadStatisticNew(missing, 1.0f, false), std::nullopt);
    // getStatistic hands the undefined value on.
    EXPECT_EQ(object.getStatistic(gapId, 9.0f, -1.0f, true), kUndefinedValue);
    EXPECT_EQ(object.getStatistic(missing, 1.0f, -2.0f, true), -2.0f);
}

TEST(ObjectStatistics, SavesOnlyNewRowsAndWritesTheLiveCsv)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("box.stats")).toStdString();
    const QString csvPath = dir.filePath(QStringLiteral("box.csv"));
    StatObject object;
    auto* height = object.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    auto* hidden = object.registerStatistic<Meters, float>(Identifier("Hidden", StatisticType::None()), " ");
    hidden->setHiddenImpl(true);
    object.setLiveCsvExport(true);
    height->logFloat(1.5f);
    hidden->logFloat(9.0f);
    object.updateStatisticsHistory(*simulatingAt(0.25));

    object.saveStatisticsHistory(path, csvPath.toStdString());
    EXPECT_FALSE(object.isStatisticsHistoryUnsaved());
    EXPECT_EQ(readFileText(csvPath), "time;Height\n0.25;1.5");
    // Nothing new: neither file is written again.
    QFile::remove(QString::fromStdString(path));
    QFile::remove(csvPath);
    object.saveStatisticsHistory(path, csvPath.toStdString());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
    EXPECT_FALSE(QFile::exists(csvPath));

    height->logFloat(2.5f);
    object.updateStatisticsHistory(*simulatingAt(0.5));
    object.saveStatisticsHistory(path, csvPath.toStdString());
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
    EXPECT_EQ(readFileText(csvPath), "time;Height\n0.25;1.5\n0.5;2.5");

    // On request, resampled at the object's step (0.02 s: rows 0.24 to 0.48, before the first row empty).
    const QString resampled = dir.filePath(QStringLiteral("resampled.csv"));
    object.writeStatisticsToCSV(resampled, true);
    const std::string text = readFileText(resampled);
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1)), "time;Height\n0.24;");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST(ObjectStatistics, LoadsAHistoryAndAnnouncesItsUnregisteredStatistics)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("box.stats")).toStdString();
    {
        StatObject writer;
        auto* height = writer.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
        auto* stuck = writer.registerStatistic<units::dimensionless::scalar, float>(
            Identifier("Stuck", StatisticType::None()), " ");
        height->logFloat(1.0f);
        stuck->logFloat(4.0f);
        writer.updateStatisticsHistory(*simulatingAt(0.5));
        writer.saveStatisticsHistory(path, std::string());
    }

    StatObject object;
    EXPECT_FALSE(object.loadStatisticsHistory(dir.filePath(QStringLiteral("missing.stats")).toStdString()));
    DeletionsFactory factory;
    object.setFactory(&factory);
    auto* height = object.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    ASSERT_TRUE(object.loadStatisticsHistory(path));

    // The object kind maps the older name; the registered statistic keeps its meta info on the sequence.
    const FloatRecorder& recorder = *object.statisticsRecorder();
    EXPECT_EQ(recorder.sequence("Height").m_metaInfo, height->metaInfos()[0]);
    ASSERT_TRUE(recorder.hasSequence("Cum. Deleted Stuck Particles"));
    const std::vector<const StatisticRegisterItemBase*> all = object.registeredStatistics();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->quantityName(), "Deleted Stuck Particles");
    EXPECT_EQ(recorder.sequence("Cum. Deleted Stuck Particles").m_metaInfo, all[1]->metaInfos()[0]);
    EXPECT_EQ(object.loadStatistic(Identifier("Height", StatisticType::None()), 0.5f, 0.0f, false, true), 1.0f);
}

TEST(ObjectStatistics, ClearingEmptiesTheHistoryAndMarksAsAsked)
{
    StatObject object;
    auto* height = object.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    auto* depth = object.registerStatistic<Meters, float>(Identifier("Depth", StatisticType::None()), " ");
    height->logFloat(1.0f);
    depth->logFloat(2.0f);
    object.updateStatisticsHistory(*simulatingAt(0.5));

    object.clearStatisticData(Identifier("Depth", StatisticType::None()));
    EXPECT_FALSE(object.statisticsRecorder()->hasSequence("Depth"));
    EXPECT_TRUE(object.statisticsRecorder()->hasSequence("Height"));
    EXPECT_TRUE(object.isStatisticsChanged());

    object.clearAllCachedStatistics(false);
    EXPECT_TRUE(object.statisticsRecorder()->timestamps().empty());
    EXPECT_TRUE(object.statisticsSnapshots().empty());
    EXPECT_FALSE(object.isStatisticsChanged());
    object.clearAllCachedStatistics(true);
    EXPECT_TRUE(object.isStatisticsChanged());
}
