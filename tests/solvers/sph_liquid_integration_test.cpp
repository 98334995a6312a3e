// The liquid's semi-implicit Euler step: the velocity pass with its CFL and high-pressure rules, the position pass,
// the per-particle hooks, and the time step a liquid allows.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/liquid_integration_groups.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;

namespace {

constexpr float kFarPosition = 9999999.0f;
constexpr double kLargestDouble = std::numeric_limits<double>::max();

/// A liquid whose particles the test places: spacing 0.01, CFL and violation number 1, no boundary gap.
class StepLiquid : public SphLiquidSolver
{
public:
    StepLiquid()
    {
        setObjectName(QStringLiteral("StepLiquid"));
        setSpacing(0.01);
        setCfl(1.0);
        setCflViolationNumber(1.0);
        setNoBoundaryGap(false);
        setMaxTimestep(0.01);
        addSimulationBuffers();
    }

    /// n particles at rest at the origin, IDs 100 + i, "Flags" 0.
    void resize(std::size_t n)
    {
        resizeParticlesVector(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            m_ids[i] = static_cast<unsigned int>(100 + i);
            m_flags[i] = 0;
            m_positions[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_velocities[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_accelerations[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_pressures[i] = 0.0f;
        }
    }
    vec3f& position(std::size_t i) { return m_positions[i]; }
    vec3f& velocity(std::size_t i) { return m_velocities[i]; }
    vec3f& acceleration(std::size_t i) { return m_accelerations[i]; }
    float& pressure(std::size_t i) { return m_pressures[i]; }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    void setRemoteCopy(bool remote) { m_isMpiRemoteObject = remote; }
    void setHighPressureAction(HighPressureAction action)
    {
        setProperty("highPressureAction", QVariant::fromValue(action));
    }
    void setFixedTimestep(double dt) { setProperty("fixedTimestep", dt); }
    void setApplyPositionIntegration(bool on) { setProperty("applyPositionIntegration", on); }
    /// Marks particle i as having boundary particles among its neighbours.
    void setRigidNeighbors(std::size_t i)
    {
        resizeNeighborLists(getNumParticles());
        m_ownNeighbors[i].m_flags = NeighborIndices::ExternalRigid;
    }
    /// Lists the first particle of `cell` as particle i's neighbour, as the collider does.
    void listSolidCell(std::size_t i, RigidParticleSubsampling* cell)
    {
        resizeNeighborLists(getNumParticles());
        m_externalNeighbors[i].openGroup(cell, true);
        m_externalNeighbors[i].append(0);
        m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
    }
    /// Lists every sample of `cells` within `radius` of particle i as its neighbours, as the collider does, and
    /// marks its contact with a solid boundary.
    void listSamples(std::size_t i, const std::vector<RigidParticleSubsampling*>& cells, float radius)
    {
        resizeNeighborLists(getNumParticles());
        for (RigidParticleSubsampling* cell : cells) {
            m_externalNeighbors[i].openGroup(cell, true);
            const vec3f* x = cell->positionRef().data();
            for (std::size_t k = 0; k < cell->particlesConst()->numItems(); ++k)
                if ((x[k] - m_positions[i]).length() < radius)
                    m_externalNeighbors[i].append(static_cast<std::uint32_t>(k));
        }
        m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
        m_flags[i] |= 0x20;
    }
    /// Lists the first particle of another liquid as particle i's neighbour (a fluid group).
    void listLiquid(std::size_t i, const ParticleColliderInterface* other)
    {
        resizeNeighborLists(getNumParticles());
        m_externalNeighbors[i].openGroup(other, false);
        m_externalNeighbors[i].append(0);
        m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
    }
    void enableTemperatureColumns()
    {
        for (const char* name : { "temperature", "temperature_change" })
            m_particles.setBufferEnabled(m_particles.findBuffer(name), true);
    }
    float* temperatures() { return m_thermoSolver->temperatures().data(); }
    float* temperatureChanges() { return m_thermoSolver->temperatureChanges().data(); }
    ThermoSolverFluid& thermo() { return *thermoSolverFluid(); }

    /// One velocity pass (and, with `move`, one position pass) at time step dt.
    void step(double dt, bool move = false)
    {
        ParticleWorldState state;
        state.m_timestep = dt;
        if (auto list = integrateVelocities(state))
            list->execute();
        if (!move)
            return;
        if (auto list = integratePositions(state))
            list->execute();
    }
};

/// The same liquid with both per-particle hooks replaced: it counts the calls.
class HookedLiquid : public StepLiquid
{
public:
    void integratedVelocityCallback(std::size_t i, double dt) override
    {
        velocityCalls.fetch_add(1);
        lastDt = dt;
        hookedVelocity = velocity(i);
    }
    void integrateParticlePosition(std::size_t i, double dt) override
    {
        positionCalls.fetch_add(1);
        position(i) += vec3f(1.0f, 0.0f, 0.0f) * static_cast<float>(dt);
    }

    std::atomic<int> velocityCalls { 0 };
    std::atomic<int> positionCalls { 0 };
    double lastDt = 0.0;
    vec3f hookedVelocity;
};

/// Counts the velocity hook's calls per particle (each particle is stepped by one thread).
class CountingLiquid : public StepLiquid
{
public:
    void integratedVelocityCallback(std::size_t i, double) override { ++calls[i]; }

    std::vector<int> calls;
};

class LimitedLiquid : public StepLiquid
{
public:
    double computeMaxMiscTimestep() const override { return miscLimit; }
    double miscLimit = kLargestDouble;
};

float loggedValue(const StatisticRegisterItemBase* item)
{
    const auto& snapshot = item->statisticsSnapshot();
    const auto found = snapshot.find(item->displayNames().front());
    if (found == snapshot.end()) {
        ADD_FAILURE() << "nothing logged to " << item->displayNames().front();
        return std::numeric_limits<float>::quiet_NaN();
    }
    return found->second.value().toFloat();
}

bool anythingLogged(const StatisticRegisterItemBase* item)
{
    return !item->statisticsSnapshot().empty();
}

/// v + a·dt with the product formed in double precision and rounded to float.
float stepped(float v, float a, double dt)
{
    return v + static_cast<float>(static_cast<double>(a) * dt);
}

/// Random columns in groups of 16 particles, most groups plain and some with one particle the per-particle rules
/// must see: deleted or prescribed flags, pressures at and above the limit (and NaN), components beyond the CFL
/// bound, NaN and infinite components. Flags with bit 0x01 among others (0x21) and other bits are plain.
struct MixedColumns
{
    explicit MixedColumns(std::size_t count, unsigned seed = 7)
        : flags(count, 0)
        , pressures(count, 0.0f)
        , positions(count)
        , velocities(count)
        , accelerations(count)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        const std::uint8_t plainFlags[] = { 0x00, 0x00, 0x00, 0x20, 0x04, 0x21, 0x08, 0x80 };
        const std::uint8_t specialFlags[] = { 0x01, 0x02, 0x40, 0x62 };
        const float specialPressures[]
            = { 1e10f, 1.0001e10f, std::numeric_limits<float>::quiet_NaN(), std::nextafter(1e10f, 2e10f) };
        const float inf = std::numeric_limits<float>::infinity();
        const vec3f specialVelocities[] = { vec3f(0.9f, 0.0f, 0.0f), vec3f(-0.6f, 0.5f, -0.4f),
            vec3f(std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.0f), vec3f(0.0f, -inf, 0.0f),
            vec3f(0.0f, 0.0f, 3.0f) };
        for (std::size_t i = 0; i < count; ++i) {
            flags[i] = plainFlags[random() % 8];
            pressures[i] = 1e5f * (unit(random) + 1.0f);
            positions[i] = vec3f(unit(random), unit(random), unit(random));
            // Slow groups stay below the CFL bound; the others are mostly near it.
            const float scale = (i / LiquidIntegration::kGroup) % 3 == 0 ? 0.1f : 0.35f;
            velocities[i] = vec3f(unit(random), unit(random), unit(random)) * scale;
            accelerations[i] = vec3f(unit(random), unit(random), unit(random)) * 5.0f;
            if (random() % 40 == 0)
                flags[i] = specialFlags[random() % 4];
            if (random() % 40 == 0)
                pressures[i] = specialPressures[random() % 4];
            if (random() % 30 == 0)
                velocities[i] = specialVelocities[random() % 5];
        }
    }

    std::vector<std::uint8_t> flags;
    std::vector<float> pressures;
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<vec3f> accelerations;
};

/// The velocity pass of one particle as the liquid layer defines it, for comparison with the vector loops.
struct ParticleRule
{
    double dt = 0.01;
    double allowed = 0.0;
    double allowedAtBoundary = 0.0;
    ParticleSolver::CFLViolationHandling handling = ParticleSolver::DeleteParticles;
    bool deleteHighPressure = true;
    bool noBoundaryGap = true;

    /// Steps particle i of `c` in place; returns the deletion criterion, or -1, and whether it was integrated.
    std::pair<int, bool> apply(MixedColumns& c, std::size_t i) const
    {
        const std::uint8_t flag = c.flags[i];
        if (flag == 1 || (flag & 0x42) != 0)
            return { -1, false };
        if (deleteHighPressure && static_cast<double>(c.pressures[i]) > 1e10) {
            c.flags[i] = 1;
            c.positions[i] = vec3f(kFarPosition, kFarPosition, kFarPosition);
            return { DeletedParticlesSerializer::HighPressure, false };
        }
        vec3f v = c.velocities[i];
        for (int k = 0; k < 3; ++k)
            v[k] = stepped(v[k], c.accelerations[i][k], dt);
        int criterion = -1;
        if (handling != ParticleSolver::Ignore) {
            const bool atBoundary = (flag & 0x20) != 0;
            const double limit = noBoundaryGap && atBoundary ? allowedAtBoundary : allowed;
            const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            const double moved = static_cast<double>(speed) * dt;
            // Next to a solid a particle is slowed to the limit, also where others are deleted.
            if (moved > limit && handling == ParticleSolver::DeleteParticles && !atBoundary) {
                criterion = DeletedParticlesSerializer::CflViolation;
                c.flags[i] = 1;
                c.positions[i] = vec3f(kFarPosition, kFarPosition, kFarPosition);
            } else if (moved > limit) {
                for (int k = 0; k < 3; ++k)
                    v[k] = static_cast<float>(static_cast<double>(v[k]) * (limit / moved));
            }
        }
        c.velocities[i] = v;
        return { criterion, true };
    }
};

} // namespace

// Velocity pass.

TEST(SphLiquidIntegration, GravityAcceleratesEveryFreeParticle)
{
    StepLiquid liquid;
    liquid.resize(3);
    for (std::size_t i = 0; i < 3; ++i)
        liquid.acceleration(i) = vec3f(0.0f, -9.81f, 0.0f);
    liquid.step(0.01);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(liquid.velocity(i), vec3f(0.0f, stepped(0.0f, -9.81f, 0.01), 0.0f)) << i;
        EXPECT_NEAR(liquid.velocity(i)[1], -0.0981f, 1e-7);
    }
    EXPECT_EQ(liquid.numDeletedParticles(), 0u);
}

TEST(SphLiquidIntegration, TheCflRuleDeletesSlowsOrIgnoresByTheSolversSetting)
{
    struct Case
    {
        ParticleSolver::CFLViolationHandling handling;
        vec3f velocity;
        bool deleted;
        float speedAfter;
    };
    // Allowed displacement 0.01 × 1.001 × 1 per step of 0.01 s: 1.001 m/s.
    const Case cases[] = {
        { ParticleSolver::DeleteParticles, vec3f(2.0f, 0.0f, 0.0f), true, 2.0f },
        { ParticleSolver::AdaptTimestep, vec3f(3.003f, 0.0f, 0.0f), false, 1.001f },
        { ParticleSolver::Ignore, vec3f(100.0f, 0.0f, 0.0f), false, 100.0f },
        { ParticleSolver::DeleteParticles, vec3f(1.0f, 0.0f, 0.0f), false, 1.0f },
    };
    for (const Case& c : cases) {
        StepLiquid liquid;
        liquid.setOnCFLViolation(c.handling);
        liquid.resize(1);
        liquid.position(0) = vec3f(0.5f, 0.25f, 0.125f);
        liquid.velocity(0) = c.velocity;
        liquid.step(0.01);

        const vec3f v = liquid.velocity(0);
        EXPECT_NEAR(v[0], c.speedAfter, 1e-5) << c.handling;
        EXPECT_EQ(v[1], 0.0f);
        EXPECT_EQ(liquid.flag(0), c.deleted ? 1 : 0) << c.handling;
        const auto& records = liquid.getDeletedParticlesSerializer()->records();
        ASSERT_EQ(records.size(), c.deleted ? 1u : 0u);
        EXPECT_EQ(liquid.numDeletedParticles(), records.size());
        if (c.deleted) {
            EXPECT_EQ(records[0].m_criterion, DeletedParticlesSerializer::CflViolation);
            EXPECT_EQ(records[0].m_id, 100u);
            EXPECT_EQ(records[0].m_position, vec3f(0.5f, 0.25f, 0.125f));
            EXPECT_EQ(liquid.position(0), vec3f(kFarPosition, kFarPosition, kFarPosition));
        } else {
            EXPECT_EQ(liquid.position(0), vec3f(0.5f, 0.25f, 0.125f));
        }
    }
}

TEST(SphLiquidIntegration, AParticleMovingExactlyTheAllowedDisplacementIsKept)
{
    // Spacing 1: allowed 1.001 m per step; speed 1 over 1.001 s moves exactly that far.
    StepLiquid liquid;
    liquid.setSpacing(1.0);
    liquid.resize(2);
    liquid.velocity(0) = vec3f(1.0f, 0.0f, 0.0f);
    liquid.velocity(1) = vec3f(std::nextafter(1.0f, 2.0f), 0.0f, 0.0f);
    liquid.step(1.001);
    EXPECT_EQ(liquid.flag(0), 0);
    EXPECT_EQ(liquid.flag(1), 1);
}

TEST(SphLiquidIntegration, BoundaryContactHalvesTheAllowedDisplacementOnlyWithoutGap)
{
    // 0.7 m/s over 0.01 s: within 1.001 spacings, beyond half of them. A particle next to a solid that breaks its
    // limit is slowed to it, not deleted: the limit keeps it from stepping through the solid's layer, and a solid
    // squeezing the liquid (a heavy body landing in it) must not cost particles.
    for (const bool noGap : { false, true }) {
        StepLiquid liquid;
        liquid.setNoBoundaryGap(noGap);
        liquid.resize(3);
        liquid.flag(1) = 0x20;
        liquid.flag(2) = 0x20;
        for (std::size_t i = 0; i < 2; ++i)
            liquid.velocity(i) = vec3f(0.0f, 0.0f, 0.7f);
        // Twice the plain limit: deleted away from a solid, slowed next to one.
        liquid.velocity(2) = vec3f(0.0f, 0.0f, 2.0f);
        liquid.step(0.01);
        EXPECT_EQ(liquid.flag(0), 0) << noGap;
        EXPECT_EQ(liquid.flag(1), 0x20) << noGap;
        EXPECT_EQ(liquid.flag(2), 0x20) << noGap;
        const float limit = noGap ? 0.5f * 1.001f : 1.001f;
        EXPECT_NEAR(liquid.velocity(1)[2], std::min(0.7f, limit), 1e-5f) << noGap;
        EXPECT_NEAR(liquid.velocity(2)[2], limit, 1e-5f) << noGap;
        EXPECT_TRUE(liquid.getDeletedParticlesSerializer()->records().empty()) << noGap;
    }
}

TEST(SphLiquidIntegration, AParticleListingASolidsSamplesIsSlowedToItsOwnLimitInsteadOfDeleted)
{
    // A particle beside a solid but beyond the boundary kernel's reach has no boundary-contact mark, yet it lists
    // the solid's samples (liquid thrown along the rim of a closing gap). Breaking its limit, it is slowed to it;
    // its limit stays the plain one, also without gap. A particle listing no solid, only another liquid or nothing,
    // is deleted as before. Particle 5 lies in a group the vector loop steps, 37 in the remainder after the groups.
    struct Case
    {
        const char* what;
        bool noGap;
        std::size_t index;
        bool solid;
        bool liquid;
        bool deleted;
    };
    const Case cases[] = {
        { "a solid listed, in a group", true, 5, true, false, false },
        { "a solid listed, in the remainder", true, 37, true, false, false },
        { "a solid listed, with gap", false, 5, true, false, false },
        { "a solid and a liquid listed", true, 37, true, true, false },
        { "only a liquid listed", true, 5, false, true, true },
        { "nothing listed", true, 37, false, false, true },
    };
    Merix::Test::NeighborPoolScope pools;
    SphRigid rigid;
    rigid.setSpacing(0.005);
    RigidParticleSubsampling* cell = rigid.createSubsampling();
    cell->particles()->resize(1);
    StepLiquid other;
    other.resize(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepLiquid liquid;
        liquid.setNoBoundaryGap(c.noGap);
        liquid.resize(40);
        if (c.liquid)
            liquid.listLiquid(c.index, &other);
        if (c.solid)
            liquid.listSolidCell(c.index, cell);
        liquid.position(c.index) = vec3f(0.5f, 0.25f, 0.125f);
        liquid.velocity(c.index) = vec3f(0.0f, 1.6f, -1.2f);
        liquid.step(0.01);

        EXPECT_EQ(liquid.flag(c.index), c.deleted ? 1 : 0);
        EXPECT_EQ(liquid.numDeletedParticles(), c.deleted ? 1u : 0u);
        if (c.deleted)
            continue;
        // 2 m/s against 1.001 m/s: the direction kept, the plain limit's speed.
        const vec3f v = liquid.velocity(c.index);
        EXPECT_NEAR(v.length(), 1.001f, 1e-5f);
        EXPECT_NEAR(v[1] / v[2], -4.0f / 3.0f, 1e-5f);
        EXPECT_EQ(liquid.position(c.index), vec3f(0.5f, 0.25f, 0.125f));
    }
}

TEST(SphLiquidIntegration, AStepIntoATanksWallBesideACubeOrIntoItsCornerIsKeptInFrontOfTheWall)
{
    // A tank's floor (z = 0) and wall (x = 0) in spacings of the liquid, a cube's bottom one spacing over the floor,
    // its face 0.2 spacing from the wall. First: a particle on the layer's middle plane under the cube's lower edge
    // lies between two solids in a gap that holds its layer, which is left to the liquid's pressure; its step of 0.8
    // spacing carried it past the wall's samples (liquid driven out along the layer into the corner, as a cube
    // driven at a turned tank's wall does). It was never read for the wall and left the tank. Second, beside the
    // tank alone: a slower step of 0.085 spacing into the corner of the wall and the floor, under the tenth of a
    // spacing from which slower steps were read (one such step let a particle through a turned tank's wall). Each
    // is set down a quarter spacing in front of the wall, its speed into it gone, and keeps the rest.
    struct Case
    {
        const char* what;
        bool cube;
        /// Where the step starts, in spacings, and the velocity it is taken with.
        vec3f before;
        vec3f v;
        /// Where it ends, in spacings.
        vec3f expected;
    };
    const float s = 0.01f;
    std::vector<vec3f> cube;
    for (int j = -8; j < 8; ++j) {
        const float y = 0.5f * j + 0.25f;
        for (int i = 0; i < 8; ++i)
            cube.push_back(vec3f(-0.2f - 0.5f * i - 0.25f, y, 1.0f) * s);
        for (int k = 0; k < 6; ++k)
            cube.push_back(vec3f(-0.2f, y, 0.5f * k + 1.25f) * s);
    }
    Merix::Test::NeighborPoolScope pools;
    Merix::Test::StoredLists::Plate tankSolid(0.5 * s, Merix::Test::StoredLists::tankCornerSamples(8, 10, 8, s));
    Merix::Test::StoredLists::Plate cubeSolid(0.5 * s, cube);
    for (const Case& c : { Case { "out of the layer under the cube", true, vec3f(-0.6f, 0.1f, 0.5f),
                               vec3f(8.0f, 0.5f, 0.0f), vec3f(-0.25f, 0.15f, 0.5f) },
             Case { "slowly into the corner", false, vec3f(-0.03f, 0.5f, 0.04f), vec3f(0.8f, -0.2f, -0.2f),
                 vec3f(-0.25f, 0.48f, 0.02f) } }) {
        SCOPED_TRACE(c.what);
        StepLiquid liquid;
        liquid.resize(1);
        liquid.position(0) = c.before * s;
        std::vector<RigidParticleSubsampling*> cells { tankSolid.cell };
        if (c.cube)
            cells.push_back(cubeSolid.cell);
        liquid.listSamples(0, cells, 2.0f * s);
        liquid.velocity(0) = c.v;
        liquid.step(0.001, true);
        EXPECT_EQ(liquid.flag(0) & 1, 0);
        const vec3f p = liquid.position(0) / s;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[k], c.expected[k], 1e-3f);
        EXPECT_NEAR(liquid.velocity(0)[0], 0.0f, 1e-5f);
        EXPECT_NEAR(liquid.velocity(0)[1], c.v[1], 1e-5f);
        EXPECT_NEAR(liquid.velocity(0)[2], c.v[2], 1e-5f);
    }
}

