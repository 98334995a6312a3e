#include "core/geometry/line_geometry.h"
#include "core/sensors/distance_sensor.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Merix::Core::ConnectionSlotInterface;
using Merix::Core::DistanceSensor;
using Merix::Core::Spatial;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::SensorScene;

/// The latest logged distance: the three components and the norm; empty components read as −1.
std::array<float, 4> loggedDistance(const DistanceSensor& sensor)
{
    const auto snapshots = sensor.statisticsSnapshots();
    std::array<float, 4> values { -1.0f, -1.0f, -1.0f, -1.0f };
    const char* names[] = { "Distance X", "Distance Y", "Distance Z", "Distance" };
    for (int i = 0; i < 4; ++i)
        if (const auto found = snapshots.find(names[i]); found != snapshots.end())
            values[i] = found->second.value().toFloat();
    return values;
}

class DistanceMeasurement : public testing::Test
{
protected:
    DistanceMeasurement()
    {
        sensor = fixture.add<DistanceSensor>(QStringLiteral("Distance sensor"), QStringLiteral("Measure"));
        a.setPosition(vec3d(1.0, 2.0, 3.0));
        b.setPosition(vec3d(4.0, 0.0, 3.0));
    }
    ~DistanceMeasurement() override { sensor->distanceInputSlot().deleteAllConnections(false); }

    bool attach(Spatial& object)
    {
        return ConnectionSlotInterface::tryConnect(&object.distanceOutputSlot(), &sensor->distanceInputSlot());
    }

    SensorScene fixture;
    DistanceSensor* sensor = nullptr;
    Spatial a;
    Spatial b;
};

TEST_F(DistanceMeasurement, MeasuresPerAxisAndAsNormInEitherOrder)
{
    const float root13 = std::sqrt(13.0f);
    for (const bool aFirst : { true, false }) {
        sensor->distanceInputSlot().deleteAllConnections(false);
        ASSERT_TRUE(attach(aFirst ? a : b));
        EXPECT_EQ(loggedDistance(*sensor), (std::array<float, 4> { 0.0f, 0.0f, 0.0f, 0.0f })) << "one object";
        ASSERT_TRUE(attach(aFirst ? b : a));
        EXPECT_EQ(sensor->firstSpatial(), aFirst ? &a : &b);
        const auto d = loggedDistance(*sensor);
        EXPECT_EQ(d[0], 3.0f);
        EXPECT_EQ(d[1], 2.0f);
        EXPECT_EQ(d[2], 0.0f);
        EXPECT_FLOAT_EQ(d[3], root13);
    }
}

TEST_F(DistanceMeasurement, AMovedObjectIsMeasuredAtOnceAndADisconnectionResets)
{
    ASSERT_TRUE(attach(a));
    ASSERT_TRUE(attach(b));
    b.setPosition(vec3d(1.0, 2.0, 7.0));
    b.updateWorldTransform();
    EXPECT_EQ(loggedDistance(*sensor)[2], 4.0f) << "logged by the transform signal, outside the sensor loop";

    ConnectionSlotInterface::disconnect(&a.distanceOutputSlot(), &sensor->distanceInputSlot());
    EXPECT_EQ(sensor->firstSpatial(), nullptr);
    EXPECT_EQ(sensor->secondSpatial(), nullptr);
    EXPECT_EQ(loggedDistance(*sensor), (std::array<float, 4> { 0.0f, 0.0f, 0.0f, 0.0f }));
    a.setPosition(vec3d(0.0, 0.0, 0.0));
    a.updateWorldTransform();
    EXPECT_EQ(loggedDistance(*sensor)[3], 0.0f) << "a detached object no longer reaches the sensor";

    ASSERT_TRUE(attach(a));
    EXPECT_EQ(sensor->firstSpatial(), &b) << "re-bound in slot order";
    EXPECT_EQ(sensor->secondSpatial(), &a);
    EXPECT_FLOAT_EQ(loggedDistance(*sensor)[3], std::sqrt(1.0f + 4.0f + 49.0f));
}

TEST_F(DistanceMeasurement, RefusesAThirdObjectAndEveryTransformOrDistanceLink)
{
    Spatial c;
    ASSERT_TRUE(attach(a));
    ASSERT_TRUE(attach(b));
    EXPECT_FALSE(attach(c)) << "a third object";

    Spatial parent;
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&parent.transformOutputSlot(), &sensor->transformInputSlot()));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&sensor->transformOutputSlot(), &c.transformInputSlot()));
    DistanceSensor other(nullptr);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&sensor->distanceOutputSlot(), &other.distanceInputSlot()));
    EXPECT_EQ(sensor->asymmetricScaleDimensionsBitmask(), 0);
    EXPECT_TRUE(sensor->gathersStatsInPostprocessing());
    EXPECT_FALSE(sensor->isPropertyGroupEnabled(QStringLiteral("Transformation")));
}

TEST(DistanceSensorSetup, NothingIsLoggedBeforeInitialisation)
{
    SensorScene fixture;
    auto* sensor = fixture.add<DistanceSensor>(QStringLiteral("Distance sensor"), QStringLiteral("Measure"), false);
    sensor->update(nullptr, 0.0);
    EXPECT_TRUE(sensor->statisticsSnapshots().empty());
    sensor->initialize(Merix::Core::Constants::InitMode::New);
    sensor->update(nullptr, 0.0);
    EXPECT_EQ(loggedDistance(*sensor), (std::array<float, 4> { 0.0f, 0.0f, 0.0f, 0.0f }));
}

TEST_F(DistanceMeasurement, TheLineIsDrawnInTheSensorsOwnFrame)
{
    std::vector<Merix::Core::GeometryProvider*> drawables;
    sensor->getDrawables(drawables);
    EXPECT_TRUE(drawables.empty()) << "nothing to draw with fewer than two objects";

    ASSERT_TRUE(attach(a));
    ASSERT_TRUE(attach(b));
    sensor->setPosition(vec3d(1.0, 1.0, 1.0));
    sensor->setColor(Merix::Core::Color32(255, 0, 0, 255));
    sensor->getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    const auto& line = *static_cast<const Merix::Core::LineGeometry*>(drawables[0]);
    ASSERT_EQ(line.vertices().size(), 2u);
    EXPECT_EQ(line.vertices()[0], vec3f(0.0f, 1.0f, 2.0f));
    EXPECT_EQ(line.vertices()[1], vec3f(3.0f, -1.0f, 2.0f));
    EXPECT_EQ(line.lineWidth(), 2.0f);
    EXPECT_EQ(line.colors()[0], Merix::Core::Color32(255, 0, 0, 255));

    drawables.clear();
    sensor->getDrawables(drawables);
    EXPECT_EQ(static_cast<const Merix::Core::LineGeometry*>(drawables[0])->vertices().size(), 2u)
        << "redrawing replaces the line";
}

} // namespace
