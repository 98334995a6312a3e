// Heat conduction of solid volumes (their own particles, other solid volumes, liquids and solids at a fixed
// temperature) and the coupled implicit solve of all thermal solvers: registration with the shared graph step, the
// iteration limits, the operator's rows, the stop on a value that is not finite, and the physics of a hot block
// cooling in a cold liquid at steps far beyond the explicit limit.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/parallel/op_list.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/thermodynamics/implicit_thermo_solver_step.h"
#include "core/solvers/thermodynamics/particle_interactor.h"
#include "core/solvers/thermodynamics/thermal_interactor_solid_volume.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "solvers/solid_volume_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::ParticleWorldState;
using Core::ThermoSolver;
using Type = Core::ThermoEnums::ThermodynamicSystemType;
using Math::vec3f;

/// Reads a thermal solver's two columns.
struct ThermalColumns
{
    const ThermoSolver& thermo;
    float& temperature(std::size_t i) const { return thermo.temperatures().data()[i]; }
    float rate(std::size_t i) const { return thermo.temperatureChanges().data()[i]; }
};

/// One explicit pass of a thermal solver with `dt` as the owner's maximum step; false when none was built.
bool conductOnce(Core::ParticleSolver& owner, ThermoSolver& thermo, double dt)
{
    owner.setMaxTimestep(dt);
    thermo.preprocess();
    ParticleWorldState state;
    std::unique_ptr<ParallelUtils::AbstractQueue> list = thermo.computeTemperatureChangeExplicit(dt, state);
    if (!list)
        return false;
    list->execute();
    return true;
}

class ConductingLiquid : public StoredLists::TestLiquid
{
public:
    explicit ConductingLiquid(double spacing = 0.1, std::uint32_t id = 1)
        : TestLiquid(spacing, id)
    { }
    /// Particles at `points`, own lists stored, system type `type`, all at `t`.
    void setUp(const std::vector<vec3f>& points, float t, Type type = Type::Closed)
    {
        place(points);
        storeOwnLists();
        setThermodynamicSystemType(type);
        if (type != Type::None)
            for (std::size_t i = 0; i < points.size(); ++i)
                thermo().temperatures().data()[i] = t;
        setNumUnscriptedParticles(points.size());
    }
    ThermoSolver& thermo() { return *thermoSolverFluid(); }
    ThermalColumns columns() { return { thermo() }; }
    double particleMass() const { return mass(); }
};

class ConductingSolid : public StoredLists::WithStoredLists<TestSolid>
{
public:
    explicit ConductingSolid(double spacing = 0.1, std::uint32_t id = 20)
        : WithStoredLists(spacing)
    {
        setUniqueID(id);
    }
    /// Particles at `points`, own lists stored, system type `type`, all at `t`.
    void setUp(const std::vector<vec3f>& points, float t, Type type = Type::Closed)
    {
        setThermodynamicSystemType(type);
        fill(points.size(), 1.0f, t);
        for (std::size_t i = 0; i < points.size(); ++i) {
            m_positions[i] = points[i];
            m_objectSpacePositions[i] = points[i];
        }
        clearLists();
        storeOwnLists();
        setNumUnscriptedParticles(points.size());
    }
    ThermoSolver& thermoSolver() { return thermo(); }
    ThermalColumns columns() { return { thermo() }; }
    double particleMass() const { return particleVolume() * restDensity(); }
};

/// side³ points at spacing s from `origin`.
std::vector<vec3f> heatCube(int side, float s, vec3f origin = vec3f(0.0f, 0.0f, 0.0f))
{
    std::vector<vec3f> points;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.push_back(origin + vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s,
                                              static_cast<float>(z) * s));
    return points;
}

/// Each particle of `a` lists every particle of `b` (and the other way round) as one external group.
template <class A, class B>
void linkAll(A& a, B& b)
{
    for (std::size_t i = 0; i < a.getNumParticles(); ++i)
        a.storeExternal(i, { &b }, {});
    for (std::size_t i = 0; i < b.getNumParticles(); ++i)
        b.storeExternal(i, { &a }, {});
}

/// The vector accessor of the contract that picks each solver's basis vector.
const Core::BufferSet::TypedBufferRef<float>& basisVectorOf(const ThermoSolver* s)
{
    return s->implicitSolver()->m_basisVector;
}

