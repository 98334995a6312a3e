// The implicit viscosity of liquids: the settings object with its properties and implementation, the coupled
// conjugate-gradient solve against the dense system assembled from its own product, the finalisation into
// accelerations, start guesses and statistics, and snow's boundary-only solve.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/objects/property_meta_info.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/viscosity/implicit_viscosity.h"
#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"
#include "core/solvers/viscosity/viscosity_solver.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "scene/scene_managers_support.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3s;

// Named, so that the helpers do not meet those of other tests in a unity build.
namespace ImplicitViscosityTest {

namespace {

using namespace Merix::Test::StoredLists;
using Implementation = ViscositySolver::Implementation;
using Identifier = StatisticMetaInfo::Identifier;

/// A Newtonian liquid of viscosity μ with implicit viscosity on; `ready` builds its implementation.
class ImplicitLiquid : public TestLiquid
{
public:
    explicit ImplicitLiquid(double spacing = 0.1, std::uint32_t id = 1, double mu = 10.0)
        : TestLiquid(spacing, id)
    {
        setDynamicShearViscosity(mu);
        setDynamicBulkViscosity(mu);
        implicitViscositySolver()->setEnabled(true);
        implicitViscositySolver()->setTolerance(1e-9);
        implicitViscositySolver()->setMaxIterations(400);
    }
    /// After the particles are placed: counts, models and viscosities, and the implementation.
    void ready(bool withImplementation = true)
    {
        prepareStep();
        // After the preprocessing, which starts the step's count afresh.
        setNumUnscriptedParticles(getNumParticles());
        if (withImplementation)
            implicitViscositySolver()->prepareUpdate();
    }
    Implementation& implementation() { return *implicitViscositySolver()->implementation(); }
    vec3f& previous(std::size_t i) { return implementation().previousChange()[i]; }
    vec3f& missing(std::size_t i) { return implementation().missingChange()[i]; }
    vec3f& direction(std::size_t i) { return implementation().solver()->m_basisVector[i]; }
    std::uint32_t iterations() { return implementation().solver()->m_iterations; }
};

/// A side³ lattice, jittered by up to 5 % of the spacing, with a velocity field; `offset` shifts it.
void placeBlock(ImplicitLiquid& liquid, int side, const std::function<vec3f(const vec3f&)>& velocity,
    vec3f offset = vec3f(0.0f, 0.0f, 0.0f), unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
    const auto s = static_cast<float>(liquid.spacing());
    std::vector<vec3f> points;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.push_back(offset
                    + vec3f(static_cast<float>(x) + jitter(random), static_cast<float>(y) + jitter(random),
                          static_cast<float>(z) + jitter(random))
                        * s);
    liquid.place(points);
    liquid.storeOwnLists();
    for (std::size_t i = 0; i < points.size(); ++i)
        liquid.velocity(i) = velocity(points[i]);
}

vec3f shear(const vec3f& x)
{
    return vec3f(10.0f * x[1], 0.0f, 2.0f * x[0] * x[0]);
}

/// Every particle of `liquid` lists every particle of `other` as an external neighbour.
void listAll(ImplicitLiquid& liquid, const ImplicitLiquid& other)
{
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        liquid.storeExternal(i, { &other }, {});
}

std::vector<Implementation*> implementationsOf(const std::vector<ImplicitLiquid*>& liquids)
{
    std::vector<Implementation*> list;
    for (ImplicitLiquid* liquid : liquids)
        list.push_back(&liquid->implementation());
    return list;
}

/// The coupled system A δ = r₀ of the liquids, A assembled column by column from the product on unit directions.
struct DenseSystem
{
    Eigen::MatrixXd a;
    Eigen::VectorXd b;
};

DenseSystem assemble(const std::vector<ImplicitLiquid*>& liquids, double dt)
{
    const std::vector<Implementation*> implementations = implementationsOf(liquids);
    const Implementation::CoupledSet set(implementations);
    std::vector<std::size_t> offsets;
    std::size_t n = 0;
    for (ImplicitLiquid* liquid : liquids) {
        offsets.push_back(n);
        n += 3 * liquid->getNumParticles();
    }
    DenseSystem system { Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)),
        Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n)) };
    const auto clearDirections = [&] {
        for (ImplicitLiquid* liquid : liquids)
            for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
                liquid->direction(i) = vec3f(0.0f, 0.0f, 0.0f);
    };
    const Merix::Math::simd_float4 dtLanes(static_cast<float>(dt));
    for (std::size_t l = 0; l < liquids.size(); ++l)
        for (std::size_t i = 0; i < liquids[l]->getNumParticles(); ++i) {
            const vec3f r = implementations[l]->initialResidual(i, dt, dtLanes);
            for (int c = 0; c < 3; ++c)
                system.b(static_cast<Eigen::Index>(offsets[l] + 3 * i + c)) = r[c];
        }
    for (std::size_t k = 0; k < liquids.size(); ++k)
        for (std::size_t j = 0; j < liquids[k]->getNumParticles(); ++j)
            for (int c = 0; c < 3; ++c) {
                clearDirections();
                liquids[k]->direction(j)[c] = 1.0f;
                const auto column = static_cast<Eigen::Index>(offsets[k] + 3 * j + c);
                for (std::size_t l = 0; l < liquids.size(); ++l)
                    for (std::size_t i = 0; i < liquids[l]->getNumParticles(); ++i) {
                        const vec3f ap = implementations[l]->product(i, dt);
                        for (int d = 0; d < 3; ++d)
                            system.a(static_cast<Eigen::Index>(offsets[l] + 3 * i + d), column) = ap[d];
                    }
            }
    clearDirections();
    return system;
}

