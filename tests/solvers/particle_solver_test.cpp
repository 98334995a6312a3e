#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/particles_to_add.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/units/unit.h"

#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <units.h>

#include <string>
#include <typeindex>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::TestParticleSolver;

TEST(ParticleSolver, FreshSolverSettingsAndMasks)
{
    TestParticleSolver solver;
    EXPECT_DOUBLE_EQ(solver.spacing(), 0.02);
    EXPECT_DOUBLE_EQ(solver.particleRadius(), 0.01);
    EXPECT_NEAR(solver.particleVolume(), 8e-6, 1e-18);
    EXPECT_DOUBLE_EQ(solver.maxTimestep(), 0.002);
    EXPECT_DOUBLE_EQ(solver.cfl(), 1.0);
    EXPECT_EQ(solver.solverDimension(), ParticleSolver::ThreeDimensional);
    EXPECT_EQ(solver.onCFLViolation(), ParticleSolver::DeleteParticles);
    EXPECT_TRUE(solver.useCompression());
    EXPECT_DOUBLE_EQ(solver.allowedCompressionError(), 0.02);
    EXPECT_FALSE(solver.framesRestoreExactly());
    EXPECT_EQ(solver.coloring(), ParticleSolver::VelocityBased);
    EXPECT_DOUBLE_EQ(solver.opacity(), 1.0);
    EXPECT_EQ(solver.getNumParticles(), 0u);
    EXPECT_EQ(solver.nextParticleId(), 0u);

    EXPECT_EQ(solver.objectMask(), 3u);
    EXPECT_EQ(solver.getBuildColliderMask(), 0xFFFFFFFFu);
    EXPECT_EQ(solver.getStoredNeighborsFilterMask(), (ParticleProvider::FilterMask { 0x38, 1 }));
    EXPECT_EQ(solver.m_neighborAllocSize, 40);
    EXPECT_FLOAT_EQ(solver.neighborQueryRadius(), 0.04f);

    const std::vector<ColorMapper::ColorKey>& keys = solver.getColorMapper().m_keys;
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].m_color, Color32(63, 126, 189, 255));
    EXPECT_EQ(keys[1].m_color, Color32(190, 213, 236, 255));
    EXPECT_DOUBLE_EQ(keys[1].m_value, 0.5);
    EXPECT_EQ(keys[2].m_color, Color32(255, 255, 255, 255));
    EXPECT_TRUE(solver.getColorGradientUnit() == Units::Unit(units::velocity::meters_per_second()))
        << "the legend of the velocity colouring";
}

TEST(ParticleSolver, FramesRestoreTheRunExactlyOnlyWithoutLoss)
{
    struct Case
    {
        bool compressed;
        double error;
        bool writeBack;
        bool exact;
    };
    // Written back, the loss still leaves what the run built before the write (its collider) apart from the frame.
    for (const Case& c : { Case { true, 0.02, false, false }, Case { true, 0.0, false, true },
             Case { false, 0.02, false, true }, Case { true, 0.02, true, false } }) {
        TestParticleSolver solver;
        solver.setUseCompression(c.compressed);
        solver.setAllowedCompressionError(c.error);
        solver.setWritebackCompression(c.writeBack);
        EXPECT_EQ(solver.framesRestoreExactly(), c.exact) << c.compressed << " " << c.error << " " << c.writeBack;
    }
}

