#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/domains/box_domain.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider.h"
#include "core/spatial/particle_neighbors.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <units.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::MessageCapture;
using Merix::Test::TestParticleSolver;
using Kind = Constants::ObjectType;

namespace {

/// A collider whose tree work only counts its calls.
class CountingCollider : public Collider
{
public:
    bool init(Constants::InitMode) override { return true; }
    void update(double) override { }
    bool doPreprocess() override { return true; }
    bool doPostprocess() override { return true; }
    int inputObjectTypes() const override { return 22; }
    bool removeEntries(ParticleColliderInterface*) override { return true; }

    int m_constructions = 0;
    int m_queries = 0;
    int m_resets = 0;

protected:
    void resetSpecificContent() override { ++m_resets; }
    bool constructGrid(double, bool) override
    {
        ++m_constructions;
        return true;
    }
    void collisionQuery(double) override { ++m_queries; }

public:
    /// What the subclass's tree update does with the flag.
    void setActiveRigidSamplingsChanged(bool changed) { m_activeRigidSamplingsChanged = changed; }
    void setStepsStatistic(StatisticRegisterItemBase* item) { m_numStepsSinceLastSimplificationStatistic = item; }
};

struct ColliderFixture : testing::Test
{
    CountingCollider collider;
    TestParticleSolver fluid;
    TestParticleSolver second;
    BoxDomain domain { nullptr };
    SphRigid rigid;
};

using ColliderSubscriptions = ColliderFixture;
using ColliderStep = ColliderFixture;

} // namespace

TEST_F(ColliderSubscriptions, KindsAndCasts)
{
    EXPECT_FALSE(collider.subscribeObject(Kind::ObjectParticleRigid, &fluid)) << "a fluid is not a solid";
    EXPECT_FALSE(collider.subscribeObject(Kind::ObjectParticleFluid, nullptr));
    EXPECT_FALSE(collider.subscribeObject(Kind::ObjectParticleSource, &fluid));
    EXPECT_TRUE(collider.fluids().empty());
    EXPECT_TRUE(collider.rigids().empty());

    EXPECT_TRUE(collider.subscribeObject(Kind::ObjectSimulationBoundary, &domain));
    EXPECT_TRUE(collider.subscribeObject(Kind::ObjectSimulationBoundary, &domain));
    EXPECT_EQ(collider.simulationBoundaries().size(), 2u) << "domains are not checked for duplicates";
    EXPECT_TRUE(collider.unsubscribeObject(Kind::ObjectSimulationBoundary, &domain));
    EXPECT_TRUE(collider.simulationBoundaries().empty()) << "one unsubscribe removes every copy";

    EXPECT_TRUE(collider.unsubscribeObject(Kind::ObjectParticleFluid, &fluid)) << "unknown fluids still answer true";
    EXPECT_FALSE(collider.unsubscribeObject(Kind::ObjectParticleFluid, &domain));

    EXPECT_TRUE(collider.subscribeObject(Kind::ObjectParticleRigid, &rigid));
    EXPECT_EQ(collider.rigids(), std::vector<SphRigid*> { &rigid });
    EXPECT_TRUE(collider.updateRequired());
}

TEST_F(ColliderSubscriptions, AddedFluidIsActiveWithItsListPosition)
{
    fluid.m_neighborsOutdated = fluid.m_neighborsCached = fluid.m_positionsConsistent = true;
    fluid.m_sortingConsistent = fluid.m_mpiRedistributionRequested = true;
    ASSERT_TRUE(collider.subscribeObject(Kind::ObjectParticleFluid, &fluid));
    ASSERT_TRUE(collider.subscribeObject(Kind::ObjectParticleFluid, &second));
    EXPECT_TRUE(fluid.m_isActive);
    EXPECT_FALSE(fluid.m_neighborsOutdated || fluid.m_neighborsCached || fluid.m_positionsConsistent
        || fluid.m_sortingConsistent || fluid.m_mpiRedistributionRequested);
    EXPECT_EQ(fluid.m_collider, &collider);
    EXPECT_EQ(second.m_colliderIndex, 1u);
    EXPECT_EQ(collider.solverNumber(&second), 1u);
    EXPECT_EQ(collider.solverNumber(&fluid), 0u);
    TestParticleSolver stranger;
    EXPECT_EQ(collider.solverNumber(&stranger), 0u) << "an unknown solver is number 0 too";
}

