#include "core/scene/builtin_factories.h"

#include "core/fields/point_gravity.h"
#include "core/fields/tensor_field_box.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/merix_renderer.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/spatial/bvh_collider.h"

#include <memory>

namespace Merix::Core {

BVHColliderFactory::BVHColliderFactory()
    : CatalogueFactory(kBVHColliderFactory)
{ }

Object* BVHColliderFactory::createInstance()
{
    return std::make_unique<BVHCollider>(objectName()).release();
}

int BVHColliderFactory::inputObjectTypes() const
{
    return static_cast<int>(Constants::ObjectType::ObjectParticleFluid)
        | static_cast<int>(Constants::ObjectType::ObjectParticleRigid)
        | static_cast<int>(Constants::ObjectType::ObjectSimulationBoundary);
}

ColoredMeshMaterialFactory::ColoredMeshMaterialFactory()
    : CatalogueFactory(kColoredMeshMaterialFactory)
{ }

Object* ColoredMeshMaterialFactory::createInstance()
{
    auto material = std::make_unique<ColoredMeshMaterial>();
    material->setFactory(this);
    material->setColor(Color32(255, 255, 255, 255));
    material->setListedInScene(false);
    return material.release();
}

PointGravityFactory::PointGravityFactory()
    : CatalogueFactory(kPointGravityFactory)
{ }

Object* PointGravityFactory::createInstance()
{
    return std::make_unique<PointGravity>(this).release();
}

TensorFieldBoxFactory::TensorFieldBoxFactory()
    : CatalogueFactory(kTensorFieldBoxFactory)
{ }

Object* TensorFieldBoxFactory::createInstance()
{
    auto box = std::make_unique<TensorFieldBox>();
    box->setFactory(this);
    auto extent = std::make_unique<ExtentsSlot::Output>(box.get(), box.get());
    extent->setId(QStringLiteral("Extent"));
    extent->setLabel(QStringLiteral("Extent"));
    box->setExtentSlot(std::move(extent));
    return box.release();
}

namespace Renderer {

MerixRendererFactory::MerixRendererFactory()
    : CatalogueFactory(kMerixRendererFactory)
{ }

Object* MerixRendererFactory::createInstance()
{
    return std::make_unique<MerixRenderer>(this).release();
}

} // namespace Renderer

QString ParticleRigidBodyWorldFactory::pluginName() const
{
    return QStringLiteral("Particle rigid body");
}

Version ParticleRigidBodyWorldFactory::pluginVersion() const
{
    return Version(3, 1, 0);
}

QString ParticleRigidBodyWorldFactory::pluginVendor() const
{
    return builtInFactoryVendor();
}

QString ParticleRigidBodyWorldFactory::pluginHelp() const
{
    return QStringLiteral("Rigid body solver which uses particles for resolving rigid-rigid collisions. This solver "
                          "is especially well suited for concave and complex geometries.");
}

RigidBodyWorld* ParticleRigidBodyWorldFactory::createInstance(RigidManager* manager) const
{
    return std::make_unique<ParticleRigidBodyWorld>(manager).release();
}

QString ParticleRigidBodyWorldFactory::saveDataName() const
{
    return QStringLiteral("merix_rigid_body");
}

} // namespace Merix::Core
