// Liquids and ambient air: the air object (settings, region, humidity and vapour), the heat exchange of free-surface
// particles with it, and evaporation into it (vapour pressures, the mass taken from the surface, removal and the
// sharing of deficits, the time-step limit and the refusals).

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/air_interactor.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/utility/obb.h"
#include "core/workers/mpi_world.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace Merix::Test {
namespace {

using Core::Air;
using Core::AirInteractor;
using Core::BufferSet;
using Core::EvaporationSolver;
using Core::OBB;
using Type = Core::ThermoEnums::ThermodynamicSystemType;
using Math::vec3f;
using StoredLists::TestLiquid;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<OBB> box(float half)
{
    return { OBB(Core::AABB(vec3f(-half, -half, -half), vec3f(half, half, half))) };
}

/// A liquid with air on its "Air" input, its columns reachable.
struct AirLiquid
{
    explicit AirLiquid(const std::vector<vec3f>& positions)
    {
        air.setObjectName(QStringLiteral("Air Object"));
        Core::ConnectionSlotInterface::connect_throw(&air.airOutputSlot(), &liquid.airInputSlot());
        air.setBoxes(box(1000.0f));
        liquid.place(positions);
        BufferSet& set = liquid.particleColumns();
        for (const char* name : { "isOnSurface", "surfaceArea" })
            set.setBufferEnabled(set.findBuffer(name), true);
    }
    bool* onSurface() { return liquid.particleColumns().getTypedBuffer<bool>("isOnSurface")->typedData(); }
    float* areas() { return liquid.particleColumns().getTypedBuffer<float>("surfaceArea")->typedData(); }
    float* masses() { return liquid.particleColumns().getTypedBuffer<float>("evaporation_mass")->typedData(); }
    float* remainders()
    {
        return liquid.particleColumns().getTypedBuffer<float>("evaporation_mass_remainder")->typedData();
    }
    EvaporationSolver& evaporation() { return *liquid.evaporationSolver(); }
    /// Evaporation on and prepared; every particle on the surface with the area `area`.
    void evaporate(float area)
    {
        liquid.setPerformEvaporation(true);
        evaporation().prepareForSimulation();
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
            onSurface()[i] = true;
            areas()[i] = area;
        }
    }
    double liquidMass()
    {
        double total = 0.0;
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            if (liquid.particleStates()[i] != 1)
                total += static_cast<double>(masses()[i]) - static_cast<double>(remainders()[i]);
        return total;
    }

    NeighborPoolScope pools;
    Air air { nullptr };
    TestLiquid liquid;
};

std::vector<vec3f> row(std::size_t n, float spacing)
{
    std::vector<vec3f> positions;
    for (std::size_t i = 0; i < n; ++i)
        positions.push_back(vec3f(spacing * static_cast<float>(i), 0.0f, 0.0f));
    return positions;
}

// The air object.

TEST(AirObject, DefaultsAfterPreparation)
{
    Air air(nullptr);
    air.prepareForSimulation();
    EXPECT_NEAR(air.airDensity(), 1.18392515, 5e-9);
    EXPECT_NEAR(air.airDensity(), 101325.0 / (287.05 * 298.15), 1e-12);
    EXPECT_EQ(air.airVolume(), 0.0);
    EXPECT_EQ(air.airMass(), 0.0);
    EXPECT_EQ(air.waterVaporMass(), 0.0);
    EXPECT_EQ(air.heatCapacity(), 1012.0);
    EXPECT_EQ(air.thermalConductivity(), 0.026);
    EXPECT_FALSE(air.thermodynamicsEnabled());
    EXPECT_FALSE(air.makeForceFieldDefaultConnection());
    ASSERT_EQ(air.boxes().size(), 1u) << "its own unit cube";
    EXPECT_TRUE(air.isInside(vec3f(0.5f, 0.5f, -0.5f))) << "a corner lies on the faces";
    EXPECT_FALSE(air.isInside(vec3f(0.5001f, 0.0f, 0.0f)));
}

