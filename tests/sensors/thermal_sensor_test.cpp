// The thermal sensor: its operating modes on a solid's thermal boundary condition, its records' columns, the heat
// flux and heat transfer coefficient of the liquid next to each sample, the statistics, the time averages and the
// export of the samples.

#include "common/message_capture.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/thermal_sensor.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/units/unit_types.h"
#include "core/utility/math/sph_kernel.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <units.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Merix::Math::vec3f;
using Stats = ThermalSensor::ThermalStatistics;
using Mode = ThermalSensor::ColoringMode;
using SystemType = ThermoEnums::ThermodynamicSystemType;

constexpr float kNoThermalData = std::numeric_limits<float>::infinity();
constexpr double kThermalSpacing = 0.05;

std::map<std::string, float> thermalLogged(const ThermalSensor& sensor)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        values[name] = statistic.value().toFloat();
    return values;
}

/// A thermal sensor whose initialised state the test sets.
struct SettableThermalSensor : ThermalSensor
{
    using ThermalSensor::setInitializedFlag;
    using ThermalSensor::ThermalSensor;
};

bool columnEnabled(RigidParticleSubsampling* cell, const char* name)
{
    const auto* column = cell->particlesConst()->getTypedBuffer<float>(name, true);
    return column && column->isEnabled();
}

TEST(ThermalSensorObject, ANewSensorMeasuresHeatFluxAndColoursByIt)
{
    ThermalSensor sensor(nullptr);
    EXPECT_EQ(sensor.coloringMode(), Mode::HeatFluxBased);
    EXPECT_EQ(sensor.operatingMode(), ThermalSensor::HeatFlux);
    EXPECT_EQ(sensor.kernelWeightThreshold(), 0.21);
    EXPECT_FALSE(sensor.trackAvgTemperature() || sensor.trackAvgHeatFlux() || sensor.trackAvgHTC()
        || sensor.trackSurfaceNormal() || sensor.ignoreDryAreas());
    EXPECT_EQ(sensor.getColorGradientLabel().toStdString(), "Heat flux");
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit(Units::Types::WattsPerSquareMeter {}));
    EXPECT_EQ(sensor.getVisualizationPriority(), 4);
    EXPECT_EQ(sensor.scalarValueInputSlot().getLabel().toStdString(), "SensorPlaneTemperature");
    EXPECT_EQ(sensor.scalarValueInputSlot().numAllowedConnections(), 1);
    EXPECT_EQ(sensor.tensorFieldInputSlot().numAllowedConnections(), 2);

    sensor.setColoringMode(Mode::AvgHTCBased);
    EXPECT_EQ(sensor.getColorGradientLabel().toStdString(), "Time-avg. heat transfer coefficient");
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit(Units::Types::WattsPerSquareMeterKelvin {}));
    // Before initialisation the colouring switches no tracking on.
    EXPECT_FALSE(sensor.trackAvgHTC());
    sensor.setColoringMode(Mode::TemperatureBased);
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit(units::temperature::celsius {}));
}

