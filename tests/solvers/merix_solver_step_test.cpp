// The main liquid's time step: its steps in the two solver graphs, the position-correction settings, the pressure
// accelerations and the position shift, the integration hooks, the time-step limits and whole steps.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/density_update.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "solvers/merix_forces_support.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ForceLiquid;
using Merix::Test::MerixSolverScene;
using Merix::Test::MessageCapture;
using Cohesion = SphLiquidSolver::CohesionModel;
using Flags = DependencyFlags;

namespace {

using Dependencies = std::map<std::string, Flags>;

Dependencies dependenciesOf(const SolverGraph& graph, const std::string& name)
{
    const SolverStep* step = graph.findSolverStep(name);
    if (!step)
        return {};
    return Dependencies(step->dependencies().begin(), step->dependencies().end());
}

std::set<std::string> stepNames(const SolverGraph& graph)
{
    std::set<std::string> names;
    for (const auto& [name, wrapper] : graph.steps())
        names.insert(name);
    return names;
}

/// A liquid of the scene without cohesion, the settings the graph tables below assume.
MerixSolver* plainLiquid(MerixSolverScene& scene)
{
    MerixSolver* liquid = scene.add();
    liquid->setCohesionModel(Cohesion::None);
    return liquid;
}

std::unique_ptr<SolverGraph> before(MerixSolver& liquid)
{
    auto graph = std::make_unique<SolverGraph>();
    liquid.setupSolverGraphBeforeTimestepComputation(*graph);
    return graph;
}

std::unique_ptr<SolverGraph> after(MerixSolver& liquid)
{
    auto graph = std::make_unique<SolverGraph>();
    liquid.setupSolverGraphAfterTimestepComputation(*graph);
    return graph;
}

const char* const kCorrection = "MerixSolver: Compute Position Correction";
const char* const kExplicit = "MerixSolver: Update Accelerations Explicitly";
const char* const kFinalize = "MerixSolver: Finalize Explicit Forces";
const char* const kPressures = "MerixSolver: Compute Pressures";
const char* const kAccelerations = "MerixSolver: Compute Pressure Accelerations";

} // namespace

// The graph before the time step.

TEST(MerixSolverGraphBefore, ALiquidAddsItsStepsInTheirOrderWithTheirTimingFlags)
{
    MerixSolverScene scene;
    MerixSolver* liquid = plainLiquid(scene);
    const auto graph = before(*liquid);
    EXPECT_EQ(stepNames(*graph),
        (std::set<std::string> { "Preprocess", "Solvers: Fill Viscosity Buffer", "Solvers: Compute Densities",
            "Fetch Background Pressure", kCorrection, kExplicit, kFinalize }));
    const Dependencies none;
    const std::map<std::string, Dependencies> expected {
        { "Fetch Background Pressure", none },
        { "Preprocess", { { "Fetch Background Pressure", Flags::None } } },
        { kCorrection, { { "Preprocess", Flags::None } } },
        { "Solvers: Fill Viscosity Buffer", { { "Preprocess", Flags::None }, { kCorrection, Flags::None } } },
        { "Solvers: Compute Densities", { { "Preprocess", Flags::None }, { kCorrection, Flags::None } } },
        { kExplicit,
            { { "Solvers: Fill Viscosity Buffer", Flags::None }, { "Solvers: Compute Densities", Flags::None } } },
        { kFinalize, { { kExplicit, Flags::None } } },
    };
    for (const auto& [name, dependencies] : expected) {
        EXPECT_EQ(dependenciesOf(*graph, name), dependencies) << name;
        EXPECT_EQ(graph->findSolverStep(name)->timed(), name != kFinalize) << name;
    }
    // The order the graph makes of them.
    graph->generateOrderedSolverSteps();
    std::vector<std::string> order;
    for (const SolverGraph::SolverStepWrapper* wrapper : graph->orderedSteps())
        order.push_back(wrapper->step->name());
    EXPECT_EQ(order,
        (std::vector<std::string> { "Fetch Background Pressure", "Preprocess", kCorrection,
            "Solvers: Compute Densities", "Solvers: Fill Viscosity Buffer", kExplicit, kFinalize }));
    const auto* densities = static_cast<const SphDensityUpdate*>(graph->findSolverStep("Solvers: Compute Densities"));
    EXPECT_EQ(densities->m_fluidFilterMask, (ParticleProvider::FilterMask { 24u, 0u }));
    EXPECT_FALSE(densities->m_dfvDipFormulation);
    const auto* correction = static_cast<const PositionCorrectionStep*>(graph->findSolverStep(kCorrection));
    EXPECT_EQ(correction->fluidNeighborMask, (ParticleProvider::FilterMask { 24u, 0u }));
}

