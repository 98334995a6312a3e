#include "common/replay_mpi_backend.h"
#include "common/scene_time.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/sensors/sensor_plane.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "sensors/sensor_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

namespace {

using Merix::Core::FluidPropertySensor;
using Merix::Core::SensorPlanePropertyMapper;
using Merix::Core::SensorPlanePropertyStatistics;
using Merix::Core::StatisticMetaInfo;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Mapper = FluidPropertySensor::PropertyMapper;
using Options = FluidPropertySensor::FlowRateOptions;
namespace StatisticType = Merix::Core::StatisticType;

/// A solver of `velocities.size()` particles with "Velocity", "Pressure" and, when `temperature` is set, an
/// enabled "temperature" column.
struct Particles
{
    Particles(const std::vector<vec3f>& velocities, const std::vector<float>& pressures, bool temperature)
    {
        auto& set = solver.particleSet();
        auto* pressure = set.addUniqueBuffer<float>("Pressure", true);
        auto* heat = temperature ? set.addUniqueBuffer<float>("temperature", true) : nullptr;
        set.resize(velocities.size());
        auto* velocity = set.findBuffer("Velocity");
        for (std::size_t i = 0; i < velocities.size(); ++i) {
            static_cast<Merix::Core::BufferSet::TypedBuffer<vec3f>*>(velocity)->typedData()[i] = velocities[i];
            pressure->typedData()[i] = pressures[i];
            if (heat)
                heat->typedData()[i] = 20.0f + static_cast<float>(i);
        }
    }
    Merix::Test::TestParticleSolver solver;
};

class FluidPropertySensorTest : public ::testing::Test
{
protected:
    Merix::Core::SensorPlane* owner()
    {
        if (!m_owner)
            // Not initialised: a plane registers its component's statistics itself, and the tests register them.
            m_owner
                = fixture.add<Merix::Core::SensorPlane>(QStringLiteral("Sensor plane"), QStringLiteral("Plane"), false);
        return m_owner;
    }
    /// The mapper's value through its virtual query and through the component's switch; both must agree.
    float valueOf(const FluidPropertySensor& sensor, Mapper mapper, const Particles& particles, unsigned particle,
        const vec3f& position, const vec3f& normal)
    {
        const auto index = static_cast<std::uint32_t>(mapper);
        const float queried
            = sensor.m_mappers[index]->mappedParticleValue(&particles.solver, particle, position, normal);
        Merix::Core::SensorPlaneSample sample { position, normal,
            index == 0 ? sensor.flowRateMapper().surfaceVelocity(position) : vec3f(0.0f, 0.0f, 0.0f) };
        const float switched = sensor.mappedValue(
            index, Merix::Core::SensorPlaneParticleData::resolve(&particles.solver), particle, sample);
        EXPECT_EQ(queried, switched) << "mapper " << index;
        return queried;
    }

