#include "storage_test_support.h"

#include "core/storage/delete_request.h"

#include "common/message_capture.h"

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::MessageCapture;
using Merix::Test::StorageScene;
using Utility::DeleteRequest;

namespace {

DeleteRequest request(DeleteRequest::Operation operation, int32_t modelFrame, int32_t viewFrame)
{
    DeleteRequest r;
    r.operation = operation;
    r.modelFrame = modelFrame;
    r.viewFrame = viewFrame;
    return r;
}

class StorageDelete : public StorageScene
{
public:
    StorageDelete()
        : water(add(QStringLiteral("Water"), liquids()))
    { }

    /// Frames 0 to 20 of the item's files, written at its own paths.
    template <class PathValues>
    void writeFrames(const StorageItem<PathValues>& item)
    {
        for (int32_t frame = 0; frame <= 20; ++frame) {
            PathValues values;
            values.frame = frame;
            touch(item.relativePath(values));
        }
    }
    template <class PathValues>
    std::vector<int32_t> framesLeft(const StorageItem<PathValues>& item)
    {
        std::vector<int32_t> frames;
        item.forAllExistingFiles([&frames](const PathValues& v) { frames.push_back(v.frame); }, nullptr);
        std::sort(frames.begin(), frames.end());
        return frames;
    }
    static std::vector<int32_t> range(int32_t first, int32_t last)
    {
        std::vector<int32_t> frames;
        for (int32_t frame = first; frame <= last; ++frame)
            frames.push_back(frame);
        return frames;
    }

    Node& water;
};

} // namespace

TEST_F(StorageDelete, CropsKeepTheBoundaryFrame)
{
    struct Case
    {
        DeleteRequest::Operation operation;
        int32_t boundary;
        std::vector<int32_t> left;
    };
    const std::vector<Case> cases {
        { DeleteRequest::CropLeft, 10, range(10, 20) },
        { DeleteRequest::CropRight, 10, range(0, 10) },
        { DeleteRequest::CropLeft, 21, {} },
        { DeleteRequest::CropRight, 21, range(0, 20) },
        { DeleteRequest::CropLeft, -1, range(0, 20) },
        { DeleteRequest::CropRight, -1, {} },
        { DeleteRequest::DeleteAll, 10, {} },
    };
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    for (const Case& c : cases) {
        writeFrames(*state);
        water.deleteData(request(c.operation, c.boundary, 0));
        EXPECT_EQ(framesLeft(*state), c.left) << c.operation << " at " << c.boundary;
        water.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    }
}

TEST_F(StorageDelete, ViewFrameItemsAreCutAtTheViewFrame)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    auto* table = water.registerStorage(viewFrameBased(&water, Category::Results).objectDir().frameFile("csv"));
    Camera& camera = addCamera(QStringLiteral("Cam"));
    Node& renderer = add(QStringLiteral("Renderer"), root().renderManager());
    auto* images = renderer.registerStorage(
        frameAndCameraBased(&renderer, Category::Results).objectDir().cameraNameDir().frameFile("png"));
    for (int32_t frame = 0; frame <= 20; ++frame)
        touch(images->relativePath({ frame, &camera }));
    writeFrames(*state);
    writeFrames(*table);
    // One crop time: model frame 10, view frame 5.
    const DeleteRequest crop = request(DeleteRequest::CropLeft, 10, 5);
    water.deleteData(crop);
    renderer.deleteData(crop);
    EXPECT_EQ(framesLeft(*state), range(10, 20));
    EXPECT_EQ(framesLeft(*table), range(5, 20));
    std::vector<int32_t> imagesLeft;
    images->forAllExistingFiles([&](const RenderingPathValues& v) { imagesLeft.push_back(v.frame); }, nullptr);
    std::sort(imagesLeft.begin(), imagesLeft.end());
    EXPECT_EQ(imagesLeft, range(5, 20));
}

TEST_F(StorageDelete, PerRigidFilesAreCutForEveryRigid)
{
    SphRigid& a = addRigid(QStringLiteral("A"));
    SphRigid& b = addRigid(QStringLiteral("B"));
    Node& sensor = add(QStringLiteral("Sensor"), root().sensorManager());
    auto* item = sensor.registerStorage(
        frameAndRigidBased(&sensor, Category::Results).objectDir().rigidNameDir().frameRigidNameFile("mxstate"));
    for (int32_t frame = 0; frame <= 4; ++frame)
        for (SphRigid* rigid : { &a, &b })
            touch(item->relativePath({ frame, rigid }));
    sensor.deleteData(request(DeleteRequest::CropRight, 2, 99));
    std::vector<std::pair<QString, int32_t>> left;
    item->forAllExistingFiles(
        [&](const FrameRigidValues& v) { left.emplace_back(v.rigid->objectName(), v.frame); }, nullptr);
    std::sort(left.begin(), left.end());
    const std::vector<std::pair<QString, int32_t>> expected { { "A", 0 }, { "A", 1 }, { "A", 2 }, { "B", 0 },
        { "B", 1 }, { "B", 2 } };
    EXPECT_EQ(left, expected);
}

