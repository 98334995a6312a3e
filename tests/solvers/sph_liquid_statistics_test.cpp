// The statistics every liquid reports: the seventeen items and their order, and the values one step logs, also
// for a liquid without particles or with every particle awaiting deletion.

#include "common/max_threads_guard.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using LiquidItem = SphLiquidSolver::LiquidStatistic;

namespace {

/// A liquid of spacing 0.1 (mass 0.998…) whose particles the test places, statistics registered.
class StatisticsLiquid : public SphLiquidSolver
{
public:
    StatisticsLiquid()
    {
        setSpacing(0.1);
        setMass();
        addSimulationBuffers();
        registerStatistics();
    }
    void resize(std::size_t n)
    {
        resizeParticlesVector(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            m_flags[i] = 0;
            m_velocities[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_accelerations[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_densities[i] = 1000.0f;
            m_pressures[i] = 0.0f;
        }
    }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    vec3f& velocity(std::size_t i) { return m_velocities[i]; }
    vec3f& acceleration(std::size_t i) { return m_accelerations[i]; }
    float& density(std::size_t i) { return m_densities[i]; }
    float& pressure(std::size_t i) { return m_pressures[i]; }
    void setColumnEnabled(const char* name, bool on) { m_particles.setBufferEnabled(m_particles.findBuffer(name), on); }
    float* temperatures() { return m_thermoSolver->temperatures().data(); }
    ThermoBaseSolver& thermo() { return *m_thermoSolver; }

    /// The latest value of component `component` of an item; NaN when nothing was logged.
    float logged(LiquidItem item, std::size_t component = 0) const
    {
        const StatisticRegisterItemBase* registered = liquidStatistic(item);
        const auto& snapshot = registered->statisticsSnapshot();
        const auto found = snapshot.find(registered->displayNames().at(component));
        return found == snapshot.end() ? std::numeric_limits<float>::quiet_NaN() : found->second.value().toFloat();
    }
    bool wasLogged(LiquidItem item) const { return !liquidStatistic(item)->statisticsSnapshot().empty(); }
    void clearLogs()
    {
        for (std::size_t k = 0; k < kLiquidStatisticCount; ++k)
            liquidStatistic(static_cast<LiquidItem>(k))->clearSnapshot();
    }
};

} // namespace

TEST(SphLiquidStatistics, TheSeventeenItemsAreRegisteredInDisplayOrderAfterTheSolvers)
{
    StatisticsLiquid liquid;
    using R = ReductionTypeNamespace::ReductionType;
    struct Expected
    {
        const char* name;
        R reduction;
        int rank;
        bool granular;
    };
    const Expected expected[] = {
        { "Pressure", R::Minimum, 1, true },
        { "Pressure", R::Maximum, 2, true },
        { "Pressure", R::Average, 3, true },
        { "Density", R::Minimum, 4, true },
        { "Density", R::Maximum, 5, true },
        { "Density", R::Average, 6, false },
        { "Velocity", R::Minimum, 7, false },
        { "Velocity", R::Maximum, 8, false },
        { "Kinetic Energy", R::Sum, 1000, false },
        { "Momentum", R::Sum, 1000, false },
        { "Acceleration", R::Maximum, 1000, false },
        { "Temperature", R::Minimum, 1000, false },
        { "Temperature", R::Maximum, 1000, false },
        { "Temperature", R::Average, 1000, false },
        { "Heat Content", R::Sum, 1000, false },
        { "CFL Time Step", R::Minimum, 1000, false },
        { "Number of Particles Deleted by Solver", R::Cumulative, 1000, true },
    };
    const std::vector<const StatisticRegisterItemBase*> registered = liquid.registeredStatistics();
    const auto at = [&registered](const StatisticRegisterItemBase* item) {
        return static_cast<std::size_t>(std::find(registered.begin(), registered.end(), item) - registered.begin());
    };
    const std::size_t first = at(liquid.liquidStatistic(LiquidItem::kPressureMinimum));
    ASSERT_LE(first + std::size(expected), registered.size());
    for (const StatisticRegisterItemBase* solverItem : liquid.statisticItems())
        EXPECT_LT(at(solverItem), first);
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        const StatisticRegisterItemBase* item = registered[first + k];
        EXPECT_EQ(item, liquid.liquidStatistic(static_cast<LiquidItem>(k))) << k;
        EXPECT_EQ(item->quantityName(), expected[k].name) << k;
        EXPECT_EQ(item->reductionTypeInfo().reductionType(), expected[k].reduction) << k;
        const StatisticMetaInfo& meta = *item->metaInfos().front();
        EXPECT_EQ(meta.m_rank, expected[k].rank) << k;
        EXPECT_EQ((meta.m_msgTypes & StatisticMetaInfo::MsgGranularStatistic) != 0, expected[k].granular) << k;
    }
    const StatisticRegisterItemBase* momentum = liquid.liquidStatistic(SphLiquidSolver::kMomentum);
    EXPECT_TRUE(momentum->logNorm());
    EXPECT_EQ(momentum->metaInfos().size(), 4u);
    EXPECT_NE(momentum->metaInfos().front()->m_msgTypes & StatisticMetaInfo::MsgAdvanced, 0u);
}

TEST(SphLiquidStatistics, AStepLogsExtremesAveragesEnergyAndMomentumOfTheCountedParticles)
{
    StatisticsLiquid liquid;
    liquid.resize(4);
    const vec3f velocities[]
        = { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, -2.0f, 0.0f), vec3f(0.0f, 0.0f, 3.0f), vec3f(50.0f, 50.0f, 50.0f) };
    const float densities[] = { 990.0f, 1000.0f, 1010.0f, 5000.0f };
    const float pressures[] = { -5.0f, 10.0f, 25.0f, 1e9f };
    for (std::size_t i = 0; i < 4; ++i) {
        liquid.velocity(i) = velocities[i];
        liquid.density(i) = densities[i];
        liquid.pressure(i) = pressures[i];
        liquid.acceleration(i) = vec3f(0.0f, static_cast<float>(i), 0.0f);
    }
    liquid.acceleration(1) = vec3f(3.0f, 4.0f, 0.0f);
    // Particle 3 awaits deletion and counts for nothing.
    liquid.flag(3) = 1;
    liquid.flag(2) = 0x02;
    liquid.computeStatistics();

