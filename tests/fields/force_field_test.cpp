// The force-field interface: default connections, the liquid's prepared sum, the solid's wrench and the
// position-independent sum, with fields in and out of the active state.

#include "core/fields/gravity.h"
#include "core/fields/point_gravity.h"
#include "core/solids/rigid.h"
#include "core/solvers/thermodynamics/air.h"
#include "fields/field_scene_support.h"

#include <gmock/gmock.h>

namespace Merix::Test {
namespace {

using Core::ExternalForces;
using Core::ForceField;
using Core::Gravity;
using Core::Node;
using Core::PointGravity;
using Core::Rigid;
using Core::SphLiquidSolver;
using Math::vec3d;
using Math::vec3f;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

/// A field that counts how often each operation is asked; its acceleration at a particle is position plus
/// twice the velocity, so a test sees which columns the base read.
class CountingField : public ForceField
{
public:
    vec3d acceleration() const override
    {
        ++uniformCalls;
        return vec3d(0.5, 0.0, 0.0);
    }
    vec3d acceleration(const vec3d& position, const vec3d& velocity) const override
    {
        ++particleCalls;
        return position + 2.0 * velocity;
    }
    ExternalForces computeRigidForce(const Rigid*) const override
    {
        ++rigidCalls;
        return { vec3d(1.0, 2.0, 3.0), vec3d(4.0, 5.0, 6.0) };
    }
    std::shared_ptr<AbstractCachedFluidData> prepareParticleAccelerationAccess(SphLiquidSolver* solver) override
    {
        ++prepareCalls;
        return ForceField::prepareParticleAccelerationAccess(solver);
    }
    int total() const { return uniformCalls + particleCalls + rigidCalls + prepareCalls; }

    mutable int uniformCalls = 0;
    mutable int particleCalls = 0;
    mutable int rigidCalls = 0;
    int prepareCalls = 0;
};

TEST_F(FieldScene, ANewLiquidFallsUnderTheDefaultGravity)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    ASSERT_NE(liquid, nullptr);
    EXPECT_THAT(fieldsOf(*liquid), ElementsAre(defaultGravity()));
    fill(*liquid, { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 2.0f, 3.0f) }, { vec3f(5.0f, 5.0f, 5.0f) });
    liquid->prepareForceFieldsForParticleAccelerationAccess();
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(liquid->totalParticleAcceleration(i), vec3f(0.0f, 0.0f, -9.81f)) << i;
    EXPECT_EQ(liquid->totalExternalAcceleration(), vec3d(0.0, 0.0, -9.81));
}

TEST_F(FieldScene, DefaultConnectionsNeedBothSidesToAgree)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    auto* solid = create<Rigid>("Box");
    auto* air = create<Core::Air>("Air Object");
    Node* gravity = create("Gravity");
    Node* point = create("PointGravity");
    auto* vortex = create<ForceField>("Rotational Force");
    auto* later = create<SphLiquidSolver>("Merix Solver");
    auto* loaded = create<SphLiquidSolver>("Merix Solver", Core::Constants::InitMode::FromData);
    ASSERT_TRUE(liquid && solid && air && gravity && point && vortex && later && loaded);

    EXPECT_THAT(fieldsOf(*liquid), ElementsAre(defaultGravity(), gravity, point)) << "fields made later follow";
    EXPECT_THAT(fieldsOf(*solid), ElementsAre(defaultGravity(), gravity, point));
    EXPECT_THAT(fieldsOf(*later), UnorderedElementsAre(defaultGravity(), gravity, point)) << "made after the fields";
    EXPECT_FALSE(air->makeForceFieldDefaultConnection());
    EXPECT_TRUE(fieldsOf(*air).empty()) << "air is not accelerated";
    EXPECT_FALSE(vortex->makeForceFieldDefaultConnection());
    EXPECT_EQ(vortex->forceFieldOutputSlot().size(), 0u) << "a vortex is connected by hand only";
    EXPECT_TRUE(fieldsOf(*loaded).empty()) << "loaded objects keep their stored connections only";
}

TEST_F(FieldScene, AnInactiveFieldKeepsAnEmptyEntryBetweenActiveOnes)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    auto* second = create<Gravity>("Gravity");
    auto* point = create<PointGravity>("PointGravity");
    ASSERT_TRUE(liquid && second && point);
    second->setGravity(vec3d(100.0, 0.0, 0.0));
    second->setBehavior(Node::NodeState::inactive);
    point->setGravity(2.0);
    point->setGlobalPosition(vec3d(0.0, 0.0, -10.0));
    fill(*liquid, { vec3f(0.0f, 0.0f, 0.0f) });

    liquid->prepareForceFieldsForParticleAccelerationAccess();
    const auto& entries = liquid->cachedForceFieldData();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].field, second);
    EXPECT_EQ(entries[1].data, nullptr);
    ASSERT_TRUE(entries[0].data && entries[2].data);
    EXPECT_EQ(entries[2].field, point) << "the field after the gap keeps its own data";
    EXPECT_EQ(entries[2].data->solver(), liquid);
    const vec3f expected = vec3f(0.0f, 0.0f, -9.81f) + vec3f(0.0f, 0.0f, -2.0f);
    EXPECT_EQ(liquid->totalParticleAcceleration(0), expected);

    // States change between preparation and the loop: the loop keeps the prepared pairing.
    second->setBehavior(Node::NodeState::active);
    point->setBehavior(Node::NodeState::cache);
    EXPECT_EQ(liquid->totalParticleAcceleration(0), expected);
    EXPECT_EQ(liquid->totalExternalAcceleration(), vec3d(100.0, 0.0, -9.81)) << "read live, point gravity adds 0";

    liquid->prepareForceFieldsForParticleAccelerationAccess();
    EXPECT_EQ(entries[2].data, nullptr);
    EXPECT_EQ(liquid->totalParticleAcceleration(0), vec3f(0.0f, 0.0f, -9.81f) + vec3f(100.0f, 0.0f, 0.0f));
}

