// A solid as the editor, scene files and scripts see it: its settings with their records, groups and editor
// rules, the rigid type and what it does to the pose keys, and the pose a cached solid takes at a time.

#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/rigid.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <units.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::eulerd;
using Merix::Math::SymmetricMatrix33d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::SolidScene;

namespace {

const PropertyMetaInfo& recordOf(Object& object, const char* name)
{
    const PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::runtime_error(std::string("no record for ") + name);
    return *info;
}

/// The range rows name: none, [0, ∞) or (−∞, ∞).
enum class Range { None, NonNegative, Unbounded };

void expectQuantity(const PropertyMetaInfo& info, std::optional<Units::Unit> unit, Range range)
{
    if (!unit) {
        EXPECT_FALSE(info.m_QuantityInfo.isInitialized());
        return;
    }
    ASSERT_TRUE(info.m_QuantityInfo.isInitialized());
    EXPECT_EQ(info.m_QuantityInfo.unit(), *unit);
    const auto& interval = info.m_QuantityInfo.range();
    EXPECT_TRUE(interval.isInside(QVariant(0.0)));
    EXPECT_TRUE(interval.isInside(QVariant(1e300)));
    EXPECT_EQ(interval.isInside(QVariant(-1e-300)), range == Range::Unbounded);
}

} // namespace

