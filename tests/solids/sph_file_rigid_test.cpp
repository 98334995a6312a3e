// The mesh-file solid: its mesh from a file or a mesh resource, volume, mass and pivot, its settings, and its
// Bullet collision shapes with their drawable view.

#include "common/message_capture.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_resource.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/solids/sph_file_rigid.h"
#include "core/storage/storage_item.h"
#include "core/utility/obb.h"
#include "geometry/mesh_file_fixture.h"
#include "scene/scene_managers_support.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btConvexTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <QtCore/QDir>
#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3d;
using Math::vec3f;
using Test::MessageCapture;
using ReturnType = Constants::ReturnType;

/// An axis-aligned box about `center` with half sizes `half`, turned by `angle` radians about z around its
/// centre; faces outwards unless `inverted`.
struct FileRigidBox
{
    vec3f center { 0.0f, 0.0f, 0.0f };
    vec3f half { 0.5f, 0.5f, 0.5f };
    float angle = 0.0f;
    bool inverted = false;

    std::vector<vec3f> corners() const
    {
        std::vector<vec3f> result;
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        for (int k = 0; k < 8; ++k) {
            // The OBJ corner order: bottom face counter-clockwise, then the top face.
            const float x = ((k & 3) == 1 || (k & 3) == 2) ? half[0] : -half[0];
            const float y = ((k & 3) >= 2) ? half[1] : -half[1];
            const float z = k >= 4 ? half[2] : -half[2];
            result.emplace_back(center[0] + c * x - s * y, center[1] + s * x + c * y, center[2] + z);
        }
        return result;
    }

    /// The twelve triangles, corner numbers from 0, wound counter-clockwise seen from outside.
    std::vector<TriangleIndexed> triangles() const
    {
        std::vector<TriangleIndexed> result { { 0, 2, 1 }, { 0, 3, 2 }, { 4, 5, 6 }, { 4, 6, 7 }, { 0, 1, 5 },
            { 0, 5, 4 }, { 3, 6, 2 }, { 3, 7, 6 }, { 0, 4, 7 }, { 0, 7, 3 }, { 1, 2, 6 }, { 1, 6, 5 } };
        if (inverted)
            for (TriangleIndexed& t : result)
                std::swap(t.second, t.third);
        return result;
    }

    IndexedTriMesh mesh() const
    {
        IndexedTriMesh result;
        const std::vector<vec3f> points = corners();
        const std::vector<TriangleIndexed> faces = triangles();
        result.resize(points.size(), faces.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            result.getPositions()[i] = points[i];
        result.getTriangles() = faces;
        return result;
    }
};

/// An OBJ file of the boxes, one group each, named "part0", "part1", ….
std::string boxesObj(const std::vector<FileRigidBox>& boxes)
{
    std::string text;
    for (const FileRigidBox& box : boxes)
        for (const vec3f& p : box.corners())
            text += "v " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + "\n";
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        text += "g part" + std::to_string(b) + "\n";
        const auto base = static_cast<std::uint32_t>(8 * b + 1);
        for (const TriangleIndexed& t : boxes[b].triangles())
            text += "f " + std::to_string(base + t.first) + " " + std::to_string(base + t.second) + " "
                + std::to_string(base + t.third) + "\n";
    }
    return text;
}

class SphFileRigidTest : public Test::MeshFileFixture
{
protected:
    SphFileRigidTest() { rigid.setObjectName(QStringLiteral("Hull")); }

    /// The solid's mesh as the given boxes, through a mesh file.
    void load(const std::vector<FileRigidBox>& boxes)
    {
        ASSERT_EQ(rigid.setObjFile(FilePath(write("hull.obj", boxesObj(boxes)))), ReturnType::ReturnSuccess);
    }

    SphFileRigid rigid;
};

// Volume, mass and pivot.

TEST_F(SphFileRigidTest, TheBaseVolumeIsTheMeshVolumeWhateverTheWinding)
{
    struct Case
    {
        const char* name;
        bool inverted;
        bool consoleDebug;
        std::size_t warnings;
    };
    for (const Case& c : { Case { "outward", false, false, 0 }, Case { "outward, debug", false, true, 0 },
             Case { "inward", true, false, 0 }, Case { "inward, debug", true, true, 1 } }) {
        SCOPED_TRACE(c.name);
        SphFileRigid solid;
        solid.setObjectName(QStringLiteral("Hull"));
        solid.setProperty("consoleDebug", c.consoleDebug);
        FileRigidBox box;
        box.inverted = c.inverted;
        MessageCapture capture;
        ASSERT_EQ(solid.setObjFile(FilePath(write("cube.obj", boxesObj({ box })))), ReturnType::ReturnSuccess);
        EXPECT_NEAR(solid.baseVolume(), 1.0, 1e-6);
        EXPECT_NEAR(solid.mass(), 1000.0, 1e-3) << "the mass follows volume and density";
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_TRUE(warnings[0].startsWith("\"Hull\" : Calculated base volume is negative. Your mesh normals are "
                                               "probably wrongly orientated. Now taking absolute volume value: "))
                << warnings[0].toStdString();
            EXPECT_TRUE(warnings[0].endsWith(" m^3.")) << warnings[0].toStdString();
        }
    }
}

