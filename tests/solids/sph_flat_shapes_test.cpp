// The flat-faced analytic solids (box, cuboid, plane) and the common base of the analytic solids: their analytic
// boundary sampling, volume, area, display meshes, Bullet shapes, alignment point, plane coordinates, up axis and
// the base's choice between mesh and analytic sampling.

#include "common/message_capture.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_plane.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/volumes/volume_component.h"
#include "scene/scene_managers_support.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>

#include <gtest/gtest.h>

#include <QtCore/QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3d;
using Math::vec3f;

/// A listener that lets the solid sample dynamically (or, `lazy` false, forbids it).
class Listener : public RigidResamplingListener
{
public:
    explicit Listener(bool lazy)
        : m_lazy(lazy)
    { }
    void notifyResampling(SphRigid*) override { }
    double getSamplingRelevanceMetric(const RigidParticleSubsampling&) const override { return 0.0; }
    bool supportsLazySampling() const override { return m_lazy; }
    bool supportsAdaptiveSampling() const override { return false; }

private:
    bool m_lazy;
};

/// Shapes made by the rigid manager's factories in a scene (Z up unless told), set up as new objects.
struct ShapeScene
{
    template <class Shape>
    Shape* add(const char* plugin, Constants::InitMode mode = Constants::InitMode::New)
    {
        auto* shape = dynamic_cast<Shape*>(managed.create(QString::fromLatin1(plugin), QString::fromLatin1(plugin)));
        EXPECT_NE(shape, nullptr) << plugin;
        shape->initialize(mode);
        return shape;
    }

    Merix::Test::ManagedScene managed;
};

std::vector<vec3f> positionsOf(const RigidParticleSubsampling& cell)
{
    return std::vector<vec3f>(cell.objectSpacePositions(), cell.objectSpacePositions() + cell.getNumParticles());
}

/// The whole solid sampled by the regeneration with dynamic sampling off: the object-space points.
std::vector<vec3f> sampleWhole(SphPrimitiveShapeRigid& shape, double spacing)
{
    shape.setAllowLazySampling(false);
    shape.setSpacing(spacing);
    shape.setDirtyParticleSampling(true);
    EXPECT_TRUE(shape.regenerateParticles(false));
    return positionsOf(*shape.singularSubsampling(false));
}

/// One analytic sampling of the single cell, without the regeneration (which refuses a spacing of 0).
std::vector<vec3f> sampleCell(SphPrimitiveShapeRigid& shape)
{
    shape.setAllowLazySampling(false);
    shape.ensureHasSingleSubsampling();
    RigidParticleSubsampling* cell = shape.singularSubsampling(false);
    cell->clearSampling();
    shape.generatePrimitiveBoundarySamplingForSubrigid(cell);
    return positionsOf(*cell);
}

std::size_t countAt(const std::vector<vec3f>& points, int axis, float value)
{
    return static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(), [&](const vec3f& p) { return std::abs(p[axis] - value) < 1e-5f; }));
}

std::set<std::tuple<float, float, float>> asSet(const std::vector<vec3f>& points)
{
    std::set<std::tuple<float, float, float>> set;
    for (const vec3f& p : points)
        set.emplace(p[0], p[1], p[2]);
    return set;
}

/// The distinct values of one coordinate, rounded to 1e-4.
std::set<long> valuesAlong(const std::vector<vec3f>& points, int axis)
{
    std::set<long> values;
    for (const vec3f& p : points)
        values.insert(std::lround(p[axis] * 1e4f));
    return values;
}

template <class Shape>
struct ZeroSpacing : Shape
{
    ZeroSpacing()
        : Shape(nullptr)
    { }
    double spacing() const override { return 0.0; }
};

vec3f triangleNormal(const IndexedTriMesh& mesh, const TriangleIndexed& t)
{
    const vec3f& a = mesh.getPositions()[t.first];
    const vec3f& b = mesh.getPositions()[t.second];
    const vec3f& c = mesh.getPositions()[t.third];
    return vec3f::crossProduct(b - a, c - a);
}

vec3f triangleCentre(const IndexedTriMesh& mesh, const TriangleIndexed& t)
{
    return (mesh.getPositions()[t.first] + mesh.getPositions()[t.second] + mesh.getPositions()[t.third]) / 3.0f;
}

/// The largest texture coordinate of the mesh, and whether every one lies in [0, 0.99999].
std::pair<float, bool> texCoordRange(const IndexedTriMesh& mesh)
{
    float largest = 0.0f;
    bool inside = mesh.hasTexCoordBuffer();
    for (std::size_t i = 0; inside && i < mesh.getNumVertices(); ++i)
        for (int k = 0; k < 2; ++k) {
            const float value = mesh.getTexCoords()[i][k];
            largest = std::max(largest, value);
            inside = inside && value >= 0.0f && value <= 0.99999f;
        }
    return { largest, inside };
}

