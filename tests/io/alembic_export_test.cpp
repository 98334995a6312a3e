// Solids exported over a frame range into an Alembic archive, and archive meshes imported as Alembic solids: the
// samples and their times, the scene's time around the export, objects that cannot be exported, the lists of an
// import and what the created solids read.

#include "common/message_capture.h"
#include "common/scene_time.h"
#include "core/geometry/alembic/abc_writer.h"
#include "core/geometry/alembic/alembic_interface.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/io/alembic_export.h"
#include "core/io/alembic_import.h"
#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/rigid.h"
#include "core/utility/progress_interface.h"
#include "core/utility/version.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace Merix::Core::AlembicExportTests {

using Merix::Test::MessageCapture;

struct RecordingProgress : EmptyProgressImpl
{
    void setProgressRange(int minimum, int maximum) override { range = { minimum, maximum }; }
    void setProgress(int value) override { values.push_back(value); }
    std::pair<int, int> range { -1, -1 };
    std::vector<int> values;
};

class AlembicSceneTest : public ::testing::Test
{
protected:
    AlembicSceneTest()
    {
        scene.setInitialized();
        scene.sceneState().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 25.0 } });
        Merix::Test::setSceneTime(scene.sceneState(), 1.0);
    }

    /// A box at x = t, the scene's time.
    Rigid* keyedBox(const QString& name = QStringLiteral("Box"))
    {
        auto* box = dynamic_cast<Rigid*>(scene.createObject(QStringLiteral("Box"), name, Constants::InitMode::New, 0));
        EXPECT_NE(box, nullptr);
        if (!box)
            return nullptr;
        Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(box);
        const std::shared_ptr<KeySequence> x = keyframes->getOrCreateKeySequence(box, QStringLiteral("positionX"));
        x->setSmoothed(false);
        const auto linear = std::make_shared<LinearCurve>();
        x->createKeyframe(0.0, QVariant(0.0), linear);
        x->createKeyframe(10.0, QVariant(10.0), linear);
        box->updateProperties();
        return box;
    }
    QString file(const QString& name = QStringLiteral("solids.abc")) const { return dir.filePath(name); }
    bool exportFrames(
        std::uint32_t first, std::uint32_t last, QList<Spatial*> objects, ProgressInterface* progress = nullptr)
    {
        return AlembicExport().alembicExport(first, last, std::move(objects), file(), progress);
    }

    QTemporaryDir dir;
    Scene scene;
};

TEST_F(AlembicSceneTest, ASolidIsExportedFrameByFrameAndTheSceneReturnsToItsTime)
{
    Rigid* box = keyedBox();
    ASSERT_NE(box, nullptr);
    RecordingProgress progress;
    ASSERT_TRUE(exportFrames(10, 12, { box }, &progress));
    EXPECT_EQ(progress.range, std::make_pair(0, 1));
    EXPECT_EQ(progress.values, std::vector<int> { 0 });

    const Abc::IArchive archive(QFile::encodeName(file()).toStdString());
    ASSERT_TRUE(archive.valid());
    EXPECT_EQ(QString::fromStdString(archive.getMetaData().get("_ai_Application")),
        "Calvento v" + MerixCore::getVersion().toString());
    const Abc::IObject xform = AlembicInterface::getIObject(file(), QStringLiteral("/XForm_of_Box"));
    const Abc::IXformSchema schema(xform);
    ASSERT_EQ(schema.getNumSamples(), 3u);
    const double times[] = { 0.4, 0.44, 0.48 };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(schema.getTimeSampling()->getSampleTime(i), times[i], 1e-12);
        EXPECT_NEAR(AlembicInterface::getTransformAtSample(xform, i).position[0], times[i], 1e-9);
    }

    // The mesh, read back flipped as the Alembic solid reads it, is the solid's own.
    const Abc::IObject meshObject = AlembicInterface::getIObject(file(), QStringLiteral("/XForm_of_Box/Box"));
    const Abc::IPolyMeshSchema meshSchema(meshObject);
    ASSERT_EQ(meshSchema.getNumSamples(), 1u);
    AlembicInterface::IPolyMeshSamplePtrs sample;
    AlembicInterface::getSample(meshSchema, sample, Abc::ISampleSelector(0));
    IndexedTriMesh read;
    AlembicInterface::polyMeshSampleToTriMesh(sample, read, true);
    const IndexedTriMesh& own = box->triangleMesh();
    ASSERT_GT(own.getNumTriangles(), 0u);
    EXPECT_EQ(read.getTriangles(), own.getTriangles());
    ASSERT_EQ(read.getNumVertices(), own.getNumVertices());
    EXPECT_EQ(read.hasTexCoordBuffer(), true);
    for (std::size_t v = 0; v < own.getNumVertices(); ++v) {
        EXPECT_EQ(read.getPositions()[v], own.getPositions()[v]);
        EXPECT_EQ(read.getNormals()[v], own.getNormals()[v]);
        if (own.hasTexCoordBuffer()) {
            EXPECT_EQ(read.getTexCoords()[v][0], own.getTexCoords()[v][0]);
            EXPECT_EQ(read.getTexCoords()[v][1], own.getTexCoords()[v][1]);
        }
    }

    EXPECT_EQ(scene.sceneState().m_time, 1.0);
    EXPECT_NEAR(box->transform()[12], 1.0, 1e-12) << "the solid shows the scene's time again";
}

