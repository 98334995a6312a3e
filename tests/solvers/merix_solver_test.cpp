// The main liquid as an object: its factory, the state and columns of a new liquid, the columns of a prepared one,
// its reactions to multi-resolution coupling and its small answers.

#include "common/saved_scene.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/factory_catalogue.h"
#include "core/scene/manager_root.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MerixSolverScene;
using Criterion = IterativePressureSolverSettings::StoppingCriterion;

namespace {

const BufferSet::AbstractBuffer* column(MerixSolver& liquid, const char* name)
{
    return liquid.particleColumns().findBuffer(name);
}

void link(ParticleSolver& coarse, ParticleSolver& fine)
{
    ConnectionSlotInterface::connect_throw(&coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
}

void unlink(ParticleSolver& coarse, ParticleSolver& fine)
{
    ConnectionSlotInterface::disconnect(&coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
}

double defaultToleratedResidualDI(MerixSolver& liquid)
{
    return liquid.propertyMetaInfo(QStringLiteral("toleratedResidualDI"))->m_DefaultValue.toDouble();
}

/// Records the calls of the two column hooks that preparation makes.
class HookProbeSolver : public MerixSolver
{
public:
    using MerixSolver::MerixSolver;
    void updateHasColorGradientBuffer() override { calls.emplace_back("color gradient"); }
    void updateOnSurfaceBuffer(bool force) override { calls.push_back(force ? "surface, forced" : "surface"); }

    std::vector<std::string> calls;
};

/// Restores the host flag, whatever the test does.
struct HostModeGuard
{
    ~HostModeGuard() { ExecutableSettings::Instance()->hostModeFlag = false; }
};

} // namespace

TEST(MerixSolverFactory, AnswersAsTheCatalogueSays)
{
    MerixSolverFactory factory;
    EXPECT_EQ(factory.pluginName(), QStringLiteral("Merix Solver"));
    EXPECT_EQ(factory.objectName(), QStringLiteral("MerixSolver"));
    EXPECT_EQ(factory.pluginInherits(), QStringLiteral("SphLiquidSolver"));
    EXPECT_EQ(factory.pluginVendor(), builtInFactoryVendor());
    EXPECT_EQ(factory.pluginHelp(),
        QStringLiteral("The Merix solver is a highly performant, Lagrangian fluid solver using an implicit formulation "
                       "for the pressure term."));
    EXPECT_EQ(factory.pluginVersion(), Version(3, 1, 0));
    EXPECT_EQ(static_cast<int>(factory.pluginType()), 2);
    EXPECT_EQ(static_cast<int>(factory.objectType()), 1);
    EXPECT_EQ(PluginFactory::categoryName(factory.objectType()), QStringLiteral("Solvers"));
    EXPECT_TRUE(factory.showInAddMenu());
    EXPECT_FALSE(factory.isExperimental());
    EXPECT_FALSE(factory.isInternal());

    std::unique_ptr<Object> made(factory.createInstance());
    auto* liquid = dynamic_cast<MerixSolver*>(made.get());
    ASSERT_NE(liquid, nullptr);
    EXPECT_EQ(liquid->factory(), &factory);
}

TEST(MerixSolver, ANewLiquidHasItsInitialStateColumnsAndSlot)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    ASSERT_NE(liquid, nullptr);
    EXPECT_STREQ(liquid->metaObject()->className(), "Merix::Core::MerixSolver");
    EXPECT_STREQ(liquid->metaObject()->superClass()->className(), "Merix::Core::SphLiquidSolver");
    EXPECT_NE(dynamic_cast<SolverGraphBuilder*>(liquid), nullptr);
    EXPECT_NE(liquid->objectMask() & 0x08u, 0u);

    ConnectionSlotInterface* slot = liquid->getSlotMap()->findSlotByLabel(QStringLiteral("BoundaryDomain"), false);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, &liquid->boundaryDomainInputSlot());
    EXPECT_EQ(slot->getTypeName(), QStringLiteral("BoundaryDomain"));

    // The three optional columns exist and hold nothing; only the position correction's follows reordering.
    struct ColumnCase
    {
        const char* name;
        bool reordered;
    };
    for (const ColumnCase& expected :
        { ColumnCase { "VelocityPressureOffsets", false }, { "color gradient", false }, { "allowedError", true } }) {
        const BufferSet::AbstractBuffer* found = column(*liquid, expected.name);
        ASSERT_NE(found, nullptr) << expected.name;
        EXPECT_FALSE(found->isEnabled()) << expected.name;
        EXPECT_EQ((found->flags() & BufferSet::kFlagReordered) != 0, expected.reordered) << expected.name;
    }
    EXPECT_EQ(liquid->velocityPressureOffsets().buffer(), column(*liquid, "VelocityPressureOffsets"));
    EXPECT_EQ(liquid->colorGradients().buffer(), column(*liquid, "color gradient"));
    EXPECT_EQ(liquid->pressureComponent(), nullptr) << "the pressure component comes with the simulation columns";