/// δ of every liquid's particles in the numbering of `assemble`.
Eigen::VectorXd corrections(const std::vector<ImplicitLiquid*>& liquids)
{
    std::vector<double> values;
    for (ImplicitLiquid* liquid : liquids)
        for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
            for (int c = 0; c < 3; ++c)
                values.push_back(liquid->missing(i)[c]);
    return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

void updateAll(ParticleWorldState& state, const std::vector<ImplicitLiquid*>& liquids)
{
    std::vector<ViscositySolver*> solvers;
    for (ImplicitLiquid* liquid : liquids)
        solvers.push_back(liquid->implicitViscositySolver());
    ViscositySolver::update(state, solvers);
}

/// A rough 9 × 9 plate of boundary samples at the liquid's rigid spacing, and the liquid's one particle 0.6 spacings
/// above its centre, listed next to it unless `listed` is false.
struct ParticleOverWall
{
    explicit ParticleOverWall(TestLiquid& liquid, bool listed = true)
        : spacing(static_cast<float>(liquid.rigidSpacing()))
        , plate(liquid.rigidSpacing(), plateSamples(9, spacing))
    {
        plate.solid.setRoughness(1.0);
        liquid.place({ vec3f(0.0f, 0.0f, 0.6f * spacing) });
        if (listed)
            liquid.storeExternal(0, {}, { plate.cell });
    }
    float spacing;
    Plate plate;
};

} // namespace

// The settings object.

