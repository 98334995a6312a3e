#pragma once

#include "core/scene/factory_catalogue.h"

#include <memory>
#include <vector>

// The factories whose objects show display meshes; the factory builds them once, so all objects of a
// scene share them.

namespace Merix::Core {

class GeometryProvider;
class IndexedTriMesh;

class CameraFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// Loads the camera mesh from the engine's mesh folder; a file that cannot be read leaves it empty.
    CameraFactory();
    ~CameraFactory() override;
    Object* createInstance() override;
    IndexedTriMesh* mesh() const { return m_mesh.get(); }

private:
    std::unique_ptr<IndexedTriMesh> m_mesh;
};

class DirectionalLightFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// Loads the directional light mesh from the engine's mesh folder; a file that cannot be read leaves it empty.
    DirectionalLightFactory();
    ~DirectionalLightFactory() override;
    Object* createInstance() override;
    IndexedTriMesh* mesh() const { return m_mesh.get(); }

private:
    std::unique_ptr<IndexedTriMesh> m_mesh;
};

class PointLightFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// Loads the point light mesh from the engine's mesh folder; a file that cannot be read leaves it empty.
    PointLightFactory();
    ~PointLightFactory() override;
    Object* createInstance() override;
    IndexedTriMesh* mesh() const { return m_mesh.get(); }

private:
    std::unique_ptr<IndexedTriMesh> m_mesh;
};

class ClippingObjectFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// A unit square in the x-y plane and a unit cube, both centred at the origin.
    ClippingObjectFactory();
    ~ClippingObjectFactory() override;
    Object* createInstance() override;
    IndexedTriMesh* planeMesh() const { return m_planeMesh.get(); }
    IndexedTriMesh* boxMesh() const { return m_boxMesh.get(); }

private:
    std::unique_ptr<IndexedTriMesh> m_planeMesh;
    std::unique_ptr<IndexedTriMesh> m_boxMesh;
};

class SeedPointFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// A sphere of radius 0.5 at the origin.
    SeedPointFactory();
    ~SeedPointFactory() override;
    /// A seed point that knows this factory as its own type, to reach the sphere.
    Object* createInstance() override;
    IndexedTriMesh* sphereMesh() const { return m_sphereMesh.get(); }

private:
    std::unique_ptr<IndexedTriMesh> m_sphereMesh;
};

class TransformGroupFactory final : public CatalogueFactory<PluginFactory>
{
public:
    /// Builds the three axis arrows.
    TransformGroupFactory();
    ~TransformGroupFactory() override;
    /// A transform group bound to this factory, coloured (255, 100, 0, 255).
    Object* createInstance() override;
    /// Appends the arrows of the first, second and third axis.
    void getDrawables(std::vector<GeometryProvider*>& drawables);

private:
    /// Arrows along x, y and z.
    std::unique_ptr<IndexedTriMesh> m_firstAxis;
    std::unique_ptr<IndexedTriMesh> m_secondAxis;
    std::unique_ptr<IndexedTriMesh> m_thirdAxis;
};

} // namespace Merix::Core
