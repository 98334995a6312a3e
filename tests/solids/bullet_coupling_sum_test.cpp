// The sum of the boundary particles' fluid forces and their torques about the body's centre: on one thread it takes
// every item's terms in item order, with the roundings of a plain float loop, whatever the chunk lengths; on several
// threads it is the same on every call.

#include "common/max_threads_guard.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "solids/bullet_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::vec3f;

namespace BulletCouplingSumTest {

namespace {

/// Positions and forces with many significant bits, so that any change of order or rounding shows in the sums.
struct CouplingItems
{
    explicit CouplingItems(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const auto t = static_cast<float>(i);
            points.push_back(vec3f(0.37f * t - 11.1f, 1.3f + 0.011f * t * t / 97.0f, -0.73f * t / 7.0f));
            forces.push_back(vec3f(0.1f + 0.013f * t, -0.0031f * t + 0.7f, 1.0f / (t + 3.0f)));
        }
    }
    std::vector<vec3f> points;
    std::vector<vec3f> forces;
};

/// The plain loop: r = p - c, then the float sums item after item.
void plainCouplingSum(const CouplingItems& items, const vec3f& c, vec3f& force, vec3f& torque)
{
    float f[3] = { 0.0f, 0.0f, 0.0f };
    float t[3] = { 0.0f, 0.0f, 0.0f };
    for (std::size_t i = 0; i < items.points.size(); ++i) {
        const vec3f& a = items.forces[i];
        const float rx = items.points[i][0] - c[0];
        const float ry = items.points[i][1] - c[1];
        const float rz = items.points[i][2] - c[2];
        f[0] += a[0];
        f[1] += a[1];
        f[2] += a[2];
        t[0] += ry * a[2] - rz * a[1];
        t[1] += rz * a[0] - rx * a[2];
        t[2] += rx * a[1] - ry * a[0];
    }
    force = vec3f(f[0], f[1], f[2]);
    torque = vec3f(t[0], t[1], t[2]);
}

bool sameBits(const vec3f& a, const vec3f& b)
{
    return std::memcmp(a.data(), b.data(), sizeof(vec3f)) == 0;
}

/// A coupled dynamic solid whose first cell holds the items, with their forces gathered.
ProbeSolid* coupledSolid(BulletScene& b, const CouplingItems& items)
{
    ProbeSolid* solid = b.add();
    solid->setTwoWayCoupling(true);
    RigidParticleSubsampling* cell = firstCell(*solid);
    fill(cell, items.points);
    cell->particles()->setBufferEnabled(cell->particles()->findBuffer("Forces"), true);
    vec3f* forces = cell->forces();
    for (std::size_t i = 0; i < items.forces.size(); ++i)
        forces[i] = items.forces[i];
    return solid;
}

} // namespace

TEST(BulletCouplingSum, OneThreadTakesEveryItemInOrderWithThePlainRoundingsForAnyChunkLength)
{
    MaxThreadsGuard threads(1);
    // Lengths around the packed step's last item, and ones spread over several chunks.
    const std::size_t counts[] = { 1, 2, 3, 4, 5, 17, 2500 };
    const vec3f centres[] = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.25f, -3.5f, 0.3f) };
    for (const std::size_t count : counts) {
        BulletScene b;
        const CouplingItems items(count);
        ProbeSolid* solid = coupledSolid(b, items);
        ASSERT_GE(solid->getNumParticleChunks(), 1u);
        for (const vec3f& centre : centres) {
            SCOPED_TRACE(testing::Message() << count << " items, centre " << centre[0] << " " << centre[1]);
            vec3f force;
            vec3f torque;
            solid->bulletPhysicsObject()->sumCouplingForces(centre, force, torque);
            vec3f plainForce;
            vec3f plainTorque;
            plainCouplingSum(items, centre, plainForce, plainTorque);
            EXPECT_TRUE(sameBits(force, plainForce)) << force[0] << " " << force[1] << " " << force[2] << " vs "
                                                     << plainForce[0] << " " << plainForce[1] << " " << plainForce[2];
            EXPECT_TRUE(sameBits(torque, plainTorque))
                << torque[0] << " " << torque[1] << " " << torque[2] << " vs " << plainTorque[0] << " "
                << plainTorque[1] << " " << plainTorque[2];
        }
    }
}

TEST(BulletCouplingSum, SeveralThreadsGiveTheSameSumOnEveryCall)
{
    MaxThreadsGuard threads(3);
    BulletScene b;
    const CouplingItems items(2500);
    ProbeSolid* solid = coupledSolid(b, items);
    ASSERT_EQ(solid->getNumParticleChunks(), 3u);
    const vec3f centre(0.5f, 0.25f, -1.0f);
    vec3f firstForce;
    vec3f firstTorque;
    solid->bulletPhysicsObject()->sumCouplingForces(centre, firstForce, firstTorque);
    vec3f plainForce;
    vec3f plainTorque;
    plainCouplingSum(items, centre, plainForce, plainTorque);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(firstForce[k], plainForce[k], 1e-3f * (1.0f + std::abs(plainForce[k])));
        EXPECT_NEAR(firstTorque[k], plainTorque[k], 1e-3f * (1.0f + std::abs(plainTorque[k])));
    }
    for (int call = 0; call < 20; ++call) {
        vec3f force;
        vec3f torque;
        solid->bulletPhysicsObject()->sumCouplingForces(centre, force, torque);
        ASSERT_TRUE(sameBits(force, firstForce)) << "call " << call;
        ASSERT_TRUE(sameBits(torque, firstTorque)) << "call " << call;
    }
}

} // namespace BulletCouplingSumTest