TEST(MerixSolverGraphBefore, TheSettingsDecideTheConditionalSteps)
{
    struct Case
    {
        const char* what;
        std::function<void(MerixSolver&)> set;
        std::set<std::string> added;
        std::set<std::string> removed;
    };
    const std::vector<Case> cases {
        { "CSS cohesion", [](MerixSolver& l) { l.setCohesionModel(Cohesion::CSS); },
            { "MerixSolver: Compute Color Gradients" }, {} },
        { "potential force in quality mode",
            [](MerixSolver& l) {
                l.setCohesionModel(Cohesion::PotentialForce);
                l.setCohesionPerformanceMode(SphLiquidSolver::PerformanceMode::Quality);
            },
            { "Solvers: Compute Quality Cohesions" }, {} },
        { "DFV/DIP", [](MerixSolver& l) { l.setSolverType(MerixSolver::MerixDFVDIP); }, {}, { kCorrection } },
        { "two dimensions", [](MerixSolver& l) { l.setSolverDimension(ParticleSolver::TwoDimensional); },
            { "Clamp To Dimension" }, {} },
        { "a closed thermal system",
            [](MerixSolver& l) { l.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed); },
            { "Thermal Solver: Update Temperatures Explicitly" }, {} },
        { "neighbour scrambling", [](MerixSolver& l) { l.setScrambleSeed(7); }, { "Fluids scramble neighbor lists" },
            {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MerixSolverScene scene;
        MerixSolver* liquid = plainLiquid(scene);
        const std::set<std::string> plain = stepNames(*before(*liquid));
        c.set(*liquid);
        const auto graph = before(*liquid);
        std::set<std::string> wanted = plain;
        for (const std::string& name : c.removed)
            wanted.erase(name);
        wanted.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(stepNames(*graph), wanted);
        for (const std::string& name : c.added) {
            const Dependencies dependencies = dependenciesOf(*graph, name);
            if (name == "MerixSolver: Compute Color Gradients") {
                EXPECT_EQ(dependencies, (Dependencies { { "Solvers: Compute Densities", Flags::None } }));
                EXPECT_EQ(dependenciesOf(*graph, kExplicit).count(name), 1u);
            } else if (name != "Fluids scramble neighbor lists") {
                EXPECT_EQ(dependencies.count(kExplicit), 1u) << name;
            }
            if (name == "Thermal Solver: Update Temperatures Explicitly"
                || name == "Solvers: Compute Quality Cohesions") {
                EXPECT_EQ(dependenciesOf(*graph, kFinalize).count(name), 1u) << name;
            }
        }
        if (c.removed.count(kCorrection) != 0) {
            EXPECT_EQ(
                dependenciesOf(*graph, "Solvers: Compute Densities"), (Dependencies { { "Preprocess", Flags::None } }));
            EXPECT_TRUE(static_cast<SphDensityUpdate*>(graph->findSolverStep("Solvers: Compute Densities"))
                            ->m_dfvDipFormulation);
            // The graph still orders: no entry names the missing step.
            EXPECT_NO_THROW(graph->generateOrderedSolverSteps());
        }
    }
}

TEST(MerixSolverGraphBefore, TwoLiquidsShareEveryStep)
{
    MerixSolverScene scene;
    MerixSolver* first = plainLiquid(scene);
    MerixSolver* second = plainLiquid(scene);
    SolverGraph graph;
    first->setupSolverGraphBeforeTimestepComputation(graph);
    const std::set<std::string> names = stepNames(graph);
    second->setupSolverGraphBeforeTimestepComputation(graph);
    EXPECT_EQ(stepNames(graph), names);
    EXPECT_EQ(static_cast<PositionCorrectionStep*>(graph.findSolverStep(kCorrection))->instances(),
        (std::vector<SphSolver*> { first, second }));
    EXPECT_EQ(static_cast<FetchBackgroundPressureStep*>(graph.findSolverStep("Fetch Background Pressure"))
                  ->instances()
                  .size(),
        2u);
    EXPECT_EQ(static_cast<CompositeDeferredSolverStep*>(graph.findSolverStep(kExplicit))->instances().size(), 2u);
    EXPECT_EQ(
        static_cast<CompositeSynchronizedSolverStep*>(graph.findSolverStep("Preprocess"))->instances().size(), 2u);
}

TEST(MerixSolverGraphBefore, AStepOfAnotherKindUnderALiquidNameFails)
{
    MerixSolverScene scene;
    MerixSolver* liquid = plainLiquid(scene);
    SolverGraph graph;
    graph.addSolverStep(std::make_shared<CompositeDeferredSolverStep>("Fetch Background Pressure"));
    expectCriticalThrow<std::runtime_error>([&] { liquid->setupSolverGraphBeforeTimestepComputation(graph); },
        "A solver step with the name Fetch Background Pressure already exists, but has the wrong type!");

    SolverGraph afterGraph;
    afterGraph.addSolverStep(std::make_shared<CompositeDeferredSolverStep>("Update Evaporation"));
    expectCriticalThrow<std::runtime_error>([&] { liquid->setupSolverGraphAfterTimestepComputation(afterGraph); },
        "A solver step with the name Update Evaporation already exists, but has the wrong type!");
}

// Position correction.

TEST(MerixSolverPositionCorrection, TheInstantSettingsScaleTheToleranceByTheStepBelowTheNumericalLimit)
{
    struct Case
    {
        double maxTimestepFactor; // of the numerical limit 0.1 × spacing
        double allowed;
    };
    for (const Case c : { Case { 1.0, 0.001 }, Case { 0.5, 0.0005 }, Case { 4.0, 0.001 } }) {
        SCOPED_TRACE(c.maxTimestepFactor);
        MerixSolverScene scene;
        MerixSolver* liquid = plainLiquid(scene);
        liquid->setSpacing(0.1);
        liquid->setMaxTimestep(c.maxTimestepFactor * 0.01);
        const auto graph = before(*liquid);
        const auto* step = static_cast<const PositionCorrectionStep*>(graph->findSolverStep(kCorrection));
        const PositionCorrectionComponent* component = liquid->ensureHasPositionCorrectionComponent();
        EXPECT_NEAR(component->toleratedDensityError(), c.allowed, 1e-15);
        EXPECT_NEAR(component->referenceDensityError(), c.allowed, 1e-15);
        EXPECT_NEAR(component->pressureSettings().iterativeSettings.toleratedResidual, 100.0 * c.allowed, 1e-13);
        EXPECT_EQ(step->maxSubsteps, 100u);
        EXPECT_NEAR(step->firstStopThreshold, c.allowed, 1e-15);
        EXPECT_EQ(step->secondStopThreshold, 0.02);
        EXPECT_EQ(liquid->instructionsDI().toleratedResidual, 0.1) << "the property itself stays";
        EXPECT_NE(liquid->pressureSolverStatistics("PS"), nullptr) << "the correction registers the PS statistics";
    }
}

TEST(MerixSolverPositionCorrection, TheContinuousSettingsFollowTheLastLoggedDensityError)
{
    MerixSolverScene scene;
    MerixSolver* liquid = plainLiquid(scene);
    liquid->setSpacing(0.1);
    liquid->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Continuous);
    scene.scene.sceneState().m_timeStep = 0.001;
    {
        const auto graph = before(*liquid);
        const auto* step = static_cast<const PositionCorrectionStep*>(graph->findSolverStep(kCorrection));
        const PositionCorrectionComponent* component = liquid->ensureHasPositionCorrectionComponent();
        EXPECT_NEAR(component->referenceDensityError(), 0.00004, 1e-12);
        EXPECT_NEAR(component->toleratedDensityError(), 0.00008, 1e-12);
        EXPECT_EQ(step->maxSubsteps, 5u);
        EXPECT_TRUE(static_cast<const SphDensityUpdate*>(graph->findSolverStep("Solvers: Compute Densities"))
                        ->m_closedDomainStateRestored);
    }
    // A step that logged an average error of 0.05 %.
    liquid->getPressureSolverSettings(false);
    StatisticRegisterItemBase* item = liquid->pressureSolverStatistics("DI")->at(MerixSolver::kDensityErrorAverage);
    item->logFloat(0.05f);
    scene.scene.sceneState().m_isSimulating = true;
    liquid->updateStatisticsHistory(scene.scene.sceneState());
    const auto graph = before(*liquid);
    const PositionCorrectionComponent* component = liquid->ensureHasPositionCorrectionComponent();
    EXPECT_NEAR(component->referenceDensityError(), 0.0005, 1e-9);
    EXPECT_NEAR(component->toleratedDensityError(), 0.001, 1e-9);
    EXPECT_EQ(static_cast<const PositionCorrectionStep*>(graph->findSolverStep(kCorrection))->maxSubsteps, 5u);
}

