#include "geometry/mesh_checks.h"
#include "geometry/mesh_file_fixture.h"

#include "common/cutting_channel.h"
#include "common/message_capture.h"
#include "core/geometry/assimp_progress_adapter.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <assimp/mesh.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3f;
using Test::expectNear;
using Test::indicesInRange;
using Test::kThreeGroups;
using Test::MessageCapture;
using Test::signedVolume;
using Test::unmatchedEdges;
using Formats = Constants::MeshExportFormats;

class MeshIoTest : public Test::MeshFileFixture
{ };

/// An ASCII PLY of the unit triangle's three vertices and the given face lines.
std::string plyWithFaces(const std::string& vertexCount, const std::vector<std::string>& faces)
{
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + vertexCount
        + "\nproperty float x\nproperty float y\nproperty float z\nelement face " + std::to_string(faces.size())
        + "\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n";
    for (const std::string& face : faces)
        text += face + "\n";
    return text;
}

/// A binary STL with one triangle facing +z.
std::string binaryStl()
{
    std::string bytes = "binary STL of one facet";
    bytes.resize(80, ' ');
    const std::uint32_t count = 1;
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    const float record[12] = { 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0 };
    bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
    bytes.append(2, '\0');
    return bytes;
}

/// Both loads of `path` end in an error (the merged mesh left empty) or in meshes whose indices lie inside them.
void expectLoadsInRangeOrRefused(const QString& path, bool triangulate)
{
    MessageCapture capture;
    IndexedTriMesh merged;
    if (merged.loadFromFile(path, triangulate))
        EXPECT_TRUE(indicesInRange(merged));
    else
        EXPECT_EQ(merged.getNumVertices(), 0u);
    try {
        const IndexedTriMeshData data(path, nullptr, triangulate);
        std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
        IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
        for (const auto& mesh : meshes)
            EXPECT_TRUE(indicesInRange(*mesh));
    } catch (const InvalidFileError&) { }
}

TEST(MeshFileTables, ListTheImportAndExportTypes)
{
    const QStringList types = IndexedTriMesh::supportedFileTypes();
    ASSERT_EQ(types.size(), 21);
    EXPECT_EQ(types.front(), "*.dae");
    EXPECT_EQ(types.back(), "*.assbin");
    EXPECT_TRUE(types.contains("*.bstl"));

    EXPECT_TRUE(IndexedTriMesh::fileTypeSupported("stl"));
    EXPECT_TRUE(IndexedTriMesh::fileTypeSupported("assbin"));
    EXPECT_FALSE(IndexedTriMesh::fileTypeSupported("STL"));
    EXPECT_FALSE(IndexedTriMesh::fileTypeSupported(".stl"));
    EXPECT_FALSE(IndexedTriMesh::fileTypeSupported(""));

    EXPECT_EQ(IndexedTriMesh::getDialogFileTypeFilter(),
        "Any Mesh Files (*.dae *.blend *.3ds *.ase *.obj *.ifc *.xgl *.zgl *.ply *.dxf *.lwo *.lws *.lxo *.stl "
        "*.bstl *.x *.ac *.ms3d *.cob *.scn *.assbin);;Collada (*.dae);;Blender 3D (*.blend);;3ds Max 3DS "
        "(*.3ds);;3ds Max ASE (*.ase);;Wavefront Object (*.obj);;Industry Foundation Classes (IFC/Step) "
        "(*.ifc);;XGL (*.xgl);;XGL (*.zgl);;Stanford Polygon Library (*.ply);;AutoCAD DXF (*.dxf);;LightWave "
        "(*.lwo);;LightWave Scene (*.lws);;Modo (*.lxo);;Stereolithography (*.stl);;Stereolithography binary "
        "(*.bstl);;DirectX X (*.x);;AC3D (*.ac);;Milkshape 3D (*.ms3d);;TrueSpace (*.cob);;TrueSpace "
        "(*.scn);;AssBin (*.assbin)");

    const std::pair<Formats, const char*> extensions[] = { { Formats::Obj, ".obj" }, { Formats::Ply_Ascii, ".ply" },
        { Formats::Ply_Binary, ".ply" }, { Formats::Collada, ".dae" }, { Formats::AssBin, ".assbin" } };
    for (const auto& [format, extension] : extensions)
        EXPECT_EQ(IndexedTriMesh::getExportFormatFileExtension(format), extension);
    EXPECT_EQ(IndexedTriMesh::supportedExportFormatsAssimpName(),
        (std::vector<QString> { "obj", "ply", "plyb", "collada", "assbin" }));

    // Scene files may hold any number: outside the five there is no extension.
    for (int number : { -1, 5, 1000 }) {
        MessageCapture capture;
        EXPECT_EQ(IndexedTriMesh::getExportFormatFileExtension(static_cast<Formats>(number)), "");
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QString("Unknown mesh export format %1.").arg(number) });
    }
}

