#include "core/scene/shared_mesh_factories.h"

#include "core/domains/clipping_object.h"
#include "core/geometry/built_in_meshes.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/transform_group.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/point_light.h"
#include "core/sources/seed_point.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"

namespace Merix::Core {

namespace {

/// A display mesh read from the engine's mesh folder; loadFromFile reports a file it cannot read, and the
/// mesh then stays empty.
std::unique_ptr<IndexedTriMesh> loadDisplayMesh(const QString& fileName)
{
    auto mesh = std::make_unique<IndexedTriMesh>();
    static_cast<void>(mesh->loadFromFile(builtInMeshFile(fileName), true));
    return mesh;
}

std::unique_ptr<IndexedTriMesh> makeArrow()
{
    auto arrow = std::make_unique<IndexedTriMesh>();
    MeshGenerator::createArrowMesh(arrow.get(), false);
    return arrow;
}

} // namespace

CameraFactory::CameraFactory()
    : CatalogueFactory(kCameraFactory)
    , m_mesh(loadDisplayMesh(QStringLiteral("camera.obj")))
{ }

CameraFactory::~CameraFactory() = default;

Object* CameraFactory::createInstance()
{
    return std::make_unique<Camera>(this).release();
}

DirectionalLightFactory::DirectionalLightFactory()
    : CatalogueFactory(kDirectionalLightFactory)
    , m_mesh(loadDisplayMesh(QStringLiteral("directionalLight.obj")))
{ }

DirectionalLightFactory::~DirectionalLightFactory() = default;

Object* DirectionalLightFactory::createInstance()
{
    return std::make_unique<DirectionalLight>(this).release();
}

PointLightFactory::PointLightFactory()
    : CatalogueFactory(kPointLightFactory)
    , m_mesh(loadDisplayMesh(QStringLiteral("pointLight.obj")))
{ }

PointLightFactory::~PointLightFactory() = default;

Object* PointLightFactory::createInstance()
{
    return std::make_unique<PointLight>(this).release();
}

ClippingObjectFactory::ClippingObjectFactory()
    : CatalogueFactory(kClippingObjectFactory)
    , m_planeMesh(std::make_unique<IndexedTriMesh>())
    , m_boxMesh(std::make_unique<IndexedTriMesh>())
{
    const Math::vec3f normal(0.0f, 0.0f, 0.5f);
    for (const Math::vec3f& corner : { Math::vec3f(-0.5f, -0.5f, 0.0f), Math::vec3f(-0.5f, 0.5f, 0.0f),
             Math::vec3f(0.5f, -0.5f, 0.0f), Math::vec3f(0.5f, 0.5f, 0.0f) })
        m_planeMesh->appendVertex(TNPVertex { Math::vec2f(0.0f, 0.0f), normal, corner });
    // Both triangles turn counter-clockwise seen from positive z.
    m_planeMesh->getTriangles().emplace_back(0, 3, 1);
    m_planeMesh->getTriangles().emplace_back(0, 2, 3);
    m_planeMesh->getDirtyFlag().setDirty();
    MeshGenerator::addCuboidToMesh(
        m_boxMesh.get(), AABB(Math::vec3f(-0.5f, -0.5f, -0.5f), Math::vec3f(0.5f, 0.5f, 0.5f)));
}

ClippingObjectFactory::~ClippingObjectFactory() = default;

Object* ClippingObjectFactory::createInstance()
{
    return std::make_unique<ClippingObject>(this).release();
}

SeedPointFactory::SeedPointFactory()
    : CatalogueFactory(kSeedPointFactory)
    , m_sphereMesh(std::make_unique<IndexedTriMesh>())
{
    MeshGenerator::addSphereToMesh(
        m_sphereMesh.get(), 0.5f, 18, 18, Math::vec3f(0.0f, 0.0f, 0.0f), 0.0f, 3.1415927f, true, true);
}

SeedPointFactory::~SeedPointFactory() = default;

Object* SeedPointFactory::createInstance()
{
    return std::make_unique<SeedPoint>(this).release();
}

TransformGroupFactory::TransformGroupFactory()
    : CatalogueFactory(kTransformGroupFactory)
    , m_firstAxis(makeArrow())
    , m_secondAxis(makeArrow())
    , m_thirdAxis(makeArrow())
{
    // The arrows are built along y.
    m_firstAxis->transformMesh(Math::MatrixUtils::makeRotation(-90.0, Math::vec3d(0.0, 0.0, 1.0)));
    m_thirdAxis->transformMesh(Math::MatrixUtils::makeRotation(90.0, Math::vec3d(1.0, 0.0, 0.0)));
}

TransformGroupFactory::~TransformGroupFactory() = default;

Object* TransformGroupFactory::createInstance()
{
    auto group = std::make_unique<TransformGroup>();
    group->setFactory(this);
    group->setColor(Color32(255, 100, 0, 255));
    return group.release();
}

void TransformGroupFactory::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(m_firstAxis.get());
    drawables.push_back(m_secondAxis.get());
    drawables.push_back(m_thirdAxis.get());
}

} // namespace Merix::Core
