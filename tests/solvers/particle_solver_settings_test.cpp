// Registered settings of a particle solver, its 1D/2D projection, bounds and time-step limits.

#include "core/fields/gravity.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/op_list.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "solvers/solver_scene_support.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::SceneTestSolver;
using Merix::Test::SolverScene;
using Merix::Test::TestParticleSolver;

namespace {

struct RegisteredSolver : testing::Test
{
    RegisteredSolver() { solver = scene.add(QStringLiteral("Liquid")); }

    const PropertyMetaInfo& info(const char* name) { return *solver->propertyMetaInfo(QString::fromUtf8(name)); }

    SolverScene scene;
    SceneTestSolver* solver = nullptr;
};

} // namespace

TEST_F(RegisteredSolver, PropertiesInOrderWithTheirGroupsUnitsRangesAndLevels)
{
    struct Row
    {
        const char* name;
        const char* display;
        const char* group;
        int level;
    };
    const Row rows[] = {
        { "rangeExclusively", "range exclusively", "Coloring", 0 },
        { "opacity", "opacity", "Appearance", 0 },
        { "spacing", "spacing", "General", 0 },
        { "solverDimension", "dimension", "General", 0 },
        { "renderInactiveParticles", "render scripted particles", "Appearance", 0 },
        { "coloring", "coloring", "Appearance", 0 },
        { "maxTimestep", "maximal timestep", "Time Stepping", 0 },
        { "CFL", "CFL number", "Time Stepping", 0 },
        { "onCFLViolation", "on CFL violation", "Deletion Criteria", 0 },
        { "cflViolationNumber", "CFL number for deletion", "Deletion Criteria", 2 },
        { "neighborAllocSize", "neighbor allocation", "Memory", 2 },
        { "useCompression", "use compression", "Serialization", 0 },
        { "allowedCompressionError", "max compression error", "Serialization", 0 },
        { "writebackCompression", "write back compression", "Serialization", 2 },
        { "stepsBetweenSimplifications", "steps between simplifications", "Adaptive Resampling", 0 },
        { "mergeMaxRelativeVelDeviation", "merge max. relative vel deviation", "Adaptive Resampling", 0 },
        { "minParticleDiameterForMerging", "merge min. relative particle diameter", "Adaptive Resampling", 2 },
        { "refineDensityGradientThreshold", "auto-refine density gradient threshold", "Adaptive Resampling", 2 },
        { "enableDeterministicMode", "deterministic mode", "Physics", 2 },
        { "automaticRange", "automatic range", "Coloring", 0 },
        { "coloringExponent", "exponent", "Coloring", 0 },
        { "serializeID", "serialize ID", "Serialization", 0 },
        { "serializeVelocity", "serialize Velocity", "Serialization", 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo& meta = info(row.name);
        EXPECT_EQ(meta.m_DisplayName, QString::fromUtf8(row.display));
        EXPECT_EQ(meta.m_Group, QString::fromUtf8(row.group));
        EXPECT_EQ(static_cast<int>(meta.m_Visibility), row.level);
    }
    EXPECT_EQ(info("showDetailedStatsInOSD").m_DisplayName, QStringLiteral("show detailed stats"));
    EXPECT_EQ(solver->propertyMetaInfo(QStringLiteral("maximumParticleVBOSize")), nullptr);
    EXPECT_EQ(solver->property("maximumParticleVBOSize").toInt(), 67108864);

    EXPECT_EQ(info("spacing").m_QuantityInfo.range().toString(), "(0, ∞)");
    EXPECT_EQ(info("opacity").m_QuantityInfo.range().toString(), "[0, 1]");
    EXPECT_EQ(info("allowedCompressionError").m_QuantityInfo.range().toString(), "[0, ∞)");
    EXPECT_EQ(info("spacing").m_QuantityInfo.unit(), Units::Unit(units::length::meters {}));
    EXPECT_EQ(info("maxTimestep").m_QuantityInfo.unit(), Units::Unit(units::time::seconds {}));
    EXPECT_EQ(
        info("mergeMaxRelativeVelDeviation").m_QuantityInfo.unit(), Units::Unit(units::concentration::percent {}));

    // Registration follows the declaration order of the class.
    const QMetaObject* meta = solver->metaObject();
    EXPECT_LT(meta->indexOfProperty("opacity"), meta->indexOfProperty("spacing"));
    EXPECT_LT(meta->indexOfProperty("enableDeterministicMode"), meta->indexOfProperty("serializeID"));

    const Properties::EnumInfo& colorings = info("coloring").m_EnumInfo;
    EXPECT_EQ(colorings.displayName(ParticleSolver::None), "uniform");
    EXPECT_EQ(colorings.displayName(ParticleSolver::zCSSGradientBased), "css gradient z");
    EXPECT_EQ(colorings.visibility(ParticleSolver::MemoryLocationBased), Visibility::Level3);
    EXPECT_EQ(colorings.visibility(ParticleSolver::SurfaceArea), Visibility::Advanced);
    EXPECT_EQ(colorings.visibility(ParticleSolver::CSSGradientBased), Visibility::Level1);
    EXPECT_EQ(colorings.visibility(ParticleSolver::VelocityBased), Visibility::Standard);
}

TEST_F(RegisteredSolver, FreshValuesOnlyOpacityAndMaxTimestepKeyableAndNoWireframe)
{
    EXPECT_DOUBLE_EQ(solver->spacing(), 0.02);
    EXPECT_DOUBLE_EQ(solver->cfl(), 1.0);
    EXPECT_DOUBLE_EQ(solver->maxTimestep(), 0.002);
    EXPECT_EQ(solver->onCFLViolation(), ParticleSolver::DeleteParticles);
    EXPECT_EQ(solver->solverDimension(), ParticleSolver::ThreeDimensional);
    EXPECT_EQ(solver->coloring(), ParticleSolver::VelocityBased);
    EXPECT_TRUE(solver->serializeID());
    EXPECT_TRUE(solver->serializeVelocity());
    EXPECT_EQ(solver->neighborAllocSize(), 40);
    EXPECT_EQ(solver->stepsBetweenSimplifications(), 200);

    QStringList keyable;
    for (auto it = solver->propertyMetaInfos().cbegin(); it != solver->propertyMetaInfos().cend(); ++it) {
        const QString name = QString::fromUtf8(solver->metaObject()->property(it.key()).name());
        const bool own = solver->metaObject()->indexOfProperty(name.toUtf8().constData())
            >= ParticleSolver::staticMetaObject.propertyOffset();
        if (own && it->keyable())
            keyable << name;
    }
    EXPECT_EQ(keyable, QStringList({ "opacity", "maxTimestep" }));

    const Properties::EnumInfo& renderModes = info("renderMode").m_EnumInfo;
    EXPECT_FALSE(renderModes.isEnabled(static_cast<int>(Spatial::RenderMode::wireframe)));
    EXPECT_TRUE(renderModes.isEnabled(static_cast<int>(Spatial::RenderMode::smoothShaded)));
    EXPECT_TRUE(renderModes.isEnabled(static_cast<int>(Spatial::RenderMode::invisible)));
}

TEST_F(RegisteredSolver, GroupsNestingAndAutoRefinementVisibility)
{
    const auto& groups = solver->propertyGroups();
    EXPECT_EQ(groups.value(QStringLiteral("Boundary Handling")).parent, QStringLiteral("Physics"));
    EXPECT_EQ(groups.value(QStringLiteral("Coloring")).parent, QStringLiteral("Appearance"));
    EXPECT_EQ(groups.value(QStringLiteral("Time Stepping")).parent, QStringLiteral("Physics"));
    EXPECT_TRUE(groups.value(QStringLiteral("Memory")).parent.isEmpty());
    EXPECT_FALSE(solver->isPropertyGroupEnabled(QStringLiteral("Transformation")));
    EXPECT_FALSE(solver->isPropertyGroupEnabled(QStringLiteral("Adaptive Resampling")));

    solver->setProperty("enableAutoRefinement", true);
    EXPECT_TRUE(info("refineDensityThreshold").m_ShowInPropertyEditor);
    EXPECT_TRUE(info("refineDensityGradientThreshold").m_ShowInPropertyEditor);
    solver->setProperty("enableAutoRefinement", false);
    EXPECT_FALSE(info("refineDensityGradientThreshold").m_ShowInPropertyEditor);

    SceneTestSolver* fine = scene.add(QStringLiteral("Fine"));
    Merix::Test::linkLevels(*solver, *fine);
    EXPECT_TRUE(solver->isPropertyGroupEnabled(QStringLiteral("Adaptive Resampling")));
}

TEST(ParticleSolverSettings, SerializeVelocityTouchesOnlyThePersistentFlagOfItsColumn)
{
    TestParticleSolver solver;
    BufferSet::AbstractBuffer* velocity = solver.particleSet().findBuffer("Velocity");
    BufferSet::AbstractBuffer* id = solver.particleSet().findBuffer("ID");
    const std::uint32_t velocityFlags = velocity->flags();
    const std::uint32_t idFlags = id->flags();
    solver.setProperty("serializeVelocity", false);
    EXPECT_EQ(velocity->flags(), velocityFlags & ~BufferSet::kFlagPersistent);
    EXPECT_FALSE(solver.property("serializeVelocity").toBool());
    EXPECT_EQ(id->flags(), idFlags);
    solver.setProperty("serializeVelocity", true);
    EXPECT_EQ(velocity->flags(), velocityFlags);
}

// Dimension clamping.

TEST(ParticleSolverDimension, ProjectionPerDimensionAndVolumes)
{
    struct Case
    {
        ParticleSolver::SolverDimension dimension;
        Math::vec3f position;
        Math::vec3f velocity;
        double volume;
    };
    const Case cases[] = {
        { ParticleSolver::TwoDimensional, { 1, 2, 0 }, { 4, 5, 0 }, 0.0004 },
        { ParticleSolver::OneDimensional, { 0, 2, 0 }, { 0, 5, 0 }, 0.02 },
    };
    for (const Case& c : cases) {
        TestParticleSolver solver;
        solver.prepareForSimulation();
        solver.resizeParticlesVector(3, false);
        for (std::size_t i = 0; i < 3; ++i) {
            solver.position(i) = Math::vec3f(1, 2, 3);
            solver.particleSet().getTypedBuffer<Math::vec3f>("Velocity")->typedData()[i] = Math::vec3f(4, 5, 6);
            solver.particleSet().getTypedBuffer<Math::vec3f>("Acceleration")->typedData()[i] = Math::vec3f(7, 8, 9);
        }
        solver.setSolverDimension(c.dimension);
        EXPECT_DOUBLE_EQ(solver.particleVolume(), c.volume);
        ParticleWorldState state;
        std::unique_ptr<ParallelUtils::AbstractQueue> queue = solver.clampToUsedDimension(state);
        ASSERT_NE(queue, nullptr);
        queue->execute();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(solver.position(i), c.position);
            EXPECT_EQ(solver.particleSet().getTypedBuffer<Math::vec3f>("Velocity")->typedData()[i], c.velocity);
            EXPECT_EQ(solver.particleSet().getTypedBuffer<Math::vec3f>("Acceleration")->typedData()[i],
                solver.clampVectorToUsedDimension(Math::vec3f(7, 8, 9)));
        }
        EXPECT_FALSE(solver.m_positionsConsistent);
    }
    TestParticleSolver flat;
    EXPECT_EQ(flat.clampVectorToUsedDimension(Math::vec3f(1, 2, 3)), Math::vec3f(1, 2, 3));
    EXPECT_DOUBLE_EQ(flat.particleVolume(), 0.02 * 0.02 * 0.02);
}