// The graph after the time step.

TEST(MerixSolverGraphAfter, TheDensityInvariantSolveIsFollowedByItsAccelerationsAndTheIntegration)
{
    MerixSolverScene scene;
    MerixSolver* liquid = plainLiquid(scene);
    const auto graph = after(*liquid);
    EXPECT_EQ(stepNames(*graph),
        (std::set<std::string> { kPressures, kAccelerations, "Update Evaporation", "Solvers: Integrate Velocities",
            "Solvers: Integrate Positions" }));
    const std::map<std::string, std::pair<Dependencies, bool>> expected {
        { kPressures, { {}, true } },
        { kAccelerations, { { { kPressures, Flags::None } }, false } },
        { "Update Evaporation", { { { "Set Integration Timestep", Flags::Optional } }, false } },
        { "Solvers: Integrate Velocities",
            { { { "Update Evaporation", Flags::None }, { "Set Integration Timestep", Flags::Optional } }, true } },
        { "Solvers: Integrate Positions", { { { "Solvers: Integrate Velocities", Flags::None } }, true } },
    };
    for (const auto& [name, row] : expected) {
        EXPECT_EQ(dependenciesOf(*graph, name), row.first) << name;
        EXPECT_EQ(graph->findSolverStep(name)->timed(), row.second) << name;
    }
    EXPECT_NE(dynamic_cast<SolverStepLambda*>(graph->findSolverStep("Update Evaporation")), nullptr);
    const auto* solve = dynamic_cast<ImplicitPressureSolver*>(graph->findSolverStep(kPressures));
    ASSERT_NE(solve, nullptr);
    ASSERT_EQ(solve->solvers().size(), 1u);
    EXPECT_EQ(solve->solvers()[0].second.useLastErrorForInitialPressure, true);
    // The particles keep this solve's velocity: the start's density error is taken back over the liquid's own step.
    EXPECT_EQ(solve->solvers()[0].second.densityErrorTimescale, liquid->numericalTimestepLimit());
    EXPECT_FALSE(liquid->divergenceFreeBranchBuilt());
}