TEST_F(SphFileRigidTest, VolumeScalesAndIsSetByHand)
{
    load({ FileRigidBox {} });
    ASSERT_EQ(rigid.setScale(vec3d(2.0, 1.0, 1.0)), ReturnType::ReturnSuccess);
    EXPECT_NEAR(rigid.volume(), 2.0, 1e-6);
    EXPECT_NEAR(rigid.mass(), 2000.0, 1e-3);

    // A component that is not positive is refused and the scale stays.
    EXPECT_EQ(rigid.setScale(vec3d(1.0, 0.0, 1.0)), ReturnType::ReturnFail);
    EXPECT_EQ(rigid.setScale(vec3d(1.0, 1.0, -2.0)), ReturnType::ReturnFail);
    EXPECT_EQ(rigid.scale(), vec3d(2.0, 1.0, 1.0));

    ASSERT_EQ(rigid.setScale(vec3d(1.0, 2.0, 3.0)), ReturnType::ReturnSuccess);
    rigid.setUseUserVolume(true);
    rigid.setUserVolume(6.0);
    EXPECT_DOUBLE_EQ(rigid.userBaseVolume(), 1.0);
    EXPECT_DOUBLE_EQ(rigid.volume(), 6.0);
    EXPECT_DOUBLE_EQ(rigid.property("userVolume").toDouble(), 6.0);
    EXPECT_DOUBLE_EQ(rigid.mass(), 6000.0);

    for (const double refused : { -5.0, std::numeric_limits<double>::quiet_NaN() }) {
        rigid.setUserBaseVolume(refused);
        EXPECT_EQ(rigid.userBaseVolume(), 0.0);
        rigid.setBaseVolume(refused);
        EXPECT_EQ(rigid.baseVolume(), 0.0);
    }
    EXPECT_EQ(rigid.mass(), 0.0);
    rigid.setUseUserVolume(false);
    EXPECT_EQ(rigid.volume(), 0.0);

    // A flat scale (set past the solid's own check) has no volume to divide by: the manual volume is ignored.
    rigid.setUserBaseVolume(2.0);
    ASSERT_EQ(rigid.Rigid::setScale(vec3d(0.0, 1.0, 1.0)), ReturnType::ReturnSuccess);
    rigid.setUserVolume(5.0);
    EXPECT_EQ(rigid.userBaseVolume(), 2.0);
}

TEST_F(SphFileRigidTest, TheManualVolumeAndTheVolumeAreShownInTurn)
{
    rigid.initializeProperties();
    const auto shown = [this](const char* name) { return rigid.propertyMetaInfo(name)->m_ShowInPropertyEditor; };
    EXPECT_FALSE(shown("userVolume"));
    EXPECT_TRUE(shown("volume"));
    rigid.setUseUserVolume(true);
    EXPECT_TRUE(shown("userVolume"));
    EXPECT_FALSE(shown("volume"));
    rigid.setUseUserVolume(false);
    EXPECT_FALSE(shown("userVolume"));
    EXPECT_TRUE(shown("volume"));
}

