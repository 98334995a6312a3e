#include "core/sources/area_source.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/seed_point.h"
#include "core/sources/source_area.h"

#include "fields/test_tensor_field.h"

#include "solvers/solver_scene_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec2f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

struct AreaScene
{
    AreaScene() { scene.setInitialized(); }
    /// A new source, turned back to the Y-up frame that the layouts are written in.
    AreaSource* source(const char* name = "Src")
    {
        auto* source = dynamic_cast<AreaSource*>(
            scene.createObject(QStringLiteral("Area source"), QString::fromLatin1(name), Constants::InitMode::New, 0));
        source->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 0.0));
        source->syncWithWorldTransform();
        return source;
    }
    bool hasObject(const QString& name) const { return scene.retrieveObject(name) != nullptr; }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
};

bool shown(AreaSource& source, const char* name)
{
    return source.propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor;
}

std::vector<vec3f> layer(const SourceArea& area)
{
    BufferSet set;
    set.addUniqueBuffer<vec3f>("Position", true, nullptr, vec3f(0.0f, 0.0f, 0.0f));
    area.releaseParticleLayer(&set);
    const vec3f* p = set.positions().data();
    return std::vector<vec3f>(p, p + set.numItems());
}

/// A source of the given area type, spacing and scale, its area laid out.
AreaSource* shaped(AreaScene& s, AreaSource::AreaType type, double spacing, const vec3d& scale)
{
    AreaSource* source = s.source();
    source->setAreaType(type);
    source->setSourceSpacing(spacing);
    source->setScale(scale);
    source->sourceArea()->updateArea(nullptr);
    return source;
}

} // namespace

TEST(AreaSourceTest, NewSourceHasItsDefaults)
{
    AreaScene s;
    AreaSource* source = s.source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->particleLimit(), 1);
    EXPECT_EQ(source->areaType(), AreaSource::Seedpoint);
    EXPECT_EQ(source->emitType(), AreaSource::Continuous);
    EXPECT_EQ(source->velocityProfile(), AreaSource::Uniform);
    EXPECT_EQ(source->inflowUnit(), AreaSource::InflowUnit::velocity);
    EXPECT_EQ(source->rainInflowUnit(), AreaSource::RainInflowUnit::precipitationHeight);
    EXPECT_DOUBLE_EQ(source->volumeFlowRate(), 0.04);
    EXPECT_DOUBLE_EQ(source->inflowSpeed(), 1.0);
    EXPECT_DOUBLE_EQ(source->precipitationHeight(), 25.0);
    EXPECT_DOUBLE_EQ(source->volume(), 2000000.0);
    EXPECT_DOUBLE_EQ(source->sprayAngle(), 45.0);
    EXPECT_DOUBLE_EQ(source->coneAngle(), 45.0);
    EXPECT_TRUE(source->staticSourceArea());
    EXPECT_DOUBLE_EQ(source->scaleX(), 0.2);
    EXPECT_DOUBLE_EQ(source->scaleZ(), 0.2);
    // The 21 properties of the source itself, all registered.
    for (const char* name : { "showBackPlane", "areaType", "emitType", "velocityProfile", "finiteVolume", "volume",
             "inflowUnit", "rainInflowUnit", "volumeFlowRate", "volumeFlowrateInMMPerMin", "velocityMag",
             "correctDiscretizationError", "scriptNearbyParticles", "staticSourceArea", "sprayAngle", "scriptRadius",
             "sampleSinglePoint", "coneAngle", "specifyDropDiameters", "minDropDiameter", "maxDropDiameter" })
        EXPECT_NE(source->propertyMetaInfo(QString::fromLatin1(name)), nullptr) << name;
}