TEST(ParticleSolverDimension, SolversOfAGraphShareOneClampStepAndThreeDimensionsAddsNone)
{
    SolverGraph graph;
    TestParticleSolver a;
    TestParticleSolver b;
    TestParticleSolver volume;
    a.setSolverDimension(ParticleSolver::TwoDimensional);
    b.setSolverDimension(ParticleSolver::TwoDimensional);
    CompositeDeferredSolverStep* first = a.createClampToUsedDimensionStep(graph);
    CompositeDeferredSolverStep* second = b.createClampToUsedDimensionStep(graph);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->instances().size(), 2u);
    EXPECT_EQ(volume.createClampToUsedDimensionStep(graph), nullptr);
    EXPECT_EQ(graph.steps().size(), 1u);
    ParticleWorldState state;
    EXPECT_EQ(volume.clampToUsedDimension(state), nullptr);

    SolverGraph other;
    other.getOrCreateSolverStep<SolverStepLambda>("Clamp To Dimension", [](ParticleWorldState&) {});
    expectCriticalThrow<std::runtime_error>([&] { a.createClampToUsedDimensionStep(other); },
        "A solver step with the name Clamp To Dimension already exists, but has the wrong type!");
}

TEST(ParticleSolverDimension, BoxOfThePositionsInvertedWithoutParticles)
{
    TestParticleSolver solver;
    EXPECT_FALSE(solver.updateAABB());
    EXPECT_EQ(solver.aabb().min(), Math::vec3f(9999, 9999, 9999));
    EXPECT_EQ(solver.aabb().max(), Math::vec3f(-9999, -9999, -9999));
    solver.resizeParticlesVector(2, false);
    solver.position(0) = Math::vec3f(1, -2, 3);
    solver.position(1) = Math::vec3f(-1, 2, 0);
    EXPECT_TRUE(solver.updateAABB());
    EXPECT_EQ(solver.aabb().min(), Math::vec3f(-1, -2, 0));
    EXPECT_EQ(solver.aabb().max(), Math::vec3f(1, 2, 3));
}

