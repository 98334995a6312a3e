#include "common/expect_critical.h"
#include "core/objects/property_meta_info.h"
#include "core/sensors/volume_measurement.h"
#include "core/sensors/volume_sensor.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "sensors/sensor_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace {

using Merix::Core::ConnectionSlotInterface;
using Merix::Core::OctreeNode;
using Merix::Core::VolumeRegion;
using Merix::Core::VolumeSensor;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::ParticleCloud;
using Merix::Test::SensorScene;
using Shape = Merix::Core::ShapePropertyInterface::Shape;

/// The axis-aligned region of a box of half extents (1, 2, 3) at the origin and a cylinder of radius 1 from
/// y = −2 to y = 2.
VolumeRegion region()
{
    VolumeRegion region;
    region.box.axes[0] = vec3f(1.0f, 0.0f, 0.0f);
    region.box.axes[1] = vec3f(0.0f, 1.0f, 0.0f);
    region.box.axes[2] = vec3f(0.0f, 0.0f, 1.0f);
    region.box.center = vec3f(0.0f, 0.0f, 0.0f);
    region.box.halfExtents[0] = 1.0f;
    region.box.halfExtents[1] = 2.0f;
    region.box.halfExtents[2] = 3.0f;
    region.bottom = vec3f(0.0f, -2.0f, 0.0f);
    region.top = vec3f(0.0f, 2.0f, 0.0f);
    region.radius = 1.0f;
    region.radiusSquared = 1.0f;
    return region;
}

TEST(VolumeRegionTests, CentresInsideTheBoxAndTheCylinder)
{
    struct Case
    {
        const char* what;
        vec3f p;
        bool inBox;
        bool inCylinder;
    };
    const Case cases[] = {
        { "centre", vec3f(0.0f, 0.0f, 0.0f), true, true },
        { "on a box face", vec3f(1.0f, 0.5f, 0.0f), true, false },
        { "on a box corner", vec3f(1.0f, 2.0f, 3.0f), true, false },
        { "just outside the box", vec3f(0.0f, 0.0f, 3.01f), false, false },
        { "on the lower cap", vec3f(0.5f, -2.0f, 0.0f), true, true },
        { "on the upper cap", vec3f(0.0f, 2.0f, 0.5f), true, true },
        { "on the mantle", vec3f(0.0f, 1.0f, 1.0f), true, false },
        { "just inside the mantle", vec3f(0.0f, 1.0f, 0.99f), true, true },
        { "beyond a cap", vec3f(0.0f, 2.01f, 0.0f), false, false },
    };
    const VolumeRegion r = region();
    for (const Case& c : cases) {
        EXPECT_EQ(Merix::Core::volumeBoxContains(r.box, c.p), c.inBox) << c.what;
        EXPECT_EQ(Merix::Core::volumeCylinderContains(r, c.p), c.inCylinder) << c.what;
    }
}

TEST(VolumeRegionTests, PartialVolumesOfTheParticlesCube)
{
    const float r = 0.1f;
    const float cube = 8.0f * r * r * r;
    const VolumeRegion full = region();
    EXPECT_NEAR(Merix::Core::porosityOverlapVolume(full.box, vec3f(0.0f, 0.0f, 0.0f), r), cube, 1e-7f);
    EXPECT_NEAR(Merix::Core::porosityOverlapVolume(full.box, vec3f(1.0f, 0.0f, 0.0f), r), cube / 2, 1e-7f);
    VolumeRegion thin = full;
    thin.box.halfExtents[0] = 0.05f;
    EXPECT_NEAR(Merix::Core::porosityOverlapVolume(thin.box, vec3f(0.0f, 0.0f, 0.0f), r), 0.1f * 0.2f * 0.2f, 1e-7f)
        << "2h along the thin axis";

    struct Case
    {
        const char* what;
        vec3f p;
        float expected;
    };
    const Case cases[] = {
        { "deep inside", vec3f(0.2f, 0.5f, -0.3f), cube },
        { "centred on the lower cap", vec3f(0.0f, -2.0f, 0.0f), cube / 2 },
        { "a radius below the lower cap", vec3f(0.0f, -2.1f, 0.0f), 0.0f },
        { "a radius above the upper cap", vec3f(0.0f, 2.1f, 0.0f), 0.0f },
        { "centred on the mantle", vec3f(1.0f, 0.0f, 0.0f), cube / 2 },
        { "beyond the mantle by a radius", vec3f(0.0f, 0.0f, 1.1f), 0.0f },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Merix::Core::volumeCylinderOverlap(full, c.p, r), c.expected, 1e-6f) << c.what;

    VolumeRegion flat = full;
    flat.top = flat.bottom;
    EXPECT_EQ(Merix::Core::volumeCylinderOverlap(flat, flat.bottom, r), 0.0f) << "a cylinder of zero height";
}

