// The Bullet shapes of the box, the cuboid and the plane; the only one of their sources that includes Bullet.

#include "core/solids/sph_box.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_plane.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <LinearMath/btTransform.h>

#include <array>
#include <memory>

namespace Merix::Core {

namespace {

/// A box of outer half extents `half` whose margin is `margin`; Bullet's box keeps the outer extents when its
/// margin is set.
std::unique_ptr<btBoxShape> boxWithMargin(const btVector3& half, btScalar margin)
{
    auto box = std::make_unique<btBoxShape>(half);
    box->setMargin(margin);
    return box;
}

} // namespace

BulletPointers SphBox::computeBulletCollisionShape()
{
    const auto m = static_cast<btScalar>(collisionMargin());
    const auto hx = static_cast<btScalar>(scale()[0] / 2.0);
    const auto hy = static_cast<btScalar>(scale()[1] / 2.0);
    const auto hz = static_cast<btScalar>(scale()[2] / 2.0);
    struct Wall
    {
        btVector3 half;
        btVector3 origin;
    };
    // −x, +x, +z, −z, bottom; the side walls reach the margin beyond the opening and the bottom.
    const std::array<Wall, 5> walls { { { btVector3(m, hy + m, hz), btVector3(-hx, 0, 0) },
        { btVector3(m, hy + m, hz), btVector3(hx, 0, 0) }, { btVector3(hx, hy + m, m), btVector3(0, 0, hz) },
        { btVector3(hx, hy + m, m), btVector3(0, 0, -hz) }, { btVector3(hx, m, hz), btVector3(0, -hy, 0) } } };

    BulletPointers result;
    auto compound = std::make_unique<btCompoundShape>(true, 0);
    for (const Wall& wall : walls) {
        result.m_childShapes.push_back(boxWithMargin(wall.half, m));
        btTransform placement;
        placement.setIdentity();
        placement.setOrigin(wall.origin);
        compound->addChildShape(placement, result.m_childShapes.back().get());
    }
    result.m_shape = std::move(compound);
    return result;
}

BulletPointers SphCuboid::computeBulletCollisionShape()
{
    BulletPointers result;
    result.m_shape = boxWithMargin(btVector3(static_cast<btScalar>(scale()[0]) / 2,
                                       static_cast<btScalar>(scale()[1]) / 2, static_cast<btScalar>(scale()[2]) / 2),
        static_cast<btScalar>(collisionMargin()));
    return result;
}

BulletPointers SphPlane::computeBulletCollisionShape()
{
    const auto m = static_cast<btScalar>(collisionMargin());
    BulletPointers result;
    result.m_shape = boxWithMargin(
        btVector3(static_cast<btScalar>(0.5 * scale()[0]), m, static_cast<btScalar>(0.5 * scale()[2])), m);
    return result;
}

} // namespace Merix::Core