// The box.

TEST(SphBox, SamplesEveryLatticePointOfItsFiveFacesOnce)
{
    struct Case
    {
        vec3d scale;
        std::size_t expected;
        std::size_t distinct;
        std::size_t bottom;
        std::size_t topRow;
    };
    // (nx + 1)(nz + 1) + 2·ny·(nz + 1) + 2·ny·(nx − 1); a side of 1.05 needs 11 intervals, a zero side one (whose
    // two walls then coincide). The top row of the walls, 2(nz + 1) + 2(nx − 1), is there; there is no lid.
    const Case cases[] = {
        { vec3d(1, 1, 1), 521, 521, 121, 40 },
        { vec3d(1.05, 1, 1), 12 * 11 + 2 * 10 * 11 + 2 * 10 * 10, 552, 12 * 11, 42 },
        { vec3d(2, 1, 3), 21 * 31 + 2 * 10 * 31 + 2 * 10 * 19, 1651, 21 * 31, 100 },
        { vec3d(0, 1, 1), 2 * 11 + 2 * 10 * 11, 121, 2 * 11, 22 },
    };
    for (const Case& c : cases) {
        ShapeScene fixture;
        SphBox* box = fixture.add<SphBox>("Box");
        box->setScale(c.scale);
        const std::vector<vec3f> points = sampleWhole(*box, 0.1);
        const vec3d half = 0.5 * c.scale;
        EXPECT_EQ(points.size(), c.expected) << c.scale[0];
        EXPECT_EQ(asSet(points).size(), c.distinct) << c.scale[0];
        EXPECT_EQ(countAt(points, 1, static_cast<float>(-half[1])), c.bottom) << c.scale[0];
        EXPECT_EQ(countAt(points, 1, static_cast<float>(half[1])), c.topRow) << c.scale[0];
        for (const vec3f& p : points) {
            const bool onFace = std::abs(std::abs(p[0]) - half[0]) < 1e-5 || std::abs(std::abs(p[2]) - half[2]) < 1e-5
                || std::abs(p[1] + half[1]) < 1e-5;
            ASSERT_TRUE(onFace) << p[0] << " " << p[1] << " " << p[2];
            ASSERT_LE(p[1], half[1] + 1e-5) << "nothing above the opening";
        }
    }
}

TEST(SphBox, PointsAlongAnAxisAreTheSideOverTheIntervalsApart)
{
    SphBox box(nullptr);
    box.setScale(vec3d(1.05, 1, 1));
    box.setSpacing(0.1);
    const std::vector<vec3f> points = sampleCell(box);
    std::vector<float> xs;
    for (const vec3f& p : points)
        if (std::abs(p[1] + 0.5f) < 1e-6f && std::abs(p[2] + 0.5f) < 1e-6f)
            xs.push_back(p[0]);
    std::sort(xs.begin(), xs.end());
    ASSERT_EQ(xs.size(), 12u);
    for (std::size_t i = 1; i < xs.size(); ++i)
        EXPECT_NEAR(xs[i] - xs[i - 1], 1.05 / 11, 1e-5) << i;
}

TEST(SphBox, ASpacingOfZeroGivesNoParticle)
{
    ZeroSpacing<SphBox> box;
    EXPECT_TRUE(sampleCell(box).empty());
}

TEST(SphBox, VolumeAndAreaAreThoseOfTheOpenWalls)
{
    SphBox box(nullptr);
    box.setSpacing(0.1);
    EXPECT_NEAR(box.volume(), 1.1 * 1.1 * 1.1 - 0.9 * 1.0 * 0.9, 1e-12);
    EXPECT_NEAR(box.volume(), 0.521, 1e-12);
    EXPECT_DOUBLE_EQ(box.getTotalSurfaceArea(), 5.0);
    box.setScale(vec3d(2, 1, 3));
    EXPECT_NEAR(box.volume(), 2.1 * 1.1 * 3.1 - 1.9 * 1.0 * 2.9, 1e-12);
    EXPECT_DOUBLE_EQ(box.getTotalSurfaceArea(), 2 * 2 * 1 + 2 * 3 + 2 * 1 * 3);
    EXPECT_NEAR(box.mass(), box.density() * box.volume(), 1e-9) << "the mass follows the scale";
    // The walls are one spacing thick: the mass follows a new spacing too, for the box and the plane.
    box.setSpacing(0.2);
    EXPECT_NEAR(box.volume(), 2.2 * 1.2 * 3.2 - 1.8 * 1.0 * 2.8, 1e-12);
    EXPECT_NEAR(box.mass(), box.density() * box.volume(), 1e-9) << "the mass follows the spacing";
    SphPlane plane(nullptr);
    plane.setSpacing(0.1);
    plane.setSpacing(0.3);
    EXPECT_NEAR(plane.mass(), plane.density() * plane.volume(), 1e-9);
    EXPECT_NEAR(plane.volume(), 0.3, 1e-12);
}

