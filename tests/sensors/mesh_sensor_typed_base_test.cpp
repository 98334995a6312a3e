// The typed base of the per-sample sensors: the per-cell records and their reset before every measurement, the
// answers to the solid's lazy sampling, the legend decision, the colouring notification, the teardown of a
// connection, and the per-chunk loop the passes run on.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_provider_impl.h"
#include "sensors/mesh_sensor_test_support.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

TEST(MeshSensorTypedBase, FlushMarksEveryCurrentForceAndKeepsTheMaxima)
{
    // 2500 samples are three chunks of the solid's cell.
    for (int threads : { 1, 4 }) {
        MaxThreadsGuard guard(threads);
        SampledSolid solid(2500);
        ASSERT_EQ(solid.chunks(), 3u);
        TestForceSensor sensor;
        connectSolid(solid.solid, sensor);
        solid.fill("CurrentForce", rampValues(2500));
        solid.fill("AccumulatedMaxForce", rampValues(2500, 1.0f));
        solid.fill("AccumulatedMaxShearStress", rampValues(2500, 2.0f));

        sensor.data()->flushCurrent();

        EXPECT_EQ(solid.column("CurrentForce"), std::vector<float>(2500, kUnmeasured)) << threads;
        EXPECT_EQ(solid.column("AccumulatedMaxForce"), rampValues(2500, 1.0f)) << threads;
        EXPECT_EQ(solid.column("AccumulatedMaxShearStress"), rampValues(2500, 2.0f)) << threads;
    }
}

TEST(MeshSensorTypedBase, TheFlushCanJoinACallersQueueAndRunsWithIt)
{
    MaxThreadsGuard guard(4);
    SampledSolid solid(2500);
    TestForceSensor sensor;
    connectSolid(solid.solid, sensor);
    solid.fill("CurrentForce", rampValues(2500));
    std::vector<float> before;
    std::vector<float> after;
    ParallelUtils::OpList<> list(4);
    list.addMaster([&] { before = solid.column("CurrentForce"); });
    sensor.data()->flushCurrent(list);
    list.addMaster([&] { after = solid.column("CurrentForce"); });
    EXPECT_EQ(solid.column("CurrentForce"), rampValues(2500)) << "nothing runs before the queue does";

    list.execute();
    EXPECT_EQ(before, rampValues(2500));
    EXPECT_EQ(after, std::vector<float>(2500, kUnmeasured));
}

TEST(MeshSensorTypedBase, FlushResetsTheCurrentValueOfEveryRecordType)
{
    {
        SampledSolid solid(5);
        TestHeightSensor sensor;
        connectSolid(solid.solid, sensor);
        solid.fill("CurrentHeight", rampValues(5));
        sensor.data()->flushCurrent();
        EXPECT_EQ(solid.column("CurrentHeight"), std::vector<float>(5, kUnmeasured));
    }
    {
        SampledSolid solid(5);
        TestYPlusSensor sensor;
        connectSolid(solid.solid, sensor);
        solid.fill("CurrentY+", rampValues(5));
        sensor.data()->flushCurrent();
        EXPECT_EQ(solid.column("CurrentY+"), std::vector<float>(5, kUnmeasured));
    }
}

TEST(MeshSensorTypedBase, TheThermalResetWritesTheHeatFluxOrElseTheSolidTemperature)
{
    struct Case
    {
        bool heatFlux;
        bool solidTemperature;
        bool heatFluxReset;
        bool solidTemperatureReset;
    };
    const std::vector<Case> cases = {
        { true, true, true, false },
        { true, false, true, false },
        { false, true, false, true },
        { false, false, false, false },
    };
    const std::vector<float> values = rampValues(4, 1.0f);
    const std::vector<float> marked(4, kUnmeasured);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.heatFlux) + std::to_string(c.solidTemperature);
        SampledSolid solid(4);
        TestThermalSensor sensor;
        connectSolid(solid.solid, sensor);
        for (const char* name : { "heat_transfer_coefficient", "avg_heat_flux", "avg_htc", "avg_temperatures" })
            solid.fill(name, values);
        if (c.heatFlux)
            solid.fill("heat_flux", values);
        if (c.solidTemperature)
            solid.fill("solid_temperature", values);

        sensor.data()->flushCurrent();

        EXPECT_EQ(solid.column("heat_transfer_coefficient"), marked) << what;
        if (c.heatFlux) {
            EXPECT_EQ(solid.column("heat_flux"), c.heatFluxReset ? marked : values) << what;
        }
        if (c.solidTemperature) {
            EXPECT_EQ(solid.column("solid_temperature"), c.solidTemperatureReset ? marked : values) << what;
        }
        for (const char* name : { "avg_heat_flux", "avg_htc", "avg_temperatures" })
            EXPECT_EQ(solid.column(name), values) << what << " " << name;
    }
}

