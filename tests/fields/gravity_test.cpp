// Uniform gravity and point gravity: start values, the prototype copy, change signals, properties, forces.

#include "core/fields/gravity.h"
#include "core/fields/point_gravity.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/sph_rigid.h"
#include "fields/field_scene_support.h"

#include <limits>

namespace Merix::Test {
namespace {

using Core::Gravity;
using Core::PointGravity;
using Core::SphRigid;
using Math::vec3d;

const Core::PropertyMetaInfo& record(Core::Object& object, const char* name)
{
    const Core::PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
    EXPECT_NE(info, nullptr) << name;
    static const Core::PropertyMetaInfo none;
    return info ? *info : none;
}

TEST(Gravity, ConstructedWithTheWidenedSinglePrecisionValue)
{
    Gravity gravity;
    EXPECT_EQ(gravity.gravity(), vec3d(0.0, 0.0, -9.8100004196167));
    EXPECT_EQ(gravity.acceleration(), gravity.gravity());
    EXPECT_EQ(gravity.acceleration(vec3d(5.0, 6.0, 7.0), vec3d(-1.0, 0.0, 3.0)), gravity.gravity());
    for (const Core::ConnectionSlotInterface* slot :
        { static_cast<Core::ConnectionSlotInterface*>(&gravity.transformInputSlot()),
            static_cast<Core::ConnectionSlotInterface*>(&gravity.transformOutputSlot()),
            static_cast<Core::ConnectionSlotInterface*>(&gravity.clippingInputSlot()),
            static_cast<Core::ConnectionSlotInterface*>(&gravity.distanceOutputSlot()) })
        EXPECT_EQ(slot->numAllowedConnections(), 0) << slot->getLabel().toStdString();
    EXPECT_EQ(gravity.forceFieldOutputSlot().numAllowedConnections(), -1);
}

TEST(Gravity, ComponentSettersEmitOnlyOnAChange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double stored;
        double written;
        bool emits;
    };
    for (const Case& c : { Case { 2.0, 2.0, false }, Case { 2.0, -3.0, true }, Case { 0.0, -0.0, false },
             Case { 2.0, nan, true }, Case { nan, 2.0, true }, Case { nan, nan, true } }) {
        Gravity gravity;
        gravity.setGravity(vec3d(1.0, c.stored, 4.0));
        std::vector<vec3d> announced;
        QObject::connect(&gravity, &Gravity::gravityChanged, [&](const vec3d& g) { announced.push_back(g); });
        gravity.setGravityY(c.written);
        ASSERT_EQ(announced.size(), c.emits ? 1u : 0u) << c.stored << " -> " << c.written;
        if (c.emits) {
            EXPECT_EQ(announced[0][0], 1.0);
            EXPECT_EQ(announced[0][2], 4.0);
        }
    }
    Gravity gravity;
    int announced = 0;
    QObject::connect(&gravity, &Gravity::gravityChanged, [&](const vec3d&) { ++announced; });
    gravity.setGravityX(0.0);
    gravity.setGravityZ(-1.0);
    EXPECT_EQ(gravity.gravity(), vec3d(0.0, 0.0, -1.0));
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(gravity.setProperty("gravity", QVariant::fromValue(gravity.gravity())));
    EXPECT_EQ(announced, 2) << "writing the whole vector always announces it";
    EXPECT_EQ(gravity.property("gravityZ").toDouble(), -1.0);
}

TEST(Gravity, PullsASolidByItsMass)
{
    Gravity gravity;
    SphRigid solid;
    struct Case
    {
        vec3d gravity;
        double mass;
        vec3d force;
    };
    for (const Case& c : { Case { vec3d(0.0, 0.0, -9.81), 3.0, vec3d(0.0, 0.0, -29.43) },
             Case { vec3d(1.0, -2.0, 0.5), 2.0, vec3d(2.0, -4.0, 1.0) },
             Case { vec3d(0.0, 0.0, 0.0), 3.0, vec3d(0.0, 0.0, 0.0) },
             Case { vec3d(0.0, -9.81, 0.0), 0.0, vec3d(0.0, 0.0, 0.0) },
             Case { vec3d(0.0, -9.81, 0.0), -5.0, vec3d(0.0, 0.0, 0.0) } }) {
        gravity.setGravity(c.gravity);
        solid.setMass(c.mass);
        const Core::ExternalForces wrench = gravity.computeRigidForce(&solid);
        EXPECT_EQ(wrench.force, c.force) << c.mass;
        EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
    }
}

TEST(Gravity, HasOneAccelerationPropertyOnlyTheMotionOne)
{
    // The vector is "gravity"; "acceleration" stays the placed object's motion setting.
    const QMetaObject& meta = Gravity::staticMetaObject;
    EXPECT_LT(meta.indexOfProperty("acceleration"), Core::Spatial::staticMetaObject.propertyCount());
    for (const char* name : { "gravity", "gravityX", "gravityY", "gravityZ" })
        EXPECT_GE(meta.indexOfProperty(name), Core::Spatial::staticMetaObject.propertyCount()) << name;
    EXPECT_TRUE(meta.property(meta.indexOfProperty("gravity")).isStored());
    EXPECT_FALSE(meta.property(meta.indexOfProperty("gravityY")).isStored());
}

TEST_F(FieldScene, ANewGravityCopiesThePrototype)
{
    auto* prototype = scene.managerRoot()->simulationManager()->defaultGravity();
    EXPECT_EQ(static_cast<Gravity*>(defaultGravity())->gravity(), vec3d(0.0, 0.0, -9.81)) << "the scene's is new too";
    scene.setCameraUpAxis(Core::Constants::CameraUpAxis::AXIS_Y);
    EXPECT_EQ(prototype->gravity(), vec3d(0.0, -9.81, 0.0));
    auto* gravity = create<Gravity>("Gravity");
    ASSERT_NE(gravity, nullptr);
    EXPECT_EQ(gravity->gravity(), vec3d(0.0, -9.81, 0.0));
    EXPECT_EQ(record(*gravity, "gravity").m_DefaultValue.value<vec3d>(), vec3d(0.0, -9.81, 0.0))
        << "registered after the copy";

    prototype->setGravity(vec3d(1.0, 2.0, 3.0));
    EXPECT_EQ(create<Gravity>("Gravity")->gravity(), vec3d(1.0, 2.0, 3.0)) << "whatever the prototype holds";
    EXPECT_EQ(gravity->gravity(), vec3d(0.0, -9.81, 0.0)) << "existing ones keep theirs";
    auto* loaded = create<Gravity>("Gravity", Core::Constants::InitMode::FromData);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->gravity(), vec3d(0.0, 0.0, -9.8100004196167)) << "a loaded one waits for its stored value";
}