TEST(AirObject, RefusedSettingsKeepTheStoredValue)
{
    struct Case
    {
        const char* name;
        void (Air::*set)(double);
        double (Air::*get)() const;
        double value;
        const char* text; // null: accepted
    };
    const char* humidity = "Relative humidity must have a value between 0 and 100!";
    const char* volume = "Please set a positive number for the volume.";
    const Case cases[] = {
        { "humidity 0", &Air::setRelativeHumidity, &Air::relativeHumidity, 0.0, nullptr },
        { "humidity 100", &Air::setRelativeHumidity, &Air::relativeHumidity, 100.0, nullptr },
        { "humidity 100.0001", &Air::setRelativeHumidity, &Air::relativeHumidity, 100.0001, humidity },
        { "humidity -1", &Air::setRelativeHumidity, &Air::relativeHumidity, -1.0, humidity },
        { "humidity NaN", &Air::setRelativeHumidity, &Air::relativeHumidity, kNaN, humidity },
        { "volume 0", &Air::setVolume, &Air::volume, 0.0, nullptr },
        { "volume 3", &Air::setVolume, &Air::volume, 3.0, nullptr },
        { "volume -1", &Air::setVolume, &Air::volume, -1.0, volume },
        { "volume NaN", &Air::setVolume, &Air::volume, kNaN, volume },
    };
    Air air(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = (air.*c.get)();
        if (!c.text) {
            (air.*c.set)(c.value);
            EXPECT_EQ((air.*c.get)(), c.value);
            continue;
        }
        expectCriticalThrow<std::runtime_error>([&] { (air.*c.set)(c.value); }, c.text);
        EXPECT_EQ((air.*c.get)(), before);
    }
    EXPECT_EQ(air.currentRelativeHumidity(), 100.0) << "mode Humidity: the working humidity follows";

    air.setThermodynamicsEnabled(true);
    EXPECT_EQ(air.thermodynamicSystemType(), Type::ConstantTemperature);
    for (Type refused : { Type::Isolated, Type::Closed, Type::ConstantHeatflux })
        expectCriticalThrow<std::runtime_error>([&] { air.setThermodynamicSystemType(refused); },
            "For the air object only system types None or ConstantTemperature are supported. Automatically reset "
            "to old value.");
    EXPECT_EQ(air.thermodynamicSystemType(), Type::ConstantTemperature);
    air.setThermodynamicsEnabled(false);
    EXPECT_EQ(air.thermodynamicSystemType(), Type::None);
}

TEST(AirObject, HumidityAndVapourFollowTheMode)
{
    struct Case
    {
        const char* name;
        Air::WaterVaporControlMode mode;
        double volume;
        double humidityAfter; // percent, after 0.01 kg of vapour was added
    };
    const double density = 101325.0 / (287.05 * 298.15);
    const Case cases[] = {
        { "Humidity: fixed", Air::Humidity, 2.0, 50.0 },
        { "Volume: from the vapour", Air::Volume, 2.0, 50.0 + 0.01 / (2.0 * density) * 100.0 },
        { "Volume 0: unchanged", Air::Volume, 0.0, 50.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Air air(nullptr);
        air.setWaterVaporControlMode(c.mode);
        air.setVolume(c.volume);
        air.setRelativeHumidity(50.0);
        air.prepareForSimulation();
        EXPECT_NEAR(air.waterVaporMass(), 0.5 * c.volume * density, 1e-12);
        air.addWaterVaporMass(0.01);
        air.computeStatistics();
        EXPECT_NEAR(air.currentRelativeHumidity(), c.humidityAfter, 1e-9);
        if (c.mode == Air::Humidity) {
            EXPECT_NEAR(air.waterVaporMass(), 0.5 * air.airMass(), 1e-12) << "the added vapour is replaced";
        }
    }
}

TEST(AirObject, OverlapsAreReportedByObjectName)
{
    Air a(nullptr);
    Air b(nullptr);
    a.setObjectName(QStringLiteral("A"));
    b.setObjectName(QStringLiteral("B"));
    a.setPosition(Math::vec3d(0.0, 0.0, 0.0));
    b.setPosition(Math::vec3d(0.9, 0.0, 0.0));
    a.prepareForSimulation();
    b.prepareForSimulation();
    MessageCapture capture;
    EXPECT_TRUE(a.overlaps(&b));
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("A bounding box of A intersects a bounding box of B")));
    b.setPosition(Math::vec3d(1.5, 0.0, 0.0));
    b.prepareForSimulation();
    EXPECT_FALSE(a.overlaps(&b));
    a.setBoxes({});
    EXPECT_FALSE(a.isInside(vec3f(0.0f, 0.0f, 0.0f))) << "no box, nothing inside";
}

