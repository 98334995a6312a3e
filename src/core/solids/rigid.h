#pragma once

#include "core/fields/external_forces.h"
#include "core/objects/physical.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstdint>

namespace Merix::Core {

/// Base of every solid of a scene: a placed physical object with a rigid type that decides how it moves.
class Rigid : public Physical
{
    Q_OBJECT
    Q_PROPERTY(double mass READ mass)

public:
    /// How the solid moves; the key names are scene-file vocabulary.
    enum RigidType : std::int32_t { dynamic = 0, scripted = 1, stationary = 2, guided = 3 };
    Q_ENUM(RigidType)

    explicit Rigid(PluginFactory* factory = nullptr) { setFactory(factory); }

    RigidType rigidType() const { return m_rigidType; }
    virtual void setRigidType(RigidType type) { m_rigidType = type; }

    /// Kilograms; set by the solid's own computation, never negative (a NaN becomes 0).
    double mass() const { return m_mass; }
    void setMass(double mass) { m_mass = std::max(0.0, mass); }

    /// The double-precision sum of computeRigidForce over the connected active force fields, in connection
    /// order; fields in another state are not asked. Called once per step, outside any parallel region.
    ExternalForces getExternalForces() const;

    // Rigid-body motion as the solvers read it at the boundary particles.
    /// Linear velocity plus angular velocity × lever arm from the centre of mass, in double precision.
    Math::vec3d pointVelocity(const Math::vec3d& position) const;
    /// The same at four world positions, plus the scaling velocity times the offset from the centre; the form
    /// of the solvers' inner loops.
    Math::vec3s pointVelocitySimd(const Math::vec3s& positions) const
    {
        const Math::vec3s offset(positions[0] - Math::simd_float4(m_centerOfMassF[0]),
            positions[1] - Math::simd_float4(m_centerOfMassF[1]), positions[2] - Math::simd_float4(m_centerOfMassF[2]));
        const auto lane = [](float v) { return Math::simd_float4(v); };
        const Math::vec3s w(lane(m_angularVelocityF[0]), lane(m_angularVelocityF[1]), lane(m_angularVelocityF[2]));
        const Math::vec3s turn(w[1] * offset[2] - w[2] * offset[1], w[2] * offset[0] - w[0] * offset[2],
            w[0] * offset[1] - w[1] * offset[0]);
        return Math::vec3s(lane(m_linearVelocityF[0]) + turn[0] + lane(m_scalingVelocityF[0]) * offset[0],
            lane(m_linearVelocityF[1]) + turn[1] + lane(m_scalingVelocityF[1]) * offset[1],
            lane(m_linearVelocityF[2]) + turn[2] + lane(m_scalingVelocityF[2]) * offset[2]);
    }
    /// Sets the motion that pointVelocity and pointVelocitySimd report.
    void setRigidBodyMotion(const Math::vec3d& linearVelocity, const Math::vec3d& angularVelocity,
        const Math::vec3d& scalingVelocity, const Math::vec3d& centerOfMass);
    /// On while the solid moves its boundary particles one by one (deforming mesh samples); the solvers then
    /// read boundary velocities from each cell's "Velocity" column instead of the rigid-body motion.
    bool perParticleVelocities() const { return m_perParticleVelocities; }
    void setPerParticleVelocities(bool on) { m_perParticleVelocities = on; }

    // Surface settings the liquids read and convert from older scenes. Plain values until the solid's
    // surface properties are registered.
    double roughness() const { return m_roughness; }
    void setRoughness(double value) { m_roughness = value; }
    double adhesion() const { return m_adhesion; }
    void setAdhesion(double value) { m_adhesion = value; }
    /// kg/m³; the mass a boundary particle represents for a liquid follows from it.
    double density() const { return m_density; }
    void setDensity(double value) { m_density = value; }
    /// The fluid friction of older scenes, only read by their conversion.
    double viscosity() const { return m_viscosity; }
    void setViscosity(double value) { m_viscosity = value; }

protected:
    RigidType m_rigidType = scripted;
    double m_roughness = 0.0;
    double m_adhesion = 0.0;
    double m_viscosity = 0.0;
    double m_density = 1000.0;

private:
    Math::vec3d m_linearVelocity;
    Math::vec3d m_angularVelocity;
    Math::vec3d m_scalingVelocity;
    Math::vec3d m_centerOfMass;
    // Single-precision copies for the four-lane form, converted once per change.
    Math::vec3f m_linearVelocityF;
    Math::vec3f m_angularVelocityF;
    Math::vec3f m_scalingVelocityF;
    Math::vec3f m_centerOfMassF;
    bool m_perParticleVelocities = false;
    double m_mass = 0.0;
};

} // namespace Merix::Core
