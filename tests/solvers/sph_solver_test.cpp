// The SPH base solver: its settings as scripts and the editor see them, rest density and mass, the stored
// neighbour classes, heat coupling, the shared "Preprocess" step and the own neighbour query.

#include "common/expect_critical.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/spatial/bvh_collider.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/units/unit.h"
#include "solvers/sph_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <units.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::SphManagerScene;
using Merix::Test::TestSphSolver;

namespace {

const PropertyMetaInfo& metaInfo(Object& object, const char* name)
{
    const PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::runtime_error(std::string("no meta info for ") + name);
    return *info;
}

} // namespace

TEST(SphSolverProperties, MetaObjectHoldsTheNineteenPropertiesInOrder)
{
    const QMetaObject& meta = SphSolver::staticMetaObject;
    std::vector<std::string> names;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        names.emplace_back(meta.property(i).name());
    const std::vector<std::string> expected = { "noBoundaryGap", "restDensity", "forceCoefficient",
        "samplingCorrection", "densityCorrection", "stuckPrevention", "stuckThreshold", "maxDensityThreshold",
        "minDensityClampValue", "minFluidMaxDensityCoefficient", "densityScaleMax", "optimizeForClosedDomain",
        "targetFillRatio", "enableDensityCorrectionForClosedDomain", "holeDetectionThreshold", "densityKernelType",
        "levelInterfaceGradientScale", "gcCorrectionFactorGap", "gcCorrectionFactorNoGap" };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(meta.method(meta.methodOffset()).name(), "restDensityChanged");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).name(), "rigidSpacingChanged");
}

