// The solid read from an Alembic archive: its settings, the archive time, the sample range, the placement and
// its velocities, the mesh samples and their blending, and the boundary particles' own velocities.

#include "common/message_capture.h"
#include "core/geometry/alembic/abc_archive.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"
#include "io/alembic_test_writer.h"
#include "scene/scene_managers_support.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace AlembicRigidTests {

using Merix::Core::AlembicRigid;
using Merix::Core::AlembicRigidBodySamplingExtension;
using Merix::Core::FilePath;
using Merix::Core::IndexedTriMesh;
using Merix::Core::RigidParticleSubsampling;
using Merix::Core::SphRigid;
using Merix::Core::TNPVertex;
using Merix::Math::matrix44f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::AbcTestArchive;
using Merix::Test::AbcTestMesh;
using Merix::Test::AbcTestObject;
using Merix::Test::MessageCapture;
using ReturnType = Merix::Core::Constants::ReturnType;
using Merix::Core::Constants;

/// A quad moved up by `z`; with `extraPoint` one more point that no face uses.
AbcTestMesh quadAt(float z, bool extraPoint = false)
{
    AbcTestMesh mesh = Merix::Test::unitQuad(vec3f(0.0f, 0.0f, z));
    if (extraPoint)
        mesh.points.emplace_back(5.0f, 5.0f, 5.0f);
    return mesh;
}

/// The transform "xf", at x = archive time over samples at 0, 1 and 2 s, above the poly meshes "mesh" (a quad at
/// heights 0, 1 and 3), "shrinking" (a quad, then a triangle) and "fewer" (a quad with a spare point, then without).
AbcTestArchive stirringArchive()
{
    AbcTestArchive archive;
    archive.timeSamplings.push_back({ 1.0, { 0.0 } });
    AbcTestMesh triangle;
    triangle.points = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) };
    triangle.faceIndices = { 0, 1, 2 };
    triangle.faceCounts = { 3 };
    archive.objects.push_back(AbcTestObject::xform("xf", { AbcTestObject::kTranslate },
        { { 0.0, 0.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 2.0, 0.0, 0.0 } }, 1,
        { AbcTestObject::polyMesh("mesh", { quadAt(0.0f), quadAt(1.0f), quadAt(3.0f) }, 1),
            AbcTestObject::polyMesh("shrinking", { quadAt(0.0f), triangle }, 1),
            AbcTestObject::polyMesh("fewer", { quadAt(0.0f, true), quadAt(1.0f) }, 1) }));
    return archive;
}

class AlembicRigidTest : public ::testing::Test
{
protected:
    AlembicRigidTest()
    {
        solid.setObjectName(QStringLiteral("Paddle"));
        managed.enter(&solid);
        solid.initialize(Constants::InitMode::New);
    }
    ~AlembicRigidTest() override { managed.leaveScene(); }

    /// The archive written and set as the solid's file, with the object at `objectPath`.
    void open(const QString& objectPath, const AbcTestArchive& archive = stirringArchive())
    {
        const QString path = m_dir.filePath(QStringLiteral("stirring.abc"));
        ASSERT_TRUE(archive.write(path));
        ASSERT_EQ(solid.setObjFile(FilePath(path)), ReturnType::ReturnSuccess);
        solid.setAlembicObjectPath(objectPath);
        ASSERT_TRUE(solid.archiveObject().valid());
    }

    QTemporaryDir m_dir;
    Merix::Test::ManagedScene managed;
    AlembicRigid solid;
};