class SolidHeatPooledTest : public ::testing::Test
{
    NeighborPoolScope m_pools;
    MaxThreadsGuard m_threads { 2 };
};
using SolidVolumeConduction = SolidHeatPooledTest;
using ImplicitConduction = SolidHeatPooledTest;

// The solid volume's explicit conduction.

TEST_F(SolidVolumeConduction, ASolidConductsLikeALiquidOfTheSameMaterial)
{
    // The same 3 × 3 × 3 cluster, hot on one side, as a liquid and as a solid volume of equal constants.
    const std::vector<vec3f> points = heatCube(3, 0.1f);
    ConductingLiquid liquid;
    ConductingSolid solid;
    liquid.setUp(points, 20.0f, Type::Isolated);
    solid.setUp(points, 20.0f, Type::Isolated);
    for (ThermoSolver* thermo : { &liquid.thermo(), &solid.thermoSolver() }) {
        thermo->setHeatCapacity(1000.0);
        thermo->setThermalConductivity(10.0);
    }
    liquid.setRestDensity(solid.restDensity());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i][0] < 0.05f) {
            liquid.columns().temperature(i) = 80.0f;
            solid.columns().temperature(i) = 80.0f;
        }
    ASSERT_TRUE(conductOnce(liquid, liquid.thermo(), 10.0));
    ASSERT_TRUE(conductOnce(solid, solid.thermoSolver(), 10.0));
    double heatRate = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(solid.columns().rate(i), liquid.columns().rate(i), 1e-6f * std::abs(liquid.columns().rate(i)))
            << i;
        heatRate += solid.columns().rate(i);
    }
    EXPECT_LT(solid.columns().rate(0), 0.0f) << "the hot side cools";
    EXPECT_GT(solid.columns().rate(1), 0.0f) << "the middle warms";
    EXPECT_EQ(solid.columns().rate(2), 0.0f) << "beyond the support nothing yet";
    EXPECT_NEAR(heatRate, 0.0, 1e-6) << "equal particles: what one loses the others gain";
}

TEST_F(SolidVolumeConduction, OnlyAClosedSolidExchangesWithLiquidsAndOtherSolids)
{
    struct Case
    {
        Type solidType;
        bool withLiquid;
        bool withOtherSolid;
    };
    for (const Case c : { Case { Type::Isolated, false, false }, Case { Type::Closed, true, true } }) {
        // A solid particle at 20 °C between a closed liquid's particle and a closed solid's, both at 80 °C.
        ConductingSolid solid(0.1, 20);
        ConductingLiquid liquid(0.1, 1);
        ConductingSolid other(0.1, 21);
        solid.setUp({ vec3f(0, 0, 0) }, 20.0f, c.solidType);
        liquid.setUp({ vec3f(0.1f, 0, 0) }, 80.0f);
        other.setUp({ vec3f(-0.1f, 0, 0) }, 80.0f);
        solid.storeExternal(0, { &liquid, &other }, {});
        ASSERT_TRUE(conductOnce(solid, solid.thermoSolver(), 1.0));
        const float both = solid.columns().rate(0);
        solid.storeExternal(0, { &other }, {});
        ASSERT_TRUE(conductOnce(solid, solid.thermoSolver(), 1.0));
        const float solidOnly = solid.columns().rate(0);
        solid.storeExternal(0, { &liquid }, {});
        ASSERT_TRUE(conductOnce(solid, solid.thermoSolver(), 1.0));
        const float liquidOnly = solid.columns().rate(0);
        EXPECT_EQ(liquidOnly > 0.0f, c.withLiquid) << static_cast<int>(c.solidType);
        EXPECT_EQ(solidOnly > 0.0f, c.withOtherSolid) << static_cast<int>(c.solidType);
        EXPECT_NEAR(both, liquidOnly + solidOnly, 1e-6f * std::abs(both)) << static_cast<int>(c.solidType);
    }
    // None computes nothing.
    ConductingSolid idle;
    idle.setUp({ vec3f(0, 0, 0) }, 20.0f, Type::None);
    EXPECT_FALSE(idle.thermoSolver().temperatureChangeComputationRequired());
    EXPECT_FALSE(conductOnce(idle, idle.thermoSolver(), 1.0));
}