TEST_F(SphFileRigidTest, TheMeanPivotCentreIsMinusTheMeanCentroid)
{
    IndexedTriMesh triangle;
    triangle.resize(3, 1);
    triangle.getPositions()[1] = vec3f(1.0f, 0.0f, 0.0f);
    triangle.getPositions()[2] = vec3f(0.0f, 1.0f, 0.0f);
    triangle.getTriangles()[0] = TriangleIndexed(0, 1, 2);
    rigid.setTriMesh(triangle);
    const vec3d pivot = rigid.computeMeanPivotCenter();
    EXPECT_NEAR(pivot[0], -1.0 / 3.0, 1e-7);
    EXPECT_NEAR(pivot[1], -1.0 / 3.0, 1e-7);
    EXPECT_EQ(pivot[2], 0.0);

    // Each triangle counts once, whatever its size.
    FileRigidBox box;
    box.center = vec3f(1.0f, 2.0f, 3.0f);
    rigid.setTriMesh(box.mesh());
    const vec3d boxPivot = rigid.computeMeanPivotCenter();
    EXPECT_NEAR(boxPivot[0], -1.0, 1e-6);
    EXPECT_NEAR(boxPivot[1], -2.0, 1e-6);
    EXPECT_NEAR(boxPivot[2], -3.0, 1e-6);

    rigid.setTriMesh(IndexedTriMesh());
    MessageCapture capture;
    EXPECT_EQ(rigid.computeMeanPivotCenter(), vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_EQ(rigid.baseVolume(), 0.0);
}

/// The divergence-theorem volume of a mesh, signed: negative for a mesh wound inwards.
double signedMeshVolume(const IndexedTriMesh& mesh)
{
    double sum = 0.0;
    for (const TriangleIndexed& t : mesh.getTriangles())
        sum += mesh.getPositions()[t.first].dot(
            vec3f::crossProduct(mesh.getPositions()[t.second], mesh.getPositions()[t.third]));
    return sum / 6.0;
}

TEST_F(SphFileRigidTest, AFlippedMeshStaysFlippedThroughSpacingAndResourceChanges)
{
    ASSERT_EQ(rigid.setFlipMesh(true), ReturnType::ReturnSuccess);
    load({ FileRigidBox {} });
    const IndexedTriMesh& own = rigid.triangleMesh();
    EXPECT_NEAR(signedMeshVolume(own), -1.0, 1e-6) << "loaded and flipped";

    rigid.setSpacing(0.02);
    EXPECT_NEAR(signedMeshVolume(own), -1.0, 1e-6) << "a new spacing rebuilds nothing";

    MeshResource resource;
    resource.initialize(Constants::InitMode::New);
    resource.setMeshFile(FilePath(write("resource.obj", boxesObj({ FileRigidBox {} }))));
    ConnectionSlotInterface::connect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
    resource.notifyConnectedRigids();
    ConnectionSlotInterface::disconnect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
    ASSERT_EQ(&rigid.triangleMesh(), &own);
    EXPECT_NEAR(signedMeshVolume(own), -1.0, 1e-6);
    EXPECT_NEAR(rigid.baseVolume(), 1.0, 1e-6);

    ASSERT_EQ(rigid.setFlipMesh(false), ReturnType::ReturnSuccess);
    EXPECT_NEAR(signedMeshVolume(own), 1.0, 1e-6);
}

// The mesh file.

TEST_F(SphFileRigidTest, AnEmptyPathEmptiesTheMeshAndKeepsTheVolume)
{
    const QString path = write("cube.obj", boxesObj({ FileRigidBox {} }));
    ASSERT_EQ(rigid.setObjFile(FilePath(path)), ReturnType::ReturnSuccess);
    EXPECT_EQ(rigid.objFile().m_path, path);
    EXPECT_EQ(rigid.triangleMesh().getNumTriangles(), 12u);

    EXPECT_EQ(rigid.setObjFile(FilePath()), ReturnType::ReturnSuccess);
    EXPECT_TRUE(rigid.objFile().m_path.isEmpty());
    EXPECT_TRUE(rigid.objFileItem().unspecified());
    EXPECT_EQ(rigid.triangleMesh().getNumTriangles(), 0u);
    EXPECT_NEAR(rigid.baseVolume(), 1.0, 1e-6);
}

TEST_F(SphFileRigidTest, AFileThatCannotBeReadChangesNothing)
{
    const QString path = write("cube.obj", boxesObj({ FileRigidBox {} }));
    ASSERT_EQ(rigid.setObjFile(FilePath(path)), ReturnType::ReturnSuccess);
    const QString missing = m_Dir.filePath("missing.obj");
    const QString unreadable = write("empty.obj", "# no geometry\n");

    for (const QString& bad : { missing, unreadable }) {
        MessageCapture capture;
        EXPECT_EQ(rigid.setObjFile(FilePath(bad)), ReturnType::ReturnCannotOpenFile);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        EXPECT_EQ(rigid.objFile().m_path, path);
        EXPECT_EQ(rigid.triangleMesh().getNumTriangles(), 12u);
    }

    // In host mode the error reaches the caller, unless a mesh resource provides the mesh.
    ExecutableSettings& settings = *ExecutableSettings::Instance();
    settings.hostModeFlag = true;
    {
        MessageCapture capture;
        EXPECT_THROW(rigid.setObjFile(FilePath(missing)), std::exception);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    }
    MeshResource resource;
    resource.initialize(Constants::InitMode::New);
    resource.setMeshFile(FilePath(write("resource.obj", boxesObj({ FileRigidBox {} }))));
    ConnectionSlotInterface::connect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
    {
        MessageCapture capture;
        EXPECT_EQ(rigid.setObjFile(FilePath(missing)), ReturnType::ReturnCannotOpenFile);
    }
    settings.hostModeFlag = false;
    EXPECT_EQ(rigid.objFile().m_path, path);
}

TEST_F(SphFileRigidTest, InASceneRelativePathsLieInTheScenesDataFolder)
{
    Merix::Test::ManagedScene managed;
    managed.scene.serializer().setSaveDir(FilePath(m_Dir.path()));
    managed.scene.serializer().setSceneFilePath(FilePath(m_Dir.filePath("ship.mxscene")));
    ASSERT_TRUE(QDir(m_Dir.path()).mkdir("ship"));
    write("ship/hull.obj", boxesObj({ FileRigidBox {} }));
    write("ship/parts.obj", boxesObj({ FileRigidBox {}, FileRigidBox {} }));

    SphFileRigid solid;
    managed.enter(&solid);
    int changes = 0;
    QObject::connect(&managed.scene, &Scene::sceneChanged, [&changes] { ++changes; });
    EXPECT_EQ(solid.setObjFile(FilePath("hull.obj")), ReturnType::ReturnSuccess);
    EXPECT_EQ(solid.objFile().m_path, "hull.obj");
    EXPECT_NEAR(solid.baseVolume(), 1.0, 1e-6);
    EXPECT_GE(changes, 1) << "a new volume changes the scene";
    // Trailing separators are cut before the file is looked for.
    EXPECT_EQ(solid.setCollisionShapeMeshPath(FilePath("parts.obj/")), ReturnType::ReturnSuccess);
    EXPECT_EQ(solid.externalCollisionMeshes().size(), 2u);
    MessageCapture capture;
    EXPECT_EQ(solid.setCollisionShapeMeshPath(FilePath("ship.obj")), ReturnType::ReturnCannotOpenFile);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { "File  \"" + m_Dir.filePath("ship/ship.obj") + "\"  not found!" });
    managed.leaveScene();
}