TEST_F(ColliderSubscriptions, CopyMovesFluidsAndDomainsButNotSolids)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &domain);
    collider.subscribeObject(Kind::ObjectParticleRigid, &rigid);
    CountingCollider other;
    collider.copyColliderValues(&other);
    EXPECT_EQ(other.fluids(), std::vector<ParticleSolver*> { &fluid });
    EXPECT_EQ(other.simulationBoundaries(), std::vector<SimulationDomainBoundary*> { &domain });
    EXPECT_TRUE(other.rigids().empty());
    EXPECT_EQ(fluid.m_collider, &other);
    collider.unsubscribeObject(Kind::ObjectParticleRigid, &rigid);
}

TEST_F(ColliderSubscriptions, RemovingAnUnknownSolidStillAsksForAnUpdate)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    collider.updateNeighbors(0.0, {});
    ASSERT_FALSE(collider.updateRequired());
    collider.removeRigidFromCollider(&rigid);
    EXPECT_TRUE(collider.updateRequired());
    EXPECT_TRUE(collider.activeRigidSamplingsOutdated());
}

TEST_F(ColliderSubscriptions, ClearCachedNeighborsEmptiesEveryListAndKeepsLengths)
{
    fluid.resizeNeighborLists(5);
    std::uint32_t storage[4] = {};
    for (NeighborIndices& list : fluid.m_ownNeighbors) {
        list.m_indices = storage;
        list.m_size = 2;
        list.m_flags = 3;
    }
    fluid.m_externalNeighbors[4].m_currentGroup = 7;
    Collider::clearCachedNeighbors(&fluid);
    ASSERT_EQ(fluid.m_ownNeighbors.size(), 5u);
    for (const NeighborIndices& list : fluid.m_ownNeighbors)
        EXPECT_TRUE(list.m_indices == nullptr && list.m_size == 0 && list.m_flags == 0);
    EXPECT_EQ(fluid.m_externalNeighbors[4].m_currentGroup, 0);
    EXPECT_EQ(fluid.m_externalNeighbors[4].m_firstRigidGroup, ExternalNeighborInfo::kNoRigidGroup);
}

TEST_F(ColliderStep, NothingRunsWithoutFluids)
{
    EXPECT_FALSE(collider.updateGridForSimulation(0.0, true));
    collider.updateNeighbors(0.0, {});
    EXPECT_EQ(collider.m_constructions, 0);
    EXPECT_EQ(collider.m_queries, 0);
    EXPECT_EQ(collider.lastUpdateMask(), 0u);
}

TEST_F(ColliderStep, RepeatedStepsSkipWhatIsCurrent)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    Collider::ColliderUpdateFlags flags;
    collider.updateNeighbors(1.0, flags);
    EXPECT_EQ(collider.m_constructions, 1);
    EXPECT_EQ(collider.m_queries, 1);

    collider.updateNeighbors(1.0, flags);
    EXPECT_EQ(collider.m_constructions, 1) << "same time, nothing changed";
    EXPECT_EQ(collider.m_queries, 1);

    collider.updateNeighbors(2.0, flags);
    EXPECT_EQ(collider.m_constructions, 1);
    EXPECT_EQ(collider.m_queries, 2) << "a new time queries only";

    collider.updateNeighbors(std::numeric_limits<double>::quiet_NaN(), flags);
    EXPECT_EQ(collider.m_queries, 3) << "NaN never equals the last time";

    collider.requestUpdate();
    collider.updateNeighbors(2.0, flags);
    EXPECT_EQ(collider.m_constructions, 2);
    EXPECT_FALSE(collider.updateRequired());

    flags.m_mpiPartitioning = true;
    EXPECT_TRUE(collider.updateColliderGrid(Collider::kSimulationMask, 3.0, flags)) << "partitioning rebuilds";
}

TEST_F(ColliderStep, MasksDecideBetweenPostprocessingAndSimulation)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    EXPECT_TRUE(collider.updateGridForSimulation(0.0, false));
    EXPECT_FALSE(collider.updateGridForPostprocessing(0.0)) << "mask 2 is part of the last mask";

    collider.reset();
    EXPECT_EQ(collider.m_resets, 1);
    EXPECT_EQ(collider.lastUpdateMask(), 0u);
    EXPECT_EQ(collider.lastCollisionQueryTime(), -1.0);
    EXPECT_TRUE(collider.updateGridForPostprocessing(0.0));
    EXPECT_EQ(collider.lastUpdateMask(), Collider::kPostprocessingMask);
    EXPECT_TRUE(collider.updateGridForSimulation(0.0, false)) << "a post-processing rebuild is not enough";
}