TEST_F(MeshIoTest, GroupsLoadOneMeshEachOrMerged)
{
    const QString path = write("boat.obj", kThreeGroups);
    {
        const IndexedTriMeshData data(path, nullptr, true);
        std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
        IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
        ASSERT_EQ(meshes.size(), 3u);
        const char* names[] = { "hull", "deck", "mast" };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(meshes[i]->getName(), names[i]);
            ASSERT_EQ(meshes[i]->getNumTriangles(), 1u);
            EXPECT_EQ(meshes[i]->getTriangles()[0], TriangleIndexed(0, 1, 2));
            expectNear(meshes[i]->getPositions()[0], vec3f(0, 0, float(i)), 0.0f);
            expectNear(meshes[i]->getNormals()[0], vec3f(0, 0, 1), 0.0f);
        }
        // The per-group load leaves the data whole: a merged load can follow.
        IndexedTriMesh merged;
        merged.loadFromAssimpFile(data);
        EXPECT_EQ(merged.getName(), "boat");
        ASSERT_EQ(merged.getNumTriangles(), 3u);
        EXPECT_EQ(merged.getTriangles()[2], TriangleIndexed(6, 7, 8));

        // A merged load used the data up: a further load is a programming error, not a crash.
        MessageCapture capture;
        IndexedTriMesh again;
        EXPECT_THROW(again.loadFromAssimpFile(data), std::logic_error);
        std::vector<std::unique_ptr<IndexedTriMesh>> more;
        EXPECT_THROW(IndexedTriMesh::loadMeshesFromAssimpFile(data, &more), std::logic_error);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 2u);
        EXPECT_EQ(again.getNumVertices(), 0u);
        EXPECT_TRUE(more.empty());
        EXPECT_EQ(data.groups().size(), 3u);
    }

    // A file of one group names its mesh after the file in both loads.
    const QString single = write("plate.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\ng only\nf 1 2 3\n");
    const IndexedTriMeshData data(single, nullptr, true);
    std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
    IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0]->getName(), "plate");
}

TEST_F(MeshIoTest, PerGroupLoadRecomputesOnlyMissingNormalsAndKeepsTexCoordsPerGroup)
{
    const QString path = write("two.obj",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.25\nvn 1 0 0\nv 0 0 5\nv 0 1 5\nv 1 0 5\n"
        "g given\nf 1/1/1 2/1/1 3/1/1\ng missing\nf 4 5 6\n");
    const IndexedTriMeshData data(path, nullptr, true);
    std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
    IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
    ASSERT_EQ(meshes.size(), 2u);
    expectNear(meshes[0]->getNormals()[0], vec3f(1, 0, 0), 0.0f);
    expectNear(meshes[1]->getNormals()[0], vec3f(0, 0, -1), 0.0f);
    ASSERT_TRUE(meshes[0]->hasTexCoordBuffer());
    expectNear(meshes[0]->getTexCoords()[2], vec3f(0.5f, 0.25f, 0), 0.0f);
    EXPECT_FALSE(meshes[1]->hasTexCoordBuffer());
}

TEST_F(MeshIoTest, BinaryStlNamedBstlLoadsByContent)
{
    IndexedTriMesh mesh;
    ASSERT_TRUE(mesh.loadFromFile(write("part.bstl", binaryStl()), true));
    EXPECT_EQ(mesh.getName(), "part");
    ASSERT_EQ(mesh.getNumTriangles(), 1u);
    EXPECT_TRUE(indicesInRange(mesh));
}

TEST_F(MeshIoTest, FacesThatAreNotTrianglesOfTheGroupAreSkippedAndCounted)
{
    // The PLY reader passes the face "3 0 1 7" over three vertices, and lists of 1, 2 and 4 corners.
    const QString path = write("faces.ply", plyWithFaces("3", { "3 0 1 2", "3 0 1 7", "1 0", "2 0 1", "4 0 1 2 0" }));
    MessageCapture capture;
    IndexedTriMesh merged;
    ASSERT_TRUE(merged.loadFromFile(path, false));
    EXPECT_TRUE(indicesInRange(merged));
    EXPECT_EQ(merged.getNumTriangles(), 1u);
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { "Failed to load 4 faces!" });

    capture.clear();
    const IndexedTriMeshData data(path, nullptr, false);
    std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
    IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_TRUE(indicesInRange(*meshes[0]));
    EXPECT_EQ(meshes[0]->getNumTriangles(), 1u);
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { "Failed to load 4 faces from file " + path + "." });
}

