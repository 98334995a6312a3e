#include "storage_test_support.h"

#include <map>

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::AbortAfter;
using Merix::Test::relativeFiles;
using Merix::Test::StorageScene;

namespace {

class StorageWalk : public StorageScene
{
public:
    StorageWalk()
        : water(add(QStringLiteral("Water"), liquids()))
        , sensor(add(QStringLiteral("Sensor"), root().sensorManager()))
    { }

    template <class PathValues>
    std::vector<PathValues> reported(const StorageItem<PathValues>& item, ProgressInterface* progress = nullptr)
    {
        std::vector<PathValues> values;
        item.forAllExistingFiles([&values](const PathValues& v) { values.push_back(v); }, progress);
        return values;
    }
    static std::vector<int32_t> framesOf(const std::vector<ModelFramePathValues>& values)
    {
        std::vector<int32_t> frames;
        for (const auto& v : values)
            frames.push_back(v.frame);
        std::sort(frames.begin(), frames.end());
        return frames;
    }

    Node& water;
    Node& sensor;
};

} // namespace

TEST_F(StorageWalk, OnlyNamesOfTheExactFormAreFrames)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    for (const char* name : { "000012.mxstate", "000013.mxstate", "12.mxstate", "0000012.mxstate", "00001a.mxstate",
             "000014.MXSTATE", "000015.mxstate.bak",
             // Texts that convert to a number but are not how frame 12 is written.
             "+00012.mxstate", " 00012.mxstate", "00012 .mxstate" })
        touch(QStringLiteral("SimData/FluidData/Water/") + QString::fromUtf8(name));
    EXPECT_EQ(framesOf(reported(*state)), (std::vector<int32_t> { 12, 13 }));
    // Every reported path is a listed file.
    state->forAllExistingFilePaths(
        [](const QString& path) { EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString(); });
    EXPECT_EQ(relativeFiles(*state),
        (std::vector<QString> { QStringLiteral("SimData/FluidData/Water/000012.mxstate"),
            QStringLiteral("SimData/FluidData/Water/000013.mxstate") }));
}

TEST_F(StorageWalk, PrefixesTellTheCameraImagesApart)
{
    Camera& camera = addCamera(QStringLiteral("Cam"));
    auto* plain = camera.registerStorage(
        viewFrameBased(&camera, Category::Results).managerDir().dir("OpenGL").objectNameDir().frameFile("png"));
    auto* steps = camera.registerStorage(viewFrameBased(&camera, Category::Results)
                                             .managerDir()
                                             .dir("OpenGL")
                                             .objectNameDir()
                                             .frameFile("png", "step_"));
    touch(QStringLiteral("Visualization/OpenGL/Cam/000012.png"));
    touch(QStringLiteral("Visualization/OpenGL/Cam/step_000012.png"));
    EXPECT_EQ(relativeFiles(*plain), (std::vector<QString> { QStringLiteral("Visualization/OpenGL/Cam/000012.png") }));
    EXPECT_EQ(
        relativeFiles(*steps), (std::vector<QString> { QStringLiteral("Visualization/OpenGL/Cam/step_000012.png") }));
}

TEST_F(StorageWalk, ObjectNamedFramesBelongToTheirObjectOnly)
{
    SphRigid& rigid = addRigid(QStringLiteral("Rigid"));
    SphRigid& rigid2 = addRigid(QStringLiteral("Rigid_2"));
    auto* first = rigid.registerStorage(
        modelFrameBased(&rigid, Category::SimulationData).managerDir().frameObjectNameFile("mxrigext"));
    auto* second = rigid2.registerStorage(
        modelFrameBased(&rigid2, Category::SimulationData).managerDir().frameObjectNameFile("mxrigext"));
    touch(QStringLiteral("SimData/RigidData/Rigid_2_000012.mxrigext"));
    touch(QStringLiteral("SimData/RigidData/Rigid_000007.mxrigext"));
    EXPECT_EQ(framesOf(reported(*first)), (std::vector<int32_t> { 7 }));
    EXPECT_EQ(framesOf(reported(*second)), (std::vector<int32_t> { 12 }));
}