TEST(MeshSensorTypedBase, RecordsStartUnmeasuredWithTheirColumnsDisabledAsTheSensorsNeed)
{
    SampledSolid solid(3);
    solid.cell->addComponent(std::make_unique<ThermoMapSamplingExtension>(solid.cell));
    solid.cell->addComponent(std::make_unique<ForceMapSamplingExtension>(solid.cell));
    const BufferSet& set = *solid.cell->particles();
    struct Case
    {
        const char* name;
        bool enabled;
        std::uint32_t flags;
    };
    const std::vector<Case> cases = {
        { "CurrentForce", true, 0u },
        { "AccumulatedMaxForce", false, BufferSet::kFlagReordered | ForceMapSamplingExtension::kFlagAccumulatedMaxima },
        { "AccumulatedMaxShearStress", false,
            BufferSet::kFlagReordered | ForceMapSamplingExtension::kFlagAccumulatedMaxima },
        { "heat_flux", false, BufferSet::kFlagReordered | BufferSet::kFlagParticleInfo },
        { "heat_transfer_coefficient", true, BufferSet::kFlagReordered },
        { "solid_temperature", false, BufferSet::kFlagParticleInfo },
        { "avg_heat_flux", false, ThermoMapSamplingExtension::kFlagAverages },
        { "avg_htc", false, ThermoMapSamplingExtension::kFlagAverages },
        { "avg_temperatures", false, ThermoMapSamplingExtension::kFlagAverages },
    };
    for (const Case& c : cases) {
        const BufferSet::AbstractBuffer* column = set.findBuffer(c.name);
        ASSERT_NE(column, nullptr) << c.name;
        EXPECT_EQ(column->isEnabled(), c.enabled) << c.name;
        EXPECT_EQ(column->flags(), c.flags) << c.name;
    }
    EXPECT_EQ(solid.column("CurrentForce"), std::vector<float>(3, kUnmeasured));
    EXPECT_EQ(solid.column("heat_transfer_coefficient"), std::vector<float>(3, kUnmeasured));
    EXPECT_FALSE(solid.cell->findComponent<ForceMapSamplingExtension>()->hasAccumulatedData);

    // Removed records take their columns along.
    solid.cell->removeComponent<ThermoMapSamplingExtension>();
    solid.cell->removeComponent<ForceMapSamplingExtension>();
    for (const Case& c : cases)
        EXPECT_EQ(set.findBuffer(c.name), nullptr) << c.name;
}

TEST(MeshSensorTypedBase, AYPlusSensorCanBeConnectedAgainAfterItsSolidWasSeparated)
{
    SampledSolid solid(3);
    TestYPlusSensor sensor;
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_THROW(connectSolid(solid.solid, sensor)) << round;
        EXPECT_EQ(solid.column("CurrentY+"), std::vector<float>(3, kUnmeasured)) << round;
        ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot());
        EXPECT_EQ(solid.cell->particles()->findBuffer("CurrentY+"), nullptr) << round;
    }
}

TEST(MeshSensorTypedBase, ACellWithoutARecordIsPassedOverByTheFlushAndTheColouring)
{
    SampledSolid solid(4);
    TestForceSensor sensor;
    connectSolid(solid.solid, sensor);
    solid.cell->removeComponent<ForceMapSamplingExtension>();
    const std::vector<Color32> before = solid.colors();

    sensor.data()->flushCurrent();
    // The lazy update would need a scene; the flag goes with a failing attempt first.
    MessageCapture quiet;
    try {
        sensor.prepareLazyAccess();
    } catch (const std::runtime_error&) { }
    sensor.colorizeRigidParticles(&solid.solid);
    EXPECT_EQ(solid.colors(), before);
}