TEST(SphBox, TheScaleAnswersFailWhenUnchangedAndRebuildsTheMeshesOnAChange)
{
    ShapeScene fixture;
    SphBox* box = fixture.add<SphBox>("Box");
    auto observer = std::make_shared<DirtyFlag::Observer>();
    box->triangleMesh().getDirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    box->setDirtyParticleSampling(false);

    EXPECT_EQ(box->setScale(vec3d(1, 1, 1)), Constants::ReturnType::ReturnFail);
    EXPECT_FALSE(observer->m_Dirty) << "nothing rebuilt";
    EXPECT_FALSE(box->isParticleSamplingDirty());

    EXPECT_EQ(box->setScale(vec3d(2, 1, 1)), Constants::ReturnType::ReturnSuccess);
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_TRUE(box->isParticleSamplingDirty());
    EXPECT_EQ(box->triangleMesh().getNumVertices(), 56u);
    EXPECT_EQ(box->particleMesh().getNumTriangles(), 10u);
    EXPECT_EQ(box->scale(), vec3d(2, 1, 1));
}

TEST(SphBox, RefusesEverySurfaceOffsetButZero)
{
    const QString warning = QStringLiteral("Surface offset of box is clamped to (and has to be) zero.");
    struct Case
    {
        double offset;
        bool warns;
    };
    const Case cases[]
        = { { 0.0, false }, { 0.5, true }, { -1.0, true }, { std::numeric_limits<double>::quiet_NaN(), true } };
    for (const Case& c : cases) {
        ShapeScene fixture;
        SphBox* box = fixture.add<SphBox>("Box");
        auto observer = std::make_shared<DirtyFlag::Observer>();
        box->triangleMesh().getDirtyFlag().addObserver(observer);
        observer->m_Dirty = false;
        Merix::Test::MessageCapture capture;
        // Through the property system, as a scene file would set it.
        box->setProperty("surfaceOffset", QVariant(c.offset));
        EXPECT_EQ(box->surfaceOffset(), 0.0) << c.offset;
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        EXPECT_EQ(warnings, c.warns ? std::vector<QString> { warning } : std::vector<QString> {}) << c.offset;
        EXPECT_FALSE(observer->m_Dirty) << "the meshes are not rebuilt";
    }
}

TEST(SphBox, TheDisplayMeshHasTwoShellsAndAFlatRimAndTheParticleMeshFiveOutwardQuads)
{
    SphBox box(nullptr);
    ASSERT_TRUE(box.createMeshForGeometry());
    const IndexedTriMesh& mesh = box.triangleMesh();
    ASSERT_EQ(mesh.getNumVertices(), 56u);
    ASSERT_EQ(mesh.getNumTriangles(), 28u);
    const auto [largest, inside] = texCoordRange(mesh);
    EXPECT_TRUE(inside);
    EXPECT_EQ(largest, 0.99999f);
    for (std::size_t t = 0; t < 28; ++t) {
        const TriangleIndexed& tri = mesh.getTriangles()[t];
        const vec3f n = triangleNormal(mesh, tri);
        const vec3f centre = triangleCentre(mesh, tri);
        if (t < 10) {
            EXPECT_GT(n.dot(centre), 0.0f) << "outer shell faces out: " << t;
            EXPECT_GT(n.dot(mesh.getNormals()[tri.first]), 0.0f) << t;
        } else if (t < 20) {
            EXPECT_LT(n.dot(centre), 0.0f) << "inner shell faces in: " << t;
            EXPECT_GT(n.dot(mesh.getNormals()[tri.first]), 0.0f) << t;
        } else {
            EXPECT_EQ(n.squaredLength(), 0.0f) << "the rim has no area: " << t;
            EXPECT_EQ(mesh.getNormals()[tri.first], vec3f(0, 1, 0));
        }
        for (std::uint32_t v : { tri.first, tri.second, tri.third })
            EXPECT_LT(mesh.getPositions()[v][1], 0.5f + 1e-6f);
    }
    for (std::uint32_t v = 0; v < 20; ++v)
        EXPECT_EQ(mesh.getNormals()[v + 20], -1.0f * mesh.getNormals()[v]) << v;

    box.meshCreated();
    const IndexedTriMesh& particles = box.particleMesh();
    ASSERT_EQ(particles.getNumVertices(), 20u);
    ASSERT_EQ(particles.getNumTriangles(), 10u);
    std::set<long> faceHeights;
    for (const TriangleIndexed& tri : particles.getTriangles()) {
        EXPECT_GT(triangleNormal(particles, tri).dot(triangleCentre(particles, tri)), 0.0f);
        faceHeights.insert(std::lround(triangleCentre(particles, tri)[1] * 6.0f));
    }
    EXPECT_EQ(faceHeights.count(3), 0u) << "no lid at +y";
}

