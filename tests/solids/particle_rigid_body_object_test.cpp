// A solid's state in the particle rigid-body world: the contact columns of its cells, its mass properties and
// inertia tensors, and the conversion of forces into accelerations with frozen axes.

#include "core/fields/gravity.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/inertia_tensor_computation.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_sphere.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/aabb.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix33d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;

namespace ParticleRigidBodyObjectTest {

namespace {

namespace Math = Merix::Math;

matrix33d diag(double x, double y, double z)
{
    return matrix33d { x, 0.0, 0.0, 0.0, y, 0.0, 0.0, 0.0, z };
}

/// Every entry within `tolerance` of the expected one, relative to the largest expected entry.
void expectNear(const matrix33d& actual, const matrix33d& expected, double tolerance, const std::string& what)
{
    double scale = 0.0;
    for (int i = 0; i < 9; ++i)
        scale = std::max(scale, std::abs(expected[i]));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual(r, c), expected(r, c), tolerance * scale) << what << " (" << r << ", " << c << ")";
}

RigidParticleSubsampling* solverCell(SphRigid& solid)
{
    return solid.getUniformSamplingForLevel(0)->getSubsampling(0);
}

std::size_t extensionCount(const RigidParticleSubsampling& cell)
{
    std::size_t count = 0;
    for (const auto& component : cell.components())
        count += dynamic_cast<const ParticleRigidBodySamplingExtension*>(component.get()) != nullptr ? 1 : 0;
    return count;
}

/// A dynamic cuboid with its body; the closed form keeps the octree out of the tests that need a tensor.
struct Cuboid
{
    explicit Cuboid(const vec3d& edges, double mass)
    {
        solid.setScale(edges);
        solid.setRigidType(Rigid::dynamic);
        solid.setMass(mass);
        solid.addParticleRigidBodyPhysicsObject();
        body = solid.particleRigidBodyObject();
    }
    SphCuboid solid { nullptr };
    ParticleRigidBodyObject* body = nullptr;
};

} // namespace

TEST(ParticleRigidBodyObject, EveryCellOfTheSimulationLevelGetsOneExtensionWithTheContactColumns)
{
    CubeSolid solid;
    solid.addParticleRigidBodyPhysicsObject();
    ParticleRigidBodyObject* body = solid.particleRigidBodyObject();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(solid.findComponent<ParticleRigidBodyObject>(), body);
    RigidParticleSubsampling* cell = solverCell(solid);
    cell->particleSet().resize(3);
    EXPECT_EQ(extensionCount(*cell), 0u) << "created by the first step, not by the body";

    body->prepareUpdateStep();
    body->prepareUpdateStep();
    EXPECT_EQ(extensionCount(*cell), 1u);
    const BufferSet& set = *cell->particlesConst();
    struct Column
    {
        const char* name;
        bool reordered;
    };
    for (const Column& column :
        { Column { "Pressure", true }, Column { "inv. a_ii", false }, Column { "error", true } }) {
        const auto* buffer = set.getTypedBuffer<float>(column.name, true);
        ASSERT_NE(buffer, nullptr) << column.name;
        EXPECT_EQ(buffer->size(), 3u) << column.name;
        EXPECT_EQ(buffer->typedData()[2], 0.0f) << column.name;
        EXPECT_EQ((buffer->flags() & BufferSet::kFlagReordered) != 0, column.reordered) << column.name;
    }
    auto* extension = cell->findComponent<ParticleRigidBodySamplingExtension>();
    extension->pressure()[1] = 4.0f;
    cell->particleSet().resize(5);
    EXPECT_EQ(extension->pressure()[1], 4.0f) << "the columns follow the cell";
    EXPECT_EQ(extension->pressure()[4], 0.0f);

    solid.removeParticleRigidBodyPhysicsObject();
    EXPECT_EQ(solid.particleRigidBodyObject(), nullptr);
    EXPECT_EQ(solid.findComponent<ParticleRigidBodyObject>(), nullptr);
    EXPECT_EQ(extensionCount(*cell), 0u);
    for (const char* name : { "Pressure", "inv. a_ii", "error" })
        EXPECT_EQ(set.findBuffer(name), nullptr) << name;
}