/// The latest value of each logged statistic by name, without the memory figure of every object.
std::map<std::string, float> logged(const VolumeSensor& sensor)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        if (name != "Memory")
            values[name] = statistic.value().toFloat();
    return values;
}

class VolumeSensorTest : public testing::Test
{
protected:
    VolumeSensorTest() { sensor = add(QStringLiteral("Volume")); }
    ~VolumeSensorTest() override
    {
        for (VolumeSensor* s : made)
            s->particlesInputSlot().deleteAllConnections(false);
    }

    VolumeSensor* add(const QString& name, bool initialize = true)
    {
        auto* made_ = fixture.add<VolumeSensor>(QStringLiteral("Volume sensor"), name, initialize);
        made.push_back(made_);
        return made_;
    }
    static void connect(ParticleCloud& cloud, VolumeSensor& to)
    {
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&cloud.particlesOutput(), &to.particlesInputSlot()));
    }
    static bool shown(VolumeSensor& s, const char* name)
    {
        const auto* info = s.propertyMetaInfo(QString::fromLatin1(name));
        return info && info->m_ShowInPropertyEditor;
    }

    SensorScene fixture;
    VolumeSensor* sensor = nullptr;
    std::vector<VolumeSensor*> made;
};

TEST_F(VolumeSensorTest, TheRegionFollowsTheTransform)
{
    EXPECT_EQ(sensor->shape(), Shape::Box);
    EXPECT_TRUE(sensor->subParticlePrecision());
    sensor->setScale(vec3d(2.0, 4.0, 6.0));
    sensor->setPosition(vec3d(1.0, 2.0, 3.0));
    sensor->updateWorldTransform();
    EXPECT_EQ(sensor->box().halfExtents(), vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(sensor->box().center(), vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(sensor->cylinderRadius(), 1.0f);
    EXPECT_EQ(sensor->cylinderBottom(), vec3f(1.0f, 0.0f, 3.0f));
    EXPECT_EQ(sensor->cylinderTop(), vec3f(1.0f, 4.0f, 3.0f));

    // Turned a quarter about z, the local y axis points along −x.
    sensor->setGlobalOrientation(Merix::Math::quatd(std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5)));
    sensor->updateWorldTransform();
    EXPECT_NEAR(sensor->cylinderBottom()[0], 3.0f, 1e-5f);
    EXPECT_NEAR(sensor->cylinderTop()[0], -1.0f, 1e-5f);
    EXPECT_NEAR(std::abs(sensor->box().axis(0)[1]), 1.0f, 1e-6f);
}

TEST_F(VolumeSensorTest, PropertiesShapeAndOpacity)
{
    const auto* shape = sensor->propertyMetaInfo(QStringLiteral("shape"));
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->m_Group, QStringLiteral("Settings"));
    EXPECT_TRUE(shape->m_Keyable);
    const auto* precision = sensor->propertyMetaInfo(QStringLiteral("subParticlePrecision"));
    ASSERT_NE(precision, nullptr);
    EXPECT_EQ(precision->m_DisplayName, QStringLiteral("sub particle precision"));
    EXPECT_FALSE(precision->m_Keyable);
    for (const char* name : { "fillType", "specifyBorderSize", "borderSize", "robustScanConversion" })
        EXPECT_NE(sensor->propertyMetaInfo(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(sensor->propertyMetaInfo(QStringLiteral("trackStatistics")), nullptr);
    EXPECT_EQ(sensor->opacity(), 1.0);
    EXPECT_FALSE(sensor->hasTransparency());

    sensor->setShape(Shape::Cylinder);
    EXPECT_EQ(sensor->opacity(), 0.2);
    EXPECT_FALSE(sensor->isPropertyGroupEnabled(QStringLiteral("Volume settings")));
    EXPECT_TRUE(shown(*sensor, "subParticlePrecision"));
    sensor->setProperty("shape", QVariant::fromValue(Shape::Box));
    EXPECT_EQ(sensor->shape(), Shape::Box) << "the property writes through setShape";
    EXPECT_TRUE(sensor->isPropertyGroupEnabled(QStringLiteral("Volume settings")));

    // A solid on the volume component makes the box a discretised volume.
    Merix::Core::SphRigid solid;
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(
        &solid.triangleMeshOutputSlot(), &sensor->getVolumeComponent()->triangleMeshInputSlot()));
    EXPECT_TRUE(sensor->usesDiscretizedVolume());
    EXPECT_FALSE(shown(*sensor, "subParticlePrecision"));
    EXPECT_EQ(sensor->opacity(), 0.2);
    std::vector<Merix::Core::GeometryProvider*> drawables;
    sensor->getDrawables(drawables);
    EXPECT_TRUE(drawables.empty()) << "no volume yet";
    sensor->setShape(Shape::Cylinder);
    EXPECT_FALSE(sensor->usesDiscretizedVolume()) << "only the box uses the solids";
    sensor->setShape(Shape::Box);
    ConnectionSlotInterface::disconnect(
        &solid.triangleMeshOutputSlot(), &sensor->getVolumeComponent()->triangleMeshInputSlot());
    EXPECT_FALSE(sensor->usesDiscretizedVolume());
    EXPECT_TRUE(shown(*sensor, "subParticlePrecision"));
    EXPECT_EQ(sensor->opacity(), 1.0);
}

TEST_F(VolumeSensorTest, GridSpacingIsTheSmallestParticleDiameter)
{
    EXPECT_EQ(sensor->getVolumeGridSpacing(), 1.0);
    ParticleCloud coarse(0.05);
    ParticleCloud fine(0.02);
    connect(coarse, *sensor);
    connect(fine, *sensor);
    EXPECT_DOUBLE_EQ(sensor->getVolumeGridSpacing(), 0.04);
}

TEST_F(VolumeSensorTest, CountAndPartialVolumesOverEveryProvider)
{
    sensor->setScale(vec3d(2.0, 2.0, 2.0));
    sensor->updateWorldTransform();
    const float r = 0.01f;
    const double cube = 8.0 * r * r * r;
    // 2000 particles inside in chunks of 64, 10 centred on a face, 5 outside; a second provider of radius 2r.
    ParticleCloud cloud(r, 64);
    cloud.setPositions(Merix::Test::boxTestPositions(2000));
    ParticleCloud second(2.0 * r);
    second.setPositions({ vec3f(0.0f, 0.0f, 0.0f) });
    connect(cloud, *sensor);
    EXPECT_NEAR(sensor->volume(), (2000 + 5) * cube, 1e-9) << "a connection re-measures at once";
    connect(second, *sensor);

    EXPECT_NEAR(sensor->volume(), (2000 + 5 + 8) * cube, 1e-9);
    const auto values = logged(*sensor);
    EXPECT_NEAR(values.at("Volume"), (2000 + 5 + 8) * cube, 1e-9);
    EXPECT_GE(values.at("Compute Volume"), 0.0f);

    sensor->setSubParticlePrecision(false);
    EXPECT_NEAR(sensor->volume(), (2000 + 10 + 8) * cube, 1e-9) << "centres on the faces count whole";

    // The cylinder of radius 1 along y: the face particles lie on its mantle and do not count.
    sensor->setShape(Shape::Cylinder);
    EXPECT_NEAR(sensor->volume(), (2000 + 8) * cube, 1e-9);
}

TEST_F(VolumeSensorTest, OnlyAnInitialisedSensorMeasures)
{
    VolumeSensor* waiting = add(QStringLiteral("Waiting"), false);
    ParticleCloud cloud(0.1);
    cloud.setPositions({ vec3f(0.0f, 0.0f, 0.0f) });
    connect(cloud, *waiting);
    waiting->update(nullptr, 0.0);
    EXPECT_EQ(waiting->volume(), 0.0);
    EXPECT_TRUE(logged(*waiting).empty());

    sensor->update(nullptr, 0.0);
    EXPECT_EQ(logged(*sensor).at("Volume"), 0.0f) << "no provider";
}

TEST_F(VolumeSensorTest, FailuresAndDegenerateProviders)
{
    ParticleCloud inside(0.1);
    inside.setPositions({ vec3f(0.0f, 0.0f, 0.0f) });
    connect(inside, *sensor);
    const double before = sensor->volume();
    ASSERT_GT(before, 0.0);

    // Connected while empty, then given particles but no positions.
    ParticleCloud missing(0.1);
    missing.set().addUniqueBuffer<float>("Density", false);
    connect(missing, *sensor);
    for (bool precise : { true, false }) {
        missing.set().resize(0);
        sensor->setSubParticlePrecision(precise);
        missing.set().resize(3);
        const double kept = sensor->volume();
        const auto values = logged(*sensor);
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { sensor->update(nullptr, 0.0); }, "Buffer Position does not exist!");
        EXPECT_EQ(sensor->volume(), kept) << precise;
        EXPECT_EQ(logged(*sensor), values) << "no statistic of the failed update";
    }
    missing.set().resize(0);
    ConnectionSlotInterface::disconnect(&missing.particlesOutput(), &sensor->particlesInputSlot());

    // Particles without extent cover nothing instead of 0/0.
    ParticleCloud points(0.0);
    points.setPositions({ vec3f(0.0f, 0.0f, 0.0f) });
    sensor->setSubParticlePrecision(true);
    connect(points, *sensor);
    EXPECT_NEAR(sensor->volume(), before, 1e-9);
    EXPECT_FALSE(std::isnan(logged(*sensor).at("Volume")));
}