TEST(MeshFromAssimp, InitTakesOneMeshAndSkipsFacesItCannotHold)
{
    aiMesh source;
    source.mNumVertices = 3;
    source.mVertices = new aiVector3D[3] { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    source.mNumFaces = 3;
    source.mFaces = new aiFace[3];
    const unsigned int corners[3][3] = { { 0, 1, 2 }, { 0, 1, 3 }, { 2, 1, 0 } };
    for (unsigned int f = 0; f < 3; ++f) {
        source.mFaces[f].mNumIndices = f == 2 ? 2 : 3;
        source.mFaces[f].mIndices = new unsigned int[3];
        std::memcpy(source.mFaces[f].mIndices, corners[f], sizeof(corners[f]));
    }

    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(), vec3f(1, 1, 1)));
    mesh.setName("kept");
    mesh.setHasTexCoordBuffer(true);
    auto observer = std::make_shared<DirtyFlag::Observer>();
    mesh.getDirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    MessageCapture capture;
    mesh.initFromAssimpMesh(&source);

    EXPECT_EQ(mesh.getName(), "kept");
    ASSERT_EQ(mesh.getNumVertices(), 3u);
    ASSERT_EQ(mesh.getNumTriangles(), 1u);
    EXPECT_EQ(mesh.getTriangles()[0], TriangleIndexed(0, 1, 2));
    expectNear(mesh.getNormals()[1], vec3f(0, 0, 1), 0.0f);
    EXPECT_FALSE(mesh.hasTexCoordBuffer());
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { "Failed to load 2 faces!" });
}

TEST_F(MeshIoTest, BadInputEndsInAnErrorOrAMeshWithIndicesInRange)
{
    static const char kRandomBytes[] = "\x13\x99\xff\x00\x42 solid? \x7f\x80 endsolid";
    std::vector<std::pair<QString, std::string>> files = {
        { "empty.ply", "" },
        { "random.stl", std::string(kRandomBytes, sizeof(kRandomBytes) - 1) },
        { "huge.ply", plyWithFaces("4294967295", { "3 0 1 2" }) },
        { "hugefaces.ply", plyWithFaces("3", { "255 0 1 2" }) },
        { "negative.ply", plyWithFaces("3", { "3 0 -1 2", "3 -7 1 2" }) },
        { "outside.ply", plyWithFaces("3", { "3 0 1 7", "3 3 4 5" }) },
        { "polygons.ply", plyWithFaces("3", { "1 0", "2 0 1", "4 0 1 2 2", "3 2 1 0" }) },
        { "negative.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -3\nf -1 -2 -9\n" },
        { "lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\np 3\nf 1 2 3\n" },
        { "truncated.ply", plyWithFaces("3", { "3 0 1 2" }).substr(0, 150) },
    };
    std::string binaryPly
        = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float "
          "y\nproperty float z\nelement face 1\nproperty list uchar uint vertex_indices\nend_header\n";
    binaryPly.append(36, '\0');
    const unsigned char faceCount = 3;
    const std::uint32_t faraway[3] = { 0, 1, 0xffffffffu };
    binaryPly.append(reinterpret_cast<const char*>(&faceCount), 1);
    binaryPly.append(reinterpret_cast<const char*>(faraway), sizeof(faraway));
    files.emplace_back("faraway.ply", binaryPly);

    for (const auto& [name, bytes] : files) {
        const QString path = write(name, bytes);
        for (const bool triangulate : { true, false }) {
            SCOPED_TRACE(name.toStdString() + (triangulate ? " triangulated" : ""));
            expectLoadsInRangeOrRefused(path, triangulate);
        }
    }

    // Folders, FIFOs and devices are no mesh files: refused as there, not as missing, before anything reads them.
    const QString fifo = m_Dir.filePath("pipe.obj");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const std::pair<QString, QString> refused[] = {
        { fifo, QStringLiteral("it is a FIFO, not a regular file.") },
        { QStringLiteral("/dev/zero"), QStringLiteral("it is a device, not a regular file.") },
        { m_Dir.path(), QStringLiteral("it is a folder.") },
    };
    for (const auto& [path, cause] : refused) {
        MessageCapture capture;
        EXPECT_THROW(IndexedTriMeshData(path, nullptr, true), InvalidFileError);
        IndexedTriMesh mesh;
        EXPECT_FALSE(mesh.loadFromFile(path, true));
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Cannot open the mesh file \"%1\": %2").arg(path, cause) });
    }
}