TEST_F(SphFileRigidTest, RegistersItsSettingsWithTheirRecords)
{
    rigid.initializeProperties();
    struct Record
    {
        const char* name;
        const char* displayName;
        const char* group;
        const char* help;
        Visibility visibility;
    };
    const Record records[] = {
        { "objFile", "path", "General", "The path of the object-mesh file.", Visibility::Standard },
        { "particleSamplingMethod", "particle sampling", "General",
            "Sets the method that is used to generate the boundary particles.", Visibility::Standard },
        { "particleGridSize", "thinning cell size", "General", "Size of a cell for particle thinning.",
            Visibility::Advanced },
        { "useUserVolume", "use manual volume", "Dynamic Settings",
            "If true, the volume of the object can be set manually.", Visibility::Standard },
        { "userVolume", "manual volume", "Dynamic Settings", "The current volume of the (scaled) object.",
            Visibility::Standard },
        { "collisionShapeType", "collision shape", "Bullet Settings",
            "Collision shape for this object that is used by Bullet.", Visibility::Standard },
        { "useExternalMeshForCollisionShape", "external collision shape", "Bullet Settings",
            "If true, the mesh specified by the 'collision shape mesh' property is used for creating the collision "
            "shape instead of the original mesh.",
            Visibility::Standard },
        { "externalCollisionShapeMeshPath", "collision shape mesh", "Bullet Settings",
            "Specifies the path to the collision mesh. Only used if the 'external collision shape' property is set "
            "to on.",
            Visibility::Standard },
        { "showCollisionShape", "show collision shape", "Bullet Settings", "Draw the used collision shape.",
            Visibility::Standard },
        { "shapeShrinkOffset", "shape shrink offset", "Bullet Settings",
            "Shrinks the collision shape by a constant offset.", Visibility::Advanced },
    };
    for (const Record& record : records) {
        SCOPED_TRACE(record.name);
        const PropertyMetaInfo* info = rigid.propertyMetaInfo(QString::fromUtf8(record.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, record.displayName);
        EXPECT_EQ(info->m_Group, record.group);
        EXPECT_EQ(info->m_Description, record.help);
        EXPECT_EQ(info->m_Visibility, record.visibility);
        EXPECT_FALSE(info->m_Keyable);
    }
    EXPECT_EQ(rigid.propertyMetaInfo("surfaceOffset"), nullptr);
    EXPECT_EQ(rigid.propertyMetaInfo("baseVolume"), nullptr);
    EXPECT_EQ(rigid.propertyMetaInfo("userBaseVolume"), nullptr);
    EXPECT_FALSE(rigid.propertyMetaInfo("externalCollisionShapeMeshPath")->m_ShowInPropertyEditor);
    EXPECT_TRUE(rigid.propertyMetaInfo("objFile")->m_ShowInPropertyEditor);

    const QMetaObject* meta = rigid.metaObject();
    EXPECT_FALSE(meta->property(meta->indexOfProperty("userVolume")).isStored());
    EXPECT_TRUE(meta->property(meta->indexOfProperty("baseVolume")).isStored());
    EXPECT_EQ(rigid.property("collisionShapeType").toInt(), SphFileRigid::meshConvexHullReduced);
    EXPECT_EQ(rigid.asymmetricScaleDimensionsBitmask(), 0);
    EXPECT_TRUE(rigid.objFileItem().active());
    EXPECT_EQ(rigid.objFileItem().subdirectory(), "Geometries");
    EXPECT_EQ(rigid.objFileItem().filter(), IndexedTriMesh::getDialogFileTypeFilter());
    EXPECT_EQ(rigid.collisionMeshItem().category(), Storage::Category::Resources);

    const Utility::MemoryConsumption report = rigid.memoryConsumption();
    QStringList names;
    for (const auto& [name, record] : report.subConsumers)
        names << name;
    EXPECT_TRUE(names.endsWith("external collision shape mesh")) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains("collision mesh"));
}