TEST(SphSolverProperties, RegisteredWithTextsDefaultsLevelsAndRanges)
{
    SphManagerScene scene;
    TestSphSolver* solver = scene.add(QStringLiteral("Sph"));

    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        QVariant defaultValue;
        Visibility level;
        bool keyable;
        const char* description;
    };
    const std::vector<Row> rows = {
        { "noBoundaryGap", "no gap", "Boundary Handling", true, Visibility::Standard, false,
            "Eliminates the gap between solver particles and boundary." },
        { "restDensity", "rest density", "Physics", 998.2071, Visibility::Standard, false,
            "The rest density of the material." },
        { "forceCoefficient", "force scale", "Boundary Handling", 1.2, Visibility::Advanced, false,
            "Force scaling for boundary particles. Lower values result in less contribution." },
        { "samplingCorrection", "sampling correction", "Boundary Handling", 1.0, Visibility::Advanced, false,
            "Corrects boundary sampling contributions by this factor." },
        { "densityCorrection", "density correction", "Boundary Handling", 1.0, Visibility::Advanced, false,
            "Adjusts the contributions of boundary particles when computing density of solver particles." },
        { "stuckPrevention", "stuck prevention", "Deletion Criteria", true, Visibility::Standard, false,
            "If set to true, particles that have a density above a specified threshold are deleted." },
        { "stuckThreshold", "stuck threshold", "Deletion Criteria", 0.9, Visibility::Standard, false,
            "Specifies a density threshold above which particles are deleted. For this density, only rigids are "
            "considerd, while other solver particles are ignored. The density is given as a normalized value (1 "
            "refers to the rest density)." },
        { "maxDensityThreshold", "density threshold", "Deletion Criteria", 1.6, Visibility::Standard, false,
            "Specifies the density threshold above which particles are deleted. The density is given as a "
            "normalized value (1 refers to the rest density)." },
        { "minDensityClampValue", "min density", "Density Computation", 0.85, Visibility::Advanced, false,
            "Specifies the minimum density particles get assigned, as a fraction of rest density." },
        { "minFluidMaxDensityCoefficient", "fluid max contribution", "Density Computation", 0.98, Visibility::Advanced,
            false, "Fluid contribution minus rigid contribution for clamping)." },
        { "optimizeForClosedDomain", "optimize for closed domain", "Closed Domain Correction", false,
            Visibility::Standard, true,
            "If enabled, the solver assumes that it operates in a fully sampled closed domain." },
        { "targetFillRatio", "target fill ratio", "Closed Domain Correction", 0.9975, Visibility::Level1, false,
            "The target ratio of the closed domain that should be filled with particles initially." },
        { "enableDensityCorrectionForClosedDomain", "closed domain density correction", "Closed Domain Correction",
            false, Visibility::Level1, false,
            "If enabled, the particle densities may be slightly adjusted to reduce holes in the sampling." },
        { "holeDetectionThreshold", "hole detection threshold", "Closed Domain Correction", 0.4, Visibility::Level1,
            false, "Sets the density gradient magnitude above which a particle is considered to be near a hole." },
        { "densityScaleMax", "density scale max", "Closed Domain Correction", 0.01, Visibility::Level1, false,
            "Sets the maximal density scale factor" },
        { "levelInterfaceGradientScale", "level interface gradient scale", "Physics", 1.04, Visibility::Advanced, false,
            "Scaling factor that is applied to gradients between particles of different sizes." },
        { "densityKernelType", "density kernel", "Density Computation",
            QVariant::fromValue(SphSolver::DensityKernelType::CubicSpline), Visibility::Level1, false,
            "Chooses the sph kernel used for density and pressure computations." },
    };
    ASSERT_EQ(rows.size(), 17u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo& info = metaInfo(*solver, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromUtf8(row.displayName));
        EXPECT_EQ(info.m_Group, QString::fromUtf8(row.group));
        EXPECT_EQ(info.m_Description, QString::fromUtf8(row.description));
        EXPECT_EQ(info.m_DefaultValue, row.defaultValue);
        EXPECT_EQ(info.m_Visibility, row.level);
        EXPECT_EQ(info.m_Keyable, row.keyable);
    }
    EXPECT_EQ(solver->propertyMetaInfo(QStringLiteral("gcCorrectionFactorGap")), nullptr)
        << "the liquid layer registers the correction factors";
    EXPECT_DOUBLE_EQ(solver->property("gcCorrectionFactorGap").toDouble(), 0.74);
    EXPECT_DOUBLE_EQ(solver->property("gcCorrectionFactorNoGap").toDouble(), 1.32);

    const Properties::QuantityInfo& rest = metaInfo(*solver, "restDensity").m_QuantityInfo;
    EXPECT_EQ(rest.unit(), Units::Unit(units::density::kilograms_per_cubic_meter {}));
    EXPECT_TRUE(rest.range().isInside(QVariant(1e-300)));
    EXPECT_FALSE(rest.range().isInside(QVariant(0.0)));
    for (const char* name :
        { "stuckThreshold", "maxDensityThreshold", "minDensityClampValue", "minFluidMaxDensityCoefficient" }) {
        const Properties::QuantityInfo& quantity = metaInfo(*solver, name).m_QuantityInfo;
        EXPECT_EQ(quantity.unit(), Units::Unit::dimensionless()) << name;
        EXPECT_TRUE(quantity.range().isInside(QVariant(0.0))) << name;
        EXPECT_FALSE(quantity.range().isInside(QVariant(-0.1))) << name;
    }
    EXPECT_FALSE(metaInfo(*solver, "forceCoefficient").m_QuantityInfo.isInitialized()) << "no unit, no range";
}

TEST(SphSolverProperties, ClosedDomainWritesRefreshWhatTheEditorShows)
{
    SphManagerScene scene;
    TestSphSolver* solver = scene.add(QStringLiteral("Sph"));
    const auto shown = [solver](const char* name) { return metaInfo(*solver, name).m_ShowInPropertyEditor; };
    EXPECT_FALSE(shown("targetFillRatio"));
    EXPECT_FALSE(shown("holeDetectionThreshold"));

    ASSERT_TRUE(solver->setProperty("optimizeForClosedDomain", true));
    EXPECT_TRUE(shown("targetFillRatio"));
    EXPECT_TRUE(shown("enableDensityCorrectionForClosedDomain"));
    EXPECT_FALSE(shown("densityScaleMax"));
    ASSERT_TRUE(solver->setProperty("enableDensityCorrectionForClosedDomain", true));
    EXPECT_TRUE(shown("holeDetectionThreshold"));
    EXPECT_TRUE(shown("densityScaleMax"));
    ASSERT_TRUE(solver->setProperty("optimizeForClosedDomain", false));
    EXPECT_FALSE(shown("targetFillRatio"));
}

