// A solid's bookkeeping around the simulation: its statistic items, the per-frame film data saved and loaded
// beside the rigid state, its file list and memory report, and the CSV export of its boundary particles.

#include "solids/sampling_cache_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Merix::Test::CacheScene;
using Merix::Test::fileBytes;

const StatisticMetaInfo::Identifier kFilmVolume("Volume of Wetting Film", StatisticType::None());

std::string frameFile(CacheScene& scene)
{
    return scene.solid.frameExtensionItem()->absolutePath({ scene.solid.getCurrentObjectFrame() }).toStdString();
}

float* films(CacheScene& scene)
{
    BufferSet* set = scene.solid.singularParticles(false);
    return set->getTypedBuffer<float>("FilmMasses")->typedData();
}

/// A saved scene whose cube carries a film (one value per particle: its index + 1) on a clean sampling.
struct FilmScene
{
    explicit FilmScene(const QString& folder)
        : scene(folder, false, 1.0)
    {
        scene.solid.setFilmMax(1e-3);
        EXPECT_TRUE(scene.solid.regenerateParticles(false));
        // The film step switches the film column on; here the test does.
        BufferSet* set = scene.solid.singularParticles(false);
        set->setBufferEnabled(set->findBuffer("FilmMasses"), true);
        for (std::size_t i = 0; i < set->numItems(); ++i)
            films(scene)[i] = static_cast<float>(i + 1);
    }
    std::size_t count() { return scene.solid.singularParticles(false)->numItems(); }

    CacheScene scene;
    SceneState state;
};

TEST(SolidStatistics, TheEighteenItemsComeInOrderWithTheirReductionsAndFlags)
{
    struct Row
    {
        const char* name;
        ReductionType reduction;
        bool advanced;
    };
    const ReductionType none = StatisticType::None().reductionType();
    const std::vector<Row> rows = {
        { "Update 3D Texture", none, true },
        { "Build Voxel BVH", none, true },
        { "Fill 3D Texture", none, true },
        { "Compute Grid Size", none, true },
        { "Allocate Texture", none, true },
        { "Transfer Texture", none, true },
        { "Extract Surface Cell", none, true },
        { "Volume of Wetting Film", none, false },
        { "Volume Scale", StatisticType::Minimum().reductionType(), false },
        { "Volume Scale", StatisticType::Maximum().reductionType(), false },
        { "Sampling Triangles", none, false },
        { "Finding Edges", none, true },
        { "Copy Edge Position", none, true },
        { "Sampling Edges/Vertices", none, false },
        { "Translational Kinetic Energy", none, false },
        { "Rotational Kinetic Energy", none, false },
        { "Potential Energy", none, false },
        { "Energy", StatisticType::Sum().reductionType(), false },
    };
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    const std::vector<const StatisticRegisterItemBase*> all = scene.solid.registeredStatistics();
    const auto first = std::find_if(all.begin(), all.end(), [](const StatisticRegisterItemBase* item) {
        return item->metaInfos()[0]->identifier().name() == "Update 3D Texture";
    });
    ASSERT_NE(first, all.end()) << "the solid's items follow the base's";
    ASSERT_GE(static_cast<std::size_t>(all.end() - first), rows.size());
    ASSERT_EQ(scene.solid.statisticItems().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const StatisticRegisterItemBase* item = first[static_cast<std::ptrdiff_t>(i)];
        EXPECT_EQ(item, scene.solid.statisticItems()[i]);
        const StatisticMetaInfo& info = *item->metaInfos()[0];
        EXPECT_EQ(info.identifier().name(), rows[i].name);
        EXPECT_EQ(info.identifier().reductionType(), rows[i].reduction);
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgAdvanced), rows[i].advanced);
    }
    EXPECT_TRUE(
        scene.solid.filmVolumeStatistic()->metaInfos()[0]->unit() == Units::Unit(units::volume::cubic_meters()));
    EXPECT_TRUE(first[0]->metaInfos()[0]->unit() == Units::Unit(units::time::milliseconds()));
}

TEST(SolidStatistics, LoadingAFrameWithoutFilmClearsTheRecordedFilmVolumeOnly)
{
    for (const double filmMax : { 0.0, 1e-3 }) {
        SCOPED_TRACE(filmMax);
        QTemporaryDir folder;
        CacheScene scene(folder.path(), false, 1.0);
        scene.solid.setFilmMax(filmMax);
        scene.solid.filmVolumeStatistic()->logFloat(2.5f);
        ASSERT_EQ(scene.solid.statisticsSnapshots().count("Volume of Wetting Film"), 1u);
        SceneState state;
        scene.solid.loadFrameData(state);
        EXPECT_EQ(scene.solid.statisticsSnapshots().count("Volume of Wetting Film"), filmMax == 0.0 ? 0u : 1u);
        EXPECT_TRUE(scene.solid.isAlreadyRegistered(kFilmVolume));
    }
}

