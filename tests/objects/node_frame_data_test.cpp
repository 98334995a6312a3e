#include "node_test_support.h"

#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/scene_time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

using namespace Merix::Core;
using Merix::Test::FolderManager;
using Merix::Test::kNoScene;
using Merix::Test::MessageCapture;
using Merix::Test::NodeScene;
using Merix::Test::ProbeNode;
using Merix::Test::setSceneTime;

namespace {

constexpr Constants::ReturnType kNotChanged = Constants::ReturnType::ReturnNotChanged;
constexpr Constants::ReturnType kSuccess = Constants::ReturnType::ReturnSuccess;

TEST_F(NodeScene, LoadOnlyWhenTheFrameChanged)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    setSceneTime(scene.sceneState(), 0.001);
    // The first time set always loads.
    EXPECT_EQ(node.loadFrameDataIfNecessary(false), kSuccess);
    EXPECT_EQ(node.loads, 1);
    setSceneTime(scene.sceneState(), 0.002);
    EXPECT_EQ(node.loadFrameDataIfNecessary(false), kNotChanged);
    EXPECT_EQ(node.loads, 1);
    EXPECT_EQ(node.loadCallbacks, 1);
    EXPECT_EQ(node.loadFrameDataIfNecessary(true), kSuccess);
    EXPECT_EQ(node.loads, 2);
    EXPECT_EQ(node.loadCallbacks, 2);
    setSceneTime(scene.sceneState(), 0.02);
    EXPECT_EQ(node.loadFrameDataIfNecessary(false), kSuccess);
    EXPECT_EQ(node.loads, 3);

    // Node's own answers.
    Node plain;
    EXPECT_EQ(plain.loadFrameData(scene.sceneState()), kSuccess);
    EXPECT_EQ(plain.saveFrameData(scene.sceneState()), kNotChanged);
}

TEST_F(NodeScene, SaveAtTheNodesOwnFrameRate)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.setEnableIndividualFramerate(true);
    node.setIndividualFramerate(10.0);
    setSceneTime(scene.sceneState(), 0.0);
    for (int frame = 1; frame <= 10; ++frame) {
        const double time = frame / 50.0;
        setSceneTime(scene.sceneState(), time);
        const bool saves = frame == 5 || frame == 10;
        EXPECT_EQ(node.saveFrameDataIfNecessary(false), saves ? kSuccess : kNotChanged) << time;
    }
    EXPECT_EQ(node.saves, 2);
    EXPECT_EQ(node.saveFrameDataIfNecessary(true), kSuccess);
}

TEST_F(NodeScene, FrameMapperChoice)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    scene.sceneState().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 20.0 } });
    scene.sceneState().m_viewFrameMapper.setEntries({ { 0.0, 0.0, 40.0 } });
    setSceneTime(scene.sceneState(), 1.0);
    EXPECT_EQ(&node.objectFrameMapper(), &scene.sceneState().m_simulationFrameMapper);
    EXPECT_EQ(node.getCurrentObjectFrame(), 20);
    node.viewRate = true;
    EXPECT_EQ(&node.objectFrameMapper(), &scene.sceneState().m_viewFrameMapper);
    EXPECT_EQ(node.getCurrentObjectFrame(), 40);
    node.setEnableIndividualFramerate(true);
    EXPECT_EQ(node.getCurrentObjectFrame(), 50);

    Node alone;
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.objectFrameMapper(); }, kNoScene);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.loadFrameDataIfNecessary(true); }, kNoScene);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.saveFrameDataIfNecessary(true); }, kNoScene);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.getCurrentObjectFrame(); }, kNoScene);
    alone.setEnableIndividualFramerate(true);
    EXPECT_DOUBLE_EQ(alone.objectFrameMapper().entries().front().rate, 50.0);
}

TEST_F(NodeScene, IndividualFrameRateReadsTheKeyInEffect)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    auto observer = std::make_shared<DirtyFlag::Observer>();
    node.individualFrameMapper().setEntries({ { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 } });
    node.individualFrameMapper().changeFlag().addObserver(observer);
    setSceneTime(scene.sceneState(), 3.0);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 25.0);
    observer->m_Dirty = false;
    node.setIndividualFramerate(30.0);
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_DOUBLE_EQ(node.property("individualFramerate").toDouble(), 30.0);
    setSceneTime(scene.sceneState(), 1.0);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 50.0);
    // Switching the individual rate off and on keeps it.
    node.setEnableIndividualFramerate(true);
    node.setEnableIndividualFramerate(false);
    setSceneTime(scene.sceneState(), 3.0);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 30.0);

    MessageCapture capture;
    EXPECT_TRUE(node.setProperty("individualFramerate", 0.0));
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 1.0);
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Framerate must be greater than 0!")));
}