TEST(ParticleRigidBodyObject, ParticlesWithoutCurrentNeighbourRecordsHaveNoNeighbours)
{
    CubeSolid solid;
    solid.addParticleRigidBodyPhysicsObject();
    RigidParticleSubsampling* cell = solverCell(solid);
    cell->particleSet().resize(3);
    solid.particleRigidBodyObject()->prepareUpdateStep();
    const auto* extension = cell->findComponent<ParticleRigidBodySamplingExtension>();

    cell->resizeNeighborLists(2);
    for (NeighborIndices& record : cell->m_ownNeighbors)
        record.m_flags = NeighborIndices::ExternalRigid;
    EXPECT_FALSE(extension->particleHasNeighbors(0)) << "two records for three particles";

    cell->resizeNeighborLists(3);
    cell->m_ownNeighbors[0].m_flags = NeighborIndices::ExternalRigid;
    cell->m_ownNeighbors[1].m_flags = NeighborIndices::ExternalFluid;
    cell->m_ownNeighbors[2].m_flags = NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid;
    EXPECT_TRUE(extension->particleHasNeighbors(0));
    EXPECT_FALSE(extension->particleHasNeighbors(1)) << "liquid neighbours are no contacts";
    EXPECT_TRUE(extension->particleHasNeighbors(2));

    cell->kernelSums()[1] = 4.0f;
    cell->volumeScales()[1] = 0.5f;
    EXPECT_EQ(extension->particleNormalizedRestVolume(1), 0.25f);
    EXPECT_EQ(extension->particleNormalizedVolume(1), 0.5f);
}

TEST(ParticleRigidBodyObject, OnlyADynamicSolidComputesItsMassProperties)
{
    Cuboid c(vec3d(2.0, 1.0, 1.0), 12.0);
    c.solid.setRigidType(Rigid::scripted);
    c.body->m_contactLinearAcceleration = vec3d(1.0, 2.0, 3.0);
    c.body->m_contactAngularAcceleration = vec3d(1.0, 2.0, 3.0);
    c.body->prepareUpdateStep();
    EXPECT_EQ(c.body->m_particleVolume, 0.1f);
    EXPECT_EQ(c.body->m_inertiaTensor, matrix33d::identity());
    EXPECT_EQ(c.body->m_inverseInertiaTensorWorld, matrix33d::identity());
    EXPECT_EQ(c.body->m_contactLinearAcceleration, vec3d(0.0, 0.0, 0.0)) << "zeroed for every solid";
    EXPECT_EQ(c.body->m_contactAngularAcceleration, vec3d(0.0, 0.0, 0.0));

    c.solid.setRigidType(Rigid::dynamic);
    c.solid.setSpacing(0.1);
    c.solid.setMass(12.0);
    c.body->prepareUpdateStep();
    EXPECT_EQ(c.body->m_particleVolume, static_cast<float>(0.1 * 0.1 * 0.1));
    expectNear(c.body->m_inertiaTensor, diag(2.0, 5.0, 5.0), 1e-15, "object tensor");
    expectNear(c.body->m_inverseInertiaTensorWorld, diag(0.5, 0.2, 0.2), 1e-15, "inverse");
    EXPECT_EQ(c.solid.inertiaTensor(), Math::SymmetricMatrix33d(2.0, 0.0, 0.0, 5.0, 0.0, 5.0));

    // Nothing marked the shape: the mass properties stay.
    c.solid.setMass(24.0);
    c.body->prepareUpdateStep();
    expectNear(c.body->m_inertiaTensor, diag(2.0, 5.0, 5.0), 1e-15, "unchanged without a mark");
    c.solid.setDirtyCollisionShape();
    c.body->prepareUpdateStep();
    expectNear(c.body->m_inertiaTensor, diag(4.0, 10.0, 10.0), 1e-15, "recomputed after the mark");
}

TEST(ParticleRigidBodyObject, TheWorldTensorTurnsWithTheSolid)
{
    Cuboid c(vec3d(2.0, 1.0, 1.0), 12.0);
    c.solid.setOrientation(Math::eulerd(0.0, 0.0, 90.0));
    c.body->prepareUpdateStep();
    expectNear(c.body->m_inertiaTensor, diag(2.0, 5.0, 5.0), 1e-15, "object axes");
    expectNear(c.body->m_inertiaTensorWorld, diag(5.0, 2.0, 5.0), 1e-12, "world axes");
    expectNear(c.body->m_inverseInertiaTensorWorld, diag(0.2, 0.5, 0.2), 1e-12, "world inverse");
    EXPECT_NEAR(c.body->angularAccelerationFromTorque(vec3d(0.0, 1.0, 0.0))[1], 0.5, 1e-12);
}