// The mesh resource.

TEST_F(SphFileRigidTest, AConnectedResourceReplacesTheOwnMeshUntilItIsDisconnected)
{
    rigid.initializeProperties();
    load({ FileRigidBox {} });
    FileRigidBox big;
    big.half = vec3f(1.0f, 1.0f, 1.0f);
    MeshResource resource;
    resource.initialize(Constants::InitMode::New);
    resource.setMeshFile(FilePath(write("two.obj", boxesObj({ big, FileRigidBox {} }))));
    ASSERT_EQ(resource.dynamicSlots().size(), 2u);

    ConnectionSlotInterface::connect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
    EXPECT_EQ(&rigid.triangleMesh(), resource.meshes()[0].get());
    EXPECT_NEAR(rigid.baseVolume(), 8.0, 1e-5);
    EXPECT_FALSE(rigid.propertyMetaInfo("objFile")->m_ShowInPropertyEditor);
    EXPECT_FALSE(rigid.objFileItem().active());
    EXPECT_TRUE(rigid.isParticleSamplingDirty());

    // The world box follows the connected mesh when it changes.
    ASSERT_TRUE(rigid.updateAABB());
    EXPECT_FLOAT_EQ(rigid.aabb().max()[0], 1.0f);
    resource.scaleMeshesByFactor(2.0);
    ASSERT_TRUE(rigid.updateAABB());
    EXPECT_FLOAT_EQ(rigid.aabb().max()[0], 2.0f);

    // Loading a file meanwhile fills the own mesh only.
    FileRigidBox small;
    small.half = vec3f(0.25f, 0.25f, 0.25f);
    load({ small });
    EXPECT_EQ(&rigid.triangleMesh(), resource.meshes()[0].get());
    EXPECT_NEAR(rigid.baseVolume(), 8.0, 1e-5) << "the resource did not announce its scaled mesh";

    // One connection only.
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[1].get()));

    ConnectionSlotInterface::disconnect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
    EXPECT_EQ(rigid.getConnectedTriMesh(), nullptr);
    EXPECT_EQ(rigid.triangleMesh().getNumTriangles(), 12u);
    EXPECT_NEAR(rigid.baseVolume(), 0.125, 1e-6);
    EXPECT_TRUE(rigid.propertyMetaInfo("objFile")->m_ShowInPropertyEditor);
    EXPECT_TRUE(rigid.objFileItem().active());
}

TEST_F(SphFileRigidTest, ADestroyedResourceGivesTheOwnMeshBack)
{
    load({ FileRigidBox {} });
    {
        MeshResource resource;
        resource.initialize(Constants::InitMode::New);
        FileRigidBox big;
        big.half = vec3f(1.0f, 1.0f, 1.0f);
        resource.setMeshFile(FilePath(write("big.obj", boxesObj({ big }))));
        ConnectionSlotInterface::connect(&rigid.meshResourceInputSlot(), resource.dynamicSlots()[0].get());
        EXPECT_NEAR(rigid.baseVolume(), 8.0, 1e-5);
    }
    EXPECT_EQ(rigid.getConnectedTriMesh(), nullptr);
    EXPECT_NEAR(rigid.baseVolume(), 1.0, 1e-6);
}

// Collision shapes.

btCompoundShape& asCompound(btCollisionShape* shape)
{
    EXPECT_EQ(shape->getShapeType(), COMPOUND_SHAPE_PROXYTYPE);
    return *static_cast<btCompoundShape*>(shape);
}

TEST_F(SphFileRigidTest, TheReducedHullLiesOnTheMeshAndShrinksInwards)
{
    load({ FileRigidBox {} });
    rigid.setCollisionMargin(0.02);
    const auto hullPoints = [this] {
        BulletPointers shape = rigid.computeBulletCollisionShape();
        std::vector<vec3f> points;
        EXPECT_EQ(shape.m_shape->getShapeType(), CONVEX_HULL_SHAPE_PROXYTYPE);
        if (shape.m_shape->getShapeType() != CONVEX_HULL_SHAPE_PROXYTYPE)
            return points;
        const auto& hull = static_cast<const btConvexHullShape&>(*shape.m_shape);
        EXPECT_FLOAT_EQ(hull.getMargin(), 0.02f);
        for (int i = 0; i < hull.getNumPoints(); ++i) {
            const btVector3& p = hull.getUnscaledPoints()[i];
            points.emplace_back(p.x(), p.y(), p.z());
        }
        return points;
    };

    const std::vector<vec3f> onCube = hullPoints();
    ASSERT_FALSE(onCube.empty());
    for (const vec3f& p : onCube)
        EXPECT_NEAR(std::max({ std::abs(p[0]), std::abs(p[1]), std::abs(p[2]) }), 0.5f, 1e-5f);

    // Each support point moves the offset inwards along its direction: it stays that far from its corner.
    rigid.setShapeShrinkOffset(0.1);
    const std::vector<vec3f> shrunk = hullPoints();
    ASSERT_FALSE(shrunk.empty());
    const std::vector<vec3f> corners = FileRigidBox {}.corners();
    for (const vec3f& p : shrunk) {
        EXPECT_LE(std::max({ std::abs(p[0]), std::abs(p[1]), std::abs(p[2]) }), 0.5f + 1e-6f);
        float nearest = std::numeric_limits<float>::max();
        for (const vec3f& corner : corners)
            nearest = std::min(nearest, (p - corner).length());
        EXPECT_NEAR(nearest, 0.1f, 1e-4f);
    }
}