TEST(MerixSolverGraphAfter, TheDivergenceFreeBranchComesBeforeTheSolveAndRestoresItsPressureAfterIt)
{
    MerixSolverScene scene;
    MerixSolver* liquid = plainLiquid(scene);
    liquid->setSolverType(MerixSolver::MerixDFVDIP);
    liquid->prepareForSimulation();
    liquid->addSimulationBuffers();
    const auto graph = after(*liquid);
    EXPECT_TRUE(liquid->divergenceFreeBranchBuilt());
    EXPECT_EQ(dependenciesOf(*graph, "VelocityOffsetsUpdate"),
        (Dependencies { { "MerixDFV", Flags::None }, { kPressures, Flags::Reversed } }));
    EXPECT_EQ(dependenciesOf(*graph, "RestoreDFPressure"), (Dependencies { { kAccelerations, Flags::None } }));
    EXPECT_FALSE(graph->findSolverStep("RestoreDFPressure")->timed());
    EXPECT_TRUE(liquid->velocityPressureOffsets().buffer()->isEnabled());
    EXPECT_TRUE(liquid->pressureComponent()->pressureCopy().buffer()->isEnabled());

    const auto* dfv = dynamic_cast<ImplicitPressureSolver*>(graph->findSolverStep("MerixDFV"));
    ASSERT_NE(dfv, nullptr);
    ImplicitPressureSolverSettings settings = dfv->solvers().at(0).second;
    EXPECT_TRUE(settings.iterativeSettings.checkPressureChange);
    EXPECT_EQ(settings.iterativeSettings.maxToleratedPressureChange, liquid->maxToleratedDfvPressureChange());
    EXPECT_EQ(settings.iterativeSettings.stoppingCriterion,
        IterativePressureSolverSettings::StoppingCriterion::DensityErrorCombined);
    EXPECT_EQ(settings.pressureInitialValue, 1.0);
    EXPECT_FALSE(settings.useLastErrorForInitialPressure);
    EXPECT_TRUE(settings.scaleInitialPressureByPredictedChange);
    // The tolerance follows the step: 4 × 0.001 below the cap 0.005, the cap above it.
    ParticleWorldState state;
    for (const auto& [dt, tolerance] : { std::pair { 0.001, 0.004 }, std::pair { 0.01, 0.005 } }) {
        state.m_timestep = dt;
        settings.prepareCallback(state, settings);
        EXPECT_NEAR(settings.iterativeSettings.toleratedResidual, tolerance, 1e-15) << dt;
    }
    const auto* solve = dynamic_cast<ImplicitPressureSolver*>(graph->findSolverStep(kPressures));
    EXPECT_FALSE(solve->solvers().at(0).second.useLastErrorForInitialPressure);
    EXPECT_EQ(solve->solvers().at(0).second.pressureInitialValue, 1.0);
    // The particles move with the density solve's velocity and keep the divergence-free one: both take the start's
    // density error back within the step.
    EXPECT_EQ(solve->solvers().at(0).second.densityErrorTimescale, 0.0);
    EXPECT_EQ(settings.densityErrorTimescale, 0.0);
    EXPECT_NO_THROW(graph->generateOrderedSolverSteps());
}

TEST(MerixSolverGraphAfter, WithoutPressureOnlyTheIntegrationIsAddedAndTheHooksStayPlain)
{
    for (const auto variant : { MerixSolver::MerixDI, MerixSolver::MerixDFVDIP }) {
        SCOPED_TRACE(variant);
        MerixSolverScene scene;
        MerixSolver* liquid = plainLiquid(scene);
        liquid->setSolverType(variant);
        liquid->setProperty("applyPressure", false);
        liquid->setImplicitViscosityEnabled(true);
        const auto graph = after(*liquid);
        EXPECT_EQ(stepNames(*graph),
            (std::set<std::string> { "Update Evaporation", "Solvers: Integrate Velocities",
                "Solvers: Integrate Positions", "Solvers: Update Implicit Viscosity" }));
        EXPECT_FALSE(liquid->divergenceFreeBranchBuilt());
        EXPECT_FALSE(liquid->velocityPressureOffsets().buffer()->isEnabled());
        // The viscosity's entry on the missing accelerations is optional: the graph orders.
        EXPECT_NO_THROW(graph->generateOrderedSolverSteps());
    }
}

TEST(MerixSolverGraphAfter, ImplicitViscosityIsPlacedAfterOrBeforeThePressureSteps)
{
    for (const bool afterPressure : { true, false }) {
        SCOPED_TRACE(afterPressure);
        MerixSolverScene scene;
        MerixSolver* liquid = plainLiquid(scene);
        liquid->setImplicitViscosityEnabled(true);
        liquid->setImplicitViscosityAfterPressure(afterPressure);
        const auto graph = after(*liquid);
        const Dependencies expected = afterPressure
            ? Dependencies { { kAccelerations, Flags::Optional } }
            : Dependencies { { kPressures, Flags::Optional | Flags::Reversed } };
        EXPECT_EQ(dependenciesOf(*graph, "Solvers: Update Implicit Viscosity"), expected);
    }
}