TEST(RigidProperties, TheThirtyFourSettingsCarryTheirRecords)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    const Units::Unit none = Units::Unit::dimensionless();
    const Units::Unit metre(units::length::meters {});
    const Units::Unit inertia(Units::Types::KilogramSquareMeters {});
    const std::optional<Units::Unit> noUnit;

    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        std::optional<Units::Unit> unit;
        Range range;
        QVariant defaultValue;
        const char* help;
    };
    const std::vector<Row> rows = {
        { "rigidType", "rigid type", "Physics", true, noUnit, Range::None, QVariant::fromValue(Rigid::scripted),
            "Defines whether an object is physically simulated (dynamic), scripted or stationary (does not move but "
            "seen by the fluid solver as moving)." },
        { "twoWayCoupling", "two-way coupling", "Dynamic Settings", true, noUnit, Range::None, true,
            "Defines whether the object is influenced by fluids." },
        { "rigidFriction", "rigid friction", "Rigid Body Settings", true, none, Range::NonNegative, 0.5,
            "The friction coefficient of the rigid relevant for interactions with other rigids." },
        { "roughness", "roughness", "Physics", true, none, Range::NonNegative, 1.0,
            "The roughness of the surface as a factor of the fluid viscosity in contact. Determines the total "
            "friction of the fluid-solid interface." },
        { "adhesion", "adhesion", "Physics", true, none, Range::NonNegative, 0.65,
            "Defines the adhesiveness of the solid object. For the potential force cohesion model, adhesion is a "
            "factor. The effective adhesion is computed by multiplying this factor with the cohesion of the fluid in "
            "contact. For the pairwise force it is an absolute and independent value. For this model, a larger "
            "adhesion than cohesion value results in stronger forces between fluid and solid than the cohesion "
            "forces of fluid to fluid particles." },
        { "density", "density", "Physics", true, Units::Unit(units::density::kilograms_per_cubic_meter {}),
            Range::NonNegative, 1000.0, "The density of the object. Together with the volume, this defines the mass." },
        // Registered keyable; hidden, and so not keyable, while no snow liquid with impulses is connected.
        { "restitutiveCoefficient", "Coefficient of Restitution", "Impulse Boundary Handling", false, none,
            Range::NonNegative, 0.0, "Bounciness of snow-rigid interaction." },
        { "volume", "volume", "Dynamic Settings", false, Units::Unit(units::volume::cubic_meters {}),
            Range::NonNegative, 1.0, "Shows the current volume of the (scaled) object." },
        // The mass follows volume and density by the time the records are made.
        { "mass", "mass", "Dynamic Settings", false, Units::Unit(units::mass::kilograms {}), Range::NonNegative, 1000.0,
            "Shows the current mass of the object." },
        { "linearVelocity", "linear velocity", "Rigid Body Settings", false,
            Units::Unit(units::velocity::meters_per_second {}), Range::Unbounded, QVariant::fromValue(vec3d()),
            "The current linear velocity of the object." },
        { "angularVelocity", "angular velocity", "Rigid Body Settings", false,
            Units::Unit(units::angular_velocity::radians_per_second {}), Range::Unbounded, QVariant::fromValue(vec3d()),
            "The current angular velocity of the object." },
        { "inertiaTensor", "inertia tensor", "Dynamic Settings", false, inertia, Range::NonNegative,
            QVariant::fromValue(SymmetricMatrix33d()),
            "The unrotated inertia tensor of the object. Note that this is only correctly calculated when starting "
            "the simulation." },
        { "useUserDefinedInertiaTensor", "use custom inertia tensor", "Dynamic Settings", false, noUnit, Range::None,
            false, "If enabled, a custom inertia tensor can be entered." },
        { "userDefinedInertiaTensor", "custom inertia tensor", "Dynamic Settings", false, inertia, Range::NonNegative,
            QVariant::fromValue(SymmetricMatrix33d(1, 0, 0, 1, 0, 1)), "The unrotated inertia tensor of the object." },
        { "freezeMovementX", "freeze movement X", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses movements along the x-axis." },
        { "freezeMovementY", "freeze movement Y", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses movements along the y-axis." },
        { "freezeMovementZ", "freeze movement Z", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses movements along the z-axis." },
        { "freezeRotationX", "freeze rotation X", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses rotations around the x-axis." },
        { "freezeRotationY", "freeze rotation Y", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses rotations around the y-axis." },
        { "freezeRotationZ", "freeze rotation Z", "Constrain DOF", true, noUnit, Range::None, false,
            "Suppresses rotations around the z-axis." },
        { "flipMesh", "flip mesh", "General", false, noUnit, Range::None, false,
            "Changes the direction of the surface. Inside-pointing areas point outside, and vice versa." },
        { "showBoundingBox", "show bounding box", "Appearance", false, noUnit, Range::None, false,
            "Defines whether the bounding box of the object should be drawn." },
        { "extent", "extent", "Appearance", false, metre, Range::NonNegative, QVariant::fromValue(vec3f()),
            "The extent of the object (read-only)." },
        { "userPivot", "pivot", "Transformation", false, metre, Range::Unbounded, QVariant::fromValue(vec3d()),
            "The pivot position in local object space." },
        { "applyScaleOnPivot", "apply scaling on pivot", "Transformation", false, noUnit, Range::None, false,
            "Toggles the scaling to be applied on the pivot or not." },
        { "twoSidedLighting", "two-sided lighting", "Appearance", false, noUnit, Range::None, true,
            "Enables or disables two-sided lighting. If two-sided lighting is enabled, backface culling is "
            "enabled." },
        { "bounciness", "bounciness", "Bullet Settings", true, noUnit, Range::None, 0.0,
            "Physical bounciness of the object. The resulting bounce is dependant on the bounciness of both "
            "colliding rigids." },
        { "rollingFriction", "rolling friction", "Bullet Settings", true, noUnit, Range::None, 0.5,
            "The rolling friction coefficient of the rigid relevant for interactions with other rigids." },
        { "excludeFromRBSimulation", "ignore in rigid body simulation", "Rigid Body Settings", true, noUnit,
            Range::None, false,
            "When enabled, the solid will not be considered when simulating rigid body dynamics, no matter what "
            "rigid type or behavior state it has." },
        { "opacity", "opacity", "Appearance", true, noUnit, Range::None, 1.0, "Sets the opacity of the object." },
        // The boundary-particle solid's own four.
        { "drawSurfaceNormals", "draw normals", "Appearance", false, noUnit, Range::None, false,
            "Draw the mesh normals." },
        { "showParticles", "show particles", "Appearance", false, noUnit, Range::None, false,
            "Show the underlying boundary particles." },
        { "activeParticlesOnly", "active particles", "Appearance", false, noUnit, Range::None, false,
            "Render only active boundary particles." },
        { "coloring", "coloring", "Coloring", false, noUnit, Range::None, QVariant::fromValue(ParticleRigid::None),
            "Defines according to what the particles are colorized." },
    };
    const std::set<std::string> secondary = { "flipMesh", "drawSurfaceNormals", "activeParticlesOnly" };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo& info = recordOf(*solid, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromUtf8(row.displayName));
        EXPECT_EQ(info.m_Group, QString::fromUtf8(row.group));
        EXPECT_EQ(info.m_Description, QString::fromUtf8(row.help));
        EXPECT_EQ(info.m_Keyable, row.keyable);
        EXPECT_EQ(info.m_DefaultValue, row.defaultValue);
        EXPECT_EQ(info.m_Visibility, secondary.count(row.name) ? Visibility::Advanced : Visibility::Standard);
        expectQuantity(info, row.unit, row.range);
    }
    EXPECT_FALSE(recordOf(*solid, "inertiaTensor").m_Writable);
    EXPECT_EQ(recordOf(*solid, "timestep").m_Visibility, Visibility::Advanced)
        << "a \"timestep\" registered below the solid is secondary";
    EXPECT_EQ(solid->color(), Color32(0, 110, 154, 255));
    EXPECT_FALSE(solid->storeStatisticsPerSubstep());

    // The fluid friction of older scenes is a plain, unstored setting without a record.
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("viscosity")), nullptr);
    EXPECT_DOUBLE_EQ(solid->property("viscosity").toDouble(), 0.0005);
    const QMetaObject* meta = solid->metaObject();
    struct Flags
    {
        const char* name;
        bool writable;
        bool stored;
    };
    for (const Flags& f :
        { Flags { "volume", false, true }, Flags { "mass", false, true }, Flags { "inertiaTensor", false, false },
            Flags { "extent", false, false }, Flags { "showBoundingBox", true, false },
            Flags { "viscosity", true, false }, Flags { "density", true, true }, Flags { "coloring", true, true } }) {
        const QMetaProperty property = meta->property(meta->indexOfProperty(f.name));
        EXPECT_EQ(property.isWritable(), f.writable) << f.name;
        EXPECT_EQ(property.isStored(), f.stored) << f.name;
    }
}

TEST(RigidProperties, ColouringNamesGroupsAndTheColourMapSettings)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    const std::vector<std::string> names = { "uniform", "number density", "mass contribution", "memory location",
        "velocity", "boundary type", "wetting film", "rigid neighborhood" };
    const auto& displayNames = recordOf(*solid, "coloring").m_EnumInfo.m_DisplayNames;
    for (int value = 0; value < 8; ++value)
        EXPECT_EQ(displayNames.at(value), names[static_cast<std::size_t>(value)]) << value;

    struct Group
    {
        const char* child;
        const char* parent;
    };
    for (const Group& g :
        { Group { "Rigid Body Settings", "Physics" }, Group { "Dynamic Settings", "Rigid Body Settings" },
            Group { "Bullet Settings", "Rigid Body Settings" }, Group { "Constrain DOF", "Dynamic Settings" },
            Group { "Impulse Boundary Handling", "Physics" }, Group { "Coloring", "Appearance" } }) {
        const auto found = solid->propertyGroups().constFind(QString::fromLatin1(g.child));
        ASSERT_NE(found, solid->propertyGroups().cend()) << g.child;
        EXPECT_EQ(found->parent, QString::fromLatin1(g.parent)) << g.child;
    }

    struct ColorRow
    {
        const char* name;
        const char* displayName;
        QVariant defaultValue;
        const char* help;
    };
    const std::vector<ColorRow> rows = {
        { "automaticRange", "automatic range", true, "If true, the coloring range is determined automatically." },
        { "minColoringRange", "min color range", 0.0,
            "Values lower and equal to this are colorized with the minimum color." },
        { "midColoringRange", "mid color range", 0.5, "Defines the medium value for the coloring range." },
        { "maxColoringRange", "max color range", 1.0,
            "Values higher and equal to this are colorized with the maximum color." },
        { "minRangeColor", "min color", QVariant::fromValue(Color32(0, 0, 255, 255)), "The minimum color." },
        { "midRangeColor", "mid color", QVariant::fromValue(Color32(0, 255, 0, 255)), "The medium color." },
        { "maxRangeColor", "max color", QVariant::fromValue(Color32(255, 0, 0, 255)), "The maximum color." },
        { "coloringExponent", "exponent", 1.0, "Higher values increase the contrast." },
    };
    for (const ColorRow& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo& info = recordOf(*solid, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromUtf8(row.displayName));
        EXPECT_EQ(info.m_Group, QStringLiteral("Coloring"));
        EXPECT_EQ(info.m_Description, QString::fromUtf8(row.help));
        EXPECT_FALSE(info.m_Keyable);
        EXPECT_EQ(info.m_DefaultValue, row.defaultValue);
    }
    for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
        EXPECT_FALSE(recordOf(*solid, name).m_Writable) << name << " is read-only while the range is automatic";
}