TEST(ParticleRigidBodyObject, UserTensorsAreMirroredAndSwitchingThemOffComputesTheShapesTensor)
{
    Cuboid c(vec3d(2.0, 1.0, 1.0), 12.0);
    c.solid.setUserDefinedInertiaTensor(Math::SymmetricMatrix33d(1.0, 0.1, 0.2, 2.0, 0.3, 3.0));
    c.solid.setUseUserDefinedInertiaTensor(true);
    c.body->prepareUpdateStep();
    EXPECT_EQ(c.body->m_inertiaTensor, (matrix33d { 1.0, 0.1, 0.2, 0.1, 2.0, 0.3, 0.2, 0.3, 3.0 }));
    EXPECT_EQ(c.solid.inertiaTensor(), Math::SymmetricMatrix33d(1.0, 0.1, 0.2, 2.0, 0.3, 3.0));

    c.solid.setUseUserDefinedInertiaTensor(false);
    c.body->prepareUpdateStep();
    expectNear(c.body->m_inertiaTensor, diag(2.0, 5.0, 5.0), 1e-15, "the cuboid's own tensor");
}

TEST(ParticleRigidBodyObject, SmallLightSolidsGetTheExactInverseTensor)
{
    // The world tensors' determinants lie far below the zero tolerance; the inverse comes from the
    // mass-normalised tensor. A mass whose cube is below the tolerance too must still divide by the mass.
    struct Case
    {
        double edge;
        double mass;
    };
    for (const Case& k : { Case { 0.01, 0.001 }, Case { 0.01, 1e-6 }, Case { 0.02, 5e-6 } }) {
        Cuboid c(vec3d(k.edge, k.edge, k.edge), k.mass);
        c.body->prepareUpdateStep();
        const double moment = k.mass * k.edge * k.edge / 6.0;
        expectNear(c.body->m_inverseInertiaTensorWorld, diag(1.0 / moment, 1.0 / moment, 1.0 / moment), 1e-9,
            "edge " + std::to_string(k.edge) + ", mass " + std::to_string(k.mass));
        const vec3d a = c.body->angularAccelerationFromTorque(vec3d(0.0, 0.0, moment));
        EXPECT_NEAR(a[2], 1.0, 1e-9) << "a torque of one moment turns the solid by 1 rad/s²";
    }
    Cuboid massless(vec3d(0.01, 0.01, 0.01), 0.0);
    massless.body->prepareUpdateStep();
    EXPECT_EQ(massless.body->m_inverseInertiaTensorWorld, matrix33d::identity());
}

TEST(ParticleRigidBodyObject, ForcesBecomeAccelerationsWithFrozenAxesZero)
{
    Cuboid c(vec3d(2.0, 1.0, 1.0), 12.0);
    c.body->prepareUpdateStep();
    EXPECT_EQ(c.body->linearAccelerationFromForce(vec3d(12.0, 24.0, -36.0)), vec3d(1.0, 2.0, -3.0));

    c.solid.setFreezeMovementY(true);
    c.solid.setFreezeRotationZ(true);
    EXPECT_EQ(c.body->linearAccelerationFromForce(vec3d(12.0, 24.0, -36.0)), vec3d(1.0, 0.0, -3.0));
    const vec3d angular = c.body->angularAccelerationFromTorque(vec3d(2.0, 5.0, 5.0));
    EXPECT_NEAR(angular[0], 1.0, 1e-15);
    EXPECT_NEAR(angular[1], 1.0, 1e-15);
    EXPECT_EQ(angular[2], 0.0);

    c.body->m_explicitLinearAcceleration = vec3d(1.0, 2.0, 3.0);
    c.body->m_contactLinearAcceleration = vec3d(1.0, 2.0, 3.0);
    c.body->m_explicitAngularAcceleration = vec3d(1.0, 2.0, 3.0);
    c.body->m_contactAngularAcceleration = vec3d(1.0, 2.0, 3.0);
    c.solid.setLinearVelocity(vec3d(1.0, 2.0, 3.0));
    c.solid.setAngularVelocity(vec3d(1.0, 2.0, 3.0));
    c.body->clampAccelerationsAndVelocities();
    EXPECT_EQ(c.body->m_explicitLinearAcceleration, vec3d(1.0, 0.0, 3.0));
    EXPECT_EQ(c.body->m_contactLinearAcceleration, vec3d(1.0, 0.0, 3.0));
    EXPECT_EQ(c.solid.linearVelocity(), vec3d(1.0, 0.0, 3.0));
    EXPECT_EQ(c.body->m_explicitAngularAcceleration, vec3d(1.0, 2.0, 0.0));
    EXPECT_EQ(c.body->m_contactAngularAcceleration, vec3d(1.0, 2.0, 0.0));
    EXPECT_EQ(c.solid.angularVelocity(), vec3d(1.0, 2.0, 0.0));

    Cuboid massless(vec3d(1.0, 1.0, 1.0), 0.0);
    EXPECT_EQ(massless.body->linearAccelerationFromForce(vec3d(1.0, 2.0, 3.0)), vec3d(0.0, 0.0, 0.0));
}

