// A solid's geometric services: the world box and when it is recomputed, the brute-force ray cast, opacity,
// visibility and drawables, the memory report, the statistics in their order and the collision shape handed to
// the Bullet coupling.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/rendering/surface_material.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/rigid.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/ray.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::SolidScene;

namespace {

/// A material that halves the opacity of the objects it is connected to.
class HalvingMaterial : public SurfaceMaterial
{
public:
    HalvingMaterial()
        : SurfaceMaterial(nullptr)
    { }
    double correctObjectOpacity(double opacity) const override { return 0.5 * opacity; }
};

float castAt(Rigid& solid, const vec3f& origin, const vec3f& direction)
{
    return solid.raycastSlow(Ray(origin, direction));
}

} // namespace

TEST(RigidRaycast, NearestHitOfTheWorldSpaceMesh)
{
    CubeSolid cube;
    struct Case
    {
        vec3f origin;
        vec3f direction;
        float distance;
    };
    const vec3f up(0.0f, 0.0f, 1.0f);
    for (const Case& c : {
             Case { { 0.0f, 0.0f, -5.0f }, up, 4.5f },
             Case { { 0.0f, 0.0f, 0.0f }, up, 0.5f }, // from inside: the exit face
             Case { { 0.5f, 0.0f, -5.0f }, up, 4.5f }, // on an edge
             Case { { 0.5f, 0.5f, -5.0f }, up, 4.5f }, // on a corner
             Case { { 5.0f, 5.0f, -5.0f }, up, -1.0f }, // beside the cube
             Case { { 0.0f, 0.0f, 5.0f }, up, -1.0f }, // the cube lies behind the origin
             Case { { 0.0f, 0.0f, -5.0f }, { 1.0f, 0.0f, 0.0f }, -1.0f }, // parallel to the faces it could reach
         })
        EXPECT_NEAR(castAt(cube, c.origin, c.direction), c.distance, 1e-5f) << c.origin[0] << " " << c.origin[1];

    cube.setPosition(vec3d(10.0, 0.0, 0.0));
    cube.setScale(vec3d(1.0, 1.0, 4.0));
    EXPECT_NEAR(castAt(cube, vec3f(10.0f, 0.0f, -5.0f), up), 3.0f, 1e-5f) << "placed and scaled";

    CubeSolid empty;
    empty.setTriMesh(IndexedTriMesh());
    EXPECT_EQ(castAt(empty, vec3f(0.0f, 0.0f, -5.0f), up), -1.0f);
}

TEST(RigidRaycast, DegenerateTrianglesAreSkipped)
{
    // A collinear and a collapsed triangle beside one sound triangle across the ray.
    IndexedTriMesh mesh;
    for (const vec3f& p : { vec3f(-1, -1, 2), vec3f(1, -1, 2), vec3f(0, 1, 2), vec3f(-1, 0, 1), vec3f(0, 0, 1),
             vec3f(1, 0, 1), vec3f(0, 0, 0.5f) }) {
        TNPVertex vertex;
        vertex.position = p;
        mesh.appendVertex(vertex);
    }
    mesh.getTriangles() = { TriangleIndexed(3, 4, 5), TriangleIndexed(6, 6, 6), TriangleIndexed(0, 1, 2) };
    CubeSolid solid;
    solid.setTriMesh(mesh);
    EXPECT_NEAR(castAt(solid, vec3f(0.0f, 0.0f, -1.0f), vec3f(0.0f, 0.0f, 1.0f)), 3.0f, 1e-6f);
}

TEST(RigidBox, TranslationsMoveTheBoxRotationsAndScalesRecomputeIt)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    EXPECT_EQ(solid->extent(), vec3f(0.0f, 0.0f, 0.0f)) << "no box yet";
    ASSERT_TRUE(solid->updateAABB());
    EXPECT_EQ(solid->extent(), vec3f(1.0f, 1.0f, 1.0f));

    solid->setPosition(vec3d(2.0, 0.0, 0.0));
    solid->updateWorldTransform();
    EXPECT_FALSE(solid->isBoundingBoxDirty());
    EXPECT_EQ(solid->aabb().min(), vec3f(1.5f, -0.5f, -0.5f)) << "moved, not recomputed";

    EXPECT_EQ(solid->setScale(solid->scale()), Constants::ReturnType::ReturnNotChanged);
    EXPECT_FALSE(solid->isBoundingBoxDirty());
    solid->setScale(vec3d(2.0, 1.0, 1.0));
    EXPECT_TRUE(solid->isBoundingBoxDirty());
    EXPECT_DOUBLE_EQ(solid->mass(), 2000.0);
    solid->updateAABB();
    solid->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 90.0));
    solid->updateWorldTransform();
    EXPECT_TRUE(solid->isBoundingBoxDirty());
    solid->updateAABB();
    EXPECT_NEAR(solid->extent()[0], 1.0f, 1e-5f);
    EXPECT_NEAR(solid->extent()[1], 2.0f, 1e-5f);
}

