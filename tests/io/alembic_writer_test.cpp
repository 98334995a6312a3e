// The Alembic writer: its hashes, archives read back by the reader, samples stored once, refused names, archives
// that an error leaves unfinished, damaged copies of written archives, and file names beyond Latin-1.

#include "common/message_capture.h"
#include "core/geometry/alembic/abc_writer.h"
#include "core/geometry/alembic/alembic_interface.h"
#include "core/geometry/alembic/murmur_hash3.h"
#include "core/geometry/alembic/spooky_hash.h"
#include "core/geometry/indexed_tri_mesh.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace Merix::Core::AlembicWriterTests {

using Math::vec2f;
using Math::vec3f;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

Abc::XformSample matrixSample(double x)
{
    Abc::XformOp op;
    op.type = Abc::XformOp::Matrix;
    op.values = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, 0, 1 };
    Abc::XformSample sample;
    sample.ops.push_back(op);
    return sample;
}

Abc::OPolyMeshSchema::Sample triangleSample(float z)
{
    Abc::OPolyMeshSchema::Sample sample;
    sample.positions = { vec3f(0.0f, 0.0f, z), vec3f(1.0f, 0.0f, z), vec3f(0.0f, 2.0f, z) };
    sample.faceIndices = { 0, 2, 1 };
    sample.faceCounts = { 3 };
    sample.normals = std::vector<vec3f>(3, vec3f(0.0f, 0.0f, -1.0f));
    sample.uvs = std::vector<vec2f> { vec2f(0.0f, 0.0f), vec2f(0.0f, 1.0f), vec2f(1.0f, 0.0f) };
    return sample;
}

/// "XForm_of_Box" at x = 0.4, 0.44, 0.48 (sampled every 0.04 s from 0.4 s) above the one-sample mesh "Box".
void writeBox(const std::string& path)
{
    Abc::OArchive archive(path, "Calvento v1.2.3", "Tests");
    Abc::OXform xform(archive.getTop(), "XForm_of_Box");
    Abc::OPolyMesh mesh(xform, "Box");
    mesh.getSchema().set(triangleSample(0.0f));
    for (const double x : { 0.4, 0.44, 0.48 })
        xform.getSchema().set(matrixSample(x));
    xform.getSchema().setTimeSampling(Abc::TimeSampling::uniform(0.04, 0.4));
    EXPECT_TRUE(archive.close());
}