    // The three records differ only in the DF criterion.
    for (const MerixSolver::SolverUserInstructions* record :
        { &liquid->instructionsDI(), &liquid->instructionsDF(), &liquid->instructionsPS() }) {
        EXPECT_EQ(record->minIterations, 1u);
        EXPECT_EQ(record->maxIterations, 100u);
        EXPECT_EQ(record->toleratedResidual, 0.1);
        EXPECT_EQ(record->highDensityThreshold, 5.0);
        EXPECT_TRUE(record->clampMinimumPressure);
        EXPECT_EQ(record->minimumPressureClampValue, 0.0);
        EXPECT_EQ(record->maxToleratedHighDensityPercentage, 0.01);
        EXPECT_EQ(record->rjOmega, 0.5);
        EXPECT_TRUE(record->enableAdaptiveRjOmega);
        EXPECT_TRUE(record->enableImprovedRJ);
        EXPECT_FALSE(record->checkPressureChange);
        EXPECT_EQ(record->maxToleratedPressureChange, 10.0);
        EXPECT_EQ(record->omega, 0.5);
        EXPECT_EQ(record->omegaStep, 0.05);
        EXPECT_EQ(record->bestAvgDensityErrorPercentage, -1.0);
        EXPECT_EQ(record->bestMaxDensityErrorPercentage, -1.0);
    }
    EXPECT_EQ(liquid->instructionsDI().stoppingCriterion, Criterion::DensityErrorCombined);
    EXPECT_EQ(liquid->instructionsPS().stoppingCriterion, Criterion::DensityErrorCombined);
    EXPECT_EQ(liquid->instructionsDF().stoppingCriterion, Criterion::ResidualMax);

    EXPECT_EQ(liquid->solverType(), MerixSolver::MerixDI);
    EXPECT_EQ(liquid->backgroundPressure(), 0.0);
    EXPECT_EQ(liquid->voidSpacing(), 1.0);
    EXPECT_EQ(liquid->viscosityTimestepLimit(), std::numeric_limits<double>::max());
    EXPECT_TRUE(liquid->integrationEnabled());
    EXPECT_EQ(liquid->pressureSolverStatistics("DI"), nullptr);
}

TEST(MerixSolver, PreparationAddsThePressureColumnsWhoseErrorFollowsReorderingExceptUnderDfvDip)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setSolverType(MerixSolver::MerixDFVDIP) /* no pressure component yet: nothing to update */;
    liquid->setSolverType(MerixSolver::MerixDI);
    liquid->prepareForSimulation();
    ASSERT_NE(liquid->pressureComponent(), nullptr);
    const auto reordered
        = [&] { return (column(*liquid, "neg_density_error")->flags() & BufferSet::kFlagReordered) != 0; };
    EXPECT_TRUE(reordered());
    liquid->setSolverType(MerixSolver::MerixDFVDIP);
    EXPECT_FALSE(reordered());
    liquid->setSolverType(MerixSolver::MerixDIPS);
    EXPECT_TRUE(reordered());

    // A second preparation adds no second component.
    PressureSolverComponent* component = liquid->pressureComponent();
    liquid->prepareForSimulation();
    EXPECT_EQ(liquid->pressureComponent(), component);
}

TEST(MerixSolver, PreparationUpdatesTheOptionalColumnsUnlessTheSolverHasAnMpiWorkerObject)
{
    HookProbeSolver alone(nullptr);
    alone.prepareForSimulation();
    EXPECT_EQ(alone.calls, (std::vector<std::string> { "color gradient", "surface" }));

    HookProbeSolver distributed(nullptr);
    MerixSolver worker(nullptr);
    MerixSolver remote(nullptr);
    distributed.linkMpiCompanions(&worker, &remote);
    distributed.prepareForSimulation();
    EXPECT_TRUE(distributed.calls.empty());
}