TEST(ViscositySolverSettings, TheSevenPropertiesCarryTheirTextsGroupsDefaultsAndLevels)
{
    struct Row
    {
        const char* name;
        const char* display;
        const char* group;
        const char* help;
        QVariant defaultValue;
        bool advanced;
    };
    const Row rows[] = {
        { "implicitViscosityEnabled", "implicit", "Viscosity",
            "Use an implicit formulation for viscosity. This improves stability and performance for high viscosity "
            "coeffients.",
            false, false },
        { "implicitViscosityAfterPressure", "after pressure", "Viscosity Solver",
            "If true, the viscosity solver is executed as the last step in the fluid update.", true, true },
        { "implicitViscosityMinIterations", "min. iterations", "Viscosity Solver", "Minimum iterations.", 1, false },
        { "implicitViscosityMaxIterations", "max. iterations", "Viscosity Solver", "Maximum iterations.", 100, false },
        { "implicitViscosityStoppingCriterion", "stopping criterion", "Viscosity Solver",
            "Stop the iterative solving when the given criterion is below the given accuracy.",
            static_cast<int>(IterativeSolverProperties::MaxResidual), false },
        { "implicitViscosityTolerance", "tolerance", "Viscosity Solver",
            "Defines the accuracy that should be achieved by the solver before stopping.", 0.01, false },
        { "implicitViscositySolverInitialization", "initialization", "Viscosity Solver",
            "Which guess to use when starting to solve the system.",
            static_cast<int>(ViscositySolver::PreviousVelocityChange), true },
    };
    Merix::Test::MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = liquid->propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.display));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Description, QString::fromLatin1(row.help));
        EXPECT_FALSE(info->m_Keyable);
        EXPECT_EQ(info->m_Visibility == Visibility::Advanced, row.advanced);
        const QVariant value = liquid->property(row.name);
        if (row.defaultValue.type() == QVariant::Double)
            EXPECT_EQ(value.toDouble(), row.defaultValue.toDouble());
        else
            EXPECT_EQ(value.toInt(), row.defaultValue.toInt());
    }
    // Enabled, after pressure and initialization are kept equal over the resolution levels.
    const auto synchronised = [liquid](const char* name) {
        return liquid->multiresProperties().count(liquid->metaObject()->indexOfProperty(name)) != 0;
    };
    EXPECT_TRUE(synchronised("implicitViscosityEnabled"));
    EXPECT_TRUE(synchronised("implicitViscosityAfterPressure"));
    EXPECT_TRUE(synchronised("implicitViscositySolverInitialization"));
}

TEST(ViscositySolverSettings, TheSolverGroupFollowsTheSwitchAndAnUnchangedValueChangesNothing)
{
    Merix::Test::MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const QString group = QStringLiteral("Viscosity Solver");
    EXPECT_FALSE(liquid->isPropertyGroupEnabled(group));
    ASSERT_TRUE(liquid->setProperty("implicitViscosityEnabled", true));
    EXPECT_TRUE(liquid->implicitViscosityEnabled());
    EXPECT_TRUE(liquid->isPropertyGroupEnabled(group));
    liquid->setImplicitViscosityEnabled(false);
    EXPECT_FALSE(liquid->isPropertyGroupEnabled(group));
    // The same value again touches nothing, not even a group enabled by someone else.
    liquid->setPropertyGroupEnabled(group, true);
    liquid->setImplicitViscosityEnabled(false);
    EXPECT_TRUE(liquid->isPropertyGroupEnabled(group));
}

TEST(ViscositySolverSettings, TheImplementationBringsFiveColumnsOnceAndTakesThemAlong)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f) });
    ViscositySolver& solver = *liquid.implicitViscositySolver();
    const char* const names[] = { "ImplicitViscosity_CgBasisVector", "ImplicitViscosity_CgResidual",
        "ImplicitViscosity_CgAp", "Missing Δv viscosity", "Previous Δv viscosity" };
    const auto present = [&liquid](const char* name) { return liquid.particleColumns().findBuffer(name) != nullptr; };
    solver.prepareUpdate();
    EXPECT_FALSE(solver.hasImplementation());
    solver.setEnabled(true);
    EXPECT_FALSE(solver.hasImplementation());
    solver.prepareUpdate();
    ASSERT_TRUE(solver.hasImplementation());
    const Implementation* first = solver.implementation();
    solver.prepareUpdate();
    EXPECT_EQ(solver.implementation(), first);
    for (const char* name : names) {
        ASSERT_TRUE(present(name)) << name;
        EXPECT_EQ(liquid.particleColumns().findBuffer(name)->size(), 2u) << name;
    }
    // Only the start guess follows a re-ordering of the particles.
    EXPECT_EQ(liquid.particleColumns().findBuffer("Previous Δv viscosity")->flags() & 1u, 1u);
    EXPECT_EQ(liquid.particleColumns().findBuffer("Missing Δv viscosity")->flags() & 1u, 0u);
    solver.setEnabled(false);
    EXPECT_FALSE(solver.hasImplementation());
    for (const char* name : names)
        EXPECT_FALSE(present(name)) << name;
}

