#pragma once

// The tracer's view of the solids and planar fields of a frame: what each contributes to the triangle tree,
// which clipping objects cut it, whether back faces are hit, and how a hit on it looks.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/objects/connections.h"

#include <memory>

namespace Merix::Core {

class Collider;
class Spatial;
class SphRigid;
template <class T>
class DataFieldWrapper;

namespace Renderer {

struct TracerIntersection;

/// One object of the frame's triangle scene; built by the scene build, deleted before the next one.
class SurfaceObject
{
public:
    SurfaceObject() = default;
    SurfaceObject(const SurfaceObject&) = delete;
    SurfaceObject& operator=(const SurfaceObject&) = delete;
    virtual ~SurfaceObject();

    /// The clipping objects that may cut the surface away; null when there are none to ask.
    virtual const ClippingSlot::Input* getClippingInputSlot() const = 0;
    /// Fills colour, transmittance, material and two-sided flag of a hit whose ray and distance are set.
    virtual void getSurfaceProperties(TracerIntersection* hit) const = 0;
    virtual bool renderBackfaces() const { return true; }
    /// A new world-space cache of the surface's mesh; its records are computed by the caller.
    virtual std::shared_ptr<MeshCache<TriangleSurface>> getMeshCache() = 0;
    /// Added to every hit distance of the surface, so that partly transparent surfaces lose ties.
    virtual float getIntersectionOffset() const { return 0.0f; }

    /// Reflected rays do not see the surface.
    bool excludeFromReflections() const { return m_excludeFromReflections; }
    /// What nearby fluid takes as the solid's opacity.
    float proximityOpacity() const { return m_proximityOpacity; }

    /// Copies the answers the triangle search needs per candidate, so that the search makes no virtual call per
    /// triangle. Called by the scene build once the object is complete; the answers are fixed for the frame.
    void prepareForTracing();
    bool tracedBackfaces() const { return m_tracedBackfaces; }
    float tracedIntersectionOffset() const { return m_tracedOffset; }
    const ClippingSlot::Input* tracedClippingSlot() const { return m_tracedClippingSlot; }

protected:
    bool m_excludeFromReflections = false;
    float m_proximityOpacity = 0.0f;

private:
    bool m_tracedBackfaces = true;
    float m_tracedOffset = 0.0f;
    const ClippingSlot::Input* m_tracedClippingSlot = nullptr;
};

/// A surface object standing for one placed object of the scene.
class SpatialSurfaceObject : public SurfaceObject
{
public:
    explicit SpatialSurfaceObject(Spatial* object);

    const ClippingSlot::Input* getClippingInputSlot() const override;
    Spatial* object() const { return m_object; }

protected:
    /// A new cache of `mesh` under the object's current world transform.
    std::shared_ptr<MeshCache<TriangleSurface>> makeMeshCache(const IndexedTriMesh* mesh) const;

    Spatial* m_object;
};

/// A solid with boundary particles.
class RigidSurfaceObject : public SpatialSurfaceObject
{
public:
    /// Refreshes the solid's particle colours for the frame.
    RigidSurfaceObject(SphRigid* rigid, Collider* collider);

    void getSurfaceProperties(TracerIntersection* hit) const override;
    bool renderBackfaces() const override { return m_renderBackfaces; }
    std::shared_ptr<MeshCache<TriangleSurface>> getMeshCache() override;
    float getIntersectionOffset() const override { return m_intersectionOffset; }

    SphRigid* rigid() const;
    /// Boundary particles within this distance of a hit colour it: 3 particle radii.
    float colorRadius() const { return m_colorRadius; }

private:
    Collider* m_collider;
    float m_colorRadius = 0.0f;
    float m_inverseColorRadiusSquared = 0.0f;
    bool m_renderBackfaces = false;
    float m_intersectionOffset = 0.0f;
};

/// A planar data field: a unit square in its local x-z plane, coloured by the field's values.
class FieldSurfaceObject : public SpatialSurfaceObject
{
public:
    explicit FieldSurfaceObject(DataFieldWrapper<float>* field);
    ~FieldSurfaceObject() override;

    void getSurfaceProperties(TracerIntersection* hit) const override;
    std::shared_ptr<MeshCache<TriangleSurface>> getMeshCache() override;

    const IndexedTriMesh& quad() const { return m_quad; }

private:
    DataFieldWrapper<float>* field() const;

    IndexedTriMesh m_quad;
};

} // namespace Renderer
} // namespace Merix::Core