TEST(NodeFrameRate, WithoutSceneTheRateAtTimeZeroIsUsed)
{
    Node node;
    node.setIndividualFramerate(12.0);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 12.0);
}

TEST_F(NodeScene, SubsamplingDividesTheRateAndItsKeyframes)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    const std::shared_ptr<KeySequence> keys = KeyframeManager::getOrCreateKeyframes(&node)->getOrCreateKeySequence(
        &node, QStringLiteral("individualFramerate"));
    keys->createKeyframe(0.0, 50.0);
    keys->createKeyframe(1.0, 30.0);

    node.subsampleFramerate(2);
    EXPECT_DOUBLE_EQ(keys->keys()[0]->value().toDouble(), 50.0);
    node.setEnableIndividualFramerate(true);
    node.subsampleFramerate(2);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 25.0);
    EXPECT_DOUBLE_EQ(keys->keys()[0]->value().toDouble(), 25.0);
    EXPECT_DOUBLE_EQ(keys->keys()[1]->value().toDouble(), 15.0);

    // A node without keyframes gets an empty component.
    ProbeNode& plain = addNode(QStringLiteral("Plain"));
    plain.setEnableIndividualFramerate(true);
    plain.subsampleFramerate(5);
    EXPECT_DOUBLE_EQ(plain.individualFramerate(), 10.0);
    EXPECT_NE(KeyframeManager::keyframes(&plain), nullptr);
}

TEST_F(NodeScene, UpdatePropertiesAppliesKeyframesAtTheSceneTime)
{
    auto& node = addNode<Merix::Test::LevelNode>(QStringLiteral("Tank"));
    node.initialize(Constants::InitMode::New);
    node.updateProperties(); // no keyframes: nothing
    EXPECT_DOUBLE_EQ(node.level(), 0.0);

    const std::shared_ptr<KeySequence> keys
        = KeyframeManager::getOrCreateKeyframes(&node)->getOrCreateKeySequence(&node, QStringLiteral("level"));
    keys->createKeyframe(0.0, 0.0);
    keys->createKeyframe(2.0, 4.0);
    setSceneTime(scene.sceneState(), 1.0);
    node.updateProperties();
    EXPECT_DOUBLE_EQ(node.level(), 2.0);
    EXPECT_TRUE(node.writtenByKeyframes);
    EXPECT_FALSE(node.isKeyframeUpdateInProgress());

    node.setScene(nullptr);
    setSceneTime(scene.sceneState(), 2.0);
    node.updateProperties();
    EXPECT_DOUBLE_EQ(node.level(), 2.0);
}

TEST_F(NodeScene, SubsamplingDividesTheIndividualRate)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.subsampleFramerate(2);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 50.0);
    node.setEnableIndividualFramerate(true);
    node.subsampleFramerate(2);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 25.0);

    MessageCapture capture;
    node.subsampleFramerate(100000000);
    EXPECT_DOUBLE_EQ(node.individualFramerate(), 1.0);
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Framerate must be greater than 0!")));

    Node alone;
    alone.subsampleFramerate(2);
    alone.setEnableIndividualFramerate(true);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.subsampleFramerate(2); }, kNoScene);
    EXPECT_EQ(KeyframeManager::keyframes(&alone), nullptr);
}

TEST_F(NodeScene, CsvExportStepFollowsTheFastestViewRate)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    EXPECT_DOUBLE_EQ(node.csvExportTimestep(), 0.02);
    scene.sceneState().m_viewFrameMapper.setEntries({ { 0.0, 0.0, 25.0 }, { 1.0, 25.0, 50.0 } });
    EXPECT_DOUBLE_EQ(node.csvExportTimestep(), 0.02);
    scene.sceneState().m_viewFrameMapper.setEntries({ { 0.0, 0.0, 25.0 } });
    EXPECT_DOUBLE_EQ(node.csvExportTimestep(), 0.04);
    Node alone;
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { alone.csvExportTimestep(); }, kNoScene);
}

