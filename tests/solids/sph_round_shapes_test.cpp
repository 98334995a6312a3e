// The round analytic solids: capsule, cylinder and sphere. Their scale rules, volumes, display meshes, Bullet
// shapes and analytic samplings, counted in object space with the sampling of the whole solid.

#include "common/message_capture.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/scene.h"
#include "core/solids/bullet_pointers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_capsule.h"
#include "core/solids/sph_cylinder.h"
#include "core/solids/sph_sphere.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btCylinderShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace Merix::Core {
namespace {

using Math::eulerd;
using Math::vec3d;
using Math::vec3f;

constexpr double kPi = std::numbers::pi;
/// 4π/3 as the capsule's volume takes it, rounded to single precision.
constexpr double kFourThirdsPiFloat = 4.1887903296220665;

/// A scene (Z up, as every new scene) whose solids are made as new objects through their factories.
struct ShapeScene
{
    ShapeScene() { scene.setInitialized(); }

    template <class Shape>
    Shape* make(const char* plugin)
    {
        return dynamic_cast<Shape*>(
            scene.createObject(QString::fromLatin1(plugin), QString::fromLatin1(plugin), Constants::InitMode::New, 0));
    }

    Scene scene;
};

/// The whole solid sampled analytically at `spacing` (dynamic sampling off); the object-space points.
std::vector<vec3f> sampled(SphRigid& solid, double spacing)
{
    solid.setAllowLazySampling(false);
    solid.setSpacing(spacing);
    solid.setDirtyParticleSampling(true);
    EXPECT_TRUE(solid.regenerateParticles(false));
    const RigidParticleSubsampling* cell = solid.singularSubsampling(false);
    const vec3f* p = cell->objectSpacePositions();
    return std::vector<vec3f>(p, p + cell->getNumParticles());
}

/// The object-space points of a new capsule of scale (1, 2, 1) sampled at `spacing`.
std::vector<vec3f> sampledLongCapsule(double spacing)
{
    ShapeScene s;
    auto* capsule = s.make<SphCapsule>("Capsule");
    EXPECT_EQ(capsule->setScale(vec3d(1, 2, 1)), Constants::ReturnType::ReturnSuccess);
    return sampled(*capsule, spacing);
}

long key(double value)
{
    return std::lround(value * 1e4);
}

/// Point counts by one coordinate, rounded to 1e-4.
std::map<long, int> countsAlong(const std::vector<vec3f>& points, int axis)
{
    std::map<long, int> counts;
    for (const vec3f& p : points)
        ++counts[key(p[axis])];
    return counts;
}

/// Point counts by (height y, distance from the y axis), both rounded to 1e-4.
std::map<std::pair<long, long>, int> countsByHeightAndRadius(const std::vector<vec3f>& points)
{
    std::map<std::pair<long, long>, int> counts;
    for (const vec3f& p : points)
        ++counts[{ key(p[1]), key(std::hypot(p[0], p[2])) }];
    return counts;
}

/// Distance of p from the segment of the y axis between −c and c.
double distanceFromAxisSegment(const vec3f& p, double c)
{
    const double y = std::clamp(static_cast<double>(p[1]), -c, c);
    return std::sqrt(p[0] * p[0] + (p[1] - y) * (p[1] - y) + p[2] * p[2]);
}

void expectScale(const Spatial& solid, const vec3d& expected, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(solid.scale()[i], expected[i]) << what << " component " << i;
}

TEST(SphRoundShapes, NewCapsulesAndCylindersTurnUpInAZUpSceneLoadedOnesAndSpheresDoNot)
{
    struct Case
    {
        const char* plugin;
        Constants::InitMode mode;
        double phi;
    };
    const Case cases[] = {
        { "Capsule", Constants::InitMode::New, 90 },
        { "Cylinder", Constants::InitMode::New, 90 },
        { "Sphere", Constants::InitMode::New, 0 },
        { "Capsule", Constants::InitMode::FromData, 0 },
        { "Cylinder", Constants::InitMode::FromData, 0 },
    };
    for (const Case& c : cases) {
        ShapeScene s;
        ASSERT_EQ(s.scene.cameraUpAxis(), Constants::CameraUpAxis::AXIS_Z);
        Node* node = s.scene.createObject(QString::fromLatin1(c.plugin), QStringLiteral("Solid"), c.mode, 0);
        auto* solid = dynamic_cast<Spatial*>(node);
        ASSERT_NE(solid, nullptr) << c.plugin;
        EXPECT_NEAR(solid->orientation().phi(), c.phi, 1e-9) << c.plugin << " " << static_cast<int>(c.mode);
        EXPECT_NEAR(solid->orientation().theta(), 0.0, 1e-9) << c.plugin;
        EXPECT_NEAR(solid->orientation().psi(), 0.0, 1e-9) << c.plugin;
    }
}

// ---- Capsule --------------------------------------------------------------------------------------------------

TEST(SphCapsule, ANewCapsuleIsASphereOfDiameterOne)
{
    ShapeScene s;
    auto* capsule = s.make<SphCapsule>("Capsule");
    ASSERT_NE(capsule, nullptr);
    expectScale(*capsule, vec3d(1, 1, 1), "new capsule");
    EXPECT_TRUE(capsule->useMeshSampling());
    EXPECT_DOUBLE_EQ(capsule->volume(), kFourThirdsPiFloat * 0.125);
    EXPECT_EQ(capsule->asymmetricScaleDimensionsBitmask(), 2);

    // Without a wall every point lies on the sphere of radius 0.5.
    const std::vector<vec3f> points = sampled(*capsule, 0.1);
    ASSERT_FALSE(points.empty());
    for (const vec3f& p : points)
        ASSERT_NEAR(p.length(), 0.5, 1e-5);
}

TEST(SphCapsule, TheDiameterFollowsXThenZAndMayNotExceedTheLength)
{
    struct Case
    {
        vec3d request;
        Constants::ReturnType result;
        vec3d expected;
    };
    const Case cases[] = {
        { vec3d(2, 1, 2), Constants::ReturnType::ReturnFail, vec3d(1, 2, 1) },
        { vec3d(0.5, 3, 0.7), Constants::ReturnType::ReturnSuccess, vec3d(0.5, 3, 0.5) },
        { vec3d(1, 2, 0.8), Constants::ReturnType::ReturnSuccess, vec3d(0.8, 2, 0.8) },
        { vec3d(1, 2, 1), Constants::ReturnType::ReturnFail, vec3d(1, 2, 1) },
        { vec3d(2, 2, 1), Constants::ReturnType::ReturnSuccess, vec3d(2, 2, 2) },
    };
    for (const Case& c : cases) {
        SphCapsule capsule;
        ASSERT_EQ(capsule.setScale(vec3d(1, 2, 1)), Constants::ReturnType::ReturnSuccess);
        EXPECT_EQ(capsule.setScale(c.request), c.result) << c.request[0] << " " << c.request[1];
        expectScale(capsule, c.expected, "after the request");
    }
}

TEST(SphCapsule, HemisphereRingsAndWallRowsOfALongCapsule)
{
    const std::vector<vec3f> points = sampledLongCapsule(0.1);

    // Worked out by hand: latitudes ±6° … ±78° in steps of 12° on hemispheres centred at ±0.5, ten rows of 31
    // points on the wall half a step off both seams, and the two poles. The rings of nominally 29 and 23 points
    // hold one more: 29 (23) single-precision steps of 360/29 (360/23) end just below 360°.
    std::map<long, int> expected;
    const int ringCounts[] = { 31, 30, 27, 24, 18, 12, 6 };
    for (int k = 0; k < 7; ++k) {
        const double y = 0.5 + 0.5 * std::sin((6.0 + 12.0 * k) * kPi / 180.0);
        expected[key(y)] = ringCounts[k];
        expected[key(-y)] = ringCounts[k];
    }
    for (int k = 0; k < 10; ++k)
        expected[key(-0.45 + 0.1 * k)] = 31;
    expected[key(1.0)] = 1;
    expected[key(-1.0)] = 1;
    EXPECT_EQ(countsAlong(points, 1), expected);
    for (const vec3f& p : points)
        ASSERT_NEAR(distanceFromAxisSegment(p, 0.5), 0.5, 1e-5) << p[0] << " " << p[1] << " " << p[2];
}

TEST(SphCapsule, ARingOnTheEquatorMakesTheWallStartOnTheLowerSeam)
{
    const std::vector<vec3f> points = sampledLongCapsule(0.3);
    // Latitude step 30°: the ring at 0° lies on the upper seam, four rows from the lower seam up; each seam
    // holds exactly one circle of twelve points.
    std::map<long, int> onWallRadius;
    for (const auto& [heightAndRadius, count] : countsByHeightAndRadius(points))
        if (heightAndRadius.second == key(0.5))
            onWallRadius[heightAndRadius.first] = count;
    const std::map<long, int> expected
        = { { key(-0.5), 12 }, { key(-0.25), 12 }, { key(0.0), 12 }, { key(0.25), 12 }, { key(0.5), 12 } };
    EXPECT_EQ(onWallRadius, expected);
}

TEST(SphCapsule, ASpacingAboveTheRadiusStillGivesOneRadialStep)
{
    // One radial step of 0.5 (unit): latitude step 60°, rings of five points at ±30° on the hemispheres centred
    // at ±0.5, one wall row of six points in the middle, and the poles.
    const std::map<long, int> expected
        = { { key(-1.0), 1 }, { key(-0.75), 5 }, { key(0.0), 6 }, { key(0.75), 5 }, { key(1.0), 1 } };
    EXPECT_EQ(countsAlong(sampledLongCapsule(2.0), 1), expected);
}

TEST(SphCapsule, VolumeBulletShapeAndDisplayMeshFollowTheScale)
{
    ShapeScene s;
    auto* capsule = s.make<SphCapsule>("Capsule");
    ASSERT_EQ(capsule->setScale(vec3d(1, 3, 1)), Constants::ReturnType::ReturnSuccess);
    EXPECT_DOUBLE_EQ(capsule->volume(), kPi * 0.25 * 2.0 + kFourThirdsPiFloat * 0.125);

    capsule->setCollisionMargin(0.02);
    BulletPointers pointers = capsule->computeBulletCollisionShape();
    auto* shape = dynamic_cast<btCapsuleShape*>(pointers.m_shape.get());
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->getUpAxis(), 1);
    EXPECT_FLOAT_EQ(shape->getRadius(), 0.5f);
    EXPECT_FLOAT_EQ(2.0f * shape->getHalfHeight(), 2.0f);
    EXPECT_TRUE(pointers.m_childShapes.empty());
    EXPECT_TRUE(pointers.m_meshInterfaces.empty());

