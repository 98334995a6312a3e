#pragma once

#include "core/fields/force_field.h"

namespace Merix::Core {

/// Gravitational acceleration towards the field's position. Built by its factory, which binds it and sets
/// its start value.
class PointGravity : public ForceField
{
    Q_OBJECT
    Q_PROPERTY(double gravity READ gravity WRITE setGravity)

public:
    PointGravity() = default;

    /// Metres per second squared at unit distance.
    double gravity() const { return m_gravity; }
    void setGravity(double gravity) { m_gravity = gravity; }

private:
    double m_gravity = 0.0;
};

} // namespace Merix::Core