TEST(SceneSerializer, CacheDirectoryResolution)
{
    struct Case
    {
        const char* setting;
        const char* saveDirectory;
        const char* expected;
    };
    // "@" stands for an existing temporary folder: save and cache directories must exist.
    const Case cases[] = {
        { "cache/", "@", "@/a/cache" }, { "cache", "@", "@/a/cache" }, { "@/run//", "@", "@/run" },
        { "@/run/.", "@", "@/run" }, { "@/run\\", "@", "@/run" }, { "@/run", "", "@/run" },
        { "cache", "", "" }, // unsaved: never below the file-system root
        { "/", "@", "@/a" }, // nothing left of the path: refused, the data directory takes the frames
    };
    QTemporaryDir data;
    ASSERT_TRUE(QDir().mkpath(data.path() + QStringLiteral("/a.backup/cache")));
    ASSERT_TRUE(QDir().mkpath(data.path() + QStringLiteral("/run")));
    const auto resolve
        = [&data](const char* text) { return QString::fromUtf8(text).replace(QLatin1Char('@'), data.path()); };
    for (const Case& c : cases) {
        SceneSerializer serializer;
        serializer.setSceneFilePath(FilePath(data.path() + QStringLiteral("/a.backup.mxscene")));
        serializer.setSaveDir(FilePath(resolve(c.saveDirectory)));
        serializer.setCacheDir(FilePath(resolve(c.setting)));
        EXPECT_EQ(serializer.sceneName(), QStringLiteral("a.backup"));
        serializer.setSceneFilePath(FilePath(QStringLiteral("/elsewhere/a.jxscene")));
        EXPECT_EQ(serializer.absoluteCacheDirectory(), resolve(c.expected)) << c.setting;
    }
}

TEST_F(NodeScene, CachePaths)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    const QString cache = temp.path() + QStringLiteral("/a/cache");
    EXPECT_EQ(node.absoluteCacheDir(), cache);
    EXPECT_EQ(manager.absoluteCacheDir(), cache);
    EXPECT_EQ(manager.fullCachePath(false), managerDir());
    EXPECT_FALSE(QFileInfo::exists(managerDir()));
    EXPECT_EQ(node.absoluteCacheDataPath(), managerDir() + QStringLiteral("Water"));
    EXPECT_EQ(node.property("absoluteCacheDataPath").toString(), managerDir() + QStringLiteral("Water"));
    EXPECT_EQ(node.absoluteCacheDataPath(QStringLiteral("mesh_")), managerDir() + QStringLiteral("mesh_Water"));
    EXPECT_EQ(node.absoluteStatisticsFilePath(), managerDir() + QStringLiteral("Water.stats"));
    EXPECT_EQ(node.property("statisticsCsvPath").toString(), managerDir() + QStringLiteral("Water.csv"));

    QStringList directories { QStringLiteral("kept") };
    QStringList files;
    node.directoriesAndFilesFootprint(directories, files);
    EXPECT_EQ(directories, (QStringList { QStringLiteral("kept"), managerDir() + QStringLiteral("Water") }));
    EXPECT_EQ(files,
        (QStringList { managerDir() + QStringLiteral("Water.stats"), managerDir() + QStringLiteral("Water.csv") }));

    // Managers below managers add their folders; creating makes the whole path.
    FolderManager child(QStringLiteral("Sub"), &manager);
    child.setScene(&scene);
    EXPECT_EQ(child.relativeCachePath(), QStringLiteral("Fluids/Sub/"));
    EXPECT_EQ(child.fullCachePath(true), managerDir() + QStringLiteral("Sub/"));
    EXPECT_TRUE(QFileInfo(managerDir() + QStringLiteral("Sub")).isDir());

    // Without a cache directory no path is made up.
    scene.serializer().setSaveDir(FilePath(QString()));
    EXPECT_TRUE(manager.fullCachePath(true).isEmpty());
    EXPECT_TRUE(node.absoluteCacheDataPath().isEmpty());
    EXPECT_TRUE(node.absoluteStatisticsFilePath().isEmpty());
    manager.setScene(nullptr);
    EXPECT_TRUE(manager.fullCachePath(false).isEmpty());
}

TEST_F(NodeScene, ItemsOutsideTheManagerDirectoryLieInTheUsersDirectory)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    Storage::StorageItem<Storage::NonePathValues>* item = node.registerStorage(
        Storage::single(&node, Storage::Category::Results).objectNameFile(QStringLiteral("txt")));
    EXPECT_EQ(item->absoluteCacheDir(), QDir(temp.path() + QStringLiteral("/a/cache")));
    EXPECT_EQ(item->absolutePath(), temp.path() + QStringLiteral("/a/cache/Water.txt"));
}

/// Records every request handed to it.
class RequestLog : public Storage::StorageItemInterface
{
public:
    explicit RequestLog(std::vector<int>* operations)
        : m_operations(operations)
    { }
    void deleteRequest(const Utility::DeleteRequest& request) override { m_operations->push_back(request.operation); }
    QString representativePath() const override { return QStringLiteral("-"); }
    void forAllExistingFilePaths(PathFunction, ProgressInterface*) const override { }
    void forAllExistingRelativeFilePaths(PathFunction, ProgressInterface*) const override { }
    QString basePath() const override { return {}; }
    Storage::Category category() const override { return Storage::Category::SimulationData; }
    Storage::Location location() const override { return Storage::Location::Internal; }
    QDir absoluteCacheDir() const override { return QDir(); }

private:
    std::vector<int>* m_operations;
};

