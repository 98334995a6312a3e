#include "storage_test_support.h"

#include "core/persistence/storage_path_parts.h"
#include "core/storage/storage_item_interface.h"

#include "common/expect_critical.h"

#include <functional>
#include <stdexcept>

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::StorageScene;

namespace {

/// An item's path for frame 12 and its preview.
struct Layout
{
    QString path;
    QString preview;
};

template <class PathValues>
Layout layoutOf(const std::unique_ptr<StorageItem<PathValues>>& item, const PathValues& values)
{
    return { item->relativePath(values), item->representativePath() };
}

class StorageLayout : public StorageScene
{
public:
    StorageLayout()
    {
        add(QStringLiteral("Water"), liquids());
        add(QStringLiteral("Sensor"), root().sensorManager());
        add(QStringLiteral("Renderer"), root().renderManager());
        add(QStringLiteral("Cloud"), root().resourceManager());
        add(QStringLiteral("Lines"), root().miscManager());
        add(QStringLiteral("Mesher"), root().geometryManager());
        boat = &addRigid(QStringLiteral("Boat"));
        wall = &addRigid(QStringLiteral("Wall"));
        camera = &addCamera(QStringLiteral("Cam"));
    }
    Node* node(const char* name) { return scene.retrieveObject(QString::fromUtf8(name)); }

    SphRigid* boat = nullptr;
    SphRigid* wall = nullptr;
    Camera* camera = nullptr;
};

struct LayoutRow
{
    const char* owner;
    std::function<Layout(StorageLayout&)> make;
    const char* path;
    const char* preview;
};

} // namespace

TEST_F(StorageLayout, EveryRegisteredKindOfFileHasItsPlace)
{
    using C = Category;
    const ModelFramePathValues model { 12 };
    const ViewFramePathValues view { 12 };
    const std::vector<LayoutRow> rows {
        { "rigid manager",
            [&](StorageLayout& s) {
                return layoutOf(
                    modelFrameBased(s.rigids(), C::SimulationData).managerDir().frameFile("mxrigidstate"), model);
            },
            "SimData/RigidData/000012.mxrigidstate", "SimData/RigidData/<Frame>.mxrigidstate" },
        { "node statistics",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.node("Water"), C::Statistics).managerDir().objectNameFile("stats"), NonePathValues {});
            },
            "SimData/FluidData/Water.stats", "SimData/FluidData/Water.stats" },
        { "node statistics table",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.node("Water"), C::Statistics).managerDir().objectNameFile("csv"), NonePathValues {});
            },
            "SimData/FluidData/Water.csv", "SimData/FluidData/Water.csv" },
        { "scene statistics",
            [&](StorageLayout& s) {
                return layoutOf(single(&s.scene, C::Statistics).file("scene.stats"), NonePathValues {});
            },
            "scene.stats", "scene.stats" },
        { "point-cloud cache",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.node("Cloud"), C::Resources).objectDir().file("pointcloud.mxf"), NonePathValues {});
            },
            "Resources/Cloud/pointcloud.mxf", "Resources/Cloud/pointcloud.mxf" },
        { "particle solver state",
            [&](StorageLayout& s) {
                return layoutOf(
                    modelFrameBased(s.node("Water"), C::SimulationData).objectDir().frameFile("mxstate"), model);
            },
            "SimData/FluidData/Water/000012.mxstate", "SimData/FluidData/Water/<Frame>.mxstate" },
        { "particle solver table",
            [&](StorageLayout& s) {
                return layoutOf(viewFrameBased(s.node("Water"), C::Results).objectDir().frameFile("csv"), view);
            },
            "SimData/FluidData/Water/000012.csv", "SimData/FluidData/Water/<Frame>.csv" },
        { "deleted particles",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.node("Water"), C::SimulationData).objectDir().file("deleted.mxstate"), NonePathValues {});
            },
            "SimData/FluidData/Water/deleted.mxstate", "SimData/FluidData/Water/deleted.mxstate" },
        { "rigid extension",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.boat, C::SimulationData).managerDir().objectNameFile("mxrigext"), NonePathValues {});
            },
            "SimData/RigidData/Boat.mxrigext", "SimData/RigidData/Boat.mxrigext" },
        { "rigid extension per frame",
            [&](StorageLayout& s) {
                return layoutOf(
                    modelFrameBased(s.boat, C::SimulationData).managerDir().frameObjectNameFile("mxrigext"), model);
            },
            "SimData/RigidData/Boat_000012.mxrigext", "SimData/RigidData/Boat_<Frame>.mxrigext" },
        { "sensor per rigid",
            [&](StorageLayout& s) {
                return layoutOf(frameAndRigidBased(s.node("Sensor"), C::Results)
                                    .objectDir()
                                    .rigidNameDir()
                                    .frameRigidNameFile("mxstate"),
                    FrameRigidValues { 12, s.wall });
            },
            "SensorData/Sensor/Wall/000012_Wall.mxstate", "SensorData/Sensor/<Rigid>/<Frame>_<Rigid>.mxstate" },
        { "path lines",
            [&](StorageLayout& s) {
                return layoutOf(
                    single(s.node("Lines"), C::Results).managerDir().objectNameFile("pathlines"), NonePathValues {});
            },
            "Misc/Lines.pathlines", "Misc/Lines.pathlines" },
        { "camera images",
            [&](StorageLayout& s) {
                return layoutOf(
                    viewFrameBased(s.camera, C::Results).managerDir().dir("OpenGL").objectNameDir().frameFile("png"),
                    view);
            },
            "Visualization/OpenGL/Cam/000012.png", "Visualization/OpenGL/Cam/<Frame>.png" },
        { "camera step images",
            [&](StorageLayout& s) {
                return layoutOf(viewFrameBased(s.camera, C::Results)
                                    .managerDir()
                                    .dir("OpenGL")
                                    .objectNameDir()
                                    .frameFile("png", "step_"),
                    view);
            },
            "Visualization/OpenGL/Cam/step_000012.png", "Visualization/OpenGL/Cam/step_<Frame>.png" },
        { "renderer per camera",
            [&](StorageLayout& s) {
                return layoutOf(
                    frameAndCameraBased(s.node("Renderer"), C::Results).objectDir().cameraNameDir().frameFile("png"),
                    RenderingPathValues { 12, s.camera });
            },
            "Visualization/Renderer/Cam/000012.png", "Visualization/Renderer/<Camera>/<Frame>.png" },
        { "mesher with prefix",
            [&](StorageLayout& s) {
                return layoutOf(
                    modelFrameBased(s.node("Mesher"), C::Results).objectDir().frameFile("obj", "mesh_"), model);
            },
            "Visualization/Meshes/Mesher/mesh_000012.obj", "Visualization/Meshes/Mesher/mesh_<Frame>.obj" },
    };
    for (const LayoutRow& row : rows) {
        const Layout layout = row.make(*this);
        EXPECT_EQ(layout.path, QString::fromUtf8(row.path)) << row.owner;
        EXPECT_EQ(layout.preview, QString::fromUtf8(row.preview)) << row.owner;
    }
}

