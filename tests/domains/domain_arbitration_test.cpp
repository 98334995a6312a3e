// One verdict per particle from a list of domains: the two records of the arbitration, the deletion-only test of
// the solids, and the base's settings, statistics and frame loading.

#include "core/domains/maximum_velocity_condition.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/scene/merix_core.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/dirty_flag.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::MaximumVelocityCondition;
using Core::SimulationDomainBoundary;
using Domain = SimulationDomainBoundary;
using Math::vec3f;

/// A closed volume (a ball) acting inside or outside itself, with the volume rule of priorities: a verdict about a
/// particle inside the ball has priority 0, one about a particle outside it priority 1.
class BallDomain : public SimulationDomainBoundary
{
public:
    BallDomain(const vec3f& centre, float radius, bool inside, ActionType action)
        : m_centre(centre)
        , m_radius(radius)
        , m_inside(inside)
    {
        setActionToPerform(action);
    }

    bool toBeHandled(const vec3f& position, vec3f&) const override { return contains(position) == m_inside; }
    int priority(ActionTypeReturnValue result) const override { return (result == ignore) == m_inside ? 1 : 0; }

private:
    bool contains(const vec3f& p) const { return (p - m_centre).squaredLength() <= m_radius * m_radius; }

    vec3f m_centre;
    float m_radius;
    bool m_inside;
};

/// The domains of the cases, by letter.
struct Domains
{
    // S: simulation ball (radius 10, acts outside, deletes all).
    BallDomain simulation { vec3f(0.0f, 0.0f, 0.0f), 10.0f, false, Domain::deleteAll };
    // K: kill ball inside S.
    BallDomain kill { vec3f(5.0f, 0.0f, 0.0f), 1.0f, true, Domain::deleteAll };
    // O: a second outside-acting ball, overlapping S.
    BallDomain secondSimulation { vec3f(15.0f, 0.0f, 0.0f), 10.0f, false, Domain::deleteFluidParticles };
    // V: velocity ball inside S.
    BallDomain velocity { vec3f(-5.0f, 0.0f, 0.0f), 1.0f, true, Domain::scriptFluidVelocity };
    // D: a second kill ball at K's place.
    BallDomain secondKill { vec3f(5.0f, 0.0f, 0.0f), 1.0f, true, Domain::deleteFluidParticles };
    // R: a refinement ball inside S.
    BallDomain refinement { vec3f(0.0f, 5.0f, 0.0f), 1.0f, true, Domain::refine_level1 };
    // W: a velocity ball acting outside itself, about the origin.
    BallDomain outsideVelocity { vec3f(0.0f, 0.0f, 0.0f), 10.0f, false, Domain::scriptFluidVelocity };
    // M: maximum-velocity condition (40 m/s).
    MaximumVelocityCondition maximum;

    Domains()
    {
        velocity.setScriptedParticleVelocity(Math::vec3d(1.5, 0.0, -2.0));
        outsideVelocity.setScriptedParticleVelocity(Math::vec3d(1.5, 0.0, -2.0));
    }

    std::vector<Domain*> list(const std::string& letters)
    {
        std::vector<Domain*> domains;
        for (const char letter : letters)
            switch (letter) {
            case 'S':
                domains.push_back(&simulation);
                break;
            case 'K':
                domains.push_back(&kill);
                break;
            case 'O':
                domains.push_back(&secondSimulation);
                break;
            case 'V':
                domains.push_back(&velocity);
                break;
            case 'D':
                domains.push_back(&secondKill);
                break;
            case 'R':
                domains.push_back(&refinement);
                break;
            case 'W':
                domains.push_back(&outsideVelocity);
                break;
            case 'M':
                domains.push_back(&maximum);
                break;
            default:
                ADD_FAILURE() << letter;
            }
        return domains;
    }
};

const vec3f kAtKill(5.0f, 0.0f, 0.0f);
const vec3f kAtVelocity(-5.0f, 0.0f, 0.0f);
const vec3f kAtRefinement(0.0f, 5.0f, 0.0f);
const vec3f kInSimulationOnly(0.0f, -5.0f, 0.0f);
const vec3f kOutside(0.0f, 50.0f, 0.0f);
const vec3f kInSecondOnly(22.0f, 0.0f, 0.0f);
const vec3f kSlow(1.0f, 2.0f, 3.0f);
const vec3f kFast(40.01f, 0.0f, 0.0f);
const vec3f kScripted(1.5f, 0.0f, -2.0f);

