// The force-field interface: default connections, the liquid's prepared sum, the solid's wrench and the
// position-independent sum, with fields in and out of the active state; the range entry of the fields and the
// liquid's chunked pass, bit for bit against the per-particle answers.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/drag_force.h"
#include "core/fields/gravity.h"
#include "core/fields/point_gravity.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/utility/math/euler.h"
#include "fields/field_scene_support.h"
#include "solvers/merix_forces_support.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::AccelerationField;
using Core::DragForce;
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
    auto* laterSolid = create<Rigid>("Box");
    auto* loaded = create<SphLiquidSolver>("Merix Solver", Core::Constants::InitMode::FromData);
    ASSERT_TRUE(liquid && solid && air && gravity && point && vortex && later && laterSolid && loaded);

    EXPECT_THAT(fieldsOf(*liquid), ElementsAre(defaultGravity(), gravity, point)) << "fields made later follow";
    EXPECT_THAT(fieldsOf(*solid), ElementsAre(defaultGravity(), gravity, point));
    EXPECT_THAT(fieldsOf(*later), UnorderedElementsAre(defaultGravity(), gravity, point)) << "made after the fields";
    EXPECT_THAT(fieldsOf(*laterSolid), UnorderedElementsAre(defaultGravity(), gravity, point));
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

TEST_F(FieldScene, WhatEachFieldGivesASolid)
{
    // A solid without particles at (1, 0, 0): gravity and the acceleration field push it with its mass times their
    // uniform vector, the vortex as a point mass there; point gravity, connected by default, gives it nothing.
    struct Case
    {
        const char* type;
        std::function<void(ForceField&)> set;
        vec3d acceleration;
    };
    const Case cases[] = {
        { "Gravity", [](ForceField& f) { static_cast<Gravity&>(f).setGravity(vec3d(1.0, 2.0, 3.0)); },
            vec3d(1.0, 2.0, 3.0) },
        { "PointGravity",
            [](ForceField& f) {
                static_cast<PointGravity&>(f).setGravity(4.0);
                f.setGlobalPosition(vec3d(1.0, 0.0, 10.0));
            },
            vec3d(0.0, 0.0, 0.0) },
        // Halfway out of the default radius about +y: half the default strength, along y × x.
        { "Rotational Force", [](ForceField&) {}, vec3d(0.0, 0.0, -2.5) },
        { "Acceleration Field",
            [](ForceField& f) { static_cast<AccelerationField&>(f).setDefaultAcceleration(vec3d(0.0, -1.0, 0.5)); },
            vec3d(0.0, -1.0, 0.5) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto* field = create<ForceField>(c.type);
        auto* solid = create<Rigid>("Box");
        ASSERT_TRUE(field && solid);
        // Alone with the field: the default gravity and the fields of the cases before are let go.
        for (ForceField* other : fieldsOf(*solid))
            if (other != field)
                Core::ConnectionSlotInterface::disconnect(
                    &other->forceFieldOutputSlot(), &solid->forceFieldInputSlot());
        solid->setMass(5.0);
        solid->setGlobalPosition(vec3d(1.0, 0.0, 0.0));
        solid->updateWorldTransform();
        c.set(*field);
        field->updateWorldTransform();
        // The vortex is connected by hand; the others are connected by default.
        Core::ConnectionSlotInterface::tryConnect(&field->forceFieldOutputSlot(), &solid->forceFieldInputSlot());
        ASSERT_THAT(fieldsOf(*solid), ElementsAre(field));
        const ExternalForces wrench = solid->getExternalForces();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(wrench.force[k], 5.0 * c.acceleration[k], 1e-12) << k;
        EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
        field->setBehavior(Node::NodeState::inactive);
        EXPECT_EQ(solid->getExternalForces().force, vec3d(0.0, 0.0, 0.0));
    }
}

TEST_F(FieldScene, FieldsForFluidOnlyRefuseSolids)
{
    auto* solid = create<Rigid>("Box");
    ASSERT_NE(solid, nullptr);
    // Drag, air pressure and air flow act on the liquid's surface through its neighbours; they refuse solids.
    for (const char* type : { "Drag Force", "Air Pressure", "Air Flow" }) {
        auto* field = create<ForceField>(type);
        ASSERT_NE(field, nullptr) << type;
        EXPECT_FALSE(
            Core::ConnectionSlotInterface::tryConnect(&field->forceFieldOutputSlot(), &solid->forceFieldInputSlot()))
            << type;
    }
    EXPECT_THAT(fieldsOf(*solid), ElementsAre(defaultGravity()));
}

TEST(ForceFieldBase, PreparesNewDataForTheSolverEveryTime)
{
    CountingField field;
    std::shared_ptr<ForceField::AbstractCachedFluidData> first = field.prepareParticleAccelerationAccess(nullptr);
    std::shared_ptr<ForceField::AbstractCachedFluidData> second = field.prepareParticleAccelerationAccess(nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->solver(), nullptr);
    Core::SphRigid solid;
    solid.setMass(2.0);
    const ExternalForces wrench = field.ForceField::computeRigidForce(&solid);
    EXPECT_EQ(wrench.force, vec3d(0.0, 0.0, 0.0)) << "fields act on solids only where they say so";
    EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
    EXPECT_TRUE(field.makeForceFieldDefaultConnection());
    EXPECT_STREQ(ForceField::staticMetaObject.className(), "Merix::Core::ForceField");
    EXPECT_EQ(field.forceFieldOutputSlot().getLabel(), QStringLiteral("ForceField"));
    EXPECT_EQ(field.forceFieldOutputSlot().numAllowedConnections(), -1);
}

// The range entry.

/// Whether both arrays hold the same bits (so -0 differs from +0 and a NaN from a number).
::testing::AssertionResult sameBits(const std::vector<vec3f>& actual, const std::vector<vec3f>& expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(vec3f)) != 0)
            return ::testing::AssertionFailure()
                << "particle " << i << ": (" << actual[i][0] << ", " << actual[i][1] << ", " << actual[i][2]
                << ") instead of (" << expected[i][0] << ", " << expected[i][1] << ", " << expected[i][2] << ")";
    return ::testing::AssertionSuccess();
}