TEST(ParticleRigidBodyObject, ParticleVelocitiesMassesAndEnergiesFollowTheSolidsMotion)
{
    Cuboid c(vec3d(2.0, 1.0, 1.0), 2.0);
    c.solid.setDensity(500.0);
    c.solid.setSpacing(0.1);
    c.solid.setPosition(vec3d(1.0, 0.0, 0.0));
    c.solid.setMass(2.0);
    c.body->prepareUpdateStep();
    c.solid.setLinearVelocity(vec3d(1.0, 2.0, 2.0));
    c.solid.setAngularVelocity(vec3d(0.0, 0.0, 2.0));

    EXPECT_EQ(c.body->relativePosition(vec3d(3.0, 0.0, 0.0)), vec3d(2.0, 0.0, 0.0));
    EXPECT_EQ(c.body->particleVelocity(vec3d(3.0, 0.0, 0.0), vec3d(1.0, 0.0, 0.0), vec3d(0.0, 0.0, 1.0)),
        vec3d(1.0, 2.0, 0.0));
    c.body->m_explicitLinearAcceleration = vec3d(0.0, 0.0, -10.0);
    c.body->m_contactLinearAcceleration = vec3d(0.0, 0.0, 5.0);
    c.body->m_explicitAngularAcceleration = vec3d(0.0, 0.0, 10.0);
    // After 0.1 s: linear (1, 2, 1.5), angular (0, 0, 3) at the lever (1, 0, 0).
    const vec3d u = c.body->predictedParticleVelocity(vec3d(2.0, 0.0, 0.0), 0.1);
    EXPECT_NEAR(u[0], 1.0, 1e-12);
    EXPECT_NEAR(u[1], 5.0, 1e-12);
    EXPECT_NEAR(u[2], 1.5, 1e-12);

    const Math::vec3s r(Math::simd_float4(1.0f), Math::simd_float4(0.0f), Math::simd_float4(0.0f));
    const Math::vec3s linear(Math::simd_float4(0.5f), Math::simd_float4(0.0f), Math::simd_float4(0.0f));
    const Math::vec3s angular(Math::simd_float4(0.0f), Math::simd_float4(0.0f), Math::simd_float4(2.0f));
    const Math::vec3s lanes = ParticleRigidBodyObject::particleVelocity(r, linear, angular);
    EXPECT_EQ(lanes[0].lane(3), 0.5f);
    EXPECT_EQ(lanes[1].lane(3), 2.0f);

    EXPECT_NEAR(c.body->particleMass(2.0), 0.001 * 500.0 * 2.0, 1e-6) << "the particle volume is a float";
    EXPECT_DOUBLE_EQ(c.body->translationalKineticEnergy(), 9.0);
    // I_zz of a 2 kg cuboid (2, 1, 1) is 2/12·5.
    EXPECT_NEAR(c.body->rotationalKineticEnergy(), 0.5 * 4.0 * (2.0 / 12.0 * 5.0), 1e-12);
    EXPECT_EQ(c.body->potentialEnergy(), 0.0) << "no force field";
}

TEST(ParticleRigidBodyObject, PotentialEnergyMeasuresTheHeightAlongGravityFromTheOrigin)
{
    Cuboid c(vec3d(1.0, 1.0, 1.0), 3.0);
    Gravity gravity;
    gravity.setGravity(vec3d(0.0, -9.81, 0.0));
    ConnectionSlotInterface::connect(&gravity.forceFieldOutputSlot(), &c.solid.forceFieldInputSlot());
    for (double y : { -2.0, 2.0 }) {
        c.solid.setPosition(vec3d(5.0, y, 0.0));
        EXPECT_NEAR(c.body->potentialEnergy(), 9.81 * 3.0 * 2.0, 1e-9) << "y " << y;
    }
    c.solid.setFreezeMovementY(true);
    EXPECT_EQ(c.body->potentialEnergy(), 0.0) << "a frozen axis takes no acceleration";
}