TEST(SphLiquidIntegration, OnlyDeleteActsOnPressuresAboveTheLimit)
{
    using Action = SphLiquidSolver::HighPressureAction;
    for (const Action action : { Action::Delete, Action::Clamp, Action::None }) {
        StepLiquid liquid;
        liquid.setHighPressureAction(action);
        liquid.resize(2);
        liquid.pressure(0) = 1e10f;
        liquid.pressure(1) = 1.0001e10f;
        liquid.position(1) = vec3f(1.0f, 2.0f, 3.0f);
        for (std::size_t i = 0; i < 2; ++i)
            liquid.acceleration(i) = vec3f(1.0f, 0.0f, 0.0f);
        liquid.step(0.01);

        EXPECT_EQ(liquid.flag(0), 0);
        EXPECT_EQ(liquid.velocity(0)[0], stepped(0.0f, 1.0f, 0.01));
        const bool deleted = action == Action::Delete;
        EXPECT_EQ(liquid.flag(1), deleted ? 1 : 0);
        // A particle deleted for its pressure is not integrated.
        EXPECT_EQ(liquid.velocity(1)[0], deleted ? 0.0f : stepped(0.0f, 1.0f, 0.01));
        const auto& records = liquid.getDeletedParticlesSerializer()->records();
        ASSERT_EQ(records.size(), deleted ? 1u : 0u);
        if (deleted) {
            EXPECT_EQ(records[0].m_criterion, DeletedParticlesSerializer::HighPressure);
            EXPECT_EQ(records[0].m_id, 101u);
            EXPECT_EQ(records[0].m_position, vec3f(1.0f, 2.0f, 3.0f));
            EXPECT_EQ(liquid.position(1), vec3f(kFarPosition, kFarPosition, kFarPosition));
        }
    }
}