TEST(SphSolverMass, FollowsSpacingDimensionAndRestDensity)
{
    SphManagerScene scene;
    TestSphSolver fresh;
    EXPECT_EQ(fresh.mass(), 0.0) << "no mass before initialisation";
    EXPECT_DOUBLE_EQ(fresh.restDensity(), 998.2071);
    EXPECT_TRUE(fresh.noBoundaryGap());
    EXPECT_TRUE(fresh.stuckPrevention());
    EXPECT_EQ(fresh.densityKernelType(), SphSolver::DensityKernelType::CubicSpline);
    EXPECT_EQ(fresh.stuckThreshold(), 0.9) << "descendants without own values keep defined thresholds";
    EXPECT_EQ(fresh.maxDensityThreshold(), 1.6);

    TestSphSolver* solver = scene.add(QStringLiteral("Sph"));
    EXPECT_DOUBLE_EQ(solver->mass(), solver->particleVolume() * 998.2071);
    scene.scene.setInitialized();

    solver->setSpacing(0.1);
    EXPECT_DOUBLE_EQ(solver->mass(), 0.1 * 0.1 * 0.1 * 998.2071);
    solver->setSolverDimension(ParticleSolver::TwoDimensional);
    EXPECT_DOUBLE_EQ(solver->mass(), 0.1 * 0.1 * 998.2071);
    solver->setRestDensity(1000.0);
    EXPECT_DOUBLE_EQ(solver->mass(), 0.1 * 0.1 * 1000.0);

    int emitted = 0;
    QObject::connect(solver, &SphSolver::restDensityChanged, [&emitted](double) { ++emitted; });
    solver->setRestDensity(1000.0);
    solver->setProperty("restDensity", 1000.0);
    EXPECT_EQ(emitted, 2) << "an equal rest density is announced too";
}

TEST(SphSolverMass, PerParticleRestDensities)
{
    TestSphSolver solver;
    solver.particleSet().resize(3);
    EXPECT_DOUBLE_EQ(solver.getParticleRestDensity(1), 998.2071);

    solver.setUsePerParticleRestDensity(true, true);
    BufferSet::TypedBuffer<float>* column = solver.particleSet().getTypedBuffer<float>("restDensity");
    ASSERT_TRUE(column->isEnabled());
    ASSERT_EQ(column->size(), 3u);
    EXPECT_EQ(solver.getParticleRestDensity(0), 0.0) << "nobody filled it";
    column->typedData()[1] = 1200.5f;
    solver.setUsePerParticleRestDensity(true, true);
    EXPECT_DOUBLE_EQ(solver.getParticleRestDensity(1), 1200.5) << "enabling again keeps the values";

    solver.setUsePerParticleRestDensity(false, false);
    EXPECT_DOUBLE_EQ(solver.getParticleRestDensity(1), 998.2071);
    EXPECT_TRUE(column->isEnabled());
    EXPECT_EQ(column->typedData()[1], 1200.5f);
    solver.setUsePerParticleRestDensity(false, true);
    EXPECT_FALSE(column->isEnabled());
    EXPECT_EQ(column->size(), 0u);
}