TEST_F(AlembicRigidTest, RegistersItsSixSettingsAndClosesTheMeshResourceInput)
{
    const struct
    {
        const char* name;
        const char* displayName;
        const char* help;
        bool keyable;
    } records[] = {
        { "alembicObjectPath", "alembic object path", "The path of the object inside the alembic file.", false },
        { "loadMeshSamples", "load mesh samples", "If false, only the first mesh sample is laoded.", false },
        { "loadTransformationSamples", "load transformation samples",
            "If false, no transformation information will be loaded from the Alembic-file.", false },
        { "flipTriangleOrientation", "flip triangle orientation",
            "Determines if the triangle orientation should be flipped when loading the mesh from the Alembic-file.",
            false },
        { "animationStartTime", "animation time offset", "Offset for the alembic sample times.", true },
        { "animationTimeFactor", "animation time factor",
            "Factor for the animation time. Allows to play the animation faster or slower.", true },
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.name);
        const Merix::Core::PropertyMetaInfo* info = solid.propertyMetaInfo(QString::fromUtf8(record.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, record.displayName);
        EXPECT_EQ(info->m_Group, "General");
        EXPECT_EQ(info->m_Description, record.help);
        EXPECT_EQ(info->m_Keyable, record.keyable);
    }
    EXPECT_FALSE(solid.propertyMetaInfo("rigidType")->m_ShowInPropertyEditor);
    EXPECT_EQ(solid.meshResourceInputSlot().numAllowedConnections(), 0);
    EXPECT_EQ(solid.objFileItem().filter(), "Alembic archive (*.abc)");
    EXPECT_TRUE(solid.flipTriangleOrientation());
    EXPECT_TRUE(solid.loadTransformationSamples());
    EXPECT_FALSE(solid.loadMeshSamples());
    EXPECT_FALSE(solid.hasStaticTransform());
    EXPECT_TRUE(solid.loadScaleFromCache());
    EXPECT_FALSE(solid.rigidTypeSupportsLazySampling());
    // Cells made before and after the solid's own construction all carry the surface records.
    RigidParticleSubsampling* cell = solid.singularSubsampling(true);
    ASSERT_NE(cell, nullptr);
    EXPECT_NE(cell->findComponent<AlembicRigidBodySamplingExtension>(), nullptr);
    EXPECT_TRUE(cell->hasVelocityBuffer());
    EXPECT_NE(cell->particleSet().findBuffer("Barycentric Coordinate"), nullptr);
    EXPECT_NE(cell->particleSet().findBuffer("triangle,vertex,edge"), nullptr);
}

TEST_F(AlembicRigidTest, FilesPathsAndSwitchesReportWhatTheyDo)
{
    MessageCapture capture;
    const QString missing = m_dir.filePath("missing.abc");
    EXPECT_EQ(solid.setObjFile(FilePath(missing)), ReturnType::ReturnCannotOpenFile);
    EXPECT_EQ(static_cast<int>(ReturnType::ReturnCannotOpenFile), 4);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { "File  \"" + missing + "\"  not found!" });
    EXPECT_TRUE(solid.objFileItem().unspecified());

    // An object that is not a poly mesh, or none, leaves the solid without archive object and mesh.
    capture.clear();
    open("/xf/mesh");
    EXPECT_EQ(solid.triangleMesh().getNumTriangles(), 2u);
    solid.setAlembicObjectPath("/xf");
    EXPECT_FALSE(solid.archiveObject().valid());
    EXPECT_EQ(solid.triangleMesh().getNumTriangles(), 0u);
    solid.setAlembicObjectPath("/XF/mesh");
    EXPECT_FALSE(solid.archiveObject().valid());
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    // Each told by name, with the poly meshes to choose from, and a run refused.
    const QString archive = m_dir.filePath(QStringLiteral("stirring.abc"));
    const auto told = [&](const QString& path) {
        return QStringLiteral("The Alembic Mesh \"Paddle\" finds no poly mesh at its \"alembic object path\" \"%1\" in "
                              "the archive %2: it has no mesh, and liquid passes through it. Set \"alembic object "
                              "path\" to one of the archive's poly meshes (\"/xf/mesh\", \"/xf/shrinking\", "
                              "\"/xf/fewer\").")
            .arg(path, archive);
    };
    EXPECT_EQ(capture.texts(QtWarningMsg), (std::vector<QString> { told("/xf"), told("/XF/mesh") }));
    EXPECT_EQ(solid.runRefusal(), told("/XF/mesh"));
    solid.setAlembicObjectPath("/xf/mesh");
    EXPECT_TRUE(solid.runRefusal().isEmpty());
    capture.clear();

    solid.setParticleSamplingMethod(SphRigid::Mesh_Independent);
    solid.setLoadMeshSamples(true);
    EXPECT_EQ(solid.particleSamplingMethod(), SphRigid::Mesh_Thinned);
    EXPECT_TRUE(solid.useParticleVelocities());
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> {
            "\"Paddle\" : Automatically switched sampling method to Mesh_Thinned to improve performance." });
    capture.clear();
    solid.setLoadMeshSamples(true);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << "an unchanged value does nothing";
    solid.setLoadMeshSamples(false);
    EXPECT_FALSE(solid.useParticleVelocities());

    EXPECT_EQ(solid.setLoadTransformationSamples(true), ReturnType::ReturnNotChanged);
    EXPECT_FALSE(solid.isPropertyGroupEnabled("Transformation"));
    EXPECT_EQ(solid.setLoadTransformationSamples(false), ReturnType::ReturnSuccess);
    EXPECT_TRUE(solid.isPropertyGroupEnabled("Transformation"));
    EXPECT_EQ(solid.setFlipTriangleOrientation(true), ReturnType::ReturnNotChanged);
}