TEST(ViscositySolverUpdate, AnEnabledSolverWithoutImplementationIsRefusedBeforeAnythingIsSolved)
{
    Merix::Test::NeighborPoolScope pool;
    ImplicitLiquid solved;
    ImplicitLiquid unprepared(0.1, 2);
    for (ImplicitLiquid* liquid : { &solved, &unprepared }) {
        liquid->place({ vec3f(0.0f, 0.0f, 0.0f) });
        liquid->stepAcceleration(0) = vec3f(1.0f, 0.0f, 0.0f);
    }
    solved.ready();
    solved.previous(0) = vec3f(0.01f, 0.0f, 0.0f);
    unprepared.ready(false);
    ParticleWorldState state;
    state.m_timestep = 0.001;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] {
            ViscositySolver::update(state, { solved.implicitViscositySolver(), unprepared.implicitViscositySolver() });
        },
        "Implicit viscosity solver implementation missing in ViscositySolver::update");
    EXPECT_EQ(solved.stepAcceleration(0), vec3f(1.0f, 0.0f, 0.0f));
    // An empty list, or switched-off solvers only, do nothing.
    unprepared.implicitViscositySolver()->setEnabled(false);
    EXPECT_NO_THROW(ViscositySolver::update(state, {}));
    EXPECT_NO_THROW(ViscositySolver::update(state, { unprepared.implicitViscositySolver() }));
    EXPECT_EQ(unprepared.stepAcceleration(0), vec3f(1.0f, 0.0f, 0.0f));
}

TEST(ViscositySolverSettings, AWeaklyCompressibleLiquidWithTheSwitchOnIsWarnedOncePerRun)
{
    Merix::Test::ManagedScene managed;
    auto* liquid = static_cast<EosSphSolver*>(managed.create(QStringLiteral("EOS-SPH solver")));
    liquid->initialize(Constants::InitMode::New);
    const auto warnings = [liquid] {
        Merix::Test::MessageCapture capture;
        for (int step = 0; step < 2; ++step) {
            SolverGraph graph;
            liquid->setupSolverGraphAfterTimestepComputation(graph);
            EXPECT_EQ(graph.findSolverStep("Solvers: Update Implicit Viscosity"), nullptr);
        }
        return capture.texts(QtWarningMsg).size();
    };
    EXPECT_EQ(warnings(), 0u);
    liquid->setImplicitViscosityEnabled(true);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_FALSE(liquid->implicitViscositySolver()->hasImplementation());
    liquid->prepareForSimulation();
    EXPECT_EQ(warnings(), 1u);
}

// The coupled solve.

TEST(ImplicitViscositySolve, TheCorrectionMatchesTheDenseSolutionWithAMovingSolidBelow)
{
    Merix::Test::NeighborPoolScope pool;
    ImplicitLiquid liquid;
    placeBlock(liquid, 3, shear, vec3f(-0.1f, -0.1f, 0.06f));
    const auto rigidSpacing = static_cast<float>(liquid.rigidSpacing());
    Plate plate(liquid.rigidSpacing(), plateSamples(9, rigidSpacing));
    plate.solid.setRoughness(1.0);
    plate.solid.setLinearVelocity(Merix::Math::vec3d(0.5, 0.0, 0.0));
    for (std::size_t i = 0; i < 9; ++i)
        liquid.storeExternal(i, {}, { plate.cell });
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        liquid.stepAcceleration(i) = vec3f(0.0f, 0.0f, -9.81f);
    liquid.ready();
    const double dt = 0.004;
    const DenseSystem system = assemble({ &liquid }, dt);
    const Eigen::VectorXd reference = system.a.fullPivLu().solve(system.b);
    ASSERT_GT(reference.cwiseAbs().maxCoeff(), 1e-4);

    ParticleWorldState state;
    state.m_timestep = dt;
    updateAll(state, { &liquid });
    const Eigen::VectorXd delta = corrections({ &liquid });
    EXPECT_LT((delta - reference).cwiseAbs().maxCoeff(), 1e-4 * reference.cwiseAbs().maxCoeff());
    EXPECT_GT(liquid.iterations(), 1u);
    // The acceleration carries Δv₀ + δ = δ over Δt.
    EXPECT_NEAR(liquid.stepAcceleration(4)[0], -0.0f + static_cast<float>(delta(12) / dt), 1e-3f);
}