TEST(SphLiquidIntegration, PrescribedAndDeletedParticlesKeepTheirVelocityButOnlyDeletedOnesStayPut)
{
    StepLiquid liquid;
    liquid.resize(4);
    const std::uint8_t flags[] = { 0x02, 0x40, 0x01, 0x00 };
    for (std::size_t i = 0; i < 4; ++i) {
        liquid.flag(i) = flags[i];
        liquid.velocity(i) = vec3f(0.5f, 0.0f, 0.0f);
        liquid.acceleration(i) = vec3f(0.0f, 5.0f, 0.0f);
        liquid.pressure(i) = 2e10f;
    }
    liquid.pressure(3) = 0.0f;
    liquid.step(0.01, true);

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(liquid.velocity(i), vec3f(0.5f, 0.0f, 0.0f)) << i;
        EXPECT_EQ(liquid.flag(i), flags[i]) << i;
    }
    EXPECT_EQ(liquid.velocity(3)[1], stepped(0.0f, 5.0f, 0.01));
    const float moved = static_cast<float>(0.5 * 0.01);
    EXPECT_EQ(liquid.position(0), vec3f(moved, 0.0f, 0.0f));
    EXPECT_EQ(liquid.position(1), vec3f(moved, 0.0f, 0.0f));
    EXPECT_EQ(liquid.position(2), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(liquid.getDeletedParticlesSerializer()->records().empty());
}