TEST(RigidProperties, EditorRulesFollowTheRigidTypeTheInertiaChoiceAndABulletBody)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    const auto shown = [solid](const char* name) { return recordOf(*solid, name).m_ShowInPropertyEditor; };
    EXPECT_FALSE(solid->isPropertyGroupEnabled(QStringLiteral("Dynamic Settings")));
    EXPECT_FALSE(solid->isPropertyGroupEnabled(QStringLiteral("Bullet Settings")));
    EXPECT_FALSE(shown("extent")) << "the box is hidden";
    solid->setShowBoundingBox(true);
    EXPECT_TRUE(shown("extent"));

    solid->setProperty("rigidType", QVariant::fromValue(Rigid::dynamic));
    EXPECT_TRUE(solid->isPropertyGroupEnabled(QStringLiteral("Dynamic Settings")));
    solid->setProperty("useUserDefinedInertiaTensor", true);
    EXPECT_TRUE(shown("userDefinedInertiaTensor"));
    EXPECT_FALSE(shown("inertiaTensor"));

    // A Bullet body computes the tensor, whatever the choice.
    solid->addBulletPhysicsObject(nullptr);
    EXPECT_TRUE(solid->isPropertyGroupEnabled(QStringLiteral("Bullet Settings")));
    EXPECT_FALSE(shown("userDefinedInertiaTensor"));
    EXPECT_TRUE(shown("inertiaTensor"));
    solid->removeBulletPhysicsObject();
    EXPECT_FALSE(solid->isPropertyGroupEnabled(QStringLiteral("Bullet Settings")));
    EXPECT_TRUE(shown("userDefinedInertiaTensor"));
    EXPECT_EQ(solid->findComponent<BulletPhysicsObject>(), nullptr);
}

