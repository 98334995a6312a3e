#pragma once

#include "core/field_interfaces/force_field.h"

namespace Merix::Core {

/// An acceleration of constant magnitude towards the field's world position (away from it when negative).
/// Acts on liquid and snow particles only: solids feel nothing from it (the base's zero wrench), though a new
/// solid is connected to it by default as to every gravity.
class PointGravity : public ForceField
{
    Q_OBJECT
    Q_PROPERTY(double gravity READ gravity WRITE setGravity NOTIFY changed)

public:
    explicit PointGravity(PluginFactory* factory = nullptr);
    ~PointGravity() override;

    /// Metres per second squared, whatever the distance.
    double gravity() const { return m_gravity; }
    /// Stores the magnitude and always emits changed.
    void setGravity(double gravity);

    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    /// Towards the stored world position, zero at the position itself; the velocity is not used. Reads the
    /// stored pose, which preparing the particle access brings up to date.
    Math::vec3d acceleration(const Math::vec3d& position, const Math::vec3d& velocity) const override;

    void addProperties() override;

Q_SIGNALS:
    void changed(double gravity);

private:
    double m_gravity = 9.81;
};

} // namespace Merix::Core