TEST(ThermalSensorObject, TheOperatingModeFollowsTheSolidsBoundaryConditionWithItsColumnsAndColouring)
{
    struct Case
    {
        SystemType type;
        ThermalSensor::OperatingMode mode;
        bool heatFlux;
        bool solidTemperature;
        Mode coloring;
        bool warned;
    };
    const std::vector<Case> cases = {
        { SystemType::ConstantTemperature, ThermalSensor::HeatFlux, true, false, Mode::HeatFluxBased, false },
        { SystemType::ConstantHeatflux, ThermalSensor::Temperature, false, true, Mode::TemperatureBased, true },
        // Without a solid volume no conjugate sensing: the heat flux is measured.
        { SystemType::None, ThermalSensor::HeatFlux, true, false, Mode::HeatFluxBased, false },
    };
    for (const Case& c : cases) {
        SampledSolid solid(3);
        ThermalSensor sensor(nullptr);
        sensor.setObjectName(QStringLiteral("Probe"));
        sensor.addProperties();
        connectSolid(solid.solid, sensor);
        solid.solid.thermoSolver()->setThermodynamicSystemType(c.type);
        MessageCapture messages;
        sensor.updateOperatingMode();
        EXPECT_EQ(sensor.operatingMode(), c.mode) << static_cast<int>(c.type);
        EXPECT_EQ(columnEnabled(solid.cell, "heat_flux"), c.heatFlux);
        EXPECT_EQ(columnEnabled(solid.cell, "solid_temperature"), c.solidTemperature);
        EXPECT_TRUE(columnEnabled(solid.cell, "heat_transfer_coefficient"));
        EXPECT_EQ(sensor.coloringMode(), c.coloring);
        EXPECT_EQ(messages.contains(QtWarningMsg,
                      "\"Probe\" : Switched the coloring mode to 'temperature' to match the thermal boundary "
                      "condition of the connected rigid."),
            c.warned);
        const Properties::EnumInfo& values = sensor.propertyMetaInfo(QStringLiteral("coloringMode"))->m_EnumInfo;
        const bool fluxValues = c.mode != ThermalSensor::Temperature;
        EXPECT_EQ(values.m_DisabledEntries.count(1) == 0, fluxValues);
        EXPECT_EQ(values.m_DisabledEntries.count(4) == 0, fluxValues);
        EXPECT_EQ(values.m_DisabledEntries.count(0) == 0, !fluxValues);
        EXPECT_EQ(values.m_DisabledEntries.count(3) == 0, !fluxValues);
        EXPECT_EQ(sensor.quantityName(), fluxValues ? "HeatFlux" : "Temperature");
        sensor.rigidInputSlot().deleteAllConnections(false);
        EXPECT_EQ(solid.cell->findComponent<ThermoMapSamplingExtension>(), nullptr);
        EXPECT_EQ(sensor.connectedRigid(), nullptr);
        EXPECT_EQ(solid.solid.particleNormalUserCount(), 0);
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 0);
    }
}

TEST(ThermalSensorObject, AnUnobservableBoundaryConditionIsReportedAndKeepsTheMode)
{
    SampledSolid solid(2);
    ThermalSensor sensor(nullptr);
    connectSolid(solid.solid, sensor);
    // The solid's own setter refuses the type; the sensor must still cope with it.
    solid.solid.thermoSolver()->ThermoBaseSolver::setThermodynamicSystemType(SystemType::Isolated);
    MessageCapture messages;
    sensor.updateOperatingMode();
    EXPECT_TRUE(messages.contains(QtCriticalMsg,
        "None of the thermal system types of the connected solid object can be observed by the connected thermal "
        "sensor."));
    EXPECT_EQ(sensor.operatingMode(), ThermalSensor::HeatFlux);
    sensor.rigidInputSlot().deleteAllConnections(false);
}

TEST(ThermalSensorObject, TrackingFollowsWhatTheModeMeasuresAndTheAverageColouringNeverShowsADisabledColumn)
{
    SampledSolid solid(2);
    SettableThermalSensor sensor(nullptr);
    connectSolid(solid.solid, sensor);
    solid.solid.thermoSolver()->setThermodynamicSystemType(SystemType::ConstantTemperature);
    sensor.updateOperatingMode();
    ThermoMapSamplingExtension* record = solid.cell->findComponent<ThermoMapSamplingExtension>();
    ASSERT_NE(record, nullptr);

    // Before initialisation an average colouring can stand with its tracking off: the coefficient is shown.
    sensor.setColoringMode(Mode::AvgHeatFluxBased);
    EXPECT_FALSE(sensor.trackAvgHeatFlux());
    EXPECT_EQ(&sensor.visualizedData(record), &record->m_heatTransferCoefficient);

    sensor.setTrackAvgTemperature(true);
    EXPECT_FALSE(sensor.trackAvgTemperature()) << "the heat-flux mode measures no temperature";
    EXPECT_FALSE(columnEnabled(solid.cell, "avg_temperatures"));
    sensor.setTrackAvgHeatFlux(true);
    EXPECT_TRUE(columnEnabled(solid.cell, "avg_heat_flux"));
    EXPECT_EQ(&sensor.visualizedData(record), &record->m_avgHeatFlux);
    EXPECT_EQ(solid.column("avg_heat_flux"), std::vector<float>(2, 0.0f));

    sensor.setInitializedFlag(true);
    MessageCapture messages;
    sensor.setColoringMode(Mode::AvgHTCBased);
    EXPECT_TRUE(sensor.trackAvgHTC());
    EXPECT_TRUE(columnEnabled(solid.cell, "avg_htc"));
    EXPECT_TRUE(messages.contains(QtWarningMsg,
        "Automatically enabled property 'track avg. HTC' as this is required to visualize 'AvgHTC'. If you are not "
        "interested in it, then disable it again to improve the performance."));
    sensor.setTrackAvgHTC(false);
    EXPECT_EQ(sensor.coloringMode(), Mode::HeatTransferCoefficientBased);
    EXPECT_FALSE(columnEnabled(solid.cell, "avg_htc"));
    EXPECT_TRUE(messages.contains(QtWarningMsg,
        "Automatically set property 'coloring mode' to ' \"HeatTransferCoefficientBased\" ' because tracking of the "
        "averaged quantity has been switched off."));
    sensor.setInitializedFlag(false);
    sensor.rigidInputSlot().deleteAllConnections(false);
}