TEST(ImplicitViscositySolve, AUniformFieldGetsNothingAndAMinimumRunsIterationsWithoutChange)
{
    Merix::Test::NeighborPoolScope pool;
    ImplicitLiquid liquid;
    placeBlock(liquid, 3, [](const vec3f&) { return vec3f(1.0f, 2.0f, 3.0f); });
    liquid.ready();
    liquid.implicitViscositySolver()->setMinIterations(3);
    liquid.implicitViscositySolver()->setMaxIterations(10);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    updateAll(state, { &liquid });
    EXPECT_EQ(liquid.iterations(), 3u);
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
        EXPECT_EQ(liquid.stepAcceleration(i), vec3f(0.0f, 0.0f, 0.0f)) << i;
        EXPECT_EQ(liquid.missing(i), vec3f(0.0f, 0.0f, 0.0f)) << i;
    }
}

TEST(ImplicitViscositySolve, AMovingSolidEntersTheRightHandSideOnly)
{
    Merix::Test::NeighborPoolScope pool;
    ImplicitLiquid liquid;
    ParticleOverWall wall(liquid);
    Plate& plate = wall.plate;
    liquid.ready();
    const double dt = 0.01;
    const Merix::Math::simd_float4 dtLanes(static_cast<float>(dt));
    const auto evaluate = [&](double solidSpeed) {
        plate.solid.setLinearVelocity(Merix::Math::vec3d(solidSpeed, 0.0, 0.0));
        const std::vector<Implementation*> set { &liquid.implementation() };
        const Implementation::CoupledSet coupled(set);
        liquid.direction(0) = vec3f(1.0f, 0.0f, 0.0f);
        return std::make_pair(
            liquid.implementation().initialResidual(0, dt, dtLanes), liquid.implementation().product(0, dt));
    };
    const auto [restingResidual, restingProduct] = evaluate(0.0);
    const auto [movingResidual, movingProduct] = evaluate(2.0);
    EXPECT_EQ(restingResidual, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_GT(movingResidual[0], 0.0f);
    EXPECT_EQ(movingProduct, restingProduct);
    // The wall's friction makes the product stiffer than the identity.
    EXPECT_GT(restingProduct[0], 1.0f);
}

TEST(ImplicitViscositySolve, TwoTouchingLiquidsShareOneSystem)
{
    Merix::Test::NeighborPoolScope pool;
    ImplicitLiquid left(0.1, 1, 10.0);
    ImplicitLiquid right(0.1, 2, 4.0);
    placeBlock(left, 2, shear, vec3f(0.0f, 0.0f, 0.0f), 3);
    placeBlock(
        right, 2, [](const vec3f&) { return vec3f(0.0f, -1.0f, 0.5f); }, vec3f(0.2f, 0.0f, 0.0f), 4);
    listAll(left, right);
    listAll(right, left);
    left.ready();
    right.ready();
    const double dt = 0.01;
    const DenseSystem system = assemble({ &left, &right }, dt);
    const Eigen::VectorXd reference = system.a.fullPivLu().solve(system.b);
    // The interface couples the two: the right liquid's rows read the left liquid's directions.
    EXPECT_GT(system.a.block(24, 0, 24, 24).cwiseAbs().maxCoeff(), 1e-3);

    ParticleWorldState state;
    state.m_timestep = dt;
    updateAll(state, { &left, &right });
    const Eigen::VectorXd delta = corrections({ &left, &right });
    EXPECT_LT((delta - reference).cwiseAbs().maxCoeff(), 1e-4 * reference.cwiseAbs().maxCoeff());
    EXPECT_EQ(left.iterations(), right.iterations());
}

TEST(ImplicitViscositySolve, ANeighbourThatTakesNoPartIsIgnoredInBothPasses)
{
    struct Case
    {
        const char* name;
        bool enabled;
        bool implementation;
        double spacing;
        bool couples;
    };
    const Case cases[] = {
        { "coupled", true, true, 0.1, true },
        { "switched off", false, false, 0.1, false },
        // A weakly compressible liquid with the switch on never builds the step.
        { "on without implementation", true, false, 0.1, false },
        { "another spacing without pair kernel", true, true, 0.2, false },
    };
    const double dt = 0.01;
    const Merix::Math::simd_float4 dtLanes(static_cast<float>(dt));
    /// r₀ and A·p of every particle of `liquid`, for a fixed search direction in both liquids.
    const auto passes = [&](ImplicitLiquid& liquid, ImplicitLiquid* other) {
        std::vector<Implementation*> set { &liquid.implementation() };
        if (other && other->implicitViscositySolver()->hasImplementation()) {
            set.push_back(&other->implementation());
            for (std::size_t i = 0; i < other->getNumParticles(); ++i)
                other->direction(i) = vec3f(0.0f, 1.0f, 0.0f);
        }
        const Implementation::CoupledSet coupled(set);
        std::vector<vec3f> values;
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.direction(i) = vec3f(0.5f, 0.0f, static_cast<float>(i % 3));
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
            values.push_back(liquid.implementation().initialResidual(i, dt, dtLanes));
            values.push_back(liquid.implementation().product(i, dt));
        }
        return values;
    };
    Merix::Test::NeighborPoolScope pool;
    std::vector<vec3f> alone;
    {
        ImplicitLiquid liquid;
        placeBlock(liquid, 2, shear);
        liquid.ready();
        alone = passes(liquid, nullptr);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImplicitLiquid liquid;
        ImplicitLiquid other(c.spacing, 2);
        placeBlock(liquid, 2, shear);
        placeBlock(
            other, 2, [](const vec3f&) { return vec3f(0.0f, 5.0f, 0.0f); }, vec3f(0.15f, 0.0f, 0.0f), 2);
        listAll(liquid, other);
        other.implicitViscositySolver()->setEnabled(c.enabled);
        liquid.ready();
        other.ready(c.implementation);
        const std::vector<vec3f> values = passes(liquid, &other);
        if (c.couples)
            EXPECT_NE(values, alone);
        else
            EXPECT_EQ(values, alone);
    }
}