    // The mesh is rebuilt for the new scale: its vertices, scaled, lie on the capsule of wall half length 1.
    const IndexedTriMesh& mesh = capsule->triangleMesh();
    ASSERT_EQ(mesh.getNumTriangles(), 512u);
    ASSERT_EQ(mesh.getNumVertices(), 1536u);
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        const vec3f p = mesh.getPositions()[i];
        ASSERT_NEAR(distanceFromAxisSegment(vec3f(p[0], 3.0f * p[1], p[2]), 1.0), 0.5, 1e-5) << i;
    }
}

TEST(SphCapsule, ACapsuleOfNothingIsRefusedAndKeepsItsShape)
{
    ShapeScene s;
    auto* capsule = s.make<SphCapsule>("Capsule");
    // A scale of (0, 0, 0) leaves nothing of any object: refused, the capsule stays the sphere it was.
    Merix::Test::MessageCapture capture;
    ASSERT_EQ(capsule->setScale(vec3d(0, 0, 0)), Constants::ReturnType::ReturnFail);
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QStringLiteral("Scale factors must not all be 0: (0, 0, 0) leaves nothing of the object.")));
    EXPECT_EQ(capsule->scale(), vec3d(1, 1, 1));
    EXPECT_GT(capsule->triangleMesh().getNumTriangles(), 0u);

    // A real length is taken.
    ASSERT_EQ(capsule->setScale(vec3d(1, 2, 1)), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(capsule->triangleMesh().getNumTriangles(), 512u);
    EXPECT_FALSE(sampled(*capsule, 0.1).empty());
}

