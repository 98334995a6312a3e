#include "core/objects/floating_point_range.h"
#include "core/objects/physical.h"
#include "core/objects/spatial.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/storage/delete_request.h"
#include "core/units/unit_types.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Properties::FloatingPointRange;
using Properties::RangeType;

namespace {

struct RegisteredSpatial : public ::testing::Test
{
    RegisteredSpatial() { spatial.initializeProperties(); }

    const PropertyMetaInfo& record(const char* name)
    {
        const PropertyMetaInfo* info = spatial.propertyMetaInfo(QString::fromUtf8(name));
        if (!info)
            throw std::runtime_error(std::string("no record for ") + name);
        return *info;
    }

    Spatial spatial;
};

} // namespace

TEST(SpatialProperties, DeclaredInOrderWithStoredFlags)
{
    const std::vector<std::string> expected = { "renderMode", "position", "globalPosition", "positionX", "positionY",
        "positionZ", "orientation", "orientationPHI", "orientationTHETA", "orientationPSI", "scale", "scaleX", "scaleY",
        "scaleZ", "applyScaleOnPivot", "userPivot", "pivot", "pivotOrientationQuat", "allowAdjustOwnTransform",
        "allowAdjustChildTransform", "color", "excludeFromReflections", "frameInfo", "positionControlMode",
        "orientationControlMode", "transformInheritanceMode", "objectVelocity", "startPosition", "acceleration",
        "startVelocity", "localRotationAxis", "currentRotation", "rotationStart", "rotationsPerSecond",
        "rotationsPerMinute", "pivotX", "pivotY", "pivotZ", "objectVelocityX", "objectVelocityY", "objectVelocityZ",
        "accelerationX", "accelerationY", "accelerationZ" };
    const QMetaObject& meta = Spatial::staticMetaObject;
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), int(expected.size()));
    const std::vector<std::string> readOnly = { "globalPosition", "rotationsPerMinute" };
    const std::vector<std::string> notStored
        = { "positionX", "positionY", "positionZ", "orientationPHI", "orientationTHETA", "orientationPSI", "scaleX",
              "scaleY", "scaleZ", "userPivot", "rotationsPerMinute", "pivotX", "pivotY", "pivotZ", "objectVelocityX",
              "objectVelocityY", "objectVelocityZ", "accelerationX", "accelerationY", "accelerationZ" };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + int(i));
        const std::string& name = expected[i];
        EXPECT_EQ(property.name(), name);
        const bool isReadOnly = std::find(readOnly.begin(), readOnly.end(), name) != readOnly.end();
        const bool isNotStored = std::find(notStored.begin(), notStored.end(), name) != notStored.end();
        EXPECT_EQ(property.isWritable(), !isReadOnly) << name;
        EXPECT_EQ(property.isStored(), !isNotStored) << name;
    }
    EXPECT_STREQ(meta.property(meta.indexOfProperty("scale")).notifySignal().name().constData(), "scaleChanged");
    EXPECT_STREQ(meta.property(meta.indexOfProperty("color")).notifySignal().name().constData(), "colorChanged");
}

TEST(SpatialProperties, PropertiesReadAndWriteThroughTheMetaObject)
{
    Spatial spatial;
    EXPECT_TRUE(spatial.setProperty("position", QVariant::fromValue(vec3d(1, 2, 3))));
    EXPECT_TRUE(spatial.setProperty("positionY", 5.0));
    EXPECT_EQ(spatial.position(), vec3d(1, 5, 3));
    EXPECT_TRUE(spatial.setProperty("renderMode", QVariant::fromValue(Spatial::RenderMode::wireframe)));
    EXPECT_EQ(spatial.renderMode(), Spatial::RenderMode::wireframe);
    EXPECT_TRUE(spatial.setProperty("frameInfo", QVariant::fromValue(FrameInfo { 2, 7, true })));
    EXPECT_EQ(spatial.property("frameInfo").value<FrameInfo>(), (FrameInfo { 2, 7, true }));
    EXPECT_TRUE(spatial.setProperty("rotationsPerSecond", 0.25));
    EXPECT_EQ(spatial.property("rotationsPerMinute").toDouble(), 15.0);
    EXPECT_TRUE(spatial.setProperty("userPivot", QVariant::fromValue(vec3d(1, 0, 0))));
    EXPECT_EQ(spatial.pivot(), vec3d(1, 0, 0));
    // The pivot moved, the object did not.
    EXPECT_EQ(spatial.position(), vec3d(0, 5, 3));
}

