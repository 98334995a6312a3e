// The Alembic reader: the Ogawa layout, object paths, time samplings, poly-mesh and transform samples, and
// damaged archives.

#include "common/message_capture.h"
#include "core/geometry/alembic/alembic_interface.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/rigid_frame_cache.h"
#include "core/utility/math/rotation_utils.h"
#include "io/alembic_test_writer.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace Merix::Core::AlembicReaderTests {

using Math::vec3d;
using Math::vec3f;
using Test::AbcTestArchive;
using Test::AbcTestMesh;
using Test::AbcTestObject;
using Test::MessageCapture;

class AlembicReaderTest : public ::testing::Test
{
protected:
    QString write(const AbcTestArchive& archive, const QString& name = QStringLiteral("scene.abc"))
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(archive.write(path));
        return path;
    }

    /// A transform "xf" translating by (1, 2, 3) per second over three samples, holding a quad mesh "mesh".
    static AbcTestArchive paddle()
    {
        AbcTestArchive archive;
        archive.timeSamplings.push_back({ 1.0, { 0.0 } });
        AbcTestObject mesh = AbcTestObject::polyMesh("mesh", { Merix::Test::unitQuad() }, 1);
        archive.objects.push_back(AbcTestObject::xform("xf", { AbcTestObject::kTranslate },
            { { 0.0, 0.0, 0.0 }, { 1.0, 2.0, 3.0 }, { 2.0, 4.0, 6.0 } }, 1, { mesh }));
        archive.objects.push_back(AbcTestObject::plain("other"));
        return archive;
    }

    QTemporaryDir m_dir;
};

std::vector<unsigned char> u64(std::uint64_t v)
{
    std::vector<unsigned char> b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}

std::vector<unsigned char> u32(std::uint32_t v)
{
    std::vector<unsigned char> b;
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}

TEST_F(AlembicReaderTest, TheWriterLaysOutASmallArchiveAsTheTableSays)
{
    AbcTestArchive archive;
    archive.objects.push_back(AbcTestObject::plain("a"));
    constexpr std::uint64_t D = 0x8000000000000000ull;
    // Offset: what lies there.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> table {
        { "0: magic, frozen, version 1", { 'O', 'g', 'a', 'w', 'a', 0xff, 0, 1 } },
        { "8: root group offset", u64(246) },
        { "16: archive version data", u64(4) },
        { "24", u32(0) },
        { "28: library version data", u64(4) },
        { "36", u32(10709) },
        { "40: properties of the top object: one empty header block", u64(1) },
        { "48", u64(D) },
        { "56: properties of a", u64(1) },
        { "64", u64(D) },
        { "72: child headers of a: the hashes only", u64(32) },
        { "80", std::vector<unsigned char>(32, 0) },
        { "112: object a: properties, headers", u64(2) },
        { "120", u64(56) },
        { "128", u64(72 | D) },
        { "136: child headers of the top: name, metadata index 0, hashes", u64(38) },
        { "144", u32(1) },
        { "148", { 'a', 0 } },
        { "150", std::vector<unsigned char>(32, 0) },
        { "182: top object: properties, a, headers", u64(3) },
        { "190", u64(40) },
        { "198", u64(112) },
        { "206", u64(136 | D) },
        { "214: time samplings: one uniform", u64(24) },
        { "222", u32(0) },
        { "226", u64(0x3ff0000000000000ull) },
        { "234", u32(1) },
        { "238", u64(0) },
        { "246: root: versions, top, metadata, samplings, indexed metadata", u64(6) },
        { "254", u64(16 | D) },
        { "262", u64(28 | D) },
        { "270", u64(182) },
        { "278", u64(D) },
        { "286", u64(214 | D) },
        { "294", u64(D) },
    };
    std::vector<unsigned char> expected;
    for (const auto& [where, bytes] : table) {
        EXPECT_EQ(std::to_string(expected.size()), std::string(where).substr(0, std::string(where).find(':')));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    const std::vector<unsigned char> actual = archive.bytes();
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "the first difference is at byte " << i << ": " << int(actual[i]) << " for "
                          << int(expected[i]);
            break;
        }

    const Abc::IObject top = AlembicInterface::getTopObject(write(archive));
    ASSERT_TRUE(top.valid());
    EXPECT_EQ(top.getName(), "ABC");
    ASSERT_EQ(top.getNumChildren(), 1u);
    EXPECT_EQ(top.getChild(0).getFullName(), "/a");
    EXPECT_FALSE(top.getChild(1).valid());
}