TEST(SphLiquidIntegration, ASmallerViolationNumberIsRaisedToTheCflNumberOnlyWithAdaptiveSteps)
{
    for (const bool adaptive : { true, false }) {
        StepLiquid liquid;
        liquid.setAdaptiveTimestep(adaptive);
        liquid.setCfl(0.6);
        liquid.setCflViolationNumber(0.5);
        liquid.resize(1);
        // 0.55 m/s over 0.01 s: beyond 0.5 × 1.001 spacings, within 0.6 × 1.001.
        liquid.velocity(0) = vec3f(0.55f, 0.0f, 0.0f);
        MessageCapture capture;
        liquid.step(0.01);
        liquid.step(0.0);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        EXPECT_EQ(liquid.cflViolationNumber(), adaptive ? 0.6 : 0.5);
        EXPECT_EQ(liquid.flag(0), adaptive ? 0 : 1);
        ASSERT_EQ(warnings.size(), adaptive ? 1u : 0u);
        if (adaptive) {
            EXPECT_EQ(warnings[0],
                QStringLiteral(
                    "CFL violation number smaller than CFL number, automatically setting it to CFL number for  "
                    "\"StepLiquid\""));
        }
    }
}

TEST(SphLiquidIntegration, TemperaturesAdvanceOnlyForAConductingLiquidThatDoesNotEvaporate)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    struct Case
    {
        Type type;
        bool evaporate;
        bool advances;
    };
    const Case cases[] = {
        { Type::Closed, false, true },
        { Type::Isolated, false, true },
        { Type::Closed, true, false },
        { Type::ConstantTemperature, false, false },
        { Type::ConstantHeatflux, false, false },
        { Type::None, false, false },
    };
    for (const Case& c : cases) {
        StepLiquid liquid;
        liquid.setThermodynamicSystemType(c.type);
        liquid.setPerformEvaporation(c.evaporate);
        liquid.resize(2);
        liquid.enableTemperatureColumns();
        for (std::size_t i = 0; i < 2; ++i) {
            liquid.temperatures()[i] = 20.0f;
            liquid.temperatureChanges()[i] = 3.0f;
        }
        liquid.flag(1) = 0x02;
        liquid.step(0.01);
        const float advanced = 20.0f + static_cast<float>(0.01) * 3.0f;
        EXPECT_EQ(liquid.temperatures()[0], c.advances ? advanced : 20.0f) << static_cast<int>(c.type);
        EXPECT_EQ(liquid.temperatures()[1], 20.0f);
    }
}