TEST(SolidFrameData, TheFilmOfAFrameIsSavedAndLoadedBack)
{
    QTemporaryDir folder;
    FilmScene film(folder.path());
    film.scene.solid.saveFrameData(film.state);
    const std::string path = frameFile(film.scene);
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(path)));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(film.scene.solid.getParticleSamplingFileName())));
    for (std::size_t i = 0; i < film.count(); ++i)
        films(film.scene)[i] = -1.0f;
    film.scene.solid.loadFrameData(film.state);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < film.count(); ++i)
        wrong += films(film.scene)[i] != static_cast<float>(i + 1) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
}

TEST(SolidFrameData, AFilmFileThatCannotBeReadIsReportedWithItsPathAndAMissingOneIsNot)
{
    QTemporaryDir folder;
    FilmScene film(folder.path());
    film.scene.solid.saveFrameData(film.state);
    const QString path = QString::fromStdString(frameFile(film.scene));
    const QByteArray whole = fileBytes(path.toStdString());
    ASSERT_GT(whole.size(), 40);
    const QByteArray cut = whole.left(whole.size() / 2);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cut);
    }
    Merix::Test::MessageCapture capture;
    film.scene.solid.loadFrameData(film.state);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Error while reading file: ") + path
            + QStringLiteral(": The film of \"Cube\" cannot be read from it (the warning before says why).")));
    EXPECT_EQ(fileBytes(path.toStdString()), cut);

    capture.clear();
    ASSERT_TRUE(QFile::remove(path));
    film.scene.solid.loadFrameData(film.state);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty()) << "a frame saved without film";
}

TEST(SolidFrameData, SavingWritesTheFilmOnlyForAnActiveCachingSolidWithACleanSampling)
{
    struct Case
    {
        const char* what;
        double filmMax;
        Node::NodeState behavior;
        bool cacheData;
        bool dirty;
        bool written;
    };
    const std::vector<Case> cases = {
        { "film on an active caching solid", 1e-3, Node::NodeState::active, true, false, true },
        { "no film", 0.0, Node::NodeState::active, true, false, false },
        { "replaying its cache", 1e-3, Node::NodeState::cache, true, false, false },
        { "caching off", 1e-3, Node::NodeState::active, false, false, false },
        { "dirty sampling", 1e-3, Node::NodeState::active, true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        FilmScene film(folder.path());
        film.scene.solid.setFilmMax(c.filmMax);
        film.scene.solid.setBehavior(c.behavior);
        film.scene.solid.setCacheData(c.cacheData);
        film.scene.solid.setDirtyParticleSampling(c.dirty);
        const quint64 stamp = film.scene.solid.sceneSamplingTimestamp();
        film.scene.solid.saveFrameData(film.state);
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(frameFile(film.scene))), c.written);
        film.scene.solid.onSaveSceneCallback();
        if (c.dirty)
            EXPECT_EQ(film.scene.solid.sceneSamplingTimestamp(), stamp) << "a dirty sampling names no file";
        else
            EXPECT_EQ(film.scene.solid.sceneSamplingTimestamp(), film.scene.solid.samplingTimestamp());
    }
}

TEST(SolidFrameData, LoadingSkipsOnlyInactiveSolids)
{
    struct Case
    {
        Node::NodeState behavior;
        bool loaded;
    };
    for (const Case& c : { Case { Node::NodeState::cache, true }, Case { Node::NodeState::inactive, false } }) {
        SCOPED_TRACE(static_cast<int>(c.behavior));
        QTemporaryDir folder;
        FilmScene film(folder.path());
        film.scene.solid.saveFrameData(film.state);
        film.scene.solid.setBehavior(c.behavior);
        films(film.scene)[0] = -1.0f;
        film.scene.solid.loadFrameData(film.state);
        EXPECT_EQ(films(film.scene)[0], c.loaded ? 1.0f : -1.0f);
    }
}

TEST(SolidFrameData, TheFileListEndsWithTheSamplingFileAndTheMemoryReportNamesTheVoxelTree)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    QStringList directories;
    QStringList files;
    scene.solid.directoriesAndFilesFootprint(directories, files);
    ASSERT_FALSE(files.isEmpty());
    EXPECT_EQ(files.back(), QString::fromStdString(scene.solid.getParticleSamplingFileName()));
    EXPECT_FALSE(directories.isEmpty());
    const Utility::MemoryConsumption report = scene.solid.memoryConsumption();
    EXPECT_TRUE(std::any_of(report.consumers.begin(), report.consumers.end(),
        [](const auto& consumer) { return consumer.first == QStringLiteral("mesh bvh"); }));
}

