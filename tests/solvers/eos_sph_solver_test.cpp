// The equation-of-state liquid: its factory and settings, the steps it adds to both solver graphs, its pressures
// from the state equation and its pressure forces, and a block run through the density step and the liquid.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/op_list.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/density_update.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "scene/scene_managers_support.h"
#include "solvers/exchange_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace Merix::Core;
using namespace Merix;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;
using Merix::Test::MaxThreadsGuard;

TEST(EosSphFactory, AnswersItsIdentity)
{
    const EosSphFactory factory;
    EXPECT_EQ(factory.pluginName(), QStringLiteral("EOS-SPH solver"));
    EXPECT_EQ(factory.pluginVersion(), Version(3, 2, 0));
    EXPECT_EQ(factory.pluginHelp(), QStringLiteral("Equation-of-state-based fluid solver."));
    EXPECT_EQ(factory.pluginType(), Constants::ObjectType::ObjectParticleFluid);
    EXPECT_EQ(factory.pluginInherits(), QStringLiteral("SphLiquidSolver"));
    EXPECT_EQ(factory.objectName(), QStringLiteral("SphSolver"));
    EXPECT_EQ(static_cast<int>(factory.objectType()), 1);
    EXPECT_TRUE(factory.showInAddMenu());
    EXPECT_FALSE(factory.isExperimental());
    EXPECT_TRUE(factory.isInternal());
    EXPECT_FALSE(factory.pluginVendor().isEmpty());
}

TEST(EosSphFactory, BuildsALiquidWithItsStartValues)
{
    EosSphFactory factory;
    std::unique_ptr<Object> made(factory.createInstance());
    auto* liquid = dynamic_cast<EosSphSolver*>(made.get());
    ASSERT_NE(liquid, nullptr);
    EXPECT_EQ(liquid->factory(), &factory);
    EXPECT_EQ(liquid->kappa(), 6400.0);
    EXPECT_EQ(liquid->gamma(), 1.0);
    EXPECT_EQ(liquid->pressureTerm(), EosSphSolver::EosPressure::CurrentDensity);
    EXPECT_NE(liquid->objectMask() & 0x08u, 0u) << "a fluid neighbour of the density step";
    EXPECT_NE(dynamic_cast<SolverGraphBuilder*>(liquid), nullptr);
    EXPECT_STREQ(liquid->metaObject()->className(), "Merix::Core::EosSphSolver");
    EXPECT_STREQ(liquid->metaObject()->superClass()->className(), "Merix::Core::SphLiquidSolver");

    // The settings are Qt properties, the pressure term a Qt enum with its two keys.
    EXPECT_EQ(liquid->property("kappa").toDouble(), 6400.0);
    EXPECT_TRUE(liquid->setProperty("gamma", 7.0));
    EXPECT_EQ(liquid->gamma(), 7.0);
    const QMetaEnum pressure = QMetaEnum::fromType<EosSphSolver::EosPressure>();
    EXPECT_EQ(pressure.keyToValue("CurrentDensity"), 1);
    EXPECT_EQ(pressure.keyToValue("PredictedDensity"), 2);
    EXPECT_TRUE(liquid->setProperty("pressureTerm", QVariant::fromValue(EosSphSolver::EosPressure::PredictedDensity)));
    EXPECT_EQ(liquid->pressureTerm(), EosSphSolver::EosPressure::PredictedDensity);
}