// Heat exchange with air.

/// A liquid of system type Closed with a 3×3×3 grid at its spacing and one lone particle far away, under air at
/// 20 °C.
struct AirHeat
{
    AirHeat()
        : air(grid())
    {
        air.liquid.setThermodynamicSystemType(Type::Closed);
        air.air.setTemperature(20.0);
        air.air.setThermodynamicsEnabled(true);
        air.liquid.storeOwnLists();
        air.liquid.thermoSolverFluid()->preprocess();
        air.liquid.thermoSolverFluid()->computeTemperatureChangePreprocess();
    }
    static std::vector<vec3f> grid()
    {
        std::vector<vec3f> positions;
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z)
                    positions.push_back(vec3f(0.1f * x, 0.1f * y, 0.1f * z));
        positions.push_back(vec3f(5.0f, 5.0f, 5.0f));
        return positions;
    }
    const AirInteractor& interactor() { return air.liquid.thermoSolverFluid()->airInteractor(); }
    Core::TemperatureFuncResult at(std::size_t i, float t)
    {
        air.onSurface()[i] = true;
        return interactor().computeTemperatureChange(
            i, [t](const Core::ThermoBaseSolver*, unsigned long) { return t; });
    }
    float k()
    {
        return air.liquid.thermoSolverFluid()->getThermoModelImpl().effectiveConductivity(0.5918, 0.026, false);
    }

    AirLiquid air;
    static constexpr std::size_t kCentre = 13;
    static constexpr std::size_t kLone = 27;
};

TEST(AirHeat, TheAirFillsWhatTheNeighboursLeaveEmpty)
{
    AirHeat h;
    ASSERT_TRUE(h.interactor().active());
    const float full = h.interactor().fullNeighborhoodKernelSum();
    ASSERT_LT(full, 0.0f);
    const Core::TemperatureFuncResult complete = h.at(AirHeat::kCentre, 30.0f);
    EXPECT_NEAR(complete.first, 0.0f, 1e-5f * std::abs(h.k() * 10.0f * full)) << "26 regular neighbours";
    EXPECT_FLOAT_EQ(complete.second, 10.0f);
    const Core::TemperatureFuncResult lone = h.at(AirHeat::kLone, 30.0f);
    EXPECT_FLOAT_EQ(lone.first, h.k() * 10.0f * full);
    EXPECT_LT(lone.first, 0.0f) << "warmer than the air: it loses heat";
    EXPECT_FLOAT_EQ(lone.second, 10.0f);
    const Core::TemperatureFuncResult same = h.at(AirHeat::kLone, 20.0f);
    EXPECT_EQ(same.first, 0.0f);
    EXPECT_EQ(same.second, 0.0f);
    // Off the surface, or outside every air object: nothing.
    h.air.onSurface()[AirHeat::kLone] = false;
    EXPECT_EQ(h.interactor()
                  .computeTemperatureChange(
                      AirHeat::kLone, [](const Core::ThermoBaseSolver*, unsigned long) { return 30.0f; })
                  .second,
        0.0f);
    h.air.air.setBoxes(box(1.0f));
    EXPECT_EQ(h.at(AirHeat::kLone, 30.0f).second, 0.0f);
}

TEST(AirHeat, FullNeighbourhoodSumsByDimension)
{
    const double d = 0.1;
    for (std::int64_t dimension : { 1, 2, 3 }) {
        SCOPED_TRACE(dimension);
        const Core::Kernel::CubicSplineKernel kernel(d, 2.0, dimension);
        const auto g = [&](float r) { return AirInteractor::kernelTerm(kernel, r); };
        const auto s = static_cast<float>(d);
        const float expected = dimension == 1 ? 2.0f * g(s)
            : dimension == 2                  ? 4.0f * g(1.4142135f * s) + 4.0f * g(s)
                                              : 8.0f * g(1.7320508f * s) + 12.0f * g(1.4142135f * s) + 6.0f * g(s);
        EXPECT_EQ(AirInteractor::fullNeighborhoodSum(kernel), expected);
        EXPECT_LT(expected, 0.0f);
    }
    const Core::Kernel::CubicSplineKernel tiny(1e-7, 2.0, 3);
    EXPECT_EQ(AirInteractor::kernelTerm(tiny, 1e-7f), 0.0f) << "distances not above 1e-6 add nothing";
}