TEST(ParticleSolver, ColumnsInOrderWithTheirFlagsTypesAndUnits)
{
    TestParticleSolver solver;
    struct Column
    {
        std::string name;
        std::uint32_t flags;
        std::type_index type;
    };
    const std::vector<Column> expected = {
        { "ID", 11, typeid(unsigned int) },
        { "Flags", 3, typeid(std::uint8_t) },
        { "Position", 11, typeid(Math::vec3f) },
        { "Velocity", 11, typeid(Math::vec3f) },
        { "Color", 0, typeid(Color32) },
    };
    const auto& columns = solver.particlesConst()->buffers();
    ASSERT_EQ(columns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(columns[i]->name(), expected[i].name);
        EXPECT_EQ(columns[i]->flags(), expected[i].flags) << expected[i].name;
        EXPECT_EQ(columns[i]->typeIndex(), expected[i].type) << expected[i].name;
        EXPECT_TRUE(columns[i]->isEnabled());
    }
    EXPECT_TRUE(columns[2]->unit() == Units::Unit(units::length::meters()));
    EXPECT_TRUE(columns[3]->unit() == Units::Unit(units::velocity::meters_per_second()));

    solver.addSimulationBuffers();
    solver.addSimulationBuffers();
    ASSERT_EQ(columns.size(), 6u) << "the simulation columns are added once";
    EXPECT_EQ(columns[5]->name(), "Acceleration");
    EXPECT_EQ(columns[5]->flags(), 8u);
}

TEST(ParticleSolver, EightSlotsInRegistrationOrderWithTheirLimits)
{
    TestParticleSolver solver;
    const std::vector<ConnectionSlotInterface*> own = {
        &solver.particleEmitterInputSlot(),
        &solver.particlesOutputSlot(),
        &solver.fluidRefinementInputSlot(),
        &solver.fluidRefinementOutputSlot(),
        &solver.particleSpacingOutputSlot(),
        &solver.particleSpacingInputSlot(),
        &solver.refinementDomainInputSlot(),
        &solver.deletedParticlesOutputSlot(),
    };
    const std::vector<ConnectionSlotInterface*>& registered = solver.connectionSlots();
    ASSERT_GE(registered.size(), own.size());
    const std::vector<ConnectionSlotInterface*> last(registered.end() - 8, registered.end());
    EXPECT_EQ(last, own);
    const std::vector<std::int32_t> limits = { -1, -1, 1, 1, -1, -1, -1, 1 };
    const std::vector<QString> names = { "ParticleEmitter", "Particles", "FluidRefinement", "FluidRefinement",
        "ParticleSpacing", "ParticleSpacing", "RefinementDomain", "DeletedParticles" };
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(own[i]->numAllowedConnections(), limits[i]) << i;
        EXPECT_EQ(own[i]->getTypeName(), names[i]) << i;
    }
    EXPECT_FALSE(solver.particleSpacingOutputSlot().isUserAccessible());
    EXPECT_FALSE(solver.particleSpacingInputSlot().isUserAccessible());
    EXPECT_TRUE(solver.particleEmitterInputSlot().isUserAccessible());
}

TEST(ParticleSolver, StorageItemsAndOwnedRecords)
{
    TestParticleSolver solver;
    ASSERT_NE(solver.frameDataStorageItem(), nullptr);
    EXPECT_EQ(solver.frameDataStorageItem()->category(), Storage::Category::SimulationData);
    EXPECT_EQ(solver.frameDataStorageItem()->particleSolver(), &solver);
    ASSERT_NE(solver.csvStorageItem(), nullptr);
    EXPECT_EQ(solver.csvStorageItem()->category(), Storage::Category::Results);
    const auto& items = solver.storageMetaInfo();
    // The solver's two items, then those of the records it owns (deleted particles first).
    std::size_t frame = 0;
    while (frame < items.size() && items[frame].get() != solver.frameDataStorageItem())
        ++frame;
    ASSERT_LT(frame + 2, items.size());
    EXPECT_EQ(items[frame + 1].get(), solver.csvStorageItem());
    EXPECT_NE(dynamic_cast<const Storage::StorageItem<Storage::NonePathValues>*>(items[frame + 2].get()), nullptr);
    EXPECT_EQ(items[frame + 2]->category(), Storage::Category::SimulationData);
    EXPECT_NE(solver.getDeletedParticlesSerializer(), nullptr);
    EXPECT_NE(solver.getParticleHistory(), nullptr);
}