TEST_F(SolidVolumeConduction, ANeighbourOfAnotherSpacingWithoutPairKernelIsNeverReadAndReportedOnce)
{
    // Every solid particle lists a liquid of half the spacing, for which no pairwise kernel exists.
    ConductingSolid solid(0.1);
    ConductingLiquid fine(0.05, 2);
    solid.setUp(heatCube(2, 0.1f), 20.0f);
    fine.setUp(heatCube(2, 0.05f, vec3f(0.02f, 0.02f, 0.02f)), 80.0f);
    for (std::size_t i = 0; i < solid.getNumParticles(); ++i)
        solid.storeExternal(i, { &fine }, {});
    fine.setObjectName(QStringLiteral("Fine"));
    solid.setObjectName(QStringLiteral("Block"));
    MessageCapture capture;
    ASSERT_TRUE(conductOnce(solid, solid.thermoSolver(), 1.0));
    for (std::size_t i = 0; i < solid.getNumParticles(); ++i)
        EXPECT_EQ(solid.columns().rate(i), 0.0f) << "only the solid's own equal temperatures: no exchange";
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 1u) << "one message for the pair, after the loop";
    EXPECT_EQ(critical.front(), QStringLiteral("Block: no pairwise kernel towards Fine; its heat exchange is skipped."));
}

/// A solid particle over a wall held at `wall` °C: 5 × 5 samples at half the spacing, 0.05 below it.
struct SolidOverHeatWall
{
    explicit SolidOverHeatWall(double wall)
        : plate(0.05, StoredLists::plateSamples(5, 0.05f))
    {
        solid.setUp({ vec3f(0.0f, 0.0f, 0.05f) }, 40.0f);
        plate.solid.setBehavior(Core::Node::NodeState::active);
        plate.solid.setThermodynamicSystemType(Type::ConstantTemperature);
        plate.solid.setTemperature(wall);
        solid.storeExternal(0, {}, { plate.cell });
    }
    ConductingSolid solid;
    StoredLists::Plate plate;
};

TEST_F(SolidVolumeConduction, TheProductNextToAWallScalesTheOwnValueAndIgnoresTheWallTemperature)
{
    SolidOverHeatWall cold(20.0);
    ASSERT_TRUE(conductOnce(cold.solid, cold.solid.thermoSolver(), 1.0));
    const float cooling = cold.solid.columns().rate(0);
    ASSERT_LT(cooling, 0.0f) << "the wall cools the particle";
    // D/(ρ0 c) per kelvin of difference: the explicit rate over (T_wall − T_i).
    const double perKelvin = static_cast<double>(cooling) / (20.0 - 40.0);
    cold.solid.thermoSolver().prepareUpdate();
    const double dt = 0.5;
    for (const double wall : { 20.0, 500.0 }) {
        SolidOverHeatWall scene(wall);
        ThermoSolver& thermo = scene.solid.thermoSolver();
        thermo.prepareUpdate();
        thermo.preprocess();
        for (const float v : { 1.0f, 3.0f }) {
            thermo.implicitSolver()->m_basisVector.data()[0] = v;
            const float product = thermo.computeMatrixVectorProduct(0, basisVectorOf, dt);
            EXPECT_NEAR(product, v * (1.0 + dt * perKelvin), 1e-5 * v) << "v_i (1 − dt D / (ρ0 c)), wall " << wall;
        }
    }
}

TEST_F(SolidVolumeConduction, TheVirtualRowEqualsTheInlineRowOfTheSolve)
{
    // A solid block beside a liquid block, random vectors in both: the contract's product and the solve's.
    ConductingSolid solid;
    ConductingLiquid liquid;
    solid.setUp(heatCube(3, 0.1f), 30.0f);
    liquid.setUp(heatCube(3, 0.1f, vec3f(0.3f, 0.0f, 0.0f)), 30.0f);
    linkAll(solid, liquid);
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (ThermoSolver* thermo : { &solid.thermoSolver(), &liquid.thermo() }) {
        thermo->prepareUpdate();
        thermo->preprocess();
        for (std::size_t i = 0; i < thermo->particleSolver()->getNumParticles(); ++i)
            thermo->implicitSolver()->m_basisVector.data()[i] = next();
    }
    const auto accessor = basisVectorOf;
    const Core::VectorValues<Core::BasisVectorColumn> basis {};
    const auto& volume = static_cast<const Core::ThermoSolverSolidVolume&>(solid.thermoSolver());
    const auto& fluid = static_cast<const Core::ThermoSolverFluid&>(liquid.thermo());
    for (std::size_t i = 0; i < 27; ++i) {
        EXPECT_EQ(volume.computeMatrixVectorProduct(i, accessor, 0.1), volume.productRow(i, basis, 0.1)) << i;
        EXPECT_EQ(fluid.computeMatrixVectorProduct(i, accessor, 0.1), fluid.productRow(i, basis, 0.1)) << i;
    }
}