/// A backend that reports a distributed run.
class DistributedBackend : public Merix::Core::MPI::WorldInterface
{
public:
    bool supportsDistributedComputation() const override { return true; }
};

TEST_F(AlembicRigidTest, MeshSamplesAreRefusedInDistributedRuns)
{
    MessageCapture capture;
    solid.setLoadMeshSamples(true);
    capture.clear();
    Merix::Core::MPI::World::Instance()->setMPIImplementation(std::make_unique<DistributedBackend>());
    const std::string text = "Paddle uses the option load mesh samples which is not supported in MPI simulations.";
    try {
        solid.initInstance(Constants::InitMode::New);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), text);
    }
    Merix::Core::MPI::World::Instance()->setMPIImplementation(nullptr);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromStdString(text) });
    solid.setLoadMeshSamples(false);
    EXPECT_TRUE(solid.initInstance(Constants::InitMode::New));
}

TEST_F(AlembicRigidTest, TheTimeOffsetAndFactorMapSceneTimeOntoTheArchive)
{
    open("/xf/mesh");
    EXPECT_EQ(solid.setAnimationStartTime(1.0), ReturnType::ReturnSuccess);
    EXPECT_EQ(solid.setAnimationStartTime(1.0), ReturnType::ReturnNotChanged);
    solid.setAnimationTimeFactor(2.0);
    EXPECT_DOUBLE_EQ(solid.getAnimationTime(3.0), 4.0);

    // Velocities per scene time are the archive's rates times the factor; the range in scene time halves.
    const struct
    {
        double offset;
        double factor;
        double time;
        double velocity;
        double first;
        double last;
    } cases[] = {
        { 0.0, 1.0, 0.5, 1.0, 0.0, 2.0 },
        { 1.0, 2.0, 1.25, 2.0, 1.0, 2.0 },
        { 0.0, 0.0, 0.5, 0.0, 0.0, 2.0 },
        { 0.0, -1.0, -0.5, -1.0, 0.0, -2.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        solid.setAnimationStartTime(c.offset);
        solid.setAnimationTimeFactor(c.factor);
        managed.scene.sceneState().m_time = c.time;
        solid.updatePropertiesBasedOnTimestep(0.25);
        EXPECT_NEAR(solid.linearVelocity()[0], c.velocity, 1e-9);
        const auto [first, last] = solid.findMinAndMaxSampleTimes();
        EXPECT_NEAR(first, c.first, 1e-12);
        EXPECT_NEAR(last, c.last, 1e-12);
    }

    // The scripted solid's cached range is the frames of the sample range.
    solid.setAnimationStartTime(1.0);
    solid.setAnimationTimeFactor(2.0);
    const Merix::Core::FrameMapper& mapper = solid.objectFrameMapper();
    EXPECT_EQ(solid.frameInfo().first, mapper.computeFrameNumber(1.0));
    EXPECT_EQ(solid.frameInfo().last, mapper.computeFrameNumber(2.0));
    solid.setCacheInformation(0, 1, true);
    EXPECT_EQ(solid.frameInfo().last, mapper.computeFrameNumber(2.0)) << "a scripted solid keeps the archive's range";

    // The placement follows the parent transform at the archive time.
    managed.scene.sceneState().m_time = 1.5; // archive time 1
    solid.updateProperties();
    EXPECT_NEAR(solid.position()[0], 1.0, 1e-12);

    EXPECT_EQ(solid.setLoadTransformationSamples(false), ReturnType::ReturnSuccess);
    solid.setLoadMeshSamples(false);
    EXPECT_EQ(solid.findMinAndMaxSampleTimes(), std::make_pair(0.0, 0.0));
}

TEST_F(AlembicRigidTest, ATransformWithoutSamplesLeavesTheRangeToTheMesh)
{
    AbcTestArchive archive;
    archive.timeSamplings.push_back({ 1.0, { 0.5 } });
    archive.objects.push_back(AbcTestObject::xform(
        "still", {}, {}, 1, { AbcTestObject::polyMesh("mesh", { quadAt(0.0f), quadAt(1.0f) }, 1) }));
    open("/still/mesh", archive);
    MessageCapture capture;
    solid.setLoadMeshSamples(true);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u) << "the sampling method switched";
    EXPECT_EQ(solid.findMinAndMaxSampleTimes(), std::make_pair(0.5, 1.5));
    managed.scene.sceneState().m_time = 1.0;
    solid.updateProperties();
    solid.updatePropertiesBasedOnTimestep(0.1);
    EXPECT_EQ(solid.linearVelocity(), vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(solid.triangleMesh().getPositions()[2], vec3f(1.0f, 1.0f, 0.5f));
    // The quad rises by one per second: so does every boundary particle.
    const RigidParticleSubsampling* cell = solid.singularSubsampling(false);
    ASSERT_GT(cell->getNumParticles(), 0u);
    ASSERT_NE(cell->boundaryVelocities(), nullptr);
    for (std::size_t i = 0; i < cell->getNumParticles(); ++i) {
        const vec3f v = cell->boundaryVelocities()[i];
        EXPECT_NEAR(v[0], 0.0f, 1e-4f);
        EXPECT_NEAR(v[1], 0.0f, 1e-4f);
        EXPECT_NEAR(v[2], 1.0f, 1e-4f);
    }
    EXPECT_NEAR(solid.maxSpeed(), 1.0, 1e-4);
}

TEST(AlembicRigidWithoutScene, AScriptedSolidNeedsItsScene)
{
    AlembicRigid solid;
    MessageCapture capture;
    EXPECT_THROW(solid.updateCacheInformation(), std::runtime_error);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { "Alembic Rigid: Scene not set." });
    solid.setRigidType(Merix::Core::Rigid::dynamic);
    EXPECT_NO_THROW(solid.updateCacheInformation());
}

