// Coupled phases and resolution levels, initialisation, preparation and the spacing of particle solvers.

#include "core/objects/property_meta_info.h"
#include "core/parallel/executable_settings.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/sources/particle_source.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "solvers/solver_scene_support.h"
#include "sources/test_particle_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::linkLevels;
using Merix::Test::MessageCapture;
using Merix::Test::SceneTestSolver;
using Merix::Test::SolverScene;

namespace {

const QString kAdjusted
    = QStringLiteral(") have been automatically adjusted because these options must be synchronized "
                     "across all solvers.");

std::vector<QString> adjustments(const MessageCapture& capture)
{
    std::vector<QString> found;
    for (const QString& text : capture.texts(QtInfoMsg))
        if (text.endsWith(kAdjusted))
            found.push_back(text);
    return found;
}

/// Three liquids of one manager in an initialised scene, linked as coarse -> middle -> fine.
struct ThreeLevels : testing::Test
{
    ThreeLevels()
    {
        coarse = scene.add(QStringLiteral("Coarse"));
        middle = scene.add(QStringLiteral("Middle"));
        fine = scene.add(QStringLiteral("Fine"));
        scene.managed.scene.setInitialized();
        linkLevels(*middle, *fine);
        linkLevels(*coarse, *middle);
    }

    SolverScene scene;
    SceneTestSolver* coarse = nullptr;
    SceneTestSolver* middle = nullptr;
    SceneTestSolver* fine = nullptr;
};

/// A backend that reports a distributed run with one worker, so that the companions are made in one process.
class DistributedBackend : public MPI::WorldInterface
{
public:
    bool supportsDistributedComputation() const override { return true; }
};

/// Installs a backend for the lifetime of the guard and restores the single-worker default.
struct BackendGuard
{
    explicit BackendGuard(std::unique_ptr<MPI::WorldInterface> backend)
    {
        MPI::World::Instance()->setMPIImplementation(std::move(backend));
    }
    ~BackendGuard() { MPI::World::Instance()->setMPIImplementation(nullptr); }
};

} // namespace

TEST(ParticleSolverCoupling, LiquidsOfOneManagerAreLinkedPairwiseThroughTheirSpacingSlots)
{
    SolverScene scene;
    SceneTestSolver* a = scene.add(QStringLiteral("A"));
    SceneTestSolver* b = scene.add(QStringLiteral("B"));
    SceneTestSolver* c = scene.add(QStringLiteral("C"));
    for (SceneTestSolver* solver : { a, b, c }) {
        EXPECT_EQ(solver->particleSpacingInputSlot().size(), 2u);
        EXPECT_EQ(solver->particleSpacingOutputSlot().size(), 2u);
    }
    EXPECT_TRUE(a->particleSpacingInputSlot().isConnectedTo(c->particleSpacingOutputSlot()));
    EXPECT_TRUE(c->particleSpacingInputSlot().isConnectedTo(a->particleSpacingOutputSlot()));
    EXPECT_EQ(scene.liquids.getMasterSolver(), a);
}

TEST(ParticleSolverCoupling, DimensionFollowsThePhasesWithOneMessagePerChange)
{
    SolverScene scene;
    SceneTestSolver* a = scene.add(QStringLiteral("A"));
    SceneTestSolver* b = scene.add(QStringLiteral("B"));
    scene.managed.scene.setInitialized();
    MessageCapture capture;
    a->setSolverDimension(ParticleSolver::TwoDimensional);
    EXPECT_EQ(b->solverDimension(), ParticleSolver::TwoDimensional);
    const std::vector<QString> messages = adjustments(capture);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QStringLiteral("Properties (dimension") + kAdjusted);
    // Separate liquids keep their own spacings.
    a->setSpacing(0.05);
    EXPECT_DOUBLE_EQ(b->spacing(), 0.02);
}