// The implicit solve.

/// Registers each solver with `graph`; returns the shared step (null when none registered).
Core::ImplicitThermoSolverStep* registerImplicit(Core::SolverGraph& graph, const std::vector<ThermoSolver*>& solvers)
{
    Core::ImplicitThermoSolverStep* step = nullptr;
    for (ThermoSolver* s : solvers) {
        s->setImplicitThermoEnabled(true);
        if (Core::ImplicitThermoSolverStep* own = s->createImplicitThermoStep(graph))
            step = own;
    }
    return step;
}

/// One implicit step of dt: solve, then T += dt·x for every particle.
void implicitHeatStep(Core::ImplicitThermoSolverStep& step, double dt)
{
    ParticleWorldState state;
    state.m_timestep = dt;
    for (ThermoSolver* s : step.instances())
        s->preprocess();
    step.execute(state);
    for (ThermoSolver* s : step.instances()) {
        float* t = s->temperatures().data();
        const float* x = s->temperatureChanges().data();
        for (std::size_t i = 0; i < s->particleSolver()->getNumParticles(); ++i)
            t[i] += static_cast<float>(dt) * x[i];
    }
}

TEST_F(ImplicitConduction, TakingPartNeedsATypeAndTheSwitchAndAllShareOneStep)
{
    ConductingLiquid a(0.1, 1);
    ConductingLiquid b(0.1, 2);
    ConductingSolid solid(0.1, 20);
    a.setUp({ vec3f(0, 0, 0) }, 20.0f);
    b.setUp({ vec3f(1, 0, 0) }, 20.0f, Type::None);
    solid.setUp({ vec3f(2, 0, 0) }, 20.0f);
    Core::SolverGraph graph;
    EXPECT_EQ(a.thermo().createImplicitThermoStep(graph), nullptr) << "implicit off";
    b.thermo().setImplicitThermoEnabled(true);
    EXPECT_EQ(b.thermo().createImplicitThermoStep(graph), nullptr) << "type None";
    EXPECT_EQ(graph.findSolverStep(ThermoSolver::kImplicitStepName), nullptr) << "no step without a taker";

    b.setThermodynamicSystemType(Type::Closed);
    Core::ImplicitThermoSolverStep* step = registerImplicit(graph, { &a.thermo(), &b.thermo(), &solid.thermoSolver() });
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(graph.findSolverStep("Implicit Thermal Solver: Update"), step);
    EXPECT_EQ(step->instances(),
        (std::vector<ThermoSolver*> { &a.thermo(), &b.thermo(), &solid.thermoSolver() }));
    EXPECT_NE(solid.thermoSolver().implicitSolver(), nullptr) << "each registered solver prepared";

    Core::SolverGraph clash;
    clash.getOrCreateSolverStep<Core::CompositeDeferredSolverStep>(ThermoSolver::kImplicitStepName);
    expectCriticalThrow<std::runtime_error>([&] { a.thermo().createImplicitThermoStep(clash); },
        "A solver step with the name Implicit Thermal Solver: Update already exists, but has the wrong type!");
}

TEST_F(ImplicitConduction, TheSolidVolumeSolvesAfterTheTimeStepAndIntegratesTheSolvedRates)
{
    for (const bool implicit : { false, true }) {
        ConductingSolid solid;
        solid.setUp(heatCube(2, 0.1f), 20.0f);
        solid.setImplicitThermoEnabled(implicit);
        Core::SolverGraph after;
        solid.setupSolverGraphAfterTimestepComputation(after);
        after.generateOrderedSolverSteps();
        std::vector<std::string> order;
        for (const auto* wrapper : after.orderedSteps())
            order.push_back(wrapper->step->name());
        const std::vector<std::string> expected = implicit
            ? std::vector<std::string> { "Implicit Thermal Solver: Update", "Integrate Temperature" }
            : std::vector<std::string> { "Integrate Temperature" };
        EXPECT_EQ(order, expected) << implicit;
    }
}