TEST(ColliderLazyPartition, LazyCellsComeFirst)
{
    struct Case
    {
        std::string cells; // upper case = lazy
        std::string expected;
        std::size_t lazy;
    };
    const std::vector<Case> cases = {
        { "aBcD", "DBca", 2 },
        { "", "", 0 },
        { "abc", "abc", 0 },
        { "ABC", "ABC", 3 },
        { "aB", "Ba", 1 },
    };
    for (const Case& c : cases) {
        std::vector<char> cells(c.cells.begin(), c.cells.end());
        const std::size_t lazy = Collider::partitionLazyFirst(cells, [](char cell) { return std::isupper(cell) != 0; });
        EXPECT_EQ(std::string(cells.begin(), cells.end()), c.expected) << c.cells;
        EXPECT_EQ(lazy, c.lazy) << c.cells;
    }
}

namespace {

/// A domain acting on the particles with x below `m_limit`.
class HalfSpaceDomain : public SimulationDomainBoundary
{
public:
    explicit HalfSpaceDomain(ActionType action, float limit = 0.5f)
        : m_limit(limit)
    {
        setActionToPerform(action);
    }

    bool toBeHandled(const Math::vec3f& position, Math::vec3f&) const override { return position[0] < m_limit; }
    void postProcessParticleHandling(ParticleSolver*, unsigned long scripted, unsigned long deleted) override
    {
        m_handled.emplace_back(scripted, deleted);
    }

    float m_limit;
    std::vector<std::pair<unsigned long, unsigned long>> m_handled;
};

struct BoundaryFixture : ColliderFixture
{
    /// Particles at x = 0, 0.25, ... with the given states; velocities (1, 1, 1).
    void prepare(const std::vector<std::uint8_t>& states)
    {
        fluid.resizeParticlesVector(states.size(), false);
        Math::vec3f* velocity = fluid.particleColumns().getTypedBuffer<Math::vec3f>("Velocity")->typedData();
        for (std::size_t i = 0; i < states.size(); ++i) {
            fluid.position(i) = Math::vec3f(0.25f * static_cast<float>(i), 0.0f, 0.0f);
            fluid.flag(i) = states[i];
            velocity[i] = Math::vec3f(1.0f, 1.0f, 1.0f);
        }
        collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    }
    Math::vec3f velocity(std::size_t i)
    {
        return fluid.particleColumns().getTypedBuffer<Math::vec3f>("Velocity")->typedData()[i];
    }
};

using ColliderBoundaries = BoundaryFixture;

} // namespace

TEST_F(ColliderBoundaries, DeletionCountsAndSkipsDeletedParticles)
{
    prepare({ 0, 1, 0x40, 0, 0 }); // x = 0, 0.25, 0.5, 0.75, 1
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteFluidParticles, 0.6f);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &deleting);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(fluid.flag(0), 1);
    EXPECT_EQ(fluid.flag(1), 1);
    EXPECT_EQ(fluid.flag(2), 1);
    EXPECT_EQ(fluid.flag(3), 0);
    ASSERT_EQ(deleting.m_handled.size(), 1u);
    EXPECT_EQ(deleting.m_handled[0], (std::pair<unsigned long, unsigned long>(0, 2))) << "the deleted one is skipped";
}

TEST_F(ColliderBoundaries, StateRulesHoldAcrossBlocksNoDomainActsOn)
{
    // Several blocks of particles; the domain deletes only the first three, so the later blocks take the pass's
    // quiet path: deleted particles stay deleted, marks are kept, a scripted particle is released.
    const std::size_t n = 3 * SimulationDomainBoundary::kBlockSize + 10;
    std::vector<std::uint8_t> states(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 7 == 3)
            states[i] = 1;
        else if (i % 11 == 5)
            states[i] = 0x10 | 0x04 | 0x20;
    }
    states[2 * SimulationDomainBoundary::kBlockSize + 1] = 0x40;
    prepare(states);
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteFluidParticles, 0.6f);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &deleting);
    collider.updateSimulationBoundaries();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t expected = static_cast<std::uint8_t>(states[i] & 0x14);
        if (states[i] == 1 || i < 3)
            expected = 1;
        else if (states[i] == 0x40)
            expected = 0x04;
        EXPECT_EQ(fluid.flag(i), expected) << "particle " << i;
    }
    EXPECT_EQ(deleting.m_handled, (std::vector<std::pair<unsigned long, unsigned long>> { { 0, 3 } }));
}