TEST_F(ThreeLevels, SpacingTravelsTheChainHalvingDownAndDoublingUp)
{
    EXPECT_DOUBLE_EQ(middle->spacing(), 0.01);
    EXPECT_DOUBLE_EQ(fine->spacing(), 0.005);
    middle->setSpacing(0.004);
    EXPECT_DOUBLE_EQ(coarse->spacing(), 0.008);
    EXPECT_DOUBLE_EQ(fine->spacing(), 0.002);
    EXPECT_DOUBLE_EQ(coarse->maxTimestep(), coarse->numericalTimestepLimit());
    EXPECT_EQ(coarse->getRefinementLevel(), 0u);
    EXPECT_EQ(fine->getRefinementLevel(), 2u);
    EXPECT_EQ(coarse->getSimplificationLevel(), 2u);

    ExecutableSettings::Instance()->inhibitFlag = true;
    middle->setSpacing(0.01);
    ExecutableSettings::Instance()->inhibitFlag = false;
    EXPECT_DOUBLE_EQ(coarse->spacing(), 0.008);
}

TEST_F(ThreeLevels, ResamplingSettingsGoDownOneLevelButNeverTheMaximalTimestep)
{
    MessageCapture capture;
    coarse->setProperty("stepsBetweenSimplifications", 17);
    EXPECT_EQ(middle->stepsBetweenSimplifications(), 17);
    ASSERT_EQ(adjustments(capture).size(), 1u);
    EXPECT_EQ(adjustments(capture)[0], QStringLiteral("Properties (steps between simplifications") + kAdjusted);
    coarse->setProperty("stepsBetweenSimplifications", 17);
    EXPECT_EQ(adjustments(capture).size(), 1u);

    coarse->setMaxTimestep(0.0001);
    coarse->setProperty("CFL", 0.5);
    coarse->synchronizeMultiphaseProperties();
    EXPECT_DOUBLE_EQ(middle->cfl(), 0.5);
    EXPECT_NE(middle->maxTimestep(), 0.0001);

    // Keyframes only where the chain starts.
    for (SceneTestSolver* solver : { coarse, middle })
        solver->propertyMetaInfo(QStringLiteral("CFL"))->m_Keyable = true;
    EXPECT_TRUE(coarse->propertyMetaInfo(QStringLiteral("CFL"))->keyable());
    EXPECT_FALSE(middle->propertyMetaInfo(QStringLiteral("CFL"))->keyable());
}

TEST(ParticleSolverCoupling, LimitsKeepTheChainAtThreeLevelsAndDomainsOnTheCoarsest)
{
    // The limits are set by the callbacks of the links made: linked top-down, the finest solver refuses a
    // finer one; linked bottom-up, the coarsest refuses a coarser one.
    {
        SolverScene scene;
        SceneTestSolver* coarse = scene.add(QStringLiteral("Coarse"));
        SceneTestSolver* middle = scene.add(QStringLiteral("Middle"));
        SceneTestSolver* fine = scene.add(QStringLiteral("Fine"));
        SceneTestSolver* extra = scene.add(QStringLiteral("Extra"));
        linkLevels(*coarse, *middle);
        linkLevels(*middle, *fine);
        EXPECT_THROW(linkLevels(*fine, *extra), std::logic_error);
        EXPECT_EQ(coarse->refinementDomainInputSlot().numAllowedConnections(), -1);
        EXPECT_EQ(middle->refinementDomainInputSlot().numAllowedConnections(), 0);
        EXPECT_EQ(fine->refinementDomainInputSlot().numAllowedConnections(), 0);
    }
    SolverScene scene;
    SceneTestSolver* coarse = scene.add(QStringLiteral("Coarse"));
    SceneTestSolver* middle = scene.add(QStringLiteral("Middle"));
    SceneTestSolver* fine = scene.add(QStringLiteral("Fine"));
    SceneTestSolver* extra = scene.add(QStringLiteral("Extra"));
    linkLevels(*middle, *fine);
    linkLevels(*coarse, *middle);
    EXPECT_THROW(linkLevels(*extra, *coarse), std::logic_error);
    // Unlinking gives the middle level its domains back.
    ConnectionSlotInterface::disconnect(&coarse->fluidRefinementOutputSlot(), &middle->fluidRefinementInputSlot());
    EXPECT_EQ(middle->refinementDomainInputSlot().numAllowedConnections(), -1);
    EXPECT_FALSE(coarse->isPropertyGroupEnabled(QStringLiteral("Adaptive Resampling")));
}