TEST(MerixSolverGraphAfter, TwoLiquidsShareTheSolveAndTheFirstKeepsTheEvaporationStep)
{
    MerixSolverScene scene;
    MerixSolver* first = plainLiquid(scene);
    MerixSolver* second = plainLiquid(scene);
    SolverGraph graph;
    first->setupSolverGraphAfterTimestepComputation(graph);
    SolverStep* evaporation = graph.findSolverStep("Update Evaporation");
    second->setupSolverGraphAfterTimestepComputation(graph);
    EXPECT_EQ(graph.findSolverStep("Update Evaporation"), evaporation);
    EXPECT_EQ(static_cast<ImplicitPressureSolver*>(graph.findSolverStep(kPressures))->solvers().size(), 2u);
    for (const char* name : { kAccelerations, "Solvers: Integrate Velocities", "Solvers: Integrate Positions" })
        EXPECT_EQ(static_cast<CompositeDeferredSolverStep*>(graph.findSolverStep(name))->instances().size(), 2u)
            << name;
}

// Pressure accelerations, the position shift and the hooks.

namespace {

/// A main liquid outside a scene with its simulation columns and the pressure items at hand.
class StepLiquid : public ForceLiquid
{
public:
    explicit StepLiquid(double spacing = 0.1)
        : ForceLiquid(spacing, 1, Cohesion::None)
    { }
    void placeWithColumns(const std::vector<vec3f>& positions)
    {
        place(positions);
        if (!m_simulationBuffersAdded)
            addSimulationBuffers();
        for (std::size_t i = 0; i < positions.size(); ++i)
            m_accelerations[i] = vec3f(0.0f, 0.0f, 0.0f);
    }
    vec3f& gradient(std::size_t i) { return pressureComponent()->pressureGradient()[i]; }
    float& pressure(std::size_t i) { return m_pressures[i]; }
    float& pressureCopy(std::size_t i) { return pressureComponent()->pressureCopy()[i]; }
    vec3f& offset(std::size_t i) { return velocityPressureOffsets()[i]; }
    void enableColumns()
    {
        m_particles.setBufferEnabled(velocityPressureOffsets().buffer(), true);
        m_particles.setBufferEnabled(pressureComponent()->pressureCopy().buffer(), true);
    }
    /// The after-graph of a fresh graph, for the hooks' per-step flag.
    void buildAfterGraph()
    {
        SolverGraph graph;
        setupSolverGraphAfterTimestepComputation(graph);
    }
};

void run(std::unique_ptr<ParallelUtils::AbstractQueue> queue)
{
    ASSERT_NE(queue, nullptr);
    queue->execute();
}

} // namespace

TEST(MerixSolverPressure, TheAccelerationGainsMinusTheGradientOverTheRestDensity)
{
    StepLiquid liquid;
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.acceleration(0) = vec3f(0.0f, 0.0f, -9.81f);
    liquid.gradient(0) = vec3f(1000.0f, -2000.0f, 9810.0f);
    liquid.gradient(1) = vec3f(0.0f, 500.0f, 0.0f);
    liquid.flag(1) = 0x40; // every particle is visited
    ParticleWorldState state;
    run(liquid.applyAccelerationChangeDueToPressure(state));
    const float c = -static_cast<float>(1.0 / 1000.0);
    EXPECT_EQ(liquid.acceleration(0), vec3f(c * 1000.0f, c * -2000.0f, -9.81f + c * 9810.0f));
    EXPECT_EQ(liquid.acceleration(1), vec3f(0.0f, c * 500.0f, 0.0f));

    StepLiquid bare;
    expectCriticalThrow<std::runtime_error>([&] { bare.applyAccelerationChangeDueToPressure(state); },
        " does not have a pressure component but computeAccelerationDueToPressure was called!");
}

TEST(MerixSolverPressure, ThePositionShiftIsLimitedOnlyWhenTheStepAdapts)
{
    // Spacing 0.1, CFL violation number 1, no boundary gap: limits 0.05005 (bit 0x20) and 0.1001.
    struct Case
    {
        ParticleSolver::CFLViolationHandling handling;
        std::uint8_t flags;
        double moved;
    };
    const double huge = 10.0; // −Δt² g/ρ0 with Δt 1 and g 10000
    for (const Case c :
        { Case { ParticleSolver::AdaptTimestep, 0x20, 0.05005 }, Case { ParticleSolver::AdaptTimestep, 0, 0.1001 },
            Case { ParticleSolver::DeleteParticles, 0x20, huge }, Case { ParticleSolver::Ignore, 0, huge } }) {
        SCOPED_TRACE(testing::Message() << c.handling << " " << int(c.flags));
        StepLiquid liquid;
        liquid.setNoBoundaryGap(true);
        liquid.setOnCFLViolation(c.handling);
        liquid.setCflViolationNumber(1.0);
        liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
        liquid.enableColumns();
        liquid.flag(0) = c.flags;
        liquid.flag(1) = 0x40;
        liquid.gradient(0) = vec3f(0.0f, 0.0f, -10000.0f);
        liquid.gradient(1) = vec3f(0.0f, 0.0f, -10000.0f);
        liquid.pressure(0) = liquid.pressure(1) = 5.0f;
        liquid.pressureCopy(0) = liquid.pressureCopy(1) = 1234.0f;
        ParticleWorldState state;
        state.m_timestep = 1.0;
        run(liquid.applyPositionChangeDueToPressureRJ(state));
        EXPECT_NEAR(liquid.position(0).z(), c.moved, 1e-6);
        EXPECT_EQ(liquid.position(0).x(), 0.0f);
        EXPECT_EQ(liquid.pressure(0), 1234.0f) << "the frame's pressure comes back";
        EXPECT_EQ(liquid.position(1), vec3f(1.0f, 0.0f, 0.0f)) << "0x40 stays";
        EXPECT_EQ(liquid.pressure(1), 5.0f) << "and keeps the solve's pressure";
    }
}