TEST_F(ImplicitConduction, IterationLimitsWithAZeroRightHandSideAndTheLimitAfterwards)
{
    struct Case
    {
        int minIterations;
        int maxIterations;
        std::uint32_t iterations;
    };
    for (const Case c : { Case { 5, 1000, 5 }, Case { 1, 0, 0 } }) {
        // Equal temperatures everywhere: b = 0.
        ConductingLiquid liquid;
        ConductingSolid solid;
        liquid.setUp(heatCube(3, 0.1f), 50.0f);
        solid.setUp(heatCube(3, 0.1f, vec3f(0.3f, 0.0f, 0.0f)), 50.0f);
        linkAll(liquid, solid);
        Core::SolverGraph graph;
        for (ThermoSolver* thermo : { &liquid.thermo(), &solid.thermoSolver() }) {
            thermo->setMinIterations(c.minIterations);
            thermo->setMaxIterations(c.maxIterations);
            thermo->setMaximumTimestepTemperature(1e-3);
        }
        Core::ImplicitThermoSolverStep* step = registerImplicit(graph, { &liquid.thermo(), &solid.thermoSolver() });
        ASSERT_NE(step, nullptr);
        liquid.thermo().temperatureChanges().data()[0] = 7.0f;
        implicitHeatStep(*step, 1.0);
        for (ThermoSolver* thermo : step->instances()) {
            EXPECT_EQ(thermo->implicitSolver()->m_iterations, c.iterations) << c.maxIterations;
            for (std::size_t i = 0; i < 27; ++i)
                EXPECT_EQ(thermo->temperatureChanges().data()[i], 0.0f) << "x stays 0";
            EXPECT_EQ(thermo->maximumTimestepTemperature(), std::numeric_limits<double>::infinity())
                << "no stability limit after an implicit update";
        }
    }
}

TEST_F(ImplicitConduction, TheSolutionSatisfiesTheBackwardEulerSystem)
{
    // A hot solid block against a cold liquid block at a step 20 times the explicit limit.
    ConductingLiquid liquid;
    ConductingSolid solid;
    liquid.setUp(heatCube(3, 0.1f), 20.0f);
    solid.setUp(heatCube(3, 0.1f, vec3f(0.3f, 0.0f, 0.0f)), 80.0f);
    linkAll(liquid, solid);
    Core::SolverGraph graph;
    for (ThermoSolver* thermo : { &liquid.thermo(), &solid.thermoSolver() })
        thermo->setTolerance(1e-6);
    Core::ImplicitThermoSolverStep* step = registerImplicit(graph, { &liquid.thermo(), &solid.thermoSolver() });
    ASSERT_NE(step, nullptr);
    const double dt = 20.0 * 0.01 / (8.0 * solid.thermoSolver().thermalDiffusivity());
    ParticleWorldState state;
    state.m_timestep = dt;
    for (ThermoSolver* s : step->instances())
        s->preprocess();
    // b: the explicit rates at the current temperatures.
    std::vector<std::vector<float>> b;
    for (ThermoSolver* s : step->instances()) {
        ASSERT_TRUE(conductOnce(*s->particleSolver(), *s, dt));
        b.emplace_back(s->temperatureChanges().data(), s->temperatureChanges().data() + 27);
    }
    step->execute(state);
    EXPECT_GT(liquid.thermo().implicitSolver()->m_iterations, 1u);
    const auto solution = [](const ThermoSolver* s) -> const Core::BufferSet::TypedBufferRef<float>& {
        return s->temperatureChanges();
    };
    for (std::size_t k = 0; k < 2; ++k) {
        const ThermoSolver* s = step->instances()[k];
        for (std::size_t i = 0; i < 27; ++i) {
            const float ax = s->computeMatrixVectorProduct(i, solution, dt);
            EXPECT_NEAR(ax, b[k][i], 1e-5 + 1e-4 * std::abs(b[k][i])) << "(I − dt L0) x = b at " << k << ", " << i;
        }
    }
}