TEST(InertiaTensorComputation, ClosedFormsOfCuboidsAndSpheres)
{
    SphCuboid cuboid(nullptr);
    cuboid.setScale(vec3d(2.0, 1.0, 1.0));
    cuboid.setMass(12.0);
    expectNear(InertiaTensorComputation::computeInitialInertiaTensor(&cuboid), diag(2.0, 5.0, 5.0), 1e-15, "cuboid");

    SphSphere sphere;
    sphere.setScale(vec3d(0.5, 7.0, 7.0));
    sphere.setMass(10.0);
    expectNear(InertiaTensorComputation::computeInitialInertiaTensor(&sphere), matrix33d::identity(), 1e-15,
        "the radius is the x scale");

    // The pivot shifts the box; with applyScaleOnPivot it is scaled first.
    cuboid.setScale(vec3d(1.0, 1.0, 2.0));
    cuboid.setPivot(vec3d(0.0, 0.0, 0.5));
    cuboid.setApplyScaleOnPivot(true);
    cuboid.setMass(2.0);
    const matrix33d centred
        = InertiaTensorComputation::computeCuboidInertiaTensor(vec3d(0.0, 0.0, 0.0), vec3d(1.0, 1.0, 2.0), 2.0);
    expectNear(InertiaTensorComputation::computeInitialInertiaTensor(&cuboid), centred + diag(2.0, 2.0, 0.0), 1e-15,
        "pivot offset (0, 0, 1)");
}

TEST(InertiaTensorComputation, ThePivotShiftFollowsTheParallelAxisRule)
{
    struct Case
    {
        double mass;
        vec3d offset;
        matrix33d added;
    };
    const Case cases[] = {
        { 2.0, vec3d(0.0, 0.0, 1.0), diag(2.0, 2.0, 0.0) },
        { 1.0, vec3d(1.0, 1.0, 0.0), matrix33d { 1.0, -1.0, 0.0, -1.0, 1.0, 0.0, 0.0, 0.0, 2.0 } },
        { 5.0, vec3d(0.0, 0.0, 0.0), matrix33d::zero() },
    };
    const matrix33d base { 1.0, 0.5, 0.0, 0.5, 2.0, 0.0, 0.0, 0.0, 3.0 };
    for (const Case& k : cases)
        EXPECT_EQ(InertiaTensorComputation::addPivot(k.mass, k.offset, base), base + k.added)
            << k.offset[0] << " " << k.offset[1] << " " << k.offset[2];
}

TEST(InertiaTensorComputation, AClosedMeshIsIntegratedOverItsVolumeAtItsDensity)
{
    // A flat closed box keeps the surface cells few (sampling the volume dominates the cost); its tensor about
    // its centre is the cuboid's at the mass density × volume.
    const vec3f half(0.5f, 0.125f, 0.03125f);
    CubeSolid slab(1.0);
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f() - half, half));
    slab.setTriMesh(mesh);
    slab.setDensity(2.0);
    slab.setMass(50.0);
    const matrix33d tensor = InertiaTensorComputation::computeInitialInertiaTensor(&slab);
    const double mass = 2.0 * 1.0 * 0.25 * 0.0625;
    const matrix33d expected
        = InertiaTensorComputation::computeCuboidInertiaTensor(vec3d(), vec3d(1.0, 0.25, 0.0625), mass);
    // Cells count whole, as point masses at their centres: near, not equal.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(tensor(k, k), expected(k, k), 0.08 * expected(k, k)) << k;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            if (r != c) {
                EXPECT_NEAR(tensor(r, c), 0.0, 1e-3 * expected(2, 2)) << r << " " << c;
            }
        }
}

TEST(InertiaTensorComputation, AMeshWithoutInteriorGetsItsBoundingBoxTensor)
{
    CubeSolid quad(1.0);
    IndexedTriMesh mesh;
    mesh.resize(4, 0);
    vec3f* corners = mesh.getPositions().data();
    corners[0] = vec3f(-1.0f, -0.5f, 0.0f);
    corners[1] = vec3f(1.0f, -0.5f, 0.0f);
    corners[2] = vec3f(1.0f, 0.5f, 0.0f);
    corners[3] = vec3f(-1.0f, 0.5f, 0.0f);
    mesh.appendQuad(0, 1, 2, 3);
    quad.setTriMesh(mesh);
    quad.setMass(12.0);
    expectNear(InertiaTensorComputation::computeGeneralInertiaTensor(&quad), diag(1.0, 4.0, 5.0), 1e-7,
        "box (2, 1, 0) of mass 12");

    CubeSolid empty(1.0);
    empty.setTriMesh(IndexedTriMesh());
    empty.setMass(12.0);
    EXPECT_EQ(InertiaTensorComputation::computeGeneralInertiaTensor(&empty), matrix33d::zero()) << "no mesh at all";
}

} // namespace ParticleRigidBodyObjectTest
