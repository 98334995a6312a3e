// The wetting sensor's records on its solid (columns, tracking, disconnecting, one wetting sensor per solid), its
// update without a BVH collider and its colouring in the three modes with the automatic range.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

void connectWetting(SphRigid& solid, MeshSensor& sensor)
{
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &sensor.rigidSlot());
}

WetMapSamplingExtension* recordOf(const SampledSolid& solid)
{
    return solid.cell->findComponent<WetMapSamplingExtension>();
}

TEST(WettingSensor, ConnectingAttachesTheColumnsTrackingSizesTheTimesAndDisconnectingRemovesThem)
{
    SampledSolid solid(5);
    MeshSensor sensor;
    connectWetting(solid.solid, sensor);
    WetMapSamplingExtension* record = recordOf(solid);
    ASSERT_NE(record, nullptr);
    BufferSet& set = *solid.cell->particles();
    for (const char* name : { "Current", "Accumulated", "WettingTimes" })
        EXPECT_NE(set.findBuffer(name)->flags() & WetMapSamplingExtension::kFlagFrameData, 0u) << name;
    EXPECT_EQ(set.findBuffer("Current")->flags() & 1u, 0u);
    EXPECT_NE(set.findBuffer("Accumulated")->flags() & 1u, 0u);
    EXPECT_TRUE(std::none_of(record->m_current.data(), record->m_current.data() + 5, [](bool b) { return b; }));
    EXPECT_FALSE(record->m_wettingTimes.buffer()->isEnabled());

    sensor.setWettingTimeEnabled(true);
    ASSERT_TRUE(record->m_wettingTimes.buffer()->isEnabled());
    EXPECT_EQ(solid.column("WettingTimes"), std::vector<float>(5, 0.0f));
    sensor.setWettingTimeEnabled(false);
    EXPECT_TRUE(solid.column("WettingTimes").empty());

    // The records survive a resampling notice with their values; a reset clears them.
    record->m_accumulated.data()[2] = true;
    sensor.notifyResampling(&solid.solid);
    EXPECT_EQ(recordOf(solid), record);
    EXPECT_TRUE(record->m_accumulated.data()[2]);
    EXPECT_EQ(sensor.getSamplingRelevanceMetric(*solid.cell), 1.0);
    sensor.reset();
    EXPECT_FALSE(record->m_accumulated.data()[2]);

    ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor.rigidSlot());
    EXPECT_EQ(recordOf(solid), nullptr);
    for (const char* name : { "Current", "Accumulated", "WettingTimes" })
        EXPECT_EQ(set.findBuffer(name), nullptr) << name;
    // Connected again, the solid takes the sensor as before.
    connectWetting(solid.solid, sensor);
    EXPECT_NE(recordOf(solid), nullptr);
}

TEST(WettingSensor, NoAxisMayBeScaledOnItsOwn)
{
    // A placed object (the force sensors too) answers 7: every axis scales alone. The wetting sensor reads its
    // solid's samples where they are, so a host must not offer it a scale of one axis.
    MeshSensor sensor;
    EXPECT_EQ(sensor.asymmetricScaleDimensionsBitmask(), 0);
}

TEST(WettingSensor, ASecondWettingSensorOnOneSolidIsRefused)
{
    SampledSolid solid(3);
    MeshSensor first;
    MeshSensor second;
    connectWetting(solid.solid, first);
    EXPECT_ANY_THROW(connectWetting(solid.solid, second));
    EXPECT_EQ(second.rigidSlot().size(), 0u);
    EXPECT_EQ(solid.cell->components().size(), 1u);
}

TEST(WettingSensor, BeforeInitialisationShowingTheWettingTimeLeavesTrackingAlone)
{
    MeshSensor sensor;
    sensor.setShowWetting(MeshSensor::WettingTime);
    EXPECT_FALSE(sensor.wettingTimeEnabled());
    sensor.setWettingTimeEnabled(true);
    sensor.setWettingTimeEnabled(false);
    EXPECT_EQ(sensor.wettingMode(), MeshSensor::WettingTime);
}

TEST(WettingSensor, AnUpdateWithoutABvhColliderChangesNothingAndClearsThePendingUpdate)
{
    SampledSolid solid(4);
    MeshSensor sensor;
    sensor.setWettingTimeEnabled(true);
    connectWetting(solid.solid, sensor);
    WetMapSamplingExtension* record = recordOf(solid);
    record->m_current.data()[1] = true;
    record->m_wettingTimes.data()[1] = 0.5f;
    ASSERT_TRUE(sensor.lazyUpdateRequired());
    sensor.update(nullptr, 0.04);
    EXPECT_TRUE(record->m_current.data()[1]);
    EXPECT_EQ(record->m_wettingTimes.data()[1], 0.5f);
    EXPECT_FALSE(sensor.lazyUpdateRequired());
    EXPECT_TRUE(solid.solid.m_colorsOutdated);
}

TEST(WettingSensor, ColouringPaintsTheShownWettingAndTheAutomaticRangeFollowsTheTimes)
{
    SampledSolid solid(3);
    MeshSensor sensor;
    sensor.setWettingTimeEnabled(true);
    connectWetting(solid.solid, sensor);
    sensor.update(nullptr, 0.0);
    WetMapSamplingExtension* record = recordOf(solid);
    record->m_current.data()[0] = true;
    record->m_accumulated.data()[0] = true;
    record->m_accumulated.data()[1] = true;
    record->m_wettingTimes.data()[0] = 0.2f;
    record->m_wettingTimes.data()[1] = 1.0f;
    record->m_wettingTimes.data()[2] = 0.6f;
    const Color32 own = solid.solid.color();
    const Color32 wet = sensor.wetColor();

    sensor.colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(solid.colors(), (std::vector<Color32> { wet, own, own }));
    sensor.setShowWetting(MeshSensor::AccumulatedWetting);
    sensor.colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(solid.colors(), (std::vector<Color32> { wet, wet, own }));

    sensor.setShowWetting(MeshSensor::WettingTime);
    solid.solid.m_colorsOutdated = false;
    sensor.colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(sensor.minColoringRange(), static_cast<double>(0.2f));
    EXPECT_EQ(sensor.midColoringRange(), static_cast<double>(0.6f));
    EXPECT_EQ(sensor.maxColoringRange(), 1.0);
    EXPECT_TRUE(solid.solid.m_colorsOutdated);
    const std::vector<Color32> colors = solid.colors();
    EXPECT_EQ(colors[0], sensor.minRangeColor());
    EXPECT_EQ(colors[1], sensor.maxRangeColor());
    // The same data again move no key.
    solid.solid.m_colorsOutdated = false;
    sensor.colorizeRigidParticles(&solid.solid);
    EXPECT_FALSE(solid.solid.m_colorsOutdated);
    EXPECT_EQ(sensor.getColorGradientLabel(), QStringLiteral("Wetting time"));
}

} // namespace
} // namespace Merix::Test