TEST(ParticleSolver, ChunksOfAThousandAndTwentyFourParticles)
{
    TestParticleSolver solver;
    solver.resizeParticlesVector(1500, false);
    EXPECT_EQ(solver.getNumParticleChunks(), 2u);
    EXPECT_EQ(solver.getStartChunkIndex(1023), 0u);
    EXPECT_EQ(solver.getStartChunkIndex(1024), 1u);
    EXPECT_EQ(solver.getStartChunkIndex(1499), 1u);
    EXPECT_EQ(solver.getStartChunkIndex(1500), 0u) << "beyond the count";
    EXPECT_EQ(solver.getParticleChunk(1).end, 1500u);
}

TEST(ParticleSolver, BehaviourDecidesCollisionEmissionAndStoredNeighbours)
{
    TestParticleSolver solver;
    using State = Node::NodeState;
    for (const State state : { State::inactive, State::active, State::cache }) {
        solver.setBehavior(state);
        EXPECT_EQ(solver.requiresCollider(), state != State::inactive);
        EXPECT_EQ(solver.allowsParticleEmission(), state == State::active);
        EXPECT_EQ(solver.storeSelfNeighbors(), state != State::inactive);
        EXPECT_EQ(solver.storeExternalNeighbors(), state != State::inactive);
    }
    solver.setBehavior(State::active);
    TestParticleSolver worker;
    TestParticleSolver remote;
    solver.linkMpiCompanions(&worker, &remote);
    EXPECT_FALSE(solver.storeSelfNeighbors()) << "the scene solver keeps only its frame data";
    EXPECT_FALSE(remote.storeSelfNeighbors());
    EXPECT_TRUE(worker.storeSelfNeighbors());
    EXPECT_TRUE(worker.isMpiWorkerObject());
    EXPECT_FALSE(solver.isMpiWorkerObject() || remote.isMpiWorkerObject());
    EXPECT_EQ(solver.getAssociatedMpiWorkerObject(), &worker);
}

TEST(ParticleSolver, DestroyingACompanionCutsTheLinks)
{
    TestParticleSolver remote;
    auto scene = std::make_unique<TestParticleSolver>();
    auto worker = std::make_unique<TestParticleSolver>();
    scene->linkMpiCompanions(worker.get(), &remote);
    scene.reset();
    EXPECT_EQ(worker->mpiSceneSolver(), nullptr);
    EXPECT_FALSE(worker->isMpiWorkerObject());
    scene = std::make_unique<TestParticleSolver>();
    scene->linkMpiCompanions(worker.get(), &remote);
    worker.reset();
    EXPECT_EQ(scene->getAssociatedMpiWorkerObject(), nullptr);
}

TEST(ParticleSolver, StatisticsInOrderWithTheirMarks)
{
    TestParticleSolver solver;
    solver.registerStatistics();
    struct Expected
    {
        const char* name;
        bool advanced;
        bool granular;
    };
    const std::vector<Expected> expected = {
        { "Update Buffers Lazy", true, false },
        { "GL BVH Build", true, false },
        { "GL Down-sampling", true, false },
        { "Rendered Particles", false, false },
        { "GL Coloring", true, false },
        { "Simulated Particles", false, true },
        { "Time Step", false, false },
        { "Gathering Results", true, true },
    };
    const std::vector<StatisticRegisterItemBase*>& items = solver.statisticItems();
    ASSERT_EQ(items.size(), expected.size());
    using Msg = StatisticMetaInfo;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const StatisticMetaInfo& info = *items[i]->metaInfos().at(0);
        EXPECT_EQ(info.identifier().name(), expected[i].name);
        EXPECT_EQ(solver.getBaseByIdentifier(info.identifier()), items[i]);
        EXPECT_EQ(info.m_msgTypes.testFlag(Msg::MsgAdvanced), expected[i].advanced) << expected[i].name;
        const bool granular
            = info.m_msgTypes.testFlag(Msg::MsgGranularTiming) || info.m_msgTypes.testFlag(Msg::MsgGranularStatistic);
        EXPECT_EQ(granular, expected[i].granular) << expected[i].name;
    }
    EXPECT_THROW(solver.registerStatistics(), std::runtime_error) << "identifiers exist already";
}