/// A field with the base's particle path and range entry: position plus twice the velocity. Unlike the counting
/// field it writes nothing, so threads may share it.
class LinearField : public ForceField
{
public:
    vec3d acceleration() const override { return vec3d(0.0, 0.0, 0.0); }
    vec3d acceleration(const vec3d& position, const vec3d& velocity) const override
    {
        return position + 2.0 * velocity;
    }
};

/// A field whose box stands in for the data box of loaded samples.
template <class Field>
struct Boxed : Field
{
    void setBox(const Core::AABB& box) { this->setAABB(box); }
};

/// A 4 × 4 × 4 lattice (spacing 0.1, each particle linked to the others within the support radius: bulk and
/// surface particles) and five more: far away, at a NaN position, moving with the wind, deleted, held.
struct RangeLiquid
{
    RangeLiquid()
    {
        std::vector<vec3f> points;
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    points.emplace_back(
                        0.1f * static_cast<float>(x), 0.1f * static_cast<float>(y), 0.1f * static_cast<float>(z));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        points.insert(points.end(),
            { vec3f(50.0f, -20.0f, 3.0f), vec3f(nan, 0.0f, 0.0f), vec3f(0.05f, 0.1f, 0.2f), vec3f(0.1f, 0.05f, 0.15f),
                vec3f(0.2f, 0.2f, 0.05f) });
        liquid.place(points);
        liquid.linkAllOwn();
        liquid.finalizeLists();
        for (std::size_t i = 0; i < points.size(); ++i)
            liquid.velocity(i) = vec3f(std::sin(static_cast<float>(i)), 0.5f * std::cos(static_cast<float>(i)),
                0.1f * static_cast<float>(i % 3));
        liquid.velocity(66) = vec3f(5.0f, 0.0f, 1.0f);
        // The fields do not read the flags: a deleted or held particle gets what any other gets.
        liquid.flag(67) = 0x01;
        liquid.flag(68) = 0x02;
        liquid.flag(5) = 0x40;
    }

    NeighborPoolScope pool;
    ForceLiquid liquid;
};