class AlembicWriterTest : public ::testing::Test
{
protected:
    QString path(const QString& name = QStringLiteral("out.abc")) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

TEST(AlembicHashes, MatchThePublishedVectors)
{
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(Abc::murmurHash3x64_128(fox.data(), fox.size()),
        (std::array<std::uint64_t, 2> { 0xe34bbc7bbc071b6cull, 0x7a433ca9c49a9347ull }));
    EXPECT_EQ(Abc::murmurHash3x64_128(nullptr, 0), (std::array<std::uint64_t, 2> { 0, 0 }));

    const std::string hello = "Hello World!!";
    const std::string song = "DAKARA ONE TWO THREE DE ARUKIDASE\nKYOU MO ASHITA MO KINOU MO KAWARANAI\nNARABA ONE TWO "
                             "THREE DE ARUKIDASE\nMAWARU SEKAI TO GYAKU MUKI DE";
    EXPECT_EQ(Abc::spookyHash128(hello.data(), hello.size(), 123, 0),
        (std::array<std::uint64_t, 2> { 0xd89b808bd353c2ecull, 0x9bede9164600e157ull }));
    EXPECT_EQ(Abc::spookyHash128(song.data(), song.size()),
        (std::array<std::uint64_t, 2> { 0xf4c773c08b934657ull, 0xe898100932d7fa1cull }));

    // Long messages take the block path; pieces hash as their concatenation.
    std::string longText;
    for (int i = 0; i < 20; ++i)
        longText += song;
    Abc::SpookyHasher pieces;
    pieces.update(longText.data(), 100);
    pieces.update(longText.data() + 100, longText.size() - 100);
    EXPECT_EQ(pieces.final(), Abc::spookyHash128(longText.data(), longText.size()));
    EXPECT_NE(
        Abc::spookyHash128(longText.data(), longText.size()), Abc::spookyHash128(longText.data(), longText.size() - 1));
}

TEST_F(AlembicWriterTest, ArchivesReadBackAsWritten)
{
    writeBox(local(path()));
    const Abc::IArchive archive(local(path()));
    ASSERT_TRUE(archive.valid());
    EXPECT_EQ(archive.getMetaData().get("_ai_Application"), "Calvento v1.2.3");
    EXPECT_EQ(archive.getMetaData().get("_ai_Description"), "Tests");
    EXPECT_FALSE(archive.getMetaData().get("_ai_DateWritten").empty());
    EXPECT_FALSE(archive.getMetaData().get("_ai_AlembicVersion").empty());
    EXPECT_EQ(archive.libraryVersion(), Abc::OArchive::kLibraryVersion);
    ASSERT_EQ(archive.getNumTimeSamplings(), 2u);
    EXPECT_EQ(archive.getTimeSampling(0)->getSampleTime(3), 3.0) << "sampling 0 is the identity";

    const Abc::IObject xform = archive.getTop().getChild(0);
    EXPECT_EQ(xform.getFullName(), "/XForm_of_Box");
    EXPECT_TRUE(Abc::IXformSchema::matches(xform.getHeader().metaData));
    EXPECT_EQ(xform.getHeader().metaData.get("schemaObjTitle"), "AbcGeom_Xform_v3:.xform");
    const Abc::IXformSchema schema(xform);
    ASSERT_EQ(schema.getNumSamples(), 3u);
    const double times[] = { 0.4, 0.44, 0.48 };
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(schema.getTimeSampling()->getSampleTime(i), times[i], 1e-12);
        Abc::XformSample sample;
        schema.get(sample, Abc::ISampleSelector(i));
        ASSERT_EQ(sample.ops.size(), 1u);
        EXPECT_EQ(sample.ops[0].type, Abc::XformOp::Matrix);
        EXPECT_EQ(sample.getTranslation()[0], times[i]);
        EXPECT_TRUE(sample.inheritsXforms);
    }
    const Abc::IProperty xformProps = xform.getProperties().getProperty(".xform");
    const Abc::IProperty ops = xformProps.getProperty(".ops");
    EXPECT_EQ(ops.getNumSamples(), 3u);
    EXPECT_EQ(ops.header().lastChangedIndex, 0u) << "constant operations are stored once";
    EXPECT_EQ(xformProps.getProperty("isNotConstantIdentity").read<std::uint8_t>(0), std::vector<std::uint8_t> { 1 });
    EXPECT_EQ(xformProps.getProperty(".animChans").read<std::uint32_t>(0), std::vector<std::uint32_t> { 12 })
        << "only the x translation moves";

    const Abc::IObject mesh = xform.getChild(0);
    EXPECT_EQ(mesh.getFullName(), "/XForm_of_Box/Box");
    const Abc::IPolyMeshSchema meshSchema(mesh);
    ASSERT_TRUE(meshSchema.valid());
    EXPECT_EQ(meshSchema.getNumSamples(), 1u);
    EXPECT_EQ(meshSchema.getTimeSampling()->getSampleTime(1), 1.0) << "the mesh keeps sampling 0";
    Abc::IPolyMeshSchema::Sample sample;
    meshSchema.get(sample);
    const Abc::OPolyMeshSchema::Sample written = triangleSample(0.0f);
    EXPECT_EQ(*sample.positions, written.positions);
    EXPECT_EQ(*sample.faceIndices, written.faceIndices);
    EXPECT_EQ(*sample.faceCounts, written.faceCounts);
    ASSERT_TRUE(sample.normals && sample.uvs);
    EXPECT_EQ(*sample.normals, *written.normals);
    EXPECT_EQ(*sample.uvs, *written.uvs);
    const Abc::IProperty geom = mesh.getProperties().getProperty(".geom");
    EXPECT_EQ(geom.getProperty("N").header().metaData.get("geoScope"), "fvr");
    EXPECT_EQ(geom.getProperty(".selfBnds").read<double>(0), (std::vector<double> { 0, 0, 0, 1, 2, 0 }))
        << "the box of the points";
}

