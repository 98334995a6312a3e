// Heat conduction of liquids: the column rule of the thermal solvers, the conduction model and the thermal wall
// function, the explicit pass (rates, validity, time-step limit), the exchange with solids held at a fixed
// temperature, the temperature curves, and the physics: the erf solution of two liquid halves, the heat of an
// insulated block, the approach to a wall's temperature and the stability of the explicit step.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/wall_function.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/statistics/statistic_register_item.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace Merix::Test {
namespace {

using Core::BufferSet;
using Core::ParticleWorldState;
using Core::ThermodynamicModelBase;
using Core::ThermoSolverFluid;
using Core::ThermoSolverRigid;
using Core::ThermoWallFunction;
using Core::ThermoEnums::ConvergenceCriterion;
using Type = Core::ThermoEnums::ThermodynamicSystemType;
using Math::vec3f;
using StoredLists::Plate;
using StoredLists::TestLiquid;

/// A liquid whose thermal solver and temperatures the test reaches.
class ThermalLiquid : public TestLiquid
{
public:
    explicit ThermalLiquid(double spacing = 0.1, std::uint32_t id = 1)
        : TestLiquid(spacing, id)
    { }
    ThermoSolverFluid& thermo() { return *thermoSolverFluid(); }
    float& temperature(std::size_t i) { return thermo().temperatures().data()[i]; }
    float rate(std::size_t i) { return thermo().temperatureChanges().data()[i]; }
    /// One explicit pass with the step `dt` as maximum; returns whether a pass was built.
    bool conduct(double dt)
    {
        setMaxTimestep(dt);
        thermo().preprocess();
        ParticleWorldState state;
        std::unique_ptr<ParallelUtils::AbstractQueue> list = thermo().computeTemperatureChangeExplicit(dt, state);
        if (!list)
            return false;
        list->execute();
        return true;
    }
    /// Conducts and integrates `steps` steps of dt.
    void run(int steps, double dt)
    {
        for (int s = 0; s < steps; ++s) {
            conduct(dt);
            for (std::size_t i = 0; i < getNumParticles(); ++i)
                temperature(i) += static_cast<float>(dt) * rate(i);
        }
    }
    double heat()
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            sum += thermo().totalHeatContent(temperature(i), mass());
        return sum;
    }
};

/// A thermal liquid of the given particles, own lists stored, type Closed, all at `t`.
void setUp(ThermalLiquid& liquid, const std::vector<vec3f>& points, float t = 25.0f, Type type = Type::Closed)
{
    liquid.place(points);
    liquid.storeOwnLists();
    liquid.setThermodynamicSystemType(type);
    if (type != Type::None)
        for (std::size_t i = 0; i < points.size(); ++i)
            liquid.temperature(i) = t;
}

/// Neighbour lists draw on the pooled allocator of the calling thread.
/// Small scenes: two threads, so that a loaded host does not stall every pass at its barriers.
class PooledTest : public ::testing::Test
{
    NeighborPoolScope m_pools;
    MaxThreadsGuard m_threads { 2 };
};
using ConductionPhysics = PooledTest;
using ExplicitConduction = PooledTest;
using RigidThermalBoundary = PooledTest;
using TemperatureColoring = PooledTest;
using TemperatureCurves = PooledTest;
using ThermalSolverBase = PooledTest;
using ThermalWallFunction = PooledTest;
using ThermodynamicModel = PooledTest;

// Base: enumerations and columns.

TEST_F(ThermalSolverBase, SystemTypeKeysSkipTheValueTwo)
{
    const QMetaEnum keys = QMetaEnum::fromType<Type>();
    EXPECT_EQ(keys.keyToValue("Closed"), 3);
    EXPECT_EQ(keys.valueToKey(2), nullptr);
}

TEST_F(ThermalSolverBase, ColumnsFollowTheSystemType)
{
    ThermalLiquid liquid;
    liquid.place({ vec3f(0, 0, 0), vec3f(0.1f, 0, 0) });
    ThermoSolverFluid& thermo = liquid.thermo();
    BufferSet::TypedBuffer<float>* t = thermo.temperatures().buffer();
    BufferSet::TypedBuffer<float>* c = thermo.temperatureChanges().buffer();
    BufferSet::TypedBuffer<float>* v = thermo.particleVolumeScaleFactors().buffer();
    thermo.updateTemperatureBuffers(false, false);
    EXPECT_FALSE(t->isEnabled());
    EXPECT_FALSE(c->isEnabled());
    EXPECT_EQ(t->size(), 0u) << "None keeps no storage";
    EXPECT_EQ(t->defaultValue(), 25.0f);

    thermo.setPreventTemperatureBufferDeletion(true);
    EXPECT_TRUE(t->isEnabled());
    EXPECT_FALSE(c->isEnabled());

    liquid.setThermodynamicSystemType(Type::Closed);
    ASSERT_TRUE(t->isEnabled() && c->isEnabled() && v->isEnabled());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(t->typedData()[i], 25.0f);
        EXPECT_EQ(c->typedData()[i], 0.0f);
        EXPECT_EQ(v->typedData()[i], 1.0f);
    }
    thermo.updateTemperatureBuffers(true, false);
    EXPECT_FALSE(t->isEnabled()) << "remove drops the columns even while deletion is prevented";
    EXPECT_FALSE(c->isEnabled());
    EXPECT_NEAR(thermo.totalHeatContent(0.0, 1.0), 1142122.095, 1e-6);
}