TEST(MerixSolver, FramesStoreTheNegativeDensityErrorsOnlyWhereTheyGiveBackTheRunsState)
{
    struct Case
    {
        bool compressed;
        double allowedCompressionError;
        MerixSolver::SolverVariant variant;
        bool stored;
    };
    // The error seeds the next pressure solve only where it is carried with its particle (not under DFV/DIP).
    const Case cases[] = {
        { true, 0.02, MerixSolver::MerixDI, false },
        { true, 0.0, MerixSolver::MerixDI, true },
        { false, 0.02, MerixSolver::MerixDI, true },
        { true, 0.0, MerixSolver::MerixDFVDIP, false },
    };
    for (const Case& c : cases) {
        MerixSolverScene scene;
        MerixSolver* liquid = scene.add();
        liquid->setUseCompression(c.compressed);
        liquid->setAllowedCompressionError(c.allowedCompressionError);
        liquid->setSolverType(c.variant);
        liquid->prepareForSimulation();
        const auto persistent
            = [&](const char* name) { return (column(*liquid, name)->flags() & BufferSet::kFlagPersistent) != 0; };
        EXPECT_EQ(persistent("neg_density_error"), c.stored) << c.allowedCompressionError << " " << c.compressed;
        // No solid takes the liquid's forces and no force sensor measures them.
        EXPECT_FALSE(persistent("boundary_acceleration"));
        // A change of the setting counts from the next run's preparation on.
        const double other = c.allowedCompressionError == 0.0 ? 0.02 : 0.0;
        liquid->setAllowedCompressionError(other);
        liquid->prepareForSimulation();
        EXPECT_EQ(
            persistent("neg_density_error"), c.variant != MerixSolver::MerixDFVDIP && (!c.compressed || other == 0.0));
    }
}

TEST(MerixSolver, AFrameLoadTakesTheNegativeDensityErrorsTheFrameHoldsAndClearsTheOthers)
{
    // Frames at 0 store the errors and give them back; lossy frames lack them, and a load clears what the
    // liquid held before (they belonged to other particles).
    for (const double error : { 0.0, 0.02 }) {
        SCOPED_TRACE(error);
        // A saved scene, so that the liquid's frames have a file to go to and come back from.
        QTemporaryDir folder;
        MerixSolverScene scene;
        Merix::Test::saveSceneInto(scene.scene.serializer(), folder.path());
        MerixSolver* liquid = scene.add();
        liquid->setAllowedCompressionError(error);
        QDir().mkpath(QFileInfo(liquid->frameDataStorageItem()->absolutePath({ liquid->getCurrentObjectFrame() }))
                          .absolutePath());
        // Before the simulation columns exist there is nothing to clear.
        ASSERT_EQ(liquid->saveFrameData(scene.scene.sceneState()), Constants::ReturnType::ReturnSuccess);
        EXPECT_EQ(liquid->loadFrameData(scene.scene.sceneState()), Constants::ReturnType::ReturnSuccess);

        liquid->prepareForSimulation();
        liquid->particleColumns().resize(5);
        // Particles of their own: a frame whose IDs repeat is refused.
        unsigned int* const ids = liquid->particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (unsigned int i = 0; i < 5; ++i)
            ids[i] = i;
        const BufferSet::TypedBufferRef<float>& errors = liquid->pressureComponent()->negDensityError();
        const auto stored = [](std::size_t i) { return -0.25f * static_cast<float>(i + 1); };
        for (std::size_t i = 0; i < 5; ++i)
            errors[i] = stored(i);
        ASSERT_EQ(liquid->saveFrameData(scene.scene.sceneState()), Constants::ReturnType::ReturnSuccess);
        for (std::size_t i = 0; i < 5; ++i)
            errors[i] = 7.0f;
        EXPECT_EQ(liquid->loadFrameData(scene.scene.sceneState()), Constants::ReturnType::ReturnSuccess);
        ASSERT_EQ(liquid->particleColumns().numItems(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(errors[i], error == 0.0 ? stored(i) : 0.0f) << i;
        // The load leaves the liquid's own choice of what its frames store as it was.
        EXPECT_EQ((column(*liquid, "neg_density_error")->flags() & BufferSet::kFlagPersistent) != 0, error == 0.0);
        EXPECT_EQ(column(*liquid, "boundary_acceleration")->flags() & BufferSet::kFlagPersistent, 0u);
    }
}

TEST(MerixSolver, PositionsAreCompressedWithinAHundredthOfTheToleratedErrorOfASpacing)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setSpacing(0.01);
    struct Case
    {
        double toleratedResidual;
        double allowedCompressionError;
        float after;
    };
    // 0.01 × 0.1 × 0.01 m; a smaller error that the base rule already allows (1e-4 × 0.01 m) stays.
    for (const Case& c : { Case { 0.1, 0.02, 1e-5f }, Case { 0.1, 1e-4, 1e-6f }, Case { 0.5, 0.02, 5e-5f } }) {
        BufferSet set;
        set.addUniqueBuffer<Merix::Math::vec3f>("Position", true);
        set.findBuffer("Position")->setCompressionError(1.0f);
        liquid->setAllowedCompressionError(c.allowedCompressionError);
        liquid->setToleratedResidualDI(c.toleratedResidual);
        static_cast<SphLiquidSolver*>(liquid)->setBufferCompressionError(set);
        EXPECT_FLOAT_EQ(set.findBuffer("Position")->compressionError(), c.after) << c.toleratedResidual;
    }
    BufferSet withoutPositions;
    liquid->setBufferCompressionError(withoutPositions);
}

TEST(MerixSolver, StoredNeighboursIncludeVoidParticles)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->updateStoredNeighborMask();
    const ParticleProvider::FilterMask mask = liquid->getStoredNeighborsFilterMask();
    EXPECT_NE(mask.anyOf & 0x200u, 0u);
    EXPECT_NE(mask.anyOf & 0x1C0u, 0u) << "the SPH solver's class bit stays";
    EXPECT_NE(mask.anyOf & 0x38u, 0u) << "the particle solver's mask stays";
}