TEST_F(AlembicReaderTest, PathsFindObjectsWhateverTheSeparators)
{
    const QString path = write(paddle());
    const struct
    {
        const char* objectPath;
        const char* fullName; // empty: the empty object
    } cases[] = {
        { "/xf/mesh", "/xf/mesh" },
        { "xf/mesh/", "/xf/mesh" },
        { "//xf//mesh", "/xf/mesh" },
        { "/XF/mesh", "" },
        { "/xf/mesh/deeper", "" },
        { "/other", "/other" },
        { "", "" },
        { "/", "/" },
    };
    MessageCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectPath);
        const Abc::IObject object = AlembicInterface::getIObject(path, QString::fromUtf8(c.objectPath));
        EXPECT_EQ(object.valid(), *c.fullName != 0);
        if (object.valid()) {
            EXPECT_EQ(object.getFullName(), c.fullName);
        }
    }
    const Abc::IObject mesh = AlembicInterface::getIObject(path, "/xf/mesh");
    EXPECT_EQ(mesh.getParent().getName(), "xf");
    EXPECT_FALSE(mesh.getParent().getParent().getParent().valid());
    EXPECT_TRUE(Abc::IPolyMeshSchema::matches(mesh.getHeader().metaData));
    EXPECT_FALSE(Abc::IXformSchema::matches(mesh.getHeader().metaData));
    EXPECT_TRUE(Abc::IXformSchema::matches(mesh.getParent().getHeader().metaData));
    EXPECT_EQ(AlembicInterface::findObject("", mesh).getFullName(), "/xf/mesh");
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(AlembicReaderTest, MissingFilesAreSilentAndOtherFilesCannotBeLoaded)
{
    MessageCapture capture;
    EXPECT_FALSE(AlembicInterface::getTopObject(m_dir.filePath("missing.abc")).valid());
    EXPECT_TRUE(capture.messages().empty());

    const QString other = m_dir.filePath("other.abc");
    ASSERT_TRUE(
        Merix::Test::writeBytes(other, { 0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
    EXPECT_FALSE(AlembicInterface::getIObject(other, "/xf").valid());
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { "Cannot load \"" + other + "\"" });

    // An archive whose writer never finished is not frozen.
    capture.clear();
    std::vector<unsigned char> bytes = paddle().bytes();
    bytes[5] = 0;
    ASSERT_TRUE(Merix::Test::writeBytes(other, bytes));
    EXPECT_FALSE(AlembicInterface::getTopObject(other).valid());
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}

TEST_F(AlembicReaderTest, TruncatedFlippedAndSelfContainingArchivesAreRefused)
{
    const std::vector<unsigned char> bytes = paddle().bytes();
    const QString path = m_dir.filePath("damaged.abc");
    MessageCapture capture;
    // Reads everything the solids read, catching what a damaged sample raises.
    const auto readAll = [&](const QString& file) {
        const Abc::IObject mesh = AlembicInterface::getIObject(file, "/xf/mesh");
        try {
            const Abc::IPolyMeshSchema schema(mesh);
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(schema.getNumSamples()); ++i) {
                AlembicInterface::IPolyMeshSamplePtrs sample;
                AlembicInterface::getSample(schema, sample, Abc::ISampleSelector(i));
                IndexedTriMesh tri;
                AlembicInterface::polyMeshSampleToTriMesh(sample, tri, true);
            }
            AlembicInterface::getTransform(mesh.getParent(), 0.5, 0.5, true);
        } catch (const Abc::Exception&) { }
        return mesh.valid();
    };
    // Every few bytes keeps the run short under the sanitizers; the strides meet every field kind.
    for (std::size_t size = 0; size < bytes.size(); size += size < 24 ? 1 : 11) {
        ASSERT_TRUE(Merix::Test::writeBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + size)));
        EXPECT_FALSE(readAll(path)) << "cut at " << size;
    }
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
        std::vector<unsigned char> flipped = bytes;
        flipped[at] ^= static_cast<unsigned char>(0x81u << (at % 3));
        ASSERT_TRUE(Merix::Test::writeBytes(path, flipped));
        readAll(path);
    }
    capture.clear();

    // The root group names itself as the top object's group.
    std::vector<unsigned char> looped = bytes;
    std::uint64_t root = 0;
    for (int i = 15; i >= 8; --i)
        root = (root << 8) | looped[static_cast<std::size_t>(i)];
    for (int i = 0; i < 8; ++i)
        looped[root + 8 + 2 * 8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(root >> (8 * i));
    ASSERT_TRUE(Merix::Test::writeBytes(path, looped));
    EXPECT_FALSE(AlembicInterface::getTopObject(path).valid());
    ASSERT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).front().contains("a group that contains itself"));
}

