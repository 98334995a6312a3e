// The box domain: its region test, unturned and turned, against connected geometry, its ray mask, the side of the
// volume it acts on, and the box domain in the arbitration of several domains.

#include "core/domains/box_domain.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/quat.h"
#include "core/utility/ray.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace Merix::Test {
namespace {

using Core::BoxDomain;
using Core::SimulationDomainBoundary;
using Region = Core::BoundaryDomainVolume::SimulationDomainRegion;
using Math::vec3d;
using Math::vec3f;

std::shared_ptr<Core::DirtyFlag::Observer> observe(BoxDomain& box)
{
    auto observer = std::make_shared<Core::DirtyFlag::Observer>();
    box.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    return observer;
}

bool handled(const BoxDomain& box, const vec3f& position)
{
    vec3f velocity(0.0f, 0.0f, 0.0f);
    const bool single = box.toBeHandled(position, velocity);
    std::uint8_t block = 2;
    box.toBeHandledBlock(&position, &velocity, 1, &block);
    EXPECT_EQ(block, single ? 1 : 0) << "the block test must agree with the single one";
    return single;
}

TEST(BoundaryDomainVolume, ANewDomainDeletesWhatLeavesItAndTheRegionShowsByColour)
{
    Core::MerixCore::registerCustomQVariantTypes();
    BoxDomain box;
    EXPECT_EQ(box.simulationDomainRegion(), Region::Outside);
    EXPECT_EQ(box.actionToPerform(), SimulationDomainBoundary::deleteAll);
    EXPECT_EQ(box.color(), Core::Color32(0, 255, 0, 255));

    auto observer = observe(box);
    ASSERT_TRUE(box.setProperty("simulationDomainRegion", QVariant::fromValue(Region::Inside)));
    EXPECT_EQ(box.color(), Core::Color32(202, 47, 33, 255));
    EXPECT_TRUE(observer->m_Dirty);
    observer->m_Dirty = false;
    box.setSimulationDomainRegion(Region::Outside);
    EXPECT_EQ(box.color(), Core::Color32(0, 255, 0, 255));
    EXPECT_TRUE(observer->m_Dirty);

    box.initializeProperties();
    const Core::PropertyMetaInfo* region = box.propertyMetaInfo(QStringLiteral("simulationDomainRegion"));
    ASSERT_NE(region, nullptr);
    EXPECT_FALSE(region->m_Keyable);
    ASSERT_NE(box.propertyMetaInfo(QStringLiteral("volumeGridCellSize")), nullptr);
    ASSERT_NE(box.propertyMetaInfo(QStringLiteral("fillType")), nullptr);
}

TEST(BoundaryDomainVolume, PriorityZeroMeansInsideTheVolumeWhateverTheRegion)
{
    BoxDomain box;
    box.setScale(vec3d(2.0, 2.0, 2.0));
    box.updateWorldTransform();
    const vec3f inside(0.5f, 0.0f, 0.0f);
    const vec3f outside(3.0f, 0.0f, 0.0f);
    for (const Region region : { Region::Outside, Region::Inside }) {
        SCOPED_TRACE(static_cast<int>(region));
        box.setSimulationDomainRegion(region);
        for (const vec3f& p : { inside, outside }) {
            vec3f velocity(0.0f, 0.0f, 0.0f);
            const auto verdict = box.handledByBoundaryDomain(p, velocity);
            EXPECT_EQ(box.priority(verdict), p == inside ? 0 : 1);
            EXPECT_EQ(verdict != SimulationDomainBoundary::ignore, (p == inside) == (region == Region::Inside));
        }
    }
}

TEST(BoxDomain, AnUnturnedBoxIncludesItsFaces)
{
    BoxDomain box;
    box.setScale(vec3d(2.0, 2.0, 2.0));
    box.setPosition(vec3d(0.0, 0.0, 0.0));
    box.updateWorldTransform();
    EXPECT_FALSE(box.isRotated());
    struct Case
    {
        vec3f position;
        bool inside;
    };
    const Case cases[] = {
        { vec3f(1.0f, 0.0f, 0.0f), true },
        { vec3f(1.0001f, 0.0f, 0.0f), false },
        { vec3f(-1.0f, -1.0f, -1.0f), true },
        { vec3f(0.0f, 0.0f, -1.0001f), false },
        { vec3f(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f), false },
    };
    for (const Region region : { Region::Outside, Region::Inside }) {
        box.setSimulationDomainRegion(region);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.position << " region " << static_cast<int>(region));
            EXPECT_EQ(box.isInsideVolume(c.position), c.inside);
            EXPECT_EQ(handled(box, c.position), c.inside == (region == Region::Inside));
        }
    }

    // The box follows moves and scale changes.
    box.setPosition(vec3d(10.0, 0.0, 0.0));
    box.setScale(vec3d(1.0, 1.0, 1.0));
    box.updateWorldTransform();
    EXPECT_TRUE(box.isInsideVolume(vec3f(10.5f, 0.5f, -0.5f)));
    EXPECT_FALSE(box.isInsideVolume(vec3f(0.0f, 0.0f, 0.0f)));
}