TEST_F(ColliderBoundaries, ScriptingAndReleaseFromScripting)
{
    prepare({ 0, 0x40 | 0x10 | 0x08, 0, 0x02 | 0x20 }); // x = 0, 0.25, 0.5, 0.75
    HalfSpaceDomain script(SimulationDomainBoundary::scriptFluidVelocity, 0.1f);
    script.setScriptedParticleVelocity(Math::vec3d(2.0, 0.0, -1.0));
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &script);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(fluid.flag(0), 2);
    EXPECT_EQ(velocity(0), Math::vec3f(2.0f, 0.0f, -1.0f));
    EXPECT_EQ(fluid.flag(1), 0x04 | 0x10) << "released: keeps only the release and refinement bits";
    EXPECT_EQ(fluid.flag(2), 0);
    EXPECT_EQ(fluid.flag(3), 0x04);
    EXPECT_EQ(velocity(3), Math::vec3f(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(script.m_handled, (std::vector<std::pair<unsigned long, unsigned long>> { { 1, 0 } }));
}

TEST_F(ColliderBoundaries, RefinementWithoutFinerSolverIsIgnored)
{
    prepare({ 0, 0 });
    HalfSpaceDomain refining(SimulationDomainBoundary::deleteAll, 1.0f);
    refining.setActionToPerform(SimulationDomainBoundary::refine_level1);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &refining);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(fluid.flag(0), 0);
    EXPECT_TRUE(refining.m_handled.empty()) << "refinement domains only act through the fluid's connections";
}

TEST_F(ColliderBoundaries, StepCounterSaturates)
{
    prepare({ 0 });
    collider.updateSimulationBoundaries();
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 1);
    collider.setNumStepsSinceLastSimplification(Collider::kMaxStepsSinceSimplification);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), Collider::kMaxStepsSinceSimplification);
    collider.reset();
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 0);
}

TEST_F(ColliderBoundaries, MissingPositionEndsThePass)
{
    second.particleColumns().removeBuffer(second.particleColumns().findBuffer("Position"));
    collider.subscribeObject(Kind::ObjectParticleFluid, &second);
    try {
        collider.updateSimulationBoundaries();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Buffer Position does not exist!");
    }
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 0) << "nothing after the failing fluid runs";
}

TEST(DomainArbitration, DeletionRecordWinsTiesAndVelocityFollowsTheOtherRecord)
{
    HalfSpaceDomain script(SimulationDomainBoundary::scriptFluidVelocity, 1.0f);
    script.setScriptedParticleVelocity(Math::vec3d(3.0, 0.0, 0.0));
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteAll, 1.0f);
    HalfSpaceDomain outside(SimulationDomainBoundary::deleteAll, -1.0f);
    Math::vec3f v(1.0f, 0.0f, 0.0f);
    const auto [action, index] = SimulationDomainBoundary::handledByBoundaryDomains(
        { &outside, &script, &deleting }, Math::vec3f(0.0f, 0.0f, 0.0f), v);
    EXPECT_EQ(action, SimulationDomainBoundary::deleteParticles);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(v, Math::vec3f(3.0f, 0.0f, 0.0f)) << "the other record's velocity is written even when it loses";

    Math::vec3f u(1.0f, 0.0f, 0.0f);
    EXPECT_EQ(SimulationDomainBoundary::handledByBoundaryDomains({}, Math::vec3f(0.0f, 0.0f, 0.0f), u),
        (std::pair<SimulationDomainBoundary::ActionTypeReturnValue, int>(SimulationDomainBoundary::ignore, -1)));
    EXPECT_TRUE(SimulationDomainBoundary::isDeletedByDomains({ &outside, &deleting }, Math::vec3f(0.0f, 0.0f, 0.0f)));
    EXPECT_FALSE(SimulationDomainBoundary::isDeletedByDomains({}, Math::vec3f(0.0f, 0.0f, 0.0f)));
}

