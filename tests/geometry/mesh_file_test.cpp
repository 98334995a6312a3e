#include "geometry/mesh_checks.h"
#include "geometry/mesh_file_fixture.h"

#include "common/message_capture.h"
#include "core/geometry/built_in_meshes.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/parallel/executable_settings.h"
#include "core/utility/exceptions.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The importer leaks parts of its reader state when it gives up on some damaged files (PLY and OBJ); the
// engine frees everything it owns, so those leaks are the library's and are not reported here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libassimp.so\n";
}

namespace Merix::Core {
namespace {

using Math::vec3f;
using Test::expectNear;
using Test::faceNormal;
using Test::indicesInRange;
using Test::MessageCapture;
using Test::signedVolume;
using Test::unmatchedEdges;

class MeshFileTest : public Test::MeshFileFixture
{ };

/// A unit square in z = 0 facing +z, as two quads' worth of text.
const std::string kTwoQuads = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n"
                              "f 1 2 3 4\nf 2 5 6 3\n";

TEST(BuiltInMeshes, FolderLiesBesideTheExecutables)
{
    const QString directory = builtInMeshDirectory();
    EXPECT_EQ(directory, QDir::cleanPath(QCoreApplication::applicationDirPath() + "/Meshes"));
    EXPECT_EQ(builtInMeshFile("camera.obj"), directory + "/camera.obj");
}

TEST(BuiltInMeshes, ResourcePathWinsWhenItHoldsTheFolder)
{
    QString& resourcePath = ExecutableSettings::Instance()->resourcePath;
    const QString saved = resourcePath;
    QTemporaryDir withMeshes;
    QTemporaryDir without;
    ASSERT_TRUE(QDir(withMeshes.path()).mkdir("Meshes"));

    resourcePath = withMeshes.path();
    EXPECT_EQ(builtInMeshDirectory(), QDir::cleanPath(withMeshes.path() + "/Meshes"));
    resourcePath = without.path();
    EXPECT_EQ(builtInMeshDirectory(), QDir::cleanPath(QCoreApplication::applicationDirPath() + "/Meshes"));
    resourcePath = saved;
}

TEST(BuiltInMeshes, LoadAsClosedOutwardMeshesWithMatchingNormals)
{
    struct Case
    {
        const char* file;
        const char* name;
        std::size_t vertices;
        std::size_t triangles;
    };
    const Case cases[] = {
        { "camera.obj", "camera", 120, 68 },
        { "directionalLight.obj", "directionalLight", 40, 18 },
        { "pointLight.obj", "pointLight", 24, 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MessageCapture capture;
        IndexedTriMesh mesh;
        ASSERT_TRUE(mesh.loadFromFile(builtInMeshFile(c.file), true));
        EXPECT_TRUE(capture.messages().empty());
        EXPECT_EQ(mesh.getName(), c.name);
        EXPECT_EQ(mesh.getNumVertices(), c.vertices);
        EXPECT_EQ(mesh.getNumTriangles(), c.triangles);
        EXPECT_TRUE(indicesInRange(mesh));
        EXPECT_EQ(unmatchedEdges(mesh), 0);
        EXPECT_GT(signedVolume(mesh), 0.0);
        for (const TriangleIndexed& t : mesh.getTriangles())
            for (std::uint32_t corner : { t.first, t.second, t.third }) {
                EXPECT_NEAR(mesh.getNormals()[corner].length(), 1.0f, 1e-5f);
                EXPECT_GT(mesh.getNormals()[corner].dot(faceNormal(mesh, t)), 0.0f);
            }
    }

    // The directional light shows the direction it shines in, −z.
    IndexedTriMesh light;
    ASSERT_TRUE(light.loadFromFile(builtInMeshFile("directionalLight.obj"), true));
    EXPECT_NEAR(light.calculateAABB().min()[2], -1.0f, 1e-6f);
    EXPECT_NEAR(light.calculateAABB().max()[2], 0.0f, 1e-6f);
}

TEST_F(MeshFileTest, MissingFilesAreReportedAndLeaveTheMeshAsItWas)
{
    const QString missing = m_Dir.filePath("nothing.obj");
    for (const QString& name : { missing, QString() }) {
        SCOPED_TRACE(name.toStdString());
        MessageCapture capture;
        IndexedTriMesh mesh;
        EXPECT_FALSE(mesh.loadFromFile(name, true));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, name + " not found"));
        EXPECT_EQ(mesh.getNumVertices(), 0u);
        EXPECT_TRUE(mesh.isEmpty());
    }

    IndexedTriMesh kept;
    ASSERT_TRUE(kept.loadFromFile(builtInMeshFile("pointLight.obj"), true));
    const IndexedTriMesh before(kept);
    MessageCapture capture;
    EXPECT_FALSE(kept.loadFromFile(missing, true));
    EXPECT_EQ(kept.getNumVertices(), before.getNumVertices());
    EXPECT_EQ(kept.getTriangles(), before.getTriangles());
    EXPECT_EQ(kept.getName(), "pointLight");