TEST(SphLiquidIntegration, TheDeletedCountIsLoggedEveryStepAlsoWithoutParticles)
{
    StepLiquid liquid;
    liquid.registerStatistics();
    const StatisticRegisterItemBase* item = liquid.liquidStatistic(SphLiquidSolver::kDeletedBySolver);
    liquid.step(0.01);
    EXPECT_EQ(loggedValue(item), 0.0f);

    liquid.resize(3);
    liquid.velocity(0) = vec3f(5.0f, 0.0f, 0.0f);
    liquid.velocity(2) = vec3f(0.0f, -5.0f, 0.0f);
    liquid.step(0.01);
    EXPECT_EQ(loggedValue(item), 2.0f);
    liquid.step(0.01);
    // The running count stays; deleted particles are not deleted twice.
    EXPECT_EQ(loggedValue(item), 2.0f);
}

TEST(SphLiquidIntegration, EveryThreadsDeletionsReachTheRecord)
{
    const MaxThreadsGuard threads(4);
    StepLiquid liquid;
    const std::size_t n = 10000;
    liquid.resize(n);
    std::size_t expected = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i % 7 == 3) {
            liquid.velocity(i) = vec3f(0.0f, 0.0f, 4.0f);
            ++expected;
        }
    liquid.step(0.01);
    const auto& records = liquid.getDeletedParticlesSerializer()->records();
    ASSERT_EQ(records.size(), expected);
    EXPECT_EQ(liquid.numDeletedParticles(), expected);
    std::vector<bool> seen(n, false);
    for (const DeletedParticlesSerializer::Record& record : records) {
        const std::size_t i = record.m_id - 100;
        ASSERT_LT(i, n);
        EXPECT_EQ(i % 7, 3u);
        EXPECT_FALSE(seen[i]);
        seen[i] = true;
    }
}

TEST(SphLiquidIntegration, TheRemoteCopyGetsNoLists)
{
    StepLiquid liquid;
    liquid.resize(1);
    liquid.setRemoteCopy(true);
    ParticleWorldState state;
    EXPECT_EQ(liquid.integrateVelocities(state), nullptr);
    EXPECT_EQ(liquid.integratePositions(state), nullptr);
}

TEST(SphLiquidIntegration, AMixedLiquidStepsAsEachOfItsParticlesAlone)
{
    // Blocks and groups with and without particles for the per-particle rules, on four threads, against the rule
    // applied particle by particle: velocities, flags, positions, records, hooks and temperatures bit for bit.
    using Action = SphLiquidSolver::HighPressureAction;
    struct Case
    {
        ParticleSolver::CFLViolationHandling handling;
        Action action;
        bool hooked;
    };
    const Case cases[] = {
        { ParticleSolver::DeleteParticles, Action::Delete, true },
        { ParticleSolver::AdaptTimestep, Action::None, true },
        { ParticleSolver::Ignore, Action::Delete, false },
        { ParticleSolver::Ignore, Action::None, true },
        { ParticleSolver::DeleteParticles, Action::Delete, false },
    };
    const MaxThreadsGuard threads(4);
    const std::size_t n = 4 * 1024 + 16 * 5 + 7;
    for (const Case& c : cases) {
        const MixedColumns start(n);
        CountingLiquid hooked;
        StepLiquid plain;
        StepLiquid& liquid = c.hooked ? hooked : plain;
        hooked.calls.assign(n, 0);
        liquid.setNoBoundaryGap(true);
        liquid.setOnCFLViolation(c.handling);
        liquid.setHighPressureAction(c.action);
        liquid.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
        liquid.resize(n);
        liquid.enableTemperatureColumns();
        for (std::size_t i = 0; i < n; ++i) {
            liquid.flag(i) = start.flags[i];
            liquid.pressure(i) = start.pressures[i];
            liquid.position(i) = start.positions[i];
            liquid.velocity(i) = start.velocities[i];
            liquid.acceleration(i) = start.accelerations[i];
            liquid.temperatures()[i] = 20.0f;
            liquid.temperatureChanges()[i] = static_cast<float>(i % 5);
        }
        liquid.step(0.01);

        ParticleRule rule;
        rule.allowed = ParticleSolver::maxDeltaPositionCFLDeletion(0.01, 1.0);
        rule.allowedAtBoundary = ParticleSolver::maxDeltaPositionCFLDeletion(0.005, 1.0);
        rule.handling = c.handling;
        rule.deleteHighPressure = c.action == Action::Delete;
        MixedColumns expected = start;
        std::vector<std::tuple<std::uint32_t, int, vec3f>> expectedRecords;
        for (std::size_t i = 0; i < n; ++i) {
            const auto [criterion, integrated] = rule.apply(expected, i);
            if (criterion >= 0)
                expectedRecords.emplace_back(static_cast<std::uint32_t>(100 + i), criterion, start.positions[i]);
            const float temperature = integrated ? 20.0f + static_cast<float>(0.01) * static_cast<float>(i % 5) : 20.0f;
            ASSERT_EQ(liquid.temperatures()[i], temperature) << i;
            if (c.hooked) {
                ASSERT_EQ(hooked.calls[i], integrated ? 1 : 0) << i;
            }
        }
        std::size_t velocityMismatches = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(liquid.flag(i), expected.flags[i]) << i;
            ASSERT_EQ(liquid.position(i), expected.positions[i]) << i;
            // NaN components compare unequal: compare the bits.
            velocityMismatches += std::memcmp(&liquid.velocity(i), &expected.velocities[i], sizeof(vec3f)) != 0 ? 1 : 0;
        }
        EXPECT_EQ(velocityMismatches, 0u);
        std::vector<std::tuple<std::uint32_t, int, vec3f>> records;
        for (const DeletedParticlesSerializer::Record& record : liquid.getDeletedParticlesSerializer()->records())
            records.emplace_back(record.m_id, record.m_criterion, record.m_position);
        std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        EXPECT_EQ(records, expectedRecords);
        EXPECT_EQ(liquid.numDeletedParticles(), expectedRecords.size());
        // The cases must reach the paths they are meant for.
        if (c.handling == ParticleSolver::DeleteParticles) {
            EXPECT_GT(expectedRecords.size(), 10u);
        }
    }
}