TEST(ThermalSensorObject, TheTemperatureModeUsesTheNormalsApartFromTheSurfaceNormalTracking)
{
    SampledSolid solid(2);
    ThermalSensor sensor(nullptr);
    connectSolid(solid.solid, sensor);
    solid.solid.thermoSolver()->setThermodynamicSystemType(SystemType::ConstantHeatflux);
    sensor.updateOperatingMode();
    EXPECT_EQ(solid.solid.particleNormalUserCount(), 1);
    sensor.setTrackSurfaceNormal(true);
    EXPECT_EQ(solid.solid.particleNormalUserCount(), 2);
    solid.solid.thermoSolver()->setThermodynamicSystemType(SystemType::ConstantTemperature);
    sensor.updateOperatingMode();
    EXPECT_EQ(solid.solid.particleNormalUserCount(), 1);
    solid.solid.thermoSolver()->setThermodynamicSystemType(SystemType::ConstantHeatflux);
    sensor.updateOperatingMode();
    sensor.rigidInputSlot().deleteAllConnections(false);
    EXPECT_EQ(solid.solid.particleNormalUserCount(), 0);
}

TEST(ThermoMapSamplingExtension, ColumnsFollowTheModeAndLeaveTheSolidsTemperatureShownWhenDestroyed)
{
    SampledSolid solid(3);
    RigidParticleSubsampling* cell = solid.cell;
    cell->particleSet().addUniqueBuffer<float>("temperature", false, nullptr, 20.0f);
    auto* record = static_cast<ThermoMapSamplingExtension*>(
        cell->addComponent(std::make_unique<ThermoMapSamplingExtension>(cell)));
    const std::vector<const char*> names = { "heat_flux", "heat_transfer_coefficient", "solid_temperature",
        "avg_heat_flux", "avg_htc", "avg_temperatures" };
    for (const char* name : names)
        EXPECT_EQ(columnEnabled(cell, name), std::string(name) == "heat_transfer_coefficient") << name;

    struct Case
    {
        int mode;
        bool temperature, flux, htc;
        std::vector<bool> wanted;
    };
    const std::vector<Case> cases = {
        { 1, false, false, false, { true, true, false, false, false, false } },
        { 1, true, true, true, { true, true, false, true, true, false } },
        { 0, true, true, false, { false, true, true, false, false, true } },
        { 2, true, true, true, { true, true, true, true, true, true } },
        { 0, false, false, true, { false, true, true, false, true, false } },
    };
    for (const Case& c : cases) {
        ThermoMapSamplingExtension::enableDisableBuffers(*cell, c.mode, c.temperature, c.flux, c.htc);
        for (std::size_t k = 0; k < names.size(); ++k)
            EXPECT_EQ(columnEnabled(cell, names[k]), c.wanted[k]) << c.mode << " " << names[k];
        const bool listed
            = (cell->particlesConst()->getTypedBuffer<float>("temperature")->flags() & BufferSet::kFlagParticleInfo)
            != 0;
        EXPECT_EQ(listed, c.mode != 0) << c.mode;
    }
    EXPECT_EQ(solid.column("solid_temperature"), std::vector<float>(3, kNoThermalData));

    // Mode 2: the reset marks the heat flux and the coefficient only.
    solid.fill("solid_temperature", { 1, 2, 3 });
    solid.fill("heat_flux", { 4, 5, 6 });
    solid.fill("heat_transfer_coefficient", { 7, 8, 9 });
    record->reset(1);
    EXPECT_EQ(solid.column("heat_flux"), (std::vector<float> { 4, kNoThermalData, 6 }));
    EXPECT_EQ(solid.column("heat_transfer_coefficient"), (std::vector<float> { 7, kNoThermalData, 9 }));
    EXPECT_EQ(solid.column("solid_temperature"), (std::vector<float> { 1, 2, 3 }));

    ThermoMapSamplingExtension::enableDisableBuffers(*cell, 1, false, false, false);
    cell->removeComponent<ThermoMapSamplingExtension>();
    for (const char* name : names)
        EXPECT_EQ(cell->particlesConst()->findBuffer(name), nullptr) << name;
    const auto* temperature = cell->particlesConst()->getTypedBuffer<float>("temperature");
    EXPECT_NE(temperature->flags() & BufferSet::kFlagParticleInfo, 0u);
    EXPECT_EQ(temperature->unit(), Units::Unit(units::temperature::celsius {}));
    // A cell without a record is left alone.
    ThermoMapSamplingExtension::enableDisableBuffers(*cell, 2, true, true, true);
    EXPECT_EQ(cell->particlesConst()->findBuffer("heat_flux"), nullptr);
}

