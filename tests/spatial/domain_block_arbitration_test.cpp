// The block arbitration of the collider's domain pass against the per-particle arbitration it replaces.

#include "core/domains/simulation_domain_boundary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Domain = SimulationDomainBoundary;

namespace {

/// A slab a <= x < b ruled like a volume domain: it acts inside the slab (or outside it with `inside` false), and
/// its verdicts about particles inside the slab have priority 0, the others 1. With `blockForm` it answers blocks
/// through its own loop, otherwise through the base's per-particle one.
class SlabDomain : public Domain
{
public:
    SlabDomain(ActionType action, float a, float b, bool inside, bool blockForm)
        : m_a(a)
        , m_b(b)
        , m_inside(inside)
        , m_blockForm(blockForm)
    {
        setActionToPerform(action);
    }

    bool toBeHandled(const Math::vec3f& position, Math::vec3f&) const override { return within(position) == m_inside; }
    void toBeHandledBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* handled) const override
    {
        if (!m_blockForm) {
            Domain::toBeHandledBlock(positions, velocities, count, handled);
            return;
        }
        for (std::size_t j = 0; j < count; ++j)
            handled[j] = within(positions[j]) == m_inside ? 1 : 0;
    }
    int priority(ActionTypeReturnValue result) const override { return (result == ignore) == m_inside ? 1 : 0; }

private:
    bool within(const Math::vec3f& p) const { return p[0] >= m_a && p[0] < m_b; }

    float m_a;
    float m_b;
    bool m_inside;
    bool m_blockForm;
};

/// A domain acting on particles faster than 1 with the given priorities of acting and of ignoring.
class SpeedDomain : public Domain
{
public:
    SpeedDomain(ActionType action, int acting, int ignoring)
        : m_acting(acting)
        , m_ignoring(ignoring)
    {
        setActionToPerform(action);
    }

    bool toBeHandled(const Math::vec3f&, Math::vec3f& velocity) const override
    {
        return velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2] > 1.0f;
    }
    int priority(ActionTypeReturnValue result) const override { return result == ignore ? m_ignoring : m_acting; }

private:
    int m_acting;
    int m_ignoring;
};

} // namespace