TEST(AirHeat, AFailedBindLeavesTheInteractorInactive)
{
    AirHeat h;
    ASSERT_TRUE(h.interactor().active());
    BufferSet& set = h.air.liquid.particleColumns();
    set.removeBuffer(set.findBuffer("isOnSurface"));
    expectCriticalThrow<std::invalid_argument>(
        [&] { h.air.liquid.thermoSolverFluid()->computeTemperatureChangePreprocess(); },
        "Buffer isOnSurface does not exist!");
    EXPECT_FALSE(h.interactor().active()) << "no stale column stays in use";
    EXPECT_EQ(h.interactor()
                  .computeTemperatureChange(
                      AirHeat::kLone, [](const Core::ThermoBaseSolver*, unsigned long) { return 30.0f; })
                  .second,
        0.0f);
}

TEST(AirHeat, TheImplicitSolveExchangesWithTheAirAsTheExplicitStepDoes)
{
    // The lone particle at 30 °C, the grid at the air's 20 °C: the right-hand side of the implicit solve is the
    // explicit rate with the air's share, and the product keeps the part of the air term proportional to the
    // vector's value (the air temperature does not enter it).
    AirHeat h;
    Core::ThermoSolverFluid& thermo = *h.air.liquid.thermoSolverFluid();
    float* t = thermo.temperatures().data();
    for (std::size_t i = 0; i < AirHeat::kLone; ++i)
        t[i] = 20.0f;
    t[AirHeat::kLone] = 30.0f;
    const Core::TemperatureFuncResult air = h.at(AirHeat::kLone, 30.0f);
    ASSERT_LT(air.first, 0.0f);
    const Core::ThermoSolver::TemperatureAccessor columns
        = [](const Core::ThermoBaseSolver* s, unsigned long j) { return s->temperatures().data()[j]; };
    EXPECT_EQ(thermo.computeTemperatureChange(AirHeat::kLone, columns, true).first, air.first);

    const Core::ThermoSolver::VectorAccessor vector =
        [](const Core::ThermoSolver* s) -> const BufferSet::TypedBufferRef<float>& { return s->temperatureChanges(); };
    float* x = thermo.temperatureChanges().data();
    std::fill(x, x + AirHeat::kLone + 1, 0.0f);
    const double dt = 0.1;
    for (std::size_t i = 0; i <= AirHeat::kLone; ++i)
        EXPECT_EQ(thermo.computeMatrixVectorProduct(i, vector, dt), 0.0f) << "a zero vector gives 0 at " << i;
    x[AirHeat::kLone] = 2.0f;
    const float proportional = h.at(AirHeat::kLone, 2.0f).first - h.at(AirHeat::kLone, 0.0f).first;
    ASSERT_LT(proportional, 0.0f);
    EXPECT_EQ(thermo.computeMatrixVectorProduct(AirHeat::kLone, vector, dt),
        static_cast<float>(2.0 - static_cast<double>(thermo.effectiveTemperatureChange(proportional)) * dt));
}

TEST(AirHeat, AnIsolatedLiquidExchangesNothing)
{
    AirHeat h;
    h.air.liquid.setThermodynamicSystemType(Type::Isolated);
    h.air.liquid.thermoSolverFluid()->preprocess();
    h.air.liquid.thermoSolverFluid()->computeTemperatureChangePreprocess();
    EXPECT_FALSE(h.interactor().active());
    EXPECT_EQ(h.at(AirHeat::kLone, 30.0f).first, 0.0f);
}