TEST(SpatialProperties, PlacementsRefuseComponentsThatAreNotFinite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Spatial spatial;
    spatial.setPosition(vec3d(1, 2, 3));
    spatial.setScale(vec3d(2, 2, 2));
    spatial.setOrientationAsEulerAngles(Merix::Math::eulerd(10, 20, 30));
    const std::vector<vec3d> bad { vec3d(nan, 0, 0), vec3d(0, inf, 0), vec3d(0, 0, -inf) };
    for (const vec3d& v : bad) {
        EXPECT_EQ(spatial.setPosition(v), Constants::ReturnType::ReturnFail);
        EXPECT_EQ(spatial.setScale(v), Constants::ReturnType::ReturnFail);
        EXPECT_EQ(spatial.setOrientationAsEulerAngles(Merix::Math::eulerd(v[0], v[1], v[2])),
            Constants::ReturnType::ReturnFail);
    }
    // The component setters report the refusal of the vector setter under them.
    using Setter = Constants::ReturnType (Spatial::*)(double);
    for (const Setter setter : { &Spatial::setPositionX, &Spatial::setPositionY, &Spatial::setPositionZ,
             &Spatial::setScaleX, &Spatial::setScaleY, &Spatial::setScaleZ, &Spatial::setOrientationPHI,
             &Spatial::setOrientationTHETA, &Spatial::setOrientationPSI }) {
        EXPECT_EQ((spatial.*setter)(nan), Constants::ReturnType::ReturnFail);
        EXPECT_EQ((spatial.*setter)(inf), Constants::ReturnType::ReturnFail);
    }
    EXPECT_EQ(spatial.position(), vec3d(1, 2, 3));
    EXPECT_EQ(spatial.scale(), vec3d(2, 2, 2));
    EXPECT_EQ(spatial.orientation().phi(), 10.0);
    EXPECT_EQ(spatial.orientation().psi(), 30.0);
}