TEST_F(VolumeSensorTest, FlaggedSolverParticlesAreLeftOut)
{
    Merix::Test::TestParticleSolver solver;
    solver.setSpacing(0.1);
    solver.resizeParticlesVector(3, false);
    for (std::size_t i = 0; i < 3; ++i) {
        solver.position(i) = vec3f(0.0f, 0.0f, 0.0f);
        solver.flag(i) = i == 1 ? 1 : 0;
    }
    for (bool precise : { true, false }) {
        sensor->setSubParticlePrecision(precise);
        sensor->particlesInputSlot().deleteAllConnections(false);
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&solver.particlesOutputSlot(), &sensor->particlesInputSlot()));
        EXPECT_NEAR(sensor->volume(), 2 * 0.001, 1e-9) << precise;
    }
}

/// The octree of cell size 0.5 over [0, 16]³: below the root a grid leaf over [0, 8]³ (child 0) whose corner signs
/// are all inside, an inside leaf over [8, 16] × [0, 8]² (child 4) and an outside leaf (child 2).
std::shared_ptr<Merix::Core::OctreeHermite> sampledOctree()
{
    using namespace Merix::Core;
    const Area rootArea(vec3i(0, 0, 0), 5, vec3f(0.0f, 0.0f, 0.0f), 16.0f);
    auto octree = std::make_shared<OctreeHermite>(rootArea);
    octree->m_cellSize = 0.5f;
    octree->m_invCellSize = 2.0f;
    auto root = std::make_unique<InnerNode>(rootArea);
    auto grid = std::make_unique<GridNode>(rootArea.child(0), false);
    std::fill(std::begin(grid->m_signs), std::end(grid->m_signs), true);
    root->m_children[0] = std::move(grid);
    root->m_children[4] = std::make_unique<EmptyNode>(rootArea.child(4), true);
    root->m_children[2] = std::make_unique<EmptyNode>(rootArea.child(2), false);
    octree->m_root = std::move(root);
    return octree;
}