TEST(SphLiquidIntegration, BothVelocityLoopsAndThePositionLoopStepAndStopAsTheRulesSay)
{
    // The loops directly, both widths whatever the processor the tests run on prefers: every group they step
    // matches the scalar step, they stop at the first group that needs the per-particle rules, and they mark
    // exactly the groups with a new component above the bound (NaN components not).
    namespace LI = LiquidIntegration;
    const std::size_t n = LI::kMaxGroupsPerRun * LI::kGroup;
    const double dt = 0.01;
    const float bound = 0.3f;
    const MixedColumns start(n, 11);
    auto special = [&](std::size_t group, bool pressure) {
        for (std::size_t i = group * LI::kGroup; i < (group + 1) * LI::kGroup; ++i)
            if (start.flags[i] == 1 || (start.flags[i] & 0x42) != 0 || (pressure && start.pressures[i] > 1e10f))
                return true;
        return false;
    };
    using Loop = std::size_t (*)(const LI::VelocityGroupColumns&, std::size_t, std::size_t, std::uint64_t&);
    struct Variant
    {
        Loop loop;
        bool pressure;
    };
    std::vector<Variant> variants
        = { { &LI::stepVelocityGroups<true, true>, true }, { &LI::stepVelocityGroups<true, false>, false } };
    if (LI::hasWideVectors()) {
        variants.push_back({ &LI::stepVelocityGroupsWide<true, true>, true });
        variants.push_back({ &LI::stepVelocityGroupsWide<true, false>, false });
    }
    for (const Variant& variant : variants) {
        std::vector<vec3f> velocities = start.velocities;
        const LI::VelocityGroupColumns columns { start.flags.data(), start.pressures.data(),
            reinterpret_cast<float*>(velocities.data()), reinterpret_cast<const float*>(start.accelerations.data()), dt,
            bound, 1e10f };
        std::size_t stops = 0;
        for (std::size_t i = 0; i < n;) {
            std::uint64_t overBound = 0;
            const std::size_t stop = variant.loop(columns, i, n, overBound);
            std::size_t group = i / LI::kGroup;
            while (group * LI::kGroup < n && !special(group, variant.pressure))
                ++group;
            ASSERT_EQ(stop, std::min(n, group * LI::kGroup)) << i;
            for (std::size_t g = i / LI::kGroup; g < stop / LI::kGroup; ++g) {
                bool over = false;
                for (std::size_t j = g * LI::kGroup; j < (g + 1) * LI::kGroup; ++j)
                    for (int k = 0; k < 3; ++k) {
                        const float v = stepped(start.velocities[j][k], start.accelerations[j][k], dt);
                        ASSERT_EQ(std::memcmp(&velocities[j][k], &v, sizeof(float)), 0) << j;
                        over = over || std::abs(v) > bound;
                    }
                EXPECT_EQ((overBound >> (g - i / LI::kGroup)) & 1, over ? 1u : 0u) << g;
            }
            // The group at the stop is left alone.
            for (std::size_t j = stop; j < std::min(n, stop + LI::kGroup); ++j)
                ASSERT_EQ(std::memcmp(&velocities[j], &start.velocities[j], sizeof(vec3f)), 0) << j;
            i = stop + LI::kGroup;
            ++stops;
        }
        EXPECT_GT(stops, 3u) << "some groups need the per-particle rules";
    }

    std::vector<vec3f> positions = start.positions;
    for (std::size_t i = 0; i < n;) {
        const std::size_t stop
            = LI::movePositionGroups(start.flags.data(), reinterpret_cast<const float*>(start.velocities.data()),
                reinterpret_cast<float*>(positions.data()), dt, i, n);
        std::size_t j = i;
        for (; j < stop; ++j)
            for (int k = 0; k < 3; ++k) {
                const float x = stepped(start.positions[j][k], start.velocities[j][k], dt);
                ASSERT_EQ(std::memcmp(&positions[j][k], &x, sizeof(float)), 0) << j;
            }
        const bool deletedAtStop = std::any_of(start.flags.begin() + static_cast<std::ptrdiff_t>(stop),
            start.flags.begin() + static_cast<std::ptrdiff_t>(std::min(n, stop + LI::kGroup)),
            [](std::uint8_t flag) { return flag == 1; });
        ASSERT_TRUE(stop == n || deletedAtStop) << stop;
        i = stop + LI::kGroup;
    }
}

TEST(SphLiquidIntegration, VelocityLoopsStopAtALoneSpecialGroupWhereverItLiesInARun)
{
    // Long clean runs with a single particle that needs the per-particle rules, in every group of a full run and
    // at both ends of its group, entered from several starting groups: the loops step exactly the clean groups
    // before it, leave it and everything after it alone, and mark the groups over the bound among those stepped.
    namespace LI = LiquidIntegration;
    const std::size_t n = LI::kMaxGroupsPerRun * LI::kGroup;
    const double dt = 0.01;
    const float bound = 0.3f;
    using Loop = std::size_t (*)(const LI::VelocityGroupColumns&, std::size_t, std::size_t, std::uint64_t&);
    std::vector<Loop> loops = { &LI::stepVelocityGroups<true, true> };
    if (LI::hasWideVectors())
        loops.push_back(&LI::stepVelocityGroupsWide<true, true>);
    enum Kind { Deleted, Prescribed, HighPressure };
    for (const Loop loop : loops)
        for (const Kind kind : { Deleted, Prescribed, HighPressure })
            for (std::size_t special = 0; special < LI::kMaxGroupsPerRun; ++special)
                for (const std::size_t at : { std::size_t { 0 }, LI::kGroup - 1 })
                    for (const std::size_t begin : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 3 } }) {
                        if (begin > special)
                            continue;
                        std::vector<std::uint8_t> flags(n, 0);
                        std::vector<float> pressures(n, 1e5f);
                        std::vector<vec3f> velocities(n);
                        std::vector<vec3f> accelerations(n);
                        for (std::size_t i = 0; i < n; ++i) {
                            // Every fifth group carries a component over the bound.
                            const float v = (i / LI::kGroup) % 5 == 2 && i % LI::kGroup == 7 ? 0.5f : 0.1f;
                            velocities[i] = vec3f(v, -0.05f, 0.02f);
                            accelerations[i] = vec3f(1.0f, -9.81f, 0.5f);
                        }
                        const std::size_t p = special * LI::kGroup + at;
                        if (kind == Deleted)
                            flags[p] = 1;
                        else if (kind == Prescribed)
                            flags[p] = 0x40;
                        else
                            pressures[p] = 2e10f;
                        const std::vector<vec3f> start = velocities;
                        const LI::VelocityGroupColumns columns { flags.data(), pressures.data(),
                            reinterpret_cast<float*>(velocities.data()),
                            reinterpret_cast<const float*>(accelerations.data()), dt, bound, 1e10f };
                        std::uint64_t overBound = 0;
                        const std::size_t stop = loop(columns, begin * LI::kGroup, n, overBound);
                        ASSERT_EQ(stop, special * LI::kGroup) << kind << " " << special << " " << at << " " << begin;
                        std::uint64_t expected = 0;
                        for (std::size_t i = 0; i < n; ++i) {
                            const bool steppedHere = i >= begin * LI::kGroup && i < stop;
                            for (int k = 0; k < 3; ++k) {
                                const float v
                                    = steppedHere ? stepped(start[i][k], accelerations[i][k], dt) : start[i][k];
                                ASSERT_EQ(std::memcmp(&velocities[i][k], &v, sizeof(float)), 0)
                                    << kind << " " << special << " " << begin << " " << i;
                                if (steppedHere && std::abs(v) > bound)
                                    expected |= std::uint64_t { 1 } << (i / LI::kGroup - begin);
                            }
                        }
                        EXPECT_EQ(overBound, expected) << kind << " " << special << " " << begin;
                    }
}