TEST_F(RegisteredSpatial, RecordsCarryNamesGroupsUnitsAndRanges)
{
    const Units::Unit metre(units::length::meters {});
    const Units::Unit metrePerSecond(units::velocity::meters_per_second {});
    const Units::Unit metrePerSecondSquared(units::acceleration::meters_per_second_squared {});
    const Units::Unit degree(units::angle::degrees {});
    const Units::Unit perSecond(units::frequency::hertz {});
    const Units::Unit none = Units::Unit::dimensionless();
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        std::optional<Units::Unit> unit;
        RangeType range;
    };
    const Row rows[] = {
        { "renderMode", "render mode", "Appearance", std::nullopt, RangeType::Unbounded },
        { "positionControlMode", "position control mode", "Transformation", std::nullopt, RangeType::Unbounded },
        { "position", "position", "Transformation", metre, RangeType::Unbounded },
        { "globalPosition", "global position", "Transformation", std::nullopt, RangeType::Unbounded },
        { "objectVelocity", "velocity", "Transformation", metrePerSecond, RangeType::Unbounded },
        { "startPosition", "start position", "Transformation", metre, RangeType::Unbounded },
        { "acceleration", "acceleration", "Transformation", metrePerSecondSquared, RangeType::Unbounded },
        { "startVelocity", "start velocity", "Transformation", metrePerSecond, RangeType::Unbounded },
        { "orientationControlMode", "orientation control mode", "Transformation", std::nullopt, RangeType::Unbounded },
        { "orientation", "euler angles", "Transformation", degree, RangeType::Unbounded },
        { "localRotationAxis", "revolution axis", "Transformation", none, RangeType::Unbounded },
        { "currentRotation", "revolution", "Transformation", none, RangeType::Unbounded },
        { "rotationStart", "revolution start", "Transformation", none, RangeType::Unbounded },
        { "rotationsPerSecond", "revolutions per second", "Transformation", perSecond, RangeType::Unbounded },
        { "rotationsPerMinute", "rpm", "Transformation", std::nullopt, RangeType::Unbounded },
        { "scale", "scale", "Transformation", none, RangeType::NonNegative },
        { "pivotOrientationQuat", "rotation axis", "Transformation", std::nullopt, RangeType::Unbounded },
        { "color", "color", "Appearance", std::nullopt, RangeType::Unbounded },
        { "excludeFromReflections", "exclude from reflections", "Appearance", std::nullopt, RangeType::Unbounded },
        { "transformInheritanceMode", "inheritance mode", "Transform connections", std::nullopt, RangeType::Unbounded },
        { "allowAdjustOwnTransform", "adjust own transform", "Transform connections", std::nullopt,
            RangeType::Unbounded },
        { "allowAdjustChildTransform", "adjust child transform", "Transform connections", std::nullopt,
            RangeType::Unbounded },
    };
    int spatialRecords = 0;
    for (auto it = spatial.propertyMetaInfos().begin(); it != spatial.propertyMetaInfos().end(); ++it)
        spatialRecords += it.key() >= Spatial::staticMetaObject.propertyOffset() ? 1 : 0;
    EXPECT_EQ(spatialRecords, int(std::size(rows)));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo& info = record(row.name);
        EXPECT_EQ(info.m_DisplayName, row.displayName);
        EXPECT_EQ(info.m_Group, row.group);
        EXPECT_EQ(info.m_Visibility, Visibility::Standard);
        EXPECT_TRUE(info.m_Writable);
        EXPECT_EQ(info.m_QuantityInfo.isInitialized(), row.unit.has_value());
        if (row.unit) {
            EXPECT_EQ(info.m_QuantityInfo.unit(), *row.unit);
            const Properties::RangeInterface& expected = FloatingPointRange<double>::fromType(row.range);
            EXPECT_TRUE(info.m_QuantityInfo.range() == expected);
        }
    }
    EXPECT_EQ(record("currentRotation").m_Description,
        "Sets the state of the revolution. Zero means no rotation, 1 means one full revolution (360 degree rotation), "
        "0.5 means rotation of 180 degrees and so on.");
    EXPECT_EQ(record("excludeFromReflections").m_Description,
        "If enabled, this object will not be mirrored in reflective surfaces when using Merix Renderer.");
}

TEST_F(RegisteredSpatial, RecordSettingsAndModeVisibility)
{
    EXPECT_TRUE(record("renderMode").m_Keyable);
    EXPECT_EQ(record("renderMode").m_EnumInfo.displayName(0), "visible");
    EXPECT_EQ(record("renderMode").m_EnumInfo.displayName(2), "invisible");
    EXPECT_FALSE(record("globalPosition").m_ShowInPropertyEditor);
    EXPECT_TRUE(record("globalPosition").m_ForceExposeToPython);
    EXPECT_FALSE(record("pivotOrientationQuat").m_ShowInPropertyEditor);
    EXPECT_TRUE(record("scale").m_Keyable);

    // The default modes show the position and the Euler angles only.
    const std::vector<std::pair<const char*, bool>> shown = { { "position", true }, { "objectVelocity", false },
        { "startPosition", false }, { "acceleration", false }, { "startVelocity", false }, { "orientation", true },
        { "localRotationAxis", false }, { "currentRotation", false }, { "rotationStart", false },
        { "rotationsPerSecond", false }, { "rotationsPerMinute", false } };
    for (const auto& [name, show] : shown)
        EXPECT_EQ(record(name).m_ShowInPropertyEditor, show) << name;
    EXPECT_TRUE(record("position").m_Keyable);
    EXPECT_FALSE(record("objectVelocity").m_Keyable);

    spatial.setPositionControlMode(Spatial::PositionControl::acceleration);
    spatial.setOrientationControlMode(Spatial::OrientationControl::revolutions_PerSecond);
    for (const char* name : { "acceleration", "startPosition", "startVelocity", "localRotationAxis", "rotationStart",
             "rotationsPerSecond", "rotationsPerMinute" })
        EXPECT_TRUE(record(name).m_ShowInPropertyEditor) << name;
    for (const char* name : { "position", "objectVelocity", "orientation", "currentRotation" })
        EXPECT_FALSE(record(name).m_ShowInPropertyEditor) << name;
    EXPECT_TRUE(record("acceleration").m_Keyable);
    EXPECT_FALSE(spatial.rotation().useEulerAngles());
}