TEST_F(AlembicReaderTest, NestingDeeperThanTheBoundIsRefused)
{
    AbcTestObject deepest = AbcTestObject::plain("leaf");
    for (int depth = 0; depth < Abc::IArchive::kMaxDepth; ++depth)
        deepest = AbcTestObject::plain("n", { deepest });
    AbcTestArchive archive;
    archive.objects.push_back(deepest);
    MessageCapture capture;
    EXPECT_FALSE(AlembicInterface::getTopObject(write(archive)).valid());
    ASSERT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).front().contains("nested too deeply"));
}

TEST(AlembicTimeSampling, SampleTimesAndFloorIndicesOfTheThreeKinds)
{
    const Abc::TimeSampling uniform = Abc::TimeSampling::uniform(0.5, 1.0);
    const Abc::TimeSampling cyclic(1.0, { 0.0, 0.25 });
    const Abc::TimeSampling acyclic = Abc::TimeSampling::acyclic({ 0.0, 0.1, 1.0 });
    EXPECT_EQ(uniform.kind(), Abc::TimeSampling::Kind::Uniform);
    EXPECT_EQ(cyclic.kind(), Abc::TimeSampling::Kind::Cyclic);
    EXPECT_EQ(acyclic.kind(), Abc::TimeSampling::Kind::Acyclic);
    const struct
    {
        const Abc::TimeSampling* sampling;
        std::int64_t index;
        double time;
    } times[] = {
        { &uniform, 0, 1.0 },
        { &uniform, 3, 2.5 },
        { &cyclic, 1, 0.25 },
        { &cyclic, 2, 1.0 },
        { &cyclic, 5, 2.25 },
        { &acyclic, 2, 1.0 },
        { &acyclic, 7, 1.0 },
    };
    for (const auto& c : times)
        EXPECT_DOUBLE_EQ(c.sampling->getSampleTime(c.index), c.time) << c.index;
    const struct
    {
        const Abc::TimeSampling* sampling;
        double time;
        std::int64_t samples;
        std::int64_t floor;
    } floors[] = {
        { &uniform, 0.0, 4, 0 },
        { &uniform, 1.0, 4, 0 },
        { &uniform, 1.74, 4, 1 },
        { &uniform, 2.0, 4, 2 },
        { &uniform, 9.0, 4, 3 },
        { &uniform, 9.0, 0, 0 },
        { &cyclic, 1.1, 6, 2 },
        { &cyclic, 1.25, 6, 3 },
        { &acyclic, 0.5, 3, 1 },
        { &acyclic, 1.0, 3, 2 },
    };
    for (const auto& c : floors) {
        SCOPED_TRACE(c.time);
        const auto [index, time] = c.sampling->getFloorIndex(c.time, c.samples);
        EXPECT_EQ(index, c.floor);
        EXPECT_DOUBLE_EQ(time, c.sampling->getSampleTime(c.floor));
    }
}

