#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// A vortex: a tangential acceleration about an axis (world axes, its length does not matter) through the
/// field's world position, strength at the centre falling linearly to zero at the radius, and nothing for matter
/// faster than the maximum speed. Acts on liquid particles through the base per-particle path and on boundary-
/// particle solids by the same law over their volume, as mass times acceleration. Never connected by default; while
/// connected to a boundary-particle solid it listens to the solid's resampling, keeps its particles' normals and,
/// active on an active dynamic solid, keeps every cell of it sampled.
///
/// Threads: acceleration(position, velocity) and the relevance metric only read the vortex and may run on many
/// threads; computeRigidForce runs its own parallel list from outside any region.
class RotationalForce final : public ForceField, public RigidResamplingListener
{
    Q_OBJECT
    Q_PROPERTY(double strength MEMBER m_strength)
    Q_PROPERTY(double maxVel MEMBER m_maxVel)
    Q_PROPERTY(double radius MEMBER m_radius)
    Q_PROPERTY(Merix::Math::vec3d axis MEMBER m_axis)

public:
    explicit RotationalForce(PluginFactory* factory = nullptr);
    /// Leaves the solids' listener lists while the vortex is still whole.
    ~RotationalForce() override;

    double strength() const { return m_strength; }
    void setStrength(double strength) { m_strength = strength; }
    const Math::vec3d& axis() const { return m_axis; }
    void setAxis(const Math::vec3d& axis) { m_axis = axis; }
    double maxVel() const { return m_maxVel; }
    void setMaxVel(double maxVel) { m_maxVel = maxVel; }
    double radius() const { return m_radius; }
    void setRadius(double radius) { m_radius = radius; }

    /// A vortex is placed by hand: a new one drives nothing until it is connected to what it shall stir.
    bool makeForceFieldDefaultConnection() const override { return false; }
    /// The vortex adds nothing to a solver's external acceleration.
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    /// strength · (1 − r / radius) along axis × (position − centre), r measured from the centre; zero at and
    /// beyond the radius, on the axis line and for speeds above maxVel. Reads the stored world position.
    Math::vec3d acceleration(const Math::vec3d& position, const Math::vec3d& velocity) const override;
    /// The mass-weighted accelerations over a boundary-particle solid's volume (at the solid's velocity there) and
    /// their moments about its world position; other solids, and one without particles, as a point mass (the mass
    /// times the law at its position, no torque).
    ExternalForces computeRigidForce(const Rigid* rigid) const override;

    void notifyResampling(SphRigid*) override { }
    /// 0 (sample every cell) while the vortex, the cell's solid are active and the solid is dynamic; else 1.
    double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const override;
    bool supportsAdaptiveSampling() const override { return false; }

    void addProperties() override;

    /// The vortex law with the settings and the centre read once, for loops over many points.
    struct Law
    {
        Math::vec3d centre;
        Math::vec3d axis;
        double strength;
        double radius;
        double maxVelSquared;

        Math::vec3d operator()(const Math::vec3d& position, const Math::vec3d& velocity) const
        {
            const Math::vec3d zero(0.0, 0.0, 0.0);
            if (velocity.squaredLength() > maxVelSquared)
                return zero;
            const Math::vec3d d = position - centre;
            const double f = (radius - d.length()) / radius;
            // Also false for a radius of zero and for NaN.
            if (!(f > 0.0))
                return zero;
            Math::vec3d t = Math::vec3d::crossProduct(axis, d);
            const double length = t.length();
            if (length > 0.0)
                t = t / length;
            return t * (strength * f);
        }
    };
    Law law() const { return { storedGlobalPosition(), m_axis, m_strength, m_radius, m_maxVel * m_maxVel }; }

private:
    double m_strength = 5.0;
    Math::vec3d m_axis { 0.0, 1.0, 0.0 };
    double m_maxVel = 200.0;
    double m_radius = 2.0;
};

} // namespace Merix::Core