TEST(AreaSourceTest, NegativeAndNanRatesAndSpeedsAreStoredAsZero)
{
    AreaScene s;
    AreaSource* source = s.source();
    for (double bad : { -1.0, std::numeric_limits<double>::quiet_NaN() }) {
        source->setVolumeFlowRate(bad);
        source->setInflowSpeed(bad);
        EXPECT_EQ(source->volumeFlowRate(), 0.0);
        EXPECT_EQ(source->inflowSpeed(), 0.0);
    }
    source->setProperty("volumeFlowRate", -3.0);
    EXPECT_EQ(source->volumeFlowRate(), 0.0);
}

TEST(AreaSourceTest, PipeFlowReadsCircleAndAveragesTheVelocity)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::Rectangle);
    source->setVelocityProfile(AreaSource::PipeFlow);
    EXPECT_EQ(source->areaType(), AreaSource::Circle);
    EXPECT_EQ(source->storedAreaType(), AreaSource::Rectangle);
    EXPECT_NE(dynamic_cast<CircleSourceArea*>(source->sourceArea()), nullptr);
    EXPECT_EQ(source->inflowUnit(), AreaSource::InflowUnit::averageVelocity);
    EXPECT_FALSE(shown(*source, "areaType"));
    EXPECT_TRUE(shown(*source, "correctDiscretizationError")) << "the mean speed is corrected as a uniform one";
    const Properties::EnumInfo& units = source->propertyMetaInfo(QStringLiteral("inflowUnit"))->m_EnumInfo;
    EXPECT_FALSE(units.isEnabled(static_cast<int>(AreaSource::InflowUnit::velocity)));
    const Properties::EnumInfo& areas = source->propertyMetaInfo(QStringLiteral("areaType"))->m_EnumInfo;
    EXPECT_FALSE(areas.isEnabled(AreaSource::Cone));
    EXPECT_FALSE(areas.isEnabled(AreaSource::FlatJet));

    source->setVelocityProfile(AreaSource::Uniform);
    EXPECT_EQ(source->areaType(), AreaSource::Rectangle);
    EXPECT_NE(dynamic_cast<SquareSourceArea*>(source->sourceArea()), nullptr);
    EXPECT_EQ(source->inflowUnit(), AreaSource::InflowUnit::velocity);
    EXPECT_TRUE(areas.isEnabled(AreaSource::Cone));
    EXPECT_TRUE(areas.isEnabled(AreaSource::FlatJet));
    EXPECT_EQ(source->asymmetricScaleDimensionsBitmask(), 5);
}

TEST(AreaSourceTest, PropertyVisibilityFollowsModeAndUnits)
{
    struct Case
    {
        AreaSource::EmitType emit;
        AreaSource::InflowUnit unit;
        AreaSource::AreaType area;
        bool velocityMag, volumeFlowRate, inflowUnit, rainInflowUnit, precipitation, correction, rainGroup, coneGroup,
            velocityProfile;
    };
    using A = AreaSource;
    const Case cases[] = {
        { A::Continuous, A::InflowUnit::velocity, A::Rectangle, true, false, true, false, false, true, false, false,
            true },
        { A::Continuous, A::InflowUnit::volumeFlowRate, A::Rectangle, false, true, true, false, false, false, false,
            false, true },
        { A::Rain, A::InflowUnit::volumeFlowRate, A::Rectangle, true, false, false, true, true, false, true, false,
            false },
        { A::Continuous, A::InflowUnit::velocity, A::Cone, true, false, true, false, false, true, false, true, false },
    };
    for (const Case& c : cases) {
        AreaScene s;
        AreaSource* source = s.source();
        source->setAreaType(c.area);
        source->setInflowUnit(c.unit);
        source->setEmitType(c.emit);
        SCOPED_TRACE(static_cast<int>(c.emit) * 100 + static_cast<int>(c.unit) * 10 + c.area);
        EXPECT_EQ(shown(*source, "velocityMag"), c.velocityMag);
        EXPECT_EQ(shown(*source, "volumeFlowRate"), c.volumeFlowRate);
        EXPECT_EQ(shown(*source, "inflowUnit"), c.inflowUnit);
        EXPECT_EQ(shown(*source, "rainInflowUnit"), c.rainInflowUnit);
        EXPECT_EQ(shown(*source, "volumeFlowrateInMMPerMin"), c.precipitation);
        EXPECT_EQ(shown(*source, "correctDiscretizationError"), c.correction);
        EXPECT_EQ(source->isPropertyGroupEnabled(QStringLiteral("Rain emission")), c.rainGroup);
        EXPECT_EQ(source->isPropertyGroupEnabled(QStringLiteral("Cone area")), c.coneGroup);
        EXPECT_EQ(shown(*source, "velocityProfile"), c.velocityProfile);
        EXPECT_EQ(shown(*source, "particleLimit"), c.emit == A::Continuous);
        EXPECT_EQ(shown(*source, "scriptNearbyParticles"), c.emit == A::Continuous);
        EXPECT_FALSE(shown(*source, "volume"));
    }
}

