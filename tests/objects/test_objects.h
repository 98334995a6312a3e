#pragma once

// Small object classes for the property-system tests.

#include "core/objects/color_gradient_interface.h"
#include "core/objects/object.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <exception>

namespace Merix::Test {

/// An object with a property of every kind the tests need; registers them in two groups of its own.
class ShapeObject : public Core::Object
{
    Q_OBJECT
    Q_PROPERTY(double radius MEMBER m_radius)
    Q_PROPERTY(double innerradius MEMBER m_innerRadius)
    Q_PROPERTY(double mass MEMBER m_mass)
    Q_PROPERTY(bool hollow MEMBER m_hollow)
    Q_PROPERTY(Merix::Math::vec3d position MEMBER m_position)
    Q_PROPERTY(Merix::Math::vec3f velocity MEMBER m_velocity)
    Q_PROPERTY(Merix::Math::vec4f color MEMBER m_color)
    Q_PROPERTY(Merix::Math::vec4d weights MEMBER m_weights)
    Q_PROPERTY(Merix::Math::eulerd orientation MEMBER m_orientation)
    Q_PROPERTY(Merix::Math::eulerf tilt MEMBER m_tilt)
    Q_PROPERTY(Merix::Math::SymmetricMatrix33d stress MEMBER m_stress)
    Q_PROPERTY(Merix::Math::quatd rotation MEMBER m_rotation)
    Q_PROPERTY(Shape shape MEMBER m_shape)

public:
    enum class Shape {
        Sphere = 1,
        Box = 2,
        Cylinder = 5,
    };
    Q_ENUM(Shape)

    /// Registers the shape groups and records when true; an object of the class without them otherwise.
    explicit ShapeObject(bool registerOwn = true)
        : m_registerOwn(registerOwn)
    { }

    void addPropertyGroups() override
    {
        Object::addPropertyGroups();
        if (!m_registerOwn)
            return;
        addTopLevelGroup(QStringLiteral("Geometry"), true);
        addChildGroup(QStringLiteral("Inner"), QStringLiteral("Geometry"), false);
    }

    void addProperties() override
    {
        Object::addProperties();
        if (!m_registerOwn)
            return;
        addProperty(QStringLiteral("radius"), QStringLiteral("radius"), QStringLiteral("Geometry"),
            QStringLiteral("The outer radius."), true);
        Core::PropertyMetaInfo* inner = addProperty(QStringLiteral("innerradius"), QStringLiteral("radius"),
            QStringLiteral("Inner"), QStringLiteral("The inner radius."), true);
        inner->m_Visibility = Core::Visibility::Advanced;
        addProperty(QStringLiteral("position"), QStringLiteral("position"), QStringLiteral("Geometry"),
            QStringLiteral("Where it is."), true);
        addProperty(
            QStringLiteral("orientation"), QStringLiteral("orientation"), QStringLiteral("Geometry"), QString(), true);
        addProperty(QStringLiteral("stress"), QStringLiteral("stress"), QStringLiteral("Geometry"), QString(), false);
        addProperty(QStringLiteral("mass"), QStringLiteral("mass"), QStringLiteral("Geometry"), QString(), true);
        addProperty(QStringLiteral("shape"), QStringLiteral("shape"), QStringLiteral("Geometry"), QString(), false);
    }

    bool m_registerOwn;
    double m_radius = 1.0;
    double m_innerRadius = 0.5;
    double m_mass = 2.0;
    bool m_hollow = false;
    Math::vec3d m_position;
    Math::vec3f m_velocity;
    Math::vec4f m_color;
    Math::vec4d m_weights;
    Math::eulerd m_orientation;
    Math::eulerf m_tilt;
    Math::SymmetricMatrix33d m_stress;
    Math::quatd m_rotation;
    Shape m_shape = Shape::Box;
};

/// An object that draws a colour legend, so it has a record for "colorGradientVisibility".
class LegendObject : public Core::Object, public Core::ColorGradientInterfaceImpl
{
    Q_OBJECT

public:
    explicit LegendObject(const Core::Units::Unit& unit = Core::Units::Unit::dimensionless())
        : ColorGradientInterfaceImpl(unit)
    { }

    // No colour mapper exists in these tests; nothing asks for it.
    const Core::ColorMapper& getColorMapper() const override { std::terminate(); }
    QString getColorGradientLabel() const override { return QStringLiteral("velocity"); }
    bool showColorGradient() const override { return true; }
};

} // namespace Merix::Test

namespace Merix::Test {

/// Three classes for the shared-base search: two siblings below a common base.
class BaseBody : public Core::Object
{
    Q_OBJECT
};

class SphereBody : public BaseBody
{
    Q_OBJECT
};

class BoxBody : public BaseBody
{
    Q_OBJECT
};

} // namespace Merix::Test