TEST_F(SphFileRigidTest, ExternalMeshesGiveOneScaledShapePerMesh)
{
    load({ FileRigidBox {} });
    std::vector<FileRigidBox> parts(3);
    for (int i = 0; i < 3; ++i)
        parts[i].center = vec3f(3.0f * static_cast<float>(i), 0.0f, 0.0f);
    ASSERT_EQ(
        rigid.setCollisionShapeMeshPath(FilePath(write("parts.obj", boxesObj(parts)))), ReturnType::ReturnSuccess);
    ASSERT_EQ(rigid.externalCollisionMeshes().size(), 3u);
    rigid.setCollisionShapeType(SphFileRigid::meshConvexHull);
    rigid.setUseExternalMeshForCollisionShape(true);
    ASSERT_EQ(rigid.setScale(vec3d(2.0, 3.0, 4.0)), ReturnType::ReturnSuccess);
    ASSERT_EQ(rigid.getCollisionBaseMeshes().size(), 3u);

    BulletPointers shape = rigid.computeBulletCollisionShape();
    btCompoundShape& compound = asCompound(shape.m_shape.get());
    ASSERT_EQ(compound.getNumChildShapes(), 3);
    EXPECT_EQ(shape.m_meshInterfaces.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(compound.getChildShape(i)->getShapeType(), CONVEX_TRIANGLEMESH_SHAPE_PROXYTYPE);
        // The compound scales its children's placements; unscaled, they are the identity.
        EXPECT_TRUE(compound.getChildTransform(i).getBasis() == btMatrix3x3::getIdentity());
        EXPECT_EQ(compound.getChildTransform(i).getOrigin(), btVector3(0, 0, 0));
        EXPECT_EQ(compound.getChildShape(i)->getLocalScaling(), btVector3(2, 3, 4));
    }
    EXPECT_EQ(compound.getLocalScaling(), btVector3(2, 3, 4));

    // Concave parts too: the compound's box is the scaled one.
    rigid.setCollisionShapeType(SphFileRigid::gImpactMesh);
    BulletPointers concave = rigid.computeBulletCollisionShape();
    ASSERT_EQ(asCompound(concave.m_shape.get()).getNumChildShapes(), 3);
    btTransform identity;
    identity.setIdentity();
    btVector3 low;
    btVector3 high;
    concave.m_shape->getAabb(identity, low, high);
    EXPECT_GE(high.x(), 13.0f - 1e-3f);
    EXPECT_GE(high.z(), 2.0f - 1e-3f);
    EXPECT_LE(low.y(), -1.5f + 1e-3f);
}

TEST_F(SphFileRigidTest, TheBoxShapeAndItsViewAreTheFittedBox)
{
    FileRigidBox box;
    box.center = vec3f(1.0f, 2.0f, 3.0f);
    box.half = vec3f(1.0f, 0.5f, 0.25f);
    box.angle = 0.5f;
    load({ box });
    rigid.setCollisionMargin(0.05);
    rigid.setCollisionShapeType(SphFileRigid::obb);

    BulletPointers shape = rigid.computeBulletCollisionShape();
    btCompoundShape& compound = asCompound(shape.m_shape.get());
    ASSERT_EQ(compound.getNumChildShapes(), 1);
    ASSERT_EQ(compound.getChildShape(0)->getShapeType(), BOX_SHAPE_PROXYTYPE);
    const auto& child = static_cast<const btBoxShape&>(*compound.getChildShape(0));
    EXPECT_FLOAT_EQ(child.getMargin(), 0.05f);
    // The placed box is the fitted box, and it holds every vertex of the mesh.
    const IndexedTriMesh& mesh = rigid.triangleMesh();
    const OBB fitted = OBB::computeBestFitting(mesh.getPositions().data(), mesh.getNumVertices());
    const btVector3 half = child.getHalfExtentsWithMargin();
    const btTransform& placement = compound.getChildTransform(0);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_FLOAT_EQ(half[axis], fitted.halfExtents()[axis]);
        EXPECT_FLOAT_EQ(placement.getOrigin()[axis], fitted.center()[axis]);
        for (int row = 0; row < 3; ++row)
            EXPECT_FLOAT_EQ(placement.getBasis()[row][axis], fitted.axis(axis)[row]);
    }
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        const vec3f& p = mesh.getPositions()[i];
        const btVector3 local = placement.invXform(btVector3(p[0], p[1], p[2]));
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_LE(std::abs(local[axis]), half[axis] + 1e-4f) << "vertex " << i;
    }

    // The view: the fitted box's eight corners and six quads, in object space.
    rigid.setShowCollisionShape(true);
    std::vector<GeometryProvider*> drawables;
    rigid.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &rigid.collisionViewMesh());
    const IndexedTriMesh& view = rigid.collisionViewMesh();
    ASSERT_EQ(view.getNumVertices(), 8u);
    ASSERT_EQ(view.getNumTriangles(), 12u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(view.getPositions()[k], fitted.getCorner(k));
    EXPECT_EQ(view.getTriangles()[0], TriangleIndexed(0, 2, 1));
    EXPECT_EQ(view.getTriangles()[11], TriangleIndexed(3, 7, 5));
}