TEST_F(RegisteredSpatial, GroupsAndDraggers)
{
    const auto& groups = spatial.propertyGroups();
    ASSERT_TRUE(groups.contains("Transformation"));
    ASSERT_TRUE(groups.contains("Transform connections"));
    ASSERT_TRUE(groups.contains("Appearance"));
    EXPECT_EQ(groups["Transform connections"].parent, "Transformation");
    EXPECT_TRUE(groups["Appearance"].parent.isEmpty());

    EXPECT_TRUE(spatial.enablePositionDragger());
    EXPECT_TRUE(spatial.enableRotationDragger());
    EXPECT_TRUE(spatial.enableScaleDragger());
    EXPECT_EQ(spatial.asymmetricScaleDimensionsBitmask(), 7);
    EXPECT_TRUE(spatial.positionDraggerCaption().empty());

    spatial.setShowInPropertyEditor("scale", false);
    EXPECT_FALSE(spatial.enableScaleDragger());
    EXPECT_EQ(spatial.asymmetricScaleDimensionsBitmask(), 0);
    spatial.setShowInPropertyEditor("scale", true);
    spatial.setPropertyGroupEnabled("Transformation", false);
    EXPECT_FALSE(spatial.enableScaleDragger());
    EXPECT_FALSE(spatial.enablePositionDragger());
    EXPECT_EQ(spatial.asymmetricScaleDimensionsBitmask(), 7);

    // An object without records offers no dragger.
    Spatial bare;
    EXPECT_FALSE(bare.enablePositionDragger());
    EXPECT_EQ(bare.asymmetricScaleDimensionsBitmask(), 0);
}

TEST(SpatialProperties, CachedFrameRangeGrowsShrinksAndResets)
{
    Spatial spatial;
    for (int frame : { 0, 1, 2 })
        spatial.updateFrameCachingInformation(frame);
    EXPECT_EQ(spatial.frameInfo(), (FrameInfo { 0, 2, false }));
    spatial.updateFrameCachingInformation(1);
    EXPECT_EQ(spatial.frameInfo(), (FrameInfo { 0, 1, false }));
    spatial.setCacheInformation(4, 9, true);
    spatial.updateFrameCachingInformation(3);
    EXPECT_EQ(spatial.frameInfo(), (FrameInfo { 3, 3, true }));

    spatial.setStatisticsChanged();
    EXPECT_TRUE(spatial.cleanData());
    EXPECT_EQ(spatial.frameInfo(), (FrameInfo { -1, 0, false }));
    EXPECT_FALSE(spatial.isStatisticsChanged());
}

TEST(SpatialProperties, CroppingLeavesTheRecordOfExactlyTheFramesThatStay)
{
    using Request = Utility::DeleteRequest;
    struct Case
    {
        FrameInfo before;
        Request::Operation operation;
        int frame;
        FrameInfo after;
    };
    const Case cases[] = {
        { { 2, 10, false }, Request::CropLeft, 5, { 5, 10, false } },
        { { 2, 10, false }, Request::CropRight, 7, { 2, 7, false } },
        { { 2, 10, false }, Request::CropLeft, 1, { 2, 10, false } },
        { { 2, 10, false }, Request::CropRight, 12, { 2, 10, false } },
        { { 2, 10, false }, Request::DeleteAll, 5, { 2, 10, false } },
        { { -1, 10, false }, Request::CropLeft, 5, { -1, 10, false } },
        { { 4, 4, true }, Request::CropLeft, 4, { 4, 4, true } },
        // No frame stays: the record of none, never a reversed or emptied range.
        { { 4, 4, true }, Request::CropRight, 2, FrameInfo {} },
        { { 2, 10, false }, Request::CropLeft, 11, FrameInfo {} },
        { { 2, 10, false }, Request::CropRight, 1, FrameInfo {} },
    };
    for (const Case& c : cases) {
        Spatial spatial;
        spatial.setFrameInfo(c.before);
        Request request;
        request.operation = c.operation;
        request.modelFrame = c.frame;
        spatial.deleteData(request);
        EXPECT_EQ(spatial.frameInfo(), c.after) << c.operation << " at " << c.frame;
    }
}