TEST_F(AlembicReaderTest, ArchivesKeepTheirSamplingsAndConstantTopologyIsStoredOnce)
{
    AbcTestArchive archive = paddle();
    archive.timeSamplings.push_back(Merix::Test::AbcTestTimeSampling { 2.0, { 0.0, 0.5 } });
    archive.timeSamplings.push_back(
        Merix::Test::AbcTestTimeSampling { Abc::TimeSampling::kAcyclicTimePerCycle, { 0.0, 3.0 } });
    archive.metaData = "_ai_Application=test";
    std::vector<AbcTestMesh> samples;
    for (int k = 0; k < 4; ++k)
        samples.push_back(Merix::Test::unitQuad(vec3f(0.0f, 0.0f, k == 3 ? 2.0f : static_cast<float>(k))));
    archive.objects.push_back(AbcTestObject::polyMesh("moving", samples, 3));
    const Abc::IArchive reader(write(archive).toStdString());
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(reader.archiveVersion(), 0);
    EXPECT_EQ(reader.libraryVersion(), 10709);
    EXPECT_EQ(reader.getMetaData().get("_ai_Application"), "test");
    ASSERT_EQ(reader.getNumTimeSamplings(), 4u);
    EXPECT_EQ(reader.getTimeSampling(2)->kind(), Abc::TimeSampling::Kind::Cyclic);
    EXPECT_EQ(reader.getTimeSampling(3)->kind(), Abc::TimeSampling::Kind::Acyclic);

    const Abc::IPolyMeshSchema schema(reader.getTop().getChild(2));
    ASSERT_TRUE(schema.valid());
    EXPECT_EQ(schema.getNumSamples(), 4u);
    EXPECT_EQ(schema.getTimeSampling()->storedTimes(), (std::vector<double> { 0.0, 3.0 }));
    EXPECT_EQ(schema.positionsProperty().header().metaData.get("interpretation"), "point");
    const Abc::IProperty counts
        = reader.getTop().getChild(2).getProperties().getProperty(".geom").getProperty(".faceCounts");
    EXPECT_EQ(counts.header().firstChangedIndex, 0u) << "one quad in every sample: stored once";
    for (std::int64_t i = -1; i < 6; ++i) {
        Abc::IPolyMeshSchema::Sample sample;
        schema.get(sample, Abc::ISampleSelector(i));
        const float z = i <= 0 ? 0.0f : (i >= 3 ? 2.0f : static_cast<float>(i));
        ASSERT_EQ(sample.positions->size(), 4u);
        EXPECT_EQ((*sample.positions)[2], vec3f(1.0f, 1.0f, z)) << i;
        EXPECT_EQ(*sample.faceCounts, (std::vector<std::int32_t> { 4 }));
    }
}

TEST(AlembicMeshConversion, TrianglesAndQuadsBecomeTrianglesOthersAreSkipped)
{
    AlembicInterface::IPolyMeshSamplePtrs sample;
    std::vector<vec3f> points;
    for (int i = 0; i < 9; ++i)
        points.emplace_back(static_cast<float>(i % 3), static_cast<float>(i / 3), 0.0f);
    sample.positions = std::make_shared<const std::vector<vec3f>>(points);
    // A pentagon, a triangle and a quad.
    sample.faceIndices = std::make_shared<const std::vector<std::int32_t>>(
        std::vector<std::int32_t> { 0, 1, 2, 5, 4, 3, 4, 7, 4, 5, 8, 7 });
    sample.faceCounts = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t> { 5, 3, 4 });
    const struct
    {
        bool flip;
        std::vector<TriangleIndexed> triangles;
    } cases[] = {
        { false, { { 3, 4, 7 }, { 4, 5, 8 }, { 4, 8, 7 } } },
        { true, { { 3, 7, 4 }, { 4, 8, 5 }, { 4, 7, 8 } } },
    };
    for (const auto& c : cases) {
        IndexedTriMesh mesh;
        AlembicInterface::polyMeshSampleToTriMesh(sample, mesh, c.flip);
        EXPECT_EQ(mesh.getTriangles(), c.triangles);
        ASSERT_EQ(mesh.getNumVertices(), 9u);
        EXPECT_EQ(mesh.getPositions()[8], vec3f(2.0f, 2.0f, 0.0f));
        EXPECT_FALSE(mesh.hasTexCoordBuffer());
        // Recomputed normals of the flat mesh point along z.
        EXPECT_NEAR(std::abs(mesh.getNormals()[4][2]), 1.0f, 1e-6f);
    }

    // Faces the file cannot back are skipped with one warning; a negative count ends the walk.
    const struct
    {
        std::vector<std::int32_t> indices;
        std::vector<std::int32_t> counts;
        std::vector<TriangleIndexed> triangles;
    } bad[] = {
        { { 0, 1, 9, 0, 1, 2 }, { 3, 3 }, { { 0, 1, 2 } } },
        { { 0, 1, -1, 0, 1, 2, 3, 4, 5 }, { 3, 3, 3 }, { { 0, 1, 2 }, { 3, 4, 5 } } },
        { { 0, 1, 2 }, { 4 }, {} },
        { { 0, 1, 2 }, { 3, 4, 3 }, { { 0, 1, 2 } } },
        { { 0, 1, 2, 3, 4, 5 }, { 3, -3, 3 }, { { 0, 1, 2 } } },
    };
    for (const auto& b : bad) {
        sample.faceIndices = std::make_shared<const std::vector<std::int32_t>>(b.indices);
        sample.faceCounts = std::make_shared<const std::vector<std::int32_t>>(b.counts);
        IndexedTriMesh mesh;
        MessageCapture capture;
        AlembicInterface::polyMeshSampleToTriMesh(sample, mesh, false);
        EXPECT_EQ(mesh.getTriangles(), b.triangles);
        EXPECT_EQ(mesh.getNumVertices(), 9u);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    }
}

