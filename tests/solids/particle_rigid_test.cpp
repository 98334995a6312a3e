// The boundary-particle solids as the collider sees them: their collider masks and use counts, their levels and
// cells, the chunks of their particles and when they sample lazily.

#include "common/expect_critical.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

class RecordingListener : public RigidResamplingListener
{
public:
    void notifyResampling(SphRigid* rigid) override { m_notified.push_back(rigid); }
    double getSamplingRelevanceMetric(const RigidParticleSubsampling&) const override { return 0.0; }
    bool supportsLazySampling() const override { return m_lazy; }

    std::vector<SphRigid*> m_notified;
    bool m_lazy = true;
};

} // namespace

TEST(ParticleRigid, PostprocessingUsesHoldMaskBitTwo)
{
    SphRigid solid;
    EXPECT_EQ(solid.colliderMask(), ParticleRigid::kSimulationColliderMask);
    solid.increasePostprocessingColliderUseCount();
    solid.increasePostprocessingColliderUseCount();
    EXPECT_EQ(solid.colliderMask(), 3u);
    solid.decreasePostprocessingColliderUseCount();
    EXPECT_EQ(solid.colliderMask(), 3u) << "one use is still held";
    solid.decreasePostprocessingColliderUseCount();
    EXPECT_EQ(solid.colliderMask(), 1u);
    EXPECT_EQ(solid.postprocessingColliderUseCount(), 0);

    expectCriticalThrow<std::runtime_error>(
        [&solid] { solid.decreasePostprocessingColliderUseCount(); }, "Collider use count is already 0!");
    EXPECT_EQ(solid.postprocessingColliderUseCount(), 0);
    EXPECT_EQ(solid.colliderMask(), 1u);
}

TEST(ParticleRigid, InactiveSolidsNeedTheColliderOnlyForConnectedObjects)
{
    SphRigid solid;
    EXPECT_TRUE(solid.requiresCollider());
    solid.setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(solid.requiresCollider());
    EXPECT_FALSE(checkRigidColliderMask(&solid, 0xFFFFFFFFu));
    solid.increaseColliderRequirementCount();
    EXPECT_TRUE(solid.requiresCollider());
    EXPECT_TRUE(checkRigidColliderMask(&solid, 1u));
    EXPECT_FALSE(checkRigidColliderMask(&solid, 2u)) << "no post-processing use taken";
    solid.decreaseColliderRequirementCount();
    solid.decreaseColliderRequirementCount();
    EXPECT_EQ(solid.colliderRequirementCount(), 0) << "never below 0";
}

TEST(ParticleRigid, LevelZeroHoldsOneCellOfItsOwnLevelUntilToldToServeAll)
{
    SphRigid solid;
    ASSERT_EQ(solid.samplings().size(), 1u);
    UniformRigidSampling* level = solid.getUniformSamplingForLevel(0);
    EXPECT_FALSE(level->servesAllLevels());
    ASSERT_EQ(level->numSubsamplings(), 1u);
    RigidParticleSubsampling* cell = level->getSubsampling(0);
    EXPECT_EQ(cell->baseRigid(), &solid);
    EXPECT_EQ(cell->objectMask(), 0x43u);
    EXPECT_EQ(cell->getStoredNeighborsFilterMask(), (ParticleProvider::FilterMask { 0x40u, 0u }));
    // Told that it serves every level (a sampling without adaptive levels), the cell carries all three bits; and
    // back.
    level->setServesAllLevels(true);
    EXPECT_EQ(cell->objectMask(), 0x1C3u);
    EXPECT_EQ(cell->getStoredNeighborsFilterMask(),
        (ParticleProvider::FilterMask { RigidParticleSubsampling::kAllLevelBits, 0u }));
    level->setServesAllLevels(false);
    EXPECT_EQ(cell->objectMask(), 0x43u);
    EXPECT_DOUBLE_EQ(cell->particleRadius(), 0.025);
    solid.setSpacing(0.1);
    EXPECT_DOUBLE_EQ(cell->particleRadius(), 0.05);
    for (const char* column :
        { "ID", "objectSpacePosition", "Position", "AgnosticAdaptedKernelSum", "VolumeScaleFactor" })
        EXPECT_NE(cell->particlesConst()->findBuffer(column), nullptr) << column;
    expectCriticalThrow<std::runtime_error>(
        [&solid] { solid.getUniformSamplingForLevel(1); }, "Invalid level passed to getUniformSamplingForLevel!");
}