// Position pass.

TEST(SphLiquidIntegration, PositionsMoveByTheVelocityRoundedToFloat)
{
    StepLiquid liquid;
    liquid.resize(1);
    liquid.velocity(0) = vec3f(1.0f, -2.0f, 0.5f);
    ParticleWorldState state;
    state.m_timestep = 0.01;
    liquid.integratePositions(state)->execute();
    EXPECT_EQ(liquid.position(0),
        vec3f(static_cast<float>(0.01), static_cast<float>(-2.0 * 0.01), static_cast<float>(0.5 * 0.01)));
    EXPECT_NEAR(liquid.position(0)[0], 0.01f, 1e-9);
    EXPECT_NEAR(liquid.position(0)[1], -0.02f, 1e-9);
    EXPECT_NEAR(liquid.position(0)[2], 0.005f, 1e-9);
}

TEST(SphLiquidIntegration, WithoutPositionIntegrationNothingMovesAndTheColliderIsNotTold)
{
    StepLiquid liquid;
    liquid.resize(1);
    liquid.velocity(0) = vec3f(1.0f, 0.0f, 0.0f);
    liquid.setApplyPositionIntegration(false);
    liquid.m_positionsConsistent = true;
    ParticleWorldState state;
    EXPECT_EQ(liquid.integratePositions(state), nullptr);
    EXPECT_EQ(liquid.position(0), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(liquid.m_positionsConsistent);

    // Switched on, the collider is told while the list is built, also without particles.
    liquid.setApplyPositionIntegration(true);
    liquid.resize(0);
    auto list = liquid.integratePositions(state);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(liquid.m_positionsConsistent);
}

TEST(SphLiquidIntegration, AHundredStepsOfFreeFallFollowTheSymplecticEulerSum)
{
    // Two hundred lists of one particle: run inline.
    const MaxThreadsGuard threads(1);
    StepLiquid liquid;
    liquid.resize(1);
    liquid.acceleration(0) = vec3f(0.0f, -9.81f, 0.0f);
    for (int step = 0; step < 100; ++step)
        liquid.step(0.001, true);
    EXPECT_NEAR(liquid.velocity(0)[1], -0.981, 1e-5);
    // Σ_{k=1}^{100} k · g · dt² = 5050 · 9.81e-6.
    EXPECT_NEAR(liquid.position(0)[1], -0.0495405, 1e-6);
    EXPECT_EQ(liquid.position(0)[0], 0.0f);
}

TEST(SphLiquidIntegration, ReplacedHooksAreCalledForEveryIntegratedParticle)
{
    HookedLiquid liquid;
    liquid.resize(4);
    liquid.flag(1) = 0x02;
    liquid.flag(2) = 0x01;
    liquid.velocity(3) = vec3f(9.0f, 0.0f, 0.0f);
    liquid.step(0.01, true);
    // Particles 0 and 3: 3 is deleted by the CFL rule and still gets the call, with its new velocity.
    EXPECT_EQ(liquid.velocityCalls.load(), 2);
    EXPECT_EQ(liquid.lastDt, 0.01);
    EXPECT_EQ(liquid.flag(3), 1);
    // Positions: every particle but the deleted ones (2 and the freshly deleted 3).
    EXPECT_EQ(liquid.positionCalls.load(), 2);
    EXPECT_EQ(liquid.position(0)[0], 0.01f);
    EXPECT_EQ(liquid.position(1)[0], 0.01f);
    EXPECT_EQ(liquid.position(3), vec3f(kFarPosition, kFarPosition, kFarPosition));
}

// Time-step limits.

TEST(SphLiquidTimestep, TheCflStepIsThePositiveRootOfTheEulerDisplacement)
{
    StepLiquid liquid;
    EXPECT_DOUBLE_EQ(liquid.computeCflTimestep(0.0, 2.0, 0.00999), 0.004995);
    EXPECT_NEAR(liquid.computeCflTimestep(9.81, 0.0, 0.00999), 0.0319116, 1e-7);
    EXPECT_NEAR(liquid.computeCflTimestep(9.81, 0.0, 0.00999), std::sqrt(0.00999 / 9.81), 1e-15);
    EXPECT_EQ(liquid.computeCflTimestep(0.0, 0.0, 0.00999), std::numeric_limits<double>::infinity());
    // One step of that length covers the displacement: a t² + v t = d.
    const double t = liquid.computeCflTimestep(3.0, 1.5, 0.02);
    EXPECT_NEAR(3.0 * t * t + 1.5 * t, 0.02, 1e-15);
}

TEST(SphLiquidTimestep, AnEmptyLiquidAllowsItsMaximumOrFixedStepAndLogsNothing)
{
    StepLiquid liquid;
    liquid.registerStatistics();
    liquid.setFixedTimestep(0.004);
    EXPECT_EQ(liquid.computeRequiredTimestep(3.0), 0.01);
    liquid.setAdaptiveTimestep(false);
    EXPECT_EQ(liquid.computeRequiredTimestep(3.0), 0.004);
    EXPECT_FALSE(anythingLogged(liquid.liquidStatistic(SphLiquidSolver::kCflTimeStep)));
}

TEST(SphLiquidTimestep, TheAdaptiveStepIsTheSmallestLimitAndTheCflStepIsAlwaysLogged)
{
    StepLiquid liquid;
    liquid.registerStatistics();
    liquid.resize(1);
    liquid.setFixedTimestep(0.5);
    const StatisticRegisterItemBase* logged = liquid.liquidStatistic(SphLiquidSolver::kCflTimeStep);

    // Gravity alone: √(0.00999 / 9.81) s, bounded by maxTimestep 0.01.
    liquid.setMaxAcceleration(9.81);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.01);
    EXPECT_NEAR(loggedValue(logged), 0.0319116f, 1e-6);
    liquid.setMaxTimestep(1.0);
    EXPECT_NEAR(liquid.computeRequiredTimestep(0.0), 0.0319116, 1e-7);

    // The faster of particles and solids sets the speed.
    liquid.setMaxAcceleration(0.0);
    liquid.setMinMaxVelocity(0.0, 1.0);
    EXPECT_DOUBLE_EQ(liquid.computeRequiredTimestep(5.0), 0.00999 / 5.0);
    EXPECT_DOUBLE_EQ(liquid.computeRequiredTimestep(0.5), 0.00999);

    // A fixed step is returned even when it exceeds the CFL step, which is still logged.
    liquid.setAdaptiveTimestep(false);
    EXPECT_EQ(liquid.computeRequiredTimestep(5.0), 0.5);
    EXPECT_FLOAT_EQ(loggedValue(logged), static_cast<float>(0.00999 / 5.0));
}