/// A sample of the points (0..3 along x) with the given faces, per-corner normals and UVs.
AlembicInterface::IPolyMeshSamplePtrs cornerSample(std::vector<std::int32_t> indices, std::vector<std::int32_t> counts,
    const std::vector<vec3f>* normals, const std::vector<Math::vec2f>* uvs)
{
    AlembicInterface::IPolyMeshSamplePtrs sample;
    sample.positions = std::make_shared<const std::vector<vec3f>>(std::vector<vec3f> { vec3f(0.0f, 0.0f, 0.0f),
        vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f), vec3f(9.0f, 9.0f, 9.0f) });
    sample.faceIndices = std::make_shared<const std::vector<std::int32_t>>(std::move(indices));
    sample.faceCounts = std::make_shared<const std::vector<std::int32_t>>(std::move(counts));
    if (normals)
        sample.normals = std::make_shared<const std::vector<vec3f>>(*normals);
    if (uvs)
        sample.uvs = std::make_shared<const std::vector<Math::vec2f>>(*uvs);
    return sample;
}

TEST(AlembicMeshConversion, VerticesTakeTheNormalAndUvOfTheirLastCorner)
{
    // Two triangles sharing 0 and 2; a pentagon after them lends nothing.
    const std::vector<std::int32_t> indices { 0, 1, 2, 0, 2, 3, 0, 1, 2, 3, 4 };
    const std::vector<std::int32_t> counts { 3, 3, 5 };
    std::vector<vec3f> normals;
    std::vector<Math::vec2f> uvs;
    for (int corner = 0; corner < 11; ++corner) {
        normals.emplace_back(0.0f, 0.0f, 1.0f + static_cast<float>(corner));
        uvs.emplace_back(static_cast<float>(corner), 0.5f);
    }
    IndexedTriMesh mesh;
    AlembicInterface::polyMeshSampleToTriMesh(cornerSample(indices, counts, &normals, &uvs), mesh, false);
    ASSERT_EQ(mesh.getNumVertices(), 5u);
    ASSERT_TRUE(mesh.hasTexCoordBuffer());
    // Vertex: its last corner among the triangles (vertex 4 is held by none: corner 0).
    const int corner[] = { 3, 1, 4, 5, 0 };
    for (int v = 0; v < 5; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(mesh.getNormals()[v], normals[static_cast<std::size_t>(corner[v])]);
        EXPECT_EQ(mesh.getTexCoords()[v][0], static_cast<float>(corner[v]));
        EXPECT_EQ(mesh.getTexCoords()[v][1], 0.5f);
    }

    // Normals are kept only when every vertex has a usable one; UVs too short leave the column as it is.
    std::vector<vec3f> oneZero = normals;
    oneZero[4] = vec3f(0.0f, 0.0f, 0.0f);
    const std::vector<vec3f> tooShort(normals.begin(), normals.begin() + 5);
    const std::vector<Math::vec2f> shortUvs(uvs.begin(), uvs.begin() + 5);
    const std::vector<Math::vec2f> emptyUvs;
    const struct
    {
        const char* what;
        const std::vector<vec3f>* normals;
        const std::vector<Math::vec2f>* uvs;
        bool texCoords;
    } cases[] = {
        { "a zero normal", &oneZero, nullptr, false },
        { "normals short of the corners", &tooShort, &shortUvs, true },
        { "no normals, empty UVs", nullptr, &emptyUvs, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndexedTriMesh converted;
        AlembicInterface::polyMeshSampleToTriMesh(cornerSample(indices, counts, c.normals, c.uvs), converted, false);
        EXPECT_EQ(converted.hasTexCoordBuffer(), c.texCoords);
        // Recomputed: the flat triangles face along z with unit length.
        EXPECT_NEAR(std::abs(converted.getNormals()[1][2]), 1.0f, 1e-6f);
        if (c.texCoords) {
            EXPECT_EQ(converted.getTexCoords()[1][0], 0.0f) << "left as it was";
        }
    }
}

TEST_F(AlembicReaderTest, NormalsAndUvsAreReadPlainOrIndexedAndExpandedPerCorner)
{
    AbcTestMesh plain = Merix::Test::unitQuad();
    plain.normals = { vec3f(0, 0, 1), vec3f(0, 0, 2), vec3f(0, 0, 3), vec3f(0, 0, 4) };
    plain.uvs = { Math::vec2f(0, 0), Math::vec2f(1, 0), Math::vec2f(1, 1), Math::vec2f(0, 1) };
    AbcTestMesh indexed = Merix::Test::unitQuad();
    indexed.normals = { vec3f(0, 0, 1), vec3f(0, 0, 2) };
    indexed.normalIndices = { 1, 1, 0, 1 };
    indexed.uvs = { Math::vec2f(0.5f, 0.5f) };
    indexed.uvIndices = { 0, 0, 0, 0 };
    AbcTestMesh pastValues = indexed;
    pastValues.normalIndices = { 0, 1, 2, 0 };
    pastValues.uvIndices = { 0, 0, 0, 7 };
    AbcTestArchive archive;
    archive.objects.push_back(AbcTestObject::polyMesh("plain", { plain }, 0));
    archive.objects.push_back(AbcTestObject::polyMesh("indexed", { indexed }, 0));
    archive.objects.push_back(AbcTestObject::polyMesh("past", { pastValues }, 0));
    archive.objects.push_back(AbcTestObject::polyMesh("bare", { Merix::Test::unitQuad() }, 0));
    const QString path = write(archive);
    const auto read = [&](const char* name) {
        AlembicInterface::IPolyMeshSamplePtrs sample;
        AlembicInterface::getSample(
            Abc::IPolyMeshSchema(AlembicInterface::getIObject(path, name)), sample, Abc::ISampleSelector(0));
        return sample;
    };
    const AlembicInterface::IPolyMeshSamplePtrs p = read("plain");
    ASSERT_TRUE(p.normals && p.uvs);
    EXPECT_EQ(*p.normals, plain.normals);
    EXPECT_EQ(*p.uvs, plain.uvs);
    const AlembicInterface::IPolyMeshSamplePtrs i = read("indexed");
    ASSERT_TRUE(i.normals && i.uvs);
    EXPECT_EQ(*i.normals, (std::vector<vec3f> { vec3f(0, 0, 2), vec3f(0, 0, 2), vec3f(0, 0, 1), vec3f(0, 0, 2) }));
    EXPECT_EQ(*i.uvs, std::vector<Math::vec2f>(4, Math::vec2f(0.5f, 0.5f)));
    const AlembicInterface::IPolyMeshSamplePtrs past = read("past");
    EXPECT_FALSE(past.normals) << "indices past the values count as no normals";
    EXPECT_FALSE(past.uvs);
    IndexedTriMesh mesh;
    AlembicInterface::polyMeshSampleToTriMesh(past, mesh, false);
    EXPECT_FALSE(mesh.hasTexCoordBuffer());
    const AlembicInterface::IPolyMeshSamplePtrs bare = read("bare");
    EXPECT_FALSE(bare.normals || bare.uvs);
}

TEST_F(AlembicReaderTest, TransformOperationsComposeAndSplit)
{
    AbcTestArchive archive;
    // Translate, then rotate 90° about z, then scale: points are scaled first.
    archive.objects.push_back(
        AbcTestObject::xform("a", { AbcTestObject::kTranslate, AbcTestObject::kRotateZ, AbcTestObject::kScale },
            { { 1.0, 2.0, 3.0, 90.0, 2.0, 3.0, 4.0 } }, 0));
    archive.objects.push_back(AbcTestObject::xform(
        "b", { AbcTestObject::kRotate, AbcTestObject::kTranslate }, { { 1.0, 0.0, 0.0, 30.0, 0.0, 5.0, 0.0 } }, 0));
    const Abc::IObject top = AlembicInterface::getTopObject(write(archive));
    ASSERT_EQ(top.getNumChildren(), 2u);
    RigidFrameCache cache;
    cache.m_linearVelocity = vec3d(7.0, 7.0, 7.0);
    Abc::XformSample sample;
    Abc::IXformSchema(top.getChild(0)).get(sample);
    AlembicInterface::xFormSampleToRigidCache(sample, cache);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(cache.m_position[k], 1.0 + k, 1e-12);
        EXPECT_NEAR(cache.m_scale[k], 2.0 + k, 1e-12);
    }
    EXPECT_NEAR(cache.m_orientation[0], 0.0, 1e-9);
    EXPECT_NEAR(cache.m_orientation[1], 0.0, 1e-9);
    EXPECT_NEAR(cache.m_orientation[2], 90.0, 1e-9);
    EXPECT_EQ(cache.m_linearVelocity, vec3d(7.0, 7.0, 7.0)) << "velocities are not touched";

    // Rotating after the translation turns the translation too.
    Abc::IXformSchema(top.getChild(1)).get(sample);
    AlembicInterface::xFormSampleToRigidCache(sample, cache);
    EXPECT_NEAR(cache.m_orientation[0], 30.0, 1e-9);
    EXPECT_NEAR(cache.m_position[1], 5.0 * std::cos(M_PI / 6.0), 1e-12);
    EXPECT_NEAR(cache.m_position[2], 5.0 * std::sin(M_PI / 6.0), 1e-12);
}