    const double m = liquid.mass();
    EXPECT_EQ(liquid.logged(LiquidItem::kPressureMinimum), -5.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kPressureMaximum), 25.0f);
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kPressureAverage), 10.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kDensityMinimum), 990.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kDensityMaximum), 1010.0f);
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kDensityAverage), 1000.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kSpeedMinimum), 1.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kSpeedMaximum), 3.0f);
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kKineticEnergy), static_cast<float>(0.5 * m * (1.0 + 4.0 + 9.0)));
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kMomentum, 0), static_cast<float>(m * 1.0));
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kMomentum, 1), static_cast<float>(m * -2.0));
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kMomentum, 2), static_cast<float>(m * 3.0));
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kMomentum, 3), static_cast<float>(m * std::sqrt(14.0)));
    EXPECT_EQ(liquid.logged(LiquidItem::kAccelerationMaximum), 5.0f);
    // The running values the time-step limits read.
    EXPECT_EQ(liquid.maxVelocity(), 3.0);
    EXPECT_EQ(liquid.maxAcceleration(), 5.0);
    EXPECT_EQ(liquid.averageDensity(), 1000.0);
    // Without thermodynamics no temperature is logged; the time-step and deletion items are not this pass's.
    for (const LiquidItem item :
        { LiquidItem::kTemperatureMinimum, LiquidItem::kTemperatureMaximum, LiquidItem::kTemperatureAverage,
            LiquidItem::kHeatContent, LiquidItem::kCflTimeStep, LiquidItem::kDeletedBySolver })
        EXPECT_FALSE(liquid.wasLogged(item)) << item;
}

TEST(SphLiquidStatistics, ManyThreadsFindTheSameExtremesAsOne)
{
    StatisticsLiquid liquid;
    const std::size_t n = 20000;
    liquid.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = static_cast<float>((i * 7919) % n);
        liquid.density(i) = 900.0f + 0.01f * x;
        liquid.pressure(i) = x - 5000.0f;
        liquid.velocity(i) = vec3f(0.0f, 0.001f * x, 0.0f);
    }
    std::vector<float> one;
    std::vector<float> many;
    for (const int threads : { 1, 6 }) {
        const MaxThreadsGuard guard(threads);
        liquid.clearLogs();
        liquid.computeStatistics();
        std::vector<float>& values = threads == 1 ? one : many;
        for (const LiquidItem item : { LiquidItem::kPressureMinimum, LiquidItem::kPressureMaximum,
                 LiquidItem::kDensityMinimum, LiquidItem::kDensityMaximum, LiquidItem::kSpeedMinimum,
                 LiquidItem::kSpeedMaximum, LiquidItem::kDensityAverage, LiquidItem::kKineticEnergy })
            values.push_back(liquid.logged(item));
    }
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(one[k], many[k]) << k;
    EXPECT_FLOAT_EQ(one[6], many[6]);
    EXPECT_FLOAT_EQ(one[7], many[7]);
    EXPECT_EQ(one[0], -5000.0f);
    EXPECT_EQ(one[5], 0.001f * static_cast<float>(n - 1));
}

