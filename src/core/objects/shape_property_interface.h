#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QObject>

#include <cstdint>

namespace Merix::Core {

/// The interface of scene objects whose region is a box or a cylinder (force fields, sensors): the shape and how
/// the implementing class registers its property.
class ShapePropertyInterface
{
    Q_GADGET

public:
    /// Key names are stored in scene files.
    enum class Shape : std::int32_t { Box = 0, Cylinder = 1 };
    Q_ENUM(Shape)

    virtual ~ShapePropertyInterface() = default;

    Shape shape() const { return m_shape; }
    virtual void setShape(Shape shape) = 0;
    /// Registers the property "shape" on the implementing object.
    virtual void addShapeProperties() = 0;

protected:
    /// The implementing class sets its initial shape.
    Shape m_shape = Shape::Box;
};

} // namespace Merix::Core