TEST_F(AlembicWriterTest, TriangleMeshesAreWrittenOneFacePerTriangleWithCornerValues)
{
    IndexedTriMesh mesh;
    mesh.appendQuad(0, 1, 2, 3);
    mesh.resize(4, mesh.getNumTriangles());
    for (std::uint32_t v = 0; v < 4; ++v) {
        mesh.getPositions()[v] = vec3f(static_cast<float>(v), 0.0f, 1.0f);
        mesh.getNormals()[v] = vec3f(0.0f, static_cast<float>(v), 0.0f);
    }
    const std::vector<TriangleIndexed> triangles = mesh.getTriangles();
    ASSERT_EQ(triangles.size(), 2u);
    for (const bool texCoords : { false, true }) {
        mesh.setHasTexCoordBuffer(texCoords);
        if (texCoords)
            for (std::uint32_t v = 0; v < 4; ++v)
                mesh.getTexCoords()[v] = vec3f(0.5f * static_cast<float>(v), 1.0f, 0.0f);
        {
            Abc::OArchive archive(local(path()), "a", "d");
            Abc::OPolyMesh plain(archive.getTop(), "plain");
            Abc::OPolyMesh flipped(archive.getTop(), "flipped");
            AlembicInterface::writeTriMeshToPolymesh(mesh, plain, false);
            AlembicInterface::writeTriMeshToPolymesh(mesh, flipped, true);
        }
        for (const bool flip : { false, true }) {
            SCOPED_TRACE(testing::Message() << "flip " << flip << ", texture coordinates " << texCoords);
            AlembicInterface::IPolyMeshSamplePtrs sample;
            AlembicInterface::getSample(
                Abc::IPolyMeshSchema(AlembicInterface::getIObject(path(), flip ? "flipped" : "plain")), sample,
                Abc::ISampleSelector(0));
            EXPECT_EQ(*sample.faceCounts, std::vector<std::int32_t>(2, 3));
            ASSERT_EQ(sample.faceIndices->size(), 6u);
            ASSERT_EQ(sample.normals->size(), 6u);
            ASSERT_EQ(sample.uvs->size(), 6u);
            EXPECT_EQ(sample.positions->size(), 4u);
            for (std::size_t t = 0; t < 2; ++t) {
                const std::uint32_t v[3] = { triangles[t].first, triangles[t].second, triangles[t].third };
                const std::size_t order[3] = { 0, flip ? 2u : 1u, flip ? 1u : 2u };
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::size_t corner = 3 * t + order[k];
                    EXPECT_EQ((*sample.faceIndices)[corner], static_cast<std::int32_t>(v[k]));
                    EXPECT_EQ((*sample.normals)[corner], mesh.getNormals()[v[k]]);
                    EXPECT_EQ((*sample.uvs)[corner][0], texCoords ? 0.5f * static_cast<float>(v[k]) : 0.0f);
                }
            }
            // Read back with the same flip, the triangles come back as they were.
            IndexedTriMesh read;
            AlembicInterface::polyMeshSampleToTriMesh(sample, read, flip);
            EXPECT_EQ(read.getTriangles(), triangles);
            EXPECT_TRUE(read.hasTexCoordBuffer());
        }
    }
}