TEST_F(StorageDelete, ResourcesSingleFilesAndUnrelatedFiles)
{
    auto* cloud = water.registerStorage(single(&water, Category::Resources).objectDir().file("pointcloud.mxf"));
    auto* deleted = water.registerStorage(single(&water, Category::SimulationData).objectDir().file("deleted.mxstate"));
    auto* resourceFrames
        = water.registerStorage(modelFrameBased(&water, Category::Resources).objectDir().frameFile("mxcache"));
    touch(cloud->relativePath({}));
    touch(deleted->relativePath({}));
    writeFrames(*resourceFrames);
    touch(QStringLiteral("SimData/FluidData/Water/notes.txt"));
    touch(QStringLiteral("SimData/FluidData/Water/000001.other"));

    for (const auto operation : { DeleteRequest::CropLeft, DeleteRequest::CropRight })
        water.deleteData(request(operation, 10, 10));
    EXPECT_TRUE(exists(cloud->relativePath({})));
    EXPECT_TRUE(exists(deleted->relativePath({}))) << "a single file has no frames to crop";
    EXPECT_EQ(framesLeft(*resourceFrames), range(0, 20));

    water.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    EXPECT_TRUE(exists(cloud->relativePath({}))) << "resources are never deleted";
    EXPECT_FALSE(exists(deleted->relativePath({})));
    EXPECT_EQ(framesLeft(*resourceFrames), range(0, 20));
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData/Water/notes.txt")));
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData/Water/000001.other")));
}

TEST_F(StorageDelete, AfterReplaceTheOldNamingIsNoLongerTouched)
{
    auto* item
        = water.registerStorage(modelFrameBased(&water, Category::Results).objectDir().frameFile("obj", "mesh_"));
    item->setParticleSolver(nullptr);
    writeFrames(*item);
    const QString oldFile = item->relativePath({ 3 });
    item->replace(modelFrameBased(&water, Category::Results).objectDir().frameFile("ply", "surface_"));
    EXPECT_EQ(water.storageMetaInfo().back().get(), item) << "the item keeps its place";
    EXPECT_EQ(item->representativePath(), QStringLiteral("SimData/FluidData/Water/surface_<Frame>.ply"));
    EXPECT_EQ(item->absolutePath({ 3 }), cache() + QStringLiteral("/SimData/FluidData/Water/surface_000003.ply"));
    touch(item->relativePath({ 3 }));
    water.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    EXPECT_TRUE(exists(oldFile));
    EXPECT_FALSE(exists(item->relativePath({ 3 })));

    // Replaced by a resource item, the files stay on reset.
    touch(item->relativePath({ 3 }));
    item->replace(modelFrameBased(&water, Category::Resources).objectDir().frameFile("ply", "surface_"));
    water.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    EXPECT_TRUE(exists(item->relativePath({ 3 })));
}

TEST_F(StorageDelete, NothingOutsideTheCacheDirectoryIsRemoved)
{
    // A name written past the rename rules leads out of the cache directory.
    const QString outside = temp.path() + QStringLiteral("/precious/000001.mxstate");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(outside).absolutePath()));
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir().mkpath(cache() + QStringLiteral("/SimData/FluidData")));
    Node& escaping = add(QStringLiteral("../../../precious"), liquids());
    auto* state = escaping.registerStorage(
        modelFrameBased(&escaping, Category::SimulationData).objectDir().frameFile("mxstate"));
    ASSERT_EQ(QFileInfo(state->absolutePath({ 1 })).canonicalFilePath(), QFileInfo(outside).canonicalFilePath());

    MessageCapture capture;
    escaping.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    EXPECT_TRUE(QFileInfo::exists(outside));
    const auto critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].startsWith(QStringLiteral("Refusing to remove"))) << critical[0].toStdString();
}

TEST_F(StorageDelete, AnOwnerWithoutCacheDirectoryRemovesNothing)
{
    // Without a save directory the relative layout would resolve against the working directory.
    QTemporaryDir work;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("SimData/FluidData/Water")));
    QFile file(QStringLiteral("SimData/FluidData/Water/000001.mxstate"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    scene.serializer().setSaveDir(FilePath(QString()));
    water.deleteData(request(DeleteRequest::DeleteAll, 0, 0));
    EXPECT_TRUE(QFileInfo::exists(work.path() + QStringLiteral("/SimData/FluidData/Water/000001.mxstate")));
    EXPECT_TRUE(state->absolutePath({ 1 }).isEmpty());
    QDir::setCurrent(previous);
}