TEST(DomainBlockArbitration, AgreesWithTheParticleArbitration)
{
    // Simulation box and kill box; two outside-region boxes; velocity box inside a simulation box against a
    // speed deletion; refinement and scripting with priorities far from 0 and 1, answering per particle.
    SlabDomain simulationBox(Domain::deleteAll, 0.1f, 0.9f, false, true);
    SlabDomain killBox(Domain::deleteAll, 0.3f, 0.5f, true, false);
    SlabDomain outsideA(Domain::deleteFluidParticles, 0.0f, 0.4f, false, true);
    SlabDomain outsideB(Domain::deleteFluidParticles, 0.6f, 1.0f, false, false);
    SlabDomain velocityBox(Domain::scriptFluidVelocity, 0.4f, 0.7f, true, true);
    velocityBox.setScriptedParticleVelocity(Math::vec3d(1.5, 0.0, -2.0));
    SlabDomain secondVelocityBox(Domain::scriptFluidVelocity, 0.5f, 0.8f, true, false);
    secondVelocityBox.setScriptedParticleVelocity(Math::vec3d(0.0, 4.0, 0.0));
    SpeedDomain speedLimit(Domain::deleteFluidParticles, 0, 1);
    SpeedDomain refineFast(Domain::refine_level1, -7, 1000000);
    SpeedDomain scriptFast(Domain::scriptFluidVelocity, -7, 3);
    scriptFast.setScriptedParticleVelocity(Math::vec3d(-1.0, 0.0, 0.0));

    const std::vector<std::pair<std::string, std::vector<Domain*>>> cases {
        { "none", {} },
        { "simulation and kill box", { &simulationBox, &killBox } },
        { "two outside boxes", { &outsideA, &outsideB } },
        { "velocity boxes in a simulation box", { &simulationBox, &velocityBox, &secondVelocityBox } },
        { "speed limit and velocity box", { &velocityBox, &speedLimit } },
        { "odd priorities", { &refineFast, &killBox, &scriptFast, &velocityBox, &speedLimit } },
    };

    // More than two blocks, the last one partial; speeds on both sides of 1.
    constexpr std::size_t n = 2 * Domain::kBlockSize + 77;
    std::mt19937 random(20261218);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Math::vec3f> positions(n);
    std::vector<Math::vec3f> velocities(n);
    for (std::size_t i = 0; i < n; ++i) {
        positions[i] = Math::vec3f(unit(random), unit(random), unit(random));
        velocities[i] = Math::vec3f(1.2f * unit(random), 0.5f * unit(random), 0.0f);
    }

    Domain::BlockArbitration::Block block;
    for (const auto& [name, domains] : cases) {
        const Domain::BlockArbitration arbitration(domains);
        for (std::size_t first = 0; first < n; first += Domain::kBlockSize) {
            const std::size_t count = std::min(Domain::kBlockSize, n - first);
            const bool acts = arbitration.handle(positions.data() + first, velocities.data() + first, count, block);
            bool anyActs = false;
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t i = first + j;
                Math::vec3f v = velocities[i];
                const auto [result, winner] = Domain::handledByBoundaryDomains(domains, positions[i], v);
                ASSERT_EQ(block.results[j], result) << name << ", particle " << i;
                anyActs = anyActs || result != Domain::ignore;
                if (result != Domain::ignore) {
                    EXPECT_EQ(block.winners[j], winner) << name << ", particle " << i;
                }
                if (result == Domain::scriptVelocity) {
                    EXPECT_EQ(block.scriptedVelocities[j], v) << name << ", particle " << i;
                }
            }
            EXPECT_EQ(acts, anyActs) << name << ", block at " << first;
        }
    }
}

TEST(DomainBlockArbitration, BaseBlockVerdictFollowsTheAction)
{
    // Each action's verdict about a handled particle; an unhandled one is ignored and keeps its velocity entry.
    const std::array<std::pair<Domain::ActionType, Domain::ActionTypeReturnValue>, 5> cases { {
        { Domain::deleteFluidParticles, Domain::deleteParticles },
        { Domain::deleteAll, Domain::deleteParticles },
        { Domain::scriptFluidVelocity, Domain::scriptVelocity },
        { Domain::refine_level1, Domain::refine },
        { Domain::refine_level2, Domain::refine },
    } };
    const std::array<Math::vec3f, 2> positions { Math::vec3f(0.2f, 0.0f, 0.0f), Math::vec3f(0.8f, 0.0f, 0.0f) };
    const std::array<Math::vec3f, 2> velocities { Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(0.0f, 0.0f, 0.0f) };
    for (const auto& [action, verdict] : cases) {
        SlabDomain domain(action, 0.0f, 0.5f, true, true);
        domain.setScriptedParticleVelocity(Math::vec3d(1.5, 0.0, -2.0));
        std::array<std::uint8_t, 2> results { 0, 0 };
        std::array<Math::vec3f, 2> scripted { Math::vec3f(9.0f, 9.0f, 9.0f), Math::vec3f(9.0f, 9.0f, 9.0f) };
        domain.handledByBoundaryDomainBlock(positions.data(), velocities.data(), 2, results.data(), scripted.data());
        EXPECT_EQ(results[0], verdict) << action;
        EXPECT_EQ(results[1], Domain::ignore) << action;
        const Math::vec3f expected
            = verdict == Domain::scriptVelocity ? Math::vec3f(1.5f, 0.0f, -2.0f) : Math::vec3f(9.0f, 9.0f, 9.0f);
        EXPECT_EQ(scripted[0], expected) << action;
        EXPECT_EQ(scripted[1], Math::vec3f(9.0f, 9.0f, 9.0f)) << action;
    }
}