class StatisticsCrop : public testing::Test
{
protected:
    // Rows at 0, 1, 2, 3 s; "Height" from row 0 (1, 2, 3, 4), "Speed" from row 2 (20, 30).
    StatisticsCrop()
    {
        const auto info = [](const char* name) {
            return std::make_shared<StatisticMetaInfo>(
                StatisticMetaInfo::Identifier(name, StatisticType::None()), StatisticMetaInfo::MsgStatistic);
        };
        const auto height = info("Height");
        const auto speed = info("Speed");
        recorder().appendRecord(0.0f, { Statistic(height, 1.0f) });
        recorder().appendRecord(1.0f, { Statistic(height, 2.0f) });
        recorder().appendRecord(2.0f, { Statistic(height, 3.0f), Statistic(speed, 20.0f) });
        recorder().appendRecord(3.0f, { Statistic(height, 4.0f), Statistic(speed, 30.0f) });
        node.Storage::StorageUser::store(std::make_unique<RequestLog>(&operations));
    }

    FloatRecorder& recorder() { return *node.statisticsRecorder(); }
    const TemporalDataSequence<float>& data(const char* name)
    {
        for (const auto& [key, sequence] : recorder().sequences())
            if (sequence.m_metaInfo->identifier().name() == name)
                return *sequence.m_data;
        throw std::logic_error("no such sequence");
    }
    void crop(Utility::DeleteRequest::Operation operation, double time)
    {
        recorder().writeToStream(sink);
        node.deleteData(Utility::DeleteRequest { operation, time, 0, 0 });
    }

    std::ostringstream sink;
    Node node;
    std::vector<int> operations;
};

TEST_F(StatisticsCrop, BeforeKeepsTheLastRecordAtOrBeforeTheCut)
{
    crop(Utility::DeleteRequest::CropLeft, 2.5);
    EXPECT_EQ(recorder().timestamps(), (std::vector<float> { 2.0f, 3.0f }));
    EXPECT_EQ(data("Height").values(), (std::vector<float> { 3.0f, 4.0f }));
    EXPECT_EQ(data("Speed").values(), (std::vector<float> { 20.0f, 30.0f }));
    EXPECT_EQ(data("Speed").startIndex(), 0u);
    EXPECT_TRUE(recorder().isRewriteRequired());
    EXPECT_EQ(operations, std::vector<int> { 0 });
}

TEST_F(StatisticsCrop, BeforeLowersLaterStarts)
{
    crop(Utility::DeleteRequest::CropLeft, 1.5);
    EXPECT_EQ(recorder().timestamps(), (std::vector<float> { 1.0f, 2.0f, 3.0f }));
    EXPECT_EQ(data("Height").values(), (std::vector<float> { 2.0f, 3.0f, 4.0f }));
    EXPECT_EQ(data("Speed").startIndex(), 1u);
    EXPECT_EQ(data("Speed").values(), (std::vector<float> { 20.0f, 30.0f }));

    crop(Utility::DeleteRequest::CropLeft, 3.0);
    EXPECT_EQ(recorder().timestamps(), std::vector<float> { 3.0f });
    EXPECT_EQ(data("Speed").values(), std::vector<float> { 30.0f });
    EXPECT_EQ(data("Speed").startIndex(), 0u);
}

TEST_F(StatisticsCrop, BeforeTheFirstRecordKeepsEverythingAfterTheLastEmpties)
{
    auto observer = std::make_shared<DirtyFlag::Observer>();
    recorder().changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    crop(Utility::DeleteRequest::CropLeft, -1.0);
    EXPECT_EQ(recorder().timestamps().size(), 4u);
    EXPECT_FALSE(recorder().isRewriteRequired());
    EXPECT_FALSE(observer->m_Dirty);

    crop(Utility::DeleteRequest::CropLeft, 5.0);
    EXPECT_TRUE(recorder().timestamps().empty());
    EXPECT_TRUE(data("Height").values().empty());
    EXPECT_TRUE(data("Speed").values().empty());
    EXPECT_TRUE(recorder().isRewriteRequired());
    EXPECT_TRUE(observer->m_Dirty);
}

TEST_F(StatisticsCrop, AfterAndOtherOperations)
{
    crop(Utility::DeleteRequest::CropRight, 1.0);
    EXPECT_EQ(recorder().timestamps(), (std::vector<float> { 0.0f, 1.0f }));
    EXPECT_TRUE(data("Speed").values().empty());
    EXPECT_EQ(data("Speed").startIndex(), 2u);
    crop(Utility::DeleteRequest::DeleteAll, 0.0);
    EXPECT_EQ(recorder().timestamps().size(), 2u);
    crop(Utility::DeleteRequest::CropRight, -1.0);
    EXPECT_TRUE(recorder().timestamps().empty());
    EXPECT_EQ(operations, (std::vector<int> { 1, 2, 1 }));
}

} // namespace