TEST(RigidType, DynamicSolidsKeepTheirPoseKeysWithoutApplyingThem)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(solid);
    int sceneChanges = 0;
    QObject::connect(&scene.scene, &Scene::sceneChanged, [&sceneChanges] { ++sceneChanges; });
    auto shapeObserver = std::make_shared<DirtyFlag::Observer>();
    solid->collisionShapeDirtyFlag().addObserver(shapeObserver);
    const std::unordered_set<std::string> poseKeys = { "positionX", "positionY", "positionZ", "orientation" };

    shapeObserver->m_Dirty = false;
    solid->setRigidType(Rigid::scripted);
    EXPECT_TRUE(keyframes->updateExclusions().empty());
    EXPECT_EQ(sceneChanges, 0) << "the current type changes nothing";
    EXPECT_FALSE(shapeObserver->m_Dirty);

    solid->setRigidType(Rigid::dynamic);
    EXPECT_EQ(keyframes->updateExclusions(), poseKeys);
    EXPECT_EQ(sceneChanges, 1);
    EXPECT_TRUE(shapeObserver->m_Dirty);
    keyframes->updateExclusions().insert("radius");
    solid->setRigidType(Rigid::guided);
    EXPECT_EQ(keyframes->updateExclusions(), std::unordered_set<std::string> { "radius" })
        << "only the pose keys are given back";
}

TEST(RigidType, FreezingAnAxisZeroesItsVelocityOnceWithoutTheFourLaneCopies)
{
    CubeSolid solid;
    solid.setLinearVelocity(vec3d(1.0, 2.0, 3.0));
    solid.setAngularVelocity(vec3d(4.0, 5.0, 6.0));
    solid.setProperty("freezeMovementY", true);
    solid.setProperty("freezeRotationZ", true);
    EXPECT_EQ(solid.linearVelocity(), vec3d(1.0, 0.0, 3.0));
    EXPECT_EQ(solid.angularVelocity(), vec3d(4.0, 5.0, 0.0));
    EXPECT_EQ(solid.simdResources()[Rigid::kVy].lane(0), 2.0f) << "refreshed by the next setter only";
    solid.setProperty("freezeMovementY", false);
    EXPECT_EQ(solid.linearVelocity(), vec3d(1.0, 0.0, 3.0)) << "unfreezing restores nothing";
}

