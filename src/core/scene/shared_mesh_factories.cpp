#include "core/scene/shared_mesh_factories.h"

#include "core/domains/clipping_object.h"
#include "core/objects/transform_group.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/point_light.h"
#include "core/sources/seed_point.h"

#include <memory>

namespace Merix::Core {

CameraFactory::CameraFactory()
    : CatalogueFactory(kCameraFactory)
{ }

CameraFactory::~CameraFactory() = default;

Object* CameraFactory::createInstance()
{
    return std::make_unique<Camera>(this).release();
}

DirectionalLightFactory::DirectionalLightFactory()
    : CatalogueFactory(kDirectionalLightFactory)
{ }

DirectionalLightFactory::~DirectionalLightFactory() = default;

Object* DirectionalLightFactory::createInstance()
{
    return std::make_unique<DirectionalLight>(this).release();
}

PointLightFactory::PointLightFactory()
    : CatalogueFactory(kPointLightFactory)
{ }

PointLightFactory::~PointLightFactory() = default;

Object* PointLightFactory::createInstance()
{
    return std::make_unique<PointLight>(this).release();
}

ClippingObjectFactory::ClippingObjectFactory()
    : CatalogueFactory(kClippingObjectFactory)
{ }

ClippingObjectFactory::~ClippingObjectFactory() = default;

Object* ClippingObjectFactory::createInstance()
{
    return std::make_unique<ClippingObject>(this).release();
}

SeedPointFactory::SeedPointFactory()
    : CatalogueFactory(kSeedPointFactory)
{ }

SeedPointFactory::~SeedPointFactory() = default;

Object* SeedPointFactory::createInstance()
{
    return std::make_unique<SeedPoint>(this).release();
}

TransformGroupFactory::TransformGroupFactory()
    : CatalogueFactory(kTransformGroupFactory)
{ }

TransformGroupFactory::~TransformGroupFactory() = default;

Object* TransformGroupFactory::createInstance()
{
    auto group = std::make_unique<TransformGroup>();
    group->setFactory(this);
    group->setColor(Color32(255, 100, 0, 255));
    return group.release();
}

void TransformGroupFactory::getDrawables(std::vector<GeometryProvider*>&) { }

} // namespace Merix::Core