TEST(StorageLayoutText, FrameNumbersAreSixDigitsWideAndLongerInFull)
{
    const std::vector<std::pair<int32_t, const char*>> cases { { 0, "000000" }, { 12, "000012" }, { 999999, "999999" },
        { 1000000, "1000000" }, { -1, "-00001" } };
    for (const auto& [frame, text] : cases)
        EXPECT_EQ(frameText(frame), QString::fromUtf8(text)) << frame;
}

TEST_F(StorageLayout, RenamingANodeMovesAllItsPathsAtOnce)
{
    Node& water = *node("Water");
    auto state = modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate");
    auto stats = single(&water, Category::Statistics).managerDir().objectNameFile("stats");
    static_cast<QObject&>(water).setObjectName(QStringLiteral("Ice"));
    EXPECT_EQ(state->relativePath({ 3 }), QStringLiteral("SimData/FluidData/Ice/000003.mxstate"));
    EXPECT_EQ(stats->relativePath({}), QStringLiteral("SimData/FluidData/Ice.stats"));
    EXPECT_EQ(state->representativePath(), QStringLiteral("SimData/FluidData/Ice/<Frame>.mxstate"));
}

TEST_F(StorageLayout, AbsoluteBaseAndRepresentativePaths)
{
    Node& water = *node("Water");
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    EXPECT_EQ(state->absolutePath({ 12 }), cache() + QStringLiteral("/SimData/FluidData/Water/000012.mxstate"));
    EXPECT_EQ(state->basePath(), cache() + QStringLiteral("/SimData/FluidData/Water/"));
    EXPECT_EQ(state->absoluteCacheDir(), QDir(cache()));

    Node& sensor = *node("Sensor");
    auto* perRigid = sensor.registerStorage(
        frameAndRigidBased(&sensor, Category::Results).objectDir().rigidNameDir().frameRigidNameFile("mxstate"));
    EXPECT_EQ(perRigid->basePath(), cache() + QStringLiteral("/SensorData/Sensor/"))
        << "the rigid's directory depends on the values";

    // A file directly in the cache directory has no base path.
    auto* sceneStats = scene.registerStorage(single(&scene, Category::Statistics).file("extra.stats"));
    EXPECT_TRUE(sceneStats->basePath().isEmpty());
    EXPECT_EQ(sceneStats->absolutePath(), cache() + QStringLiteral("/extra.stats"));

    // A renderer's images: the camera directory stops the base path.
    Node& renderer = *node("Renderer");
    auto* images = renderer.registerStorage(
        frameAndCameraBased(&renderer, Category::Results).objectDir().cameraNameDir().frameFile("png"));
    EXPECT_EQ(images->basePath(), cache() + QStringLiteral("/Visualization/Renderer/"));
}