TEST(AreaSourceTest, BackplaneFollowsTheAreaAndTheName)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::Rectangle);
    SphRigid* plane = source->backPlane();
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->objectName(), QStringLiteral("Src_BackPlane"));
    EXPECT_EQ(plane->metaObject()->className(), std::string("Merix::Core::SphPlane"));
    EXPECT_FALSE(plane->trackStatistics());
    EXPECT_EQ(plane->renderMode(), Spatial::RenderMode::invisible);
    EXPECT_EQ(source->findBackplane(), plane);

    source->setObjectName(QStringLiteral("Inflow"));
    EXPECT_EQ(plane->objectName(), QStringLiteral("Inflow_BackPlane"));
    source->setShowBackPlane(true);
    EXPECT_EQ(plane->renderMode(), Spatial::RenderMode::smoothShaded);

    source->setAreaType(AreaSource::Circle);
    ASSERT_NE(source->backPlane(), nullptr);
    EXPECT_EQ(source->backPlane()->metaObject()->className(), std::string("Merix::Core::SphCylinder"));
    for (auto type : { AreaSource::Cone, AreaSource::FlatJet }) {
        source->setAreaType(type);
        EXPECT_EQ(source->backPlane(), nullptr);
        EXPECT_FALSE(s.hasObject(QStringLiteral("Inflow_BackPlane")));
    }
    source->setAreaType(AreaSource::Rectangle);
    ASSERT_NE(source->backPlane(), nullptr);
    source->setEmitType(AreaSource::Rain);
    EXPECT_EQ(source->backPlane(), nullptr);
    EXPECT_FALSE(s.hasObject(QStringLiteral("Inflow_BackPlane")));
    source->setEmitType(AreaSource::Continuous);
    EXPECT_TRUE(s.hasObject(QStringLiteral("Inflow_BackPlane")));

    s.scene.deleteObject(source, false);
    EXPECT_FALSE(s.hasObject(QStringLiteral("Inflow_BackPlane")));
}

TEST(AreaSourceTest, AnObjectOfTheBackplaneNameIsReused)
{
    AreaScene s;
    Node* existing
        = s.scene.createObject(QStringLiteral("Plane"), QStringLiteral("Src_BackPlane"), Constants::InitMode::New, 0);
    ASSERT_NE(existing, nullptr);
    AreaSource* source = s.source();
    EXPECT_EQ(source->backPlane(), existing);
    EXPECT_EQ(source->findBackplane(), existing);
}