TEST_F(AlembicSceneTest, SamplesFollowTheFastestSegmentAndEachFrameItsOwn)
{
    scene.sceneState().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 25.0 }, { 1.0, 25.0, 50.0 } });
    Rigid* box = keyedBox();
    ASSERT_TRUE(exportFrames(24, 26, { box }));
    const Abc::IObject xform = AlembicInterface::getIObject(file(), QStringLiteral("XForm_of_Box"));
    const Abc::IXformSchema schema(xform);
    ASSERT_EQ(schema.getNumSamples(), 3u);
    // Archive times 1/50 s apart from 24/50 s; scene times 24/25, then 1 + (f - 25)/50.
    const double archiveTimes[] = { 0.48, 0.5, 0.52 };
    const double sceneTimes[] = { 0.96, 1.0, 1.02 };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(schema.getTimeSampling()->getSampleTime(i), archiveTimes[i], 1e-12);
        EXPECT_NEAR(AlembicInterface::getTransformAtSample(xform, i).position[0], sceneTimes[i], 1e-9);
    }
}

TEST_F(AlembicSceneTest, AnEmptyRangeWritesTheMeshOnlyAndOtherObjectsAreSkipped)
{
    Rigid* box = keyedBox();
    auto* other = dynamic_cast<Spatial*>(
        scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
    ASSERT_NE(other, nullptr);
    MessageCapture capture;
    ASSERT_TRUE(exportFrames(12, 10, { other, box }));
    EXPECT_TRUE(capture.contains(
        QtCriticalMsg, QStringLiteral("Could not export  \"Liquid\" , because Object-Type ist not yet supported.")));
    const Abc::IObject top = AlembicInterface::getTopObject(file());
    ASSERT_EQ(top.getNumChildren(), 1u) << "nothing is written for the other object";
    EXPECT_EQ(Abc::IXformSchema(top.getChild(0)).getNumSamples(), 0u);
    EXPECT_EQ(Abc::IPolyMeshSchema(top.getChild(0).getChild(0)).getNumSamples(), 1u);
    EXPECT_EQ(scene.sceneState().m_time, 1.0);
}

TEST_F(AlembicSceneTest, AWriterErrorEndsTheExportWithTheSceneBackAndNoArchive)
{
    Rigid* box = keyedBox();
    MessageCapture capture;
    EXPECT_THROW(exportFrames(10, 12, { box, box }), Abc::Exception);
    EXPECT_EQ(scene.sceneState().m_time, 1.0);
    EXPECT_NEAR(box->transform()[12], 1.0, 1e-12);
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "no temporary file is left";

    EXPECT_FALSE(AlembicExport().alembicExport(0, 1, { box }, dir.filePath("missing/solids.abc"), nullptr));
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Something went wrong when creating the alembic-archive.")));
}

/// Poly meshes "mesh" below "a" (two samples) and "b" (one), "mesh" as a transform above a poly mesh "inner", and
/// an unlisted "other".
QString writeImportArchive(const QString& path)
{
    Abc::OPolyMeshSchema::Sample triangle;
    triangle.positions = { Math::vec3f(0, 0, 0), Math::vec3f(1, 0, 0), Math::vec3f(0, 1, 0) };
    triangle.faceIndices = { 0, 1, 2 };
    triangle.faceCounts = { 3 };
    Abc::OArchive archive(QFile::encodeName(path).toStdString(), "a", "d");
    Abc::OXform a(archive.getTop(), "a");
    Abc::OPolyMesh moving(a, "mesh");
    moving.getSchema().set(triangle);
    triangle.positions[2] = Math::vec3f(0, 2, 0);
    moving.getSchema().set(triangle);
    Abc::OXform b(archive.getTop(), "b");
    Abc::OPolyMesh still(b, "mesh");
    still.getSchema().set(triangle);
    Abc::OXform notMesh(archive.getTop(), "mesh");
    Abc::OPolyMesh inner(notMesh, "inner");
    inner.getSchema().set(triangle);
    Abc::OPolyMesh other(archive.getTop(), "other");
    other.getSchema().set(triangle);
    EXPECT_TRUE(archive.close());
    return path;
}

TEST_F(AlembicSceneTest, ListedMeshesBecomeAlembicSolidsInArchiveOrder)
{
    const QString path = writeImportArchive(file());
    AlembicImport importer(scene);
    QList<Spatial*> created;
    RecordingProgress progress;
    ASSERT_TRUE(importer.import(
        created, path, { "inner", "mesh" }, { "Inner", "Imported" }, { "/mesh/inner", "/a/mesh" }, &progress));
    ASSERT_EQ(created.size(), 3);
    const struct
    {
        const char* name;
        const char* objectPath;
        bool meshSamples;
    } expected[] = {
        { "Imported", "/a/mesh", true },
        { "Imported_1", "/a/mesh", false }, // the scene keeps object names unique
        { "Inner", "/mesh/inner", false },
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto* solid = dynamic_cast<AlembicRigid*>(created[i]);
        ASSERT_NE(solid, nullptr);
        EXPECT_EQ(solid->objectName(), expected[i].name);
        EXPECT_EQ(solid->alembicObjectPath(), expected[i].objectPath);
        EXPECT_EQ(solid->loadMeshSamples(), expected[i].meshSamples);
        EXPECT_EQ(solid->objFile().m_path, path);
    }
    EXPECT_EQ(progress.range, std::make_pair(0, 2));
    EXPECT_EQ(progress.values, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(importer.fileName(), path);

    // An Alembic solid writes its mesh at every exported frame, on the transform's sampling.
    const QString exported = file(QStringLiteral("again.abc"));
    ASSERT_TRUE(AlembicExport().alembicExport(0, 2, { created[0] }, exported, nullptr));
    const Abc::IPolyMeshSchema mesh(
        AlembicInterface::getIObject(exported, QStringLiteral("XForm_of_Imported/Imported")));
    EXPECT_EQ(mesh.getNumSamples(), 3u);
    EXPECT_NEAR(mesh.getTimeSampling()->getSampleTime(1), 0.04, 1e-12);
}

TEST_F(AlembicSceneTest, ImportListsOfDifferentLengthsAndMissingFilesCreateNothing)
{
    const QString path = writeImportArchive(file());
    AlembicImport importer(scene);
    const std::size_t before = scene.nodes().size();
    QList<Spatial*> created;
    EXPECT_FALSE(importer.import(created, path, { "a", "b", "c" }, { "A", "B" }, { "/a", "/b", "/c" }, nullptr));
    EXPECT_TRUE(importer.importNames().isEmpty());
    EXPECT_TRUE(importer.destinationNames().isEmpty());
    EXPECT_FALSE(importer.import(created, path, {}, {}, {}, nullptr));

    MessageCapture capture;
    const QString missing = dir.filePath("missing.abc");
    EXPECT_FALSE(importer.import(created, missing, { "mesh" }, { "M" }, { "/a/mesh" }, nullptr));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "File \"" + missing + "\" was not found."));
    EXPECT_FALSE(importer.import(created, dir.path(), { "mesh" }, { "M" }, { "/a/mesh" }, nullptr)) << "a folder";
    EXPECT_TRUE(created.isEmpty());
    EXPECT_EQ(scene.nodes().size(), before);
}

} // namespace Merix::Core::AlembicExportTests