TEST(ThermalAverages, TheRunningMeanIsTimeWeightedAndStartsAtTheLastKeyThatSwitchesTrackingOn)
{
    SampledSolid solid(1);
    RigidParticleSubsampling* cell = solid.cell;
    auto* record = static_cast<ThermoMapSamplingExtension*>(
        cell->addComponent(std::make_unique<ThermoMapSamplingExtension>(cell)));
    ThermoMapSamplingExtension::enableDisableBuffers(*cell, 1, false, true, false);
    struct Case
    {
        float average, current;
        double elapsed;
        float expected;
    };
    const std::vector<Case> cases = {
        { 10.0f, 20.0f, 3.0, 12.5f },
        { 10.0f, 20.0f, 0.0, 20.0f },
        { 10.0f, kNoThermalData, 3.0, 7.5f },
        { 10.0f, kNoThermalData, 0.0, 0.0f },
    };
    for (const Case& c : cases) {
        solid.fill("avg_heat_flux", { c.average });
        solid.fill("heat_flux", { c.current });
        updateAverageBuffer(record->m_avgHeatFlux, record->m_heatFlux, 0, c.elapsed, 1.0);
        EXPECT_EQ(solid.column("avg_heat_flux")[0], c.expected) << c.average << " " << c.current << " " << c.elapsed;
    }

    ThermalSensor sensor(nullptr);
    EXPECT_EQ(getStartTime(&sensor, QStringLiteral("trackAvgHeatFlux"), 5.0), 0.0);
    Keyframes* keys = KeyframeManager::getOrCreateKeyframes(&sensor);
    std::shared_ptr<KeySequence> sequence = keys->getOrCreateKeySequence(&sensor, QStringLiteral("trackAvgHeatFlux"));
    sequence->addKeyframe(std::make_shared<Keyframe>(2.0, QVariant(true), nullptr));
    EXPECT_EQ(getStartTime(&sensor, QStringLiteral("trackAvgHeatFlux"), 5.0), 2.0);
    EXPECT_EQ(getStartTime(&sensor, QStringLiteral("trackAvgHeatFlux"), 1.0), 0.0);
    EXPECT_EQ(getStartTime(&sensor, QStringLiteral("trackAvgHTC"), 5.0), 0.0);
    sequence->addKeyframe(std::make_shared<Keyframe>(4.0, QVariant(false), nullptr));
    EXPECT_EQ(getStartTime(&sensor, QStringLiteral("trackAvgHeatFlux"), 5.0), 0.0);
    KeyframeManager::removeAllKeyframes(&sensor);
}