TEST_F(MeshIoTest, FilesThatCannotBeMeshesOfTheirFormatAreRefusedBeforeTheImporterReadsThem)
{
    // 32 MiB of zero bytes named .ply crashed the importer's PLY reader; a sparse OBJ was read for minutes.
    const auto sparse = [&](const QString& name, const std::string& head, qint64 size) {
        const QString path = write(name, head);
        QFile(path).resize(size);
        return path;
    };
    const QString holes = QStringLiteral("The file has holes (stretches of zero bytes that no disk block holds): no "
                                         "mesh file has.");
    const std::pair<QString, QString> cases[] = {
        { write("zeros.ply", std::string(32 << 20, '\0')),
            QStringLiteral("The file holds only zero bytes where its header belongs.") },
        { write("zeros.stl", std::string(4096, '\0')),
            QStringLiteral("The file holds only zero bytes where its header belongs.") },
        { write("other.ply", "plyx\nformat ascii 1.0\n"), QStringLiteral("The PLY file does not begin with \"ply\".") },
        { write("binary.obj", std::string("v 0 0 0\n\0\x01\x02", 11)),
            QStringLiteral("The OBJ file is no text file: it holds zero bytes.") },
        { write("words.ase", "nothing but words\n"),
            QStringLiteral("The ASE file does not begin with \"*3DSMAX_ASCIIEXPORT\".") },
        { write("words.stl", "no solid here\n"),
            QStringLiteral("The STL file is neither a binary STL of its size nor an ASCII STL that begins with "
                           "\"solid\".") },
        { sparse("sparse.obj", "", qint64(20) << 30), holes },
        { sparse("tail.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", qint64(1) << 30), holes },
        { sparse("sparse.ply", plyWithFaces("3", { "3 0 1 2" }), qint64(1) << 30), holes },
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.toStdString());
        MessageCapture capture;
        IndexedTriMesh mesh;
        EXPECT_FALSE(mesh.loadFromFile(path, true));
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> {
                QStringLiteral("Cannot load the triangle mesh with file %1.\n%2").arg(path, reason) });
    }
    // A link that leads round in a circle is there, not missing.
    const QString circle = m_Dir.filePath(QStringLiteral("circle.obj"));
    ASSERT_TRUE(QFile::link(circle, circle));
    EXPECT_THROW(IndexedTriMeshData(circle, nullptr, true), InvalidFileError);
}

TEST_F(MeshIoTest, AStopAskedForWhileALargeFileIsReadEndsTheRead)
{
    // Some megabytes of text; the stop comes before the first piece is read.
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "v 0.125 1.5 2.25\n";
    text += "f 1 2 3\n";
    const QString path = write("large.obj", text);
    struct Stopping : EmptyProgressImpl
    {
        bool getAbortRequested() override { return true; }
    } stopping;
    try {
        IndexedTriMeshData data(path, &stopping, true);
        ADD_FAILURE() << "read to its end";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("The import was stopped."), std::string::npos) << error.what();
    }
}

/// The loaded triangles of `path`, or the error text.
struct Loaded
{
    std::size_t triangles = 0;
    std::string error;
};

Loaded loadTriangles(const QString& path)
{
    try {
        const IndexedTriMeshData data(path, nullptr, true);
        IndexedTriMesh mesh;
        mesh.loadFromAssimpFile(data);
        return { mesh.getNumTriangles(), {} };
    } catch (const InvalidFileError& error) {
        return { 0, error.what() };
    }
}

TEST_F(MeshIoTest, AFileCutShortIsRefusedWithItsFormat)
{
    const std::string asciiStl = "solid two\n"
                                 "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n"
                                 " endloop\nendfacet\n"
                                 "facet normal 0 0 1\n outer loop\n  vertex 1 0 0\n  vertex 1 1 0\n  vertex 0 1 0\n"
                                 " endloop\nendfacet\n"
                                 "endsolid two\n";
    const std::string asciiPly = plyWithFaces("3", { "3 0 1 2", "3 2 1 0" });
    std::string binaryPly = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty "
                            "float y\nproperty float z\nelement face 2\nproperty list uchar int vertex_indices\n"
                            "end_header\n";
    const std::size_t binaryData = binaryPly.size();
    const float corners[9] = { 0, 0, 0, 1, 0, 0, 0, 1, 0 };
    binaryPly.append(reinterpret_cast<const char*>(corners), sizeof(corners));
    const std::int32_t faces[2][3] = { { 0, 1, 2 }, { 2, 1, 0 } };
    for (const auto& face : faces) {
        binaryPly.push_back(3);
        binaryPly.append(reinterpret_cast<const char*>(face), sizeof(face));
    }
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3";
    struct Case
    {
        const char* name;
        std::string bytes;
        std::size_t dataStart;
        const char* format;
    };
    const Case cases[] = {
        { "cut.stl", asciiStl, 10, "ASCII STL" },
        { "cut.ply", asciiPly, asciiPly.find("end_header") + 11, "PLY" },
        { "binary.ply", binaryPly, binaryData, "PLY" },
        { "cut.obj", obj, 0, "OBJ" },
    };
    MessageCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = m_Dir.filePath(QString::fromLatin1(c.name));
        ASSERT_EQ(loadTriangles(write(c.name, c.bytes)).triangles, 2u);
        const std::string refusal = "Cannot load the triangle mesh with file " + path.toStdString() + ".\nThe "
            + c.format + " file is cut short.";
        for (std::size_t length = c.dataStart; length < c.bytes.size(); ++length) {
            SCOPED_TRACE(length);
            const Loaded loaded = loadTriangles(write(c.name, c.bytes.substr(0, length)));
            // A cut inside trailing text or at a line end may leave a whole file; nothing is taken in part.
            // OBJ has no end of its own: a cut at a line end reads as a smaller file, or one the reader refuses.
            const bool obj = std::string(c.format) == "OBJ";
            if (loaded.error.empty()) {
                EXPECT_TRUE(loaded.triangles == 2 || obj) << loaded.triangles;
            } else if (!obj) {
                EXPECT_EQ(loaded.error, refusal);
            }
        }
    }
    // An OBJ face or vertex without all its fields at the end of the file is a cut.
    for (const std::string& cut : { obj.substr(0, obj.size() - 2), std::string("v 0 0 0\nv 1 0 0\nv 0 1") }) {
        const QString path = write("end.obj", cut);
        EXPECT_EQ(loadTriangles(path).error,
            "Cannot load the triangle mesh with file " + path.toStdString() + ".\nThe OBJ file is cut short.");
    }
}