TEST_F(FieldScene, FieldsThatAreNotActiveAreNeverAsked)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    auto* solid = create<Rigid>("Box");
    ASSERT_TRUE(liquid && solid);
    fill(*liquid, { vec3f(1.0f, 1.0f, 1.0f) });
    for (Node::NodeState state : { Node::NodeState::inactive, Node::NodeState::cache }) {
        CountingField field;
        link(*liquid, field);
        link(*solid, field);
        field.setBehavior(state);
        liquid->prepareForceFieldsForParticleAccelerationAccess();
        EXPECT_EQ(liquid->cachedForceFieldData().size(), 2u);
        EXPECT_EQ(liquid->totalParticleAcceleration(0), vec3f(0.0f, 0.0f, -9.81f));
        EXPECT_EQ(liquid->totalExternalAcceleration(), vec3d(0.0, 0.0, -9.81));
        EXPECT_EQ(solid->getExternalForces().torque, vec3d(0.0, 0.0, 0.0));
        EXPECT_EQ(field.total(), 0) << static_cast<int>(state);
    }
}

TEST_F(FieldScene, SumsOverTwoActiveFields)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    auto* solid = create<Rigid>("Box");
    ASSERT_TRUE(liquid && solid);
    CountingField field;
    link(*liquid, field);
    link(*solid, field);
    solid->setMass(2.0);
    fill(*liquid, { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, -2.0f, 0.25f) },
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(3.0f, 0.5f, 1.0f) });

    liquid->prepareForceFieldsForParticleAccelerationAccess();
    EXPECT_EQ(field.prepareCalls, 1);
    // Base path: the prepared "Position" and "Velocity" columns, widened, evaluated, narrowed.
    EXPECT_EQ(liquid->totalParticleAcceleration(1), vec3f(0.0f, 0.0f, -9.81f) + vec3f(7.0f, -1.0f, 2.25f));
    EXPECT_EQ(field.particleCalls, 1);
    EXPECT_EQ(liquid->totalExternalAcceleration(), vec3d(0.5, 0.0, -9.81));

    const ExternalForces wrench = solid->getExternalForces();
    EXPECT_EQ(wrench.force, vec3d(0.0, 0.0, -9.81 * 2.0) + vec3d(1.0, 2.0, 3.0));
    EXPECT_EQ(wrench.torque, vec3d(4.0, 5.0, 6.0));
}

TEST_F(FieldScene, ALiquidWithoutFieldsGetsZero)
{
    auto* liquid = create<SphLiquidSolver>("Merix Solver");
    ASSERT_NE(liquid, nullptr);
    Core::ConnectionSlotInterface::disconnect(
        &static_cast<ForceField*>(defaultGravity())->forceFieldOutputSlot(), &liquid->forceFieldInputSlot());
    fill(*liquid, { vec3f(1.0f, 2.0f, 3.0f) });
    EXPECT_EQ(liquid->totalParticleAcceleration(0), vec3f(0.0f, 0.0f, 0.0f)) << "nothing prepared yet";
    liquid->prepareForceFieldsForParticleAccelerationAccess();
    EXPECT_TRUE(liquid->cachedForceFieldData().empty());
    EXPECT_EQ(liquid->totalParticleAcceleration(0), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(liquid->totalExternalAcceleration(), vec3d(0.0, 0.0, 0.0));
}

TEST_F(FieldScene, FieldsForFluidOnlyGiveSolidsNothing)
{
    auto* solid = create<Rigid>("Box");
    ASSERT_NE(solid, nullptr);
    Core::ConnectionSlotInterface::disconnect(
        &static_cast<ForceField*>(defaultGravity())->forceFieldOutputSlot(), &solid->forceFieldInputSlot());
    solid->setMass(5.0);
    auto* point = create<ForceField>("PointGravity");
    ASSERT_NE(point, nullptr);
    // Drag, air pressure and air flow refuse solids; point gravity connects and gives nothing.
    for (const char* type : { "Drag Force", "Air Pressure", "Air Flow" }) {
        auto* field = create<ForceField>(type);
        ASSERT_NE(field, nullptr) << type;
        EXPECT_FALSE(
            Core::ConnectionSlotInterface::tryConnect(&field->forceFieldOutputSlot(), &solid->forceFieldInputSlot()))
            << type;
    }
    EXPECT_THAT(fieldsOf(*solid), ElementsAre(point));
    const ExternalForces wrench = solid->getExternalForces();
    EXPECT_EQ(wrench.force, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
}

TEST(ForceFieldBase, PreparesNewDataForTheSolverEveryTime)
{
    CountingField field;
    std::shared_ptr<ForceField::AbstractCachedFluidData> first = field.prepareParticleAccelerationAccess(nullptr);
    std::shared_ptr<ForceField::AbstractCachedFluidData> second = field.prepareParticleAccelerationAccess(nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->solver(), nullptr);
    EXPECT_EQ(field.ForceField::computeRigidForce(nullptr).force, vec3d(0.0, 0.0, 0.0));
    EXPECT_TRUE(field.makeForceFieldDefaultConnection());
    EXPECT_STREQ(ForceField::staticMetaObject.className(), "Merix::Core::ForceField");
    EXPECT_EQ(field.forceFieldOutputSlot().getLabel(), QStringLiteral("ForceField"));
    EXPECT_EQ(field.forceFieldOutputSlot().numAllowedConnections(), -1);
}

} // namespace
} // namespace Merix::Test