TEST_F(AlembicRigidTest, ADamagedArchiveIsRefusedAndTheSolidKeepsItsFileAndMesh)
{
    open("/xf/mesh");
    const QString good = solid.objFile().m_path;
    const std::vector<unsigned char> bytes = stirringArchive().bytes();
    const QString damaged = m_dir.filePath(QStringLiteral("damaged.abc"));
    // Either the archive and its mesh read (the solid takes them), or it is refused, said so and changes nothing.
    std::size_t refused = 0;
    const auto tryFile = [&](const std::vector<unsigned char>& content, const std::string& what) {
        ASSERT_TRUE(Merix::Test::writeBytes(damaged, content));
        MessageCapture capture;
        const ReturnType result = solid.setObjFile(FilePath(damaged));
        if (result == ReturnType::ReturnSuccess) {
            ASSERT_TRUE(solid.setObjFile(FilePath(good)) == ReturnType::ReturnSuccess) << what;
            return;
        }
        ++refused;
        EXPECT_EQ(result, ReturnType::ReturnCannotOpenFile) << what;
        EXPECT_EQ(solid.objFile().m_path, good) << what;
        EXPECT_EQ(solid.triangleMesh().getNumTriangles(), 2u) << what;
        const std::vector<QString> texts = capture.texts(QtCriticalMsg);
        ASSERT_FALSE(texts.empty()) << what;
        EXPECT_TRUE(
            texts.back().startsWith(QStringLiteral("The file ") + damaged + " cannot be the archive of Paddle: "))
            << texts.back().toStdString();
        EXPECT_TRUE(texts.back().endsWith(QStringLiteral(". The solid keeps its file."))) << texts.back().toStdString();
    };
    // Cut short anywhere, the archive has no root group: every cut is refused.
    for (std::size_t size = 0; size < bytes.size(); size += size < 24 ? 1 : 37)
        tryFile(std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)),
            "cut at " + std::to_string(size));
    EXPECT_EQ(refused, 24u + (bytes.size() - 24 + 36) / 37);
    for (std::size_t at = 0; at < bytes.size(); at += 13) {
        std::vector<unsigned char> flipped = bytes;
        flipped[at] ^= 0xA5u;
        tryFile(flipped, "flipped at " + std::to_string(at));
    }
}