/// A two-leaf particle tree over all positions.
struct ParticleTree
{
    explicit ParticleTree(const std::vector<vec3f>& positions)
    {
        Merix::Core::AABB all;
        for (const vec3f& p : positions)
            all.insertPoint(p);
        const auto half = static_cast<std::uint32_t>(positions.size() / 2);
        nodes[0].m_type = Merix::Core::BVHNode::kTypeInner;
        nodes[0].m_left = &nodes[1];
        nodes[0].m_right = &nodes[2];
        nodes[0].m_aabb = all;
        const std::uint32_t ranges[2][2] = { { 0, half }, { half, static_cast<std::uint32_t>(positions.size()) } };
        for (int n = 1; n <= 2; ++n) {
            nodes[n].m_type = Merix::Core::BVHNode::kTypeLeaf;
            nodes[n].m_begin = ranges[n - 1][0];
            nodes[n].m_end = ranges[n - 1][1];
            for (std::uint32_t i = nodes[n].m_begin; i < nodes[n].m_end; ++i)
                nodes[n].m_aabb.insertPoint(positions[i]);
        }
    }
    Merix::Core::BVHNode nodes[3];
};

TEST(DiscretizedVolume, SamplesGridAndInsideLeaves)
{
    struct Case
    {
        const char* what;
        vec3f local;
        double expected;
    };
    const Case cases[] = {
        { "in the grid leaf", vec3f(2.1f, 3.3f, 1.2f), 1.0 },
        { "in the inside leaf", vec3f(12.0f, 4.0f, 4.0f), 1.0 },
        { "in the outside leaf", vec3f(4.0f, 12.0f, 4.0f), 0.0 },
        { "on the grid leaf's upper y face (index 16)", vec3f(4.0f, 7.75f, 4.0f), 0.0 },
        { "on the grid leaf's lower z face (index -1)", vec3f(4.0f, 4.0f, -0.25f), 0.0 },
        { "outside the octree", vec3f(-3.0f, 4.0f, 4.0f), 0.0 },
    };
    const auto octree = sampledOctree();
    const Merix::Math::matrix44d identity = Merix::Math::MatrixUtils::worldTransform(vec3d(0.0, 0.0, 0.0),
        Merix::Math::quatd(1.0, 0.0, 0.0, 0.0), vec3d(1.0, 1.0, 1.0), vec3d(0.0, 0.0, 0.0), false);
    for (const Case& c : cases) {
        const std::vector<vec3f> positions { c.local, c.local };
        const ParticleTree tree(positions);
        EXPECT_EQ(
            VolumeSensor::countInDiscretizedVolume(*octree, tree.nodes, positions.data(), identity), 2.0 * c.expected)
            << c.what;
    }
}