TEST_F(MeshIoTest, VerticesThatAreNotFiniteRefuseTheFileWithTheirCount)
{
    const std::pair<const char*, std::string> files[] = {
        { "nan.obj", "v 0 0 0\nv nan 0 0\nv 0 inf 0\nv 1 1 0\nf 1 2 3\nf 1 3 4\n" },
        { "nan.ply",
            "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
            "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 nan 0\n0 1 0\n"
            "3 0 1 2\n" },
    };
    const std::size_t counts[] = { 2, 1 };
    for (std::size_t i = 0; i < 2; ++i) {
        const QString path = write(files[i].first, files[i].second);
        SCOPED_TRACE(files[i].first);
        EXPECT_EQ(loadTriangles(path).error,
            "Cannot load the triangle mesh with file " + path.toStdString() + ".\n" + std::to_string(counts[i])
                + " vertices are not finite numbers.");
    }
}

namespace {

/// An OBJ of one face whose corners lie on a circle, or on a wavy circle (concave) when `wave` is set, with
/// six decimals.
std::string polygonObj(int corners, bool wave)
{
    std::string text;
    for (int i = 0; i < corners; ++i) {
        const double angle = 2.0 * std::numbers::pi * i / corners;
        const double radius = wave ? 1.0 + 0.2 * (i % 2) : 1.0;
        text += "v " + std::to_string(radius * std::cos(angle)) + " " + std::to_string(radius * std::sin(angle))
            + " 0\n";
    }
    text += "f";
    for (int i = 1; i <= corners; ++i)
        text += " " + std::to_string(i);
    return text + "\n";
}

} // namespace

TEST_F(MeshIoTest, APolygonSplitsIntoTrianglesThatSpanOnlyTheirPart)
{
    // A fan from one corner gives n − 2 triangles that each reach across the polygon, so the sum of their boxes
    // grows with n; split by halving it stays a few times the polygon's box.
    // 20000 corners written with six digits wobble from corner to corner at the scale of their rounding.
    for (const int corners : { 5, 1000, 20000 }) {
        for (const bool wave : { false, true }) {
            if (wave && corners > 1000)
                continue;
            SCOPED_TRACE(std::to_string(corners) + (wave ? " concave" : " convex"));
            IndexedTriMesh mesh;
            ASSERT_TRUE(mesh.loadFromFile(write("polygon.obj", polygonObj(corners, wave)), true));
            ASSERT_EQ(mesh.getNumTriangles(), std::size_t(corners - 2));
            double boxes = 0.0;
            double area = 0.0;
            for (const TriangleIndexed& t : mesh.getTriangles()) {
                const vec3f a = mesh.getPositions()[t.first];
                const vec3f b = mesh.getPositions()[t.second];
                const vec3f c = mesh.getPositions()[t.third];
                AABB box;
                for (const vec3f& p : { a, b, c })
                    box.insertPoint(p);
                boxes += double(box.size()[0]) * box.size()[1];
                // All keep the polygon's winding: their areas add up with one sign.
                area += 0.5 * vec3f::crossProduct(b - a, c - a)[2];
            }
            const double polygon = wave ? 0.0 : 0.5 * corners * std::sin(2.0 * std::numbers::pi / corners);
            if (!wave) {
                EXPECT_NEAR(area, polygon, 1e-4 * polygon);
                EXPECT_LT(boxes, 4.0 * 4.0);
            } else {
                EXPECT_GT(area, 0.0);
            }
        }
    }
}

