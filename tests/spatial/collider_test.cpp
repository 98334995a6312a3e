#include "common/message_capture.h"
#include "core/domains/box_domain.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/collider.h"
#include "core/spatial/particle_neighbors.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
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