TEST(ParticleSolverCoupling, AChainClosedIntoARingIsWalkedOnce)
{
    // The connect protocol does not test for loops; a ring of two or three levels must not hang the walks.
    SolverScene scene;
    SceneTestSolver* a = scene.add(QStringLiteral("A"));
    SceneTestSolver* b = scene.add(QStringLiteral("B"));
    linkLevels(*a, *b);
    linkLevels(*b, *a);
    EXPECT_EQ(a->getRefinementLevel(), 1u);
    EXPECT_EQ(b->getSimplificationLevel(), 1u);
    EXPECT_EQ(a->finestSolver(), b);
    EXPECT_EQ(b->coarsestSolver(), a);
    std::vector<ParticleSolver*> visited;
    a->forEachRefinedSolver([&visited](ParticleSolver* s) { visited.push_back(s); });
    EXPECT_EQ(visited, (std::vector<ParticleSolver*> { b }));
}

TEST(ParticleSolverCoupling, RegistriesAndTheirErrors)
{
    SolverScene scene;
    SceneTestSolver* solver = scene.add(QStringLiteral("A"));
    const int cfl = solver->metaObject()->indexOfProperty("CFL");
    solver->addPropertyToSynchronizeForMultiphase(QStringLiteral("CFL"));
    solver->addPropertyToSynchronizeForMultiphase(QStringLiteral("CFL"));
    EXPECT_EQ(std::count(solver->multiphaseProperties().begin(), solver->multiphaseProperties().end(), cfl), 2);
    solver->deletePropertyToSynchronizeForMultiphase(QStringLiteral("CFL"));
    EXPECT_EQ(std::count(solver->multiphaseProperties().begin(), solver->multiphaseProperties().end(), cfl), 1);
    EXPECT_EQ(solver->multiresProperties().count(cfl), 0u);

    EXPECT_EQ(solver->multiresProperties().count(solver->metaObject()->indexOfProperty("maxTimestep")), 0u);
    expectCriticalThrow<std::runtime_error>(
        [&] { solver->addPropertyToSynchronizeForMultiphase(QStringLiteral("nope")); }, "Did not find property nope.");
    expectCriticalThrow<std::domain_error>(
        [&] { solver->addPropertyGroupToSynchronizeForMultires(QStringLiteral("nope")); },
        "Property group \"nope\" does not exist");

    SceneTestSolver* flat = scene.add(QStringLiteral("Flat"), QStringLiteral("Flat test solver"));
    EXPECT_TRUE(flat->multiresProperties().empty());
    EXPECT_FALSE(flat->multiphaseProperties().empty());
}

TEST(ParticleSolverInitialisation, WithoutRefinementFiveSlotsRemain)
{
    SolverScene scene;
    SceneTestSolver* flat = scene.add(QStringLiteral("Flat"), QStringLiteral("Flat test solver"));
    QStringList names;
    for (const ConnectionSlotInterface* slot : flat->connectionSlots())
        names << slot->getTypeName() + (slot->isOutput() ? QStringLiteral(">") : QStringLiteral("<"));
    EXPECT_FALSE(names.contains(QStringLiteral("FluidRefinement<")));
    EXPECT_FALSE(names.contains(QStringLiteral("FluidRefinement>")));
    EXPECT_FALSE(names.contains(QStringLiteral("RefinementDomain<")));
    for (const char* id :
        { "ParticleEmitter<", "Particles>", "ParticleSpacing>", "ParticleSpacing<", "DeletedParticles>" })
        EXPECT_TRUE(names.contains(QString::fromUtf8(id))) << id << " in " << names.join(' ').toStdString();
}