TEST_F(FieldScene, TurningTheUpAxisTurnsTheGravitiesThatFollowIt)
{
    auto* staticGravity = static_cast<Gravity*>(defaultGravity());
    auto* down = create<Gravity>("Gravity");
    auto* weak = create<Gravity>("Gravity");
    auto* tilted = create<Gravity>("Gravity");
    auto* sideways = create<Gravity>("Gravity");
    ASSERT_TRUE(staticGravity && down && weak && tilted && sideways);
    weak->setGravity(vec3d(0.0, 0.0, -1.62));
    tilted->setGravity(vec3d(1.0, 0.0, -9.81));
    sideways->setGravity(vec3d(0.0, 2.0, 0.0));
    int announced = 0;
    QObject::connect(staticGravity, &Gravity::gravityChanged, [&](const vec3d&) { ++announced; });

    struct Step
    {
        Core::Constants::CameraUpAxis axis;
        vec3d staticGravity, down, weak, tilted, sideways;
        int announced;
    };
    using Axis = Core::Constants::CameraUpAxis;
    // "DefaultGravity" always turns, sideways parts and all; another gravity only when it points along the axis.
    for (const Step& s : { Step { Axis::AXIS_Y, vec3d(0.0, -9.81, 0.0), vec3d(0.0, -9.81, 0.0), vec3d(0.0, -1.62, 0.0),
                               vec3d(1.0, 0.0, -9.81), vec3d(0.0, 2.0, 0.0), 1 },
             Step { Axis::AXIS_Y, vec3d(0.0, -9.81, 0.0), vec3d(0.0, -9.81, 0.0), vec3d(0.0, -1.62, 0.0),
                 vec3d(1.0, 0.0, -9.81), vec3d(0.0, 2.0, 0.0), 1 },
             Step { Axis::AXIS_Z, vec3d(0.0, 0.0, -9.81), vec3d(0.0, 0.0, -9.81), vec3d(0.0, 0.0, -1.62),
                 vec3d(1.0, 0.0, -9.81), vec3d(0.0, 0.0, 2.0), 2 } }) {
        scene.setCameraUpAxis(s.axis);
        EXPECT_EQ(staticGravity->gravity(), s.staticGravity);
        EXPECT_EQ(down->gravity(), s.down);
        EXPECT_EQ(weak->gravity(), s.weak);
        EXPECT_EQ(tilted->gravity(), s.tilted);
        EXPECT_EQ(sideways->gravity(), s.sideways);
        EXPECT_EQ(announced, s.announced) << "setting the axis it has turns nothing";
    }
    staticGravity->setGravity(vec3d(0.5, 0.0, -3.7));
    scene.setCameraUpAxis(Axis::AXIS_Y);
    EXPECT_EQ(staticGravity->gravity(), vec3d(0.5, -3.7, 0.0)) << "the user's vector turns, it is not reset";
}