TEST(DiscretizedVolume, APivotMovesTheLeafBoxesWithTheLookups)
{
    // The volume component's matrix of a turned, moved sensor with a pivot far outside the octree: particles
    // placed through it must find their leaves.
    SensorScene fixture;
    auto* sensor = fixture.add<VolumeSensor>(QStringLiteral("Volume sensor"), QStringLiteral("Volume"));
    sensor->setPosition(vec3d(1.0, 2.0, 3.0));
    sensor->setGlobalOrientation(Merix::Math::quatd(std::cos(0.3), 0.0, 0.0, std::sin(0.3)));
    sensor->setPivot(vec3d(40.0, 0.0, 0.0));
    const Merix::Math::matrix44d toWorld = sensor->getVolumeComponent()->computeToWorldSpaceMatrix();
    const Merix::Math::matrix44f toWorldF = Merix::Math::cast<float>(toWorld);
    const std::vector<vec3f> positions { toWorldF * vec3f(2.1f, 3.3f, 1.2f), toWorldF * vec3f(6.2f, 5.1f, 7.4f),
        toWorldF * vec3f(12.0f, 4.0f, 4.0f), toWorldF * vec3f(4.0f, 12.0f, 4.0f) };
    const ParticleTree tree(positions);
    EXPECT_EQ(VolumeSensor::countInDiscretizedVolume(*sampledOctree(), tree.nodes, positions.data(), toWorld), 3.0);
}

/// A volume sensor whose discretised volume is the sampled octree, whatever solids are connected.
class HeldVolumeSensor : public VolumeSensor
{
public:
    explicit HeldVolumeSensor(Merix::Core::PluginFactory* factory)
        : VolumeSensor(factory)
    { }
    void regenerateDiscretizedVolume() override
    {
        ++regenerations;
        m_discretizedVolume = sampledOctree();
    }
    int regenerations = 0;
};

TEST(DiscretizedVolume, OnlySolversTheColliderKnowsAreSampled)
{
    SensorScene fixture;
    Merix::Core::Manager::PluginTable table;
    fixture.sensors.addFactoriesToMaps(
        table, new Merix::Test::RecordingFactory<HeldVolumeSensor>(QStringLiteral("Held volume sensor")));
    auto* sensor = fixture.add<HeldVolumeSensor>(QStringLiteral("Held volume sensor"), QStringLiteral("Held"));
    ASSERT_NE(sensor, nullptr);
    sensor->setScale(vec3d(2.0, 2.0, 2.0));
    Merix::Core::SphRigid solid;
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(
        &solid.triangleMeshOutputSlot(), &sensor->getVolumeComponent()->triangleMeshInputSlot()));

    Merix::Test::TestParticleSolver unknown;
    unknown.setSpacing(0.1);
    unknown.resizeParticlesVector(1, false);
    unknown.position(0) = vec3f(2.0f, 2.0f, 2.0f);
    ParticleCloud cloud(0.05);
    cloud.setPositions({ vec3f(0.5f, 0.5f, 0.5f), vec3f(3.0f, 3.0f, 3.0f) });
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&unknown.particlesOutputSlot(), &sensor->particlesInputSlot()));
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&cloud.particlesOutput(), &sensor->particlesInputSlot()));
    EXPECT_EQ(sensor->regenerations, 1) << "built on demand, then kept";
    EXPECT_NEAR(sensor->volume(), 0.001, 1e-9) << "the cloud counts against the box, the unknown solver with 0";
    std::vector<Merix::Core::GeometryProvider*> drawables;
    sensor->getDrawables(drawables);
    EXPECT_TRUE(drawables.empty()) << "the surface mesh is still empty";
    sensor->particlesInputSlot().deleteAllConnections(false);
}

} // namespace