TEST(SphBox, TheCollisionShapeIsFiveThinBoxesOnTheFaces)
{
    SphBox box(nullptr);
    box.setScale(vec3d(2, 1, 3));
    box.setCollisionMargin(0.01);
    BulletPointers shape = box.computeBulletCollisionShape();
    auto* compound = dynamic_cast<btCompoundShape*>(shape.m_shape.get());
    ASSERT_NE(compound, nullptr);
    ASSERT_EQ(compound->getNumChildShapes(), 5);
    EXPECT_EQ(shape.m_childShapes.size(), 5u);
    const btVector3 half[] = { { 0.01f, 0.51f, 1.5f }, { 0.01f, 0.51f, 1.5f }, { 1, 0.51f, 0.01f }, { 1, 0.51f, 0.01f },
        { 1, 0.01f, 1.5f } };
    const btVector3 origin[] = { { -1, 0, 0 }, { 1, 0, 0 }, { 0, 0, 1.5f }, { 0, 0, -1.5f }, { 0, -0.5f, 0 } };
    for (int i = 0; i < 5; ++i) {
        auto* child = dynamic_cast<btBoxShape*>(compound->getChildShape(i));
        ASSERT_NE(child, nullptr) << i;
        EXPECT_EQ(child, shape.m_childShapes[static_cast<std::size_t>(i)].get());
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(child->getHalfExtentsWithMargin()[k], half[i][k], 1e-6) << i << k;
            EXPECT_NEAR(compound->getChildTransform(i).getOrigin()[k], origin[i][k], 1e-6) << i << k;
        }
        EXPECT_NEAR(child->getMargin(), 0.01, 1e-7) << i;
        EXPECT_EQ(compound->getChildTransform(i).getBasis(), btMatrix3x3::getIdentity());
    }
}

// The alignment point of box and cuboid.

TEST(SphBoxAndCuboid, TheAlignmentPointIsOneSpacingInsideTheLowerCorner)
{
    ShapeScene fixture;
    fixture.managed.scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
    SphBox* box = fixture.add<SphBox>("Box");
    SphCuboid* cuboid = fixture.add<SphCuboid>("Cuboid");
    for (SphPrimitiveShapeRigid* shape : std::vector<SphPrimitiveShapeRigid*> { box, cuboid }) {
        shape->setSpacing(0.1);
        auto* aligned = dynamic_cast<ParticleAlignmentInterface*>(shape);
        const vec3d origin = aligned->getAlignmentPosition();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(origin[k], -0.4, 1e-12) << k;

        // Placed, turned and scaled: the corner one spacing inside along the solid's own axes.
        shape->setPosition(vec3d(1, 2, 3));
        shape->setOrientationAsEulerAngles(Math::eulerd(30, 45, 60));
        shape->setScale(vec3d(2, 1, 0.5));
        const vec3d placed = aligned->getAlignmentPosition();
        const vec3f expected = shape->localToWorldSpaceParticlePos(vec3f(-1.0f + 0.1f, -0.5f + 0.1f, -0.25f + 0.1f));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(placed[k], expected[k], 1e-5) << k;
    }
    for (const double offset : { -1.0, 0.5 }) {
        cuboid->setSurfaceOffset(offset);
        const vec3d point = cuboid->getAlignmentPosition();
        const vec3f expected = cuboid->localToWorldSpaceParticlePos(vec3f(-0.9f, -0.4f, -0.15f));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(point[k], expected[k], 1e-5) << "the offset does not enter: " << offset;
    }
    EXPECT_EQ(box->alignOutputSlot().getTypeName(), QStringLiteral("Align"));
    EXPECT_EQ(box->alignOutputSlot().getLabel(), QStringLiteral("Align"));
    EXPECT_EQ(box->alignOutputSlot().getSlotObject(), static_cast<ParticleAlignmentInterface*>(box));
    EXPECT_EQ(cuboid->alignOutputSlot().getNode(), cuboid);
}

TEST(SphBoxAndCuboid, ADeletedShapeLeavesNoPeerOnTheVolumeFillingsAligned)
{
    for (const char* plugin : { "Box", "Cuboid" }) {
        ShapeScene fixture;
        SphPlane* holder = fixture.add<SphPlane>("Plane");
        // The input's own object (a volume filling) plays no part in the connection.
        AlignmentSlot::Input align(holder, nullptr);
        auto* shape = fixture.add<SphPrimitiveShapeRigid>(plugin);
        ConnectionSlotInterface* output = shape->getSlotMap()->findSlotByLabel(QStringLiteral("Align"), true);
        ASSERT_NE(output, nullptr) << plugin;
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(output, &align)) << plugin;
        ASSERT_EQ(align.size(), 1u);
        align.forEachConnectedObject([&](ParticleAlignmentInterface* peer) {
            EXPECT_EQ(peer, dynamic_cast<ParticleAlignmentInterface*>(shape)) << plugin;
        });

        ASSERT_TRUE(fixture.managed.remove(shape)) << plugin;
        EXPECT_EQ(align.size(), 0u) << plugin;
    }
}