// ---- Cylinder -------------------------------------------------------------------------------------------------

TEST(SphCylinder, ANewCylinderIsClosed)
{
    ShapeScene s;
    auto* cylinder = s.make<SphCylinder>("Cylinder");
    ASSERT_NE(cylinder, nullptr);
    expectScale(*cylinder, vec3d(1, 1, 1), "new cylinder");
    EXPECT_TRUE(cylinder->topCap());
    EXPECT_TRUE(cylinder->bottomCap());
    EXPECT_TRUE(cylinder->useMeshSampling());
    EXPECT_DOUBLE_EQ(cylinder->volume(), kPi / 4.0);
}

TEST(SphCylinder, TheDiameterFollowsXThenZWithoutALimit)
{
    SphCylinder cylinder;
    ASSERT_EQ(cylinder.setScale(vec3d(1, 2, 1)), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(cylinder.setScale(vec3d(1, 2, 0.4)), Constants::ReturnType::ReturnSuccess);
    expectScale(cylinder, vec3d(0.4, 2, 0.4), "z changed");
    EXPECT_EQ(cylinder.setScale(vec3d(3, 1, 1)), Constants::ReturnType::ReturnSuccess);
    expectScale(cylinder, vec3d(3, 1, 3), "x changed, diameter above the height");
    EXPECT_EQ(cylinder.setScale(vec3d(3, 1, 3)), Constants::ReturnType::ReturnNotChanged);
}

TEST(SphCylinder, CapRingsAndWallRowsFollowTheCapsAndTheDiameter)
{
    using Counts = std::map<std::pair<long, long>, int>;
    const auto at = [](double y, double radius) { return std::make_pair(key(y), key(radius)); };
    // The closed unit cylinder at spacing 0.1, worked out by hand: cap centres, cap rings of radii 0.1 … 0.4
    // with nominally 6, 12, 18 and 25 points, and eleven wall rows of 31 points from rim to rim. The ring of 25
    // holds one more: 25 single-precision steps of 14.4° end just below 360°.
    Counts closed;
    for (int i = 0; i <= 10; ++i)
        closed[at(-0.5 + 0.1 * i, 0.5)] = 31;
    const int ringCounts[] = { 6, 12, 18, 26 };
    for (double y : { 0.5, -0.5 }) {
        closed[at(y, 0.0)] = 1;
        for (int k = 0; k < 4; ++k)
            closed[at(y, 0.1 * (k + 1))] = ringCounts[k];
    }
    const auto without = [](Counts counts, double y) {
        std::erase_if(
            counts, [y](const auto& entry) { return entry.first.first == key(y) && entry.first.second != key(0.5); });
        return counts;
    };
    Counts thin; // diameter 0.2: one radial step, so only the centres and six points a row
    for (int i = 0; i <= 10; ++i)
        thin[at(-0.5 + 0.1 * i, 0.1)] = 6;
    thin[at(0.5, 0.0)] = 1;
    thin[at(-0.5, 0.0)] = 1;

    struct Case
    {
        const char* name;
        vec3d scale;
        bool top;
        bool bottom;
        Counts expected;
    };
    const Case cases[] = {
        { "closed", vec3d(1, 1, 1), true, true, closed },
        { "no top", vec3d(1, 1, 1), false, true, without(closed, 0.5) },
        { "pipe", vec3d(1, 1, 1), false, false, without(without(closed, 0.5), -0.5) },
        { "thin", vec3d(0.2, 1, 0.2), true, true, thin },
    };
    for (const Case& c : cases) {
        ShapeScene s;
        auto* cylinder = s.make<SphCylinder>("Cylinder");
        cylinder->setScale(c.scale);
        cylinder->setTopCap(c.top);
        cylinder->setBottomCap(c.bottom);
        const std::vector<vec3f> points = sampled(*cylinder, 0.1);
        EXPECT_EQ(countsByHeightAndRadius(points), c.expected) << c.name;
        if (!c.top || !c.bottom) {
            EXPECT_DOUBLE_EQ(cylinder->volume(), 0.1 * 0.1 * 0.1 * static_cast<double>(points.size())) << c.name;
        }
    }
}

TEST(SphCylinder, TheSurfaceOffsetIsAlwaysZero)
{
    ShapeScene s;
    auto* cylinder = s.make<SphCylinder>("Cylinder");
    SphRigid& solid = *cylinder;
    const QString warning = QStringLiteral("Surface offset of cylinder is clamped to zero.");
    for (double offset : { 0.3, -1.0, std::nan("") }) {
        Merix::Test::MessageCapture capture;
        solid.setSurfaceOffset(offset);
        EXPECT_EQ(solid.surfaceOffset(), 0.0) << offset;
        EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { warning }) << offset;
    }
    Merix::Test::MessageCapture capture;
    EXPECT_TRUE(solid.setProperty("surfaceOffset", 0.5));
    EXPECT_EQ(solid.surfaceOffset(), 0.0) << "the property write takes the same path";
    solid.setSurfaceOffset(0.0);
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { warning }) << "0 is accepted silently";
}