TEST_F(MeshIoTest, DamagedBinaryPlyNeverGivesABrokenMesh)
{
    // Two triangles over four vertices; every truncation and every flipped byte of the data must end in an
    // error or a mesh whose indices lie inside it, in both loads.
    std::string original = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty "
                           "float y\nproperty float z\nelement face 2\nproperty list uchar int "
                           "vertex_indices\nend_header\n";
    const std::size_t header = original.size();
    const float positions[12] = { 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0 };
    original.append(reinterpret_cast<const char*>(positions), sizeof(positions));
    const std::int32_t faces[2][3] = { { 0, 1, 2 }, { 1, 3, 2 } };
    for (const auto& face : faces) {
        original.push_back(3);
        original.append(reinterpret_cast<const char*>(face), sizeof(face));
    }
    ASSERT_EQ(original.size(), header + sizeof(positions) + 2 * 13);
    {
        IndexedTriMesh intact;
        ASSERT_TRUE(intact.loadFromFile(write("intact.ply", original), true));
        ASSERT_EQ(intact.getNumTriangles(), 2u);
    }

    std::vector<std::string> variants;
    for (std::size_t length = header; length < original.size(); ++length)
        variants.push_back(original.substr(0, length));
    for (std::size_t offset = header; offset < original.size(); ++offset) {
        std::string flipped = original;
        flipped[offset] = static_cast<char>(flipped[offset] ^ 0xa5);
        variants.push_back(flipped);
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        expectLoadsInRangeOrRefused(write("damaged.ply", variants[i]), true);
    }
}

namespace {

/// The unit cube in each format the import meets most: OBJ, ASCII and binary STL, ASCII and binary PLY.
std::vector<std::pair<QString, std::string>> cubeFiles()
{
    const float v[8][3]
        = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 }, { 0, 1, 1 } };
    const int t[12][3] = { { 0, 2, 1 }, { 0, 3, 2 }, { 4, 5, 6 }, { 4, 6, 7 }, { 0, 1, 5 }, { 0, 5, 4 }, { 1, 2, 6 },
        { 1, 6, 5 }, { 2, 3, 7 }, { 2, 7, 6 }, { 3, 0, 4 }, { 3, 4, 7 } };
    const auto number = [](float x) { return std::to_string(static_cast<int>(x)); };
    std::string obj, asciiStl = "solid cube\n", asciiPly, binaryPly;
    std::string binaryStl(80, ' ');
    const std::uint32_t facets = 12;
    binaryStl.append(reinterpret_cast<const char*>(&facets), 4);
    std::string header = "element vertex 8\nproperty float x\nproperty float y\nproperty float z\nelement face 12\n"
                         "property list uchar int vertex_indices\nend_header\n";
    asciiPly = "ply\nformat ascii 1.0\n" + header;
    binaryPly = "ply\nformat binary_little_endian 1.0\n" + header;
    for (const auto& p : v) {
        obj += "v " + number(p[0]) + " " + number(p[1]) + " " + number(p[2]) + "\n";
        asciiPly += number(p[0]) + " " + number(p[1]) + " " + number(p[2]) + "\n";
        binaryPly.append(reinterpret_cast<const char*>(p), sizeof(p));
    }
    for (const auto& f : t) {
        obj += "f " + std::to_string(f[0] + 1) + " " + std::to_string(f[1] + 1) + " " + std::to_string(f[2] + 1) + "\n";
        asciiPly += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
        binaryPly.push_back(3);
        binaryPly.append(reinterpret_cast<const char*>(f), sizeof(f));
        asciiStl += "facet normal 0 0 0\n outer loop\n";
        const float normal[3] = { 0, 0, 0 };
        binaryStl.append(reinterpret_cast<const char*>(normal), sizeof(normal));
        for (const int corner : f) {
            asciiStl
                += "  vertex " + number(v[corner][0]) + " " + number(v[corner][1]) + " " + number(v[corner][2]) + "\n";
            binaryStl.append(reinterpret_cast<const char*>(v[corner]), sizeof(v[corner]));
        }
        asciiStl += " endloop\nendfacet\n";
        binaryStl.append(2, '\0');
    }
    asciiStl += "endsolid cube\n";
    return { { "cube.obj", obj }, { "cube.stl", asciiStl }, { "binary.stl", binaryStl }, { "cube.ply", asciiPly },
        { "binary.ply", binaryPly } };
}

/// What a load gives: positions and triangles, or nothing when it was refused.
std::optional<std::pair<std::vector<vec3f>, std::vector<TriangleIndexed>>> loadedContent(const QString& path)
{
    try {
        const IndexedTriMeshData data(path, nullptr, true);
        IndexedTriMesh mesh;
        mesh.loadFromAssimpFile(data);
        std::vector<vec3f> positions(mesh.getNumVertices());
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = mesh.getPositions()[i];
        EXPECT_TRUE(Test::indicesInRange(mesh));
        return std::make_pair(positions, mesh.getTriangles());
    } catch (const InvalidFileError& error) {
        EXPECT_NE(std::string(error.what()), "");
        return std::nullopt;
    }
}

} // namespace