TEST_F(ColliderBoundaries, ConsoleDebugReportsDeletionsOnly)
{
    prepare({ 0, 0, 0 });
    fluid.setObjectName(QStringLiteral("f"));
    fluid.setProperty("consoleDebug", true);
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteFluidParticles, 0.3f);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &deleting);
    MessageCapture capture;
    collider.updateSimulationBoundaries();
    const std::vector<QString> info = capture.texts(QtInfoMsg);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], QStringLiteral("Deleted  2 particles of  \"f\""));
}

// The solids' side: resampling, active cells, rigid-related flags and domain marks on boundary particles.

namespace {

/// A solid that counts its regenerations (the collider's requests while its sampling is dirty).
class CountingRigid : public SphRigid
{
public:
    explicit CountingRigid(bool lazy) { setAllowLazySampling(lazy); }
    void generateBoundaryParticles() override
    {
        ++m_regenerations;
        SphRigid::generateBoundaryParticles();
    }
    RigidParticleSubsampling* cell() const { return getUniformSamplingForLevel(0)->getSubsampling(0); }

    int m_regenerations = 0;
};

using ColliderSolids = ColliderFixture;

} // namespace

TEST_F(ColliderSolids, SubscriptionListensAndResetsTheCells)
{
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->m_isActive = cell->m_neighborsCached = cell->m_positionsConsistent = true;
    ASSERT_TRUE(collider.subscribeObject(Kind::ObjectParticleRigid, &rigid));
    EXPECT_EQ(rigid.resamplingListeners(), std::vector<RigidResamplingListener*> { &collider });
    EXPECT_EQ(cell->m_collider, &collider);
    EXPECT_FALSE(cell->m_isActive || cell->m_neighborsCached || cell->m_positionsConsistent)
        << "cells become active only through a step";

    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    collider.updateNeighbors(0.0, {});
    ASSERT_FALSE(collider.updateRequired());
    rigid.setDirtyParticleSampling(true);
    ASSERT_FALSE(collider.updateRequired()) << "marking alone tells nothing to the collider of a solid not set up";
    ASSERT_TRUE(rigid.regenerateParticles(false));
    EXPECT_TRUE(collider.updateRequired()) << "a resampled solid asks for a rebuild";
    EXPECT_TRUE(collider.activeRigidSamplingsOutdated());

    collider.unsubscribeObject(Kind::ObjectParticleRigid, &rigid);
    EXPECT_TRUE(rigid.resamplingListeners().empty());
}

TEST_F(ColliderSolids, ActiveCellsFollowTheMaskAndLazyOnesComeFirst)
{
    CountingRigid a(false);
    CountingRigid b(true);
    CountingRigid c(false);
    CountingRigid d(true);
    CountingRigid post(false);
    post.increasePostprocessingColliderUseCount();
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    for (SphRigid* solid : { &a, &b, &c, &d, &post })
        collider.subscribeObject(Kind::ObjectParticleRigid, solid);

    ASSERT_TRUE(collider.updateGridForPostprocessing(0.0));
    EXPECT_EQ(collider.activeRigids(), std::vector<SphRigid*> { &post });
    EXPECT_EQ(collider.activeRigidSamplings(), std::vector<RigidParticleSubsampling*> { post.cell() });
    EXPECT_EQ(a.m_regenerations, 0) << "a solid outside the mask is not sampled";
    EXPECT_EQ(post.m_regenerations, 1);
    EXPECT_TRUE(post.cell()->m_isActive);
    EXPECT_FALSE(a.cell()->m_isActive);

    ASSERT_TRUE(collider.updateGridForSimulation(0.0, false));
    EXPECT_EQ(collider.activeRigidSamplings(),
        (std::vector<RigidParticleSubsampling*> { d.cell(), b.cell(), c.cell(), a.cell(), post.cell() }));
    EXPECT_EQ(collider.numLazyActiveRigidSamplings(), 2u);
    EXPECT_TRUE(a.cell()->m_isActive);

    a.setBehavior(Merix::Core::Node::NodeState::inactive);
    a.setDirtyParticleSampling(true);
    collider.updateActiveRigidSamplings(Collider::kSimulationMask);
    EXPECT_EQ(a.m_regenerations, 1) << "regeneration is asked only at the steps of the solid's mask";
    EXPECT_TRUE(a.isParticleSamplingDirty());
    EXPECT_TRUE(a.cell()->m_isActive) << "the lists are kept while nothing asks for a rebuild";
    collider.notifyResampling(&a);
    collider.updateActiveRigidSamplings(Collider::kSimulationMask);
    EXPECT_FALSE(a.cell()->m_isActive);
    EXPECT_EQ(collider.activeRigids().size(), 4u);

    for (SphRigid* solid : { &a, &b, &c, &d, &post })
        collider.unsubscribeObject(Kind::ObjectParticleRigid, solid);
}

