#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// A uniform acceleration, the same everywhere and at every velocity; acts on liquid particles and, as mass
/// times acceleration, on solids. The simulation manager keeps one as the scene's prototype, which a gravity
/// created new copies.
class Gravity : public ForceField
{
    Q_OBJECT
    Q_PROPERTY(Merix::Math::vec3d gravity READ gravity WRITE setGravity NOTIFY gravityChanged)
    Q_PROPERTY(double gravityX READ gravityX WRITE setGravityX STORED false)
    Q_PROPERTY(double gravityY READ gravityY WRITE setGravityY STORED false)
    Q_PROPERTY(double gravityZ READ gravityZ WRITE setGravityZ STORED false)

public:
    /// Starts at −9.81 along z, the single-precision value widened, and announces it.
    explicit Gravity(PluginFactory* factory = nullptr);
    ~Gravity() override;

    /// Metres per second squared, world axes.
    const Math::vec3d& gravity() const { return m_gravity; }
    double gravityX() const { return m_gravity[0]; }
    double gravityY() const { return m_gravity[1]; }
    double gravityZ() const { return m_gravity[2]; }
    /// Stores the vector and always emits gravityChanged: the prototype announces a re-set axis as well.
    void setGravity(const Math::vec3d& gravity);
    /// Store one component and emit gravityChanged with the whole vector only when it differs (a NaN on either
    /// side differs).
    void setGravityX(double x);
    void setGravityY(double y);
    void setGravityZ(double z);

    Math::vec3d acceleration() const override { return m_gravity; }
    Math::vec3d acceleration(const Math::vec3d& position, const Math::vec3d& velocity) const override;
    /// acceleration(), narrowed once, written into every item.
    void particleAccelerations(
        unsigned first, std::span<Math::vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const override;
    /// Mass times acceleration(), no torque.
    ExternalForces computeRigidForce(const Rigid* rigid) const override;

    /// A gravity created new copies the scene's prototype; a loaded one keeps its stored vector.
    bool initInstance(Constants::InitMode mode) override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

Q_SIGNALS:
    void gravityChanged(const Merix::Math::vec3d& gravity);

private:
    void setComponent(int axis, double value);

    Math::vec3d m_gravity;
};

} // namespace Merix::Core
