// The liquids' forces on the boundary particles of two-way coupled solids, summed over the BVH collider's trees:
// compared with the liquid's own pair force, which the sums must add up.

#include "common/message_capture.h"
#include "common/treeless_collider.h"
#include "core/parallel/op_list.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/spatial/collider.h"
#include "core/steps/particle_world_state.h"
#include "solids/solid_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::vec3f;

namespace RigidFluidForcesTest {

namespace {

using Kind = Constants::ObjectType;
/// The cells here have no layer behind them.
const VirtualWallLayer kNoLayer {};

/// A liquid outside the scene, of the main liquid's kind, with hand-placed resting particles under one pressure.
class ForceLiquid : public SphLiquidSolver
{
public:
    ForceLiquid(double spacing, std::uint32_t id)
    {
        m_objectMask = 0x0B;
        setUniqueID(id);
        setSpacing(spacing);
        setMass();
        setCohesionModel(CohesionModel::None);
    }
    void place(const std::vector<vec3f>& positions, float pressure)
    {
        resizeParticlesVector(positions.size(), false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_flags[i] = 0;
            m_pressures[i] = pressure;
            ids[i] = static_cast<unsigned int>(i);
        }
        setSortingConsistentWithCollider(false, false);
    }
    /// The models and viscosity sources the pair force reads.
    void prepareStep()
    {
        preprocess();
        ParticleWorldState state;
        if (std::unique_ptr<ParallelUtils::AbstractQueue> list = fillViscosityBuffer(state))
            list->execute();
    }
    std::size_t indexOf(unsigned int id)
    {
        const unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            if (ids[i] == id)
                return i;
        return getNumParticles();
    }
};

/// A scene whose collider steps on demand, with one dynamic solid of boundary spacing 0.25 (reach 0.5).
struct ForceScene
{
    ForceScene()
    {
        CollisionManager& collision = *s.managed.root.simulationManager()->collisionManager();
        Manager::PluginTable table;
        collision.addFactoriesToMaps(table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
        collision.addFactoriesToMaps(
            table, new TestColliderFactory<TreelessCollider>(QStringLiteral("Plain collider")));
        collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        solid = s.add(QStringLiteral("Hull"));
        solid->setSpacing(0.25);
        cell = firstCell(*solid);
    }
    ForceLiquid& addLiquid(const std::vector<vec3f>& positions, double spacing = 0.25, float pressure = 1000.0f)
    {
        liquids.push_back(std::make_unique<ForceLiquid>(spacing, 200 + static_cast<std::uint32_t>(liquids.size())));
        ForceLiquid& liquid = *liquids.back();
        liquid.setNoBoundaryGap(false);
        liquid.place(positions, pressure);
        collider->subscribeObject(Kind::ObjectParticleFluid, &liquid);
        return liquid;
    }
    /// Places the boundary particles, marks the cell as the solid requires, builds the trees; the collider's step
    /// gives the cell the "Forces" column, as in a simulation step.
    void build(const std::vector<vec3f>& boundary)
    {
        fill(cell, boundary);
        // The placed particles are the sampling: the collider's step must not regenerate over them.
        solid->setDirtyParticleSampling(false);
        step();
    }
    /// One collider step for the solid as it is now.
    void step()
    {
        cell->updateQueryFlags();
        for (auto& liquid : liquids)
            liquid->prepareStep();
        collider->step();
    }
    std::size_t cellIndexOf(unsigned int id) const
    {
        const unsigned int* ids = column<unsigned int>(cell, "ID");
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
            if (ids[i] == id)
                return i;
        return cell->getNumParticles();
    }
    vec3f forceOn(unsigned int id) const { return cell->forces()[cellIndexOf(id)]; }
    /// The liquid's own pair force on boundary particle `id` from all its particles within `reach`.
    vec3f expected(ForceLiquid& liquid, unsigned int id, const vec3f& velocity, float areaRatio, float reach) const
    {
        const std::size_t i = cellIndexOf(id);
        const vec3f* x = column<vec3f>(cell, "Position");
        const vec3f* y = liquid.particleColumns().getTypedBuffer<vec3f>("Position")->typedData();
        vec3f sum(0.0f, 0.0f, 0.0f);
        for (unsigned int j = 0; j < liquid.getNumParticles(); ++j) {
            if ((y[j] - x[i]).length() >= reach)
                continue;
            vec3f p(0.0f, 0.0f, 0.0f);
            vec3f f(0.0f, 0.0f, 0.0f);
            vec3f a(0.0f, 0.0f, 0.0f);
            liquid.computeRigidForce(cell, static_cast<unsigned int>(i), velocity, j, areaRatio, kNoLayer, p, f, a);
            sum = ((p + f) + a) + sum;
        }
        return sum;
    }

    RigidScene s;
    RigidCollider* collider = nullptr;
    ProbeSolid* solid = nullptr;
    RigidParticleSubsampling* cell = nullptr;
    std::vector<std::unique_ptr<ForceLiquid>> liquids;
};

void expectNear(const vec3f& actual, const vec3f& expected)
{
    const float tolerance = 1e-5f * std::max(1.0f, expected.length());
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << k;
}

const vec3f kZero(0.0f, 0.0f, 0.0f);

} // namespace

TEST(RigidFluidForces, NoSolidThatTakesForcesLeavesEveryBufferAlone)
{
    RigidScene empty;
    EXPECT_FALSE(empty.rigids.computeFluidForcesActingOnRigids());

    ForceScene f;
    f.solid->setRigidType(Rigid::scripted);
    f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f) });
    f.build({ vec3f(0.0f, 0.0f, 0.0f) });
    // A column left on from earlier, holding values of its own.
    BufferSet::AbstractBuffer* column = f.cell->particles()->findBuffer("Forces");
    f.cell->particles()->setBufferEnabled(column, true);
    f.cell->forces()[0] = vec3f(7.0f, 7.0f, 7.0f);
    EXPECT_FALSE(f.s.rigids.computeFluidForcesActingOnRigids());
    EXPECT_EQ(f.cell->forces()[0], vec3f(7.0f, 7.0f, 7.0f));
}