TEST_F(ImplicitConduction, ATemperatureThatIsNotANumberStopsTheSolveAndChangesNothing)
{
    ConductingLiquid liquid;
    ConductingSolid solid;
    liquid.setUp(heatCube(3, 0.1f), 20.0f);
    solid.setUp(heatCube(3, 0.1f, vec3f(0.3f, 0.0f, 0.0f)), 80.0f);
    linkAll(liquid, solid);
    solid.setObjectName(QStringLiteral("Block"));
    liquid.setObjectName(QStringLiteral("Water"));
    solid.columns().temperature(13) = std::numeric_limits<float>::quiet_NaN();
    Core::SolverGraph graph;
    Core::ImplicitThermoSolverStep* step = registerImplicit(graph, { &liquid.thermo(), &solid.thermoSolver() });
    ASSERT_NE(step, nullptr);
    MessageCapture capture;
    implicitHeatStep(*step, 1.0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Implicit Thermal Solver: the residual of Block is not finite; the solve ends unconverged "
                       "and the temperatures stay as they were.")));
    for (std::size_t i = 0; i < 27; ++i) {
        EXPECT_EQ(liquid.columns().temperature(i), 20.0f) << "no NaN spread into the liquid";
        EXPECT_EQ(liquid.columns().rate(i), 0.0f);
        if (i != 13) {
            EXPECT_EQ(solid.columns().temperature(i), 80.0f);
        }
    }
    EXPECT_EQ(solid.thermoSolver().implicitSolver()->m_iterations, 0u) << "stopped before iterating";
}

TEST_F(ImplicitConduction, AHotBlockCoolsInAColdLiquidAtStepsFarBeyondTheExplicitLimit)
{
    // A 4³ solid block at 90 °C inside a closed 8³ liquid at 10 °C, 100 steps at ten times the explicit limit.
    ConductingLiquid liquid;
    ConductingSolid solid;
    std::vector<vec3f> water;
    std::vector<vec3f> steel;
    for (const vec3f& p : heatCube(8, 0.1f)) {
        const bool inside = p[0] > 0.15f && p[0] < 0.55f && p[1] > 0.15f && p[1] < 0.55f && p[2] > 0.15f
            && p[2] < 0.55f;
        (inside ? steel : water).push_back(p);
    }
    liquid.setUp(water, 10.0f);
    solid.setUp(steel, 90.0f);
    linkAll(liquid, solid);
    Core::SolverGraph graph;
    Core::ImplicitThermoSolverStep* step = registerImplicit(graph, { &liquid.thermo(), &solid.thermoSolver() });
    ASSERT_NE(step, nullptr);
    const double alpha
        = std::max(liquid.thermo().thermalDiffusivity(), solid.thermoSolver().thermalDiffusivity());
    const double dt = 10.0 * 0.01 / (8.0 * alpha);
    const auto mean = [](auto& object) {
        double sum = 0.0;
        for (std::size_t i = 0; i < object.getNumParticles(); ++i)
            sum += object.columns().temperature(i);
        return sum / static_cast<double>(object.getNumParticles());
    };
    const auto heat = [&] {
        return static_cast<double>(water.size()) * liquid.thermo().totalHeatContent(mean(liquid), liquid.particleMass())
            + static_cast<double>(steel.size())
            * solid.thermoSolver().totalHeatContent(mean(solid), solid.particleMass());
    };
    const double start = heat();
    double solidMean = mean(solid);
    double liquidMean = mean(liquid);
    for (int s = 0; s < 100; ++s) {
        implicitHeatStep(*step, dt);
        const double nowSolid = mean(solid);
        const double nowLiquid = mean(liquid);
        ASSERT_LT(nowSolid, solidMean) << "step " << s;
        ASSERT_GT(nowLiquid, liquidMean) << "step " << s;
        solidMean = nowSolid;
        liquidMean = nowLiquid;
    }
    EXPECT_LT(solidMean, 60.0) << "the block has cooled markedly";
    EXPECT_GT(solidMean, liquidMean) << "and is still warmer than the liquid";
    const double change = (heat() - start) / start;
    std::printf("total heat content change over 100 implicit steps: %.3g (relative)\n", change);
    EXPECT_LT(std::abs(change), 1e-3);
}

} // namespace
} // namespace Merix::Test