TEST_F(ThermalSolverBase, SetTemperatureResetsParticlesUnlessUnchanged)
{
    ThermalLiquid liquid;
    setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) }, 30.0f);
    liquid.thermo().setTemperature(25.0, false);
    EXPECT_EQ(liquid.temperature(0), 30.0f) << "the current value changes nothing";
    liquid.thermo().setTemperature(25.0, true);
    EXPECT_EQ(liquid.temperature(0), 25.0f);
    liquid.thermo().setTemperature(60.0, false);
    EXPECT_EQ(liquid.temperature(1), 60.0f);
}

TEST_F(ThermalSolverBase, LiquidsRefuseTheBoundaryTypes)
{
    ThermalLiquid liquid;
    liquid.place({ vec3f(0, 0, 0) });
    liquid.setThermodynamicSystemType(Type::Closed);
    MessageCapture log;
    liquid.setThermodynamicSystemType(Type::ConstantHeatflux);
    EXPECT_EQ(liquid.thermodynamicSystemType(), Type::Closed);
    EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("For fluid objects, system type ConstantHeatflux is not supported.")));
}

// Model and wall function.

TEST_F(ThermodynamicModel, CombinesConductivities)
{
    ThermalLiquid liquid;
    liquid.thermo().setAverageConductivity(false);
    ThermodynamicModelBase model;
    model.preprocess(&liquid, &liquid.thermo());
    EXPECT_DOUBLE_EQ(model.combinedConductivity(1, 3), 1.5);
    EXPECT_FLOAT_EQ(model.effectiveConductivity(1, 3, false), 3.0f);
    EXPECT_EQ(model.combinedConductivity(0, 0), 0.0);
    liquid.thermo().setAverageConductivity(true);
    model.preprocess(&liquid, &liquid.thermo());
    EXPECT_DOUBLE_EQ(model.combinedConductivity(1, 3), 2.0);
    EXPECT_FLOAT_EQ(model.effectiveConductivity(1, 3, false), 4.0f);
    EXPECT_FLOAT_EQ(model.effectiveConductivity(0.6, 0.6, true), 0.6f) << "distance correction halves the wall term";
}

TEST_F(ThermodynamicModel, DistanceCorrectionFollowsTheBoundaryGap)
{
    const struct
    {
        bool noGap;
        bool corrected;
        float scale;
        float offset;
        double interface;
    } cases[] = {
        { true, true, 2.0f, 0.025f, 0.5 },
        { false, true, 1.0f, 0.05f, 0.5 },
        { true, false, 2.0f, 0.0f, 1.0 },
    };
    for (const auto& c : cases) {
        ThermalLiquid liquid(0.1);
        liquid.setNoBoundaryGap(c.noGap);
        liquid.thermo().setDistanceCorrectionThermo(c.corrected);
        ThermodynamicModelBase model;
        model.preprocess(&liquid, &liquid.thermo());
        EXPECT_EQ(model.distanceScale(), c.scale);
        EXPECT_FLOAT_EQ(model.distanceOffset(), c.offset);
        EXPECT_EQ(model.distanceOffset4().lane(3), model.distanceOffset());
        EXPECT_EQ(model.interfaceFactor(), c.interface);
    }
    ThermodynamicModelBase model;
    MessageCapture log;
    EXPECT_THROW(model.preprocess(nullptr, nullptr), std::runtime_error);
    EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("Thermodynamics solver is not initialized correctly!")));
}

TEST_F(ThermalWallFunction, ApparentConductivityOfTheLiquidDefaults)
{
    ThermalLiquid liquid;
    liquid.setRestDensity(998.2071);
    liquid.ensureHasYPlusComponent();
    ThermoWallFunction wall(&liquid);
    wall.preprocess();
    EXPECT_NEAR(wall.prandtlNumber(), 7.065, 1e-3);
    EXPECT_NEAR(wall.sublayerFunction(), 45.01, 1e-2);
    EXPECT_NEAR(wall.apparentConductivity(1.0, 9.8), 0.60527, 1e-5);
    EXPECT_NEAR(wall.apparentConductivity(11.0, 9.8), 1.24430, 1e-5);
    EXPECT_NEAR(wall.apparentConductivity(100.0, 9.8), 12.2319, 1e-4);
    EXPECT_NEAR(wall.apparentConductivity(0.0, 9.8), 0.5918, 1e-9) << "no turbulent part at the wall";
    for (double y : { 0.01, 0.5, 3.0, 30.0, 300.0 })
        EXPECT_GE(wall.apparentConductivity(y, 9.8), 0.5918 - 1e-12) << y;
}

// The explicit pass.

TEST_F(ExplicitConduction, TwoParticlesExchangeAtTheSphRate)
{
    ThermalLiquid liquid(0.1);
    liquid.setRestDensity(1000.0);
    setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) });
    liquid.temperature(0) = 20.0f;
    liquid.temperature(1) = 80.0f;
    ASSERT_TRUE(liquid.conduct(1.0));
    EXPECT_NEAR(liquid.rate(0), 4.0547e-4, 2e-8);
    EXPECT_NEAR(liquid.rate(1), -4.0547e-4, 2e-8);
    // The limit: the time to close half the difference, below the diffusivity bound.
    const double alpha = 0.5918 / (1000.0 * 4181.3);
    EXPECT_NEAR(liquid.thermo().maximumTimestepTemperature(), std::min(0.01 / (8 * alpha), 30.0 / 4.0547e-4), 1.0);
}