TEST(ParticleRigid, TheDomainBitIsNotPartOfTheId)
{
    SphRigid solid;
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->particles()->resize(2);
    unsigned int* ids = cell->particles()->getTypedBuffer<unsigned int>("ID")->typedData();
    ids[0] = 7u | RigidParticleSubsampling::kDeletedByDomainBit;
    ids[1] = 0x7FFFFFFFu;
    EXPECT_EQ(cell->getParticleId(0), 7u);
    EXPECT_EQ(cell->getParticleId(1), 0x7FFFFFFFu);
}

TEST(ParticleRigid, ChunksCutTheSingleCellOrGiveOneChunkPerLazyCell)
{
    // (array, begin, end, global begin) of a chunk.
    const auto fields = [](const ParticleProvider::ParticleChunk& chunk) {
        return std::make_tuple(chunk.array, chunk.begin, chunk.end, chunk.globalBegin);
    };
    SphRigid solid;
    solid.setAllowLazySampling(false);
    UniformRigidSampling* level = solid.getUniformSamplingForLevel(0);
    ParticleArray* first = level->getSubsampling(0);
    first->particles()->resize(2500);
    EXPECT_EQ(solid.getNumParticles(), 2500u);
    ASSERT_EQ(solid.getNumParticleChunks(), 3u);
    EXPECT_EQ(fields(solid.getParticleChunk(2)), std::make_tuple(first, 2048ul, 2500ul, 2048ul));

    solid.setAllowLazySampling(true);
    ParticleArray* second = solid.createSubsampling();
    second->particles()->resize(30);
    ASSERT_EQ(solid.getNumParticleChunks(), 2u);
    EXPECT_EQ(fields(solid.getParticleChunk(0)), std::make_tuple(first, 0ul, 2500ul, 0ul));
    EXPECT_EQ(fields(solid.getParticleChunk(1)), std::make_tuple(second, 0ul, 30ul, 2500ul));
}

TEST(SphRigid, LazySamplingNeedsEveryCondition)
{
    struct Case
    {
        const char* name;
        void (*setUp)(SphRigid&, RecordingListener&);
        bool lazy;
    };
    const std::vector<Case> cases = {
        { "defaults", [](SphRigid&, RecordingListener&) {}, true },
        { "not allowed", [](SphRigid& s, RecordingListener&) { s.setAllowLazySampling(false); }, false },
        { "thinned mesh", [](SphRigid& s, RecordingListener&) { s.setParticleSamplingMethod(SphRigid::Mesh_Thinned); },
            false },
        { "film", [](SphRigid& s, RecordingListener&) { s.setFilmMax(0.5); }, false },
        // A NaN film is refused: the solid keeps no film.
        { "NaN film", [](SphRigid& s, RecordingListener&) { s.setFilmMax(std::numeric_limits<double>::quiet_NaN()); },
            true },
        { "heat exchange",
            [](SphRigid& s, RecordingListener&) { s.setThermodynamicSystemType(SphRigid::kConstantHeatflux); }, false },
        { "heat exchange of an inactive solid",
            [](SphRigid& s, RecordingListener&) {
                s.setThermodynamicSystemType(SphRigid::kConstantTemperature);
                s.setBehavior(Node::NodeState::inactive);
            },
            true },
        { "listener without lazy support", [](SphRigid&, RecordingListener& l) { l.m_lazy = false; }, false },
    };
    for (const Case& c : cases) {
        SphRigid solid;
        RecordingListener listener;
        solid.addResamplingListener(&listener);
        c.setUp(solid, listener);
        EXPECT_EQ(solid.usesLazySampling(), c.lazy) << c.name;
    }
}