TEST_F(AlembicRigidTest, MeshesAreTheSamplesAroundTheTimeBlended)
{
    open("/xf/mesh");
    const struct
    {
        double time;
        float z;
    } cases[]
        = { { -1.0, 0.0f }, { 0.0, 0.0f }, { 0.5, 0.5f }, { 1.0, 1.0f }, { 1.5, 2.0f }, { 2.0, 3.0f }, { 9.0, 3.0f } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const IndexedTriMesh mesh = solid.loadMeshAtT(c.time);
        ASSERT_EQ(mesh.getNumVertices(), 4u);
        ASSERT_EQ(mesh.getNumTriangles(), 2u);
        EXPECT_EQ(mesh.getPositions()[2], vec3f(1.0f, 1.0f, c.z));
    }
    // Without mesh samples the mesh is the one at archive time 0.
    MessageCapture capture;
    managed.scene.sceneState().m_time = 1.0;
    solid.loadAndSetCurrentMesh();
    EXPECT_EQ(solid.triangleMesh().getPositions()[2], vec3f(1.0f, 1.0f, 0.0f));
    solid.setLoadMeshSamples(true);
    EXPECT_EQ(solid.triangleMesh().getPositions()[2], vec3f(1.0f, 1.0f, 1.0f));
    // The flip turns the triangles over.
    EXPECT_EQ(solid.triangleMesh().getTriangles().front(), Merix::Core::TriangleIndexed(0, 2, 1));
    EXPECT_EQ(solid.setFlipTriangleOrientation(false), ReturnType::ReturnSuccess);
    EXPECT_EQ(solid.triangleMesh().getTriangles().front(), Merix::Core::TriangleIndexed(0, 1, 2));
}

TEST_F(AlembicRigidTest, SamplesOfAnotherTopologyAreNotBlended)
{
    const struct
    {
        const char* object;
        const char* message;
    } cases[] = {
        { "/xf/shrinking", "Different number of triangles." },
        { "/xf/fewer", "Different number of vertices." },
    };
    MessageCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        open(c.object);
        capture.clear();
        const IndexedTriMesh mesh = solid.loadMeshAtT(0.5);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { c.message });
        const IndexedTriMesh first = solid.loadMeshAtT(0.0);
        ASSERT_EQ(mesh.getNumVertices(), first.getNumVertices());
        for (std::size_t i = 0; i < mesh.getNumVertices(); ++i)
            EXPECT_EQ(mesh.getPositions()[i], first.getPositions()[i]) << "the earlier sample unchanged";
    }
}

IndexedTriMesh square(float scale)
{
    IndexedTriMesh mesh;
    for (const vec3f& p :
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) }) {
        TNPVertex vertex {};
        vertex.position = p * scale;
        mesh.appendVertex(vertex);
    }
    mesh.getTriangles() = { { 0, 1, 2 }, { 0, 2, 3 } };
    return mesh;
}