TEST_F(ExplicitConduction, NoneBuildsNoPassAndEqualTemperaturesKeepTheStartLimit)
{
    ThermalLiquid none;
    setUp(none, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) }, 25.0f, Type::None);
    EXPECT_FALSE(none.conduct(0.01));

    for (ConvergenceCriterion criterion : { ConvergenceCriterion::Diffusivity, ConvergenceCriterion::PairwiseTempDiff }) {
        ThermalLiquid liquid(0.1);
        setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0), vec3f(0.2f, 0, 0) }, 40.0f);
        liquid.thermo().setConvergenceCriterion(criterion);
        ASSERT_TRUE(liquid.conduct(0.02));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(liquid.rate(i), 0.0f);
        const double expected = criterion == ConvergenceCriterion::Diffusivity
            ? 0.01 / (8.0 * liquid.thermo().thermalDiffusivity())
            : 0.02;
        EXPECT_DOUBLE_EQ(liquid.thermo().maximumTimestepTemperature(), expected);
    }
}

TEST_F(ExplicitConduction, InvalidParticlesGetNoRateAndSetNoLimit)
{
    const struct
    {
        std::uint8_t flags;
        bool conducts;
    } cases[] = { { 1, false }, { 0x02, false }, { 0x40, false }, { 0x05, true }, { 0, true } };
    for (const auto& c : cases) {
        ThermalLiquid liquid(0.1);
        setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) });
        liquid.thermo().setConvergenceCriterion(ConvergenceCriterion::PairwiseTempDiff);
        liquid.temperature(0) = 20.0f;
        liquid.temperature(1) = 80.0f;
        liquid.flag(0) = c.flags;
        liquid.flag(1) = 1;
        ASSERT_TRUE(liquid.conduct(1e9));
        EXPECT_EQ(liquid.rate(0) != 0.0f, c.conducts) << int(c.flags);
        EXPECT_EQ(liquid.rate(1), 0.0f);
        EXPECT_EQ(liquid.thermo().maximumTimestepTemperature() < 1e9, c.conducts) << int(c.flags);
    }
}

/// The conduction sum of particle 0 over its own neighbours, one at a time in double precision.
double scalarRate(ThermalLiquid& liquid)
{
    const Core::Kernel::CubicSplineKernel& kernel = liquid.cubicSplineKernels().own();
    double sum = 0.0;
    for (std::size_t j = 1; j < liquid.getNumParticles(); ++j) {
        const double r = (liquid.position(0) - liquid.position(j)).length();
        const double q = r * kernel.inverseSupportRadius();
        if (r <= 1e-6 || q >= 1.0)
            continue;
        const double g = q < 0.5 ? (18 * q - 12) * q : -6 * (1 - q) * (1 - q);
        sum += kernel.radiusAgnosticGradientCoefficient() * g / r * (liquid.temperature(0) - liquid.temperature(j));
    }
    return sum * 2.0 * 0.5918 / (liquid.restDensity() * 4181.3);
}

TEST_F(ExplicitConduction, AnyNeighbourCountMatchesAScalarLoop)
{
    for (int n = 1; n <= 5; ++n) {
        ThermalLiquid liquid(0.1);
        std::vector<vec3f> points { vec3f(0, 0, 0) };
        for (int k = 0; k < n; ++k) {
            const float angle = 1.3f * static_cast<float>(k);
            points.emplace_back(0.06f * std::cos(angle), 0.07f * std::sin(angle), 0.01f * static_cast<float>(k));
        }
        setUp(liquid, points);
        for (std::size_t i = 0; i < points.size(); ++i)
            liquid.temperature(i) = 20.0f + 7.0f * static_cast<float>(i);
        ASSERT_TRUE(liquid.conduct(1.0));
        EXPECT_NEAR(liquid.rate(0), scalarRate(liquid), 1e-6 * std::abs(scalarRate(liquid))) << n;
    }
}

TEST_F(ExplicitConduction, ZeroLimitStopsTheRun)
{
    ThermalLiquid liquid;
    liquid.setObjectName(QStringLiteral("Hot"));
    setUp(liquid, { vec3f(0, 0, 0) });
    liquid.thermo().setMaximumTimestepTemperature(5e-11);
    MessageCapture log;
    EXPECT_THROW(liquid.computeMaxThermoTimestep(), std::runtime_error);
    EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("Computed timestep due to thermodynamics for Hot is zero. Aborting the simulation.")));
}

TEST_F(ExplicitConduction, TheAccessorContractGivesTheRatesOfThePass)
{
    ThermalLiquid liquid(0.1);
    setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0), vec3f(0.05f, 0.08f, 0) });
    for (std::size_t i = 0; i < 3; ++i)
        liquid.temperature(i) = 20.0f + 30.0f * static_cast<float>(i);
    ASSERT_TRUE(liquid.conduct(1.0));
    // Through the base class, as sensors and the implicit solve call it, with the temperatures from elsewhere.
    const Core::ThermoSolver& thermo = liquid.thermo();
    const std::vector<float> shifted { 120.0f, 150.0f, 180.0f };
    const Core::ThermoSolver::TemperatureAccessor fromColumn
        = [](const Core::ThermoBaseSolver* solver, unsigned long j) { return solver->temperatures().data()[j]; };
    const Core::ThermoSolver::TemperatureAccessor fromVector
        = [&shifted](const Core::ThermoBaseSolver*, unsigned long j) { return shifted[j]; };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(thermo.effectiveTemperatureChange(thermo.computeTemperatureChange(i, fromColumn, true).first),
            liquid.rate(i))
            << i;
        // Only differences count: the same rates from values shifted by 100 K.
        EXPECT_NEAR(thermo.effectiveTemperatureChange(thermo.computeTemperatureChange(i, fromVector, true).first),
            liquid.rate(i), 1e-5 * std::abs(liquid.rate(i)))
            << i;
    }
}