TEST(ParticleSolverInitialisation, CompanionsOnlyOnADistributedBackendAndNeverForCompanionNames)
{
    {
        SolverScene scene;
        scene.add(QStringLiteral("Liquid"));
        EXPECT_EQ(scene.liquids.particleSolvers().size(), 1u);
    }
    BackendGuard distributed(std::make_unique<DistributedBackend>());
    SolverScene scene;
    SceneTestSolver* named = scene.add(QStringLiteral("Piece_local"));
    EXPECT_EQ(scene.liquids.particleSolvers().size(), 1u);
    EXPECT_EQ(named->getAssociatedMpiWorkerObject(), nullptr);
    EXPECT_FALSE(named->isMpiWorkerObject());
}

TEST(ParticleSolverInitialisation, ADistributedBackendMakesTheWorkerAndRemoteCompanions)
{
    BackendGuard distributed(std::make_unique<DistributedBackend>());
    SolverScene scene;
    // Made and entered first, so that a source is connected before the solver initialises.
    auto* liquid = static_cast<SceneTestSolver*>(scene.liquids.createObject(QStringLiteral("Test solver"), "Liquid"));
    scene.managed.enter(liquid);
    Merix::Test::TestParticleSource first;
    Merix::Test::TestParticleSource second;
    ConnectionSlotInterface::connect(&first.particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
    ConnectionSlotInterface::connect(&second.particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
    const std::uint32_t mask = liquid->objectMask();
    liquid->initialize(Constants::InitMode::New);

    ParticleSolver* worker = liquid->getAssociatedMpiWorkerObject();
    ASSERT_NE(worker, nullptr);
    ParticleSolver* remote = worker->mpiRemoteObject();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(worker->objectName(), QStringLiteral("Liquid_local"));
    EXPECT_EQ(remote->objectName(), QStringLiteral("Liquid_remote"));
    // Both are copies of the scene solver made by its own factory, and make no companions of their own.
    EXPECT_EQ(worker->factory(), liquid->factory());
    EXPECT_EQ(remote->factory(), liquid->factory());
    EXPECT_EQ(worker->getAssociatedMpiWorkerObject(), nullptr);
    EXPECT_EQ(remote->getAssociatedMpiWorkerObject(), nullptr);
    EXPECT_EQ(scene.liquids.particleSolvers().size(), 3u);

    EXPECT_TRUE(worker->isMpiWorkerObject());
    EXPECT_FALSE(liquid->isMpiWorkerObject());
    EXPECT_EQ(worker->mpiSceneSolver(), liquid);
    EXPECT_TRUE(remote->m_isMpiRemoteObject);
    EXPECT_FALSE(worker->m_isMpiRemoteObject);
    EXPECT_EQ(worker->renderMode(), Spatial::RenderMode::invisible);
    EXPECT_EQ(remote->renderMode(), Spatial::RenderMode::invisible);
    EXPECT_NE(liquid->renderMode(), Spatial::RenderMode::invisible);

    // Bit 2 leaves the companions' masks, bit 1 the scene solver's; only the worker keeps a stored-neighbour filter.
    EXPECT_EQ(worker->objectMask(), mask & ~2u);
    EXPECT_EQ(remote->objectMask(), mask & ~2u);
    EXPECT_EQ(liquid->objectMask(), mask & ~1u);
    EXPECT_EQ(remote->getStoredNeighborsFilterMask(), ParticleProvider::FilterMask {});
    EXPECT_EQ(liquid->getStoredNeighborsFilterMask(), ParticleProvider::FilterMask {});
    const auto* synchronizer
        = dynamic_cast<ParticleSolver::SolverParticleSynchronizer*>(worker->getParticleSynchronizer());
    ASSERT_NE(synchronizer, nullptr);
    EXPECT_EQ(synchronizer->synchronizedSolver(), worker);

    // The sources now emit into the worker, in their order.
    EXPECT_EQ(liquid->particleEmitterInputSlot().size(), 0u);
    ASSERT_EQ(worker->particleEmitterInputSlot().size(), 2u);
    EXPECT_EQ(worker->particleEmitterInputSlot().getConnection(0), &first.particleEmitterOutputSlot());
    EXPECT_EQ(worker->particleEmitterInputSlot().getConnection(1), &second.particleEmitterOutputSlot());
    EXPECT_EQ(first.particleEmitterOutputSlot().size(), 1u);
    EXPECT_EQ(remote->particleEmitterInputSlot().size(), 0u);
}

TEST(ParticleSolverPreparation, AccelerationOnceSwapColumnsKeptAndResetStartsOver)
{
    SolverScene scene;
    SceneTestSolver* solver = scene.add(QStringLiteral("Liquid"));
    solver->prepareForSimulation();
    solver->prepareForSimulation();
    int accelerations = 0;
    for (const auto& column : solver->particleSet().buffers())
        accelerations += column->name() == "Acceleration" ? 1 : 0;
    EXPECT_EQ(accelerations, 1);
    EXPECT_TRUE(solver->particleSet().keepSwapBuffers());
    EXPECT_EQ(solver->m_phaseMaster, solver);

    solver->resizeParticlesVector(4, false);
    solver->addDeletedParticles(3);
    solver->setNextParticleId(9);
    solver->reset();
    EXPECT_EQ(solver->getNumParticles(), 0u);
    EXPECT_EQ(solver->nextParticleId(), 0u);
    EXPECT_EQ(solver->numDeletedParticles(), 0u);
}

TEST(ParticleSolverSpacing, RefusesNonPositiveSpacingsAndSignalsOnlyRealChanges)
{
    SolverScene scene;
    SceneTestSolver* solver = scene.add(QStringLiteral("Liquid"));
    int emitted = 0;
    QObject::connect(solver, &ParticleSolver::spacingChanged, [&emitted](double) { ++emitted; });
    // Before the scene is initialised: stored, positions moved, nothing emitted.
    solver->m_positionsConsistent = true;
    solver->setSpacing(0.04);
    EXPECT_DOUBLE_EQ(solver->spacing(), 0.04);
    EXPECT_FALSE(solver->m_positionsConsistent);
    EXPECT_EQ(emitted, 0);

    scene.managed.scene.setInitialized();
    // Below the smallest spacing a run's step limit falls under the smallest step; above the largest no scene fits
    // a particle.
    for (const double refused :
        { 0.0, -0.01, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(), 5e-324, 1e-300, 9e-10, 1.5e6, 1e300 }) {
        MessageCapture capture;
        solver->setSpacing(refused);
        EXPECT_DOUBLE_EQ(solver->spacing(), 0.04);
        // Zero, negative and NaN spacings get the short text scripts look for, the others the range.
        const QString text = !(refused > 0.0) ? QStringLiteral("Liquid: Spacing must be a positive number.")
                                              : QStringLiteral("Liquid: The spacing %1 m is refused: particle spacings "
                                                               "lie between 1e-09 m and 1e+06 m.")
                                                    .arg(refused);
        EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { text });
    }
    solver->setMaxTimestep(0.5);
    solver->setSpacing(0.04);
    EXPECT_EQ(emitted, 0);
    EXPECT_DOUBLE_EQ(solver->maxTimestep(), 0.5);
    solver->setSpacing(0.03);
    EXPECT_EQ(emitted, 1);
    EXPECT_DOUBLE_EQ(solver->maxTimestep(), 0.003);
    EXPECT_DOUBLE_EQ(solver->particleVolume(), 0.03 * 0.03 * 0.03);
}