TEST(ThermalStatistics, WeightedMeansExtremesAndTheCasesWithoutData)
{
    Stats s;
    s.addThermalStatsAtRelativePosition(10.0f, 2.0f, 1.0f, 0.5f, kNoThermalData);
    Stats other;
    other.addThermalStatsAtRelativePosition(40.0f, 4.0f, 3.0f, 0.25f, 30.0f);
    other.addThermalStatsAtRelativePosition(kNoThermalData, 100.0f, 1.0f, 1.0f, 100.0f);
    s += other;
    s.finalizeStatistics(false);
    EXPECT_EQ(s.minPrimary, 10.0f);
    EXPECT_EQ(s.maxPrimary, 40.0f);
    EXPECT_EQ(s.weightedPrimarySum, 32.5f);
    EXPECT_EQ(s.weightedHTCSum, 3.5f);
    // The third value's mean divides by every weight that has a primary value.
    EXPECT_EQ(s.weightedThirdSum, 22.5f);
    EXPECT_EQ(s.minThird, 30.0f);
    EXPECT_EQ(s.areaSum, 0.75f);

    Stats empty;
    empty.finalizeStatistics(false);
    for (float value :
        { empty.minPrimary, empty.maxPrimary, empty.minHTC, empty.maxHTC, empty.weightedPrimarySum, empty.areaSum })
        EXPECT_EQ(value, 0.0f);

    Stats weightless;
    weightless.addThermalStatsAtRelativePosition(10.0f, 2.0f, 0.0f, 0.5f, 5.0f);
    weightless.finalizeStatistics(false);
    EXPECT_EQ(weightless.weightedPrimarySum, 0.0f);
    EXPECT_EQ(weightless.weightedHTCSum, 0.0f);
    EXPECT_EQ(weightless.weightedThirdSum, 0.0f);
    EXPECT_EQ(weightless.minPrimary, 10.0f);
    EXPECT_EQ(weightless.areaSum, 0.5f);
}

TEST(ThermalMeasurement, TheHeatFluxConversionIsAParticlesVolumeOverASamplesArea)
{
    // Δl³ / Δs² in three dimensions, Δl² / Δs in two: the heat a particle's rate carries over the sample's area.
    auto solid = makeSolid(0.01, 7);
    for (bool noGap : { false, true }) {
        for (const auto& [dimension, expected] : { std::pair { ParticleSolver::ThreeDimensional, 0.08f },
                 std::pair { ParticleSolver::TwoDimensional, 0.04f } }) {
            PlacedLiquid liquid(0.02);
            liquid.setNoBoundaryGap(noGap);
            liquid.setSolverDimension(dimension);
            ThermalSensor sensor(nullptr);
            EXPECT_NEAR(sensor.computeHeatFlux(1.0f, firstCell(*solid), &liquid), expected, 1e-6f)
                << noGap << " " << static_cast<int>(dimension);
        }
    }
}

/// A thermal sensor on samples of a wall at `wallTemperature` (°C) with a liquid of `liquidTemperature` next to it.
struct ThermalWall : LiquidAndSolid<ThermalSensor>
{
    /// `noGap`: the liquid keeps no boundary gap and the wall's spacing follows it (half the liquid's).
    ThermalWall(const std::vector<vec3f>& samples, const std::vector<vec3f>& particles, SystemType type,
        double wallValue, float liquidTemperature, bool noGap = false)
        : LiquidAndSolid(kThermalSpacing, samples, particles, std::vector<float>(particles.size(), 0.0f))
    {
        if (noGap) {
            liquid.setNoBoundaryGap(true);
            ConnectionSlotInterface::connect_throw(
                &liquid.particleSpacingOutputSlot(), &wall->particleSpacingInputSlot());
            fill(cell(), samples);
        }
        liquid.setThermodynamicSystemType(SystemType::Closed);
        liquid.thermoSolverFluid()->setTemperature(liquidTemperature, true);
        liquid.place(particles, std::vector<float>(particles.size(), 0.0f));
        if (float* temperatures = liquid.thermoSolverFluid()->temperatures().data())
            std::fill(temperatures, temperatures + particles.size(), liquidTemperature);
        wall->thermoSolver()->setThermodynamicSystemType(type);
        if (type == SystemType::ConstantHeatflux)
            wall->thermoSolver()->setHeatFlux(wallValue, true);
        else
            wall->thermoSolver()->setTemperature(wallValue, true);
    }
    float h() const { return 1.0f / liquid.cubicSplineKernels().own().inverseSupportRadius(); }
};

/// The distance beyond the liquid's distance offset towards walls at which a particle lies at 0.15 h.
float wetDistance(const ThermalWall& wall)
{
    return wall.liquid.thermoSolverFluid()->getThermoModelImpl().distanceOffset() + 0.15f * wall.h();
}

