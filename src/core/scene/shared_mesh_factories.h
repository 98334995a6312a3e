#pragma once

#include "core/scene/factory_catalogue.h"

#include <vector>

// The factories whose objects show display meshes; the factory builds them once, so all objects of a
// scene share them.

namespace Merix::Core {

class GeometryProvider;

class CameraFactory final : public CatalogueFactory<PluginFactory>
{
public:
    CameraFactory();
    ~CameraFactory() override;
    Object* createInstance() override;
};

class DirectionalLightFactory final : public CatalogueFactory<PluginFactory>
{
public:
    DirectionalLightFactory();
    ~DirectionalLightFactory() override;
    Object* createInstance() override;
};

class PointLightFactory final : public CatalogueFactory<PluginFactory>
{
public:
    PointLightFactory();
    ~PointLightFactory() override;
    Object* createInstance() override;
};

class ClippingObjectFactory final : public CatalogueFactory<PluginFactory>
{
public:
    ClippingObjectFactory();
    ~ClippingObjectFactory() override;
    Object* createInstance() override;
};

class SeedPointFactory final : public CatalogueFactory<PluginFactory>
{
public:
    SeedPointFactory();
    ~SeedPointFactory() override;
    Object* createInstance() override;
};

class TransformGroupFactory final : public CatalogueFactory<PluginFactory>
{
public:
    TransformGroupFactory();
    ~TransformGroupFactory() override;
    /// A transform group bound to this factory, coloured (255, 100, 0, 255).
    Object* createInstance() override;
    /// Appends the arrows of the first, second and third axis.
    void getDrawables(std::vector<GeometryProvider*>& drawables);
};

} // namespace Merix::Core