TEST(MerixSolverPressure, ADisplacementThatCannotBeLimitedLeavesItsParticleAndIsReportedOnce)
{
    StepLiquid liquid;
    liquid.setOnCFLViolation(ParticleSolver::AdaptTimestep);
    liquid.setCflViolationNumber(0.0);
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f) });
    liquid.enableColumns();
    for (std::size_t i = 0; i < 3; ++i)
        liquid.gradient(i) = vec3f(0.0f, 1e-9f, 0.0f);
    ParticleWorldState state;
    state.m_timestep = 1e-3;
    MessageCapture capture;
    run(liquid.applyPositionChangeDueToPressureRJ(state));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(liquid.position(i), vec3f(static_cast<float>(i), 0.0f, 0.0f)) << i;
    const std::vector<QString> texts = capture.texts(QtCriticalMsg);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("Normalizing a zero vector is undefined")), 1);
}

TEST(MerixSolverPressure, PreparingThePostprocessingKeepsTheFramePressureAndZeroesTheSolveInputs)
{
    StepLiquid liquid;
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.pressure(0) = 7.0f;
    liquid.pressure(1) = 8.0f;
    liquid.acceleration(1) = vec3f(1.0f, 2.0f, 3.0f);
    liquid.prepareCorrectionComputation(SceneState(), false);
    EXPECT_EQ(liquid.pressureCopy(0), 7.0f);
    EXPECT_EQ(liquid.pressureCopy(1), 8.0f);
    EXPECT_EQ(liquid.pressure(1), 0.0f);
    EXPECT_EQ(liquid.acceleration(1), vec3f(0.0f, 0.0f, 0.0f));
    liquid.restoreFramePressure();
    EXPECT_EQ(liquid.pressure(0), 7.0f);
}

TEST(MerixSolverHooks, DfvDipMovesWithTheDensityInvariantVelocityAndKeepsTheDivergenceFreeOne)
{
    StepLiquid liquid;
    liquid.setSolverType(MerixSolver::MerixDFVDIP);
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.buildAfterGraph();
    ASSERT_TRUE(liquid.divergenceFreeBranchBuilt());
    const double dt = 0.01;
    liquid.offset(0) = vec3f(0.0f, 0.0f, -5.0f); // offset acceleration
    liquid.acceleration(0) = vec3f(0.0f, 0.0f, -9.0f);
    liquid.velocity(0) = vec3f(1.0f, 0.0f, -0.09f); // already integrated
    liquid.integratedVelocityCallback(0, dt);
    EXPECT_EQ(liquid.offset(0), vec3f(1.0f, 0.0f, -0.09f));
    EXPECT_EQ(liquid.velocity(0).z(), -0.09f + static_cast<float>(dt * 4.0));
    liquid.flag(0) = 0x04;
    liquid.integrateParticlePosition(0, dt);
    EXPECT_EQ(liquid.position(0), vec3f(static_cast<float>(dt), 0.0f, static_cast<float>(dt * -0.09f)));
    EXPECT_EQ(liquid.flag(0), 0) << "0x04 is cleared";
    // A fixed particle moves with its own velocity.
    liquid.flag(1) = 0x40;
    liquid.velocity(1) = vec3f(0.0f, 2.0f, 0.0f);
    liquid.offset(1) = vec3f(0.0f, 100.0f, 0.0f);
    liquid.integrateParticlePosition(1, dt);
    EXPECT_EQ(liquid.position(1), vec3f(1.0f, static_cast<float>(dt * 2.0), 0.0f));

    // A step whose graph built no divergence-free branch leaves the offsets alone.
    liquid.setProperty("applyPressure", false);
    liquid.buildAfterGraph();
    EXPECT_FALSE(liquid.divergenceFreeBranchBuilt());
    liquid.velocity(0) = vec3f(0.0f, 0.0f, 1.0f);
    liquid.integratedVelocityCallback(0, dt);
    EXPECT_EQ(liquid.velocity(0), vec3f(0.0f, 0.0f, 1.0f));
}

TEST(MerixSolverHooks, TheInitializationDampingTakesThePressurePushOutOfANewParticle)
{
    struct Case
    {
        const char* what;
        std::uint8_t flags;
        bool damping;
        bool applyPressure;
        bool damped;
    };
    for (const Case c : { Case { "new", 0x04, true, true, true }, Case { "old", 0x00, true, true, false },
             Case { "switched off", 0x04, false, true, false }, Case { "no pressure", 0x04, true, false, false } }) {
        SCOPED_TRACE(c.what);
        StepLiquid liquid;
        liquid.setProperty("enableInitializationDamping", c.damping);
        liquid.setProperty("applyPressure", c.applyPressure);
        liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f) });
        liquid.flag(0) = c.flags;
        liquid.velocity(0) = vec3f(0.0f, 0.0f, 1.0f);
        liquid.gradient(0) = vec3f(0.0f, 0.0f, -1000.0f); // pushes up by 1 m/s²
        liquid.integrateParticlePosition(0, 0.1);
        EXPECT_EQ(liquid.position(0).z(), 0.1f) << "the position change stays";
        EXPECT_NEAR(liquid.velocity(0).z(), c.damped ? 0.9f : 1.0f, 1e-6);
        EXPECT_EQ(liquid.flag(0), 0);
    }
}