TEST_F(StorageLayout, AnItemWithoutPartsHasNoPaths)
{
    Node& water = *node("Water");
    auto* item = water.registerStorage(std::make_unique<StorageItem<ModelFramePathValues>>(
        StorageItem<ModelFramePathValues>::Parts {}, Category::SimulationData));
    EXPECT_TRUE(item->relativePath({ 12 }).isEmpty());
    EXPECT_TRUE(item->absolutePath({ 12 }).isEmpty());
    EXPECT_TRUE(item->basePath().isEmpty());
    EXPECT_EQ(item->representativePath(), QStringLiteral("-"));
    int calls = 0;
    item->forAllExistingFilePaths([&calls](const QString&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(StorageLayout, AnOwnerWithoutCacheDirectoryHasNoPlaceOnDisk)
{
    // A relative path would resolve against the working directory: a file there must not be found or named.
    Node& water = *node("Water");
    auto* stats = water.registerStorage(single(&water, Category::Statistics).managerDir().objectNameFile("stats"));
    scene.serializer().setSaveDir(FilePath(QString()));
    ASSERT_TRUE(water.absoluteCacheDir().isEmpty());
    EXPECT_EQ(stats->relativePath({}), QStringLiteral("SimData/FluidData/Water.stats"));
    EXPECT_TRUE(stats->absolutePath().isEmpty());
    EXPECT_TRUE(stats->basePath().isEmpty());
    int calls = 0;
    stats->forAllExistingFilePaths([&calls](const QString&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(StorageLayout, RegisteredItemsFollowTheScenesDirectory)
{
    Node& water = *node("Water");
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    ASSERT_TRUE(QDir().mkpath(cache() + QStringLiteral("/elsewhere")));
    scene.serializer().setCacheDir(FilePath(QStringLiteral("elsewhere")));
    EXPECT_EQ(
        state->absolutePath({ 1 }), cache() + QStringLiteral("/elsewhere/SimData/FluidData/Water/000001.mxstate"));
    EXPECT_EQ(water.storageMetaInfo().back().get(), state);
}

TEST(StorageItemChecks, APathMustEndInOneFileName)
{
    StorageItem<ViewFramePathValues>::Parts parts;
    parts.push_back(std::make_unique<SubdirPart<ViewFramePathValues>>(QStringLiteral("a")));
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { StorageItem<ViewFramePathValues>(std::move(parts), Category::Results); },
        "A storage item's path must be directories followed by one file name.");
}

TEST(StorageItemChecks, CategoryAndLocationTexts)
{
    const std::vector<std::tuple<int, Location, const char*>> cases {
        { 0, Location::Internal, "Resources" },
        { 1, Location::Internal, "Simulation Data" },
        { 2, Location::Internal, "Results" },
        { 3, Location::Internal, "Statistics" },
        { 4, Location::Internal, "Other" },
        { 0, Location::External, "External Resources" },
        { -1, Location::External, "External Other" },
    };
    for (const auto& [category, location, text] : cases)
        EXPECT_EQ(asString({ static_cast<Category>(category), location }), QString::fromUtf8(text)) << text;
}

TEST(StorageItemChecks, NodeWithoutManagerHasNoManagerDirectory)
{
    Node node;
    auto item = single(&node, Category::Statistics).managerDir().objectNameFile("stats");
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { item->relativePath({}); }, "Manager not set!");
}