TEST(ImplicitViscositySolve, IterationLimitsOfZeroOrBelowKeepTheStartGuess)
{
    for (const int maximum : { 0, -5 }) {
        SCOPED_TRACE(maximum);
        Merix::Test::NeighborPoolScope pool;
        ImplicitLiquid liquid;
        placeBlock(liquid, 2, shear);
        liquid.ready();
        liquid.implicitViscositySolver()->setMaxIterations(maximum);
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.previous(i) = vec3f(0.01f, 0.0f, 0.0f);
        ParticleWorldState state;
        state.m_timestep = 0.001;
        updateAll(state, { &liquid });
        EXPECT_EQ(liquid.iterations(), 0u);
        EXPECT_EQ(liquid.implementation().solver()->m_maxIterations, 0u);
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
            EXPECT_NEAR(liquid.stepAcceleration(i)[0], 10.0f, 1e-4f) << i;
            EXPECT_EQ(liquid.previous(i), vec3f(0.01f, 0.0f, 0.0f)) << i;
        }
    }
}

TEST(ImplicitViscositySolve, AnInvalidParticleGetsNoneOfAStaleCorrection)
{
    for (const std::uint8_t flag : { std::uint8_t { 0x02 }, std::uint8_t { 0x40 } }) {
        SCOPED_TRACE(static_cast<int>(flag));
        Merix::Test::NeighborPoolScope pool;
        ImplicitLiquid liquid;
        placeBlock(liquid, 2, shear);
        liquid.ready();
        liquid.flag(0) = flag;
        liquid.previous(0) = vec3f(1.0f, 1.0f, 1.0f);
        // Left from an earlier update, or brought along by a re-ordering that does not permute this column.
        liquid.missing(0) = vec3f(5.0f, 5.0f, 5.0f);
        ParticleWorldState state;
        state.m_timestep = 0.01;
        updateAll(state, { &liquid });
        EXPECT_EQ(liquid.stepAcceleration(0), vec3f(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(liquid.previous(0), vec3f(0.0f, 0.0f, 0.0f));
        EXPECT_NE(liquid.stepAcceleration(1), vec3f(0.0f, 0.0f, 0.0f));
    }
}

// The finalisation.

TEST(ImplicitViscosityFinalize, TheChangeBecomesAccelerationAndTheNextStartGuess)
{
    struct Case
    {
        const char* name;
        ViscositySolver::SolverInitialization initialization;
        bool keepsTotal;
        bool zero;
    };
    const Case cases[] = {
        { "previous change", ViscositySolver::PreviousVelocityChange, true, false },
        { "zero", ViscositySolver::Zero, false, true },
        { "unknown value", static_cast<ViscositySolver::SolverInitialization>(7), false, false },
    };
    const double dt = 0.001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        ImplicitLiquid liquid;
        placeBlock(liquid, 2, shear);
        liquid.ready();
        liquid.implicitViscositySolver()->setSolverInitialization(c.initialization);
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.previous(i) = vec3f(0.01f, 0.0f, 0.0f);
        ParticleWorldState state;
        state.m_timestep = dt;
        updateAll(state, { &liquid });
        bool changed = false;
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
            const vec3f total = vec3f(0.01f, 0.0f, 0.0f) + liquid.missing(i);
            changed = changed || liquid.missing(i) != vec3f(0.0f, 0.0f, 0.0f);
            for (int k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(liquid.stepAcceleration(i)[k], static_cast<float>(total[k] / dt)) << i;
            const vec3f expected = c.keepsTotal ? total : c.zero ? vec3f(0.0f, 0.0f, 0.0f) : vec3f(0.01f, 0.0f, 0.0f);
            EXPECT_EQ(liquid.previous(i), expected) << i;
        }
        EXPECT_TRUE(changed);
    }
}

TEST(ImplicitViscosityFinalize, TheErrorsAreLoggedOnlyWithDetailedStatistics)
{
    for (const bool detailed : { false, true }) {
        SCOPED_TRACE(detailed);
        Merix::Test::NeighborPoolScope pool;
        ImplicitLiquid liquid;
        placeBlock(liquid, 2, shear);
        liquid.ready();
        liquid.setShowDetailedStatsInOSD(detailed);
        ParticleWorldState state;
        state.m_timestep = 0.01;
        updateAll(state, { &liquid });
        EXPECT_NE(
            liquid.getBaseByIdentifier(Identifier("Viscosity Solver Iterations", StatisticType::None())), nullptr);
        EXPECT_EQ(
            liquid.getBaseByIdentifier(Identifier("Viscosity Error", StatisticType::Maximum())) != nullptr, detailed);
        EXPECT_EQ(
            liquid.getBaseByIdentifier(Identifier("Viscosity Error", StatisticType::Average())) != nullptr, detailed);
        // A second step reuses the items.
        EXPECT_NO_THROW(updateAll(state, { &liquid }));
    }
}

// The boundary-only solve.

TEST(BoundaryOnlyViscosity, EachComponentIsSolvedImplicitlyAgainstTheWall)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid liquid;
    ParticleOverWall wall(liquid);
    wall.plate.solid.setLinearVelocity(Merix::Math::vec3d(0.0, 1.0, 0.0));
    liquid.setDynamicShearViscosity(50.0);
    liquid.setDynamicBulkViscosity(50.0);
    liquid.velocity(0) = vec3f(2.0f, 0.0f, 0.0f);
    liquid.stepAcceleration(0) = vec3f(0.0f, 0.0f, -9.81f);
    liquid.prepareStep();
    const double dt = 0.002;
    ParticleWorldState state;
    state.m_timestep = dt;
    ImplicitBoundaryViscositySolverStep step("SnowSolver: Solve Boundary Viscosity");
    step.addInstance(&liquid);
    step.execute(state);
    const vec3f predicted(2.0f, 0.0f, static_cast<float>(-9.81 * dt));
    const vec3f next = predicted + liquid.stepAcceleration(0) * static_cast<float>(dt)
        - vec3f(0.0f, 0.0f, static_cast<float>(-9.81 * dt));
    // v' = v* + Δt·f(v'): the wall's viscous acceleration taken at the new velocity.
    const vec3s at = ImplicitViscosityDetail::broadcast(next);
    const vec3f friction = Implementation::computeRigidAcceleration(
        &liquid, 0, [&at] { return at; }, [](const vec3s& u) { return u; });
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(next[c], predicted[c] + static_cast<float>(dt) * friction[c], 1e-4f) << c;
    EXPECT_LT(next[0], 2.0f);
    EXPECT_GT(next[0], 0.0f);
    EXPECT_GT(next[1], 0.0f);
    EXPECT_NE(liquid.getBaseByIdentifier(Identifier("Compute Implicit Viscosity", StatisticType::None())), nullptr);
}