TEST_F(MeshIoTest, MutatedMeshesOfEveryFormatAreRefusedOrReadAsTheyStand)
{
    // Seeded cuts and byte flips of a small cube in each format: no crash, the file left as it was, nothing
    // else written, and a cut is refused or reads as the whole file. OBJ has no end of its own, so a cut at a
    // line end reads as the smaller file it is. A flipped byte may also make another valid file (a digit, a
    // coordinate's bits: no format here carries a checksum); that must still be a mesh whose corners are its own
    // and whose vertices are finite.
    std::mt19937 random(154u);
    MessageCapture quiet;
    for (const auto& [name, bytes] : cubeFiles()) {
        SCOPED_TRACE(name.toStdString());
        const QString path = write(name, bytes);
        const auto original = loadedContent(path);
        ASSERT_TRUE(original);
        ASSERT_EQ(original->second.size(), 12u);
        std::uniform_int_distribution<std::size_t> anywhere(0, bytes.size() - 1);
        std::uniform_int_distribution<int> mask(1, 255);
        for (int i = 0; i < 60; ++i) {
            const bool cut = i % 2 == 0;
            std::string mutated = bytes;
            const std::size_t at = anywhere(random);
            if (cut)
                mutated.resize(at);
            else
                mutated[at] = static_cast<char>(mutated[at] ^ mask(random));
            SCOPED_TRACE((cut ? "cut at " : "flip at ") + std::to_string(at));
            const QString damaged = write("damaged." + QFileInfo(name).suffix(), mutated);
            const auto loaded = loadedContent(damaged);
            EXPECT_EQ(QFile(damaged).size(), qint64(mutated.size()));
            EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files).size(), 2) << "only the two files are there";
            if (!loaded || *loaded == *original)
                continue;
            // A cut just before or after a line's end leaves whole lines.
            const bool lineEnd = bytes[at] == '\n' || (at > 0 && bytes[at - 1] == '\n');
            if (cut) {
                EXPECT_TRUE(name.endsWith(".obj") && lineEnd) << "a cut was read in part";
            }
            for (const vec3f& p : loaded->first)
                EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
        }
        QFile::remove(m_Dir.filePath("damaged." + QFileInfo(name).suffix()));
        QFile::remove(path);
    }
}

TEST_F(MeshIoTest, CuboidExportsInEveryFormatAndReloads)
{
    IndexedTriMesh cuboid;
    MeshGenerator::addCuboidToMesh(&cuboid, AABB(vec3f(-1, -2, -3), vec3f(2, 1, 0)));
    cuboid.recomputeNormals();
    const IndexedTriMesh before(cuboid);
    for (const Formats format :
        { Formats::Obj, Formats::Ply_Ascii, Formats::Ply_Binary, Formats::Collada, Formats::AssBin }) {
        SCOPED_TRACE(static_cast<int>(format));
        const QString path = m_Dir.filePath(
            QString("cuboid%1").arg(static_cast<int>(format)) + IndexedTriMesh::getExportFormatFileExtension(format));
        ASSERT_TRUE(cuboid.saveToFile(path, format));
        IndexedTriMesh reloaded;
        ASSERT_TRUE(reloaded.loadFromFile(path, true));
        EXPECT_EQ(reloaded.getNumTriangles(), 12u);
        EXPECT_TRUE(indicesInRange(reloaded));
        EXPECT_EQ(unmatchedEdges(reloaded), 0);
        EXPECT_NEAR(signedVolume(reloaded), 27.0, 1e-4);
    }
    // The export lends the arrays and takes them back: the mesh is whole afterwards.
    EXPECT_EQ(cuboid.getTriangles(), before.getTriangles());
    EXPECT_EQ(cuboid.getNumVertices(), before.getNumVertices());
    expectNear(cuboid.getPositions()[23], before.getPositions()[23], 0.0f);

    // Without a complete normal column the file carries no normals (the OBJ exporter makes its own).
    const QString withNormals = m_Dir.filePath("normals.ply");
    ASSERT_TRUE(cuboid.saveToFile(withNormals, Formats::Ply_Ascii));
    cuboid.getVertexBuffers().setBufferEnabled(cuboid.getVertexBuffers().findBuffer("normals"), false);
    const QString plain = m_Dir.filePath("plain.ply");
    ASSERT_TRUE(cuboid.saveToFile(plain, Formats::Ply_Ascii));
    const auto text = [](const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    };
    EXPECT_TRUE(text(withNormals).contains("property float nx"));
    EXPECT_TRUE(text(plain).contains("element vertex 24"));
    EXPECT_FALSE(text(plain).contains("property float nx"));
}