TEST_F(ExplicitConduction, AnIsolatedLiquidExchangesOnlyWithItselfAndItsMpiPartner)
{
    // The worker's particle at 20 °C between its remote copy's particle (the border particle another worker
    // sent) and another liquid's, both at 80 °C and 0.1 away.
    ThermalLiquid scene(0.1, 1);
    ThermalLiquid worker(0.1, 2);
    ThermalLiquid remote(0.1, 3);
    ThermalLiquid other(0.1, 4);
    scene.linkMpiCompanions(&worker, &remote);
    for (ThermalLiquid* liquid : { &worker, &remote, &other })
        liquid->setRestDensity(1000.0);
    setUp(worker, { vec3f(0, 0, 0) }, 20.0f, Type::Isolated);
    setUp(remote, { vec3f(0.1f, 0, 0) }, 80.0f, Type::Isolated);
    setUp(other, { vec3f(-0.1f, 0, 0) }, 80.0f, Type::Closed);
    worker.storeExternal(0, { &remote, &other }, {});
    ASSERT_TRUE(worker.conduct(1.0));
    EXPECT_NEAR(worker.rate(0), 4.0547e-4, 2e-8) << "the partner's particle as one of its own, the other liquid not";

    worker.setThermodynamicSystemType(Type::Closed);
    worker.temperature(0) = 20.0f;
    ASSERT_TRUE(worker.conduct(1.0));
    EXPECT_NEAR(worker.rate(0), 2.0 * 4.0547e-4, 4e-8) << "a closed liquid exchanges with both";

    EXPECT_TRUE(worker.thermallyInteracting(static_cast<const Core::ParticleSolver*>(&remote)));
    EXPECT_FALSE(remote.thermallyInteracting(static_cast<const Core::ParticleSolver*>(&worker)))
        << "the copy itself is no worker";
}

// The implicit solve's per-solver parts.

TEST_F(ExplicitConduction, TheImplicitSolverIsMadeOnceWithItsColumns)
{
    ThermalLiquid liquid;
    setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) });
    Core::ThermoSolver& thermo = liquid.thermo();
    EXPECT_EQ(thermo.implicitSolver(), nullptr);
    thermo.prepareUpdate();
    Core::ThermoSolver::ImplicitSolver* solver = thermo.implicitSolver();
    ASSERT_NE(solver, nullptr);
    thermo.prepareUpdate();
    EXPECT_EQ(thermo.implicitSolver(), solver);
    for (const char* name : { "implicitThermo_CgBasisVector", "implicitThermo_CgResidual", "implicitThermo_CgAp" })
        EXPECT_NE(liquid.particleColumns().findBuffer(name), nullptr) << name;
    EXPECT_EQ(thermo.tolerance(), 0.5) << "the conduction solvers' tolerance";
    EXPECT_EQ(thermo.stoppingCriterion(), Core::IterativeSolverProperties::MaxResidual);
    EXPECT_EQ(thermo.minIterations(), 1);
    EXPECT_EQ(thermo.maxIterations(), 1000);
}

float lastValue(const Core::StatisticRegisterItemBase* item)
{
    const auto& snapshot = item->statisticsSnapshot();
    return snapshot.empty() ? std::numeric_limits<float>::quiet_NaN() : snapshot.begin()->second.value().toFloat();
}

TEST_F(ExplicitConduction, StatisticsGoToTheSolverAWorkerWorksFor)
{
    using Core::StatisticMetaInfo;
    namespace StatisticType = Core::StatisticType;
    const StatisticMetaInfo::Identifier timing("Implicit Thermo Solver", StatisticType::None());
    const StatisticMetaInfo::Identifier iterations("Thermal Solver Iterations", StatisticType::None());

    ThermalLiquid alone;
    alone.thermo().prepareUpdate();
    alone.thermo().finalize(std::chrono::system_clock::now() - std::chrono::milliseconds(40));
    ASSERT_NE(alone.getBaseByIdentifier(timing), nullptr);
    ASSERT_NE(alone.getBaseByIdentifier(iterations), nullptr);
    EXPECT_EQ(alone.thermo().timingStatistic(), alone.getBaseByIdentifier(timing));
    EXPECT_EQ(alone.getBaseByIdentifier(timing)->metaInfos().at(0)->m_msgTypes,
        Core::StatisticMetaInfo::MsgTypes(
            Core::StatisticMetaInfo::MsgGranularTiming | Core::StatisticMetaInfo::MsgAdvanced));
    EXPECT_GE(lastValue(alone.getBaseByIdentifier(timing)), 40.0f);
    EXPECT_EQ(lastValue(alone.getBaseByIdentifier(iterations)), 0.0f);
    const std::size_t registered = alone.registeredStatistics().size();
    alone.thermo().finalize(std::chrono::system_clock::now());
    EXPECT_EQ(alone.registeredStatistics().size(), registered) << "registered once";

    ThermalLiquid scene(0.1, 1);
    ThermalLiquid worker(0.1, 2);
    ThermalLiquid remote(0.1, 3);
    scene.linkMpiCompanions(&worker, &remote);
    const std::size_t own = worker.registeredStatistics().size();
    worker.thermo().registerStatistics();
    EXPECT_EQ(worker.registeredStatistics().size(), own);
    EXPECT_NE(scene.getBaseByIdentifier(timing), nullptr);
    EXPECT_EQ(worker.thermo().iterationsStatistic(), scene.getBaseByIdentifier(iterations));
}