TEST(ParticleSolver, MemoryReportAndParticleWeightedAverage)
{
    TestParticleSolver solver;
    const Utility::MemoryConsumption memory = solver.memoryConsumption();
    ASSERT_GE(memory.consumers.size(), 3u);
    const std::size_t n = memory.consumers.size();
    EXPECT_EQ(memory.consumers[n - 3].first, QStringLiteral("particles"));
    EXPECT_EQ(memory.consumers[n - 2].first, QStringLiteral("own neighbors"));
    EXPECT_EQ(memory.consumers[n - 1].first, QStringLiteral("external neighbors"));
    EXPECT_GT(memory.consumers[n - 3].second, 0.0f);

    EXPECT_EQ(solver.particleBasedAverageStatistic().weight(), 0.0) << "no particles, no division by zero";
    solver.resizeParticlesVector(4, false);
    EXPECT_EQ(solver.particleBasedAverageStatistic().weight(), 1.0);
}

TEST(ParticleSolver, AWorkerObjectWeighsItsAverageByItsShareOfAllParticles)
{
    TestParticleSolver scene;
    TestParticleSolver worker;
    TestParticleSolver remote;
    scene.linkMpiCompanions(&worker, &remote);
    worker.resizeParticlesVector(250, false);
    worker.setGlobalNumParticles(1000);
    EXPECT_DOUBLE_EQ(worker.particleBasedAverageStatistic().weight(), 0.25);
}

TEST(ParticleSolver, ResamplingContainersTakeTheTargetsOptionalColumns)
{
    TestParticleSolver solver;
    ParticlesToAdd plain;
    plain.init(*solver.particlesConst());
    std::vector<std::string> names;
    for (const auto& column : plain.m_particles.buffers())
        names.push_back(column->name());
    EXPECT_EQ(names, (std::vector<std::string> { "Position", "ParentInfos", "Velocity" }));
    EXPECT_EQ(plain.m_pressures.buffer(), nullptr);

    solver.particleSet().addUniqueBuffer<float>("Pressure", true);
    solver.particleSet().addUniqueBuffer<float>("temperature", true);
    ParticlesToAdd full;
    full.init(*solver.particlesConst());
    EXPECT_EQ(full.m_particles.buffers().size(), 5u);
    for (const auto& column : full.m_particles.buffers())
        EXPECT_EQ(column->flags(), 1u) << column->name();
}

TEST(ParticleSolver, SynchronizerRequestsReachTheListenersAndTheirSolvers)
{
    struct Listener : ParticleSolver::RequestBufferListener
    {
        void onRequestBuffer(const std::string& name, ParticleSynchronizer::Range range) override
        {
            requests.push_back(name + " " + std::to_string(range));
        }
        ParticleSolver* listenerSolver() const override { return solver; }
        ParticleSolver* solver = nullptr;
        std::vector<std::string> requests;
    };
    TestParticleSolver liquid;
    TestParticleSolver boundary;
    TestParticleSolver chained;
    Listener first;
    first.solver = &boundary;
    Listener second;
    second.solver = &chained;
    auto* synchronizer = static_cast<ParticleSolver::SolverParticleSynchronizer*>(liquid.getParticleSynchronizer());
    EXPECT_FALSE(liquid.needsParticleSynchronization());
    synchronizer->addListener(&first);
    static_cast<ParticleSolver::SolverParticleSynchronizer*>(boundary.getParticleSynchronizer())->addListener(&second);
    EXPECT_TRUE(liquid.needsParticleSynchronization());
    synchronizer->queueSyncNeighborParticles("Velocity", 2);
    synchronizer->waitForNeighborParticles("Velocity");
    EXPECT_EQ(first.requests, std::vector<std::string> { "Velocity 2" });
    EXPECT_EQ(second.requests, std::vector<std::string> { "Velocity 2" }) << "passed on through the chain";
    synchronizer->addListener(&first);
    synchronizer->removeListener(&first);
    EXPECT_TRUE(synchronizer->listeners().empty());
    EXPECT_EQ(liquid.getMpiBigParticleObject(), nullptr);
}