TEST(EosSphFactory, UnnamedLiquidsAreNumberedFromOne)
{
    ManagedScene managed;
    Node* first = managed.create(QStringLiteral("EOS-SPH solver"));
    Node* second = managed.create(QStringLiteral("EOS-SPH solver"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->objectName(), QStringLiteral("SphSolver_1"));
    EXPECT_EQ(second->objectName(), QStringLiteral("SphSolver_2"));
    EXPECT_NE(dynamic_cast<EosSphSolver*>(first), nullptr);
}

namespace {

using Liquid = SphLiquidSolver;
constexpr float kH = 0.01f;

/// Equation-of-state liquids made by the scene's liquid manager and initialised as new objects.
struct EosScene
{
    EosSphSolver* add()
    {
        auto* liquid = static_cast<EosSphSolver*>(managed.create(QStringLiteral("EOS-SPH solver")));
        liquid->initialize(Constants::InitMode::New);
        return liquid;
    }
    ManagedScene managed;
};

const PropertyMetaInfo& meta(Object& object, const char* name)
{
    const PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::runtime_error(std::string("no meta info for ") + name);
    return *info;
}

std::vector<std::string> orderedNames(SolverGraph& graph)
{
    graph.generateOrderedSolverSteps();
    std::vector<std::string> names;
    for (const SolverGraph::SolverStepWrapper* wrapper : graph.orderedSteps())
        names.push_back(wrapper->step->name());
    return names;
}

using Dependencies = std::unordered_map<std::string, DependencyFlags>;

template <class Step>
const Step& stepOf(const SolverGraph& graph, const std::string& name)
{
    const auto* step = dynamic_cast<const Step*>(graph.findSolverStep(name));
    if (!step)
        throw std::runtime_error("no step of the expected type named " + name);
    return *step;
}

/// An equation-of-state liquid outside a scene whose particles the test places: rest density 1000, mass set.
class EosLiquid : public Merix::Test::PlacedSph<EosSphSolver>
{
public:
    explicit EosLiquid(double spacing = kH)
        : PlacedSph(spacing)
    {
        setRestDensity(1000.0);
        setMass();
        addSimulationBuffers();
    }
    Math::vec3f acceleration(std::size_t i) const { return m_accelerations[i]; }
    float& restDensityOf(std::size_t i) { return m_restDensities[i]; }
    void setObjectMask(std::uint32_t mask) { m_objectMask = mask; }
    /// Runs `queue` when there is one.
    static void run(const std::unique_ptr<ParallelUtils::AbstractQueue>& queue)
    {
        ASSERT_NE(queue, nullptr);
        queue->execute();
    }
};

/// (C f'(q)) / r of the liquid's cubic spline, with C the radius-agnostic gradient coefficient when `agnostic`.
double gradientFactor(const SphSolver& liquid, double r, bool agnostic)
{
    const Kernel::CubicSplineKernel& kernel = liquid.cubicSplineKernels().own();
    const double q = r * kernel.inverseSupportRadius();
    if (r <= 1e-6 || q >= 1.0)
        return 0.0;
    const double derivative = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
    const double c = agnostic ? kernel.radiusAgnosticGradientCoefficient() : kernel.gradientCoefficient();
    return c * derivative / r;
}

} // namespace

// Settings.

TEST(EosSphSolver, SettingsCarryTheirMetadataAndTheCflSettingsAreHiddenYetInForce)
{
    EosScene scene;
    EosSphSolver* liquid = scene.add();
    struct Expected
    {
        const char* name;
        const char* display;
        bool keyable;
        const char* help;
        QVariant value;
    };
    const Expected expected[] = {
        { "kappa", "kappa", true, "Linear stiffness parameter used in the equation of state.", 6400.0 },
        { "gamma", "gamma", true, "Stiffness parameter used in the exponent of the equation of state.", 1.0 },
        { "pressureTerm", "pressure term", false, "Controls which density value is used in the pressure computation.",
            QVariant::fromValue(EosSphSolver::EosPressure::CurrentDensity) },
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const PropertyMetaInfo& info = meta(*liquid, e.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromLatin1(e.display));
        EXPECT_EQ(info.m_Group, QStringLiteral("Solver"));
        EXPECT_EQ(info.m_Description, QString::fromLatin1(e.help));
        EXPECT_EQ(info.m_Keyable, e.keyable);
        EXPECT_TRUE(info.m_ShowInPropertyEditor);
        EXPECT_EQ(info.m_DefaultValue, e.value);
        EXPECT_EQ(liquid->property(e.name), e.value);
    }
    const Object::PropertyGroup group = liquid->propertyGroups().value(QStringLiteral("Solver"));
    EXPECT_EQ(group.parent, QStringLiteral("Physics"));
    EXPECT_TRUE(group.expanded);

    for (const char* hidden : { "onCFLViolation", "cflViolationNumber" })
        EXPECT_FALSE(meta(*liquid, hidden).m_ShowInPropertyEditor) << hidden;
    EXPECT_TRUE(liquid->setProperty("cflViolationNumber", 3.5));
    EXPECT_EQ(liquid->property("cflViolationNumber").toDouble(), 3.5);
    EXPECT_TRUE(liquid->setProperty("onCFLViolation", QVariant::fromValue(ParticleSolver::DeleteParticles)));
    EXPECT_EQ(liquid->property("onCFLViolation").value<ParticleSolver::CFLViolationHandling>(),
        ParticleSolver::DeleteParticles);
    // Plain settings: any value is stored as written.
    EXPECT_TRUE(liquid->setProperty("kappa", -2.0));
    EXPECT_EQ(liquid->kappa(), -2.0);
}

// Solver graphs.

TEST(EosSphSolver, TwoLiquidsShareEveryStepBeforeTheTimeStep)
{
    EosScene scene;
    EosSphSolver* first = scene.add();
    EosSphSolver* second = scene.add();
    SolverGraph graph;
    first->setupSolverGraphBeforeTimestepComputation(graph);
    second->setupSolverGraphBeforeTimestepComputation(graph);

    EXPECT_EQ(stepOf<CompositeSynchronizedSolverStep>(graph, "Preprocess").instances().size(), 2u);
    EXPECT_EQ(stepOf<SphDensityUpdate>(graph, "Solvers: Compute Densities").instances(),
        (std::vector<SphSolver*> { first, second }));
    EXPECT_EQ(stepOf<CompositeDeferredSolverStep>(graph, "EosPressureUpdate").instances().size(), 2u);
    EXPECT_EQ(stepOf<CompositeDeferredSolverStep>(graph, "EosAccelerationUpdate").instances().size(), 2u);
    EXPECT_EQ(stepOf<CohesionQualityUpdate>(graph, "Solvers: Compute Quality Cohesions").instances().size(), 2u);
    const std::pair<const char*, const char*> dependencies[] = {
        { "Solvers: Compute Densities", "Preprocess" },
        { "EosPressureUpdate", "Solvers: Compute Densities" },
        { "EosAccelerationUpdate", "EosPressureUpdate" },
        { "Solvers: Compute Quality Cohesions", "EosAccelerationUpdate" },
    };
    for (const auto& [step, before] : dependencies)
        EXPECT_EQ(graph.findSolverStep(step)->dependencies(), (Dependencies { { before, DependencyFlags::None } }))
            << step;
    EXPECT_TRUE(graph.findSolverStep("Preprocess")->dependencies().empty());
    EXPECT_EQ(graph.steps().size(), 5u) << "no scrambling, viscosity, correction or pressure-solve step";
    EXPECT_EQ(orderedNames(graph),
        (std::vector<std::string> { "Preprocess", "Solvers: Compute Densities", "EosPressureUpdate",
            "EosAccelerationUpdate", "Solvers: Compute Quality Cohesions" }));
}

TEST(EosSphSolver, OnlyPotentialForceCohesionInQualityModeAddsTheQualityStep)
{
    struct Case
    {
        Liquid::CohesionModel model;
        Liquid::PerformanceMode mode;
        bool added;
    };
    const Case cases[] = {
        { Liquid::CohesionModel::PotentialForce, Liquid::PerformanceMode::Quality, true },
        { Liquid::CohesionModel::PotentialForce, Liquid::PerformanceMode::Speed, false },
        { Liquid::CohesionModel::None, Liquid::PerformanceMode::Quality, false },
        { Liquid::CohesionModel::MerixCohesion, Liquid::PerformanceMode::Quality, false },
        { Liquid::CohesionModel::PairwiseForce, Liquid::PerformanceMode::Speed, false },
    };
    EosScene scene;
    for (const Case& c : cases) {
        EosSphSolver* liquid = scene.add();
        liquid->setCohesionModel(c.model);
        liquid->setCohesionPerformanceMode(c.mode);
        SolverGraph graph;
        liquid->setupSolverGraphBeforeTimestepComputation(graph);
        EXPECT_EQ(graph.findSolverStep("Solvers: Compute Quality Cohesions") != nullptr, c.added)
            << static_cast<int>(c.model) << " " << static_cast<int>(c.mode);
        EXPECT_EQ(graph.steps().size(), c.added ? 5u : 4u);
    }
}

TEST(EosSphSolver, AfterTheTimeStepItIntegratesAndClampsBelowThreeDimensions)
{
    using Dimension = ParticleSolver::SolverDimension;
    EosScene scene;
    for (const Dimension dimension :
        { ParticleSolver::OneDimensional, ParticleSolver::TwoDimensional, ParticleSolver::ThreeDimensional }) {
        SCOPED_TRACE(static_cast<int>(dimension));
        EosSphSolver* first = scene.add();
        EosSphSolver* second = scene.add();
        first->setSolverDimension(dimension);
        second->setSolverDimension(dimension);
        SolverGraph graph;
        first->setupSolverGraphAfterTimestepComputation(graph);
        second->setupSolverGraphAfterTimestepComputation(graph);

        const auto& rigids = stepOf<ComputeFluidForcesOnRigidsStep>(graph, "ComputeFluidForcesOnRigidsStep");
        EXPECT_EQ(rigids.rigidManager(), scene.managed.root.simulationManager()->rigidManager());
        EXPECT_TRUE(rigids.dependencies().empty());
        EXPECT_EQ(stepOf<CompositeDeferredSolverStep>(graph, "Solvers: Integrate Velocities").instances().size(), 2u);
        EXPECT_EQ(graph.findSolverStep("Solvers: Integrate Velocities")->dependencies(),
            (Dependencies { { "Set Integration Timestep", DependencyFlags::Optional } }));
        EXPECT_EQ(graph.findSolverStep("Solvers: Integrate Positions")->dependencies(),
            (Dependencies { { "Solvers: Integrate Velocities", DependencyFlags::None } }));
        const bool clamped = dimension != ParticleSolver::ThreeDimensional;
        ASSERT_EQ(graph.findSolverStep("Clamp To Dimension") != nullptr, clamped);
        if (clamped) {
            EXPECT_EQ(graph.findSolverStep("Clamp To Dimension")->dependencies(),
                (Dependencies { { "Solvers: Integrate Positions", DependencyFlags::None } }));
        }
        // Without "Set Integration Timestep" the steps are still ordered.
        const std::vector<std::string> names = orderedNames(graph);
        EXPECT_EQ(names.size(), clamped ? 4u : 3u);
        const auto at = [&names](const char* name) { return std::find(names.begin(), names.end(), name); };
        EXPECT_LT(at("Solvers: Integrate Velocities"), at("Solvers: Integrate Positions"));
        if (clamped) {
            EXPECT_LT(at("Solvers: Integrate Positions"), at("Clamp To Dimension"));
        }
    }
}

TEST(EosSphSolver, AStepOfAnotherTypeUnderTheRigidForceNameFailsBeforeAnythingIsAdded)
{
    EosScene scene;
    EosSphSolver* liquid = scene.add();
    SolverGraph graph;
    graph.addSolverStep(
        std::make_shared<SolverStepLambda>("ComputeFluidForcesOnRigidsStep", [](ParticleWorldState&) {}));
    expectCriticalThrow<std::runtime_error>([&] { liquid->setupSolverGraphAfterTimestepComputation(graph); },
        "A solver step with the name ComputeFluidForcesOnRigidsStep already exists, but has the wrong type!");
    EXPECT_EQ(graph.steps().size(), 1u);
}

// Pressures.

TEST(EosPressure, TheStateEquationKeepsItsPrecisions)
{
    struct Case
    {
        double gamma;
        float density;
        float expected;
        float tolerance;
    };
    // 6400 · 1000 · (1.01f − 1): the single-precision ratio puts the result just below the exact 64000.
    const Case cases[] = {
        { 1.0, 1010.0f, 63999.9375f, 0.0f },
        { 1.0, 990.0f, -63999.9375f, 0.0f },
        { 1.0, 1000.0f, 0.0f, 0.0f },
        { 7.0, 1010.0f, 65952.26f, 0.02f },
    };
    EosLiquid liquid;
    for (const Case& c : cases) {
        liquid.setGamma(c.gamma);
        const auto coefficient = static_cast<float>(6400.0 / c.gamma);
        const float p = liquid.computeParticlePressure(coefficient, c.density, 1000.0f);
        if (c.tolerance == 0.0f)
            EXPECT_EQ(p, c.expected) << c.gamma << " " << c.density;
        else
            EXPECT_NEAR(p, c.expected, c.tolerance) << c.gamma << " " << c.density;
    }
    EXPECT_EQ(static_cast<float>(6400.0 / 7.0), 914.2857f);
}

TEST(EosPressure, StoredPressuresAreNeverNegativeNorNaN)
{
    struct Case
    {
        const char* what;
        double gamma;
        double restDensity;
        std::vector<float> expected;
    };
    const std::vector<float> densities { 1010.0f, 990.0f, 1000.0f };
    const Case cases[] = {
        { "defaults", 1.0, 1000.0, { 63999.9375f, 0.0f, 0.0f } },
        { "gamma 0", 0.0, 1000.0, { 0.0f, 0.0f, 0.0f } },
        { "rest density 0", 1.0, 0.0, { 0.0f, 0.0f, 0.0f } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EosLiquid liquid;
        liquid.assign({ vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(2, 0, 0) });
        liquid.setGamma(c.gamma);
        liquid.setRestDensity(c.restDensity);
        for (std::size_t i = 0; i < densities.size(); ++i) {
            liquid.density(i) = densities[i];
            liquid.pressure(i) = -1.0f;
        }
        ParticleWorldState state;
        EosLiquid::run(liquid.computePressure(state));
        for (std::size_t i = 0; i < densities.size(); ++i)
            EXPECT_EQ(liquid.pressure(i), c.expected[i]) << i;
    }

    // Per-particle rest densities enter each particle's equation.
    EosLiquid liquid;
    liquid.assign({ vec3f(0, 0, 0), vec3f(1, 0, 0) });
    liquid.setUsePerParticleRestDensity(true, true);
    liquid.restDensityOf(0) = 1000.0f;
    liquid.restDensityOf(1) = 1010.0f;
    liquid.density(0) = liquid.density(1) = 1010.0f;
    ParticleWorldState state;
    EosLiquid::run(liquid.computePressure(state));
    EXPECT_EQ(liquid.pressure(0), 63999.9375f);
    EXPECT_EQ(liquid.pressure(1), 0.0f);
}

TEST(EosPressure, ATermOutsideItsKeysQueuesNoWork)
{
    EosLiquid liquid;
    liquid.assign({ vec3f(0, 0, 0) });
    liquid.density(0) = 1010.0f;
    liquid.pressure(0) = 5.0f;
    liquid.setPressureTerm(static_cast<EosSphSolver::EosPressure>(3));
    ParticleWorldState state;
    EXPECT_EQ(liquid.computePressure(state), nullptr);
    EXPECT_EQ(liquid.pressure(0), 5.0f);
}

/// Two particles of one liquid 1.2 spacings apart with the given velocities, densities 1010, lists stored.
struct Pair
{
    Pair(const vec3f& va, const vec3f& vb, float distance = 1.2f * kH)
    {
        scene.add(liquid);
        liquid.assign({ vec3f(0, 0, 0), vec3f(distance, 0, 0) });
        scene.step();
        // The viscosity and cohesion models take their spacing-dependent constants here, as in a run.
        liquid.preprocess();
        a = liquid.indexAt(vec3f(0, 0, 0));
        b = 1 - a;
        liquid.velocity(a) = va;
        liquid.velocity(b) = vb;
        liquid.density(a) = liquid.density(b) = 1010.0f;
    }
    /// The stored pressures of particle a by the predicted variant at `dt`.
    float predicted(double dt)
    {
        liquid.setPressureTerm(EosSphSolver::EosPressure::PredictedDensity);
        ParticleWorldState state;
        state.m_timestep = dt;
        EosLiquid::run(liquid.computePressure(state));
        return liquid.pressure(a);
    }
    EosLiquid liquid;
    Merix::Test::ColliderScene scene;
    std::size_t a = 0;
    std::size_t b = 1;
};

TEST(EosPressure, PredictedDensitiesRiseForApproachingAndFallForRecedingNeighbours)
{
    const float u = 0.5f;
    const float current = 63999.9375f;
    struct Case
    {
        const char* what;
        vec3f va;
        vec3f vb;
        float distance;
        int sign;
    };
    const Case cases[] = {
        { "approaching", vec3f(u, 0, 0), vec3f(-u, 0, 0), 1.2f * kH, 1 },
        { "receding", vec3f(-u, 0, 0), vec3f(u, 0, 0), 1.2f * kH, -1 },
        { "moving together", vec3f(u, u, 0), vec3f(u, u, 0), 1.2f * kH, 0 },
        { "beyond the support", vec3f(u, 0, 0), vec3f(-u, 0, 0), 2.05f * kH, 0 },
        { "coincident", vec3f(u, 0, 0), vec3f(-u, 0, 0), 0.0f, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair(c.va, c.vb, c.distance);
        EXPECT_EQ(pair.predicted(0.0), current) << "no time step, no change";
        const float p = pair.predicted(1e-3);
        if (c.sign == 0)
            EXPECT_EQ(p, current);
        else
            EXPECT_EQ(p > current, c.sign > 0) << p;
    }

    // D = m (v_a − v_b) · ∇W_ab with ∇W = (C f'(q) / r) (x_a − x_b).
    Pair pair(vec3f(u, 0, 0), vec3f(-u, 0, 0));
    const double rate = pair.liquid.mass() * (2.0 * u) * gradientFactor(pair.liquid, 1.2 * kH, false) * (-1.2 * kH);
    const double dt = 1e-3;
    const auto density = static_cast<float>(rate * dt + 1010.0);
    EXPECT_NEAR(pair.predicted(dt), pair.liquid.computeParticlePressure(6400.0f, density, 1000.0f), 0.5);
    EXPECT_GT(rate, 0.0);
}

TEST(EosPressure, PredictedDensitiesTakeOtherLiquidsWithTheOwnMassAndSolidsWithTheirBoundaryMass)
{
    // An own particle beside a particle of a heavier liquid: that liquid's mass does not enter.
    {
        EosLiquid liquid;
        EosLiquid heavy;
        heavy.setRestDensity(3000.0);
        heavy.setMass();
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        scene.add(heavy);
        liquid.assign({ vec3f(0, 0, 0) });
        heavy.assign({ vec3f(1.2f * kH, 0, 0) });
        scene.step();
        ASSERT_EQ(liquid.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalFluid, NeighborIndices::ExternalFluid);
        liquid.velocity(0) = vec3f(1, 0, 0);
        liquid.density(0) = 1010.0f;
        liquid.setPressureTerm(EosSphSolver::EosPressure::PredictedDensity);
        ParticleWorldState state;
        state.m_timestep = 1e-3;
        EosLiquid::run(liquid.computePressure(state));
        const double rate = liquid.mass() * 1.0 * gradientFactor(liquid, 1.2 * kH, false) * (-1.2 * kH);
        const auto density = static_cast<float>(rate * 1e-3 + 1010.0);
        EXPECT_NEAR(liquid.pressure(0), liquid.computeParticlePressure(6400.0f, density, 1000.0f), 0.5);
    }

    // A particle above a plate moving up towards it: each boundary particle weighs its boundary mass.
    EosLiquid liquid;
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    liquid.assign({ vec3f(0, 0, 0.5f * kH) });
    SphAreaSourceBackplane solid(nullptr);
    std::vector<vec3f> points;
    for (int y = -4; y <= 4; ++y)
        for (int x = -4; x <= 4; ++x)
            points.emplace_back(static_cast<float>(x) * 0.5f * kH, static_cast<float>(y) * 0.5f * kH, 0.0f);
    RigidParticleSubsampling* cell = scene.addSolid(solid, 0.5 * kH, points);
    solid.setDensity(2500.0);
    solid.setLinearVelocity(Math::vec3d(0, 0, 0.4));
    scene.step();
    ASSERT_NE(liquid.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalRigid, 0);
    liquid.density(0) = 1010.0f;
    liquid.setPressureTerm(EosSphSolver::EosPressure::PredictedDensity);
    ParticleWorldState state;
    state.m_timestep = 1e-3;
    EosLiquid::run(liquid.computePressure(state));
    double rate = 0.0;
    const vec3f* samples = cell->positionRef().data();
    for (std::uint32_t b = 0; b < cell->getNumParticles(); ++b) {
        const vec3f d = liquid.position(0) - samples[b];
        rate += cell->rigidParticleMass(liquid, b) * (0.0 - 0.4) * gradientFactor(liquid, d.length(), false) * d[2];
    }
    ASSERT_GT(rate, 0.0) << "the approaching plate compresses";
    const auto density = static_cast<float>(rate * 1e-3 + 1010.0);
    EXPECT_NEAR(liquid.pressure(0), liquid.computeParticlePressure(6400.0f, density, 1000.0f), 1.0);
    EXPECT_GT(liquid.pressure(0), 63999.9375f);
}

// Forces.

TEST(EosForces, ASymmetricPairIsPushedApartByTwicePTimesTheKernel)
{
    const float p = 5000.0f;
    for (const float distance : { 1.2f * kH, 0.7f * kH }) {
        SCOPED_TRACE(distance);
        Pair pair(vec3f(), vec3f(), distance);
        pair.liquid.density(pair.a) = pair.liquid.density(pair.b) = 1000.0f;
        pair.liquid.pressure(pair.a) = pair.liquid.pressure(pair.b) = p;
        ParticleWorldState state;
        EosLiquid::run(pair.liquid.computeForces(state));
        const double expected = 2.0 * p * std::abs(gradientFactor(pair.liquid, distance, true)) * distance / 1000.0;
        const vec3f aa = pair.liquid.acceleration(pair.a);
        const vec3f ab = pair.liquid.acceleration(pair.b);
        EXPECT_NEAR(aa[0], -expected, 1e-4 * expected) << "a lies at the lower x";
        EXPECT_NEAR(ab[0], expected, 1e-4 * expected);
        EXPECT_EQ(aa[1], 0.0f);
        EXPECT_EQ(aa[2], 0.0f);
        EXPECT_NEAR(pair.liquid.maxAcceleration(), expected, 1e-4 * expected);
    }
    // Coincident or beyond the support: nothing; no particles: a maximum of 0.
    for (const float distance : { 0.0f, 2.05f * kH }) {
        Pair pair(vec3f(), vec3f(), distance);
        pair.liquid.pressure(pair.a) = pair.liquid.pressure(pair.b) = p;
        ParticleWorldState state;
        EosLiquid::run(pair.liquid.computeForces(state));
        EXPECT_EQ(pair.liquid.acceleration(pair.a), vec3f()) << distance;
        EXPECT_EQ(pair.liquid.maxAcceleration(), 0.0) << distance;
    }
    EosLiquid empty;
    empty.setMaxAcceleration(7.0);
    ParticleWorldState state;
    EosLiquid::run(empty.computeForces(state));
    EXPECT_EQ(empty.maxAcceleration(), 0.0);
}

TEST(EosForces, FieldsAddTheSameWhetherOrNotThePositionsAreCurrent)
{
    Pair pair(vec3f(), vec3f(0.0f, 0.5f, 0.0f));
    pair.liquid.pressure(pair.a) = pair.liquid.pressure(pair.b) = 5000.0f;
    ParticleWorldState none;
    EosLiquid::run(pair.liquid.computeForces(none));
    const vec3f withoutFields = pair.liquid.acceleration(pair.a);
    Gravity gravity;
    gravity.setGravity(Math::vec3d(0.0, 1.0, -9.81));
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &pair.liquid.forceFieldInputSlot());

    // Current positions: the fields' chunked pass; positions still to be exchanged: each particle asks its fields
    // in the force map.
    ParticleWorldState current;
    EosLiquid::run(pair.liquid.computeForces(current));
    const vec3f a = pair.liquid.acceleration(pair.a);
    const vec3f b = pair.liquid.acceleration(pair.b);
    EXPECT_EQ(a, withoutFields + vec3f(0.0f, 1.0f, -9.81f));
    Merix::Test::ExchangingState exchange;
    EosLiquid::run(pair.liquid.computeForces(exchange.state));
    ASSERT_FALSE(exchange.log.empty()) << "the positions were exchanged";
    EXPECT_EQ(exchange.log.front(), "request Position 1");
    EXPECT_EQ(pair.liquid.acceleration(pair.a), a);
    EXPECT_EQ(pair.liquid.acceleration(pair.b), b);
}

TEST(EosForces, OnlyLiquidAndSnowNeighboursPush)
{
    for (const std::uint32_t mask : { 0x0Bu, 0x13u, 0x23u }) {
        SCOPED_TRACE(mask);
        EosLiquid liquid;
        EosLiquid other;
        other.setObjectMask(mask);
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        scene.add(other);
        liquid.assign({ vec3f(0, 0, 0) });
        other.assign({ vec3f(1.2f * kH, 0, 0) });
        scene.step();
        ASSERT_NE(liquid.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalFluid, 0);
        liquid.density(0) = 1000.0f;
        liquid.pressure(0) = 1000.0f;
        other.pressure(0) = 3000.0f;
        ParticleWorldState state;
        EosLiquid::run(liquid.computeForces(state));
        const bool fluid = (mask & 0x18u) != 0;
        const double expected
            = fluid ? 4000.0 * std::abs(gradientFactor(liquid, 1.2 * kH, true)) * 1.2 * kH / 1000.0 : 0.0;
        EXPECT_NEAR(liquid.acceleration(0)[0], -expected, 1e-4 * expected + 1e-9);
    }
}

/// One liquid particle half a spacing above a plate of boundary particles, pressure 1000.
struct AbovePlate
{
    AbovePlate()
    {
        scene.add(liquid);
        liquid.assign({ vec3f(0, 0, 0.5f * kH) });
        std::vector<vec3f> points;
        for (int y = -4; y <= 4; ++y)
            for (int x = -4; x <= 4; ++x)
                points.emplace_back(static_cast<float>(x) * 0.5f * kH, static_cast<float>(y) * 0.5f * kH, 0.0f);
        cell = scene.addSolid(solid, 0.5 * kH, points);
        scene.step();
        liquid.density(0) = 1000.0f;
        liquid.pressure(0) = 1000.0f;
    }
    float wallAcceleration()
    {
        ParticleWorldState state;
        EosLiquid::run(liquid.computeForces(state));
        return liquid.acceleration(0)[2];
    }
    EosLiquid liquid;
    Merix::Test::ColliderScene scene;
    SphAreaSourceBackplane solid { nullptr };
    RigidParticleSubsampling* cell = nullptr;
};

TEST(EosForces, WallsPushWithTheParticlesOwnPressureWeightedByVolumeAndForceCoefficient)
{
    AbovePlate plate;
    ASSERT_NE(plate.liquid.m_ownNeighbors[0].m_flags & NeighborIndices::ExternalRigid, 0);
    const vec3f* samples = plate.cell->positionRef().data();
    double sum = 0.0;
    for (std::uint32_t g = 0; g < plate.cell->getNumParticles(); ++g) {
        const vec3f d = plate.liquid.position(0) - samples[g];
        sum += d[2] * gradientFactor(plate.liquid, d.length(), true) * 1000.0 * plate.liquid.forceCoefficient()
            * plate.cell->volumeScales()[g] * plate.liquid.samplingCorrection();
    }
    const float a = plate.wallAcceleration();
    EXPECT_GT(a, 0.0f) << "away from the wall";
    EXPECT_NEAR(a, -sum / 1000.0, 1e-4 * std::abs(sum));

    plate.liquid.setProperty("forceCoefficient", 0.0);
    EXPECT_EQ(plate.wallAcceleration(), 0.0f);
    plate.liquid.setProperty("forceCoefficient", 1.2);
    std::fill_n(plate.cell->volumeScales(), plate.cell->getNumParticles(), 0.0f);
    EXPECT_EQ(plate.wallAcceleration(), 0.0f);
}

// The density step and the liquid together.

TEST(EosSphSolver, ABlockAtItsSpacingRestsAndACompressedOnePushesItsFacesOutwards)
{
    const MaxThreadsGuard threads(2);
    for (const float scale : { 1.0f, 0.95f }) {
        SCOPED_TRACE(scale);
        const float h = kH * scale;
        EosLiquid liquid;
        liquid.setRestDensity(998.2071);
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        std::vector<vec3f> lattice;
        for (int z = 0; z < 7; ++z)
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 7; ++x)
                    lattice.emplace_back(
                        static_cast<float>(x) * h, static_cast<float>(y) * h, static_cast<float>(z) * h);
        liquid.assign(lattice);
        scene.step();
        SphDensityUpdate step("Solvers: Compute Densities");
        step.addInstance(&liquid);
        ParticleWorldState state;
        step.execute(state);
        EosLiquid::run(liquid.computePressure(state));
        EosLiquid::run(liquid.computeForces(state));

        const std::size_t centre = liquid.indexAt(vec3f(3 * h, 3 * h, 3 * h));
        if (scale == 1.0f) {
            EXPECT_EQ(liquid.pressure(centre), 0.0f) << liquid.density(centre);
            continue;
        }
        EXPECT_GT(liquid.pressure(centre), 0.0f);
        // The face centres are pushed out of the block.
        for (int axis = 0; axis < 3; ++axis)
            for (const int side : { 0, 6 }) {
                vec3f face(3 * h, 3 * h, 3 * h);
                face[axis] = static_cast<float>(side) * h;
                const float outward = side == 0 ? -1.0f : 1.0f;
                EXPECT_GT(liquid.acceleration(liquid.indexAt(face))[axis] * outward, 0.0f) << axis << " " << side;
            }
    }
}