TEST(ThermalMeasurement, OneParticleOverAColdWallGivesTheConductionFluxAndItsCoefficient)
{
    ThermalWall probe({ vec3f(0, 0, 0) }, {}, SystemType::ConstantTemperature, 20.0, 80.0f);
    const float d = wetDistance(probe);
    ThermalWall one({ vec3f(0, 0, 0) }, { vec3f(0, 0, d) }, SystemType::ConstantTemperature, 20.0, 80.0f);
    one.update();
    EXPECT_EQ(one.sensor.operatingMode(), ThermalSensor::HeatFlux);
    const ThermodynamicModelBase& model = one.liquid.thermoSolverFluid()->getThermoModelImpl();
    const Kernel::CubicSplineKernel& kernel = one.liquid.cubicSplineKernels().own();
    const float e = (d - model.distanceOffset()) * model.distanceScale();
    const float q = e * kernel.inverseSupportRadius();
    const double k = one.liquid.thermoSolverFluid()->thermalConductivity();
    const double gradient
        = Kernel::Smoothing::CubicSpline::shapeDerivative(q) * kernel.radiusAgnosticGradientCoefficient() / e;
    const ThermoSolverFluid& thermo = *one.liquid.thermoSolverFluid();
    const float* liquidScales = thermo.particleVolumeScaleFactors().data();
    const float own = one.cell()->volumeScales()[0];
    const float liquidScale = liquidScales ? liquidScales[0] : 1.0f;
    const float volume = thermo.applyFluidVolumeScaleFactor() ? 0.5f * (own + liquidScale) : own;
    // Δ³/Δ² (equal spacings) × the wall's effective conductivity × (T_wall − T_liquid) × kernel gradient × volume:
    // positive, the heat goes into the wall.
    const double flux = kThermalSpacing * model.effectiveConductivity(k, k, true) * (20.0 - 80.0) * gradient * volume;
    ASSERT_GT(flux, 0.0);
    EXPECT_NEAR(one.column("heat_flux")[0], flux, 1e-4 * flux);
    // ΔT = (80 − 20) / g with the wall gap g of half the wall's spacing.
    const double coefficient = flux / (60.0 / (0.5 * kThermalSpacing));
    EXPECT_NEAR(one.column("heat_transfer_coefficient")[0], coefficient, 1e-4 * coefficient);
    const auto values = thermalLogged(one.sensor);
    EXPECT_NEAR(values.at("Avg. Heat Flux"), flux, 1e-4 * flux);
    EXPECT_NEAR(values.at("Max. Heat Transfer Coefficient"), coefficient, 1e-4 * coefficient);
    EXPECT_EQ(values.at("Surface Area"), static_cast<float>(kThermalSpacing * kThermalSpacing));
    EXPECT_EQ(values.count("Avg. Temperature"), 0u) << "the heat-flux mode logs no temperature";
}

TEST(ThermalMeasurement, WithoutABoundaryGapAParticleConductsOnlyWithinTheKernelSupportOfItsDoubledDistance)
{
    // Without a gap the conduction doubles the particle's distance beyond the offset; within the pair radius that
    // distance can leave the kernel's support, where the particle still weighs in the near-wall temperature (the
    // threshold is lowered for it) but conducts nothing.
    struct Case
    {
        float distance; // liquid spacings
        bool conducts;
    };
    for (const Case& c : { Case { 0.75f, true }, Case { 1.6f, false } }) {
        const auto d = static_cast<float>(c.distance * kThermalSpacing);
        ThermalWall one({ vec3f(0, 0, 0) }, { vec3f(0, 0, d) }, SystemType::ConstantTemperature, 20.0, 80.0f, true);
        ASSERT_TRUE(one.wall->noBoundaryGap());
        one.sensor.setProperty("kernelWeightThreshold", 0.01);
        one.update();
        const ThermodynamicModelBase& model = one.liquid.thermoSolverFluid()->getThermoModelImpl();
        const Kernel::CubicSplineKernel& kernel = one.liquid.cubicSplineKernels().own();
        ASSERT_LT(d, one.liquid.neighborQueryRadiusPairwise(one.cell())) << "the pair is measured";
        const float e = (d - model.distanceOffset()) * model.distanceScale();
        const float q = e * kernel.inverseSupportRadius();
        ASSERT_EQ(q < 1.0f, c.conducts);
        const double k = one.liquid.thermoSolverFluid()->thermalConductivity();
        const double gradient = c.conducts
            ? Kernel::Smoothing::CubicSpline::shapeDerivative(q) * kernel.radiusAgnosticGradientCoefficient() / e
            : 0.0;
        const ThermoSolverFluid& thermo = *one.liquid.thermoSolverFluid();
        const float* liquidScales = thermo.particleVolumeScaleFactors().data();
        const float own = one.cell()->volumeScales()[0];
        const float volume = thermo.applyFluidVolumeScaleFactor() ? 0.5f * (own + liquidScales[0]) : own;
        // The sample's share of the boundary spacing (half the liquid's) and Δ³ / Δs².
        const double sampleSpacing = one.cell()->sampling()->getSpacing();
        const double share = std::pow(sampleSpacing / (0.5 * kThermalSpacing), 2);
        const double flux = std::pow(kThermalSpacing, 3) / (sampleSpacing * sampleSpacing)
            * model.effectiveConductivity(k, k, true) * (20.0 - 80.0) * gradient * volume * share;
        EXPECT_NEAR(one.column("heat_flux")[0], flux, 1e-4 * std::abs(flux) + 1e-9) << c.distance;
        EXPECT_EQ(one.column("heat_flux")[0] > 0.0f, c.conducts) << c.distance;
        // ΔT = (80 − 20) / g with the wall gap g of the wall's whole spacing.
        const double coefficient = flux / (60.0 / one.wall->spacing());
        EXPECT_NEAR(one.column("heat_transfer_coefficient")[0], coefficient, 1e-4 * std::abs(coefficient) + 1e-9);
    }
}