TEST(BoundaryOnlyViscosity, ParticlesAndCellsOutsideTheSolveKeepTheirAcceleration)
{
    struct Case
    {
        const char* name;
        std::uint8_t flag;
        bool rigidNeighbours;
        bool virtualFluid;
        bool maskless;
    };
    const Case cases[] = {
        { "no boundary neighbours", 0, false, false, false },
        { "flag 0x02", 0x02, true, false, false },
        { "flag 0x40", 0x40, true, false, false },
        { "virtual fluid solid", 0, true, true, false },
        { "cell without mask", 0, true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        TestLiquid liquid;
        ParticleOverWall wall(liquid, c.rigidNeighbours);
        wall.plate.solid.setUseAsVirtualFluidParticles(c.virtualFluid);
        if (c.maskless)
            wall.plate.cell->setObjectMask(0);
        liquid.velocity(0) = vec3f(1.0f, 0.0f, 0.0f);
        liquid.stepAcceleration(0) = vec3f(0.5f, 0.0f, 0.0f);
        liquid.flag(0) = c.flag;
        liquid.prepareStep();
        ParticleWorldState state;
        state.m_timestep = 0.01;
        ViscositySolver::solveOnlyBoundaryViscosity(state, { &liquid });
        EXPECT_EQ(liquid.stepAcceleration(0), vec3f(0.5f, 0.0f, 0.0f));
    }
}

TEST(BoundaryOnlyViscosity, AComponentWhoseDenominatorVanishesStops)
{
    Merix::Test::NeighborPoolScope pool;
    TestLiquid liquid;
    const ParticleOverWall wall(liquid);
    liquid.setDynamicShearViscosity(50.0);
    liquid.velocity(0) = vec3f(3.0f, 0.0f, 0.0f);
    liquid.prepareStep();
    const vec3f coefficient = Implementation::computeRigidAcceleration(
        &liquid, 0,
        [] {
            const Merix::Math::simd_float4 one(1.0f);
            return vec3s(one, one, one);
        },
        [](const vec3s&) { return vec3s(); });
    ASSERT_LT(coefficient[0], 0.0f);
    // A step that makes Δt·l = 1 in the x component (the friction coefficient is negative, so the step is too): no
    // velocity solves the component, and it stops instead of dividing by zero.
    const double dt = 1.0 / static_cast<double>(coefficient[0]);
    ParticleWorldState state;
    state.m_timestep = dt;
    ViscositySolver::solveOnlyBoundaryViscosity(state, { &liquid });
    EXPECT_FLOAT_EQ(liquid.stepAcceleration(0)[0], static_cast<float>(-3.0 / dt));
}

} // namespace ImplicitViscosityTest