TEST(AreaSourceTest, RectangleLayerCoversTheScaleInSpacingSteps)
{
    AreaScene s;
    AreaSource* source = shaped(s, AreaSource::Rectangle, 0.1, vec3d(1.0, 1.0, 0.5));
    EXPECT_DOUBLE_EQ(source->sourceArea()->getNumParticlesPerLayer(), 50.0);
    const std::vector<vec3f> points = layer(*source->sourceArea());
    ASSERT_EQ(points.size(), 50U);
    float minX = 1e9f, maxX = -1e9f, minZ = 1e9f, maxZ = -1e9f;
    for (const vec3f& p : points) {
        EXPECT_EQ(p[1], 0.0f);
        minX = std::min(minX, p[0]);
        maxX = std::max(maxX, p[0]);
        minZ = std::min(minZ, p[2]);
        maxZ = std::max(maxZ, p[2]);
    }
    EXPECT_NEAR(minX, -0.45f, 1e-6f);
    EXPECT_NEAR(maxX, 0.45f, 1e-6f);
    EXPECT_NEAR(minZ, -0.2f, 1e-6f);
    EXPECT_NEAR(maxZ, 0.2f, 1e-6f);
    EXPECT_DOUBLE_EQ(source->sourceArea()->getSourceArea(), 0.5);
    // 0.04 m³/s shown in litres per minute.
    source->setInflowUnit(AreaSource::InflowUnit::volumeFlowRate);
    EXPECT_EQ(source->scaleDraggerCaption(), "Liter/min: 2400");
}

TEST(AreaSourceTest, CircleLayersAlternateTheCentreParticle)
{
    struct Case
    {
        double diameter;
        double perLayer;
    };
    // Below two spacings only the centre; one ring: 6 on it, the centre every second layer.
    for (const Case& c : { Case { 0.15, 1.0 }, Case { 0.2, 6.5 } }) {
        AreaScene s;
        AreaSource* source = shaped(s, AreaSource::Circle, 0.1, vec3d(c.diameter, 1.0, c.diameter));
        EXPECT_DOUBLE_EQ(source->sourceArea()->getNumParticlesPerLayer(), c.perLayer) << c.diameter;
        const std::vector<vec3f> even = layer(*source->sourceArea());
        EXPECT_EQ(even.size(), c.perLayer == 1.0 ? 1U : 6U);
    }
    AreaScene s;
    AreaSource* source = shaped(s, AreaSource::Circle, 0.1, vec3d(0.2, 1.0, 0.2));
    // The first particle of an unturned ring lies on +Z.
    const std::vector<vec3f> ring = layer(*source->sourceArea());
    EXPECT_NEAR(ring[0][0], 0.0f, 1e-6f);
    EXPECT_NEAR(ring[0][2], 0.1f, 1e-6f);
}

TEST(AreaSourceTest, CircleStaysRoundWithoutOutflowDomain)
{
    AreaScene s;
    AreaSource* source = shaped(s, AreaSource::Circle, 0.1, vec3d(1.0, 1.0, 1.0));
    source->setScale(vec3d(1.0, 1.0, 2.0));
    EXPECT_EQ(source->scale(), vec3d(2.0, 2.0, 2.0));
    source->setEmitType(AreaSource::Rain);
    source->setScale(vec3d(1.0, 1.0, 3.0));
    EXPECT_EQ(source->scale(), vec3d(1.0, 2.0, 3.0));
}

TEST(AreaSourceTest, FlatJetFanCounts)
{
    AreaScene s;
    // Radius 1, spacing 0.1 and the fan angle of an arc of 3.5 spacings.
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::FlatJet);
    source->setSourceSpacing(0.1);
    auto* jet = dynamic_cast<FlatJetArea*>(source->sourceArea());
    ASSERT_NE(jet, nullptr);
    EXPECT_EQ(jet->computeNrParticlesOnFan(0.35, false), 4);
    EXPECT_EQ(jet->computeNrParticlesOnFan(0.35, true), 3);
    EXPECT_EQ(jet->computeNrParticlesOnFan(0.05, false), 1);
    EXPECT_EQ(jet->computeNrParticlesOnFan(0.05, true), 0);
    EXPECT_EQ(jet->computeNrParticlesOnFan(std::numeric_limits<double>::quiet_NaN(), false), 0);
    EXPECT_EQ(jet->computeNrLayers(1e300), std::numeric_limits<std::int32_t>::max());
    // Its x scale follows the emission radius.
    source->setProperty("scriptRadius", 0.7);
    EXPECT_DOUBLE_EQ(source->scaleY(), 0.7);
    EXPECT_DOUBLE_EQ(source->scaleX(), 0.7);
}