TEST_F(StorageWalk, PerRigidFilesNeedTheRigidAndTheExactName)
{
    SphRigid& a = addRigid(QStringLiteral("A"));
    addRigid(QStringLiteral("B"));
    auto* item = sensor.registerStorage(
        frameAndRigidBased(&sensor, Category::Results).objectDir().rigidNameDir().frameRigidNameFile("mxstate"));
    touch(QStringLiteral("SensorData/Sensor/A/000012_A.mxstate"));
    touch(QStringLiteral("SensorData/Sensor/A/000012_B.mxstate")); // B's name in A's directory
    touch(QStringLiteral("SensorData/Sensor/A/000012xA.mxstate"));
    touch(QStringLiteral("SensorData/Sensor/A/+00013_A.mxstate"));
    touch(QStringLiteral("SensorData/Sensor/Gone/000012_Gone.mxstate")); // no rigid of that name
    const auto values = reported(*item);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].rigid, &a);
    EXPECT_EQ(values[0].frame, 12);
    EXPECT_EQ(relativeFiles(*item), (std::vector<QString> { QStringLiteral("SensorData/Sensor/A/000012_A.mxstate") }));

    // After a rename the data written under the old name is not found.
    static_cast<QObject&>(a).setObjectName(QStringLiteral("A2"));
    EXPECT_TRUE(reported(*item).empty());
}

TEST_F(StorageWalk, TwoRigidsOfOneNameReportTheHigherId)
{
    addRigid(QStringLiteral("Twin"));
    SphRigid& later = addRigid(QStringLiteral("Twin"));
    auto* item = sensor.registerStorage(
        frameAndRigidBased(&sensor, Category::Results).objectDir().rigidNameDir().frameRigidNameFile("mxstate"));
    touch(QStringLiteral("SensorData/Sensor/Twin/000001_Twin.mxstate"));
    touch(QStringLiteral("SensorData/Sensor/Twin/000002_Twin.mxstate"));
    const auto values = reported(*item);
    ASSERT_EQ(values.size(), 2u);
    for (const auto& v : values)
        EXPECT_EQ(v.rigid, &later);
}

TEST_F(StorageWalk, RendererImagesAreFoundPerCamera)
{
    Camera& front = addCamera(QStringLiteral("Front"));
    Camera& side = addCamera(QStringLiteral("Side"));
    Node& renderer = add(QStringLiteral("Renderer"), root().renderManager());
    auto* item = renderer.registerStorage(
        frameAndCameraBased(&renderer, Category::Results).objectDir().cameraNameDir().frameFile("png"));
    touch(QStringLiteral("Visualization/Renderer/Front/000001.png"));
    touch(QStringLiteral("Visualization/Renderer/Side/000002.png"));
    touch(QStringLiteral("Visualization/Renderer/Back/000003.png"));
    std::map<Camera*, int32_t> found;
    item->forAllExistingFiles([&found](const RenderingPathValues& v) { found[v.camera] = v.frame; }, nullptr);
    EXPECT_EQ(found, (std::map<Camera*, int32_t> { { &front, 1 }, { &side, 2 } }));
}

TEST_F(StorageWalk, AnAbortStopsEveryListing)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    for (int frame = 0; frame < 5; ++frame)
        touch(QStringLiteral("SimData/FluidData/Water/%1.mxstate").arg(frame, 6, 10, QLatin1Char('0')));
    AbortAfter immediately(0);
    EXPECT_TRUE(reported(*state, &immediately).empty());
    AbortAfter afterTwo(2);
    EXPECT_EQ(reported(*state, &afterTwo).size(), 2u);
    AbortAfter never(1000);
    EXPECT_EQ(reported(*state, &never).size(), 5u);

    // A single file is tested by name, without a listing: no abort question stops it.
    auto* stats = water.registerStorage(single(&water, Category::Statistics).managerDir().objectNameFile("stats"));
    touch(QStringLiteral("SimData/FluidData/Water.stats"));
    AbortAfter again(0);
    EXPECT_EQ(reported(*stats, &again).size(), 1u);

    // Enclosing listings end too: per-rigid files below two rigid directories.
    addRigid(QStringLiteral("R1"));
    addRigid(QStringLiteral("R2"));
    auto* perRigid = sensor.registerStorage(
        frameAndRigidBased(&sensor, Category::Results).objectDir().rigidNameDir().frameRigidNameFile("mxstate"));
    touch(QStringLiteral("SensorData/Sensor/R1/000001_R1.mxstate"));
    touch(QStringLiteral("SensorData/Sensor/R2/000001_R2.mxstate"));
    AbortAfter inside(1); // the first directory entry passes, the first file entry aborts
    EXPECT_TRUE(reported(*perRigid, &inside).empty());
}

TEST_F(StorageWalk, MissingDirectoriesReportNothing)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    EXPECT_EQ(state->absolutePath({ 4 }), cache() + QStringLiteral("/SimData/FluidData/Water/000004.mxstate"));
    EXPECT_TRUE(reported(*state).empty());
    EXPECT_FALSE(QFileInfo::exists(cache() + QStringLiteral("/SimData"))) << "a query creates nothing";
}