TEST(MerixSolver, OnlyTheDiPsVariantNeedsPostprocessingAndThePositionShift)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    for (const auto variant : { MerixSolver::MerixDI, MerixSolver::MerixDIPS, MerixSolver::MerixDFVDIP }) {
        liquid->setSolverType(variant);
        EXPECT_EQ(liquid->requiresPostprocessing(), variant == MerixSolver::MerixDIPS) << variant;
        EXPECT_EQ(liquid->usesPositionShiftSolver(), variant == MerixSolver::MerixDIPS) << variant;
    }
}

TEST(MerixSolver, PressureIsComputedUnlessSwitchedOffLimitedToNoIterationsOrOnlyEvaporating)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_TRUE(liquid->needToComputePressure());
    liquid->setProperty("applyPressure", false);
    EXPECT_FALSE(liquid->needToComputePressure());
    liquid->setProperty("applyPressure", true);

    // Only the DI record counts, whatever the variant.
    liquid->setMaxIterationsDF(0);
    liquid->setMaxIterationsPS(0);
    liquid->setSolverType(MerixSolver::MerixDIPS);
    EXPECT_TRUE(liquid->needToComputePressure());
    liquid->setMaxIterationsDI(0);
    EXPECT_FALSE(liquid->needToComputePressure());
    liquid->setMaxIterationsDI(3);

    auto* air
        = dynamic_cast<Air*>(scene.scene.createObject(QStringLiteral("Air Object"), {}, Constants::InitMode::New, 0));
    ASSERT_NE(air, nullptr);
    ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid->airInputSlot());
    liquid->setPerformEvaporation(true);
    ASSERT_TRUE(liquid->evaporationSolver()->onlyEvaporationRequired());
    EXPECT_FALSE(liquid->needToComputePressure());
}

TEST(MerixSolver, RefinedParticlesAreAlignedByVelocityExactlyWithPositionIntegration)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_TRUE(liquid->alignRefinedParticlesByVelocity());
    liquid->setProperty("applyPositionIntegration", false);
    EXPECT_FALSE(liquid->alignRefinedParticlesByVelocity());
}

TEST(MerixSolver, RefinementIsContinuousInAChainOrWithContinuousSamplingCorrection)
{
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add(QStringLiteral("Coarse"));
    MerixSolver* fine = scene.add(QStringLiteral("Fine"));
    EXPECT_FALSE(coarse->supportsContinuousRefinement());
    coarse->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Continuous);
    EXPECT_TRUE(coarse->supportsContinuousRefinement());
    coarse->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Instant);

    link(*coarse, *fine);
    EXPECT_TRUE(coarse->supportsContinuousRefinement());
    EXPECT_TRUE(fine->supportsContinuousRefinement());
}