TEST(SphCylinder, ClosedItIsABulletCylinderOpenAScaledMeshShape)
{
    ShapeScene s;
    auto* cylinder = s.make<SphCylinder>("Cylinder");
    cylinder->setScale(vec3d(2, 3, 2));
    cylinder->setCollisionMargin(0.02);
    {
        BulletPointers pointers = cylinder->computeBulletCollisionShape();
        auto* shape = dynamic_cast<btCylinderShape*>(pointers.m_shape.get());
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->getUpAxis(), 1);
        const btVector3 half = shape->getHalfExtentsWithMargin();
        EXPECT_FLOAT_EQ(half.x(), 1.0f);
        EXPECT_FLOAT_EQ(half.y(), 1.5f);
        EXPECT_FLOAT_EQ(half.z(), 1.0f);
        EXPECT_TRUE(pointers.m_meshInterfaces.empty());
    }
    const std::size_t closedTriangles = cylinder->triangleMesh().getNumTriangles();
    ASSERT_TRUE(cylinder->setProperty("bottomCap", false));
    EXPECT_LT(cylinder->triangleMesh().getNumTriangles(), closedTriangles) << "the mesh lost its bottom disc";
    BulletPointers pointers = cylinder->computeBulletCollisionShape();
    auto* shape = dynamic_cast<btGImpactMeshShape*>(pointers.m_shape.get());
    ASSERT_NE(shape, nullptr);
    ASSERT_EQ(pointers.m_meshInterfaces.size(), 1u);
    EXPECT_FLOAT_EQ(shape->getMargin(), 0.02f);
    EXPECT_EQ(shape->getLocalScaling(), btVector3(2, 3, 2));
    btVector3 min;
    btVector3 max;
    btTransform identity;
    identity.setIdentity();
    shape->getAabb(identity, min, max);
    EXPECT_NEAR(max.y(), 1.5, 0.05) << "bounds of the scaled mesh";
    EXPECT_NEAR(max.x(), 1.0, 0.05);
}

