// The Bullet collision shapes of the mesh-file solid and their drawable view. The only source of the solid that
// includes Bullet's headers.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_file_rigid.h"
#include "core/utility/obb.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btConvexTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <BulletCollision/CollisionShapes/btShapeHull.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <QtCore/QDebug>

#include <memory>
#include <utility>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// Bullet's view of the mesh's own storage: three 32-bit indices per triangle and float positions, both with a
/// stride of 12 bytes. Nothing is copied: the mesh must outlive the view.
std::unique_ptr<btTriangleIndexVertexArray> meshInterface(IndexedTriMesh& mesh)
{
    static_assert(sizeof(TriangleIndexed) == 3 * sizeof(int) && sizeof(vec3f) == 3 * sizeof(btScalar));
    return std::make_unique<btTriangleIndexVertexArray>(static_cast<int>(mesh.getNumTriangles()),
        reinterpret_cast<int*>(mesh.getTriangles().data()), static_cast<int>(sizeof(TriangleIndexed)),
        static_cast<int>(mesh.getNumVertices()), reinterpret_cast<btScalar*>(mesh.getPositions().data()),
        static_cast<int>(sizeof(vec3f)));
}

/// Calls `use` with the hull of a few support points of the mesh's convex hull, each `shrink` inside it along
/// its sample direction (a negative margin of the temporary hull shape).
template <class Use>
void withReducedHull(btStridingMeshInterface* mesh, double shrink, Use&& use)
{
    btConvexTriangleMeshShape convex(mesh);
    convex.setMargin(static_cast<btScalar>(-shrink));
    btShapeHull hull(&convex);
    hull.buildHull(0);
    use(hull);
}

/// The best-fitting oriented box of the mesh's vertex positions.
OBB fittedBox(const IndexedTriMesh& mesh)
{
    return OBB::computeBestFitting(mesh.getPositions().data(), mesh.getNumVertices());
}

btVector3 toBullet(const vec3f& v)
{
    return btVector3(v[0], v[1], v[2]);
}

} // namespace

BulletPointers SphFileRigid::computeBulletCollisionShape()
{
    BulletPointers result;
    const std::vector<IndexedTriMesh*> meshes = getCollisionBaseMeshes();
    bool anyTriangle = false;
    for (const IndexedTriMesh* mesh : meshes)
        anyTriangle = anyTriangle || mesh->getNumTriangles() > 0;
    if (!anyTriangle) {
        result.m_shape = std::make_unique<btEmptyShape>();
        return result;
    }

    const auto btMargin = static_cast<btScalar>(collisionMargin());
    // A replaced main shape stays alive among the children: a compound may point to it.
    const auto becomeMainShape = [&result](std::unique_ptr<btCollisionShape> shape) {
        if (result.m_shape)
            result.m_childShapes.push_back(std::move(result.m_shape));
        result.m_shape = std::move(shape);
    };
    std::vector<btCollisionShape*> meshShapes;
    for (IndexedTriMesh* mesh : meshes) {
        std::unique_ptr<btCollisionShape> shape;
        if (mesh->getNumTriangles() == 0) {
            // Bullet's mesh shapes and the box fit need triangles and points.
            shape = std::make_unique<btEmptyShape>();
        } else {
            auto& array = result.m_meshInterfaces.emplace_back(meshInterface(*mesh));
            switch (m_collisionShapeType) {
            case meshConvexHull: {
                auto convex = std::make_unique<btConvexTriangleMeshShape>(array.get(), true);
                convex->setMargin(btMargin);
                shape = std::move(convex);
                break;
            }
            case meshConvexHullReduced:
                withReducedHull(array.get(), m_shapeShrinkOffset, [&](const btShapeHull& hull) {
                    if (hull.numVertices() > 0) {
                        auto convex = std::make_unique<btConvexHullShape>(
                            reinterpret_cast<const btScalar*>(hull.getVertexPointer()), hull.numVertices(),
                            static_cast<int>(sizeof(btVector3)));
                        convex->setMargin(btMargin);
                        shape = std::move(convex);
                    } else {
                        shape = std::make_unique<btEmptyShape>();
                    }
                });
                break;
            case obb: {
                auto compound = std::make_unique<btCompoundShape>(false, 0);
                const OBB box = fittedBox(*mesh);
                auto& child
                    = result.m_childShapes.emplace_back(std::make_unique<btBoxShape>(toBullet(box.halfExtents())));
                btMatrix3x3 rotation;
                for (int row = 0; row < 3; ++row)
                    rotation[row] = btVector3(box.axis(0)[row], box.axis(1)[row], box.axis(2)[row]);
                compound->addChildShape(btTransform(rotation, toBullet(box.center())), child.get());
                // The box keeps its outer half extents; its inner ones shrink by the margin.
                child->setMargin(btMargin);
                shape = std::move(compound);
                break;
            }
            case gImpactMesh: {
                // Its bound is updated once it is scaled, below: a box tree built now would be bounded by the
                // unscaled mesh, and later refits clamp to those bounds.
                auto concave = std::make_unique<btGImpactMeshShape>(array.get());
                concave->setMargin(btMargin);
                shape = std::move(concave);
                break;
            }
            case bvhTriangleMesh: {
                auto concave = std::make_unique<btBvhTriangleMeshShape>(array.get(), true, true);
                concave->setMargin(btMargin);
                shape = std::move(concave);
                break;
            }
            default:
                qWarning() << objectName() << " No collision shape defined. Set collision shape to empty shape.";
                shape = std::make_unique<btEmptyShape>();
                break;
            }
        }
        meshShapes.push_back(shape.get());
        becomeMainShape(std::move(shape));
    }

    if (meshShapes.size() > 1) {
        auto compound = std::make_unique<btCompoundShape>(true, 0);
        btTransform identity;
        identity.setIdentity();
        for (btCollisionShape* shape : meshShapes)
            compound->addChildShape(identity, shape);
        becomeMainShape(std::move(compound));
    }
    const Math::vec3d& s = scale();
    result.m_shape->setLocalScaling(
        btVector3(static_cast<btScalar>(s[0]), static_cast<btScalar>(s[1]), static_cast<btScalar>(s[2])));
    // The GImpact shapes build their box trees at the final scale, and a compound over them takes their boxes.
    auto* compound = result.m_shape->getShapeType() == COMPOUND_SHAPE_PROXYTYPE
        ? static_cast<btCompoundShape*>(result.m_shape.get())
        : nullptr;
    for (std::size_t i = 0; i < meshShapes.size(); ++i) {
        if (meshShapes[i]->getShapeType() != GIMPACT_SHAPE_PROXYTYPE)
            continue;
        static_cast<btGImpactMeshShape*>(meshShapes[i])->updateBound();
        if (compound && meshShapes.size() > 1)
            compound->updateChildTransform(static_cast<int>(i), compound->getChildTransform(static_cast<int>(i)));
    }
    return result;
}