TEST_F(ColliderSolids, RigidRelatedFlagsAreOnlySetUntilReset)
{
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    collider.setRigidRelatedFlags(*cell);
    EXPECT_FALSE(collider.rigidFilmActive() || collider.rigidThermalInteraction());
    // The film setter refuses NaN, so a film is a positive value.
    rigid.setFilmMax(0.5);
    rigid.setThermodynamicSystemType(SphRigid::kConstantTemperature);
    collider.setRigidRelatedFlags(*cell);
    EXPECT_TRUE(collider.rigidFilmActive());
    EXPECT_TRUE(collider.rigidThermalInteraction());
    rigid.setFilmMax(0.0);
    rigid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::None);
    collider.setRigidRelatedFlags(*cell);
    EXPECT_TRUE(collider.rigidFilmActive() && collider.rigidThermalInteraction());
    collider.resetRigidRelatedFlags();
    EXPECT_FALSE(collider.rigidFilmActive() || collider.rigidThermalInteraction());
}

TEST_F(ColliderSolids, RelevanceIsTheClearanceOverFourRadii)
{
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->setSamplingRegion(0, AABB(Math::vec3f(0, 0, 0), Math::vec3f(2, 4, 4)), 0.5f); // radius 1.5
    const RigidResamplingListener& listener = collider;
    EXPECT_DOUBLE_EQ(listener.getSamplingRelevanceMetric(*cell), 9999999.0 / 6.0) << "never measured";
    cell->m_nearestExternalDistance = 3.0f;
    EXPECT_DOUBLE_EQ(listener.getSamplingRelevanceMetric(*cell), 0.5);
}

TEST_F(ColliderSolids, MovingDomainsMarkBoundaryParticlesAndReleaseThem)
{
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->particles()->resize(4);
    Math::vec3f* positions = cell->particles()->getTypedBuffer<Math::vec3f>("Position")->typedData();
    unsigned int* ids = cell->particles()->getTypedBuffer<unsigned int>("ID")->typedData();
    for (unsigned i = 0; i < 4; ++i) {
        positions[i] = Math::vec3f(0.25f * static_cast<float>(i), 0.0f, 0.0f);
        ids[i] = 10 + i;
    }
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteRigidParticles, 0.4f);
    HalfSpaceDomain switchedOff(SimulationDomainBoundary::deleteAll, 10.0f);
    switchedOff.setBehavior(Merix::Core::Node::NodeState::inactive);
    rigid.m_dynamicBoundaryDomains = { &deleting, &switchedOff };
    collider.subscribeObject(Kind::ObjectParticleRigid, &rigid);
    collider.updateActiveRigidSamplings(Collider::kSimulationMask);
    cell->m_neighborsCached = cell->m_sortingConsistent = true;

    collider.updateSimulationBoundaries();
    EXPECT_EQ(ids[0], 10u | RigidParticleSubsampling::kDeletedByDomainBit);
    EXPECT_EQ(ids[1], 11u | RigidParticleSubsampling::kDeletedByDomainBit);
    EXPECT_EQ(ids[2], 12u);
    EXPECT_EQ(rigid.m_numDomainDeletedParticles, 2u);
    EXPECT_FALSE(cell->m_neighborsCached);
    EXPECT_FALSE(cell->m_sortingConsistent);

    cell->m_neighborsCached = cell->m_sortingConsistent = true;
    collider.updateSimulationBoundaries();
    EXPECT_TRUE(cell->m_neighborsCached && cell->m_sortingConsistent) << "unchanged marks leave the cell alone";

    rigid.m_dynamicBoundaryDomains.clear();
    collider.updateSimulationBoundaries();
    EXPECT_EQ(ids[0], 10u) << "one more pass after the last domain went clears the marks";
    EXPECT_EQ(ids[1], 11u);
    EXPECT_EQ(rigid.m_numDomainDeletedParticles, 0u);
    collider.unsubscribeObject(Kind::ObjectParticleRigid, &rigid);
}