// The cuboid.

TEST(SphCuboid, SamplesItsSixFacesMovedByTheSurfaceOffset)
{
    struct Case
    {
        double offset;
        std::size_t expected;
        float yFace;
        std::size_t perYFace;
        double area;
    };
    const Case cases[] = {
        { 0.0, 602, 0.5f, 121, 6.0 },
        { 0.5, 728, 0.55f, 144, 7.26 },
        { -1.0, 2 * 81 + 2 * 63 + 2 * 49, 0.4f, 81, 3.84 },
    };
    for (const Case& c : cases) {
        ShapeScene fixture;
        SphCuboid* cuboid = fixture.add<SphCuboid>("Cuboid");
        cuboid->setSurfaceOffset(c.offset);
        const std::vector<vec3f> points = sampleWhole(*cuboid, 0.1);
        EXPECT_EQ(points.size(), c.expected) << c.offset;
        EXPECT_EQ(asSet(points).size(), c.expected) << "no point twice: " << c.offset;
        EXPECT_EQ(countAt(points, 1, -c.yFace), c.perYFace) << c.offset;
        EXPECT_EQ(countAt(points, 1, c.yFace), c.perYFace) << c.offset;
        for (const vec3f& p : points)
            ASSERT_NEAR(std::max({ std::abs(p[0]), std::abs(p[1]), std::abs(p[2]) }), c.yFace, 1e-5) << c.offset;
        EXPECT_NEAR(cuboid->getTotalSurfaceArea(), c.area, 1e-12) << c.offset;
        EXPECT_DOUBLE_EQ(cuboid->volume(), 1.0) << c.offset;
    }
}

TEST(SphCuboid, ASpacingOfZeroGivesTheEightCorners)
{
    ZeroSpacing<SphCuboid> cuboid;
    cuboid.setScale(vec3d(2, 3, 4));
    const std::vector<vec3f> points = sampleCell(cuboid);
    ASSERT_EQ(points.size(), 8u);
    const std::set<std::tuple<float, float, float>> corners = asSet(points);
    EXPECT_EQ(corners.size(), 8u);
    for (const vec3f& p : points)
        EXPECT_TRUE(std::abs(p[0]) == 1.0f && std::abs(p[1]) == 1.5f && std::abs(p[2]) == 2.0f);
}

TEST(SphCuboid, AGrownAreaNeverGoesBelowZeroAndTheVolumeIsTheBlock)
{
    SphCuboid cuboid(nullptr);
    cuboid.setSpacing(0.5);
    cuboid.setScale(vec3d(2, 3, 4));
    EXPECT_DOUBLE_EQ(cuboid.volume(), 24.0);
    cuboid.setSurfaceOffset(-3.0);
    // Each side shrinks by 3: (0, 0, 1) remain.
    EXPECT_DOUBLE_EQ(cuboid.getTotalSurfaceArea(), 0.0);
    cuboid.setSurfaceOffset(-2.5);
    EXPECT_DOUBLE_EQ(cuboid.getTotalSurfaceArea(), 2 * (0.0 * 0.5 + 0.5 * 1.5 + 1.5 * 0.0));
    EXPECT_DOUBLE_EQ(cuboid.volume(), 24.0);
}

TEST(SphCuboid, TheDisplayMeshIsAClosedOutwardCubeAndTheCollisionShapeOneBox)
{
    SphCuboid cuboid(nullptr);
    ASSERT_TRUE(cuboid.createMeshForGeometry());
    const IndexedTriMesh& mesh = cuboid.triangleMesh();
    ASSERT_EQ(mesh.getNumVertices(), 24u);
    ASSERT_EQ(mesh.getNumTriangles(), 12u);
    EXPECT_EQ(&cuboid.particleMesh(), &mesh);
    EXPECT_TRUE(texCoordRange(mesh).second);
    vec3f areaSum(0, 0, 0);
    for (const TriangleIndexed& tri : mesh.getTriangles()) {
        const vec3f n = triangleNormal(mesh, tri);
        EXPECT_GT(n.dot(triangleCentre(mesh, tri)), 0.0f);
        EXPECT_GT(n.dot(mesh.getNormals()[tri.first]), 0.0f);
        areaSum = areaSum + n;
    }
    EXPECT_EQ(areaSum, vec3f(0, 0, 0)) << "closed";

    cuboid.setScale(vec3d(2, 3, 4));
    cuboid.setCollisionMargin(0.02);
    BulletPointers shape = cuboid.computeBulletCollisionShape();
    auto* box = dynamic_cast<btBoxShape*>(shape.m_shape.get());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(shape.m_childShapes.empty());
    EXPECT_TRUE(shape.m_meshInterfaces.empty());
    EXPECT_NEAR(box->getMargin(), 0.02, 1e-7);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(box->getHalfExtentsWithMargin()[k], (k + 2) / 2.0, 1e-6) << k;
}