TEST(AreaSourceTest, FlatJetWithoutRadiusEmitsOneParticleStraightDown)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::FlatJet);
    source->setSourceSpacing(0.1);
    source->setScale(vec3d(0.0, 0.0, 0.1));
    source->sourceArea()->updateArea(nullptr);
    const std::vector<vec3f> points = layer(*source->sourceArea());
    ASSERT_EQ(points.size(), 1U);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_TRUE(std::isfinite(points[0][axis]));
    // On the jet's axis there is no fan direction: straight down, no failure.
    source->syncWithWorldTransform();
    EXPECT_EQ(source->sourceArea()->getScriptedVelocityDirection(vec3f(0.0f, 0.0f, 0.05f)), vec3f(0.0f, -1.0f, 0.0f));
}

TEST(AreaSourceTest, ConeNearItsApexEmitsNothingAndNeverFails)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::Cone);
    source->setConeAngle(10.0);
    source->setSourceSpacing(0.1);
    source->setScale(vec3d(0.05, 0.05, 0.05));
    source->sourceArea()->updateArea(nullptr);
    source->syncWithWorldTransform();
    EXPECT_EQ(source->sourceArea()->getNumParticlesPerLayer(), 0.0);
    EXPECT_TRUE(layer(*source->sourceArea()).empty());
    const vec3f apex(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(source->sourceArea()->getScriptedVelocityDirection(apex), vec3f(0.0f, -1.0f, 0.0f));
    EXPECT_TRUE(source->sourceArea()->particleShouldRemainScripted(apex));

    // A radius of exactly one spacing puts every ring at the apex: nothing either.
    source->setScale(vec3d(0.1, 0.1, 0.1));
    source->setConeAngle(90.0);
    source->sourceArea()->updateArea(nullptr);
    EXPECT_EQ(source->sourceArea()->getNumParticlesPerLayer(), 0.0);
    EXPECT_TRUE(layer(*source->sourceArea()).empty());
}

TEST(AreaSourceTest, ConeLayerLiesOneSpacingInsideItsSphere)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::Cone);
    source->setConeAngle(90.0);
    source->setSourceSpacing(0.05);
    source->setScale(vec3d(1.0, 1.0, 1.0));
    source->sourceArea()->updateArea(nullptr);
    source->syncWithWorldTransform();
    const std::vector<vec3f> points = layer(*source->sourceArea());
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(static_cast<double>(points.size()), source->sourceArea()->getNumParticlesPerLayer());
    for (const vec3f& p : points) {
        EXPECT_NEAR(p.length(), 0.95f, 1e-5f);
        EXPECT_LT(p[1], 0.0f);
        EXPECT_TRUE(source->sourceArea()->particleShouldRemainScripted(p));
    }
    EXPECT_FALSE(source->sourceArea()->particleShouldRemainScripted(vec3f(0.0f, 0.5f, 0.0f)));
}

TEST(AreaSourceTest, ScriptedZoneHasAFloatTolerance)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setAreaType(AreaSource::Rectangle);
    source->setSourceSpacing(0.25);
    source->setScale(vec3d(1.0, 1.0, 1.0));
    source->syncWithWorldTransform();
    // The zone reaches half the scale plus one spacing in x and 2.1 spacings in y.
    EXPECT_TRUE(source->particleShouldRemainScripted(vec3f(0.75f + 1e-7f, 0.0f, 0.0f)));
    EXPECT_FALSE(source->particleShouldRemainScripted(vec3f(0.75f + 1e-5f, 0.0f, 0.0f)));
    EXPECT_TRUE(source->particleShouldRemainScripted(vec3f(0.0f, -0.5f, 0.0f)));
    EXPECT_FALSE(source->particleShouldRemainScripted(vec3f(0.0f, -0.6f, 0.0f)));
}