// Physics.

/// A row of n particles along x at spacing s in a one-dimensional liquid.
std::vector<vec3f> row(int n, float s)
{
    std::vector<vec3f> points;
    for (int k = 0; k < n; ++k)
        points.emplace_back((static_cast<float>(k) - 0.5f * static_cast<float>(n - 1)) * s, 0.0f, 0.0f);
    return points;
}

TEST_F(ConductionPhysics, TwoHalvesFollowTheErfSolution)
{
    const double s = 0.01;
    ThermalLiquid liquid(s);
    liquid.setSolverDimension(Core::ParticleSolver::OneDimensional);
    liquid.setSpacing(s);
    liquid.setMass();
    const int n = 120;
    setUp(liquid, row(n, static_cast<float>(s)));
    for (int k = 0; k < n; ++k)
        liquid.temperature(k) = liquid.position(k)[0] < 0.0f ? 80.0f : 20.0f;
    const double alpha = liquid.thermo().thermalDiffusivity();
    const double dt = 0.5 * s * s / (8.0 * alpha);
    // The front moves 10 spacings: 2 sqrt(alpha t) = 10 s.
    const int steps = static_cast<int>(std::ceil(25.0 * s * s / alpha / dt));
    liquid.run(steps, dt);
    const double t = steps * dt;
    double worst = 0.0;
    for (int k = 0; k < n; ++k) {
        const double x = liquid.position(k)[0];
        if (std::abs(x) > 20 * s)
            continue;
        const double analytic = 50.0 - 30.0 * std::erf(x / (2.0 * std::sqrt(alpha * t)));
        worst = std::max(worst, std::abs(liquid.temperature(k) - analytic));
    }
    EXPECT_LT(worst, 0.03 * 60.0) << "largest deviation from the erf profile, K";
}

TEST_F(ConductionPhysics, AnInsulatedBlockKeepsItsHeat)
{
    ThermalLiquid liquid(0.1);
    const std::size_t centre = StoredLists::placeLattice(liquid, 6);
    (void)centre;
    liquid.setThermodynamicSystemType(Type::Isolated);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> temperature(10.0f, 90.0f);
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        liquid.temperature(i) = temperature(random);
    const double before = liquid.heat();
    float spreadBefore = 0.0f;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        spreadBefore = std::max(spreadBefore, std::abs(liquid.temperature(i) - 50.0f));
    const double dt = 0.01 * 0.01 / (8.0 * liquid.thermo().thermalDiffusivity());
    liquid.run(100, dt);
    EXPECT_NEAR(liquid.heat() / before, 1.0, 1e-5);
    float lowest = FLT_MAX, highest = -FLT_MAX;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
        lowest = std::min(lowest, liquid.temperature(i));
        highest = std::max(highest, liquid.temperature(i));
    }
    EXPECT_GT(lowest, 10.0f) << "conduction never overshoots";
    EXPECT_LT(highest, 90.0f);
    EXPECT_LT(highest - lowest, 75.0f) << "the temperatures even out";
}

TEST_F(ConductionPhysics, TheExplicitLimitKeepsTheStepStable)
{
    // A saw-tooth row, the stiffest mode: its rate is −λ (T − 50). Explicit steps below 2/λ damp it, longer ones
    // make it grow. The limit lies inside; twice the stable bound diverges.
    const double s = 0.01;
    double lambda = 0.0;
    double limit = 0.0;
    for (const double factor : { 0.0, 2.2 }) {
        ThermalLiquid liquid(s);
        liquid.setSolverDimension(Core::ParticleSolver::OneDimensional);
        liquid.setSpacing(s);
        liquid.setMass();
        setUp(liquid, row(40, static_cast<float>(s)));
        for (int k = 0; k < 40; ++k)
            liquid.temperature(k) = k % 2 == 0 ? 60.0f : 40.0f;
        ASSERT_TRUE(liquid.conduct(1.0));
        lambda = std::abs(liquid.rate(20)) / 10.0;
        limit = liquid.thermo().maximumTimestepTemperature();
        ASSERT_LT(limit * lambda, 2.0) << "the limit keeps the stiffest mode stable";
        liquid.run(60, factor == 0.0 ? limit : factor * (1.0 / lambda));
        const float amplitude = std::abs(liquid.temperature(20) - liquid.temperature(21));
        if (factor == 0.0)
            EXPECT_LT(amplitude, 20.0f) << "stable at the limit";
        else
            EXPECT_GT(amplitude, 100.0f) << "beyond 2/λ the step is unstable";
    }
}