TEST(SphSolverMass, AddedParticlesStartAtRestDensity)
{
    TestSphSolver solver;
    solver.setRestDensity(1234.5);
    solver.addParticles_withoutmpiFiltering(
        Merix::Test::particleBatch({ Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(1.0f, 0.0f, 0.0f) }), false, false);
    const BufferSet::TypedBuffer<float>* density = solver.particleSet().getTypedBuffer<float>("Density");
    ASSERT_EQ(density->size(), 2u);
    EXPECT_EQ(density->typedData()[0], 1234.5f);
    EXPECT_EQ(density->typedData()[1], 1234.5f);
    const BufferSet::AbstractBuffer* pressure = solver.particleSet().findBuffer("Pressure");
    EXPECT_EQ(pressure->flags(), BufferSet::kFlagReordered | BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    EXPECT_FALSE(solver.particleSet().findBuffer("restDensity")->isEnabled());
}

TEST(SphSolverBoundary, NoBoundaryGapRebuildsBoundaryKernelsAndAnnouncesOnlyInInitialisedScenes)
{
    SphManagerScene scene;
    TestSphSolver* solver = scene.add(QStringLiteral("Sph"));
    solver->setSpacing(0.1);
    std::vector<double> announced;
    QObject::connect(solver, &SphSolver::rigidSpacingChanged, [&announced](double s) { announced.push_back(s); });
    EXPECT_DOUBLE_EQ(solver->cubicSplineKernels().boundary().spacing(), 0.05);

    solver->setNoBoundaryGap(true);
    solver->setNoBoundaryGap(false);
    EXPECT_DOUBLE_EQ(solver->cubicSplineKernels().boundary().spacing(), 0.1);
    EXPECT_DOUBLE_EQ(solver->wendlandC6_24Kernels().boundary().spacing(), 0.1);
    EXPECT_TRUE(announced.empty()) << "the scene is not initialised";

    scene.scene.setInitialized();
    solver->setProperty("noBoundaryGap", true);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_DOUBLE_EQ(announced[0], 0.05);
    solver->setNoBoundaryGap(true);
    EXPECT_EQ(announced.size(), 1u) << "an equal value changes nothing";
}

TEST(SphSolverBoundary, StoredNeighborClassFollowsTheFinestConnectedRigidSpacing)
{
    struct Case
    {
        double otherSpacing; // 0: nothing connected
        std::uint32_t classBit;
    };
    for (const Case& c : { Case { 0.0, 0x40 }, Case { 1.0, 0x40 }, Case { 0.5, 0x80 }, Case { 0.3, 0x80 },
             Case { 0.25, 0x100 }, Case { 0.1, 0x100 } }) {
        SCOPED_TRACE(c.otherSpacing);
        TestSphSolver solver;
        TestSphSolver other;
        solver.setSpacing(1.0);
        if (c.otherSpacing > 0.0) {
            other.setSpacing(c.otherSpacing);
            ConnectionSlotInterface::connect_throw(
                &other.particleSpacingOutputSlot(), &solver.particleSpacingInputSlot());
        }
        solver.updateStoredNeighborMask();
        EXPECT_EQ(solver.getStoredNeighborsFilterMask().anyOf, 0x38u | c.classBit);
        EXPECT_EQ(solver.getStoredNeighborsFilterMask().allOf, 1u);
    }
}

TEST(SphSolverHeat, InteractionNeedsBothSidesExceptWithItself)
{
    TestSphSolver solver;
    TestSphSolver other;
    EXPECT_TRUE(solver.thermallyInteracting(static_cast<const ParticleSolver*>(&solver)));
    EXPECT_FALSE(solver.thermallyInteracting(static_cast<const ParticleSolver*>(&other)));
    SphRigid rigid;
    EXPECT_FALSE(solver.thermallyInteracting(&rigid));

    EXPECT_FALSE(solver.thermodynamicsActive());
    solver.setThermodynamics(ThermoEnums::ThermodynamicSystemType::None);
    EXPECT_FALSE(solver.thermodynamicsActive()) << "system type 0 is inactive";
}

TEST(SphSolverLifecycle, OneTimeEmissionRequestsThinningOnlyForClosedDomains)
{
    TestSphSolver solver;
    solver.notifyOneTimeSourceEmission();
    EXPECT_FALSE(solver.pendingThinningRequest());
    solver.setOptimizeForClosedDomain(true);
    solver.notifyOneTimeSourceEmission();
    EXPECT_TRUE(solver.pendingThinningRequest());
    solver.setOptimizeForClosedDomain(false);
    solver.notifyOneTimeSourceEmission();
    EXPECT_TRUE(solver.pendingThinningRequest()) << "left untouched";
}

TEST(SphSolverLifecycle, PositionCorrectionComponentIsCreatedOnce)
{
    TestSphSolver solver;
    PositionCorrectionComponent* first = solver.ensureHasPositionCorrectionComponent();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->solver(), &solver);
    EXPECT_EQ(solver.ensureHasPositionCorrectionComponent(), first);
    EXPECT_EQ(solver.components().size(), 1u);
}