TEST(ParticleSolverTimestep, CflBoundsAndTheMaxTimestepWarningOnlyInAnInitialisedScene)
{
    TestParticleSolver plain;
    EXPECT_NEAR(ParticleSolver::maxDeltaPositionCFLDeletion(0.02, 1.0), 0.02002, 1e-15);
    EXPECT_NEAR(plain.maxDeltaPositionCFLTimestep(0.02), 0.01998, 1e-15);

    SolverScene scene;
    SceneTestSolver* solver = scene.add(QStringLiteral("Liquid"));
    {
        MessageCapture capture;
        solver->setMaxTimestep(0.003);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    }
    EXPECT_DOUBLE_EQ(solver->maxTimestep(), 0.003);
    scene.managed.scene.setInitialized();
    MessageCapture capture;
    solver->setMaxTimestep(0.004);
    const std::vector<QString> warnings = capture.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("The chosen maximum time step of  0.004  might be too high")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("please set it to  0.002 or lower.")));
    EXPECT_DOUBLE_EQ(solver->maxTimestep(), 0.004);
}

TEST(ParticleSolverTimestep, EmissionRaisesTheMaximumVelocityAlongTheWorkerLinkAndFieldsAddUp)
{
    TestParticleSolver scene;
    TestParticleSolver worker;
    TestParticleSolver remote;
    scene.linkMpiCompanions(&worker, &remote);
    scene.synchronizeMaximumVelocity(3.0);
    scene.synchronizeMaximumVelocity(2.0);
    EXPECT_DOUBLE_EQ(scene.maxVelocity(), 3.0);
    EXPECT_DOUBLE_EQ(worker.maxVelocity(), 3.0);

    EXPECT_EQ(scene.totalExternalAcceleration(), Math::vec3d(0, 0, 0));
    Gravity down;
    Gravity side;
    Gravity off;
    side.setGravity(Math::vec3d(1.0, 0.0, 0.0));
    off.setGravity(Math::vec3d(0.0, 100.0, 0.0));
    off.setBehavior(Node::NodeState::inactive);
    for (Gravity* field : { &down, &side, &off })
        ConnectionSlotInterface::connect_throw(&field->forceFieldOutputSlot(), &scene.forceFieldInputSlot());
    const Math::vec3d sum = scene.totalExternalAcceleration();
    EXPECT_DOUBLE_EQ(sum[0], 1.0);
    EXPECT_DOUBLE_EQ(sum[1], 0.0);
    EXPECT_DOUBLE_EQ(sum[2], static_cast<double>(-9.81f)) << "a gravity made outside a scene keeps its start value";
}