// Time-step limits.

TEST(MerixSolverLimits, ABackgroundPressureLimitsTheStepByItsWaveSpeed)
{
    StepLiquid liquid(0.02);
    liquid.setCfl(0.5);
    liquid.setProperty("adaptiveTimestep", false);
    liquid.setProperty("fixedTimestep", 0.01);
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f) });
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.01) << "no background pressure";
    liquid.setBackgroundPressure(101325.0);
    liquid.setVoidSpacing(0.02);
    EXPECT_NEAR(liquid.computeRequiredTimestep(0.0), 0.0014049, 1e-7);
    liquid.setVoidSpacing(0.04);
    EXPECT_NEAR(liquid.computeRequiredTimestep(0.0), 0.0019869, 1e-7);
    liquid.setBackgroundPressure(9e-7);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.01);
}

TEST(MerixSolverLimits, AZeroViscosityLimitAbortsTheSimulation)
{
    StepLiquid liquid;
    EXPECT_EQ(liquid.computeMaxMiscTimestep(), std::numeric_limits<double>::max()) << "before the first pass";
    liquid.setMaxTimestep(1e-11);
    liquid.placeWithColumns({ vec3f(0.0f, 0.0f, 0.0f) });
    liquid.preprocess();
    ParticleWorldState state;
    run(liquid.computeExplicitAccelerationsFluid(state));
    liquid.setObjectName(QStringLiteral("Water"));
    expectCriticalThrow<std::runtime_error>([&] { liquid.computeMaxMiscTimestep(); },
        "Computed timestep due to viscosity forces for Water is zero. Aborting the simulation.");
}

// Whole steps: both graphs of each step over a collider's neighbour lists.

namespace {

/// Runs `steps` steps of `dt` seconds: neighbours, the graph before the step, the graph after it.
void runSteps(StepLiquid& liquid, Merix::Test::ColliderScene& scene, int steps, double dt)
{
    ParticleWorldState state;
    for (int k = 0; k < steps; ++k) {
        scene.step();
        state.m_timestep = dt;
        SolverGraph first;
        liquid.setupSolverGraphBeforeTimestepComputation(first);
        first.generateOrderedSolverSteps();
        first.execute(state, false);
        SolverGraph second;
        liquid.setupSolverGraphAfterTimestepComputation(second);
        second.generateOrderedSolverSteps();
        second.execute(state, false);
    }
}

std::vector<vec3f> lattice(int n, float h, const vec3f& origin)
{
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.push_back(
                    origin + vec3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)) * h);
    return points;
}

} // namespace