TEST(RigidType, VirtualFluidModeIgnoresBothPropertyUpdates)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    for (const bool virtualFluid : { false, true }) {
        solid->clearStatisticsSnapshot();
        solid->setVirtualFluidMode(virtualFluid);
        solid->updatePropertiesBasedOnTimestep(0.01);
        EXPECT_EQ(solid->isStatisticsChanged(), !virtualFluid) << virtualFluid;
    }
}

// Cached poses.

namespace {

/// A cached solid in a scene whose simulation frames run at 50 per second for 1 s, then at 10 per second.
struct CachedSolid
{
    CachedSolid()
    {
        solid = scene.add();
        scene.scene.sceneState().m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 50.0 }, { 1.0, 50.0, 10.0 } });
        solid->setBehavior(Node::NodeState::cache);
    }

    /// The pose at scene time `t`, from a solid placed at (9, 9, 9) before.
    vec3d positionAt(double t)
    {
        solid->setPosition(vec3d(9.0, 9.0, 9.0));
        scene.scene.sceneState().m_time = t;
        solid->updateProperties();
        return solid->position();
    }

    SolidScene scene;
    CubeSolid* solid = nullptr;
};

} // namespace

TEST(RigidCachedPose, EntriesAtTheEndsAndBlendsBetweenThem)
{
    CachedSolid cached;
    auto& cache = cached.solid->frameCache();
    cache[2] = RigidFrameCache(vec3d(2.0, 0.0, 0.0), eulerd(0.0, 0.0, 0.0));
    cache[3] = RigidFrameCache(vec3d(3.0, 0.0, 0.0), eulerd(0.0, 0.0, 90.0));
    cache[4] = RigidFrameCache(vec3d(4.0, 0.0, 0.0), eulerd(0.0, 0.0, 0.0));
    cache[60] = RigidFrameCache(vec3d(60.0, 0.0, 0.0), eulerd());
    cache[61] = RigidFrameCache(vec3d(61.0, 0.0, 0.0), eulerd());
    cached.solid->setCacheInformation(2, 61, false);

    struct Case
    {
        double time;
        double x;
    };
    for (const Case& c : {
             Case { 0.0, 2.0 }, // before the first cached frame: the first
             Case { 0.04, 2.0 }, // at the first
             Case { 0.05, 2.0 }, // still in the first frame, which is not blended
             Case { 0.07, 3.5 }, // halfway from frame 3 to 4
             Case { 2.05, 60.5 }, // halfway from frame 60 to 61, in the 10-per-second segment
             Case { 5.0, 61.0 }, // after the last: the last
         })
        EXPECT_NEAR(cached.positionAt(c.time)[0], c.x, 1e-9) << c.time;

    // Halfway between a quarter turn about z and no turn the blend is an eighth.
    cached.positionAt(0.07);
    EXPECT_NEAR(cached.solid->orientation().psi(), 45.0, 1e-9);
    // A gap leaves the pose alone.
    EXPECT_EQ(cached.positionAt(0.1), vec3d(9.0, 9.0, 9.0)) << "frame 5 has no entry";
}

TEST(RigidCachedPose, DynamicSolidsReplayOutsideARunOnly)
{
    CachedSolid cached;
    cached.solid->setBehavior(Node::NodeState::active);
    cached.solid->frameCache()[0] = RigidFrameCache(vec3d(1.0, 2.0, 3.0), eulerd());
    cached.solid->setCacheInformation(0, 0, true);
    struct Case
    {
        Rigid::RigidType type;
        bool simulating;
        bool replays;
    };
    for (const Case& c : { Case { Rigid::dynamic, false, true }, Case { Rigid::dynamic, true, false },
             Case { Rigid::scripted, false, false } }) {
        cached.solid->setRigidType(c.type);
        cached.scene.scene.sceneState().m_isSimulating = c.simulating;
        EXPECT_EQ(cached.positionAt(0.0) == vec3d(1.0, 2.0, 3.0), c.replays) << c.type << " " << c.simulating;
    }
}