TEST(ThermalMeasurement, OnAWallImposingAHeatFluxTheWallTemperatureRisesAboveTheLiquidByTheDistanceTerm)
{
    ThermalWall probe({ vec3f(0, 0, 0) }, {}, SystemType::ConstantHeatflux, 1000.0, 30.0f);
    const float d = wetDistance(probe);
    ThermalWall one({ vec3f(0, 0, 0) }, { vec3f(0, 0, d) }, SystemType::ConstantHeatflux, 1000.0, 30.0f);
    one.update();
    ASSERT_EQ(one.sensor.operatingMode(), ThermalSensor::Temperature);
    const auto* normals = one.cell()->particlesConst()->getTypedBuffer<vec3f>("objectSpaceNormal", true);
    ASSERT_NE(normals, nullptr) << "the temperature mode is a normal user";
    const float y = std::abs(normals->typedData()[0].dot(vec3f(0, 0, -d)));
    const double k = one.liquid.thermoSolverFluid()->thermalConductivity();
    // One particle: R = d (1 - max(y - Δ_wall, 0) / Δ_liquid) / k, the wall at R q + T_liquid.
    const double resistance = d * (1.0 - std::max(y - kThermalSpacing, 0.0) / kThermalSpacing) / k;
    const double wall = resistance * 1000.0 + 30.0;
    ASSERT_GT(wall, 30.0);
    EXPECT_NEAR(one.column("solid_temperature")[0], wall, 1e-4 * wall);
    // Coefficient = q / ((T_liquid - T_wall) / g).
    const double coefficient = 1000.0 / ((30.0 - wall) / (0.5 * kThermalSpacing));
    EXPECT_NEAR(one.column("heat_transfer_coefficient")[0], coefficient, 1e-3 * std::abs(coefficient));
    const auto values = thermalLogged(one.sensor);
    EXPECT_NEAR(values.at("Max. Temperature"), wall, 1e-4 * wall);
    EXPECT_EQ(values.count("Avg. Heat Flux"), 0u);
    EXPECT_EQ(one.sensor.namesOfMeasuredValues().front(), "Temperature");
}