    Merix::Test::SensorScene fixture;
    Merix::Core::SensorPlane* m_owner = nullptr;
};

TEST_F(FluidPropertySensorTest, TenMappersInPropertyOrderWithTheFlowRateSettingsInItsMapper)
{
    FluidPropertySensor sensor(owner());
    ASSERT_EQ(sensor.m_mappers.size(), 10u);
    const std::vector<const std::type_info*> types { &typeid(Merix::Core::SensorPlaneFlowRateMapper),
        &typeid(Merix::Core::SensorPlaneVelocityMagnitudeMapper),
        &typeid(Merix::Core::SensorPlaneVelocityMagnitudeMapper),
        &typeid(Merix::Core::SensorPlaneVelocityMagnitudeMapper),
        &typeid(Merix::Core::SensorPlaneVelocityMagnitudeMapper), &typeid(Merix::Core::SensorPlaneDensityMapper),
        &typeid(Merix::Core::SensorPlanePressureMapper), &typeid(Merix::Core::SensorPlaneTemperatureMapper),
        &typeid(Merix::Core::SensorPlaneTangentialVelocityMapper),
        &typeid(Merix::Core::SensorPlaneNormalVelocityMapper) };
    const std::vector<QString> legends { "Flow rate", "Velocity", "Velocity x", "Velocity y", "Velocity z", "Density",
        "Pressure", "temperature", "Tangential vel", "Normal vel" };
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(typeid(*sensor.m_mappers[k]), *types[k]) << k;
        EXPECT_EQ(sensor.m_mappers[k]->legendLabel(), legends[k]) << k;
        EXPECT_EQ(sensor.m_mappers[k]->statistics().min, std::numeric_limits<double>::max());
        EXPECT_EQ(sensor.m_mappers[k]->statistics().max, std::numeric_limits<double>::lowest());
        EXPECT_EQ(sensor.m_mappers[k]->statistics().count, 0u);
    }
    EXPECT_EQ(sensor.m_propertyMapper, 0);
    EXPECT_TRUE(sensor.flowRateIsRelative());
    EXPECT_EQ(sensor.flowRateOptions(), Options::TwoSided_Diff);
    sensor.setFlowRateOptions(Options::OneSided);
    EXPECT_EQ(sensor.flowRateOptions(), Options::OneSided);
    EXPECT_EQ(sensor.flowRateMapper().flowRateOptions(), SensorPlanePropertyMapper::kOneSided);
    EXPECT_EQ(FluidPropertySensor::namesOfMeasuredValues(),
        (std::vector<std::string> { "FlowRate", "VelocityMagnitude", "VelocityX", "VelocityY", "VelocityZ", "Density",
            "Pressure", "Temperature", "TangentialVelocity", "NormalVelocity" }));
    EXPECT_EQ(sensor.m_mappers[0]->fluidProperty(), "Velocity");
    EXPECT_EQ(sensor.m_mappers[7]->fluidProperty(), "temperature");
}

TEST_F(FluidPropertySensorTest, TheSurfaceVelocityIsTheFramesMotionAtThePoint)
{
    FluidPropertySensor sensor(owner());
    EXPECT_EQ(sensor.pointVelocity(vec3d(3.0, -2.0, 1.0)), vec3d(0.0, 0.0, 0.0));
    sensor.m_angularVelocity = vec3d(0.0, 0.0, 1.0);
    EXPECT_EQ(sensor.pointVelocity(vec3d(1.0, 0.0, 0.0)), vec3d(0.0, 1.0, 0.0));
    sensor.m_angularVelocity = vec3d(0.0, 0.0, 0.0);
    sensor.m_scaleVelocity = vec3d(1.0, 1.0, 1.0);
    owner()->setPosition(vec3d(1.0, 1.0, 1.0));
    owner()->updateWorldTransform();
    EXPECT_EQ(sensor.pointVelocity(vec3d(2.0, 1.0, 1.0)), vec3d(1.0, 0.0, 0.0));
    // Without keyframes the owner does not move over a step.
    sensor.updatePropertiesBasedOnTimestep(0.1);
    EXPECT_EQ(sensor.pointVelocity(vec3d(2.0, 1.0, 1.0)), vec3d(0.0, 0.0, 0.0));
    FluidPropertySensor ownerless(nullptr);
    ownerless.updatePropertiesBasedOnTimestep(0.1);
}

TEST_F(FluidPropertySensorTest, TheOwnerCarriesTwentyNineStatistics)
{
    FluidPropertySensor sensor(owner());
    const std::size_t before = owner()->registeredStatistics().size();
    sensor.registerStatistics(owner());
    EXPECT_EQ(owner()->registeredStatistics().size() - before, 29u);
    EXPECT_NE(owner()->getBaseByIdentifier({ "Flow Rate", StatisticType::None() }), nullptr);
    EXPECT_NE(owner()->getBaseByIdentifier({ "Volume", StatisticType::Cumulative() }), nullptr);
    for (const char* name : { "Velocity", "Velocity X", "Velocity Y", "Velocity Z", "Density", "Pressure",
             "Temperature", "Tangential Velocity", "Normal Velocity" }) {
        EXPECT_NE(owner()->getBaseByIdentifier({ name, StatisticType::Minimum() }), nullptr) << name;
        EXPECT_NE(owner()->getBaseByIdentifier({ name, StatisticType::Maximum() }), nullptr) << name;
        EXPECT_NE(owner()->getBaseByIdentifier({ name, StatisticType::Average() }), nullptr) << name;
    }
}