// Refinement, simplification and the distributed pass.

namespace {

class RefiningSolver : public TestParticleSolver
{
public:
    bool supportsContinuousRefinement() const override { return true; }
};

struct RefinementFixture : testing::Test
{
    RefinementFixture()
    {
        ConnectionSlotInterface::connect(&coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
        coarse.resizeParticlesVector(3, false);
        for (std::size_t i = 0; i < 3; ++i)
            coarse.position(i) = Math::vec3f(0.25f * static_cast<float>(i), 0.0f, 0.0f);
        collider.subscribeObject(Kind::ObjectParticleFluid, &coarse);
    }
    /// A refinement domain on the phase master's input.
    void connectDomain(HalfSpaceDomain& domain)
    {
        ConnectionSlotInterface::connect(&domain.refinementDomainOutputSlot(), &coarse.refinementDomainInputSlot());
    }

    CountingCollider collider;
    RefiningSolver coarse;
    RefiningSolver fine;
    RefiningSolver third;
};

using ColliderRefinement = RefinementFixture;

} // namespace

TEST_F(ColliderRefinement, PhaseMasterDomainsMarkParticlesBelowTheirLevel)
{
    HalfSpaceDomain level1(SimulationDomainBoundary::refine_level1, 0.1f);
    HalfSpaceDomain level2(SimulationDomainBoundary::refine_level2, 0.4f);
    connectDomain(level1);
    connectDomain(level2);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(coarse.flag(0), 0x10);
    EXPECT_EQ(coarse.flag(1), 0x10) << "the level-2 domain refines a level-0 fluid too";
    EXPECT_EQ(coarse.flag(2), 0);
    ASSERT_EQ(level1.m_handled.size(), 1u);
    EXPECT_EQ(level1.m_handled[0], (std::pair<unsigned long, unsigned long>(0, 0)));

    // The finer solver is level 1: only level-2 domains of its phase master act on it.
    fine.m_phaseMaster = &coarse;
    ConnectionSlotInterface::connect(&fine.fluidRefinementOutputSlot(), &third.fluidRefinementInputSlot());
    fine.resizeParticlesVector(1, false);
    collider.subscribeObject(Kind::ObjectParticleFluid, &fine);
    level1.m_handled.clear();
    level2.m_handled.clear();
    collider.updateSimulationBoundaries();
    EXPECT_EQ(level1.m_handled.size(), 1u) << "the coarse fluid only";
    EXPECT_EQ(level2.m_handled.size(), 2u);
    EXPECT_EQ(fine.flag(0), 0x10);

    coarse.m_frameDataDirty = true;
    coarse.flag(0) = 0;
    collider.updateSimulationBoundaries();
    EXPECT_EQ(coarse.flag(0), 0) << "fresh frame data waits for its save";
}

TEST_F(ColliderRefinement, DueSimplificationResetsTheCounterOnlyWhenTheCellsStayed)
{
    coarse.setActualStepsBetweenSimplifications(3);
    collider.setNumStepsSinceLastSimplification(3);
    collider.updateSimulationBoundaries();
    EXPECT_FALSE(collider.simplificationDue()) << "due only beyond the fluid's steps";
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 4);

    coarse.m_positionsConsistent = true;
    collider.updateSimulationBoundaries();
    EXPECT_TRUE(collider.simplificationDue());
    EXPECT_FALSE(coarse.m_positionsConsistent) << "the fluid's trees must be renewed";
    EXPECT_TRUE(collider.updateRequired());
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 4) << "changed cells postpone the refinement";

    collider.setActiveRigidSamplingsChanged(false);
    collider.updateSimulationBoundaries();
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 0);
    collider.clearSimplificationDue();
    collider.updateSimulationBoundaries();
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 1);
}

TEST_F(ColliderBoundaries, DistributedCountsAreSummedOverTheWorkers)
{
    prepare({ 0, 0, 0 });
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteFluidParticles, 0.3f);
    collider.subscribeObject(Kind::ObjectSimulationBoundary, &deleting);
    using Replay = Merix::Test::ReplayMpiBackend;
    Replay::Traffic traffic;
    // Worker 1 scripted 4, deleted 5 and refined 6 particles.
    for (std::uint64_t count : { 4, 5, 6 })
        traffic.inbox[1].push_back(Replay::bytesOf(count));
    {
        Replay::Installed installed(2, 0, &traffic);
        collider.updateSimulationBoundaries();
    }
    ASSERT_EQ(deleting.m_handled.size(), 1u);
    EXPECT_EQ(deleting.m_handled[0], (std::pair<unsigned long, unsigned long>(4, 7)));
    ASSERT_EQ(traffic.sent.size(), 3u) << "one broadcast per counter";
    EXPECT_EQ(traffic.sent[1].bytes, Replay::bytesOf(std::uint64_t { 7 }));
    EXPECT_EQ(traffic.sent[2].bytes, Replay::bytesOf(std::uint64_t { 6 }));
    EXPECT_TRUE(traffic.inbox[1].empty());
}