TEST_F(AlembicWriterTest, TransformSamplesAreReadByIndexAndByTime)
{
    writeBox(local(path()));
    const Abc::IObject xform = AlembicInterface::getIObject(path(), "XForm_of_Box");
    const struct
    {
        std::int32_t index;
        double x;
    } samples[] = { { -1, 0.4 }, { 0, 0.4 }, { 1, 0.44 }, { 2, 0.48 }, { 9, 0.48 } };
    for (const auto& c : samples) {
        const AlembicInterface::Transform t = AlembicInterface::getTransformAtSample(xform, c.index);
        EXPECT_EQ(t.position[0], c.x) << c.index;
        EXPECT_EQ(t.scale, Math::vec3d(1.0, 1.0, 1.0));
    }
    const struct
    {
        double time;
        double x;
    } times[] = { { 0.0, 0.4 }, { 0.42, 0.42 }, { 0.48, 0.48 }, { 5.0, 0.48 } };
    for (const auto& c : times)
        EXPECT_NEAR(AlembicInterface::getTransformAtT(xform, c.time, true).position[0], c.x, 1e-12) << c.time;
    EXPECT_EQ(AlembicInterface::getTransform(xform, 0.4, 0.04, true).angularVelocity, Math::vec3d(0.0, 0.0, 0.0));
    const AlembicInterface::Transform mesh
        = AlembicInterface::getTransformAtSample(AlembicInterface::getIObject(path(), "XForm_of_Box/Box"), 1);
    EXPECT_EQ(mesh.scale, Math::vec3d(0.0, 0.0, 0.0)) << "a mesh is no transform";
}

TEST_F(AlembicWriterTest, RepeatedSamplesAreStoredOnceAndReadBackInPlace)
{
    // The heights of a mesh's samples: runs of repeats at the start, inside and at the end.
    const std::vector<std::vector<float>> cases {
        { 0 },
        { 0, 0, 0 },
        { 0, 1 },
        { 0, 0, 1, 1, 0, 2, 2 },
        { 0, 1, 1, 1, 2 },
    };
    for (const std::vector<float>& heights : cases) {
        SCOPED_TRACE(heights.size());
        {
            Abc::OArchive archive(local(path()), "a", "d");
            Abc::OPolyMesh mesh(archive.getTop(), "m");
            for (const float z : heights)
                mesh.getSchema().set(triangleSample(z));
            mesh.getSchema().setTimeSampling(Abc::TimeSampling::uniform(0.5, 0.0));
        }
        const Abc::IPolyMeshSchema schema(AlembicInterface::getIObject(path(), "m"));
        ASSERT_EQ(schema.getNumSamples(), heights.size());
        for (std::size_t i = 0; i < heights.size(); ++i) {
            Abc::IPolyMeshSchema::Sample sample;
            schema.get(sample, Abc::ISampleSelector(static_cast<std::int64_t>(i)));
            EXPECT_EQ((*sample.positions)[0][2], heights[i]) << "sample " << i;
        }
        EXPECT_EQ(schema.positionsProperty().header().timeSamplingIndex, 1u);
        EXPECT_EQ(AlembicInterface::getIObject(path(), "m")
                      .getProperties()
                      .getProperty(".geom")
                      .getProperty(".faceIndices")
                      .header()
                      .lastChangedIndex,
            0u)
            << "unchanged topology is stored once";
    }
}