// The plane.

TEST(SphPlane, RowsAreOneSpacingApartAndCentredOnTheOrigin)
{
    struct Case
    {
        vec3d scale;
        double spacing;
        std::set<long> xs;
        std::set<long> zs;
    };
    // Values in 1e-4 of object space.
    const Case cases[] = {
        { vec3d(2.2, 1, 1.2), 0.5, { -10000, -5000, 0, 5000, 10000 }, { -5000, 0, 5000 } },
        { vec3d(2, 1, 1), 0.5, { -10000, -5000, 0, 5000, 10000 }, { -5000, 0, 5000 } },
        { vec3d(1, 1, 1), 0.3, { -4500, -1500, 1500, 4500 }, { -4500, -1500, 1500, 4500 } },
        { vec3d(1, 1, 1), 0.25, { -5000, -2500, 0, 2500, 5000 }, { -5000, -2500, 0, 2500, 5000 } },
        { vec3d(1, 1, 1), 5.0, { 0 }, { 0 } },
    };
    for (const Case& c : cases) {
        SphPlane plane(nullptr);
        plane.setScale(c.scale);
        plane.setSpacing(c.spacing);
        const std::vector<vec3f> points = sampleCell(plane);
        EXPECT_EQ(points.size(), c.xs.size() * c.zs.size()) << c.scale[0] << " " << c.spacing;
        EXPECT_EQ(valuesAlong(points, 0), c.xs) << c.scale[0] << " " << c.spacing;
        EXPECT_EQ(valuesAlong(points, 2), c.zs) << c.scale[0] << " " << c.spacing;
        EXPECT_EQ(valuesAlong(points, 1), std::set<long> { 0 });
    }
}

TEST(SphPlane, TheHeightIsTheOffsetInSpacingsAndAZeroSideGivesNothing)
{
    SphPlane plane(nullptr);
    plane.setSpacing(0.5);
    plane.setScale(vec3d(1, 2, 1));
    plane.setSurfaceOffset(1.0);
    // Unit-frame height offset × spacing, scaled by y like every analytic point.
    EXPECT_EQ(valuesAlong(sampleCell(plane), 1), std::set<long> { 10000 });
    for (const vec3d& scale : { vec3d(0, 1, 1), vec3d(1, 1, 1e-16) }) {
        plane.setScale(scale);
        EXPECT_TRUE(sampleCell(plane).empty()) << scale[0];
    }
}

TEST(SphPlane, VolumeMeshAndCollisionShape)
{
    SphPlane plane(nullptr);
    plane.setScale(vec3d(2, 7, 3));
    plane.setSpacing(0.1);
    EXPECT_NEAR(plane.volume(), 0.6, 1e-12);
    EXPECT_EQ(plane.asymmetricScaleDimensionsBitmask(), 5);

    ASSERT_TRUE(plane.createMeshForGeometry());
    const IndexedTriMesh& mesh = plane.triangleMesh();
    ASSERT_EQ(mesh.getNumVertices(), 4u);
    ASSERT_EQ(mesh.getNumTriangles(), 2u);
    for (const TriangleIndexed& tri : mesh.getTriangles()) {
        const vec3f n = triangleNormal(mesh, tri);
        EXPECT_GT(n[1], 0.0f);
        EXPECT_EQ(n[0], 0.0f);
        EXPECT_EQ(n[2], 0.0f);
    }
    const auto [largest, inside] = texCoordRange(mesh);
    EXPECT_TRUE(inside);
    EXPECT_EQ(largest, 0.99999f);
    for (std::size_t i = 0; i < 4; ++i) {
        // u runs along +x, v along +z.
        EXPECT_EQ(mesh.getTexCoords()[i][0] > 0.5f, mesh.getPositions()[i][0] > 0.0f) << i;
        EXPECT_EQ(mesh.getTexCoords()[i][1] > 0.5f, mesh.getPositions()[i][2] > 0.0f) << i;
    }

    plane.setScale(vec3d(2, 1, 4));
    plane.setCollisionMargin(0.01);
    BulletPointers shape = plane.computeBulletCollisionShape();
    auto* box = dynamic_cast<btBoxShape*>(shape.m_shape.get());
    ASSERT_NE(box, nullptr);
    const btVector3 half = box->getHalfExtentsWithMargin();
    EXPECT_NEAR(half[0], 1.0, 1e-6);
    EXPECT_NEAR(half[1], 0.01, 1e-7);
    EXPECT_NEAR(half[2], 2.0, 1e-6);
    EXPECT_NEAR(box->getMargin(), 0.01, 1e-7);
    EXPECT_EQ(box->getLocalScaling(), btVector3(1, 1, 1));
}

