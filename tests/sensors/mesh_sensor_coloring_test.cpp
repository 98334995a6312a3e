// The colouring of a solid's samples by a mesh sensor: unmeasured samples in the solid's colour, measured ones
// through the colour keys, the automatic range taken from the last update, and a solid that is not the
// sensor's left alone.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "sensors/mesh_sensor_test_support.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

constexpr float kColoringNaN = std::numeric_limits<float>::quiet_NaN();
const Color32 kSolidColor(9, 8, 7, 255);
const Color32 kBlue(0, 0, 255, 255);
const Color32 kRed(255, 0, 0, 255);

/// A force sensor on a solid of `count` samples whose colour is kSolidColor; the lazy update is settled.
struct ColoredSamples
{
    explicit ColoredSamples(std::size_t count)
        : solid(count)
    {
        solid.solid.setColor(kSolidColor);
        connectSolid(solid.solid, sensor);
        settle();
    }
    /// Outside a scene the deferred update fails, which clears its flag as well.
    void settle()
    {
        MessageCapture quiet;
        try {
            sensor.prepareLazyAccess();
        } catch (const std::runtime_error&) { }
    }
    std::vector<double> keys() const
    {
        return { sensor.minColoringRange(), sensor.midColoringRange(), sensor.maxColoringRange() };
    }

    SampledSolid solid;
    TestForceSensor sensor;
};

TEST(MeshSensorColoring, UnmeasuredSamplesTakeTheSolidsColourAndOthersTheKeys)
{
    const std::vector<float> values = { kUnmeasured, kColoringNaN, -1.0f, 0.0f, 0.25f, 1.0f, 2.0f };
    for (bool zeroAlpha : { false, true }) {
        ColoredSamples samples(values.size());
        samples.sensor.setAutomaticRange(false);
        samples.sensor.mapper().setZeroAlphaOutOfRange(zeroAlpha);
        samples.solid.fill("CurrentForce", values);
        const ColorMapper& mapper = samples.sensor.getColorMapper();
        const Color32 outLow = zeroAlpha ? Color32(0, 0, 255, 0) : kBlue;
        const Color32 outHigh = zeroAlpha ? Color32(255, 0, 0, 0) : kRed;

        ASSERT_FALSE(samples.sensor.enableMeshColoring()) << "colours also without a fluid";
        samples.sensor.colorizeRigidParticles(&samples.solid.solid);

        const std::vector<Color32> expected
            = { kSolidColor, outLow, outLow, outLow, mapper.interpolateColor(0.25), kRed, outHigh };
        EXPECT_EQ(samples.solid.colors(), expected) << zeroAlpha;
    }
}

TEST(MeshSensorColoring, TheAutomaticRangeFollowsTheLastUpdateAndNotifiesOnlyChangedKeys)
{
    struct Case
    {
        float minimum;
        float maximum;
        std::vector<double> keys;
        int notifications;
    };
    const std::vector<Case> cases = {
        { 0.1f, 0.3f, { 0.10000000149011612, 0.20000001788139343, 0.30000001192092896 }, 3 },
        { 2.0f, 6.0f, { 2.0, 4.0, 6.0 }, 3 },
        { 0.0f, 1.0f, { 0.0, 0.5, 1.0 }, 0 },
        { 0.0f, 2.0f, { 0.0, 1.0, 2.0 }, 2 },
        { 3.0f, 3.0f, { 3.0, 3.0, 3.0 }, 3 },
    };
    for (const Case& c : cases) {
        ColoredSamples samples(3);
        samples.sensor.data()->minValue = c.minimum;
        samples.sensor.data()->maxValue = c.maximum;
        samples.sensor.colorizeRigidParticles(&samples.solid.solid);
        EXPECT_EQ(samples.keys(), c.keys) << c.minimum << " " << c.maximum;
        EXPECT_EQ(samples.sensor.coloringChanges, c.notifications) << c.minimum << " " << c.maximum;

        samples.sensor.colorizeRigidParticles(&samples.solid.solid);
        EXPECT_EQ(samples.sensor.coloringChanges, c.notifications) << "second call";
    }

    // One recorded value: at or below it the minimum colour, above it the maximum colour.
    ColoredSamples flat(3);
    flat.sensor.data()->minValue = 3.0f;
    flat.sensor.data()->maxValue = 3.0f;
    flat.solid.fill("CurrentForce", { 2.0f, 3.0f, 4.0f });
    flat.sensor.colorizeRigidParticles(&flat.solid.solid);
    EXPECT_EQ(flat.solid.colors(), (std::vector<Color32> { kBlue, kBlue, kRed }));
}