// ---- Sphere ---------------------------------------------------------------------------------------------------

TEST(SphSphere, ANewSphereHasFiftyTwoSegments)
{
    ShapeScene s;
    auto* sphere = s.make<SphSphere>("Sphere");
    ASSERT_NE(sphere, nullptr);
    expectScale(*sphere, vec3d(1, 1, 1), "new sphere");
    EXPECT_EQ(sphere->nrOfSegments(), 52);
    EXPECT_EQ(sphere->triangleMesh().getNumVertices(), 2u + 52u * 51u);
    EXPECT_DOUBLE_EQ(sphere->volume(), 1.3333333730697632 * 0.125 * kPi);

    BulletPointers pointers = sphere->computeBulletCollisionShape();
    auto* shape = dynamic_cast<btSphereShape*>(pointers.m_shape.get());
    ASSERT_NE(shape, nullptr);
    EXPECT_FLOAT_EQ(shape->getRadius(), 0.5f);
}

TEST(SphSphere, TheFirstChangedComponentRulesTheScale)
{
    struct Case
    {
        vec3d request;
        Constants::ReturnType result;
        double diameter;
    };
    const Case cases[] = {
        { vec3d(2, 1, 1), Constants::ReturnType::ReturnSuccess, 2 },
        { vec3d(1, 3, 1), Constants::ReturnType::ReturnSuccess, 3 },
        { vec3d(1, 1, 0.5), Constants::ReturnType::ReturnSuccess, 0.5 },
        { vec3d(4, 3, 0.5), Constants::ReturnType::ReturnSuccess, 4 },
        { vec3d(1, 1, 1), Constants::ReturnType::ReturnNotChanged, 1 },
    };
    for (const Case& c : cases) {
        SphSphere sphere;
        EXPECT_EQ(sphere.setScale(c.request), c.result) << c.diameter;
        expectScale(sphere, vec3d(c.diameter, c.diameter, c.diameter), "after the request");
    }
}

