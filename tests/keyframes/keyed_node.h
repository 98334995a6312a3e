#pragma once

// A node with keyable properties of every kind the keyframe tests need.

#include "core/objects/node.h"
#include "core/utility/math/vec.h"

namespace Merix::Test {

/// Scalars of each type, an enumeration, and a vector property whose components are declared atomic
/// properties as placed objects declare them ("positionX" writes a component of "position").
class KeyedNode : public Core::Node
{
    Q_OBJECT
    Q_PROPERTY(double radius MEMBER m_radius)
    Q_PROPERTY(float density MEMBER m_density)
    Q_PROPERTY(bool enabled MEMBER m_enabled)
    Q_PROPERTY(Mode mode MEMBER m_mode)
    Q_PROPERTY(int count MEMBER m_count)
    Q_PROPERTY(double stepOnly MEMBER m_stepOnly)
    Q_PROPERTY(double overTemperature MEMBER m_overTemperature)
    Q_PROPERTY(double unregistered MEMBER m_unregistered)
    Q_PROPERTY(QString label MEMBER m_label)
    Q_PROPERTY(Merix::Math::vec3d position READ position WRITE setPosition)
    Q_PROPERTY(double positionX READ positionX WRITE setPositionX)
    Q_PROPERTY(double positionY READ positionY WRITE setPositionY)
    Q_PROPERTY(double positionZ READ positionZ WRITE setPositionZ)
    Q_PROPERTY(Merix::Math::vec3f velocity MEMBER m_velocity)

public:
    enum class Mode {
        Off = 0,
        Slow = 1,
        Fast = 2,
        Turbo = 7,
    };
    Q_ENUM(Mode)

    KeyedNode();

    void addProperties() override;

    Math::vec3d position() const { return m_position; }
    void setPosition(const Math::vec3d& position) { m_position = position; }
    double positionX() const { return m_position[0]; }
    double positionY() const { return m_position[1]; }
    double positionZ() const { return m_position[2]; }
    void setPositionX(double x) { m_position[0] = x; }
    void setPositionY(double y) { m_position[1] = y; }
    void setPositionZ(double z) { m_position[2] = z; }

    double m_radius = 1.0;
    float m_density = 1000.0f;
    bool m_enabled = false;
    Mode m_mode = Mode::Off;
    int m_count = 0;
    double m_stepOnly = 0.0;
    double m_overTemperature = 0.0;
    double m_unregistered = 0.0;
    QString m_label;
    Math::vec3d m_position { 0.0, 0.0, 0.0 };
    Math::vec3f m_velocity { 0.0f, 0.0f, 0.0f };
};

} // namespace Merix::Test