TEST(BoxDomain, OnlyATrueIdentityKeepsTheAxisAlignedTest)
{
    struct Case
    {
        Math::quatd orientation;
        bool rotated;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { Math::quatd(1.0, 0.0, 0.0, 0.0), false },
        { Math::quatd(1.0, 1e-20, 0.0, 0.0), true },
        { Math::quatd(1.0 - 5e-6, 0.0, 0.0, 0.0), false },
        { Math::quatd(1.0 - 2e-5, 0.0, 0.0, 0.0), true },
        { Math::quatd(nan, 0.0, 0.0, 0.0), true },
        { Math::quatd(1.0, 0.0, 0.0, nan), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orientation.w() << " " << c.orientation.x());
        EXPECT_EQ(BoxDomain::isRotation(c.orientation), c.rotated);
    }
}

TEST(BoxDomain, ATurnedBoxTestsAlongItsOwnAxes)
{
    BoxDomain box;
    box.setScale(vec3d(2.0, 2.0, 2.0));
    box.setOrientation(Math::eulerd(0.0, 0.0, 45.0));
    box.updateWorldTransform();
    ASSERT_TRUE(box.isRotated());
    // Outside the unturned box but inside the turned one: |a·e| ≈ 0.85 on both turned axes.
    EXPECT_TRUE(box.isInsideVolume(vec3f(1.2f, 0.0f, 0.0f)));
    EXPECT_FALSE(box.isInsideVolume(vec3f(1.5f, 0.0f, 0.0f)));
    EXPECT_TRUE(handled(box, vec3f(1.5f, 0.0f, 0.0f)));
    EXPECT_FALSE(handled(box, vec3f(1.2f, 0.0f, 0.0f)));
    // Turning back selects the axis-aligned test again.
    box.setOrientation(Math::eulerd(0.0, 0.0, 0.0));
    box.updateWorldTransform();
    EXPECT_FALSE(box.isRotated());
    EXPECT_FALSE(box.isInsideVolume(vec3f(1.2f, 0.0f, 0.0f)));
}

TEST(BoxDomain, TheRayMaskWidensTheSideTheDomainLeavesAlone)
{
    const Core::Ray ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f));
    struct Case
    {
        Region region;
        bool turned;
        float margin;
        bool inverted;
        float first, second;
    };
    const Case cases[] = {
        { Region::Outside, false, -0.1f, false, 4.6f, 5.4f },
        { Region::Inside, false, -0.1f, true, 4.4f, 5.6f },
        { Region::Outside, false, 0.25f, false, 4.25f, 5.75f },
        // A turn about the ray's own axis keeps the faces the ray crosses.
        { Region::Outside, true, -0.1f, false, 4.6f, 5.4f },
        { Region::Inside, true, -0.1f, true, 4.4f, 5.6f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.region) << " turned " << c.turned << " m " << c.margin);
        BoxDomain box;
        box.setSimulationDomainRegion(c.region);
        if (c.turned) {
            box.setOrientation(Math::eulerd(0.0, 0.0, 30.0));
            box.updateWorldTransform();
        }
        ASSERT_EQ(box.isRotated(), c.turned);
        const Core::RayMask mask = box.getRayMask(ray, c.margin);
        EXPECT_EQ(mask.inverted, c.inverted);
        ASSERT_EQ(mask.events.size(), 2u);
        EXPECT_NEAR(mask.events[0].t, c.first, 1e-5f);
        EXPECT_NEAR(mask.events[1].t, c.second, 1e-5f);
        EXPECT_EQ(mask.isClipped(5.0f), c.region == Region::Inside);
    }
}