TEST(Gravity, ASceneBeingBuiltKeepsTheGravityItIsGiven)
{
    // Before the scene is initialised (a scene file being read) the stored vectors stand.
    Core::Scene scene;
    scene.createAndInitStaticObjects();
    auto* staticGravity = dynamic_cast<Gravity*>(scene.findNode(800));
    ASSERT_NE(staticGravity, nullptr);
    staticGravity->setGravity(vec3d(0.0, 0.0, -2.0));
    scene.setCameraUpAxis(Core::Constants::CameraUpAxis::AXIS_Y);
    EXPECT_EQ(staticGravity->gravity(), vec3d(0.0, 0.0, -2.0));
    EXPECT_EQ(scene.managerRoot()->simulationManager()->defaultGravity()->gravity(), vec3d(0.0, -9.81, 0.0));
}

TEST_F(FieldScene, GravityPropertiesAndGroups)
{
    auto* gravity = create<Gravity>("Gravity");
    ASSERT_NE(gravity, nullptr);
    const Core::PropertyMetaInfo& info = record(*gravity, "gravity");
    EXPECT_EQ(info.m_DisplayName, QStringLiteral("gravity"));
    EXPECT_EQ(info.m_Group, QStringLiteral("General"));
    EXPECT_TRUE(info.m_Description.startsWith(QStringLiteral("The acceleration due to gravity. ")));
    EXPECT_TRUE(info.m_Description.contains(QStringLiteral("DefaultGravity")));
    EXPECT_TRUE(info.m_Keyable);
    EXPECT_EQ(info.m_QuantityInfo.unit().abbreviation(),
        Core::Units::Unit(units::acceleration::meters_per_second_squared {}).abbreviation());
    EXPECT_FALSE(gravity->isPropertyGroupEnabled(QStringLiteral("Transformation")));
    EXPECT_FALSE(gravity->isPropertyGroupEnabled(QStringLiteral("Appearance")));
    EXPECT_NE(gravity->propertyMetaInfo(QStringLiteral("position")), nullptr) << "the placed object's remain";
}

TEST(PointGravity, PullsTowardsItsPositionWithConstantMagnitude)
{
    PointGravity field;
    EXPECT_EQ(field.gravity(), 9.81);
    struct Case
    {
        vec3d centre;
        double gravity;
        vec3d particle;
        vec3d expected;
    };
    const vec3d zero(0.0, 0.0, 0.0);
    for (const Case& c : { Case { zero, 9.81, vec3d(0.0, 0.0, 100.0), vec3d(0.0, 0.0, -9.81) },
             Case { zero, 9.81, vec3d(0.0, 0.0, 1.0), vec3d(0.0, 0.0, -9.81) }, Case { zero, 9.81, zero, zero },
             Case { vec3d(1.0, 2.0, 3.0), 9.81, vec3d(1.0, 2.0, 3.0), zero },
             Case { vec3d(1.0, 2.0, 3.0), 2.0, vec3d(1.0, -2.0, 3.0), vec3d(0.0, 2.0, 0.0) },
             Case { zero, -4.0, vec3d(3.0, 0.0, 0.0), vec3d(4.0, 0.0, 0.0) } }) {
        field.setGlobalPosition(c.centre);
        field.updateWorldTransform();
        field.setGravity(c.gravity);
        EXPECT_EQ(field.acceleration(c.particle, vec3d(50.0, 0.0, 0.0)), c.expected)
            << c.particle[0] << " " << c.particle[1] << " " << c.particle[2];
    }
    EXPECT_EQ(field.acceleration(), zero);
    SphRigid solid;
    solid.setMass(10.0);
    EXPECT_EQ(field.computeRigidForce(&solid).force, zero);
    EXPECT_EQ(field.computeRigidForce(&solid).torque, zero);
}

TEST_F(FieldScene, PointGravityFromItsFactory)
{
    auto* field = create<PointGravity>("PointGravity");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->gravity(), 9.81);
    EXPECT_NE(field->factory(), nullptr);
    std::vector<double> announced;
    QObject::connect(field, &PointGravity::changed, [&](double g) { announced.push_back(g); });
    EXPECT_TRUE(field->setProperty("gravity", 9.81));
    EXPECT_TRUE(field->setProperty("gravity", -1.5));
    EXPECT_EQ(announced, (std::vector<double> { 9.81, -1.5 }));
    const Core::PropertyMetaInfo& info = record(*field, "gravity");
    EXPECT_EQ(info.m_DisplayName, QStringLiteral("gravity"));
    EXPECT_EQ(info.m_Group, QStringLiteral("General"));
    EXPECT_EQ(
        info.m_Description, QStringLiteral("The acceleration due to gravity in direction of the specified position."));
    EXPECT_TRUE(info.m_Keyable);
    EXPECT_EQ(info.m_DefaultValue.toDouble(), 9.81);
    // Only the position matters; of the pivot settings, the placed object registers none yet.
    for (const char* hidden : { "orientation", "scale" }) {
        EXPECT_FALSE(record(*field, hidden).m_ShowInPropertyEditor) << hidden;
        EXPECT_FALSE(record(*field, hidden).m_Keyable) << hidden;
    }
    EXPECT_TRUE(record(*field, "position").m_ShowInPropertyEditor);
}

} // namespace
} // namespace Merix::Test