/// A liquid slab of side × side × layers particles above a plate of boundary particles at z = 0 held at 20 °C.
struct WallScene
{
    explicit WallScene(float liquidTemperature)
        : plate(0.5 * 0.1, wallSamples())
    {
        const float s = 0.1f;
        std::vector<vec3f> points;
        for (int z = 0; z < kLayers; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    points.emplace_back(static_cast<float>(x) * s, static_cast<float>(y) * s,
                        (static_cast<float>(z) + 0.5f) * s);
        setUp(liquid, points, liquidTemperature);
        plate.solid.setBehavior(Core::Node::NodeState::active);
        plate.solid.setThermodynamicSystemType(Type::ConstantTemperature);
        plate.solid.setTemperature(20.0);
        const float support = static_cast<float>(liquid.cubicSplineKernels().own().supportRadius());
        for (std::size_t i = 0; i < points.size(); ++i)
            if (points[i][2] < support)
                liquid.storeExternal(i, {}, { plate.cell });
    }
    static std::vector<vec3f> wallSamples()
    {
        std::vector<vec3f> points;
        for (int y = -6; y < 2 * kSide + 6; ++y)
            for (int x = -6; x < 2 * kSide + 6; ++x)
                points.emplace_back(static_cast<float>(x) * 0.05f, static_cast<float>(y) * 0.05f, 0.0f);
        return points;
    }
    std::size_t centre(int layer) const { return static_cast<std::size_t>((layer * kSide + kSide / 2) * kSide + kSide / 2); }

    static constexpr int kSide = 9;
    static constexpr int kLayers = 10;
    ThermalLiquid liquid { 0.1 };
    Plate plate;
};

TEST_F(ConductionPhysics, ALiquidApproachesTheWallTemperature)
{
    WallScene scene(80.0f);
    ThermalLiquid& liquid = scene.liquid;
    ASSERT_TRUE(liquid.conduct(1.0));
    EXPECT_LT(liquid.rate(scene.centre(0)), 0.0f) << "the layer next to the wall cools";
    EXPECT_EQ(liquid.rate(scene.centre(5)), 0.0f) << "far from the wall nothing happens yet";

    const double alpha = liquid.thermo().thermalDiffusivity();
    const double dt = liquid.thermo().maximumTimestepTemperature();
    const double s = 0.1;
    // The front moves three spacings: 2 sqrt(alpha t) = 3 s.
    const int steps = static_cast<int>(std::ceil(2.25 * s * s / alpha / dt));
    liquid.run(steps, dt);
    const double t = steps * dt;
    for (int layer = 0; layer < 4; ++layer) {
        const double z = (layer + 0.5) * s;
        const double analytic = 20.0 + 60.0 * std::erf(z / (2.0 * std::sqrt(alpha * t)));
        const float actual = liquid.temperature(scene.centre(layer));
        EXPECT_GT(actual, 20.0f) << layer;
        EXPECT_NEAR(actual, analytic, 0.1 * 60.0) << "layer " << layer;
    }
}

TEST_F(ConductionPhysics, IsolatedLiquidsIgnoreTheWall)
{
    WallScene scene(80.0f);
    scene.liquid.setThermodynamicSystemType(Type::Isolated);
    ASSERT_TRUE(scene.liquid.conduct(1.0));
    EXPECT_EQ(scene.liquid.rate(scene.centre(0)), 0.0f);
}

/// A slab of side × side × layers particles at the liquid's spacing s whose lowest layer lies `gap` above a plate
/// of boundary particles at z = 0 (normals +z) imposing the heat flux `flux`; the liquid is otherwise insulated.
/// The gap is the spacing s, half of it without a boundary gap, or `gap` when given.
struct HeatFluxScene
{
    HeatFluxScene(float flux, bool noGap = false, float rigidSpacing = 0.1f, float gap = 0.0f)
        : plate(rigidSpacing, WallScene::wallSamples())
    {
        liquid.setNoBoundaryGap(noGap);
        const float s = 0.1f;
        if (gap == 0.0f)
            gap = noGap ? 0.5f * s : s;
        std::vector<vec3f> points;
        for (int z = 0; z < kLayers; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    points.emplace_back(
                        static_cast<float>(x) * s, static_cast<float>(y) * s, static_cast<float>(z) * s + gap);
        setUp(liquid, points, 20.0f);
        plate.solid.setBehavior(Core::Node::NodeState::active);
        plate.solid.setThermodynamicSystemType(Type::ConstantHeatflux);
        plate.solid.setHeatFlux(flux);
        BufferSet& samples = plate.cell->particleSet();
        auto* normals = samples.getTypedBuffer<vec3f>("objectSpaceNormal", true);
        if (!normals)
            normals = samples.addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f());
        samples.setBufferEnabled(normals, true);
        std::fill(normals->typedData(), normals->typedData() + normals->size(), vec3f(0.0f, 0.0f, 1.0f));
        const float support = static_cast<float>(liquid.cubicSplineKernels().own().supportRadius());
        for (std::size_t i = 0; i < points.size(); ++i)
            if (points[i][2] < support)
                liquid.storeExternal(i, {}, { plate.cell });
    }
    std::size_t centre(int layer) const
    {
        return static_cast<std::size_t>((layer * kSide + kSide / 2) * kSide + kSide / 2);
    }
    /// The footprint of the slab: one spacing² per column of particles.
    static double area() { return kSide * kSide * 0.1 * 0.1; }

