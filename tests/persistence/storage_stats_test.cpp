#include "storage_test_support.h"

#include "core/persistence/storage_stats.h"
#include "core/persistence/storage_walks.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_helpers.h"

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::AbortAfter;
using Merix::Test::StorageScene;

TEST(StorageHelpers, HumanBytes)
{
    const std::vector<std::pair<unsigned long, const char*>> cases {
        { 0, "0.00 bytes" },
        { 1000, "1000.00 bytes" },
        { 1023, "1023.00 bytes" },
        { 1024, "1.00 KB" },
        { 1536, "1.50 KB" },
        { 1048576, "1.00 MB" },
        { 1073741824ul, "1.00 GB" },
        { 1099511627776ul, "1.00 TB" },
        { 1024ul * 1099511627776ul, "1024.00 TB" },
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(Helpers::humanBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(StorageHelpers, UiFilesSizeShowsSmallSizesAsBelowOneMegabyte)
{
    const std::vector<std::pair<uint64_t, const char*>> cases { { 0, "< 1 MB" }, { 1048575, "< 1 MB" },
        { 1048576, "1.00 MB" }, { 3u << 20, "3.00 MB" } };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ((Stats { 1, bytes }).uiFilesSize(), QString::fromUtf8(text)) << bytes;
}

TEST(StorageHelpers, LiesInsideComparesWholeComponents)
{
    EXPECT_TRUE(Helpers::liesInside(QStringLiteral("/a/cache/x"), QStringLiteral("/a/cache")));
    EXPECT_TRUE(Helpers::liesInside(QStringLiteral("/a/cache/x/../y"), QStringLiteral("/a/cache/")));
    EXPECT_FALSE(Helpers::liesInside(QStringLiteral("/a/cache2/x"), QStringLiteral("/a/cache")));
    EXPECT_FALSE(Helpers::liesInside(QStringLiteral("/a/cache/../x"), QStringLiteral("/a/cache")));
    EXPECT_FALSE(Helpers::liesInside(QStringLiteral("/a/cache"), QStringLiteral("/a/cache")));
    EXPECT_FALSE(Helpers::liesInside(QStringLiteral("/a/cache/."), QStringLiteral("/a/cache")));
}

namespace {

class StorageStatistics : public StorageScene
{
public:
    StorageStatistics()
        : water(add(QStringLiteral("Water"), liquids()))
    { }
    StorageStatsResult stats(ProgressInterface* progress = nullptr)
    {
        return getStorageStats(&scene, &root(), &simulation(), progress);
    }
    void write(const QString& relative, int bytes)
    {
        touch(relative);
        QFile file(cache() + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
    }

    Node& water;
};

} // namespace

TEST_F(StorageStatistics, AnEmptySceneHasNoStatistics)
{
    EXPECT_TRUE(stats().empty());
}

TEST_F(StorageStatistics, PerUserByCategoryAndLocation)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    auto* deleted = water.registerStorage(single(&water, Category::SimulationData).objectDir().file("deleted.mxstate"));
    auto* table = water.registerStorage(viewFrameBased(&water, Category::Results).objectDir().frameFile("csv"));
    water.registerStorage(viewFrameBased(&water, Category::Results).objectDir().frameFile("empty"));
    auto* mesh = water.registerStorage(
        variableFile(QStringLiteral("*.obj"), QStringLiteral("Geometries"), Category::Resources));
    auto* localMesh = water.registerStorage(
        variableFile(QStringLiteral("*.obj"), QStringLiteral("Geometries"), Category::Resources));
    write(QStringLiteral("SimData/FluidData/Water/000001.mxstate"), 100);
    write(QStringLiteral("SimData/FluidData/Water/000002.mxstate"), 200);
    write(QStringLiteral("SimData/FluidData/Water/deleted.mxstate"), 5);
    write(QStringLiteral("SimData/FluidData/Water/000001.csv"), 7);
    write(QStringLiteral("Geometries/mesh.obj"), 11);
    // A directory where a single file is expected counts as present with no size.
    auto* history
        = water.registerStorage(single(&water, Category::SimulationData).objectDir().file("particle_history.ph"));
    ASSERT_TRUE(QDir().mkpath(cache() + QStringLiteral("/SimData/FluidData/Water/particle_history.ph")));
    const QTemporaryDir outside;
    QFile outsideFile(outside.path() + QStringLiteral("/mesh.obj"));
    ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.write("abc");
    outsideFile.close();
    mesh->setPath(outsideFile.fileName());
    localMesh->setPath(cache() + QStringLiteral("/Geometries/mesh.obj"));
    Node& other = add(QStringLiteral("Other"), liquids());
    auto* otherState
        = other.registerStorage(modelFrameBased(&other, Category::SimulationData).objectDir().frameFile("mxstate"));
    write(QStringLiteral("SimData/FluidData/Other/000001.mxstate"), 1);

    const StorageStatsResult result = stats();
    ASSERT_EQ(result.size(), 2u) << "users without files are left out";
    EXPECT_EQ(std::get<0>(result[0]), &water) << "in the order the users are visited";
    EXPECT_EQ(std::get<0>(result[1]), &other);
    const StorageUserData& data = std::get<1>(result[0]);
    const auto key = [](Category c, Location l) { return std::make_pair(c, l); };
    ASSERT_EQ(data.data.size(), 4u);
    const CatLocData& simulationData = data.data.at(key(Category::SimulationData, Location::Internal));
    EXPECT_EQ(simulationData.stats.files, 4);
    EXPECT_EQ(simulationData.stats.size, 305u);
    EXPECT_EQ(simulationData.items, (std::unordered_set<StorageItemInterface*> { state, deleted, history }));
    EXPECT_EQ(data.data.at(key(Category::Results, Location::Internal)).items,
        (std::unordered_set<StorageItemInterface*> { table }));
    EXPECT_EQ(data.data.at(key(Category::Resources, Location::Internal)).stats.size, 11u);
    const CatLocData& external = data.data.at(key(Category::Resources, Location::External));
    EXPECT_EQ(external.stats.size, 3u);
    EXPECT_EQ(external.items, (std::unordered_set<StorageItemInterface*> { mesh }));
    EXPECT_EQ(asString(data.data.begin()->first), QStringLiteral("Resources"));
    EXPECT_EQ(data.total.files, 7);
    EXPECT_EQ(data.total.size, 305u + 7u + 11u + 3u);
    EXPECT_EQ(
        std::get<1>(result[1]).data.begin()->second.items, (std::unordered_set<StorageItemInterface*> { otherState }));
}

TEST_F(StorageStatistics, AnAbortKeepsTheUsersFinishedBefore)
{
    water.registerStorage(single(&water, Category::Statistics).managerDir().objectNameFile("stats"));
    Node& other = add(QStringLiteral("Other"), liquids());
    other.registerStorage(single(&other, Category::Statistics).managerDir().objectNameFile("stats"));
    write(QStringLiteral("SimData/FluidData/Water.stats"), 1);
    write(QStringLiteral("SimData/FluidData/Other.stats"), 1);

    // Each node's two built-in statistics items and its own; the abort comes at the other node's first item.
    AbortAfter progress(3);
    const StorageStatsResult result = stats(&progress);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(std::get<0>(result[0]), &water);
    ASSERT_FALSE(progress.texts.empty());
    EXPECT_EQ(progress.texts[0], QStringLiteral("Processing: SimData/FluidData/Water.stats"));
}

TEST_F(StorageStatistics, EmptyDirectoriesGoBelowBasePathsOnly)
{
    auto* state
        = water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate"));
    for (int frame = 0; frame < 3; ++frame)
        touch(state->relativePath({ frame }));
    ASSERT_TRUE(QDir().mkpath(cache() + QStringLiteral("/SimData/FluidData/Water/deep/deeper")));
    Node& kept = add(QStringLiteral("Kept"), liquids());
    auto* keptState
        = kept.registerStorage(modelFrameBased(&kept, Category::SimulationData).objectDir().frameFile("mxstate"));
    touch(QStringLiteral("SimData/FluidData/Kept/.hidden"));
    ASSERT_TRUE(QDir().mkpath(cache() + QStringLiteral("/Unrelated/empty")));

    Utility::DeleteRequest reset;
    reset.operation = Utility::DeleteRequest::DeleteAll;
    water.deleteData(reset);
    Helpers::removeEmptyDirs(&scene);
    EXPECT_FALSE(exists(QStringLiteral("SimData/FluidData/Water"))) << "emptied object directory, depth first";
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData/Kept/.hidden"))) << "a hidden file keeps its folder";
    EXPECT_TRUE(exists(QStringLiteral("Unrelated/empty"))) << "no item has its base path there";
    EXPECT_TRUE(exists(QStringLiteral("SimData/FluidData"))) << "the manager directory is no base path here";
    EXPECT_FALSE(keptState->basePath().isEmpty());

    // A base path that leads out of the cache directory is left alone.
    const QString outside = temp.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(outside));
    Node& escaping = add(QStringLiteral("../../../elsewhere"), liquids());
    escaping.registerStorage(modelFrameBased(&escaping, Category::SimulationData).objectDir().frameFile("mxstate"));
    Helpers::removeEmptyDirs(&scene);
    EXPECT_TRUE(QFileInfo(outside).isDir());
}

TEST(StorageHelpers, RemoveEmptyDirIncludesTheDirectoryItself)
{
    QTemporaryDir temp;
    const QString top = temp.path() + QStringLiteral("/top");
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/a/b")));
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/.c/d")));
    Helpers::removeEmptyDir(top);
    EXPECT_FALSE(QFileInfo::exists(top));
    Helpers::removeEmptyDir(top); // a missing path is left alone
    EXPECT_TRUE(QFileInfo(temp.path()).isDir());
}