TEST_F(ColliderRefinement, DistributedRefinementDecisionIsOredOverTheWorkers)
{
    using Replay = Merix::Test::ReplayMpiBackend;
    Replay::Traffic traffic;
    traffic.inbox[1].push_back(Replay::bytesOf(std::uint8_t { 1 }));
    collider.setActiveRigidSamplingsChanged(false);
    collider.setNumStepsSinceLastSimplification(5);
    coarse.setActualStepsBetweenSimplifications(100);
    {
        Replay::Installed installed(2, 0, &traffic);
        collider.updateSimulationBoundaries();
    }
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].bytes, Replay::bytesOf(std::uint8_t { 1 })) << "worker 1 needs refinement";
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 6) << "no simplification was due here";
}

TEST_F(ColliderBoundaries, PassIsTimedAndTheCounterLoggedAsItsBits)
{
    prepare({ 0 });
    auto* steps = collider.registerStatistic<units::dimensionless::scalar, float>(
        StatisticMetaInfo::Identifier("steps", StatisticType::None()), " ");
    collider.setStepsStatistic(steps);
    collider.setNumStepsSinceLastSimplification(6);
    collider.updateSimulationBoundaries();
    ASSERT_EQ(steps->statisticsSnapshot().size(), 1u);
    const float logged = steps->statisticsSnapshot().begin()->second.value().toFloat();
    EXPECT_EQ(std::bit_cast<std::int32_t>(logged), 7);

    const StatisticRegisterItemBase* timing
        = collider.getBaseByIdentifier(StatisticMetaInfo::Identifier("Update Boundary Domains", StatisticType::None()));
    ASSERT_NE(timing, nullptr);
    const auto flags = timing->metaInfos().front()->m_msgTypes;
    EXPECT_TRUE(flags.testFlag(StatisticMetaInfo::MsgGranularTiming));
    EXPECT_FALSE(flags.testFlag(StatisticMetaInfo::MsgAdvanced));
}

TEST_F(ColliderBoundaries, DomainsTurnTheirCountsIntoVolumes)
{
    prepare({ 0, 0, 0 });
    fluid.setSpacing(0.1);
    HalfSpaceDomain deleting(SimulationDomainBoundary::deleteFluidParticles, 0.3f);
    deleting.registerStatistics();
    BoxDomain box(nullptr);
    EXPECT_TRUE(box.setProperty("actionToPerform", QVariant::fromValue(SimulationDomainBoundary::refine_level2)));
    EXPECT_EQ(box.actionToPerform(), SimulationDomainBoundary::refine_level2);
    box.SimulationDomainBoundary::postProcessParticleHandling(&fluid, 0, 0);
    EXPECT_EQ(box.deletedVolume(), 0.0);

    deleting.SimulationDomainBoundary::postProcessParticleHandling(&fluid, 1, 2);
    deleting.SimulationDomainBoundary::postProcessParticleHandling(&fluid, 0, 1);
    EXPECT_NEAR(deleting.deletedVolume(), 3e-3, 1e-12);
    const StatisticRegisterItemBase* perStep
        = deleting.getBaseByIdentifier(StatisticMetaInfo::Identifier("Deleted Volume", StatisticType::None()));
    ASSERT_NE(perStep, nullptr);
    EXPECT_NEAR(perStep->statisticsSnapshot().begin()->second.value().toDouble(), 1e-3, 1e-9);
    const StatisticRegisterItemBase* total
        = deleting.getBaseByIdentifier(StatisticMetaInfo::Identifier("Deleted Volume", StatisticType::Cumulative()));
    ASSERT_NE(total, nullptr);
    EXPECT_NEAR(total->statisticsSnapshot().begin()->second.value().toDouble(), 3e-3, 1e-9);
}