TEST(SphSphere, TheBoxIsTheWorldPositionPlusMinusTheRadiusInAnyRotation)
{
    ShapeScene s;
    auto* sphere = s.make<SphSphere>("Sphere");
    sphere->setScale(vec3d(2, 2, 2));
    sphere->setPosition(vec3d(1, 2, 3));
    for (const eulerd& angles : { eulerd(0, 0, 0), eulerd(30, 45, 60), eulerd(90, 0, 0) }) {
        sphere->setOrientationAsEulerAngles(angles);
        ASSERT_TRUE(sphere->updateAABB());
        EXPECT_EQ(sphere->aabb().min(), vec3f(0, 1, 2));
        EXPECT_EQ(sphere->aabb().max(), vec3f(2, 3, 4));
        EXPECT_FALSE(sphere->isBoundingBoxDirty());
    }
}

TEST(SphSphere, LatitudeRingsAndPolesOnTheOffsetSphere)
{
    ShapeScene s;
    auto* sphere = s.make<SphSphere>("Sphere");
    {
        // Latitudes ±6° … ±78° in steps of 12° about the z axis, the poles once each.
        const std::vector<vec3f> points = sampled(*sphere, 0.1);
        const std::map<long, int> counts = countsAlong(points, 2);
        EXPECT_EQ(counts.size(), 16u);
        EXPECT_EQ(counts.at(key(0.5)), 1);
        EXPECT_EQ(counts.at(key(-0.5)), 1);
        for (double lambda : { 6.0, -6.0 })
            EXPECT_EQ(counts.at(key(0.5 * std::sin(lambda * kPi / 180.0))), 31) << lambda;
        for (double lambda : { 78.0, -78.0 })
            EXPECT_EQ(counts.at(key(0.5 * std::sin(lambda * kPi / 180.0))), 6) << lambda;
    }
    // The offset moves the sampled sphere by whole fractions of a radial step.
    for (const auto& [offset, radius] : { std::pair { 0.5, 0.5 * 6.0 / 5.5 }, std::pair { -0.5, 0.5 * 5.0 / 5.5 } }) {
        sphere->setSurfaceOffset(offset);
        const std::vector<vec3f> points = sampled(*sphere, 0.1);
        ASSERT_FALSE(points.empty());
        for (const vec3f& p : points)
            ASSERT_NEAR(p.length(), radius, 1e-5) << offset;
    }
}