TEST(MeshSensorTypedBase, ACellStaysSampledOnlyWhenGeneratedAndHoldingData)
{
    struct Case
    {
        bool record;
        bool hasData;
        bool generated;
        double metric;
    };
    const std::vector<Case> cases = {
        { false, false, true, 1.0 },
        { true, false, false, 1.0 },
        { true, true, false, 1.0 },
        { true, false, true, 1.0 },
        { true, true, true, 0.0 },
    };
    SampledSolid solid(2);
    for (bool connected : { false, true }) {
        TestForceSensor sensor;
        if (connected)
            connectSolid(solid.solid, sensor);
        for (const Case& c : cases) {
            RigidParticleSubsampling cell(&solid.solid);
            if (c.record) {
                auto* record = static_cast<ForceMapSamplingExtension*>(
                    cell.addComponent(std::make_unique<ForceMapSamplingExtension>(&cell)));
                record->hasAccumulatedData = c.hasData;
            }
            cell.setGenerated(c.generated);
            const RigidResamplingListener& listener = sensor;
            EXPECT_EQ(listener.getSamplingRelevanceMetric(cell), c.metric)
                << connected << c.record << c.hasData << c.generated;
        }
    }
}

TEST(MeshSensorTypedBase, NoSensorFollowsAdaptiveSampling)
{
    TestForceSensor force;
    TestHeightSensor height;
    TestThermalSensor thermal;
    TestYPlusSensor yPlus;
    for (const RigidResamplingListener* listener :
        std::vector<const RigidResamplingListener*> { &force, &height, &thermal, &yPlus }) {
        EXPECT_FALSE(listener->supportsAdaptiveSampling());
        EXPECT_TRUE(listener->supportsLazySampling());
    }
}

/// A sensor with a solid and a fluid whose last update found the range [0, 1].
struct LegendSetup
{
    LegendSetup()
        : solid(2)
        , fluid(0.1)
    {
        ConnectionSlotInterface::connect_throw(&fluid.particlesOutput(), &sensor.particlesInputSlot());
        connectSolid(solid.solid, sensor);
    }

    SampledSolid solid;
    ParticleCloud fluid;
    TestForceSensor sensor;
};

TEST(MeshSensorTypedBase, TheLegendShowsDynamicallyOnlyWhenEveryConditionHolds)
{
    struct Case
    {
        const char* what;
        std::function<void(LegendSetup&)> change;
        bool shown;
    };
    const auto range = [](float minimum, float maximum) {
        return [minimum, maximum](LegendSetup& s) {
            s.sensor.data()->minValue = minimum;
            s.sensor.data()->maxValue = maximum;
        };
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        { "all conditions", range(0.0f, 1.0f), true },
        { "right after connecting", {}, false },
        { "one value only", range(2.0f, 2.0f), false },
        { "NaN range", range(0.0f, nan), false },
        { "hidden sensor",
            [&](LegendSetup& s) {
                range(0.0f, 1.0f)(s);
                s.sensor.setRenderMode(Spatial::RenderMode::invisible);
            },
            false },
        { "one colour key",
            [&](LegendSetup& s) {
                range(0.0f, 1.0f)(s);
                s.sensor.mapper().m_keys.resize(1, s.sensor.mapper().m_keys.front());
            },
            false },
        { "hidden solid",
            [&](LegendSetup& s) {
                range(0.0f, 1.0f)(s);
                s.solid.solid.setRenderMode(Spatial::RenderMode::invisible);
            },
            false },
        { "no fluid",
            [&](LegendSetup& s) {
                range(0.0f, 1.0f)(s);
                ConnectionSlotInterface::disconnect(&s.fluid.particlesOutput(), &s.sensor.particlesInputSlot());
            },
            false },
        { "no solid",
            [](LegendSetup& s) {
                ConnectionSlotInterface::disconnect(
                    &s.solid.solid.triangleMeshOutputSlot(), &s.sensor.rigidInputSlot());
            },
            false },
    };
    for (const Case& c : cases) {
        LegendSetup setup;
        ASSERT_EQ(setup.sensor.colorGradientVisibility(), Object::ShowColorGradient::Dynamically);
        if (c.change)
            c.change(setup);
        EXPECT_EQ(setup.sensor.showColorGradient(), c.shown) << c.what;
    }

    TestForceSensor alone;
    alone.setColorGradientVisibility(Object::ShowColorGradient::Always);
    EXPECT_TRUE(alone.showColorGradient());
    LegendSetup never;
    range(0.0f, 1.0f)(never);
    never.sensor.setColorGradientVisibility(Object::ShowColorGradient::Never);
    EXPECT_FALSE(never.sensor.showColorGradient());
}

