#pragma once

#include "core/fields/force_field.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Uniform acceleration in one direction.
class Gravity : public ForceField
{
    Q_OBJECT
    Q_PROPERTY(Merix::Math::vec3d acceleration READ acceleration WRITE setAcceleration NOTIFY gravityChanged)

public:
    explicit Gravity(PluginFactory* factory = nullptr);
    ~Gravity() override;

    /// Metres per second squared.
    Math::vec3d acceleration() const override { return m_acceleration; }
    /// Stores the acceleration and emits gravityChanged when it differs.
    void setAcceleration(const Math::vec3d& acceleration);

Q_SIGNALS:
    void gravityChanged(const Merix::Math::vec3d& acceleration);

private:
    Math::vec3d m_acceleration { 0.0, -9.81, 0.0 };
};

} // namespace Merix::Core