TEST_F(FluidPropertySensorTest, TheFlowRateCountsTheFlowAgainstOrAlongTheNormalByItsOption)
{
    FluidPropertySensor sensor(owner());
    const Particles particles({ vec3f(0.0f, 0.0f, -2.0f), vec3f(0.0f, 0.0f, 2.0f) }, { 0.0f, 0.0f }, false);
    const vec3f normal(0.0f, 0.0f, 1.0f);
    struct Case
    {
        Options option;
        float against;
        float along;
    };
    sensor.setFlowRateIsRelative(false);
    for (const Case& c : { Case { Options::TwoSided_Diff, 2.0f, -2.0f }, Case { Options::TwoSided_Sum, 2.0f, 2.0f },
             Case { Options::OneSided, 2.0f, 0.0f }, Case { Options::OneSided_Flipped, 0.0f, 2.0f } }) {
        sensor.setFlowRateOptions(c.option);
        EXPECT_EQ(valueOf(sensor, Mapper::FlowRate, particles, 0, vec3f(0.0f, 0.0f, 0.0f), normal), c.against);
        EXPECT_EQ(valueOf(sensor, Mapper::FlowRate, particles, 1, vec3f(0.0f, 0.0f, 0.0f), normal), c.along);
    }
    // A sensor moving with the fluid sees no flow, whatever the option.
    sensor.setFlowRateIsRelative(true);
    sensor.m_linearVelocity = vec3d(0.0, 0.0, -2.0);
    for (Options option :
        { Options::TwoSided_Diff, Options::TwoSided_Sum, Options::OneSided, Options::OneSided_Flipped }) {
        sensor.setFlowRateOptions(option);
        EXPECT_EQ(valueOf(sensor, Mapper::FlowRate, particles, 0, vec3f(0.5f, 0.0f, 0.0f), normal), 0.0f);
    }
    EXPECT_EQ(sensor.m_mappers[0]->finalizeValueFactor(0.04f, nullptr), 0.04f);
}

TEST_F(FluidPropertySensorTest, VelocityPressureDensityAndTemperatureOfAParticle)
{
    FluidPropertySensor sensor(owner());
    const Particles particles({ vec3f(1.0f, 3.0f, 5.0f), vec3f(3.0f, 0.0f, 4.0f) }, { 50.0f, 7.0f }, true);
    const vec3f at(0.0f, 0.0f, 0.0f);
    const vec3f up(0.0f, 0.0f, 1.0f);
    const vec3f down(0.0f, 0.0f, -1.0f);
    EXPECT_EQ(valueOf(sensor, Mapper::VelocityY, particles, 0, at, up), 3.0f);
    EXPECT_EQ(valueOf(sensor, Mapper::VelocityX, particles, 0, at, up), 1.0f);
    EXPECT_EQ(valueOf(sensor, Mapper::VelocityZ, particles, 0, at, up), 5.0f);
    EXPECT_FLOAT_EQ(valueOf(sensor, Mapper::VelocityMagnitude, particles, 0, at, up), std::sqrt(35.0f));
    for (const vec3f& normal : { up, down }) {
        EXPECT_EQ(valueOf(sensor, Mapper::NormalVelocity, particles, 1, at, normal), 4.0f);
        EXPECT_EQ(valueOf(sensor, Mapper::TangentialVelocity, particles, 1, at, normal), 3.0f);
    }
    EXPECT_EQ(valueOf(sensor, Mapper::Pressure, particles, 0, at, up), 50.0f);
    EXPECT_EQ(valueOf(sensor, Mapper::Temperature, particles, 1, at, up), 21.0f);
    // The test solver is no liquid: no rest density.
    EXPECT_EQ(valueOf(sensor, Mapper::Density, particles, 0, at, up), 0.0f);
    const Particles cold({ vec3f(0.0f, 0.0f, 0.0f) }, { 1.0f }, false);
    EXPECT_EQ(valueOf(sensor, Mapper::Temperature, cold, 0, at, up), 0.0f);
    EXPECT_EQ(sensor.m_mappers[5]->mappedParticleValue(nullptr, 0, at, up), 0.0f);

    auto* liquid = dynamic_cast<Merix::Core::SphLiquidSolver*>(fixture.scene.createObject(
        QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Merix::Core::Constants::InitMode::New, 0));
    ASSERT_NE(liquid, nullptr);
    EXPECT_EQ(sensor.m_mappers[5]->mappedParticleValue(liquid, 0, at, up),
        static_cast<float>(liquid->getParticleRestDensity(0)));

    // A weighted sum of 50 over the weight 0.5 is 100; the density keeps its kernel sum.
    FluidPropertySensor::DensityPropertyResult result;
    result.weightSum = 0.5;
    EXPECT_EQ(50.0f * sensor.m_mappers[6]->finalizeValueFactor(1.0f, &result), 100.0f);
    EXPECT_EQ(900.0f * sensor.m_mappers[5]->finalizeValueFactor(1.0f, &result), 900.0f);
    EXPECT_EQ(sensor.m_mappers[1]->finalizeValueFactor(1.0f, &result), 2.0f);
}