TEST(MeshSensorColoring, AnotherSolidChangesNeitherColoursNorKeys)
{
    ColoredSamples samples(3);
    SampledSolid other(3);
    samples.sensor.data()->minValue = 2.0f;
    samples.sensor.data()->maxValue = 6.0f;
    samples.solid.fill("CurrentForce", { 1.0f, 2.0f, 3.0f });
    const std::vector<Color32> before = samples.solid.colors();
    const std::vector<Color32> otherBefore = other.colors();

    samples.sensor.colorizeRigidParticles(&other.solid);
    samples.sensor.colorizeRigidParticles(nullptr);

    EXPECT_EQ(samples.keys(), (std::vector<double> { 0.0, 0.5, 1.0 }));
    EXPECT_EQ(samples.sensor.coloringChanges, 0);
    EXPECT_EQ(samples.solid.colors(), before);
    EXPECT_EQ(other.colors(), otherBefore);
}

TEST(MeshSensorColoring, TheColoursDoNotDependOnTheThreadCount)
{
    std::vector<float> values(3000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = i % 4 == 0 ? kUnmeasured : static_cast<float>(i % 97) / 96.0f;
    std::vector<std::vector<Color32>> results;
    for (int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        ColoredSamples samples(values.size());
        ASSERT_EQ(samples.solid.chunks(), 3u);
        samples.sensor.setAutomaticRange(false);
        samples.solid.fill("CurrentForce", values);
        samples.sensor.colorizeRigidParticles(&samples.solid.solid);
        results.push_back(samples.solid.colors());
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0][0], kSolidColor);
    EXPECT_EQ(results[0][2999], ColoredSamples(1).sensor.getColorMapper().interpolateColor(values[2999]));
}

TEST(MeshSensorColoring, TheBufferShownFollowsTheSensorsChoice)
{
    ColoredSamples samples(2);
    samples.solid.fill("CurrentForce", { 0.0f, 0.0f });
    samples.solid.fill("AccumulatedMaxForce", { kUnmeasured, 1.0f });
    samples.sensor.setAutomaticRange(false);
    samples.sensor.coloringMode = 2;
    samples.sensor.colorizeRigidParticles(&samples.solid.solid);
    EXPECT_EQ(samples.solid.colors(), (std::vector<Color32> { kSolidColor, kRed }));
}

TEST(MeshSensorColoring, ADeferredUpdateRunsBeforeTheSamplesArePainted)
{
    SensorScene scene;
    Manager::PluginTable table;
    scene.sensors.addFactoriesToMaps(table, new RecordingFactory<TestForceSensor>(QStringLiteral("Test force sensor")));
    auto* sensor = scene.add<TestForceSensor>(QStringLiteral("Test force sensor"), QStringLiteral("Force"));
    ASSERT_NE(sensor, nullptr);
    SampledSolid solid(2);
    connectSolid(solid.solid, *sensor);
    sensor->prepareLazyAccess();
    const int before = sensor->updates;

    sensor->colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(sensor->updates, before);
    sensor->setLazyUpdateRequired();
    sensor->colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(sensor->updates, before + 1);
    EXPECT_FALSE(sensor->lazyUpdateRequired());
}

} // namespace
} // namespace Merix::Test
