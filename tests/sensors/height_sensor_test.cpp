// The height sensor as an object: its settings, its records on a connected solid and its statistics record.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/sensors/height_sensor.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace Merix::Test {
namespace {

using Core::HeightMapSamplingExtension;
using Core::HeightSensor;
using Options = HeightSensor::RayNormalOptions;

void settle(Core::Sensor& sensor)
{
    MessageCapture quiet;
    try {
        sensor.prepareLazyAccess();
    } catch (const std::runtime_error&) { }
}

TEST(HeightSensor, StartsWithItsDefaultsAndShowsTheDirectionOnlyForCustomRays)
{
    HeightSensor sensor;
    sensor.initializeProperties();
    EXPECT_EQ(sensor.smoothingRadiusFactor(), 2.0);
    EXPECT_EQ(sensor.zStepFactor(), 0.5);
    EXPECT_EQ(sensor.heightThreshold(), 1.0);
    EXPECT_EQ(sensor.minNeighborCountForCulling(), 20);
    EXPECT_EQ(sensor.rayNormalOptions(), Options::TwoSided);
    EXPECT_FALSE(sensor.localTransform());
    EXPECT_EQ(sensor.rayDirection(), Math::vec3d(0.0, 0.0, 1.0));
    EXPECT_EQ(sensor.getColorGradientLabel(), QStringLiteral("Height"));
    EXPECT_EQ(sensor.getVisualizationPriority(), 3);
    EXPECT_FALSE(sensor.supportsLazySampling());
    EXPECT_EQ(
        sensor.propertyMetaInfo(QStringLiteral("smoothingRadiusFactor"))->m_Visibility, Core::Visibility::Advanced);
    const auto shown = [&sensor](const char* name) {
        return sensor.propertyMetaInfo(QString::fromUtf8(name))->m_ShowInPropertyEditor;
    };
    for (const Options options : { Options::OneSided, Options::OneSided_Flipped, Options::TwoSided, Options::Custom }) {
        sensor.setRayNormalOptions(options);
        const bool custom = options == Options::Custom;
        EXPECT_EQ(shown("rayDirection"), custom);
        EXPECT_EQ(shown("localTransform"), custom);
    }
}

TEST(HeightSensor, EveryWriteMarksItOutOfDateAlsoWithTheSameValue)
{
    HeightSensor sensor;
    const std::vector<std::function<void()>> writes = {
        [&] { sensor.setSmoothingRadiusFactor(2.0); },
        [&] { sensor.setZStepFactor(0.5); },
        [&] { sensor.setHeightThreshold(1.0); },
        [&] { sensor.setMinNeighborCountForCulling(20); },
        [&] { sensor.setRayNormalOptions(Options::TwoSided); },
        [&] { sensor.setRayDirection(Math::vec3d(0.0, 0.0, 1.0)); },
        [&] { sensor.setLocalTransform(false); },
    };
    for (std::size_t k = 0; k < writes.size(); ++k) {
        settle(sensor);
        ASSERT_FALSE(sensor.lazyUpdateRequired());
        writes[k]();
        EXPECT_TRUE(sensor.lazyUpdateRequired()) << k;
    }
}

TEST(HeightSensor, AConnectedSolidCarriesOneUnmeasuredHeightPerSampleUntilItIsDisconnected)
{
    SampledSolid solid(5);
    {
        HeightSensor sensor;
        EXPECT_EQ(sensor.connectedRigid(), nullptr);
        connectSolid(solid.solid, sensor);
        EXPECT_EQ(sensor.connectedRigid(), &solid.solid);
        ASSERT_NE(solid.cell->findComponent<HeightMapSamplingExtension>(), nullptr);
        EXPECT_EQ(solid.column("CurrentHeight"), std::vector<float>(5, kUnmeasured));
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 1);

        // A resampling keeps the record and its values.
        solid.fill("CurrentHeight", rampValues(5));
        sensor.notifyResampling(&solid.solid);
        EXPECT_EQ(solid.column("CurrentHeight"), rampValues(5));

        Core::ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot());
        EXPECT_EQ(sensor.connectedRigid(), nullptr);
        EXPECT_EQ(solid.cell->findComponent<HeightMapSamplingExtension>(), nullptr);
        EXPECT_EQ(solid.cell->particleSet().findBuffer("CurrentHeight"), nullptr);
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 0);

        // A sensor that goes while connected takes its record with it.
        connectSolid(solid.solid, sensor);
    }
    EXPECT_EQ(solid.cell->findComponent<HeightMapSamplingExtension>(), nullptr);
    EXPECT_EQ(solid.cell->particleSet().findBuffer("CurrentHeight"), nullptr);
    EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 0);
}

TEST(HeightSensor, StatisticsAverageOverEverySampleAndAreZeroWithoutData)
{
    HeightSensor::HeightStatistics empty;
    empty.numSamples = 7;
    empty.finalizeStatistics(false);
    EXPECT_EQ(empty.minHeight, 0.0);
    EXPECT_EQ(empty.maxHeight, 0.0);
    EXPECT_EQ(empty.avgHeight, 0.0);
    EXPECT_EQ(empty.coveredArea, 0.0);
    EXPECT_EQ(empty.numSamples, 7u);

    HeightSensor::HeightStatistics first;
    first.addHeightStatsAtRelativePosition(0.5, 0.25);
    HeightSensor::HeightStatistics second;
    second.addHeightStatsAtRelativePosition(1.5, 0.25);
    HeightSensor::HeightStatistics total;
    total += HeightSensor::HeightStatistics();
    EXPECT_FALSE(total.hasData);
    total += first;
    total += second;
    total += HeightSensor::HeightStatistics();
    EXPECT_TRUE(total.hasData);
    // Unmeasured samples count in the average.
    total.numSamples = 4;
    total.finalizeStatistics(false);
    EXPECT_EQ(total.minHeight, 0.5);
    EXPECT_EQ(total.maxHeight, 1.5);
    EXPECT_EQ(total.avgHeight, 0.5);
    EXPECT_EQ(total.coveredArea, 0.5);
}

TEST(HeightSensor, NamesItsMeasuredValues)
{
    HeightSensor sensor;
    EXPECT_EQ(sensor.namesOfMeasuredValues(), (std::vector<std::string> { "CurrentHeight", "EvaluatedNormal" }));
}

} // namespace
} // namespace Merix::Test
