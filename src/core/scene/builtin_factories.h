#pragma once

#include "core/scene/factory_catalogue.h"

// The built-in factories that construct their objects themselves; their descriptions are catalogue rows.

namespace Merix::Core {

/// Makes the collider "BVHCollider" by name; the collider keeps no factory.
class BVHColliderFactory final : public CatalogueFactory<ColliderFactory>
{
public:
    BVHColliderFactory();
    Object* createInstance() override;
    /// Liquids, solids and simulation boundaries.
    int inputObjectTypes() const override;
};

/// A surface material in opaque white, left out of the scene's list of object names.
class ColoredMeshMaterialFactory final : public CatalogueFactory<PluginFactory>
{
public:
    ColoredMeshMaterialFactory();
    Object* createInstance() override;
};

/// A point gravity whose "gravity" starts at 9.81.
class PointGravityFactory final : public CatalogueFactory<PluginFactory>
{
public:
    PointGravityFactory();
    Object* createInstance() override;
};

/// A tensor field box with its "Extent" output.
class TensorFieldBoxFactory final : public CatalogueFactory<PluginFactory>
{
public:
    TensorFieldBoxFactory();
    Object* createInstance() override;
};

namespace Renderer {

class MerixRendererFactory final : public CatalogueFactory<PluginFactory>
{
public:
    MerixRendererFactory();
    Object* createInstance() override;
};

} // namespace Renderer

/// The particle rigid-body world; kept in the rigid manager's table of world factories.
class ParticleRigidBodyWorldFactory final : public RigidBodyWorldFactory
{
public:
    QString pluginName() const override;
    Version pluginVersion() const override;
    QString pluginVendor() const override;
    QString pluginHelp() const override;
    RigidBodyWorld* createInstance(RigidManager* manager) const override;
    /// "merix_rigid_body"
    QString saveDataName() const override;
};

} // namespace Merix::Core
