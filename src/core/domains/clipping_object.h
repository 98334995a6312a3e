#pragma once

#include "core/domains/ray_mask.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"

namespace Merix::Core {

/// Clips parts of the scene away from rendering, by a plane or a box.
class ClippingObject : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(ShapeTypes shapeType READ shapeType WRITE setShapeType)

public:
    /// Key names are stored in scene files.
    enum class ShapeTypes {
        Plane = 0,
        Box = 1,
    };
    Q_ENUM(ShapeTypes)

    /// The inside/outside intervals of one traced ray.
    using RayMask = Core::RayMask;

    explicit ClippingObject(PluginFactory* factory);
    ~ClippingObject() override;

    /// Clips the placed objects connected to it.
    ClippingSlot::Output& clippingOutputSlot() { return m_clippingOutput; }
    ShapeTypes shapeType() const { return m_shapeType; }
    void setShapeType(ShapeTypes type) { m_shapeType = type; }

    /// The mask under which the inside of a rotated box is unclipped, inverted with `invert`; shared with the box
    /// domain.
    static RayMask getRayMask(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert)
    {
        return RayMask::ofBox(ray, rotation, box, invert);
    }

    /// The factory's box mesh for a box, its plane mesh otherwise.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

private:
    ClippingSlot::Output m_clippingOutput;
    ShapeTypes m_shapeType = ShapeTypes::Plane;
};

} // namespace Merix::Core