TEST(MerixSolverStep, IsolatedParticlesFallFreelyUnderGravity)
{
    const Merix::Test::MaxThreadsGuard threads(2);
    StepLiquid liquid;
    liquid.setProperty("applyPressure", false);
    Gravity gravity;
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    // Eight particles ten spacings apart: no particle has a neighbour.
    liquid.placeWithColumns(lattice(2, 1.0f, vec3f(0.0f, 0.0f, 1.0f)));
    runSteps(liquid, scene, 10, 0.001);
    ASSERT_EQ(liquid.getNumParticles(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(liquid.velocity(i).length(), 0.0981, 1e-5);
        EXPECT_NEAR(liquid.velocity(i).z(), -0.0981, 1e-5);
        // Symplectic Euler: Σ k g dt² over the ten steps.
        const float top = liquid.position(i).z() > 1.5f ? 2.0f : 1.0f;
        EXPECT_NEAR(top - liquid.position(i).z(), 5.3955e-4, 1e-6);
    }
}

TEST(MerixSolverStep, ALatticeWithoutGravityStaysAtRest)
{
    const Merix::Test::MaxThreadsGuard threads(2);
    StepLiquid liquid;
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    const std::vector<vec3f> start = lattice(5, 0.1f, vec3f(0.0f, 0.0f, 0.0f));
    liquid.placeWithColumns(start);
    runSteps(liquid, scene, 5, 0.001);
    ASSERT_EQ(liquid.getNumParticles(), start.size());
    for (std::size_t i = 0; i < start.size(); ++i) {
        EXPECT_LT(liquid.velocity(i).length(), 1e-4f) << i;
        EXPECT_TRUE(std::isfinite(liquid.position(i).x())) << i;
    }
}

TEST(MerixSolverStep, ADensityErrorLeavesTheSameSpeedWhateverTheStep)
{
    // A lattice 2 % closer than the rest spacing, at rest and without gravity. Taken back within one step, its
    // density error gave a speed growing as 1 / step: a resting column in a Box reached 14 times its potential
    // energy as kinetic energy within three steps of 1e-6 s, and a yield stress, whose viscosity holds the step
    // there, threw its column up to five times its height. The liquid's own step is its numerical limit, 0.01 s.
    const Merix::Test::MaxThreadsGuard threads(2);
    const auto largestSpeedAfterAStep = [](double dt) {
        StepLiquid liquid;
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        liquid.placeWithColumns(lattice(5, 0.098f, vec3f(0.0f, 0.0f, 0.0f)));
        runSteps(liquid, scene, 1, dt);
        float largest = 0.0f;
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            largest = std::max(largest, liquid.velocity(i).length());
        return static_cast<double>(largest);
    };
    const double own = largestSpeedAfterAStep(0.01);
    ASSERT_GT(own, 0.0) << "the compressed lattice is pushed apart";
    for (const double dt : { 1e-3, 1e-6 }) {
        SCOPED_TRACE(dt);
        const double speed = largestSpeedAfterAStep(dt);
        EXPECT_GT(speed, 0.1 * own);
        EXPECT_LT(speed, 1.5 * own);
    }
}

// Post-processing.

namespace {

/// Liquids of a post-processing list, each with a few particles at rest, a frame pressure of 42 and a collider.
struct PostprocessLiquids
{
    explicit PostprocessLiquids(const std::vector<MerixSolver::SolverVariant>& variants)
    {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            auto liquid = std::make_unique<StepLiquid>();
            liquid->setUniqueID(static_cast<std::uint32_t>(k + 1));
            liquid->setSolverType(variants[k]);
            // The compressed block would otherwise lose particles as stuck in the density pass.
            liquid->setStuckPrevention(false);
            scene.add(*liquid);
            // A compressed block: the position-shift solve pushes its particles apart.
            liquid->placeWithColumns(lattice(3, 0.08f, vec3f(static_cast<float>(k) * 2.0f, 0.0f, 0.0f)));
            for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
                liquid->pressure(i) = 42.0f;
            list.push_back(liquid.get());
            liquids.push_back(std::move(liquid));
        }
        scene.step();
        for (const auto& liquid : liquids)
            positions.push_back(positionsOf(*liquid));
    }
    static std::vector<vec3f> positionsOf(StepLiquid& liquid)
    {
        std::vector<vec3f> out;
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            out.push_back(liquid.position(i));
        // The collider may re-sort the particles.
        std::sort(out.begin(), out.end(),
            [](const vec3f& a, const vec3f& b) { return std::tie(a[0], a[1], a[2]) < std::tie(b[0], b[1], b[2]); });
        return out;
    }
    bool unshifted(std::size_t k) { return positionsOf(*liquids[k]) == positions[k]; }
    bool framePressure(std::size_t k)
    {
        for (std::size_t i = 0; i < liquids[k]->getNumParticles(); ++i)
            if (liquids[k]->pressure(i) != 42.0f)
                return false;
        return true;
    }
    void postProcess() { list.front()->postProcess(SceneState(), list, 0.0); }

    // Declared after the liquids: the collider lets go of them before they go.
    std::vector<std::unique_ptr<StepLiquid>> liquids;
    Merix::Test::ColliderScene scene;
    std::vector<SphLiquidSolver*> list;
    std::vector<std::vector<vec3f>> positions;
};

} // namespace

TEST(MerixSolverPostprocess, OnlyAListLedByAPositionShiftLiquidIsShiftedAndEveryOtherKeepsItsFramePressure)
{
    const Merix::Test::MaxThreadsGuard threads(2);
    using V = MerixSolver::SolverVariant;
    struct Case
    {
        const char* what;
        std::vector<V> variants;
        std::vector<bool> shifted;
    };
    const std::vector<Case> cases {
        { "no position-shift liquid", { V::MerixDI, V::MerixDFVDIP }, { false, false } },
        { "a position-shift liquid that is not first", { V::MerixDI, V::MerixDIPS }, { false, false } },
        { "two position-shift liquids", { V::MerixDIPS, V::MerixDIPS }, { true, true } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PostprocessLiquids post(c.variants);
        post.postProcess();
        for (std::size_t k = 0; k < c.variants.size(); ++k) {
            EXPECT_EQ(!post.unshifted(k), c.shifted[k]) << k;
            EXPECT_TRUE(post.framePressure(k)) << k;
            for (std::size_t i = 0; i < post.liquids[k]->getNumParticles(); ++i)
                EXPECT_TRUE(std::isfinite(post.liquids[k]->position(i).length())) << k << " " << i;
        }
    }
}

TEST(MerixSolverPostprocess, ALiquidWithoutAShiftSolveEndsTheCallBeforeAnythingMoves)
{
    const Merix::Test::MaxThreadsGuard threads(2);
    PostprocessLiquids post({ MerixSolver::MerixDIPS, MerixSolver::MerixDI });
    expectCriticalThrow<std::runtime_error>(
        [&] { post.postProcess(); }, "Solver undefined for MerixDI and postprocess!");
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(post.unshifted(k)) << k;
        EXPECT_TRUE(post.framePressure(k)) << k << ": the frame's pressure is back";
    }
}

TEST(MerixSolverPostprocess, OtherLiquidsOfTheListAreLeftAlone)
{
    const Merix::Test::MaxThreadsGuard threads(2);
    PostprocessLiquids post({ MerixSolver::MerixDIPS });
    EosSphSolver other(nullptr);
    post.list.push_back(&other);
    post.postProcess();
    EXPECT_FALSE(post.unshifted(0));
    EXPECT_TRUE(post.framePressure(0));
    EXPECT_EQ(other.getNumParticles(), 0u);

    std::vector<SphLiquidSolver*> empty;
    EXPECT_EQ(post.liquids[0]->postProcess(SceneState(), empty, 3.5), 3.5);
}