TEST(AirHeat, OnlyAnAirObjectWhoseThermodynamicsIsOnExchangesHeat)
{
    // The lone particle lies in the first air object, the grid in the second; a corner of the grid has half a
    // neighbourhood, so it exchanges with air that takes heat.
    struct Case
    {
        bool first;
        bool second;
    };
    for (const Case c : { Case { false, false }, Case { true, false }, Case { false, true }, Case { true, true } }) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", second " << c.second);
        AirHeat h;
        Air second { nullptr };
        Core::ConnectionSlotInterface::connect_throw(&second.airOutputSlot(), &h.air.liquid.airInputSlot());
        h.air.air.setBoxes({ OBB(Core::AABB(vec3f(4.0f, 4.0f, 4.0f), vec3f(6.0f, 6.0f, 6.0f))) });
        second.setBoxes(box(1.0f));
        second.setTemperature(20.0);
        h.air.air.setThermodynamicsEnabled(c.first);
        second.setThermodynamicsEnabled(c.second);
        Core::ThermoSolverFluid& thermo = *h.air.liquid.thermoSolverFluid();
        thermo.preprocess();
        thermo.computeTemperatureChangePreprocess();
        EXPECT_EQ(thermo.hasAirInteraction(), c.first || c.second);
        EXPECT_EQ(h.at(AirHeat::kLone, 30.0f).first < 0.0f, c.first);
        EXPECT_EQ(h.at(0, 30.0f).first < 0.0f, c.second);
        EXPECT_EQ(h.at(AirHeat::kLone, 30.0f).second, c.first ? 10.0f : 0.0f);
    }
}

// Evaporation.

TEST(Evaporation, VapourPressuresOfBothMethods)
{
    struct Case
    {
        EvaporationSolver::ComputationMethod method;
        double temperature;
        double pressure;
        bool outOfRange;
    };
    using M = EvaporationSolver;
    const Case cases[] = {
        { M::Webbook, 25.9, 3171.8, false },
        { M::Webbook, -0.5, 611.65, false },
        { M::Webbook, 100.0, 101450.0, false },
        { M::Webbook, 374.5, 0.0, false },
        { M::Webbook, -1.0, 0.0, true },
        { M::Webbook, 375.0, 0.0, true },
        { M::Webbook, kNaN, 0.0, true },
        { M::Webbook, 1e30, 0.0, true },
        { M::Magnus, 20.0, 611.2 * std::exp(17.62 * 20.0 / 263.12), false },
        { M::Magnus, 61.0, 0.0, true },
        { M::Magnus, kNaN, 0.0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.temperature);
        TestLiquid liquid;
        EvaporationSolver& e = *liquid.evaporationSolver();
        e.setEvpCompMethod(c.method);
        EXPECT_NEAR(e.getEquilibriumVaporPressure(c.temperature), c.pressure, 1e-9 * c.pressure);
        EXPECT_EQ(e.temperatureOutOfRange(), c.outOfRange);
    }
    TestLiquid liquid;
    EvaporationSolver& e = *liquid.evaporationSolver();
    EXPECT_EQ(e.evpCompMethod(), EvaporationSolver::Webbook) << "the default";
    EXPECT_NEAR(e.computeWaterVaporPressure(25.0, 50.0), 1585.9, 1e-9);
    e.setEvpCompMethod(EvaporationSolver::Magnus);
    EXPECT_NEAR(std::round(e.getEquilibriumVaporPressure(20.0) * 100.0) / 100.0, 2332.60, 1e-9);
    e.getEquilibriumVaporPressure(61.0);
    MessageCapture capture;
    e.postprocessEvaporationFactors();
    e.postprocessEvaporationFactors();
    int reports = 0;
    for (const auto& message : capture.messages())
        reports += message.text
                == QString::fromUtf8("You chose to employ the Magnus formula to compute the equilibrium vapor "
                                     "pressure which is only valid for temperatures in the range [-45, 60] \u00b0C!")
            ? 1
            : 0;
    EXPECT_EQ(reports, 2) << "repeated at every report";
}

TEST(Evaporation, SurfaceParticlesLoseWhatTheAirGains)
{
    // A liquid at 30 °C under dry air at 20 °C: each surface particle loses area × factor, the air gains the sum.
    AirLiquid a(row(15, 1.0f));
    a.liquid.thermoSolverFluid()->setTemperature(30.0, false);
    a.air.setTemperature(20.0);
    a.evaporate(0.01f);
    a.onSurface()[3] = false;
    const double before = a.liquidMass();
    const double dt = 0.5;
    ASSERT_FALSE(a.evaporation().updateEvaporation(dt)) << "an evaporation step: the liquid does not move";
    EvaporationSolver& e = a.evaporation();
    const double factor = (11.0 + 19.0 * 0.0) * 0.622 / 101325.0 * dt / 3600.0 * 4249.4;
    ASSERT_EQ(e.activeFactorHelpers().size(), 1u);
    EXPECT_NEAR(e.activeFactorHelpers()[0]->m_stepFactor, factor, 1e-9 * factor) << "EVP(30 °C) = 4249.4 Pa";
    const auto mass = static_cast<float>(a.liquid.mass());
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(a.masses()[i], i == 3 ? mass : static_cast<float>(mass - 0.01f * factor)) << i;
    EXPECT_LT(a.liquidMass(), before);
    EXPECT_NEAR(a.air.waterVaporMass(), before - a.liquidMass(), 1e-12 * before);
    EXPECT_EQ(e.removalThreshold(), 1) << "14 evaporating particles";
}