    EXPECT_THROW(IndexedTriMeshData(missing, nullptr, true), FileNotFoundError);
}

TEST_F(MeshFileTest, BrokenFilesGiveAnErrorAndAnEmptyMesh)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* messageStart;
    };
    std::string truncatedStl(80, 'x');
    const std::uint32_t claimed = 100;
    truncatedStl.append(reinterpret_cast<const char*>(&claimed), sizeof(claimed));
    truncatedStl.append(50, '\0');
    const Case cases[] = {
        { "empty.obj", "", "Cannot load the triangle mesh with file " },
        // Announces far more vertices than it holds; a reader asked for them must not spin at the end.
        { "short.ply",
            "ply\nformat binary_little_endian 1.0\nelement vertex 99999\nproperty float x\nproperty float y\n"
            "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n\x01\x02",
            "Cannot load the triangle mesh with file " },
        { "junk.ply", std::string("ply\nformat binary_little_endian 1.0\nelement vertex 99999\n\x01\x02", 55),
            "Cannot load the triangle mesh with file " },
        { "truncated.stl", truncatedStl, "Cannot load the triangle mesh with file " },
        { "index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "Cannot load the triangle mesh with file " },
        { "nothing.obj", "# a mesh file without any geometry at all\n", "No mesh found in file " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(c.name, c.bytes);
        MessageCapture capture;
        IndexedTriMesh mesh;
        EXPECT_FALSE(mesh.loadFromFile(path, true));
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_TRUE(critical[0].startsWith(c.messageStart + path)) << critical[0].toStdString();
        EXPECT_EQ(mesh.getNumVertices(), 0u);
        EXPECT_EQ(mesh.getNumTriangles(), 0u);
    }
}

TEST_F(MeshFileTest, NonAsciiNameOfAnUnreadableFileIsPointedOut)
{
    const QString path = write(QString::fromUtf8("d\u00fcse.obj"), "");
    MessageCapture capture;
    IndexedTriMesh mesh;
    EXPECT_FALSE(mesh.loadFromFile(path, true));
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].endsWith("\nThe filename contains non-ascii characters which can cause problems on some "
                                     "platform for importing 3d models."))
        << critical[0].toStdString();
}

TEST_F(MeshFileTest, PolygonsAreSplitOrSkippedAsAsked)
{
    const QString path = write("quads.obj", kTwoQuads);
    IndexedTriMesh split;
    ASSERT_TRUE(split.loadFromFile(path, true));
    EXPECT_EQ(split.getNumTriangles(), 4u);
    EXPECT_TRUE(indicesInRange(split));
    for (const TriangleIndexed& t : split.getTriangles())
        EXPECT_GT(faceNormal(split, t)[2], 0.0f);

    MessageCapture capture;
    IndexedTriMesh skipped;
    ASSERT_TRUE(skipped.loadFromFile(path, false));
    EXPECT_EQ(skipped.getNumTriangles(), 0u);
    EXPECT_TRUE(capture.contains(QtWarningMsg, "Failed to load 2 faces!"));
}

TEST_F(MeshFileTest, GroupsAreMergedInFileOrder)
{
    // The first group carries normals that disagree with its winding and texture coordinates; the second has
    // neither, so every normal is recomputed from the merged triangles.
    const QString path = write("wheel.left.obj",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.25\nvn 1 0 0\n"
        "v 0 0 5\nv 0 1 5\nv 1 0 5\n"
        "g first\nf 1/1/1 2/1/1 3/1/1\n"
        "g second\nf 4 5 6\n");
    const IndexedTriMeshData data(path, nullptr, true);
    ASSERT_EQ(data.groups(), (std::vector<std::string> { "first", "second" }));

    IndexedTriMesh mesh;
    mesh.loadFromAssimpFile(data);
    EXPECT_EQ(mesh.getName(), "wheel");
    ASSERT_EQ(mesh.getNumVertices(), 6u);
    ASSERT_EQ(mesh.getNumTriangles(), 2u);
    EXPECT_EQ(mesh.getTriangles()[1], TriangleIndexed(3, 4, 5));
    expectNear(mesh.getPositions()[4], vec3f(0, 1, 5), 0.0f);
    expectNear(mesh.getNormals()[0], vec3f(0, 0, 1), 0.0f);
    expectNear(mesh.getNormals()[3], vec3f(0, 0, -1), 0.0f);
    ASSERT_TRUE(mesh.hasTexCoordBuffer());
    expectNear(mesh.getTexCoords()[0], vec3f(0.5f, 0.25f, 0), 0.0f);
    expectNear(mesh.getTexCoords()[3], vec3f(), 0.0f);
}

TEST_F(MeshFileTest, LoadingReplacesWhatTheMeshHeld)
{
    IndexedTriMesh mesh;
    ASSERT_TRUE(mesh.loadFromFile(builtInMeshFile("camera.obj"), true));
    ASSERT_TRUE(mesh.loadFromFile(write("square.obj", kTwoQuads), true));
    EXPECT_EQ(mesh.getNumVertices(), 8u); // the importer gives every face its own corners
    EXPECT_EQ(mesh.getNumTriangles(), 4u);
    EXPECT_TRUE(indicesInRange(mesh));
    EXPECT_EQ(mesh.getName(), "square");
}

TEST_F(MeshFileTest, DamagedCopiesOfAMeshFileNeverGiveABrokenMesh)
{
    // Small, because the importer sets up large read buffers for every file: each load costs tens of
    // milliseconds in the sanitizer build.
    const std::string original = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n";
    std::vector<std::string> variants;
    for (std::size_t length = 0; length < original.size(); ++length)
        variants.push_back(original.substr(0, length));
    for (std::size_t offset = 0; offset < original.size(); offset += 2) {
        std::string flipped = original;
        flipped[offset] = static_cast<char>(flipped[offset] ^ 0x5a);
        variants.push_back(flipped);
    }
    int index = 0;
    for (const std::string& bytes : variants) {
        SCOPED_TRACE(index);
        const QString path = write(QString("damaged%1.obj").arg(index++), bytes);
        MessageCapture capture;
        IndexedTriMesh mesh;
        if (mesh.loadFromFile(path, true)) {
            EXPECT_TRUE(indicesInRange(mesh));
            EXPECT_EQ(mesh.getNormals().buffer()->size(), mesh.getNumVertices());
        } else {
            EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
            EXPECT_EQ(mesh.getNumVertices(), 0u);
        }
    }
}

} // namespace
} // namespace Merix::Core
