// The Bullet collision shapes of the round solids, in one source so that Bullet's headers stay out of the rest.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_capsule.h"
#include "core/solids/sph_cylinder.h"
#include "core/solids/sph_sphere.h"

#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btCylinderShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <memory>

namespace Merix::Core {

BulletPointers SphCapsule::computeBulletCollisionShape()
{
    const double d = scale()[0];
    auto capsule
        = std::make_unique<btCapsuleShape>(static_cast<btScalar>(0.5 * d), static_cast<btScalar>(scale()[1] - d));
    capsule->setMargin(static_cast<btScalar>(collisionMargin()));
    BulletPointers pointers;
    pointers.m_shape = std::move(capsule);
    return pointers;
}

BulletPointers SphCylinder::computeBulletCollisionShape()
{
    const Math::vec3d& s = scale();
    BulletPointers pointers;
    if (topCap() && bottomCap()) {
        pointers.m_shape = std::make_unique<btCylinderShape>(btVector3(
            static_cast<btScalar>(0.5 * s[0]), static_cast<btScalar>(0.5 * s[1]), static_cast<btScalar>(0.5 * s[2])));
        return pointers;
    }
    // An open cylinder has no convex hull that leaves the inside free: a concave mesh shape, scaled by Bullet.
    auto mesh = std::make_unique<btTriangleMesh>(true, true);
    const IndexedTriMesh& own = triangleMesh();
    const auto& positions = own.getPositions();
    const auto vertex = [&positions](std::uint32_t i) {
        const Math::vec3f& p = positions[i];
        return btVector3(p[0], p[1], p[2]);
    };
    for (const TriangleIndexed& t : own.getTriangles())
        mesh->addTriangle(vertex(t.first), vertex(t.second), vertex(t.third), true);
    auto shape = std::make_unique<btGImpactMeshShape>(mesh.get());
    shape->setMargin(static_cast<btScalar>(collisionMargin()));
    shape->setLocalScaling(
        btVector3(static_cast<btScalar>(s[0]), static_cast<btScalar>(s[1]), static_cast<btScalar>(s[2])));
    shape->updateBound();
    pointers.m_meshInterfaces.push_back(std::move(mesh));
    pointers.m_shape = std::move(shape);
    return pointers;
}

BulletPointers SphSphere::computeBulletCollisionShape()
{
    BulletPointers pointers;
    pointers.m_shape = std::make_unique<btSphereShape>(static_cast<btScalar>(0.5 * scale()[0]));
    return pointers;
}

} // namespace Merix::Core