TEST(SolidFrameData, DeletingEverythingWithDynamicSamplingDropsTheSampledCells)
{
    struct Case
    {
        Utility::DeleteRequest::Operation operation;
        bool cleared;
    };
    for (const Case& c : { Case { Utility::DeleteRequest::DeleteAll, true },
             Case { Utility::DeleteRequest::CropLeft, false }, Case { Utility::DeleteRequest::CropRight, false } }) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        QTemporaryDir folder;
        CacheScene scene(folder.path(), true, 1.0);
        ASSERT_TRUE(scene.solid.usesLazySampling());
        ASSERT_TRUE(scene.solid.regenerateParticles(false));
        RigidParticleSubsampling& cell = scene.generateCell(0);
        ASSERT_GT(cell.getNumParticles(), 0u);
        Utility::DeleteRequest request;
        request.operation = c.operation;
        scene.solid.deleteData(request);
        EXPECT_EQ(cell.getNumParticles() == 0, c.cleared);
    }
}

TEST(SolidExport, ExportableColumnsAreAppendedInColumnOrder)
{
    QTemporaryDir folder;
    FilmScene film(folder.path());
    std::string earlier = "kept";
    std::vector<std::string*> ids { &earlier };
    film.scene.solid.getExportableBufferIds(ids);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], &earlier);
    EXPECT_NE(
        std::find_if(ids.begin() + 1, ids.end(), [](const std::string* id) { return *id == "FilmMasses"; }), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
        const BufferSet::AbstractBuffer* column = film.scene.solid.singularParticles(false)->findBuffer(*ids[i]);
        ASSERT_NE(column, nullptr);
        EXPECT_TRUE(column->isEnabled());
        EXPECT_NE(column->flags() & 144u, 0u) << *ids[i];
    }

    // Without a film nothing of the cube is exportable.
    QTemporaryDir other;
    CacheScene plain(other.path(), false, 1.0);
    ASSERT_TRUE(plain.solid.regenerateParticles(false));
    std::vector<std::string*> none;
    plain.solid.getExportableBufferIds(none);
    EXPECT_TRUE(none.empty());
}

TEST(SolidExport, TheCsvHoldsAHeaderAndOneRowPerParticleAndThePositionFlagIsRestored)
{
    struct Case
    {
        bool objectSpace;
        bool flagBefore;
        const char* header;
    };
    const std::vector<Case> cases = {
        { false, false, "PositionX;PositionY;PositionZ" },
        { true, false, "objectSpacePositionX;objectSpacePositionY;objectSpacePositionZ" },
        { false, true, "PositionX;PositionY;PositionZ" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        QTemporaryDir folder;
        CacheScene scene(folder.path(), false, 1.0);
        ASSERT_TRUE(scene.solid.regenerateParticles(false));
        BufferSet* set = scene.solid.singularParticles(false);
        BufferSet::AbstractBuffer* column = set->findBuffer(c.objectSpace ? "objectSpacePosition" : "Position");
        ASSERT_NE(column, nullptr);
        const std::uint32_t flags = c.flagBefore ? column->flags() | 16u : column->flags() & ~16u;
        column->setFlags(flags);
        const QString path = folder.path() + QStringLiteral("/cube.csv");
        scene.solid.writeParticlesToCSV(path, c.objectSpace);
        EXPECT_EQ(column->flags(), flags);

        const QByteArray bytes = fileBytes(path.toStdString());
        ASSERT_FALSE(bytes.isEmpty());
        EXPECT_NE(bytes.back(), '\n');
        const QList<QByteArray> lines = bytes.split('\n');
        EXPECT_EQ(lines[0], QByteArray(c.header));
        EXPECT_EQ(static_cast<std::size_t>(lines.size()), set->numItems() + 1);
        EXPECT_EQ(lines[1].count(';'), 2);
    }
}

TEST(SolidExport, AFileThatCannotBeWrittenIsAnErrorAndTheFlagIsRestored)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    BufferSet::AbstractBuffer* column = scene.solid.singularParticles(false)->findBuffer("Position");
    ASSERT_NE(column, nullptr);
    const std::uint32_t flags = column->flags() & ~16u;
    column->setFlags(flags);
    const QString path = folder.path() + QStringLiteral("/missing/cube.csv");
    try {
        scene.solid.writeParticlesToCSV(path, false);
        ADD_FAILURE() << "a failed write reported success";
    } catch (const Merix::Core::IoFailure& error) {
        EXPECT_EQ(std::string(error.what()),
            "Writing particles to CSV failed for file location: " + path.toStdString()
                + " (No such file or directory)");
    }
    EXPECT_EQ(column->flags(), flags);
}

TEST(SolidExport, DynamicSamplingIsRefusedBeforeAnythingChanges)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), true, 1.0);
    ASSERT_TRUE(scene.solid.usesLazySampling());
    const QString path = folder.path() + QStringLiteral("/cube.csv");
    try {
        scene.solid.writeParticlesToCSV(path, false);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Rigid particle CSV export is currently not supported when using dynamic sampling!");
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace
} // namespace Merix::Core