TEST(SphRigid, RegenerationRunsWhenPendingAndTellsEveryListener)
{
    SphRigid solid;
    RecordingListener first;
    RecordingListener second;
    solid.addResamplingListener(&first);
    solid.addResamplingListener(&second);
    EXPECT_TRUE(solid.regenerateParticles(false)) << "a new solid's sampling is pending";
    EXPECT_EQ(first.m_notified, std::vector<SphRigid*> { &solid });
    EXPECT_FALSE(solid.isParticleSamplingDirty());
    EXPECT_FALSE(solid.regenerateParticles(true)) << "nothing pending";
    EXPECT_EQ(first.m_notified.size(), 1u);
    solid.removeResamplingListener(&second);
    solid.setParticleSamplingMethod(SphRigid::Mesh_Thinned);
    EXPECT_TRUE(solid.isParticleSamplingDirty()) << "a new sampling method needs a new sampling";
    EXPECT_TRUE(solid.regenerateParticles(false));
    EXPECT_EQ(first.m_notified.size(), 2u);
    EXPECT_EQ(second.m_notified.size(), 1u);
}

TEST(SphRigid, RigidTypeAndFilmAreProperties)
{
    SphRigid solid;
    EXPECT_EQ(solid.rigidType(), Rigid::scripted);
    EXPECT_TRUE(solid.setProperty("filmMax", 0.25));
    EXPECT_EQ(solid.filmMax(), 0.25);
    EXPECT_EQ(solid.property("allowLazySampling").toBool(), true);
}

TEST(ParticleRigid, ANewSolidsSpacingRadiusAndColliderAnswers)
{
    SphRigid solid;
    EXPECT_DOUBLE_EQ(solid.spacing(), 0.05);
    EXPECT_DOUBLE_EQ(solid.particleRadius(), 0.025);
    EXPECT_EQ(solid.getRenderingParticleProvider(), &solid);
    EXPECT_FALSE(solid.contributesToMPIDefaultAABB()) << "scripted";
    solid.setRigidType(Rigid::dynamic);
    EXPECT_TRUE(solid.contributesToMPIDefaultAABB());
    EXPECT_DOUBLE_EQ(solid.computeRequiredTimestep(0.004), 0.004);
}

TEST(ParticleRigid, GlobalIndicesOfLazyCellsAndTheSingleCell)
{
    SphRigid solid;
    solid.setObjectName(QStringLiteral("Wall"));
    ASSERT_TRUE(solid.usesLazySampling());
    RigidParticleSubsampling* first = solid.getSubsampling(0);
    RigidParticleSubsampling* empty = solid.createSubsampling();
    RigidParticleSubsampling* third = solid.createSubsampling();
    first->particles()->resize(3);
    third->particles()->resize(5);
    // The level lists the relevant cells that hold particles.
    for (RigidParticleSubsampling* cell : { first, empty, third })
        cell->setRelevant(true);
    solid.updateRelevantSubsamplingsByCollider();
    EXPECT_EQ(solid.getNumParticles(), 8u);
    EXPECT_EQ(solid.getNumParticleChunks(), 2u);
    struct Case
    {
        std::size_t global;
        ParticleArray* cell;
        std::size_t local;
    };
    for (const Case& c : { Case { 0, first, 0 }, Case { 2, first, 2 }, Case { 3, third, 0 }, Case { 7, third, 4 } })
        EXPECT_EQ(solid.getLocalFromGlobalIndex(c.global), std::make_pair(c.cell, c.local)) << c.global;
    static_cast<void>(empty);
    expectCriticalThrow<std::runtime_error>(
        [&solid] { solid.getLocalFromGlobalIndex(8); }, "Could not find subsampling for global particle index!");
    // A cell that lost its relevance leaves the list.
    first->setRelevant(false);
    solid.updateRelevantSubsamplingsByCollider();
    EXPECT_EQ(solid.getNumParticles(), 5u);
    EXPECT_EQ(solid.getLocalFromGlobalIndex(0), std::make_pair(static_cast<ParticleArray*>(third), std::size_t { 0 }));
    expectCriticalThrow<std::runtime_error>([&solid] { solid.singularSubsampling(false); },
        "singularSubsampling called while dynamic sampling is enabled for Wall!");
    EXPECT_EQ(solid.singularSubsampling(true), first);

    solid.ensureHasSingleSubsampling();
    EXPECT_EQ(solid.getUniformSamplingForLevel(0)->numSubsamplings(), 1u);
    EXPECT_EQ(
        solid.getUniformSamplingForLevel(0)->activeSubsamplings(), std::vector<RigidParticleSubsampling*> { first });
    solid.setAllowLazySampling(false);
    EXPECT_EQ(solid.singularParticles(false), first->particles());
    EXPECT_EQ(solid.getLocalFromGlobalIndex(2), std::make_pair(static_cast<ParticleArray*>(first), std::size_t { 2 }));
}