TEST(RigidDisplay, OpacityVisibilityAndDrawables)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    EXPECT_DOUBLE_EQ(solid->opacity(), 1.0);
    EXPECT_TRUE(solid->isVisible());
    solid->setOpacity(0.0);
    EXPECT_FALSE(solid->isVisible()) << "opacity 0, though shaded";
    solid->setOpacity(0.8);
    solid->setRenderMode(Spatial::RenderMode::invisible);
    EXPECT_FALSE(solid->isVisible());
    solid->setRenderMode(Spatial::RenderMode::smoothShaded);

    HalvingMaterial material;
    ConnectionSlotInterface::connect_throw(&material.materialOutputSlot(), &solid->materialInputSlot());
    EXPECT_DOUBLE_EQ(solid->opacity(), 0.4);
    EXPECT_DOUBLE_EQ(solid->property("opacity").toDouble(), 0.8) << "the setting itself is not corrected";

    std::vector<GeometryProvider*> drawables;
    solid->getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &solid->triangleMesh());

    // Box lines live in object space, like the mesh, whatever the placement.
    solid->setPosition(vec3d(3.0, 0.0, 0.0));
    solid->setScale(vec3d(2.0, 2.0, 2.0));
    solid->setShowBoundingBox(true);
    drawables.clear();
    solid->getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 2u);
    const auto* lines = dynamic_cast<const LineGeometry*>(drawables[1]);
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->vertices().size(), 8u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(lines->vertices().front()[i], -0.5f, 1e-5f);
        EXPECT_NEAR(lines->vertices().back()[i], 0.5f, 1e-5f);
    }

    solid->setTriMesh(IndexedTriMesh());
    solid->setBoundingBoxDirty();
    drawables.clear();
    solid->getDrawables(drawables);
    EXPECT_EQ(drawables.size(), 1u) << "an empty mesh has no box to show";
}

TEST(RigidReports, MemoryOfTheFrameCacheAndTheEightStatisticsInOrder)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    const auto consumer = [solid](const char* name) {
        for (const auto& entry : solid->memoryConsumption().consumers)
            if (entry.first == QString::fromLatin1(name))
                return entry.second;
        ADD_FAILURE() << "no consumer " << name;
        return -1.0f;
    };
    EXPECT_EQ(consumer("rigid cache"), 0.0f);
    for (std::uint32_t frame = 0; frame < 10; ++frame)
        solid->frameCache()[frame] = RigidFrameCache();
    EXPECT_FLOAT_EQ(consumer("rigid cache"), static_cast<float>(1240.0 / 1048576.0)) << "124 bytes per frame";
    std::vector<QString> names;
    for (const auto& entry : solid->memoryConsumption().consumers)
        names.push_back(entry.first);
    const std::vector<QString> tail = { QStringLiteral("rigid cache"), QStringLiteral("rigid particles"),
        QStringLiteral("own neighbors"), QStringLiteral("external neighbors"), QStringLiteral("mesh bvh") };
    ASSERT_GE(names.size(), tail.size());
    EXPECT_EQ(std::vector<QString>(names.end() - 5, names.end()), tail);
    ASSERT_FALSE(solid->memoryConsumption().subConsumers.empty());
    EXPECT_EQ(solid->memoryConsumption().subConsumers.back().first, QStringLiteral("triangle mesh"));

    std::vector<std::string> statistics;
    for (const StatisticRegisterItemBase* item : solid->registeredStatistics())
        statistics.push_back(item->quantityName());
    // The solid's eight, then the eighteen of the SPH solid.
    const std::vector<std::string> expected
        = { "Triangles", "Vertices", "Position", "Rotation", "Linear Velocity", "Angular Velocity", "Particles",
              "Velocity", "Update 3D Texture", "Build Voxel BVH", "Fill 3D Texture", "Compute Grid Size",
              "Allocate Texture", "Transfer Texture", "Extract Surface Cell", "Volume of Wetting Film", "Volume Scale",
              "Volume Scale", "Sampling Triangles", "Finding Edges", "Copy Edge Position", "Sampling Edges/Vertices",
              "Translational Kinetic Energy", "Rotational Kinetic Energy", "Potential Energy", "Energy" };
    ASSERT_GE(statistics.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(statistics.end() - 26, statistics.end()), expected);
}

TEST(RigidBullet, APivotWrapsTheShapeInACompoundChildAtThePivot)
{
    CubeSolid solid;
    BulletPointers plain = solid.createBulletCollisionShape();
    EXPECT_NE(dynamic_cast<btBoxShape*>(plain.m_shape.get()), nullptr);
    EXPECT_TRUE(plain.m_childShapes.empty());

    solid.setPivot(vec3d(1.0, 2.0, 3.0));
    BulletPointers shifted = solid.createBulletCollisionShape();
    auto* compound = dynamic_cast<btCompoundShape*>(shifted.m_shape.get());
    ASSERT_NE(compound, nullptr);
    ASSERT_EQ(compound->getNumChildShapes(), 1);
    ASSERT_EQ(shifted.m_childShapes.size(), 1u);
    EXPECT_EQ(compound->getChildShape(0), shifted.m_childShapes.front().get());
    const btVector3& offset = compound->getChildTransform(0).getOrigin();
    EXPECT_EQ(offset, btVector3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(compound->getChildTransform(0).getBasis(), btMatrix3x3::getIdentity());
}

TEST(RigidBullet, PhysicsObjectsObserveTheCollisionShape)
{
    CubeSolid solid;
    solid.addBulletPhysicsObject(nullptr);
    BulletPhysicsObject* body = solid.bulletPhysicsObject();
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->collisionShapeDirty()) << "a new body builds its shape";
    body->clearCollisionShapeDirty();
    solid.setUserDefinedInertiaTensor(Math::SymmetricMatrix33d(2, 0, 0, 2, 0, 2));
    EXPECT_TRUE(body->collisionShapeDirty());
    body->clearCollisionShapeDirty();
    solid.setDensity(10.0);
    EXPECT_TRUE(body->collisionShapeDirty()) << "the mass follows";
    solid.removeBulletPhysicsObject();
    EXPECT_EQ(solid.bulletPhysicsObject(), nullptr);
}