TEST(ForceFieldRange, AddsWhatEachParticleGetsToTheBit)
{
    RangeLiquid setup;
    ForceLiquid& liquid = setup.liquid;
    const std::size_t n = liquid.getNumParticles();
    MessageCapture capture; // the terminal velocity of 0 warns

    Gravity gravity;
    Gravity tilted;
    tilted.setGravity(vec3d(1e-3, 2.0, -3.3));
    AccelerationField everywhere;
    everywhere.setDefaultAcceleration(vec3d(0.5, -1.0, 2.0));
    Boxed<AccelerationField> boxed;
    boxed.setDefaultAcceleration(vec3d(0.0, 0.0, -1.0));
    boxed.setApplyAccelerationEverywhere(false);
    boxed.setBox(Core::AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    DragForce liu;
    liu.setApplyForceEverywhere(false);
    DragForce constant;
    constant.setCdCalculation(DragForce::CdCalculation::Constant);
    DragForce noTerminalSpeed;
    noTerminalSpeed.setCdCalculation(DragForce::CdCalculation::TerminalVelocity);
    noTerminalSpeed.setTerminalVelocity(0.0);
    Core::AirFlow air;
    Boxed<Core::AirFlow> boxedAir;
    boxedAir.setApplyForceEverywhere(false);
    boxedAir.setBox(Core::AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    LinearField base;
    // Regions over part of the lattice, turned, so that particles lie inside, outside and in the bulk.
    for (Core::Spatial* node : std::initializer_list<Core::Spatial*> { &boxed, &liu, &boxedAir }) {
        node->setPosition(vec3d(0.15, 0.15, 0.25));
        node->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 30.0));
        node->setScale(vec3d(0.3, 0.4, 0.3));
    }
    for (DragForce* drag :
        { &liu, &constant, &noTerminalSpeed, static_cast<DragForce*>(&air), static_cast<DragForce*>(&boxedAir) })
        drag->setVelocity(vec3d(5.0, 0.0, 1.0));

    // How many particles get a non-zero acceleration: the cases with a region or a bulk leave some out.
    enum Acting { None, Some, All };
    struct Case
    {
        const char* name;
        ForceField& field;
        Acting acting;
    };
    const Case cases[] = { { "gravity", gravity, All }, { "turned gravity", tilted, All },
        { "acceleration field everywhere", everywhere, All }, { "acceleration field in its box", boxed, Some },
        { "deformed-droplet drag in its region", liu, Some }, { "constant drag everywhere", constant, Some },
        { "terminal velocity 0", noTerminalSpeed, None }, { "air flow everywhere", air, Some },
        { "air flow in its box", boxedAir, Some }, { "a field without its own range entry", base, All } };
    // Items that already hold sums, -0 among them: an added zero turns it into +0, as the particle sum does.
    std::vector<vec3f> start(n);
    for (std::size_t i = 0; i < n; ++i)
        start[i] = i % 3 == 0 ? vec3f(-0.0f, -0.0f, -0.0f) : vec3f(0.25f * static_cast<float>(i), -1.0f, 3.0f);
    // Whole, and cut at points that start and end ranges anywhere.
    const std::vector<std::vector<std::size_t>> cuts { { 0, n }, { 0, 1, 3, 10, 37, n - 1, n } };

    for (const Case& c : cases) {
        const std::shared_ptr<ForceField::AbstractCachedFluidData> data
            = c.field.prepareParticleAccelerationAccess(&liquid);
        // Assign writes the first term of a sum from zero over whatever the items held; Add adds to them.
        std::vector<vec3f> assigned(n);
        std::vector<vec3f> added = start;
        std::size_t acting = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const vec3f a = c.field.particleAcceleration(static_cast<unsigned>(i), data.get());
            acting += a == vec3f(0.0f, 0.0f, 0.0f) ? 0 : 1;
            assigned[i] = vec3f(0.0f, 0.0f, 0.0f) + a;
            added[i] += a;
        }
        EXPECT_EQ(acting == 0 ? None : acting == n ? All : Some, c.acting) << c.name << ": " << acting;
        for (const ForceField::RangeWrite mode : { ForceField::RangeWrite::Assign, ForceField::RangeWrite::Add }) {
            const bool add = mode == ForceField::RangeWrite::Add;
            for (const std::vector<std::size_t>& cut : cuts) {
                std::vector<vec3f> out = start;
                for (std::size_t k = 0; k + 1 < cut.size(); ++k)
                    c.field.particleAccelerations(static_cast<unsigned>(cut[k]),
                        std::span<vec3f>(out).subspan(cut[k], cut[k + 1] - cut[k]), data.get(), mode);
                EXPECT_TRUE(sameBits(out, add ? added : assigned))
                    << c.name << ", " << cut.size() - 1 << " ranges, " << (add ? "adding" : "assigning");
            }
        }
    }
}