/// A solid sampled from a unit square with its surface records.
struct SampledSolid
{
    SampledSolid()
    {
        solid.setAllowLazySampling(false);
        solid.setParticleSamplingMethod(SphRigid::Mesh_Thinned);
        solid.setSpacing(0.2);
        solid.setTriMesh(square(1.0f));
        solid.regenerateParticles(false);
    }
    RigidParticleSubsampling& cell() { return *solid.singularSubsampling(false); }
    const vec3f* velocities() { return cell().boundaryVelocities(); }

    AlembicRigid solid;
};

matrix44f translation(const vec3f& d)
{
    matrix44f m;
    for (int k = 0; k < 3; ++k)
        m(k, 3) = d[k];
    return m;
}

TEST(AlembicRigidVelocities, EveryParticleMovesWithItsSurfacePoint)
{
    SampledSolid s;
    RigidParticleSubsampling& cell = s.cell();
    const std::size_t n = cell.getNumParticles();
    ASSERT_GT(n, 20u);
    auto* records = cell.findComponent<AlembicRigidBodySamplingExtension>();
    ASSERT_NE(records, nullptr);
    // Triangle, vertex and edge records all occur.
    bool kinds[3] = { false, false, false };
    for (std::size_t i = 0; i < n; ++i)
        kinds[records->codes()[i] < 2 ? 0 : (records->codes()[i] < 6 ? 1 : 2)] = true;
    EXPECT_TRUE(kinds[0] && kinds[1] && kinds[2]);
    EXPECT_FALSE(s.solid.edgeList().empty());
    EXPECT_TRUE(s.solid.pendingTriangleSamples().empty()) << "freed after the sampling";

    const IndexedTriMesh current = square(1.0f);
    const matrix44f identity;
    // Twice the mesh over one second: each point moves by its own position.
    s.solid.updateParticleVelocities(current, square(2.0f), identity, identity, 1.0);
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const vec3f p = cell.objectSpacePositions()[i];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(s.velocities()[i][k], p[k], 1e-5f) << i;
        largest = std::max(largest, p.length());
    }
    EXPECT_NEAR(s.solid.maxSpeed(), largest, 1e-5);

    const struct
    {
        vec3f d;
        double dt;
    } moves[] = { { vec3f(0.0f, 0.0f, 0.0f), 0.5 }, { vec3f(0.5f, -1.0f, 2.0f), 0.25 } };
    for (const auto& m : moves) {
        s.solid.updateParticleVelocities(current, current, identity, translation(m.d), m.dt);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(s.velocities()[i][k], m.d[k] / m.dt, 1e-5);
    }

    s.solid.updateParticleVelocities(current, square(2.0f), identity, identity, 1e-16);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(s.velocities()[i], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(s.solid.maxSpeed(), 0.0);
}

TEST(AlembicRigidVelocities, RecordsOutsideTheMeshesGiveZeroVelocityAndOneWarning)
{
    SampledSolid s;
    IndexedTriMesh smaller;
    for (const vec3f& p : { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 0.0f) }) {
        TNPVertex vertex {};
        vertex.position = p;
        smaller.appendVertex(vertex);
    }
    smaller.getTriangles() = { { 0, 1, 2 } };
    MessageCapture capture;
    const matrix44f identity;
    s.solid.updateParticleVelocities(square(1.0f), smaller, identity, translation(vec3f(1.0f, 0.0f, 0.0f)), 1.0);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    RigidParticleSubsampling& cell = s.cell();
    auto* records = cell.findComponent<AlembicRigidBodySamplingExtension>();
    std::size_t zero = 0;
    for (std::size_t i = 0; i < cell.getNumParticles(); ++i) {
        // Vertex 3 does not exist in the later mesh.
        const std::uint32_t code = records->codes()[i];
        const bool usesVertex3 = code == 1 || code == 2 + 3
            || (code >= 6 && (s.solid.edgeList()[code - 6].first == 3 || s.solid.edgeList()[code - 6].second == 3));
        if (usesVertex3) {
            EXPECT_EQ(s.velocities()[i], vec3f(0.0f, 0.0f, 0.0f)) << code;
            ++zero;
        } else {
            EXPECT_NEAR(s.velocities()[i][0], 1.0f, 1e-5f) << code;
        }
    }
    EXPECT_GT(zero, 0u);
}

} // namespace AlembicRigidTests