TEST_F(SphFileRigidTest, EveryShapeTypeTakesTheScaleAndTheMargin)
{
    load({ FileRigidBox {} });
    rigid.setCollisionMargin(0.03);
    ASSERT_EQ(rigid.setScale(vec3d(2.0, 3.0, 4.0)), ReturnType::ReturnSuccess);
    struct Case
    {
        SphFileRigid::CollisionShapeType type;
        int shapeType;
    };
    for (const Case& c : { Case { SphFileRigid::meshConvexHull, CONVEX_TRIANGLEMESH_SHAPE_PROXYTYPE },
             Case { SphFileRigid::meshConvexHullReduced, CONVEX_HULL_SHAPE_PROXYTYPE },
             Case { SphFileRigid::obb, COMPOUND_SHAPE_PROXYTYPE },
             Case { SphFileRigid::gImpactMesh, GIMPACT_SHAPE_PROXYTYPE },
             Case { SphFileRigid::bvhTriangleMesh, TRIANGLE_MESH_SHAPE_PROXYTYPE } }) {
        SCOPED_TRACE(static_cast<int>(c.type));
        rigid.setCollisionShapeType(c.type);
        BulletPointers shape = rigid.computeBulletCollisionShape();
        ASSERT_NE(shape.m_shape, nullptr);
        EXPECT_EQ(shape.m_shape->getShapeType(), c.shapeType);
        EXPECT_EQ(shape.m_shape->getLocalScaling(), btVector3(2, 3, 4));
        if (c.type != SphFileRigid::obb) {
            EXPECT_FLOAT_EQ(shape.m_shape->getMargin(), 0.03f);
        }
        // The world box of the shape covers the scaled cube.
        btTransform identity;
        identity.setIdentity();
        btVector3 low;
        btVector3 high;
        shape.m_shape->getAabb(identity, low, high);
        SCOPED_TRACE(std::to_string(low.x()) + " " + std::to_string(low.y()) + " " + std::to_string(low.z()) + " / "
            + std::to_string(high.x()) + " " + std::to_string(high.y()) + " " + std::to_string(high.z()));
        EXPECT_GE(high.x(), 1.0f - 1e-4f);
        EXPECT_GE(high.z(), 2.0f - 1e-4f);
        EXPECT_LE(low.y(), -1.5f + 1e-4f);
    }
}

TEST_F(SphFileRigidTest, WithoutTrianglesOrAKnownTypeTheShapeIsEmpty)
{
    struct Case
    {
        const char* name;
        bool mesh;
        bool external;
        int type;
        std::size_t warnings;
    };
    for (const Case& c : { Case { "no mesh", false, false, SphFileRigid::meshConvexHull, 0 },
             Case { "external without file", true, true, SphFileRigid::bvhTriangleMesh, 0 },
             Case { "unknown type", true, false, 7, 1 } }) {
        SCOPED_TRACE(c.name);
        SphFileRigid solid;
        solid.setObjectName(QStringLiteral("Hull"));
        if (c.mesh)
            solid.setTriMesh(FileRigidBox {}.mesh());
        solid.setUseExternalMeshForCollisionShape(c.external);
        solid.setCollisionShapeType(static_cast<SphFileRigid::CollisionShapeType>(c.type));
        MessageCapture capture;
        BulletPointers shape = solid.computeBulletCollisionShape();
        ASSERT_NE(shape.m_shape, nullptr);
        EXPECT_EQ(shape.m_shape->getShapeType(), EMPTY_SHAPE_PROXYTYPE);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_EQ(warnings[0], "\"Hull\"  No collision shape defined. Set collision shape to empty shape.");
        }
        solid.updateCollisionViewMesh();
        EXPECT_EQ(solid.collisionViewMesh().getNumTriangles(), 0u);
    }
}