TEST_F(AlembicReaderTest, TransformsAreBlendedBetweenSamplesWithRates)
{
    AbcTestArchive archive;
    archive.timeSamplings.push_back({ 1.0, { 1.0 } }); // samples at 1, 2, 3 s
    archive.objects.push_back(
        AbcTestObject::xform("xf", { AbcTestObject::kTranslate, AbcTestObject::kRotateZ, AbcTestObject::kScale },
            { { 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0 }, { 2.0, 0.0, 0.0, 90.0, 3.0, 1.0, 1.0 },
                { 2.0, 0.0, 0.0, 90.0, 3.0, 1.0, 1.0 } },
            1, { AbcTestObject::polyMesh("mesh", { Merix::Test::unitQuad() }, 0) }));
    const QString path = write(archive);
    const Abc::IObject xf = AlembicInterface::getIObject(path, "xf");
    const struct
    {
        double time;
        double x;
        double angle;
    } cases[] = { { 0.0, 0.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 1.5, 1.0, 45.0 }, { 2.0, 2.0, 90.0 }, { 7.0, 2.0, 90.0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const AlembicInterface::Transform t = AlembicInterface::getTransformAtT(xf, c.time, true);
        EXPECT_NEAR(t.position[0], c.x, 1e-12);
        EXPECT_NEAR(t.scale[0], 1.0 + c.x, 1e-12);
        const Math::eulerd e = Math::RotationUtils::eulerAnglesFromQuaternion(t.orientation);
        EXPECT_NEAR(e[2], c.angle, 1e-9);
        EXPECT_EQ(t.linearVelocity, vec3d(0.0, 0.0, 0.0));
    }
    const AlembicInterface::Transform moving = AlembicInterface::getTransform(xf, 1.0, 0.5, true);
    EXPECT_NEAR(moving.linearVelocity[0], 2.0, 1e-12);
    EXPECT_NEAR(moving.scalingVelocity[0], 2.0, 1e-12);
    EXPECT_NEAR(moving.angularVelocity[2], M_PI / 2.0 * (std::sin(M_PI / 4.0) / (M_PI / 4.0)), 1e-9)
        << "the chord of a quarter turn over half a second";
    const AlembicInterface::Transform resting = AlembicInterface::getTransform(xf, 2.0, 0.5, true);
    EXPECT_EQ(resting.angularVelocity, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(resting.linearVelocity, vec3d(0.0, 0.0, 0.0));
    const AlembicInterface::Transform zeroStep = AlembicInterface::getTransform(xf, 1.0, 0.0, true);
    EXPECT_EQ(zeroStep.linearVelocity, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(zeroStep.angularVelocity, vec3d(0.0, 0.0, 0.0));

    // A mesh is no transform: the default, with a zero scale.
    const AlembicInterface::Transform none
        = AlembicInterface::getTransformAtT(AlembicInterface::getIObject(path, "xf/mesh"), 1.5, true);
    EXPECT_EQ(none.scale, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(none.position, vec3d(0.0, 0.0, 0.0));
}

} // namespace Merix::Core::AlembicReaderTests