TEST(MerixSolver, CouplingALiquidToAFinerOneTightensTheCoarseToleranceAndCombinesBothCriteria)
{
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add(QStringLiteral("Coarse"));
    MerixSolver* fine = scene.add(QStringLiteral("Fine"));
    for (MerixSolver* liquid : { coarse, fine }) {
        liquid->setStoppingCriterionDI(Criterion::ResidualAvg);
        liquid->setNoBoundaryGap(false);
    }

    link(*coarse, *fine);
    EXPECT_EQ(coarse->toleratedResidualDI(), 0.15);
    EXPECT_EQ(defaultToleratedResidualDI(*coarse), 0.15) << "the new value is the default a scene file omits";
    EXPECT_EQ(fine->toleratedResidualDI(), 0.1);
    for (MerixSolver* liquid : { coarse, fine }) {
        EXPECT_EQ(liquid->stoppingCriterionDI(), Criterion::DensityErrorCombined) << liquid->objectName().toStdString();
        EXPECT_TRUE(liquid->noBoundaryGap()) << liquid->objectName().toStdString();
    }
    EXPECT_FALSE(coarse->propertyMetaInfo(QStringLiteral("samplingCorrectionMethod"))->m_ShowInPropertyEditor);
    EXPECT_FALSE(fine->propertyMetaInfo(QStringLiteral("samplingCorrectionMethod"))->m_ShowInPropertyEditor);

    // Each side left without any refinement link goes back to 0.1; the criteria stay.
    coarse->setToleratedResidualDI(0.3);
    fine->setToleratedResidualDI(0.3);
    unlink(*coarse, *fine);
    for (MerixSolver* liquid : { coarse, fine }) {
        EXPECT_EQ(liquid->toleratedResidualDI(), 0.1) << liquid->objectName().toStdString();
        EXPECT_EQ(defaultToleratedResidualDI(*liquid), 0.1) << liquid->objectName().toStdString();
        EXPECT_EQ(liquid->stoppingCriterionDI(), Criterion::DensityErrorCombined) << liquid->objectName().toStdString();
        EXPECT_TRUE(liquid->propertyMetaInfo(QStringLiteral("samplingCorrectionMethod"))->m_ShowInPropertyEditor);
    }
}

TEST(MerixSolver, AMiddleLevelKeepsItsToleranceWhileItHasAnotherLink)
{
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add(QStringLiteral("Coarse"));
    MerixSolver* middle = scene.add(QStringLiteral("Middle"));
    MerixSolver* fine = scene.add(QStringLiteral("Fine"));
    link(*coarse, *middle);
    link(*middle, *fine);
    EXPECT_EQ(middle->toleratedResidualDI(), 0.15);
    coarse->setStoppingCriterionDI(Criterion::ResidualMax);
    unlink(*middle, *fine);
    EXPECT_EQ(middle->toleratedResidualDI(), 0.15) << "still linked to the coarse level";
    EXPECT_EQ(fine->toleratedResidualDI(), 0.1);
    // Linking the middle level again walks up from the finest level to the coarsest.
    link(*middle, *fine);
    EXPECT_EQ(coarse->stoppingCriterionDI(), Criterion::DensityErrorCombined);
}

TEST(MerixSolver, TheChainWalkStopsAtASolverOfAnotherType)
{
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add();
    coarse->setStoppingCriterionDI(Criterion::ResidualMax);
    Merix::Test::TestParticleSolver other;
    link(*coarse, other);
    EXPECT_EQ(coarse->toleratedResidualDI(), 0.1);
    EXPECT_EQ(coarse->stoppingCriterionDI(), Criterion::ResidualMax);
    unlink(*coarse, other);
}

TEST(MerixSolver, TheHostModeFlagSuppressesTheChainReaction)
{
    HostModeGuard guard;
    ExecutableSettings::Instance()->hostModeFlag = true;
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add(QStringLiteral("Coarse"));
    MerixSolver* fine = scene.add(QStringLiteral("Fine"));
    fine->setStoppingCriterionDI(Criterion::ResidualMax);
    link(*coarse, *fine);
    EXPECT_EQ(coarse->toleratedResidualDI(), 0.1);
    EXPECT_EQ(fine->stoppingCriterionDI(), Criterion::ResidualMax);
}

TEST(MerixSolver, ADestroyedLiquidLeavesItsOpenBoundaryPlanesUnlinked)
{
    OpenBoundaryPlane plane(nullptr);
    int removed = 0;
    plane.boundaryDomainOutputSlot().registerRemoveCallback([&removed](MerixSolver* liquid) {
        EXPECT_NE(liquid, nullptr);
        ++removed;
    });
    {
        MerixSolver liquid(nullptr);
        ConnectionSlotInterface::connect_throw(&plane.boundaryDomainOutputSlot(), &liquid.boundaryDomainInputSlot());
        ASSERT_EQ(plane.boundaryDomainOutputSlot().size(), 1u);
    }
    EXPECT_EQ(plane.boundaryDomainOutputSlot().size(), 0u);
    EXPECT_EQ(removed, 1);
}