TEST_F(SphFileRigidTest, SettingsMarkTheCollisionShapeAsTheyShould)
{
    rigid.initializeProperties();
    auto observer = std::make_shared<DirtyFlag::Observer>();
    rigid.collisionShapeDirtyFlag().addObserver(observer);
    const auto marked = [&observer] {
        const bool dirty = observer->m_Dirty;
        observer->m_Dirty = false;
        return dirty;
    };
    marked();

    rigid.setCollisionShapeType(SphFileRigid::meshConvexHullReduced);
    EXPECT_FALSE(marked()) << "the current type";
    rigid.setCollisionShapeType(SphFileRigid::gImpactMesh);
    EXPECT_TRUE(marked());
    rigid.setShapeShrinkOffset(rigid.shapeShrinkOffset());
    EXPECT_TRUE(marked()) << "the current offset marks as well";
    rigid.setUseExternalMeshForCollisionShape(false);
    EXPECT_FALSE(marked());
    rigid.setUseExternalMeshForCollisionShape(true);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(rigid.propertyMetaInfo("externalCollisionShapeMeshPath")->m_ShowInPropertyEditor);
    rigid.setShowCollisionShape(true);
    EXPECT_FALSE(marked());

    // Loading an external file does not mark the shape; the next rebuild takes the new meshes.
    ASSERT_EQ(rigid.setCollisionShapeMeshPath(FilePath(write("parts.obj", boxesObj({ FileRigidBox {} })))),
        ReturnType::ReturnSuccess);
    EXPECT_FALSE(marked());
    EXPECT_EQ(rigid.getCollisionBaseMeshes().size(), 1u);
    load({ FileRigidBox {} });
    EXPECT_TRUE(marked()) << "a new mesh";
}

TEST_F(SphFileRigidTest, TheViewReplacesTheSolidsDrawablesWhileShown)
{
    load({ FileRigidBox {} });
    std::vector<GeometryProvider*> drawables;
    rigid.getDrawables(drawables);
    ASSERT_FALSE(drawables.empty());
    EXPECT_EQ(drawables[0], &rigid.triangleMesh());

    rigid.setShowCollisionShape(true);
    drawables.clear();
    rigid.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &rigid.collisionViewMesh());
    const std::size_t hullTriangles = rigid.collisionViewMesh().getNumTriangles();
    EXPECT_GT(hullTriangles, 0u);

    // A mesh type shows the mesh itself; the view is rebuilt only after a change.
    rigid.setCollisionShapeType(SphFileRigid::bvhTriangleMesh);
    drawables.clear();
    rigid.getDrawables(drawables);
    EXPECT_EQ(rigid.collisionViewMesh().getNumTriangles(), 12u);
    EXPECT_EQ(rigid.collisionViewMesh().getNumVertices(), rigid.triangleMesh().getNumVertices());

    rigid.setShowCollisionShape(false);
    drawables.clear();
    rigid.getDrawables(drawables);
    EXPECT_EQ(drawables[0], &rigid.triangleMesh());
}

TEST_F(SphFileRigidTest, LoadingTheCollisionMeshReportsWhatWentWrong)
{
    EXPECT_EQ(rigid.setCollisionShapeMeshPath(FilePath()), ReturnType::ReturnSuccess);
    EXPECT_TRUE(rigid.collisionMeshItem().unspecified());

    const QString missing = m_Dir.filePath("missing.obj");
    {
        MessageCapture capture;
        EXPECT_EQ(rigid.setCollisionShapeMeshPath(FilePath(missing)), ReturnType::ReturnCannotOpenFile);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { "File  \"" + missing + "\"  not found!" });
        EXPECT_TRUE(rigid.collisionMeshItem().unspecified());
    }

    const QString good = write("parts.obj", boxesObj({ FileRigidBox {}, FileRigidBox {} }));
    ASSERT_EQ(rigid.setCollisionShapeMeshPath(FilePath(good)), ReturnType::ReturnSuccess);
    EXPECT_EQ(rigid.externalCollisionMeshes().size(), 2u);
    EXPECT_EQ(rigid.collisionShapeMeshPath().m_path, good);

    const QString broken = write("broken.obj", "# no geometry\n");
    {
        MessageCapture capture;
        EXPECT_EQ(rigid.setCollisionShapeMeshPath(FilePath(broken)), ReturnType::ReturnFail);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    }
    EXPECT_EQ(rigid.collisionShapeMeshPath().m_path, broken);
    EXPECT_TRUE(rigid.externalCollisionMeshes().empty());

    // An empty path once a file was set: resolved like any relative path, and no file is there.
    MessageCapture capture;
    EXPECT_EQ(rigid.setCollisionShapeMeshPath(FilePath()), ReturnType::ReturnCannotOpenFile);
}

} // namespace
} // namespace Merix::Core