TEST(SphSolverGraph, SolversShareOnePreprocessStep)
{
    TestSphSolver a;
    TestSphSolver b;
    SolverGraph graph;
    CompositeSynchronizedSolverStep* first = a.createPreprocessStep(graph);
    CompositeSynchronizedSolverStep* second = b.createPreprocessStep(graph);
    EXPECT_EQ(first, second);
    EXPECT_EQ(graph.steps().size(), 1u);
    EXPECT_EQ(first->instances().size(), 2u);
}

TEST(SphSolverGraph, PreprocessRunsTheSolversPreprocessingAndRebuildsTheOwnQuery)
{
    struct CountingSolver : TestSphSolver
    {
        void preprocess() override { ++calls; }
        int calls = 0;
    };
    CountingSolver solver;
    BVHCollider collider(QStringLiteral("Collider"));
    solver.setCollider(&collider);
    SolverGraph graph;
    CompositeSynchronizedSolverStep* step = solver.createPreprocessStep(graph);
    ParticleWorldState state;
    step->execute(state);
    EXPECT_EQ(solver.calls, 1);
    EXPECT_FALSE(solver.ownQueryObjectDirty());
    EXPECT_TRUE(solver.m_borderParticleIndices.empty());
    solver.setCollider(nullptr);
}

TEST(SphSolverGraph, PreprocessOfAnotherTypeIsRefused)
{
    TestSphSolver solver;
    SolverGraph graph;
    graph.addSolverStep(std::make_shared<CompositeDeferredSolverStep>("Preprocess"));
    expectCriticalThrow<std::runtime_error>([&] { solver.createPreprocessStep(graph); },
        "A solver step with the name Preprocess already exists, but has the wrong type!");
    EXPECT_TRUE(static_cast<CompositeDeferredSolverStep*>(graph.findSolverStep("Preprocess"))->instances().empty());
}

TEST(SphSolverGraph, OwnQueryObjectNeedsTheBvhCollider)
{
    TestSphSolver solver;
    expectCriticalThrow<std::runtime_error>(
        [&] { solver.setupOwnQueryObject(); }, "Collider not available! Own query object can not be created.");
    EXPECT_TRUE(solver.ownQueryObjectDirty());

    BVHCollider collider(QStringLiteral("Collider"));
    solver.setCollider(&collider);
    solver.setupOwnQueryObject();
    EXPECT_FALSE(solver.ownQueryObjectDirty()) << "a solver the collider does not hold gets an empty query";
    EXPECT_EQ(solver.ownQueryObject().m_total, 0u);
    EXPECT_TRUE(solver.ownQueryObject().m_particleObjects.empty());
    EXPECT_EQ(solver.ownQueryObject().m_chunkSize, 512u);

    EXPECT_EQ(solver.ownQueryObject().m_chunkCount, 0u);

    // Once the collider holds the solver, its record is the query's one object, from particle 0 on.
    collider.addFluidToCollider(&solver);
    solver.setupOwnQueryObject();
    EXPECT_FALSE(solver.ownQueryObjectDirty()) << "clean until the next tree rebuild";
    solver.onRebuildSceneBVHCallback();
    EXPECT_TRUE(solver.ownQueryObjectDirty());
    solver.setupOwnQueryObject();
    ASSERT_EQ(solver.ownQueryObject().m_particleObjects.size(), 1u);
    EXPECT_EQ(solver.ownQueryObject().m_particleObjects[0].m_object, collider.findColliderObjectForFluid(&solver));
    EXPECT_EQ(solver.ownQueryObject().m_particleObjects[0].m_offset, 0u);
    EXPECT_EQ(solver.ownQueryObject().m_collider, &collider);
    collider.removeFluidFromCollider(&solver);
    solver.setCollider(nullptr);
}