TEST(MeshSensorTypedBase, AColouringChangeMarksTheStatisticsAndTheConnectedSolid)
{
    TestForceSensor alone;
    alone.onColoringChanged();
    EXPECT_TRUE(alone.isStatisticsChanged());

    SampledSolid solid(2);
    TestForceSensor sensor;
    connectSolid(solid.solid, sensor);
    solid.solid.m_colorsOutdated = false;
    sensor.onColoringChanged();
    EXPECT_TRUE(sensor.isStatisticsChanged());
    EXPECT_TRUE(solid.solid.m_colorsOutdated);
}

TEST(MeshSensorTypedBase, ConnectingKeepsMapDataAndRecordsThatTheSeparationOrTheSensorsEndRemoves)
{
    SampledSolid solid(3);
    {
        TestForceSensor sensor;
        connectSolid(solid.solid, sensor);
        ASSERT_NE(sensor.data(), nullptr);
        EXPECT_EQ(sensor.data()->rigid, &solid.solid);
        EXPECT_EQ(sensor.data()->minValue, 0.0f);
        EXPECT_EQ(sensor.data()->maxValue, 0.0f);
        EXPECT_EQ(solid.solid.resamplingListeners().size(), 1u);
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 1);
        EXPECT_NE(solid.cell->findComponent<ForceMapSamplingExtension>(), nullptr);
    }
    // The destroyed sensor left the solid as it found it.
    EXPECT_TRUE(solid.solid.resamplingListeners().empty());
    EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 0);
    EXPECT_EQ(solid.cell->findComponent<ForceMapSamplingExtension>(), nullptr);
    EXPECT_EQ(solid.cell->particles()->findBuffer("CurrentForce"), nullptr);

    TestForceSensor sensor;
    connectSolid(solid.solid, sensor);
    ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot());
    EXPECT_EQ(sensor.data(), nullptr);
    EXPECT_EQ(sensor.connectedRigid(), nullptr);
    EXPECT_TRUE(solid.solid.resamplingListeners().empty());
}

TEST(ParticleMapper, QueuesOneChunkLoopAndABarrierOrNothingWithoutChunks)
{
    MaxThreadsGuard guard(1);
    ParticleCloud cloud(0.1, 3);
    std::vector<Math::vec3f> positions(8, Math::vec3f(0.0f, 0.0f, 0.0f));
    cloud.setPositions(positions);
    ASSERT_EQ(cloud.getNumParticleChunks(), 3u);

    std::vector<std::pair<std::size_t, std::size_t>> visits;
    ParallelUtils::OpList<> list(1);
    ParticleProvider::ParticleMapper::addOp(
        list, cloud, [&visits](std::size_t chunkBegin, std::size_t i) { visits.emplace_back(chunkBegin, i); },
        [](const ParticleProvider::ParticleChunk& chunk) { return chunk.begin; },
        ParallelUtils::ScheduleHints::dynamic(1));
    EXPECT_EQ(list.getNumPerThreadOperations(), 2u);
    list.execute();
    const std::vector<std::pair<std::size_t, std::size_t>> expected
        = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 3, 3 }, { 3, 4 }, { 3, 5 }, { 6, 6 }, { 6, 7 } };
    EXPECT_EQ(visits, expected);

    ParticleCloud empty(0.1, 3);
    ParallelUtils::OpList<> none(1);
    ParticleProvider::ParticleMapper::addOp(
        none, empty, [](int, std::size_t) { FAIL(); }, [](const ParticleProvider::ParticleChunk&) { return 0; },
        ParallelUtils::ScheduleHints::dynamic(1));
    EXPECT_EQ(none.getNumPerThreadOperations(), 0u);
}

TEST(ParticleMapper, AFailingChunkReachesTheCallerOfTheList)
{
    MaxThreadsGuard guard(4);
    ParticleCloud cloud(0.1, 2);
    cloud.setPositions(std::vector<Math::vec3f>(10, Math::vec3f(0.0f, 0.0f, 0.0f)));
    ParallelUtils::OpList<> list(4);
    ParticleProvider::ParticleMapper::addOp(
        list, cloud,
        [](std::size_t, std::size_t i) {
            if (i == 7)
                throw std::runtime_error("sample 7");
        },
        [](const ParticleProvider::ParticleChunk& chunk) { return chunk.begin; },
        ParallelUtils::ScheduleHints::dynamic(1));
    EXPECT_THROW(list.execute(), std::runtime_error);
}

} // namespace
} // namespace Merix::Test