TEST(AreaSourceTest, DoublesSurviveTwoFloatHalvesBitForBit)
{
    for (double value : { 0.1, -1.0, 1.0 / 3.0, 123456789.123456789, std::numeric_limits<double>::denorm_min() }) {
        const auto [upper, lower] = AreaSource::splitDouble(value);
        EXPECT_EQ(
            std::bit_cast<std::uint64_t>(AreaSource::joinDouble(upper, lower)), std::bit_cast<std::uint64_t>(value));
    }
}

TEST(AreaSourceTest, SeedPointsStayOnTheOpeningAndFollowTheSource)
{
    AreaScene s;
    AreaSource* source = shaped(s, AreaSource::Rectangle, 0.1, vec3d(1.0, 1.0, 1.0));
    source->setPosition(vec3d(1.0, 2.0, 0.0));
    auto* point = dynamic_cast<SeedPoint*>(
        s.scene.createObject(QStringLiteral("Point"), QStringLiteral("Seed"), Constants::InitMode::New, 0));
    ASSERT_NE(point, nullptr);
    point->setPosition(vec3d(5.0, 7.0, 0.1));
    ConnectionSlotInterface::connect_throw(&point->seedPointOutputSlot(), &source->seedPointInputSlot());
    const auto near = [](const vec3d& a, const vec3d& b) { return (a - b).length() < 1e-9; };
    EXPECT_PRED2(near, point->position(), vec3d(1.475, 2.0, 0.1)) << "onto the edge less a quarter spacing";

    source->setPosition(vec3d(1.0, 3.0, 0.0));
    source->updateWorldTransform();
    EXPECT_PRED2(near, point->position(), vec3d(1.475, 3.0, 0.1)) << "back onto the moved plane";

    source->setScale(vec3d(0.04, 1.0, 1.0));
    EXPECT_PRED2(near, point->position(), vec3d(1.0, 3.0, 0.1)) << "narrower than half a spacing: the centre line";
}

TEST(AreaSourceTest, AVelocityFieldSetsTheProfileUntilItLeaves)
{
    AreaScene s;
    AreaSource* source = s.source();
    source->setVelocityProfile(AreaSource::PipeFlow);
    Merix::Test::TestTensorField temperature(TensorFieldEnums::QuantityType::Temperature);
    ConnectionSlotInterface::connect_throw(&temperature.output(), &source->tensorFieldInputSlot());
    EXPECT_EQ(source->velocityProfile(), AreaSource::PipeFlow) << "another quantity sets no profile";

    {
        Merix::Test::TestTensorField velocity(TensorFieldEnums::QuantityType::Velocity);
        ConnectionSlotInterface::connect_throw(&velocity.output(), &source->tensorFieldInputSlot());
        EXPECT_EQ(source->velocityProfile(), AreaSource::VelocityField);
        EXPECT_FALSE(shown(*source, "velocityMag"));
        ConnectionSlotInterface::disconnect(&velocity.output(), &source->tensorFieldInputSlot());
        EXPECT_EQ(source->velocityProfile(), AreaSource::PipeFlow) << "the profile in force before";

        ConnectionSlotInterface::connect_throw(&velocity.output(), &source->tensorFieldInputSlot());
        ASSERT_EQ(source->velocityProfile(), AreaSource::VelocityField);
    }
    EXPECT_EQ(source->velocityProfile(), AreaSource::PipeFlow) << "a destroyed field gives the profile back too";
    ConnectionSlotInterface::disconnect(&temperature.output(), &source->tensorFieldInputSlot());
    EXPECT_EQ(source->velocityProfile(), AreaSource::PipeFlow);
}