TEST(RigidFluidForces, EachBoundaryParticleSumsTheLiquidsWithinReach)
{
    ForceScene f;
    ForceLiquid& near = f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f), vec3f(0.0f, 0.3f, 0.1f), vec3f(40.0f, 0.0f, 0.0f) });
    ForceLiquid& other = f.addLiquid({ vec3f(0.0f, 0.0f, -0.15f) });
    f.build({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f), vec3f(20.0f, 0.0f, 0.0f) });
    ASSERT_NE(f.cell->forces(), nullptr);
    for (std::size_t i = 0; i < f.cell->getNumParticles(); ++i)
        f.cell->forces()[i] = vec3f(9.0f, 9.0f, 9.0f);

    EXPECT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
    for (unsigned int id : { 0u, 1u }) {
        // Both liquids add; same spacings, so the area ratio is 1.
        const vec3f expected = f.expected(near, id, kZero, 1.0f, 0.5f) + f.expected(other, id, kZero, 1.0f, 0.5f);
        ASSERT_GT(expected.length(), 0.0f);
        expectNear(f.forceOn(id), expected);
    }
    EXPECT_EQ(f.forceOn(2), kZero) << "far from every liquid";
}

TEST(RigidFluidForces, NoBoundaryGapQuadruplesTheAreaRatio)
{
    // The pair force is proportional to the area ratio; the switch also changes the liquid's own pair terms, so
    // each case is compared with the liquid's force at area ratio 1 under the same switch.
    for (const bool gap : { false, true }) {
        ForceScene f;
        ForceLiquid& liquid = f.addLiquid({ vec3f(0.2f, 0.05f, 0.0f) });
        liquid.setNoBoundaryGap(gap);
        f.build({ vec3f(0.0f, 0.0f, 0.0f) });
        ASSERT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
        const vec3f unit = f.expected(liquid, 0, kZero, 1.0f, 0.5f);
        ASSERT_GT(unit.length(), 0.0f);
        expectNear(f.forceOn(0), unit * (gap ? 4.0f : 1.0f));
    }
}

TEST(RigidFluidForces, ParticleVelocitiesReplaceTheRigidMotion)
{
    ForceScene f;
    ForceLiquid& liquid = f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f) });
    f.solid->setUseParticleVelocities(true);
    f.cell->registerVelocityBufferUser();
    f.solid->setLinearVelocity(Merix::Math::vec3d(0.0, 0.0, -2.0));
    f.build({ vec3f(0.0f, 0.0f, 0.0f) });
    const vec3f own(0.0f, 3.0f, 0.0f);
    column<vec3f>(f.cell, "Velocity")[0] = own;
    ASSERT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
    const vec3f expected = f.expected(liquid, 0, own, 1.0f, 0.5f);
    expectNear(f.forceOn(0), expected);
    const vec3f rigidMotion = f.expected(liquid, 0, vec3f(0.0f, 0.0f, -2.0f), 1.0f, 0.5f);
    EXPECT_GT((expected - rigidMotion).length(), 1e-6f) << "the case tells the two velocities apart";

    // A solid whose cells lost their "Velocity" column is skipped, not read out of bounds.
    f.cell->unregisterVelocityBufferUser();
    f.cell->forces()[0] = vec3f(5.0f, 5.0f, 5.0f);
    MessageCapture capture;
    EXPECT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    EXPECT_EQ(f.forceOn(0), vec3f(5.0f, 5.0f, 5.0f));
}