    static constexpr int kSide = 9;
    static constexpr int kLayers = 6;
    ThermalLiquid liquid { 0.1 };
    Plate plate;
};

TEST_F(ConductionPhysics, AHeatFluxPlateHeatsTheLiquidAtFluxTimesArea)
{
    const double q = 5000.0;
    HeatFluxScene scene(static_cast<float>(q));
    ThermalLiquid& liquid = scene.liquid;
    ASSERT_TRUE(liquid.conduct(1.0));
    const double c = liquid.thermo().heatCapacity();
    double power = 0.0;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        power += liquid.mass() * c * liquid.rate(i);
    EXPECT_NEAR(power, q * HeatFluxScene::area(), 0.01 * q * HeatFluxScene::area()) << "Σ m c dT/dt = q A";
    EXPECT_GT(liquid.rate(scene.centre(0)), 0.0f);
    EXPECT_EQ(liquid.rate(scene.centre(1)), 0.0f) << "only the layer next to the plate receives the flux";

    // Over many steps the heat goes on entering at q A while conduction carries it upwards.
    const double dt = std::min(liquid.thermo().maximumTimestepTemperature(), 2.0);
    const int steps = 100;
    const double before = liquid.heat();
    liquid.run(steps, dt);
    const double gained = liquid.heat() - before;
    const double expected = q * HeatFluxScene::area() * steps * dt;
    EXPECT_NEAR(gained, expected, 0.02 * expected);
    EXPECT_GT(liquid.temperature(scene.centre(1)), 20.0f) << "conduction carries the heat up";
    EXPECT_GT(liquid.temperature(scene.centre(0)), liquid.temperature(scene.centre(1)));
}

TEST_F(RigidThermalBoundary, HeatFluxReachesOnlyInteractingLiquidsNextToThePlate)
{
    const float q = 1000.0f;
    const float s = 0.1f;
    const struct
    {
        const char* name;
        Type liquidType;
        Type solidType;
        bool includeHeatFlux;
        bool noGap;
        float rigidSpacing;
        float gap;
        int layer;
        float expected;
    } cases[] = {
        { "flux over the spacing next to the plate", Type::Closed, Type::ConstantHeatflux, true, false, 0.1f, 0.0f, 0, q / s },
        { "flux left out on request", Type::Closed, Type::ConstantHeatflux, false, false, 0.1f, 0.0f, 0, 0.0f },
        { "an isolated liquid takes none", Type::Isolated, Type::ConstantHeatflux, true, false, 0.1f, 0.0f, 0, 0.0f },
        { "a solid of no boundary type gives none", Type::Closed, Type::None, true, false, 0.1f, 0.0f, 0, 0.0f },
        { "the second layer is out of the plate's reach", Type::Closed, Type::ConstantHeatflux, true, false, 0.1f,
            0.0f, 1, 0.0f },
        { "half a spacing past the wall width gets half", Type::Closed, Type::ConstantHeatflux, true, false, 0.1f,
            0.15f, 0, 0.5f * q / s },
        { "without a gap at half the spacing", Type::Closed, Type::ConstantHeatflux, true, true, 0.05f, 0.0f, 0, q / s },
        { "samples finer than the spacing weigh by area", Type::Closed, Type::ConstantHeatflux, true, false, 0.05f,
            0.0f, 0, 0.25f * q / s },
    };
    for (const auto& c : cases) {
        HeatFluxScene scene(q, c.noGap, c.rigidSpacing, c.gap);
        scene.liquid.setThermodynamicSystemType(c.liquidType);
        scene.plate.solid.setThermodynamicSystemType(c.solidType);
        scene.liquid.thermo().preprocess();
        const ThermoSolverFluid::TemperatureAccessor read
            = [](const Core::ThermoBaseSolver* solver, unsigned long i) { return solver->temperatures().data()[i]; };
        const Core::TemperatureFuncResult r
            = scene.liquid.thermo().computeTemperatureChange(scene.centre(c.layer), read, c.includeHeatFlux);
        EXPECT_NEAR(r.first, c.expected, 1e-4f * q / s) << c.name;
        EXPECT_EQ(r.second > 0.0f, c.expected != 0.0f) << c.name;
    }
}

TEST_F(RigidThermalBoundary, HeatFluxWithoutASampleInTheSupportGivesNothing)
{
    HeatFluxScene scene(1000.0f);
    ThermalLiquid& liquid = scene.liquid;
    // Move the plate out of reach while the lists still name its samples.
    vec3f* samples = scene.plate.cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t k = 0; k < scene.plate.cell->getNumParticles(); ++k)
        samples[k][2] = -1.0f;
    ASSERT_TRUE(liquid.conduct(1.0));
    EXPECT_EQ(liquid.rate(scene.centre(0)), 0.0f);
}

// Solids.

TEST_F(RigidThermalBoundary, ConductionUsesThePartnersConductivityAndRefusesOtherTypes)
{
    ThermalLiquid liquid;
    liquid.thermo().setThermalConductivity(0.6);
    liquid.thermo().preprocess();
    Plate plate(0.05, { vec3f(0, 0, 0) });
    ThermoSolverRigid& rigid = *plate.solid.thermoSolver();
    MessageCapture log;
    EXPECT_THROW(rigid.compileTemperatureChange(0, &liquid.thermo(), 1.0f), std::runtime_error);
    EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("This function must only be called for a constant-temperature boundary condition!")));
    EXPECT_THROW(liquid.thermo().compileTemperatureChange(0, plate.solid, 1.0f), std::runtime_error);
    plate.solid.setThermodynamicSystemType(Type::ConstantTemperature);
    EXPECT_FLOAT_EQ(rigid.compileTemperatureChange(0, &liquid.thermo(), 2.0f), 2.0f * 0.6f);
    EXPECT_FLOAT_EQ(rigid.compileTemperatureChange(liquid, 2.0f, 0.3f), 2.0f * 0.3f);
    EXPECT_THROW(rigid.getThermoModelImpl(), std::runtime_error);
    EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("No thermo model implementation for rigids!")));
    plate.solid.setThermodynamicSystemType(Type::Isolated);
    EXPECT_EQ(plate.solid.thermodynamicSystemType(), Type::ConstantTemperature);
}