TEST(BoxDomain, ArbitrationWithRealBoxes)
{
    // S: the simulation box (Outside, deleteAll) of size 10; K: a kill box inside it; O: a second Outside box
    // overlapping S; V: a velocity box inside S.
    BoxDomain simulation;
    simulation.setScale(vec3d(10.0, 10.0, 10.0));
    simulation.updateWorldTransform();
    BoxDomain kill;
    kill.setPosition(vec3d(3.0, 0.0, 0.0));
    kill.updateWorldTransform();
    kill.setSimulationDomainRegion(Region::Inside);
    BoxDomain second;
    second.setPosition(vec3d(8.0, 0.0, 0.0));
    second.setScale(vec3d(10.0, 10.0, 10.0));
    second.updateWorldTransform();
    second.setActionToPerform(SimulationDomainBoundary::deleteFluidParticles);
    BoxDomain velocity;
    velocity.setPosition(vec3d(-3.0, 0.0, 0.0));
    velocity.updateWorldTransform();
    velocity.setSimulationDomainRegion(Region::Inside);
    velocity.setActionToPerform(SimulationDomainBoundary::scriptFluidVelocity);
    velocity.setScriptedParticleVelocity(vec3d(0.0, 2.0, 0.0));

    struct Case
    {
        const char* what;
        std::vector<SimulationDomainBoundary*> domains;
        vec3f position;
        SimulationDomainBoundary::ActionTypeReturnValue result;
        int index;
    };
    const Case cases[] = {
        { "in the kill box", { &simulation, &kill }, vec3f(3.0f, 0.0f, 0.0f), SimulationDomainBoundary::deleteParticles,
            1 },
        { "in the simulation box only", { &simulation, &kill }, vec3f(0.0f, 0.0f, 0.0f),
            SimulationDomainBoundary::ignore, 0 },
        { "outside the simulation box", { &simulation, &kill }, vec3f(0.0f, 9.0f, 0.0f),
            SimulationDomainBoundary::deleteParticles, 0 },
        { "in the second Outside box only", { &simulation, &second }, vec3f(12.0f, 0.0f, 0.0f),
            SimulationDomainBoundary::ignore, 1 },
        { "outside both Outside boxes", { &simulation, &second }, vec3f(20.0f, 0.0f, 0.0f),
            SimulationDomainBoundary::deleteParticles, 0 },
        { "in the velocity box", { &simulation, &velocity }, vec3f(-3.0f, 0.0f, 0.0f),
            SimulationDomainBoundary::scriptVelocity, 1 },
        { "empty list", {}, vec3f(0.0f, 0.0f, 0.0f), SimulationDomainBoundary::ignore, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vec3f v(0.0f, 0.0f, 0.0f);
        const auto [result, index] = SimulationDomainBoundary::handledByBoundaryDomains(c.domains, c.position, v);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(index, c.index);
        if (result == SimulationDomainBoundary::scriptVelocity) {
            EXPECT_EQ(v, vec3f(0.0f, 2.0f, 0.0f));
        }
        const SimulationDomainBoundary::BlockArbitration arbitration(c.domains);
        auto block = std::make_unique<SimulationDomainBoundary::BlockArbitration::Block>();
        arbitration.handle(&c.position, &v, 1, *block);
        EXPECT_EQ(block->results[0], static_cast<std::uint8_t>(c.result));
    }
}

/// A box domain of size 2 at the origin with a unit cube solid connected to its volume component.
struct BoxWithGeometry : testing::Test
{
    BoxWithGeometry()
    {
        Core::IndexedTriMesh mesh;
        Core::MeshGenerator::addCuboidToMesh(&mesh, Core::AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
        mesh.recomputeNormals();
        solid.setTriMesh(mesh);
        box.setScale(vec3d(2.0, 2.0, 2.0));
        box.updateWorldTransform();
        box.setVolumeGridCellSize(0.05);
        box.setFillType(Core::VolumeComponent::inside);
        Core::ConnectionSlotInterface::connect_throw(
            &solid.triangleMeshOutputSlot(), &box.getVolumeComponent()->triangleMeshInputSlot());
    }

    // Declared first: it outlives the objects that a test places in it.
    Core::Scene scene;
    Core::SphRigid solid;
    BoxDomain box;
};

TEST_F(BoxWithGeometry, TheConnectedGeometryIsTheVolumeButNotTheRayMask)
{
    ASSERT_TRUE(box.usesDiscretizedVolume());
    // Before the volume exists every position is outside.
    EXPECT_FALSE(box.isInsideVolume(vec3f(0.025f, 0.025f, 0.025f)));
    EXPECT_TRUE(handled(box, vec3f(0.025f, 0.025f, 0.025f)));

    auto observer = observe(box);
    box.prepareDomainQueries();
    ASSERT_NE(box.discretizedVolume(), nullptr);
    EXPECT_TRUE(observer->m_Dirty) << "solids that clipped against the missing volume must sample again";
    EXPECT_TRUE(box.isInsideVolume(vec3f(0.025f, 0.025f, 0.025f)));
    EXPECT_TRUE(box.isInsideVolume(vec3f(0.425f, 0.025f, -0.225f)));
    // Inside the box, outside the cube.
    EXPECT_FALSE(box.isInsideVolume(vec3f(0.775f, 0.025f, 0.025f)));
    EXPECT_TRUE(handled(box, vec3f(0.775f, 0.025f, 0.025f)));
    EXPECT_FALSE(box.isInsideVolume(vec3f(5.0f, 0.0f, 0.0f)));

    std::vector<Core::GeometryProvider*> drawables;
    box.getDrawables(drawables);
    EXPECT_EQ(drawables.size(), 1u);

    // The mask is the box's.
    const Core::RayMask mask = box.getRayMask(Core::Ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f)), 0.0f);
    ASSERT_EQ(mask.events.size(), 2u);
    EXPECT_NEAR(mask.events[0].t, 4.0f, 1e-5f);
    EXPECT_NEAR(mask.events[1].t, 6.0f, 1e-5f);

    // An unchanged volume is not rebuilt, nor is the flag raised again.
    const auto volume = box.discretizedVolume();
    observer->m_Dirty = false;
    box.prepareDomainQueries();
    EXPECT_EQ(box.discretizedVolume(), volume);
    EXPECT_FALSE(observer->m_Dirty);
}