TEST(SphPlane, MapsWorldPointsToPlaneCoordinates)
{
    ShapeScene fixture;
    fixture.managed.scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
    SphPlane* plane = fixture.add<SphPlane>("Plane");
    plane->setScale(vec3d(2, 1, 2));
    plane->updateWorldTransform();
    double u = -1.0;
    double v = -1.0;
    plane->computeBarycentricCoordinates(vec3f(0.5f, 3.0f, -1.0f), u, v);
    EXPECT_NEAR(u, 0.75, 1e-12);
    EXPECT_NEAR(v, 0.0, 1e-12);

    // Placed and turned: a point off the plane over object point (a·X, ·, b·Z) maps to (a + 0.5, b + 0.5).
    plane->setPosition(vec3d(1, 2, 3));
    plane->setOrientationAsEulerAngles(Math::eulerd(90, 20, 0));
    plane->setScale(vec3d(3, 1, 0.5));
    plane->updateWorldTransform();
    struct Case
    {
        float a, height, b;
    };
    for (const Case& c : { Case { 0.0f, 0.0f, 0.0f }, Case { 0.25f, 4.0f, -0.5f }, Case { 1.5f, -2.0f, 0.1f } }) {
        const vec3f world = plane->localToWorldSpaceParticlePos(vec3f(c.a * 3.0f, c.height, c.b * 0.5f));
        plane->computeBarycentricCoordinates(world, u, v);
        EXPECT_NEAR(u, c.a + 0.5, 1e-5) << c.a;
        EXPECT_NEAR(v, c.b + 0.5, 1e-5) << c.b;
    }
    EXPECT_EQ(plane->uvGeneratorOutputSlot().getTypeName(), QStringLiteral("UVGenerator"));
    EXPECT_EQ(plane->uvGeneratorOutputSlot().getSlotObject(), plane);
}

// What the three shapes share with the common base.

TEST(SphFlatShapes, NewShapesInAZUpSceneTurnUprightUnlessTheyHaveNoUpDirection)
{
    struct Case
    {
        const char* plugin;
        bool upright;
    };
    for (const Case& c : { Case { "Box", true }, Case { "Cuboid", false }, Case { "Plane", true } })
        for (const Constants::InitMode mode : { Constants::InitMode::New, Constants::InitMode::FromData }) {
            ShapeScene fixture;
            auto* shape = fixture.add<SphPrimitiveShapeRigid>(c.plugin, mode);
            const bool turned = c.upright && mode == Constants::InitMode::New;
            EXPECT_EQ(shape->orientation(), turned ? Math::eulerd(90, 0, 0) : Math::eulerd(0, 0, 0)) << c.plugin;
            EXPECT_TRUE(shape->useMeshSampling()) << c.plugin;
            EXPECT_EQ(shape->scale(), vec3d(1, 1, 1)) << c.plugin;
            EXPECT_GT(shape->triangleMesh().getNumTriangles(), 0u) << "built by the set-up: " << c.plugin;
        }
}

TEST(SphFlatShapes, UseMeshSamplingMarksTheSamplingOnlyOnAChange)
{
    ShapeScene fixture;
    SphCuboid* cuboid = fixture.add<SphCuboid>("Cuboid");
    cuboid->setDirtyParticleSampling(false);
    cuboid->setProperty("useMeshSampling", true);
    EXPECT_FALSE(cuboid->isParticleSamplingDirty());
    cuboid->setProperty("useMeshSampling", false);
    EXPECT_TRUE(cuboid->isParticleSamplingDirty());
    EXPECT_FALSE(cuboid->useMeshSampling());
    cuboid->setDirtyParticleSampling(false);
    cuboid->setUseMeshSampling(false);
    EXPECT_FALSE(cuboid->isParticleSamplingDirty());
}

/// A cuboid that counts its analytic samplings.
class CountingCuboid : public SphCuboid
{
public:
    CountingCuboid()
        : SphCuboid(nullptr)
    { }
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override
    {
        ++m_analytic;
        SphCuboid::generatePrimitiveBoundarySamplingForSubrigid(cell);
    }
    int m_analytic = 0;
};