TEST(ParticleRigid, TheLargestCellSpeedIsTheSolidsSpeed)
{
    SphRigid solid;
    solid.registerStatistics();
    solid.getSubsampling(0)->setMaxParticleSpeed(0.5);
    solid.createSubsampling()->setMaxParticleSpeed(2.5);
    solid.updateMaxSpeed();
    EXPECT_DOUBLE_EQ(solid.maxSpeed(), 2.5);
    solid.ensureHasSingleSubsampling();
    solid.updateMaxSpeed();
    EXPECT_DOUBLE_EQ(solid.maxSpeed(), 0.5) << "only the active cells count";
}

TEST(ParticleRigid, ARaisedSamplingFlagOfAnInitialisedSolidStampsAndTellsTheCollider)
{
    Merix::Test::SolidScene scene;
    Collider* collider = scene.scene.collider();
    ASSERT_NE(collider, nullptr);

    Merix::Test::CubeSolid loose;
    scene.managed.enter(&loose);
    loose.setDirtyParticleSampling(true);
    EXPECT_TRUE(loose.isParticleSamplingDirty());
    EXPECT_EQ(loose.sceneSamplingTimestamp(), 0u) << "not initialised";
    EXPECT_FALSE(collider->updateRequired());
    scene.managed.leaveScene();

    Merix::Test::CubeSolid* solid = scene.add();
    const auto now = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const std::uint64_t before = now();
    solid->setDirtyParticleSampling(true);
    EXPECT_GE(solid->sceneSamplingTimestamp(), before);
    EXPECT_LE(solid->sceneSamplingTimestamp(), now());
    EXPECT_TRUE(collider->updateRequired());
    EXPECT_TRUE(collider->activeRigidSamplingsOutdated());
}

TEST(ParticleRigid, ABuiltMeshIsFlippedAndMarksBoxShapeAndSampling)
{
    Merix::Test::SolidScene scene;
    Merix::Test::CubeSolid* solid = scene.add();
    scene.scene.setInitialized();
    solid->setFlipMesh(true);
    const Merix::Math::vec3f normal = solid->triangleMesh().getNormals()[0];
    auto shapeObserver = std::make_shared<DirtyFlag::Observer>();
    solid->collisionShapeDirtyFlag().addObserver(shapeObserver);
    shapeObserver->m_Dirty = false;
    solid->setDirtyParticleSampling(false);
    solid->updateAABB();

    solid->createMesh();
    EXPECT_EQ(solid->triangleMesh().getNormals()[0], normal) << "the rebuilt mesh is flipped like the old one";
    EXPECT_TRUE(solid->isBoundingBoxDirty());
    EXPECT_TRUE(solid->isParticleSamplingDirty());
    EXPECT_TRUE(shapeObserver->m_Dirty);
}