TEST_F(FluidPropertySensorTest, TheVolumeIsTheFlowRateIntegratedOverTheRecordedSteps)
{
    FluidPropertySensor sensor(owner());
    sensor.registerStatistics(owner());
    const auto volume = [this] {
        const auto& sequence = owner()->statisticsRecorder()->sequence(
            StatisticMetaInfo::Identifier("Volume", StatisticType::Cumulative()));
        return sequence.m_data->values();
    };
    auto& flow = *sensor.m_mappers[0];
    flow.statistics().sum = 2.0;
    // The first logging, before anything is recorded, is dt times the flow rate.
    for (float time : { 0.1f, 0.2f, 0.3f }) {
        flow.logStatistics(time, 0.1, *owner()->statisticsRecorder());
        owner()->updateStatisticsHistory(*Merix::Test::simulatingAt(time));
        owner()->clearStatisticsSnapshot();
    }
    const std::vector<float> recorded = volume();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_FLOAT_EQ(recorded[0], 0.2f);
    EXPECT_FLOAT_EQ(recorded[1], 0.4f);
    EXPECT_FLOAT_EQ(recorded[2], 0.6f);
    // A step of zero length at a recorded time repeats that volume.
    flow.logStatistics(0.3f, 0.0, *owner()->statisticsRecorder());
    owner()->updateStatisticsHistory(*Merix::Test::simulatingAt(0.3));
    EXPECT_FLOAT_EQ(volume().back(), 0.6f);
}

TEST_F(FluidPropertySensorTest, StatisticsStayLocalOnOneWorkerAndCombineOverTwo)
{
    FluidPropertySensor sensor(owner());
    auto& own = sensor.m_mappers[0]->statistics();
    own = SensorPlanePropertyStatistics { 1.0, 3.0, 0.0, 4.0, 2 };
    sensor.mpiReduceStatistics();
    EXPECT_EQ(own.min, 1.0);
    EXPECT_EQ(own.sum, 4.0);
    EXPECT_EQ(own.count, 2u);

    std::vector<SensorPlanePropertyStatistics> other(10);
    other[0] = SensorPlanePropertyStatistics { 0.0, 2.0, 0.0, 2.0, 1 };
    Merix::Test::ReplayMpiBackend::Bytes bytes(other.size() * sizeof(SensorPlanePropertyStatistics));
    std::memcpy(bytes.data(), other.data(), bytes.size());
    Merix::Test::ReplayMpiBackend::Traffic traffic;
    traffic.inbox[1].push_back(bytes);
    {
        Merix::Test::ReplayMpiBackend::Installed backend(2, 0, &traffic);
        sensor.mpiReduceStatistics();
    }
    EXPECT_EQ(own.min, 0.0);
    EXPECT_EQ(own.max, 3.0);
    EXPECT_EQ(own.sum, 6.0);
    EXPECT_EQ(own.count, 3u);
    own.finalize();
    EXPECT_EQ(own.average, 2.0);
    // The other worker receives the combined records.
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    SensorPlanePropertyStatistics sent;
    std::memcpy(&sent, traffic.sent[0].bytes.data(), sizeof(sent));
    EXPECT_EQ(sent.count, 3u);
    // A mapper without samples on either worker ends at zero.
    auto& empty = sensor.m_mappers[3]->statistics();
    empty.finalize();
    EXPECT_EQ(empty.min, 0.0);
    EXPECT_EQ(empty.max, 0.0);
}

} // namespace