TEST_F(AlembicWriterTest, NamesTakenOrNotAllowedAreRefused)
{
    Abc::OArchive archive(local(path()), "a", "d");
    Abc::OXform first(archive.getTop(), "Box");
    for (const char* name : { "Box", "", "a/b" })
        EXPECT_THROW(Abc::OXform(archive.getTop(), name), Abc::Exception) << name;
    EXPECT_NO_THROW(Abc::OPolyMesh(first, "Box")) << "the same name below another object";
    EXPECT_THROW(Abc::OObject(Abc::OObject(), "x"), Abc::Exception);
    Abc::XformOp bad;
    bad.type = Abc::XformOp::Translate;
    bad.values = { 1.0 };
    Abc::XformSample sample;
    sample.ops.push_back(bad);
    EXPECT_THROW(first.getSchema().set(sample), Abc::Exception);
    first.getSchema().set(matrixSample(1.0));
    Abc::XformSample translate;
    translate.ops.push_back({ Abc::XformOp::Translate, 0, { 1.0, 2.0, 3.0 } });
    EXPECT_THROW(first.getSchema().set(translate), Abc::Exception) << "operations that change";
    EXPECT_THROW(first.getSchema().setTimeSampling(7u), Abc::Exception);
    ASSERT_TRUE(archive.close());
    EXPECT_THROW(Abc::OXform(archive.getTop(), "late"), Abc::Exception) << "a closed archive";
}

TEST_F(AlembicWriterTest, AnUnfinishedArchiveLeavesTheFileAsItWas)
{
    QFile old(path());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("saved");
    old.close();
    const auto content = [&] {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    try {
        Abc::OArchive archive(local(path()), "a", "d");
        Abc::OXform xform(archive.getTop(), "Box");
        xform.getSchema().set(matrixSample(1.0));
        Abc::OXform again(archive.getTop(), "Box");
        ADD_FAILURE() << "a repeated name was taken";
    } catch (const Abc::Exception&) { }
    EXPECT_EQ(content(), QByteArray("saved"));
    {
        Abc::OArchive archive(local(path()), "a", "d");
        archive.discard();
    }
    EXPECT_EQ(content(), QByteArray("saved"));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { "out.abc" }) << "no temporary file is left";

    writeBox(local(path()));
    EXPECT_TRUE(AlembicInterface::getIObject(path(), "/XForm_of_Box/Box").valid());
    EXPECT_THROW(Abc::OArchive(local(m_dir.filePath("missing/out.abc")), "a", "d"), Abc::Exception);
}

TEST_F(AlembicWriterTest, DamagedCopiesOfAWrittenArchiveNeverBreakTheReader)
{
    writeBox(local(path()));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    const QString damaged = path(QStringLiteral("damaged.abc"));
    const auto readAll = [&] {
        const Abc::IObject mesh = AlembicInterface::getIObject(damaged, "/XForm_of_Box/Box");
        try {
            AlembicInterface::IPolyMeshSamplePtrs sample;
            AlembicInterface::getSample(Abc::IPolyMeshSchema(mesh), sample, Abc::ISampleSelector(0));
            IndexedTriMesh tri;
            AlembicInterface::polyMeshSampleToTriMesh(sample, tri, true);
            AlembicInterface::getTransform(mesh.getParent(), 0.42, 0.04, true);
            AlembicInterface::getTransformAtSample(mesh.getParent(), 2);
        } catch (const Abc::Exception&) { }
        return mesh.valid();
    };
    const auto put = [&](const QByteArray& content) {
        QFile out(damaged);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size();
    };
    Merix::Test::MessageCapture capture;
    // Strides prime to the field widths keep the run short under the sanitizers and still meet every field kind.
    for (int size = 0; size < bytes.size(); size += size < 32 ? 1 : 7) {
        ASSERT_TRUE(put(bytes.left(size)));
        EXPECT_FALSE(readAll()) << "cut at " << size;
    }
    for (int at = 0; at < bytes.size(); at += 11) {
        QByteArray flipped = bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ (0x81 << (at % 3)));
        ASSERT_TRUE(put(flipped));
        readAll();
    }
}

TEST_F(AlembicWriterTest, FileNamesBeyondLatin1RoundTrip)
{
    const QString name = path(QStringLiteral("Flüssigkeit €.abc"));
    writeBox(local(name));
    EXPECT_TRUE(QFile::exists(name));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { "Flüssigkeit €.abc" });
    EXPECT_TRUE(AlembicInterface::getIObject(name, "/XForm_of_Box/Box").valid());
}

} // namespace Merix::Core::AlembicWriterTests