void SphFileRigid::updateCollisionViewMesh()
{
    m_collisionViewMesh.resize(0, 0);
    for (IndexedTriMesh* mesh : getCollisionBaseMeshes()) {
        if (mesh->isEmpty())
            continue;
        switch (m_collisionShapeType) {
        case meshConvexHull:
        case gImpactMesh:
        case bvhTriangleMesh:
            m_collisionViewMesh.appendMesh(*mesh);
            break;
        case meshConvexHullReduced: {
            const std::unique_ptr<btTriangleIndexVertexArray> array = meshInterface(*mesh);
            withReducedHull(array.get(), m_shapeShrinkOffset, [this](const btShapeHull& hull) {
                IndexedTriMesh view;
                const auto vertexCount = static_cast<std::size_t>(hull.numVertices());
                const auto triangleCount = static_cast<std::size_t>(hull.numIndices() / 3);
                view.resize(vertexCount, triangleCount);
                vec3f* positions = vertexCount > 0 ? view.getPositions().data() : nullptr;
                for (std::size_t i = 0; i < vertexCount; ++i) {
                    const btVector3& p = hull.getVertexPointer()[i];
                    positions[i] = vec3f(p.x(), p.y(), p.z());
                }
                const unsigned int* indices = hull.getIndexPointer();
                for (std::size_t t = 0; t < triangleCount; ++t)
                    view.getTriangles()[t] = TriangleIndexed(indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]);
                m_collisionViewMesh.appendMesh(view);
            });
            break;
        }
        case obb: {
            const OBB box = fittedBox(*mesh);
            IndexedTriMesh view;
            for (int k = 0; k < 8; ++k) {
                TNPVertex vertex;
                vertex.normal = vec3f(1.0f, 0.0f, 0.0f);
                vertex.position = box.getCorner(k);
                view.appendVertex(vertex);
            }
            view.appendQuad(0, 2, 3, 1);
            view.appendQuad(4, 5, 7, 6);
            view.appendQuad(0, 1, 5, 4);
            view.appendQuad(2, 6, 7, 3);
            view.appendQuad(0, 4, 6, 2);
            view.appendQuad(1, 3, 7, 5);
            m_collisionViewMesh.appendMesh(view);
            break;
        }
        default:
            break;
        }
    }
    if (m_collisionViewMesh.getNumTriangles() > 0)
        m_collisionViewMesh.recomputeNormals();
}

} // namespace Merix::Core