TEST(SphLiquidTimestep, AVanishingCflStepAbortsOnlyWithAdaptiveSteps)
{
    StepLiquid liquid;
    liquid.resize(1);
    liquid.setFixedTimestep(0.002);
    // 0.00999 m at 2e8 m/s: 5e-11 s.
    liquid.setMinMaxVelocity(0.0, 0.00999 / 5e-11);
    expectCriticalThrow<std::runtime_error>([&] { liquid.computeRequiredTimestep(0.0); },
        "Computed CFL timestep for StepLiquid is zero. Aborting the simulation.");
    liquid.setAdaptiveTimestep(false);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.002);
}

TEST(SphLiquidTimestep, ANanCflStepNeverReplacesALimit)
{
    LimitedLiquid liquid;
    liquid.resize(1);
    liquid.setMinMaxVelocity(0.0, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.01);
    liquid.miscLimit = 0.003;
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.003);
}

TEST(SphLiquidTimestep, ParticlesAtSolidsMayMoveHalfAsFarWithoutBoundaryGap)
{
    StepLiquid liquid;
    liquid.setMaxTimestep(1.0);
    liquid.setNoBoundaryGap(true);
    liquid.resize(3);
    liquid.setMinMaxVelocity(0.0, 2.0);

    // No particle at a solid, no solid speed, no acceleration: the boundary estimate is unbounded.
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(0.0), 0.00999 / 2.0);
    // With gravity it is √(d_b / a) and smaller than t1 here.
    liquid.setMaxAcceleration(9.81);
    const double t1 = liquid.computeCflTimestep(9.81, 2.0, 0.00999);
    const double t2 = std::sqrt(0.004995 / 9.81);
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(0.0), std::min(t1, t2));
    liquid.setMaxAcceleration(0.0);

    // A fast particle at a solid: half the displacement at its speed. Deleted ones do not count.
    liquid.velocity(1) = vec3f(0.0f, 2.0f, 0.0f);
    liquid.setRigidNeighbors(1);
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(0.0), 0.004995 / 2.0);
    liquid.flag(1) = 1;
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(0.0), 0.00999 / 2.0);
    // The solids' speed enters the boundary estimate too.
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(3.0), 0.004995 / 3.0);
    // With a gap the boundary particles are ignored.
    liquid.flag(1) = 0;
    liquid.setNoBoundaryGap(false);
    EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(0.0), 0.00999 / 2.0);
}

TEST(SphLiquidTimestep, ASolidNextToTheLiquidMovesAQuarterSpacingAStep)
{
    // Displacements (spacing 0.01, CFL 1): half a spacing 0.004995, a quarter 0.0024975.
    struct Case
    {
        const char* what;
        double solidSpeed;
        float nearbySpeed;
        bool deleted;
        double expected;
    };
    const Case cases[] = {
        { "the fast solid is next to a particle", 3.0, 3.0f, false, 0.0024975 / 3.0 },
        { "only a slower solid is next to one", 3.0, 0.5f, false, 0.004995 / 3.0 },
        { "the particle next to it is deleted", 3.0, 3.0f, true, 0.004995 / 3.0 },
        // No solid covers a quarter spacing within the step: the neighbours are not searched.
        { "no solid is that fast", 0.2, 3.0f, false, 0.004995 / 2.0 },
    };
    // The collider's lists take their storage from the calling thread's pool.
    Merix::Test::NeighborPoolScope pools;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SphRigid rigid;
        rigid.setSpacing(0.005);
        RigidParticleSubsampling* cell = rigid.createSubsampling();
        cell->particles()->resize(1);
        cell->setMaxParticleSpeed(c.nearbySpeed);
        StepLiquid liquid;
        liquid.setMaxTimestep(1.0);
        liquid.setNoBoundaryGap(true);
        liquid.resize(3);
        liquid.setMinMaxVelocity(0.0, 2.0);
        liquid.velocity(1) = vec3f(0.0f, 2.0f, 0.0f);
        liquid.listSolidCell(1, cell);
        liquid.flag(1) = c.deleted ? 1 : 0;
        // Without the solid, the particle at it bounds the step at half a spacing over its own 2 m/s.
        EXPECT_DOUBLE_EQ(liquid.computeMaxCflTimestep(c.solidSpeed), c.expected);
    }
}

TEST(SphLiquidTimestep, TheThermalLimitAppliesOnlyWhileTemperaturesChange)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    StepLiquid liquid;
    liquid.resize(1);
    liquid.thermo().setMaximumTimestepTemperature(0.0);
    for (const Type type : { Type::None, Type::ConstantTemperature, Type::ConstantHeatflux }) {
        liquid.setThermodynamicSystemType(type);
        EXPECT_EQ(liquid.computeMaxThermoTimestep(), kLargestDouble);
        EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.01);
    }
    liquid.setThermodynamicSystemType(Type::Closed);
    expectCriticalThrow<std::runtime_error>([&] { liquid.computeRequiredTimestep(0.0); },
        "Computed timestep due to thermodynamics for StepLiquid is zero. Aborting the simulation.");
    liquid.thermo().setMaximumTimestepTemperature(0.004);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), 0.004);
    // Only consulted with adaptive steps.
    liquid.thermo().setMaximumTimestepTemperature(0.0);
    liquid.setAdaptiveTimestep(false);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), liquid.fixedTimestep());
}

TEST(SphLiquidTimestep, AnEvaporationOnlyLiquidAsksItsEvaporation)
{
    StepLiquid liquid;
    liquid.registerStatistics();
    liquid.resize(1);
    liquid.setPerformEvaporation(true);
    liquid.setMinMaxVelocity(0.0, 1e12);
    EXPECT_EQ(liquid.computeRequiredTimestep(0.0), liquid.evaporationSolver()->computeRequiredTimestepForEvaporation());
    EXPECT_FALSE(anythingLogged(liquid.liquidStatistic(SphLiquidSolver::kCflTimeStep)));
}