TEST(SphSphere, ARefusedSegmentCountKeepsCountAndMesh)
{
    ShapeScene s;
    auto* sphere = s.make<SphSphere>("Sphere");
    sphere->regenerateParticles(false);
    ASSERT_FALSE(sphere->isParticleSamplingDirty());
    const std::size_t vertices = sphere->triangleMesh().getNumVertices();
    {
        Merix::Test::MessageCapture capture;
        try {
            sphere->setNrOfSegments(3);
            ADD_FAILURE() << "3 segments were accepted";
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "MeshGenerator::addSphereToMesh: nrOfHorizontalSegments too small.");
        }
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("MeshGenerator::addSphereToMesh: nrOfHorizontalSegments too small.")));
    }
    EXPECT_EQ(sphere->nrOfSegments(), 52);
    EXPECT_EQ(sphere->triangleMesh().getNumVertices(), vertices);
    EXPECT_EQ(sphere->property("nrOfSegments").toInt(), 52);

    auto meshChanged = std::make_shared<DirtyFlag::Observer>();
    sphere->triangleMesh().getDirtyFlag().addObserver(meshChanged);
    meshChanged->m_Dirty = false;
    sphere->setNrOfSegments(52);
    EXPECT_TRUE(meshChanged->m_Dirty) << "the current count rebuilds the mesh too";

    ASSERT_TRUE(sphere->setProperty("nrOfSegments", 4));
    EXPECT_EQ(sphere->nrOfSegments(), 4);
    EXPECT_EQ(sphere->triangleMesh().getNumVertices(), 2u + 4u * 3u);
    EXPECT_EQ(sphere->triangleMesh().getNumTriangles(), 2u * 4u * 3u);
    EXPECT_FALSE(sphere->isParticleSamplingDirty()) << "only the mesh geometry is rebuilt";
}

// ---- Dynamic sampling ---------------------------------------------------------------------------------------

TEST(SphRoundShapes, CellsSampledOnDemandTogetherHoldTheWholeAnalyticSampling)
{
    ShapeScene s;
    // Cells are 64 spacings wide: a diameter of 8 spans several.
    auto* whole = s.make<SphSphere>("Sphere");
    whole->setScale(vec3d(8, 8, 8));
    std::multiset<std::tuple<long, long, long>> expected;
    for (const vec3f& p : sampled(*whole, 0.1))
        expected.emplace(key(p[0]), key(p[1]), key(p[2]));

    // A second sphere that has only ever been sampled by cells.
    auto* sphere = s.make<SphSphere>("Sphere");
    sphere->setScale(vec3d(8, 8, 8));
    sphere->setSpacing(0.1);
    sphere->setUseMeshSampling(false);
    ASSERT_TRUE(sphere->usesLazySampling());
    sphere->regenerateParticles(false);
    const UniformRigidSampling& level = *sphere->getUniformSamplingForLevel(0);
    ASSERT_GT(level.numSubsamplings(), 1u);
    std::multiset<std::tuple<long, long, long>> gathered;
    UniformRigidSampling::CachedSamplingResources resources;
    for (std::size_t i = 0; i < level.numSubsamplings(); ++i) {
        RigidParticleSubsampling* cell = level.getSubsampling(i);
        ASSERT_EQ(cell->getNumParticles(), 0u) << i;
        sphere->generateBoundarySamplingForSubrigid(cell, resources);
        const AABB& box = cell->m_region;
        const vec3f* p = cell->objectSpacePositions();
        for (std::size_t k = 0; k < cell->getNumParticles(); ++k) {
            for (int axis = 0; axis < 3; ++axis)
                ASSERT_TRUE(box.min()[axis] <= p[k][axis] && p[k][axis] < box.max()[axis]) << i << " " << axis;
            gathered.emplace(key(p[k][0]), key(p[k][1]), key(p[k][2]));
        }
    }
    EXPECT_EQ(gathered, expected);
}

} // namespace
} // namespace Merix::Core