TEST(Evaporation, LossesBelowTheLastPlaceOfTheMassAddUp)
{
    // Each step takes a share of the last place of the particle's single-precision mass: a hundredth (water at
    // its own prefactor), just under and over half of it (rounded away or up to a whole place) and several places.
    const MaxThreadsGuard threads(1);
    for (const double share : { 0.01, 0.49, 0.51, 3.3 }) {
        SCOPED_TRACE(share);
        AirLiquid a(row(4, 1.0f));
        a.evaporate(1.0f);
        a.evaporation().preprocessEvaporationFactors(1.0);
        const double factor = a.evaporation().evaporationFactor(0, 25.0);
        ASSERT_GT(factor, 0.0);
        const auto mass = static_cast<float>(a.liquid.mass());
        const double place = static_cast<double>(mass) - static_cast<double>(std::nextafter(mass, 0.0f));
        const auto area = static_cast<float>(place * share / factor);
        for (std::size_t i = 0; i < 4; ++i)
            a.areas()[i] = area;
        const double loss = static_cast<double>(area) * factor;
        const double before = a.liquidMass();
        const int steps = 40;
        for (int k = 0; k < steps; ++k)
            a.evaporation().integrateEvaporation(1.0);
        const double lost = 4.0 * steps * loss;
        EXPECT_NEAR(before - a.liquidMass(), lost, 1e-6 * lost);
        EXPECT_NEAR(a.air.waterVaporMass(), lost, 1e-9 * lost);
        // What the column shows is within half a place of what the particle holds.
        EXPECT_NEAR(static_cast<double>(a.masses()[0]), static_cast<double>(mass) - steps * loss, 0.5 * place);
        EXPECT_LE(std::abs(a.remainders()[0]), 0.5 * place);
    }
}

TEST(Evaporation, EachParticleEvaporatesIntoTheFirstAirThatHoldsIt)
{
    // A row of ten particles under two air objects: the first holds 0-1 and 6-7 in two boxes, the second,
    // half saturated, holds 7-8 (7 goes to the first, connected first); 2-5 and 9 lie in neither. Once with a
    // uniform liquid temperature, once with each particle's own.
    for (const bool ownTemperatures : { false, true }) {
        SCOPED_TRACE(ownTemperatures);
        MessageCapture capture;
        AirLiquid a(row(10, 1.0f));
        Air second { nullptr };
        Core::ConnectionSlotInterface::connect_throw(&second.airOutputSlot(), &a.liquid.airInputSlot());
        const auto span
            = [](float from, float to) { return OBB(Core::AABB(vec3f(from, -1.0f, -1.0f), vec3f(to, 1.0f, 1.0f))); };
        second.setRelativeHumidity(50.0);
        // The working humidity first: the preparation also rebuilds the region from the transform.
        second.prepareForSimulation();
        a.air.setBoxes({ span(-0.5f, 1.5f), span(5.5f, 7.5f) });
        second.setBoxes({ span(6.5f, 8.5f) });
        a.air.setTemperature(20.0);
        second.setTemperature(20.0);
        a.liquid.thermoSolverFluid()->setTemperature(30.0, false);
        if (ownTemperatures) {
            a.liquid.setThermodynamicSystemType(Type::Closed);
            ASSERT_FALSE(a.evaporation().isIsothermalFluid());
            float* t = a.liquid.thermoSolverFluid()->temperatures().data();
            for (std::size_t i = 0; i < 10; ++i)
                t[i] = 30.0f + static_cast<float>(i);
        }
        a.evaporate(0.01f);
        const double vapour[2] = { a.air.waterVaporMass(), second.waterVaporMass() };
        a.evaporation().integrateEvaporation(0.5);
        ASSERT_EQ(a.evaporation().activeFactorHelpers().size(), 2u);
        const auto mass = static_cast<float>(a.liquid.mass());
        double gained[2] = {};
        for (std::size_t i = 0; i < 10; ++i) {
            const int record = i <= 1 || i == 6 || i == 7 ? 0 : i == 8 ? 1 : -1;
            if (record < 0) {
                EXPECT_EQ(a.masses()[i], mass) << i;
                continue;
            }
            const double t = ownTemperatures ? 30.0 + static_cast<double>(i) : 30.0;
            const double factor = a.evaporation().evaporationFactor(record, t);
            ASSERT_GT(factor, 0.0);
            const double loss = 0.01f * factor;
            EXPECT_EQ(a.masses()[i], static_cast<float>(static_cast<double>(mass) - loss)) << i;
            EXPECT_NEAR(static_cast<double>(a.masses()[i]) - static_cast<double>(a.remainders()[i]),
                static_cast<double>(mass) - loss, 1e-6 * loss)
                << "the rounding is kept: " << i;
            gained[record] += loss;
        }
        EXPECT_GT(a.masses()[8], a.masses()[7]) << "the second air is half saturated: it takes less";
        EXPECT_NEAR(a.air.waterVaporMass() - vapour[0], gained[0], 1e-12 * gained[0]);
        EXPECT_NEAR(second.waterVaporMass() - vapour[1], gained[1], 1e-12 * gained[1]);
    }
}