TEST_F(BoxWithGeometry, ANewCellSizeDropsTheVolumeOfAnInitialisedDomainAndRaisesTheFlag)
{
    box.prepareDomainQueries();
    ASSERT_NE(box.discretizedVolume(), nullptr);
    auto observer = observe(box);
    box.setVolumeGridCellSize(0.05);
    EXPECT_NE(box.discretizedVolume(), nullptr) << "the same size changes nothing";
    EXPECT_FALSE(observer->m_Dirty);

    // A node not yet initialised keeps its volume.
    box.setVolumeGridCellSize(0.1);
    EXPECT_NE(box.discretizedVolume(), nullptr);
    EXPECT_EQ(box.getVolumeGridSpacing(), 0.1);

    box.setScene(&scene);
    solid.setScene(&scene);
    box.initialize(Core::Constants::InitMode::New);
    ASSERT_TRUE(box.isInitialized());
    box.setVolumeGridCellSize(0.05);
    EXPECT_EQ(box.discretizedVolume(), nullptr);
    EXPECT_TRUE(observer->m_Dirty) << "solids that clipped against the dropped volume must sample again";
    observer->m_Dirty = false;
    box.prepareDomainQueries();
    EXPECT_NE(box.discretizedVolume(), nullptr);
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_TRUE(box.isInsideVolume(vec3f(0.025f, 0.025f, 0.025f)));

    // In a scene, a move marks the volume stale and the next preparation rebuilds it where the box now is.
    EXPECT_FALSE(box.volumeRegenerationPending());
    const auto before = box.discretizedVolume();
    box.setPosition(vec3d(0.5, 0.0, 0.0));
    box.updateWorldTransform();
    EXPECT_TRUE(box.volumeRegenerationPending());
    box.prepareDomainQueries();
    EXPECT_FALSE(box.volumeRegenerationPending());
    EXPECT_NE(box.discretizedVolume(), before);
}

} // namespace
} // namespace Merix::Test