TEST(ThermalMeasurement, DrySamplesAndEqualTemperatures)
{
    struct Case
    {
        bool ignoreDry;
        float liquidTemperature;
        float distance;
        float flux, coefficient;
    };
    // A particle at 0.95 h weighs less than the threshold; one at the wall's temperature conducts nothing.
    const std::vector<Case> cases = {
        { false, 80.0f, 0.95f, 0.0f, 0.0f },
        { true, 80.0f, 0.95f, kNoThermalData, kNoThermalData },
        { false, 20.0f, 0.3f, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        ThermalWall probe({ vec3f(0, 0, 0) }, {}, SystemType::ConstantTemperature, 20.0, 80.0f);
        ThermalWall one({ vec3f(0, 0, 0) }, { vec3f(0, 0, c.distance * probe.h()) }, SystemType::ConstantTemperature,
            20.0, c.liquidTemperature);
        one.sensor.setIgnoreDryAreas(c.ignoreDry);
        one.update();
        EXPECT_EQ(one.column("heat_flux")[0], c.flux) << c.ignoreDry << " " << c.liquidTemperature;
        EXPECT_EQ(one.column("heat_transfer_coefficient")[0], c.coefficient) << c.ignoreDry;
    }
}

TEST(ThermalMeasurement, AKernelWeightEqualToTheThresholdIsDry)
{
    ThermalWall probe({ vec3f(0, 0, 0) }, {}, SystemType::ConstantTemperature, 20.0, 80.0f);
    ThermalWall one(
        { vec3f(0, 0, 0) }, { vec3f(0, 0, wetDistance(probe)) }, SystemType::ConstantTemperature, 20.0, 80.0f);
    const Kernel::CubicSplineKernel& kernel = one.liquid.cubicSplineKernels().own();
    const float weight = kernel.radiusAgnosticValueCoefficient() * Kernel::Smoothing::CubicSpline::shape(0.15f);
    one.sensor.setProperty("kernelWeightThreshold", static_cast<double>(weight));
    one.update();
    EXPECT_EQ(one.column("heat_flux")[0], 0.0f);
    one.sensor.setProperty("kernelWeightThreshold", static_cast<double>(weight) * 0.999);
    one.update();
    EXPECT_GT(one.column("heat_flux")[0], 0.0f);
}

TEST(ThermalMeasurement, WithoutThermalInteractionNothingIsMeasuredOrLogged)
{
    ThermalWall one({ vec3f(0, 0, 0) }, { vec3f(0, 0, 0.02f) }, SystemType::None, 20.0, 80.0f);
    one.update();
    EXPECT_EQ(one.column("heat_flux")[0], kNoThermalData);
    EXPECT_TRUE(thermalLogged(one.sensor).empty());
}

TEST(ThermalSensorExport, TheNamesFollowTheModeAndTheTableHoldsTheRequestedColumns)
{
    ThermalWall probe({ vec3f(0, 0, 0) }, {}, SystemType::ConstantTemperature, 20.0, 80.0f);
    ThermalWall one({ vec3f(0, 0, 0), vec3f(1, 0, 0) }, { vec3f(0, 0, wetDistance(probe)) },
        SystemType::ConstantTemperature, 20.0, 80.0f);
    EXPECT_EQ(one.sensor.namesOfMeasuredValues(),
        (std::vector<std::string> { "HeatFlux", "HeatTransferCoefficient", "FluidTemperature", "SurfaceArea" }));
    one.sensor.setTrackAvgHeatFlux(true);
    one.sensor.setTrackAvgHTC(true);
    one.sensor.setTrackSurfaceNormal(true);
    EXPECT_EQ(one.sensor.namesOfMeasuredValues(),
        (std::vector<std::string> { "HeatFlux", "HeatTransferCoefficient", "FluidTemperature", "SurfaceArea",
            "SurfaceNormal", "AvgHeatFlux", "AvgHeatTransferCoefficient" }));
    one.update();
    const std::unique_ptr<BufferSet> set = one.sensor.exportSampleDataToBufferSet(
        false, { "HeatFlux", "", "FluidTemperature", "SurfaceArea", "", "AvgHeatFlux", "AvgTemperature" });
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->findBuffer("HeatTransferCoefficient"), nullptr);
    EXPECT_EQ(set->findBuffer("AvgTemperature"), nullptr) << "not measured in the heat-flux mode";
    const float* flux = set->getTypedBuffer<float>("HeatFlux")->typedData();
    EXPECT_EQ(flux[0], one.column("heat_flux")[0]);
    EXPECT_EQ(flux[1], 0.0f) << "the dry sample";
    EXPECT_NEAR(set->getTypedBuffer<float>("FluidTemperature")->typedData()[0], 80.0f, 1e-4f);
    EXPECT_EQ(set->getTypedBuffer<float>("FluidTemperature")->typedData()[1], -273.15f);
    EXPECT_EQ(set->getTypedBuffer<float>("AvgHeatFlux")->typedData()[0], one.column("avg_heat_flux")[0]);
    EXPECT_GT(set->getTypedBuffer<float>("SurfaceArea")->typedData()[1], 0.0f);

    // Without thermal interaction there is nothing to export.
    one.wall->thermoSolver()->setThermodynamicSystemType(SystemType::None);
    EXPECT_EQ(one.sensor.exportSampleDataToBufferSet(false, { "HeatFlux" }), nullptr);
}

} // namespace
} // namespace Merix::Test
