#pragma once

#include "core/domains/ray_mask.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"

#include <cstdint>

namespace Merix::Core {

/// Clips parts of the scene away from rendering, by a plane bounded to a slab on its positive side or by a
/// box. The renderer asks it whether a world point is clipped and for the ray mask of a traced ray; both read
/// only the geometry cached by updateIntersectionGeometry, so any number of rendering threads may ask at once.
class ClippingObject : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(bool flipped READ flipped WRITE setFlipped)
    Q_PROPERTY(ShapeTypes shapeType READ shapeType WRITE setShapeType)
    Q_PROPERTY(double maxClippingSize READ maxClippingSize WRITE setMaxClippingSize)

public:
    /// Key names are stored in scene files.
    enum class ShapeTypes : std::int32_t {
        Plane = 0,
        Box = 1,
    };
    Q_ENUM(ShapeTypes)

    /// The inside/outside intervals of one traced ray.
    using RayMask = Core::RayMask;

    explicit ClippingObject(PluginFactory* factory);
    /// Disconnects every clipped object, then marks the observers of the change flag a last time.
    ~ClippingObject() override;

    /// Raised whenever the clipping geometry, the index or the behaviour changes.
    DirtyFlag& dirtyFlag() { return m_dirtyFlag; }
    /// Clips the placed objects connected to it.
    ClippingSlot::Output& clippingOutputSlot() { return m_clippingSlot; }

    bool flipped() const { return m_flipped; }
    /// Stores the flag and recomputes the geometry, without comparing with the old value.
    void setFlipped(bool flipped);
    ShapeTypes shapeType() const { return m_shapeType; }
    /// Stores the shape and recomputes the geometry, without comparing with the old value.
    void setShapeType(ShapeTypes type);
    double maxClippingSize() const { return m_maxClippingSize; }
    /// Any size is accepted; a negative one leaves an unflipped plane clipping everything.
    void setMaxClippingSize(double size);
    unsigned int clippingObjectIndex() const { return m_clippingObjectIndex; }
    /// A real change raises the own change flag and those of the connected objects' clipping inputs.
    void setClippingObjectIndex(unsigned int index);
    bool activeForCurrentCamera() const { return m_activeForCurrentCamera; }
    /// Raises the change flags of the connected objects' clipping inputs even when the value stays.
    void setActiveForCurrentCamera(bool active);

    /// Recomputes the cached rotation and box from the world pose, the scale, the shape and the size, and raises
    /// the change flag; changes nothing while the render manager blocks transform updates (a rendering runs).
    void updateIntersectionGeometry();
    /// The unclipped region of the unflipped shape, in the frame of rotationᵀ · p.
    const AABB& intersectionBox() const { return m_intersectionBox; }
    /// The world rotation; its columns are the object's local axes in world coordinates.
    const Math::matrix33f& intersectionRotation() const { return m_intersectionRotation; }

    /// Whether the world point is clipped (box bounds count as inside).
    bool isClipped(const Math::vec3f& point) const;
    /// The mask of the cached shape: unflipped, the inside of the box stays unclipped.
    RayMask getRayMask(const Ray& ray) const
    {
        return RayMask::ofBox(ray, m_intersectionRotation, m_intersectionBox, m_intersectionFlipped);
    }
    /// The mask under which the inside of a rotated box is unclipped, inverted with `invert`; shared with the box
    /// domain.
    static RayMask getRayMask(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert)
    {
        return RayMask::ofBox(ray, rotation, box, invert);
    }

    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    /// Raises the change flag, then sets the behaviour.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// 3 (x and y) for a plane, 7 for a box.
    int asymmetricScaleDimensionsBitmask() override;
    /// The factory's box mesh for a box, its plane mesh otherwise.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// The clipping geometry follows every recomputation of the world transform.
    void syncWithWorldTransform() override;

private:
    void markConnectedInputsDirty();

    DirtyFlag m_dirtyFlag;
    ClippingSlot::Output m_clippingSlot;
    bool m_flipped = false;
    ShapeTypes m_shapeType = ShapeTypes::Plane;
    unsigned int m_clippingObjectIndex = 0;
    AABB m_intersectionBox;
    Math::matrix33f m_intersectionRotation;
    // The flipped flag of the last unblocked update: a flag written during a rendering must not flip the masks
    // that the rendering threads are building.
    bool m_intersectionFlipped = false;
    double m_maxClippingSize = 10000.0;
    bool m_activeForCurrentCamera = true;
};

} // namespace Merix::Core