TEST(SphLiquidStatistics, AnEmptyLiquidLogsRestDensityAndZeros)
{
    StatisticsLiquid liquid;
    liquid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    liquid.thermo().setTemperature(30.0, false);
    liquid.setMinMaxVelocity(4.0, 7.0);
    liquid.setMaxAcceleration(9.0);
    liquid.computeStatistics();

    const float rest = static_cast<float>(liquid.restDensity());
    for (const LiquidItem item :
        { LiquidItem::kDensityMinimum, LiquidItem::kDensityMaximum, LiquidItem::kDensityAverage })
        EXPECT_EQ(liquid.logged(item), rest) << item;
    for (const LiquidItem item : { LiquidItem::kPressureMinimum, LiquidItem::kPressureMaximum,
             LiquidItem::kPressureAverage, LiquidItem::kSpeedMinimum, LiquidItem::kSpeedMaximum,
             LiquidItem::kKineticEnergy, LiquidItem::kAccelerationMaximum, LiquidItem::kHeatContent })
        EXPECT_EQ(liquid.logged(item), 0.0f) << item;
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(liquid.logged(LiquidItem::kMomentum, k), 0.0f) << k;
    for (const LiquidItem item :
        { LiquidItem::kTemperatureMinimum, LiquidItem::kTemperatureMaximum, LiquidItem::kTemperatureAverage })
        EXPECT_EQ(liquid.logged(item), 30.0f) << item;
    EXPECT_EQ(liquid.maxVelocity(), 0.0);
    EXPECT_EQ(liquid.maxAcceleration(), 0.0);
}

TEST(SphLiquidStatistics, ParticlesAllAwaitingDeletionLogFiniteExtremesAndZeroAverages)
{
    StatisticsLiquid liquid;
    liquid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    liquid.thermo().setTemperature(30.0, false);
    liquid.resize(3);
    liquid.setColumnEnabled("temperature", true);
    for (std::size_t i = 0; i < 3; ++i) {
        liquid.flag(i) = 1;
        liquid.velocity(i) = vec3f(9.0f, 9.0f, 9.0f);
        liquid.temperatures()[i] = 80.0f;
    }
    liquid.computeStatistics();

    const float rest = static_cast<float>(liquid.restDensity());
    EXPECT_EQ(liquid.logged(LiquidItem::kDensityMinimum), rest);
    EXPECT_EQ(liquid.logged(LiquidItem::kDensityMaximum), rest);
    EXPECT_EQ(liquid.logged(LiquidItem::kTemperatureMinimum), 30.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kTemperatureMaximum), 30.0f);
    for (const LiquidItem item : { LiquidItem::kDensityAverage, LiquidItem::kPressureAverage,
             LiquidItem::kTemperatureAverage, LiquidItem::kPressureMinimum, LiquidItem::kPressureMaximum,
             LiquidItem::kSpeedMinimum, LiquidItem::kSpeedMaximum, LiquidItem::kKineticEnergy,
             LiquidItem::kAccelerationMaximum, LiquidItem::kHeatContent })
        EXPECT_EQ(liquid.logged(item), 0.0f) << item;
}

TEST(SphLiquidStatistics, TemperaturesAndHeatContentFollowTheThermalColumn)
{
    StatisticsLiquid liquid;
    liquid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    liquid.resize(2);
    liquid.setColumnEnabled("temperature", true);
    liquid.temperatures()[0] = 10.0f;
    liquid.temperatures()[1] = 40.0f;
    liquid.computeStatistics();
    EXPECT_EQ(liquid.logged(LiquidItem::kTemperatureMinimum), 10.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kTemperatureMaximum), 40.0f);
    EXPECT_EQ(liquid.logged(LiquidItem::kTemperatureAverage), 25.0f);
    const double heat = (25.0 + 273.15) * 2.0 * liquid.mass() * liquid.heatCapacity();
    EXPECT_FLOAT_EQ(liquid.logged(LiquidItem::kHeatContent), static_cast<float>(heat));

    // Switched off, no temperature item is logged.
    liquid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::None);
    liquid.clearLogs();
    liquid.computeStatistics();
    EXPECT_FALSE(liquid.wasLogged(LiquidItem::kTemperatureMinimum));
    EXPECT_FALSE(liquid.wasLogged(LiquidItem::kHeatContent));
    EXPECT_TRUE(liquid.wasLogged(LiquidItem::kDensityMinimum));
}

TEST(SphLiquidStatistics, AColumnThatIsNotEnabledLogsNoItemsOfItsOwn)
{
    StatisticsLiquid liquid;
    liquid.resize(2);
    liquid.setColumnEnabled("Pressure", false);
    liquid.setColumnEnabled("Acceleration", false);
    liquid.computeStatistics();
    for (const LiquidItem item : { LiquidItem::kPressureMinimum, LiquidItem::kPressureMaximum,
             LiquidItem::kPressureAverage, LiquidItem::kAccelerationMaximum })
        EXPECT_FALSE(liquid.wasLogged(item)) << item;
    for (const LiquidItem item : { LiquidItem::kDensityMinimum, LiquidItem::kDensityAverage, LiquidItem::kSpeedMaximum,
             LiquidItem::kKineticEnergy })
        EXPECT_TRUE(liquid.wasLogged(item)) << item;
    EXPECT_EQ(liquid.logged(LiquidItem::kDensityAverage), 1000.0f);
}