TEST(Evaporation, RemovalThresholdFollowsTheEvaporatingCount)
{
    for (const auto& [count, threshold] : { std::pair<std::size_t, int> { 15, 1 }, { 19, 1 }, { 250, 25 } }) {
        SCOPED_TRACE(count);
        AirLiquid a(row(count, 1.0f));
        a.evaporate(0.01f);
        a.evaporation().integrateEvaporation(0.1);
        EXPECT_EQ(a.evaporation().removalThreshold(), threshold);
    }
}

TEST(Evaporation, AUsedUpParticleIsRemovedAndItsNeighboursPayItsDeficit)
{
    // Particle 0 holds less than it loses; its neighbours 1 and 2 share the rest. Particle 4 is used up with a
    // neighbour listed beyond the kernel support (weight 0): nothing is shared, and nothing turns NaN.
    AirLiquid a({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f), vec3f(0.0f, 0.1f, 0.0f), vec3f(3.0f, 0.0f, 0.0f),
        vec3f(10.0f, 0.0f, 0.0f), vec3f(11.0f, 0.0f, 0.0f) });
    a.liquid.storeOwnLists();
    a.liquid.m_ownNeighbors[4].push_back(5);
    a.liquid.m_ownNeighbors[5].push_back(4);
    for (std::size_t i : { 4u, 5u })
        a.liquid.m_ownNeighbors[i].finalizeNeighbors(&a.liquid.m_externalNeighbors[i]);
    a.evaporate(0.0f);
    a.areas()[0] = 1.0f;
    a.areas()[4] = 1.0f;
    a.evaporation().preprocessEvaporationFactors(1.0);
    const double factor = a.evaporation().evaporationFactor(0, 25.0);
    ASSERT_GT(factor, 0.0);
    a.masses()[0] = static_cast<float>(0.25 * factor);
    a.masses()[4] = static_cast<float>(0.25 * factor);
    const double before = a.liquidMass();

    a.evaporation().integrateEvaporation(1.0);
    const std::uint8_t* flags = a.liquid.particleStates();
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[4], 1);
    EXPECT_EQ(a.masses()[0], 0.0f);
    const auto mass = static_cast<float>(a.liquid.mass());
    EXPECT_LT(a.masses()[1], mass);
    EXPECT_FLOAT_EQ(mass - a.masses()[1], mass - a.masses()[2]) << "equal distances, equal shares";
    // Single-precision masses: within a few units in the last place of the particle mass.
    EXPECT_NEAR((mass - a.masses()[1]) + (mass - a.masses()[2]), 0.75 * factor, 4.0 * mass * FLT_EPSILON);
    EXPECT_EQ(a.masses()[3], mass) << "not a neighbour";
    EXPECT_EQ(a.masses()[5], mass) << "a weight of 0 takes no share";
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isfinite(a.masses()[i])) << i;
    EXPECT_NEAR(a.air.waterVaporMass(), before - a.liquidMass(), 1e-9 * before);
    EXPECT_EQ(a.evaporation().removedParticleCount(), 2);
}