TEST(DomainArbitration, PicksOneVerdictAndItsDomain)
{
    struct Case
    {
        const char* what;
        const char* domains;
        vec3f position;
        vec3f velocity;
        Domain::ActionTypeReturnValue result;
        int index;
        vec3f velocityAfter;
        bool deletedForSolids;
    };
    const Case cases[] = {
        { "empty list", "", kAtKill, kSlow, Domain::ignore, -1, kSlow, false },
        { "kill ball in simulation ball: inside both", "SK", kAtKill, kSlow, Domain::deleteParticles, 1, kSlow, true },
        { "kill ball listed first", "KS", kAtKill, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "simulation ball only: the inside ignore wins", "SK", kInSimulationOnly, kSlow, Domain::ignore, 0, kSlow,
            false },
        { "outside both", "SK", kOutside, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "two outside balls: inside the second only", "SO", kInSecondOnly, kSlow, Domain::ignore, 1, kSlow, false },
        { "two outside balls: inside the first only", "SO", kInSimulationOnly, kSlow, Domain::ignore, 0, kSlow, false },
        { "two outside balls: outside both", "SO", kOutside, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "velocity ball in simulation ball", "SV", kAtVelocity, kSlow, Domain::scriptVelocity, 1, kScripted, false },
        { "velocity ball, particle elsewhere", "SV", kInSimulationOnly, kSlow, Domain::ignore, 0, kSlow, false },
        { "too fast in the velocity ball: deleted, velocity scripted", "SVM", kAtVelocity, kFast,
            Domain::deleteParticles, 2, kScripted, false },
        { "too fast, condition first", "MSV", kAtVelocity, kFast, Domain::deleteParticles, 0, kScripted, false },
        { "too fast in the simulation ball", "SM", kInSimulationOnly, kFast, Domain::deleteParticles, 1, kFast, false },
        { "slow: the condition changes nothing", "SM", kInSimulationOnly, kSlow, Domain::ignore, 0, kSlow, false },
        { "equal deletions: the earlier domain", "KD", kAtKill, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "equal deletions, other order", "DK", kAtKill, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "both records ignore: the deletion record's index", "VS", kInSimulationOnly, kSlow, Domain::ignore, 1, kSlow,
            false },
        { "refinement ball in simulation ball", "SR", kAtRefinement, kSlow, Domain::refine, 1, kSlow, false },
        { "a refinement ignore of priority 1 never counts", "RS", kOutside, kSlow, Domain::deleteParticles, 1, kSlow,
            true },
        // A single domain decides alone.
        { "alone: an outside ball's inside ignore takes the deletion record", "S", kInSimulationOnly, kSlow,
            Domain::ignore, 0, kSlow, false },
        { "alone: outside the outside ball", "S", kOutside, kSlow, Domain::deleteParticles, 0, kSlow, true },
        { "alone: in the velocity ball", "V", kAtVelocity, kSlow, Domain::scriptVelocity, 0, kScripted, false },
        { "alone: a velocity ignore of priority 1 keeps no record", "V", kInSimulationOnly, kSlow, Domain::ignore, -1,
            kSlow, false },
        { "alone: an outside velocity ball's inside ignore loses the tie to the deletion record", "W",
            kInSimulationOnly, kSlow, Domain::ignore, -1, kSlow, false },
        { "alone: outside the outside velocity ball", "W", kOutside, kSlow, Domain::scriptVelocity, 0, kScripted,
            false },
        { "alone: in the refinement ball", "R", kAtRefinement, kSlow, Domain::refine, 0, kSlow, false },
        { "alone: too fast", "M", kInSimulationOnly, kFast, Domain::deleteParticles, 0, kFast, false },
        { "alone: slow", "M", kInSimulationOnly, kSlow, Domain::ignore, -1, kSlow, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Domains all;
        const std::vector<Domain*> domains = all.list(c.domains);
        vec3f velocity = c.velocity;
        const auto [result, index] = Domain::handledByBoundaryDomains(domains, c.position, velocity);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(velocity, c.velocityAfter);
        EXPECT_EQ(Domain::isDeletedByDomains(domains, c.position), c.deletedForSolids);

        // The collider's block pass must agree with the single query.
        const Domain::BlockArbitration arbitration(domains);
        auto block = std::make_unique<Domain::BlockArbitration::Block>();
        arbitration.handle(&c.position, &c.velocity, 1, *block);
        EXPECT_EQ(block->results[0], static_cast<std::uint8_t>(c.result));
        EXPECT_EQ(block->winners[0], c.index);
        if (c.result == Domain::scriptVelocity) {
            EXPECT_EQ(block->scriptedVelocities[0], c.velocityAfter);
        }
    }
}

TEST(DomainArbitration, WholeBlocksAgreeWithTheSingleQueryParticleByParticle)
{
    // Particles along a line through every ball, slow and fast in turn, in one full block and one partial block:
    // each particle's verdict, winner and scripted velocity must be those of the single query, whichever
    // particles of the block share a verdict.
    constexpr std::size_t kBlock = Domain::kBlockSize;
    constexpr std::size_t kParticles = kBlock + 45;
    std::vector<vec3f> positions(kParticles);
    std::vector<vec3f> velocities(kParticles);
    for (std::size_t i = 0; i < kParticles; ++i) {
        const float s = -30.0f + 60.0f * static_cast<float>(i) / static_cast<float>(kParticles);
        positions[i] = vec3f(s, i % 3 == 0 ? 0.0f : 0.3f * s, 0.0f);
        velocities[i] = i % 4 == 1 ? kFast : kSlow;
    }
    for (const char* letters : { "S", "V", "W", "R", "M", "K", "SK", "SV", "SVM", "RS", "VS" }) {
        SCOPED_TRACE(letters);
        Domains all;
        const std::vector<Domain*> domains = all.list(letters);
        const Domain::BlockArbitration arbitration(domains);
        auto block = std::make_unique<Domain::BlockArbitration::Block>();
        for (std::size_t first = 0; first < kParticles; first += kBlock) {
            const std::size_t count = std::min(kBlock, kParticles - first);
            const bool acts = arbitration.handle(positions.data() + first, velocities.data() + first, count, *block);
            bool anyActs = false;
            for (std::size_t j = 0; j < count; ++j) {
                vec3f velocity = velocities[first + j];
                const auto [result, index] = Domain::handledByBoundaryDomains(domains, positions[first + j], velocity);
                ASSERT_EQ(block->results[j], static_cast<std::uint8_t>(result)) << first + j;
                ASSERT_EQ(block->winners[j], index) << first + j;
                if (result == Domain::scriptVelocity) {
                    ASSERT_EQ(block->scriptedVelocities[j], velocity) << first + j;
                }
                anyActs = anyActs || result != Domain::ignore;
            }
            EXPECT_EQ(acts, anyActs);
        }
    }
}

TEST(DomainArbitration, ALowerPriorityVerdictVetoesASolidDeletion)
{
    Domains all;
    // Inside the simulation ball (priority-0 ignore) a priority-1 deletion of the second outside ball is vetoed.
    EXPECT_FALSE(Domain::isDeletedByDomains(all.list("OS"), kInSimulationOnly));
    // An inside refinement verdict vetoes as well: there are not two records here.
    BallDomain outsideRefinement(vec3f(0.0f, 5.0f, 0.0f), 1.0f, false, Domain::deleteAll);
    EXPECT_TRUE(Domain::isDeletedByDomains({ &outsideRefinement }, kOutside));
    EXPECT_FALSE(Domain::isDeletedByDomains({ &outsideRefinement, &all.refinement }, kAtRefinement));
    EXPECT_FALSE(Domain::isDeletedByDomains({ &all.refinement, &all.kill }, kAtRefinement));
    // The solids' test has no velocity: the condition never deletes.
    EXPECT_FALSE(Domain::isDeletedByDomains(all.list("M"), kOutside));
}

TEST(DomainBase, ActionsSayWhomTheyHandle)
{
    struct Case
    {
        Domain::ActionType action;
        bool fluids;
        bool rigids;
        Domain::ActionTypeReturnValue verdict;
    };
    for (const Case& c : { Case { Domain::deleteFluidParticles, true, false, Domain::deleteParticles },
             Case { Domain::deleteRigidParticles, false, true, Domain::deleteParticles },
             Case { Domain::deleteAll, true, true, Domain::deleteParticles },
             Case { Domain::scriptFluidVelocity, true, false, Domain::scriptVelocity },
             Case { Domain::refine_level1, true, false, Domain::refine },
             Case { Domain::refine_level2, true, true, Domain::refine } }) {
        SCOPED_TRACE(static_cast<int>(c.action));
        BallDomain ball(vec3f(0.0f, 0.0f, 0.0f), 1.0f, true, c.action);
        EXPECT_EQ(ball.handlesFluids(), c.fluids);
        EXPECT_EQ(ball.handlesRigids(), c.rigids);
        vec3f velocity = kSlow;
        EXPECT_EQ(ball.handledByBoundaryDomain(vec3f(0.0f, 0.0f, 0.0f), velocity), c.verdict);
        EXPECT_EQ(velocity, c.verdict == Domain::scriptVelocity ? vec3f(0.0f, 0.0f, 0.0f) : kSlow);
        velocity = kSlow;
        EXPECT_EQ(ball.handledByBoundaryDomain(kOutside, velocity), Domain::ignore);
        EXPECT_EQ(velocity, kSlow);
    }
}

TEST(DomainBase, ScriptedVelocityIsInWorldAxes)
{
    Core::MerixCore::registerCustomQVariantTypes();
    BallDomain ball(vec3f(0.0f, 0.0f, 0.0f), 1.0f, true, Domain::scriptFluidVelocity);
    ball.setOrientation(Math::eulerd(90.0, 45.0, 0.0));
    ASSERT_TRUE(ball.setProperty("scriptedParticleVelocity", QVariant::fromValue(Math::vec3d(1.5, 0.0, -2.0))));
    vec3f velocity = kSlow;
    EXPECT_EQ(ball.handledByBoundaryDomain(vec3f(0.0f, 0.0f, 0.0f), velocity), Domain::scriptVelocity);
    EXPECT_EQ(velocity, kScripted);
    // The component properties write one component each.
    EXPECT_TRUE(ball.setProperty("scriptedParticleVelocityY", 3.0));
    EXPECT_TRUE(ball.setProperty("scriptedParticleVelocityZ", 0.25));
    EXPECT_EQ(ball.scriptedParticleVelocity(), Math::vec3d(1.5, 3.0, 0.25));
}

TEST(DomainBase, SettingsAndGroups)
{
    Core::MerixCore::registerCustomQVariantTypes();
    BallDomain ball(vec3f(0.0f, 0.0f, 0.0f), 1.0f, true, Domain::deleteAll);
    EXPECT_EQ(ball.color(), Core::Color32(202, 47, 33, 255));
    EXPECT_EQ(ball.deletionDomainOutputSlot().getTypeName(), QStringLiteral("DeletionDomain"));
    EXPECT_EQ(ball.refinementDomainOutputSlot().getTypeName(), QStringLiteral("RefinementDomain"));
    EXPECT_EQ(ball.deletionDomainOutputSlot().numAllowedConnections(), -1);
    EXPECT_EQ(ball.refinementDomainOutputSlot().numAllowedConnections(), -1);
    ball.initializeProperties();
    const Core::PropertyMetaInfo* action = ball.propertyMetaInfo(QStringLiteral("actionToPerform"));
    ASSERT_NE(action, nullptr);
    EXPECT_FALSE(action->m_Keyable);
    const Core::PropertyMetaInfo* velocity = ball.propertyMetaInfo(QStringLiteral("scriptedParticleVelocity"));
    ASSERT_NE(velocity, nullptr);
    EXPECT_TRUE(velocity->m_Keyable);
    EXPECT_EQ(ball.propertyGroups().value(QStringLiteral("Condition")).parent, QStringLiteral("General"));
    EXPECT_EQ(ball.propertyGroups().value(QStringLiteral("Velocity Condition")).parent, QStringLiteral("Condition"));

    const QString group = QStringLiteral("Velocity Condition");
    EXPECT_FALSE(ball.isPropertyGroupEnabled(group));
    ASSERT_TRUE(ball.setProperty("actionToPerform", QVariant::fromValue(Domain::scriptFluidVelocity)));
    EXPECT_TRUE(ball.isPropertyGroupEnabled(group));
    ball.setActionToPerform(Domain::refine_level2);
    EXPECT_FALSE(ball.isPropertyGroupEnabled(group));
}

TEST(DomainBase, ActionAndBehaviourRaiseTheChangeFlag)
{
    BallDomain ball(vec3f(0.0f, 0.0f, 0.0f), 1.0f, true, Domain::deleteAll);
    auto observer = std::make_shared<Core::DirtyFlag::Observer>();
    ball.dirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    ball.setBehavior(ball.behavior());
    EXPECT_TRUE(observer->m_Dirty) << "an unchanged behaviour counts too";
    observer->m_Dirty = false;
    ball.setActionToPerform(Domain::deleteAll);
    EXPECT_TRUE(observer->m_Dirty);
}

struct DomainVolumes : testing::Test
{
    DomainVolumes()
    {
        fluid.setSpacing(0.1);
        ball.registerStatistics();
    }

    double logged(const char* name, const Core::StatisticTypeInfoInterface& type)
    {
        const Core::StatisticRegisterItemBase* item
            = ball.getBaseByIdentifier(Core::StatisticMetaInfo::Identifier(name, type));
        EXPECT_NE(item, nullptr) << name;
        return item ? item->statisticsSnapshot().begin()->second.value().toDouble() : -1.0;
    }

    TestParticleSolver fluid;
    BallDomain ball { vec3f(0.0f, 0.0f, 0.0f), 1.0f, true, Domain::deleteAll };
};

TEST_F(DomainVolumes, CountsBecomeVolumesAlsoWhenZero)
{
    ball.postProcessParticleHandling(&fluid, 3, 2);
    EXPECT_NEAR(logged("Scripted Volume", Core::StatisticType::None()), 3e-3, 1e-9);
    ball.postProcessParticleHandling(&fluid, 0, 0);
    EXPECT_EQ(logged("Deleted Volume", Core::StatisticType::None()), 0.0);
    EXPECT_EQ(logged("Scripted Volume", Core::StatisticType::None()), 0.0);
    EXPECT_NEAR(logged("Deleted Volume", Core::StatisticType::Cumulative()), 2e-3, 1e-9);
    EXPECT_NEAR(ball.deletedVolume(), 2e-3, 1e-12);
}

TEST_F(DomainVolumes, FramesReloadTheTotalOnlyOutsideARun)
{
    ball.postProcessParticleHandling(&fluid, 0, 5);
    Core::SceneState state;
    state.m_time = 1.0;
    state.m_isSimulating = true;
    ball.setOsdChanged(false);
    ball.loadFrameData(state);
    EXPECT_NEAR(ball.deletedVolume(), 5e-3, 1e-12) << "a running simulation keeps its own total";
    EXPECT_FALSE(ball.isOsdChanged());

    // Nothing is recorded: revisiting a frame reads 0.
    state.m_isSimulating = false;
    ball.loadFrameData(state);
    EXPECT_EQ(ball.deletedVolume(), 0.0);
    EXPECT_TRUE(ball.isOsdChanged());

    ball.postProcessParticleHandling(&fluid, 0, 5);
    ball.reset();
    EXPECT_EQ(ball.deletedVolume(), 0.0);
}

TEST_F(DomainVolumes, RevisitedFramesReadTheRecordedTotal)
{
    // A run records the total 1e-3 at t = 1 and 3e-3 at t = 2.
    Core::SceneState state;
    state.m_isSimulating = true;
    for (const auto& [time, deleted] : { std::pair { 1.0, 1ul }, std::pair { 2.0, 2ul } }) {
        state.m_time = time;
        ball.postProcessParticleHandling(&fluid, 0, deleted);
        ball.setStatisticsChanged();
        ball.updateStatisticsHistory(state);
    }
    state.m_isSimulating = false;
    struct Case
    {
        double time;
        double total;
    };
    for (const Case& c :
        { Case { 0.5, 0.0 }, Case { 1.0, 1e-3 }, Case { 1.5, 2e-3 }, Case { 2.0, 3e-3 }, Case { 7.0, 3e-3 } }) {
        state.m_time = c.time;
        ball.loadFrameData(state);
        EXPECT_NEAR(ball.deletedVolume(), c.total, 1e-9) << "t = " << c.time;
    }
}

} // namespace
} // namespace Merix::Test