TEST(SpatialProperties, StaticWithoutKeyframesDependsOnTheModesOnly)
{
    struct Case
    {
        Spatial::PositionControl position;
        Spatial::OrientationControl orientation;
        bool isStatic;
    };
    using P = Spatial::PositionControl;
    using O = Spatial::OrientationControl;
    const Case cases[] = {
        { P::position, O::eulerAngles, true },
        { P::position, O::revolution, true },
        { P::position, O::revolutions_PerSecond, false },
        { P::velocity, O::eulerAngles, false },
        { P::acceleration, O::revolution, false },
    };
    for (const Case& c : cases) {
        Spatial spatial;
        spatial.setPositionControlMode(c.position);
        spatial.setOrientationControlMode(c.orientation);
        EXPECT_EQ(spatial.hasStaticTransform(), c.isStatic);
    }
}

TEST(SpatialProperties, RelativeStaticnessSkipsTheSharedChain)
{
    Spatial movingParent;
    movingParent.setPositionControlMode(Spatial::PositionControl::velocity);
    Spatial first;
    Spatial second;
    ConnectionSlotInterface::connect(&first.transformInputSlot(), &movingParent.transformOutputSlot());
    ConnectionSlotInterface::connect(&second.transformInputSlot(), &movingParent.transformOutputSlot());
    Spatial loose;

    EXPECT_TRUE(Spatial::isStaticRelativeTransform(first, first));
    EXPECT_TRUE(Spatial::isStaticRelativeTransform(first, movingParent));
    EXPECT_TRUE(Spatial::isStaticRelativeTransform(first, second));
    EXPECT_FALSE(Spatial::isStaticRelativeTransform(first, loose));
    EXPECT_FALSE(Spatial::isStaticRelativeTransform(loose, first));
    second.setOrientationControlMode(Spatial::OrientationControl::revolutions_PerSecond);
    EXPECT_FALSE(Spatial::isStaticRelativeTransform(first, second));
}

TEST(PhysicalObject, DefaultsSlotsAndRecord)
{
    Physical physical;
    EXPECT_TRUE(physical.cacheData());
    EXPECT_EQ(physical.getMaterial(), nullptr);
    EXPECT_TRUE(physical.makeForceFieldDefaultConnection());
    const auto& slots = physical.connectionSlots();
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(slots[6], &physical.forceFieldInputSlot());
    EXPECT_EQ(slots[7], &physical.materialInputSlot());
    EXPECT_EQ(physical.forceFieldInputSlot().getTypeName(), "ForceField");
    EXPECT_EQ(physical.forceFieldInputSlot().numAllowedConnections(), -1);
    EXPECT_EQ(physical.materialInputSlot().getTypeName(), "Material");
    EXPECT_EQ(physical.materialInputSlot().numAllowedConnections(), 1);

    physical.initializeProperties();
    const PropertyMetaInfo* info = physical.propertyMetaInfo(QStringLiteral("cacheData"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->m_DisplayName, "cache data");
    EXPECT_EQ(info->m_Group, "General");
    EXPECT_EQ(info->m_Description, "Defines if the data of the object is written to disk.");
    EXPECT_FALSE(info->m_Keyable);
    EXPECT_EQ(info->m_Visibility, Visibility::Advanced);
    EXPECT_EQ(physical.propertyMetaInfo(QStringLiteral("position"))->m_Visibility, Visibility::Standard);
    EXPECT_TRUE(physical.propertyGroups().contains("Physics"));
}

TEST(PhysicalObject, ManagerCountsActiveObjects)
{
    SphLiquidManager manager;
    std::vector<bool> changes;
    QObject::connect(
        &manager, &PhysicalEntityManager::requireSimulationChanged, [&](bool on) { changes.push_back(on); });
    manager.setRequireSimulation(true);
    manager.setRequireSimulation(true);
    manager.setRequireSimulation(false);
    EXPECT_EQ(manager.activeObjectCount(), 1);
    EXPECT_EQ(changes, (std::vector<bool> { true, true, false }));
}