TEST(Evaporation, SaturatedAirTakesNothingAndColderLiquidCondenses)
{
    AirLiquid a(row(4, 1.0f));
    a.air.setRelativeHumidity(100.0);
    a.evaporate(0.01f);
    MessageCapture capture;
    a.evaporation().integrateEvaporation(1.0);
    EXPECT_EQ(a.air.waterVaporMass(), 0.0) << "same temperature, saturated";
    EXPECT_FALSE(a.evaporation().factorHelpers()[0]->condensating());
    EXPECT_EQ(a.evaporation().computeRequiredTimestepForEvaporation(), EvaporationSolver::kNoLimit);

    a.air.setTemperature(40.0);
    a.evaporation().integrateEvaporation(1.0);
    EXPECT_TRUE(a.evaporation().factorHelpers()[0]->condensating());
    int reports = 0;
    for (const auto& message : capture.messages())
        reports += message.type == QtCriticalMsg && message.text.contains(QStringLiteral("Air Object"))
                && message.text.contains(QStringLiteral("lead to a negative evaporation factor"))
            ? 1
            : 0;
    EXPECT_EQ(reports, 1);
    a.evaporation().integrateEvaporation(1.0);
    EXPECT_TRUE(a.evaporation().activeFactorHelpers().empty()) << "no exchange for the rest of the run";
    EXPECT_EQ(a.masses()[0], static_cast<float>(a.liquid.mass()));
}

TEST(Evaporation, TimestepLimitFromTheLargestFactor)
{
    AirLiquid a(row(3, 1.0f));
    a.evaporate(0.01f);
    a.liquid.setMaxTimestep(1e-9);
    const double dt = a.evaporation().computeRequiredTimestepForEvaporation();
    const double factor = a.evaporation().evaporationFactor(0, 25.0);
    const double s = a.liquid.spacing();
    EXPECT_NEAR(dt, a.liquid.mass() / (6.0 * s * s * factor), 1e-9 * dt);
    a.liquid.setMaxTimestep(1e12);
    EXPECT_EQ(a.evaporation().computeRequiredTimestepForEvaporation(), 1e12) << "the larger of the two";
}

TEST(Evaporation, RefusalsInTheSystemsOwnWords)
{
    MerixSolverScene scene;
    Core::MerixSolver* liquid = scene.add();
    expectCriticalThrow<std::runtime_error>([&] { liquid->setPerformEvaporation(true); },
        "Please connect an air object to the solver before enabling evaporation.");
    EXPECT_FALSE(liquid->performEvaporation());

    AirLiquid a(row(2, 1.0f));
    a.evaporate(0.01f);
    Core::ConnectionSlotInterface::disconnect(&a.air.airOutputSlot(), &a.liquid.airInputSlot());
    a.liquid.evaporationSolver()->setPerformEvaporation(false);
    a.liquid.evaporationSolver()->setPerformEvaporation(true);
    expectCriticalThrow<std::runtime_error>(
        [&] { a.evaporation().integrateEvaporation(0.1); }, "No air object connected to evaporation solver.");
}

/// A backend that reports a distributed run.
class DistributedBackend : public Core::MPI::WorldInterface
{
public:
    bool supportsDistributedComputation() const override { return true; }
};

TEST(Evaporation, ADistributedRunStopsTheStep)
{
    AirLiquid a(row(2, 1.0f));
    a.evaporate(0.01f);
    Core::MPI::World::Instance()->setMPIImplementation(std::make_unique<DistributedBackend>());
    expectCriticalThrow<std::runtime_error>(
        [&] { a.evaporation().updateEvaporation(0.1); }, "Evaporation is not supported yet in MPI mode.");
    Core::MPI::World::Instance()->setMPIImplementation(nullptr);
    EXPECT_EQ(a.masses()[0], static_cast<float>(a.liquid.mass())) << "nothing moved";
}

} // namespace
} // namespace Merix::Test