TEST_F(RigidThermalBoundary, NoGapCorrectionFactor)
{
    const struct
    {
        bool noGap;
        bool corrected;
        float factor;
    } cases[] = { { false, false, 1.0f }, { true, true, 1.0f }, { true, false, 1.1f } };
    for (const auto& c : cases) {
        ThermalLiquid liquid;
        liquid.setNoBoundaryGap(c.noGap);
        liquid.thermo().setDistanceCorrectionThermo(c.corrected);
        EXPECT_FLOAT_EQ(liquid.thermo().noGapCorrectionFactor(), c.factor);
    }
}

// Temperature curves.

TEST_F(TemperatureCurves, ViscosityFollowsKeysOverTemperature)
{
    ThermalLiquid liquid;
    liquid.setThermodynamicSystemType(Type::Closed);
    liquid.setUseTemperatureBasedViscosity(true);
    liquid.thermo().prepareForSimulation();
    EXPECT_FLOAT_EQ(liquid.thermo().mapTemperatureToViscosity(50.0f).shear, 0.001f) << "no keys: the property";

    std::shared_ptr<Core::KeySequence> keys = Core::KeyframeManager::getOrCreateKeyframes(&liquid)->getOrCreateKeySequence(
        &liquid, QStringLiteral("dynamicShearViscosity"));
    keys->createKeyframe(20.0, 0.001);
    keys->createKeyframe(80.0, 0.0004);
    liquid.thermo().prepareForSimulation();
    const Core::QuantityBasedMapping& curve = liquid.thermo().shearViscosityCurve();
    ASSERT_EQ(curve.m_values.size(), 1001u);
    EXPECT_FLOAT_EQ(curve.m_step, 0.06f);
    const float at80 = liquid.thermo().mapTemperatureToViscosity(80.0f).shear;
    EXPECT_NEAR(at80, 0.0004f, 1e-7f);
    EXPECT_EQ(liquid.thermo().mapTemperatureToViscosity(100.0f).shear, at80);
    const float at20 = liquid.thermo().mapTemperatureToViscosity(20.0f).shear;
    const float at10 = liquid.thermo().mapTemperatureToViscosity(10.0f).shear;
    EXPECT_GT(at10, at20) << "the first interval continues below the first key";

    liquid.place({ vec3f(0, 0, 0) });
    liquid.setThermodynamicSystemType(Type::Closed);
    liquid.temperature(0) = 80.0f;
    EXPECT_NEAR(liquid.computeParticleViscosity(0).shear, 0.0004f, 1e-7f);
    liquid.setThermodynamicSystemType(Type::None);
    EXPECT_FLOAT_EQ(liquid.computeParticleViscosity(0).shear, 0.001f) << "None uses the constant viscosity";
}

TEST_F(TemperatureCurves, RestDensityFollowsTheDensityCurvePerParticle)
{
    ThermalLiquid liquid;
    setUp(liquid, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0) }, 20.0f, Type::Isolated);
    liquid.temperature(1) = 80.0f;
    std::shared_ptr<Core::KeySequence> keys
        = Core::KeyframeManager::getOrCreateKeyframes(&liquid)->getOrCreateKeySequence(&liquid, QStringLiteral("density"));
    keys->createKeyframe(20.0, 998.0);
    keys->createKeyframe(80.0, 972.0);
    liquid.thermo().prepareForSimulation();
    liquid.setUseTemperatureBasedDensity(true);
    ParticleWorldState state;
    std::unique_ptr<ParallelUtils::AbstractQueue> list = liquid.thermo().computeTemperatureBasedRestDensities(state);
    ASSERT_TRUE(list);
    list->execute();
    ASSERT_TRUE(liquid.usePerParticleRestDensity());
    const float* densities = liquid.particleColumns().getTypedBuffer<float>("restDensity")->typedData();
    EXPECT_NEAR(densities[0], 998.0f, 1e-3f);
    EXPECT_NEAR(densities[1], 972.0f, 1e-3f);
    EXPECT_FLOAT_EQ(liquid.thermo().effectiveTemperatureChange(static_cast<float>(liquid.restDensity() * 4181.3)), 1.0f)
        << "the rate divides by the liquid's rest density, not the particle's";
    liquid.setUseTemperatureBasedDensity(false);
    EXPECT_FALSE(liquid.thermo().computeTemperatureBasedRestDensities(state));
    EXPECT_FALSE(liquid.usePerParticleRestDensity());
}

// Colouring range.

TEST_F(TemperatureColoring, RangeSkipsNotANumber)
{
    const std::vector<float> values { 20.0f, 35.0f, std::numeric_limits<float>::quiet_NaN(), 80.0f };
    const auto [low, high] = ParallelUtils::getMinMax(values.size(), [&](std::size_t i) { return values[i]; });
    EXPECT_EQ(low, 20.0f);
    EXPECT_EQ(high, 80.0f);
    const auto [emptyLow, emptyHigh] = ParallelUtils::getMinMax(std::size_t { 0 }, [&](std::size_t i) { return values[i]; });
    EXPECT_EQ(emptyLow, FLT_MAX);
    EXPECT_EQ(emptyHigh, std::numeric_limits<float>::lowest());
}

} // namespace
} // namespace Merix::Test