TEST(ForceFieldRange, DragOverRangesLongerThanItsBlocksIsEachParticlesDrag)
{
    // A 9 × 9 × 9 lattice: 343 bulk particles inside, 386 exposed ones on its faces, so that the drag's range
    // entry walks several blocks that mix both and ranges that start and end inside a block.
    NeighborPoolScope pool;
    ForceLiquid liquid;
    std::vector<vec3f> points;
    for (int z = 0; z < 9; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x)
                points.emplace_back(
                    0.1f * static_cast<float>(x), 0.1f * static_cast<float>(y), 0.1f * static_cast<float>(z));
    liquid.place(points);
    liquid.linkAllOwn();
    liquid.finalizeLists();
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i)
        liquid.velocity(i) = vec3f(std::sin(static_cast<float>(i)), 0.5f * std::cos(static_cast<float>(i)), 0.0f);

    DragForce everywhere;
    DragForce turned;
    turned.setApplyForceEverywhere(false);
    turned.setPosition(vec3d(0.4, 0.4, 0.6));
    turned.setOrientationAsEulerAngles(Math::eulerd(10.0, 0.0, 30.0));
    turned.setScale(vec3d(1.0, 0.6, 0.5));
    for (DragForce* drag : { &everywhere, &turned })
        drag->setVelocity(vec3d(5.0, 0.0, 1.0));
    const std::vector<std::vector<std::size_t>> cuts { { 0, n }, { 0, 100, 300, 301, 700, n } };
    for (DragForce* drag : { &everywhere, &turned }) {
        const std::shared_ptr<ForceField::AbstractCachedFluidData> data
            = drag->prepareParticleAccelerationAccess(&liquid);
        std::vector<vec3f> expected(n);
        std::size_t acting = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const vec3f a = drag->particleAcceleration(static_cast<unsigned>(i), data.get());
            acting += a == vec3f(0.0f, 0.0f, 0.0f) ? 0 : 1;
            expected[i] = vec3f(0.0f, 0.0f, 0.0f) + a;
        }
        EXPECT_GT(acting, 0u);
        EXPECT_LE(acting, n - 343) << "the bulk gets nothing";
        for (const std::vector<std::size_t>& cut : cuts) {
            std::vector<vec3f> out(n, vec3f(7.0f, 7.0f, 7.0f));
            for (std::size_t k = 0; k + 1 < cut.size(); ++k)
                drag->particleAccelerations(static_cast<unsigned>(cut[k]),
                    std::span<vec3f>(out).subspan(cut[k], cut[k + 1] - cut[k]), data.get(),
                    ForceField::RangeWrite::Assign);
            EXPECT_TRUE(sameBits(out, expected)) << cut.size() - 1 << " ranges";
        }
    }
}

TEST(ForceFieldRange, TheLiquidsChunkedPassIsItsPerParticleSum)
{
    MaxThreadsGuard threads(4);
    NeighborPoolScope pool;
    ForceLiquid liquid;
    // More particles than two chunks, so that chunks start inside the range and threads share it.
    std::vector<vec3f> points;
    for (int k = 0; k < 1100; ++k)
        points.emplace_back(0.01f * static_cast<float>(k % 97), 0.02f * static_cast<float>(k % 13), 0.001f * k);
    liquid.place(points);
    for (std::size_t i = 0; i < points.size(); ++i)
        liquid.velocity(i) = vec3f(0.001f * static_cast<float>(i), -0.5f, 0.0f);
    Gravity gravity;
    Gravity inactive;
    inactive.setBehavior(Node::NodeState::inactive);
    DragForce drag;
    drag.setVelocity(vec3d(2.0, 1.0, 0.0));
    AccelerationField field;
    field.setDefaultAcceleration(vec3d(0.1, 0.2, 0.3));
    LinearField base;
    for (ForceField* f : std::initializer_list<ForceField*> { &gravity, &inactive, &drag, &field, &base })
        Core::ConnectionSlotInterface::connect(&f->forceFieldOutputSlot(), &liquid.forceFieldInputSlot());

    liquid.prepareForceFieldsForParticleAccelerationAccess();
    std::vector<vec3f> expected;
    for (unsigned i = 0; i < points.size(); ++i)
        expected.push_back(liquid.totalParticleAcceleration(i));
    const Math::vec3f* previous = nullptr;
    for (int step = 0; step < 2; ++step) {
        ParallelUtils::OpList<> list(Core::OMP::get_max_threads());
        const Math::vec3f* items = liquid.appendForceFieldAccelerations(list);
        list.execute();
        EXPECT_TRUE(sameBits(std::vector<vec3f>(items, items + points.size()), expected)) << "step " << step;
        if (previous) {
            EXPECT_EQ(items, previous) << "the array is kept between steps";
        }
        previous = items;
    }

    liquid.place({});
    ParallelUtils::OpList<> empty(Core::OMP::get_max_threads());
    liquid.appendForceFieldAccelerations(empty);
    EXPECT_EQ(empty.getNumPerThreadOperations(), 0u) << "nothing to do without particles";
}

} // namespace
} // namespace Merix::Test