TEST_F(MeshIoTest, ExportRefusesWhatItCannotWrite)
{
    IndexedTriMesh cuboid;
    MeshGenerator::addCuboidToMesh(&cuboid, AABB(vec3f(), vec3f(1, 1, 1)));
    MessageCapture capture;
    EXPECT_FALSE(cuboid.saveToFile(m_Dir.filePath("missing/folder/cuboid.obj"), Formats::Obj));
    EXPECT_FALSE(cuboid.saveToFile(m_Dir.filePath("cuboid.x"), static_cast<Formats>(9)));
    EXPECT_FALSE(QFile::exists(m_Dir.filePath("cuboid.x")));

    // A triangle pointing past the vertices would make the exporter read outside the mesh.
    cuboid.getTriangles().emplace_back(0, 1, 24);
    EXPECT_FALSE(cuboid.saveToFile(m_Dir.filePath("broken.obj"), Formats::Obj));
    // The file that cannot be made, with its reason, and the exporter's own failure; the triangle.
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 3u);
    EXPECT_EQ(critical[0],
        QStringLiteral("Could not write the mesh file \"%1\" (No such file or directory).")
            .arg(m_Dir.filePath("missing/folder/cuboid.obj")));
}

TEST_F(MeshIoTest, AnExportCutAtAnyByteLeavesEachFileOldOrNew)
{
    IndexedTriMesh triangle;
    triangle.resize(3, 1);
    vec3f* positions = triangle.getVertexBuffers().getTypedBuffer<vec3f>("Position")->typedData();
    positions[1] = vec3f(1, 0, 0);
    positions[2] = vec3f(0, 1, 0);
    triangle.getTriangles()[0] = TriangleIndexed(0, 1, 2);
    triangle.recomputeNormals();
    const auto bytes = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
    };
    // The OBJ export writes a material file beside the mesh; each file is replaced as a whole.
    for (const Formats format : { Formats::Ply_Binary, Formats::Obj }) {
        SCOPED_TRACE(static_cast<int>(format));
        const QStringList names
            = { QStringLiteral("frame") + IndexedTriMesh::getExportFormatFileExtension(format), "frame.mtl" };
        QTemporaryDir fresh;
        Merix::Test::CuttingChannel whole;
        ASSERT_TRUE(triangle.saveToFile(fresh.filePath(names[0]), format, whole));
        for (const QString& name : names)
            write(name, "old " + name.toStdString());
        for (std::size_t cut = 0; cut < whole.written(); ++cut) {
            std::vector<QByteArray> before;
            for (const QString& name : names)
                before.push_back(bytes(m_Dir.filePath(name)));
            Merix::Test::CuttingChannel channel(cut);
            MessageCapture quiet;
            EXPECT_FALSE(triangle.saveToFile(m_Dir.filePath(names[0]), format, channel)) << cut;
            for (int i = 0; i < names.size(); ++i) {
                const QByteArray now = bytes(m_Dir.filePath(names[i]));
                EXPECT_TRUE(now == before[i] || now == bytes(fresh.filePath(names[i])))
                    << names[i].toStdString() << " cut at " << cut;
            }
        }
        ASSERT_TRUE(triangle.saveToFile(m_Dir.filePath(names[0]), format));
        EXPECT_EQ(bytes(m_Dir.filePath(names[0])), bytes(fresh.filePath(names[0])));
    }
    // No temporary file is left behind.
    for (const QString& name : QDir(m_Dir.path()).entryList(QDir::Files))
        EXPECT_TRUE(name.startsWith(QStringLiteral("frame."))) << name.toStdString();
}

struct RecordingProgress : ProgressInterface
{
    bool getAbortRequested() override { return abort; }
    void setProgressRange(int, int) override { }
    void setProgress(int value) override { values.push_back(value); }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return values.empty() ? 0 : values.back(); }
    std::pair<int, int> getProgressRange() const override { return { 10, 110 }; }

    bool abort = false;
    std::vector<int> values;
};

TEST_F(MeshIoTest, ImportReportsProgressThroughTheAdapter)
{
    RecordingProgress progress;
    AssimpProgressAdapter adapter(&progress);
    EXPECT_TRUE(adapter.Update(0.5f));
    EXPECT_TRUE(adapter.Update(0.333f));
    EXPECT_EQ(progress.values, (std::vector<int> { 60, 43 }));
    progress.abort = true;
    EXPECT_FALSE(adapter.Update(0.9f));
    EXPECT_EQ(progress.values.size(), 2u);
    AssimpProgressAdapter unattached(nullptr);
    EXPECT_TRUE(unattached.Update(0.5f));

    progress.abort = false;
    progress.values.clear();
    const IndexedTriMeshData data(write("boat.obj", kThreeGroups), &progress, true);
    EXPECT_EQ(data.groups().size(), 3u);
    for (int value : progress.values) {
        EXPECT_GE(value, 10);
        EXPECT_LE(value, 110);
    }
}

} // namespace
} // namespace Merix::Core