TEST(RigidFluidForces, TheCollidersStepGivesTheForcesColumnExactlyWhileTheSolidTakesForces)
{
    ForceScene f;
    ForceLiquid& liquid = f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f) });
    f.build({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.1f, 0.0f) });
    ASSERT_NE(f.cell->forces(), nullptr);
    {
        MessageCapture capture;
        EXPECT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
        EXPECT_TRUE(capture.texts(QtCriticalMsg).empty()) << "no cell is skipped";
    }
    const vec3f expected = f.expected(liquid, 0, kZero, 1.0f, 0.5f);
    ASSERT_GT(expected.length(), 0.0f);
    expectNear(f.forceOn(0), expected);

    // Made scripted, the solid takes no forces: the next step frees the column; made dynamic again, it has it back.
    f.solid->setRigidType(Rigid::scripted);
    f.step();
    EXPECT_EQ(f.cell->forces(), nullptr);
    EXPECT_EQ(f.cell->particles()->findBuffer("Forces")->size(), 0u);
    f.solid->setRigidType(Rigid::dynamic);
    f.step();
    ASSERT_NE(f.cell->forces(), nullptr);
    EXPECT_EQ(f.cell->particles()->findBuffer("Forces")->size(), f.cell->getNumParticles());
}

TEST(RigidFluidForces, ACellWithoutItsForcesColumnIsSkippedWithOneMessage)
{
    // A cell that lost its column after the collider's step.
    ForceScene f;
    f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f) });
    f.build({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.1f, 0.0f) });
    f.cell->particles()->setBufferEnabled(f.cell->particles()->findBuffer("Forces"), false);
    ASSERT_EQ(f.cell->forces(), nullptr);
    MessageCapture capture;
    EXPECT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids());
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}

TEST(RigidFluidForces, AnotherColliderComputesNothing)
{
    ForceScene f;
    f.addLiquid({ vec3f(0.2f, 0.0f, 0.0f) });
    f.build({ vec3f(0.0f, 0.0f, 0.0f) });
    f.cell->forces()[0] = vec3f(3.0f, 3.0f, 3.0f);
    CollisionManager& collision = *f.s.managed.root.simulationManager()->collisionManager();
    ASSERT_NE(collision.createCollider(QStringLiteral("Plain collider")), nullptr);
    f.collider = nullptr;
    EXPECT_TRUE(f.s.rigids.computeFluidForcesActingOnRigids()) << "a solid still takes forces";
    EXPECT_EQ(f.forceOn(0), vec3f(3.0f, 3.0f, 3.0f));
}

TEST(RigidFluidForces, ACellAddsOneLiquidParticlesForceAtItsSpacingRatio)
{
    // gap switch, own velocities without their column (the solid's motion stands in)
    const std::pair<bool, bool> cases[] = { { false, false }, { true, false }, { false, true } };
    for (const auto& [gap, ownVelocities] : cases) {
        ForceScene f;
        ForceLiquid& liquid = f.addLiquid({ vec3f(0.2f, 0.05f, 0.0f) });
        liquid.setNoBoundaryGap(gap);
        f.solid->setLinearVelocity(Merix::Math::vec3d(0.0, 0.0, -2.0));
        f.solid->setUseParticleVelocities(ownVelocities);
        f.build({ vec3f(0.0f, 0.0f, 0.0f) });
        const vec3f start(0.5f, -0.5f, 0.25f);
        vec3f pressure = start;
        vec3f friction = start;
        vec3f adhesion = start;
        f.cell->computeRigidForceFromFluidParticle(0, 0, &liquid, kNoLayer, pressure, friction, adhesion);
        vec3f p = start;
        vec3f fr = start;
        vec3f a = start;
        liquid.computeRigidForce(f.cell, 0, vec3f(0.0f, 0.0f, -2.0f), 0, gap ? 4.0f : 1.0f, kNoLayer, p, fr, a);
        expectNear(pressure, p);
        expectNear(friction, fr);
        expectNear(adhesion, a);
        EXPECT_GT((pressure - start).length(), 0.0f) << "the pair is within reach";
    }
}

} // namespace RigidFluidForcesTest