TEST(SphFlatShapes, WithoutDynamicSamplingTheAnalyticOrTheMeshPathRunsWhateverTheFlagSays)
{
    Merix::Test::ManagedScene managed;
    CountingCuboid cuboid;
    managed.enter(&cuboid);
    cuboid.initialize(Constants::InitMode::New);
    Listener refusing(false);
    cuboid.addResamplingListener(&refusing);
    cuboid.setSpacing(0.1);

    // Dynamic sampling off: analytic, into the single cell, although "useMeshSampling" is on.
    ASSERT_TRUE(cuboid.useMeshSampling());
    EXPECT_EQ(sampleWhole(cuboid, 0.1).size(), 602u);
    EXPECT_EQ(cuboid.m_analytic, 1);
    EXPECT_EQ(cuboid.getUniformSamplingForLevel(0)->numSubsamplings(), 1u) << "no grid of cells";

    // Allowed but not in use: the display mesh on the base lattice, although "useMeshSampling" is off; the
    // method becomes Mesh_Independent.
    cuboid.setUseMeshSampling(false);
    cuboid.setAllowLazySampling(true);
    cuboid.setParticleSamplingMethodSilently(SphRigid::Mesh_Thinned);
    cuboid.setDirtyParticleSampling(true);
    ASSERT_TRUE(cuboid.regenerateParticles(false));
    EXPECT_EQ(cuboid.m_analytic, 1);
    EXPECT_GT(cuboid.getNumParticles(), 0u);
    EXPECT_EQ(cuboid.particleSamplingMethod(), SphRigid::Mesh_Independent);
    cuboid.removeResamplingListener(&refusing);
    managed.leaveScene();
}

TEST(SphFlatShapes, UnderDynamicSamplingEachCellHoldsTheAnalyticPointsOfItsOwnBox)
{
    struct Case
    {
        const char* plugin;
        vec3d scale;
        /// A region off the shape's surface: above the box's bottom between its walls, inside the cuboid, above
        /// the plane.
        AABB offSurface;
    };
    // Large enough for several cells of the dynamic sampling.
    const Case cases[] = {
        { "Box", vec3d(7, 6.6, 7.2), AABB(vec3f(-2, -2, -2), vec3f(2, 4, 2)) },
        { "Cuboid", vec3d(7, 6.6, 7.2), AABB(vec3f(-2, -2, -2), vec3f(2, 2, 2)) },
        { "Plane", vec3d(13, 1, 12.6), AABB(vec3f(-2, 0.01f, -2), vec3f(2, 2, 2)) },
    };
    for (const Case& c : cases) {
        ShapeScene fixture;
        auto* shape = fixture.add<SphPrimitiveShapeRigid>(c.plugin);
        shape->setScale(c.scale);
        const std::set<std::tuple<float, float, float>> whole = asSet(sampleWhole(*shape, 0.1));

        Listener lazy(true);
        shape->addResamplingListener(&lazy);
        shape->setAllowLazySampling(true);
        shape->setUseMeshSampling(false);
        shape->setDirtyParticleSampling(true);
        ASSERT_TRUE(shape->regenerateParticles(false));
        ASSERT_TRUE(shape->usesLazySampling());
        const UniformRigidSampling& level = *shape->getUniformSamplingForLevel(0);
        ASSERT_GT(level.numSubsamplings(), 1u);
        UniformRigidSampling::CachedSamplingResources resources;
        std::set<std::tuple<float, float, float>> cells;
        std::size_t total = 0;
        for (std::size_t i = 0; i < level.numSubsamplings(); ++i) {
            RigidParticleSubsampling* cell = level.getSubsampling(i);
            shape->generateBoundarySamplingForSubrigid(cell, resources);
            const std::vector<vec3f> points = positionsOf(*cell);
            const AABB& region = cell->region();
            EXPECT_EQ(std::count_if(points.begin(), points.end(),
                          [&](const vec3f& p) {
                              for (int k = 0; k < 3; ++k)
                                  if (!(region.min()[k] <= p[k] && p[k] < region.max()[k]))
                                      return true;
                              return false;
                          }),
                0)
                << "points outside cell " << i;
            const std::set<std::tuple<float, float, float>> own = asSet(points);
            total += cell->getNumParticles();
            cells.insert(own.begin(), own.end());
        }
        EXPECT_EQ(total, whole.size()) << "every point in exactly one cell";
        EXPECT_EQ(cells, whole);
        RigidParticleSubsampling* first = level.getSubsampling(0);
        const std::size_t once = first->getNumParticles();
        shape->generateBoundarySamplingForSubrigid(first, resources);
        EXPECT_EQ(first->getNumParticles(), once) << "a cell sampled again starts empty";

        RigidParticleSubsampling* inner = shape->createSubsampling();
        inner->m_region = c.offSurface;
        shape->generatePrimitiveBoundarySamplingForSubrigid(inner);
        EXPECT_EQ(inner->getNumParticles(), 0u) << c.plugin;
        shape->removeResamplingListener(&lazy);
    }
}

} // namespace
} // namespace Merix::Core
